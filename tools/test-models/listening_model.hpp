// The listening model: a whisper.cpp model whose greedy transcript is a fixed
// function of the audio, so end-to-end tests can tell what the engine handed
// to whisper.cpp. It is a deterministic stand-in for a speech model, not
// speech recognition.
//
// The audio is read in slots of 0.5 s, 60 to a 30 s window. A slot holds
// silence or one of up to eight tones, tone k at tone_hz(k). Greedy decoding
// of a window gives, slot after slot,
//   - a tone: the text of that tone, one token per slot; consecutive tones
//     make one segment, which starts and ends on slot boundaries;
//   - silence: a token with empty text between two timestamps, so nothing.
// The weights and why they work are described in listening_model.cpp.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "model_file.hpp"

namespace zanrik::test_models {

inline constexpr int32_t kListeningMaxTones = 8;
inline constexpr int32_t kListeningSlotMs = 500;

// The frequency of tone k, on a bin of whisper.cpp's 400-point FFT (40 Hz apart).
constexpr int32_t tone_hz(int32_t k) { return 400 + 480 * k; }

// The listening model's shape: state 144, one head, one encoder and one decoder layer.
ModelShape listening_shape();

// The filters, texts and tensors of a listening model whose tone k reads as
// tone_texts[k], or why not: it takes 1 to kListeningMaxTones texts.
std::expected<ModelContents, std::string> listening_model(
    const std::vector<std::string>& tone_texts);

}  // namespace zanrik::test_models
