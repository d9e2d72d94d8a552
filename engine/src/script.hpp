// Chinese script conversion of transcripts with OpenCC's s2tw and tw2s
// configurations, whose data is built into the engine.
//
// Thread-safety: `convert` may be called from any thread. Each direction's
// converter is built once, at its first use, under its own one-time guard, and
// is then shared read-only without locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace zanrik {

enum class Script : std::uint8_t { None = 0, HantTw = 1, Hans = 2 };

// `text` in `script`: unchanged for None; s2tw then 臺→台 for HantTw; tw2s for
// Hans. Ill-formed UTF-8 is first replaced by U+FFFD. Fails only with a
// defective build: "embedded OpenCC config" over the cause when the built-in
// data cannot be read.
Result<std::string> convert(Script script, std::string_view text);

}  // namespace zanrik
