// Data-entry forms: showing fields, the editing keys, pictures, leaving a
// field (store, then the condition), Esc, and the state after a read.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/failure.h"
#include "platform/forms.h"
#include "platform/headless.h"

namespace zep {

// Values in failure messages.
void PrintTo(const Value& v, std::ostream* os) {
  if (v.type == Type::numeric) *os << "numeric " << v.number;
  else if (v.type == Type::logical) *os << (v.logical ? ".T." : ".F.");
  else *os << '"' << v.text << '"';
}

namespace {

constexpr std::uint8_t kStandard = 0x07;
constexpr std::uint8_t kEnhanced = 0x70;
constexpr std::uint8_t kUnselected = 0x1E;

const Key kEnter{KeyCode::enter, 0}, kEsc{KeyCode::escape, 0}, kUp{KeyCode::up, 0},
    kDown{KeyCode::down, 0}, kLeft{KeyCode::left, 0}, kRight{KeyCode::right, 0},
    kHome{KeyCode::home, 0}, kEnd{KeyCode::end, 0}, kBack{KeyCode::backspace, 0},
    kDel{KeyCode::del, 0}, kPgUp{KeyCode::page_up, 0}, kPgDn{KeyCode::page_down, 0};

Key ch(char c) { return Key::character(static_cast<std::uint8_t>(c)); }

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_trace();
    screen.set_colour("W/N,N/W,,,GR+/B");
  }
  void keys(const std::vector<Key>& ks) {
    for (const Key& k : ks) backend.push(k);
  }
  // The three excess fields of the setup program, with the rule of their
  // conditions checked here on the variables.
  void excess_fields(double a, double b, double c) {
    vars.set("VOL_EXCS1", Value::numeric(a));
    vars.set("VOL_EXCS2", Value::numeric(b));
    vars.set("VOL_EXCS3", Value::numeric(c));
    for (int n = 1; n <= 3; ++n) {
      const std::string name = "vol_excs" + std::to_string(n);
      form.get(8 + n, 38, name, "999", name + ">=0 .and." + name + "%25=0 .and." + name + "<200");
    }
  }
  double num(const char* name) const { return vars.get(name).number; }
  std::string text(const char* name) const { return vars.get(name).text; }

  HeadlessBackend backend;
  Screen screen{backend};
  Variables vars;
  std::vector<std::string> asked;  // conditions evaluated, in order
  Form form{screen, vars, [this](std::string_view cond) {
              asked.emplace_back(cond);
              const std::string name = upper_name(cond.substr(0, cond.find('>')));
              const double v = vars.get(name).number;
              return v >= 0 && std::fmod(v, 25) == 0 && v < 200;
            }};
};

TEST_F(FormTest, GetShowsTheValueInTheUnselectedColour) {
  vars.set("G_STARATE", Value::character("ab   "));
  vars.set("G_SELECTED", Value::boolean(true));
  form.get(12, 41, "g_starate", "!!!!!");
  form.get(11, 41, "G_SELECTED", "Y");
  EXPECT_EQ(screen.text(12, 41, 5), "AB   ");
  EXPECT_EQ(screen.text(11, 41, 1), "Y");
  EXPECT_EQ(screen.attr(12, 41), kUnselected);
  EXPECT_EQ(screen.attr(12, 45), kUnselected);
  EXPECT_EQ(screen.attr(12, 46), kStandard);
  EXPECT_EQ(text("G_STARATE"), "ab   ");  // showing changes nothing
}

TEST_F(FormTest, GetOnAMissingVariableFails) {
  try {
    form.get(1, 1, "nope", "XX");
    ADD_FAILURE() << "accepted";
  } catch (const Failure& f) {
    EXPECT_EQ(f.text, "undefined identifier NOPE");
  }
}

TEST_F(FormTest, CurrentFieldIsEnhancedWithTheCursorAtTheEditingPosition) {
  excess_fields(25, 50, 75);
  std::vector<std::string> seen;
  backend.on_key_wait = [&](const Grid& g) {
    std::string s = std::to_string(backend.cursor_row()) + "," + std::to_string(backend.cursor_col());
    s += backend.cursor_visible() ? " shown" : " hidden";
    for (int r = 9; r <= 11; ++r) s += g[r * kCols + 38].attr == kEnhanced ? " E" : " u";
    seen.push_back(s);
  };
  keys({ch('0'), kEnter, kEnter, kEnter});
  form.read();
  EXPECT_EQ(seen, (std::vector<std::string>{"9,38 shown E u u", "9,39 shown E u u",
                                            "10,38 shown u E u", "11,38 shown u u E"}));
}

TEST_F(FormTest, NumericFieldIsClearedByTheFirstCharacterOnly) {
  struct Case {
    const char* why;
    std::vector<Key> keys;
    double result;
  };
  const Case cases[] = {
      {"first character clears", {ch('5'), kEnter}, 5},
      {"two digits", {ch('5'), ch('0'), kEnter}, 50},
      {"a refused letter does not count", {ch('a'), ch('7'), ch('5'), kEnter}, 75},
      {"a movement first: overwrite in place", {kRight, ch('7'), kEnter}, 175},
      {"minus sign", {ch('-'), ch('5'), kEnter}, -5},
      {"unchanged", {kEnter}, 125},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    vars.set("N", Value::numeric(125));
    form.get(5, 5, "N", "999");
    keys(c.keys);
    form.read();
    EXPECT_EQ(num("N"), c.result);
    EXPECT_FALSE(backend.keys_left());
  }
}

TEST_F(FormTest, NumericFieldWithDecimals) {
  vars.set("N", Value::numeric(0));
  form.get(5, 5, "N", "999.99");
  EXPECT_EQ(screen.text(5, 5, 6), "  0.00");
  keys({ch('1'), ch('2'), ch('.'), ch('5'), kEnter});
  form.read();
  EXPECT_EQ(num("N"), 12.5);
  EXPECT_EQ(screen.text(5, 5, 6), " 12.50");
}

TEST_F(FormTest, ValueThePictureCannotShowSurvivesUnedited) {
  vars.set("N", Value::numeric(1234));
  vars.set("C", Value::character("abc"));
  form.get(5, 5, "N", "999");
  form.get(6, 5, "C", "!!!");
  EXPECT_EQ(screen.text(5, 5, 3), "***");
  keys({kEnter, kEnter});
  form.read();
  EXPECT_EQ(num("N"), 1234);
  EXPECT_EQ(text("C"), "abc");
}

TEST_F(FormTest, CharacterPictures) {
  struct Case {
    const char* value;
    const char* picture;
    const char* typed;
    const char* result;
  };
  const Case cases[] = {
      {"     ", "!!!!!", "ab1c", "AB1C "},
      {"                        ", "!XXXXXXXXXXXXXXXXXXXXXXX", "smith", "Smith                   "},
      {"abcdefgh", "@!", "xy", "XYCDEFGH"},      // all upper, the value's width
      {"ABCDEFGH", "!!!", "xy", "XYCDEFGH"},     // the width stays the value's
      {"12345", "99999", "4a2", "42345"},        // "9": digits, sign and point, no letters
      {"      ", "999999", "-1.5+ x", "-1.5+ "},  // in a character field too; no blank
      {"ab", "XX", "é", "\x82" "b"},            // any character, code page 437
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picture);
    vars.set("C", Value::character(c.value));
    form.get(5, 5, "C", c.picture);
    backend.type(c.typed);
    backend.push(kEnter);
    form.read();
    EXPECT_EQ(text("C"), c.result);
    EXPECT_FALSE(backend.keys_left());
  }
}

TEST_F(FormTest, EditingKeysInsideAField) {
  struct Case {
    const char* why;
    const char* value;
    std::vector<Key> keys;
    const char* result;
  };
  const Case cases[] = {
      {"overwrite", "ABCDE", {ch('z'), kEnter}, "zBCDE"},
      {"right", "ABCDE", {kRight, kRight, ch('z'), kEnter}, "ABzDE"},
      {"left", "ABCDE", {kRight, kLeft, ch('z'), kEnter}, "zBCDE"},
      {"left stops at the first position", "ABCDE", {kLeft, ch('z'), kEnter}, "zBCDE"},
      {"right stops at the last position", "ABCDE", {kRight, kRight, kRight, kRight, kRight, kRight, ch('z')}, "ABCDz"},
      {"home", "ABCDE", {kRight, kRight, kHome, ch('z'), kEnter}, "zBCDE"},
      {"end: after the last non-blank", "ABC  ", {kEnd, ch('z'), kEnter}, "ABCz "},
      {"end on a full field: the last position", "ABCDE", {kEnd, ch('z')}, "ABCDz"},
      {"backspace deletes left and shifts", "ABCDE", {kRight, kRight, kBack, kEnter}, "ACDE "},
      {"backspace then type", "ABCDE", {kRight, kRight, kBack, ch('z'), kEnter}, "AzDE "},
      {"backspace at the first position", "ABCDE", {kBack, kEnter}, "ABCDE"},
      {"del deletes at the cursor and shifts", "ABCDE", {kRight, kDel, kEnter}, "ACDE "},
      {"del then type", "ABCDE", {kRight, kDel, ch('z'), kEnter}, "AzDE "},
      {"del on the last position", "ABCDE", {kEnd, kDel, kEnter}, "ABCD "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    vars.set("C", Value::character(c.value));
    form.get(5, 5, "C", "XXXXX");
    keys(c.keys);
    form.read();
    EXPECT_EQ(text("C"), c.result);
    EXPECT_FALSE(backend.keys_left());
  }
}

TEST_F(FormTest, YesNoField) {
  struct Case {
    bool before;
    std::vector<Key> keys;
    bool after;
  };
  const Case cases[] = {
      {false, {ch('y')}, true},               // one position: typing moves on
      {true, {ch('n')}, false},
      {false, {ch('Y')}, true},
      {false, {ch('t'), ch('x'), ch('1'), ch('y')}, true},  // only Y y N n are taken
      {true, {kEnter}, true},
  };
  for (const auto& c : cases) {
    vars.set("G_SELECTED", Value::boolean(c.before));
    form.get(11, 41, "G_SELECTED", "Y");
    keys(c.keys);
    form.read();
    EXPECT_EQ(vars.get("G_SELECTED"), Value::boolean(c.after));
    EXPECT_EQ(screen.text(11, 41, 1), c.after ? "Y" : "N");
    EXPECT_FALSE(backend.keys_left());
  }
}

TEST_F(FormTest, TypingIntoTheLastPositionMovesOn) {
  excess_fields(0, 0, 0);
  backend.type("175");
  backend.type("50");
  keys({kEnter});
  backend.type("25");
  keys({kEnter});
  form.read();
  EXPECT_EQ(num("VOL_EXCS1"), 175);
  EXPECT_EQ(num("VOL_EXCS2"), 50);
  EXPECT_EQ(num("VOL_EXCS3"), 25);
}

// A paste goes into the field it lands in, through the picture, and never
// leaves it: what does not fit is dropped, and only a real key moves on.
TEST_F(FormTest, PasteStaysInItsField) {
  vars.set("A", Value::character("   "));
  vars.set("B", Value::character("   "));
  form.get(5, 5, "A", "XXX");
  form.get(6, 5, "B", "XXX");
  backend.paste("abcdef");
  backend.paste("uvw");  // a second paste into the full field: dropped too
  keys({kEnter});
  backend.paste("gh");
  keys({kLeft});
  backend.paste("x");    // after a typed key the paste goes where the cursor is
  keys({kRight});
  backend.paste("yz");
  keys({kLeft});
  backend.type("q");     // a typed key overwrites as ever
  keys({kEnter});
  form.read();
  EXPECT_EQ(text("A"), "abc");
  EXPECT_EQ(text("B"), "gqy");
  EXPECT_FALSE(backend.keys_left());
}

TEST_F(FormTest, PastedCharactersGoThroughThePicture) {
  struct Case {
    const char* why;
    Value before;
    const char* picture;
    const char* pasted;
    Value after;
  };
  const Case cases[] = {
      {"refused characters and controls dropped, the paste goes on", Value::character("     "), "!!!!!",
       "a\r\nb\x01" "c\td", Value::character("ABCD ")},
      {"a \"9\" position takes digits only", Value::character("     "), "X9999", "ab1c2", Value::character("a12  ")},
      {"a numeric field is cleared by the first character, the rest dropped", Value::numeric(125), "999",
       "x7525", Value::numeric(752)},
      {"a yes/no field keeps the first Y or N", Value::boolean(true), "Y", "xnY", Value::boolean(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    vars.set("C", c.before);
    form.get(5, 5, "C", c.picture);
    backend.paste(c.pasted);
    keys({kEnter});
    form.read();
    EXPECT_EQ(vars.get("C"), c.after);
    EXPECT_FALSE(backend.keys_left());
  }
}

// Keys other than characters never come from a paste; should one carry the
// mark, it does nothing (no Enter, no Esc, no page key ends the read).
TEST_F(FormTest, PastedNonCharacterKeysDoNothing) {
  vars.set("A", Value::character("   "));
  form.get(5, 5, "A", "XXX");
  for (KeyCode code : {KeyCode::enter, KeyCode::escape, KeyCode::page_down, KeyCode::alt_c})
    backend.push(Key{code, 0, true});
  backend.type("z");
  keys({kEnter});
  form.read();
  EXPECT_EQ(text("A"), "z  ");
  EXPECT_FALSE(backend.keys_left());
}

TEST_F(FormTest, UpAndDownNeverLeaveTheRead) {
  excess_fields(0, 25, 50);
  // Up on the first and Down on the last do nothing (and the typing after
  // them still clears the number); the others move between the fields.
  keys({kUp, ch('7'), ch('5'), kDown, kDown, kDown, ch('2'), ch('5'), kUp, ch('1'), ch('2'),
        ch('5'), kEnter});
  form.read();
  EXPECT_EQ(num("VOL_EXCS1"), 75);
  EXPECT_EQ(num("VOL_EXCS2"), 125);
  EXPECT_EQ(num("VOL_EXCS3"), 25);
  EXPECT_FALSE(backend.keys_left());
}

TEST_F(FormTest, PageKeysEndTheReadAfterStoring) {
  for (Key k : {kPgUp, kPgDn}) {
    excess_fields(0, 25, 50);
    keys({ch('5'), ch('0'), k});
    form.read();
    EXPECT_EQ(num("VOL_EXCS1"), 50);
    EXPECT_EQ(num("VOL_EXCS2"), 25);
    EXPECT_FALSE(backend.keys_left());
  }
}

TEST_F(FormTest, RefusedValueKeepsTheCursorSilently) {
  excess_fields(25, 50, 75);
  screen.say(0, 0, "row zero");
  std::vector<std::string> where;
  backend.on_key_wait = [&](const Grid& g) {
    where.push_back(std::to_string(backend.cursor_row()) + ":" + cp437_to_utf8(std::string{
        static_cast<char>(g[9 * kCols + 38].ch), static_cast<char>(g[9 * kCols + 39].ch),
        static_cast<char>(g[9 * kCols + 40].ch)}));
  };
  keys({ch('3'), ch('0'), kEnter, kDown, kPgDn, ch('1'), ch('7'), ch('5')});
  keys({kEnter, kEnter});
  form.read();
  // After the refusal the field shows the stored value and a typed digit
  // clears it again; Down and PgDn are refused the same way.
  EXPECT_EQ(where, (std::vector<std::string>{"9: 25", "9:3  ", "9:30 ", "9: 30", "9: 30", "9: 30",
                                             "9:1  ", "9:17 ", "10:175", "11:175"}));
  EXPECT_EQ(num("VOL_EXCS1"), 175);
  EXPECT_EQ(backend.bells(), 0);
  EXPECT_EQ(screen.text(0, 0, 8), "row zero");
  EXPECT_EQ(asked.size(), 6u);
  EXPECT_EQ(asked[0], "vol_excs1>=0 .and.vol_excs1%25=0 .and.vol_excs1<200");
}

TEST_F(FormTest, EscGivesTheCurrentFieldItsEntryValueOnly) {
  excess_fields(25, 50, 75);
  keys({ch('1'), ch('0'), ch('0'), ch('1'), ch('2'), kEsc});
  form.read();
  EXPECT_EQ(num("VOL_EXCS1"), 100);  // left before the Esc: keeps its new value
  EXPECT_EQ(num("VOL_EXCS2"), 50);
  EXPECT_EQ(num("VOL_EXCS3"), 75);
  EXPECT_EQ(screen.text(10, 38, 3), " 50");
  EXPECT_EQ(screen.attr(10, 38), kUnselected);
  EXPECT_FALSE(backend.keys_left());
  EXPECT_EQ(asked.size(), 1u);  // Esc evaluates nothing
}

TEST_F(FormTest, EscAbandonsARefusedValue) {
  excess_fields(25, 50, 75);
  keys({ch('3'), ch('0'), kEnter, kEsc});
  form.read();
  EXPECT_EQ(num("VOL_EXCS1"), 25);
}

TEST_F(FormTest, EscAfterComingBackRestoresTheValueOnReentry) {
  excess_fields(25, 50, 75);
  keys({ch('1'), ch('0'), ch('0'), kUp, ch('5'), ch('0'), kEsc});
  form.read();
  EXPECT_EQ(num("VOL_EXCS1"), 100);
}

TEST_F(FormTest, EscIgnoredWhenTheSwitchIsOff) {
  form.switches.escape_ends_read = false;
  excess_fields(25, 50, 75);
  keys({kEsc, ch('5'), ch('0'), kPgDn});
  form.read();
  EXPECT_EQ(num("VOL_EXCS1"), 50);
}

TEST_F(FormTest, AfterAReadTheCursorRestsAt23AndTheFieldsAreGone) {
  excess_fields(25, 50, 75);
  keys({ch('7'), ch('5'), kEnter, kEnter, kEnter});
  form.read();
  EXPECT_EQ(screen.cursor_row(), 23);
  EXPECT_EQ(screen.cursor_col(), 0);
  for (int r = 9; r <= 11; ++r) EXPECT_EQ(screen.attr(r, 38), kUnselected);
  EXPECT_EQ(screen.text(9, 38, 3), " 75");
  form.read();  // nothing left to read: no key is waited for
  excess_fields(25, 50, 75);
  form.clear();
  form.read();
  EXPECT_EQ(screen.cursor_row(), 23);
}

}  // namespace
}  // namespace zep
