#include "reindex/zepindex.h"

namespace zep {

void ZEPINDEX(Session&) {}

}  // namespace zep
