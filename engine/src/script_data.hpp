// OpenCC's configuration and dictionary files as built into the engine: the
// configurations s2tw.json and tw2s.json and every dictionary they name. The
// definition is generated at build time from the installed OpenCC data. Each
// .ocd2 file is placed so that its marisa trie, behind the 19-byte header,
// starts on a 16-byte boundary, for reading it in place.
//
// Thread-safety: read-only data.
#pragma once

#include <span>
#include <string_view>

namespace zanrik {

struct EmbeddedFile {
  std::string_view name;   // as the configurations name it, e.g. "STPhrases.ocd2"
  std::string_view bytes;  // the file's contents
};

// Every embedded file, configurations first.
std::span<const EmbeddedFile> embedded_opencc_files();

}  // namespace zanrik
