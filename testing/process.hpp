// Test support: runs a built program as a child with real pipes, so tests see
// its standard streams, exit status and signals exactly as a host would.
//
// Thread-safety: a `Child` belongs to one thread.
//
// A `Child` owns its process: when it goes, a process still running is killed
// and waited for and every pipe is closed, so a failed assertion leaves nothing
// behind.
//
// The lines a test reads from zanrik-stt and zanrik-fn-key, and the requests
// it writes to zanrik-stt, are recorded for the check against the protocol's
// schemas (protocol_lines.hpp).
//
// Every timeout here is a native figure. Where the build's programs run under
// an emulator, each is stretched by the build's factor (testing/CMakeLists.txt).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zanrik::testing {

using namespace std::chrono_literals;

// The wait that a native `timeout` stands for in this build; for the waits a
// test writes itself.
std::chrono::milliseconds stretched(std::chrono::milliseconds timeout);

struct ExitStatus {
  bool exited = false;  // ended by exit(); else killed by `signal`
  int code = -1;
  int signal = 0;
};

struct Options {
  std::vector<std::string> env;  // extra NAME=VALUE entries over the test's own environment
  bool pipe_stdin = true;        // else the child's standard input is /dev/null
  bool stdout_unread = false;    // standard output is a pipe that nobody reads: writes fail
  // A wrapper merges the program's standard error into its standard output,
  // which then speaks no protocol: nothing of it is recorded.
  bool stderr_in_stdout = false;
};

struct Child {
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid = -1;          // -1 once the child has been waited for
  int in = -1;             // write end of the child's standard input, -1 when closed
  int out = -1;            // read end of its standard output
  int err = -1;            // read end of its standard error
  std::string out_buffer;  // read but not yet returned by read_line
  std::string protocol;    // what its standard streams speak (protocol_of), empty for none
  std::string in_pending;  // written to standard input after its last line feed
};

// Starts `argv` with pipes on its three standard streams.
Child spawn(const std::vector<std::string>& argv, const Options& options = {});

// Writes all of `data` to the child's standard input.
void write_stdin(Child& child, const std::string& data);
void close_stdin(Child& child);
void close_stdout(Child& child);

// The next line of standard output without its line feed; nothing at end of
// output or when `timeout` passes first.
std::optional<std::string> read_line(Child& child, std::chrono::milliseconds timeout = 30s);

// Everything left on standard output / standard error, up to end of file.
std::string read_rest_of_stdout(Child& child);
std::string read_stderr(Child& child);

// Waits for the child to end; nothing when `timeout` passes first.
std::optional<ExitStatus> wait_exit(Child& child, std::chrono::milliseconds timeout = 30s);

struct RunResult {
  std::string out;
  std::string err;
  ExitStatus status;
};

// Runs `argv` to its end with `input` on standard input, then closed.
RunResult run(const std::vector<std::string>& argv, const std::string& input = {},
              const Options& options = {});

}  // namespace zanrik::testing
