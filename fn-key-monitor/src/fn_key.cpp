// zanrik-fn-key: watches the Fn key through a listen-only event tap and reports
// it to the host for push-to-talk, one JSON line per change on standard output;
// with "--check" or "--request" it reports, or asks for, the access this needs.
//
// Every CoreGraphics and CoreFoundation call of the program is in this file.
// Two threads: the main thread runs the tap's run loop, so `state` needs no
// lock; `watch_stdin` only reads standard input and ends the process.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform.hpp"

namespace {

struct State {
  bool held = false;  // the Fn flag is seen down
  bool solo = false;  // "down" was written for this press and no chord since; implies `held`
};

CFMachPortRef tap = nullptr;  // kept so the callback can re-enable it
State state;

constexpr std::string_view kPermissionLine = "{\"event\":\"permission\",\"granted\":false}\n";
constexpr std::string_view kDownLine = "{\"event\":\"down\"}\n";
constexpr std::string_view kUpLine = "{\"event\":\"up\"}\n";
constexpr std::string_view kChordLine = "{\"event\":\"chord\"}\n";
constexpr std::string_view kTimeoutLine = "{\"event\":\"reenabled\",\"reason\":\"timeout\"}\n";
constexpr std::string_view kUserInputLine = "{\"event\":\"reenabled\",\"reason\":\"user-input\"}\n";
constexpr const char* kUsage = "usage: zanrik-fn-key [--check | --request]\n";

// Shift, Control, Option and Command; Caps Lock does not make a chord.
constexpr std::uint64_t kModifierMask = kCGEventFlagMaskShift | kCGEventFlagMaskControl |
                                        kCGEventFlagMaskAlternate | kCGEventFlagMaskCommand;
constexpr std::int64_t kFnKeyCode = 63;      // kVK_Function
constexpr std::int64_t kGlobeKeyCode = 179;  // Fn as some keyboards report it

// Writes all of `text` to standard output, unbuffered; if standard output is
// gone the host is too, so any failure but EINTR ends the process with status 0.
void emit(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
    if (written >= 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno != EINTR) {
      _exit(0);
    }
  }
}

// The user's "AppleFnUsageType" setting, passed on uninterpreted; -1 when it is
// not set or not a number.
int fn_usage() {
  int value = -1;
  const CFPropertyListRef preference =
      CFPreferencesCopyAppValue(CFSTR("AppleFnUsageType"), CFSTR("com.apple.HIToolbox"));
  if (preference == nullptr) return value;
  if (CFGetTypeID(preference) == CFNumberGetTypeID()) {
    CFNumberGetValue(static_cast<CFNumberRef>(preference), kCFNumberIntType, &value);
  }
  CFRelease(preference);
  return value;
}

// Writes the status line of "--check" and "--request": access now, and the Fn usage.
void print_status() {
  const bool granted = CGPreflightListenEventAccess();
  const int usage = fn_usage();
  char line[96];
  const int length =
      std::snprintf(line, sizeof line, "{\"event\":\"status\",\"granted\":%s,\"fnUsage\":%d}\n",
                    granted ? "true" : "false", usage);
  emit({line, static_cast<std::size_t>(length)});
}

// The tap's callback and the Fn state machine. Listen-only: every event goes
// back as it came. Runs on the main thread.
CGEventRef on_event(CGEventTapProxy, CGEventType type, CGEventRef event, void*) {
  // The system disabled the tap; these carry no key data worth reading.
  if (type >= kCGEventTapDisabledByTimeout) {
    state = {};
    if (type == kCGEventTapDisabledByUserInput && !CGPreflightListenEventAccess()) {
      emit(kPermissionLine);
      std::exit(3);
    }
    CGEventTapEnable(tap, true);
    emit(type == kCGEventTapDisabledByTimeout ? kTimeoutLine : kUserInputLine);
    return event;
  }

  const std::int64_t key_code = CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode);
  const std::uint64_t flags = CGEventGetFlags(event);
  const bool fn = (flags & kCGEventFlagMaskSecondaryFn) != 0;
  const bool modifier = (flags & kModifierMask) != 0;
  const bool fn_key = key_code == kFnKeyCode || key_code == kGlobeKeyCode;

  // The flags change before the line goes out, since a failed write ends the process.
  if (type == kCGEventFlagsChanged) {
    if (fn && !state.held) {
      state = {.held = true, .solo = !modifier && fn_key};
      if (state.solo) emit(kDownLine);
    } else if (!fn && state.held) {
      const bool was_solo = state.solo;
      state = {};
      if (was_solo) emit(kUpLine);
    } else if (fn && state.held && modifier && state.solo) {
      state.solo = false;
      emit(kChordLine);
    }
  } else if (type == kCGEventKeyDown && state.held && state.solo) {
    state.solo = false;
    emit(kChordLine);
  }
  return event;
}

// Throws standard input away; its end, or a failure, ends the process with
// status 0. Closing it is how the host stops the monitor.
void* watch_stdin(void*) {
  char buffer[64];
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) std::exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output must show up as a write error, not end us by a signal.
  signal(SIGPIPE, SIG_IGN);

  if (argc > 1) {
    const std::string_view mode = argv[1];
    if (mode == "--check") {
      print_status();
      return 0;
    }
    if (mode == "--request") {
      (void)CGRequestListenEventAccess();
      print_status();
      return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
  }

  if (!CGPreflightListenEventAccess()) {
    emit(kPermissionLine);
    return 3;
  }
  tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly,
                         CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventFlagsChanged),
                         on_event, nullptr);
  if (tap == nullptr) {
    std::fputs("zanrik-fn-key: CGEventTapCreate failed\n", stderr);
    return 4;
  }
  const CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
  CGEventTapEnable(tap, true);

  pthread_t watcher;
  (void)pthread_create(&watcher, nullptr, watch_stdin, nullptr);

  char line[64];
  const int length =
      std::snprintf(line, sizeof line, "{\"event\":\"ready\",\"fnUsage\":%d}\n", fn_usage());
  emit({line, static_cast<std::size_t>(length)});

  CFRunLoopRun();
  return 0;
}
