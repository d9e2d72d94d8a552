// The records of a whisper.cpp model file, as whisper.cpp 1.9.1 reads them,
// front to back: the magic number, the header, the mel filter bank (its rows
// and columns, then as many floats), the vocabulary (a count, then each
// token's length and text), and tensor records up to the end of the file
// (the record's head, its dimensions, its name, its data). Every number is a
// little-endian 32-bit value. The engine's model check and cost rule, and the
// tools that write test models, take the layout from here alone; standard C++
// only, so that a tool needs no ggml to include it.
//
// Thread-safety: plain values.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

namespace zanrik {

// ggml's magic number, which every model file starts with as a little-endian
// 32-bit value: its first four bytes are "lmgg".
inline constexpr std::uint32_t kModelMagic = 0x67676d6c;

// The sizes after the magic number, in file order.
struct ModelHeader {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
  std::int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// `ftype` holds the file type (ggml's, which names the weights' type) plus
// this many times the version of ggml's quantized layouts.
inline constexpr std::int32_t kQuantVersionFactor = 1000;

// The file type of a model with header `h`.
constexpr std::int32_t file_type(const ModelHeader& h) { return h.ftype % kQuantVersionFactor; }

// What a tensor record starts with; its dimensions follow, then its name.
struct TensorRecordHead {
  std::int32_t n_dims, name_length, type;
};

// whisper.cpp reads a record's dimensions into an array of this many.
inline constexpr int kMostTensorDims = 4;

// Both are read and written as their bytes.
static_assert(std::endian::native == std::endian::little, "the model format is little-endian");
static_assert(sizeof(ModelHeader) == 11 * sizeof(std::int32_t) &&
              std::is_trivially_copyable_v<ModelHeader>);
static_assert(sizeof(TensorRecordHead) == 3 * sizeof(std::int32_t) &&
              std::is_trivially_copyable_v<TensorRecordHead>);

}  // namespace zanrik
