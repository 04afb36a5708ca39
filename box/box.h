// box.h: shadowed boxes in five line styles with an optional title, and the
// attribute painter that makes the shadow. Drawn through the screen services;
// only SETATTR uses the BIOS video layer of the screen.
//
// SHADOWBOX counts its arguments as the callers pass them: fewer than 5 is
// style 1, fewer than 6 no title, 7 or more the bar layout whatever XBAR's
// value. Each overload below is one argument count.
#pragma once

#include <string>
#include <string_view>

#include "platform/screen.h"

namespace zep {

// The 13-character box string of style 1-5; 13 blanks for any other value.
std::string BOXTYPE(double BX_TYPE);

int SHADOWBOX(Screen& screen, double MUPROW, double MLFCOL, double MDNROW, double MRTCOL);
int SHADOWBOX(Screen& screen, double MUPROW, double MLFCOL, double MDNROW, double MRTCOL,
              double MBOX_NO);
int SHADOWBOX(Screen& screen, double MUPROW, double MLFCOL, double MDNROW, double MRTCOL,
              double MBOX_NO, std::string_view MTITLE);
int SHADOWBOX(Screen& screen, double MUPROW, double MLFCOL, double MDNROW, double MRTCOL,
              double MBOX_NO, std::string_view MTITLE, bool XBAR);

// Writes the title of a SHADOWBOX call (whose values are passed explicitly).
int BOX_TITLE(Screen& screen, double MUPROW, double MLFCOL, double MRTCOL, std::string_view MTITLE,
              std::string_view BX_STRING, bool USE_XBAR = false);

// Repaints the attribute of every cell of the rectangle in place.
void SETATTR(Screen& screen, double top, double left, double bottom, double right,
             double attribute);

}  // namespace zep
