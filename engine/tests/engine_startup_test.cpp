// Start-up of the real zanrik-stt: the one start-up line, its exit status,
// and what happens when the host stops reading. Where ggml lists a GPU the
// engine also warms up first, and says so on standard error (gpu.hpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "built_paths.hpp"
#include "gpu.hpp"
#include "process.hpp"

namespace zanrik {
namespace {

using testing::Options;
using testing::run;

const std::string kModel = model_path("hello.bin");

std::vector<std::string> engine(std::vector<std::string> args) {
  args.insert(args.begin(), kEngine);
  return args;
}

// The engine's own lines and its ready event, in the order written, with the
// warm-up's time written as N.
std::vector<std::string> start_up_in_order(const std::string& output) {
  std::vector<std::string> seen;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line == ready_line(kModel)) {
      seen.push_back("ready");
    } else if (::testing::Matches(::testing::MatchesRegex(kWarmUpLine))(line)) {
      seen.push_back("zanrik-stt: warm-up took N ms");
    } else if (line.starts_with("zanrik-stt:")) {
      seen.push_back(line);
    }
  }
  return seen;
}

// What a start-up writes of its own on standard error: with a GPU the warm-up's
// line alone; without, no warm-up and no line.
std::vector<std::string> expected_own_lines() {
  if (gpu_listed()) return {"zanrik-stt: warm-up took N ms"};
  return {};
}

// How each command line is read is tested on parse_args; here, what only the
// process shows: a refused command line, a model that cannot be loaded and a
// path that cannot be reported each end in one fatal line and status 1.
TEST(EngineStartup, CommandLineErrorsEndWithOneFatalLine) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "--model <path> is required"},
      {{"--model", "/nonexistent/model.bin"},
       "failed to load whisper model: Failed to create a new whisper context."},
      {{"--model", "model-\xff.bin"}, "model path is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const testing::RunResult result = run(engine(c.args));
    EXPECT_EQ(result.out, R"({"error":")" + c.error +
                              R"(","event":"fatal"})"
                              "\n");
    EXPECT_TRUE(result.status.exited);
    EXPECT_EQ(result.status.code, 1);
  }
}

// A load that fails inside the GPU library leaves its device half made, and
// ggml's back end aborts when it tears such a device down at exit; the engine
// ends with status 1 all the same. lavapipe, for one, cannot make its device
// under a 256 MB address-space cap, under which the CPU alone loads the model.
TEST(EngineStartup, AGpuThatCannotStartEndsInOneFatalLineAndStatusOne) {
#if !defined(__linux__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs an address-space cap that bites: Linux, without AddressSanitizer";
#else
  if (!gpu_listed())
    GTEST_SKIP() << "no GPU library to fail: the CPU loads the model under the cap";
  const testing::RunResult result = run({"/usr/bin/env", kCappedGpuEnvironment, "/usr/bin/prlimit",
                                         "--as=268435456", kEngine, "--model", kModel});
  EXPECT_EQ(result.out,
            R"({"error":"failed to load whisper model: Failed to create a new whisper context.",)"
            R"("event":"fatal"})"
            "\n");
  EXPECT_TRUE(result.status.exited) << "signal " << result.status.signal;
  EXPECT_EQ(result.status.code, 1);
#endif
}

TEST(EngineStartup, ReadyIsTheFirstAndOnlyStartUpLine) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--model", kModel},
        std::vector<std::string>{"--threads", "+2", "--model", kModel},
        std::vector<std::string>{"--model", "/nonexistent", "--model", kModel, "--threads", "0"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const testing::RunResult result = run(engine(args));
    EXPECT_EQ(result.out, ready_line(kModel) + "\n");
    EXPECT_TRUE(result.status.exited);
    EXPECT_EQ(result.status.code, 0);
    EXPECT_EQ(start_up_in_order(result.err), expected_own_lines()) << result.err;
  }
}

// Standard error on the same pipe as standard output shows the order in which
// the lines were written: the warm-up's line, where there is one, before `ready`.
TEST(EngineStartup, TheWarmUpIsOverBeforeReady) {
  Options merged;
  merged.stderr_in_stdout = true;
  const testing::RunResult result =
      run({"/bin/sh", "-c", "exec \"$0\" --model \"$1\" 2>&1", kEngine, kModel}, "", merged);
  std::vector<std::string> expected = expected_own_lines();
  expected.push_back("ready");
  EXPECT_EQ(start_up_in_order(result.out), expected) << result.out;
  EXPECT_EQ(result.status.code, 0);
}

// whisper.cpp's own account of what it was asked for and of the device that
// runs the work: the `ready` flag alone would stay true with the GPU unused.
// The warm-up makes the one inference state of a start-up; it says which
// device runs it, and without a GPU no state is made and no device named.
TEST(EngineStartup, WhisperRunsOnTheGpuThatReadyReports) {
  const testing::RunResult result = run(engine({"--model", kModel}));
  std::vector<std::string> said;
  std::istringstream lines(result.err);
  for (std::string line; std::getline(lines, line);) {
    for (const char* prefix :
         {"whisper_init_with_params_no_state: use gpu ",
          "whisper_init_with_params_no_state: flash attn ",
          "whisper_init_with_params_no_state: gpu_device ", "whisper_backend_init_gpu: using ",
          "whisper_backend_init_gpu: no GPU"}) {
      if (line.starts_with(prefix)) said.push_back(line);
    }
  }
  std::vector<std::string> expected = {"whisper_init_with_params_no_state: use gpu    = 1",
                                       "whisper_init_with_params_no_state: flash attn = 1",
                                       "whisper_init_with_params_no_state: gpu_device = 0"};
  if (const std::optional<std::string> gpu = first_gpu_name())
    expected.push_back("whisper_backend_init_gpu: using " + *gpu + " backend");
  EXPECT_EQ(said, expected) << result.err;
  EXPECT_EQ(result.status.code, 0);
}

TEST(EngineStartup, ServesWithFarMoreThreadsThanTheLibraryHolds) {
  const testing::RunResult result =
      run(engine({"--model", kModel, "--threads", "100000"}), R"({"op":"ping","id":"p"})"
                                                              "\n");
  EXPECT_EQ(result.out, ready_line(kModel) +
                            "\n"
                            R"({"id":"p","ok":true})"
                            "\n");
  EXPECT_TRUE(result.status.exited);
  EXPECT_EQ(result.status.code, 0);
}

TEST(EngineStartup, UnwritableStandardOutputEndsWithStatusOneNotASignal) {
  Options unread;
  unread.stdout_unread = true;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--model", kModel}, std::vector<std::string>{}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const testing::RunResult result = run(engine(args), "", unread);
    EXPECT_TRUE(result.status.exited) << "signal " << result.status.signal;
    EXPECT_EQ(result.status.code, 1);
  }
}

TEST(EngineStartup, ClosedStandardStreamsAreOpenedOnDevNull) {
  // Standard input closed entirely reads as end of input.
  const testing::RunResult result =
      run({"/bin/sh", "-c", "exec \"$0\" --model \"$1\" <&-", kEngine, kModel});
  EXPECT_EQ(result.out, ready_line(kModel) + "\n");
  EXPECT_EQ(result.status.code, 0);
  // Standard output closed entirely swallows every line.
  const testing::RunResult silent =
      run({"/bin/sh", "-c", "exec \"$0\" --model \"$1\" >&-", kEngine, kModel},
          R"({"op":"ping","id":"p"})"
          "\n");
  EXPECT_EQ(silent.out, "");
  EXPECT_TRUE(silent.status.exited);
  EXPECT_EQ(silent.status.code, 0);
}

}  // namespace
}  // namespace zanrik
