// tty_demo: a small program for the real-terminal test (terminal_tty.sh).
// Draws a shadowed box, a line of hostile bytes (ESC, BEL, CSI, FFh) that
// must show as glyphs, and runs a bar menu in a loop, appending each choice
// to CHOICES.TXT in the current directory. "Fail" opens a missing table (the
// Retry? prompt); "Quit" ends the program.
#include <fstream>
#include <string>

#include "box/box.h"
#include "platform/program.h"

int main() {
  return zep::run_program("TTYDEMO", [](zep::Session& s) {
    s.screen.set_colour("W+/B,N/W");
    s.screen.clear();
    zep::SHADOWBOX(s.screen, 3, 10, 14, 60);
    s.screen.say(4, 12, "TTY DEMO \xB0\xB1\xB2\xDB");
    // Were any of these bytes sent raw, ESC [ 2 J would clear the screen and
    // CSI 31 m would turn the rest red.
    s.screen.say(5, 12,
                 std::string("[\x1B[2J\x07\x9B"
                             "31m\xFF]"));
    s.screen.say(5, 30, "END");
    int choice = 1;
    for (;;) {
      zep::Menu menu = s.menu();
      menu.prompt(7, 14, "Alpha");
      menu.prompt(8, 14, "Bravo");
      menu.prompt(9, 14, "Charlie");
      menu.prompt(10, 14, "Omega");
      menu.prompt(11, 14, "Fail");
      menu.prompt(12, 14, "Quit");
      choice = menu.run(choice);
      {
        std::ofstream out("CHOICES.TXT", std::ios::app);
        out << choice << '\n';
      }
      if (choice == 6) break;
      if (choice == 5) s.table.use("MISSING");
      if (choice == 0) choice = 1;
    }
  });
}
