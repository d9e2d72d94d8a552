#include "script_opencc.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "script_data.hpp"

namespace zanrik {
namespace {

using nlohmann::json;

constexpr const char* kContext = "embedded OpenCC config";

// A configuration may name one file several times (s2tw segments and converts
// with STPhrases); it is opened once.
using DictCache = std::map<std::string, std::shared_ptr<const Ocd2Dict>, std::less<>>;

std::optional<std::string_view> embedded_file(std::string_view name) {
  for (const EmbeddedFile& file : embedded_opencc_files()) {
    if (file.name == name) return file.bytes;
  }
  return std::nullopt;
}

Result<std::shared_ptr<const Ocd2Dict>> open_embedded_ocd2(const std::string& name,
                                                           DictCache& cache) {
  if (const auto cached = cache.find(name); cached != cache.end()) return cached->second;
  const std::optional<std::string_view> bytes = embedded_file(name);
  if (!bytes) return fail(name + " not found");
  Result<Ocd2Dict> dict = open_ocd2(*bytes);
  if (!dict) return std::unexpected(wrap(name, dict.error()));
  auto opened = std::make_shared<const Ocd2Dict>(std::move(*dict));
  cache.emplace(name, opened);
  return opened;
}

// Appends the dictionaries that `dict` describes to `list`: an "ocd2" file, or
// a "group" of such descriptions, whose order is kept. The json accessors
// throw on a missing or mistyped member; build_converter catches that.
Result<void> append_dicts(const json& dict, DictCache& cache, DictList& list) {
  const std::string type = dict.at("type").get<std::string>();
  if (type == "ocd2") {
    Result<std::shared_ptr<const Ocd2Dict>> opened =
        open_embedded_ocd2(dict.at("file").get<std::string>(), cache);
    if (!opened) return std::unexpected(opened.error());
    list.push_back(std::move(*opened));
    return {};
  }
  if (type == "group") {
    const json& members = dict.at("dicts");
    if (!members.is_array()) return fail("dicts must be an array");
    for (const json& member : members) {
      if (Result<void> appended = append_dicts(member, cache, list); !appended) return appended;
    }
    return {};
  }
  return fail("Unsupported dictionary type: " + type);
}

Result<OpenccConverter> build(std::string_view config_json) {
  const json config = json::parse(config_json);
  DictCache cache;
  OpenccConverter converter;

  const json& segmentation = config.at("segmentation");
  const std::string segmentation_type = segmentation.at("type").get<std::string>();
  if (segmentation_type != "mmseg") return fail("Unknown segmentation type: " + segmentation_type);
  if (Result<void> appended = append_dicts(segmentation.at("dict"), cache, converter.segmentation);
      !appended) {
    return std::unexpected(appended.error());
  }

  const json& chain = config.at("conversion_chain");
  if (!chain.is_array()) return fail("conversion_chain must be an array");
  for (const json& step : chain) {
    if (Result<void> appended =
            append_dicts(step.at("dict"), cache, converter.chain.emplace_back());
        !appended) {
      return std::unexpected(appended.error());
    }
  }
  return converter;
}

// The first dictionary of `dicts` with a key that `text` begins with gives its longest one.
std::optional<Ocd2Match> first_match(const DictList& dicts, std::string_view text,
                                     Ocd2Cursor& cursor) {
  for (const std::shared_ptr<const Ocd2Dict>& dict : dicts) {
    if (std::optional<Ocd2Match> match = longest_prefix(*dict, text, cursor)) return match;
  }
  return std::nullopt;
}

// The length of the character that `text` starts with, by its lead byte; at
// least 1 and at most what is left.
std::size_t char_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(length, text.size());
}

// Appends `segment` as one step converts it: left to right, a match's value
// in place of its key, else one character unchanged.
void convert_step(const DictList& step, std::string_view segment, std::string& out,
                  Ocd2Cursor& cursor) {
  while (!segment.empty()) {
    if (const std::optional<Ocd2Match> match = first_match(step, segment, cursor)) {
      out += match->value;
      segment.remove_prefix(match->key_length);
    } else {
      const std::size_t length = char_length(segment);
      out += segment.substr(0, length);
      segment.remove_prefix(length);
    }
  }
}

// Runs one segment through every step; segments never merge between steps.
struct SegmentConverter {
  const std::vector<DictList>& chain;
  std::string& out;
  Ocd2Cursor cursor{};
  std::array<std::string, 2> between{};  // the output of one step, input of the next

  void operator()(std::string_view segment) {
    if (segment.empty()) return;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const bool last = i + 1 == chain.size();
      std::string& target = last ? out : between[i % 2];
      if (!last) target.clear();
      convert_step(chain[i], segment, target, cursor);
      segment = target;
    }
    if (chain.empty()) out += segment;
  }
};

}  // namespace

Result<OpenccConverter> build_converter(std::string_view config_json) {
  try {
    Result<OpenccConverter> built = build(config_json);
    if (!built) return std::unexpected(wrap(kContext, built.error()));
    return built;
  } catch (const json::exception& e) {
    return std::unexpected(Error{{kContext, e.what()}});
  }
}

Result<OpenccConverter> build_embedded_converter(std::string_view config_name) {
  const std::optional<std::string_view> config = embedded_file(config_name);
  if (!config) {
    return std::unexpected(Error{{kContext, std::string(config_name) + " not built in"}});
  }
  return build_converter(*config);
}

std::string run_converter(const OpenccConverter& converter, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  SegmentConverter convert_segment{.chain = converter.chain, .out = out};
  // A match in the segmentation dictionaries is a segment of its own; the
  // characters between matches form one segment.
  std::size_t unmatched_from = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view rest = text.substr(at);
    if (const std::optional<Ocd2Match> match =
            first_match(converter.segmentation, rest, convert_segment.cursor)) {
      convert_segment(text.substr(unmatched_from, at - unmatched_from));
      convert_segment(rest.substr(0, match->key_length));
      at += match->key_length;
      unmatched_from = at;
    } else {
      at += char_length(rest);
    }
  }
  convert_segment(text.substr(unmatched_from));
  return out;
}

}  // namespace zanrik
