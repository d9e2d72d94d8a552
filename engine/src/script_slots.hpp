// A look at the script module's two converter slots, for tests.
//
// Thread-safety: may be called from any thread.
#pragma once

#include "script.hpp"

namespace zanrik {

// How many times this process has built the converter that serves `script`:
// 0 before the first conversion in its direction, 1 after; always 0 for None.
int converter_builds(Script script);

}  // namespace zanrik
