#include "reindex/zepindex.h"

#include "box/box.h"
#include "reindex/catalogue.h"

namespace zep {

// Rebuilds every index file of the catalogue, table after table, under a
// progress box. Catches nothing: a failure ends the program through
// run_program, which shows the report (and asks Retry? for open errors).
void ZEPINDEX(Session& session) {
  Procedure procedure("ZEPINDEX");
  Screen& screen = session.screen;
  Table& table = session.table;
  table.keep_apart(catalogue_files());

  const Grid saved = screen.save();
  screen.set_colour("\"W+/b\"");
  session.clear();
  screen.set_colour("\"W+/rb+\"");
  SHADOWBOX(screen, 10, 10, 16, 70);
  screen.say(12, 26, "Indexing files...Please Wait");

  for (const CatalogueEntry& entry : kCatalogue) {
    screen.say(14, 34, entry.label);
    table.use(entry.table);
    if (entry.packed) {
      // The pack makes the keys of the table's indexes as it goes.
      for (const IndexFile& index : entry.indexes()) table.expect_index(index.key, index.name);
      table.pack();
    }
    for (const IndexFile& index : entry.indexes()) table.index_on(index.key, index.name);
  }

  screen.restore(saved);
}

}  // namespace zep
