// terminal.h: the real terminal as a screen back end. Shows the 80x25 grid
// through curses on the alternate screen, code page 437 drawn as Unicode so
// no data byte ever reaches the terminal as a control character (outside a
// UTF-8 locale: frames and lines in the terminal's line-drawing set, other
// characters in the locale's own set where it has them, else "?"), and reads
// keys: curses hands over the raw bytes (it translates none) and the input
// decoder (input.h) makes them keys.
//
// terminal.cpp is the only file that includes the curses header
// (terminal_type.cpp reads the terminfo description alone).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/screen.h"

namespace zep {

// The size of the terminal on a file descriptor; nullopt when it is no
// terminal or does not say.
struct TerminalSize {
  int rows, cols;
};
std::optional<TerminalSize> terminal_size(int fd);

// Why the terminal type named by TERM cannot show the screen (unset,
// unknown, or without cursor addressing, like "dumb"), naming the value;
// nullopt when it can.
std::optional<std::string> terminal_type_problem();

// How one attribute byte is drawn. `fg`/`bg` are ANSI colour numbers
// (-1 in monochrome); the flags are curses attributes.
struct CellLook {
  int fg = -1, bg = -1;
  bool bold = false, underline = false, reverse = false, blink = false;
  bool invisible = false;  // drawn as a blank (monochrome 00h and 08h)
  bool operator==(const CellLook&) const = default;
};
// Mode 3 with `colours` colours (8 or 16 and more), or mode 7 (monochrome).
CellLook cell_look(std::uint8_t attr, int video_mode, int colours);

class TerminalBackend : public Backend {
 public:
  // Starts curses on standard input/output, with output flow control off,
  // bracketed paste on, mouse and focus reports off and the keypad numeric
  // (terminal_restore.h undoes them all). Throws std::runtime_error with the
  // reason when the terminal type is unusable.
  TerminalBackend();
  ~TerminalBackend() override;  // restores the terminal
  TerminalBackend(const TerminalBackend&) = delete;
  TerminalBackend& operator=(const TerminalBackend&) = delete;

  // Gives the shell its terminal back (the one restore) and leaves curses;
  // safe to call twice.
  void restore();
  // The terminal's size as curses sees it.
  TerminalSize size() const;

  void present(const Grid& grid, int cursor_row, int cursor_col, bool cursor_visible) override;
  // Polls in short steps so a terminating signal ends the wait
  // (check_interrupt throws ProgramExit). A lone Esc comes after the
  // decoder's pause.
  Key read_key() override;
  std::optional<Key> poll_key() override;
  void bell() override;
  int video_mode() const override;

 private:
  struct Impl;
  // The back end on the terminal now, and its repaint after a resume from
  // Ctrl-Z (run by check_interrupt).
  static Impl* on_terminal_;
  static void repaint_if_resumed();

  std::unique_ptr<Impl> impl_;
};

}  // namespace zep
