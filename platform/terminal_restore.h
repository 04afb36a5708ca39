// terminal_restore.h: the one way the terminal is given back. When a program
// takes the terminal, the shell's modes are kept; every mode the program then
// sets (its termios, the escape strings of terminal.cpp's mode list) is undone
// by restore_terminal(): at the normal end, after a terminating signal, in a
// crash and on suspend (Ctrl-Z), after which resume_terminal() sets them all
// again. Both are async-signal-safe: the strings are prepared beforehand,
// held output is resumed first (tcflow), and they are written with write(2)
// on a descriptor of their own that never blocks, within a time bound, so a
// terminal that reads nothing cannot keep a program from ending.
#pragma once

#include <string>
#include <string_view>

namespace zep {

// The program's terminal modes as escape strings: `set` puts them all in
// force (on resume), `undo` takes them all back.
struct TerminalModes {
  std::string set;
  std::string undo;
};

// Takes the terminal on `fd` (standard output) as the shell left it. False
// when fd is no terminal.
bool take_terminal(int fd);
// The strings of the restore and the resume; called again when they change
// (the size, for a terminal without an alternate screen).
void prepare_terminal_modes(const TerminalModes& modes);
// The termios now in effect are the program's own (taken after curses and
// our own changes); the resume puts these back.
void program_modes_in_effect();
// Writes bytes to the terminal without blocking, within the time bound
// (start-up strings of our own).
void send_to_terminal(std::string_view bytes) noexcept;

// The one restore: resumes held output, sends the undo string and puts the
// shell's termios back. Does nothing when no terminal is taken or the modes
// are undone already. Async-signal-safe.
void restore_terminal() noexcept;
// Sets the program's termios and modes again and asks for a repaint (after a
// suspend, or any SIGCONT). Async-signal-safe.
void resume_terminal() noexcept;
// The same, only when the modes are undone: at the end of the stop handler,
// where the program runs on whether or not it was stopped (a process group
// with no shell to continue it is not; a SIGCONT may have been handled before
// the restore, which then undid it). Async-signal-safe.
void resume_terminal_if_restored() noexcept;
// The program's end: restores and lets go, so no later signal sets the
// modes again.
void release_terminal() noexcept;
// True once after each resume_terminal(): the screen must be drawn anew.
bool take_repaint_request() noexcept;

// curses writes the screen through `fd`, retrying until all is written; a
// terminating signal that comes while such a write is under way (see
// ScreenOutput) turns the rest of that output away to /dev/null, so a
// terminal that reads nothing cannot hide the signal. -1: none.
void set_screen_output_fd(int fd);
bool screen_output_abandoned() noexcept;
// The terminating-signal handler's side.
void abandon_screen_output_if_busy() noexcept;

// Marks a stretch of curses output.
class ScreenOutput {
 public:
  ScreenOutput();
  ~ScreenOutput();
  ScreenOutput(const ScreenOutput&) = delete;
  ScreenOutput& operator=(const ScreenOutput&) = delete;
};

}  // namespace zep
