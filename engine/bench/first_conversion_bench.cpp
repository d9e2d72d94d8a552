// The first conversion's cost as a host sees it: in a fresh engine, the first
// `hant-tw` (or `hans`) transcription minus the next one, both read from the
// replies' "ms". That covers building the converter from the embedded data
// and touching those pages for the first time, which a rebuild inside a warm
// process (script_bench.cpp) does not. Two transcriptions without conversion
// come first: whisper.cpp's own first run costs some tens of milliseconds
// more than later ones, and that is no part of the conversion.
//
// ZANRIK_BENCH_STT names another engine binary to measure the same way, for
// comparing builds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "process.hpp"

namespace zanrik {
namespace {

std::string engine_path() {
  const char* other = std::getenv("ZANRIK_BENCH_STT");
  return other != nullptr ? other : ZANRIK_STT;
}

// Two seconds of silence in a fresh temporary directory.
std::string silence_pcm() {
  char dir[] = "/tmp/zanrik-first-conversion-XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  const std::string path = std::string(dir) + "/silence.pcm";
  std::ofstream(path, std::ios::binary) << std::string(64000, '\0');
  return path;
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

void BM_FirstConversionThroughProtocol(benchmark::State& state, const char* script) {
  const std::string pcm = silence_pcm();
  const std::string model = std::string(ZANRIK_MODEL_DIR) + "/simplified.bin";
  const auto request = [&](const std::string& in_script) {
    return R"({"op":"transcribe","id":"x","pcm_path":")" + pcm +
           R"(","fit_audio_ctx":true,"script":")" + in_script + R"("})";
  };
  for (auto _ : state) {
    // One thread keeps the transcription's own time steadier on a shared machine.
    testing::Child engine = testing::spawn({engine_path(), "--model", model, "--threads", "1"});
    (void)testing::read_line(engine);  // ready
    const bool warm =
        transcribe_ms(engine, request("none")) && transcribe_ms(engine, request("none"));
    const std::optional<double> first = transcribe_ms(engine, request(script));
    const std::optional<double> second = transcribe_ms(engine, request(script));
    testing::close_stdin(engine);
    (void)testing::wait_exit(engine);
    if (!warm || !first || !second) {
      state.SkipWithError("the engine did not answer");
      break;
    }
    state.SetIterationTime((*first - *second) / 1e3);
  }
  std::remove(pcm.c_str());
}
BENCHMARK_CAPTURE(BM_FirstConversionThroughProtocol, hant_tw, "hant-tw")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_FirstConversionThroughProtocol, hans, "hans")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace zanrik
