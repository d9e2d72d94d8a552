// The engine process: command line, start-up and exit (`run_engine`), the
// writer of protocol lines, the request reader thread and the job loop.
//
// The request loop (`read_requests`, `serve_requests`) is in serve.cpp.
//
// Thread-safety: standard output belongs to the main thread: it alone calls
// `write_line`. Protocol lines bypass stdio, whose stdout lock ggml's abort
// path takes from whichever thread failed. Only `read_requests` runs on
// another thread; it shares nothing with the main thread but the queue and
// the cancel target.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cancel_target.hpp"
#include "error.hpp"
#include "protocol.hpp"
#include "request_queue.hpp"
#include "stt.hpp"

namespace zanrik {

struct EngineOptions {
  std::string model_path;
  std::optional<std::uint64_t> threads;
};

// The options named by `args` (program name excluded), or the text of the first error.
std::expected<EngineOptions, std::string> parse_args(std::span<const std::string_view> args);

// `text` as a thread count: an optional "+" and ASCII digits that fit 64 bits.
std::optional<std::uint64_t> parse_thread_count(std::string_view text);

// Writes `message` and one line feed to standard output, whole and unbuffered.
Result<void> write_line(const Message& message);

// Blocks until `fd` is ready for `events` (POLLIN or POLLOUT); false on a
// failure of the wait itself. For descriptors the host left non-blocking.
bool wait_until_ready(int fd, short events);

// Body of the reader thread: reads `fd` line by line until it ends, fails,
// carries invalid UTF-8 or brings a shutdown; then closes the queue.
void read_requests(int fd, std::shared_ptr<RequestQueue> queue,
                   std::shared_ptr<CancelTarget> cancel);

// The job loop: answers every queued request in order until the queue is
// closed and drained, a shutdown is taken or a reply cannot be written.
void serve_requests(const Transcriber& transcriber, RequestQueue& queue,
                    const CancelTarget& cancel);

// The whole engine process; returns its exit status.
int run_engine(int argc, char** argv);

}  // namespace zanrik
