// Each direction's converter is built once, at its first conversion, and
// then shared by threads without locks. These run in fresh processes, where
// no converter has been built yet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// What is wrong with one direction's converter, measured against `expected`
// (nullptr: none built yet).
std::string converter_is(Script script, const void* expected, const std::string& name) {
  const void* now = converter_for_testing(script);
  if (now == expected) return "";
  return name + (now == nullptr ? ": none built\n" : expected ? ": rebuilt\n" : ": built early\n");
}

std::string converters_are(const void* hant_tw, const void* hans) {
  return converter_is(Script::HantTw, hant_tw, "HantTw") + converter_is(Script::Hans, hans, "Hans");
}

TEST(ScriptBuilds, OncePerDirectionAtItsFirstConversion) {
  in_fresh_process([] {
    std::string problems = converters_are(nullptr, nullptr);
    problems += problem_unless(converted(Script::None, "头发") == "头发", "None");
    problems += converters_are(nullptr, nullptr);
    problems += problem_unless(converted(Script::HantTw, "").empty(), "HantTw of empty text");
    const void* hant_tw = converter_for_testing(Script::HantTw);
    problems += problem_unless(hant_tw != nullptr, "no HantTw converter after its first use");
    problems += converters_are(hant_tw, nullptr);
    problems += problem_unless(converted(Script::HantTw, "头发") == "頭髮", "HantTw");
    problems += converters_are(hant_tw, nullptr);
    problems += problem_unless(converted(Script::Hans, "頭髮") == "头发", "Hans");
    const void* hans = converter_for_testing(Script::Hans);
    problems += problem_unless(hans != nullptr && hans != hant_tw, "no Hans converter of its own");
    problems += problem_unless(converted(Script::Hans, "").empty(), "Hans of empty text");
    return problems + converters_are(hant_tw, hans);
  });
}

TEST(ScriptBuilds, RacingFirstConversionsBuildOnce) {
  in_fresh_process([] {
    constexpr int kThreadsPerDirection = 3;
    std::latch start(2 * kThreadsPerDirection);
    std::vector<std::string> results(2 * kThreadsPerDirection);
    // The converter each thread finds right after its own conversion: a
    // second build would replace the first and show as two identities.
    std::vector<const void*> seen(2 * kThreadsPerDirection);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2 * kThreadsPerDirection; ++i) {
      threads.emplace_back([&, i] {
        const Script script = i % 2 == 0 ? Script::HantTw : Script::Hans;
        start.arrive_and_wait();
        results[i] = converted(script, script == Script::HantTw ? "台湾的头发" : "臺灣的頭髮");
        seen[i] = converter_for_testing(script);
      });
    }
    for (std::thread& thread : threads) thread.join();
    const void* hant_tw = converter_for_testing(Script::HantTw);
    const void* hans = converter_for_testing(Script::Hans);
    std::string problems;
    for (int i = 0; i < 2 * kThreadsPerDirection; ++i) {
      problems +=
          problem_unless(results[i] == (i % 2 == 0 ? "台灣的頭髮" : "台湾的头发"), results[i]);
      problems += problem_unless(seen[i] == (i % 2 == 0 ? hant_tw : hans),
                                 "thread " + std::to_string(i) + " saw another converter");
    }
    return problems + problem_unless(hant_tw != nullptr && hans != nullptr, "not built");
  });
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
