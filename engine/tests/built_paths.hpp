// Where the build put what the engine's process-level tests run: the engine
// binary and the generated test models (tools/test-models).
//
// Thread-safety: constants and a pure function.
#pragma once

#include <string>

namespace zanrik {

inline const std::string kEngine = ZANRIK_STT;

// The path of the generated test model `name`, e.g. "hello.bin".
inline std::string model_path(const std::string& name) {
  return std::string(ZANRIK_MODEL_DIR) + "/" + name;
}

}  // namespace zanrik
