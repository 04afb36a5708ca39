// zepindex.h: the reindex program. Packs the prospect table and rebuilds the
// nineteen index files of the catalogue, one table after another.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/program.h"

namespace zep {

// What a run has done so far, table by table: for --verbose's lines and the
// line that says where a stopped run stopped.
struct RunLog {
  // Called with a line per table as it is done, then the total (--verbose).
  std::function<void(const std::string&)> line;
  std::vector<std::string> finished;  // tables done, "VOLEXCES.DBF"
  std::string current;                // the table being worked on, "" between tables
  std::vector<std::string> written;   // its index files written so far
};

void ZEPINDEX(Session& session);
// The same, keeping `log` up to date.
void rebuild_catalogue(Session& session, RunLog& log);

// The line for standard error after a run that did not end normally:
//   "zepindex: stopped at WEIGHTS.DBF (written there: WEIGHTS.NTX); finished:
//    VOLEXCES.DBF, OUTMSG.DBF; not reached: VALUE.DBF, ..."
std::string stopped_line(const RunLog& log);

// "VOLEXCES.DBF, OUTMSG.DBF", or "none".
std::string listed(const std::vector<std::string>& names);

// --check: reads the catalogue's tables and indexes in the current
// directory without changing a byte, writes a line per finding and a
// summary to standard output, and gives the exit status: 0 all sound
// (deleted prospects alone are no fault), 1 a finding or output that could
// not be written.
int check_catalogue();

}  // namespace zep
