#include "script_opencc.hpp"

#include <Conversion.hpp>
#include <ConversionChain.hpp>
#include <DictGroup.hpp>
#include <Exception.hpp>
#include <MarisaDict.hpp>
#include <MaxMatchSegmentation.hpp>
#include <Segments.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "script_data.hpp"

namespace zanrik {
namespace {

using nlohmann::json;

constexpr const char* kContext = "embedded OpenCC config";

// A configuration may name one file several times (s2tw segments and converts
// with STPhrases); it is loaded once, as OpenCC's own loader does.
using DictCache = std::map<std::string, opencc::DictPtr, std::less<>>;

std::optional<std::string_view> embedded_file(std::string_view name) {
  for (const EmbeddedFile& file : embedded_opencc_files()) {
    if (file.name == name) return file.bytes;
  }
  return std::nullopt;
}

const json& array_at(const json& object, const char* key) {
  const json& value = object.at(key);
  if (!value.is_array()) throw opencc::InvalidFormat(std::string(key) + " must be an array");
  return value;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The code below reports failures as OpenCC's loader does, by throwing; the
// public functions turn every exception into an error value.
opencc::DictPtr load_ocd2(const std::string& name, DictCache& cache) {
  if (const auto cached = cache.find(name); cached != cache.end()) return cached->second;
  const std::optional<std::string_view> bytes = embedded_file(name);
  if (!bytes) throw opencc::FileNotFound(name);
  // MarisaDict reads only from a stdio stream; this one reads the bytes in place.
  const std::unique_ptr<std::FILE, FileCloser> stream(
      fmemopen(const_cast<char*>(bytes->data()), bytes->size(), "rb"));
  if (!stream) throw std::system_error(errno, std::generic_category(), "fmemopen " + name);
  opencc::DictPtr dict = opencc::MarisaDict::NewFromFile(stream.get());
  cache.emplace(name, dict);
  return dict;
}

opencc::DictPtr load_dict(const json& dict, DictCache& cache) {
  const std::string type = dict.at("type").get<std::string>();
  if (type == "ocd2") return load_ocd2(dict.at("file").get<std::string>(), cache);
  if (type == "group") {
    std::list<opencc::DictPtr> dicts;
    for (const json& each : array_at(dict, "dicts")) dicts.push_back(load_dict(each, cache));
    return std::make_shared<opencc::DictGroup>(dicts);
  }
  throw opencc::InvalidFormat("Unsupported dictionary type: " + type);
}

OpenccConverter build(std::string_view config_json) {
  const json config = json::parse(config_json);
  DictCache cache;

  const json& segmentation = config.at("segmentation");
  const std::string segmentation_type = segmentation.at("type").get<std::string>();
  if (segmentation_type != "mmseg") {
    throw opencc::InvalidFormat("Unknown segmentation type: " + segmentation_type);
  }
  auto segmenter =
      std::make_shared<opencc::MaxMatchSegmentation>(load_dict(segmentation.at("dict"), cache));

  std::list<opencc::ConversionPtr> conversions;
  for (const json& step : array_at(config, "conversion_chain")) {
    conversions.push_back(std::make_shared<opencc::Conversion>(load_dict(step.at("dict"), cache)));
  }
  return {std::move(segmenter), std::make_shared<const opencc::ConversionChain>(conversions)};
}

}  // namespace

Result<OpenccConverter> build_converter(std::string_view config_json) {
  // OpenCC's exceptions do not derive from std::exception.
  try {
    return build(config_json);
  } catch (const opencc::Exception& e) {
    return std::unexpected(Error{{kContext, e.what()}});
  } catch (const std::exception& e) {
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

std::string run_converter(const OpenccConverter& converter, const std::string& text) {
  return converter.chain->Convert(converter.segmentation->Segment(text))->ToString();
}

}  // namespace zanrik
