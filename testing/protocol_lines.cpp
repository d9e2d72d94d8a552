#include "protocol_lines.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace zanrik::testing {
namespace {

// The programs that speak JSON on their standard streams, by file name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kSpeakers = {{
    {"zanrik-stt", "zanrik-stt"},
    {"zanrik-fn-key", "zanrik-fn-key"},
    {"zanrik-fn-key-scripted", "zanrik-fn-key"},
}};

RequestJudge request_judge = nullptr;

std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// This process's file of records.
std::string record_path() {
  return std::string(ZANRIK_PROTOCOL_LINES_DIR) + "/" + std::to_string(getpid()) + ".log";
}

// The file of records, opened at the first record: its descriptor, or -1 and errno's value.
std::pair<int, int> record_file() {
  static const std::pair<int, int> file = [] {
    mkdir(ZANRIK_PROTOCOL_LINES_DIR, 0755);
    const int fd = open(record_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return std::pair(fd, fd < 0 ? errno : 0);
  }();
  return file;
}

// The test running now, which the check names beside a line that fails.
std::string current_test() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return "(outside any test)";
  return std::string(test->test_suite_name()) + "." + test->name();
}

// One record: protocol, kind, test and refusal separated by tabs (none of
// them holds one), then the line itself up to the line feed.
void record(std::string_view protocol, std::string_view kind, std::string refusal,
            std::string_view line) {
  for (char& c : refusal) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  std::string entry = std::string(protocol) + '\t' + std::string(kind) + '\t' + current_test() +
                      '\t' + refusal + '\t' + std::string(line) + '\n';
  static std::mutex writing;
  const std::lock_guard lock(writing);
  const auto [fd, error] = record_file();
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << record_path() << ": " << std::strerror(error);
    return;
  }
  std::string_view rest = entry;
  while (!rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "cannot record a protocol line: " << std::strerror(errno);
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void record_request(std::string_view line) {
  if (request_judge == nullptr) {
    ADD_FAILURE() << "a request to zanrik-stt cannot be recorded: this test program sets no judge";
    return;
  }
  const std::optional<RequestVerdict> verdict = request_judge(line);
  if (!verdict) return;
  if (verdict->refusal) {
    record("zanrik-stt", "refused", *verdict->refusal, verdict->json);
  } else {
    record("zanrik-stt", "request", "", verdict->json);
  }
}

}  // namespace

std::string protocol_of(const std::vector<std::string>& argv) {
  for (const std::string& arg : argv) {
    for (const auto& [name, protocol] : kSpeakers) {
      if (file_name(arg) == name) return std::string(protocol);
    }
  }
  return {};
}

void record_output(const std::string& protocol, std::string_view line) {
  if (!protocol.empty()) record(protocol, "output", "", line);
}

void set_request_judge(RequestJudge judge) { request_judge = judge; }

void record_input(const std::string& protocol, std::string& pending, std::string_view data,
                  bool closing) {
  if (protocol != "zanrik-stt") return;
  pending.append(data);
  std::size_t start = 0;
  for (std::size_t end = pending.find('\n'); end != std::string::npos;
       end = pending.find('\n', start)) {
    record_request(std::string_view(pending).substr(start, end - start));
    start = end + 1;
  }
  pending.erase(0, start);
  if (closing && !pending.empty()) {
    record_request(pending);
    pending.clear();
  }
}

}  // namespace zanrik::testing
