// Shadowed boxes: the box strings of the five line styles, the drop shadow
// painted through the BIOS attribute painter, and titles set into the top
// border or written above a separator bar.

#include "box/box.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/failure.h"

namespace zep {
namespace {

// Box strings, 13 characters of code page 437 each:
//   1-8  corners and edges clockwise from the top-left, 9 fill,
//   10-11 left and right end of a title set into the top border,
//   12-13 left and right end of the separator bar.
constexpr const char* kBoxStrings[] = {
    "\xC9\xCD\xBB\xBA\xBC\xCD\xC8\xBA \xB9\xCC\xCC\xB9",  // 1 double
    "\xDA\xC4\xBF\xB3\xD9\xC4\xC0\xB3 \xB4\xC3\xC3\xB4",  // 2 single
    "\xD5\xCD\xB8\xB3\xBE\xCD\xD4\xB3 \xB9\xCC\xC6\xB5",  // 3 double across, single down
    "\xD6\xC4\xB7\xBA\xBD\xC4\xD3\xBA \xB4\xC3\xC7\xB6",  // 4 single across, double down
    "\xDB\xDF\xDB\xDB\xDB\xDC\xDB\xDB \xDB\xDB\xDB\xDB",  // 5 solid block
};
constexpr std::size_t kBoxStringLength = 13;

constexpr std::uint8_t kShadowAttr = 8;
// Painting from top row 24 does nothing, so the bottom shadow starts no
// lower than row 23 (a box ending on row 23 still gets row 24 shadowed).
constexpr double kLastShadowTop = 23;

// A screen coordinate from a number: truncated toward zero, and kept in a
// range the screen services clip safely (they see only whole numbers).
int cell_number(double x) {
  if (std::isnan(x)) return 0;
  return static_cast<int>(std::clamp(std::trunc(x), -1.0e6, 1.0e6));
}

// SETATTR's view of an argument: the integer part, cut to its low 8 bits.
std::uint8_t low_byte(double x) {
  if (!std::isfinite(x)) return 0;
  double m = std::fmod(std::trunc(x), 256.0);
  if (m < 0) m += 256.0;
  return static_cast<std::uint8_t>(m);
}

char piece(std::string_view box_string, int position) {  // 1-based
  const auto i = static_cast<std::size_t>(position - 1);
  return i < box_string.size() ? box_string[i] : ' ';
}

int shadowbox(Screen& screen, double MUPROW, double MLFCOL, double MDNROW, double MRTCOL,
              double MBOX_NO, std::string_view MTITLE, bool XBAR) {
  Procedure proc("SHADOWBOX");
  const std::string BX_STRING = BOXTYPE(MBOX_NO);
  if (MDNROW < 24 && MRTCOL < 78) {
    SETATTR(screen, MUPROW + 1, MRTCOL + 1, MDNROW + 1, MRTCOL + 2, kShadowAttr);
    SETATTR(screen, std::min(MDNROW + 1, kLastShadowTop), MLFCOL + 2, MDNROW + 1, MRTCOL + 2,
            kShadowAttr);
  }
  screen.box(
      Rect{cell_number(MUPROW), cell_number(MLFCOL), cell_number(MDNROW), cell_number(MRTCOL)},
      BX_STRING);
  if (!MTITLE.empty()) BOX_TITLE(screen, MUPROW, MLFCOL, MRTCOL, MTITLE, BX_STRING, XBAR);
  return 0;
}

}  // namespace

std::string BOXTYPE(double BX_TYPE) {
  Procedure proc("BOXTYPE");
  for (int style = 1; style <= 5; ++style)
    if (BX_TYPE == style) return std::string(kBoxStrings[style - 1], kBoxStringLength);
  return std::string(kBoxStringLength, ' ');
}

int SHADOWBOX(Screen& screen, double MUPROW, double MLFCOL, double MDNROW, double MRTCOL) {
  return shadowbox(screen, MUPROW, MLFCOL, MDNROW, MRTCOL, 1, {}, false);
}

int SHADOWBOX(Screen& screen, double MUPROW, double MLFCOL, double MDNROW, double MRTCOL,
              double MBOX_NO) {
  return shadowbox(screen, MUPROW, MLFCOL, MDNROW, MRTCOL, MBOX_NO, {}, false);
}

int SHADOWBOX(Screen& screen, double MUPROW, double MLFCOL, double MDNROW, double MRTCOL,
              double MBOX_NO, std::string_view MTITLE) {
  return shadowbox(screen, MUPROW, MLFCOL, MDNROW, MRTCOL, MBOX_NO, MTITLE, false);
}

// A seventh argument selects the bar layout whatever its value.
int SHADOWBOX(Screen& screen, double MUPROW, double MLFCOL, double MDNROW, double MRTCOL,
              double MBOX_NO, std::string_view MTITLE, bool /*XBAR*/) {
  return shadowbox(screen, MUPROW, MLFCOL, MDNROW, MRTCOL, MBOX_NO, MTITLE, true);
}

int BOX_TITLE(Screen& screen, double MUPROW, double MLFCOL, double MRTCOL, std::string_view MTITLE,
              std::string_view BX_STRING, bool USE_XBAR) {
  Procedure proc("BOX_TITLE");
  const double length = static_cast<double>(MTITLE.size());
  // The integer part of the width, not of the quotient: an odd width puts
  // the middle on a half column.
  const double MIDPOINT = MLFCOL + std::trunc(MRTCOL - MLFCOL + 1) / 2;
  const double half_title = std::trunc(length / 2);
  if (USE_XBAR) {
    screen.say(cell_number(MUPROW + 1), cell_number(MIDPOINT - half_title), MTITLE);
    // The bar: left end, the top-edge line, right end, from column MLFCOL.
    // Only its visible cells are written, so far-off columns cost nothing.
    const int row = cell_number(MUPROW + 2);
    const double left = std::trunc(MLFCOL);
    const double run = std::max(std::trunc(MRTCOL - MLFCOL - 1), 0.0);
    auto end_piece = [&](double col, char c) {
      if (col >= 0 && col < kCols) screen.say(row, static_cast<int>(col), std::string(1, c));
    };
    end_piece(left, piece(BX_STRING, 12));
    const double from = std::max(left + 1, 0.0), to = std::min(left + run, kCols - 1.0);
    if (from <= to)
      screen.say(row, static_cast<int>(from),
                 std::string(static_cast<std::size_t>(to - from + 1), piece(BX_STRING, 2)));
    end_piece(left + run + 1, piece(BX_STRING, 13));
  } else {
    std::string text;
    text += piece(BX_STRING, 10);
    text += ' ';
    text += MTITLE;
    text += ' ';
    text += piece(BX_STRING, 11);
    screen.say(cell_number(MUPROW), cell_number(MIDPOINT - half_title - 2), text);
  }
  return 0;
}

void SETATTR(Screen& screen, double top, double left, double bottom, double right,
             double attribute) {
  Procedure proc("SETATTR");
  const int mode = screen.bios_get_mode();
  if (mode != 2 && mode != 3 && mode != 7) return;
  const std::uint8_t t = low_byte(top);
  if (t >= 24) return;
  const std::uint8_t l = low_byte(left);
  if (l >= 79) return;
  const std::uint8_t b = low_byte(bottom);
  if (b < t) return;
  const std::uint8_t r = low_byte(right);
  if (r < l) return;
  const std::uint8_t a = low_byte(attribute);
  // Rows past 24 and columns past 79 are off the screen: clipped.
  const int last_row = std::min<int>(b, kRows - 1);
  const int last_col = std::min<int>(r, kCols - 1);
  PresentBatch batch(screen);  // the painted rectangle is shown once
  for (int row = t; row <= last_row; ++row)
    for (int col = l; col <= last_col; ++col) {
      screen.bios_set_cursor(row, col);
      const std::uint16_t char_attr = screen.bios_read_char_attr();
      screen.bios_write_char_attr(static_cast<std::uint8_t>(char_attr & 0xFF), a);
    }
}

}  // namespace zep
