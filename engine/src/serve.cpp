// The request loop: the reader thread turns input lines into queued requests
// and cancels; the job loop answers each request in turn, a transcription by
// reading its PCM file, transcribing it and converting the text's script.
#include "serve.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "line_io.hpp"
#include "protocol.hpp"
#include "regular_file.hpp"
#include "text.hpp"

namespace zanrik {
namespace {

// True when `file` is the file the engine's requests come from: reading it
// would consume them (on macOS the two share one offset).
bool is_standard_input(const struct stat& file) {
  struct stat input {};
  return fstat(STDIN_FILENO, &input) == 0 && file.st_dev == input.st_dev &&
         file.st_ino == input.st_ino;
}

// The samples of the PCM file at `path`, decoded as they are read, so that
// only one copy of the audio is ever held. Reading stops as soon as the
// input holds more samples than whisper.cpp can take. Waiting for a leased
// file stops once `is_cancelled` answers true.
Result<std::vector<float>> read_pcm_file(const std::string& path,
                                         const std::function<bool()>& is_cancelled) {
  const auto failed = [](std::string why) { return fail("cannot read pcm_path: " + why); };
  if (path.find('\0') != std::string::npos) {
    return failed("file name contained an unexpected NUL byte");
  }
  // Only regular files are read: a FIFO or device may never end or never
  // answer, and /dev/stdin would be the engine's own requests.
  Result<RegularFile> opened = open_regular_file(path, is_cancelled);
  if (!opened) return failed(render(opened.error()));
  const int fd = opened->fd.get();
  if (is_standard_input(opened->info)) return failed("same file as the engine's standard input");
  const auto bytes = static_cast<std::uintmax_t>(std::max<off_t>(opened->info.st_size, 0));
  if (bytes / 2 > kMaxSamples) return fail("audio is too long");
  std::vector<float> samples;
  samples.reserve(static_cast<std::size_t>(bytes / 2));
  std::byte chunk[1 << 16];
  std::size_t held = 0;  // bytes at the front of `chunk`, at most one left undecoded
  for (;;) {
    const ssize_t n = read(fd, chunk + held, sizeof chunk - held);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(describe_os_error(errno));
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
    const std::size_t whole = held - held % 2;
    if (samples.size() + whole / 2 > kMaxSamples) return fail("audio is too long");
    decode_s16le(std::span(chunk, whole), samples);
    if (held % 2 != 0) chunk[0] = chunk[whole];
    held %= 2;
  }
  return samples;
}

Result<std::vector<Segment>> transcribe_file(const Transcriber& transcriber,
                                             const Request::Transcribe& job,
                                             const std::function<bool()>& is_cancelled) {
  Result<std::vector<float>> samples = read_pcm_file(job.pcm_path, is_cancelled);
  if (!samples) return std::unexpected(std::move(samples.error()));
  const TranscriptionOptions options{.language = job.language,
                                     .initial_prompt = job.initial_prompt,
                                     .split_segments = job.segments,
                                     .fit_audio_ctx = job.fit_audio_ctx};
  return transcriber.transcribe_segments(*samples, options, is_cancelled);
}

Message transcribe_job(const Transcriber& transcriber, const Request::Transcribe& job,
                       const CancelTarget& cancel) {
  const auto start = std::chrono::steady_clock::now();
  const std::function<bool()> is_cancelled = [&] { return cancel.matches(job.id); };

  Result<std::vector<Segment>> transcript = transcribe_file(transcriber, job, is_cancelled);
  // A cancel that came in while the job ran wins over whatever it produced.
  if (cancel.matches(job.id)) return cancelled(job.id);
  if (!transcript) return err(job.id, render(transcript.error()));

  for (Segment& segment : *transcript) {
    Result<std::string> converted = convert(job.script, segment.text);
    if (!converted) return err(job.id, render(converted.error()));
    segment.text = std::move(*converted);
  }
  const std::string text = join_segments(*transcript);
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count());
  return job.segments ? ok_segments(job.id, text, ms, *transcript) : ok_text(job.id, text, ms);
}

Message run_transcribe_job(const Transcriber& transcriber, const Request::Transcribe& job,
                           const CancelTarget& cancel) {
  if (cancel.matches(job.id)) return cancelled(job.id);
  try {
    return transcribe_job(transcriber, job, cancel);
  } catch (const std::bad_alloc&) {
    // Memory running out fails this job alone; what it held is freed by now.
    if (cancel.matches(job.id)) return cancelled(job.id);
    return err(job.id, "out of memory");
  }
}

}  // namespace

void read_requests(int fd, std::shared_ptr<RequestQueue> queue,
                   std::shared_ptr<CancelTarget> cancel) {
  LineReader input{.fd = fd, .pending = {}, .ended = false};
  try {
    while (std::optional<std::string> line = next_line(input)) {
      if (!is_valid_utf8(*line)) break;
      std::optional<Request> request = parse_request(*line);
      if (!request) continue;
      if (const auto* target = std::get_if<Request::Cancel>(&request->kind)) {
        cancel->set(target->target);
        continue;
      }
      const bool shutdown = std::holds_alternative<Request::Shutdown>(request->kind);
      if (!queue->put(std::move(*request)) || shutdown) break;
    }
  } catch (const std::bad_alloc&) {
    // A line too long to hold in memory ends the input as a failed read
    // does: what is queued is still answered, and the engine exits cleanly.
    std::string().swap(input.pending);
  }
  queue->close();
}

void serve_requests(const Transcriber& transcriber, RequestQueue& queue,
                    const CancelTarget& cancel) {
  while (std::optional<Request> request = queue.take()) {
    // Queued work behind a shutdown is never answered.
    if (std::holds_alternative<Request::Shutdown>(request->kind)) return;
    Message reply;
    if (const auto* job = std::get_if<Request::Transcribe>(&request->kind)) {
      reply = run_transcribe_job(transcriber, *job, cancel);
    } else if (const auto* ping = std::get_if<Request::Ping>(&request->kind)) {
      reply = ok(ping->id);
    } else if (const auto* invalid = std::get_if<Request::Invalid>(&request->kind)) {
      reply = err(invalid->id, invalid->message);
    } else {
      continue;  // cancels are acted on by the reader and never queued
    }
    if (!write_line(serialize(reply))) return;
  }
}

}  // namespace zanrik
