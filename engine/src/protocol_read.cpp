#include "protocol_read.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "protocol_quote.hpp"
#include "text.hpp"

namespace zanrik {
namespace {

// Counting the request itself; only the value of a skipped key can go deeper.
constexpr std::size_t kMaxDepth = 128;

// Wire text, not a C++ name: error messages call the request record this,
// and hosts see it in "invalid request" replies, so it stays as it is even
// if the C++ record is renamed.
constexpr std::string_view kRecordNameOnTheWire = "struct RawRequest";

struct Field {
  std::string_view name;
  std::optional<std::string> RawRequest::*text;  // null for a boolean field
  std::optional<bool> RawRequest::*flag;         // null for a string field
};

// In the order of the array form.
constexpr std::array<Field, 9> kFields = {{
    {"id", &RawRequest::id, nullptr},
    {"op", &RawRequest::op, nullptr},
    {"pcm_path", &RawRequest::pcm_path, nullptr},
    {"language", &RawRequest::language, nullptr},
    {"initial_prompt", &RawRequest::initial_prompt, nullptr},
    {"segments", nullptr, &RawRequest::segments},
    {"script", &RawRequest::script, nullptr},
    {"fit_audio_ctx", nullptr, &RawRequest::fit_audio_ctx},
    {"target", &RawRequest::target, nullptr},
}};

// The SAX callbacks carry no position, so the lexer reads through this
// iterator, which counts the bytes it hands out.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at;
  std::size_t* consumed;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    ++*consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
};

// nlohmann's message without its "[json.exception.…] " tag and its own
// "parse error at line 1, column 5: " prefix, since the position goes last.
std::string reader_description(std::string_view what) {
  if (const std::size_t tag_end = what.find("] ");
      what.starts_with("[json.exception.") && tag_end != std::string_view::npos) {
    what.remove_prefix(tag_end + 2);
  }
  if (const std::size_t colon = what.find(": ");
      what.starts_with("parse error") && colon != std::string_view::npos) {
    what.remove_prefix(colon + 2);
  }
  return std::string(what);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// nlohmann's SAX handler that fills a RawRequest. Depth 0 is outside everything, depth 1 inside the
// request; values deeper down are skipped, only their nesting is counted.
struct RawRequestSaxHandler {
  std::string_view text;
  const std::size_t& consumed;  // bytes the lexer has read so far
  RawRequest request{};
  std::array<bool, kFields.size()> seen{};
  std::size_t depth = 0;
  bool array_form = false;
  std::size_t elements = 0;        // array form: elements begun so far
  const Field* pending = nullptr;  // object form: the field of the value after the key
  std::string failure{};           // description of the first problem
  std::size_t column = 0;

  bool null() {
    if (depth == 0) return invalid_type("null", kRecordNameOnTheWire, consumed);
    field_of_next_value();
    return true;
  }

  bool boolean(bool value) {
    const std::string_view description = value ? "boolean `true`" : "boolean `false`";
    if (depth == 0) return invalid_type(description, kRecordNameOnTheWire, consumed);
    const Field* field = field_of_next_value();
    if (field == nullptr) return true;
    if (field->flag == nullptr) return invalid_type(description, "a string", consumed);
    request.*field->flag = value;
    return true;
  }

  bool string(std::string& value) {
    if (depth == 0)
      return invalid_type("string " + quoted_form(value), kRecordNameOnTheWire, consumed);
    const Field* field = field_of_next_value();
    if (field == nullptr) return true;
    if (field->text == nullptr)
      return invalid_type("string " + quoted_form(value), "a boolean", consumed);
    request.*field->text = std::move(value);
    return true;
  }

  bool number_integer(std::int64_t value) {
    return unfit_value("integer `" + std::to_string(value) + "`", number_column());
  }
  bool number_unsigned(std::uint64_t value) {
    return unfit_value("integer `" + std::to_string(value) + "`", number_column());
  }
  bool number_float(double, const std::string& token) {
    return unfit_value("floating point `" + token + "`", number_column());
  }
  bool binary(nlohmann::json::binary_t&) { return true; }  // never in JSON text

  bool start_object(std::size_t) {
    if (depth > 0 && !unfit_value("map", consumed)) return false;
    return enter();
  }
  bool start_array(std::size_t) {
    if (depth == 0) {
      array_form = true;
    } else if (!unfit_value("sequence", consumed)) {
      return false;
    }
    return enter();
  }

  bool key(std::string& name) {
    if (depth != 1) return true;
    const auto it = std::ranges::find(kFields, name, &Field::name);
    if (it == kFields.end()) return true;
    const auto index = static_cast<std::size_t>(it - kFields.begin());
    if (seen[index]) return stop("duplicate field `" + name + "`", consumed);
    seen[index] = true;
    pending = &*it;
    return true;
  }

  bool end_object() {
    --depth;
    return true;
  }
  bool end_array() {
    if (depth-- == 1 && array_form && elements != kFields.size()) {
      return stop("invalid length " + std::to_string(elements) + ", expected " +
                      std::string(kRecordNameOnTheWire) + " with 9 elements",
                  consumed);
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) {
    // At the end of the text nlohmann counts one byte past it.
    return stop(reader_description(error.what()),
                std::max<std::size_t>(1, std::min(position, text.size())));
  }

  // The field that the value starting now fills, or null at the top level,
  // inside skipped values, after an unknown key and past the ninth element.
  const Field* field_of_next_value() {
    if (depth != 1) return nullptr;
    if (!array_form) return std::exchange(pending, nullptr);
    const std::size_t index = elements++;
    return index < kFields.size() ? &kFields[index] : nullptr;
  }

  // A number, or an object or array below the top: no field takes it.
  bool unfit_value(std::string_view description, std::size_t at) {
    if (depth == 0) return invalid_type(description, kRecordNameOnTheWire, at);
    const Field* field = field_of_next_value();
    if (field == nullptr) return true;
    return invalid_type(description, field->text ? "a string" : "a boolean", at);
  }

  bool enter() {
    if (++depth <= kMaxDepth) return true;
    return stop("nested more than " + std::to_string(kMaxDepth) + " levels deep", consumed);
  }

  // The lexer reads one byte past a number unless the number ends the text.
  std::size_t number_column() const {
    return is_digit(text[consumed - 1]) ? consumed : consumed - 1;
  }

  bool invalid_type(std::string_view found, std::string_view expected, std::size_t at) {
    return stop("invalid type: " + std::string(found) + ", expected " + std::string(expected), at);
  }

  bool stop(std::string description, std::size_t at) {
    failure = std::move(description);
    column = at;
    return false;
  }
};

}  // namespace

Result<RawRequest> read_raw_request(std::string_view text) {
  // nlohmann's lexer skips a leading byte-order mark and takes a NUL for the
  // end of the text; neither may hide text from the rule of one JSON value.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  std::size_t consumed = 0;
  RawRequestSaxHandler handler{.text = text, .consumed = consumed};
  const CountingIterator begin{text.data(), &consumed};
  const CountingIterator end{text.data() + text.size(), &consumed};
  if (nlohmann::json::sax_parse(begin, end, &handler)) {
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
      return fail("trailing characters at line 1 column " + std::to_string(nul + 1));
    }
    return std::move(handler.request);
  }
  // A lexer message may quote part of a multi-byte character.
  return fail(to_valid_utf8(handler.failure) + " at line 1 column " +
              std::to_string(handler.column));
}

}  // namespace zanrik
