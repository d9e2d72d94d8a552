// Script conversion: building a direction's converter from the embedded data
// (what the first conversion in that direction pays), conversion throughput,
// and for comparison the same with the pinned OpenCC's own loader and
// converter in this process, and its command-line tool on the same text.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <Config.hpp>
#include <Converter.hpp>
#include <Exception.hpp>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "script.hpp"
#include "script_opencc.hpp"

extern char** environ;

namespace zanrik {
namespace {

// Dictated-sounding text: news, everyday talk and work, one paragraph a line.
const char* const kParagraphs[] = {
    "国务院新闻办公室今天上午举行新闻发布会，介绍今年一季度国民经济运行情况。"
    "初步核算，一季度国内生产总值同比增长百分之五点三，比上个季度环比增长一点六个百分点。"
    "发言人表示，下一阶段将继续扩大内需，稳定就业，推动高质量发展。",
    "明天上午九点我们在三楼会议室开会，讨论新版本软件的发布计划。"
    "请大家提前准备好各自负责模块的测试报告，特别是网络连接和数据库迁移的部分。"
    "如果有问题，会后可以单独找我聊。",
    "台风预计今晚在台湾东部沿海登陆，气象台已经发布了红色预警。"
    "台北市政府提醒市民减少外出，注意防范强降雨和大风带来的影响。"
    "部分航班和高铁班次已经取消，请旅客留意最新通知。",
    "她的头发很长，每天早上都要花半个小时梳理。"
    "后来她干脆剪成了短发，觉得干净利落，洗完很快就干了。"
    "周末我们一起去吃了牛肉面，然后在公园里散步聊天。",
    "这款手机的电池续航比上一代提升了百分之二十，充电速度也更快。"
    "不过屏幕在阳光下还是有点反光，系统更新以后偶尔会出现卡顿。"
    "总体来说，性价比还是不错的，适合大多数用户。",
    "医生说这种药每天吃两次，饭后服用，连续吃一个星期。"
    "如果出现头晕或者皮肤过敏，要马上停药并且回医院复查。"
    "平时注意多喝水，早点睡觉，不要熬夜。",
    "我们公司正在招聘后端开发工程师，要求熟悉分布式系统和云计算平台。"
    "有大型互联网项目经验的优先，薪资面议，可以远程办公。"
    "有兴趣的朋友可以把简历发到人事部的邮箱。",
    "今天的天气不错，我打算下午去超市买点水果和蔬菜，晚上自己做饭。"
    "冰箱里还有两个鸡蛋和一些面条，再买点青菜就够了。"
    "对了，别忘了给妈妈打个电话，问问她最近身体怎么样。",
};

constexpr std::size_t kCorpusBytes = 1 << 20;

const std::string& simplified_corpus() {
  static const std::string corpus = [] {
    std::string text;
    while (text.size() < kCorpusBytes) {
      for (const char* paragraph : kParagraphs) text += std::string(paragraph) + '\n';
    }
    return text;
  }();
  return corpus;
}

const std::string& traditional_corpus() {
  static const std::string corpus = convert(Script::HantTw, simplified_corpus()).value();
  return corpus;
}

const std::string& corpus_for(Script script) {
  return script == Script::Hans ? traditional_corpus() : simplified_corpus();
}

// Heap bytes in use, where the C library tells (glibc).
std::optional<double> heap_in_use() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
#else
  return std::nullopt;
#endif
}

void BM_ScriptBuildConverter(benchmark::State& state, const char* config_name) {
  for (auto _ : state) {
    const Result<OpenccConverter> converter = build_embedded_converter(config_name);
    if (!converter) state.SkipWithError(render(converter.error()).c_str());
    benchmark::DoNotOptimize(converter);
  }
  state.SetLabel("fresh converter");
  // What a built converter keeps on the heap.
  const std::optional<double> before = heap_in_use();
  const Result<OpenccConverter> kept = build_embedded_converter(config_name);
  const std::optional<double> after = heap_in_use();
  if (before && after) state.counters["heap_kb"] = (*after - *before) / 1024;
}
BENCHMARK_CAPTURE(BM_ScriptBuildConverter, s2tw, "s2tw.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScriptBuildConverter, tw2s, "tw2s.json")->Unit(benchmark::kMillisecond);

void BM_ScriptConvert(benchmark::State& state, Script script) {
  const std::string& text = corpus_for(script);
  (void)convert(script, "");  // the converter is built outside the timed loop
  for (auto _ : state) benchmark::DoNotOptimize(convert(script, text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_ScriptConvert, hant_tw, Script::HantTw)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScriptConvert, hans, Script::Hans)->Unit(benchmark::kMillisecond);

// OpenCC's converter for the configuration `config` of the directory the
// engine's built-in data comes from, or nullptr when OpenCC throws; its
// loader builds each dictionary's whole lexicon.
opencc::ConverterPtr opencc_converter(const char* config) {
  try {
    return opencc::Config().NewFromFile(std::string(ZANRIK_OPENCC_DATA_DIR) + "/" + config);
  } catch (const opencc::Exception&) {
    return nullptr;
  }
}

void BM_OpenccBuildConverter(benchmark::State& state, const char* config) {
  for (auto _ : state) {
    const opencc::ConverterPtr converter = opencc_converter(config);
    if (!converter) state.SkipWithError("OpenCC cannot load its configuration");
    benchmark::DoNotOptimize(converter);
  }
  state.SetLabel("OpenCC's loader");
}
BENCHMARK_CAPTURE(BM_OpenccBuildConverter, s2tw, "s2tw.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenccBuildConverter, tw2s, "tw2s.json")->Unit(benchmark::kMillisecond);

void BM_OpenccConvert(benchmark::State& state, Script script) {
  const std::string& text = corpus_for(script);
  const opencc::ConverterPtr converter =
      opencc_converter(script == Script::Hans ? "tw2s.json" : "s2tw.json");
  if (!converter) {
    state.SkipWithError("OpenCC cannot load its configuration");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(converter->Convert(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_OpenccConvert, s2tw, Script::HantTw)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenccConvert, tw2s, Script::Hans)->Unit(benchmark::kMillisecond);

// A file that exists while the benchmarks run.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& contents) {
    char name[] = "/tmp/zanrik-script-bench-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path = name;
    std::ofstream(path, std::ios::binary) << contents;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

// Runs the pinned OpenCC's `opencc -c config -i input -o /dev/null` with the
// configuration built into the engine; its processor time in seconds, or
// nothing when it cannot run or fails.
std::optional<double> run_opencc_cli(const std::string& config, const std::string& input) {
  std::vector<std::string> args = {ZANRIK_OPENCC_CLI,
                                   "-c",
                                   std::string(ZANRIK_OPENCC_DATA_DIR) + "/" + config + ".json",
                                   "-i",
                                   input,
                                   "-o",
                                   "/dev/null"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {};
  }
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The whole tool: start, loading its dictionaries from disk, and converting `text`.
void opencc_cli(benchmark::State& state, const char* config, const std::string& text) {
  const TempFile input(text);
  double cpu_seconds = 0;
  for (auto _ : state) {
    const std::optional<double> cpu = run_opencc_cli(config, input.path);
    if (!cpu) state.SkipWithError("opencc command-line tool failed");
    cpu_seconds += cpu.value_or(0);
  }
  // The tool's own processor time; the CPU column is only this process's.
  state.counters["cli_cpu_ms"] =
      benchmark::Counter(cpu_seconds * 1e3, benchmark::Counter::kAvgIterations);
}

void BM_OpenccCliConvert(benchmark::State& state, Script script) {
  const std::string& text = corpus_for(script);
  opencc_cli(state, script == Script::Hans ? "tw2s" : "s2tw", text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_OpenccCliConvert, s2tw, Script::HantTw)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenccCliConvert, tw2s, Script::Hans)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Start-up alone, on an empty file: subtract it from the runs above.
void BM_OpenccCliStartup(benchmark::State& state, const char* config) {
  opencc_cli(state, config, "");
}
BENCHMARK_CAPTURE(BM_OpenccCliStartup, s2tw, "s2tw")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenccCliStartup, tw2s, "tw2s")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zanrik
