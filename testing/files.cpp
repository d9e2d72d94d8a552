/*
 * Makes scratch directories and the audio files that tests feed in. Samples are built in memory as
 * 16-bit integers, turned into bytes in a chosen order, then written out in one go. The sample
 * generators share no state, so equal arguments give equal audio.
 */
#include "files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <system_error>

namespace zanrik::testing {
namespace {

std::int16_t sample_at(PcmPattern pattern, std::size_t i, std::uint32_t& noise_state) {
  switch (pattern) {
    case PcmPattern::Silence:
      return 0;
    case PcmPattern::Noise:
      noise_state = noise_state * 1664525u + 1013904223u;
      // The cast to int comes before the subtraction, which in unsigned arithmetic would wrap
      // instead of going below zero.
      return static_cast<std::int16_t>(static_cast<int>((noise_state >> 16) % 6000) - 3000);
    case PcmPattern::Square:
      return (i / 20 % 2) ? 4096 : -4096;
  }
  return 0;
}

}  // namespace

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string pattern = ::testing::TempDir() + prefix + "XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + " failed");
  path = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path, ignored);
}

std::string ScratchDir::file(const std::string& name) const { return path + "/" + name; }

void write_pcm(const std::string& path, std::size_t samples, PcmPattern pattern) {
  std::vector<std::int16_t> values(samples);
  std::uint32_t noise_state = 7;
  for (std::size_t i = 0; i < samples; ++i) values[i] = sample_at(pattern, i, noise_state);
  write_bytes(path, pcm_bytes(values));
}

std::vector<std::int16_t> tone_samples(std::string_view slots, std::size_t count) {
  std::vector<std::int16_t> samples(count, 0);
  for (std::size_t i = 0; i < count && i / kSlotSamples < slots.size(); ++i) {
    const char slot = slots[i / kSlotSamples];
    if (slot < '0' || slot > '9') continue;
    // `i` counts from the start of the audio, yet each slot starts at phase zero: tone 1 at 880 Hz
    // makes 440 whole cycles in 8000 samples.
    const double phase = 2.0 * std::numbers::pi * tone_hz(slot - '0') * static_cast<double>(i);
    samples[i] = static_cast<std::int16_t>(std::lround(8192.0 * std::sin(phase / 16000.0)));
  }
  return samples;
}

std::string pcm_bytes(const std::vector<std::int16_t>& samples, ByteOrder order) {
  std::string bytes(samples.size() * 2, '\0');
  const std::size_t low = order == ByteOrder::Little ? 0 : 1;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i + low] = static_cast<char>(value & 0xFF);
    // For 0x1234 in big order `low` is 1, giving bytes 12 34.
    bytes[2 * i + 1 - low] = static_cast<char>(value >> 8);
  }
  return bytes;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Flushing first brings out write errors that the destructor would swallow; a failed open also
  // ends here.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace zanrik::testing
