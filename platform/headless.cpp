// The back end without a terminal: scripted keys, counted bells and presents.

#include "platform/headless.h"

#include "platform/interrupt.h"

namespace zep {

void HeadlessBackend::type(std::string_view utf8_text) {
  for (char c : utf8_to_cp437(utf8_text)) push(Key::character(static_cast<std::uint8_t>(c)));
}

void HeadlessBackend::paste(std::string_view utf8_text) {
  for (char c : utf8_to_cp437(utf8_text)) push(Key::pasted_character(static_cast<std::uint8_t>(c)));
}

void HeadlessBackend::present(const Grid& grid, int cursor_row, int cursor_col,
                              bool cursor_visible) {
  ++presents_;
  shown_ = grid;
  cursor_row_ = cursor_row;
  cursor_col_ = cursor_col;
  cursor_visible_ = cursor_visible;
}

Key HeadlessBackend::read_key() {
  // The hook runs even when the script is used up: a test can still look at
  // the last screen, or push more keys from there.
  if (on_key_wait) on_key_wait(shown_);
  if (keys_.empty()) throw ProgramExit{1};
  const Key k = keys_.front();
  keys_.pop_front();
  return k;
}

std::optional<Key> HeadlessBackend::poll_key() {
  if (on_poll) on_poll();
  if (keys_.empty() || (!poll_takes_all && keys_.front().code != KeyCode::alt_c))
    return std::nullopt;
  const Key k = keys_.front();
  keys_.pop_front();
  return k;
}

}  // namespace zep
