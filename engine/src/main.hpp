// The engine process: command line, start-up and exit. The request loop it
// starts is in serve.hpp.
//
// Thread-safety: `run_engine` runs on the main thread, which it keeps for the
// job loop after starting the request reader thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zanrik {

struct EngineOptions {
  std::string model_path;
  std::optional<std::uint64_t> threads;
};

// The options named by `args` (program name excluded), or the text of the first error.
std::expected<EngineOptions, std::string> parse_args(std::span<const std::string_view> args);

// `text` as a thread count: an optional "+" and ASCII digits that fit 64 bits.
std::optional<std::uint64_t> parse_thread_count(std::string_view text);

// The whole engine process: returns 0 when serving is over; a failure ends
// the process inside with status 1.
int run_engine(int argc, char** argv);

}  // namespace zanrik
