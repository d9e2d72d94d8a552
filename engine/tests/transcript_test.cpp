// Protocol transcripts: each file under data/transcripts is a session with
// the real zanrik-stt. Lines starting "> " are sent as they stand (">crlf "
// ends the line with CR LF, ">bytes " first turns \xNN into that byte);
// lines starting "< " are the replies expected, in order, with every "ms"
// value written as 0; "model: " names the generated model, "exit: " the
// status. $DIR stands for a folder of audio fixtures: silence-2s.pcm,
// noise-3s.pcm, noise-3min.pcm, empty.pcm, five-bytes.pcm and the folder sub/.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "files.hpp"
#include "gpu.hpp"
#include "process.hpp"

namespace zanrik {
namespace {

namespace fs = std::filesystem;

struct Transcript {
  std::string model = "hello.bin";
  std::string input;
  std::vector<std::string> replies;
  int exit = 0;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string unescape_bytes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\\x") == 0 && i + 4 <= text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

Transcript read_transcript(const fs::path& file, const std::string& dir) {
  Transcript transcript;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    line = replace_all(line, "$DIR", dir);
    if (line.starts_with("> ")) {
      transcript.input += line.substr(2) + "\n";
    } else if (line.starts_with(">crlf ")) {
      transcript.input += line.substr(6) + "\r\n";
    } else if (line.starts_with(">bytes ")) {
      transcript.input += unescape_bytes(line.substr(7)) + "\n";
    } else if (line.starts_with("< ")) {
      transcript.replies.push_back(line.substr(2));
    } else if (line.starts_with("model: ")) {
      transcript.model = line.substr(7);
    } else if (line.starts_with("exit: ")) {
      transcript.exit = std::stoi(line.substr(6));
    }
  }
  return transcript;
}

// `line` with the value of its "ms" key written as 0: timings vary from run to run.
std::string without_ms(std::string line) {
  const std::size_t key = line.find(R"("ms":)");
  if (key == std::string::npos) return line;
  const std::size_t digits = key + 5;
  const std::size_t end = std::min(line.find_first_not_of("0123456789", digits), line.size());
  return line.substr(0, digits) + "0" + line.substr(end);
}

// The audio fixtures, made once per test process in a directory of its own.
const std::string& fixture_dir() {
  static const testing::ScratchDir dir("transcript-");
  static const bool written = [] {
    using testing::PcmPattern;
    fs::create_directory(dir.file("sub"));
    testing::write_pcm(dir.file("silence-2s.pcm"), 32000, PcmPattern::Silence);
    testing::write_pcm(dir.file("noise-3s.pcm"), 48000, PcmPattern::Noise);
    testing::write_pcm(dir.file("noise-3min.pcm"), 180 * 16000, PcmPattern::Noise);
    testing::write_pcm(dir.file("empty.pcm"), 0, PcmPattern::Silence);
    std::ofstream(dir.file("five-bytes.pcm"), std::ios::binary)
        << std::string("\x01\x02\x03\x04\x05", 5);
    return true;
  }();
  (void)written;
  return dir.path;
}

std::vector<std::string> transcript_names() {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(ZANRIK_TEST_DATA "/transcripts")) {
    names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ProtocolTranscript : public ::testing::TestWithParam<std::string> {};

TEST_P(ProtocolTranscript, RepliesAsWritten) {
  const Transcript transcript = read_transcript(
      fs::path(ZANRIK_TEST_DATA "/transcripts") / (GetParam() + ".txt"), fixture_dir());
  const std::string model = std::string(ZANRIK_MODEL_DIR) + "/" + transcript.model;
  const testing::RunResult result =
      testing::run({ZANRIK_STT, "--model", model, "--threads", "2"}, transcript.input);

  std::vector<std::string> lines;
  std::istringstream out(result.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty()) << result.err;
  EXPECT_EQ(lines.front(), ready_line(model));
  lines.erase(lines.begin());
  for (std::string& line : lines) line = without_ms(line);
  EXPECT_EQ(lines, transcript.replies);
  EXPECT_TRUE(result.status.exited) << "signal " << result.status.signal;
  EXPECT_EQ(result.status.code, transcript.exit);
}

INSTANTIATE_TEST_SUITE_P(Engine, ProtocolTranscript, ::testing::ValuesIn(transcript_names()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           std::string name = param.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace zanrik
