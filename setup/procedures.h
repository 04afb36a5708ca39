// procedures.h: the setup program's procedures below its main procedure,
// shared between the files of setup/. Each works on the session's open
// table and screen, and on the main procedure's memory variables by name.
#pragma once

#include <string_view>

#include "platform/program.h"

namespace zep {

// The program's colours; the literal carries its quotes, which the colour
// syntax skips.
inline constexpr std::string_view kSetupColour = "\"W+/B+,n+/w+,,,w+/b+\"";

// ACTIVE of the current record, read by name: with no table open this is
// "undefined identifier ACTIVE", reported at the caller's line.
bool is_active(Session& session, Here here = Here::current());

// The company panel for the current record of ZEPCTRL.
void DISPBOX(Session& session);
// The menu words as plain text on row 14.
void DISPLINE(Session& session);
// Reads the two edit fields of the settings editor.
void GETBOX(Session& session);
// Menu item 2: edits SELECTED and STARATE of the current record.
void EDITSET(Session& session);
// Menu item 1: edits the three levels of VOLEXCES, then reopens ZEPCTRL
// (without its index) on the same record.
void EDITEXCS(Session& session);

}  // namespace zep
