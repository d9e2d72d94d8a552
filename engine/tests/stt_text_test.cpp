// The pure pieces of transcription: PCM decoding, audio-context fitting,
// punctuation splitting, bracket removal and joining.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <initializer_list>
#include <vector>

#include "stt.hpp"

namespace zanrik {
namespace {

std::vector<std::byte> bytes_of(std::initializer_list<int> values) {
  std::vector<std::byte> bytes;
  for (const int v : values) bytes.push_back(static_cast<std::byte>(v));
  return bytes;
}

std::vector<float> decoded(std::initializer_list<int> values) {
  std::vector<float> samples;
  decode_s16le(bytes_of(values), samples);
  return samples;
}

TEST(DecodeS16le, ConvertsLittleEndianSamplesExactly) {
  EXPECT_EQ(decoded({0x00, 0x80}), std::vector<float>{-1.0f});
  EXPECT_EQ(decoded({0xFF, 0x7F}), std::vector<float>{32767.0f / 32768.0f});
  EXPECT_EQ(decoded({0x00, 0x40}), std::vector<float>{0.5f});
  EXPECT_EQ(decoded({0x01, 0x00, 0xFF, 0xFF}),
            (std::vector<float>{1.0f / 32768.0f, -1.0f / 32768.0f}));
}

TEST(DecodeS16le, AppendsAndIgnoresAFinalOddByte) {
  std::vector<float> samples{0.25f};
  decode_s16le(bytes_of({0x00, 0x40}), samples);
  EXPECT_EQ(samples, (std::vector<float>{0.25f, 0.5f}));
  EXPECT_TRUE(decoded({}).empty());
  EXPECT_TRUE(decoded({0x12}).empty());
  EXPECT_EQ(decoded({0, 0x40, 0, 0x40, 0x7F}).size(), 2u);
}

TEST(AudioCtxFor, FitsTheEncoderToTheAudio) {
  struct Case {
    std::size_t samples;
    int expected;
  };
  const Case cases[] = {
      {17600, 384},        // 55 frames, raised to 352, plus the margin
      {160000, 532},       // 10 s: 500 frames
      {160001, 533},       // a remainder rounds up
      {16000 * 30, 1500},  // the model's own context caps it
      {16000 * 40, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    EXPECT_EQ(audio_ctx_for(c.samples, 1500), c.expected);
  }
}

TEST(ChooseThreads, FollowsTheRequestElseTheProcessorsAndTheDevice) {
  struct Case {
    std::optional<std::uint64_t> requested;
    long processors;
    bool gpu;
    std::int32_t expected;
  };
  const Case cases[] = {
      {0, 8, false, 1},
      {64, 8, false, 64},
      {std::nullopt, 10, true, 4},
      {std::nullopt, 10, false, 8},
      {std::nullopt, 2, true, 2},
      {std::nullopt, 2, false, 2},
      {std::nullopt, -1, true, 4},  // processor count unavailable: computed from 4
      {std::nullopt, 0, false, 4},
      // ggml's thread pool holds at most 512; more would abort inside the library.
      {100000, 8, false, 512},
      {UINT64_MAX, 8, false, 512},
      {std::uint64_t{INT_MAX} + 1, 8, false, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.requested.value_or(0) << " " << c.processors << " " << c.gpu);
    EXPECT_EQ(choose_threads(c.requested, c.processors, c.gpu), c.expected)
        << c.requested.value_or(0) << " " << c.processors << " " << c.gpu;
  }
}

TEST(SplitSegment, CutsAfterPunctuationWithContiguousPieces) {
  const Token tokens[] = {{40, " Hello"}, {45, ","}, {120, " world"}, {150, "."}};
  EXPECT_EQ(split_segment(0, 150, tokens),
            (std::vector<Segment>{{" Hello,", 0, 450}, {" world.", 450, 1500}}));
}

TEST(SplitSegment, DecidesCutsOnTheTokensLastNonSpaceCharacter) {
  struct Case {
    const char* token;
    bool cuts;
  };
  const Case cases[] = {
      {"?\"", false},
      {" note:", false},
      {" note\xef\xbc\x9a", true},  // full-width colon
      {" ?   ", true},
      {"\xe3\x80\x82", true},
      {"\xe3\x80\x81", true},
      {"!", true},
      {";", true},
      {"\xef\xbc\x81\xe3\x80\x80", true},  // ！ then U+3000
      {"a", false},
      {" ", false},
      {"\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const Token tokens[] = {{30, " a"}, {50, c.token}, {80, " b"}};
    const std::size_t pieces = split_segment(0, 100, tokens).size();
    EXPECT_EQ(pieces, c.cuts ? 2u : 1u) << c.token;
  }
}

TEST(SplitSegment, ClampsCutsIntoThePiece) {
  // An end before the piece's start cuts at the start; one past the segment's end at its end.
  const Token early[] = {{50, " a,"}, {20, " b,"}, {90, " c"}};
  EXPECT_EQ(split_segment(10, 100, early),
            (std::vector<Segment>{{" a,", 100, 500}, {" b,", 500, 500}, {" c", 500, 1000}}));
  const Token late[] = {{300, " a."}, {400, " b"}};
  EXPECT_EQ(split_segment(0, 100, late),
            (std::vector<Segment>{{" a.", 0, 1000}, {" b", 1000, 1000}}));
  // A segment whose end lies before its start: pieces never end before they begin.
  const Token inverted[] = {{10, " a"}};
  EXPECT_EQ(split_segment(50, 40, inverted), (std::vector<Segment>{{" a", 500, 500}}));
}

// Control and timestamp tokens never get here: text_tokens leaves them out.
TEST(SplitSegment, CollectsBytesAcrossTokens) {
  const Token tokens[] = {
      {10, "\xe4\xbd"}, {20, "\xa0\xe5\xa5\xbd"}, {30, "\xef\xbc\x8c"}, {40, "\xff"}};
  EXPECT_EQ(split_segment(0, 60, tokens),
            (std::vector<Segment>{{"你好，", 0, 300}, {"\xef\xbf\xbd", 300, 600}}));
  EXPECT_TRUE(split_segment(0, 60, {}).empty());
}

TEST(SplitSegment, KeepsPiecesThatAreEmptyAfterStripping) {
  const Token tokens[] = {{10, " [BLANK_AUDIO]"}};
  EXPECT_EQ(split_segment(0, 100, tokens), (std::vector<Segment>{{" ", 0, 1000}}));
}

TEST(StripBrackets, DropsBracketedSpansSharingOneDepth) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {" [BLANK_AUDIO]", " "},
      {" Hello [music] world", " Hello  world"},
      {"【字幕】你好", "你好"},
      {" a] b", " a b"},
      {" a [b", " a "},
      {"[a】b", "b"},  // either closing bracket closes either opening one
      {"[[a]b]c", "c"},
      {"no brackets", "no brackets"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_brackets(c.in), c.out);
  }
}

TEST(JoinSegments, ConcatenatesAndTrimsWhiteSpace) {
  const std::vector<Segment> english = {{" Hello,", 0, 450}, {" world.", 450, 1500}};
  EXPECT_EQ(join_segments(english), "Hello, world.");
  const std::vector<Segment> chinese = {{"你好，", 0, 1}, {"世界。", 1, 2}};
  EXPECT_EQ(join_segments(chinese), "你好，世界。");
  const std::vector<Segment> blank = {{" ", 0, 1}, {"\u3000", 1, 2}};
  EXPECT_EQ(join_segments(blank), "");
  EXPECT_EQ(join_segments({}), "");
}

}  // namespace
}  // namespace zanrik
