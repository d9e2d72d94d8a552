#include "stt.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <limits>
#include <memory>

#include <ggml-backend.h>
#include <ggml.h>
#include <whisper.h>

#include "text.hpp"

namespace zanrik {
namespace {

constexpr long kFallbackProcessors = 4;

bool has_gpu_device() {
  const std::size_t count = ggml_backend_dev_count();
  for (std::size_t i = 0; i < count; ++i) {
    if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_GPU) return true;
  }
  return false;
}

long online_processors() { return sysconf(_SC_NPROCESSORS_ONLN); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// whisper.cpp asks this after every encoder and decoder pass, on the calling thread.
bool ask_is_cancelled(void* data) noexcept {
  return (*static_cast<const std::function<bool()>*>(data))();
}

// whisper.cpp is C++ inside, and a few of its C functions throw where they
// promise a null result or a status (back-end set-up, allocation). These
// wrappers keep such exceptions out of the engine.
whisper_state* new_state(whisper_context* context) noexcept {
  try {
    return whisper_init_state(context);
  } catch (const std::exception&) {
    return nullptr;
  }
}

Result<void> run_whisper(whisper_context* context, whisper_state* state,
                         const whisper_full_params& params, std::span<const float> samples) {
  std::string status;
  try {
    const int code = whisper_full_with_state(context, state, params, samples.data(),
                                             static_cast<int>(samples.size()));
    if (code == 0) return {};
    status = "Generic whisper error. Varies depending on the function. Error code: " +
             std::to_string(code);
  } catch (const std::exception& e) {
    status = e.what();
  }
  return std::unexpected(wrap("whisper inference failed", Error{{std::move(status)}}));
}

using StateHandle = std::unique_ptr<whisper_state, decltype(&whisper_free_state)>;

Result<std::vector<Segment>> collect_plain(whisper_state* state, int count) {
  std::vector<Segment> segments;
  segments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state, i);
    if (text == nullptr) return fail("Whisper returned a null pointer.");
    segments.push_back(timed_segment(text, whisper_full_get_segment_t0_from_state(state, i),
                                     whisper_full_get_segment_t1_from_state(state, i)));
  }
  return segments;
}

Result<std::vector<Segment>> collect_split(whisper_context* context, whisper_state* state,
                                           int count) {
  std::vector<Segment> segments;
  for (int i = 0; i < count; ++i) {
    Result<std::vector<Token>> tokens = text_tokens(context, state, i);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    std::vector<Segment> pieces =
        split_segment(whisper_full_get_segment_t0_from_state(state, i),
                      whisper_full_get_segment_t1_from_state(state, i), *tokens);
    std::move(pieces.begin(), pieces.end(), std::back_inserter(segments));
  }
  return segments;
}

}  // namespace

whisper_context_params context_params() {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = true;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = {0, nullptr};
  params.dtw_mem_size = 128 * 1024 * 1024;
  return params;
}

std::int32_t choose_threads(std::optional<std::uint64_t> requested, long processors, bool gpu) {
  // ggml sizes its thread pool to at most this; larger counts make it abort.
  constexpr std::uint64_t kLibraryMax = GGML_MAX_N_THREADS;
  std::uint64_t count;
  if (requested) {
    count = std::min(*requested, kLibraryMax);
  } else {
    const long available = processors > 0 ? processors : kFallbackProcessors;
    count = static_cast<std::uint64_t>(std::min(available, gpu ? 4L : 8L));
  }
  return static_cast<std::int32_t>(std::max<std::uint64_t>(count, 1));
}

Result<Transcriber> Transcriber::load(std::string_view model_path,
                                      std::optional<std::uint64_t> threads) {
  if (!is_valid_utf8(model_path)) return fail("model path is not valid UTF-8");
  whisper_context* raw = load_model_file(std::string(model_path), context_params());
  if (raw == nullptr) {
    return std::unexpected(
        wrap("failed to load whisper model", Error{{"Failed to create a new whisper context."}}));
  }
  Transcriber transcriber;
  transcriber.context = std::shared_ptr<whisper_context>(raw, whisper_free);
  transcriber.gpu = has_gpu_device();
  transcriber.threads = choose_threads(threads, online_processors(), transcriber.gpu);
  if (!transcriber.gpu) return transcriber;
  if (Result<void> warmed = warm_up(transcriber); !warmed) return std::unexpected(warmed.error());
  return transcriber;
}

Result<void> warm_up(const Transcriber& transcriber) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<float> silence(kMinSamples, 0.0f);
  if (Result<std::string> text = transcriber.transcribe(silence, "en", ""); !text) {
    return std::unexpected(wrap("warm-up inference failed", std::move(text.error())));
  }
  const auto elapsed = std::max(std::chrono::steady_clock::now() - start,
                                std::chrono::steady_clock::duration::zero());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::fprintf(stderr, "zanrik-stt: warm-up took %llu ms\n", static_cast<unsigned long long>(ms));
  return {};
}

whisper_full_params decoding_params(const Transcriber& transcriber,
                                    const TranscriptionOptions& options, std::size_t sample_count,
                                    const std::function<bool()>& is_cancelled) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.n_threads = transcriber.threads;
  params.translate = false;
  params.no_context = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.token_timestamps = options.split_segments;
  params.language = options.language.c_str();
  if (options.fit_audio_ctx) {
    params.audio_ctx =
        audio_ctx_for(sample_count, whisper_model_n_audio_ctx(transcriber.context.get()));
  }
  // The tail of a std::string ends at that string's NUL.
  const std::string_view prompt = prompt_tail(options.initial_prompt);
  if (!prompt.empty()) params.initial_prompt = prompt.data();
  params.abort_callback = ask_is_cancelled;
  params.abort_callback_user_data = const_cast<std::function<bool()>*>(&is_cancelled);
  return params;
}

Result<std::vector<Segment>> Transcriber::transcribe_segments(
    std::span<const float> samples, const TranscriptionOptions& options,
    const std::function<bool()>& is_cancelled) const {
  if (samples.empty()) return std::vector<Segment>{};
  // whisper.cpp takes both as C strings, which cannot carry a NUL.
  if (has_nul(options.language)) return fail("language contains a NUL character");
  if (has_nul(options.initial_prompt)) return fail("initial_prompt contains a NUL character");
  // whisper.cpp yields nothing for less than a second; zeros keep short clips above that.
  std::vector<float> padded;
  if (samples.size() < kMinSamples) {
    padded.assign(samples.begin(), samples.end());
    padded.resize(kMinSamples, 0.0f);
    samples = padded;
  }
  if (samples.size() > kMaxSamples) return fail("audio is too long");

  // The state's copy keeps the model alive for as long as the state lives.
  const std::shared_ptr<whisper_context> model = context;
  const StateHandle state(new_state(model.get()), whisper_free_state);
  if (!state) return fail("Failed to create a new whisper context.");

  const whisper_full_params params = decoding_params(*this, options, samples.size(), is_cancelled);
  if (Result<void> ran = run_whisper(model.get(), state.get(), params, samples); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  const int n_segments = whisper_full_n_segments_from_state(state.get());
  if (n_segments <= 0) return std::vector<Segment>{};
  return options.split_segments ? collect_split(model.get(), state.get(), n_segments)
                                : collect_plain(state.get(), n_segments);
}

Result<std::vector<Token>> text_tokens(whisper_context* context, whisper_state* state,
                                       int segment) {
  // whisper.cpp numbers its control and timestamp tokens from end-of-text upward.
  const whisper_token eot = whisper_token_eot(context);
  std::vector<Token> tokens;
  const int count = whisper_full_n_tokens_from_state(state, segment);
  for (int k = 0; k < count; ++k) {
    const whisper_token_data data = whisper_full_get_token_data_from_state(state, segment, k);
    if (data.id >= eot) continue;
    const char* text = whisper_full_get_token_text_from_state(context, state, segment, k);
    if (text == nullptr) return fail("Whisper returned a null pointer.");
    tokens.push_back({data.t1, text});
  }
  return tokens;
}

std::string_view prompt_tail(std::string_view initial_prompt) {
  if (initial_prompt.size() <= kPromptTailBytes) return initial_prompt;
  std::size_t start = initial_prompt.size() - kPromptTailBytes;
  while (start < initial_prompt.size() &&
         (static_cast<unsigned char>(initial_prompt[start]) & 0xC0) == 0x80) {
    ++start;
  }
  return initial_prompt.substr(start);
}

Result<std::string> Transcriber::transcribe(std::span<const float> samples,
                                            std::string_view language,
                                            std::string_view initial_prompt) const {
  const std::function<bool()> never = [] { return false; };
  const TranscriptionOptions options{.language = std::string(language),
                                     .initial_prompt = std::string(initial_prompt)};
  Result<std::vector<Segment>> segments = transcribe_segments(samples, options, never);
  if (!segments) return std::unexpected(std::move(segments.error()));
  return join_segments(*segments);
}

}  // namespace zanrik
