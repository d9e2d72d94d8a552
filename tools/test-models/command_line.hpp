// What the model generators share on their command lines: failures as a
// message, and counts read strictly as positive integers.
//
// Thread-safety: pure functions.
#pragma once

#include <charconv>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace zanrik::test_models {

template <class T>
using Result = std::expected<T, std::string>;

// `text` as a positive integer, or why not, naming `flag`: no sign, no
// spaces, nothing after the digits, nothing past what an int32 holds.
inline Result<int32_t> parse_count(std::string_view flag, std::string_view text) {
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < 1) {
    return std::unexpected(std::string(flag) + " needs a positive integer, got '" +
                           std::string(text) + "'");
  }
  return value;
}

}  // namespace zanrik::test_models
