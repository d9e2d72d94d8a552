// The engine's converters against the pinned OpenCC's own, which its
// configuration loader builds in this process from the same configuration
// and dictionary files (each dictionary through MarisaDict::NewFromFile), on
// texts drawn from the dictionaries: every key and value, keys cut short,
// neighbouring keys run together and keys mixed into other text.
#include <gtest/gtest.h>
#include <Config.hpp>
#include <Converter.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "script.hpp"
#include "script_data.hpp"
#include "script_opencc.hpp"

namespace zanrik {
namespace {

std::string file_contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// OpenCC's converter for the configuration `config_name` of the directory the
// engine's built-in data comes from.
opencc::ConverterPtr opencc_converter(const std::string& config_name) {
  return opencc::Config().NewFromFile(std::string(ZANRIK_OPENCC_DATA_DIR) + "/" + config_name);
}

struct Line {
  std::string key;
  std::vector<std::string> values;
};

// The entries of OpenCC's dictionary text `name`: "key<TAB>value value...".
std::vector<Line> dictionary_lines(const std::string& name) {
  std::ifstream file(std::string(ZANRIK_OPENCC_TEXTS) + "/" + name + ".txt");
  std::vector<Line> lines;
  for (std::string text; std::getline(file, text);) {
    const std::size_t tab = text.find('\t');
    if (tab == std::string::npos) continue;
    Line line{.key = text.substr(0, tab), .values = {}};
    std::istringstream values(text.substr(tab + 1));
    for (std::string value; values >> value;) line.values.push_back(value);
    lines.push_back(std::move(line));
  }
  return lines;
}

// `text` without its last UTF-8 character.
std::string without_last_character(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && (static_cast<unsigned char>(text[end - 1]) & 0xC0) == 0x80) --end;
  return text.substr(0, end == 0 ? 0 : end - 1);
}

// Where segments matter: a key of the segmentation dictionary `segmenting`
// that ends with the beginning of a key of `later`, a dictionary of a later
// step, followed by the rest of that key. The segment ends inside the later
// key, so that key must not match.
void append_overlaps(const char* segmenting, const char* later, std::vector<std::string>& texts) {
  const std::vector<Line> segment_keys = dictionary_lines(segmenting);
  for (const Line& line : dictionary_lines(later)) {
    const std::string& key = line.key;
    for (std::size_t split = 1; split < key.size(); ++split) {
      if ((static_cast<unsigned char>(key[split]) & 0xC0) == 0x80) continue;
      for (const Line& segment : segment_keys) {
        if (segment.key.ends_with(key.substr(0, split))) {
          texts.push_back(segment.key + key.substr(split));
        }
      }
    }
  }
}

// Texts from every dictionary of both configurations.
std::vector<std::string> dictionary_texts() {
  std::vector<std::string> texts;
  append_overlaps("TSPhrases", "TWVariantsRevPhrases", texts);
  append_overlaps("STPhrases", "TWVariants", texts);
  for (const char* name : {"STPhrases", "STCharacters", "TWVariants", "TWVariantsRevPhrases",
                           "TSPhrases", "TSCharacters"}) {
    const std::vector<Line> lines = dictionary_lines(name);
    EXPECT_GT(lines.size(), 30u) << name;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const Line& line = lines[i];
      const Line& next = lines[(i + 1) % lines.size()];
      const Line& other = lines[(i * 7 + 3) % lines.size()];
      texts.push_back(line.key);
      for (const std::string& value : line.values) texts.push_back(value);
      if (i % 3 != 0) continue;
      texts.push_back(without_last_character(line.key));
      texts.push_back(line.key + next.key);
      texts.push_back(line.values.front() + next.values.back());
      texts.push_back("「" + line.key + "」，OK 2024年" + other.values.front() + "😀" +
                      without_last_character(other.key) + "。");
    }
  }
  return texts;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Converts the texts in blocks of lines with both converters (no key holds
// a line feed, so lines convert on their own); the texts whose conversions differ.
std::vector<std::string> differences(const OpenccConverter& ours, const opencc::Converter& theirs,
                                     const std::vector<std::string>& texts) {
  constexpr std::size_t kBlock = 256;
  std::vector<std::string> differing;
  for (std::size_t start = 0; start < texts.size(); start += kBlock) {
    std::string block;
    const std::size_t end = std::min(texts.size(), start + kBlock);
    for (std::size_t i = start; i < end; ++i) block += texts[i] + '\n';
    const std::string expected = theirs.Convert(block);
    const std::string actual = run_converter(ours, block);
    if (actual == expected) continue;
    const std::vector<std::string> expected_lines = split_lines(expected);
    const std::vector<std::string> actual_lines = split_lines(actual);
    for (std::size_t i = start; i < end; ++i) {
      const std::size_t at = i - start;
      if (at >= expected_lines.size() || at >= actual_lines.size() ||
          expected_lines[at] != actual_lines[at]) {
        differing.push_back(texts[i] + " -> " + (at < actual_lines.size() ? actual_lines[at] : "") +
                            ", OpenCC: " + (at < expected_lines.size() ? expected_lines[at] : ""));
      }
    }
  }
  return differing;
}

TEST(ScriptOpencc, BuiltInDataIsTheFilesOpenccReads) {
  int compared = 0;
  for (const EmbeddedFile& file : embedded_opencc_files()) {
    SCOPED_TRACE(file.name);
    EXPECT_TRUE(file.bytes ==
                file_contents(std::string(ZANRIK_OPENCC_DATA_DIR) + "/" + std::string(file.name)));
    ++compared;
  }
  EXPECT_EQ(compared, 9);
}

TEST(ScriptOpencc, ConvertsDictionaryTextsAsOpenccDoes) {
  const std::vector<std::string> texts = dictionary_texts();
  ASSERT_GT(texts.size(), 50000u);
  for (const char* config : {"s2tw.json", "tw2s.json"}) {
    SCOPED_TRACE(config);
    const Result<OpenccConverter> ours = build_embedded_converter(config);
    ASSERT_TRUE(ours) << render(ours.error());
    const std::vector<std::string> differing = differences(*ours, *opencc_converter(config), texts);
    EXPECT_EQ(differing.size(), 0u);
    for (std::size_t i = 0; i < differing.size() && i < 20; ++i) ADD_FAILURE() << differing[i];
  }
}

// One long text without line breaks: phrases of both scripts, run together
// and between punctuation, until a mebibyte is reached.
std::string mebibyte_of_phrases() {
  const std::vector<Line> simplified = dictionary_lines("STPhrases");
  const std::vector<Line> traditional = dictionary_lines("TSPhrases");
  std::string text;
  for (std::size_t i = 0; text.size() < (1u << 20); ++i) {
    text += simplified[(i * 13) % simplified.size()].key;
    text += simplified[(i * 13 + 1) % simplified.size()].values.front();
    text += traditional[(i * 5) % traditional.size()].key;
    text += i % 4 == 0 ? "，" : i % 11 == 0 ? "。 " : "";
  }
  return text;
}

// Where two long texts first differ, with some context, or "" when equal.
std::string first_difference(const std::string& actual, const std::string& expected) {
  if (actual == expected) return "";
  const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const std::size_t at = static_cast<std::size_t>(a - actual.begin());
  const std::size_t from = at < 30 ? 0 : at - 30;
  return "at byte " + std::to_string(at) + ": " + actual.substr(from, 60) +
         ", OpenCC: " + expected.substr(from, 60);
}

TEST(ScriptOpencc, ConvertsAMebibyteAtOnceAsOpenccDoes) {
  const std::string text = mebibyte_of_phrases();
  std::string s2tw = opencc_converter("s2tw.json")->Convert(text);
  for (std::size_t at; (at = s2tw.find("臺")) != std::string::npos;) s2tw.replace(at, 3, "台");
  EXPECT_EQ(first_difference(convert(Script::HantTw, text).value_or("error"), s2tw), "");
  EXPECT_EQ(first_difference(convert(Script::Hans, text).value_or("error"),
                             opencc_converter("tw2s.json")->Convert(text)),
            "");
}

}  // namespace
}  // namespace zanrik
