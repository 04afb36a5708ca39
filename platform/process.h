// process.h: what a program does about its process before and around its
// work: the standard descriptors, and the signals.
//
// Terminating signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM,
// SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL and the
// real-time signals) only raise the interrupt flag (interrupt.h), so the
// program unwinds, closes its table and restores the terminal, and ends with
// 128 + the signal. Crash signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
// SIGSYS, SIGTRAP) restore the terminal at once (terminal_restore.h) and die
// by the signal. SIGTSTP restores the terminal and stops; SIGCONT sets the
// program's modes again. Every handler first passes the signal on to a
// handler that was installed before it (a sanitizer's, say).
#pragma once

#include <array>
#include <csignal>
#include <vector>

namespace zep {

// Makes sure descriptors 0, 1 and 2 are open, on /dev/null where they were
// closed, so no file the program opens is ever given one of them (and a
// message meant for standard error never lands in a table). Call it first
// thing. Ends the process with status 1 if /dev/null cannot be opened.
void open_standard_descriptors();

// The signals that end a program cleanly, and the crash signals.
std::vector<int> terminating_signals();
constexpr std::array<int, 7> kCrashSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL,
                                              SIGABRT, SIGSYS, SIGTRAP};

// Installs the handlers for the scope's life; the ones found come back after.
class SignalHandlers {
 public:
  SignalHandlers();
  ~SignalHandlers();
  SignalHandlers(const SignalHandlers&) = delete;
  SignalHandlers& operator=(const SignalHandlers&) = delete;

 private:
  std::vector<int> installed_;
};

}  // namespace zep
