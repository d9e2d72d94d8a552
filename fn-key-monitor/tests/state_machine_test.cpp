// The Fn state machine, end to end: scripted key events go into the test build's
// run loop and the lines it writes come out of its standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_run.hpp"

namespace {

using zanrik::fn_key_testing::PrintTo;

using zanrik::fn_key_testing::run_scripted;

// Scenario lines. Flags: Fn 0x800000, Shift 0x20000, Control 0x40000, Option
// 0x80000, Command 0x100000, Caps Lock 0x10000. Key code 63 is Fn, 56 Shift.
const std::string kFnDown = "flags 63 0x800000\n";
const std::string kFnUp = "flags 63 0\n";
const std::string kLetter = "key 0 0x800000\n";  // "a" while Fn is held
const std::string kShiftJoins = "flags 56 0x820000\n";

const std::string kReady = "{\"event\":\"ready\",\"fnUsage\":-1}\n";
const std::string kDown = "{\"event\":\"down\"}\n";
const std::string kUp = "{\"event\":\"up\"}\n";
const std::string kChord = "{\"event\":\"chord\"}\n";
const std::string kTimeout = "{\"event\":\"reenabled\",\"reason\":\"timeout\"}\n";
const std::string kUserInput = "{\"event\":\"reenabled\",\"reason\":\"user-input\"}\n";
const std::string kPermission = "{\"event\":\"permission\",\"granted\":false}\n";

// The flags after an event, read back through a probe: a key press writes
// "chord" only when `held` and `solo`; an Fn press then writes "down" only when
// not `held`.
enum class After { Idle, Solo, Quiet, Exit3 };  // (held, solo): (F, F), (T, T), (T, F)
const std::string kProbe = kLetter + kFnDown;

std::string probe_output(After after) {
  switch (after) {
    case After::Idle:
      return kDown;
    case After::Solo:
      return kChord;
    case After::Quiet:
    case After::Exit3:
      break;
  }
  return "";
}

struct Before {
  std::string events;
  std::string lines;
};
const Before kIdle{"", ""};
const Before kSolo{kFnDown, kDown};
const Before kQuiet{"flags 10 0x800000\n", ""};  // held through a key code that is not Fn
const Before kAfterChord{kFnDown + kLetter, kDown + kChord};

struct Row {
  const char* name;
  Before before;
  std::string event;
  std::string lines;
  After after;
};

class TableRow : public testing::TestWithParam<Row> {};

TEST_P(TableRow, WritesItsLineAndLeavesItsFlags) {
  const Row& row = GetParam();
  const bool exits = row.after == After::Exit3;
  const auto run = run_scripted(row.before.events + row.event + (exits ? "" : kProbe) + "return\n");
  EXPECT_EQ(run.out, kReady + row.before.lines + row.lines + probe_output(row.after));
  EXPECT_TRUE(run.status.exited);
  EXPECT_EQ(run.status.code, exits ? 3 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    OnEvent, TableRow,
    testing::Values(Row{"TimeoutDuringSoloPress", kSolo, "timeout\n", kTimeout, After::Idle},
                    Row{"TimeoutDuringQuietPress", kQuiet, "timeout\n", kTimeout, After::Idle},
                    Row{"UserInputWithAccessWithdrawn",
                        {kSolo.events + "revoke\n", kDown},
                        "user-input\n",
                        kPermission,
                        After::Exit3},
                    Row{"UserInputWithAccess", kSolo, "user-input\n", kUserInput, After::Idle},
                    Row{"FnDownWithModifier", kIdle, kShiftJoins, "", After::Quiet},
                    Row{"FnDownAlone", kIdle, kFnDown, kDown, After::Solo},
                    Row{"GlobeDownAlone", kIdle, "flags 179 0x800000\n", kDown, After::Solo},
                    Row{"FnFlagWithOtherKeyCode", kIdle, "flags 10 0x800000\n", "", After::Quiet},
                    Row{"FnUpAfterSoloPress", kSolo, kFnUp, kUp, After::Idle},
                    Row{"FnUpAfterQuietPress", kQuiet, kFnUp, "", After::Idle},
                    Row{"FnUpAfterChord", kAfterChord, kFnUp, "", After::Idle},
                    Row{"ModifierJoinsSoloPress", kSolo, kShiftJoins, kChord, After::Quiet},
                    Row{"FlagsChangeKeepingFnAlone", kSolo, kFnDown, "", After::Solo},
                    Row{"ModifierJoinsAfterChord", kAfterChord, kShiftJoins, "", After::Quiet},
                    Row{"ModifierJoinsQuietPress", kQuiet, kShiftJoins, "", After::Quiet},
                    Row{"FlagsChangeWithoutFn", kIdle, "flags 56 0x20000\n", "", After::Idle},
                    Row{"KeyDuringSoloPress", kSolo, kLetter, kChord, After::Quiet},
                    Row{"KeyWithoutFn", kIdle, "key 0 0\n", "", After::Idle},
                    Row{"KeyDuringQuietPress", kQuiet, kLetter, "", After::Quiet},
                    // A key-up that would read as a release, or as a press, were it a flags change.
                    Row{"OtherTypeDuringSoloPress", kSolo, "event 11 63 0\n", "", After::Solo},
                    Row{"OtherTypeWithoutFn", kIdle, "event 11 63 0x800000\n", "", After::Idle}),
    zanrik::fn_key_testing::case_name<Row>);

struct Sequence {
  const char* name;
  std::string events;
  std::string lines;
};

class KeySequence : public testing::TestWithParam<Sequence> {};

TEST_P(KeySequence, WritesExactlyItsLines) {
  const auto run = run_scripted(GetParam().events + "return\n");
  EXPECT_EQ(run.out, kReady + GetParam().lines);
  EXPECT_TRUE(run.status.exited);
  EXPECT_EQ(run.status.code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    OnEvent, KeySequence,
    testing::Values(
        Sequence{"FnAlone", kFnDown + kFnUp, kDown + kUp},
        Sequence{"FnTwice", kFnDown + kFnUp + kFnDown + kFnUp, kDown + kUp + kDown + kUp},
        Sequence{"GlobeKey", "flags 179 0x800000\nflags 179 0\n", kDown + kUp},
        Sequence{"FnThenLetter", kFnDown + kLetter + kFnUp, kDown + kChord},
        Sequence{"FnThenShiftReleasedBeforeFn",
                 kFnDown + kShiftJoins + "flags 56 0x800000\n" + kFnUp, kDown + kChord},
        Sequence{"FnWhileShiftHeld", "flags 56 0x20000\nflags 63 0x820000\nflags 63 0x20000\n", ""},
        Sequence{"FnWhileControlHeld", "flags 59 0x40000\nflags 63 0x840000\nflags 63 0x40000\n",
                 ""},
        Sequence{"FnWhileOptionHeld", "flags 58 0x80000\nflags 63 0x880000\nflags 63 0x80000\n",
                 ""},
        Sequence{"FnWhileCommandHeld", "flags 55 0x100000\nflags 63 0x900000\nflags 63 0x100000\n",
                 ""},
        Sequence{"FnThenLetterWithCapsLockOn",
                 "flags 57 0x10000\nflags 63 0x810000\n"
                 "key 0 0x10000\nflags 63 0x10000\n",
                 kDown + kChord},
        Sequence{"FnAloneWithCapsLockOn", "flags 57 0x10000\nflags 63 0x810000\nflags 63 0x10000\n",
                 kDown + kUp},
        Sequence{"FnFlagWithOtherKeyCode", "flags 10 0x800000\n" + kLetter + "flags 10 0\n", ""},
        Sequence{"KeyWithoutFn", "key 0 0\nkey 1 0\n", ""},
        Sequence{"SecondKeyAfterChord", kFnDown + kLetter + "key 1 0x800000\n" + kFnUp,
                 kDown + kChord},
        Sequence{"TimeoutWhileHeldThenRelease", kFnDown + "timeout\n" + kFnUp, kDown + kTimeout},
        Sequence{"UserInputWhileHeldThenRelease", kFnDown + "user-input\n" + kFnUp,
                 kDown + kUserInput},
        Sequence{"PressAfterReenabling", kFnDown + "timeout\n" + kFnUp + kFnDown + kFnUp,
                 kDown + kTimeout + kDown + kUp}),
    zanrik::fn_key_testing::case_name<Sequence>);

}  // namespace
