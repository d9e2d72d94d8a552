// Opening the files the engine reads whole, the model and PCM audio: regular
// files only, and never with an open that can block: a FIFO without a writer
// blocks a plain open, a path can be swapped for one at any moment, and a
// device or FIFO may never end.
//
// Thread-safety: plain functions.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>

#include "error.hpp"

namespace zanrik {

// An open descriptor, closed on every way out of its owner's scope.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  // The descriptor, still owned here.
  int get() const noexcept { return fd_; }
  // The descriptor, now the caller's to close.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A regular file open for reading, and what fstat saw of it once open.
struct RegularFile {
  OwnedFd fd;
  struct stat info {};
};

// "<system message> (os error N)", the way the host is used to reading it.
std::string describe_os_error(int error);

// The regular file at `path` open for reading (symbolic links followed; never
// the engine's controlling terminal), or why not: the system's error, "Is a
// directory (os error 21)", "not a regular file", or "cancelled" when
// `cancelled` answers true while a lease on the file is being broken.
Result<RegularFile> open_regular_file(const std::string& path,
                                      const std::function<bool()>& cancelled);

}  // namespace zanrik
