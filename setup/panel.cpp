// panel.cpp: the company panel, the plain menu line and the settings editor.
#include <string>

#include "box/box.h"
#include "setup/procedures.h"

namespace zep {
namespace {

// "Y" when NEXTDATE falls in the month after this one. December is followed
// by January; the year plays no part, and a blank date never matches.
std::string rate_change_flag(Session& session, const Value& nextdate) {
  const int next_month = session.today().month % 12 + 1;
  int month = 0;
  if (nextdate.text.size() == 8 && nextdate.text[4] >= '0' && nextdate.text[4] <= '9' &&
      nextdate.text[5] >= '0' && nextdate.text[5] <= '9')
    month = (nextdate.text[4] - '0') * 10 + (nextdate.text[5] - '0');
  return month == next_month ? "Y" : "N";
}

}  // namespace

bool is_active(Session& session, Here here) {
  const Value active = session.table.get("ACTIVE", here);
  if (active.type != Type::logical) fail(FailureKind::type_mismatch);
  return active.logical;
}

void DISPBOX(Session& session) {
  Procedure proc("DISPBOX");
  Screen& screen = session.screen;
  Table& table = session.table;

  SHADOWBOX(screen, 6, 8, 15, 75);
  screen.line(13, 9, 13, 74);
  screen.say(7, 10, "Company no.                  :");
  screen.say(8, 10, "Company name                 :");
  screen.say(9, 10, "Rate Change This Month (Y/N) :");
  screen.say(10, 10, "Agricultrual policy    (Y/N) :");
  screen.say(11, 10, "Selected company       (Y/N) :");
  screen.say(12, 10, "Rating                       :");
  screen.say(7, 41, table.get("CVCOY"), "!XXX");
  screen.say(8, 41, table.get("CVNAME"), "!XXXXXXXXXXXXXXXXXXXXXXX");
  screen.say(9, 41, rate_change_flag(session, table.get("NEXTDATE")));
  screen.say(10, 41, table.get("AGRICULT"), "Y");
  screen.say(11, 41, table.get("SELECTED"), "Y");
  screen.say(12, 41, table.get("STARATE"), "@!");
}

void DISPLINE(Session& session) {
  Procedure proc("DISPLINE");
  Screen& screen = session.screen;
  screen.say(14, 11, "Alter Excess");
  screen.say(14, 25, "Edit");
  screen.say(14, 32, "Find");
  screen.say(14, 39, "Next");
  screen.say(14, 46, "Previous");
  screen.say(14, 57, "X-Exit");
}

void GETBOX(Session& session) {
  Procedure proc("GETBOX");
  Form& form = session.form;
  form.get(11, 41, "G_SELECTED", "Y");
  form.get(12, 41, "G_STARATE", "!!!!!");
  form.read();
  form.clear();
}

void EDITSET(Session& session) {
  Procedure proc("EDITSET");
  Table& table = session.table;
  Variables& vars = session.vars;

  DISPLINE(session);
  vars.set("G_SELECTED", table.get("SELECTED"));
  vars.set("G_STARATE", table.get("STARATE"));
  GETBOX(session);
  // However the form was left: Esc has already put back the field's copy.
  table.replace("SELECTED", vars.get("G_SELECTED"));
  table.replace("STARATE", vars.get("G_STARATE"));
  // On disk before the menu comes back: the user has seen it stored.
  table.commit();
}

}  // namespace zep
