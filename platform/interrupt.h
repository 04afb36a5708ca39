// interrupt.h: ending a program at once, and answering the keyboard in long
// loops. Terminating signals (process.h) only set a flag; the
// engine's long loops and every key wait call check_interrupt(), which turns
// the flag into a ProgramExit, so the stack unwinds, temporary files go and
// the open table is closed cleanly.
//
// The same calls are the safe points where a running program answers Alt-C:
// check_interrupt() also runs the loop hook, which the program's session
// installs (it looks at the keyboard), so the engine never calls the screen.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace zep {

// Ends the program with a status; caught only by run_program (program.h).
// `report`, when set, is the row-0 text the program ended on (the Alt-C
// pause answered "no"); it goes to standard error like a failure's.
struct ProgramExit {
  int status;
  std::string report = {};
};

// Throws ProgramExit{128 + signal} when a terminating signal has come; on
// a job's thread, ProgramExit{1} once the program has been told to stop;
// then runs the loop hook when it is due.
void check_interrupt();
bool interrupt_pending();
// The signal handler's side, also for tests: records `signal_number`.
void note_interrupt(int signal_number);
// Clears a signal and a stop.
void clear_interrupt();

// The one stop flag of the work on other threads. A terminating signal sets
// it, and so does an answer that ends the program (N at "Continue?" or at
// "Retry?"): every job's thread then ends its work at its next safe point
// (its next check_interrupt(), its next block), since what it would make
// is thrown away. The program's own thread goes on to its end as before: a
// stop alone does not throw there.
void request_stop();
bool stop_requested();

// Marks the calling thread, for the rest of its life, as a job's: a stop
// ends its work. Every thread the engine starts marks itself first.
void mark_job_thread();

// Installs `hook` for the scope's life (the one before comes back after).
// check_interrupt() runs it only on the thread that installed it, at most
// once per `every` (a check in between costs a clock read, no system call),
// never inside itself and never while a LoopHookHold lives. It may throw
// ProgramExit to end the program, as a signal does.
class LoopHook {
 public:
  LoopHook(std::function<void()> hook, std::chrono::milliseconds every);
  ~LoopHook();
  LoopHook(const LoopHook&) = delete;
  LoopHook& operator=(const LoopHook&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// Keeps the loop hook from running while it lives: a key wait takes keys
// itself, and a poll of the keyboard in the middle of it would take them
// out of order.
class LoopHookHold {
 public:
  LoopHookHold();
  ~LoopHookHold();
  LoopHookHold(const LoopHookHold&) = delete;
  LoopHookHold& operator=(const LoopHookHold&) = delete;
};

// Run by check_interrupt() on the thread that set it, so work a signal left
// behind (the terminal's repaint after a resume from Ctrl-Z) is done soon
// even while the program is busy. nullptr: none.
void set_resume_hook(void (*hook)());

}  // namespace zep
