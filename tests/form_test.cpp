// Data-entry forms: showing fields, the editing keys, pictures, leaving a
// field (store, then the condition), Esc, and the state after a read; and
// the key rules alone, as a table over edit_key.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "platform/forms.h"
#include "platform/headless.h"
#include "tests/support/frames.h"

namespace zep {

// Values in failure messages.
void PrintTo(const Value& v, std::ostream* os) {
  // gtest finds this overload by argument-dependent lookup, so it has to stand in zep itself and
  // not in the unnamed namespace below. A value that is neither numeric nor logical, a date
  // included, is printed as its text in quotes, which makes trailing blanks visible.
  if (v.type == Type::numeric) *os << "numeric " << v.number;
  else if (v.type == Type::logical) *os << (v.logical ? ".T." : ".F.");
  else *os << '"' << v.text << '"';
}

namespace {

// These are the attribute bytes that the colour string in SetUp yields, with the background in the
// high four bits and the foreground in the low four: W/N is 0x07, N/W is 0x70, and GR+/B, yellow
// on blue, is 0x1E. Change the string and the constants together.
constexpr std::uint8_t kStandard = 0x07;
constexpr std::uint8_t kEnhanced = 0x70;
constexpr std::uint8_t kUnselected = 0x1E;

// The second member is 0 for a key that is no character. The third, the paste mark, is left at its
// default here; PastedNonCharacterKeysDoNothing sets it by hand.
const Key kEnter{KeyCode::enter, 0}, kEsc{KeyCode::escape, 0}, kUp{KeyCode::up, 0},
    kDown{KeyCode::down, 0}, kLeft{KeyCode::left, 0}, kRight{KeyCode::right, 0},
    kHome{KeyCode::home, 0}, kEnd{KeyCode::end, 0}, kBack{KeyCode::backspace, 0},
    kDel{KeyCode::del, 0}, kPgUp{KeyCode::page_up, 0}, kPgDn{KeyCode::page_down, 0};

// The cast keeps bytes above 0x7F from turning negative where plain char is signed.
Key ch(char c) { return Key::character(static_cast<std::uint8_t>(c)); }

// A test sets variables, registers fields with form.get, queues its keys in the backend and then
// calls form.read(), which works through the queue until the read ends. Results are checked in
// three places: the variables, the screen, and whether any key was left over. gtest builds a new
// fixture for each test, so neither variables nor fields carry over.
class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_trace();
    // The first entry is the standard pair, the second the enhanced one and the fifth the colour
    // of unselected fields. The commas of the empty third and fourth entries must stay, or the
    // last would move to another place.
    screen.set_colour("W/N,N/W,,,GR+/B");
  }
  // This only fills the queue; nothing is handled until form.read() runs, so keys queued by
  // several calls are taken in the order of those calls.
  void keys(const std::vector<Key>& ks) {
    for (const Key& k : ks) backend.push(k);
  }
  // The three excess fields of the setup program, with the rule of their
  // conditions checked here on the variables.
  void excess_fields(double a, double b, double c) {
    // The variables must exist before the loop registers the fields, because form.get fails on an
    // undefined name. They are set in upper case and named in lower case below, so every test
    // using this helper also relies on names being matched without regard to case.
    vars.set("VOL_EXCS1", Value::numeric(a));
    vars.set("VOL_EXCS2", Value::numeric(b));
    vars.set("VOL_EXCS3", Value::numeric(c));
    // The fields land on rows 9, 10 and 11, column 38. For n = 1 the condition reads "vol_excs1>=0
    // .and.vol_excs1%25=0 .and.vol_excs1<200", the exact text RefusedValueKeepsTheCursorSilently
    // expects to be handed over.
    for (int n = 1; n <= 3; ++n) {
      const std::string name = "vol_excs" + std::to_string(n);
      form.get(8 + n, 38, name, "999", name + ">=0 .and." + name + "%25=0 .and." + name + "<200");
    }
  }
  // Reads the stored variable and not the screen, so it shows whether an edit was really stored or
  // put back.
  double num(const char* name) const { return vars.get(name).number; }
  std::string text(const char* name) const { return vars.get(name).text; }

  // The declaration order matters: screen is built on backend, and form on screen and vars, so
  // each must be declared after what it refers to.
  HeadlessBackend backend;
  Screen screen{backend};
  Variables vars;
  std::vector<std::string> asked;  // conditions evaluated, in order
  // Stands in for an expression evaluator. It does not parse the condition but takes the name
  // before the first '>' and applies one fixed rule to that variable: a multiple of 25 from 0 up
  // to 175. So 30 and 200 are refused and 175 passes. It reads the variable, so the form has to
  // store the edited value before it asks. Fields registered without a condition do not come here,
  // which is why -5 can be stored in another test.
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
  // The field covers columns 41 to 45, so 46 is the first cell past it and shows that the colour
  // stops with the field's width.
  EXPECT_EQ(screen.attr(12, 46), kStandard);
  EXPECT_EQ(text("G_STARATE"), "ab   ");  // showing changes nothing
}

// The failure comes from get, before any read, and gives the name in upper case although it was
// passed in lower case.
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
  // The hook runs each time the read is about to wait for a key, so a snapshot shows the effect of
  // the keys before it. Four keys give four snapshots, the first with nothing typed yet; the last
  // Enter ends the read and has none of its own.
  backend.on_key_wait = [&](const Grid& g) {
    std::string s =
        std::to_string(backend.cursor_row()) + "," + std::to_string(backend.cursor_col());
    s += backend.cursor_visible() ? " shown" : " hidden";
    for (int r = 9; r <= 11; ++r) s += test::grid_attr(g, r, 38) == kEnhanced ? " E" : " u";
    seen.push_back(s);
  };
  // The 0 clears the 25 and moves the cursor from column 38 to 39; each Enter then moves down a
  // row and takes the enhanced colour along. The values 0, 50 and 75 all pass the condition, so no
  // Enter is refused.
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
  // Starting from 125, a first 5 empties the field and leaves "5  ", which stores 5. After Right
  // the same field is overwritten in place, so 7 replaces the 2 and gives 175. No row types into
  // the third position, which would leave the field and end the read before its Enter.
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
    // A leftover key would mean the read ended too early, for instance by leaving the field on a
    // character that should have kept the cursor inside.
    EXPECT_FALSE(backend.keys_left());
  }
}

TEST_F(FormTest, NumericFieldWithDecimals) {
  vars.set("N", Value::numeric(0));
  form.get(5, 5, "N", "999.99");
  EXPECT_EQ(screen.text(5, 5, 6), "  0.00");
  std::vector<std::string> shown;  // the field at each key wait
  backend.on_key_wait = [&](const Grid&) { shown.push_back(screen.text(5, 5, 6)); };
  // The 1 clears the number but the picture's point stays in its column: "1  .  ". The 2 gives "12
  // .  ", the typed point shifts the whole part right to " 12.  " and goes on behind it, and 5
  // gives " 12.5 ". The padded " 12.50" appears only once Enter has stored the value.
  keys({ch('1'), ch('2'), ch('.'), ch('5'), kEnter});
  form.read();
  EXPECT_EQ(num("N"), 12.5);
  EXPECT_EQ(screen.text(5, 5, 6), " 12.50");
  // The point puts the whole part in place on the screen at once.
  EXPECT_EQ(shown, (std::vector<std::string>{"  0.00", "1  .  ", "12 .  ", " 12.  ", " 12.5 "}));
}

// Storing has to depend on an edit having been made. If Enter read the field back regardless, 1234
// would be lost to the "***" shown for it, and "abc" would become the "ABC" that the picture
// displays.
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
  // The last expected result is written as two literals because a hex escape takes in every hex
  // digit that follows, so the b would be read as part of the number. The é arrives as a single
  // key with the byte 0x82 and replaces only the a.
  const Case cases[] = {
      {"     ", "!!!!!", "ab1c", "AB1C "},
      {"                        ", "!XXXXXXXXXXXXXXXXXXXXXXX", "smith", "Smith                   "},
      {"abcdefgh", "@!", "xy", "XYCDEFGH"},       // all upper, the value's width
      {"ABCDEFGH", "!!!", "xy", "XYCDEFGH"},      // the width stays the value's
      {"12345", "99999", "4a2", "42345"},         // "9": digits, sign and point, no letters
      {"      ", "999999", "-1.5+ x", "-1.5+ "},  // in a character field too; no blank
      {"ab", "XX", "é",
       "\x82"
       "b"},  // any character, code page 437
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picture);
    vars.set("C", Value::character(c.value));
    form.get(5, 5, "C", c.picture);
    backend.type(c.typed);
    // Each typed text stops short of the last position, so the read is still open and needs this
    // Enter. Text that filled the field would end the read by itself and leave the Enter in the
    // queue, failing the last check.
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
  // Two rows have no Enter because their z goes into the last position, which leaves the only
  // field and so ends the read. For Backspace, two moves right put the cursor on C; B is deleted,
  // the rest shifts to "ACDE " and the cursor stands on the second position, where a z then
  // replaces the C. Del reaches the same text from one move right, since it removes the character
  // under the cursor.
  const Case cases[] = {
      {"overwrite", "ABCDE", {ch('z'), kEnter}, "zBCDE"},
      {"right", "ABCDE", {kRight, kRight, ch('z'), kEnter}, "ABzDE"},
      {"left", "ABCDE", {kRight, kLeft, ch('z'), kEnter}, "zBCDE"},
      {"left stops at the first position", "ABCDE", {kLeft, ch('z'), kEnter}, "zBCDE"},
      {"right stops at the last position",
       "ABCDE",
       {kRight, kRight, kRight, kRight, kRight, kRight, ch('z')},
       "ABCDz"},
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
  // A taken letter fills the single position and ends the read, so those rows need no Enter. In
  // the fourth row t, x and 1 are refused and leave the cursor in place for the y; the last row
  // types nothing and has to end with Enter.
  const Case cases[] = {
      {false, {ch('y')}, true},  // one position: typing moves on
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
    // Compares whole values, so a result of another type fails as well as a wrong truth value.
    EXPECT_EQ(vars.get("G_SELECTED"), Value::boolean(c.after));
    EXPECT_EQ(screen.text(11, 41, 1), c.after ? "Y" : "N");
    EXPECT_FALSE(backend.keys_left());
  }
}

TEST_F(FormTest, TypingIntoTheLastPositionMovesOn) {
  excess_fields(0, 0, 0);
  // The three digits of 175 fill the field and move on without an Enter, so the next 5 already
  // belongs to the second field. The two-digit values leave one position free and need their
  // Enter.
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
  // In the second field "gh" leaves the cursor on the third position. Left and the pasted x give
  // "gx ", Right has nowhere further to go, y fills the field to "gxy" and z is dropped. Left and
  // the typed q then give "gqy".
  backend.paste("gh");
  keys({kLeft});
  backend.paste("x");  // after a typed key the paste goes where the cursor is
  keys({kRight});
  backend.paste("yz");
  keys({kLeft});
  backend.type("q");  // a typed key overwrites as ever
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
  // The first pasted text is split after \x01 because the c would otherwise be read as another hex
  // digit. In the numeric row x is refused without counting as the first character, 7 clears the
  // 125, 5 and 2 fill the field, and the final 5 has no room, leaving 752.
  const Case cases[] = {
      {"refused characters and controls dropped, the paste goes on", Value::character("     "),
       "!!!!!",
       "a\r\nb\x01"
       "c\td",
       Value::character("ABCD ")},
      {"a \"9\" position takes digits only", Value::character("     "), "X9999", "ab1c2",
       Value::character("a12  ")},
      {"a numeric field is cleared by the first character, the rest dropped", Value::numeric(125),
       "999", "x7525", Value::numeric(752)},
      {"a yes/no field keeps the first Y or N", Value::boolean(true), "Y", "xnY",
       Value::boolean(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The one variable changes its type from row to row, and the field is registered anew each
    // time because a read drops its fields when it ends.
    vars.set("C", c.before);
    form.get(5, 5, "C", c.picture);
    backend.paste(c.pasted);
    // Needed in every row, even where the paste fills the field, since a paste does not move on by
    // itself.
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
  // The z must land on the first position: had a marked key ended the read, the z would remain in
  // the queue and the variable would stay blank.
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
  // Traced: 75 goes into the first field, Down stores it, the next Down passes over 25, and the
  // third does nothing on the last field. Then 25 replaces 50, Up goes back to the second field,
  // where typing clears the number afresh, and 125 fills it and moves on to the last field, where
  // Enter ends the read.
  form.read();
  EXPECT_EQ(num("VOL_EXCS1"), 75);
  EXPECT_EQ(num("VOL_EXCS2"), 125);
  EXPECT_EQ(num("VOL_EXCS3"), 25);
  EXPECT_FALSE(backend.keys_left());
}

TEST_F(FormTest, PageKeysEndTheReadAfterStoring) {
  for (Key k : {kPgUp, kPgDn}) {
    excess_fields(0, 25, 50);
    // The cursor is still in the first field when the page key comes, so 50 has to be stored and
    // checked on the way out. The second field is not visited and keeps its 25.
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
    where.push_back(std::to_string(backend.cursor_row()) + ":" + test::grid_text(g, 9, 38, 3));
  };
  // The 30 is refused at Enter, and Down and PgDn each ask again although nothing was typed in
  // between. The 1 then clears the number, and the third digit of 175 moves on without Enter.
  keys({ch('3'), ch('0'), kEnter, kDown, kPgDn, ch('1'), ch('7'), ch('5')});
  // These two leave the second and third fields, whose 50 and 75 pass.
  keys({kEnter, kEnter});
  form.read();
  // After the refusal the field shows the stored value and a typed digit
  // clears it again; Down and PgDn are refused the same way.
  EXPECT_EQ(where, (std::vector<std::string>{"9: 25", "9:3  ", "9:30 ", "9: 30", "9: 30", "9: 30",
                                             "9:1  ", "9:17 ", "10:175", "11:175"}));
  EXPECT_EQ(num("VOL_EXCS1"), 175);
  EXPECT_EQ(backend.bells(), 0);
  EXPECT_EQ(screen.text(0, 0, 8), "row zero");
  // One evaluation for each attempt to leave a field: Enter, Down and PgDn on 30, the completed
  // 175, and the Enters on 50 and 75.
  EXPECT_EQ(asked.size(), 6u);
  EXPECT_EQ(asked[0], "vol_excs1>=0 .and.vol_excs1%25=0 .and.vol_excs1<200");
}

TEST_F(FormTest, EscGivesTheCurrentFieldItsEntryValueOnly) {
  excess_fields(25, 50, 75);
  // The third digit of 100 moves to the second field, so 12 is typed there and Esc undoes only
  // that, giving 50 back. The single evaluation counted below belongs to the first field.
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
  // The refused 30 is already in the variable when Esc comes, because the condition is evaluated
  // on the stored value. Esc therefore has to write 25 back and not merely drop the text on the
  // screen.
  keys({ch('3'), ch('0'), kEnter, kEsc});
  form.read();
  EXPECT_EQ(num("VOL_EXCS1"), 25);
}

TEST_F(FormTest, EscAfterComingBackRestoresTheValueOnReentry) {
  excess_fields(25, 50, 75);
  // The first visit stores 100 and Up comes back to it, so the value on entry is now 100. Esc
  // drops the 50 typed over it and must not go back as far as the original 25.
  keys({ch('1'), ch('0'), ch('0'), kUp, ch('5'), ch('0'), kEsc});
  form.read();
  EXPECT_EQ(num("VOL_EXCS1"), 100);
}

TEST_F(FormTest, EscIgnoredWhenTheSwitchIsOff) {
  form.switches.escape_ends_read = false;
  excess_fields(25, 50, 75);
  // The ignored Esc also must not count as the field's first key: the 5 still clears 25, where
  // overwriting in place would give another number.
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
  // The field the cursor left last must lose the enhanced colour too, not just those left on the
  // way.
  for (int r = 9; r <= 11; ++r) EXPECT_EQ(screen.attr(r, 38), kUnselected);
  EXPECT_EQ(screen.text(9, 38, 3), " 75");
  form.read();  // nothing left to read: no key is waited for
  excess_fields(25, 50, 75);
  // Drops the three fields just registered, so the read after it returns at once; no keys are
  // queued here that it could consume.
  form.clear();
  form.read();
  EXPECT_EQ(screen.cursor_row(), 23);
}

// ---- The key rules alone, without a screen ----------------------------------

// Keys written as text: a character is typed, <Name> is a key, [...] a paste.
std::vector<Key> parse_keys(std::string_view s) {
  // These names are matched exactly, case included. The characters '<', '[' and ']' are markup in
  // this notation, so a row cannot type or paste them.
  static const std::pair<std::string_view, KeyCode> kNames[] = {
      {"Enter", KeyCode::enter},    {"Esc", KeyCode::escape},   {"Up", KeyCode::up},
      {"Down", KeyCode::down},      {"Left", KeyCode::left},    {"Right", KeyCode::right},
      {"Home", KeyCode::home},      {"End", KeyCode::end},      {"PgUp", KeyCode::page_up},
      {"PgDn", KeyCode::page_down}, {"BS", KeyCode::backspace}, {"Del", KeyCode::del},
      {"Tab", KeyCode::tab},        {"AltC", KeyCode::alt_c}};
  std::vector<Key> out;
  bool pasting = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') {
      // Without a closing '>' the name simply runs to the end of the text, as substr cuts an
      // oversized length short; the check below then reports it.
      const std::size_t close = s.find('>', i);
      const std::string_view name = s.substr(i + 1, close - i - 1);
      const auto* it = std::find_if(std::begin(kNames), std::end(kNames),
                                    [&](const auto& n) { return n.first == name; });
      if (close == std::string_view::npos || it == std::end(kNames)) {
        // Records the failure and returns the keys read so far. An ASSERT macro cannot be used
        // here, because it returns nothing and this function returns a vector.
        ADD_FAILURE() << "no key " << name;
        return out;
      }
      // A named key is left without the paste mark even between brackets; the mark goes on
      // characters alone.
      out.push_back(Key{it->second, 0});
      i = close;
    } else if (s[i] == '[' || s[i] == ']') {
      pasting = s[i] == '[';
    } else {
      const auto c = static_cast<std::uint8_t>(s[i]);
      out.push_back(pasting ? Key::pasted_character(c) : Key::character(c));
    }
  }
  return out;
}

// Gives exits a readable form, so a failing row prints "stay" or "next" instead of a bare number.
// The switch has no default, which lets a compiler warn when an exit is added without a name here.
const char* exit_name(FieldExit e) {
  switch (e) {
    case FieldExit::stay: return "stay";
    case FieldExit::next: return "next";
    case FieldExit::previous: return "previous";
    case FieldExit::end_read: return "end_read";
    case FieldExit::abandon: return "abandon";
  }
  return "?";
}

// Short makers that keep a table row to a line or two. A date is given as year, month and day in
// eight digits, such as "20240131".
Value C(const char* s) { return Value::character(s); }
Value N(double n) { return Value::numeric(n); }
Value L(bool b) { return Value::boolean(b); }
Value D(const char* s) { return Value::date(s); }

// The three flags say whether there is a field before this one, whether there is one after it, and
// whether Esc ends the read. Without the first, Up does nothing; without the second, Down does
// nothing, though Enter and filling the field still give next.
constexpr FieldPlace kMiddle{true, true, true}, kFirst{false, true, true}, kLast{true, false, true},
    kEscOff{true, true, false};

// Each row: a field opened on a value through a picture, the cursor where it
// opens (or at `pos`), then keys. Every key but the last must leave the
// cursor in the field; the row gives the text, position and edit mark after
// the last, and where that key sends the cursor.
TEST(FormKeys, Table) {
  // The edit mark records that a key altered or retyped something, not that the text differs:
  // typing E over an E sets it, while moves and refused keys leave it alone.
  struct Row {
    const char* why;
    Value value;
    const char* picture;
    int pos;  // -1: where the field opens
    FieldPlace place;
    const char* keys;
    const char* text;
    int end_pos;
    bool changed;
    FieldExit exit;
  };
  using enum FieldExit;
  // With "99-99" the literal hides the value's third character, so "12345" opens as "12-45".
  // Typing 789 fills positions 0, 1 and 3 and gives "78-95". Backspace from position 3 steps over
  // the literal, removes the 2 at position 1 and shifts the rest around the literal to "14-5 ". A
  // point typed first into 125.00 clears nothing and goes behind the existing point, so the 5
  // gives "125.50".
  const Row rows[] = {
      // Typing overwrites and moves on; the last position moves out.
      {"typing overwrites", C("ABCDE"), "XXXXX", -1, kMiddle, "z", "zBCDE", 1, true, stay},
      {"typing moves on", C("ABCDE"), "XXXXX", -1, kMiddle, "xyz", "xyzDE", 3, true, stay},
      {"typing into the last position", C("ABCDE"), "XXXXX", -1, kMiddle, "vwxyz", "vwxyz", 4, true,
       next},
      {"the last position of the last field", C("ABCDE"), "XXXXX", 4, kLast, "z", "ABCDz", 4, true,
       next},
      {"the same character still counts as typed", C("ABCDE"), "XXXXX", 4, kMiddle, "E", "ABCDE", 4,
       true, next},
      {"controls are refused", C("AB"), "XX", -1, kMiddle, "\t\x1b\x01", "AB", 0, false, stay},
      {"an empty picture takes anything", C("AB"), "", -1, kMiddle, "\x82",
       "\x82"
       "B",
       1, true, stay},
      {"\"!\" upper-cases", C("     "), "!!!!!", -1, kMiddle, "ab1c", "AB1C ", 4, true, stay},
      {"\"@!\" upper-cases all", C("abcdefgh"), "@!", -1, kMiddle, "xy", "XYCDEFGH", 2, true, stay},
      {"a literal of the picture is skipped", C("12345"), "99-99", -1, kMiddle, "789", "78-95", 4,
       true, stay},
      {"\"9\" refuses letters", C("12345"), "99999", -1, kMiddle, "4a2", "42345", 2, true, stay},
      {"\"9\" takes sign and point in a character field", C("      "), "999999", -1, kMiddle,
       "-1.5+", "-1.5+ ", 5, true, stay},
      {"\"9\" refuses a blank in a character field", C("12"), "99", -1, kMiddle, " x", "12", 0,
       false, stay},
      {"\"9\" in a mixed picture", C("     "), "X9999", -1, kMiddle, "ab1c2", "a12  ", 3, true,
       stay},
      {"a date takes digits only", D("20240131"), "", -1, kMiddle, "-+.1", "10240131", 1, true,
       stay},
      // Numbers: the first character the field takes clears it.
      {"numeric: the first character clears", N(125), "999", -1, kMiddle, "5", "5  ", 1, true,
       stay},
      {"numeric: filled, moves on", N(125), "999", -1, kMiddle, "175", "175", 2, true, next},
      {"numeric: a refused key is not the first", N(125), "999", -1, kMiddle, "a7", "7  ", 1, true,
       stay},
      {"numeric: a movement first, overwrite in place", N(125), "999", -1, kMiddle, "<Right>7",
       "175", 2, true, stay},
      {"numeric: End first, no clear", N(5), "999", -1, kMiddle, "<End>7", "  7", 2, true, next},
      {"numeric: sign", N(125), "999", -1, kMiddle, "-5", "-5 ", 2, true, stay},
      {"numeric: a blank is taken", N(125), "999", -1, kMiddle, "<Right> ", "1 5", 2, true, stay},
      {"numeric: the point puts the whole part before it", N(0), "999.99", -1, kMiddle, "12.5",
       " 12.5 ", 5, true, stay},
      {"numeric: the point as the first key, no clear", N(125), "999.99", -1, kMiddle, ".5",
       "125.50", 5, true, stay},
      {"numeric: without a picture, ten wide", N(7), "", -1, kMiddle, "42", "42        ", 2, true,
       stay},
      {"numeric: Enter alone changes nothing", N(125), "999", -1, kMiddle, "<Enter>", "125", 0,
       false, next},
      // Yes/no and logical fields: one position.
      {"\"Y\" takes y", L(false), "Y", -1, kMiddle, "y", "Y", 0, true, next},
      {"\"Y\" takes N", L(true), "Y", -1, kMiddle, "N", "N", 0, true, next},
      {"\"Y\" refuses T, x, 1", L(false), "Y", -1, kMiddle, "tx1", "N", 0, false, stay},
      {"a logical without \"Y\" takes t", L(false), "", -1, kMiddle, "t", "T", 0, true, next},
      // Keys that leave the field.
      {"Enter", C("ABC"), "XXX", -1, kMiddle, "<Enter>", "ABC", 0, false, next},
      {"Enter on the last field", C("ABC"), "XXX", -1, kLast, "a<Enter>", "aBC", 1, true, next},
      {"Up", C("ABC"), "XXX", -1, kMiddle, "<Up>", "ABC", 0, false, previous},
      {"Down", C("ABC"), "XXX", -1, kMiddle, "<Down>", "ABC", 0, false, next},
      {"Up on the first field: nothing, not the first key", N(125), "999", -1, kFirst, "<Up>7",
       "7  ", 1, true, stay},
      {"Down on the last field: nothing, not the first key", N(125), "999", -1, kLast, "<Down>7",
       "7  ", 1, true, stay},
      {"PgUp", N(125), "999", -1, kMiddle, "5<PgUp>", "5  ", 1, true, end_read},
      {"PgDn", C("ABC"), "XXX", -1, kFirst, "<PgDn>", "ABC", 0, false, end_read},
      {"Esc", C("ABC"), "XXX", -1, kMiddle, "xy<Esc>", "xyC", 2, true, abandon},
      {"Esc with the switch off: nothing, not the first key", N(125), "999", -1, kEscOff, "<Esc>5",
       "5  ", 1, true, stay},
      {"Tab and Alt-C do nothing", N(125), "999", -1, kMiddle, "<Tab><AltC>5", "5  ", 1, true,
       stay},
      // Moving and deleting inside the field.
      {"Right", C("ABCDE"), "XXXXX", -1, kMiddle, "<Right><Right>z", "ABzDE", 3, true, stay},
      {"Left", C("ABCDE"), "XXXXX", -1, kMiddle, "<Right><Left>z", "zBCDE", 1, true, stay},
      {"Left stops at the first position", C("ABCDE"), "XXXXX", -1, kMiddle, "<Left>", "ABCDE", 0,
       false, stay},
      {"Right stops at the last position", C("ABCDE"), "XXXXX", -1, kMiddle,
       "<Right><Right><Right><Right><Right>", "ABCDE", 4, false, stay},
      {"Left and Right skip a literal", C("12345"), "99-99", 1, kMiddle, "<Right>", "12-45", 3,
       false, stay},
      {"Home", C("ABCDE"), "XXXXX", 3, kMiddle, "<Home>", "ABCDE", 0, false, stay},
      {"End: after the last non-blank", C("ABC  "), "XXXXX", -1, kMiddle, "<End>", "ABC  ", 3,
       false, stay},
      {"End on a full field: the last position", C("ABCDE"), "XXXXX", -1, kMiddle, "<End>", "ABCDE",
       4, false, stay},
      {"End on a blank field: the first position", C("     "), "XXXXX", 2, kMiddle, "<End>",
       "     ", 0, false, stay},
      {"Backspace deletes left and shifts", C("ABCDE"), "XXXXX", 2, kMiddle, "<BS>", "ACDE ", 1,
       true, stay},
      {"Backspace at the first position", C("ABCDE"), "XXXXX", -1, kMiddle, "<BS>", "ABCDE", 0,
       false, stay},
      {"Backspace over a literal", C("12345"), "99-99", 3, kMiddle, "<BS>", "14-5 ", 1, true, stay},
      {"Del deletes at the cursor and shifts", C("ABCDE"), "XXXXX", 1, kMiddle, "<Del>", "ACDE ", 1,
       true, stay},
      {"Del on the last position", C("ABCDE"), "XXXXX", 4, kMiddle, "<Del>", "ABCD ", 4, true,
       stay},
      // A paste goes through the picture and never leaves the field.
      {"a paste fills the field and stays", C("   "), "XXX", -1, kLast, "[abc]", "abc", 2, true,
       stay},
      {"a full field drops the rest of a paste", C("   "), "XXX", -1, kMiddle, "[abcdef]", "abc", 2,
       true, stay},
      {"and any later paste", C("   "), "XXX", -1, kMiddle, "[abc][uvw]", "abc", 2, true, stay},
      {"a typed key after a full paste types", C("   "), "XXX", -1, kMiddle, "[abcd]z", "abz", 2,
       true, next},
      {"Enter after a paste", C("   "), "XXX", -1, kMiddle, "[abcd]<Enter>", "abc", 2, true, next},
      {"a paste goes where the cursor is", C("   "), "XXX", -1, kMiddle, "[abc]<Left>[xy]", "axy",
       2, true, stay},
      {"refused pasted characters are dropped, the paste goes on", C("     "), "!!!!!", -1, kMiddle,
       "[a\r\nb\x01"
       "c\td]",
       "ABCD ", 4, true, stay},
      {"a pasted numeric field: cleared once, the rest dropped", N(125), "999", -1, kMiddle,
       "[x7525]", "752", 2, true, stay},
      {"a pasted \"Y\" field keeps the first Y or N", L(true), "Y", -1, kMiddle, "[xnY]", "N", 0,
       true, stay},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    FieldEditor ed = FieldEditor::open(r.value, r.picture);
    // Sets the position directly and not through a movement key, so it is not one of the row's
    // keys.
    if (r.pos >= 0) ed.pos = r.pos;
    const std::vector<Key> ks = parse_keys(r.keys);
    FieldExit exit = stay;
    for (std::size_t n = 0; n < ks.size(); ++n) {
      // Stops at the first key that comes after the cursor has left. Feeding it on would overwrite
      // the earlier exit and could hide that the field was left too soon.
      if (exit != stay) {
        ADD_FAILURE() << "key " << n << " came after the cursor left (" << exit_name(exit) << ")";
        break;
      }
      FieldStep step = edit_key(ed, ks[n], r.place);
      // Each step hands back the editor's new state, which has to replace the old one before the
      // next key; the edit mark and whether a number is still to be cleared depend on the keys
      // already handled.
      ed = std::move(step.editor);
      exit = step.exit;
    }
    EXPECT_EQ(ed.text, r.text);
    // A key that leaves the field does not move the position past its end: after "vwxyz" fills
    // five positions the result is 4, not 5.
    EXPECT_EQ(ed.pos, r.end_pos);
    EXPECT_EQ(ed.changed, r.changed);
    EXPECT_STREQ(exit_name(exit), exit_name(r.exit));
  }
}

}  // namespace
}  // namespace zep
