// interrupt.h: ending a program at once. Terminating signals (SIGINT,
// SIGTERM, SIGHUP) only set a flag; the engine's long loops and every key wait
// call check_interrupt(), which turns the flag into a ProgramExit, so the
// stack unwinds, temporary files go and the open table is closed cleanly.
#pragma once

namespace zep {

// Ends the program with a status; caught only by run_program (program.h).
struct ProgramExit {
  int status;
};

// Throws ProgramExit{128 + signal} when a terminating signal has come.
void check_interrupt();
bool interrupt_pending();
// The signal handler's side, also for tests: records `signal_number`.
void note_interrupt(int signal_number);
void clear_interrupt();

}  // namespace zep
