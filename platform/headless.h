// headless.h: a back end without a terminal. Tests script keys into it and
// read the grid through the Screen; with no keys scripted, read_key() ends the
// program (throws ProgramExit{1}), so a test never
// hangs. As `NullBackend` it is also the no-terminal mode of the programs:
// nothing is drawn and there is no one to answer.
#pragma once

#include <deque>
#include <functional>
#include <string_view>

#include "platform/screen.h"

namespace zep {

class HeadlessBackend : public Backend {
 public:
  explicit HeadlessBackend(int video_mode = 3) : mode_(video_mode) {}

  // Queues keys; text is UTF-8, each character becomes one character key.
  void push(Key key) { keys_.push_back(key); }
  void push(KeyCode code) { keys_.push_back(Key{code, 0}); }
  void type(std::string_view utf8_text);
  // Queues text as a terminal delivers a bracketed paste: each character one
  // pasted character key, control characters included (they are the
  // receiver's to drop).
  void paste(std::string_view utf8_text);

  // What poll_key() hands out: by default only an Alt-C at the front of the
  // script, so scripted keys wait for the key waits they were written for;
  // with `poll_takes_all`, any key, as a terminal does.
  bool poll_takes_all = false;
  // Called at each poll_key() (tests push keys there, "while a loop runs").
  std::function<void()> on_poll;

  int bells() const { return bells_; }
  int presents() const { return presents_; }
  bool keys_left() const { return !keys_.empty(); }
  // Called before each key is handed out (tests inspect the screen there).
  std::function<void(const Grid&)> on_key_wait;

  // The grid and hardware cursor of the last present().
  const Grid& shown() const { return shown_; }
  int cursor_row() const { return cursor_row_; }
  int cursor_col() const { return cursor_col_; }
  bool cursor_visible() const { return cursor_visible_; }

  void present(const Grid& grid, int cursor_row, int cursor_col, bool cursor_visible) override;
  Key read_key() override;
  std::optional<Key> poll_key() override;
  void bell() override { ++bells_; }
  int video_mode() const override { return mode_; }
  // Polling a script costs nothing: every check of a loop may do it.
  std::chrono::milliseconds poll_every() const override { return std::chrono::milliseconds(0); }

 private:
  std::deque<Key> keys_;
  int mode_;
  int bells_ = 0;
  int presents_ = 0;
  Grid shown_{};
  int cursor_row_ = 0, cursor_col_ = 0;
  bool cursor_visible_ = false;
};

// No terminal: draws nothing, has no keys (a prompt reads as "N").
class NullBackend : public Backend {
 public:
  void present(const Grid&, int, int, bool) override {}
  Key read_key() override { return Key::character('N'); }
  std::optional<Key> poll_key() override { return std::nullopt; }
  void bell() override {}
  int video_mode() const override { return 3; }
  bool interactive() const override { return false; }
};

}  // namespace zep
