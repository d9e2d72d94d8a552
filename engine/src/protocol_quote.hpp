// The quoted form in which request values appear inside error messages: the
// value between double quotes, with quotes, backslashes, control characters,
// invisible characters and combining marks escaped so the message shows them.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace zanrik {

// Well-formed UTF-8 `value` between double quotes; escapes \" \\ \0 \t \r \n,
// and \u{hex} for every other unprintable or grapheme-extending character.
std::string quoted_form(std::string_view value);

}  // namespace zanrik
