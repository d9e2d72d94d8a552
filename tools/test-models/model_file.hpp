// The layout of a whisper.cpp model file as make-test-model writes it: the
// multilingual vocabulary's special ids, the shape of the network and its
// tensors, all zero until a model fills in the few weights it needs.
//
// Thread-safety: plain values; nothing is shared.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zanrik::test_models {

// The multilingual vocabulary whisper.cpp recognises by its size.
inline constexpr int32_t kVocabSize = 51865;
inline constexpr int32_t kEndOfText = 50257;
inline constexpr int32_t kTranscribe = 50359;
inline constexpr int32_t kFirstTimestamp = 50364;    // <|0.00|>; one more per 0.02 s
inline constexpr int32_t kLastTimestampStep = 1500;  // <|30.00|>
inline constexpr int32_t kFirstScriptId = 256;       // ids below hold the 256 single bytes
inline constexpr int32_t kAudioContext = 1500;
inline constexpr int32_t kTextContext = 448;
inline constexpr int32_t kMels = 80;
inline constexpr int32_t kFftBins = 201;
inline constexpr int32_t kTypeF32 = 0;
inline constexpr int32_t kTypeF16 = 1;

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
