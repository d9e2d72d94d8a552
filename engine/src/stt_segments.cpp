#include <algorithm>
#include <cstdint>

#include "stt.hpp"
#include "text.hpp"

namespace zanrik {
namespace {

// whisper.cpp times segments and tokens in ticks of 10 ms.
constexpr std::int64_t kMsPerTick = 10;

bool is_cut_character(char32_t c) {
  switch (c) {
    case U',':
    case U'.':
    case U'!':
    case U';':
    case U'?':
    case U'，':
    case U'。':
    case U'、':
    case U'！':
    case U'；':
    case U'？':
    case U'：':
      return true;
    default:
      return false;
  }
}

// True when the token's text, trailing white space removed, ends in a cut character.
bool ends_piece(std::string_view token_text) {
  const std::string decoded = to_valid_utf8(token_text);
  const std::optional<char32_t> last = last_code_point(trim_trailing_white_space(decoded));
  return last && is_cut_character(*last);
}

}  // namespace

Segment timed_segment(std::string_view raw_text, std::int64_t t0, std::int64_t t1) {
  return {strip_brackets(to_valid_utf8(raw_text)), t0 * kMsPerTick, t1 * kMsPerTick};
}

std::vector<Segment> split_segment(std::int64_t t0, std::int64_t t1,
                                   std::span<const Token> tokens) {
  std::vector<Segment> pieces;
  std::int64_t start = t0;
  // Bytes, not characters: a character spread over tokens comes out whole.
  std::string buffer;
  for (const Token& token : tokens) {
    buffer += token.text;
    if (!ends_piece(token.text)) continue;
    const std::int64_t cut = std::clamp(token.t1, start, std::max(t1, start));
    pieces.push_back(timed_segment(buffer, start, cut));
    buffer.clear();
    start = cut;
  }
  if (!buffer.empty()) pieces.push_back(timed_segment(buffer, start, std::max(t1, start)));
  return pieces;
}

std::string strip_brackets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int depth = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t begin = pos;
    const char32_t c = next_code_point(text, pos);
    if (c == U'[' || c == U'【') {
      ++depth;
    } else if (c == U']' || c == U'】') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      out.append(text.substr(begin, pos - begin));
    }
  }
  return out;
}

std::string join_segments(std::span<const Segment> segments) {
  std::string joined;
  for (const Segment& segment : segments) joined += segment.text;
  return std::string(trim_white_space(joined));
}

}  // namespace zanrik
