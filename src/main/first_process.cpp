/*
 * Only when the process has PID 1, makes SIGINT, SIGTERM and SIGHUP end it and makes SIGCHLD reap
 * children. restore_stop_action puts back the action a signal had at start.
 */
#include "main/first_process.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

bool is_first_process() { return getpid() == 1; }

// _exit can be called inside a handler. Example: SIGTERM (15) gives status 143.
void end_by(int signal) { _exit(128 + signal); }

void reap_children(int) {
  // waitpid can overwrite errno, which belongs to the code the signal interrupted.
  const int saved = errno;
  // Loops because several children that end close together can arrive as one SIGCHLD.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

void set_action(int signal, void (*handler)(int)) {
  struct sigaction action{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

}  // namespace

void end_on_stop_signals_as_first_process() {
  if (!is_first_process()) return;
  for (int signal : kStopSignals) set_action(signal, end_by);
  set_action(SIGCHLD, reap_children);
}

void restore_stop_action(int signal) { set_action(signal, is_first_process() ? end_by : SIG_DFL); }
