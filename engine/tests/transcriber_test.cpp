// Transcription through real whisper.cpp inference on generated models
// whose greedy decoding emits a fixed script for any audio.
#include <gtest/gtest.h>

#include <whisper.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "script.hpp"
#include "stt.hpp"

namespace zanrik {
namespace {

constexpr std::size_t kRate = 16000;

const Transcriber& model(const std::string& name) {
  static std::map<std::string, Transcriber> loaded;
  auto found = loaded.find(name);
  if (found == loaded.end()) {
    Result<Transcriber> transcriber =
        Transcriber::load(std::string(ZANRIK_MODEL_DIR) + "/" + name, 2);
    EXPECT_TRUE(transcriber) << render(transcriber.error());
    found = loaded.emplace(name, std::move(*transcriber)).first;
  }
  return found->second;
}

std::vector<float> noise(std::size_t count) {
  std::vector<float> samples(count);
  std::uint32_t state = 12345;
  for (float& s : samples) {
    state = state * 1664525u + 1013904223u;
    s = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 0.2f - 0.1f;
  }
  return samples;
}

const std::function<bool()> kNever = [] { return false; };

Result<std::vector<Segment>> segments_of(const std::string& name, std::span<const float> samples,
                                         bool split, bool fit = false) {
  const TranscriptionOptions options{
      .language = "en", .initial_prompt = "", .split_segments = split, .fit_audio_ctx = fit};
  return model(name).transcribe_segments(samples, options, kNever);
}

std::string joined(const Result<std::vector<Segment>>& segments) {
  return segments ? join_segments(*segments) : "error: " + render(segments.error());
}

TEST(Transcriber, EmitsTheScriptWithBracketsStripped) {
  struct Case {
    std::string model;
    std::string first_segment;
    std::string text;
  };
  const Case cases[] = {
      {"hello.bin", " Hello, world.", "Hello, world."},
      {"nihao.bin", "你好，世界。", "你好，世界。"},
      {"brackets.bin", "  Hello world.", "Hello world."},
      {"split-char.bin", "你好，\xef\xbf\xbd。", "你好，\xef\xbf\xbd。"},
  };
  const std::vector<float> audio = noise(2 * kRate);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const Result<std::vector<Segment>> segments = segments_of(c.model, audio, false);
    ASSERT_TRUE(segments) << render(segments.error());
    ASSERT_EQ(segments->size(), 1u) << c.model;
    EXPECT_EQ((*segments)[0].text, c.first_segment);
    EXPECT_EQ((*segments)[0].t0_ms, 0);
    EXPECT_EQ(join_segments(*segments), c.text);
    EXPECT_EQ(model(c.model).transcribe(audio, "en", "").value_or("error"), c.text);
  }
}

TEST(Transcriber, SplitsAtCutCharactersIntoContiguousPieces) {
  struct Case {
    std::string model;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"hello.bin", {" Hello,", " world."}},
      {"nihao.bin", {"你好，", "世界。"}},
      {"split-char.bin", {"你好，", "\xef\xbf\xbd。"}},
  };
  const std::vector<float> audio = noise(3 * kRate);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const Result<std::vector<Segment>> whole = segments_of(c.model, audio, false);
    const Result<std::vector<Segment>> pieces = segments_of(c.model, audio, true);
    ASSERT_TRUE(whole && pieces) << c.model;
    ASSERT_EQ(pieces->size(), c.pieces.size()) << c.model;
    for (std::size_t i = 0; i < pieces->size(); ++i) {
      EXPECT_EQ((*pieces)[i].text, c.pieces[i]);
      EXPECT_LE((*pieces)[i].t0_ms, (*pieces)[i].t1_ms);
      if (i > 0) {
        EXPECT_EQ((*pieces)[i].t0_ms, (*pieces)[i - 1].t1_ms);
      }
    }
    EXPECT_EQ(pieces->front().t0_ms, whole->front().t0_ms);
    EXPECT_EQ(pieces->back().t1_ms, std::max(whole->front().t1_ms, pieces->back().t0_ms));
    EXPECT_EQ(join_segments(*pieces), join_segments(*whole));
  }
}

TEST(TextTokens, LeavesOutControlAndTimestampTokens) {
  const Transcriber& transcriber = model("hello.bin");
  whisper_context* context = transcriber.context.get();
  const std::vector<float> audio = noise(2 * kRate);
  const TranscriptionOptions options{
      .language = "en", .initial_prompt = "", .split_segments = true, .fit_audio_ctx = false};
  const std::unique_ptr<whisper_state, decltype(&whisper_free_state)> state(
      whisper_init_state(context), whisper_free_state);
  ASSERT_TRUE(state);
  ASSERT_EQ(whisper_full_with_state(context, state.get(),
                                    decoding_params(transcriber, options, audio.size(), kNever),
                                    audio.data(), static_cast<int>(audio.size())),
            0);
  ASSERT_EQ(whisper_full_n_segments_from_state(state.get()), 1);
  // whisper.cpp's own tokens of the segment include timestamps around the script.
  int control_tokens = 0;
  for (int k = 0; k < whisper_full_n_tokens_from_state(state.get(), 0); ++k) {
    if (whisper_full_get_token_id_from_state(state.get(), 0, k) >= whisper_token_eot(context)) {
      ++control_tokens;
    }
  }
  EXPECT_GT(control_tokens, 0);

  const Result<std::vector<Token>> tokens = text_tokens(context, state.get(), 0);
  ASSERT_TRUE(tokens) << render(tokens.error());
  std::vector<std::string> texts;
  for (const Token& token : *tokens) texts.push_back(token.text);
  EXPECT_EQ(texts, (std::vector<std::string>{" Hello", ",", " world", "."}));
}

TEST(Transcriber, HandlesEveryLengthOfAudioWithAndWithoutFitting) {
  struct Case {
    std::size_t bytes;
    bool transcribed;
  };
  const Case cases[] = {
      {0, false},
      {1, false},
      {5, true},  // two samples, padded to 1.1 s
      {2 * (kMinSamples - 1), true},
      {2 * kMinSamples, true},
      {2 * 2 * kRate, true},
      {2 * 31 * kRate, true},  // past one 30 s window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<std::byte> pcm(c.bytes, std::byte{0x10});
    std::vector<float> samples;
    decode_s16le(pcm, samples);
    for (const bool fit : {false, true}) {
      SCOPED_TRACE(fit ? "fitted" : "not fitted");
      const Result<std::vector<Segment>> segments = segments_of("hello.bin", samples, false, fit);
      ASSERT_TRUE(segments) << render(segments.error());
      EXPECT_EQ(segments->empty(), !c.transcribed) << c.bytes << " fit " << fit;
      for (const Segment& segment : *segments) EXPECT_EQ(segment.text, " Hello, world.");
    }
  }
}

TEST(Transcriber, StopsEarlyWhenTheCheckTurnsTrue) {
  // Three minutes of audio: many encoder and decoder passes if nothing stops it.
  const std::vector<float> audio = noise(180 * kRate);
  for (const int turns_true_at : {1, 2, 5}) {
    SCOPED_TRACE(turns_true_at);
    int asked = 0;
    const std::function<bool()> should_stop = [&] { return ++asked >= turns_true_at; };
    const Result<std::vector<Segment>> segments =
        model("hello.bin")
            .transcribe_segments(audio,
                                 {.language = "en", .initial_prompt = "", .split_segments = true},
                                 should_stop);
    ASSERT_FALSE(segments);
    const std::string message = render(segments.error());
    EXPECT_TRUE(message.starts_with(
        "whisper inference failed: Generic whisper error. Varies depending on the function. "
        "Error code: -"))
        << message;
    EXPECT_EQ(asked, turns_true_at);
  }
}

TEST(Transcriber, RefusesNulInLanguageOrPrompt) {
  const std::vector<float> audio = noise(kRate);
  const Result<std::vector<Segment>> language =
      model("hello.bin")
          .transcribe_segments(audio, {.language = std::string("e\0n", 3), .initial_prompt = ""},
                               kNever);
  ASSERT_FALSE(language);
  EXPECT_EQ(render(language.error()), "language contains a NUL character");
  const Result<std::vector<Segment>> prompt =
      model("hello.bin")
          .transcribe_segments(audio, {.language = "en", .initial_prompt = std::string("a\0b", 3)},
                               kNever);
  ASSERT_FALSE(prompt);
  EXPECT_EQ(render(prompt.error()), "initial_prompt contains a NUL character");
}

TEST(Transcriber, AcceptsAutoDetectionAndAPrompt) {
  const std::vector<float> audio = noise(2 * kRate);
  for (const char* language : {"auto", "", "zh"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(language)));
    EXPECT_EQ(
        joined(model("hello.bin")
                   .transcribe_segments(
                       audio, {.language = language, .initial_prompt = "以下是繁體中文語音記錄。"},
                       kNever)),
        "Hello, world.")
        << language;
  }
}

TEST(Transcriber, TranscriptConvertsBetweenScripts) {
  const Result<std::string> simplified =
      model("simplified.bin").transcribe(noise(2 * kRate), "zh", "");
  ASSERT_TRUE(simplified);
  EXPECT_EQ(*simplified, "这个软件在台湾很受欢迎。");
  const Result<std::string> traditional = convert(Script::HantTw, *simplified);
  ASSERT_TRUE(traditional);
  EXPECT_EQ(*traditional, "這個軟件在台灣很受歡迎。");
  EXPECT_EQ(convert(Script::Hans, *traditional).value_or("error"), *simplified);
}

}  // namespace
}  // namespace zanrik
