// How the listening model hears.
//
// Encoder. The model file carries whisper.cpp's mel filter bank, so band k is
// made of the three FFT bins around tone k and band 79 of none; after the log
// and whisper.cpp's clamp to 8 decades below the loudest value, a tone's band
// lies 2.0 above band 79 and silence 0.0, whatever the volume. conv1 turns
// band k minus band 79 into channel k, conv2 (stride 2, centre tap only: frame
// f reads mel frame 2f) into TONE(k), about 4 for a tone and 0 for silence. A
// tone's start or stop spreads over every band for one frame, where TONE(k)
// stays under 4 and the other tones near 0. The positional embedding marks
// frame f with SLOT(f/25), with EDGE on the first and last frame of a slot
// (the first one's FFT window reaches into the slot before), and with a large
// constant pair that holds every frame's layer-norm scale steady. The encoder
// block is zero.
//
// Decoder. One cross-attention head reads one slot: the previous token says
// which (a tone or silence token of slot c reads c + 1, timestamp <|c|> reads
// c, the task token reads 0), and the frame score (+40 for that slot, -40 for
// the others, -100 on an edge, +30 for a tone) picks the slot's inner frames
// and, among them, tone frames. What it reads becomes the next token's
// logits, built from parts the tokens share:
//   tone token T(c,k) = OUT_SLOT(c) + TONE(k)
//   silence token Z(c) = OUT_SLOT(c) + SILENT      (empty text)
//   timestamp <|c|>   = OUT_TS(c) + TIMESTAMP      (c in slot boundaries, 0.5 s)
//   end-of-text       = END
// Reading slot c adds 20 to OUT_SLOT(c) and OUT_TS(c), then 10 to TONE(k) and
// 8 to TIMESTAMP for a tone, or 5 to SILENT and 10 to TIMESTAMP for silence.
// The 8 leaves <|c|> a few percent beside T(c,k): enough for whisper.cpp's
// token timestamps to place T(c,k) from slot c's start (thold_ptsum 0.01),
// too little to win. The decoder's MLP adds the rules that follow from the
// previous token alone: after a silence token or the task token, 20 to
// TIMESTAMP; after slot 59's tokens, 60 to OUT_TS(60); after <|30.00|>, 60 to
// END. Together with whisper.cpp's own timestamp rules (a pair after text,
// text after a pair) greedy decoding gives
//   <|0.00|> T(0) T(1) <|1.00|><|1.00|> Z(2) <|1.50|><|1.50|> T(3) ...
// for tone, tone, silence, tone: one segment per run of tones, nothing for
// silence, 3 tokens per silent slot (60 slots fit whisper.cpp's 220 steps).
// After slot 59 comes <|30.00|> and end-of-text, and the next window starts
// 30 s on. Every id of a slot is its own, so no window looks repetitive.
//
// The embeddings are 1 in their parts; the attention and MLP write 5 to 60,
// so the previous token's own embedding barely shows in the logits. Rows of
// the query, key, value and MLP matrices read a feature minus an always-zero
// dimension, which cancels the layer norms' mean. The final layer norm scales
// only the output parts, about 1.6 logits per unit: apart from the timestamp
// beside a tone, every choice is won by at least 8 logits.

#include "listening_model.hpp"

#include <cmath>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace zanrik::test_models {
namespace {

constexpr int32_t kState = 144;
constexpr int32_t kWindowMs = 30000;
constexpr int32_t kSlots = kWindowMs / kListeningSlotMs;  // per window
constexpr int32_t kMsPerStep = 20;                        // an encoder frame, and a timestamp step
constexpr int32_t kFramesPerSlot = kListeningSlotMs / kMsPerStep;
constexpr int32_t kTimestampsPerSlot = kListeningSlotMs / kMsPerStep;
static_assert(kAudioContext * kMsPerStep == kWindowMs, "a window is the encoder's whole context");
constexpr int32_t kReferenceBand = kMels - 1;
constexpr int32_t kKernel = 3;  // the convolutions' width

// Encoder dimensions, one after the other.
constexpr int32_t kEncSlot = 0;  // + slot
constexpr int32_t kEncEdge = kEncSlot + kSlots;
constexpr int32_t kKeyTone = kEncEdge + 1;  // the key's dimension for "a tone is here"
constexpr int32_t kEncTone = kKeyTone + 1;  // + tone
constexpr int32_t kEncSteadyPlus = kEncTone + kListeningMaxTones;
constexpr int32_t kEncSteadyMinus = kEncSteadyPlus + 1;
constexpr int32_t kEncZero = kEncSteadyMinus + 1;
static_assert(kEncZero < kState);

// Decoder dimensions, one after the other.
constexpr int32_t kOutSlot = 0;                 // + slot 0..59
constexpr int32_t kOutTs = kOutSlot + kSlots;   // + boundary 0..60
constexpr int32_t kTone = kOutTs + kSlots + 1;  // + tone
constexpr int32_t kSilent = kTone + kListeningMaxTones;
constexpr int32_t kTimestamp = kSilent + 1;
constexpr int32_t kEnd = kTimestamp + 1;
constexpr int32_t kAfterSilence = kEnd + 1;        // flag of silence tokens and the task token
constexpr int32_t kReadFirst = kAfterSilence + 1;  // the task token reads slot 0
constexpr int32_t kLastSlot = kReadFirst + 1;      // flag of slot 59's tokens
constexpr int32_t kWindowEnd = kLastSlot + 1;      // flag of <|30.00|>
constexpr int32_t kDecSteadyPlus = kWindowEnd + 1;
constexpr int32_t kDecSteadyMinus = kDecSteadyPlus + 1;
constexpr int32_t kDecZero = kDecSteadyMinus + 1;
static_assert(kDecZero < kState);

constexpr float kEncSteady = 40.0f;
constexpr float kDecSteady = 200.0f;

// Frame scores (before softmax): the slot read +40, others -40, tone +30, edge -100.
constexpr float kReadSlot = 40.0f;
constexpr float kOtherSlot = 40.0f;
constexpr float kToneScore = 30.0f;
constexpr float kEdgeScore = 100.0f;
// What a read adds to the residual, and the MLP's rules.
constexpr float kSlotValue = 20.0f;
constexpr float kToneValue = 10.0f;
constexpr float kSilentValue = 5.0f;
constexpr float kSilentTimestampValue = 10.0f;
constexpr float kToneTimestampValue = 8.0f;
constexpr float kAfterSilenceTimestamp = 20.0f;
constexpr float kForced = 60.0f;
constexpr float kLogitsPerUnit = 1.6f;
// conv outputs: about 4 for a tone.
constexpr float kToneLevel = 4.0f;

// The layer-norm scale of a vector of n values ±m with everything else small.
float steady_scale(float m) { return std::sqrt(2.0f * m * m / static_cast<float>(kState)); }

int32_t tone_id(int32_t slot, int32_t tone, int32_t tones) {
  return kFirstScriptId + slot * tones + tone;
}
int32_t silence_id(int32_t slot, int32_t tones) { return kFirstScriptId + kSlots * tones + slot; }
int32_t timestamp_id(int32_t boundary) { return kFirstTimestamp + boundary * kTimestampsPerSlot; }

// A d-by-d (or d-by-4d) matrix row `row` that reads `feature` minus the zero dimension.
void read_feature(Tensor& matrix, int64_t row, int32_t feature, int32_t zero, float weight) {
  const int64_t in = matrix.shape[0];
  matrix.values[feature + in * row] += weight;
  matrix.values[zero + in * row] -= weight;
}

void build_encoder(std::vector<Tensor>& tensors, int32_t tones) {
  Tensor& conv1 = tensor_named(tensors, "encoder.conv1.weight");
  Tensor& conv1_bias = tensor_named(tensors, "encoder.conv1.bias");
  Tensor& conv2 = tensor_named(tensors, "encoder.conv2.weight");
  Tensor& conv2_bias = tensor_named(tensors, "encoder.conv2.bias");
  constexpr int64_t kCentre = 1;
  for (int32_t k = 0; k < tones; ++k) {
    // Channel k: GELU(4 (band k - band 79) - 4), about 4 for a tone.
    conv1.values[kCentre + kKernel * (k + int64_t{kMels} * k)] = 4.0f;
    conv1.values[kCentre + kKernel * (kReferenceBand + int64_t{kMels} * k)] = -4.0f;
    conv1_bias.values[k] = -4.0f;
    // TONE(k): GELU(2 channel - 4), about 4 for a tone, under 4 where a tone starts or stops.
    conv2.values[kCentre + kKernel * (k + int64_t{kState} * (kEncTone + k))] = 2.0f;
    conv2_bias.values[kEncTone + k] = -kToneLevel;
  }

  Tensor& position = tensor_named(tensors, "encoder.positional_embedding");
  for (int64_t frame = 0; frame < kAudioContext; ++frame) {
    const int64_t row = kState * frame;
    const int64_t in_slot = frame % kFramesPerSlot;
    position.values[row + kEncSlot + frame / kFramesPerSlot] = 1.0f;
    if (in_slot == 0 || in_slot == kFramesPerSlot - 1) position.values[row + kEncEdge] = 1.0f;
    position.values[row + kEncSteadyPlus] = kEncSteady;
    position.values[row + kEncSteadyMinus] = -kEncSteady;
  }
}

void build_embeddings(std::vector<Tensor>& tensors, int32_t tones) {
  Tensor& embedding = tensor_named(tensors, "decoder.token_embedding.weight");
  const auto set = [&](int32_t id, int32_t dim) {
    embedding.values[dim + int64_t{kState} * id] = 1;
  };
  for (int32_t slot = 0; slot < kSlots; ++slot) {
    for (int32_t k = 0; k < tones; ++k) {
      set(tone_id(slot, k, tones), kOutSlot + slot);
      set(tone_id(slot, k, tones), kTone + k);
      if (slot == kSlots - 1) set(tone_id(slot, k, tones), kLastSlot);
    }
    set(silence_id(slot, tones), kOutSlot + slot);
    set(silence_id(slot, tones), kSilent);
    set(silence_id(slot, tones), kAfterSilence);
    if (slot == kSlots - 1) set(silence_id(slot, tones), kLastSlot);
  }
  for (int32_t boundary = 0; boundary <= kSlots; ++boundary) {
    set(timestamp_id(boundary), kOutTs + boundary);
    set(timestamp_id(boundary), kTimestamp);
  }
  set(timestamp_id(kSlots), kWindowEnd);
  set(kEndOfText, kEnd);
  set(kTranscribe, kAfterSilence);
  set(kTranscribe, kReadFirst);

  Tensor& position = tensor_named(tensors, "decoder.positional_embedding");
  for (int64_t pos = 0; pos < kTextContext; ++pos) {
    position.values[kState * pos + kDecSteadyPlus] = kDecSteady;
    position.values[kState * pos + kDecSteadyMinus] = -kDecSteady;
  }
}

void build_cross_attention(std::vector<Tensor>& tensors, int32_t tones) {
  const std::string prefix = "decoder.blocks.0.cross_attn";
  Tensor& query = tensor_named(tensors, prefix + ".query.weight");
  Tensor& query_bias = tensor_named(tensors, prefix + ".query.bias");
  Tensor& key = tensor_named(tensors, prefix + ".key.weight");
  Tensor& value = tensor_named(tensors, prefix + ".value.weight");
  Tensor& value_bias = tensor_named(tensors, prefix + ".value.bias");
  Tensor& out = tensor_named(tensors, prefix + ".out.weight");

  // Keys are the encoder's features at their own size: slot 1, edge 1, and the
  // sum of the tones, about 4 for a tone (a tone's start or stop spreads over
  // every band, so the tone channels are summed rather than a band of their own).
  const float encoder_scale = steady_scale(kEncSteady);
  read_feature(key, kEncEdge, kEncEdge, kEncZero, encoder_scale);
  for (int32_t k = 0; k < tones; ++k) {
    read_feature(key, kKeyTone, kEncTone + k, kEncZero, encoder_scale);
  }
  for (int32_t slot = 0; slot < kSlots; ++slot) {
    read_feature(key, kEncSlot + slot, kEncSlot + slot, kEncZero, encoder_scale);
  }

  // whisper.cpp divides scores by sqrt(state) for one head.
  const float score = std::sqrt(static_cast<float>(kState));
  const float pick = score * (kReadSlot + kOtherSlot) * steady_scale(kDecSteady);
  for (int32_t slot = 0; slot < kSlots; ++slot) {
    query_bias.values[kEncSlot + slot] = -score * kOtherSlot;
    read_feature(query, kEncSlot + slot, kOutTs + slot, kDecZero, pick);
    if (slot > 0) read_feature(query, kEncSlot + slot, kOutSlot + slot - 1, kDecZero, pick);
  }
  read_feature(query, kEncSlot, kReadFirst, kDecZero, pick);
  query_bias.values[kKeyTone] = score * kToneScore / kToneLevel;
  query_bias.values[kEncEdge] = -score * kEdgeScore;

  // Values in the decoder's own dimensions; the output projection passes them on.
  for (int32_t slot = 0; slot < kSlots; ++slot) {
    read_feature(value, kOutSlot + slot, kEncSlot + slot, kEncZero, kSlotValue * encoder_scale);
    read_feature(value, kOutTs + slot, kEncSlot + slot, kEncZero, kSlotValue * encoder_scale);
  }
  for (int32_t k = 0; k < tones; ++k) {
    read_feature(value, kTone + k, kEncTone + k, kEncZero, kToneValue * encoder_scale / kToneLevel);
  }
  value_bias.values[kSilent] = kSilentValue;
  value_bias.values[kTimestamp] = kSilentTimestampValue;
  for (int32_t k = 0; k < tones; ++k) {
    read_feature(value, kSilent, kEncTone + k, kEncZero,
                 -kSilentValue * encoder_scale / kToneLevel);
    read_feature(value, kTimestamp, kEncTone + k, kEncZero,
                 (kToneTimestampValue - kSilentTimestampValue) * encoder_scale / kToneLevel);
  }
  for (int32_t dim = kOutSlot; dim <= kTimestamp; ++dim)
    out.values[dim + int64_t{kState} * dim] = 1;
}

void build_rules(std::vector<Tensor>& tensors) {
  Tensor& up = tensor_named(tensors, "decoder.blocks.0.mlp.0.weight");
  Tensor& up_bias = tensor_named(tensors, "decoder.blocks.0.mlp.0.bias");
  Tensor& down = tensor_named(tensors, "decoder.blocks.0.mlp.2.weight");
  // Unit u fires (about 4) when the previous token carries `flag`, and adds `amount` to `target`.
  const struct {
    int32_t flag;
    int32_t target;
    float amount;
  } rules[] = {
      {kAfterSilence, kTimestamp, kAfterSilenceTimestamp},
      {kLastSlot, kOutTs + kSlots, kForced},
      {kWindowEnd, kEnd, kForced},
  };
  const int64_t hidden = 4 * int64_t{kState};
  int64_t unit = 0;
  for (const auto& rule : rules) {
    read_feature(up, unit, rule.flag, kDecZero, 2.0f * kToneLevel * steady_scale(kDecSteady));
    up_bias.values[unit] = -kToneLevel;
    down.values[unit + hidden * rule.target] = rule.amount / kToneLevel;
    ++unit;
  }

  // Logits come from the output parts only, about kLogitsPerUnit per unit.
  Tensor& final_norm = tensor_named(tensors, "decoder.ln.weight");
  final_norm.fill = 0.0f;
  for (int32_t dim = kOutSlot; dim <= kEnd; ++dim) {
    final_norm.values[dim] = kLogitsPerUnit * steady_scale(kDecSteady);
  }
}

std::vector<float> mel_filters(int32_t tones) {
  std::vector<float> filters(static_cast<size_t>(kMels) * kFftBins, 0.0f);
  constexpr int32_t kHzPerBin = 16000 / 400;
  for (int32_t k = 0; k < tones; ++k) {
    const int32_t bin = tone_hz(k) / kHzPerBin;
    for (int32_t b = bin - 1; b <= bin + 1; ++b) filters[static_cast<size_t>(k * kFftBins + b)] = 1;
  }
  return filters;
}

}  // namespace

ModelShape listening_shape() { return ModelShape{kState, 1, 1, 1}; }

std::expected<ModelContents, std::string> listening_model(
    const std::vector<std::string>& tone_texts) {
  // Each tone has dimensions of its own, kListeningMaxTones of them.
  if (tone_texts.empty() || tone_texts.size() > static_cast<size_t>(kListeningMaxTones)) {
    return std::unexpected("a listening model hears 1 to " + std::to_string(kListeningMaxTones) +
                           " tones, not " + std::to_string(tone_texts.size()));
  }
  const auto tones = static_cast<int32_t>(tone_texts.size());
  ModelContents model;
  model.mel_filters = mel_filters(tones);
  model.texts.resize(static_cast<size_t>(kSlots * tones + kSlots));
  for (int32_t slot = 0; slot < kSlots; ++slot) {
    for (int32_t k = 0; k < tones; ++k) {
      model.texts[static_cast<size_t>(tone_id(slot, k, tones) - kFirstScriptId)] =
          tone_texts[static_cast<size_t>(k)];
    }
  }
  model.tensors = zero_tensors(listening_shape());
  build_encoder(model.tensors, tones);
  build_embeddings(model.tensors, tones);
  build_cross_attention(model.tensors, tones);
  build_rules(model.tensors);
  return model;
}

}  // namespace zanrik::test_models
