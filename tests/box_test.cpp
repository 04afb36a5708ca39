// The box library: box strings, shadows, titles in both layouts, and the
// attribute painter.

#include "box/box.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/failure.h"
#include "platform/headless.h"
#include "tests/support/frames.h"

namespace zep {
namespace {

// Draws boxes, titles and shadows on an in-memory screen and reads back both characters and
// attributes to pin the exact cells touched. The fixture first fills the screen with a different
// letter on neighbouring rows, so a cell that kept its letter was not overwritten. Box tests
// compare text in UTF-8 and list shadow cells by their attribute, 8. SETATTR, which paints the
// shadow, is then tested alone for argument handling, presents and video modes, and the last test
// checks which procedure name is current while drawing.
constexpr std::uint8_t kShadow = 8;

// A frame glyph takes several bytes in UTF-8, so the string constructor that repeats a single char
// cannot do this.
std::string repeat(const char* glyph, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += glyph;
  return s;
}

class BoxTest : public ::testing::Test {
 protected:
  // Tests also call this between cases to wipe earlier boxes and attributes. The colour is set
  // last, so on the first call the letters go out in the screen's starting colour.
  void SetUp() override {
    // Text under the box and its shadow, so we see what survives.
    for (int r = 0; r < kRows; ++r)
      screen.say(r, 0, std::string(kCols, static_cast<char>('a' + r % 26)));
    screen.set_colour("W+/rb+");
  }
  // The cells of the screen that carry attribute `a`, row by row, as
  // "row:first-last" runs.
  std::string cells_with(std::uint8_t a) const {
    std::string out;
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kCols; ++c) {
        if (screen.attr(r, c) != a) continue;
        int e = c;
        while (e + 1 < kCols && screen.attr(r, e + 1) == a) ++e;
        out += std::to_string(r) + ":" + std::to_string(c) + "-" + std::to_string(e) + " ";
        // The loop's own increment then moves past the run; a run never joins the next row.
        c = e;
      }
    return out;
  }
  // Must be declared before the screen, which is constructed on it.
  HeadlessBackend backend;
  Screen screen{backend};
};

TEST_F(BoxTest, BoxStringsOfTheFiveStyles) {
  struct Case {
    double style;
    const char* glyphs;
  };
  // The 13 characters are eight frame glyphs clockwise from the top left corner, the fill, the two
  // title ends and the two bar ends. Style 2.5 is not truncated to 2: it yields blanks like other
  // unknown styles.
  const Case
      cases[] =
          {
              {1, "╔═╗║╝═╚║ ╣╠╠╣"},   {2, "┌─┐│┘─└│ ┤├├┤"},
              {3, "╒═╕│╛═╘│ ╣╠╞╡"},  // title ends double like the top edge, bar ends mixed
              {4, "╓─╖║╜─╙║ ┤├╟╢"},   {5, "█▀███▄██ ████"},
              {0, "             "},   {6, "             "},
              {2.5, "             "}, {-1, "             "},
          };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    const std::string s = BOXTYPE(c.style);
    EXPECT_EQ(s.size(), 13u);
    EXPECT_EQ(cp437_to_utf8(s), c.glyphs);
  }
}

// The right shadow starts one row below the top and is two columns wide; the lower one starts two
// columns in. For 10,10 to 16,70 that gives columns 71-72 on rows 11-16, and row 17 from column 12
// to 72.
TEST_F(BoxTest, ShadowRightAndBelowAndTheDoubleFrame) {
  EXPECT_EQ(SHADOWBOX(screen, 10, 10, 16, 70), 0);
  std::string expected;
  for (int r = 11; r <= 16; ++r) expected += std::to_string(r) + ":71-72 ";
  expected += "17:12-72 ";
  EXPECT_EQ(cells_with(kShadow), expected);
  EXPECT_EQ(screen.text(10, 10, 61), "╔" + repeat("═", 59) + "╗");
  EXPECT_EQ(screen.text(13, 10, 61), "║" + std::string(59, ' ') + "║");
  EXPECT_EQ(screen.attr(13, 40), 0x5F);
  // The shadow keeps the characters under it.
  EXPECT_EQ(screen.text(12, 71, 2), "mm");
  EXPECT_EQ(screen.text(17, 12, 3), "rrr");
}

// SETATTR refuses a rectangle whose top is row 24, yet this shadow has to reach that row. Row 23
// is checked cell by cell so that no shadow attribute remains on the bottom edge.
TEST_F(BoxTest, BoxEndingOnRow23ShadowsRow24) {
  SHADOWBOX(screen, 5, 10, 23, 40);
  std::string expected;
  for (int r = 6; r <= 23; ++r) expected += std::to_string(r) + ":41-42 ";
  expected += "24:12-42 ";
  EXPECT_EQ(cells_with(kShadow), expected);
  for (int c = 10; c <= 40; ++c) EXPECT_EQ(screen.attr(23, c), 0x5F) << c;
  EXPECT_EQ(screen.text(23, 10, 1), "╚");
}

TEST_F(BoxTest, NoShadowAtTheScreenEdges) {
  struct Case {
    double bottom, right;
  };
  // Room is needed on both sides: a row below the box and two columns to its right. Right edge 78
  // leaves just column 79, so the lower shadow goes too; the corner shows that the box itself is
  // still drawn.
  for (const Case c : {Case{24, 40}, Case{20, 78}, Case{20, 79}, Case{24, 79}}) {
    SCOPED_TRACE(std::to_string(c.bottom) + "," + std::to_string(c.right));
    SetUp();
    SHADOWBOX(screen, 5, 10, c.bottom, c.right);
    EXPECT_EQ(cells_with(kShadow), "");
    EXPECT_EQ(screen.text(static_cast<int>(c.bottom), static_cast<int>(c.right), 1), "╝");
  }
}

// With top and bottom on one row, the top corners win over the bottom ones, and the shadow beside
// the box lies on row 23 itself.
TEST_F(BoxTest, OneRowBoxOnRow23) {
  SHADOWBOX(screen, 23, 10, 23, 30);
  EXPECT_EQ(cells_with(kShadow), "23:31-32 24:12-32 ");
  EXPECT_EQ(screen.attr(23, 10), 0x5F);
  EXPECT_EQ(screen.text(23, 10, 1), "╔");
  EXPECT_EQ(screen.text(23, 30, 1), "╗");
}

TEST_F(BoxTest, UnknownStyleDrawsABlankPanelWithItsShadow) {
  for (double style : {0.0, 6.0, 2.5}) {
    SCOPED_TRACE(style);
    SetUp();
    SHADOWBOX(screen, 10, 10, 16, 70, style);
    for (int r = 10; r <= 16; ++r) EXPECT_EQ(screen.text(r, 10, 61), std::string(61, ' '));
    EXPECT_EQ(screen.attr(10, 10), 0x5F);
    EXPECT_EQ(screen.attr(17, 72), kShadow);
  }
}

TEST_F(BoxTest, TitleInTheTopBorder) {
  SHADOWBOX(screen, 5, 10, 15, 50, 1, "ABCDE");
  EXPECT_EQ(screen.text(5, 10, 41), "╔" + repeat("═", 15) + "╣ ABCDE ╠" + repeat("═", 15) + "╗");
  EXPECT_EQ(screen.text(6, 11, 1), " ");  // no bar
}

// Passing the argument at all selects the bar layout, even as false; leaving it out puts the title
// in the border.
TEST_F(BoxTest, TitleAboveTheBarWhateverTheSeventhArgument) {
  for (bool xbar : {true, false}) {
    SCOPED_TRACE(xbar);
    SetUp();
    SHADOWBOX(screen, 5, 10, 15, 50, 1, "ABCDE", xbar);
    EXPECT_EQ(screen.text(6, 10, 41),
              "║" + std::string(17, ' ') + "ABCDE" + std::string(17, ' ') + "║");
    EXPECT_EQ(screen.text(7, 10, 41), "╠" + repeat("═", 39) + "╣");
    EXPECT_EQ(screen.text(5, 10, 41), "╔" + repeat("═", 39) + "╗");
  }
}

TEST_F(BoxTest, TitleColumnsForOddAndEvenWidths) {
  struct Case {
    double right;
    int title_col;
  };
  // Odd width 41: MIDPOINT 30.5, the column 28.5 truncated; even width 40: MIDPOINT 30.
  for (const Case c : {Case{50, 28}, Case{49, 28}}) {
    SCOPED_TRACE(c.right);
    SetUp();
    SHADOWBOX(screen, 5, 10, 15, c.right, 1, "ABCDE");
    // The border layout puts a title end and a blank before the title, so the text read back
    // starts two columns earlier, at 26.
    EXPECT_EQ(screen.text(5, c.title_col - 2, 9), "╣ ABCDE ╠");
    SetUp();
    SHADOWBOX(screen, 5, 10, 15, c.right, 1, "ABCDE", true);
    EXPECT_EQ(screen.text(6, c.title_col - 1, 7), " ABCDE ");
  }
  // An even-length title on an odd width: 30.5 - 2 = 28.5, written at 28.
  SetUp();
  SHADOWBOX(screen, 5, 10, 15, 50, 1, "ABCD", true);
  EXPECT_EQ(screen.text(6, 27, 6), " ABCD ");
}

TEST_F(BoxTest, EmptyTitleMeansNoTitleAndNoBar) {
  SHADOWBOX(screen, 5, 10, 15, 50, 1, "", true);
  EXPECT_EQ(screen.text(5, 10, 41), "╔" + repeat("═", 39) + "╗");
  EXPECT_EQ(screen.text(7, 10, 41), "║" + std::string(39, ' ') + "║");
}

// The bar goes two rows below the top, which is row 7 here, the bottom edge.
TEST_F(BoxTest, BarOnAThreeRowBoxReplacesTheBottomEdge) {
  SHADOWBOX(screen, 5, 10, 7, 20, 2, "T", true);
  EXPECT_EQ(screen.text(5, 10, 11), "┌─────────┐");
  EXPECT_EQ(screen.text(6, 10, 11), "│    T    │");
  EXPECT_EQ(screen.text(7, 10, 11), "├─────────┤");
}

// Two columns leave room for the bar's ends alone; the letters on either side must survive.
TEST_F(BoxTest, BarOnATwoColumnBox) {
  SHADOWBOX(screen, 5, 10, 9, 11, 3, "T", true);
  EXPECT_EQ(screen.text(7, 10, 2), "╞╡");
  EXPECT_EQ(screen.text(7, 9, 1), "h");
  EXPECT_EQ(screen.text(7, 12, 1), "h");
}

TEST_F(BoxTest, TitlePastTheScreenEdgeIsClipped) {
  SHADOWBOX(screen, 0, 0, 4, 5, 1, "A title much wider than its box");
  // The title has 31 characters and starts at column -12, after its end glyph and blank. Twelve
  // characters are cut off, so column 0 shows the thirteenth, the blank before "wider".
  EXPECT_EQ(screen.text(0, 0, 7), " wider ");  // written from column -14
  SHADOWBOX(screen, 2, 70, 6, 79, 1, "A title much wider than its box", true);
  EXPECT_EQ(screen.text(3, 60, 20), "A title much wider t");
  EXPECT_EQ(BOX_TITLE(screen, 1, -1e9, 1e9, "X", BOXTYPE(1), true), 0);
  // Both bar ends lie far off the screen, so column 0 already shows the plain bar, two rows below
  // top 1.
  EXPECT_EQ(screen.text(3, 0, 3), "═══");
}

TEST_F(BoxTest, SetattrPaintsOnlyTheAttribute) {
  SETATTR(screen, 2, 3, 4, 5, 0x4E);
  EXPECT_EQ(cells_with(0x4E), "2:3-5 3:3-5 4:3-5 ");
  EXPECT_EQ(screen.text(3, 3, 3), "ddd");
  // The BIOS cursor stays on the last cell painted; the screen's own is untouched.
  EXPECT_EQ(screen.bios_read_char_attr(), 0x4E00 | 'e');
  // Row 24 is where the fixture's last write left it.
  EXPECT_EQ(screen.cursor_row(), 24);
}

TEST_F(BoxTest, SetattrShowsItsRectangleInOnePresent) {
  int before = backend.presents();
  SETATTR(screen, 2, 3, 4, 5, 0x4E);
  EXPECT_EQ(backend.presents() - before, 1);
  EXPECT_EQ(backend.shown(), screen.grid());
  before = backend.presents();
  SETATTR(screen, 24, 0, 24, 5, 0x4E);  // refused: nothing to show
  EXPECT_EQ(backend.presents() - before, 0);
  // The shadow of a box is two calls, whatever its size.
  before = backend.presents();
  SETATTR(screen, 6, 71, 16, 72, kShadow);
  SETATTR(screen, 16, 12, 16, 72, kShadow);
  EXPECT_EQ(backend.presents() - before, 2);
  EXPECT_EQ(backend.shown(), screen.grid());
}

TEST_F(BoxTest, SetattrArguments) {
  struct Case {
    const char* why;
    double top, left, bottom, right, attr;
    const char* painted;  // cells that end up with the attribute's low byte
  };
  // Arguments lose their fraction first, and the top row then keeps its low 8 bits: 259 becomes 3,
  // while -1 becomes 255 and is refused. A bad top or left, or a reversed rectangle, paints
  // nothing, whereas a bottom or right that is too large is cut to the screen.
  const Case cases[] = {
      {"top row 24", 24, 0, 24, 5, 0x4E, ""},
      {"left column 79", 0, 79, 2, 79, 0x4E, ""},
      {"bottom above top", 5, 0, 4, 1, 0x4E, ""},
      {"right left of left", 5, 3, 6, 2, 0x4E, ""},
      {"top -1 reads 255", -1, 0, 2, 1, 0x4E, ""},
      {"fractions truncate", 2.9, 3.9, 2.2, 4.99, 0x4E, "2:3-4 "},
      {"negative fraction truncates to 0", -0.5, 0, 0, 0, 0x4E, "0:0-0 "},
      {"attribute low 8 bits", 1, 1, 1, 1, 0x14E, "1:1-1 "},
      {"top 259 is row 3", 259, 0, 3, 0, 0x4E, "3:0-0 "},
      {"bottom and right past the screen are clipped", 22, 77, 30, 90, 0x4E,
       "22:77-79 23:77-79 24:77-79 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    const Grid before = screen.save();
    SETATTR(screen, c.top, c.left, c.bottom, c.right, c.attr);
    EXPECT_EQ(cells_with(0x4E), c.painted);
    // ASSERT stops at the first changed character instead of reporting up to a whole screen of
    // them.
    for (int i = 0; i < kRows * kCols; ++i) ASSERT_EQ(screen.grid()[i].ch, before[i].ch);
  }
  SetUp();
  SETATTR(screen, 1, 1, 1, 1, -1);
  EXPECT_EQ(screen.attr(1, 1), 0xFF);
}

TEST_F(BoxTest, SetattrPaintsOnlyIn80ColumnTextModes) {
  // Modes 0 and 1 are 40-column text, and 4, 6, 13 and 19 are graphics. There the shadow is
  // skipped and the cells keep 0x07, but the box is still drawn.
  for (int mode : {0, 1, 2, 3, 4, 6, 7, 13, 19}) {
    SCOPED_TRACE(mode);
    HeadlessBackend b(mode);
    Screen s(b);
    SETATTR(s, 0, 0, 0, 0, 0x4E);
    const bool text80 = mode == 2 || mode == 3 || mode == 7;
    EXPECT_EQ(s.attr(0, 0), text80 ? 0x4E : 0x07);
    SHADOWBOX(s, 10, 10, 16, 70);
    EXPECT_EQ(s.attr(17, 40), text80 ? kShadow : 0x07);
    EXPECT_EQ(s.text(10, 10, 1), "╔");
  }
}

// Notes the running procedure at every present, so we see which routine
// drew what (a failure report would name the same one).
TEST(BoxProcedureTest, EachRoutineRunsUnderItsOwnName) {
  reset_trace();
  test::RecordingBackend backend;
  std::vector<std::string> log;
  backend.on_present = [&] {
    const std::string p = current_where().procedure;
    // Consecutive presents under one name collapse into one entry, so the two shadow calls log
    // SETATTR once.
    if (log.empty() || log.back() != p) log.push_back(p);
  };
  Screen screen(backend);
  {
    Procedure caller("ZEPINDEX");
    SHADOWBOX(screen, 5, 10, 15, 50, 1, "ABCDE", true);
  }
  // The order matters: the shadow is painted before the frame, and the title comes last. ZEPINDEX
  // is absent because the caller presents nothing itself.
  EXPECT_EQ(log, (std::vector<std::string>{"SETATTR", "SHADOWBOX", "BOX_TITLE"}));
  EXPECT_EQ(current_where().procedure, "");
}

}  // namespace
}  // namespace zep
