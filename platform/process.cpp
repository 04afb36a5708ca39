// process.cpp: the standard descriptors and the signal handlers of a
// program's process.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/interrupt.h"
#include "platform/terminal_restore.h"

namespace zep {
namespace {

// The actions found when ours went in, by signal number.
struct sigaction previous[NSIG];

bool is_function(const struct sigaction& action) {
  if (action.sa_flags & SA_SIGINFO) {
    const auto f = action.sa_sigaction;
    return f != nullptr && reinterpret_cast<void*>(f) != reinterpret_cast<void*>(SIG_DFL) &&
           reinterpret_cast<void*>(f) != reinterpret_cast<void*>(SIG_IGN);
  }
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN &&
         action.sa_handler != nullptr;
}

// Hands the signal to the handler installed before ours, if there was one.
void pass_on(int signal_number, siginfo_t* info, void* context) {
  const struct sigaction& p = previous[signal_number];
  if (!is_function(p)) return;
  if (p.sa_flags & SA_SIGINFO) p.sa_sigaction(signal_number, info, context);
  else p.sa_handler(signal_number);
}

extern "C" void on_terminating_signal(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  note_interrupt(signal_number);
  // A screen write that a terminal does not take must not hold the signal.
  abandon_screen_output_if_busy();
  pass_on(signal_number, info, context);
  errno = saved_errno;
}

extern "C" void on_crash_signal(int signal_number, siginfo_t* info, void* context) {
  restore_terminal();
  // The handler found before ours (a sanitizer's report) comes next, as if
  // ours were not there; then the default action ends the process.
  if (is_function(previous[signal_number])) {
    sigaction(signal_number, &previous[signal_number], nullptr);
    pass_on(signal_number, info, context);
  }
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  sigaction(signal_number, &by_default, nullptr);
  // Pending until this handler returns, then delivered: a fault and a sent
  // signal alike end the process by the signal.
  raise(signal_number);
}

extern "C" void on_stop_signal(int, siginfo_t*, void*) {
  const int saved_errno = errno;
  restore_terminal();
  struct sigaction by_default {
  }, ours;
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  sigaction(SIGTSTP, &by_default, &ours);
  sigset_t stop, saved_mask;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &stop, &saved_mask);
  raise(SIGTSTP);  // stopped here until SIGCONT, whose handler sets the modes again
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  sigaction(SIGTSTP, &ours, nullptr);
  // Running again, stopped or not: the program's modes, whatever order the
  // stop and the continue were handled in.
  resume_terminal_if_restored();
  errno = saved_errno;
}

extern "C" void on_continue_signal(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  resume_terminal();
  pass_on(signal_number, info, context);
  errno = saved_errno;
}

// A stack for the crash handler, so a stack overflow still restores the
// terminal (unless someone, a sanitizer, has set one up already).
void ensure_signal_stack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  static char stack[64 * 1024];
  stack_t ours{};
  ours.ss_sp = stack;
  ours.ss_size = sizeof stack;
  sigaltstack(&ours, nullptr);
}

}  // namespace

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, which is this one (the lower ones are open).
    const int opened = open("/dev/null", O_RDWR);
    if (opened < 0) _exit(1);
    if (opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

std::vector<int> terminating_signals() {
  std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGALRM, SIGUSR1,
                              SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL};
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signals.push_back(s);
  return signals;
}

SignalHandlers::SignalHandlers() {
  auto install = [&](int signal_number, void (*handler)(int, siginfo_t*, void*), int flags) {
    struct sigaction sa {};
    sa.sa_sigaction = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | flags;
    // A signal some tools reserve (a debugger's, valgrind's) is left to them.
    if (sigaction(signal_number, &sa, &previous[signal_number]) == 0)
      installed_.push_back(signal_number);
  };
  ensure_signal_stack();
  // No SA_RESTART: a call that can wait for ever (a write to a terminal
  // that reads nothing) must end with EINTR and let the program see the flag.
  for (int s : terminating_signals()) install(s, on_terminating_signal, 0);
  for (int s : kCrashSignals) install(s, on_crash_signal, SA_ONSTACK | SA_NODEFER);
  // A program started with Ctrl-Z ignored (no job control) is not made stoppable.
  struct sigaction found {};
  if (sigaction(SIGTSTP, nullptr, &found) == 0 && found.sa_handler != SIG_IGN)
    install(SIGTSTP, on_stop_signal, SA_RESTART);
  install(SIGCONT, on_continue_signal, SA_RESTART);
}

SignalHandlers::~SignalHandlers() {
  for (auto it = installed_.rbegin(); it != installed_.rend(); ++it)
    sigaction(*it, &previous[*it], nullptr);
}

}  // namespace zep
