// Drives the built zanrik-pane through real pipes and signals.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files.hpp"
#include "process.hpp"

namespace {

namespace zt = zanrik::testing;
using namespace std::chrono_literals;

const std::string pane = ZANRIK_PANE;
const std::string probe = ZANRIK_PANE_PROBE;
const std::string child = ZANRIK_PANE_CHILD;
const std::string usage = "usage: zanrik-pane <program> [args...]\n";

std::string signal_line(int signal) { return "signal " + std::to_string(signal); }

class PaneTest : public ::testing::Test {
 protected:
  // SIGQUIT ends both the child and the launcher, which must not leave core files.
  static void SetUpTestSuite() {
    rlimit limit{};
    getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &limit);
  }

  // Starts the launcher over a child that reports each signal it gets, and
  // returns once the child has reported `fence`, sent until it does;
  // `next_report` skips later reports of it.
  zt::Child start_signal_child(int fence, const std::string& status = "0") {
    zt::Child launcher = zt::spawn({pane, child, "signals", status});
    EXPECT_EQ(zt::read_line(launcher), "ready");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      kill(launcher.pid, fence);
      if (zt::read_line(launcher, 20ms) == signal_line(fence)) return launcher;
    }
    ADD_FAILURE() << "the launcher never passed on " << strsignal(fence);
    return launcher;
  }

  // The child's next line that is not a report of `fence`; nothing at end of output.
  static std::optional<std::string> next_report(zt::Child& launcher, int fence) {
    std::optional<std::string> line;
    do {
      line = zt::read_line(launcher);
    } while (line == signal_line(fence));
    return line;
  }
};

TEST_F(PaneTest, NoProgramPrintsUsage) {
  const zt::RunResult result = zt::run({pane});
  EXPECT_TRUE(result.status.exited);
  EXPECT_EQ(result.status.code, 2);
  EXPECT_EQ(result.err, usage);
  EXPECT_EQ(result.out, "");
}

TEST_F(PaneTest, SpawnFailureNamesProgramAndError) {
  const zt::ScratchDir dir("pane-");
  const std::string not_executable = dir.file("not-executable");
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ASSERT_EQ(chmod(not_executable.c_str(), 0644), 0);

  struct Case {
    std::string program;
    int error;
    int status;
  };
  for (const Case& c :
       {Case{"zanrik-pane-no-such-program", ENOENT, 127}, Case{not_executable, EACCES, 126}}) {
    SCOPED_TRACE(c.program);
    const zt::RunResult result = zt::run({pane, c.program, "arg"});
    EXPECT_TRUE(result.status.exited);
    EXPECT_EQ(result.status.code, c.status);
    EXPECT_EQ(result.err, "zanrik-pane: " + c.program + ": " + std::strerror(c.error) + "\n");
    EXPECT_EQ(result.out, "");
  }
  std::remove(not_executable.c_str());
}

TEST_F(PaneTest, ExitsWithChildStatusAndWritesNothing) {
  for (const int status : {0, 3, 255}) {
    SCOPED_TRACE(status);
    const zt::RunResult result = zt::run({pane, child, "exit", std::to_string(status)});
    EXPECT_TRUE(result.status.exited);
    EXPECT_EQ(result.status.code, status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(PaneTest, PassesArgumentsAndEnvironmentUnchanged) {
  // The child is found along PATH, and its first argument is the bare name given.
  zt::Options options;
  options.env = {"PANE_TEST_VALUE=a b=c"};
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (std::string(ZANRIK_PANE_CHILD_DIR) + ":" + old_path).c_str(), 1);
  const zt::RunResult result =
      zt::run({pane, "pane_test_child", "args", "", "two  words", "-x", "ünï"}, {}, options);
  setenv("PATH", old_path.c_str(), 1);

  EXPECT_TRUE(result.status.exited);
  EXPECT_EQ(result.status.code, 0);
  EXPECT_EQ(result.out, "pane_test_child\nargs\n\ntwo  words\n-x\nünï\nPANE_TEST_VALUE=a b=c\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(PaneTest, DiesOfTheTerminationSignalItPassedOn) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    zt::Child launcher = start_signal_child(SIGUSR2);
    ASSERT_EQ(kill(launcher.pid, signal), 0);
    EXPECT_EQ(next_report(launcher, SIGUSR2), signal_line(signal));
    const std::optional<zt::ExitStatus> status = zt::wait_exit(launcher);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->signal, signal);
  }
}

TEST_F(PaneTest, PassesUserSignalsOnAndKeepsWaiting) {
  for (const auto& [signal, fence] : {std::pair{SIGUSR1, SIGUSR2}, std::pair{SIGUSR2, SIGUSR1}}) {
    SCOPED_TRACE(strsignal(signal));
    zt::Child launcher = start_signal_child(fence, "7");
    ASSERT_EQ(kill(launcher.pid, signal), 0);
    EXPECT_EQ(next_report(launcher, fence), signal_line(signal));
    EXPECT_EQ(zt::wait_exit(launcher, 0ms), std::nullopt);

    zt::close_stdin(launcher);  // lets the child end
    EXPECT_EQ(next_report(launcher, fence), std::nullopt);
    const std::optional<zt::ExitStatus> status = zt::wait_exit(launcher);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 7);
  }
}

TEST_F(PaneTest, DoesNotPassOtherSignalsOn) {
  zt::Child launcher = start_signal_child(SIGUSR2);
  ASSERT_EQ(kill(launcher.pid, SIGWINCH), 0);
  // Time for a wrongly forwarded SIGWINCH to reach the child ahead of SIGUSR1.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(kill(launcher.pid, SIGUSR1), 0);
  EXPECT_EQ(next_report(launcher, SIGUSR2), signal_line(SIGUSR1));

  zt::close_stdin(launcher);
  EXPECT_EQ(next_report(launcher, SIGUSR2), std::nullopt);
  const std::optional<zt::ExitStatus> status = zt::wait_exit(launcher);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
}

// A PATH that makes the spawn slow: thousands of missing directories are tried
// before the one holding the child.
std::string slow_path() {
  std::string path;
  for (int i = 0; i < 20'000; ++i) path += "/-:";
  return path + ZANRIK_PANE_CHILD_DIR;
}

// A signal that comes in while the child is being started is passed on once the
// child exists, never dropped to leave the launcher waiting for ever.
TEST_F(PaneTest, TerminationDuringTheSpawnReachesTheChild) {
  zt::Options options;
  options.env = {"PATH=" + slow_path()};
  for (int round = 0; round < 3; ++round) {
    for (const std::chrono::microseconds delay :
         {0us, 500us, 1000us, 2000us, 5000us, 10000us, 20000us, 40000us, 80000us}) {
      SCOPED_TRACE(::testing::Message()
                   << "round " << round << ", delay " << delay.count() << " us");
      zt::Child launcher = zt::spawn({pane, "pane_test_child", "signals", "0"}, options);
      std::this_thread::sleep_for(delay);
      ASSERT_EQ(kill(launcher.pid, SIGTERM), 0);
      const std::optional<zt::ExitStatus> status = zt::wait_exit(launcher, 5s);
      ASSERT_TRUE(status) << "the launcher kept waiting";
      EXPECT_FALSE(status->exited);
      EXPECT_EQ(status->signal, SIGTERM);
    }
  }
}

// AppKit may start threads of its own as it loads, and one that does not block
// SIGTERM takes it while the launcher is still starting the child. The shipped
// launcher loads the stand-in, which starts such a thread, from AppKit's path
// in a root of its own: the tmpfs of a private mount namespace with the
// system's libraries and the build's programs bound in read-only.
TEST_F(PaneTest, TerminationDuringTheSpawnReachesTheChildPastAppKitsThreads) {
#if defined(__linux__)
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare(1) here";
  const zt::RunResult probe_namespace = zt::run({"/usr/bin/unshare", "--mount", "true"});
  if (!probe_namespace.status.exited || probe_namespace.status.code != 0) {
    GTEST_SKIP() << "no mount namespaces here";
  }
  const zt::ScratchDir dir("pane-");
  const std::string root = dir.file("root");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  const std::string script = R"(set -e
root=$1 appkit=/System/Library/Frameworks/AppKit.framework
mount -t tmpfs tmpfs "$root"
for dir in /bin /etc /lib /lib32 /lib64 /libx32 /sbin /usr "$3" "$4"; do
  if [ -L "$dir" ]; then cp -P "$dir" "$root$dir"
  elif [ -d "$dir" ]; then mkdir -p "$root$dir" && mount --bind -o ro "$dir" "$root$dir"
  fi
done
mkdir -p "$root$appkit"
cp "$2" "$root$appkit/AppKit"
chroot=$(command -v chroot)
PATH=$5
shift 5
exec "$chroot" "$root" "$@")";
  const std::string pane_dir = std::filesystem::path(pane).parent_path();
  // Standard error up to its first line feed, or all of it if it has none.
  const auto first_stderr_line = [](zt::Child& launcher) {
    std::string line;
    char c;
    while (read(launcher.err, &c, 1) == 1 && c != '\n') line += c;
    return line;
  };

  int lost = 0;
  std::string lost_at;
  for (int round = 0; round < 3; ++round) {
    for (const std::chrono::milliseconds delay : {0ms, 1ms, 2ms, 5ms, 10ms, 20ms, 40ms, 80ms}) {
      SCOPED_TRACE(::testing::Message()
                   << "round " << round << ", delay " << delay.count() << " ms");
      zt::Child launcher =
          zt::spawn({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                     script, "sh", root, ZANRIK_PANE_FAKE_APPKIT, pane_dir, ZANRIK_PANE_CHILD_DIR,
                     slow_path(), pane, "pane_test_child", "signals", "0"});
      // The line comes once the stand-in is loaded and its thread started.
      ASSERT_EQ(first_stderr_line(launcher),
                "NSApplicationLoad in " + std::to_string(launcher.pid));
      std::this_thread::sleep_for(delay);
      ASSERT_EQ(kill(launcher.pid, SIGTERM), 0);
      const std::optional<zt::ExitStatus> status = zt::wait_exit(launcher, 5s);
      if (!status) {
        ++lost;
        lost_at += " " + std::to_string(delay.count()) + " ms";
        continue;
      }
      EXPECT_FALSE(status->exited);
      EXPECT_EQ(status->signal, SIGTERM);
    }
  }
  EXPECT_EQ(lost, 0) << "of 24 SIGTERMs, these never reached the child:" << lost_at;
#else
  GTEST_SKIP() << "needs a Linux mount namespace to put the stand-in at AppKit's path";
#endif
}

// User signals keep coming while the child dies of SIGTERM, some of them after
// it has ended: they must not change how the launcher ends, nor hold it up.
TEST_F(PaneTest, SignalsAfterTheChildEndedStillLeaveItsSignal) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    zt::Child launcher = start_signal_child(SIGUSR2);
    ASSERT_EQ(kill(launcher.pid, SIGTERM), 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::optional<zt::ExitStatus> status;
    while (!(status = zt::wait_exit(launcher, 0ms)) &&
           std::chrono::steady_clock::now() < deadline) {
      kill(launcher.pid, SIGUSR1);
      std::this_thread::sleep_for(100us);
    }
    ASSERT_TRUE(status) << "the launcher kept waiting";
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->signal, SIGTERM);
  }
}

TEST_F(PaneTest, DiesOfTheSignalThatKilledTheChild) {
  const zt::RunResult result = zt::run({pane, child, "raise", std::to_string(SIGKILL)});
  EXPECT_FALSE(result.status.exited);
  EXPECT_EQ(result.status.signal, SIGKILL);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST_F(PaneTest, Exits128PlusSignalWhenItSurvivesTheSignal) {
  // Started with SIGTERM blocked, the launcher outlives raising it.
  const std::string term = std::to_string(SIGTERM);
  const zt::RunResult result = zt::run({child, "block", term, pane, child, "raise", term});
  EXPECT_TRUE(result.status.exited);
  EXPECT_EQ(result.status.code, 128 + SIGTERM);
  EXPECT_EQ(result.err, "");
}

// The probe is this launcher built with a stand-in AppKit that reports each
// NSApplicationLoad call on standard error.
TEST_F(PaneTest, CallsNSApplicationLoadOnceBeforeStartingTheChild) {
  zt::Child launcher = zt::spawn({probe, "/bin/sh", "-c", "echo child started >&2"});
  const std::string expected =
      "NSApplicationLoad in " + std::to_string(launcher.pid) + "\nchild started\n";
  EXPECT_EQ(zt::read_stderr(launcher), expected);
  const std::optional<zt::ExitStatus> status = zt::wait_exit(launcher);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

TEST_F(PaneTest, NoProgramLoadsNothing) {
  const zt::RunResult result = zt::run({probe});
  EXPECT_EQ(result.status.code, 2);
  EXPECT_EQ(result.err, usage);
}

}  // namespace
