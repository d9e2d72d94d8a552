#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "protocol_lines.hpp"

extern char** environ;

namespace zanrik::testing {
namespace {

void throw_unless(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// pipe2 is Linux-only; the descriptors must not leak into other children.
void open_pipe(int fds[2]) {
  throw_unless(pipe(fds) == 0, "pipe");
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Reads what is available on `fd` into `buffer`; false at end of file.
bool read_some(int fd, std::string& buffer) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    throw_unless(n >= 0, "read");
    buffer.append(chunk, static_cast<std::size_t>(n));
    return n > 0;
  }
}

std::string read_to_end(int& fd) {
  std::string data;
  while (fd >= 0 && read_some(fd, data)) {
  }
  close_fd(fd);
  return data;
}

ExitStatus decode(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status), 0};
  return {false, -1, WTERMSIG(status)};
}

// Kills the child if it is still running and closes every pipe.
void reap(Child& child) {
  if (child.pid > 0) {
    kill(child.pid, SIGKILL);
    int status;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid = -1;
  }
  close_fd(child.in);
  close_fd(child.out);
  close_fd(child.err);
}

}  // namespace

std::chrono::milliseconds stretched(std::chrono::milliseconds timeout) {
  return timeout * ZANRIK_WAIT_SCALE;
}

Child::Child(Child&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      in(std::exchange(other.in, -1)),
      out(std::exchange(other.out, -1)),
      err(std::exchange(other.err, -1)),
      out_buffer(std::move(other.out_buffer)),
      protocol(std::move(other.protocol)),
      in_pending(std::move(other.in_pending)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reap(*this);
    pid = std::exchange(other.pid, -1);
    in = std::exchange(other.in, -1);
    out = std::exchange(other.out, -1);
    err = std::exchange(other.err, -1);
    out_buffer = std::move(other.out_buffer);
    protocol = std::move(other.protocol);
    in_pending = std::move(other.in_pending);
  }
  return *this;
}

Child::~Child() { reap(*this); }

Child spawn(const std::vector<std::string>& argv, const Options& options) {
  // A test that writes to a child which has already exited must see EPIPE,
  // not die of SIGPIPE; the child starts with the default action again.
  signal(SIGPIPE, SIG_IGN);
  int in[2] = {-1, -1}, out[2], err[2];
  if (options.pipe_stdin) open_pipe(in);
  open_pipe(out);
  open_pipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The extra entries come first: lookups take the first match.
  std::vector<char*> env;
  for (const std::string& e : options.env) env.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(nullptr);

  // The child starts with default signal handling and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  Child child;
  const int rc = posix_spawn(&child.pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) child.pid = -1;  // nothing to reap
  if (options.pipe_stdin) close(in[0]);
  close(out[1]);
  if (options.stdout_unread) close_fd(out[0]);
  close(err[1]);
  errno = rc;
  throw_unless(rc == 0, "posix_spawn");
  child.in = in[1];
  child.out = out[0];
  child.err = err[0];
  if (!options.stderr_in_stdout) child.protocol = protocol_of(argv);
  return child;
}

namespace {

// Writes what the child reads before it closes its input; false when it closed it first.
bool write_until_closed(Child& child, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(child.in, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return false;
    throw_unless(n >= 0, "write");
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void write_stdin(Child& child, const std::string& data) {
  throw_unless(write_until_closed(child, data), "write");
  record_input(child.protocol, child.in_pending, data, false);
}

void close_stdin(Child& child) {
  if (child.in >= 0) record_input(child.protocol, child.in_pending, {}, true);
  close_fd(child.in);
}
void close_stdout(Child& child) { close_fd(child.out); }

std::optional<std::string> read_line(Child& child, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + stretched(timeout);
  for (;;) {
    const std::size_t newline = child.out_buffer.find('\n');
    if (newline != std::string::npos) {
      std::string line = child.out_buffer.substr(0, newline);
      child.out_buffer.erase(0, newline + 1);
      record_output(child.protocol, line);
      return line;
    }
    if (child.out < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{child.out, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    throw_unless(ready >= 0, "poll");
    if (ready == 0) return std::nullopt;
    if (!read_some(child.out, child.out_buffer)) close_fd(child.out);
  }
}

std::string read_rest_of_stdout(Child& child) {
  std::string rest = std::move(child.out_buffer);
  child.out_buffer.clear();
  rest += read_to_end(child.out);
  // A last line without its line feed is recorded too: it is what a host would get.
  for (std::size_t start = 0; start < rest.size();) {
    const std::size_t end = std::min(rest.find('\n', start), rest.size());
    record_output(child.protocol, std::string_view(rest).substr(start, end - start));
    start = end + 1;
  }
  return rest;
}

std::string read_stderr(Child& child) { return read_to_end(child.err); }

std::optional<ExitStatus> wait_exit(Child& child, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + stretched(timeout);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(child.pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    throw_unless(done >= 0, "waitpid");
    if (done == child.pid) {
      child.pid = -1;
      return decode(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

RunResult run(const std::vector<std::string>& argv, const std::string& input,
              const Options& options) {
  Child child = spawn(argv, options);
  // Standard error is drained on its own thread so a chatty child cannot block.
  std::string err;
  std::thread err_reader([&] { err = read_stderr(child); });
  if (child.in >= 0) {
    // A child may end before it has read all of its input, as the engine does
    // when start-up fails; then the input was not all read, and is not recorded.
    if (write_until_closed(child, input)) {
      record_input(child.protocol, child.in_pending, input, false);
    }
    close_stdin(child);
  }
  RunResult result;
  result.out = read_rest_of_stdout(child);
  err_reader.join();
  result.err = std::move(err);
  const std::optional<ExitStatus> status = wait_exit(child, 120s);
  if (!status) throw std::runtime_error("child did not exit");
  result.status = *status;
  return result;
}

}  // namespace zanrik::testing
