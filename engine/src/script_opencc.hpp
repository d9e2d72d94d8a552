// Builds OpenCC converters from the configurations and dictionaries built into
// the engine (script_data.hpp); no file is opened.
//
// Thread-safety: the functions share no state. A built converter is never
// changed and may be used by several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"

namespace opencc {
class ConversionChain;
class Segmentation;
}  // namespace opencc

namespace zanrik {

// A configuration's two stages. OpenCC's own Converter class changed shape
// across versions; segmenting and then running the chain is what it does
// inside, in every version.
struct OpenccConverter {
  std::shared_ptr<const opencc::Segmentation> segmentation;
  std::shared_ptr<const opencc::ConversionChain> chain;
};

// The converter that the OpenCC configuration `config_json` describes ("mmseg"
// segmentation; "ocd2" and "group" dictionaries, "ocd2" files taken from the
// embedded ones). Fails with "embedded OpenCC config" over OpenCC's description.
Result<OpenccConverter> build_converter(std::string_view config_json);

// The converter of the embedded configuration named `config_name`, e.g. "s2tw.json".
Result<OpenccConverter> build_embedded_converter(std::string_view config_name);

// `text`, well-formed UTF-8 without NUL, converted; throws what OpenCC throws.
std::string run_converter(const OpenccConverter& converter, const std::string& text);

}  // namespace zanrik
