// terminal.h: the real terminal as a screen back end. Shows the 80x25 grid
// through curses on the alternate screen, code page 437 drawn as Unicode so
// no data byte ever reaches the terminal as a control character, and reads
// keys: curses hands over the raw bytes (it translates none) and the input
// decoder (input.h) makes them keys.
//
// terminal.cpp is the only file that includes the curses header.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/screen.h"

namespace zep {

// The size of the terminal on a file descriptor; nullopt when it is no
// terminal or does not say.
struct TerminalSize {
  int rows, cols;
};
std::optional<TerminalSize> terminal_size(int fd);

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
  // Starts curses on standard input/output. Throws std::runtime_error when
  // the terminal type is unusable.
  TerminalBackend();
  ~TerminalBackend() override;  // restores the terminal
  TerminalBackend(const TerminalBackend&) = delete;
  TerminalBackend& operator=(const TerminalBackend&) = delete;

  // Leaves curses and gives the shell its screen back; safe to call twice.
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
  std::unique_ptr<Impl> impl_;
};

}  // namespace zep
