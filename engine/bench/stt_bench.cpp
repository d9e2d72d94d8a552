// Transcription cost against its floor, whisper.cpp called directly with the
// same parameters on the same samples, on models of real tiny and base size.
#include <benchmark/benchmark.h>
#include <whisper.h>

#include <map>
#include <string>

#include "stt.hpp"

namespace zanrik {
namespace {

constexpr std::size_t kRate = WHISPER_SAMPLE_RATE;

const Transcriber& bench_model(const std::string& name) {
  static std::map<std::string, Transcriber> loaded;
  auto found = loaded.find(name);
  if (found == loaded.end()) {
    Result<Transcriber> transcriber =
        Transcriber::load(std::string(ZANRIK_MODEL_DIR) + "/bench-" + name + ".bin", std::nullopt);
    if (!transcriber) throw std::runtime_error(render(transcriber.error()));
    found = loaded.emplace(name, std::move(*transcriber)).first;
  }
  return found->second;
}

std::vector<float> tone(std::size_t seconds) {
  std::vector<float> samples(seconds * kRate);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i / 20 % 2 ? 0.1f : -0.1f);
  return samples;
}

const std::function<bool()> kNever = [] { return false; };

TranscriptionOptions split_english(bool fit) {
  return {.language = "en", .initial_prompt = "", .split_segments = true, .fit_audio_ctx = fit};
}

void BM_SttTranscribeSegments(benchmark::State& state, const std::string& name, bool fit) {
  const Transcriber& transcriber = bench_model(name);
  const std::vector<float> samples = tone(static_cast<std::size_t>(state.range(0)));
  const TranscriptionOptions options = split_english(fit);
  for (auto _ : state) {
    auto segments = transcriber.transcribe_segments(samples, options, kNever);
    if (!segments) state.SkipWithError(render(segments.error()).c_str());
    benchmark::DoNotOptimize(segments);
  }
}

// The same work with nothing of the engine's around it: a fresh state, the
// engine's own parameter record, the call, and the segments read back.
void BM_SttWhisperFloor(benchmark::State& state, const std::string& name, bool fit) {
  const Transcriber& transcriber = bench_model(name);
  const std::vector<float> samples = tone(static_cast<std::size_t>(state.range(0)));
  const TranscriptionOptions options = split_english(fit);
  for (auto _ : state) {
    whisper_state* ws = whisper_init_state(transcriber.context.get());
    const whisper_full_params params =
        decoding_params(transcriber, options, samples.size(), kNever);
    if (whisper_full_with_state(transcriber.context.get(), ws, params, samples.data(),
                                static_cast<int>(samples.size())) != 0) {
      state.SkipWithError("whisper_full_with_state failed");
    }
    for (int i = 0; i < whisper_full_n_segments_from_state(ws); ++i) {
      for (int k = 0; k < whisper_full_n_tokens_from_state(ws, i); ++k) {
        benchmark::DoNotOptimize(whisper_full_get_token_data_from_state(ws, i, k));
        benchmark::DoNotOptimize(
            whisper_full_get_token_text_from_state(transcriber.context.get(), ws, i, k));
      }
    }
    whisper_free_state(ws);
  }
}

// The engine's own work on a result: splitting, bracket removal and joining of
// 30 s of speech (about 120 tokens), without whisper.cpp.
void BM_SttSplitAndJoin(benchmark::State& state) {
  const char* words[] = {" the",  " quick", " brown", " fox", " jumps",
                         " over", " a",     " dog",   ",",    "."};
  std::vector<Token> tokens;
  for (int i = 0; i < 120; ++i) tokens.push_back({25 * i, words[i % 10]});
  for (auto _ : state) {
    const std::vector<Segment> pieces = split_segment(0, 3000, tokens);
    benchmark::DoNotOptimize(join_segments(pieces));
  }
}

void BM_SttDecodeS16le(benchmark::State& state) {
  const std::vector<std::byte> pcm(10 * kRate * 2, std::byte{0x12});
  for (auto _ : state) {
    std::vector<float> samples;
    decode_s16le(pcm, samples);
    benchmark::DoNotOptimize(samples);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pcm.size()));
}

BENCHMARK(BM_SttSplitAndJoin)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SttDecodeS16le)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SttWhisperFloor, tiny, "tiny", false)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SttTranscribeSegments, tiny, "tiny", false)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SttWhisperFloor, base, "base", false)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SttTranscribeSegments, base, "base", false)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SttWhisperFloor, tiny_2s_full_ctx, "tiny", false)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SttWhisperFloor, tiny_2s_fitted, "tiny", true)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SttTranscribeSegments, tiny_2s_full_ctx, "tiny", false)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SttTranscribeSegments, tiny_2s_fitted, "tiny", true)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SttTranscribeSegments, base_2s_full_ctx, "base", false)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SttTranscribeSegments, base_2s_fitted, "base", true)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zanrik
