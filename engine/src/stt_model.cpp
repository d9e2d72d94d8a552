// Loading the model file through whisper.cpp's reader interface, whose own
// file reader ignores short reads: a model cut short loaded and transcribed
// nothing, and a header with absurd sizes made ggml abort.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <ggml.h>
#include <whisper.h>

#include "stt.hpp"

namespace zanrik {
namespace {

// The sizes at the start of the file, after the magic number, in file order.
struct ModelHeader {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
  std::int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// Products and sums that stop at UINT64_MAX, as C++26's std::mul_sat and std::add_sat.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The file types ggml maps to a weight type; it aborts on any other.
bool known_ftype(std::int32_t ftype) {
  const std::int32_t f = ftype % GGML_QNT_VERSION_FACTOR;
  return (f >= GGML_FTYPE_ALL_F32 && f <= GGML_FTYPE_MOSTLY_Q4_1) ||
         (f >= GGML_FTYPE_MOSTLY_Q8_0 && f <= GGML_FTYPE_MOSTLY_Q1_0);
}

// The fewest bytes the weights of a model with header `h` can take: the
// positional and token embeddings, the first convolution and the attention
// and MLP matrices of every layer. Nothing for sizes no model can have.
std::optional<std::uint64_t> least_weight_bytes(const ModelHeader& h) {
  for (const std::int32_t size : {h.n_vocab, h.n_audio_ctx, h.n_audio_state, h.n_audio_head,
                                  h.n_text_ctx, h.n_text_state, h.n_text_head, h.n_mels}) {
    if (size <= 0) return std::nullopt;
  }
  if (h.n_audio_layer < 0 || h.n_text_layer < 0 || !known_ftype(h.ftype)) return std::nullopt;
  // Encoder and decoder share one width, which each attention splits evenly into heads.
  if (h.n_audio_state != h.n_text_state || h.n_audio_state % h.n_audio_head != 0 ||
      h.n_text_state % h.n_text_head != 0) {
    return std::nullopt;
  }
  const auto type =
      ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(h.ftype % GGML_QNT_VERSION_FACTOR));
  const auto matrix_bytes = [&](std::uint64_t count) {
    return mul_sat(count, ggml_type_size(type)) / static_cast<std::uint64_t>(ggml_blck_size(type));
  };
  const auto state = static_cast<std::uint64_t>(h.n_audio_state);
  const auto u = [](std::int32_t value) { return static_cast<std::uint64_t>(value); };
  std::uint64_t bytes = mul_sat(mul_sat(state, u(h.n_audio_ctx) + u(h.n_text_ctx)), 4);
  bytes = add_sat(bytes, matrix_bytes(mul_sat(state, u(h.n_vocab))));
  bytes = add_sat(bytes, mul_sat(mul_sat(3 * u(h.n_mels), state), 2));
  // Four attention and two 4x-wide MLP matrices per encoder layer, twice the
  // attention per decoder layer.
  const std::uint64_t squares = 12 * u(h.n_audio_layer) + 16 * u(h.n_text_layer);
  return add_sat(bytes, matrix_bytes(mul_sat(mul_sat(state, state), squares)));
}

// True when the file starts with a model header whose sizes it can hold.
bool header_fits(std::FILE* file) {
  struct stat info {};
  if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::uint32_t magic = 0;
  ModelHeader header{};
  if (std::fread(&magic, sizeof magic, 1, file) != 1 || magic != GGML_FILE_MAGIC ||
      std::fread(&header, sizeof header, 1, file) != 1) {
    return false;
  }
  const std::optional<std::uint64_t> least = least_weight_bytes(header);
  return least && *least <= static_cast<std::uint64_t>(info.st_size) &&
         std::fseek(file, 0, SEEK_SET) == 0;
}

// The reader whisper.cpp is given. whisper.cpp finds the end of the weights by
// reading the three 4-byte fields of a next tensor record and meeting the end
// of the file; any other read that comes up short means the file was cut.
struct ModelReader {
  std::FILE* file;
  int empty_reads = 0;
  bool partial_read = false;

  bool whole() const { return empty_reads == 3 && !partial_read; }
};

std::size_t read_model(void* context, void* output, std::size_t size) {
  auto& reader = *static_cast<ModelReader*>(context);
  const std::size_t got = std::fread(output, 1, size, reader.file);
  if (got < size) {
    // whisper.cpp uses what it asked for regardless: zeros, never stale bytes.
    std::memset(static_cast<char*>(output) + got, 0, size - got);
    if (got == 0) {
      ++reader.empty_reads;
    } else {
      reader.partial_read = true;
    }
  }
  return size;
}

bool model_at_end(void* context) { return std::feof(static_cast<ModelReader*>(context)->file); }

void keep_open(void*) {}  // the file is closed by its owner

}  // namespace

whisper_context* load_model_file(const std::string& path,
                                 const whisper_context_params& params) noexcept {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(fdopen(fd, "rb"), std::fclose);
  if (!file) {
    close(fd);
    return nullptr;
  }
  if (!header_fits(file.get())) return nullptr;
  ModelReader reader{.file = file.get()};
  whisper_model_loader loader{
      .context = &reader, .read = read_model, .eof = model_at_end, .close = keep_open};
  whisper_context* context = nullptr;
  try {
    context = whisper_init_with_params_no_state(&loader, params);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (context != nullptr && !reader.whole()) {
    whisper_free(context);
    return nullptr;
  }
  return context;
}

}  // namespace zanrik
