// Runs the test build of zanrik-fn-key over a scenario of its scripted platform
// (see platform_scripted.cpp) and reads back the calls the module made.
//
// Thread-safety: a `Scripted` belongs to one test.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "files.hpp"
#include "process.hpp"

namespace zanrik::fn_key_testing {

// A scenario file and a call log in a fresh directory, removed again on destruction.
struct Scripted {
  explicit Scripted(const std::string& scenario);

  zanrik::testing::ScratchDir dir{"fn-key-"};
};

// Options that point the test build at the scenario and call log of `scripted`.
zanrik::testing::Options options_for(const Scripted& scripted);

// The calls recorded so far, one line each.
std::vector<std::string> calls(const Scripted& scripted);

// The first word of each line of `lines`: the names of the calls.
std::vector<std::string> call_names(const std::vector<std::string>& lines);

struct Finished {
  std::string out;
  std::string err;
  zanrik::testing::ExitStatus status;
  std::vector<std::string> calls;
};

// Runs the test build with `args` over `scenario` until it ends by itself,
// holding its standard input open so the watcher thread does not end it first.
Finished run_scripted(const std::string& scenario, const std::vector<std::string>& args = {});

// Starts the test build in run mode over the scenario of `scripted`.
zanrik::testing::Child start_scripted(const Scripted& scripted);

// Prints a table case as its name, in test listings and failures.
template <class Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// The test name of a table case: its `name`.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

}  // namespace zanrik::fn_key_testing
