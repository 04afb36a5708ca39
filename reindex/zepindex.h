// zepindex.h: the reindex program. Packs the prospect table and rebuilds the
// nineteen index files of the catalogue, one table after another.
#pragma once

#include "platform/program.h"

namespace zep {

void ZEPINDEX(Session& session);

}  // namespace zep
