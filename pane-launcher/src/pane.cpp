// zanrik-pane: runs one program as its child after loading AppKit in this
// process, passes termination and user signals on to the child, and ends the
// way the child ended. Writes nothing on standard output; standard error gets
// only the usage text and the spawn message.
//
// Thread-safety: the launcher's code runs on one thread; threads AppKit starts
// keep the six signals blocked, so `forward` runs on that thread too. It only
// reads `child_pid`, which `main` sets once the child exists and clears before
// reaping it.
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

extern char** environ;

// Tests build this file again with a stand-in library here.
#ifndef ZANRIK_APPKIT_PATH
#define ZANRIK_APPKIT_PATH "/System/Library/Frameworks/AppKit.framework/AppKit"
#endif

namespace {

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

// The child's process id while it can be signalled: from the spawn until it
// has ended, before it is reaped and its id can go to another process.
std::atomic<pid_t> child_pid{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read from a signal handler");

// Passes `signal` on to the child. `main` keeps the six blocked until the
// child's id is stored, so none is dropped for want of a child.
void forward(int signal) {
  const int saved_errno = errno;  // main may be about to read errno from waitpid
  const pid_t pid = child_pid.load();
  if (pid > 0) kill(pid, signal);
  errno = saved_errno;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fputs("usage: zanrik-pane <program> [args...]\n", stderr);
    return 2;
  }

  // The six stay blocked until the child's id is stored, so one that comes in
  // meanwhile waits and is then passed on. Blocked before AppKit loads: threads
  // it starts inherit the mask, and one that did not would take the signal
  // while there is no child to pass it to.
  sigset_t forwarded;
  sigemptyset(&forwarded);
  for (const int signal : kForwarded) sigaddset(&forwarded, signal);
  sigset_t original;
  pthread_sigmask(SIG_BLOCK, &forwarded, &original);

  // AppKit is set up in this process before the child starts. Without AppKit or
  // its symbol there is nothing to set up. The library stays open for good.
  if (void* appkit = dlopen(ZANRIK_APPKIT_PATH, RTLD_NOW)) {
    if (void* load = dlsym(appkit, "NSApplicationLoad")) reinterpret_cast<bool (*)()>(load)();
  }

  struct sigaction action {};
  action.sa_handler = forward;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kForwarded) sigaction(signal, &action, nullptr);

  // The child starts as if we were not here: our original mask, default actions.
  posix_spawnattr_t attributes;
  int error = posix_spawnattr_init(&attributes);
  if (error == 0) {
    error = posix_spawnattr_setsigmask(&attributes, &original);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &forwarded);
    constexpr short kFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (error == 0) error = posix_spawnattr_setflags(&attributes, kFlags);
    pid_t pid = 0;
    if (error == 0) error = posix_spawnp(&pid, argv[1], nullptr, &attributes, argv + 1, environ);
    posix_spawnattr_destroy(&attributes);
    if (error == 0) child_pid.store(pid);
  }
  // A signal held back meanwhile now reaches the child, or with no child is
  // dropped, as one that came before the spawn would have been.
  pthread_sigmask(SIG_SETMASK, &original, nullptr);
  if (error != 0) {
    std::fprintf(stderr, "zanrik-pane: %s: %s\n", argv[1], std::strerror(error));
    return error == ENOENT ? 127 : 126;
  }
  const pid_t pid = child_pid.load();

  // Wait for the end without reaping: until it is reaped, the child's id stays
  // its own, so `forward` can never signal another process that reused it.
  siginfo_t ended{};
  while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return 1;
  }
  child_pid.store(0);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFSTOPPED(status)) return 1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);

  // Die of the child's signal so our parent sees the same end; if that signal
  // is blocked here, end with the shell's status for it instead.
  const int killer = WTERMSIG(status);
  std::signal(killer, SIG_DFL);
  std::raise(killer);
  return 128 + killer;
}
