// zepsetup.h: the setup program. Shows one insurer of the control table at a
// time, steps through the active ones, finds one by name, edits its settings
// and the voluntary excess levels, and rebuilds two indexes on exit.
#pragma once

#include "platform/program.h"

namespace zep {

void ZEPSETUP(Session& session);

}  // namespace zep
