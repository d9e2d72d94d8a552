// An OpenCC dictionary in its binary form (.ocd2), read where its bytes lie:
// the marisa trie of its keys is mapped in place and each key's first value
// is found in the value block, so opening one builds no table of entries.
//
// The form: the header "OPENCC_MARISA_0.2.5"; a marisa trie, whose key ids
// number the entries; the entry count and the value block's length (32 bits
// each, host order); the value block, NUL-terminated values one after another
// in entry order; then per entry its value count and each value's length with
// its NUL (16 bits each).
//
// Thread-safety: an opened dictionary is never changed and may be read by
// several threads at once, each with its own Ocd2Cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace marisa {
class Agent;
class Trie;
}  // namespace marisa

namespace zanrik {

struct Ocd2Dict {
  std::shared_ptr<const marisa::Trie> trie;  // reads from the bytes given to open_ocd2
  std::string_view values;                   // the value block
  // Per key id: where its first value starts in `values`, or kNoValue.
  std::vector<std::uint32_t> first_value;
  static constexpr std::uint32_t kNoValue = UINT32_MAX;
};

// The dictionary in `bytes`, which must outlive it and start its trie on an
// 8-byte boundary (marisa reads its words in place). Fails on bytes that are
// not that form: wrong header, a trie that does not map, counts, lengths or
// values that do not fit, bytes left over.
Result<Ocd2Dict> open_ocd2(std::string_view bytes);

// The search state of one thread; reusable across lookups and dictionaries.
struct Ocd2Cursor {
  Ocd2Cursor();
  ~Ocd2Cursor();
  Ocd2Cursor(const Ocd2Cursor&) = delete;
  Ocd2Cursor& operator=(const Ocd2Cursor&) = delete;
  std::unique_ptr<marisa::Agent> agent;
};

struct Ocd2Match {
  std::size_t key_length;  // in bytes
  std::string_view value;  // the key's first value; the key itself when it has none
};

// The longest key of `dict` that `text` begins with, or nothing.
std::optional<Ocd2Match> longest_prefix(const Ocd2Dict& dict, std::string_view text,
                                        Ocd2Cursor& cursor);

}  // namespace zanrik
