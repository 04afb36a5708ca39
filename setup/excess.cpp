// excess.cpp: the editor of the three voluntary excess levels in VOLEXCES.
#include "box/box.h"
#include "setup/procedures.h"

namespace zep {

void EDITEXCS(Session& session) {
  Procedure proc("EDITEXCS");
  Screen& screen = session.screen;
  Table& table = session.table;
  Variables& vars = session.vars;
  Form& form = session.form;

  vars.set("TEMP_REC", Value::numeric(static_cast<double>(table.recno())));
  table.close();
  // Physical order: records 1, 2 and 3 are levels 1, 2 and 3.
  table.use("VOLEXCES");
  // The levels are stored only by replacing the index on them: a directory
  // that refuses that is found out before anything is typed in vain.
  table.check_index_replaceable("VOLEXCES");
  vars.set("VOL_EXCS1", table.get("VOL_XS"));
  table.skip();
  vars.set("VOL_EXCS2", table.get("VOL_XS"));
  table.skip();
  vars.set("VOL_EXCS3", table.get("VOL_XS"));

  SHADOWBOX(screen, 6, 8, 15, 75);
  screen.line(13, 9, 13, 74);
  screen.say(7, 20, "Voluntary Excess Levels");
  screen.line(8, 9, 8, 74);
  screen.say(9, 28, "Level 1 :");
  screen.say(10, 28, "Level 2 :");
  screen.say(11, 28, "Level 3 :");
  DISPLINE(session);

  form.get(9, 38, "VOL_EXCS1", "999", "vol_excs1>=0 .and.vol_excs1%25=0 .and.vol_excs1<200");
  form.get(10, 38, "VOL_EXCS2", "999", "vol_excs2>=0 .and.vol_excs2%25=0 .and.vol_excs2<200");
  form.get(11, 38, "VOL_EXCS3", "999", "vol_excs3>=0 .and.vol_excs3%25=0 .and.vol_excs3<200");
  form.read();
  form.clear();

  // Written however the form was left; a level past the last record takes
  // no replacement. The index on the levels could not follow the change:
  // it goes before the first level is written (the table still held) and is
  // built again from the stored levels, so no index on disk ever describes
  // other levels than the table's.
  table.erase_index("VOLEXCES");
  table.go_top();
  table.replace("VOL_XS", vars.get("VOL_EXCS1"));
  table.skip();
  table.replace("VOL_XS", vars.get("VOL_EXCS2"));
  table.skip();
  table.replace("VOL_XS", vars.get("VOL_EXCS3"));
  table.index_on("vol_xs", "VOLEXCES");
  table.close();

  session.clear();
  screen.set_colour(kSetupColour);
  // Without its index from here on: Next, Previous and Find follow
  // physical record order for the rest of the run.
  table.use("ZEPCTRL");
  table.go_to(static_cast<long>(vars.get("TEMP_REC").number));
}

}  // namespace zep
