// Converters for OpenCC configurations whose dictionaries are built into the
// engine (script_data.hpp), converting as OpenCC 1.1 does: the text is cut
// into segments by longest match in the segmentation dictionary, and each
// step of the conversion chain converts each segment on its own. Dictionaries
// are read in place (script_dict.hpp); no file is opened.
//
// Thread-safety: the functions share no state. A built converter is never
// changed and may be used by several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "script_dict.hpp"

namespace zanrik {

// Dictionaries consulted in order at a position: the first with a key there
// gives the longest of its keys, as an OpenCC dictionary group does.
using DictList = std::vector<std::shared_ptr<const Ocd2Dict>>;

struct OpenccConverter {
  DictList segmentation;
  std::vector<DictList> chain;  // the steps, in order
};

// The converter that the OpenCC configuration `config_json` describes ("mmseg"
// segmentation; "ocd2" and "group" dictionaries, "ocd2" files taken from the
// embedded ones, each opened once). Fails with "embedded OpenCC config" over
// the cause.
Result<OpenccConverter> build_converter(std::string_view config_json);

// The converter of the embedded configuration named `config_name`, e.g. "s2tw.json".
Result<OpenccConverter> build_embedded_converter(std::string_view config_name);

// `text` converted: well-formed UTF-8 as OpenCC converts it, where OpenCC
// would stop at a NUL this copies it and goes on (no key holds a NUL). Other
// bytes are stepped over by their lead byte's length.
std::string run_converter(const OpenccConverter& converter, std::string_view text);

}  // namespace zanrik
