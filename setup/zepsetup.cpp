#include "setup/zepsetup.h"

namespace zep {

void ZEPSETUP(Session&) {}

}  // namespace zep
