// Stands in for AppKit in the launcher tests: each NSApplicationLoad call is
// recorded on standard error with the id of the calling process.
#include <unistd.h>

#include <cstdio>

extern "C" bool NSApplicationLoad() {
  std::fprintf(stderr, "NSApplicationLoad in %d\n", static_cast<int>(getpid()));
  return true;
}
