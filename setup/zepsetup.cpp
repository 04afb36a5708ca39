// zepsetup.cpp: the setup program's main procedure: start-up on the first
// active insurer, the menu loop, and the Find, Next, Previous and Exit items.
#include "setup/zepsetup.h"

#include <string>

#include "setup/procedures.h"

namespace zep {
namespace {

constexpr const char* kNamePicture = "!XXXXXXXXXXXXXXXXXXXXXXX";

// Menu item 3: finds an insurer by the start of its name; a failed find
// (no match, or the first match inactive) rings and stays put.
void find(Session& session) {
  Screen& screen = session.screen;
  Table& table = session.table;
  Variables& vars = session.vars;
  Form& form = session.form;

  vars.set("FINDNAME", Value::character(std::string(24, ' ')));
  // Frame only: the panel underneath shows through between prompt and field.
  screen.line(8, 9, 10, 68);
  screen.say(9, 10, "Enter company name to find : ");
  form.get(9, 40, "FINDNAME", kNamePicture);
  form.read();
  form.clear();
  if (vars.get("FINDNAME").text > std::string(24, ' ')) {
    vars.set("TEMPREC", Value::numeric(static_cast<double>(table.recno())));
    // The name stays in its variable; the condition reads it by name.
    table.locate("cvname=alltrim(findname)");
    if (!table.found() || !is_active(session)) {
      screen.bell();
      table.go_to(static_cast<long>(vars.get("TEMPREC").number));
    }
  }
}

// Menu item 4. Every walk stops at the table's ends, so a table without an
// active insurer rings and stays where it was instead of looping.
void next(Session& session) {
  Table& table = session.table;
  const long start = table.recno();
  table.skip();
  while (!is_active(session) && !table.eof()) table.skip();
  if (table.eof()) {
    session.screen.bell();
    table.skip(-1);
    while (!is_active(session) && !table.bof()) table.skip(-1);
    if (!is_active(session)) table.go_to(start);
  }
}

// Menu item 5, the mirror of next().
void previous(Session& session) {
  Table& table = session.table;
  const long start = table.recno();
  table.skip(-1);
  while (!is_active(session) && !table.bof()) table.skip(-1);
  if (table.bof()) {
    session.screen.bell();
    while (!is_active(session) && !table.eof()) table.skip();
    if (!is_active(session)) table.go_to(start);
  }
}

// Menu item 6: rebuilds the first index of both tables. ZEPALPHA is left
// alone; nothing here changes CVNAME.
void exit_program(Session& session) {
  Table& table = session.table;
  table.close_all();
  table.use("ZEPCTRL");
  table.index_on("cvcoy", "ZEPCTRL");
  table.use("VOLEXCES");
  table.index_on("vol_xs", "VOLEXCES");
  table.close_all();
}

}  // namespace

void ZEPSETUP(Session& session) {
  Procedure proc("ZEPSETUP");
  Screen& screen = session.screen;
  Table& table = session.table;
  Variables& vars = session.vars;

  // The files of this program: no index is ever written through another.
  table.keep_apart({"ZEPCTRL.DBF", "ZEPCTRL.NTX", "ZEPALPHA.NTX", "VOLEXCES.DBF", "VOLEXCES.NTX"});
  session.clear();
  session.form.switches.row0_messages = false;
  session.form.switches.escape_ends_read = true;
  screen.set_colour(kSetupColour);
  table.use("ZEPCTRL");
  table.set_index("ZEPCTRL");
  // A table held by another program leaves none open; moving then does
  // nothing, and the first read of ACTIVE makes the report.
  table.go_top();
  // Without an active insurer this stops at the end; the panel then shows
  // the blank end position.
  while (!is_active(session) && !table.eof()) table.skip();
  session.clear();
  vars.set("CHOICE", Value::numeric(4));
  screen.set_colour(kSetupColour);

  while (vars.get("CHOICE").number < 7) {
    DISPBOX(session);
    Menu menu = session.menu();
    menu.prompt(14, 11, "Alter Excess");
    menu.prompt(14, 25, "Edit");
    menu.prompt(14, 32, "Find");
    menu.prompt(14, 39, "Next");
    menu.prompt(14, 46, "Previous");
    menu.prompt(14, 57, "X-Exit");
    vars.set("CHOICE", Value::numeric(menu.run(static_cast<int>(vars.get("CHOICE").number))));
    switch (static_cast<int>(vars.get("CHOICE").number)) {
      case 1: EDITEXCS(session); break;
      case 2: EDITSET(session); break;
      case 3: find(session); break;
      case 4: next(session); break;
      case 5: previous(session); break;
      case 6: exit_program(session); return;
      default: break;  // Esc: redraw, and the menu starts on item 1
    }
  }
}

}  // namespace zep
