#include <algorithm>
#include <cstdint>

#include <whisper.h>

#include "stt.hpp"

namespace zanrik {
namespace {

constexpr std::size_t kSampleRate = WHISPER_SAMPLE_RATE;
// A mel frame every hop, halved by the encoder's strided second convolution.
constexpr std::size_t kEncoderFramesPerSecond = WHISPER_SAMPLE_RATE / WHISPER_HOP_LENGTH / 2;
// whisper.cpp accepts any context up to the model's own; these two values are
// the engine's choice, not the library's. A fitted context never drops below
// 352 frames (7.04 s), so a short clip is decoded with 384 frames rather than
// 55: the models, trained on 30 s windows, grow unreliable on much shorter
// contexts. The 32-frame (0.64 s) margin keeps the last sounds off the edge of
// the context.
constexpr std::size_t kSmallestFittedFrames = 352;
constexpr std::size_t kFrameMargin = 32;

}  // namespace

void decode_s16le(std::span<const std::byte> bytes, std::vector<float>& samples) {
  const std::size_t first = samples.size();
  samples.resize(first + bytes.size() / 2);
  for (std::size_t i = first; i < samples.size(); ++i) {
    const std::size_t at = 2 * (i - first);
    const auto low = static_cast<std::uint16_t>(bytes[at]);
    const auto high = static_cast<std::uint16_t>(bytes[at + 1]);
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    samples[i] = static_cast<float>(value) * (1.0f / 32768.0f);
  }
}

int audio_ctx_for(std::size_t count, int model_ctx) {
  const std::size_t scaled = count * kEncoderFramesPerSecond;
  const std::size_t frames = scaled / kSampleRate + (scaled % kSampleRate != 0 ? 1 : 0);
  const std::size_t wanted = std::max(frames, kSmallestFittedFrames) + kFrameMargin;
  return static_cast<int>(std::min(wanted, static_cast<std::size_t>(std::max(model_ctx, 0))));
}

}  // namespace zanrik
