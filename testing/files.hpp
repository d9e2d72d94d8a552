// Test support: files that tests make for themselves, always under a fresh
// directory of their own inside ::testing::TempDir(), never in the working
// directory or the source tree.
//
// Thread-safety: a `ScratchDir` belongs to one thread; the functions share no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zanrik::testing {

// A new empty directory under ::testing::TempDir(), removed with everything in
// it when this object goes.
struct ScratchDir {
  // `prefix` starts the directory's name; a unique suffix follows it.
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The path of `name` inside this directory.
  std::string file(const std::string& name) const;

  std::string path;
};

// What the samples of a generated PCM file hold.
enum class PcmPattern {
  Silence,  // every sample 0
  Noise,    // the same pseudo-random samples in -3000..2999 on every run
  Square,   // a 400 Hz square wave at 16 kHz, ±4096
};

// Writes `samples` 16-bit little-endian mono samples of `pattern` to `path`.
void write_pcm(const std::string& path, std::size_t samples, PcmPattern pattern);

// The frequency of tone k of the listening test model (make-test-model
// --listen), in Hz.
constexpr int tone_hz(int k) { return 400 + 480 * k; }

// Audio for the listening test model: `slots` has one character per 0.5 s
// slot, a digit k for tone k (a sine of amplitude 8192) or '-' for silence.
// Returns `count` samples at 16 kHz: a slot that the count cuts short is
// heard as far as it goes, and samples after the last slot are silent.
std::vector<std::int16_t> tone_samples(std::string_view slots, std::size_t count);

// The samples of a 0.5 s slot.
inline constexpr std::size_t kSlotSamples = 8000;

enum class ByteOrder { Little, Big };

// `samples` as PCM bytes, low byte first unless `order` says otherwise.
std::string pcm_bytes(const std::vector<std::int16_t>& samples,
                      ByteOrder order = ByteOrder::Little);

// Writes `bytes` to `path`, replacing it.
void write_bytes(const std::string& path, const std::string& bytes);

}  // namespace zanrik::testing
