#include "regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zanrik {

std::string describe_os_error(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

Result<int> open_regular_file(const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  // Without blocking a FIFO without a writer opens at once; a regular file
  // under a lease then fails at once instead of waiting for the lease to go,
  // and only a regular file can be leased, so it is opened again plainly.
  int fd = open(path.c_str(), kFlags | O_NONBLOCK);
  if (fd < 0 && errno == EWOULDBLOCK) fd = open(path.c_str(), kFlags);
  if (fd < 0) return fail(describe_os_error(errno));
  struct stat info {};
  const auto refuse = [fd](std::string why) {
    close(fd);
    return fail(std::move(why));
  };
  if (fstat(fd, &info) != 0) return refuse(describe_os_error(errno));
  if (S_ISDIR(info.st_mode)) return refuse(describe_os_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return refuse(describe_os_error(errno));
  }
  return fd;
}

}  // namespace zanrik
