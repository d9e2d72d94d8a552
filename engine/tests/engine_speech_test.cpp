// Real speech through the built engine and real pipes: whisper tiny and base
// (scripts/fetch-model) hear real recordings made at build time
// (speech.cmake): JFK's 11 s from whisper.cpp's package, Mandarin sentences
// spoken by espeak-ng, and JFK again and again for three minutes.
//
// whisper.cpp itself is the oracle: whisper-oracle runs it with the engine's
// decoding parameters on the raw file, which it reads on its own, sharing no
// code with the engine. So whatever the engine does to the audio, to
// whisper.cpp's parameters or to its output shows as a difference.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "built_paths.hpp"
#include "gpu.hpp"
#include "process.hpp"
#include "process_cpu.hpp"
#include "text.hpp"

namespace zanrik {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The same count for the engine and the oracle, on any machine.
constexpr int kThreads = 2;

// How long a reply may take natively: the longest, base's three minutes,
// takes 10 s. And how much of the engine's CPU time shows a job at work,
// which speech.cmake sets for the machine the tests run on.
constexpr std::chrono::seconds kReplyWait{300};
constexpr std::chrono::milliseconds kRunningCpu{ZANRIK_SPEECH_RUNNING_CPU_MS};

// The request's defaults (docs/protocol.md), which the oracle is handed as they stand.
constexpr std::string_view kDefaultLanguage = "zh";
constexpr std::string_view kDefaultPrompt = "以下是繁體中文語音記錄。";

const std::string kJfkWords =
    "and so my fellow americans ask not what your country can do for you ask what you can do "
    "for your country";
constexpr std::int64_t kJfkMs = 11000;

std::string recording(const std::string& name) {
  return std::string(ZANRIK_SPEECH_DIR) + "/" + name;
}
std::string speech_model(const std::string& model) {
  return std::string(ZANRIK_SPEECH_DIR) + "/ggml-" + model + ".bin";
}

// The models this build hears with (ZANRIK_SPEECH_MODELS).
std::vector<std::string> speech_models() {
  std::vector<std::string> models;
  std::istringstream list(ZANRIK_SPEECH_MODELS);
  for (std::string model; std::getline(list, model, ',');) models.push_back(model);
  return models;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The Mandarin recording's sentences, in Simplified characters.
std::string mandarin_text() {
  return std::string(trim_white_space(read_file(ZANRIK_MANDARIN_TEXT)));
}

// `text` as the pinned OpenCC's own converter gives it with `config`.
std::string opencc(const std::string& config, const std::string& text) {
  const std::string path = std::string(ZANRIK_OPENCC_DATA_DIR) + "/" + config + ".json";
  const testing::RunResult result = testing::run({ZANRIK_OPENCC_CLI, "-c", path}, text);
  EXPECT_TRUE(result.status.exited && result.status.code == 0) << "opencc: " << result.err;
  return result.out;
}

std::string with_common_tai(std::string text) {
  for (std::size_t at; (at = text.find("臺")) != std::string::npos;) text.replace(at, 3, "台");
  return text;
}

// Levenshtein distance between two sequences.
template <typename T>
std::size_t edit_distance(const std::vector<T>& from, const std::vector<T>& to) {
  std::vector<std::size_t> row(to.size() + 1);
  for (std::size_t j = 0; j <= to.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= from.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= to.size(); ++j) {
      const std::size_t above = row[j];
      row[j] =
          std::min({row[j] + 1, row[j - 1] + 1, diagonal + (from[i - 1] == to[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[to.size()];
}

// The words of English `text`: lower case, punctuation dropped.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (const char c : std::string(text) + " ") {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || byte >= 0x80) {
      word += static_cast<char>(std::tolower(byte));
    } else if (std::isspace(byte) && !word.empty()) {
      out.push_back(word);
      word.clear();
    }
  }
  return out;
}

std::string joined_words(std::string_view text) {
  std::string out;
  for (const std::string& word : words(text)) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Word error rate of `heard` against `said`: edits over the words said.
double word_error_rate(std::string_view heard, std::string_view said) {
  const std::vector<std::string> reference = words(said);
  return static_cast<double>(edit_distance(words(heard), reference)) /
         static_cast<double>(reference.size());
}

// The code points of well-formed UTF-8 `text` but punctuation and white
// space: an error rate of the characters, not of where the model put commas.
std::vector<char32_t> characters(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    const bool punctuation = category >= UTF8PROC_CATEGORY_PC && category <= UTF8PROC_CATEGORY_PO;
    const bool space = category >= UTF8PROC_CATEGORY_ZS && category <= UTF8PROC_CATEGORY_ZP;
    if (!punctuation && !space && category != UTF8PROC_CATEGORY_CC) out.push_back(c);
  }
  return out;
}

// Character error rate of `heard` against `said`: edits over the characters said.
double character_error_rate(std::string_view heard, std::string_view said) {
  const std::vector<char32_t> reference = characters(said);
  return static_cast<double>(edit_distance(characters(heard), reference)) /
         static_cast<double>(reference.size());
}

TEST(SpeechMeasures, CountEditsOverWhatWasSaid) {
  const struct {
    std::string heard, said;
    double wer, cer;
  } cases[] = {
      {"And so, my fellow Americans.", "and so my fellow americans", 0.0, 2.0 / 22},
      {"and so my", "and so my fellow", 0.25, 6.0 / 13},
      {"and sew my fellow", "and so my fellow", 0.25, 2.0 / 13},
      {"and so so my fellow", "and so my fellow", 0.25, 2.0 / 13},
      {"", "ask not", 1.0, 1.0},
  };
  for (const auto& [heard, said, wer, cer] : cases) {
    SCOPED_TRACE(heard + " / " + said);
    EXPECT_DOUBLE_EQ(word_error_rate(heard, said), wer);
    EXPECT_DOUBLE_EQ(character_error_rate(heard, said), cer);
  }
  const struct {
    std::string heard, said;
    double cer;
  } chinese[] = {
      {"今天天气很好。", "今天，天气很好。", 0.0},   {"今天 天气，很好", "今天天气很好", 0.0},
      {"今天天汽很好", "今天天气很好", 1.0 / 6},     {"今天天气", "今天天气很好", 2.0 / 6},
      {"今天天气很好很好", "今天天气很好", 2.0 / 6},
  };
  for (const auto& [heard, said, cer] : chinese) {
    SCOPED_TRACE(heard + " / " + said);
    EXPECT_DOUBLE_EQ(character_error_rate(heard, said), cer);
  }
}

struct Piece {
  std::int64_t t0_ms = 0;
  std::int64_t t1_ms = 0;
  std::string text;
};

std::vector<Piece> pieces_of(const json& reply) {
  std::vector<Piece> pieces;
  for (const json& segment : reply.value("segments", json::array())) {
    pieces.push_back({segment.at("t0_ms").get<std::int64_t>(),
                      segment.at("t1_ms").get<std::int64_t>(),
                      segment.at("text").get<std::string>()});
  }
  return pieces;
}

// How a clip is transcribed: the request's two flags, which the oracle is
// handed too.
struct Way {
  bool segments = false;
  bool fit_audio_ctx = false;
};

std::string name_of(const Way& way) {
  return std::string(way.segments ? "segments" : "text") +
         (way.fit_audio_ctx ? ", fitted window" : ", full window");
}

constexpr Way kWays[] = {{false, false}, {false, true}, {true, false}, {true, true}};

struct Engine {
  testing::Child child;

  explicit Engine(const std::string& model) {
    child = testing::spawn(
        {kEngine, "--model", speech_model(model), "--threads", std::to_string(kThreads)});
    EXPECT_EQ(testing::read_line(child, kReadyWait), ready_line(speech_model(model)));
  }

  // Nothing, once the engine is gone.
  void send(const json& request) {
    if (child.pid >= 0) testing::write_stdin(child, request.dump() + "\n");
  }

  // A reply missed ends the engine: were it read later, it would be taken
  // for the next request's.
  json reply() {
    const std::optional<std::string> line = testing::read_line(child, kReplyWait);
    if (line) return json::parse(*line);
    ADD_FAILURE() << "no reply in " << testing::stretched(kReplyWait).count() / 1000 << " s";
    child = testing::Child();
    return json{{"error", "no reply"}};
  }

  // The reply to transcribing `pcm` with the request's other fields `extra`.
  json transcribe(const std::string& pcm, json extra) {
    extra["op"] = "transcribe";
    extra["id"] = "t";
    extra["pcm_path"] = pcm;
    send(extra);
    const json answer = reply();
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer;
  }
};

// What whisper.cpp itself gives for `pcm`: "segments" (whisper.cpp's own,
// brackets removed) and "text", their join.
json oracle(const std::string& model, const std::string& pcm, std::string_view language,
            std::string_view prompt, const Way& way) {
  std::vector<std::string> argv = {ZANRIK_WHISPER_ORACLE,
                                   "--model",
                                   speech_model(model),
                                   "--pcm",
                                   pcm,
                                   "--threads",
                                   std::to_string(kThreads),
                                   "--language",
                                   std::string(language),
                                   "--prompt",
                                   std::string(prompt)};
  if (way.segments) argv.push_back("--token-timestamps");
  if (way.fit_audio_ctx) argv.push_back("--fit-audio-ctx");
  const testing::RunResult result = testing::run(argv);
  EXPECT_TRUE(result.status.exited && result.status.code == 0) << result.err;
  return result.status.code == 0 ? json::parse(result.out) : json::object();
}

// What a model may get wrong, measured on these recordings with a margin
// (docs/development.md has the figures): base hears every word of JFK, tiny
// at most two of its 22 wrong; the Mandarin sentences' character error rate.
struct Bounds {
  double jfk_wer;
  double mandarin_cer;
};

Bounds bounds_of(const std::string& model) {
  return model == "base" ? Bounds{0.0, 0.15} : Bounds{0.1, 0.4};
}

class RealSpeech : public ::testing::TestWithParam<std::string> {};

// JFK, in English and without a prompt, in both modes and both windows.
TEST_P(RealSpeech, HearsJfkAndCutsItAtItsCommas) {
  const std::string& model = GetParam();
  Engine engine(model);
  for (const Way& way : kWays) {
    SCOPED_TRACE(name_of(way));
    const json reply =
        engine.transcribe(recording("jfk.pcm"), {{"language", "en"},
                                                 {"initial_prompt", ""},
                                                 {"segments", way.segments},
                                                 {"fit_audio_ctx", way.fit_audio_ctx}});
    const std::string text = reply.value("text", "");
    if (bounds_of(model).jfk_wer == 0) {
      EXPECT_EQ(joined_words(text), kJfkWords);
    } else {
      EXPECT_LE(word_error_rate(text, kJfkWords), bounds_of(model).jfk_wer) << text;
    }
    if (!way.segments) continue;
    // Each comma and full stop ends a piece, and nothing else does; the
    // pieces follow one another, and those with words lie inside the audio.
    std::string pieced;
    std::int64_t end = 0;
    std::size_t worded = 0;
    for (const Piece& piece : pieces_of(reply)) {
      SCOPED_TRACE(piece.text);
      pieced += piece.text;
      EXPECT_LE(end, piece.t0_ms);
      EXPECT_LE(piece.t0_ms, piece.t1_ms);
      end = piece.t1_ms;
      const std::string_view body = trim_white_space(piece.text);
      // tiny, fitted: whisper.cpp's blank segment after the speech ends past the audio.
      if (body.empty()) continue;
      ++worded;
      EXPECT_LE(piece.t1_ms, kJfkMs);
      EXPECT_EQ(body.find_first_of(",."), body.size() - 1);
    }
    EXPECT_EQ(worded, static_cast<std::size_t>(std::count_if(
                          text.begin(), text.end(), [](char c) { return c == ',' || c == '.'; })));
    EXPECT_GE(worded, 2u) << reply.dump();
    EXPECT_EQ(trim_white_space(pieced), text);
  }
}

// The Mandarin sentences with the default request (language "zh", the
// default prompt, which asks for Traditional characters) and in both scripts
// the engine converts to. Each reply is in its script: OpenCC's own
// converter to that script leaves it unchanged (Traditional as the model
// writes it, with 台 or 臺; Taiwan's with 台 alone, as the engine makes it).
// Its character error rate against the sentences in that script stays
// within the model's bound.
TEST_P(RealSpeech, HearsMandarinInEachScript) {
  const std::string& model = GetParam();
  const std::string simplified = mandarin_text();
  const std::string taiwan = with_common_tai(opencc("s2tw", simplified));
  const auto traditional = [](const std::string& text) {
    return with_common_tai(opencc("s2tw", text)) == with_common_tai(text);
  };
  const auto taiwanese = [](const std::string& text) {
    return with_common_tai(opencc("s2tw", text)) == text;
  };
  const auto simplified_script = [](const std::string& text) {
    return opencc("tw2s", text) == text;
  };
  const struct {
    std::string name;
    json request;
    std::function<bool(const std::string&)> in_script;
    std::string said;
  } scripts[] = {
      {"default", json::object(), traditional, taiwan},
      {"hans", {{"script", "hans"}}, simplified_script, simplified},
      {"hant-tw", {{"script", "hant-tw"}}, taiwanese, taiwan},
  };
  Engine engine(model);
  for (const auto& [name, request, in_script, said] : scripts) {
    SCOPED_TRACE(name);
    const std::string text =
        engine.transcribe(recording("mandarin.pcm"), request).value("text", "");
    EXPECT_TRUE(in_script(text)) << text;
    EXPECT_LE(character_error_rate(text, said), bounds_of(model).mandarin_cer) << text;
  }
}

// Three minutes of JFK, cancelled once the engine is seen at work on it
// (its CPU time rises after the request, where an idle engine uses none):
// exactly one reply, `cancelled`, and the next request is served as
// whisper.cpp serves it.
TEST_P(RealSpeech, CancelsALongJobWhileItRuns) {
  const std::string& model = GetParam();
  const json english = {{"op", "transcribe"}, {"language", "en"}, {"initial_prompt", ""}};
  json job = english;
  job["id"] = "long";
  job["pcm_path"] = recording("jfk-3min.pcm");
  json next = english;
  next["id"] = "next";
  next["pcm_path"] = recording("jfk.pcm");
  Engine engine(model);
  engine.send(job);
  // More CPU time than reading and decoding the file takes.
  ASSERT_TRUE(testing::wait_for_cpu_rise(engine.child.pid, kRunningCpu, kReplyWait));
  engine.send({{"op", "cancel"}, {"target", "long"}});
  engine.send(next);
  EXPECT_EQ(testing::read_line(engine.child, kReplyWait),
            R"({"cancelled":true,"error":"cancelled","id":"long","ok":false})");
  const json served = engine.reply();
  EXPECT_EQ(served.value("id", ""), "next") << served.dump();
  EXPECT_EQ(served.value("text", "?"),
            oracle(model, recording("jfk.pcm"), "en", "", Way{}).value("text", ""));
  testing::close_stdin(engine.child);
  EXPECT_EQ(testing::read_rest_of_stdout(engine.child), "");
  const std::optional<testing::ExitStatus> status = testing::wait_exit(engine.child);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited && status->code == 0);
}

INSTANTIATE_TEST_SUITE_P(Engine, RealSpeech, ::testing::ValuesIn(speech_models()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           return param.param;
                         });

// A real clip with the language and prompt the engine hands whisper.cpp,
// and the ways it is transcribed.
struct Clip {
  std::string name;
  std::string pcm;
  std::string language;
  std::string prompt;
  std::vector<Way> ways;
};

const std::vector<Way> kEveryWay(std::begin(kWays), std::end(kWays));

// Beyond 30 s the fitted window is the full one: the long clip is heard once
// in each mode, in many windows and many of whisper.cpp's segments.
const Clip kClips[] = {
    {"jfk", "jfk.pcm", "en", "", kEveryWay},
    {"mandarin", "mandarin.pcm", std::string(kDefaultLanguage), std::string(kDefaultPrompt),
     kEveryWay},
    {"jfk_3min", "jfk-3min.pcm", "en", "", {{false, false}, {true, true}}},
};

struct OracleCase {
  std::string model;
  Clip clip;
};

void PrintTo(const OracleCase& c, std::ostream* out) { *out << c.model << ", " << c.clip.name; }

std::vector<OracleCase> oracle_cases() {
  std::vector<OracleCase> cases;
  for (const std::string& model : speech_models()) {
    for (const Clip& clip : kClips) cases.push_back({model, clip});
  }
  return cases;
}

class RealSpeechOracle : public ::testing::TestWithParam<OracleCase> {};

// The engine's transcript is whisper.cpp's own, byte for byte, in both modes
// and both windows; with segments, the pieces of each of whisper.cpp's
// segments join to its text and lie within its times.
TEST_P(RealSpeechOracle, GivesWhatWhisperCppGives) {
  const auto& [model, clip] = GetParam();
  Engine engine(model);
  for (const Way& way : clip.ways) {
    SCOPED_TRACE(name_of(way));
    const json reply =
        engine.transcribe(recording(clip.pcm), {{"language", clip.language},
                                                {"initial_prompt", clip.prompt},
                                                {"segments", way.segments},
                                                {"fit_audio_ctx", way.fit_audio_ctx}});
    const json expected = oracle(model, recording(clip.pcm), clip.language, clip.prompt, way);
    EXPECT_EQ(reply.value("text", "?"), expected.value("text", "")) << expected.dump();
    if (!way.segments) continue;
    const std::vector<Piece> pieces = pieces_of(reply);
    std::size_t next = 0;
    for (const json& segment : expected.value("segments", json::array())) {
      const std::string text = segment.at("text").get<std::string>();
      const std::int64_t t0 = segment.at("t0_ms").get<std::int64_t>();
      const std::int64_t t1 = segment.at("t1_ms").get<std::int64_t>();
      SCOPED_TRACE(segment.dump());
      std::string joined;
      std::int64_t start = t0;
      do {
        ASSERT_LT(next, pieces.size()) << reply.dump();
        const Piece& piece = pieces[next++];
        joined += piece.text;
        EXPECT_EQ(piece.t0_ms, start) << piece.text;
        EXPECT_LE(piece.t0_ms, piece.t1_ms) << piece.text;
        EXPECT_LE(piece.t1_ms, t1) << piece.text;
        start = piece.t1_ms;
      } while (joined.size() < text.size());
      EXPECT_EQ(joined, text);
    }
    EXPECT_EQ(next, pieces.size()) << reply.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, RealSpeechOracle, ::testing::ValuesIn(oracle_cases()),
                         [](const ::testing::TestParamInfo<OracleCase>& param) {
                           return param.param.model + "_" + param.param.clip.name;
                         });

}  // namespace
}  // namespace zanrik
