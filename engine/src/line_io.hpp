// Protocol lines on the engine's standard streams: requests read line by line,
// replies written whole. Framing only; what a line means is decided elsewhere.
//
// Thread-safety: one reader thread owns a `LineReader` and alone reads its
// descriptor; only the main thread calls `write_line`. Lines bypass stdio,
// whose stdout lock ggml's abort path takes from whichever thread failed.
// Both sides also serve descriptors the host left non-blocking.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace zanrik {

// Input cut into lines.
struct LineReader {
  int fd;
  std::string pending;  // bytes read past the last line handed out
  bool ended = false;   // end of input or a failed read: nothing more is read
};

// The next line without its line feed and a carriage return before it; a
// last line without a line feed counts too. Nothing once the input has ended
// or a read has failed; the bytes of a line cut short by a failure are dropped.
std::optional<std::string> next_line(LineReader& reader);

// Writes `line` and one line feed to standard output, whole and unbuffered.
Result<void> write_line(std::string_view line);

}  // namespace zanrik
