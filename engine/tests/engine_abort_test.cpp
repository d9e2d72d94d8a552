// An abort inside ggml ends the engine with a message on standard error and
// nothing on standard output, the protocol stream. ggml answers an abort by
// starting gdb on the process unless GGML_NO_BACKTRACE is set, and gdb writes
// its backtrace to the standard output it inherits; the engine sets the
// variable itself, so a host need not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include "built_paths.hpp"
#include "files.hpp"
#include "gpu.hpp"
#include "process.hpp"

namespace zanrik {
namespace {

// Under an address-space cap, ggml aborts when it cannot allocate a context
// ("GGML_ASSERT(ctx->mem_buffer != NULL)"). Without a GPU, 256 MB let the model
// load and the first transcription abort, after `ready`. With one, the GPU
// library needs more: lavapipe cannot even make its device under 256 MB, and
// under 1 GB the warm-up aborts, before `ready`. The engine runs without
// GGML_NO_BACKTRACE in its environment and with a stand-in gdb first on its
// PATH, which shows where its output would land.
TEST(EngineAbort, GgmlsBacktraceNeverReachesTheProtocolStream) {
#if !defined(__linux__)
  GTEST_SKIP() << "ggml starts a debugger for its backtrace on Linux only";
#elif defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer maps its memory up front, so an address-space cap cannot bite";
#else
  const testing::ScratchDir scratch("abort-");
  const std::string audio = scratch.file("silence.pcm");
  testing::write_pcm(audio, 32000, testing::PcmPattern::Silence);
  const std::string gdb = scratch.file("gdb");
  std::ofstream(gdb) << "#!/bin/sh\necho 'backtrace from gdb'\n";
  chmod(gdb.c_str(), 0700);
  const char* path = std::getenv("PATH");
  const bool gpu = gpu_listed();
  const std::string cap = std::to_string((gpu ? 1024 : 256) << 20);
  const testing::RunResult result = testing::run(
      {"/usr/bin/env", "-u", "GGML_NO_BACKTRACE", "PATH=" + scratch.path + ":" + (path ? path : ""),
       kCappedGpuEnvironment, "prlimit", "--as=" + cap, kEngine, "--model", model_path("hello.bin"),
       "--threads", "1"},
      R"({"op":"transcribe","id":"t","pcm_path":")" + audio + "\"}\n");
  ASSERT_EQ(result.status.signal, SIGABRT)
      << "exited: " << result.status.exited << ", status " << result.status.code << "\n"
      << result.out << result.err;
  EXPECT_NE(result.err.find("GGML_ASSERT"), std::string::npos) << result.err;
  // The ready event and not a line more; with a GPU, not even that.
  EXPECT_EQ(result.out, gpu ? "" : ready_line(model_path("hello.bin")) + "\n");
#endif
}

}  // namespace
}  // namespace zanrik
