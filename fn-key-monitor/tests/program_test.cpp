// zanrik-fn-key as a process: command line, status lines, exit statuses, the
// calls it makes to the platform, and how it ends. The test build plays a
// scenario; the shipped program is run as it is.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "process.hpp"
#include "scripted_run.hpp"

namespace {

using zanrik::fn_key_testing::call_names;
using zanrik::fn_key_testing::calls;
using zanrik::fn_key_testing::PrintTo;
using zanrik::fn_key_testing::run_scripted;
using zanrik::fn_key_testing::Scripted;
using zanrik::fn_key_testing::start_scripted;
using namespace zanrik::testing;
using Lines = std::vector<std::string>;

const std::string kUsage = "usage: zanrik-fn-key [--check | --request]\n";
const std::string kPermission = "{\"event\":\"permission\",\"granted\":false}\n";

std::string status_line(bool granted, int fn_usage) {
  return std::string("{\"event\":\"status\",\"granted\":") + (granted ? "true" : "false") +
         ",\"fnUsage\":" + std::to_string(fn_usage) + "}\n";
}

std::string ready_line(int fn_usage) {
  return "{\"event\":\"ready\",\"fnUsage\":" + std::to_string(fn_usage) + "}\n";
}

long count(const Lines& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

class UnknownArgument : public testing::TestWithParam<std::string> {};

TEST_P(UnknownArgument, WritesUsageAndExits2WithoutTouchingThePlatform) {
  const auto run = run_scripted("", {GetParam(), "--check"});
  EXPECT_EQ(run.err, kUsage);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.status.exited);
  EXPECT_EQ(run.status.code, 2);
  EXPECT_EQ(run.calls, Lines{});
}

INSTANTIATE_TEST_SUITE_P(FnKey, UnknownArgument,
                         testing::Values("--CHECK", "--Check", "--Request", "--checks", "--check ",
                                         "-check", "check", "--help", ""));

struct StatusCase {
  const char* name;
  std::vector<std::string> args;
  std::string scenario;
  std::string line;
};

class StatusMode : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusMode, WritesOneStatusLineAndExits0) {
  const auto run = run_scripted(GetParam().scenario, GetParam().args);
  EXPECT_EQ(run.out, GetParam().line);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.status.exited);
  EXPECT_EQ(run.status.code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    FnKey, StatusMode,
    testing::Values(
        StatusCase{"CheckGranted", {"--check"}, "", status_line(true, -1)},
        StatusCase{"CheckDenied", {"--check"}, "access denied\n", status_line(false, -1)},
        StatusCase{"CheckFnUsageSet", {"--check"}, "fn-usage 2\n", status_line(true, 2)},
        StatusCase{"CheckFnUsageZero", {"--check"}, "fn-usage 0\n", status_line(true, 0)},
        StatusCase{"CheckFnUsageText", {"--check"}, "fn-usage text\n", status_line(true, -1)},
        StatusCase{"CheckExtraArgumentIgnored",
                   {"--check", "--request"},
                   "access denied\n",
                   status_line(false, -1)},
        StatusCase{"RequestGranted",
                   {"--request"},
                   "access denied\nrequest grants\nfn-usage 3\n",
                   status_line(true, 3)},
        StatusCase{
            "RequestStillDenied", {"--request", "x"}, "access denied\n", status_line(false, -1)}),
    zanrik::fn_key_testing::case_name<StatusCase>);

TEST(FnKey, RequestAsksBeforeLookingAndCheckNeverAsks) {
  const Lines after_request{"CGRequestListenEventAccess", "CGPreflightListenEventAccess",
                            "CFPreferencesCopyAppValue"};
  EXPECT_EQ(call_names(run_scripted("", {"--request"}).calls), after_request);
  EXPECT_EQ(call_names(run_scripted("", {"--check"}).calls),
            Lines(after_request.begin() + 1, after_request.end()));
}

struct PreferenceCase {
  const char* name;
  std::string scenario;
  Lines calls;
};

class Preference : public testing::TestWithParam<PreferenceCase> {};

TEST_P(Preference, IsReadAsAnIntAndReleased) {
  EXPECT_EQ(run_scripted(GetParam().scenario, {"--check"}).calls, GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    FnKey, Preference,
    testing::Values(
        PreferenceCase{"Unset",
                       "",
                       {"CGPreflightListenEventAccess -> true",
                        "CFPreferencesCopyAppValue key=AppleFnUsageType "
                        "application=com.apple.HIToolbox -> null"}},
        PreferenceCase{"Number",
                       "fn-usage 1\n",
                       {"CGPreflightListenEventAccess -> true",
                        "CFPreferencesCopyAppValue key=AppleFnUsageType "
                        "application=com.apple.HIToolbox -> number",
                        "CFGetTypeID value=number", "CFNumberGetTypeID",
                        "CFNumberGetValue number=number type=9", "CFRelease value=number"}},
        PreferenceCase{"Text",
                       "fn-usage text\n",
                       {"CGPreflightListenEventAccess -> true",
                        "CFPreferencesCopyAppValue key=AppleFnUsageType "
                        "application=com.apple.HIToolbox -> text",
                        "CFGetTypeID value=text", "CFNumberGetTypeID", "CFRelease value=text"}}),
    zanrik::fn_key_testing::case_name<PreferenceCase>);

TEST(FnKey, InstallsAListenOnlySessionTapOnTheMainRunLoop) {
  const auto run = run_scripted("return\n");
  EXPECT_EQ(run.calls, (Lines{
                           "CGPreflightListenEventAccess -> true",
                           "CGEventTapCreate location=1 place=0 options=1 mask=0x1400 "
                           "callback=set user_info=null -> tap",
                           "CFMachPortCreateRunLoopSource allocator=default port=tap order=0 "
                           "-> source",
                           "CFRunLoopGetCurrent thread=main -> loop",
                           "CFRunLoopAddSource loop=loop source=source mode=kCFRunLoopCommonModes",
                           "CGEventTapEnable tap=tap enable=true",
                           "CFPreferencesCopyAppValue key=AppleFnUsageType "
                           "application=com.apple.HIToolbox -> null",
                           "CFRunLoopRun thread=main",
                       }));
  // The run loop returning ends the process normally.
  EXPECT_EQ(run.out, ready_line(-1));
  EXPECT_TRUE(run.status.exited);
  EXPECT_EQ(run.status.code, 0);
}

TEST(FnKey, ReadyLineCarriesFnUsageReadOnce) {
  const auto run = run_scripted("fn-usage 2\nflags 63 0x800000\nflags 63 0\nreturn\n");
  EXPECT_EQ(run.out, ready_line(2) + "{\"event\":\"down\"}\n{\"event\":\"up\"}\n");
  EXPECT_EQ(std::ranges::count(call_names(run.calls), "CFPreferencesCopyAppValue"), 1);
}

TEST(FnKey, CallbackRunsOnMainThreadReadsOnlyKeyEventsAndPassesEventsThrough) {
  const auto run = run_scripted(
      "flags 63 0x800000\nkey 0 0x800000\ntimeout\nuser-input\nevent 11 63 0\nreturn\n");
  const Lines expected{
      "on_event event=#1 type=0xc thread=main",
      "CGEventGetIntegerValueField event=#1 field=9",
      "CGEventGetFlags event=#1",
      "on_event event=#1 returned=same",
      "on_event event=#2 type=0xa thread=main",
      "CGEventGetIntegerValueField event=#2 field=9",
      "CGEventGetFlags event=#2",
      "on_event event=#2 returned=same",
      "on_event event=#3 type=0xfffffffe thread=main",
      "CGEventTapEnable tap=tap enable=true",
      "on_event event=#3 returned=same",
      "on_event event=#4 type=0xffffffff thread=main",
      "CGPreflightListenEventAccess -> true",
      "CGEventTapEnable tap=tap enable=true",
      "on_event event=#4 returned=same",
      "on_event event=#5 type=0xb thread=main",
      "CGEventGetIntegerValueField event=#5 field=9",
      "CGEventGetFlags event=#5",
      "on_event event=#5 returned=same",
  };
  const auto run_loop = std::ranges::find(run.calls, "CFRunLoopRun thread=main");
  ASSERT_NE(run_loop, run.calls.end());
  EXPECT_EQ(Lines(run_loop + 1, run.calls.end()), expected);
}

TEST(FnKey, NoAccessAtStartWritesPermissionAndExits3) {
  const auto run = run_scripted("access denied\n");
  EXPECT_EQ(run.out, kPermission);
  EXPECT_TRUE(run.status.exited);
  EXPECT_EQ(run.status.code, 3);
  EXPECT_EQ(call_names(run.calls), Lines{"CGPreflightListenEventAccess"});
}

TEST(FnKey, AccessWithdrawnWritesPermissionAndExits3WithoutReenabling) {
  const auto run = run_scripted("flags 63 0x800000\nrevoke\nuser-input\nflags 63 0\nreturn\n");
  EXPECT_EQ(run.out, ready_line(-1) + "{\"event\":\"down\"}\n" + kPermission);
  EXPECT_TRUE(run.status.exited);
  EXPECT_EQ(run.status.code, 3);
  EXPECT_EQ(count(run.calls, "CGEventTapEnable tap=tap enable=true"), 1);
}

TEST(FnKey, TapCreationFailureExits4) {
  const auto run = run_scripted("tap fails\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "zanrik-fn-key: CGEventTapCreate failed\n");
  EXPECT_TRUE(run.status.exited);
  EXPECT_EQ(run.status.code, 4);
  EXPECT_EQ(call_names(run.calls), (Lines{"CGPreflightListenEventAccess", "CGEventTapCreate"}));
}

TEST(FnKey, ClosingStandardInputEndsRunModeWithStatus0) {
  const Scripted scripted("flags 63 0x800000\n");  // Fn stays down; the loop then blocks
  Child child = start_scripted(scripted);
  EXPECT_EQ(read_line(child), "{\"event\":\"ready\",\"fnUsage\":-1}");
  EXPECT_EQ(read_line(child), "{\"event\":\"down\"}");
  write_stdin(child, "anything the host writes is ignored\n");
  close_stdin(child);
  const auto status = wait_exit(child, 10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

// The watcher's exit(0) runs static destructors while the main thread is still
// playing a long scenario; the test build must survive that like the real one.
TEST(FnKey, ClosingStandardInputMidScenarioEndsWithStatus0EveryTime) {
  std::string scenario;
  for (int i = 0; i < 100'000; ++i) scenario += "key 0 0\n";  // no line for any of them
  const Scripted scripted(scenario);
  for (int attempt = 1; attempt <= 30; ++attempt) {
    SCOPED_TRACE(attempt);
    Child child = start_scripted(scripted);
    EXPECT_EQ(read_line(child), "{\"event\":\"ready\",\"fnUsage\":-1}");
    close_stdin(child);
    const auto status = wait_exit(child, 10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited) << "signal " << status->signal;
    EXPECT_EQ(status->code, 0);
  }
}

TEST(FnKey, ClosedStandardOutputEndsRunModeWithStatus0NotASignal) {
  const Scripted scripted("go\nflags 63 0x800000\nflags 63 0\n");
  Child child = start_scripted(scripted);
  EXPECT_EQ(read_line(child), "{\"event\":\"ready\",\"fnUsage\":-1}");
  close_stdout(child);
  kill(child.pid, SIGUSR1);  // now deliver Fn, whose line cannot be written
  const auto status = wait_exit(child, 10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited) << "signal " << status->signal;
  EXPECT_EQ(status->code, 0);
  // It ended inside the callback, at the failed write.
  EXPECT_EQ(calls(scripted).back(), "CGEventGetFlags event=#1");
}

TEST(ShippedFnKey, ReportsStatusAndUsage) {
  const auto check = run({ZANRIK_FN_KEY, "--check"});
  EXPECT_TRUE(std::regex_match(
      check.out, std::regex(R"(\{"event":"status","granted":(true|false),"fnUsage":-?\d+\}\n)")))
      << check.out;
  EXPECT_EQ(check.status.code, 0);

  const auto usage = run({ZANRIK_FN_KEY, "--Check"});
  EXPECT_EQ(usage.err, kUsage);
  EXPECT_EQ(usage.status.code, 2);
}

#if !defined(__APPLE__)
TEST(ShippedFnKey, ElsewhereIsGrantedQuietAndEndsWithItsInput) {
  EXPECT_EQ(run({ZANRIK_FN_KEY, "--request"}).out, status_line(true, -1));
  Child child = spawn({ZANRIK_FN_KEY});
  EXPECT_EQ(read_line(child), "{\"event\":\"ready\",\"fnUsage\":-1}");
  close_stdin(child);
  const auto status = wait_exit(child, 10s);
  EXPECT_EQ(read_rest_of_stdout(child), "");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}
#endif

}  // namespace
