// Opening the files the engine reads whole, the model and PCM audio: regular
// files only, and without blocking on the way to finding out, since a FIFO
// without a writer blocks its open and a device or FIFO may never end.
//
// Thread-safety: plain functions.
#pragma once

#include <string>

#include "error.hpp"

namespace zanrik {

// "<system message> (os error N)", the way the host is used to reading it.
std::string describe_os_error(int error);

// A descriptor open for reading on the regular file at `path` (symbolic links
// followed; never the engine's controlling terminal), or why not: the
// system's error, "Is a directory (os error 21)" or "not a regular file".
Result<int> open_regular_file(const std::string& path);

}  // namespace zanrik
