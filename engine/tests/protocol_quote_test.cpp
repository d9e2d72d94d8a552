#include <string>

#include <gtest/gtest.h>

#include "protocol_quote.hpp"

namespace zanrik {
namespace {

TEST(QuotedForm, EscapesWhatWouldNotShow) {
  struct Case {
    std::string value, quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hant-TW", R"("hant-TW")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {std::string("\0\t\r\n", 4), R"("\0\t\r\n")"},
      {"\x01\x1b\x7f\u0085", R"("\u{1}\u{1b}\u{7f}\u{85}")"},  // other controls
      {"a b\u00a0c\u3000\u2028\u2029",
       R"("a b\u{a0}c\u{3000}\u{2028}\u{2029}")"},               // spaces, separators
      {"e\u0301\u20dd\uff9e", R"("e\u{301}\u{20dd}\u{ff9e}")"},  // Mn, Me, Other_Grapheme_Extend
      {"\u200d\u200b\ufeff", R"("\u{200d}\u{200b}\u{feff}")"},   // format characters
      {"\ue000\U000F0000", R"("\u{e000}\u{f0000}")"},            // private use
      {"\u0378\U0010FFFF", R"("\u{378}\u{10ffff}")"},            // unassigned
      {"繁體中文。「/」", R"("繁體中文。「/」")"},
      {"\U0001F44D\U0001F3FD\U0001F600",
       "\"\U0001F44D\U0001F3FD\U0001F600\""},  // emoji modifier shows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(quoted_form(c.value), c.quoted);
  }
}

}  // namespace
}  // namespace zanrik
