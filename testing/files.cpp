#include "files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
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
      return static_cast<std::int16_t>(static_cast<int>((noise_state >> 16) % 6000) - 3000);
    case PcmPattern::Square:
      return (i / 20 % 2) ? 4096 : -4096;
  }
  return 0;
}

}  // namespace

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string pattern = ::testing::TempDir() + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + " failed");
  path = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string ScratchDir::file(const std::string& name) const { return path + "/" + name; }

void write_pcm(const std::string& path, std::size_t samples, PcmPattern pattern) {
  std::string bytes(samples * 2, '\0');
  std::uint32_t noise_state = 7;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto value = static_cast<std::uint16_t>(sample_at(pattern, i, noise_state));
    bytes[2 * i] = static_cast<char>(value & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(value >> 8);
  }
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace zanrik::testing
