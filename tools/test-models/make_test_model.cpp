// make-test-model: writes a whisper.cpp model file (ggml format, multilingual
// layout) whose greedy transcript of any audio is a fixed script of tokens, so
// tests can drive real whisper.cpp inference and know the exact answer.
//
// How it works. Nearly every weight is zero, so the encoder's output is zero
// for every input and no attention layer adds anything. What remains is the
// decoder's residual stream: token embedding -> decoder block 0's MLP -> final
// layer norm -> logits against the same embedding matrix. That path is made a
// bigram table over the chain
//     transcribe, <|0.00|>, s1 ... sn, <|T|>, end-of-text
// With D the state size, s = sqrt(D/2), a = 16/s and dir(k) = e[2k] - e[2k+1]:
//   - chain token k embeds as a*dir(k). It has zero mean, so every layer norm
//     (weight 1, bias 0) turns it into s*dir(k), whatever a is;
//   - MLP hidden unit k has the weight row dir(k) and the bias -s: it sees +s
//     for token k and -s for any other chain token; GELU keeps s and turns -s
//     into ~0, so exactly one unit fires;
//   - its output column is (a/s)*(dir(k+1) - dir(k)): added to the residual it
//     swaps token k's direction for token k+1's;
//   - the final layer norm gives s*dir(k+1), whose logit against token k+1 is
//     2*a*s = 32 and against every other token 0.
// Greedy decoding so emits <|0.00|> s1 ... sn <|T|> and then end-of-text, each
// with a probability near 1 (no temperature fallback), and every step obeys
// whisper.cpp's timestamp rules. Every script token gets an id of its own, so
// repeated texts are fine and a token may be any byte string.
//
// With --listen it writes the listening model instead, whose transcript is a
// fixed function of the audio: see listening_model.hpp.
//
// Matrices are F16 and everything else F32 (ftype 1), as in released models.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "command_line.hpp"
#include "listening_model.hpp"
#include "model_file.hpp"

namespace {

using namespace zanrik::test_models;

constexpr std::string_view kUsage =
    "usage: make-test-model --out FILE [--state 64] [--heads 1] [--encoder-layers 1]\n"
    "                       [--decoder-layers 1] [--end 1.00] [--repeat-end] [--] TOKEN...\n"
    "  TOKEN is the byte text of one script token; \\xNN stands for a byte, \\\\ for a"
    " backslash.\n"
    "  --repeat-end ends the script with <|T|><|T|>, so each 30 s window consumes only T"
    " seconds.\n"
    "       make-test-model --out FILE --listen [--] TONE_TEXT...\n"
    "  writes the listening model: tone k of the audio reads as TONE_TEXT k (1 to 8 texts).\n";

constexpr float kTargetLogit = 32.0f;

struct Options {
  std::string out;
  int32_t state = 64;
  int32_t heads = 1;
  int32_t encoder_layers = 1;
  int32_t decoder_layers = 1;
  int32_t end_step = 50;  // <|T|> in steps of 0.02 s
  bool repeat_end = false;
  bool listen = false;
  std::vector<std::string> tokens;  // script tokens, or with --listen the tone texts
};

// "1.00" -> 50: whisper.cpp has a timestamp token every 0.02 s up to 30 s.
// Parsed as whole hundredths, so no rounding can move the timestamp.
Result<int32_t> parse_end(std::string_view text) {
  const auto invalid = std::unexpected(
      "--end needs a time from 0.02 to 30.00 in steps of 0.02, got '" + std::string(text) + "'");
  const size_t point = std::min(text.find('.'), text.size());
  const std::string_view whole = text.substr(0, point);
  std::string fraction(text.substr(std::min(point + 1, text.size())));
  if (whole.empty() || fraction.size() > 2) return invalid;
  fraction.resize(2, '0');
  int32_t seconds = 0;
  int32_t hundredths = 0;
  const auto parses = [](std::string_view digits, int32_t& value) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc{} && end == digits.data() + digits.size();
  };
  if (!parses(whole, seconds) || !parses(fraction, hundredths) || seconds < 0 || hundredths < 0 ||
      hundredths % 2 != 0) {
    return invalid;
  }
  const int64_t steps = (int64_t{seconds} * 100 + hundredths) / 2;
  if (steps < 1 || steps > kLastTimestampStep) return invalid;
  return static_cast<int32_t>(steps);
}

std::unexpected<std::string> bad_escape(std::string_view token) {
  return std::unexpected("bad escape in token '" + std::string(token) + "' (use \\xNN or \\\\)");
}

// Turns "\xNN" into the byte NN and "\\" into one backslash.
Result<std::string> unescape(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      bytes += '\\';
      ++i;
    } else {
      if (i + 4 > text.size() || text[i + 1] != 'x') return bad_escape(text);
      unsigned value = 0;
      const char* last = text.data() + i + 4;
      if (std::from_chars(text.data() + i + 2, last, value, 16).ptr != last) {
        return bad_escape(text);
      }
      bytes += static_cast<char>(value);
      i += 3;
    }
  }
  if (bytes.empty()) return std::unexpected(std::string("a script token is empty"));
  return bytes;
}

// The field that a numeric option sets, or null for other flags.
int32_t* count_option(Options& options, std::string_view flag) {
  if (flag == "--state") return &options.state;
  if (flag == "--heads") return &options.heads;
  if (flag == "--encoder-layers") return &options.encoder_layers;
  if (flag == "--decoder-layers") return &options.decoder_layers;
  return nullptr;
}

Result<Options> parse_options(int argc, char** argv) {
  Options options;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options_done || !arg.starts_with("--")) {
      auto token = unescape(arg);
      if (!token) return std::unexpected(token.error());
      options.tokens.push_back(*std::move(token));
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--repeat-end") {
      options.repeat_end = true;
      continue;
    }
    if (arg == "--listen") {
      options.listen = true;
      continue;
    }
    if (i + 1 == argc) return std::unexpected(std::string(arg) + " needs a value");
    const std::string_view value = argv[++i];
    if (arg == "--out") {
      options.out = value;
    } else if (arg == "--end") {
      const Result<int32_t> step = parse_end(value);
      if (!step) return std::unexpected(step.error());
      options.end_step = *step;
    } else if (int32_t* field = count_option(options, arg)) {
      const Result<int32_t> count = parse_count(arg, value);
      if (!count) return std::unexpected(count.error());
      *field = *count;
    } else {
      return std::unexpected("unknown option " + std::string(arg));
    }
  }

  if (options.out.empty()) return std::unexpected(std::string("--out is required"));
  if (options.tokens.empty()) return std::unexpected(std::string("no script tokens given"));
  if (options.listen) {
    if (options.tokens.size() > static_cast<size_t>(kListeningMaxTones)) {
      return std::unexpected("--listen takes at most " + std::to_string(kListeningMaxTones) +
                             " tone texts");
    }
    return options;
  }
  if (options.state % options.heads != 0) {
    return std::unexpected(std::string("--state must be a multiple of --heads"));
  }
  // whisper.cpp takes two decoder layers for a distilled model and then drops timestamps.
  if (options.decoder_layers == 2) {
    return std::unexpected(
        std::string("--decoder-layers 2 would make whisper.cpp drop timestamps"));
  }
  // Each chain token needs two dimensions of its own; the chain is n + 4 long.
  const size_t chain_length = options.tokens.size() + 4;
  if (2 * chain_length > static_cast<size_t>(options.state)) {
    return std::unexpected("a state of " + std::to_string(options.state) + " holds at most " +
                           std::to_string(options.state / 2 - 4) + " script tokens");
  }
  return options;
}

std::vector<int32_t> chain_of(const Options& options) {
  std::vector<int32_t> chain = {kTranscribe, kFirstTimestamp};
  for (size_t k = 0; k < options.tokens.size(); ++k) {
    chain.push_back(kFirstScriptId + static_cast<int32_t>(k));
  }
  chain.push_back(kFirstTimestamp + options.end_step);
  chain.push_back(kEndOfText);
  return chain;
}

ModelShape shape_of(const Options& options) {
  return options.listen ? listening_shape()
                        : ModelShape{options.state, options.heads, options.encoder_layers,
                                     options.decoder_layers};
}

ModelContents scripted_model(const Options& options) {
  const int32_t d = options.state;
  ModelContents model;
  // The mel filters only shape the encoder's input, which the zero weights ignore.
  model.mel_filters.assign(static_cast<size_t>(kMels) * kFftBins, 0.0f);
  model.texts = options.tokens;
  model.tensors = zero_tensors(shape_of(options));
  std::vector<Tensor>& tensors = model.tensors;

  // The bigram table of the header comment.
  const float s = std::sqrt(static_cast<float>(d) / 2.0f);
  const float a = kTargetLogit / 2.0f / s;
  Tensor& token_embedding = tensor_named(tensors, "decoder.token_embedding.weight");
  Tensor& up = tensor_named(tensors, "decoder.blocks.0.mlp.0.weight");
  Tensor& up_bias = tensor_named(tensors, "decoder.blocks.0.mlp.0.bias");
  Tensor& down = tensor_named(tensors, "decoder.blocks.0.mlp.2.weight");
  const float step = a / s;
  const int64_t hidden = 4 * int64_t{d};
  const std::vector<int32_t> chain = chain_of(options);
  for (size_t i = 0; i < chain.size(); ++i) {
    const int64_t k = static_cast<int64_t>(i);
    const int64_t plus = 2 * k;
    const int64_t minus = 2 * k + 1;
    token_embedding.values[chain[i] * int64_t{d} + plus] = a;
    token_embedding.values[chain[i] * int64_t{d} + minus] = -a;
    if (i + 1 == chain.size()) break;  // end-of-text leads nowhere
    up.values[k * d + plus] = 1.0f;
    up.values[k * d + minus] = -1.0f;
    up_bias.values[k] = -s;
    // Swap token k's direction for token k+1's. With --repeat-end, <|T|> keeps
    // its own and adds half of end-of-text's: <|T|> wins (logit 29 to 14) until
    // whisper.cpp forbids a third timestamp in a row, then end-of-text does.
    const bool keep = options.repeat_end && chain[i + 1] == kEndOfText;
    const float next = keep ? step / 2.0f : step;
    if (!keep) {
      down.values[plus * hidden + k] = -step;
      down.values[minus * hidden + k] = step;
    }
    down.values[(plus + 2) * hidden + k] = next;
    down.values[(minus + 2) * hidden + k] = -next;
  }
  return model;
}

// IEEE half precision, rounded to nearest even. Only zero and magnitudes in
// the normal range (2^-14 to 65504) occur in these models.
uint16_t half_bits(float value) {
  if (value == 0.0f) return 0;
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const uint32_t exponent = ((bits >> 23) & 0xffu) - 127u + 15u;
  const uint32_t mantissa = bits & 0x7fffffu;
  uint32_t half = sign | (exponent << 10) | (mantissa >> 13);
  const uint32_t rest = mantissa & 0x1fffu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) ++half;  // a carry is right too
  return static_cast<uint16_t>(half);
}

// The record of `tensor`, every value written out. Built in place, as the
// largest embedding holds tens of millions of elements.
TensorRecord record_of(const Tensor& tensor) {
  int64_t count = 1;
  for (const int32_t dim : tensor.shape) count *= dim;
  const size_t width = tensor.type == kTypeF16 ? sizeof(uint16_t) : sizeof(float);
  TensorRecord record{.dims = tensor.shape, .name = tensor.name, .type = tensor.type, .data = {}};
  record.data.resize(static_cast<size_t>(count) * width);
  char* at = record.data.data();
  auto next = tensor.values.begin();
  for (int64_t i = 0; i < count; ++i, at += width) {
    float value = tensor.fill;
    if (next != tensor.values.end() && next->first == i) value = (next++)->second;
    if (tensor.type == kTypeF16) {
      const uint16_t half = half_bits(value);
      std::memcpy(at, &half, width);
    } else {
      std::memcpy(at, &value, width);
    }
  }
  return record;
}

// What comes before the tensors: the header of `shape`, the mel filters and
// the vocabulary.
ModelFile head_of(const ModelShape& shape, const ModelContents& model) {
  ModelFile file;
  file.magic = zanrik::kModelMagic;
  file.header = {.n_vocab = kVocabSize,
                 .n_audio_ctx = kAudioContext,
                 .n_audio_state = shape.state,
                 .n_audio_head = shape.heads,
                 .n_audio_layer = shape.encoder_layers,
                 .n_text_ctx = kTextContext,
                 .n_text_state = shape.state,
                 .n_text_head = shape.heads,
                 .n_text_layer = shape.decoder_layers,
                 .n_mels = kMels,
                 .ftype = kFtypeF16};
  file.filter_rows = kMels;
  file.filter_columns = kFftBins;
  file.filters.assign(reinterpret_cast<const char*>(model.mel_filters.data()),
                      model.mel_filters.size() * sizeof(float));

  // Text tokens only: whisper.cpp names end-of-text and everything after it.
  // The single bytes let any prompt be tokenized; whisper.cpp also needs " ".
  file.token_count = kEndOfText;
  for (int32_t id = 0; id < kEndOfText; ++id) {
    const int32_t text_index = id - kFirstScriptId;
    if (id < kFirstScriptId) {
      file.tokens.emplace_back(1, static_cast<char>(id));
    } else if (text_index < static_cast<int32_t>(model.texts.size())) {
      file.tokens.push_back(model.texts[static_cast<size_t>(text_index)]);
    } else {
      file.tokens.push_back("<|unused " + std::to_string(id) + "|>");
    }
  }
  return file;
}

// Writes the model next to the target and renames it, so a failed run leaves
// no half model behind.
Result<void> generate(const Options& options) {
  const Result<ModelContents> model =
      options.listen ? listening_model(options.tokens) : scripted_model(options);
  if (!model) return std::unexpected(model.error());
  const std::filesystem::path target = options.out;
  const std::filesystem::path partial = target.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (out) {
      write_head(out, head_of(shape_of(options), *model));
      for (const Tensor& tensor : model->tensors) write_tensor(out, record_of(tensor));
    }
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
      return std::unexpected("cannot write " + partial.string());
    }
  }
  std::error_code error;
  std::filesystem::rename(partial, target, error);
  if (error) {
    return std::unexpected("cannot rename " + partial.string() + " to " + target.string() + ": " +
                           error.message());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const Result<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "make-test-model: %s\n%s", options.error().c_str(), kUsage.data());
    return 2;
  }
  if (const Result<void> written = generate(*options); !written) {
    std::fprintf(stderr, "make-test-model: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
