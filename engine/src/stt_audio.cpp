#include <algorithm>
#include <cstdint>

#include "stt.hpp"

namespace zanrik {
namespace {

constexpr std::size_t kSampleRate = 16000;
constexpr std::size_t kEncoderFramesPerSecond = 50;
constexpr std::size_t kSmallestFittedFrames = 352;
constexpr std::size_t kFrameMargin = 32;

}  // namespace

std::vector<float> decode_s16le(std::span<const std::byte> bytes) {
  std::vector<float> samples;
  samples.reserve(bytes.size() / 2);
  append_s16le(bytes, samples);
  return samples;
}

void append_s16le(std::span<const std::byte> bytes, std::vector<float>& samples) {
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
