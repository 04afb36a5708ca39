// frames.h: reading a presented grid as text, and a headless back end that
// keeps every grid it is shown.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/headless.h"
#include "platform/screen.h"

namespace zep::test {

// `count` cells of `row` from `col`, as UTF-8 (what Screen::text gives for
// the screen's own grid).
std::string grid_text(const Grid& grid, int row, int col, int count);
std::uint8_t grid_attr(const Grid& grid, int row, int col);

// Keeps every grid presented, in order; the last is shown().
class RecordingBackend : public HeadlessBackend {
 public:
  using HeadlessBackend::HeadlessBackend;
  void present(const Grid& grid, int cursor_row, int cursor_col, bool cursor_visible) override;

  const std::vector<Grid>& frames() const { return frames_; }
  // Text of the last grid presented.
  std::string text(int row, int col, int count) const {
    return grid_text(shown(), row, col, count);
  }
  // Called after each present (tests note there what else was going on).
  std::function<void()> on_present;

 private:
  std::vector<Grid> frames_;
};

}  // namespace zep::test
