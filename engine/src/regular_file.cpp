#include "regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace zanrik {
namespace {

// How long to wait before trying again to open a file whose lease is being
// broken: short beside the kernel's lease-break time (45 s by default on Linux).
constexpr std::chrono::milliseconds kLeaseRetry{10};

}  // namespace

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) close(fd_);
}

std::string describe_os_error(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

Result<RegularFile> open_regular_file(const std::string& path,
                                      const std::function<bool()>& cancelled) {
  // Only a non-blocking open is safe, as the path may name a FIFO by the time
  // it is opened. A regular file under a lease fails it at once (Linux) while
  // the kernel breaks the lease, so it is tried again until the holder lets
  // go or the kernel ends the lease; macOS has no leases.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = -1;
  while ((fd = open(path.c_str(), kFlags)) < 0 && errno == EWOULDBLOCK) {
    if (cancelled()) return fail("cancelled");
    std::this_thread::sleep_for(kLeaseRetry);
  }
  if (fd < 0) return fail(describe_os_error(errno));
  RegularFile file{.fd = OwnedFd(fd), .info = {}};
  if (fstat(fd, &file.info) != 0) return fail(describe_os_error(errno));
  if (S_ISDIR(file.info.st_mode)) return fail(describe_os_error(EISDIR));
  if (!S_ISREG(file.info.st_mode)) return fail("not a regular file");
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(describe_os_error(errno));
  }
  return file;
}

}  // namespace zanrik
