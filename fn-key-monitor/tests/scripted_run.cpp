#include "scripted_run.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zanrik::fn_key_testing {

using zanrik::testing::Child;
using zanrik::testing::Options;

Scripted::Scripted(const std::string& scenario) {
  std::string pattern = ::testing::TempDir() + "fn-key-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = pattern;
  std::ofstream(dir + "/scenario") << scenario;
}

Scripted::~Scripted() {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

Options options_for(const Scripted& scripted) {
  Options options;
  options.env = {"ZANRIK_FN_KEY_SCENARIO=" + scripted.dir + "/scenario",
                 "ZANRIK_FN_KEY_CALLS=" + scripted.dir + "/calls"};
  return options;
}

std::vector<std::string> calls(const Scripted& scripted) {
  std::vector<std::string> lines;
  std::ifstream log(scripted.dir + "/calls");
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> call_names(const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  for (const std::string& line : lines) names.push_back(line.substr(0, line.find(' ')));
  return names;
}

Finished run_scripted(const std::string& scenario, const std::vector<std::string>& args) {
  const Scripted scripted(scenario);
  std::vector<std::string> argv{ZANRIK_FN_KEY_SCRIPTED};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child = zanrik::testing::spawn(argv, options_for(scripted));
  // Its output is a few lines, well within the pipes' buffers, so waiting first cannot block it.
  const auto status = zanrik::testing::wait_exit(child);
  if (!status) {
    zanrik::testing::reap(child);
    throw std::runtime_error("the test build did not end by itself");
  }
  Finished finished;
  finished.status = *status;
  finished.out = zanrik::testing::read_rest_of_stdout(child);
  finished.err = zanrik::testing::read_stderr(child);
  zanrik::testing::reap(child);
  finished.calls = calls(scripted);
  return finished;
}

Child start_scripted(const Scripted& scripted) {
  return zanrik::testing::spawn({ZANRIK_FN_KEY_SCRIPTED}, options_for(scripted));
}

}  // namespace zanrik::fn_key_testing
