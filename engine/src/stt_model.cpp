// Loading the model file: checked whole first, then read by whisper.cpp
// through its reader interface, whose own file reader ignores short reads.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include <whisper.h>

#include "regular_file.hpp"
#include "stt.hpp"
#include "stt_model_check.hpp"

namespace zanrik {
namespace {

// The bytes of the open file `fd` at any offset.
ModelSource file_source(int fd, std::uint64_t size) {
  return {.size = size, .read = [fd](std::uint64_t offset, std::span<std::byte> out) {
            std::size_t got = 0;
            while (got < out.size()) {
              const ssize_t n =
                  pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
              if (n < 0 && errno == EINTR) continue;
              if (n <= 0) return false;
              got += static_cast<std::size_t>(n);
            }
            return true;
          }};
}

// The reader whisper.cpp is given. It hands over the file as the check saw
// it, should the file change in between: the checked bytes themselves, and
// nothing past the checked size. The data between them is read as it is now.
struct ModelReader {
  std::FILE* file;
  const CheckedBytes& checked;
  std::uint64_t at = 0;
  std::size_t run = 0;        // the first run that does not end before `at`
  std::size_t run_bytes = 0;  // where that run starts in `checked.bytes`
  bool ended = false;         // a read came up short, as stdio's end-of-file
  bool changed = false;       // the file differed from what was checked
};

// Puts the checked bytes over what was read into `output` at `reader.at`.
void pin_checked_bytes(ModelReader& reader, char* output, std::size_t size) {
  const CheckedBytes& checked = reader.checked;
  const std::uint64_t end = reader.at + size;
  while (reader.run < checked.offsets.size() &&
         checked.offsets[reader.run] + checked.lengths[reader.run] <= reader.at) {
    reader.run_bytes += checked.lengths[reader.run];
    ++reader.run;
  }
  std::size_t from = reader.run_bytes;
  for (std::size_t r = reader.run; r < checked.offsets.size() && checked.offsets[r] < end; ++r) {
    const std::uint64_t first = std::max(checked.offsets[r], reader.at);
    const std::uint64_t last = std::min(checked.offsets[r] + checked.lengths[r], end);
    const char* expected = checked.bytes.data() + from + (first - checked.offsets[r]);
    char* got = output + (first - reader.at);
    const auto count = static_cast<std::size_t>(last - first);
    if (std::memcmp(got, expected, count) != 0) {
      reader.changed = true;
      std::memcpy(got, expected, count);
    }
    from += checked.lengths[r];
  }
}

std::size_t read_model(void* context, void* output, std::size_t size) {
  auto& reader = *static_cast<ModelReader*>(context);
  auto* bytes = static_cast<char*>(output);
  const std::uint64_t left = reader.checked.size - std::min(reader.at, reader.checked.size);
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
  const std::size_t got = std::fread(bytes, 1, wanted, reader.file);
  // whisper.cpp uses what it asked for regardless: zeros, never stale bytes.
  std::memset(bytes + got, 0, size - got);
  if (got < size) reader.ended = true;
  if (got < wanted) reader.changed = true;
  pin_checked_bytes(reader, bytes, size);
  reader.at += size;
  return size;
}

bool model_at_end(void* context) { return static_cast<ModelReader*>(context)->ended; }

void keep_open(void*) {}  // the file is closed by its owner

}  // namespace

whisper_context* load_model_file(const std::string& path,
                                 const whisper_context_params& params) noexcept {
  try {
    // Start-up has no job to cancel: a lease is waited out.
    Result<RegularFile> opened = open_regular_file(path, [] { return false; });
    if (!opened) return nullptr;
    const int fd = opened->fd.get();
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(fdopen(fd, "rb"), std::fclose);
    if (!file) return nullptr;
    opened->fd.release();  // the stream closes it now
    const Result<CheckedBytes> checked =
        check_model(file_source(fd, static_cast<std::uint64_t>(opened->info.st_size)));
    if (!checked) {
      std::fprintf(stderr, "zanrik-stt: model refused: %s\n", render(checked.error()).c_str());
      return nullptr;
    }
    ModelReader reader{.file = file.get(), .checked = *checked};
    whisper_model_loader loader{
        .context = &reader, .read = read_model, .eof = model_at_end, .close = keep_open};
    whisper_context* context = whisper_init_with_params_no_state(&loader, params);
    if (context != nullptr && reader.changed) {
      std::fprintf(stderr, "zanrik-stt: model refused: the file changed while it was loaded\n");
      whisper_free(context);
      return nullptr;
    }
    return context;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace zanrik
