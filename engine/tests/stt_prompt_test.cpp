// The prompt bound: what part of an initial prompt reaches whisper.cpp.
#include <gtest/gtest.h>
#include <whisper.h>

#include <string>
#include <vector>

#include "stt.hpp"
#include "text.hpp"

namespace zanrik {
namespace {

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += piece;
  return text;
}

TEST(PromptTail, PassesAFittingPromptUntouched) {
  for (const std::string& prompt :
       {std::string(), std::string("Zanrik, Kubernetes, PostgreSQL."),
        repeated("以下是繁體中文語音記錄。", 1000), std::string(kPromptTailBytes, 'a')}) {
    SCOPED_TRACE(prompt.size());
    const std::string_view tail = prompt_tail(prompt);
    // The very bytes, so whisper.cpp gets the call it got without the bound.
    EXPECT_EQ(tail.data(), prompt.data());
    EXPECT_EQ(tail.size(), prompt.size());
  }
}

TEST(PromptTail, KeepsTheLastCharactersThatFit) {
  struct Case {
    std::string piece;  // repeated to far beyond the bound
    std::size_t tail_bytes;
  };
  // 2048 is a multiple of 1, 2 and 4 but not of 3: a cut inside 中 moves to the next character.
  const Case cases[] = {{"a", 2048}, {"é", 2048}, {"中", 2046}, {"😀", 2048}, {"x中", 2047}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    const std::string prompt = repeated(c.piece, 4 << 20) + "END";
    const std::string_view tail = prompt_tail(prompt);
    EXPECT_TRUE(is_valid_utf8(tail));
    EXPECT_TRUE(prompt.ends_with(tail));
    EXPECT_LE(tail.size(), kPromptTailBytes);
    EXPECT_GE(tail.size(), kPromptTailBytes - 3);
    EXPECT_TRUE(tail.ends_with("END"));
  }
}

std::vector<whisper_token> tokens_of(whisper_context* context, const std::string& text) {
  std::vector<whisper_token> tokens(text.size() + 1);
  const int n =
      whisper_tokenize(context, text.c_str(), tokens.data(), static_cast<int>(tokens.size()));
  EXPECT_GE(n, 0);
  tokens.resize(static_cast<std::size_t>(std::max(n, 0)));
  return tokens;
}

// whisper.cpp keeps the last n_text_ctx/2 - 1 tokens of a prompt; cutting the
// prompt must leave those exactly as they were.
TEST(PromptTail, LeavesTheTokensWhisperKeepsUnchanged) {
  Result<Transcriber> transcriber =
      Transcriber::load(std::string(ZANRIK_MODEL_DIR) + "/hello.bin", 1);
  ASSERT_TRUE(transcriber) << render(transcriber.error());
  whisper_context* context = transcriber->context.get();
  const std::size_t kept = static_cast<std::size_t>(whisper_model_n_text_ctx(context) / 2 - 1);
  // Long enough to be cut; short words keep tokenizing the whole text quick.
  const std::string prompts[] = {
      repeated("Hello, world. Zanrik 2025 transcribes speech; ", 64 << 10),
      repeated("你好，世界。 Zanrik 的 12 个 ", 16 << 10),
      repeated("  \t", 5000) + repeated("é!", 3000),
  };
  for (const std::string& prompt : prompts) {
    SCOPED_TRACE(prompt.substr(0, 40));
    ASSERT_GT(prompt.size(), kPromptTailBytes);
    const std::vector<whisper_token> whole = tokens_of(context, prompt);
    const std::vector<whisper_token> tail = tokens_of(context, std::string(prompt_tail(prompt)));
    ASSERT_GE(tail.size(), kept);
    EXPECT_EQ(std::vector(whole.end() - kept, whole.end()),
              std::vector(tail.end() - kept, tail.end()));
  }
}

}  // namespace
}  // namespace zanrik
