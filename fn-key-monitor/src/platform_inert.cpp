// The stand-in behind the shipped program where CoreGraphics and CoreFoundation
// do not exist. There is no Fn key to watch and nothing to grant, so access
// reads as granted, the tap is created but never fires, and no preference is
// set: run mode reports ready and lives until its input closes. It reads no
// configuration of any kind.
#include <unistd.h>

#include "platform_stand_in.hpp"

struct StandInMachPort {};
struct StandInRunLoopSource {};
struct StandInRunLoop {};

namespace {

StandInMachPort the_tap;
StandInRunLoopSource the_source;
StandInRunLoop the_loop;

}  // namespace

bool CGPreflightListenEventAccess() { return true; }
bool CGRequestListenEventAccess() { return true; }

CFMachPortRef CGEventTapCreate(CGEventTapLocation, CGEventTapPlacement, CGEventTapOptions,
                               CGEventMask, CGEventTapCallBack, void*) {
  return &the_tap;
}

void CGEventTapEnable(CFMachPortRef, bool) {}
std::int64_t CGEventGetIntegerValueField(CGEventRef, CGEventField) { return 0; }
CGEventFlags CGEventGetFlags(CGEventRef) { return CGEventFlags{}; }

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef, CFIndex) {
  return &the_source;
}

CFRunLoopRef CFRunLoopGetCurrent() { return &the_loop; }
void CFRunLoopAddSource(CFRunLoopRef, CFRunLoopSourceRef, CFRunLoopMode) {}

// No source ever fires; the process ends from its watcher thread.
void CFRunLoopRun() {
  for (;;) pause();
}

CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef, CFStringRef) { return nullptr; }
CFTypeID CFGetTypeID(CFTypeRef) { return 0; }
CFTypeID CFNumberGetTypeID() { return 1; }
Boolean CFNumberGetValue(CFNumberRef, CFNumberType, void*) { return false; }
void CFRelease(CFTypeRef) {}
