// The generator's command line: refusals are clear, exit with a status and
// leave no file behind.

#include <gtest/gtest.h>
#include <process.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using zanrik::testing::run;
using zanrik::testing::RunResult;

// Bad values, bad combinations and missing arguments must all end the same way: status 2, the
// reason first, then the usage, and nothing at `out`.
TEST(MakeTestModelTest, RefusesBadCommandLinesWithUsage) {
  const std::string out = testing::TempDir() + "refused.bin";
  // Some entries sit just past a limit: 64 leaves remainder 1 when divided by 3 heads, three
  // tokens exceed the 2 that state 12 holds, and `--listen` gets nine texts for 8. An end of 0.03
  // is refused although it lies within the quoted range. The doubled backslash passes the tool a
  // literal \xe, an escape with one hex digit.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"a"}, "--out is required"},
      {{"--out", out}, "no script tokens given"},
      {{"--out", out, "--end", "0.03", "a"}, "--end needs a time from 0.02 to 30.00"},
      {{"--out", out, "--state", "0", "a"}, "--state needs a positive integer, got '0'"},
      {{"--out", out, "--state", "64", "--heads", "3", "a"}, "multiple of --heads"},
      {{"--out", out, "--decoder-layers", "2", "a"}, "drop timestamps"},
      {{"--out", out, "--state", "12", "a", "b", "c"}, "holds at most 2 script tokens"},
      {{"--out", out, "\\xe"}, "bad escape in token '\\xe'"},
      {{"--out", out, "--size", "1", "a"}, "unknown option --size"},
      {{"--out", out, "--listen", "0", "1", "2", "3", "4", "5", "6", "7", "8"},
       "--listen takes at most 8 tone texts"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    std::vector<std::string> argv = {MAKE_TEST_MODEL};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult result = run(argv);
    EXPECT_TRUE(result.status.exited);
    EXPECT_EQ(result.status.code, 2);
    EXPECT_TRUE(result.err.starts_with("make-test-model: ")) << result.err;
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("\nusage: make-test-model --out FILE"), std::string::npos);
    // The cases share `out`, so a file left by one would fail the later ones too.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

TEST(MakeTestModelTest, FailsWithoutAWritableDirectory) {
  // The arguments are valid and only the directory is missing, hence status 1. Comparing the whole
  // of standard error also proves that no usage follows.
  const RunResult result = run({MAKE_TEST_MODEL, "--out", "/nonexistent/x.bin", "a"});
  EXPECT_TRUE(result.status.exited);
  EXPECT_EQ(result.status.code, 1);
  EXPECT_EQ(result.err, "make-test-model: cannot write /nonexistent/x.bin.partial\n");
}

}  // namespace
