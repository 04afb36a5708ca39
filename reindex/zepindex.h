// zepindex.h: the reindex program. Packs the prospect table and rebuilds the
// nineteen index files of the catalogue, one table after another.
#pragma once

#include "platform/program.h"

namespace zep {

void ZEPINDEX(Session& session);

// --check: reads the catalogue's tables and indexes in the current
// directory without changing a byte, writes a line per finding and a
// summary to standard output, and gives the exit status: 0 all sound
// (deleted prospects alone are no fault), 1 a finding or output that could
// not be written.
int check_catalogue();

}  // namespace zep
