// Stands in for AppKit in the launcher tests: each NSApplicationLoad call is
// recorded on standard error with the id of the calling process. Like AppKit,
// it starts a thread of its own as it loads; the thread only sleeps, so any
// signal it does not block is handled on it.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

namespace {

void* sleep_for_good(void*) {
  for (;;) pause();
}

[[gnu::constructor]] void start_idle_thread() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, sleep_for_good, nullptr) == 0) pthread_detach(thread);
}

}  // namespace

extern "C" bool NSApplicationLoad() {
  std::fprintf(stderr, "NSApplicationLoad in %d\n", static_cast<int>(getpid()));
  return true;
}
