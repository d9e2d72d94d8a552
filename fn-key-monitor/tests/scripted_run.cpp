#include "scripted_run.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zanrik::fn_key_testing {

using zanrik::testing::Child;
using zanrik::testing::Options;

Scripted::Scripted(const std::string& scenario) { std::ofstream(dir.file("scenario")) << scenario; }

Options options_for(const Scripted& scripted) {
  Options options;
  options.env = {"ZANRIK_FN_KEY_SCENARIO=" + scripted.dir.file("scenario"),
                 "ZANRIK_FN_KEY_CALLS=" + scripted.dir.file("calls")};
  return options;
}

std::vector<std::string> calls(const Scripted& scripted) {
  std::vector<std::string> lines;
  std::ifstream log(scripted.dir.file("calls"));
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
  if (!status) throw std::runtime_error("the test build did not end by itself");
  Finished finished;
  finished.status = *status;
  finished.out = zanrik::testing::read_rest_of_stdout(child);
  finished.err = zanrik::testing::read_stderr(child);
  finished.calls = calls(scripted);
  return finished;
}

Child start_scripted(const Scripted& scripted) {
  return zanrik::testing::spawn({ZANRIK_FN_KEY_SCRIPTED}, options_for(scripted));
}

}  // namespace zanrik::fn_key_testing
