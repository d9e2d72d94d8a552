#include "text.hpp"

#include <gtest/gtest.h>

namespace zanrik {
namespace {

TEST(ToValidUtf8, ReplacesEachMaximalIllFormedSubsequenceOnce) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"\xe4\xbd\xa0", "\xe4\xbd\xa0"},
      {"\xe4\xbd", "\xef\xbf\xbd"},  // truncated: one replacement
      {"\xe4\xbd"
       "a",
       "\xef\xbf\xbd"
       "a"},
      {"\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd"},                  // lone continuations: one each
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong lead is never valid
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\xff", "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space("\u3000 \t a b \u00a0\u2028"), "a b");
  EXPECT_EQ(trim_white_space("\u3000\u3000"), "");
  EXPECT_EQ(trim_white_space("\u200b x"), "\u200b x");  // zero-width space is not White_Space
  EXPECT_EQ(trim_trailing_white_space(" ? \u3000"), " ?");
}

TEST(LastCodePoint, DecodesMultiByteCharacters) {
  EXPECT_EQ(last_code_point("ab\u3002"), U'\u3002');
  EXPECT_EQ(last_code_point("\U0001F600"), U'\U0001F600');
  EXPECT_FALSE(last_code_point(""));
}

}  // namespace
}  // namespace zanrik
