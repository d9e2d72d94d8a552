// Each direction's converter is built once, at its first conversion, and
// then shared by threads without locks. These run in fresh processes, where
// no converter has been built yet, and see a build by the allocations it makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "allocations.hpp"
#include "script.hpp"

#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#endif

namespace zanrik {
namespace {

std::string converted(Script script, std::string_view text) {
  const Result<std::string> result = convert(script, text);
  if (!result) return "error: " + render(result.error());
  return *result;
}

// Runs `body` in a newly started copy of this program, where neither
// converter has been built yet; it returns what went wrong, if anything.
void in_fresh_process(const std::function<std::string()>& body) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string problems = body();
        std::fputs(problems.c_str(), stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

std::string problem_unless(bool ok, const std::string& what) { return ok ? "" : what + "\n"; }

// The allocations this thread makes while converting `text` to `script`. A
// conversion that builds its direction's converter makes many more than the
// same conversion once the converter is there, which makes a fixed number.
std::size_t allocations_converting(Script script, std::string_view text, std::string& out) {
  const std::size_t before = testing::allocations_on_this_thread();
  out = converted(script, text);
  return testing::allocations_on_this_thread() - before;
}

// What is wrong with `script`'s direction, whose converter the conversion
// of `text` is to build: "" when it builds it and the next two find it built.
std::string builds_at_first_use(Script script, std::string_view text, std::string_view expected,
                                const std::string& name) {
  std::string out[3];
  std::size_t made[3];
  for (int i = 0; i < 3; ++i) made[i] = allocations_converting(script, text, out[i]);
  std::string problems;
  for (const std::string& result : out) problems += problem_unless(result == expected, name);
  problems += problem_unless(made[0] > made[1],
                             name + ": built before its first conversion or again after it");
  return problems + problem_unless(made[1] == made[2], name + ": built again");
}

TEST(ScriptBuilds, OncePerDirectionAtItsFirstConversion) {
  in_fresh_process([] {
    std::string problems = problem_unless(converted(Script::None, "头发") == "头发", "None");
    // Neither None nor the process's start built HantTw's converter; its
    // first conversion, of empty text, does.
    problems += builds_at_first_use(Script::HantTw, "", "", "HantTw of empty text");
    std::string out;
    const std::size_t hant_tw = allocations_converting(Script::HantTw, "头发", out);
    problems += problem_unless(out == "頭髮", "HantTw");
    problems += builds_at_first_use(Script::Hans, "頭髮", "头发", "Hans");
    problems += problem_unless(
        allocations_converting(Script::HantTw, "头发", out) == hant_tw && out == "頭髮",
        "HantTw built again by Hans");
    return problems;
  });
}

// What goes wrong when three threads per direction make their direction's
// first conversion at once: each gets the converted text, and one of them
// builds the converter while the others find it built.
std::string race_first_conversions() {
  constexpr int kThreadsPerDirection = 3;
  std::latch start(2 * kThreadsPerDirection);
  std::vector<std::string> results(2 * kThreadsPerDirection);
  std::vector<std::size_t> made(2 * kThreadsPerDirection);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kThreadsPerDirection; ++i) {
    threads.emplace_back([&, i] {
      const Script script = i % 2 == 0 ? Script::HantTw : Script::Hans;
      start.arrive_and_wait();
      made[i] = allocations_converting(
          script, script == Script::HantTw ? "台湾的头发" : "臺灣的頭髮", results[i]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::string problems;
  for (int i = 0; i < 2 * kThreadsPerDirection; ++i) {
    problems +=
        problem_unless(results[i] == (i % 2 == 0 ? "台灣的頭髮" : "台湾的头发"), results[i]);
  }
  for (int direction = 0; direction < 2; ++direction) {
    std::vector<std::size_t> counts;
    for (int i = direction; i < 2 * kThreadsPerDirection; i += 2) counts.push_back(made[i]);
    std::ranges::sort(counts);
    const std::string name = direction == 0 ? "HantTw" : "Hans";
    problems += problem_unless(counts[0] == counts[counts.size() - 2] && counts[0] < counts.back(),
                               name + ": not built exactly once");
  }
  return problems;
}

TEST(ScriptBuilds, RacingFirstConversionsBuildOnce) {
  // A build takes well under a millisecond, so one race often has no
  // overlap to show; each round races in a process of its own.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    in_fresh_process(race_first_conversions);
  }
}

TEST(ScriptBuilds, NeedNoFileOfOpenccsDataDirectory) {
#if defined(__linux__)
  // Whether this process may make a mount namespace, tried in a throwaway child.
  const pid_t probe = fork();
  if (probe == 0) _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(probe, &status, 0), probe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    GTEST_SKIP() << "unshare(CLONE_NEWNS) is not permitted here";
  }
  in_fresh_process([] {
    // An empty file system over the data directory, seen by this process only.
    const std::string dir = ZANRIK_OPENCC_DATA_DIR;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", dir.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
      return std::string("cannot hide ") + dir + ": " + std::strerror(errno);
    }
    std::string problems =
        problem_unless(access((dir + "/s2tw.json").c_str(), F_OK) != 0, "not hidden");
    problems += problem_unless(converted(Script::HantTw, "她的头发很长，台湾的软件发展很快。") ==
                                   "她的頭髮很長，台灣的軟件發展很快。",
                               "HantTw");
    problems += problem_unless(converted(Script::Hans, "她的頭髮很長，臺灣的軟體發展很快。") ==
                                   "她的头发很长，台湾的软体发展很快。",
                               "Hans");
    return problems;
  });
#else
  GTEST_SKIP() << "needs Linux mount namespaces";
#endif
}

TEST(ScriptBuilds, ThreadsShareABuiltConverter) {
  // Phrases, single characters and text no dictionary knows, each converted
  // alone first; then all of them at once from several threads, many times.
  const std::vector<std::string> texts = {
      "她的头发很长，台湾的软件发展很快。",   "干杯！衣服还没干，他在干什么？",
      "頭髮、乾杯、幹部、麵條、後面、裡面",   "Hello, world! 123",
      "颱風過後，臺北市的捷運恢復正常營運。", "",
  };
  std::vector<std::string> alone[2];
  for (const std::string& text : texts) {
    alone[0].push_back(converted(Script::HantTw, text));
    alone[1].push_back(converted(Script::Hans, text));
  }
  constexpr int kThreads = 4, kRounds = 50;
  std::latch start(kThreads);
  std::vector<int> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          const int direction = (t + round + static_cast<int>(i)) % 2;
          const Script script = direction == 0 ? Script::HantTw : Script::Hans;
          if (converted(script, texts[i]) != alone[direction][i]) ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace zanrik
