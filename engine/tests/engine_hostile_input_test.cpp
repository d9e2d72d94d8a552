// The running engine against hostile and unlucky input, as a host could send
// it: every case is answered and the engine goes on serving.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "built_paths.hpp"
#include "files.hpp"
#include "gpu.hpp"
#include "model_records.hpp"
#include "process.hpp"
#include "protocol_lines.hpp"
#include "sparse_model.hpp"

extern char** environ;

namespace zanrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two seconds of silence.
std::string silence_file(const fs::path& dir) {
  const fs::path path = dir / "silence-2s.pcm";
  testing::write_pcm(path.string(), 32000, testing::PcmPattern::Silence);
  return path.string();
}

std::string transcribe_line(const std::string& id, const std::string& pcm_path,
                            const std::string& extra = "") {
  return R"({"op":"transcribe","id":")" + id + R"(","pcm_path":")" + pcm_path + "\"" + extra +
         "}\n";
}

std::string ping_line(const std::string& id) { return R"({"op":"ping","id":")" + id + "\"}\n"; }
std::string pong(const std::string& id) { return R"({"id":")" + id + R"(","ok":true})"; }

testing::Child start_engine(const std::string& model = "hello.bin") {
  testing::Child engine = testing::spawn({kEngine, "--model", model_path(model), "--threads", "2"});
  EXPECT_EQ(testing::read_line(engine, kReadyWait), ready_line(model_path(model)));
  return engine;
}

// `line` without its "ms" member, which varies from run to run.
std::string without_ms(const std::string& line) {
  const std::size_t key = line.find(R"("ms":)");
  if (key == std::string::npos) return line;
  const std::size_t end = line.find(',', key);
  return line.substr(0, key) + line.substr(end + 1);
}

void expect_clean_exit(testing::Child& engine) {
  testing::close_stdin(engine);
  EXPECT_EQ(testing::read_rest_of_stdout(engine), "");
  const std::optional<testing::ExitStatus> status = testing::wait_exit(engine);
  ASSERT_TRUE(status) << "the engine kept running";
  EXPECT_TRUE(status->exited) << "killed by signal " << status->signal;
  EXPECT_EQ(status->code, 0);
}

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += piece;
  return text;
}

TEST(EngineHostileInput, PromptsOfMegabytesAreAnsweredAndServingGoesOn) {
  const testing::ScratchDir scratch("hostile-");
  const fs::path dir = scratch.path;
  const std::string audio = silence_file(dir);
  testing::Child engine = start_engine();
  const std::pair<std::string, std::string> prompts[] = {
      {"cjk", repeated("中", 4 << 20)},
      {"letters", std::string(4 << 20, 'a')},
      {"words", repeated("Hello world, this is a prompt. ", 4 << 20)},
      {"spaces", std::string(1 << 20, ' ') + "Zanrik"},
  };
  for (const auto& [id, prompt] : prompts) {
    SCOPED_TRACE(id);
    testing::write_stdin(engine,
                         transcribe_line(id, audio, R"(,"initial_prompt":")" + prompt + "\""));
    testing::write_stdin(engine, ping_line(id + "-after"));
    EXPECT_EQ(without_ms(testing::read_line(engine).value_or("no reply")),
              R"({"id":")" + id + R"(","ok":true,"text":"Hello, world."})");
    EXPECT_EQ(testing::read_line(engine), pong(id + "-after"));
  }
  expect_clean_exit(engine);
}

// A file of `bytes` zeros that takes no disk space.
std::string sparse_file(const fs::path& dir, const std::string& name, std::uintmax_t bytes) {
  const fs::path path = dir / name;
  std::ofstream{path};
  fs::resize_file(path, bytes);
  return path.string();
}

// Why an address-space cap cannot bite here, or nothing when it can.
const char* no_address_space_cap() {
#if defined(__SANITIZE_ADDRESS__)
  return "AddressSanitizer maps its memory up front, so an address-space cap cannot bite";
#elif defined(__APPLE__)
  return "macOS does not enforce an address-space cap (ulimit -v)";
#else
  return nullptr;
#endif
}

// The engine with its address space capped at `megabytes`.
testing::Child start_engine_capped(int megabytes) {
  testing::Child engine =
      testing::spawn({"/usr/bin/env", kCappedGpuEnvironment, "/bin/sh", "-c",
                      "ulimit -v " + std::to_string(megabytes * 1024) + R"( && exec "$0" "$@")",
                      kEngine, "--model", model_path("hello.bin"), "--threads", "2"});
  EXPECT_EQ(testing::read_line(engine, kReadyWait), ready_line(model_path("hello.bin")));
  return engine;
}

TEST(EngineHostileInput, AudioTooLongOrTooLargeForMemoryFailsThatJobAlone) {
  if (const char* why = no_address_space_cap()) GTEST_SKIP() << why;
  const testing::ScratchDir scratch("hostile-");
  const fs::path dir = scratch.path;
  // One sample more than whisper.cpp can count, and far more than that: both
  // refused by their size, before a byte is read.
  const std::string too_long = sparse_file(dir, "too-long.pcm", (std::uintmax_t{INT_MAX} + 1) * 2);
  const std::string far_too_long = sparse_file(dir, "far-too-long.pcm", std::uintmax_t{64} << 30);
  // 1.5 GB of PCM are 3 GB of samples: more than the cap leaves.
  const std::string too_large = sparse_file(dir, "too-large.pcm", std::uintmax_t{1536} << 20);
  testing::Child engine = start_engine_capped(2048);
  testing::write_stdin(engine, transcribe_line("long", too_long) +
                                   transcribe_line("far", far_too_long) +
                                   transcribe_line("large", too_large) + ping_line("p") +
                                   transcribe_line("small", silence_file(dir)));
  EXPECT_EQ(testing::read_line(engine), R"({"error":"audio is too long","id":"long","ok":false})");
  EXPECT_EQ(testing::read_line(engine), R"({"error":"audio is too long","id":"far","ok":false})");
  EXPECT_EQ(testing::read_line(engine), R"({"error":"out of memory","id":"large","ok":false})");
  EXPECT_EQ(testing::read_line(engine), pong("p"));
  EXPECT_EQ(without_ms(testing::read_line(engine).value_or("no reply")),
            R"({"id":"small","ok":true,"text":"Hello, world."})");
  expect_clean_exit(engine);
}

TEST(EngineHostileInput, ALineTooLongToHoldEndsTheInputNotTheEngine) {
  if (const char* why = no_address_space_cap()) GTEST_SKIP() << why;
  // A GPU library reserves address space of its own: lavapipe over 1 GB.
  const int cap_mb = gpu_listed() ? 2048 : 1024;
  testing::Child engine = start_engine_capped(cap_mb);
  testing::write_stdin(engine, ping_line("before"));
  EXPECT_EQ(testing::read_line(engine), pong("before"));
  // One line without end, until the engine stops reading and exits: at most
  // 4 GB, twice the cap or more.
  const std::string chunk(1 << 20, 'x');
  std::uint64_t sent = 0;
  while (sent < (std::uint64_t{4} << 30)) {
    const ssize_t n = write(engine.in, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // EPIPE: the engine is gone
    sent += static_cast<std::uint64_t>(n);
  }
  EXPECT_LT(sent, std::uint64_t{4} << 30) << "the engine kept reading";
  expect_clean_exit(engine);
}

#if defined(__linux__)
// The address space that process `pid` has mapped, in bytes; 0 when /proc cannot tell.
std::uint64_t address_space_of(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// A decoding state that cannot be set up fails its job with whisper.cpp's
// error, and the engine serves on. Once the engine serves, its address space
// is capped a given room above what it holds then, the same on any machine:
// room for the job's audio and for what whisper_init_state allocates before
// the buffer each case is about, not for that buffer. Both failures killed
// the engine until the recorded patches (scripts/patches/whisper.cpp).
struct UnsetState {
  const char* what;
  std::function<std::string(const testing::ScratchDir&)> model;
  int room_mb;
  const char* logged;  // whisper.cpp's line for where it gave up
};

const UnsetState kUnsetStates[] = {
    // 60 decoder layers of width 128 need 63 MB of key and value caches a
    // state, more than the weights: whisper_init_state freed a batch it had
    // never made.
    {"the key and value caches",
     [](const testing::ScratchDir& scratch) {
       const std::string path = scratch.file("deep-decoder.bin");
       test_models::write_sparse(
           test_models::sparse_model(test_models::small_header([](ModelHeader& h) {
             h.n_audio_state = h.n_text_state = 128;
             h.n_audio_head = h.n_text_head = 2;
             h.n_text_layer = 60;
           })),
           path);
       return path;
     },
     16, "whisper_init_state: whisper_kv_cache_init() failed"},
    // The decoder's compute buffer, 93 MB with hello.bin, is the last of some
    // 530 MB a state takes: ggml's scheduler allocated the graph from a buffer
    // it could not allocate. Any room from 440 to 530 MB ends the job there.
    {"the decoder's compute buffer",
     [](const testing::ScratchDir&) { return model_path("hello.bin"); }, 485,
     "whisper_init_state: failed to init decoder allocator"},
};
#endif

TEST(EngineHostileInput, AStateThatCannotBeSetUpFailsThatJobAlone) {
  if (const char* why = no_address_space_cap()) GTEST_SKIP() << why;
  // Mesa's lavapipe dies of SIGSEGV in its own thread when its memory runs
  // out under a cap (docs/gpu.md): the engine cannot answer then.
  if (gpu_listed()) GTEST_SKIP() << "lavapipe dies when an allocation fails under a cap";
#if defined(__linux__)
  for (const UnsetState& state : kUnsetStates) {
    SCOPED_TRACE(state.what);
    const testing::ScratchDir scratch("hostile-");
    const std::string model = state.model(scratch);
    testing::Child engine = testing::spawn({kEngine, "--model", model, "--threads", "2"});
    ASSERT_EQ(testing::read_line(engine, kReadyWait), ready_line(model));
    // Once a ping is answered, the reader thread runs: what the engine holds
    // now is what it holds when it takes a job.
    testing::write_stdin(engine, ping_line("before"));
    ASSERT_EQ(testing::read_line(engine), pong("before"));
    const std::uint64_t in_use = address_space_of(engine.pid);
    ASSERT_GT(in_use, 0u);
    const rlim_t cap = in_use + (static_cast<std::uint64_t>(state.room_mb) << 20);
    const rlimit limit{cap, cap};
    ASSERT_EQ(prlimit(engine.pid, RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);
    testing::write_stdin(engine,
                         transcribe_line("t", silence_file(scratch.path)) + ping_line("after"));
    EXPECT_EQ(testing::read_line(engine),
              R"({"error":"Failed to create a new whisper context.","id":"t","ok":false})");
    EXPECT_EQ(testing::read_line(engine), pong("after"));
    expect_clean_exit(engine);
    EXPECT_THAT(testing::read_stderr(engine), ::testing::HasSubstr(state.logged));
  }
#endif
}

std::string error_reply(const std::string& id, const std::string& error) {
  return R"({"error":")" + error + R"(","id":")" + id + R"(","ok":false})";
}

TEST(EngineHostileInput, OnlyRegularFilesAreReadAsAudio) {
  const testing::ScratchDir scratch("hostile-");
  const fs::path dir = scratch.path;
  const std::string audio = silence_file(dir);
  const fs::path fifo = dir / "nobody-writes.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(audio, dir / "link.pcm");
  fs::create_symlink(fifo, dir / "link-to-fifo.pcm");
  fs::create_symlink(dir / "gone.pcm", dir / "dangling.pcm");
  fs::create_directory(dir / "folder");
  const std::string not_regular = "cannot read pcm_path: not a regular file";
  struct Case {
    std::string id;
    fs::path pcm_path;
    std::string error;  // empty: transcribed
  };
  const Case cases[] = {
      {"fifo", fifo, not_regular},
      {"stdin", "/dev/stdin", not_regular},
      {"zero", "/dev/zero", not_regular},
      {"link-to-fifo", dir / "link-to-fifo.pcm", not_regular},
      {"folder", dir / "folder", "cannot read pcm_path: Is a directory (os error 21)"},
      {"dangling", dir / "dangling.pcm",
       "cannot read pcm_path: No such file or directory (os error 2)"},
      {"link", dir / "link.pcm", ""},
  };
  testing::Child engine = start_engine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The ping behind each job shows the engine neither hangs nor reads its
    // own standard input as audio.
    testing::write_stdin(engine, transcribe_line(c.id, c.pcm_path.string()) + ping_line(c.id));
    const std::string reply = c.error.empty()
                                  ? R"({"id":")" + c.id + R"(","ok":true,"text":"Hello, world."})"
                                  : error_reply(c.id, c.error);
    EXPECT_EQ(without_ms(testing::read_line(engine, 10s).value_or("no reply")), reply);
    EXPECT_EQ(testing::read_line(engine, 10s), pong(c.id));
  }
  // A cancel sent right behind the FIFO's job: `cancelled` if it came in time.
  testing::write_stdin(engine, transcribe_line("again", fifo.string()) +
                                   R"({"op":"cancel","target":"again"})"
                                   "\n" +
                                   ping_line("last"));
  const std::string again = testing::read_line(engine, 10s).value_or("no reply");
  EXPECT_TRUE(again == R"({"cancelled":true,"error":"cancelled","id":"again","ok":false})" ||
              again == error_reply("again", not_regular))
      << again;
  EXPECT_EQ(testing::read_line(engine, 10s), pong("last"));
  expect_clean_exit(engine);
}

TEST(EngineHostileInput, APcmPathThatIsTheEnginesOwnStandardInputIsRefused) {
  const testing::ScratchDir scratch("hostile-");
  const std::string audio = silence_file(scratch.path);
  // Standard input is a regular file here: opened again as audio it would
  // read the requests, and on macOS move past the ones still to come.
  const std::string input = scratch.file("requests.jsonl");
  std::ofstream(input) << transcribe_line("self", "/dev/stdin") << transcribe_line("next", audio)
                       << ping_line("last");
  const testing::RunResult result =
      testing::run({"/bin/sh", "-c", R"(exec "$0" --model "$1" < "$2")", kEngine,
                    model_path("hello.bin"), input},
                   "", {.env = {}, .pipe_stdin = false});
  std::istringstream lines(result.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, ready_line(model_path("hello.bin")));
  std::getline(lines, line);
  EXPECT_EQ(line,
            error_reply("self", "cannot read pcm_path: same file as the engine's standard input"));
  std::getline(lines, line);
  EXPECT_EQ(without_ms(line), R"({"id":"next","ok":true,"text":"Hello, world."})");
  std::getline(lines, line);
  EXPECT_EQ(line, pong("last"));
  EXPECT_EQ(result.status.code, 0);
}

// A write lease on the file at `path`, held by this process: another process's
// open of the file then waits for it, or fails at once when non-blocking,
// while the kernel breaks the lease. The descriptor, or nothing where leases
// are not to be had (`why` says so).
std::optional<int> take_lease(const std::string& path, std::string& why) {
#if defined(__linux__)
  // The holder learns of a break by SIGIO, which would otherwise end the test.
  signal(SIGIO, SIG_IGN);
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
    why = std::string("no lease here: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  return fd;
#else
  (void)path;
  why = "file leases (fcntl F_SETLEASE) are Linux's; this system has none";
  return std::nullopt;
#endif
}

// Waits until someone's open starts to break the lease held on `fd`: the
// lease then reads as the type it is being broken to. False after `limit`.
bool wait_for_break(int fd, std::chrono::milliseconds limit) {
#if defined(__linux__)
  const auto end = std::chrono::steady_clock::now() + testing::stretched(limit);
  while (fcntl(fd, F_GETLEASE) == F_WRLCK) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
#else
  (void)fd, (void)limit;
  return false;
#endif
}

void give_back(int fd) {
#if defined(__linux__)
  fcntl(fd, F_SETLEASE, F_UNLCK);
#endif
  close(fd);
}

// A lease holder on another thread that, once its lease starts to break,
// renames `replacement` over the leased `path` and only then gives the lease
// back: an open that waited on the lease would find the old file, one that
// looks again finds the replacement.
std::thread swap_when_broken(int fd, std::string replacement, std::string path) {
  return std::thread([=] {
    if (wait_for_break(fd, 10s)) std::filesystem::rename(replacement, path);
    give_back(fd);
  });
}

// Two seconds of silence under a write lease that the test holds, and the
// engine started; skipped where leases are not to be had.
class LeasedPcmFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    const std::optional<int> fd = take_lease(audio_, why);
    if (!fd) GTEST_SKIP() << why;
    lease_ = *fd;
    engine_ = start_engine();
  }
  void TearDown() override {
    if (lease_ >= 0) give_back(lease_);
  }

  // The lease, given back now.
  void give_back_lease() {
    give_back(lease_);
    lease_ = -1;
  }

  const testing::ScratchDir scratch_{"hostile-"};
  const std::string audio_ = silence_file(scratch_.path);
  int lease_ = -1;
  testing::Child engine_;
};

TEST_F(LeasedPcmFile, IsReadOnceTheLeaseIsGiven) {
  testing::write_stdin(engine_, transcribe_line("leased", audio_));
  // The engine's open has met the lease and failed; only its next try can read the file.
  ASSERT_TRUE(wait_for_break(lease_, 10s)) << "the engine never opened the file";
  give_back_lease();
  EXPECT_EQ(without_ms(testing::read_line(engine_, 10s).value_or("no reply")),
            R"({"id":"leased","ok":true,"text":"Hello, world."})");
  expect_clean_exit(engine_);
}

TEST_F(LeasedPcmFile, SwappedForAFifoWhileItsLeaseBreaksIsRefused) {
  const std::string fifo = scratch_.file("nobody-writes.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread holder = swap_when_broken(std::exchange(lease_, -1), fifo, audio_);
  // A FIFO without a writer would block a plain open for good; the ping
  // behind the job shows that the engine goes on serving.
  testing::write_stdin(engine_, transcribe_line("swapped", audio_) + ping_line("after"));
  EXPECT_EQ(testing::read_line(engine_, 10s),
            error_reply("swapped", "cannot read pcm_path: not a regular file"));
  EXPECT_EQ(testing::read_line(engine_, 10s), pong("after"));
  holder.join();
  expect_clean_exit(engine_);
}

TEST_F(LeasedPcmFile, ACancelEndsTheWaitForIt) {
  testing::write_stdin(engine_, transcribe_line("held", audio_));
  // The lease is kept: only the cancel, not the kernel's lease-break time
  // (45 s by default), can end this wait within the reply's time limit.
  EXPECT_TRUE(wait_for_break(lease_, 10s)) << "the engine never opened the file";
  testing::write_stdin(engine_, R"({"op":"cancel","target":"held"})"
                                "\n" +
                                    ping_line("after"));
  EXPECT_EQ(testing::read_line(engine_, 10s),
            R"({"cancelled":true,"error":"cancelled","id":"held","ok":false})");
  EXPECT_EQ(testing::read_line(engine_, 10s), pong("after"));
  give_back_lease();
  expect_clean_exit(engine_);
}

// The engine with pipes on standard input and output whose engine ends are
// set non-blocking as asked, as a host might leave them; standard error is
// dropped. O_NONBLOCK belongs to the open pipe end, so the engine inherits it.
testing::Child spawn_with_non_blocking(bool input, bool output) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  for (int fd : {in[0], in[1], out[0], out[1]}) fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (input) fcntl(in[0], F_SETFL, fcntl(in[0], F_GETFL) | O_NONBLOCK);
  if (output) fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string model = model_path("hello.bin");
  const char* argv[] = {kEngine.c_str(), "--model", model.c_str(), nullptr};
  testing::Child child;
  const int rc =
      posix_spawn(&child.pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  child.in = in[1];
  child.out = out[0];
  child.protocol = testing::protocol_of({kEngine});
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  return child;
}

TEST(EngineHostileInput, NonBlockingStandardStreamsLoseNoRequestAndNoReply) {
  struct Case {
    const char* name;
    bool input;
    bool output;
  };
  const Case cases[] = {{"input", true, false}, {"output", false, true}, {"both", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Child engine = spawn_with_non_blocking(c.input, c.output);
    ASSERT_EQ(testing::read_line(engine, kReadyWait), ready_line(model_path("hello.bin")));
    // Standard input stays empty for a while after `ready`.
    std::this_thread::sleep_for(200ms);
    // 200 replies of 2 KB fill the output pipe several times over, and
    // nobody reads them for a while.
    constexpr int kPings = 200;
    const std::string padding(2000, 'x');
    std::string pings;
    for (int i = 0; i < kPings; ++i) pings += ping_line(std::to_string(i) + padding);
    testing::write_stdin(engine, pings);
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < kPings; ++i) {
      const std::optional<std::string> reply = testing::read_line(engine, 10s);
      ASSERT_EQ(reply, pong(std::to_string(i) + padding)) << "reply " << i;
    }
    expect_clean_exit(engine);
  }
}

// Where the parts of a generated model file start: vocabulary, weights, and
// the record of the last tensor.
struct ModelLayout {
  std::size_t vocabulary = 0;
  std::size_t weights = 0;
  std::size_t last_tensor = 0;
};

ModelLayout layout_of(const std::string& bytes) {
  const test_models::ModelFile model = test_models::parse_model(bytes);
  ModelLayout layout;
  layout.vocabulary = 4 + 11 * 4 + 8 + model.filters.size();
  layout.weights = layout.vocabulary + 4;
  for (const std::string& token : model.tokens) layout.weights += 4 + token.size();
  const test_models::TensorRecord& last = model.tensors.back();
  layout.last_tensor =
      bytes.size() - (12 + 4 * last.dims.size() + last.name.size() + last.data.size());
  return layout;
}

const std::string kLoadFailed =
    R"({"error":"failed to load whisper model: Failed to create a new whisper context.",)"
    R"("event":"fatal"})"
    "\n";

TEST(EngineHostileInput, AModelSwappedForAFifoWhileItsLeaseBreaksIsRefusedAtStartUp) {
  const testing::ScratchDir scratch("hostile-");
  const std::string model = scratch.file("model.bin");
  fs::copy_file(model_path("hello.bin"), model);
  const std::string fifo = scratch.file("nobody-writes.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string why;
  const std::optional<int> lease = take_lease(model, why);
  if (!lease) GTEST_SKIP() << why;
  std::thread holder = swap_when_broken(*lease, fifo, model);
  testing::Child engine = testing::spawn({kEngine, "--model", model});
  EXPECT_EQ(testing::read_line(engine, 10s).value_or("no line") + "\n", kLoadFailed);
  const std::optional<testing::ExitStatus> status = testing::wait_exit(engine, 10s);
  holder.join();
  ASSERT_TRUE(status) << "the engine kept running";
  EXPECT_TRUE(status->exited) << "killed by signal " << status->signal;
  EXPECT_EQ(status->code, 1);
}

TEST(EngineHostileInput, AModelCutShortIsRefusedAtStartUp) {
  const testing::ScratchDir scratch("hostile-");
  const fs::path dir = scratch.path;
  const std::string model = test_models::read_file(model_path("hello.bin"));
  const ModelLayout layout = layout_of(model);
  ASSERT_LT(layout.weights, layout.last_tensor);
  const std::pair<const char*, std::size_t> cuts[] = {
      {"empty", 0},
      {"inside the magic number", 2},
      {"inside the header", 30},
      {"after the header", 48},
      {"inside the mel filters", 1024},
      {"at the vocabulary", layout.vocabulary},
      {"inside the vocabulary", layout.vocabulary + 10000},
      {"at the weights", layout.weights},
      {"inside the first tensor record", layout.weights + 6},
      {"inside the weights", layout.weights + (model.size() - layout.weights) / 2},
      {"at the last tensor", layout.last_tensor},
      {"whole file but 100 bytes", model.size() - 100},
      {"whole file but 1 byte", model.size() - 1},
  };
  for (const auto& [where, size] : cuts) {
    SCOPED_TRACE(where);
    const fs::path path = dir / "cut.bin";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << model.substr(0, size);
    const testing::RunResult result =
        testing::run({kEngine, "--model", path.string()}, ping_line("p"));
    EXPECT_EQ(result.out, kLoadFailed);
    EXPECT_TRUE(result.status.exited) << "killed by signal " << result.status.signal;
    EXPECT_EQ(result.status.code, 1);
  }
}

// Corrupted bytes may load or not; either way the engine ends in order or serves.
TEST(EngineHostileInput, AModelWithFlippedBytesFailsInOrderOrServes) {
  const testing::ScratchDir scratch("hostile-");
  const fs::path dir = scratch.path;
  const std::string audio = silence_file(dir);
  const std::string model = test_models::read_file(model_path("hello.bin"));
  const ModelLayout layout = layout_of(model);
  struct Flip {
    const char* where;
    std::size_t at;
    char mask;
    bool loads;
  };
  const Flip flips[] = {
      {"magic number", 0, 0x01, false},
      {"vocabulary size, high byte", 7, 0x40, false},
      {"audio context, high byte", 11, 0x10, false},
      {"state width", 12, 0x01, false},
      {"text layers, high byte", 39, 0x20, false},
      {"mel count", 40, 0x01, false},
      {"file type", 44, 0x04, false},
      {"a mel filter", 100, 0x55, true},
      {"a token's text", layout.vocabulary + 8, 0x01, true},
      {"a tensor's name", layout.weights + 20, 0x01, false},
      {"a weight", model.size() - 1000, 0x7f, true},
  };
  for (const Flip& flip : flips) {
    SCOPED_TRACE(flip.where);
    std::string flipped = model;
    flipped[flip.at] = static_cast<char>(flipped[flip.at] ^ flip.mask);
    const fs::path path = dir / "flipped.bin";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << flipped;
    const testing::RunResult result = testing::run({kEngine, "--model", path.string()},
                                                   transcribe_line("t", audio) + ping_line("p"));
    EXPECT_TRUE(result.status.exited) << "killed by signal " << result.status.signal;
    if (flip.loads) {
      EXPECT_TRUE(result.out.starts_with(ready_line(path.string()) + "\n")) << result.out;
      EXPECT_TRUE(result.out.ends_with(pong("p") + "\n")) << result.out;
      EXPECT_EQ(result.status.code, 0);
    } else {
      EXPECT_EQ(result.out, kLoadFailed);
      EXPECT_EQ(result.status.code, 1);
    }
  }
}

}  // namespace
}  // namespace zanrik
