// The scripted stand-in of the test build. It plays the scenario file named by
// ZANRIK_FN_KEY_SCENARIO and appends one line per call, with its arguments, to
// the file named by ZANRIK_FN_KEY_CALLS. Scenario lines, all optional:
//
//   access denied                    listen-event access starts refused
//   request grants                   CGRequestListenEventAccess grants it
//   tap fails                        CGEventTapCreate returns null
//   fn-usage <int> | fn-usage text   the preference, a number or a string; unset without
//   flags <key code> <flags>         a flags-changed event       } delivered in order on the
//   key <key code> <flags>           a key-down event            } main thread from
//   event <type> <key code> <flags>  an event of any other type  } CFRunLoopRun, only
//   timeout | user-input             the tap disabled for that   } while the tap is
//                                    reason                      } enabled
//   revoke                           access is refused from here on
//   go                               wait here for SIGUSR1 from the test
//   return                           CFRunLoopRun returns after the last step instead of blocking
//
// Numbers may be written in hex. Thread-safety: used from the main thread only.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform_stand_in.hpp"

struct StandInEvent {
  CGEventType type;
  std::int64_t key_code;
  std::uint64_t flags;
  int number;  // 1 for the first event of the scenario
};
struct StandInMachPort {
  CGEventTapCallBack callback = nullptr;
  void* user_info = nullptr;
  bool enabled = false;
};
struct StandInRunLoopSource {
  CFMachPortRef port = nullptr;
};
struct StandInRunLoop {
  CFRunLoopSourceRef source = nullptr;
  bool common_modes = false;
};
struct StandInNumber {
  int value;
};

namespace {

enum class StepKind { Event, Revoke, Go };
struct Step {
  StepKind kind;
  StandInEvent event;
};

enum class Preference { None, Number, Text };

struct Scenario {
  bool granted = true;
  bool request_grants = false;
  bool tap_fails = false;
  Preference preference = Preference::None;
  int number = 0;
  std::vector<Step> steps;
  bool run_loop_returns = false;
};

constexpr CFTypeID kNumberTypeID = 22;
constexpr CFTypeID kStringTypeID = 7;
constexpr StandInString kTextPreference{"Globe"};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "scripted platform: %s\n", message.c_str());
  _exit(99);
}

std::uint64_t parse_number(const std::string& word) {
  char* end = nullptr;
  const long long value = std::strtoll(word.c_str(), &end, 0);
  if (word.empty() || *end != '\0') die("not a number: " + word);
  return static_cast<std::uint64_t>(value);
}

Scenario load(const char* path) {
  Scenario scenario;
  if (path == nullptr) return scenario;
  std::ifstream file(path);
  if (!file) die(std::string("cannot read ") + path);
  int events = 0;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string verb, a, b, c;
    words >> verb >> a >> b >> c;
    const auto event = [&](std::uint64_t type, const std::string& key, const std::string& flags) {
      scenario.steps.push_back(
          {StepKind::Event,
           {static_cast<CGEventType>(type), static_cast<std::int64_t>(parse_number(key)),
            parse_number(flags), ++events}});
    };
    if (verb.empty() || verb[0] == '#') continue;
    if (verb == "access" && a == "denied") {
      scenario.granted = false;
    } else if (verb == "request" && a == "grants") {
      scenario.request_grants = true;
    } else if (verb == "tap" && a == "fails") {
      scenario.tap_fails = true;
    } else if (verb == "fn-usage" && a == "text") {
      scenario.preference = Preference::Text;
    } else if (verb == "fn-usage") {
      scenario.preference = Preference::Number;
      scenario.number = static_cast<int>(parse_number(a));
    } else if (verb == "flags") {
      event(kCGEventFlagsChanged, a, b);
    } else if (verb == "key") {
      event(kCGEventKeyDown, a, b);
    } else if (verb == "event") {
      event(parse_number(a), b, c);
    } else if (verb == "timeout") {
      event(kCGEventTapDisabledByTimeout, "0", "0");
    } else if (verb == "user-input") {
      event(kCGEventTapDisabledByUserInput, "0", "0");
    } else if (verb == "revoke") {
      scenario.steps.push_back({StepKind::Revoke, {}});
    } else if (verb == "go") {
      scenario.steps.push_back({StepKind::Go, {}});
    } else if (verb == "return") {
      scenario.run_loop_returns = true;
    } else {
      die("unknown scenario line: " + line);
    }
  }
  return scenario;
}

sigset_t go_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  return set;
}

// Everything the stand-in knows, set up before main on the main thread. SIGUSR1
// is blocked here so that every thread inherits the block and "go" can wait for it.
struct Platform {
  Platform()
      : scenario(load(std::getenv("ZANRIK_FN_KEY_SCENARIO"))),
        main_thread(std::this_thread::get_id()) {
    const char* calls = std::getenv("ZANRIK_FN_KEY_CALLS");
    if (calls != nullptr) log = open(calls, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const sigset_t set = go_signal();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  Scenario scenario;
  std::thread::id main_thread;
  int log = -1;
  StandInMachPort tap;
  StandInRunLoopSource source;
  StandInRunLoop loop;
  StandInNumber number{};
};

// Never destroyed: the watcher thread's exit(0) runs static destructors while
// the main thread may still be playing the scenario.
Platform& platform = *new Platform;

// Unbuffered, so the log is complete even when the module ends with _exit.
void record(const std::string& call) {
  if (platform.log < 0) return;
  const std::string line = call + "\n";
  if (write(platform.log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    die("cannot write the call log");
  }
}

const char* truth(bool value) { return value ? "true" : "false"; }
const char* set_or_null(const void* pointer) { return pointer != nullptr ? "set" : "null"; }
const char* thread_name() {
  return std::this_thread::get_id() == platform.main_thread ? "main" : "other";
}

std::string name_of(const void* object) {
  if (object == nullptr) return "null";
  if (object == &platform.tap) return "tap";
  if (object == &platform.source) return "source";
  if (object == &platform.loop) return "loop";
  if (object == &platform.number) return "number";
  if (object == &kTextPreference) return "text";
  return "other";
}

std::string hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
  return text;
}

void deliver(StandInEvent& event) {
  const std::string number = "event=#" + std::to_string(event.number);
  StandInMachPort& tap = platform.tap;
  const bool disables = event.type >= kCGEventTapDisabledByTimeout;
  if (!tap.enabled && !disables) {
    record("dropped " + number);
    return;
  }
  if (disables) tap.enabled = false;
  record("on_event " + number + " type=" + hex(event.type) + " thread=" + thread_name());
  const CGEventRef returned = tap.callback(nullptr, event.type, &event, tap.user_info);
  record("on_event " + number + " returned=" + (returned == &event ? "same" : "other"));
}

}  // namespace

bool CGPreflightListenEventAccess() {
  record(std::string("CGPreflightListenEventAccess -> ") + truth(platform.scenario.granted));
  return platform.scenario.granted;
}

bool CGRequestListenEventAccess() {
  if (platform.scenario.request_grants) platform.scenario.granted = true;
  record(std::string("CGRequestListenEventAccess -> ") + truth(platform.scenario.granted));
  return platform.scenario.granted;
}

CFMachPortRef CGEventTapCreate(CGEventTapLocation location, CGEventTapPlacement place,
                               CGEventTapOptions options, CGEventMask events_of_interest,
                               CGEventTapCallBack callback, void* user_info) {
  const CFMachPortRef tap = platform.scenario.tap_fails ? nullptr : &platform.tap;
  if (tap != nullptr) *tap = {callback, user_info, false};
  record("CGEventTapCreate location=" + std::to_string(location) +
         " place=" + std::to_string(place) + " options=" + std::to_string(options) + " mask=" +
         hex(events_of_interest) + " callback=" + (callback != nullptr ? "set" : "null") +
         " user_info=" + set_or_null(user_info) + " -> " + name_of(tap));
  return tap;
}

void CGEventTapEnable(CFMachPortRef tap, bool enable) {
  if (tap == &platform.tap) tap->enabled = enable;
  record("CGEventTapEnable tap=" + name_of(tap) + " enable=" + truth(enable));
}

std::int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field) {
  record("CGEventGetIntegerValueField event=#" + std::to_string(event->number) +
         " field=" + std::to_string(field));
  return field == kCGKeyboardEventKeycode ? event->key_code : 0;
}

CGEventFlags CGEventGetFlags(CGEventRef event) {
  record("CGEventGetFlags event=#" + std::to_string(event->number));
  return static_cast<CGEventFlags>(event->flags);
}

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port,
                                                 CFIndex order) {
  platform.source.port = port;
  record(std::string("CFMachPortCreateRunLoopSource allocator=") +
         (allocator == kCFAllocatorDefault ? "default" : "other") + " port=" + name_of(port) +
         " order=" + std::to_string(order) + " -> source");
  return &platform.source;
}

CFRunLoopRef CFRunLoopGetCurrent() {
  record(std::string("CFRunLoopGetCurrent thread=") + thread_name() + " -> loop");
  return &platform.loop;
}

void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  if (loop == &platform.loop) {
    loop->source = source;
    loop->common_modes = mode == kCFRunLoopCommonModes;
  }
  record("CFRunLoopAddSource loop=" + name_of(loop) + " source=" + name_of(source) +
         " mode=" + (mode != nullptr ? mode->text : "null"));
}

// Plays the scenario's steps, then blocks like the real loop unless told to return.
void CFRunLoopRun() {
  record(std::string("CFRunLoopRun thread=") + thread_name());
  const StandInRunLoop& loop = platform.loop;
  const bool attached =
      loop.common_modes && loop.source == &platform.source && platform.source.port == &platform.tap;
  for (Step& step : platform.scenario.steps) {
    if (step.kind == StepKind::Revoke) {
      platform.scenario.granted = false;
    } else if (step.kind == StepKind::Go) {
      const sigset_t set = go_signal();
      int signal_number = 0;
      sigwait(&set, &signal_number);
    } else if (attached) {
      deliver(step.event);
    } else {
      record("dropped event=#" + std::to_string(step.event.number));
    }
  }
  if (platform.scenario.run_loop_returns) return;
  for (;;) pause();
}

CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef application_id) {
  const void* value = nullptr;
  if (platform.scenario.preference == Preference::Number) {
    platform.number.value = platform.scenario.number;
    value = &platform.number;
  } else if (platform.scenario.preference == Preference::Text) {
    value = &kTextPreference;
  }
  record(std::string("CFPreferencesCopyAppValue key=") + key->text +
         " application=" + application_id->text + " -> " + name_of(value));
  return value;
}

CFTypeID CFGetTypeID(CFTypeRef value) {
  record("CFGetTypeID value=" + name_of(value));
  if (value == &platform.number) return kNumberTypeID;
  if (value == &kTextPreference) return kStringTypeID;
  die("CFGetTypeID of an unknown value");
}

CFTypeID CFNumberGetTypeID() {
  record("CFNumberGetTypeID");
  return kNumberTypeID;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
  record("CFNumberGetValue number=" + name_of(number) + " type=" + std::to_string(type));
  if (number != &platform.number || type != kCFNumberIntType) return false;
  *static_cast<int*>(value) = number->value;
  return true;
}

void CFRelease(CFTypeRef value) { record("CFRelease value=" + name_of(value)); }
