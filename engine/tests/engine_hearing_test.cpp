// The engine's audio path, end to end: tone recordings go through the built
// zanrik-stt and the listening test model, whose transcript is the tones it
// hears, each in its 0.5 s slot (tools/test-models/listening_model.hpp). What
// comes back shows what the engine handed to whisper.cpp: every sample, in
// order, at its time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "built_paths.hpp"
#include "files.hpp"
#include "gpu.hpp"
#include "process.hpp"

namespace zanrik {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::kSlotSamples;

// The texts listening.bin gives tones 0 to 7; 1, 3 and 5 end in cut characters.
const std::string kToneTexts[] = {"发", "台湾，", "软件", "欢迎。", " do", " re,", "这", "个"};

constexpr std::int64_t kSlotMs = 500;

// What a listener hears in `slots`: the texts of the tones in order.
std::string heard_text(std::string_view slots) {
  std::string text;
  for (const char slot : slots) {
    if (slot != '-') text += kToneTexts[slot - '0'];
  }
  return text;
}

// The transcript of `slots`: what is heard, without spaces at either end.
std::string transcript(std::string_view slots) {
  const std::string text = heard_text(slots);
  const std::size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? ""
                                    : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::size_t samples_of(double seconds) { return static_cast<std::size_t>(seconds * 16000); }

struct Engine {
  testing::ScratchDir dir{"engine-hearing-"};
  testing::Child child;
  int files = 0;

  Engine() {
    // One thread: the answers are the same at any count, and the machine is shared.
    child = testing::spawn({kEngine, "--model", model_path("listening.bin"), "--threads", "1"});
    EXPECT_EQ(testing::read_line(child, kReadyWait), ready_line(model_path("listening.bin")));
  }

  // A new PCM file in the scratch directory holding `bytes`.
  std::string file(const std::string& bytes) {
    const std::string path = dir.file(std::to_string(files++) + ".pcm");
    testing::write_bytes(path, bytes);
    return path;
  }

  std::string tones(std::string_view slots, std::size_t samples) {
    return file(testing::pcm_bytes(testing::tone_samples(slots, samples)));
  }

  void send(json request) { testing::write_stdin(child, request.dump() + "\n"); }

  json reply() {
    const std::optional<std::string> line = testing::read_line(child, 120s);
    if (!line) return json{{"error", "no reply"}};
    return json::parse(*line);
  }

  // The reply to transcribing `path` with the request's other fields `extra`.
  json transcribe(const std::string& path, json extra = json::object()) {
    extra["op"] = "transcribe";
    extra["id"] = "t";
    extra["pcm_path"] = path;
    send(extra);
    return reply();
  }

  std::string text(const std::string& path, json extra = json::object()) {
    const json answer = transcribe(path, std::move(extra));
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    return answer.value("text", "");
  }
};

struct Piece {
  std::int64_t t0_ms = 0;
  std::int64_t t1_ms = 0;
  std::string text;
  bool operator==(const Piece&) const = default;
};

void PrintTo(const Piece& piece, std::ostream* out) {
  *out << "[" << piece.t0_ms << ", " << piece.t1_ms << "] '" << piece.text << "'";
}

std::vector<Piece> pieces_of(const json& answer) {
  std::vector<Piece> pieces;
  for (const json& segment : answer.value("segments", json::array())) {
    pieces.push_back({segment.at("t0_ms").get<std::int64_t>(),
                      segment.at("t1_ms").get<std::int64_t>(),
                      segment.at("text").get<std::string>()});
  }
  return pieces;
}

TEST(EngineHearing, HearsTonesInTheirOrder) {
  Engine engine;
  for (const std::string slots : {"01234567", "76543210", "0-1--2---3", "3---2--1-0", "5"}) {
    SCOPED_TRACE(slots);
    const std::string path = engine.tones(slots, slots.size() * kSlotSamples);
    EXPECT_EQ(engine.text(path), transcript(slots));
  }
}

TEST(EngineHearing, ReadsSamplesLowByteFirstAndIgnoresAnOddLastByte) {
  Engine engine;
  const std::string slots = "01234567";
  const std::vector<std::int16_t> samples = testing::tone_samples(slots, 8 * kSlotSamples);
  const std::string little = testing::pcm_bytes(samples);
  EXPECT_EQ(engine.text(engine.file(little + '\x7f')), transcript(slots));
  EXPECT_NE(engine.text(engine.file(testing::pcm_bytes(samples, testing::ByteOrder::Big))),
            transcript(slots));
}

// A tone in the first or the last slot of a clip, with and without a fitted
// audio context: the shortest clip is padded to 1.1 s, the longest fills all
// but 0.1 s of a window.
TEST(EngineHearing, HearsBothEndsOfAClip) {
  Engine engine;
  const struct {
    std::string name;
    double seconds;
  } lengths[] = {{"0.3 s", 0.3}, {"3 s", 3.0}, {"7 s", 7.0}, {"10.5 s", 10.5}, {"29.9 s", 29.9}};
  for (const auto& [name, seconds] : lengths) {
    const std::size_t samples = samples_of(seconds);
    const std::size_t slots = (samples + kSlotSamples - 1) / kSlotSamples;
    std::string first(slots, '-');
    std::string last(slots, '-');
    first.front() = '2';
    last.back() = '6';
    for (const std::string& pattern : {first, last}) {
      const std::string path = engine.tones(pattern, samples);
      for (const bool fit : {false, true}) {
        SCOPED_TRACE(name + ", tone in slot " + std::to_string(pattern.find_first_not_of('-')) +
                     (fit ? ", fitted audio context" : ""));
        const json answer = engine.transcribe(path, {{"segments", true}, {"fit_audio_ctx", fit}});
        const std::int64_t t0 = static_cast<std::int64_t>(pattern.find_first_not_of('-')) * kSlotMs;
        EXPECT_EQ(pieces_of(answer), (std::vector<Piece>{{t0, t0 + kSlotMs, heard_text(pattern)}}))
            << answer.dump();
      }
    }
  }
}

// Runs of the tones without cut characters, so each piece is a whole
// whisper.cpp segment: a run, or the part of it in one 30 s window.
std::vector<Piece> runs_of(std::string_view slots) {
  constexpr std::size_t kSlotsPerWindow = 60;
  std::vector<Piece> runs;
  for (std::size_t slot = 0; slot < slots.size(); ++slot) {
    if (slots[slot] == '-') continue;
    const bool continues = slot > 0 && slots[slot - 1] != '-' && slot % kSlotsPerWindow != 0;
    if (!continues) runs.push_back({static_cast<std::int64_t>(slot) * kSlotMs, 0, ""});
    runs.back().t1_ms = static_cast<std::int64_t>(slot + 1) * kSlotMs;
    runs.back().text += kToneTexts[slots[slot] - '0'];
  }
  return runs;
}

// Every tone once and in order, nothing doubled or dropped at a window's seam,
// each run at its own time.
TEST(EngineHearing, HearsEveryToneOnceBeyondOneWindow) {
  Engine engine;
  constexpr std::string_view kUncut = "02467";
  for (const int seconds : {45, 75}) {
    SCOPED_TRACE(std::to_string(seconds) + " s");
    std::string slots;
    for (std::size_t i = 0; i < static_cast<std::size_t>(seconds) * 2; ++i) {
      slots += i % 7 == 6 ? '-' : kUncut[i * 3 % kUncut.size()];
    }
    const json answer = engine.transcribe(engine.tones(slots, samples_of(seconds)),
                                          {{"segments", true}, {"fit_audio_ctx", true}});
    EXPECT_EQ(answer.value("text", ""), transcript(slots));
    EXPECT_EQ(pieces_of(answer), runs_of(slots));
  }
}

// Cut characters end pieces inside a run; every piece lies within a slot of
// its tones.
TEST(EngineHearing, CutsPiecesWhereTheHeardTextHasCutCharacters) {
  Engine engine;
  const json answer =
      engine.transcribe(engine.tones("01230-5--13", 11 * kSlotSamples), {{"segments", true}});
  const std::vector<Piece> expected = {
      {0, 1000, "发台湾，"}, {1000, 2000, "软件欢迎。"}, {2000, 2500, "发"},
      {3000, 3500, " re,"},  {4500, 5000, "台湾，"},     {5000, 5500, "欢迎。"},
  };
  const std::vector<Piece> pieces = pieces_of(answer);
  ASSERT_EQ(pieces.size(), expected.size()) << answer.dump();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(expected[i].text);
    EXPECT_EQ(pieces[i].text, expected[i].text);
    EXPECT_LE(std::abs(pieces[i].t0_ms - expected[i].t0_ms), kSlotMs) << pieces[i].t0_ms;
    EXPECT_LE(std::abs(pieces[i].t1_ms - expected[i].t1_ms), kSlotMs) << pieces[i].t1_ms;
  }
  EXPECT_EQ(answer.value("text", ""), "发台湾，软件欢迎。发 re,台湾，欢迎。");
}

TEST(EngineHearing, ConvertsWhatItHears) {
  Engine engine;
  const std::string path = engine.tones("0-2-1-3-67", 10 * kSlotSamples);
  EXPECT_EQ(engine.text(path), "发软件台湾，欢迎。这个");
  EXPECT_EQ(engine.text(path, {{"script", "hant-tw"}}), "發軟件台灣，歡迎。這個");
  EXPECT_EQ(engine.text(path, {{"script", "hans"}}), "发软件台湾，欢迎。这个");
  const json pieces = engine.transcribe(path, {{"script", "hant-tw"}, {"segments", true}});
  EXPECT_EQ(pieces_of(pieces), (std::vector<Piece>{{0, 500, "發"},
                                                   {1000, 1500, "軟件"},
                                                   {2000, 2500, "台灣，"},
                                                   {3000, 3500, "歡迎。"},
                                                   {4000, 5000, "這個"}}))
      << pieces.dump();
}

// Nothing of a cancelled job reaches the next one.
TEST(EngineHearing, AJobAfterACancelledOneHearsOnlyItsOwnAudio) {
  Engine engine;
  std::string melody;
  for (std::size_t i = 0; i < 360; ++i) melody += static_cast<char>('0' + i % 8);
  engine.send(
      {{"op", "transcribe"}, {"id", "long"}, {"pcm_path", engine.tones(melody, 180 * 16000)}});
  std::this_thread::sleep_for(300ms);
  engine.send({{"op", "cancel"}, {"target", "long"}});
  const json cancelled = engine.reply();
  EXPECT_EQ(cancelled.value("id", ""), "long");
  EXPECT_EQ(cancelled.value("error", ""), "cancelled") << cancelled.dump();
  const json next = engine.transcribe(engine.tones("7-5", 3 * kSlotSamples), {{"segments", true}});
  EXPECT_EQ(pieces_of(next), (std::vector<Piece>{{0, 500, "个"}, {1000, 1500, " re,"}}))
      << next.dump();
}

}  // namespace
}  // namespace zanrik
