#include "script_dict.hpp"

#include <marisa/agent.h>
#include <marisa/trie.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

namespace zanrik {
namespace {

constexpr std::string_view kHeader = "OPENCC_MARISA_0.2.5";

// Takes a `T` off the front of `rest`; false when too few bytes are left.
template <class T>
bool take(std::string_view& rest, T& out) {
  if (rest.size() < sizeof(T)) return false;
  std::memcpy(&out, rest.data(), sizeof(T));
  rest.remove_prefix(sizeof(T));
  return true;
}

Result<std::shared_ptr<const marisa::Trie>> map_trie(std::string_view bytes) {
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % 8 != 0) {
    return fail("trie not on an 8-byte boundary");
  }
  auto trie = std::make_shared<marisa::Trie>();
  try {
    trie->map(bytes.data(), bytes.size());
    // An empty key would match everywhere without advancing.
    marisa::Agent agent;
    agent.set_query("", 0);
    if (trie->lookup(agent)) return fail("trie holds the empty key");
  } catch (const std::exception& e) {
    return fail(std::string("trie does not map: ") + e.what());
  }
  return trie;
}

// Where each entry's first value starts in `values`, from the value lengths
// at the front of `rest`, which is left behind them.
Result<std::vector<std::uint32_t>> index_first_values(std::string_view& rest, std::uint32_t entries,
                                                      std::string_view values) {
  std::vector<std::uint32_t> first_value(entries);
  std::uint64_t offset = 0;
  for (std::uint32_t& first : first_value) {
    std::uint16_t count = 0;
    if (!take(rest, count)) return fail("value lengths cut short");
    first = count == 0 ? Ocd2Dict::kNoValue : static_cast<std::uint32_t>(offset);
    for (std::uint16_t i = 0; i < count; ++i) {
      std::uint16_t length = 0;
      if (!take(rest, length)) return fail("value lengths cut short");
      // Each value ends with its NUL inside the block, so it can be read up to its NUL.
      if (length == 0 || offset + length > values.size() || values[offset + length - 1] != '\0') {
        return fail("a value does not fit the value block");
      }
      offset += length;
    }
  }
  return first_value;
}

}  // namespace

Result<Ocd2Dict> open_ocd2(std::string_view bytes) {
  if (!bytes.starts_with(kHeader)) return fail("not an OpenCC dictionary (header)");
  Result<std::shared_ptr<const marisa::Trie>> trie = map_trie(bytes.substr(kHeader.size()));
  if (!trie) return std::unexpected(trie.error());
  std::string_view rest = bytes.substr(kHeader.size());
  if ((*trie)->io_size() > rest.size()) return fail("trie cut short");
  rest.remove_prefix((*trie)->io_size());

  std::uint32_t entries = 0, values_size = 0;
  if (!take(rest, entries) || !take(rest, values_size)) return fail("entry counts cut short");
  // Every entry takes at least its two-byte value count; checked before allocating.
  if (entries != (*trie)->num_keys() || entries > rest.size() / 2) {
    return fail("entry count does not match the trie");
  }
  if (values_size > rest.size()) return fail("value block cut short");
  const std::string_view values = rest.substr(0, values_size);
  rest.remove_prefix(values_size);

  Result<std::vector<std::uint32_t>> first_value = index_first_values(rest, entries, values);
  if (!first_value) return std::unexpected(first_value.error());
  if (!rest.empty()) return fail("bytes left after the value lengths");
  return Ocd2Dict{
      .trie = std::move(*trie), .values = values, .first_value = std::move(*first_value)};
}

Ocd2Cursor::Ocd2Cursor() : agent(std::make_unique<marisa::Agent>()) {}
Ocd2Cursor::~Ocd2Cursor() = default;

std::optional<Ocd2Match> longest_prefix(const Ocd2Dict& dict, std::string_view text,
                                        Ocd2Cursor& cursor) {
  marisa::Agent& agent = *cursor.agent;
  agent.set_query(text.data(), text.size());
  std::optional<Ocd2Match> match;
  std::size_t id = 0;
  // Shorter keys come first; the last one found is the longest.
  while (dict.trie->common_prefix_search(agent)) {
    match = Ocd2Match{.key_length = agent.key().length(), .value = {}};
    id = agent.key().id();
  }
  if (!match) return match;
  const std::uint32_t first = dict.first_value[id];
  match->value = first == Ocd2Dict::kNoValue ? text.substr(0, match->key_length)
                                             : std::string_view(dict.values.data() + first);
  return match;
}

}  // namespace zanrik
