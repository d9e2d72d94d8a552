// UTF-8 helpers shared by the engine's modules: validation, lossy decoding
// and the Unicode White_Space property.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zanrik {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal ill-formed subsequence replaced by one U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The code point starting at `pos` of well-formed UTF-8 `text`; advances `pos` past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The last code point of well-formed UTF-8 `text`, or nothing when it is empty.
std::optional<char32_t> last_code_point(std::string_view text);

// Well-formed UTF-8 `text` without White_Space characters at both ends / at its end.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_trailing_white_space(std::string_view text);

}  // namespace zanrik
