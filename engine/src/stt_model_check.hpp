// The model file walked record by record before whisper.cpp reads a byte of
// it. whisper.cpp 1.9.1 trusts every count, size, name and type in the file:
// it reads dimensions into a fixed array, sizes buffers and loops by them,
// and leaves other mistakes to crash the first transcription. The walk
// accepts the files that whisper.cpp loads and can transcribe with at no more
// than large-v3's cost (stt_model_cost.hpp), and no others.
//
// Thread-safety: plain functions over the caller's source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"

namespace zanrik {

// Random access to the bytes of a model file.
struct ModelSource {
  std::uint64_t size = 0;  // bytes in the file
  // Fills `out` with the bytes at `offset`; false when they cannot all be read.
  std::function<bool(std::uint64_t offset, std::span<std::byte> out)> read;
};

// The bytes of a file that the check read and relied on: every field but the
// data they describe. whisper.cpp must be handed these same bytes.
struct CheckedBytes {
  std::uint64_t size = 0;                   // bytes in the file
  std::vector<std::uint64_t> offsets = {};  // where each run of checked bytes starts, ascending
  std::vector<std::uint32_t> lengths = {};  // and how long it is
  std::string bytes = {};                   // the runs, one after another
};

// What whisper.cpp reads of the model in `source` where it can load the
// model and transcribe with it; otherwise why not. Reads the header, mel
// filter sizes, token lengths, one-byte tokens and tensor records, and skips
// the data they describe.
Result<CheckedBytes> check_model(const ModelSource& source);

}  // namespace zanrik
