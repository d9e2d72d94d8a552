// The engine's command line, read as the host writes it.
#include <gtest/gtest.h>

#include <vector>

#include "main.hpp"

namespace zanrik {
namespace {

TEST(ParseArgs, ReadsOptionsLeftToRight) {
  struct Case {
    std::vector<std::string_view> args;
    std::string model;
    std::optional<std::uint64_t> threads;
  };
  const Case cases[] = {
      {{"--model", "m.bin"}, "m.bin", std::nullopt},
      {{"--threads", "+8", "--model", "m.bin"}, "m.bin", 8},
      {{"--model", "a", "--model", "b"}, "b", std::nullopt},
      {{"--model", "--threads"}, "--threads", std::nullopt},  // the next argument, whatever it is
      {{"--model", "m", "--threads", "0"}, "m", 0},
      {{"--model", "m", "--threads", "1", "--threads", "18446744073709551615"}, "m", UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto options = parse_args(c.args);
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->model_path, c.model);
    EXPECT_EQ(options->threads, c.threads);
  }
}

TEST(ParseArgs, ReportsTheFirstError) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "--model <path> is required"},
      {{"--threads", "4"}, "--model <path> is required"},
      {{"--model", "a", "--model"}, "--model <path> is required"},
      {{"--model", "m", "--threads"}, "--threads needs a value"},
      {{"--threads", "x", "--model", "m"}, "invalid --threads value: x"},
      {{"--threads", "--model", "m"}, "invalid --threads value: --model"},
      {{"--model=m.bin"}, "unknown argument: --model=m.bin"},
      {{"--Model", "m"}, "unknown argument: --Model"},
      {{"-m", "m"}, "unknown argument: -m"},
      {{"--help"}, "unknown argument: --help"},
      {{"m.bin"}, "unknown argument: m.bin"},
      {{"--model", "m", "extra", "--threads"}, "unknown argument: extra"},
      // Arguments reach the host's JSON as valid UTF-8.
      {{"caf\xe9"}, "unknown argument: caf\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto options = parse_args(c.args);
    ASSERT_FALSE(options) << c.error;
    EXPECT_EQ(options.error(), c.error);
  }
}

TEST(ParseThreadCount, AcceptsAnOptionalPlusAndDigitsThatFit64Bits) {
  EXPECT_EQ(parse_thread_count("8"), 8u);
  EXPECT_EQ(parse_thread_count("+8"), 8u);
  EXPECT_EQ(parse_thread_count("007"), 7u);
  EXPECT_EQ(parse_thread_count("18446744073709551615"), UINT64_MAX);
  for (const std::string_view bad :
       {"", "+", "-", "-1", " 1", "1 ", "1.0", "0x10", "++1", "18446744073709551616", "\xd9\xa3"}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    EXPECT_EQ(parse_thread_count(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zanrik
