// The CoreGraphics and CoreFoundation calls of zanrik-fn-key: Apple's own on
// macOS; elsewhere, and in the test build, our stand-in with the same names and
// signatures, so the one module source builds and runs everywhere.
//
// Thread-safety: as the calls themselves; the module makes them on the main thread only.
#pragma once

#if defined(__APPLE__) && !defined(ZANRIK_FN_KEY_STAND_IN)
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#else
#include "platform_stand_in.hpp"
#endif
