// The cost of a model to whisper.cpp from its header: the graph sizes, memory
// and multiply-adds follow whisper.cpp 1.9.1's graph builders and what
// whisper_init_state allocates, and were checked against both.
#include "stt_model_cost.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <ggml.h>
#include <whisper.h>

#include "stt.hpp"
#include "stt_weight_types.hpp"

namespace zanrik {
namespace {

// ggml's scheduler keeps the nodes and leaves of a graph in a hash set sized
// for WHISPER_MAX_NODES (4,096), which ggml rounds up to the prime 4,099. A
// graph with more makes ggml assert rather than fail.
constexpr std::int64_t kGraphCapacity = 4099;

// The nodes and leaves of one of whisper.cpp's graphs, counted from its
// builders as the engine runs them, with flash attention.
struct GraphSize {
  const char* name;
  std::int64_t fixed;
  std::int64_t per_layer;
};

// Per layer 30 nodes (two norms, the projections and MLP with their biases,
// the flash attention with its views and cache copies, three residual adds)
// and its 15 weights as leaves; besides, the positional embedding's view,
// the transposed input and the final norm (7 nodes), the input, positional
// embedding, padded caches and final norm's weights (6 leaves).
constexpr GraphSize kEncoderGraph{"encoder", 13, 45};
// Per layer 46 nodes (self and cross attention, MLP, norms, cache copies) and
// 21 weights; besides, the mask's cast, both embeddings' lookups, the final
// norm and the logits (8 nodes), the token, position and mask inputs, the
// embeddings, final norm's weights and both caches (11 leaves). The cross
// graph holds 3 + 11 per decoder layer and the convolution graph 14: the
// encoder and decoder graphs are always the first to overflow.
constexpr GraphSize kDecoderGraph{"decoder", 19, 67};

constexpr std::int64_t kFftBins = 1 + WHISPER_N_FFT / 2;
// The spectrogram frames of a 30 s window.
constexpr std::int64_t kWindowFrames =
    WHISPER_CHUNK_SIZE * WHISPER_SAMPLE_RATE / WHISPER_HOP_LENGTH;
// whisper.cpp pads the audio with 30 s of silence and counts the values of
// its spectrogram in an int; the longest audio the engine takes bounds the bands.
constexpr std::int64_t kMostMelBands =
    INT_MAX /
    ((static_cast<std::int64_t>(kMaxSamples) + WHISPER_SAMPLE_RATE * 30) / WHISPER_HOP_LENGTH);

// The largest released model: what a transcription may cost is measured by it.
constexpr ModelHeader kLargeV3{.n_vocab = 51866,
                               .n_audio_ctx = 1500,
                               .n_audio_state = 1280,
                               .n_audio_head = 20,
                               .n_audio_layer = 32,
                               .n_text_ctx = 448,
                               .n_text_state = 1280,
                               .n_text_head = 20,
                               .n_text_layer = 32,
                               .n_mels = 128,
                               .ftype = 1};

// ggml pads caches and attention to multiples of 256 positions.
constexpr double padded(std::int32_t positions) {
  return static_cast<double>((static_cast<std::int64_t>(positions) + 255) / 256 * 256);
}

// Bytes a transcription holds beside the weights, as whisper.cpp 1.9.1 sizes
// them when it creates a decoding state (compute buffers as ggml's allocator
// lays them out, rounded up).
constexpr double transcription_bytes(const ModelHeader& h) {
  const double s = h.n_audio_state, audio = h.n_audio_ctx, mels = h.n_mels;
  const double text = h.n_text_ctx, vocab = h.n_vocab;
  // F16 keys and values: self attention over the text and cross attention
  // over the audio in every decoder layer, and the encoder's padded copy.
  const double caches =
      2 * 2 * s *
      (h.n_text_layer * (padded(h.n_text_ctx) + padded(h.n_audio_ctx)) + padded(h.n_audio_ctx));
  // The logits of a whole text context, kept by the state and computed by the
  // decoder graph at its worst, beside its mask and activations.
  const double decoder = 2 * 4 * vocab * text + 6 * text * padded(h.n_text_ctx) + 24 * text * s;
  // The convolutions' spectrogram input, its F16 unfolding and activations;
  // the encoder's activations (its MLP is four widths wide); cross attention's keys and values.
  const double graphs = 20 * audio * mels + 22 * audio * s + 32 * audio * s + 4 * audio * s;
  // The spectrogram of a 30 s window, and the encoder's copy of its input.
  const double spectrogram = 4 * mels * (kWindowFrames + 2 * audio);
  return caches + decoder + graphs + spectrogram;
}

// Multiply-adds of one attention score with heads `head_width` wide. ggml's
// attention on a CPU takes about two per value of the head and a fixed part per
// score; a width that is not a multiple of 16 misses its vector kernels and
// takes about 64 per value (measured for widths 1 to 144).
constexpr double score_cost(std::int32_t head_width) {
  return head_width % 16 == 0 ? 2.0 * head_width + 256 : 64.0 * head_width + 512;
}

// What one multiply-add with weights of a type costs on a CPU, in F16
// multiply-adds: a matrix product of large-v3's width with weights of that
// type, timed over F16's on ggml's CPU back end on one thread, over the 1,500
// positions of an encoder window and over the one position of a decoded token
// (engine/bench/weight_type_bench.cpp; the figures in docs/benchmarks.md).
// Each is the larger of ggml's repacked and plain layouts, measured on x86-64
// with AVX-512: the types that repack depend on the CPU, and a Mac repacks
// others. BF16 is the exception: this CPU multiplies it natively and the
// Mac build's baseline (the M1) cannot, so it keeps the factors of a CPU
// without BF16 instructions (a Skylake Xeon, 2026-12-17). Types that ran
// faster than F16 are charged as F16, so no weight type makes a shape cheaper
// than it is in F16.
struct ProductCost {
  ggml_type type;
  double window;  // 1,500 positions
  double token;   // one position
};

constexpr ProductCost kMeasuredCosts[] = {
    {GGML_TYPE_F16, 1.00, 1.00},     {GGML_TYPE_BF16, 1.48, 1.37},
    {GGML_TYPE_Q4_0, 1.17, 1.14},    {GGML_TYPE_Q4_1, 1.26, 1.19},
    {GGML_TYPE_Q5_0, 1.31, 1.28},    {GGML_TYPE_Q5_1, 1.41, 1.37},
    {GGML_TYPE_Q8_0, 1.03, 1.00},    {GGML_TYPE_Q2_K, 0.72, 0.69},
    {GGML_TYPE_Q3_K, 1.13, 1.10},    {GGML_TYPE_Q4_K, 0.83, 0.80},
    {GGML_TYPE_Q5_K, 1.15, 1.13},    {GGML_TYPE_Q6_K, 0.83, 0.84},
    {GGML_TYPE_IQ2_XXS, 1.98, 1.85}, {GGML_TYPE_IQ2_XS, 1.97, 1.84},
    {GGML_TYPE_IQ3_XXS, 2.66, 2.50}, {GGML_TYPE_IQ1_S, 1.87, 1.79},
    {GGML_TYPE_IQ4_NL, 1.22, 1.22},  {GGML_TYPE_IQ3_S, 3.25, 3.07},
    {GGML_TYPE_IQ2_S, 1.86, 1.75},   {GGML_TYPE_IQ4_XS, 1.15, 1.13},
    {GGML_TYPE_IQ1_M, 1.80, 1.67},   {GGML_TYPE_MXFP4, 1.29, 1.17},
    {GGML_TYPE_NVFP4, 24.25, 22.57}, {GGML_TYPE_Q1_0, 0.94, 0.89},
};

// One cost for each weight type the model check accepts, and none for
// another: a type left out would be charged as F16 without a word, and of
// two entries for one type the last would win.
static_assert(std::ranges::all_of(kFileTypes, [](const FileType& f) {
  return std::ranges::count(kMeasuredCosts, f.weights, &ProductCost::type) ==
         (whisper_runs(f.weights) ? 1 : 0);
}));
static_assert(std::ranges::all_of(kMeasuredCosts, [](const ProductCost& c) {
  return std::ranges::any_of(
      kFileTypes, [&](const FileType& f) { return f.weights == c.type && whisper_runs(c.type); });
}));

// Every weight type's cost by its number; F16's for those the check refuses.
constexpr std::array<ProductCost, GGML_TYPE_COUNT> kProductCosts = [] {
  std::array<ProductCost, GGML_TYPE_COUNT> costs{};
  for (std::size_t type = 0; type < costs.size(); ++type) {
    costs[type] = {static_cast<ggml_type>(type), 1, 1};
  }
  for (const ProductCost& measured : kMeasuredCosts) {
    costs[measured.type] = {measured.type, std::max(1.0, measured.window),
                            std::max(1.0, measured.token)};
  }
  return costs;
}();

// Multiply-adds of the transcription of one 30 s window with weights that
// cost `weights`: the spectrogram, the encoder over the audio context, and
// decoding a whole text context of tokens (prompt and transcript) against it.
constexpr double window_multiply_adds(const ModelHeader& h, const ProductCost& weights) {
  const double s = h.n_audio_state, audio = h.n_audio_ctx, mels = h.n_mels;
  const double text = h.n_text_ctx, vocab = h.n_vocab;
  // The mel filter bank runs as plain loops, about 16 times slower per
  // multiply-add than ggml's matrix products.
  const double spectrogram = 16.0 * kWindowFrames * mels * kFftBins;
  // Two convolutions of width 3, over twice the audio context, then with stride 2.
  const double convolution = 2 * audio * 3 * mels * s + audio * 3 * s * s;
  // Per layer and position: four projections and an MLP of two, four widths
  // wide; every head scores every position against the padded context.
  const double encoder = h.n_audio_layer * (12 * audio * s * s * weights.window +
                                            h.n_audio_head * audio * padded(h.n_audio_ctx) *
                                                score_cost(h.n_audio_state / h.n_audio_head));
  // Each decoder layer's cross-attention keys and values of the audio.
  const double cross = h.n_text_layer * 2 * audio * s * s * weights.window;
  // Per token and layer: six projections, the MLP, attention over the text and
  // the audio; then the logits.
  const double token =
      h.n_text_layer * (14 * s * s * weights.token +
                        h.n_text_head * (padded(h.n_text_ctx) + padded(h.n_audio_ctx)) *
                            score_cost(h.n_text_state / h.n_text_head)) +
      vocab * s * weights.token;
  return spectrogram + convolution + encoder + cross + text * token;
}

constexpr double kWindowSeconds = WHISPER_CHUNK_SIZE;

// `value`, a whole number, with a comma between groups of three digits.
std::string grouped(double value) {
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", value);
  const std::string_view digits = buffer;
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// The margin as the refusals name it: "1.5 times large-v3's".
std::string times_large_v3() {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g times large-v3's", kCostMargin);
  return buffer;
}

}  // namespace

Result<void> check_cost(const ModelHeader& h, ggml_type weights) {
  for (const auto& [graph, layers] :
       {std::pair{kEncoderGraph, h.n_audio_layer}, std::pair{kDecoderGraph, h.n_text_layer}}) {
    const std::int64_t size = graph.fixed + graph.per_layer * layers;
    if (size > kGraphCapacity) {
      return fail(std::string("the ") + graph.name + " graph needs " +
                  grouped(static_cast<double>(size)) + " nodes and leaves; whisper.cpp holds " +
                  grouped(static_cast<double>(kGraphCapacity)));
    }
  }
  if (h.n_mels > kMostMelBands) {
    return fail(grouped(h.n_mels) + " mel bands; whisper.cpp counts the spectrogram of " +
                "the longest audio in an int, which holds " +
                grouped(static_cast<double>(kMostMelBands)));
  }
  // Figures round up and limits down, so a refusal never shows them equal.
  const double bytes = transcription_bytes(h);
  const double most_bytes = kCostMargin * transcription_bytes(kLargeV3);
  if (bytes > most_bytes) {
    return fail("a transcription needs " + grouped(std::ceil(bytes / 1e6)) +
                " MB of memory; at most " + grouped(std::floor(most_bytes / 1e6)) + " MB (" +
                times_large_v3() + ")");
  }
  const double work = window_multiply_adds(h, kProductCosts[weights]) / kWindowSeconds;
  const double most_work =
      kCostMargin * window_multiply_adds(kLargeV3, kProductCosts[GGML_TYPE_F16]) / kWindowSeconds;
  if (work > most_work) {
    return fail("a transcription needs " + grouped(std::ceil(work / 1e9)) +
                " billion multiply-adds per second of audio; at most " +
                grouped(std::floor(most_work / 1e9)) + " billion (" + times_large_v3() + ")");
  }
  return {};
}

}  // namespace zanrik
