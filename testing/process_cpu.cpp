#include "process_cpu.hpp"

#include <cstdint>
#include <thread>

#if defined(__APPLE__)
#include <libproc.h>
#include <mach/mach_time.h>
#include <sys/proc_info.h>
#else
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#endif

#include "process.hpp"

namespace zanrik::testing {

#if defined(__APPLE__)

// proc_pidinfo counts in Mach absolute time units, which are nanoseconds only
// on Intel; the timebase converts them on Apple silicon too.
std::optional<std::chrono::microseconds> cpu_time(pid_t pid) {
  proc_taskinfo info{};
  const int size = static_cast<int>(sizeof info);
  if (proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &info, size) != size) return std::nullopt;
  mach_timebase_info_data_t base{};
  if (mach_timebase_info(&base) != KERN_SUCCESS || base.denom == 0) return std::nullopt;
  const std::uint64_t ticks = info.pti_total_user + info.pti_total_system;
  const auto nanoseconds = static_cast<std::int64_t>(ticks * base.numer / base.denom);
  return std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::nanoseconds(nanoseconds));
}

#else

// Fields 14 and 15 of /proc/<pid>/stat, utime and stime, in clock ticks. The
// second field, the command name, is in parentheses and may hold spaces or
// parentheses itself, so the fields are counted from its last ')'.
std::optional<std::chrono::microseconds> cpu_time(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  if (!file) return std::nullopt;
  const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return std::nullopt;
  return std::chrono::microseconds((user + system) * 1'000'000ULL /
                                   static_cast<unsigned long long>(ticks_per_second));
}

#endif

bool wait_for_cpu_rise(pid_t pid, std::chrono::microseconds rise,
                       std::chrono::milliseconds timeout) {
  const auto start = cpu_time(pid);
  if (!start) return false;
  const auto deadline = std::chrono::steady_clock::now() + stretched(timeout);
  for (;;) {
    const auto now = cpu_time(pid);
    if (!now) return false;
    if (*now - *start >= rise) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace zanrik::testing
