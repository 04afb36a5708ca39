// The bar menu: where it starts, each key, the highlight it leaves, and the
// cursor afterwards. The prompts are the setup program's menu line.

#include <gtest/gtest.h>

#include <vector>

#include "platform/failure.h"
#include "platform/forms.h"
#include "platform/headless.h"
#include "tests/support/frames.h"

namespace zep {
namespace {

// Attribute bytes that the colour string in SetUp comes to: background in the high four bits,
// foreground in the low four. W+/B+ gives 0x1F; the plus on the background adds nothing to the
// byte.
constexpr std::uint8_t kStandard = 0x1F;
// From n+/w+, the second pair of the string: foreground 8 on background 7.
constexpr std::uint8_t kEnhanced = 0x78;

struct Prompt {
  int col;
  const char* text;
};
// The first letters all differ, so with this list a letter key can mean only one prompt.
const Prompt kPrompts[] = {{11, "Alter Excess"}, {25, "Edit"},     {32, "Find"},
                           {39, "Next"},         {46, "Previous"}, {57, "X-Exit"}};

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_trace();
    screen.set_colour("W+/B+,n+/w+,,,w+/b+");
    screen.show_cursor(true);
  }
  void place() {
    for (const auto& p : kPrompts) menu.prompt(14, p.col, p.text);
  }
  // Which prompts (1-based) show in the enhanced colour, as a string of digits.
  std::string lit(const Grid& g) const {
    // Only the first cell of each prompt is looked at. Two prompts lit at once would give two
    // digits, such as "34", so comparing with one digit also proves that the others are not lit.
    std::string out;
    for (int n = 0; n < 6; ++n)
      if (test::grid_attr(g, 14, kPrompts[n].col) == kEnhanced) out += static_cast<char>('1' + n);
    return out;
  }
  // The order matters: the screen is built on the backend and the menu on the screen, so each must
  // be declared after what it uses.
  HeadlessBackend backend;
  Screen screen{backend};
  Menu menu{screen};
};

TEST_F(MenuTest, PromptsAreWrittenInTheStandardColour) {
  place();
  EXPECT_EQ(screen.text(14, 11, 12), "Alter Excess");
  EXPECT_EQ(screen.text(14, 57, 6), "X-Exit");
  EXPECT_EQ(screen.attr(14, 11), kStandard);
  EXPECT_EQ(screen.attr(14, 62), kStandard);
}

TEST_F(MenuTest, StartsOnTheGivenPromptWithinTheList) {
  struct Case {
    int start;
    int shown;
  };
  // Starts below 1 are moved up to the first prompt and starts above 6 down to the last.
  for (const Case c : {Case{0, 1}, Case{-3, 1}, Case{1, 1}, Case{4, 4}, Case{6, 6}, Case{99, 6}}) {
    SCOPED_TRACE(c.start);
    // A run empties the list, so each case has to put its prompts again.
    place();
    std::string first;
    bool cursor_hidden = false;
    // Looks at the screen while the menu waits for a key, which is before the queued Enter is
    // taken. It holds references to this pass's locals, so each pass sets it anew before running
    // the menu.
    backend.on_key_wait = [&](const Grid& g) {
      if (first.empty()) first = lit(g);
      cursor_hidden = !backend.cursor_visible();
    };
    backend.push(KeyCode::enter);
    EXPECT_EQ(menu.run(c.start), c.shown);
    EXPECT_EQ(first, std::string(1, static_cast<char>('0' + c.shown)));
    EXPECT_TRUE(cursor_hidden);
  }
}

TEST_F(MenuTest, KeysMoveAndChoose) {
  struct Case {
    const char* why;
    int start;
    std::vector<Key> keys;
    int result;
  };
  const Key up{KeyCode::up, 0}, down{KeyCode::down, 0}, left{KeyCode::left, 0},
      right{KeyCode::right, 0}, home{KeyCode::home, 0}, end{KeyCode::end, 0},
      enter{KeyCode::enter, 0}, pgup{KeyCode::page_up, 0}, pgdn{KeyCode::page_down, 0},
      esc{KeyCode::escape, 0}, tab{KeyCode::tab, 0};
  auto ch = [](char c) { return Key::character(static_cast<std::uint8_t>(c)); };
  const Case cases[] = {
      {"Enter takes the start", 4, {enter}, 4},
      {"Up", 4, {up, enter}, 3},
      {"Left", 4, {left, enter}, 3},
      {"Down", 4, {down, enter}, 5},
      {"Right", 4, {right, enter}, 5},
      {"Up stops at the first", 2, {up, up, up, enter}, 1},
      {"Down stops at the last", 5, {down, down, down, enter}, 6},
      {"Home", 4, {home, enter}, 1},
      {"End", 2, {end, enter}, 6},
      {"PgUp chooses", 3, {pgup}, 3},
      {"PgDn chooses", 5, {pgdn}, 5},
      {"letter, lower case", 4, {ch('e')}, 2},
      {"letter, upper case", 4, {ch('F')}, 3},
      {"letter of the first prompt", 6, {ch('a')}, 1},
      {"X-Exit by its letter", 1, {ch('x')}, 6},
      {"a letter matching none is ignored", 4, {ch('q'), ch('1'), tab, enter}, 4},
      {"Esc gives 0", 4, {down, esc}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    place();
    // The whole script is queued before the run, since run returns only when a key ends the menu.
    for (const Key& k : c.keys) backend.push(k);
    EXPECT_EQ(menu.run(c.start), c.result);
    // A menu that ended too early would leave keys behind and also upset the next case.
    EXPECT_FALSE(backend.keys_left());
  }
}

// The run starts on prompt 2, which matches as well, so the search must begin at the top of the
// list and not at the highlight. Case is ignored on both sides.
TEST_F(MenuTest, FirstPromptWithTheLetterWins) {
  menu.prompt(3, 0, "Apple");
  menu.prompt(3, 10, "apricot");
  backend.type("A");
  EXPECT_EQ(menu.run(2), 1);
}

TEST_F(MenuTest, ChosenPromptStaysEnhancedAndTheCursorRestsAt23) {
  place();
  backend.push(KeyCode::down);
  backend.push(KeyCode::enter);
  EXPECT_EQ(menu.run(4), 5);
  EXPECT_EQ(lit(screen.grid()), "5");
  EXPECT_EQ(screen.text(14, 46, 8), "Previous");
  EXPECT_EQ(screen.cursor_row(), 23);
  EXPECT_EQ(screen.cursor_col(), 0);
  EXPECT_TRUE(screen.cursor_visible());  // shown again after the menu

  place();
  backend.type("n");  // by letter: the old highlight goes, the chosen one stays
  EXPECT_EQ(menu.run(1), 4);
  EXPECT_EQ(lit(screen.grid()), "4");
}

TEST_F(MenuTest, EscLeavesNoPromptHighlighted) {
  place();
  backend.push(KeyCode::escape);
  EXPECT_EQ(menu.run(3), 0);
  EXPECT_EQ(lit(screen.grid()), "");
  EXPECT_EQ(screen.cursor_row(), 23);
  EXPECT_EQ(screen.cursor_col(), 0);
}

TEST_F(MenuTest, EscIgnoredWhenItMayNotEndReads) {
  place();
  menu.escape_ends = false;
  // If Esc still ended the menu, the result would be 0 and the Enter would stay unread.
  backend.push(KeyCode::escape);
  backend.push(KeyCode::enter);
  EXPECT_EQ(menu.run(2), 2);
}

// A paste at the menu does nothing: no letter in it chooses a prompt, and
// no pasted key moves or ends the menu.
TEST_F(MenuTest, PasteChoosesNothing) {
  place();
  backend.paste("EASTERN X\r");
  backend.push(Key{KeyCode::enter, 0, true});
  backend.push(Key{KeyCode::escape, 0, true});
  backend.push(Key{KeyCode::down, 0, true});
  // The one key not marked as pasted. A result of 4 shows that the highlight never moved: an
  // obeyed Down would give 5, an obeyed Esc 0.
  backend.push(KeyCode::enter);
  EXPECT_EQ(menu.run(4), 4);
  EXPECT_FALSE(backend.keys_left());
}

TEST_F(MenuTest, TheListIsEmptiedByARun) {
  place();
  backend.push(KeyCode::enter);
  menu.run(1);
  // No prompts left: 0 at once, without waiting for a key.
  EXPECT_EQ(menu.run(1), 0);
  EXPECT_EQ(screen.cursor_row(), 23);
}

TEST_F(MenuTest, MoreThan32PromptsIsAFailure) {
  // Exactly 32 prompts must be accepted; the modulo keeps the rows within 0 to 24. Only the next
  // one may throw.
  for (int i = 0; i < 32; ++i) menu.prompt(i % 25, 0, "p");
  try {
    menu.prompt(0, 0, "one too many");
    ADD_FAILURE() << "accepted";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind, FailureKind::internal_error);
  }
}

}  // namespace
}  // namespace zep
