// The engine process: the command line, start-up (the model's load and the
// start-up event), the request reader thread and the request loop it hands
// over to (serve.hpp), and exit.
#include "main.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cancel_target.hpp"
#include "line_io.hpp"
#include "protocol.hpp"
#include "request_queue.hpp"
#include "serve.hpp"
#include "stt.hpp"
#include "text.hpp"

namespace zanrik {
namespace {

// A missing standard stream reads as end of input or swallows output,
// instead of letting a later open() take its number.
void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDWR);
  }
}

// Arguments reach the host's JSON only as valid UTF-8.
std::string valid_utf8_for_json(std::string_view argument) { return to_valid_utf8(argument); }

// Ends the engine with status 1 without running static destructors: ggml's
// GPU back end tears its device down in one, and aborts when the device was
// never fully made (a load that failed inside the GPU library). Every line
// written so far went out through write(2), so nothing is left unflushed.
// Every failure exit goes this one way, whether or not a model was loaded,
// so that none depends on what the GPU library does at exit.
[[noreturn]] void exit_failed() { std::_Exit(1); }

[[noreturn]] void exit_fatal(std::string_view message) {
  (void)write_line(serialize(fatal(message)));
  exit_failed();
}

void start_reader(std::shared_ptr<RequestQueue> queue, std::shared_ptr<CancelTarget> cancel) {
  try {
    std::thread(read_requests, STDIN_FILENO, std::move(queue), std::move(cancel)).detach();
  } catch (const std::system_error& error) {
    // `ready` is out already, so no start-up event may follow.
    std::fprintf(stderr, "zanrik-stt: cannot start the request reader: %s\n", error.what());
    exit_failed();
  }
}

}  // namespace

std::optional<std::uint64_t> parse_thread_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<EngineOptions, std::string> parse_args(std::span<const std::string_view> args) {
  std::optional<std::string> model_path;
  std::optional<std::uint64_t> threads;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--model") {
      // A bare --model at the end leaves the path absent again.
      model_path.reset();
      if (i + 1 < args.size()) model_path = std::string(args[++i]);
    } else if (arg == "--threads") {
      if (i + 1 == args.size()) return std::unexpected("--threads needs a value");
      const std::string_view value = args[++i];
      threads = parse_thread_count(value);
      if (!threads)
        return std::unexpected("invalid --threads value: " + valid_utf8_for_json(value));
    } else {
      return std::unexpected("unknown argument: " + valid_utf8_for_json(arg));
    }
  }
  if (!model_path) return std::unexpected("--model <path> is required");
  return EngineOptions{std::move(*model_path), threads};
}

int run_engine(int argc, char** argv) {
  // On an abort, ggml would start gdb on this process, and gdb writes its
  // backtrace to standard output, the protocol stream. ggml's own message
  // still goes to standard error.
  setenv("GGML_NO_BACKTRACE", "1", 1);
  open_missing_standard_streams();
  // A host that stops reading must show up as a failed write, not a signal.
  signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  std::expected<EngineOptions, std::string> options = parse_args(args);
  if (!options) exit_fatal(options.error());

  Result<Transcriber> transcriber = Transcriber::load(options->model_path, options->threads);
  if (!transcriber) exit_fatal(render(transcriber.error()));
  if (!write_line(serialize(ready(options->model_path, transcriber->gpu)))) exit_failed();

  auto queue = std::make_shared<RequestQueue>();
  auto cancel = std::make_shared<CancelTarget>();
  start_reader(queue, cancel);
  serve_requests(*transcriber, *queue, *cancel);
  queue->abandon();
  // No transcription runs any more: this is the model's last reference.
  transcriber->context.reset();
  return 0;
}

}  // namespace zanrik
