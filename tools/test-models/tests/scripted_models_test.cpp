// Checks the generated scripted models through real whisper.cpp inference:
// greedy decoding of any audio yields exactly the script, token by token, as
// one segment from 0 to 1 s.

#include <gtest/gtest.h>
#include <whisper.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

struct ScriptedModel {
  std::string file;
  std::vector<std::string> tokens;
};

const ScriptedModel kScriptedModels[] = {
    {"hello.bin", {" Hello", ",", " world", "."}},
    {"nihao.bin", {"你好", "，", "世界", "。"}},
    {"brackets.bin", {" [music]", " Hello", "【字幕】", " world", "."}},
    {"simplified.bin", {"这个", "软件", "在", "台湾", "很", "受欢迎", "。"}},
    {"split-char.bin", {"\xe4\xbd", "\xa0\xe5\xa5\xbd", "\xef\xbc\x8c", "\xff", "\xe3\x80\x82"}},
};

constexpr int64_t kEndTicks = 100;  // every scripted model ends at <|1.00|>

struct Audio {
  std::string name;
  std::vector<float> samples;
};

constexpr size_t kShortest = 17600;  // 1.1 s, the engine's shortest input
constexpr size_t kTenSeconds = 160000;

Audio silence(size_t samples) {
  return {std::to_string(samples) + " samples of silence", std::vector<float>(samples, 0.0f)};
}

Audio noise(size_t samples) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  Audio audio{std::to_string(samples) + " samples of noise", std::vector<float>(samples)};
  for (float& sample : audio.samples) sample = uniform(random);
  return audio;
}

using Context = std::unique_ptr<whisper_context, decltype(&whisper_free)>;

Context load(const std::string& file) {
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  whisper_context_params params = whisper_context_default_params();
  params.flash_attn = true;  // as the engine loads models
  const std::string path = std::string(ZANRIK_MODEL_DIR) + "/" + file;
  return Context(whisper_init_from_file_with_params(path.c_str(), params), whisper_free);
}

// whisper_full's status with greedy decoding as the engine runs it.
int transcribe(whisper_context* context, const Audio& audio, bool token_timestamps, int audio_ctx) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.language = "en";
  params.no_context = true;
  params.print_progress = false;
  params.token_timestamps = token_timestamps;
  params.audio_ctx = audio_ctx;
  // The transcript does not depend on the thread count; more only contend on a busy machine.
  params.n_threads = 1;
  return whisper_full(context, params, audio.samples.data(),
                      static_cast<int>(audio.samples.size()));
}

// The texts of segment `segment`'s text tokens, without timestamps and other control tokens.
std::vector<std::string> text_tokens(whisper_context* context, int segment) {
  std::vector<std::string> texts;
  for (int i = 0; i < whisper_full_n_tokens(context, segment); ++i) {
    if (whisper_full_get_token_data(context, segment, i).id < whisper_token_eot(context)) {
      texts.emplace_back(whisper_full_get_token_text(context, segment, i));
    }
  }
  return texts;
}

std::string joined(const std::vector<std::string>& tokens) {
  std::string text;
  for (const std::string& token : tokens) text += token;
  return text;
}

// Names the model in test output instead of dumping its bytes.
void PrintTo(const ScriptedModel& model, std::ostream* out) { *out << model.file; }

class ScriptedModelTest : public testing::TestWithParam<ScriptedModel> {};

TEST_P(ScriptedModelTest, TranscribesAnyAudioToTheScript) {
  const ScriptedModel& model = GetParam();
  const Context context = load(model.file);
  ASSERT_NE(context, nullptr);

  // Each input, each token-timestamp setting and each audio context twice.
  const struct {
    Audio audio;
    bool token_timestamps;
    int audio_ctx;
  } cases[] = {
      {silence(kShortest), false, 0},
      {noise(kShortest), true, 384},
      {silence(kTenSeconds), true, 0},
      {noise(kTenSeconds), false, 384},
  };
  for (const auto& [audio, token_timestamps, audio_ctx] : cases) {
    SCOPED_TRACE(audio.name + (token_timestamps ? ", token timestamps" : "") + ", audio_ctx " +
                 std::to_string(audio_ctx));
    ASSERT_EQ(transcribe(context.get(), audio, token_timestamps, audio_ctx), 0);
    ASSERT_EQ(whisper_full_n_segments(context.get()), 1);
    EXPECT_EQ(whisper_full_get_segment_text(context.get(), 0), joined(model.tokens));
    EXPECT_EQ(text_tokens(context.get(), 0), model.tokens);
    EXPECT_EQ(whisper_full_get_segment_t0(context.get(), 0), 0);
    EXPECT_EQ(whisper_full_get_segment_t1(context.get(), 0), kEndTicks);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, ScriptedModelTest, testing::ValuesIn(kScriptedModels),
                         [](const testing::TestParamInfo<ScriptedModel>& param) {
                           std::string name =
                               param.param.file.substr(0, param.param.file.find('.'));
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// With the end timestamp given twice, each window consumes only the script's
// second, as whisper.cpp does mid-speech: one segment per second of input.
TEST(SteppedModelTest, AdvancesOneSecondPerWindow) {
  const Context context = load("hello-1s-windows.bin");
  ASSERT_NE(context, nullptr);

  ASSERT_EQ(transcribe(context.get(), noise(3 * 16000), true, 0), 0);
  ASSERT_EQ(whisper_full_n_segments(context.get()), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    EXPECT_STREQ(whisper_full_get_segment_text(context.get(), i), " Hello, world.");
    EXPECT_EQ(whisper_full_get_segment_t0(context.get(), i), i * kEndTicks);
    EXPECT_EQ(whisper_full_get_segment_t1(context.get(), i), (i + 1) * kEndTicks);
  }
}

}  // namespace
