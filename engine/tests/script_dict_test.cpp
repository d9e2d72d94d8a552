// OpenCC's binary dictionaries read in place: lookups in a small dictionary
// written here, every built-in dictionary, and bytes that are not a
// dictionary refused with an error.
#include "script_dict.hpp"

#include <gtest/gtest.h>
#include <marisa/agent.h>
#include <marisa/iostream.h>
#include <marisa/keyset.h>
#include <marisa/trie.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "script_data.hpp"

namespace zanrik {
namespace {

constexpr std::string_view kHeader = "OPENCC_MARISA_0.2.5";

template <class T>
std::string bytes_of(T value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

struct Entry {
  std::string key;
  std::vector<std::string> values;
};

// A dictionary's parts in the order of the file, as OpenCC writes them.
struct Ocd2Parts {
  std::string header{kHeader};
  std::string trie;
  std::string counts;   // entry count, value block length
  std::string values;   // NUL-terminated values in key id order
  std::string lengths;  // per entry: value count, each value's length with its NUL

  std::string joined() const { return header + trie + counts + values + lengths; }
};

Ocd2Parts ocd2_parts(const std::vector<Entry>& entries) {
  marisa::Keyset keyset;
  for (const Entry& entry : entries) keyset.push_back(entry.key.data(), entry.key.size());
  marisa::Trie trie;
  trie.build(keyset);
  std::vector<const Entry*> by_id(entries.size());
  for (const Entry& entry : entries) {
    marisa::Agent agent;
    agent.set_query(entry.key.data(), entry.key.size());
    EXPECT_TRUE(trie.lookup(agent)) << entry.key;
    by_id.at(agent.key().id()) = &entry;
  }
  Ocd2Parts parts;
  std::ostringstream trie_bytes;
  trie_bytes << trie;
  parts.trie = trie_bytes.str();
  for (const Entry* entry : by_id) {
    parts.lengths += bytes_of(static_cast<std::uint16_t>(entry->values.size()));
    for (const std::string& value : entry->values) {
      parts.values += value + '\0';
      parts.lengths += bytes_of(static_cast<std::uint16_t>(value.size() + 1));
    }
  }
  parts.counts = bytes_of(static_cast<std::uint32_t>(entries.size())) +
                 bytes_of(static_cast<std::uint32_t>(parts.values.size()));
  return parts;
}

// Bytes copied to where the engine places its dictionaries: `shift` bytes
// past an 8-byte boundary, 5 putting the trie behind the header on one.
class PlacedBytes {
 public:
  explicit PlacedBytes(std::string_view bytes, std::size_t shift = 5)
      : storage_(bytes.size() / 8 + 2) {
    char* start = reinterpret_cast<char*>(storage_.data()) + shift;
    std::memcpy(start, bytes.data(), bytes.size());
    view_ = {start, bytes.size()};
  }
  std::string_view view() const { return view_; }

 private:
  std::vector<std::uint64_t> storage_;
  std::string_view view_;
};

const std::vector<Entry> kEntries = {
    {"a", {"A"}},
    {"ab", {"AB1", "AB2"}},
    {"abcd", {"ABCD"}},
    {"x", {}},
    {"\xE4\xB8\xAD", {"\xE4\xB8\xAD\xE6\x96\x87"}},  // 中 → 中文
};

TEST(ScriptDict, FindsTheLongestKeyAndItsFirstValue) {
  const PlacedBytes bytes(ocd2_parts(kEntries).joined());
  const Result<Ocd2Dict> dict = open_ocd2(bytes.view());
  ASSERT_TRUE(dict) << render(dict.error());
  struct Case {
    std::string text;
    std::optional<std::size_t> key_length;
    std::string value;
  };
  const Case cases[] = {
      {"abcde", 4, "ABCD"},  // longest of a, ab, abcd
      {"abc", 2, "AB1"},     // abc is no key; first value
      {"a", 1, "A"},
      {"ba", std::nullopt, ""},  // no key begins there
      {"", std::nullopt, ""},
      {"xyz", 1, "x"},  // no values: the key itself
      {"\xE4\xB8\xAD\xE5\x9B\xBD", 3, "\xE4\xB8\xAD\xE6\x96\x87"},
  };
  Ocd2Cursor cursor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Ocd2Match> match = longest_prefix(*dict, c.text, cursor);
    ASSERT_EQ(match.has_value(), c.key_length.has_value());
    if (!match) continue;
    EXPECT_EQ(match->key_length, *c.key_length);
    EXPECT_EQ(match->value, c.value);
  }
}

TEST(ScriptDict, OpensEveryBuiltInDictionaryInPlace) {
  int opened = 0;
  for (const EmbeddedFile& file : embedded_opencc_files()) {
    if (!file.name.ends_with(".ocd2")) continue;
    SCOPED_TRACE(file.name);
    const Result<Ocd2Dict> dict = open_ocd2(file.bytes);
    ASSERT_TRUE(dict) << render(dict.error());
    EXPECT_GT(dict->first_value.size(), 0u);
    // The value block is the built-in bytes themselves, not a copy.
    EXPECT_GE(dict->values.data(), file.bytes.data());
    EXPECT_LE(dict->values.data() + dict->values.size(), file.bytes.data() + file.bytes.size());
    ++opened;
  }
  EXPECT_EQ(opened, 7);  // STPhrases, STCharacters, TWVariants; the tw2s four
}

// Whatever is wrong, the answer is an error naming the fault, not a crash
// or a dictionary that reads out of its bytes.
TEST(ScriptDict, RefusesBytesThatAreNoDictionary) {
  const Ocd2Parts good = ocd2_parts(kEntries);
  const auto with = [&good](auto change) {
    Ocd2Parts parts = good;
    change(parts);
    return parts.joined();
  };
  const auto u32 = [](std::uint32_t v) { return bytes_of(v); };
  const auto u16 = [](std::uint16_t v) { return bytes_of(v); };
  const std::uint32_t entries = static_cast<std::uint32_t>(kEntries.size());
  const std::uint32_t values_size = static_cast<std::uint32_t>(good.values.size());
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
    std::size_t shift = 5;
  };
  const Case cases[] = {
      {"empty", "", "header"},
      {"other header", with([](Ocd2Parts& p) { p.header = "OPENCC_MARISA_0.2.4"; }), "header"},
      {"no trie", std::string(kHeader), "trie does not map"},
      {"trie cut short", good.header + good.trie.substr(0, good.trie.size() / 2),
       "trie does not map"},
      {"not a trie", std::string(kHeader) + std::string(256, '\xFF'), "trie does not map"},
      {"trie holds the empty key", ocd2_parts({{"", {"E"}}, {"a", {"A"}}}).joined(),
       "trie holds the empty key"},
      {"trie off its boundary", good.joined(), "8-byte boundary", 6},
      {"counts cut short", good.header + good.trie + good.counts.substr(0, 6), "counts cut short"},
      {"one entry more than keys",
       with([&](Ocd2Parts& p) { p.counts = u32(entries + 1) + u32(values_size); }), "entry count"},
      // As many entries as keys, but fewer bytes behind the counts than their
      // two-byte value counts take.
      {"entries beyond the file", with([&](Ocd2Parts& p) {
         p.counts = u32(entries) + u32(0);
         p.values.clear();
         p.lengths = std::string(2 * entries - 1, '\0');
       }),
       "entry count"},
      {"value block beyond the file",
       with([&](Ocd2Parts& p) { p.counts = u32(entries) + u32(UINT32_MAX); }),
       "value block cut short"},
      {"value block shorter than its values", with([&](Ocd2Parts& p) {
         p.counts = u32(entries) + u32(values_size - 1);
         p.values.pop_back();
       }),
       "does not fit"},
      {"value without its NUL", with([](Ocd2Parts& p) { p.values.back() = 'x'; }), "does not fit"},
      {"value of length 0",
       [&] {
         Ocd2Parts one = ocd2_parts({{"a", {"A"}}});
         one.lengths = u16(1) + u16(0);
         return one.joined();
       }(),
       "does not fit"},
      {"value lengths cut short",
       with([](Ocd2Parts& p) { p.lengths.resize(p.lengths.size() - 1); }),
       "value lengths cut short"},
      {"bytes left over", good.joined() + '\0', "bytes left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PlacedBytes bytes(c.bytes, c.shift);
    const Result<Ocd2Dict> dict = open_ocd2(bytes.view());
    ASSERT_FALSE(dict);
    EXPECT_NE(render(dict.error()).find(c.error), std::string::npos) << render(dict.error());
  }
}

TEST(ScriptDict, RefusesEveryCutOfABuiltInDictionary) {
  std::string_view whole;
  for (const EmbeddedFile& file : embedded_opencc_files()) {
    if (file.name == "TWVariants.ocd2") whole = file.bytes;
  }
  ASSERT_FALSE(whole.empty());
  const PlacedBytes bytes(whole);
  for (std::size_t size = 0; size < whole.size(); ++size) {
    const Result<Ocd2Dict> dict = open_ocd2(bytes.view().substr(0, size));
    ASSERT_FALSE(dict) << "cut after " << size << " bytes";
  }
}

}  // namespace
}  // namespace zanrik
