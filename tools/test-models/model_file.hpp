// A whisper.cpp model file: its records and their one writer, and the layout
// make-test-model gives it: the multilingual vocabulary's special ids, the
// shape of the network and its tensors, all zero until a model fills in the
// few weights it needs. The records' layout is the engine's
// (stt_model_format.hpp). Standard C++ only, so that make-test-model needs no
// ggml (model_records.hpp reads files back with ggml's row sizes).
//
// Thread-safety: plain values; nothing is shared.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stt_model_format.hpp"

namespace zanrik::test_models {

// The multilingual vocabulary whisper.cpp recognises by its size. Ids below
// end-of-text are text tokens; a language token for each of 99 languages
// follows start-of-transcript, then the task tokens, then the timestamps.
inline constexpr int32_t kVocabSize = 51865;
inline constexpr int32_t kEndOfText = 50257;
inline constexpr int32_t kStartOfTranscript = 50258;
inline constexpr int32_t kTranslate = 50358;  // the first task token
inline constexpr int32_t kTranscribe = 50359;
inline constexpr int32_t kFirstTimestamp = 50364;    // <|0.00|>; one more per 0.02 s
inline constexpr int32_t kLastTimestampStep = 1500;  // <|30.00|>
inline constexpr int32_t kFirstScriptId = 256;       // ids below hold the 256 single bytes
inline constexpr int32_t kAudioContext = 1500;
inline constexpr int32_t kTextContext = 448;
inline constexpr int32_t kMels = 80;
inline constexpr int32_t kFftBins = 201;
inline constexpr int32_t kTypeF32 = 0;  // ggml's type ids
inline constexpr int32_t kTypeF16 = 1;
inline constexpr int32_t kFtypeF16 = 1;  // the file type: matrices F16, the rest F32

// One tensor record as the file holds it.
struct TensorRecord {
  std::vector<std::int32_t> dims;  // ggml order
  std::string name;
  std::int32_t type = 0;
  std::string data;
};

// A model file taken apart, to be changed field by field and written back.
struct ModelFile {
  std::uint32_t magic = 0;
  ModelHeader header = {};
  std::int32_t filter_rows = 0, filter_columns = 0;
  std::string filters;
  std::int32_t token_count = 0;
  std::vector<std::string> tokens;
  std::vector<TensorRecord> tensors;

  TensorRecord& tensor(const std::string& name) {
    for (TensorRecord& record : tensors) {
      if (record.name == name) return record;
    }
    throw std::out_of_range("no tensor " + name);
  }

  // Drops every tensor whose name starts with `prefix`.
  void drop(const std::string& prefix) {
    std::erase_if(tensors, [&](const TensorRecord& r) { return r.name.starts_with(prefix); });
  }
};

inline void write_int32(std::ostream& out, std::int32_t value) {
  out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// Writes what comes before the tensors: magic number, header, mel filters
// and vocabulary, each token's text after its length.
inline void write_head(std::ostream& out, const ModelFile& model) {
  write_int32(out, static_cast<std::int32_t>(model.magic));
  out.write(reinterpret_cast<const char*>(&model.header), sizeof model.header);
  write_int32(out, model.filter_rows);
  write_int32(out, model.filter_columns);
  out << model.filters;
  write_int32(out, model.token_count);
  for (const std::string& token : model.tokens) {
    write_int32(out, static_cast<std::int32_t>(token.size()));
    out << token;
  }
}

// Writes one tensor record: dimension count, name length, type, dimensions,
// name, data.
inline void write_tensor(std::ostream& out, const TensorRecord& record) {
  const TensorRecordHead head{.n_dims = static_cast<std::int32_t>(record.dims.size()),
                              .name_length = static_cast<std::int32_t>(record.name.size()),
                              .type = record.type};
  out.write(reinterpret_cast<const char*>(&head), sizeof head);
  for (const std::int32_t dim : record.dims) write_int32(out, dim);
  out << record.name << record.data;
}

// The bytes of the whole file.
inline std::string write_model(const ModelFile& model) {
  std::ostringstream out;
  write_head(out, model);
  for (const TensorRecord& record : model.tensors) write_tensor(out, record);
  return out.str();
}

struct ModelShape {
  int32_t state = 64;
  int32_t heads = 1;
  int32_t encoder_layers = 1;
  int32_t decoder_layers = 1;
};

// A tensor that is `fill` everywhere except at the few elements in `values`.
struct Tensor {
  std::string name;
  std::vector<int32_t> shape;  // ggml order: fastest-varying dimension first
  int32_t type = kTypeF32;
  float fill = 0.0f;
  std::map<int64_t, float> values;
};

inline Tensor tensor(std::string name, std::vector<int32_t> shape, int32_t type = kTypeF32,
                     float fill = 0.0f) {
  return Tensor{std::move(name), std::move(shape), type, fill, {}};
}

// The tensors of one attention: ln, query, key (no bias), value, out.
inline void add_attention(std::vector<Tensor>& tensors, const std::string& prefix, int32_t d) {
  tensors.push_back(tensor(prefix + "_ln.weight", {d}, kTypeF32, 1.0f));
  tensors.push_back(tensor(prefix + "_ln.bias", {d}));
  tensors.push_back(tensor(prefix + ".query.weight", {d, d}, kTypeF16));
  tensors.push_back(tensor(prefix + ".query.bias", {d}));
  tensors.push_back(tensor(prefix + ".key.weight", {d, d}, kTypeF16));
  tensors.push_back(tensor(prefix + ".value.weight", {d, d}, kTypeF16));
  tensors.push_back(tensor(prefix + ".value.bias", {d}));
  tensors.push_back(tensor(prefix + ".out.weight", {d, d}, kTypeF16));
  tensors.push_back(tensor(prefix + ".out.bias", {d}));
}

// A block's MLP: layer norm, up (one row of d per hidden unit), down (one row of 4d per output).
inline void add_mlp(std::vector<Tensor>& tensors, const std::string& prefix, int32_t d) {
  tensors.push_back(tensor(prefix + ".mlp_ln.weight", {d}, kTypeF32, 1.0f));
  tensors.push_back(tensor(prefix + ".mlp_ln.bias", {d}));
  tensors.push_back(tensor(prefix + ".mlp.0.weight", {d, 4 * d}, kTypeF16));
  tensors.push_back(tensor(prefix + ".mlp.0.bias", {4 * d}));
  tensors.push_back(tensor(prefix + ".mlp.2.weight", {4 * d, d}, kTypeF16));
  tensors.push_back(tensor(prefix + ".mlp.2.bias", {d}));
}

// Every tensor of a model of this shape, in the order whisper.cpp reads them:
// zero weights, layer norms that pass their input through.
inline std::vector<Tensor> zero_tensors(const ModelShape& shape) {
  const int32_t d = shape.state;
  std::vector<Tensor> tensors;
  tensors.push_back(tensor("encoder.positional_embedding", {d, kAudioContext}));
  tensors.push_back(tensor("encoder.conv1.weight", {3, kMels, d}, kTypeF16));
  tensors.push_back(tensor("encoder.conv1.bias", {1, d}));
  tensors.push_back(tensor("encoder.conv2.weight", {3, d, d}, kTypeF16));
  tensors.push_back(tensor("encoder.conv2.bias", {1, d}));
  tensors.push_back(tensor("encoder.ln_post.weight", {d}, kTypeF32, 1.0f));
  tensors.push_back(tensor("encoder.ln_post.bias", {d}));
  for (int32_t i = 0; i < shape.encoder_layers; ++i) {
    const std::string block = "encoder.blocks." + std::to_string(i);
    add_mlp(tensors, block, d);
    add_attention(tensors, block + ".attn", d);
  }
  tensors.push_back(tensor("decoder.positional_embedding", {d, kTextContext}));
  tensors.push_back(tensor("decoder.token_embedding.weight", {d, kVocabSize}, kTypeF16));
  tensors.push_back(tensor("decoder.ln.weight", {d}, kTypeF32, 1.0f));
  tensors.push_back(tensor("decoder.ln.bias", {d}));
  for (int32_t i = 0; i < shape.decoder_layers; ++i) {
    const std::string block = "decoder.blocks." + std::to_string(i);
    add_mlp(tensors, block, d);
    add_attention(tensors, block + ".attn", d);
    add_attention(tensors, block + ".cross_attn", d);
  }
  return tensors;
}

// The tensor called `name`; every caller names one that zero_tensors made.
inline Tensor& tensor_named(std::vector<Tensor>& tensors, std::string_view name) {
  for (Tensor& candidate : tensors) {
    if (candidate.name == name) return candidate;
  }
  std::abort();
}

// What a model file holds besides its shape: the mel filter bank (kMels rows of
// kFftBins), the texts of the ids from kFirstScriptId on, and the tensors.
struct ModelContents {
  std::vector<float> mel_filters;
  std::vector<std::string> texts;
  std::vector<Tensor> tensors;
};

}  // namespace zanrik::test_models
