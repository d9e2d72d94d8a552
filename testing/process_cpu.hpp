// Test support: evidence that a process is at work, from the CPU time the
// kernel has charged it, so a test waits for the work itself instead of
// sleeping and assuming it has begun.
//
// Thread-safety: the functions share no state; any thread may call them.
//
// The time is all of the process's threads, user and system, as the kernel
// counts it: on Linux from /proc/<pid>/stat in clock ticks (usually 10 ms), on
// macOS from proc_pidinfo's task information.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace zanrik::testing {

using namespace std::chrono_literals;

// The CPU time `pid` has used so far; nothing when it cannot be read (no such
// process, or one that is not ours to read).
std::optional<std::chrono::microseconds> cpu_time(pid_t pid);

// Polls `pid` until its CPU time is at least `rise` above what it was at the
// call. False when `timeout` (stretched as process.hpp's are) passes first or
// the time cannot be read.
bool wait_for_cpu_rise(pid_t pid, std::chrono::microseconds rise,
                       std::chrono::milliseconds timeout = 30s);

}  // namespace zanrik::testing
