// The running engine against hostile and unlucky input, as a host could send
// it: every case is answered and the engine goes on serving.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "process.hpp"

namespace zanrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kEngine = ZANRIK_STT;

std::string model_path(const std::string& name) {
  return std::string(ZANRIK_MODEL_DIR) + "/" + name;
}

// A fresh directory of the test's own.
fs::path temp_dir() {
  std::string pattern = ::testing::TempDir() + "hostile-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Two seconds of silence.
std::string silence_file(const fs::path& dir) {
  const fs::path path = dir / "silence-2s.pcm";
  std::ofstream(path, std::ios::binary) << std::string(64000, '\0');
  return path.string();
}

std::string transcribe_line(const std::string& id, const std::string& pcm_path,
                            const std::string& extra = "") {
  return R"({"op":"transcribe","id":")" + id + R"(","pcm_path":")" + pcm_path + "\"" + extra +
         "}\n";
}

std::string ping_line(const std::string& id) { return R"({"op":"ping","id":")" + id + "\"}\n"; }
std::string pong(const std::string& id) { return R"({"id":")" + id + R"(","ok":true})"; }

testing::Child start_engine(const std::string& model = "hello.bin") {
  testing::Child engine = testing::spawn({kEngine, "--model", model_path(model), "--threads", "2"});
  const std::optional<std::string> ready = testing::read_line(engine);
  EXPECT_TRUE(ready.value_or("").starts_with(R"({"event":"ready")")) << ready.value_or("none");
  return engine;
}

// `line` without its "ms" member, which varies from run to run.
std::string without_ms(const std::string& line) {
  const std::size_t key = line.find(R"("ms":)");
  if (key == std::string::npos) return line;
  const std::size_t end = line.find(',', key);
  return line.substr(0, key) + line.substr(end + 1);
}

void expect_clean_exit(testing::Child& engine) {
  testing::close_stdin(engine);
  EXPECT_EQ(testing::read_rest_of_stdout(engine), "");
  const std::optional<testing::ExitStatus> status = testing::wait_exit(engine);
  ASSERT_TRUE(status) << "the engine kept running";
  EXPECT_TRUE(status->exited) << "killed by signal " << status->signal;
  EXPECT_EQ(status->code, 0);
  testing::reap(engine);
}

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += piece;
  return text;
}

TEST(EngineHostileInput, PromptsOfMegabytesAreAnsweredAndServingGoesOn) {
  const fs::path dir = temp_dir();
  const std::string audio = silence_file(dir);
  testing::Child engine = start_engine();
  const std::pair<std::string, std::string> prompts[] = {
      {"cjk", repeated("中", 4 << 20)},
      {"letters", std::string(4 << 20, 'a')},
      {"words", repeated("Hello world, this is a prompt. ", 4 << 20)},
      {"spaces", std::string(1 << 20, ' ') + "Zanrik"},
  };
  for (const auto& [id, prompt] : prompts) {
    SCOPED_TRACE(id);
    testing::write_stdin(engine,
                         transcribe_line(id, audio, R"(,"initial_prompt":")" + prompt + "\""));
    testing::write_stdin(engine, ping_line(id + "-after"));
    EXPECT_EQ(without_ms(testing::read_line(engine).value_or("no reply")),
              R"({"id":")" + id + R"(","ok":true,"text":"Hello, world."})");
    EXPECT_EQ(testing::read_line(engine), pong(id + "-after"));
  }
  expect_clean_exit(engine);
}

}  // namespace
}  // namespace zanrik
