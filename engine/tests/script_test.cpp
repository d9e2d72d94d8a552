/*
 * Checks the engine's script conversion against OpenCC's command-line tool and against fixed
 * expected strings. For the comparison, a list of lines is joined into one text and run once
 * through the tool in each direction; its output is split again and matched line by line with the
 * engine's, then as a whole. The tool's s2tw output first has 臺 rewritten as 台, because the
 * engine's HantTw result uses that form. Engine errors become ordinary strings, so a failed
 * conversion shows up as a mismatch. The last two tests build converters from JSON configurations
 * and check which error a bad one yields.
 */
#include "script.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"
#include "script_opencc.hpp"

namespace zanrik {
namespace {

// Both characters take three bytes in UTF-8, so swapping one for the other leaves a text's length
// unchanged; the size check in expect_same_as_opencc_cli rests on this.
constexpr std::string_view kTai = "\xE8\x87\xBA";        // 臺
constexpr std::string_view kCommonTai = "\xE5\x8F\xB0";  // 台

// News, everyday speech and technical talk, in both scripts; many hold
// characters whose conversion depends on the phrase around them.
const std::vector<std::string> kSentences = {
    "",
    "她的头发很长，经济发展得也很快。",
    "干杯！衣服还没干，他在干什么？",
    "中午吃了一碗牛肉面，下午和客户见面。",
    "皇后站在宫殿后面，然后离开了。",
    "这里的公园里有很多人，心里很高兴。",
    "台湾今年的台风季提前到来，市长上台讲话，写字台上放着台灯。",
    "这款软件需要连接网络才能使用，请检查网络设置。",
    "国务院新闻办公室今天上午举行发布会，介绍一季度国民经济运行情况。",
    "2024年第一季度GDP同比增长5.3%，iPhone 15 Pro售价7999元。",
    "他问：“你明天几点出发？”我回答：“早上8点半。”",
    "Hello, world! 这是 zanrik-stt 的测试。",
    "我们下周一下午三点开会，讨论数据库迁移和服务器升级的方案。",
    "医生说这种药每天吃两次，饭后服用。",
    "她的頭髮很長，臺灣的軟體發展很快。",
    "頭髮、乾杯、幹部、麵條、後面、裡面、軟體、網路、臺灣、颱風",
    "颱風過後，臺北市的捷運恢復正常營運。",
    "記憶體不足，請關閉其他應用程式後再試一次。",
    "表情符号😀和全角字符ＡＢＣ１２３。",
};

// The last line gets its line feed too, and an empty line becomes a bare one. split_lines counts
// line feeds, so without the final one the last line would be lost.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + '\n';
  return text;
}

// Returns just what a line feed ends: "a\n\nb" gives "a" and "", and the tail "b" is dropped.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// `text` as the pinned OpenCC's command-line tool converts it with the
// configuration `config` built into the engine.
std::string opencc_cli(const std::string& config, const std::string& text) {
  const std::string path = std::string(ZANRIK_OPENCC_DATA_DIR) + "/" + config + ".json";
  const testing::RunResult result = testing::run({ZANRIK_OPENCC_CLI, "-c", path}, text);
  // A failed run is recorded but does not stop here; whatever output there was still goes back to
  // the caller, whose line counts are then checked.
  EXPECT_TRUE(result.status.exited && result.status.code == 0)
      << "opencc -c " << path << ": " << result.err;
  return result.out;
}

// A few hundred long lines that are dense in hard cases: runs of phrases
// from OpenCC's own phrase list, each line twenty phrases joined by "，".
// Column 0 is the simplified phrase, column 1 its traditional value(s).
std::vector<std::string> phrase_lines(int column) {
  std::ifstream file(std::string(ZANRIK_OPENCC_TEXTS) + "/STPhrases.txt");
  std::vector<std::string> phrases;
  for (std::string line; std::getline(file, line);) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    // Column 1 keeps the first value alone: in "k<TAB>v1 v2" the tab is at 1 and the space at 4,
    // so 4 - 1 - 1 = 2 bytes are taken, "v1". With a single value, find returns npos and the huge
    // count is clamped to the end of the line.
    phrases.push_back(column == 0 ? line.substr(0, tab)
                                  : line.substr(tab + 1, line.find(' ', tab) - tab - 1));
  }
  constexpr std::size_t kLines = 300, kPerLine = 20;
  std::vector<std::string> lines;
  // Spreads the lines over the whole list: 48,000 phrases would give a stride of 160 and starts at
  // 0, 160, 320 and so on. Fewer than 300 phrases make the stride 0, which would never advance, so
  // the loop then yields no lines.
  const std::size_t stride = phrases.size() / kLines;
  for (std::size_t start = 0; stride > 0 && lines.size() < kLines; start += stride) {
    std::string line;
    for (std::size_t i = start; i < start + kPerLine && i < phrases.size(); ++i) {
      line += (line.empty() ? "" : "，") + phrases[i];
    }
    lines.push_back(line + "。");
  }
  return lines;
}

// Each search starts again from the front; it ends because the replacement never contains the
// character searched for.
std::string with_common_tai(std::string text) {
  for (std::size_t at; (at = text.find(kTai)) != std::string::npos;) {
    text.replace(at, kTai.size(), kCommonTai);
  }
  return text;
}

// Folds an error into the returned text, so callers can compare plain strings and the message
// appears in the failed expectation.
std::string converted(Script script, std::string_view text) {
  const Result<std::string> result = convert(script, text);
  if (!result) return "error: " + render(result.error());
  return *result;
}

// Each line as the engine converts it, against the command-line tool on all lines at once.
void expect_same_as_opencc_cli(const std::vector<std::string>& lines) {
  const std::string text = joined_lines(lines);
  const std::string s2tw = opencc_cli("s2tw", text);
  const std::string tw2s = opencc_cli("tw2s", text);
  const std::vector<std::string> s2tw_lines = split_lines(s2tw);
  const std::vector<std::string> tw2s_lines = split_lines(tw2s);
  // The loop below indexes both results by the input's line number, so unequal counts must stop
  // here. ASSERT leaves this helper only, not the test that called it.
  ASSERT_EQ(s2tw_lines.size(), lines.size());
  ASSERT_EQ(tw2s_lines.size(), lines.size());

  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::string hant = converted(Script::HantTw, lines[i]);
    EXPECT_EQ(hant, with_common_tai(s2tw_lines[i]));
    EXPECT_EQ(hant.find(kTai), std::string::npos);
    // Compared with the tool's untouched output: the engine may differ from it by the 臺 to 台 swap,
    // which keeps the byte count.
    EXPECT_EQ(hant.size(), s2tw_lines[i].size());
    EXPECT_EQ(converted(Script::Hans, lines[i]), tw2s_lines[i]);
  }
  // Several lines at once: conversion does not reach across a line feed.
  EXPECT_EQ(converted(Script::HantTw, text), with_common_tai(s2tw));
  EXPECT_EQ(converted(Script::Hans, text), tw2s);
}

TEST(ScriptConvert, MatchesTheOpenccCommandLineTool) {
  {
    SCOPED_TRACE("sentences");
    expect_same_as_opencc_cli(kSentences);
  }
  // Each column goes through both directions, so text already in the target script is covered as
  // well.
  for (const int column : {0, 1}) {
    SCOPED_TRACE(column == 0 ? "simplified phrase runs" : "traditional phrase runs");
    const std::vector<std::string> lines = phrase_lines(column);
    // An unreadable phrase file gives an empty list, and comparing nothing would pass.
    ASSERT_GE(lines.size(), 200u);
    expect_same_as_opencc_cli(lines);
  }
}

// Expectations written out by hand, independent of the command-line tool; the doubled 臺臺 shows
// that every occurrence is replaced, not just the first.
TEST(ScriptConvert, HantTwWritesTaiTheCommonWay) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"台湾", "台灣"},  // s2tw yields 臺灣
      {"臺北", "台北"},  // carried over from the input
      {"台风", "颱風"},  // other readings of 台 stay
      {"臺臺", "台台"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(converted(Script::HantTw, c.in), c.out);
  }
}

TEST(ScriptConvert, NoneReturnsTheInputBytesExactly) {
  std::string every_byte;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  // The explicit length 3 keeps the bytes after the NUL. The last case is 臺 without its third
  // byte: unlike the other scripts, None must not replace ill-formed UTF-8.
  const std::string cases[] = {"", "头发 臺灣", every_byte, std::string("a\0b", 3), "\xE8\x87"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(converted(Script::None, text), text);
  }
}

TEST(ScriptConvert, KeepsNulsAndReplacesIllFormedUtf8) {
  using namespace std::string_literals;
  EXPECT_EQ(converted(Script::HantTw, "头发\0发展"s), "頭髮\0發展"s);
  EXPECT_EQ(converted(Script::Hans, "\0頭髮\0"s), "\0头发\0"s);
  // A stray continuation byte and a three-byte character cut after two bytes each become one
  // U+FFFD; the cut character does not yield one per byte.
  EXPECT_EQ(converted(Script::Hans, "\x80頭髮\xE5\x8F"), "\uFFFD头发\uFFFD");
}

TEST(ScriptOpencc, TheConfigurationDrivesTheChain) {
  // Characters alone, without the phrase dictionary: 发 takes its first value.
  const Result<OpenccConverter> characters = build_converter(R"({
    "segmentation": {"type": "mmseg", "dict": {"type": "ocd2", "file": "STCharacters.ocd2"}},
    "conversion_chain": [{"dict": {"type": "ocd2", "file": "STCharacters.ocd2"}}]})");
  ASSERT_TRUE(characters) << render(characters.error());
  // With its phrases, HantTw turns the same 头发 into 頭髮, so 頭發 proves that the given JSON decides
  // which dictionaries are used.
  EXPECT_EQ(run_converter(*characters, "头发"), "頭發");
}

TEST(ScriptOpencc, BuildFailuresAreErrorValues) {
  const auto config = [](const std::string& segmentation, const std::string& chain) {
    return R"({"segmentation": )" + segmentation + R"(, "conversion_chain": )" + chain + "}";
  };
  const std::string st_phrases = R"({"type": "ocd2", "file": "STPhrases.ocd2"})";
  const std::string mmseg = R"({"type": "mmseg", "dict": )" + st_phrases + "}";
  struct Case {
    std::string json, cause;
  };
  // Each case spoils one part and expects a fragment of the message that names it.
  const Case cases[] = {
      {"{", "parse error"},
      {R"({"conversion_chain": []})", "segmentation"},
      {config(R"({"type": "jieba", "dict": )" + st_phrases + "}", "[]"),
       "Unknown segmentation type: jieba"},
      {config(mmseg, R"({"dict": {}})"), "conversion_chain must be an array"},
      {config(mmseg, R"([{"dict": {"type": "text", "file": "STPhrases.txt"}}])"),
       "Unsupported dictionary type: text"},
      {config(mmseg, R"([{"dict": {"type": "ocd2", "file": "HKVariants.ocd2"}}])"),
       "HKVariants.ocd2 not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Result<OpenccConverter> built = build_converter(c.json);
    ASSERT_FALSE(built) << c.json;
    // The chain runs from the outer context to the cause, and its length must be known before both
    // entries are read.
    ASSERT_EQ(built.error().chain.size(), 2u) << render(built.error());
    EXPECT_EQ(built.error().chain[0], "embedded OpenCC config");
    EXPECT_NE(built.error().chain[1].find(c.cause), std::string::npos) << render(built.error());
  }
  const Result<OpenccConverter> missing = build_embedded_converter("s2hk.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(render(missing.error()), "embedded OpenCC config: s2hk.json not built in");
  // A file that is no dictionary, named as one.
  const Result<OpenccConverter> not_a_dictionary = build_converter(
      config(R"({"type": "mmseg", "dict": {"type": "ocd2", "file": "s2tw.json"}})", "[]"));
  // s2tw.json is built in, so the lookup by name succeeds and the refusal comes from the
  // dictionary header check instead.
  ASSERT_FALSE(not_a_dictionary);
  EXPECT_EQ(render(not_a_dictionary.error()),
            "embedded OpenCC config: s2tw.json: not an OpenCC dictionary (header)");
}

}  // namespace
}  // namespace zanrik
