// The first conversion's cost as a host sees it: a fresh engine's first
// transcription minus the median of its next three, read from the replies'
// "ms". With `hant-tw` or `hans` that covers building the converter from the
// embedded data in a process whose heap has not grown yet, which a rebuild
// inside a warm process (script_bench.cpp) does not. whisper.cpp's own first
// run is slower than later ones too: the `none` case measures that alone, so
// the conversion's share is the difference.
//
// On Linux the engine's resident memory is read around the first request too:
// "anon_kb" is what it allocated (heap, kept for its life), "file_kb" the
// pages of the binary it touched (clean, shared, reclaimable).
//
// ZANRIK_BENCH_STT names another engine binary to measure the same way, for
// comparing builds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "files.hpp"
#include "process.hpp"

namespace zanrik {
namespace {

std::string engine_path() {
  const char* other = std::getenv("ZANRIK_BENCH_STT");
  return other != nullptr ? other : ZANRIK_STT;
}

// Resident memory of the process `pid` in kB: anonymous and file-backed.
struct Resident {
  double anon_kb = 0, file_kb = 0;
};

std::optional<Resident> resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Resident found;
  int fields = 0;
  for (std::string line; std::getline(status, line);) {
    for (auto [name, kb] : {std::pair{"RssAnon:", &found.anon_kb}, {"RssFile:", &found.file_kb}}) {
      if (!line.starts_with(name)) continue;
      *kb = std::stod(line.substr(std::string_view(name).size()));
      ++fields;
    }
  }
  if (fields != 2) return std::nullopt;
  return found;
}

// The reply's "ms" for one transcription, or nothing when the engine failed.
std::optional<double> transcribe_ms(testing::Child& engine, const std::string& request) {
  testing::write_stdin(engine, request + "\n");
  const std::optional<std::string> line = testing::read_line(engine);
  if (!line) return std::nullopt;
  const nlohmann::json reply = nlohmann::json::parse(*line, nullptr, false);
  if (!reply.is_object() || !reply.value("ok", false)) return std::nullopt;
  return reply.at("ms").get<double>();
}

void BM_FirstTranscriptionThroughProtocol(benchmark::State& state, const char* script) {
  const testing::ScratchDir scratch("first-conversion-");
  const std::string pcm = scratch.file("silence-2s.pcm");
  testing::write_pcm(pcm, 32000, testing::PcmPattern::Silence);
  const std::string model = std::string(ZANRIK_MODEL_DIR) + "/simplified.bin";
  const std::string request = R"({"op":"transcribe","id":"x","pcm_path":")" + pcm +
                              R"(","fit_audio_ctx":true,"script":")" + script + R"("})";
  for (auto _ : state) {
    // One thread keeps the transcription's own time steadier on a shared machine.
    testing::Child engine = testing::spawn({engine_path(), "--model", model, "--threads", "1"});
    (void)testing::read_line(engine);  // ready
    std::array<double, 4> ms{};
    const std::optional<Resident> before = resident(engine.pid);
    std::optional<Resident> after_first;
    for (double& each : ms) {
      const std::optional<double> answered = transcribe_ms(engine, request);
      if (!answered) {
        state.SkipWithError("the engine did not answer");
        return;
      }
      each = *answered;
      if (&each == &ms[0]) after_first = resident(engine.pid);
    }
    if (before && after_first) {
      state.counters["anon_kb"] = after_first->anon_kb - before->anon_kb;
      state.counters["file_kb"] = after_first->file_kb - before->file_kb;
    }
    std::sort(ms.begin() + 1, ms.end());
    state.SetIterationTime((ms[0] - ms[2]) / 1e3);
  }
}
// Fifteen fresh engines for each script; the median is the figure to read.
const bool kRegistered = [] {
  for (const char* script : {"none", "hant-tw", "hans"}) {
    benchmark::RegisterBenchmark(
        ("BM_FirstTranscriptionThroughProtocol/" + std::string(script)).c_str(),
        BM_FirstTranscriptionThroughProtocol, script)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(15)
        ->ReportAggregatesOnly(true);
  }
  return true;
}();

}  // namespace
}  // namespace zanrik
