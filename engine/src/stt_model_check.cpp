// Walks a model file record by record before whisper.cpp reads a byte of
// it, and keeps what it read for whisper.cpp to be handed. whisper.cpp 1.9.1
// trusts every count, size, name and type in the file: it reads dimensions
// into a fixed array, sizes buffers and loops by them, and leaves other
// mistakes to crash the first transcription. The header is judged by its cost
// (stt_model_cost.hpp), every record by what whisper.cpp expects of it.
#include "stt_model_check.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ggml.h>
#include <whisper.h>

#include "stt_model_cost.hpp"
#include "stt_model_format.hpp"
#include "stt_weight_types.hpp"

namespace zanrik {
namespace {

// The vocabulary sizes whisper.cpp 1.9.1 numbers its special tokens for:
// English-only, multilingual, and large-v3's one more language. Beyond them it
// names languages it does not know, through a null string.
constexpr std::int32_t kFewestTokens = 51864;
constexpr std::int32_t kMostTokens = 51866;
// A transcription places the previous-text marker, the prompt (at most half
// the text context) and up to four task tokens into a batch of the text
// context's size: fewer than 8 positions overflow it.
constexpr std::int32_t kFewestTextPositions = 8;
constexpr std::int32_t kFftBins = 1 + WHISPER_N_FFT / 2;
// Longer than any name whisper.cpp looks up.
constexpr std::int32_t kLongestName = 64;

static_assert(kModelMagic == GGML_FILE_MAGIC && kQuantVersionFactor == GGML_QNT_VERSION_FACTOR);

using Shape = std::array<std::int64_t, kMostTensorDims>;

// What whisper.cpp creates for one tensor name.
struct Expected {
  std::size_t index;  // position in the list of every tensor the model needs
  Shape shape;        // ggml order, padded with 1
  ggml_type type;
};

// Reads the file front to back through a window, so that walking a vocabulary
// of 50,000 tokens takes a few reads rather than 100,000.
struct Cursor {
  const ModelSource& source;
  CheckedBytes& checked;
  std::uint64_t at = 0;
  std::vector<std::byte> window = {};
  std::uint64_t window_at = 0;

  std::uint64_t left() const { return source.size - at; }

  bool read(void* out, std::size_t count) {
    constexpr std::size_t kWindow = 1 << 16;
    if (count > left()) return false;
    if (at < window_at || at + count > window_at + window.size()) {
      window.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, left())));
      window_at = at;
      if (count > window.size() || !source.read(at, window)) return false;
    }
    std::memcpy(out, window.data() + (at - window_at), count);
    keep(out, count);
    at += count;
    return true;
  }

  // Records the bytes just read at `at`, joined to the run they continue.
  void keep(const void* bytes, std::size_t count) {
    if (!checked.offsets.empty() && checked.offsets.back() + checked.lengths.back() == at) {
      checked.lengths.back() += static_cast<std::uint32_t>(count);
    } else {
      checked.offsets.push_back(at);
      checked.lengths.push_back(static_cast<std::uint32_t>(count));
    }
    checked.bytes.append(static_cast<const char*>(bytes), count);
  }

  bool skip(std::uint64_t count) {
    if (count > left()) return false;
    at += count;
    return true;
  }

  std::optional<std::int32_t> next() {
    std::int32_t value;
    if (!read(&value, sizeof value)) return std::nullopt;
    return value;
  }
};

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The weight type of a model whose header `h` check_header accepted.
ggml_type weight_type(const ModelHeader& h) { return *weight_type_of(file_type(h)); }

// The bytes of a tensor of `type` and `shape`; its rows divide into blocks.
std::uint64_t tensor_bytes(ggml_type type, const Shape& shape) {
  std::uint64_t bytes = ggml_type_size(type);
  bytes = mul_sat(bytes, static_cast<std::uint64_t>(shape[0] / ggml_blck_size(type)));
  for (int i = 1; i < kMostTensorDims; ++i)
    bytes = mul_sat(bytes, static_cast<std::uint64_t>(shape[i]));
  return bytes;
}

Result<void> check_header(const ModelHeader& h) {
  if (h.n_vocab < kFewestTokens || h.n_vocab > kMostTokens) {
    return fail("a vocabulary of " + std::to_string(h.n_vocab) + " tokens (whisper.cpp knows " +
                std::to_string(kFewestTokens) + " to " + std::to_string(kMostTokens) + ")");
  }
  for (const std::int32_t size :
       {h.n_audio_ctx, h.n_audio_state, h.n_audio_head, h.n_text_state, h.n_text_head, h.n_mels}) {
    if (size <= 0) return fail("a size in the header is not positive");
  }
  if (h.n_audio_layer <= 0) return fail("no encoder layer");
  if (h.n_text_layer <= 0) return fail("no decoder layer");
  if (h.n_text_ctx < kFewestTextPositions) {
    return fail("a text context of " + std::to_string(h.n_text_ctx) +
                " is too small for the prompt whisper.cpp places");
  }
  // Encoder and decoder share one width, which each attention splits evenly into heads.
  if (h.n_audio_state != h.n_text_state || h.n_audio_state % h.n_audio_head != 0 ||
      h.n_text_state % h.n_text_head != 0) {
    return fail("the widths and heads do not fit together");
  }
  const std::optional<ggml_type> weights = weight_type_of(file_type(h));
  if (!weights) return fail("an unknown file type");
  if (!whisper_runs(*weights)) return fail("F32 weights, which whisper.cpp cannot run");
  if (h.n_audio_state % ggml_blck_size(*weights) != 0) {
    return fail("a width of " + std::to_string(h.n_audio_state) + ", not a multiple of " +
                ggml_type_name(*weights) + "'s block of " +
                std::to_string(ggml_blck_size(*weights)));
  }
  return check_cost(h, *weights);
}

Result<void> check_filters(Cursor& file, const ModelHeader& h) {
  const std::optional<std::int32_t> mels = file.next();
  const std::optional<std::int32_t> bins = file.next();
  if (!mels || !bins) return fail("the file ends in the mel filters");
  // whisper.cpp computes as many mel bands as the filter bank has rows and
  // copies them into an encoder input of n_mels rows.
  if (*mels != h.n_mels) return fail("a mel filter bank whose size disagrees with n_mels");
  if (*bins != kFftBins) return fail("mel filters over the wrong number of frequencies");
  if (!file.skip(mul_sat(mul_sat(static_cast<std::uint64_t>(*mels), kFftBins), sizeof(float)))) {
    return fail("the file ends in the mel filters");
  }
  return {};
}

Result<void> check_vocabulary(Cursor& file, const ModelHeader& h) {
  const std::optional<std::int32_t> count = file.next();
  if (!count) return fail("the file ends before the vocabulary");
  // Token ids beyond n_vocab would index past the token embedding.
  if (*count < 0 || *count > h.n_vocab) return fail("more tokens than the header's vocabulary");
  bool blank = false;
  for (std::int32_t i = 0; i < *count; ++i) {
    const std::optional<std::int32_t> length = file.next();
    if (!length) return fail("the file ends in the vocabulary");
    // Every transcription looks up the token " " by its text: one-byte texts are read.
    if (*length == 1) {
      char text = 0;
      if (!file.read(&text, 1)) return fail("the file ends in the vocabulary");
      blank = blank || text == ' ';
    } else if (!file.skip(static_cast<std::uint32_t>(*length))) {
      return fail("the file ends in the vocabulary");
    }
  }
  if (!blank) return fail("no token \" \", which whisper.cpp looks up in every transcription");
  return {};
}

// The tensors of one attention, one block, and the whole model, as whisper.cpp names them.
enum class Form { Vector, Wide, Square, Up, Down };

struct Part {
  std::string_view name;
  Form form;
};

constexpr Part kBlockParts[] = {
    {"mlp_ln.weight", Form::Vector},     {"mlp_ln.bias", Form::Vector},
    {"mlp.0.weight", Form::Up},          {"mlp.0.bias", Form::Wide},
    {"mlp.2.weight", Form::Down},        {"mlp.2.bias", Form::Vector},
    {"attn_ln.weight", Form::Vector},    {"attn_ln.bias", Form::Vector},
    {"attn.query.weight", Form::Square}, {"attn.query.bias", Form::Vector},
    {"attn.key.weight", Form::Square},   {"attn.value.weight", Form::Square},
    {"attn.value.bias", Form::Vector},   {"attn.out.weight", Form::Square},
    {"attn.out.bias", Form::Vector},
};

constexpr Part kCrossParts[] = {
    {"cross_attn_ln.weight", Form::Vector},    {"cross_attn_ln.bias", Form::Vector},
    {"cross_attn.query.weight", Form::Square}, {"cross_attn.query.bias", Form::Vector},
    {"cross_attn.key.weight", Form::Square},   {"cross_attn.value.weight", Form::Square},
    {"cross_attn.value.bias", Form::Vector},   {"cross_attn.out.weight", Form::Square},
    {"cross_attn.out.bias", Form::Vector},
};

constexpr std::size_t kEncoderBlockSize = std::size(kBlockParts);
constexpr std::size_t kDecoderBlockSize = std::size(kBlockParts) + std::size(kCrossParts);

Expected part_of_block(const Part& part, std::size_t index, const ModelHeader& h) {
  const std::int64_t s = h.n_audio_state;
  switch (part.form) {
    case Form::Vector:
      return {index, {s, 1, 1, 1}, GGML_TYPE_F32};
    case Form::Wide:
      return {index, {4 * s, 1, 1, 1}, GGML_TYPE_F32};
    case Form::Square:
      return {index, {s, s, 1, 1}, weight_type(h)};
    case Form::Up:
      return {index, {s, 4 * s, 1, 1}, weight_type(h)};
    case Form::Down:
      return {index, {4 * s, s, 1, 1}, weight_type(h)};
  }
  return {index, {}, GGML_TYPE_COUNT};
}

// The tensors outside the blocks, in the order of the list of every tensor.
std::vector<std::pair<std::string_view, Expected>> model_parts(const ModelHeader& h) {
  const std::int64_t s = h.n_audio_state;
  // Convolution kernels are F16 for every weight type the check lets through.
  const ggml_type conv = GGML_TYPE_F16;
  const ggml_type weights = weight_type(h);
  const std::pair<std::string_view, std::pair<Shape, ggml_type>> parts[] = {
      {"encoder.positional_embedding", {{s, h.n_audio_ctx, 1, 1}, GGML_TYPE_F32}},
      {"encoder.conv1.weight", {{3, h.n_mels, s, 1}, conv}},
      {"encoder.conv1.bias", {{1, s, 1, 1}, GGML_TYPE_F32}},
      {"encoder.conv2.weight", {{3, s, s, 1}, conv}},
      {"encoder.conv2.bias", {{1, s, 1, 1}, GGML_TYPE_F32}},
      {"encoder.ln_post.weight", {{s, 1, 1, 1}, GGML_TYPE_F32}},
      {"encoder.ln_post.bias", {{s, 1, 1, 1}, GGML_TYPE_F32}},
      {"decoder.positional_embedding", {{s, h.n_text_ctx, 1, 1}, GGML_TYPE_F32}},
      {"decoder.token_embedding.weight", {{s, h.n_vocab, 1, 1}, weights}},
      {"decoder.ln.weight", {{s, 1, 1, 1}, GGML_TYPE_F32}},
      {"decoder.ln.bias", {{s, 1, 1, 1}, GGML_TYPE_F32}},
  };
  std::vector<std::pair<std::string_view, Expected>> list;
  for (const auto& [name, form] : parts) {
    list.push_back({name, {list.size(), form.first, form.second}});
  }
  return list;
}

// The bytes the weights of a model with header `h` take, and how many tensors it has.
std::pair<std::uint64_t, std::uint64_t> model_size(const ModelHeader& h) {
  std::uint64_t bytes = 0;
  const std::vector<std::pair<std::string_view, Expected>> parts = model_parts(h);
  for (const auto& [name, part] : parts)
    bytes = add_sat(bytes, tensor_bytes(part.type, part.shape));
  std::uint64_t encoder_block = 0;
  for (const Part& part : kBlockParts) {
    const Expected e = part_of_block(part, 0, h);
    encoder_block = add_sat(encoder_block, tensor_bytes(e.type, e.shape));
  }
  std::uint64_t decoder_block = encoder_block;
  for (const Part& part : kCrossParts) {
    const Expected e = part_of_block(part, 0, h);
    decoder_block = add_sat(decoder_block, tensor_bytes(e.type, e.shape));
  }
  const auto encoders = static_cast<std::uint64_t>(h.n_audio_layer);
  const auto decoders = static_cast<std::uint64_t>(h.n_text_layer);
  bytes = add_sat(bytes, mul_sat(encoder_block, encoders));
  bytes = add_sat(bytes, mul_sat(decoder_block, decoders));
  const std::uint64_t count =
      parts.size() + kEncoderBlockSize * encoders + kDecoderBlockSize * decoders;
  return {bytes, count};
}

// "12.rest" -> 12 and "rest", as whisper.cpp's "%d" writes a layer number.
std::optional<std::pair<std::int32_t, std::string_view>> layer_of(std::string_view name) {
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 0 || digits > 9 || (digits > 1 && name[0] == '0')) return std::nullopt;
  if (digits == name.size() || name[digits] != '.') return std::nullopt;
  std::int32_t layer = 0;
  for (std::size_t i = 0; i < digits; ++i) layer = layer * 10 + (name[i] - '0');
  return std::pair{layer, name.substr(digits + 1)};
}

std::optional<Expected> find_part(std::span<const Part> parts, std::string_view name,
                                  std::size_t first, const ModelHeader& h) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].name == name) return part_of_block(parts[i], first + i, h);
  }
  return std::nullopt;
}

// What whisper.cpp creates under `name`, or nothing when it creates no such tensor.
std::optional<Expected> expected_tensor(std::string_view name, const ModelHeader& h) {
  const std::vector<std::pair<std::string_view, Expected>> parts = model_parts(h);
  for (const auto& [part_name, part] : parts) {
    if (part_name == name) return part;
  }
  const std::size_t encoder_first = parts.size();
  const std::size_t decoder_first =
      encoder_first + kEncoderBlockSize * static_cast<std::size_t>(h.n_audio_layer);
  constexpr std::string_view kEncoder = "encoder.blocks.";
  constexpr std::string_view kDecoder = "decoder.blocks.";
  const bool encoder = name.starts_with(kEncoder);
  if (!encoder && !name.starts_with(kDecoder)) return std::nullopt;
  const auto layer = layer_of(name.substr((encoder ? kEncoder : kDecoder).size()));
  if (!layer || layer->first >= (encoder ? h.n_audio_layer : h.n_text_layer)) return std::nullopt;
  const auto at = static_cast<std::size_t>(layer->first);
  if (encoder)
    return find_part(kBlockParts, layer->second, encoder_first + at * kEncoderBlockSize, h);
  const std::size_t first = decoder_first + at * kDecoderBlockSize;
  if (auto part = find_part(kBlockParts, layer->second, first, h)) return part;
  return find_part(kCrossParts, layer->second, first + std::size(kBlockParts), h);
}

// One tensor record, as whisper.cpp reads it: its head, the dimensions, the
// name, then the data.
Result<void> check_tensor(Cursor& file, const ModelHeader& h, std::vector<bool>& seen) {
  TensorRecordHead head{};
  if (!file.read(&head, sizeof head)) return fail("the file ends in a tensor record");
  if (head.n_dims < 1 || head.n_dims > kMostTensorDims)
    return fail("a tensor of " + std::to_string(head.n_dims) + " dimensions");
  Shape shape = {1, 1, 1, 1};
  std::uint64_t elements = 1;
  for (std::int32_t i = 0; i < head.n_dims; ++i) {
    const std::optional<std::int32_t> dim = file.next();
    if (!dim) return fail("the file ends in a tensor record");
    if (*dim <= 0) return fail("a tensor dimension that is not positive");
    shape[static_cast<std::size_t>(i)] = *dim;
    elements = mul_sat(elements, static_cast<std::uint64_t>(*dim));
  }
  // whisper.cpp counts the elements in an int.
  if (elements > INT_MAX) return fail("a tensor too large to count");
  if (head.name_length < 1 || head.name_length > kLongestName)
    return fail("a tensor name of that length");
  std::string name(static_cast<std::size_t>(head.name_length), '\0');
  if (!file.read(name.data(), name.size())) return fail("the file ends in a tensor record");
  const std::optional<Expected> expected = expected_tensor(name, h);
  if (!expected) return fail("a tensor whisper.cpp does not know for this header");
  if (seen[expected->index]) return fail("a tensor that appears twice");
  seen[expected->index] = true;
  if (shape != expected->shape) return fail("a tensor of the wrong shape");
  // whisper.cpp sizes the record by the recorded type and reads as many bytes
  // as the type it created the tensor with takes.
  if (head.type < 0 || head.type >= GGML_TYPE_COUNT) return fail("a tensor of an unknown type");
  const std::uint64_t bytes = tensor_bytes(expected->type, expected->shape);
  if (elements * ggml_type_size(static_cast<ggml_type>(head.type)) /
          static_cast<std::uint64_t>(ggml_blck_size(expected->type)) !=
      bytes) {
    return fail("a tensor of the wrong type");
  }
  if (!file.skip(bytes)) return fail("the file ends in a tensor's data");
  return {};
}

}  // namespace

Result<CheckedBytes> check_model(const ModelSource& source) {
  CheckedBytes checked{.size = source.size};
  Cursor file{.source = source, .checked = checked};
  std::uint32_t magic = 0;
  ModelHeader header{};
  if (!file.read(&magic, sizeof magic) || magic != kModelMagic) {
    return fail("not a whisper.cpp model");
  }
  if (!file.read(&header, sizeof header)) return fail("the file ends in the header");
  if (Result<void> ok = check_header(header); !ok) return std::unexpected(ok.error());
  // Bounds every count that follows before anything is sized by it.
  const auto [weight_bytes, tensor_count] = model_size(header);
  if (weight_bytes > source.size) return fail("the header claims more weights than the file holds");
  if (Result<void> ok = check_filters(file, header); !ok) return std::unexpected(ok.error());
  if (Result<void> ok = check_vocabulary(file, header); !ok) return std::unexpected(ok.error());
  std::vector<bool> seen(static_cast<std::size_t>(tensor_count), false);
  // whisper.cpp reads records while a record's first three fields are there;
  // a few bytes after the last record end its loop as the end of the file does.
  while (file.left() >= sizeof(TensorRecordHead)) {
    if (Result<void> ok = check_tensor(file, header, seen); !ok) return std::unexpected(ok.error());
  }
  if (std::ranges::find(seen, false) != seen.end()) return fail("a tensor is missing");
  return checked;
}

}  // namespace zanrik
