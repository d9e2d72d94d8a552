// A child for the launcher tests; what it does is chosen by its first argument:
//   exit N              exits with status N
//   args                prints its arguments and PANE_TEST_VALUE, one per line
//   signals N           reports each caught signal as "signal S" on standard
//                       output, dies of the termination ones, and exits with N
//                       when standard input ends; prints "ready" once set up
//   raise S             dies of signal S, even if it was blocked
//   block S PROGRAM...  runs PROGRAM with signal S blocked
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void write_out(const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(STDOUT_FILENO, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Signal numbers are below 100 everywhere this runs.
void report(int signal) {
  char line[] = "signal   \n";
  std::size_t at = 7;
  if (signal >= 10) line[at++] = static_cast<char>('0' + signal / 10);
  line[at++] = static_cast<char>('0' + signal % 10);
  line[at++] = '\n';
  write_out(line, at);
}

// The handler resets itself on entry, so raising the signal again ends the child.
void report_and_die(int signal) {
  report(signal);
  raise(signal);
}

void install(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | flags;
  sigaction(signal, &action, nullptr);
}

int catch_signals(int status) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    install(signal, report_and_die, SA_RESETHAND);
  }
  for (const int signal : {SIGUSR1, SIGUSR2, SIGWINCH}) install(signal, report, 0);
  write_out("ready\n", 6);
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return status;
}

int die_of(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::signal(signal, SIG_DFL);
  raise(signal);
  return 0;
}

int run_blocked(int signal, char* argv[]) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  execv(argv[0], argv);
  std::perror("execv");
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int number = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "exit") return number;
  if (mode == "args") {
    for (int i = 0; i < argc; ++i) std::printf("%s\n", argv[i]);
    const char* value = std::getenv("PANE_TEST_VALUE");
    std::printf("PANE_TEST_VALUE=%s\n", value ? value : "(unset)");
    return 0;
  }
  if (mode == "signals") return catch_signals(number);
  if (mode == "raise") return die_of(number);
  if (mode == "block" && argc > 3) return run_blocked(number, argv + 3);
  std::fprintf(stderr, "pane_test_child: unknown mode\n");
  return 100;
}
