// Loading the model file: walked whole first, then read by whisper.cpp
// through its reader interface, whose own file reader ignores short reads.
#include <sys/stat.h>
#include <unistd.h>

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

// The reader whisper.cpp is given: it reads the file from the start, in the
// order the walk has checked.
std::size_t read_model(void* context, void* output, std::size_t size) {
  auto* file = static_cast<std::FILE*>(context);
  const std::size_t got = std::fread(output, 1, size, file);
  // whisper.cpp uses what it asked for regardless: zeros, never stale bytes.
  if (got < size) std::memset(static_cast<char*>(output) + got, 0, size - got);
  return size;
}

bool model_at_end(void* context) { return std::feof(static_cast<std::FILE*>(context)); }

void keep_open(void*) {}  // the file is closed by its owner

}  // namespace

whisper_context* load_model_file(const std::string& path,
                                 const whisper_context_params& params) noexcept {
  try {
    const Result<int> opened = open_regular_file(path);
    if (!opened) return nullptr;
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(fdopen(*opened, "rb"), std::fclose);
    if (!file) {
      close(*opened);
      return nullptr;
    }
    struct stat info {};
    if (fstat(*opened, &info) != 0) return nullptr;
    const Result<void> checked =
        check_model(file_source(*opened, static_cast<std::uint64_t>(info.st_size)));
    if (!checked) {
      std::fprintf(stderr, "zanrik-stt: model refused: %s\n", render(checked.error()).c_str());
      return nullptr;
    }
    whisper_model_loader loader{
        .context = file.get(), .read = read_model, .eof = model_at_end, .close = keep_open};
    return whisper_init_with_params_no_state(&loader, params);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace zanrik
