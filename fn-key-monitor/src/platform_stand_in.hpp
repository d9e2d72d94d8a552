// Stand-in for the part of CoreGraphics and CoreFoundation that zanrik-fn-key
// uses, for builds without them. Types, constants and functions carry Apple's
// names and documented signatures; each definition file (inert for the shipped
// program, scripted for tests) decides how the calls behave.
//
// Thread-safety: each definition file states its own; the module calls these
// from the main thread only.
#pragma once

#include <cstdint>

struct StandInString {
  const char* text;
};
struct StandInAllocator;
struct StandInNumber;
struct StandInMachPort;
struct StandInRunLoopSource;
struct StandInRunLoop;
struct StandInEvent;
struct StandInEventTapProxy;

using Boolean = unsigned char;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFTypeRef = const void*;
using CFPropertyListRef = CFTypeRef;
using CFStringRef = const StandInString*;
using CFRunLoopMode = CFStringRef;
using CFAllocatorRef = const StandInAllocator*;
using CFNumberRef = const StandInNumber*;
using CFMachPortRef = StandInMachPort*;
using CFRunLoopSourceRef = StandInRunLoopSource*;
using CFRunLoopRef = StandInRunLoop*;
using CGEventRef = StandInEvent*;
using CGEventTapProxy = StandInEventTapProxy*;
using CGEventMask = std::uint64_t;

enum CFNumberType : CFIndex { kCFNumberIntType = 9 };
enum CGEventTapLocation : std::uint32_t { kCGSessionEventTap = 1 };
enum CGEventTapPlacement : std::uint32_t { kCGHeadInsertEventTap = 0 };
enum CGEventTapOptions : std::uint32_t { kCGEventTapOptionListenOnly = 1 };
enum CGEventField : std::uint32_t { kCGKeyboardEventKeycode = 9 };
enum CGEventType : std::uint32_t {
  kCGEventKeyDown = 10,
  kCGEventFlagsChanged = 12,
  kCGEventTapDisabledByTimeout = 0xFFFFFFFE,
  kCGEventTapDisabledByUserInput = 0xFFFFFFFF,
};
enum CGEventFlags : std::uint64_t {
  kCGEventFlagMaskAlphaShift = 0x10000,
  kCGEventFlagMaskShift = 0x20000,
  kCGEventFlagMaskControl = 0x40000,
  kCGEventFlagMaskAlternate = 0x80000,
  kCGEventFlagMaskCommand = 0x100000,
  kCGEventFlagMaskSecondaryFn = 0x800000,
};

using CGEventTapCallBack = CGEventRef (*)(CGEventTapProxy proxy, CGEventType type, CGEventRef event,
                                          void* user_info);

// A string constant, like Apple's CFSTR.
#define CFSTR(literal)                              \
  ([]() -> CFStringRef {                            \
    static constexpr StandInString string{literal}; \
    return &string;                                 \
  }())

inline constexpr StandInString kStandInCommonModes{"kCFRunLoopCommonModes"};
inline constexpr CFRunLoopMode kCFRunLoopCommonModes = &kStandInCommonModes;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

// The bit of `type` in an event mask.
constexpr CGEventMask CGEventMaskBit(CGEventType type) { return CGEventMask{1} << type; }

extern "C" {

// Whether the process may listen to keyboard events now; shows no prompt.
bool CGPreflightListenEventAccess();
// Asks the user for that access and returns at once.
bool CGRequestListenEventAccess();
// A new event tap that calls `callback` for the events in `events_of_interest`; null on failure.
CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place,
                               CGEventTapOptions options, CGEventMask events_of_interest,
                               CGEventTapCallBack callback, void* user_info);
// Enables or disables `tap`.
void CGEventTapEnable(CFMachPortRef tap, bool enable);
// The integer `field` of `event`.
std::int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field);
// The modifier flags of `event`.
CGEventFlags CGEventGetFlags(CGEventRef event);

// A run-loop source that serves `port`.
CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port,
                                                 CFIndex order);
// The calling thread's run loop.
CFRunLoopRef CFRunLoopGetCurrent();
// Adds `source` to `loop` in `mode`.
void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode);
// Runs the calling thread's run loop, calling back its sources on this thread.
void CFRunLoopRun();

// A copy of preference `key` of application `application_id`; null when it is not set.
CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef application_id);
// The type of `value`, to compare with a type's own identifier.
CFTypeID CFGetTypeID(CFTypeRef value);
// The type identifier of numbers.
CFTypeID CFNumberGetTypeID();
// Stores `number` as `type` in `value`; false when that loses precision.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);
// Releases a value the caller owns.
void CFRelease(CFTypeRef value);

}  // extern "C"
