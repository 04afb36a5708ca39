// The terminal back end's pure part: how an attribute byte is drawn in
// colour and monochrome (keys: input_test.cpp). The curses side is
// exercised on a real terminal by tests/e2e/terminal_tty.sh.
#include <gtest/gtest.h>

#include "platform/terminal.h"

namespace zep {
namespace {

struct LookCase {
  std::uint8_t attr;
  int mode, colours;
  CellLook look;
};

CellLook colour(int fg, int bg, bool bold = false, bool blink = false) {
  CellLook l;
  l.fg = fg;
  l.bg = bg;
  l.bold = bold;
  l.blink = blink;
  return l;
}

CellLook mono(bool bold, bool underline, bool reverse, bool invisible = false) {
  CellLook l;
  l.bold = bold;
  l.underline = underline;
  l.reverse = reverse;
  l.invisible = invisible;
  return l;
}

const LookCase kLookCases[] = {
    // PC colour order (blue 1, red 4, brown 6) is not ANSI order.
    {0x07, 3, 256, colour(7, 0)},
    {0x1F, 3, 256, colour(15, 4)},
    {0x14, 3, 256, colour(1, 4)},
    {0x61, 3, 256, colour(4, 3)},
    {0x08, 3, 256, colour(8, 0)},      // the shadow: dark grey on black
    {0x08, 3, 8, colour(0, 0, true)},  // 8 colours: bold black instead
    {0x3E, 3, 8, colour(3, 6, true)},
    {0xF0, 3, 16, colour(0, 7, false, true)},  // blink bit; background never bright
    {0x07, 7, 0, mono(false, false, false)},
    {0x0F, 7, 0, mono(true, false, false)},
    {0x01, 7, 0, mono(false, true, false)},
    {0x09, 7, 0, mono(true, true, false)},
    {0x70, 7, 0, mono(false, false, true)},
    {0x00, 7, 0, mono(false, false, false, true)},
    {0x08, 7, 0, mono(false, false, false, true)},
    {0x1F, 7, 0, mono(true, false, false)},  // colour combinations show as normal text
};

TEST(TerminalLook, AttributeBytesMapToColoursAndMonochromeAttributes) {
  for (const LookCase& c : kLookCases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.attr) << " mode " << std::dec << c.mode
                                    << " colours " << c.colours);
    EXPECT_EQ(cell_look(c.attr, c.mode, c.colours), c.look);
  }
}

}  // namespace
}  // namespace zep
