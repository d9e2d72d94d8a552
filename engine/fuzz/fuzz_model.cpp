// libFuzzer entry: one model file through what a host's engine runs. The walk
// the engine makes before whisper.cpp sees the file; then, for a file the walk
// accepts, whisper.cpp's load with the engine's parameters and a transcription
// as a host asks for one by default. Each must succeed: an accepted file that
// fails to load, fails or crashes its first transcription is a finding.
#include <whisper.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "stt.hpp"
#include "stt_model_check.hpp"

namespace {

using namespace zanrik;

void require(bool condition) {
  if (!condition) std::abort();
}

// The engine reads through stdio, whose end-of-file shows after a short read.
struct MemoryFile {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool ended = false;
};

std::size_t read_memory(void* context, void* output, std::size_t size) {
  auto& file = *static_cast<MemoryFile*>(context);
  const std::size_t got = std::min(size, file.size - file.at);
  std::memcpy(output, file.data + file.at, got);
  std::memset(static_cast<char*>(output) + got, 0, size - got);
  file.at += got;
  if (got < size) file.ended = true;
  return size;
}

bool memory_at_end(void* context) { return static_cast<MemoryFile*>(context)->ended; }

void keep_open(void*) {}

void quiet(ggml_log_level, const char*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool silenced = (whisper_log_set(quiet, nullptr), true);
  (void)silenced;
  const ModelSource source{.size = size,
                           .read = [&](std::uint64_t offset, std::span<std::byte> out) {
                             if (offset > size || out.size() > size - offset) return false;
                             std::memcpy(out.data(), data + offset, out.size());
                             return true;
                           }};
  const Result<CheckedBytes> checked = check_model(source);
  if (!checked) return 0;
  // What was checked is what whisper.cpp reads; a run past the end would be a mistake of the check.
  require(checked->size == size);
  for (std::size_t r = 0, from = 0; r < checked->offsets.size(); from += checked->lengths[r++]) {
    require(checked->offsets[r] + checked->lengths[r] <= size);
    require(std::memcmp(data + checked->offsets[r], checked->bytes.data() + from,
                        checked->lengths[r]) == 0);
  }
  MemoryFile file{.data = data, .size = size};
  whisper_model_loader loader{
      .context = &file, .read = read_memory, .eof = memory_at_end, .close = keep_open};
  whisper_context* context = whisper_init_with_params_no_state(&loader, context_params());
  require(context != nullptr);
  const Transcriber transcriber{.context = std::shared_ptr<whisper_context>(context, whisper_free)};
  // A request's defaults, with segments and the encoder fitted to the clip's length.
  const TranscriptionOptions options{.language = "zh",
                                     .initial_prompt = "以下是繁體中文語音記錄。",
                                     .split_segments = true,
                                     .fit_audio_ctx = true};
  const std::vector<float> silence(kMinSamples, 0.0f);
  const std::function<bool()> never = [] { return false; };
  require(transcriber.transcribe_segments(silence, options, never).has_value());
  return 0;
}
