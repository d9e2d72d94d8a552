#include "line_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zanrik {
namespace {

// Blocks until `fd` is ready for `events` (POLLIN or POLLOUT); false on a
// failure of the wait itself.
bool wait_until_ready(int fd, short events) {
  pollfd target{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    const int ready = poll(&target, 1, -1);
    if (ready >= 0) return true;  // also on hang-up or error: the next call reports it
    if (errno != EINTR) return false;
  }
}

std::string without_carriage_return(std::string line) {
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace

std::optional<std::string> next_line(LineReader& reader) {
  std::size_t scanned = 0;
  for (;;) {
    const std::size_t newline = reader.pending.find('\n', scanned);
    if (newline != std::string::npos) {
      std::string line = reader.pending.substr(0, newline);
      reader.pending.erase(0, newline + 1);
      return without_carriage_return(std::move(line));
    }
    if (reader.ended) return std::nullopt;
    scanned = reader.pending.size();
    char chunk[4096];
    const ssize_t n = read(reader.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;  // a signal interrupted the wait, not the input
    // A non-blocking input with nothing in it yet only asks us to wait.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_ready(reader.fd, POLLIN)) {
      continue;
    }
    if (n < 0) {
      reader.ended = true;
      return std::nullopt;
    }
    if (n == 0) {
      reader.ended = true;
      if (reader.pending.empty()) return std::nullopt;
      return without_carriage_return(std::exchange(reader.pending, {}));
    }
    reader.pending.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<void> write_line(std::string_view line) {
  const std::string framed = std::string(line) + '\n';
  std::string_view rest = framed;
  while (!rest.empty()) {
    const ssize_t written = write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;  // a signal came before any byte went out
    // A non-blocking output that is full only asks us to wait.
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        wait_until_ready(STDOUT_FILENO, POLLOUT)) {
      continue;
    }
    if (written < 0) return fail(std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace zanrik
