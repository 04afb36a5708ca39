// The screen grid: pictures, colour strings, boxes and lines, clipping,
// save and restore, the bell, the key wait with its Alt-C pause, the BIOS
// layer and the code page table.

#include "platform/screen.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/failure.h"
#include "platform/headless.h"
#include "platform/interrupt.h"

namespace zep {
namespace {

// Gives each test a fresh screen on a headless backend. The backend is declared before the screen
// because the screen is built from it; members are constructed in order of declaration and
// destroyed in reverse.
class ScreenTest : public ::testing::Test {
 protected:
  // The trace is kept outside the fixture, so it is reset here to stop one test's procedure and
  // line from showing up in the next.
  void SetUp() override { reset_trace(); }
  HeadlessBackend backend;
  Screen screen{backend};
};

struct PictureCase {
  const char* text;
  const char* picture;
  const char* shown;
};

TEST_F(ScreenTest, TextThroughPictures) {
  const PictureCase cases[] = {
      {"abc def", "", "abc def"},          // empty picture: unchanged
      {"abcde", "!XXXX", "Abcde"},         // "!" upper-cases its own position only
      {"abcde", "!!!", "ABC"},             // stops where the picture ends
      {"ab", "!!!!!", "AB"},               // stops where the value ends
      {"ab1z", "X9X!", "ab1Z"},            // "X" and "9" copy
      {"mixed Case", "@!", "MIXED CASE"},  // all upper case, the value's width
      {"abcd", "@! XX", "AB"},             // function and mask together
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.picture);
    // Wipes the previous case, whose longer text would otherwise remain to the right of a shorter
    // one.
    screen.clear();
    screen.say(3, 5, c.text, c.picture);
    // Reads twelve cells and expects blanks after the text, which proves that nothing was drawn
    // past the picture's end. The expected text must not be longer than twelve, or the unsigned
    // subtraction would wrap round.
    EXPECT_EQ(screen.text(3, 5, 12),
              (std::string(c.shown) + std::string(12 - std::string(c.shown).size(), ' ')));
  }
}

struct ValueCase {
  Value value;
  const char* picture;
  const char* shown;
};

TEST_F(ScreenTest, ValuesThroughPictures) {
  // The number of places in the picture sets the width of a number, so 7 through "99999" takes
  // five cells. The logical picture "Y" switches the letters from T and F to Y and N.
  const ValueCase cases[] = {
      {Value::boolean(true), "", "T"},
      {Value::boolean(false), "", "F"},
      {Value::boolean(true), "Y", "Y"},
      {Value::boolean(false), "Y", "N"},
      {Value::numeric(25), "999", " 25"},
      {Value::numeric(7), "99999", "    7"},
      {Value::numeric(3.25), "99.99", " 3.25"},
      {Value::numeric(1234), "999", "***"},    // does not fit: stars, not a cut number
      {Value::numeric(42), "", "        42"},  // ten wide without a picture
      {Value::numeric(-5), "", "        -5"},
      {Value::date("20261222"), "", "20261222"},  // as stored
      {Value::date("        "), "", "        "},
      {Value::character("abc"), "!XX", "Abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(format_value(c.value, c.picture), c.shown);
    screen.say(1, 0, c.value, c.picture);
    // Only the width of the expected text is compared, because the screen is not cleared between
    // cases and older text may stand further right.
    EXPECT_EQ(screen.text(1, 0, static_cast<int>(std::string(c.shown).size())), c.shown);
  }
}

TEST_F(ScreenTest, SayUsesTheStandardColourAndLeavesTheCursorAfterTheText) {
  screen.set_colour("W+/B");
  screen.say(4, 10, "hello");
  // The background is in the high four bits and the foreground in the low four: blue is 1, and
  // white 7 plus 8 for bright gives F. The five letters fill columns 10 to 14, so column 15 keeps
  // the starting colour 0x07.
  EXPECT_EQ(screen.attr(4, 10), 0x1F);
  EXPECT_EQ(screen.attr(4, 14), 0x1F);
  EXPECT_EQ(screen.attr(4, 15), 0x07);
  EXPECT_EQ(screen.cursor_row(), 4);
  EXPECT_EQ(screen.cursor_col(), 15);
}

// The three colours expected after the string is applied; slots that the string leaves out are
// expected at their starting values 0x07, 0x70 and 0x07.
struct ColourCase {
  const char* text;
  std::uint8_t standard, enhanced, unselected;
};

TEST_F(ScreenTest, ColourStrings) {
  // The comma-separated slots are standard, enhanced, border, background and unselected, so three
  // commas in a row step over border and background to reach the fifth. Letters add up within a
  // colour: "RB/W" is red 4 plus blue 1 on white 7, giving 0x75.
  const ColourCase cases[] = {
      {"W+/b", 0x1F, 0x70, 0x07},
      {"W+/rb+", 0x5F, 0x70, 0x07},  // '+' after the slash brightens the foreground
      {"W+/B+,n+/w+,,,w+/b+", 0x1F, 0x78, 0x1F},
      {"\"W+/B+,n+/w+,,,w+/b+\"", 0x1F, 0x78, 0x1F},  // quotes are skipped
      {"\"GR/N\"", 0x06, 0x70, 0x07},
      {"+R/G", 0x2C, 0x70, 0x07},  // '+' before the letters
      {"RB/W", 0x75, 0x70, 0x07},
      {"n/n", 0x00, 0x70, 0x07},
      {"/B", 0x10, 0x70, 0x07},              // no foreground letter: black
      {",GR+/B", 0x07, 0x1E, 0x07},          // empty first slot keeps its colour
      {"W/N,N/W,,,,G/R", 0x07, 0x70, 0x07},  // a sixth slot is ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new screen for each case, since an empty slot keeps the colour it had and would carry over
    // the case before.
    Screen s(backend);
    s.set_colour(c.text);
    EXPECT_EQ(s.colours().standard, c.standard);
    EXPECT_EQ(s.colours().enhanced, c.enhanced);
    EXPECT_EQ(s.colours().unselected, c.unselected);
  }
}

TEST_F(ScreenTest, EmptySlotsKeepEarlierColours) {
  screen.set_colour("R/W,G/B,B/G,W/R,GR/N");
  // Four commas make five empty slots, so all the colours set above must survive. The first, R/W,
  // is red 4 on white 7, hence 0x74.
  screen.set_colour(",,,,");
  const Colours& c = screen.colours();
  EXPECT_EQ(c.standard, 0x74);
  EXPECT_EQ(c.enhanced, 0x12);
  EXPECT_EQ(c.border, 0x21);
  EXPECT_EQ(c.background, 0x47);
  EXPECT_EQ(c.unselected, 0x06);
}

TEST_F(ScreenTest, ClearBlanksInTheStandardColourAndHomesTheCursor) {
  screen.say(7, 7, "x");
  // Set after the text was drawn, so the check shows that clear uses the current colour and not
  // the one already in the cells.
  screen.set_colour("W+/B");
  screen.clear();
  // Samples the corners, edges and middle of the 25 by 80 grid.
  for (int r : {0, 12, 24})
    for (int c : {0, 40, 79}) {
      EXPECT_EQ(screen.cell(r, c), (Cell{' ', 0x1F}));
    }
  EXPECT_EQ(screen.cursor_row(), 0);
  EXPECT_EQ(screen.cursor_col(), 0);
}

TEST_F(ScreenTest, BoxFrameAndFill) {
  screen.say(3, 3, "xxxxx");
  // The frame characters go clockwise from the top left corner: corner, top, corner, right,
  // corner, bottom, corner, left, and then the fill. The rectangle is top, left, bottom, right
  // with both ends included, so columns 2 to 8 make seven cells with five inside.
  screen.box(Rect{2, 2, 5, 8}, "\xC9\xCD\xBB\xBA\xBC\xCD\xC8\xBA ");
  EXPECT_EQ(screen.text(2, 2, 7), "╔═════╗");
  EXPECT_EQ(screen.text(3, 2, 7), "║     ║");
  EXPECT_EQ(screen.text(5, 2, 7), "╚═════╝");
  // Without a ninth character the interior is left alone.
  screen.say(3, 3, "xxxxx");
  screen.box(Rect{2, 2, 5, 8}, "\xDA\xC4\xBF\xB3\xD9\xC4\xC0\xB3");
  EXPECT_EQ(screen.text(3, 2, 7), "│xxxxx│");
  // Characters after the ninth are ignored.
  screen.box(Rect{2, 2, 5, 8}, "\xDA\xC4\xBF\xB3\xD9\xC4\xC0\xB3.XYZ");
  EXPECT_EQ(screen.text(3, 2, 7), "│.....│");
  EXPECT_EQ(screen.text(2, 2, 7), "┌─────┐");
}

TEST_F(ScreenTest, OneRowAndOneColumnBoxes) {
  const char* frame = "\xDA\xC4\xBF\xB3\xD9\xC4\xC0\xB3 ";
  // With top and bottom on the same row, the top edge and its corners win over the bottom ones.
  screen.box(Rect{4, 10, 4, 14}, frame);
  EXPECT_EQ(screen.text(4, 9, 7), " ┌───┐ ");
  // With left and right on the same column, the left corners win. A single cell, tested last, is
  // left with the top left corner.
  screen.box(Rect{6, 10, 8, 10}, frame);
  EXPECT_EQ(screen.text(6, 10, 1), "┌");
  EXPECT_EQ(screen.text(7, 10, 1), "│");
  EXPECT_EQ(screen.text(8, 10, 1), "└");
  EXPECT_EQ(screen.text(7, 11, 1), " ");
  screen.box(Rect{10, 10, 10, 10}, frame);
  EXPECT_EQ(screen.text(10, 10, 1), "┌");
}

TEST_F(ScreenTest, OffScreenCoordinatesAreClippedCellByCell) {
  screen.say(0, 77, "abcdef");
  EXPECT_EQ(screen.text(0, 77, 3), "abc");
  EXPECT_EQ(screen.text(1, 0, 3), "   ");  // nothing wraps
  // The first two letters fall left of the screen, so "c" lands in column 0 instead of the text
  // being moved to fit.
  screen.say(2, -2, "abcdef");
  EXPECT_EQ(screen.text(2, 0, 4), "cdef");
  // These three draw wholly outside the grid and must return without harm.
  screen.say(-1, 0, "zz");
  screen.say(25, 0, "zz");
  screen.say(3, 1000000, "zz");
  // The whole frame lies outside the screen, so only the fill character shows, even in the
  // corners.
  screen.box(Rect{-5, -5, 30, 100}, "\xC9\xCD\xBB\xBA\xBC\xCD\xC8\xBA.");
  EXPECT_EQ(screen.text(0, 0, 3), "...");
  EXPECT_EQ(screen.text(24, 77, 3), "...");
  // Both ends are far outside the grid, and with no fill character there is nothing to see.
  screen.box(Rect{-1000000, -1000000, 1000000, 1000000}, "\xC9\xCD\xBB\xBA\xBC\xCD\xC8\xBA");
  screen.line(24, 70, 24, 200);
  EXPECT_EQ(screen.text(24, 78, 2), "──");
  // Reading outside the grid gives a default cell rather than an error.
  EXPECT_EQ(screen.cell(-1, 5), Cell{});
  EXPECT_EQ(screen.cell(5, 80), Cell{});
}

TEST_F(ScreenTest, Lines) {
  // Equal rows draw a horizontal line and equal columns a vertical one, both ends included. When
  // both differ, as in the last call, the result is a box frame.
  screen.line(13, 9, 13, 12);
  EXPECT_EQ(screen.text(13, 8, 6), " ──── ");
  screen.line(3, 5, 6, 5);
  EXPECT_EQ(screen.text(3, 5, 1) + screen.text(6, 5, 1), "││");
  screen.say(9, 11, "inside");
  screen.line(8, 10, 10, 20);
  EXPECT_EQ(screen.text(8, 10, 11), "┌─────────┐");
  EXPECT_EQ(screen.text(9, 10, 11), "│inside   │");  // no fill
  EXPECT_EQ(screen.text(10, 10, 11), "└─────────┘");
}

TEST_F(ScreenTest, RestorePutsBackCharactersAndColoursButNotTheCursor) {
  screen.set_colour("GR+/B");
  screen.say(5, 5, "before");
  // Taken before the clear, so restoring it also removes "after", which was drawn later.
  const Grid saved = screen.save();
  screen.clear();
  screen.say(20, 30, "after");
  screen.restore(saved);
  EXPECT_EQ(screen.text(5, 5, 6), "before");
  EXPECT_EQ(screen.attr(5, 5), 0x1E);
  EXPECT_EQ(screen.text(20, 30, 5), "     ");
  // "after" started at column 30 and is five long, so the cursor stays at 35 through the restore.
  EXPECT_EQ(screen.cursor_row(), 20);
  EXPECT_EQ(screen.cursor_col(), 35);
}

TEST_F(ScreenTest, EveryDrawingCallPresents) {
  Grid g = screen.save();
  // Counted from here so that earlier presents do not matter; the seven calls that follow must add
  // one each.
  int before = backend.presents();
  screen.clear();
  screen.say(1, 1, "a");
  screen.say(1, 1, Value::numeric(1), "9");
  screen.box(Rect{2, 2, 4, 4}, "12345678");
  screen.line(5, 0, 5, 3);
  screen.restore(g);
  screen.bios_write_char_attr('x', 7);
  EXPECT_EQ(backend.presents() - before, 7);
  EXPECT_EQ(backend.shown(), screen.grid());
}

TEST_F(ScreenTest, APresentBatchShowsOnceAtItsOutermostEnd) {
  int before = backend.presents();
  {
    PresentBatch outer(screen);
    screen.say(1, 1, "a");
    {
      PresentBatch inner(screen);
      screen.bios_write_char_attr('x', 7);
    }
    screen.say(2, 1, "b");
    // The inner batch has already ended here, yet nothing may be shown while the outer one is
    // open.
    EXPECT_EQ(backend.presents(), before);
  }
  EXPECT_EQ(backend.presents() - before, 1);
  EXPECT_EQ(backend.shown(), screen.grid());
  before = backend.presents();
  { PresentBatch idle(screen); }
  EXPECT_EQ(backend.presents(), before);
  // Left by an exception: nothing shown, and presents work again after.
  try {
    PresentBatch batch(screen);
    screen.say(3, 1, "c");
    throw std::runtime_error("out");
  } catch (const std::runtime_error&) {
  }
  // The letter "c" is in the grid but has not been shown. The next normal call presents the whole
  // grid, which brings the backend level with the screen again.
  EXPECT_EQ(backend.presents(), before);
  screen.say(4, 1, "d");
  EXPECT_EQ(backend.presents() - before, 1);
  EXPECT_EQ(backend.shown(), screen.grid());
}

TEST_F(ScreenTest, BellMovesTheCursorToTheNextRow) {
  screen.say(9, 30, "x");
  screen.bell();
  EXPECT_EQ(backend.bells(), 1);
  EXPECT_EQ(screen.cursor_row(), 10);
  EXPECT_EQ(screen.cursor_col(), 0);
  // Starts on the last row, 24, where moving down would leave the grid.
  screen.set_cursor(24, 5);
  screen.bell();
  EXPECT_EQ(screen.cursor_row(), 24);  // no row below: stays on the last
  EXPECT_EQ(screen.cursor_col(), 0);
}

TEST_F(ScreenTest, InkeyPresentsThenHandsOutScriptedKeys) {
  // The script is given as UTF-8, and "é" must arrive as one key although it takes two bytes.
  backend.type("aé");
  backend.push(KeyCode::enter);
  int seen = 0;
  // The hook runs at each key wait with the grid as shown, so finding "Q" proves that the screen
  // was presented before the wait.
  backend.on_key_wait = [&](const Grid& g) {
    ++seen;
    EXPECT_EQ(g[0].ch, 'Q');
  };
  screen.say(0, 0, "Q");
  EXPECT_EQ(screen.inkey(), Key::character('a'));
  EXPECT_EQ(screen.inkey(), Key::character(0x82));  // é in code page 437
  EXPECT_EQ(screen.inkey().code, KeyCode::enter);
  // Checked before the extra inkey below, so the count covers just the three scripted keys.
  EXPECT_EQ(seen, 3);
  // An empty script ends the program instead of hanging the test.
  EXPECT_THROW(screen.inkey(), ProgramExit);
}

// Keys a poll takes are kept, in order, for the next key waits.
TEST_F(ScreenTest, PollKeepsTypeAhead) {
  // Lets one poll take every waiting key, so "x" and "y" move from the backend into the screen's
  // own store, which the next check confirms.
  backend.poll_takes_all = true;
  backend.type("xy");
  screen.poll();
  EXPECT_FALSE(backend.keys_left());
  backend.type("z");
  EXPECT_EQ(screen.inkey(), Key::character('x'));
  // wait_key and inkey draw on the same stored keys, and these come before the "z" typed later.
  EXPECT_EQ(screen.wait_key(), Key::character('y'));
  EXPECT_EQ(screen.inkey(), Key::character('z'));
}

TEST_F(ScreenTest, PendingSignalEndsTheKeyWait) {
  backend.type("x");
  // Records signal 15 without raising it. The key wait must then exit with status 143 even though
  // "x" is ready to be read.
  note_interrupt(15);
  try {
    screen.inkey();
    ADD_FAILURE() << "no exit";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.status, 128 + 15);
  }
  // The noted signal is not part of the fixture, so it has to be cleared or it would end the key
  // waits of later tests.
  clear_interrupt();
}

// Puts text in row 0, which the pause message overwrites, and leaves the cursor at row 5, column
// 6, so a test can tell whether both come back. The base SetUp must be called by hand because this
// one overrides it.
class AltCTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    screen.say(0, 0, "row zero text");
    screen.say(5, 5, "x");
  }
};

TEST_F(AltCTest, ContinueRestoresRowZeroAndWaitsForTheRealKey) {
  Procedure proc("ZEPSETUP");
  for (char answer : {'Y', 'y', 'T', 't'}) {
    SCOPED_TRACE(answer);
    backend.push(KeyCode::alt_c);
    backend.push(Key::character(static_cast<std::uint8_t>(answer)));
    backend.push(KeyCode::enter);
    std::string paused;
    int waits = 0;
    // Set again in each round because it refers to variables of that round. The first wait hands
    // out Alt-C; the second is the wait for the answer, when the pause message is on row 0.
    backend.on_key_wait = [&](const Grid&) {
      if (++waits == 2) paused = screen.row_text(0);
    };
    // The message names the line that calls inkey, so this statement must stay directly above that
    // call; a line put between them makes the expected number wrong.
    const int line = __LINE__ + 1;
    const Key k = screen.inkey();
    EXPECT_EQ(k.code, KeyCode::enter);
    std::string expected = "proc ZEPSETUP line " + std::to_string(line) + ", paused...";
    // The message is padded to column 61, the twelve-character question fills columns 61 to 72,
    // and blanks run to column 80.
    expected += std::string(61 - expected.size(), ' ') + "  Continue? ";
    expected += std::string(80 - expected.size(), ' ');
    EXPECT_EQ(paused, expected);
    EXPECT_EQ(screen.text(0, 0, 13), "row zero text");
    // The place of the question is blank again, so the whole row was restored and not just its
    // beginning.
    EXPECT_EQ(screen.text(0, 61, 12), std::string(12, ' '));
    EXPECT_EQ(screen.cursor_row(), 5);  // back where it was before the pause
    EXPECT_EQ(screen.cursor_col(), 6);
  }
}

TEST_F(AltCTest, AnyOtherAnswerEndsTheProgram) {
  for (Key answer : {Key::character('N'), Key::character('x'), Key{KeyCode::escape, 0}}) {
    backend.push(KeyCode::alt_c);
    backend.push(answer);
    backend.type("z");
    try {
      screen.inkey();
      ADD_FAILURE() << "no exit";
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.status, 1);
    }
    // The exit leaves "z" unread in the script. The loop below drains it, or the next round would
    // get "z" as its key before reaching Alt-C.
    backend.on_key_wait = nullptr;
    while (backend.keys_left()) backend.read_key();
  }
}

TEST_F(AltCTest, PasteIsNoAnswer) {
  backend.push(KeyCode::alt_c);
  // As typed answers, "n" would end the program and "Y" would continue it. Both are thrown away,
  // and the typed "y" that follows is the one that counts.
  backend.paste("nY");
  backend.type("y");
  backend.push(KeyCode::enter);
  EXPECT_EQ(screen.inkey().code, KeyCode::enter);
  EXPECT_FALSE(backend.keys_left());
  EXPECT_EQ(screen.text(0, 0, 13), "row zero text");
}

// A loop's poll answers an Alt-C behind other keys, takes the answer from
// what was typed after it, and keeps the keys on either side for later.
TEST_F(AltCTest, PollAnswersAltCAndKeepsTheOtherKeys) {
  backend.poll_takes_all = true;
  backend.type("ab");
  backend.push(KeyCode::alt_c);
  backend.paste("n");  // a paste is no answer: waits for a typed key
  backend.type("yc");
  Procedure proc("ZEPINDEX");
  // This call supplies the line number expected in the report, and the next statement finds it by
  // subtracting one, so the two must stay on adjacent lines.
  trace(Here::current());
  const int line = __LINE__ - 1;
  std::vector<std::string> rows0;
  // Keeps row 0 as it stood at each key wait, so the number of waits can be checked along with the
  // message.
  backend.on_key_wait = [&](const Grid&) { rows0.push_back(screen.row_text(0)); };
  screen.poll();
  const std::string report = "proc ZEPINDEX line " + std::to_string(line) + ", paused...";
  // Must stop the test on a wrong count, because the second entry is read next. The keys "a", "b"
  // and Alt-C came through the poll and caused no wait.
  ASSERT_EQ(rows0.size(), 2u);  // the pasted "n", then the typed "y"
  EXPECT_EQ(rows0[1].substr(0, report.size()), report);
  EXPECT_EQ(rows0[1].substr(61, 12), "  Continue? ");
  EXPECT_EQ(screen.text(0, 0, 13), "row zero text");
  EXPECT_FALSE(backend.keys_left());
  std::string rest;
  // The answer "y" is used up, while "a" and "b" from before the Alt-C and "c" from after it come
  // out in typing order.
  for (int i = 0; i < 3; ++i) rest += static_cast<char>(screen.inkey().ch);
  EXPECT_EQ(rest, "abc");
}

TEST_F(ScreenTest, BiosLayerReadsAndWritesAtItsOwnCursor) {
  // The backend's argument is the video mode it reports; the fixture's backend, built without one,
  // reports 3.
  HeadlessBackend mono(7);
  Screen s(mono);
  EXPECT_EQ(s.bios_get_mode(), 7);
  EXPECT_EQ(screen.bios_get_mode(), 3);
  screen.set_colour("GR+/B");
  screen.say(3, 4, "Q");
  // Keeps the screen's own cursor away from the BIOS one, so the later check can tell the two
  // apart.
  screen.set_cursor(10, 10);
  screen.bios_set_cursor(3, 4);
  // The attribute is in the high byte and the character in the low one. Bright yellow on blue is
  // 0x1E: blue 1 above, 6 plus 8 below.
  EXPECT_EQ(screen.bios_read_char_attr(), 0x1E00 | 'Q');
  screen.bios_write_char_attr('Z', 0x4F);
  EXPECT_EQ(screen.cell(3, 4), (Cell{'Z', 0x4F}));
  EXPECT_EQ(screen.cell(3, 5), (Cell{' ', 0x07}));  // count 1: the cursor does not move
  EXPECT_EQ(screen.bios_read_char_attr(), 0x4F00 | 'Z');
  EXPECT_EQ(screen.cursor_row(), 10);  // the screen's own cursor is untouched
  screen.bios_set_cursor(30, 90);
  screen.bios_write_char_attr('Z', 0x4F);  // off the grid: nothing
}

TEST(Cp437Test, EveryByteRoundTripsThroughUnicode) {
  // Starts at 1 because byte 0 is shown as a space, which is also what byte 32 stands for, so it
  // could not come back as itself.
  for (int c = 1; c < 256; ++c) {
    SCOPED_TRACE(c);
    const auto u = cp437_to_unicode(static_cast<std::uint8_t>(c));
    EXPECT_EQ(unicode_to_cp437(u), std::optional<std::uint8_t>(static_cast<std::uint8_t>(c)));
    // Comparing with every lower byte shows that no two of these bytes share a character.
    for (int d = 1; d < c; ++d) EXPECT_NE(cp437_to_unicode(static_cast<std::uint8_t>(d)), u);
  }
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  // The same round trip through whole strings, where characters beyond ASCII take several bytes
  // each.
  EXPECT_EQ(utf8_to_cp437(cp437_to_utf8(all)), all);
}

TEST(Cp437Test, KnownGlyphs) {
  EXPECT_EQ(cp437_to_unicode(0x00), U' ');
  EXPECT_EQ(cp437_to_unicode(0x01), U'☺');
  EXPECT_EQ(cp437_to_unicode(0x1F), U'▼');
  EXPECT_EQ(cp437_to_unicode(0x7F), U'⌂');
  EXPECT_EQ(cp437_to_unicode(0x80), U'Ç');
  EXPECT_EQ(cp437_to_unicode(0xB0), U'░');
  EXPECT_EQ(cp437_to_unicode(0xC9), U'╔');
  EXPECT_EQ(cp437_to_unicode(0xE1), U'ß');
  EXPECT_EQ(cp437_to_unicode(0xFE), U'■');
  EXPECT_EQ(cp437_to_unicode(0xFF), U'\u00A0');
  EXPECT_EQ(cp437_to_utf8("\xC9\xCD\xBB"), "╔═╗");
  // Byte 0xE1 is shown as "ß", so "β" does not survive a round trip: it comes back as "ß".
  EXPECT_EQ(utf8_to_cp437("β"), "\xE1");    // a look-alike maps to the same byte
  EXPECT_EQ(utf8_to_cp437("a€b"), "a?b");   // not in the code page
  EXPECT_EQ(utf8_to_cp437("a\xC3"), "a?");  // a cut-off sequence
  // The literal is split because "b" is also a hex digit and would otherwise be read as part of
  // the escape.
  EXPECT_EQ(utf8_to_cp437("\xFF"
                          "b"),
            "?b");  // not UTF-8 at all
  // The single-character conversion reports a missing character as no value, where the string
  // conversion puts "?".
  EXPECT_FALSE(unicode_to_cp437(U'€').has_value());
}

}  // namespace
}  // namespace zep
