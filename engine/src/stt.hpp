// Speech recognition on top of whisper.cpp: loading the model once, turning
// 16 kHz PCM into timed segments, and the start-up warm-up.
//
// Thread-safety: a loaded `Transcriber` is only read; its context is shared
// through an atomic reference count. One transcription runs on the calling
// thread and asks its cancellation check there.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "segment.hpp"

struct whisper_context;
struct whisper_context_params;
struct whisper_full_params;
struct whisper_state;

namespace zanrik {

// What one transcription is asked for.
struct TranscriptionOptions {
  std::string language;         // always handed over; empty or "auto" lets whisper.cpp detect it
  std::string initial_prompt;   // empty: no prompt
  bool split_segments = false;  // token timestamps on, segments cut after punctuation
  bool fit_audio_ctx = false;   // the encoder's context shrunk to the length of the audio
};

struct Transcriber {
  std::shared_ptr<whisper_context> context;
  std::int32_t threads = 1;
  bool gpu = false;

  // The model at `model_path` with the thread count chosen; warmed up when a GPU was found.
  static Result<Transcriber> load(std::string_view model_path,
                                  std::optional<std::uint64_t> threads);

  // Timed segments of `samples`; stops early, failing, once `is_cancelled` answers true.
  Result<std::vector<Segment>> transcribe_segments(std::span<const float> samples,
                                                   const TranscriptionOptions& options,
                                                   const std::function<bool()>& is_cancelled) const;

  // The joined transcript of `samples`, without splitting, fitting or cancellation.
  Result<std::string> transcribe(std::span<const float> samples, std::string_view language,
                                 std::string_view initial_prompt) const;
};

// whisper.cpp's decoding parameters for `sample_count` samples as `options`
// ask; they point into `options` and at `is_cancelled`, which must outlive the run.
whisper_full_params decoding_params(const Transcriber& transcriber,
                                    const TranscriptionOptions& options, std::size_t sample_count,
                                    const std::function<bool()>& is_cancelled);

// Appends the samples of little-endian signed 16-bit `bytes` to `samples`, as
// floats in [-1, 1); a final odd byte is ignored.
void decode_s16le(std::span<const std::byte> bytes, std::vector<float>& samples);

// The segment texts concatenated and trimmed of white space.
std::string join_segments(std::span<const Segment> segments);

// ---------------------------------------------------------------------------
// The most samples one transcription takes: whisper.cpp counts them in an int.
// Longer audio fails with "audio is too long".
inline constexpr std::size_t kMaxSamples = INT_MAX;

// For testing, and shared by the stt_*.cpp files: the steps of loading and
// transcribing, open to be checked one by one. The rest of the engine goes
// through the declarations above.

// Shorter non-empty audio is padded with zeros to this length: 1.1 s at 16 kHz.
inline constexpr std::size_t kMinSamples = 17600;

// whisper.cpp conditions on the last 223 prompt tokens only, yet tokenizes the
// whole prompt first: with a std::regex that recurses once per byte of a word
// and a longest-match search quadratic in a word's length (10,000 CJK
// characters are one such word and overflow the stack). 2 KB holds those 223
// tokens of natural text about twice over (about 1 KB of English, 700 bytes of
// Chinese) and tokenizes in well under a second even as a single word.
inline constexpr std::size_t kPromptTailBytes = 2048;

// The parameters every model is loaded with: GPU and flash attention on, no
// token-level alignment.
whisper_context_params context_params();

// The whisper.cpp context for the model file at `path`, or null when it is
// not a regular file, cannot be read, fails the walk of check_model (whose
// reason goes to standard error), or whisper.cpp refuses it.
whisper_context* load_model_file(const std::string& path,
                                 const whisper_context_params& params) noexcept;

// Thread count for whisper.cpp: `requested` as given (at least 1, at most what
// the library supports), else min(processors, 4 with a GPU or 8 without).
std::int32_t choose_threads(std::optional<std::uint64_t> requested, long processors, bool gpu);

// Runs one transcription of 1.1 s of silence and logs its time on standard error.
Result<void> warm_up(const Transcriber& transcriber);

// The end of `initial_prompt` handed to whisper.cpp: all of it up to
// kPromptTailBytes, else the last bytes that fit, starting on a character boundary.
std::string_view prompt_tail(std::string_view initial_prompt);

// The encoder context for `count` samples, at most `model_ctx`.
int audio_ctx_for(std::size_t count, int model_ctx);

// One text token of a whisper.cpp segment, as the splitting rule reads it.
struct Token {
  std::int64_t t1 = 0;  // end, in whisper.cpp's ticks of 10 ms
  std::string text;     // raw bytes
};

// The text tokens of segment `segment` of a finished run in `state`, without
// the control and timestamp tokens around them; fails on a token without text.
Result<std::vector<Token>> text_tokens(whisper_context* context, whisper_state* state, int segment);

// The pieces of one segment from `t0` to `t1` (ticks), cut after tokens ending in punctuation.
std::vector<Segment> split_segment(std::int64_t t0, std::int64_t t1, std::span<const Token> tokens);

// The segment whisper.cpp reported as `raw_text` from tick `t0` to tick `t1`:
// the text made valid UTF-8 without its bracketed spans, the times in ms.
Segment timed_segment(std::string_view raw_text, std::int64_t t0, std::int64_t t1);

// `text` without bracketed spans ([…] and 【…】, sharing one depth).
std::string strip_brackets(std::string_view text);

}  // namespace zanrik
