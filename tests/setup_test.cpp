// Runs the setup program on scripted keys over small tables in a temporary
// directory, checks the screen at each key wait and then the stored tables.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/headless.h"
#include "platform/ntx.h"
#include "platform/program.h"
#include "platform/table.h"
#include "setup/zepsetup.h"
#include "tests/support/files.h"
#include "tests/support/frames.h"
#include "tests/support/ntx_check.h"
#include "tests/support/table_holder.h"

namespace zep {
namespace {

namespace fs = std::filesystem;

// Some of these tests fork a child that runs the program after the parent
// has run it. The engine's background closes would leave the parent with
// threads at the fork, and under ThreadSanitizer a child of a process with
// threads may not start threads of its own. So these tests run the engine
// on one thread; its threaded paths have tests of their own.
[[maybe_unused]] const bool kOneThread = ::setenv("ZEP_THREADS", "1", 1) == 0;

using test::read_file;
using test::source_line;

constexpr std::uint8_t kStandard = 0x1F;  // W+/B+
constexpr std::uint8_t kEnhanced = 0x78;  // n+/w+: the background never brightens

const std::vector<FieldSpec> kCtrlFields = {
    {"CVCOY", 'C', 4, 0},    {"CVNAME", 'C', 24, 0},  {"ACTIVE", 'L', 1, 0},
    {"NEXTDATE", 'D', 8, 0}, {"AGRICULT", 'L', 1, 0}, {"SELECTED", 'L', 1, 0},
    {"STARATE", 'C', 5, 0},
};

struct Insurer {
  const char* coy;
  const char* name;
  bool active;
  const char* nextdate = "        ";
  bool selected = false;
  const char* starate = "     ";
};

// Physical order differs from company-number order, and inactive insurers
// lie at both ends of the index order:
//   index order  0100 rec 2 (off), 0200 rec 3, 0300 rec 1, 0400 rec 5 (off),
//                0500 rec 4, 0600 rec 6 (off)
const std::vector<Insurer> kInsurers = {
    {"0300", "Corvid Mutual", true},
    {"0100", "Abbotsgate Cover", false},
    {"0200", "ABC Motor Pool", true, "        ", true, "b2"},
    {"0500", "Abney Lines", true},
    {"0400", "Dunmore Cover", false},
    {"0600", "Elverfold Risk", false},
};

std::string pad(std::string s, std::size_t width) {
  s.resize(width, ' ');
  return s;
}

std::string repeat(const char* s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The screen as a key was about to be read.
struct Frame {
  Grid grid{};
  int bells = 0;
  int cursor_row = 0, cursor_col = 0;

  std::string text(int row, int col, int count) const {
    return test::grid_text(grid, row, col, count);
  }
  std::uint8_t attr(int row, int col) const { return test::grid_attr(grid, row, col); }
  std::string name() const { return rtrim(text(8, 41, 24)); }
};

// A key script: text (each character one key) or a special key.
struct Press {
  Press(const char* t) : text(t) {}
  Press(KeyCode c) : code(c) {}
  // Text that arrives as a bracketed paste.
  static Press paste(const char* t) {
    Press p(t);
    p.pasted = true;
    return p;
  }
  std::string text;
  KeyCode code = KeyCode::none;
  bool pasted = false;
};
constexpr KeyCode kEnter = KeyCode::enter;
constexpr KeyCode kEsc = KeyCode::escape;

struct Outcome {
  int status = -1;
  std::vector<Frame> frames;  // one per key read
  Grid shown{};               // the last grid presented
  int bells = 0;
  std::string errors;  // standard error
};

class SetupTest : public test::ScratchTest {
 protected:
  void write_ctrl(const std::vector<Insurer>& insurers) {
    std::vector<NewRecord> records;
    for (const Insurer& i : insurers)
      records.push_back({{Value::character(pad(i.coy, 4)), Value::character(pad(i.name, 24)),
                          Value::boolean(i.active), Value::date(i.nextdate), Value::boolean(false),
                          Value::boolean(i.selected), Value::character(pad(i.starate, 5))}});
    create_table(dir_, "ZEPCTRL", kCtrlFields, records);
    index("ZEPCTRL", "cvcoy", "ZEPCTRL");
    index("ZEPCTRL", "cvname", "ZEPALPHA");
  }

  void write_levels(const std::vector<double>& levels) {
    std::vector<NewRecord> records;
    for (double l : levels) records.push_back({{Value::numeric(l)}});
    create_table(dir_, "VOLEXCES", {{"VOL_XS", 'N', 3, 0}}, records);
  }

  void index(const char* table_name, const char* key, const char* index_name) {
    Variables vars;
    Table table(vars, dir_);
    table.use(table_name);
    table.index_on(key, index_name);
  }

  // A field of every record, in physical order.
  std::vector<Value> column(const char* table_name, const char* field) {
    Variables vars;
    Table table(vars, dir_);
    table.use(table_name);
    std::vector<Value> values;
    for (table.go_top(); !table.eof(); table.skip()) values.push_back(table.get(field));
    return values;
  }

  // `on_poll` runs at each look at the keyboard while the program works.
  Outcome run(const std::vector<Press>& keys, Date today = {2026, 6, 15},
              const std::function<void(HeadlessBackend&, Session&)>& on_poll = {}) {
    HeadlessBackend backend;
    for (const Press& p : keys) {
      if (p.pasted) backend.paste(p.text);
      else if (p.code == KeyCode::none) backend.type(p.text);
      else backend.push(p.code);
    }
    Outcome out;
    Session* session = nullptr;
    if (on_poll)
      backend.on_poll = [&] {
        if (session) on_poll(backend, *session);
      };
    backend.on_key_wait = [&](const Grid& grid) {
      Frame f;
      f.grid = grid;
      f.bells = backend.bells();
      if (session) {
        f.cursor_row = session->screen.cursor_row();
        f.cursor_col = session->screen.cursor_col();
      }
      out.frames.push_back(f);
      if (at_wait_) at_wait_(out.frames.size() - 1);
      if (at_frame_) at_frame_(out.frames.back());
    };
    reset_trace();
    testing::internal::CaptureStderr();
    out.status = run_program(
        "ZEPSETUP",
        [&](Session& s) {
          session = &s;
          ZEPSETUP(s);
        },
        backend, dir_, [today] { return today; });
    out.errors = testing::internal::GetCapturedStderr();
    out.shown = backend.shown();
    out.bells = backend.bells();
    EXPECT_FALSE(backend.keys_left()) << "the program ended before its script";
    return out;
  }

  // Called at each key wait with the frame's number: what the files hold
  // while the program waits there.
  std::function<void(std::size_t)> at_wait_;
  // The same with the frame itself.
  std::function<void(const Frame&)> at_frame_;
};

TEST_F(SetupTest, PanelShowsFirstActiveInsurerThroughItsPictures) {
  write_ctrl(kInsurers);
  write_levels({25, 50, 75});
  Outcome out = run({"X"});
  ASSERT_EQ(out.frames.size(), 1u);
  const Frame& f = out.frames[0];
  // Record 2 comes first in company order but is inactive.
  EXPECT_EQ(f.text(7, 41, 4), "0200");
  EXPECT_EQ(f.text(8, 41, 24), pad("ABC Motor Pool", 24));
  EXPECT_EQ(f.text(11, 41, 1), "Y");
  EXPECT_EQ(f.text(12, 41, 5), "B2   ");  // stored "b2", shown upper case
  EXPECT_EQ(f.text(10, 41, 1), "N");

  const char* labels[] = {
      "Company no.                  :", "Company name                 :",
      "Rate Change This Month (Y/N) :", "Agricultrual policy    (Y/N) :",
      "Selected company       (Y/N) :", "Rating                       :",
  };
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f.text(7 + i, 10, 30), labels[i]);
  EXPECT_EQ(f.text(6, 8, 1), "╔");
  EXPECT_EQ(f.text(15, 75, 1), "╝");
  EXPECT_EQ(f.text(13, 8, 68), "║" + repeat("─", 66) + "║");
  EXPECT_EQ(f.attr(7, 76), 0x08);  // shadow
  EXPECT_EQ(f.attr(16, 10), 0x08);
  EXPECT_EQ(f.attr(7, 41), kStandard);
  EXPECT_EQ(f.text(14, 11, 52), "Alter Excess  Edit   Find   Next   Previous   X-Exit");
  // The first menu starts on Next.
  EXPECT_EQ(f.attr(14, 39), kEnhanced);
  EXPECT_EQ(f.attr(14, 11), kStandard);
  EXPECT_EQ(out.status, 0);
}

TEST_F(SetupTest, NextWalksActiveInsurersAndRingsAtTheLast) {
  write_ctrl(kInsurers);
  write_levels({25, 50, 75});
  // Enter at once chooses Next; the menu keeps starting there.
  Outcome out = run({kEnter, kEnter, kEnter, kEnter, "X"});
  ASSERT_EQ(out.frames.size(), 5u);
  const char* expected[] = {"ABC Motor Pool", "Corvid Mutual", "Abney Lines", "Abney Lines",
                            "Abney Lines"};
  const int bells[] = {0, 0, 0, 1, 2};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out.frames[i].name(), expected[i]);
    EXPECT_EQ(out.frames[i].bells, bells[i]);
  }
  EXPECT_EQ(out.status, 0);
}

TEST_F(SetupTest, PreviousRingsOnTheFirstActiveBehindAnInactiveFirstRecord) {
  write_ctrl(kInsurers);
  write_levels({25, 50, 75});
  Outcome out = run({"P", "N", "P", "P", "X"});
  ASSERT_EQ(out.frames.size(), 5u);
  const char* expected[] = {"ABC Motor Pool", "ABC Motor Pool", "Corvid Mutual", "ABC Motor Pool",
                            "ABC Motor Pool"};
  const int bells[] = {0, 1, 1, 1, 2};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out.frames[i].name(), expected[i]);
    EXPECT_EQ(out.frames[i].bells, bells[i]);
  }
}

TEST_F(SetupTest, FindMovesOnlyToAnActiveFirstMatch) {
  struct Case {
    const char* typed;
    const char* shown;
    int bells;
  };
  // Searched from Corvid Mutual, in company-number order.
  const Case cases[] = {
      {"AB", "ABC Motor Pool", 0},  // "Ab..." names do not begin with AB
      {"Abney", "Abney Lines", 0},
      {"Ab", "Corvid Mutual", 1},       // first match Abbotsgate is inactive
      {"Dunmore", "Corvid Mutual", 1},  // only on an inactive insurer
      {"Zebedee", "Corvid Mutual", 1},  // no match
      {" Abney", "Abney Lines", 0},     // leading blanks are trimmed
  };
  write_levels({25, 50, 75});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    write_ctrl(kInsurers);
    Outcome out = run({"N", "F", c.typed, kEnter, "X"});
    ASSERT_GE(out.frames.size(), 2u);
    EXPECT_EQ(out.frames.back().name(), c.shown);
    EXPECT_EQ(out.frames.back().bells, c.bells);
  }
}

// A name pasted into the find box fills the box and nothing else: the rest of
// the paste is not taken as menu keys, so no editor runs and the control
// table is left byte for byte as it was.
TEST_F(SetupTest, PasteIntoTheFindBoxStaysThere) {
  std::vector<Insurer> insurers = kInsurers;
  insurers.push_back({"0700", "EASTERN COUNTIES FARMERS", true});
  write_ctrl(insurers);
  write_levels({25, 50, 75});
  const std::string ctrl = read_file(dir_ / "ZEPCTRL.DBF");
  const std::string levels = read_file(dir_ / "VOLEXCES.DBF");
  Outcome out = run({"F", Press::paste("EASTERN COUNTIES FARMERS ENTERPRISES"), kEnter, "X"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(read_file(dir_ / "ZEPCTRL.DBF"), ctrl);
  EXPECT_EQ(read_file(dir_ / "VOLEXCES.DBF"), levels);
  // Menu, the find box for each pasted character and the Enter, the menu.
  ASSERT_EQ(out.frames.size(), 2u + 36u + 1u);
  for (std::size_t i = 1; i < out.frames.size() - 1; ++i) {
    EXPECT_EQ(out.frames[i].cursor_row, 9);  // every key went to the find box
    EXPECT_EQ(out.frames[i].text(9, 10, 29), "Enter company name to find : ");
  }
  EXPECT_EQ(out.frames[26].text(9, 40, 24), "EASTERN COUNTIES FARMERS");
  EXPECT_EQ(out.frames.back().name(), "EASTERN COUNTIES FARMERS");  // Enter found it
}

// Alt-C while Next walks over an inactive insurer: the pause names the walk's
// statement; Y carries on, and the keys typed around the Alt-C are kept, in
// order, for the menu; another key ends the program with the table as it was.
TEST_F(SetupTest, AltCInAWalkOverInactiveInsurers) {
  const int walk_line = source_line("setup/zepsetup.cpp",
                                    "while (!is_active(session) && !table.eof()) table.skip();");
  ASSERT_NE(walk_line, 0);
  const std::string paused = "proc ZEPSETUP line " + std::to_string(walk_line) + ", paused...";
  for (const bool carry_on : {true, false}) {
    SCOPED_TRACE(carry_on);
    write_ctrl(kInsurers);
    write_levels({25, 50, 75});
    const std::string ctrl = read_file(dir_ / "ZEPCTRL.DBF");
    const std::string ctrl_index = read_file(dir_ / "ZEPCTRL.NTX");
    bool typed = false;
    // Two Next: to Corvid Mutual (record 1), then over Dunmore Cover
    // (record 5, inactive) to Abney Lines.
    Outcome out = run({"N", "N"}, {2026, 6, 15}, [&](HeadlessBackend& backend, Session& s) {
      if (typed || s.table.recno() != 5) return;
      typed = true;
      backend.poll_takes_all = true;  // a terminal's poll takes every key
      backend.type("q");              // no menu item: ignored at the menu
      backend.push(KeyCode::alt_c);
      backend.type(carry_on ? "y" : "n");
      if (carry_on) backend.type("PX");  // Previous, then X-Exit
    });
    ASSERT_TRUE(typed);
    ASSERT_EQ(out.frames.size(), 3u);  // the two menus, then the pause
    EXPECT_EQ(out.frames[2].text(0, 0, 80),
              paused + std::string(61 - paused.size(), ' ') + "  Continue? " + std::string(7, ' '));
    if (carry_on) {
      EXPECT_EQ(out.status, 0);
      EXPECT_EQ(out.errors, "");
      // Previous walked back over Dunmore Cover to Corvid Mutual; X ended it.
      EXPECT_EQ(rtrim(test::grid_text(out.shown, 8, 41, 24)), "Corvid Mutual");
      EXPECT_EQ(test::grid_text(out.shown, 0, 0, 80), std::string(80, ' '));
      EXPECT_EQ(out.bells, 0);
    } else {
      EXPECT_EQ(out.status, 1);
      EXPECT_EQ(out.errors,
                "zepsetup: " + paused + ": ended by a key other than Y or T at \"Continue?\"\n");
      EXPECT_EQ(read_file(dir_ / "ZEPCTRL.NTX"), ctrl_index);  // no exit rebuild
    }
    EXPECT_EQ(read_file(dir_ / "ZEPCTRL.DBF"), ctrl);
  }
}

TEST_F(SetupTest, FindBoxLeavesThePanelColonVisibleAndEscSearchesNothing) {
  write_ctrl(kInsurers);
  write_levels({25, 50, 75});
  Outcome out = run({"F", "Abney", kEsc, "X"});
  ASSERT_EQ(out.frames.size(), 8u);
  const Frame& box = out.frames[1];  // waiting for the first letter of the name
  EXPECT_EQ(box.text(9, 10, 30), "Enter company name to find : :");
  EXPECT_EQ(box.text(8, 9, 1), "┌");
  EXPECT_EQ(box.text(10, 68, 1), "┘");
  EXPECT_EQ(box.text(9, 40, 24), std::string(24, ' '));
  EXPECT_EQ(out.frames[6].text(9, 40, 5), "Abney");
  const Frame& after = out.frames.back();
  EXPECT_EQ(after.name(), "ABC Motor Pool");
  EXPECT_EQ(after.bells, 0);
  // The panel is drawn afresh over the find box.
  EXPECT_EQ(after.text(9, 10, 30), "Rate Change This Month (Y/N) :");
}

TEST_F(SetupTest, EscAtTheMenuRedrawsAndStartsOnAlterExcess) {
  write_ctrl(kInsurers);
  write_levels({25, 50, 75});
  Outcome out = run({kEsc, "X"});
  ASSERT_EQ(out.frames.size(), 2u);
  EXPECT_EQ(out.frames[1].attr(14, 11), kEnhanced);
  EXPECT_EQ(out.frames[1].attr(14, 39), kStandard);
  EXPECT_EQ(out.frames[1].name(), "ABC Motor Pool");
  EXPECT_EQ(out.status, 0);
}

TEST_F(SetupTest, SettingsEditStoresUpperCaseRatingAndShowsItOnThePanel) {
  write_ctrl(kInsurers);
  write_levels({25, 50, 75});
  Outcome out = run({"N", "E", "N", "x9z", kEnter, "X"});
  ASSERT_EQ(out.frames.size(), 8u);
  // While editing, the menu line is plain text.
  EXPECT_EQ(out.frames[2].attr(14, 25), kStandard);
  EXPECT_EQ(out.frames[2].cursor_row, 11);
  EXPECT_EQ(out.frames[3].cursor_row, 12);
  const Frame& after = out.frames.back();
  EXPECT_EQ(after.name(), "Corvid Mutual");
  EXPECT_EQ(after.text(11, 41, 1), "N");
  EXPECT_EQ(after.text(12, 41, 5), "X9Z  ");
  EXPECT_EQ(column("ZEPCTRL", "STARATE")[0].text, "X9Z  ");
  EXPECT_FALSE(column("ZEPCTRL", "SELECTED")[0].logical);
}

TEST_F(SetupTest, SettingsEditEscOutcomes) {
  struct Case {
    const char* what;
    std::vector<Press> keys;  // after "E", on ABC Motor Pool (Y, "b2")
    bool selected;
    const char* starate;
  };
  const Case cases[] = {
      {"Esc at once rewrites the record's own values", {kEsc}, true, "b2   "},
      {"Esc in the second field keeps the first", {"N", "qq", kEsc}, false, "b2   "},
      {"Esc in the second field, first unchanged", {kEnter, "qq", kEsc}, true, "b2   "},
      {"both accepted", {"N", "qq", kEnter}, false, "QQ   "},
  };
  write_levels({25, 50, 75});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_ctrl(kInsurers);
    std::vector<Press> keys = {"E"};
    keys.insert(keys.end(), c.keys.begin(), c.keys.end());
    keys.push_back("X");
    Outcome out = run(keys);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(column("ZEPCTRL", "SELECTED")[2].logical, c.selected);
    EXPECT_EQ(column("ZEPCTRL", "STARATE")[2].text, c.starate);
    // The menu comes back on Edit.
    EXPECT_EQ(out.frames.back().attr(14, 25), kEnhanced);
  }
}

TEST_F(SetupTest, ExcessLevelsValidateAndAreWrittenHoweverTheFormEnds) {
  struct Case {
    const char* what;
    std::vector<Press> keys;  // after "A"
    double level1, level2, level3;
    int refused_row = 0;  // the field a refused value keeps the cursor in
  };
  // Each level has its own condition, so each is tried with the values
  // that break one part of the rule: 200 (< 200), 30 and 5 (% 25).
  const Case cases[] = {
      {"unchanged values go back", {kEnter, kEnter, kEnter}, 25, 50, 75},
      {"175 and 0 accepted", {"175", "0", kEnter, kEnter}, 175, 0, 75},
      {"200 refused", {"200", kEsc}, 25, 50, 75, 9},
      {"30 refused", {"30", kEnter, kEsc}, 25, 50, 75, 9},
      {"5 refused", {"5", kEnter, kEsc}, 25, 50, 75, 9},
      {"level 2: 200 refused", {kEnter, "200", kEsc}, 25, 50, 75, 10},
      {"level 2: 30 refused", {kEnter, "30", kEnter, kEsc}, 25, 50, 75, 10},
      {"level 2: 5 refused", {kEnter, "5", kEnter, kEsc}, 25, 50, 75, 10},
      {"level 2: 175 accepted", {kEnter, "175", kEnter}, 25, 175, 75},
      {"level 3: 200 refused", {kEnter, kEnter, "200", kEsc}, 25, 50, 75, 11},
      {"level 3: 30 refused", {kEnter, kEnter, "30", kEnter, kEsc}, 25, 50, 75, 11},
      {"level 3: 5 refused", {kEnter, kEnter, "5", kEnter, kEsc}, 25, 50, 75, 11},
      {"level 3: 0 accepted", {kEnter, kEnter, "0", kEnter}, 25, 50, 0},
      {"Esc in the second field after changing the first", {"100", "75", kEsc}, 100, 50, 75},
      {"Esc in the third field keeps the first two", {"100", "025", "1", kEsc}, 100, 25, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_ctrl(kInsurers);
    write_levels({25, 50, 75});
    std::vector<Press> keys = {"A"};
    keys.insert(keys.end(), c.keys.begin(), c.keys.end());
    keys.push_back("X");
    Outcome out = run(keys);
    EXPECT_EQ(out.status, 0);
    std::vector<Value> levels = column("VOLEXCES", "VOL_XS");
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0].number, c.level1);
    EXPECT_EQ(levels[1].number, c.level2);
    EXPECT_EQ(levels[2].number, c.level3);
    // A refused value keeps the cursor in its field: the Esc that abandons
    // it is read there.
    if (c.refused_row != 0) {
      ASSERT_GE(out.frames.size(), 2u);
      EXPECT_EQ(out.frames[out.frames.size() - 2].cursor_row, c.refused_row);
    }
  }
}

// Alter Excess for an ordinary user in a directory that will not take a new
// VOLEXCES.NTX (the tables themselves writable): the refusal comes before
// the form, so nothing is typed in vain, and a removal refused after the
// form (the directory changed meanwhile) keeps the typed levels until it
// succeeds or the user answers N.
TEST_F(SetupTest, ExcessAsksRetryWhenTheDirectoryRefusesItsIndex) {
  struct Case {
    const char* what;
    bool refused_at_start;
    bool refused_after_form;  // from the wait in the third level on
    int mended_at_prompt;     // the Retry? prompt (1, 2...) that finds it writable; 0 never
    std::vector<Press> keys;  // after "A"
    int status;
    std::vector<double> stored;
    const char* failing;  // the statement reported
  };
  const char* const kCheck = "table.check_index_replaceable(";
  const char* const kErase = "table.erase_index(";
  const Case cases[] = {
      {"refused before the form, N ends", true, false, 0, {"n"}, 1, {25, 50, 75}, kCheck},
      {"Y looks again, and again once mended",
       true,
       false,
       2,
       {"y", "y", "100", kEnter, kEnter, "X"},
       0,
       {100, 50, 75},
       kCheck},
      {"refused after the form, Y once mended stores what was typed",
       false,
       true,
       1,
       {"100", "0", kEnter, kEnter, "y", "X"},
       0,
       {100, 0, 75},
       kErase},
      {"refused after the form, N stores nothing",
       false,
       true,
       0,
       {"100", "0", kEnter, kEnter, "n"},
       1,
       {25, 50, 75},
       kErase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_ctrl(kInsurers);
    write_levels({25, 50, 75});
    const std::string old_index = read_file(dir_ / "VOLEXCES.NTX");
    test::give_to_ordinary_user(dir_);
    ASSERT_EQ(::chmod(dir_.c_str(), c.refused_at_start ? 0555 : 0755), 0);
    const int line = source_line("setup/excess.cpp", c.failing);
    const std::string report =
        "Proc EDITEXCS line " + std::to_string(line) + ", open error VOLEXCES.NTX (13)";

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!test::become_ordinary_user()) ::_exit(3);
      int prompts = 0;
      bool form_before_prompt = false;
      at_frame_ = [&](const Frame& f) {
        if (f.text(0, 65, 12) == "Retry? (Y/N)") {
          if (++prompts == 1) {
            EXPECT_EQ(rtrim(f.text(0, 0, 65)), report);
            form_before_prompt = f.text(9, 28, 9) == "Level 1 :";
          }
          if (prompts == c.mended_at_prompt) ::chmod(dir_.c_str(), 0755);
        } else if (c.refused_after_form && f.cursor_row == 11) {
          ::chmod(dir_.c_str(), 0555);
        }
      };
      std::vector<Press> keys = {"A"};
      keys.insert(keys.end(), c.keys.begin(), c.keys.end());
      Outcome out = run(keys);
      EXPECT_EQ(out.status, c.status);
      EXPECT_EQ(prompts, c.mended_at_prompt == 0 ? 1 : c.mended_at_prompt);
      // Asked before the form, or after it with the form still shown.
      EXPECT_EQ(form_before_prompt, c.refused_after_form);
      if (c.status == 1) {
        // The check says where it looked; the removal's own errno says enough.
        const std::string cause =
            c.failing == kCheck
                ? "it could not be removed and made again in " + dir_.string() + ": "
                : "";
        EXPECT_EQ(out.errors, "zepsetup: " + report + ": " + cause + "Permission denied\n");
      }
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    std::vector<Value> levels = column("VOLEXCES", "VOL_XS");
    ASSERT_EQ(levels.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(levels[i].number, c.stored[i]) << "level " << i + 1;
    if (c.status == 1 && c.refused_at_start) {
      EXPECT_EQ(read_file(dir_ / "VOLEXCES.NTX"), old_index);
    }
    if (c.status == 0) {
      std::vector<test::NtxEntry> keys;
      for (std::size_t i = 0; i < 3; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "%03.0f", c.stored[i]);
        keys.emplace_back(key, static_cast<std::uint32_t>(i + 1));
      }
      EXPECT_TRUE(test::index_lists(dir_ / "VOLEXCES.NTX", keys));
    }
  }
}

// VOLEXCES.NTX as a link: to a file that is no index (here a table), both
// Alter Excess (before its form) and X-Exit refuse it with the open-error
// report (17) and Retry?, and write nothing; to a sound index in another
// directory, the link stays and the index it leads to is rebuilt.
TEST_F(SetupTest, ExcessIndexLinkedToAnotherFileIsRefused) {
  struct Case {
    const char* what;
    std::vector<Press> keys;
    const char* file;
    const char* statement;
  };
  const Case cases[] = {
      {"Alter Excess", {"A", "n"}, "setup/excess.cpp", "table.check_index_replaceable("},
      {"X-Exit", {"X", "n"}, "setup/zepsetup.cpp", "table.index_on(\"vol_xs\", \"VOLEXCES\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_ctrl(kInsurers);
    write_levels({25, 50, 75});
    fs::remove(dir_ / "VOLEXCES.NTX");
    create_table(dir_, "HELP", {{"HELPFIELD", 'C', 10, 0}}, {{{Value::character("help")}}});
    fs::create_symlink("HELP.DBF", dir_ / "VOLEXCES.NTX");
    const std::string help = read_file(dir_ / "HELP.DBF");
    const std::string levels = read_file(dir_ / "VOLEXCES.DBF");
    const std::string report = (c.file == std::string("setup/excess.cpp") ? "Proc EDITEXCS line "
                                                                          : "Proc ZEPSETUP line ") +
                               std::to_string(source_line(c.file, c.statement)) +
                               ", open error VOLEXCES.NTX (17)";
    int prompts = 0;
    at_frame_ = [&](const Frame& f) {
      if (f.text(0, 65, 12) != "Retry? (Y/N)") return;
      ++prompts;
      EXPECT_EQ(rtrim(f.text(0, 0, 65)), report);
    };
    Outcome out = run(c.keys);
    at_frame_ = {};
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(out.errors, "zepsetup: " + report +
                              ": VOLEXCES.NTX is a link to HELP.DBF, which is not an index file\n");
    EXPECT_EQ(read_file(dir_ / "HELP.DBF"), help);
    EXPECT_EQ(read_file(dir_ / "VOLEXCES.DBF"), levels);
    EXPECT_EQ(fs::read_symlink(dir_ / "VOLEXCES.NTX"), "HELP.DBF");
  }

  SCOPED_TRACE("a link to a sound index elsewhere");
  write_ctrl(kInsurers);
  write_levels({25, 50, 75});
  fs::remove(dir_ / "VOLEXCES.NTX");
  index("VOLEXCES", "vol_xs", "VOLEXCES");
  fs::create_directory(dir_ / "other");
  fs::rename(dir_ / "VOLEXCES.NTX", dir_ / "other" / "LEVELS.NTX");
  fs::create_symlink("other/LEVELS.NTX", dir_ / "VOLEXCES.NTX");
  Outcome out = run({"A", "100", kEnter, kEnter, "X"});
  EXPECT_EQ(out.status, 0) << out.errors;
  EXPECT_EQ(fs::read_symlink(dir_ / "VOLEXCES.NTX"), "other/LEVELS.NTX");
  EXPECT_TRUE(
      test::index_lists(dir_ / "other" / "LEVELS.NTX", {{"100", 1}, {"050", 2}, {"075", 3}}));
  EXPECT_EQ(test::names_in(dir_ / "other"), std::vector<std::string>{"LEVELS.NTX"});
}

TEST_F(SetupTest, ExcessScreenThenSameInsurerInPhysicalOrder) {
  write_ctrl(kInsurers);
  write_levels({25, 50, 75});
  Outcome out = run({"A", kEsc, "N", "N", "P", "P", "P", "X"});
  ASSERT_EQ(out.frames.size(), 8u);
  const Frame& editor = out.frames[1];
  EXPECT_EQ(editor.text(7, 20, 23), "Voluntary Excess Levels");
  EXPECT_EQ(editor.text(8, 9, 1), "─");
  EXPECT_EQ(editor.text(8, 74, 1), "─");
  EXPECT_EQ(editor.text(9, 28, 13), "Level 1 :  25");
  EXPECT_EQ(editor.text(10, 28, 13), "Level 2 :  50");
  EXPECT_EQ(editor.text(11, 28, 13), "Level 3 :  75");
  EXPECT_EQ(editor.text(14, 11, 12), "Alter Excess");
  EXPECT_EQ(editor.attr(14, 11), kStandard);
  EXPECT_EQ(editor.attr(7, 76), 0x08);
  // Back on record 3, now in physical order: 4 next, 5 and 6 inactive;
  // backwards 3, then 2 inactive, then 1.
  const char* expected[] = {"ABC Motor Pool", "Abney Lines",   "Abney Lines",
                            "ABC Motor Pool", "Corvid Mutual", "Corvid Mutual"};
  const int bells[] = {0, 0, 1, 1, 1, 2};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out.frames[i + 2].name(), expected[i]);
    EXPECT_EQ(out.frames[i + 2].bells, bells[i]);
  }
  EXPECT_EQ(out.status, 0);
}

TEST_F(SetupTest, TwoLevelTableShowsZeroAndStoresNoThirdLevel) {
  write_ctrl(kInsurers);
  write_levels({25, 50});
  Outcome out = run({"A", kEnter, kEnter, "150", "X"});
  ASSERT_GE(out.frames.size(), 2u);
  EXPECT_EQ(out.frames[1].text(11, 38, 3), "  0");
  std::vector<Value> levels = column("VOLEXCES", "VOL_XS");
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].number, 25);
  EXPECT_EQ(levels[1].number, 50);
  EXPECT_EQ(out.status, 0);
}

TEST_F(SetupTest, RateChangeFlagComparesNextMonthOnly) {
  struct Case {
    Date today;
    const char* nextdate;
    const char* flag;
  };
  const Case cases[] = {
      {{2026, 6, 15}, "20260701", "Y"}, {{2026, 6, 15}, "20260630", "N"},  // this month
      {{2026, 6, 15}, "20310709", "Y"},                                    // the year plays no part
      {{2026, 12, 1}, "20270105", "Y"},  // December is followed by January
      {{2026, 12, 1}, "20261231", "N"}, {{2026, 1, 31}, "20260201", "Y"},
      {{2026, 6, 15}, "        ", "N"},  // blank date
      {{2026, 12, 1}, "        ", "N"},
  };
  write_levels({25, 50, 75});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.today.month) + " " + c.nextdate);
    write_ctrl({{"0001", "Kestrel Risk", true, c.nextdate}});
    Outcome out = run({"X"}, c.today);
    ASSERT_EQ(out.frames.size(), 1u);
    EXPECT_EQ(out.frames[0].text(9, 41, 1), c.flag);
  }
}

TEST_F(SetupTest, NoActiveInsurerNeverHangsAndWritesNothing) {
  const std::vector<Insurer> idle = {
      {"0002", "Abbotsgate Cover", false, "        ", false, "r1"},
      {"0001", "Dunmore Cover", false, "        ", true, "r2"},
  };
  write_ctrl(idle);
  write_levels({25, 50, 75});
  Outcome out = run({"N", "P", "E", "Y", "zz", kEnter, "F", "Abb", kEnter, "A", kEsc, "N", "X"});
  ASSERT_FALSE(out.frames.empty());
  for (const Frame& f : out.frames) {
    if (f.text(9, 10, 5) != "Rate ") continue;  // inside an editor or the find box
    EXPECT_EQ(f.text(7, 41, 4), "    ");
    EXPECT_EQ(f.text(8, 41, 24), std::string(24, ' '));
  }
  EXPECT_EQ(out.bells, 4);  // Next, Previous, the failed find, Next again
  EXPECT_EQ(out.status, 0);
  std::vector<Value> selected = column("ZEPCTRL", "SELECTED");
  std::vector<Value> starate = column("ZEPCTRL", "STARATE");
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_FALSE(selected[0].logical);
  EXPECT_TRUE(selected[1].logical);
  EXPECT_EQ(starate[0].text, "r1   ");
  EXPECT_EQ(starate[1].text, "r2   ");
}

// What the user saw stored is on disk when the menu comes back: the edited
// record, and levels whose index (when there is one) describes them. A kill
// at the menu loses nothing and leaves no stale index.
TEST_F(SetupTest, EditsAreOnDiskWithSoundIndexesWhenTheMenuReturns) {
  write_ctrl(kInsurers);
  write_levels({25, 50, 75});
  index("VOLEXCES", "vol_xs", "VOLEXCES");
  fs::permissions(dir_ / "VOLEXCES.NTX",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::vector<std::string> ctrl_at_wait;
  std::vector<bool> levels_index_sound;
  at_wait_ = [&](std::size_t) {
    ctrl_at_wait.push_back(read_file(dir_ / "ZEPCTRL.DBF"));
    levels_index_sound.push_back(
        !fs::exists(dir_ / "VOLEXCES.NTX") ||
        test::index_lists(dir_ / "VOLEXCES.NTX", {{"100", 1}, {"025", 2}, {"075", 3}}));
  };
  // Edit: rating x9z; then the excess levels 100, 25, 75; then X-Exit.
  Outcome out = run({"E", kEnter, "x9z", kEnter, "A", "100", "025", kEnter, "X"});
  EXPECT_EQ(out.status, 0);
  // Waits: 0 "E", 1 Enter, 2-4 "x9z", 5 Enter, 6 the menu again ("A"),
  // 7-13 the levels, 14 the menu again ("X").
  ASSERT_EQ(ctrl_at_wait.size(), 15u);
  const std::size_t menu_after_edit = 6;
  EXPECT_NE(ctrl_at_wait[menu_after_edit].find("X9Z  "), std::string::npos);
  EXPECT_NE(ctrl_at_wait.back().find("X9Z  "), std::string::npos);
  EXPECT_TRUE(levels_index_sound.back());
  EXPECT_EQ(out.frames[14].text(14, 57, 6), "X-Exit");
  EXPECT_TRUE(fs::exists(dir_ / "VOLEXCES.NTX"));
  EXPECT_TRUE(test::index_lists(dir_ / "VOLEXCES.NTX", {{"100", 1}, {"025", 2}, {"075", 3}}));
  // Removed and built again, the index keeps its mode.
  EXPECT_EQ(fs::status(dir_ / "VOLEXCES.NTX").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(SetupTest, ExitRebuildsBothFirstIndexesAndLeavesTheNameIndex) {
  write_ctrl(kInsurers);
  write_levels({75, 25, 50});
  index("ZEPCTRL", "cvname", "ZEPCTRL");  // a stale index of another key
  const std::string alpha = read_file(dir_ / "ZEPALPHA.NTX");
  Outcome out = run({"X"});
  EXPECT_EQ(out.status, 0);

  NtxReader ctrl(dir_ / "ZEPCTRL.NTX", "ZEPCTRL.NTX");
  EXPECT_EQ(ctrl.header().key_expression, "cvcoy");
  EXPECT_TRUE(test::index_lists(
      dir_ / "ZEPCTRL.NTX",
      {{"0300", 1}, {"0100", 2}, {"0200", 3}, {"0500", 4}, {"0400", 5}, {"0600", 6}}));
  NtxReader levels(dir_ / "VOLEXCES.NTX", "VOLEXCES.NTX");
  EXPECT_EQ(levels.header().key_expression, "vol_xs");
  EXPECT_TRUE(test::index_lists(dir_ / "VOLEXCES.NTX", {{"075", 1}, {"025", 2}, {"050", 3}}));
  EXPECT_EQ(read_file(dir_ / "ZEPALPHA.NTX"), alpha);
}

TEST_F(SetupTest, ControlTableHeldElsewhereEndsWithUndefinedActive) {
  write_ctrl(kInsurers);
  write_levels({25, 50, 75});
  test::TableHolder holder(dir_, "ZEPCTRL");
  ASSERT_TRUE(holder.holds());

  Outcome out = run({});
  holder.release();

  EXPECT_EQ(out.status, 1);
  const std::string row0 = rtrim(test::grid_text(out.shown, 0, 0, kCols));
  EXPECT_EQ(row0.rfind("Proc ZEPSETUP line ", 0), 0u) << row0;
  EXPECT_TRUE(row0.ends_with(", undefined identifier ACTIVE")) << row0;
  EXPECT_NE(out.errors.find(row0 + ": ZEPCTRL.DBF was not opened: another program holds it\n"),
            std::string::npos)
      << out.errors;
}

}  // namespace
}  // namespace zep
