// What the engine's start-up shows, which depends on whether ggml lists a GPU
// device: with one, "gpu":true in `ready` and the warm-up's timing line on
// standard error before it; without, "gpu":false and no line of the engine's
// own. Tests learn which case holds as the engine does, from ggml's device
// list in the same libraries, and then expect that case exactly.
//
// Thread-safety: ggml builds its device list once, on first use, under a
// function-local static; the functions share nothing else.
#pragma once

#include <ggml-backend.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zanrik {

// The name of the first device of type GPU that ggml lists, the one the
// engine asks whisper.cpp for (device 0); nothing without one.
inline std::optional<std::string> first_gpu_name() {
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_GPU)
      return ggml_backend_dev_name(device);
  }
  return std::nullopt;
}

// Whether ggml lists a device of type GPU.
inline bool gpu_listed() { return first_gpu_name().has_value(); }

// The ready event for `model` as the engine writes it here, without its line feed.
inline std::string ready_line(const std::string& model) {
  return std::string(R"({"event":"ready","gpu":)") + (gpu_listed() ? "true" : "false") +
         R"(,"model":")" + model + R"(","version":"0.1.0"})";
}

// The lines of `err` that the engine writes itself; whisper.cpp and ggml write
// the others.
inline std::vector<std::string> own_lines(const std::string& err) {
  std::vector<std::string> ours;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("zanrik-stt:")) ours.push_back(line);
  }
  return ours;
}

// How long a test waits for `ready`. With a GPU the warm-up comes first, and a
// GPU back end compiles each kernel on its first use: Mesa's lavapipe, with
// its on-disk shader cache empty, takes minutes for the first engine of a run.
// Only an engine that never gets ready waits this long.
inline constexpr std::chrono::minutes kReadyWait{10};

// The environment of an engine whose address space a test caps. lavapipe runs
// a thread per processor, each with address space of its own (3.3 GB at
// `ready` on 15 processors, 1.3 GB on 2), so a cap would leave another room
// on every machine; and Mesa 25's lavapipe dies of SIGSEGV in vkCreateDevice
// when the cap leaves it too little, instead of failing. Two threads make the
// caps mean what they say anywhere; other drivers ignore the variable.
inline constexpr const char* kCappedGpuEnvironment = "LP_NUM_THREADS=2";

// The warm-up's line, as a gmock regular expression.
inline constexpr const char* kWarmUpLine = "zanrik-stt: warm-up took [0-9]+ ms";

}  // namespace zanrik
