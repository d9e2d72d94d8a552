// Test support: files that tests make for themselves, always under a fresh
// directory of their own inside ::testing::TempDir(), never in the working
// directory or the source tree.
//
// Thread-safety: a `ScratchDir` belongs to one thread; `write_pcm` shares no state.
#pragma once

#include <cstddef>
#include <string>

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

}  // namespace zanrik::testing
