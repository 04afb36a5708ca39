// zepindex.cpp: the reindex program's procedure.
#include "reindex/zepindex.h"

#include <chrono>
#include <cstdio>

#include "box/box.h"
#include "platform/check.h"
#include "reindex/catalogue.h"

namespace zep {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so setting the system time during a run does not distort the
// figure.
std::string seconds_since(Clock::time_point start) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s",
                std::chrono::duration<double>(Clock::now() - start).count());
  return text;
}

}  // namespace

std::string listed(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Does the same work with a log nobody reads: its line function is empty, so no report lines are
// built.
void ZEPINDEX(Session& session) {
  RunLog none;
  rebuild_catalogue(session, none);
}

// Rebuilds every index file of the catalogue, table after table, under a
// progress box. Catches nothing: a failure ends the program through
// run_program, which shows the report (and asks Retry? for open errors).
void rebuild_catalogue(Session& session, RunLog& log) {
  Procedure procedure("ZEPINDEX");
  Screen& screen = session.screen;
  Table& table = session.table;
  table.keep_apart(catalogue_files());

  // Taken before the colour change and the clear, so that the last step can put back what was on
  // the screen. A failure leaves by exception and skips that step.
  const Grid saved = screen.save();
  screen.set_colour("\"W+/b\"");
  session.clear();
  screen.set_colour("\"W+/rb+\"");
  SHADOWBOX(screen, 10, 10, 16, 70);
  screen.say(12, 26, "Indexing files...Please Wait");

  const Clock::time_point run_start = Clock::now();
  std::size_t all_records = 0, all_removed = 0, all_written = 0;
  for (const CatalogueEntry& entry : kCatalogue) {
    const Clock::time_point start = Clock::now();
    // Set before the table is opened, so a failure to open it is already reported under its name.
    // The list of written files is emptied here and not at the end of a turn, because the totals
    // below still count it.
    log.current = std::string(entry.table) + ".DBF";
    log.written.clear();
    screen.say(14, 34, entry.label);
    table.use(entry.table);
    std::size_t removed = 0;
    if (entry.packed) {
      // The pack makes the keys of the table's indexes as it goes.
      for (const IndexFile& index : entry.indexes()) table.expect_index(index.key, index.name);
      // The number removed is the drop in the record count: 120 before the pack and 100 after it
      // give 20. An unpacked table keeps the 0 set above.
      const long before = table.record_count();
      table.pack();
      removed = static_cast<std::size_t>(before - table.record_count());
    }
    // Runs for a packed table as well, with the same keys and names that were announced before the
    // pack.
    for (const IndexFile& index : entry.indexes()) {
      table.index_on(index.key, index.name);
      // A packed table's indexes are written with it, at its close.
      if (!entry.packed) log.written.push_back(std::string(index.name) + ".NTX");
    }
    // Name and record count are read here, while the table is still open; the packed one is closed
    // just below.
    const std::string shown = table.name().empty() ? log.current : table.name();
    const std::size_t records = static_cast<std::size_t>(table.record_count());
    if (entry.packed) {
      // The packed table and its indexes replace the old ones here, as one unit.
      table.close();
      for (const IndexFile& index : entry.indexes())
        log.written.push_back(std::string(index.name) + ".NTX");
    }
    // Reached only once the table's work is complete. If closing PROSPECT fails, it is still the
    // current table and none of its index files are listed as written, since they are logged after
    // the close.
    log.finished.push_back(log.current);
    log.current.clear();
    all_records += records;
    all_removed += removed;
    all_written += log.written.size();
    if (log.line)
      log.line(shown + ": " + plural(records, "record", "records") +
               (entry.packed
                    ? ", " + plural(removed, "deleted record", "deleted records") + " removed"
                    : "") +
               ", " + plural(log.written.size(), "index file", "index files") + " written (" +
               listed(log.written) + "), " + seconds_since(start));
  }
  if (log.line)
    log.line("total: " + plural(log.finished.size(), "table", "tables") + ", " +
             plural(all_records, "record", "records") + ", " +
             plural(all_removed, "deleted record", "deleted records") + " removed, " +
             plural(all_written, "index file", "index files") + " written, " +
             seconds_since(run_start));

  screen.restore(saved);
}

// Sorts the catalogue into finished, current and not reached. One pass is enough because tables
// are finished in catalogue order, so `done` only moves forward. With VOLEXCES and OUTMSG finished
// and WEIGHTS current, `done` reaches 2, WEIGHTS is passed over, and the eleven names from
// VALUE.DBF on are not reached.
std::string stopped_line(const RunLog& log) {
  std::vector<std::string> not_reached;
  std::size_t done = 0;
  for (const CatalogueEntry& entry : kCatalogue) {
    const std::string name = std::string(entry.table) + ".DBF";
    if (done < log.finished.size() && log.finished[done] == name) {
      ++done;
      continue;
    }
    if (name == log.current) continue;
    not_reached.push_back(name);
  }
  std::string line = "zepindex: ";
  // The current name is empty before the first table and between two tables. The written list is
  // left out then, as it can still hold the previous table's files.
  if (!log.current.empty())
    line += "stopped at " + log.current + " (written there: " + listed(log.written) + "); ";
  else line += "stopped before its next table; ";
  return line + "finished: " + listed(log.finished) + "; not reached: " + listed(not_reached);
}

}  // namespace zep
