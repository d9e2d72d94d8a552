#include "protocol_quote.hpp"

#include <utf8proc.h>

#include "text.hpp"

namespace zanrik {
namespace {

// "\u{" + `c` in lowercase hexadecimal without leading zeros + "}".
void append_escape(std::string& out, char32_t c) {
  char digits[8];
  std::size_t n = 0;
  do {
    digits[n++] = "0123456789abcdef"[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
}

bool is_emoji_modifier(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }

// Grapheme_Extend: utf8proc's Extend break class also holds the emoji
// modifiers, which are visible on their own.
bool is_grapheme_extend(char32_t c) {
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->boundclass ==
             UTF8PROC_BOUNDCLASS_EXTEND &&
         !is_emoji_modifier(c);
}

bool is_printable(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    case UTF8PROC_CATEGORY_ZS:
      return c == U' ';
    default:
      return true;
  }
}

}  // namespace

std::string quoted_form(std::string_view value) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(value, pos);
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\0':
        out += "\\0";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      default:
        if (is_printable(c) && !is_grapheme_extend(c)) {
          out.append(value.substr(start, pos - start));
        } else {
          append_escape(out, c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zanrik
