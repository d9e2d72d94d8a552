// Start-up of the real zanrik-stt: the one start-up line, its exit status,
// and what happens when the host stops reading.
#include <gtest/gtest.h>

#include "built_paths.hpp"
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

TEST(EngineStartup, ReadyIsTheFirstAndOnlyStartUpLine) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--model", kModel},
        std::vector<std::string>{"--threads", "+2", "--model", kModel},
        std::vector<std::string>{"--model", "/nonexistent", "--model", kModel, "--threads", "0"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const testing::RunResult result = run(engine(args));
    EXPECT_EQ(result.out, R"({"event":"ready","gpu":false,"model":")" + kModel +
                              R"(","version":"0.1.0"})"
                              "\n");
    EXPECT_TRUE(result.status.exited);
    EXPECT_EQ(result.status.code, 0);
    // No GPU here: no warm-up, so no line of the engine's own on standard error.
    EXPECT_EQ(result.err.find("zanrik-stt:"), std::string::npos) << result.err;
  }
}

TEST(EngineStartup, ServesWithFarMoreThreadsThanTheLibraryHolds) {
  const testing::RunResult result =
      run(engine({"--model", kModel, "--threads", "100000"}), R"({"op":"ping","id":"p"})"
                                                              "\n");
  EXPECT_EQ(result.out, R"({"event":"ready","gpu":false,"model":")" + kModel +
                            R"(","version":"0.1.0"})"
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
  EXPECT_EQ(result.out, R"({"event":"ready","gpu":false,"model":")" + kModel +
                            R"(","version":"0.1.0"})"
                            "\n");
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
