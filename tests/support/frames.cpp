// frames.cpp: presented grids as text, and the recording back end.
#include "tests/support/frames.h"

namespace zep::test {

// Turns cells of a row-major grid into UTF-8 by way of their code page 437 bytes, and records each
// grid after the headless base has taken it.
std::string grid_text(const Grid& grid, int row, int col, int count) {
  std::string cp437;
  for (int c = col; c < col + count; ++c) cp437 += static_cast<char>(grid[row * kCols + c].ch);
  return cp437_to_utf8(cp437);
}

std::uint8_t grid_attr(const Grid& grid, int row, int col) { return grid[row * kCols + col].attr; }

void RecordingBackend::present(const Grid& grid, int cursor_row, int cursor_col,
                               bool cursor_visible) {
  HeadlessBackend::present(grid, cursor_row, cursor_col, cursor_visible);
  frames_.push_back(shown());
  // Runs last, so the callback already finds the new grid in frames().
  if (on_present) on_present();
}

}  // namespace zep::test
