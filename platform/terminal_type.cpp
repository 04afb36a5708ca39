// Whether TERM names a terminal the screen can be drawn on. Kept apart from
// terminal.cpp: the terminfo header's capability macros would clash with
// names there.
#include "platform/terminal.h"

#include <unistd.h>

#include <cstdlib>

// Last: its capability macros (bell, lines, ...) would rewrite names above.
#include <term.h>

namespace zep {

std::optional<std::string> terminal_type_problem() {
  const char* term = std::getenv("TERM");
  if (term == nullptr || term[0] == '\0')
    return std::string("TERM is not set, so the terminal's type is unknown");
  const std::string named = std::string("TERM=") + term;
  TERMINAL* const before = cur_term;
  int error = 0;
  if (setupterm(term, STDOUT_FILENO, &error) != 0) {
    if (before != nullptr) set_curterm(before);
    if (error == -1) return named + ": no terminal description can be found";
    return named + " is a terminal type without a description here";
  }
  const char* cup = tigetstr("cup");
  const bool addressable = cup != nullptr && cup != reinterpret_cast<char*>(-1) && cup[0] != '\0' &&
                           tigetflag("hc") <= 0 && tigetflag("gn") <= 0;
  del_curterm(cur_term);
  if (before != nullptr) set_curterm(before);
  if (!addressable) return named + " cannot move the cursor, so the screen cannot be drawn";
  return std::nullopt;
}

}  // namespace zep
