// Checks the listening model through real whisper.cpp inference, run as the
// engine runs it (greedy decoding, a fresh state per run, flash attention):
// the transcript is the tones of the audio in their 0.5 s slots, whatever the
// window, the thread count or the audio context.

#include <gtest/gtest.h>
#include <whisper.h>

#include <cstddef>
#include <cstdint>
#include <files.hpp>
#include <listening_model.hpp>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zanrik::testing::kSlotSamples;
using zanrik::testing::tone_samples;

// The texts listening.bin gives tones 0 to 7.
const std::string kToneTexts[] = {"发", "台湾，", "软件", "欢迎。", " do", " re,", "这", "个"};

constexpr int64_t kTicksPerSlot = 50;  // whisper.cpp counts time in 10 ms ticks
constexpr std::size_t kSlotsPerWindow = 60;

struct Segment {
  int64_t t0 = 0;
  int64_t t1 = 0;
  std::string text;
  bool operator==(const Segment&) const = default;
};

void PrintTo(const Segment& segment, std::ostream* out) {
  *out << "[" << segment.t0 << ", " << segment.t1 << "] '" << segment.text << "'";
}

// What the model promises for `slots`: one segment per run of tones, from the
// run's first slot to the end of its last, a run cut in two where a 30 s
// window ends (whisper.cpp's segments never span two windows).
std::vector<Segment> promised(std::string_view slots) {
  std::vector<Segment> segments;
  for (std::size_t slot = 0; slot < slots.size(); ++slot) {
    if (slots[slot] == '-') continue;
    const bool continues = slot > 0 && slots[slot - 1] != '-' && slot % kSlotsPerWindow != 0;
    if (!continues) segments.push_back({static_cast<int64_t>(slot) * kTicksPerSlot, 0, ""});
    segments.back().t1 = static_cast<int64_t>(slot + 1) * kTicksPerSlot;
    segments.back().text += kToneTexts[slots[slot] - '0'];
  }
  return segments;
}

// Slots "0123456701234567..." for `count` slots, every `gap`-th one silent.
std::string melody(std::size_t count, std::size_t gap) {
  std::string slots;
  for (std::size_t i = 0; i < count; ++i) {
    slots += i % gap == gap - 1 ? '-' : static_cast<char>('0' + (i * 3) % 8);
  }
  return slots;
}

using Context = std::unique_ptr<whisper_context, decltype(&whisper_free)>;
using State = std::unique_ptr<whisper_state, decltype(&whisper_free_state)>;

Context load() {
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  whisper_context_params params = whisper_context_default_params();
  params.flash_attn = true;  // as the engine loads models
  const std::string path = std::string(ZANRIK_MODEL_DIR) + "/listening.bin";
  return Context(whisper_init_from_file_with_params(path.c_str(), params), whisper_free);
}

struct Run {
  int threads = 1;
  int audio_ctx = 0;
  bool token_timestamps = false;
};

struct Heard {
  int status = 0;
  std::vector<Segment> segments;
  std::vector<Segment> tokens;  // text tokens with their token times
};

Heard hear(whisper_context* context, const std::vector<int16_t>& pcm, const Run& run) {
  std::vector<float> samples(pcm.size());
  for (std::size_t i = 0; i < pcm.size(); ++i) samples[i] = pcm[i] / 32768.0f;
  const State state(whisper_init_state(context), whisper_free_state);
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.language = "en";
  params.no_context = true;
  params.print_progress = false;
  params.print_realtime = false;
  params.n_threads = run.threads;
  params.audio_ctx = run.audio_ctx;
  params.token_timestamps = run.token_timestamps;
  Heard heard;
  heard.status = whisper_full_with_state(context, state.get(), params, samples.data(),
                                         static_cast<int>(samples.size()));
  for (int i = 0; i < whisper_full_n_segments_from_state(state.get()); ++i) {
    heard.segments.push_back({whisper_full_get_segment_t0_from_state(state.get(), i),
                              whisper_full_get_segment_t1_from_state(state.get(), i),
                              whisper_full_get_segment_text_from_state(state.get(), i)});
    for (int j = 0; j < whisper_full_n_tokens_from_state(state.get(), i); ++j) {
      const whisper_token_data token = whisper_full_get_token_data_from_state(state.get(), i, j);
      if (token.id >= whisper_token_eot(context)) continue;
      heard.tokens.push_back(
          {token.t0, token.t1, whisper_full_get_token_text_from_state(context, state.get(), i, j)});
    }
  }
  return heard;
}

std::size_t seconds(double s) { return static_cast<std::size_t>(s * 16000); }

TEST(ListeningModelTest, HearsEachToneInItsSlot) {
  const Context context = load();
  ASSERT_NE(context, nullptr);
  const struct {
    std::string name;
    std::string slots;
    double seconds;
    int audio_ctx;
    std::vector<Segment> segments;
  } cases[] = {
      {"one tone", "0", 1.1, 0, {{0, 50, "发"}}},
      {"silence", "------", 3.0, 0, {}},
      {"a run, gaps",
       "01--2-3",
       3.5,
       0,
       {{0, 100, "发台湾，"}, {200, 250, "软件"}, {300, 350, "欢迎。"}}},
      {"every tone, backwards", "76543210", 4.0, 384, {{0, 400, "个这 re, do欢迎。软件台湾，发"}}},
      {"late start", "----------3", 5.5, 384, {{500, 550, "欢迎。"}}},
      {"cut short", "--5", 1.3, 0, {{100, 150, " re,"}}},
      {"the last slot", std::string(59, '-') + "4", 30.0, 0, {{2950, 3000, " do"}}},
  };
  for (const auto& [name, slots, length, audio_ctx, segments] : cases) {
    SCOPED_TRACE(name + ", audio_ctx " + std::to_string(audio_ctx));
    const Heard heard = hear(context.get(), tone_samples(slots, seconds(length)), {1, audio_ctx});
    ASSERT_EQ(heard.status, 0);
    EXPECT_EQ(heard.segments, segments);
  }
}

// Windows follow the last timestamp, so each 30 s window starts on a slot:
// every tone is heard once, in order, and a run only breaks where a window ends.
TEST(ListeningModelTest, HearsEveryToneOnceBeyondOneWindow) {
  const Context context = load();
  ASSERT_NE(context, nullptr);
  for (const int length : {45, 75}) {
    SCOPED_TRACE(std::to_string(length) + " s");
    const std::string slots = melody(static_cast<std::size_t>(length) * 2, 7);
    const Heard heard = hear(context.get(), tone_samples(slots, seconds(length)), {});
    ASSERT_EQ(heard.status, 0);
    EXPECT_EQ(heard.segments, promised(slots));
  }
}

// Token times inside the first window; later windows meet whisper.cpp's own
// token-time bookkeeping, which keeps the first window's start and last
// timestamp. The thread count changes nothing (two threads are slow on a busy
// machine, so the input is short).
TEST(ListeningModelTest, PlacesTokenTimesOnSlotBoundariesAtAnyThreadCount) {
  const Context context = load();
  ASSERT_NE(context, nullptr);
  const std::vector<int16_t> pcm = tone_samples("0123--45", seconds(4));
  const std::vector<Segment> tokens = {
      {0, 50, "发"},        {50, 100, "台湾，"}, {100, 150, "软件"},
      {150, 200, "欢迎。"}, {300, 350, " do"},   {350, 400, " re,"},
  };
  const Heard one = hear(context.get(), pcm, {1, 0, true});
  ASSERT_EQ(one.status, 0);
  EXPECT_EQ(one.tokens, tokens);
  const Heard two = hear(context.get(), pcm, {2, 0, true});
  EXPECT_EQ(two.segments, one.segments);
  EXPECT_EQ(two.tokens, one.tokens);
}

// Every tone has dimensions of its own in the weights: a ninth would write
// over the ones after them.
TEST(ListeningModelTest, TakesOneToEightTones) {
  for (const std::size_t tones : {0, 9, 20}) {
    SCOPED_TRACE(std::to_string(tones) + " tones");
    const auto model = zanrik::test_models::listening_model(std::vector<std::string>(tones, "a"));
    ASSERT_FALSE(model.has_value());
    EXPECT_EQ(model.error(), "a listening model hears 1 to 8 tones, not " + std::to_string(tones));
  }
  for (const std::size_t tones : {1, 8}) {
    SCOPED_TRACE(std::to_string(tones) + " tones");
    EXPECT_TRUE(zanrik::test_models::listening_model(std::vector<std::string>(tones, "a")));
  }
}

}  // namespace
