// forms.h: the bar menu and the data-entry forms of the screen services.
// Forms edit memory variables by name; a field's validation condition is
// expression text, evaluated through the callback the program's session
// supplies (it sees the open table's fields and the memory variables).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen.h"
#include "platform/value.h"

namespace zep {

// Prompts placed on the screen and then run as a bar menu.
class Menu {
 public:
  explicit Menu(Screen& screen) : screen_(screen) {}
  // Writes the prompt in the standard colour and lists it (at most 32).
  void prompt(int row, int col, std::string text, Here here = Here::current());
  // Runs the listed prompts starting on item `start` (1 if 0 or out of
  // range low, at most the count), returns the chosen number or 0 for Esc;
  // the chosen prompt stays enhanced, the list is emptied, the cursor ends at
  // 23, 0.
  int run(int start, Here here = Here::current());

  // Esc gives 0 when set (the form switch "Esc ending a read"); else ignored.
  bool escape_ends = true;

 private:
  struct Item {
    int row, col;
    std::string text;
  };
  Screen& screen_;
  std::vector<Item> items_;
};

// The form service's two switches.
struct FormSwitches {
  bool row0_messages = true;  // the setup program turns these off
  bool escape_ends_read = true;
};

// Data-entry fields on memory variables, read together.
class Form {
 public:
  using Condition = std::function<bool(std::string_view condition)>;
  Form(Screen& screen, Variables& vars, Condition holds) : screen_(screen), vars_(vars), holds_(std::move(holds)) {}

  FormSwitches switches;

  // Places a field on variable `name` (which must exist), shows its value in
  // the unselected colour. Picture "!", "X", "9", "Y", "@!"; `condition` may
  // be empty.
  void get(int row, int col, std::string_view name, std::string_view picture,
           std::string_view condition = {}, Here here = Here::current());
  // Edits the fields from the first; see the rules at the top of forms.cpp.
  // Ends with the cursor at 23, 0.
  void read(Here here = Here::current());
  // Drops the placed fields (also done by clearing the screen).
  void clear();

 private:
  struct Field {
    int row, col;
    std::string name, picture, condition;
  };
  Screen& screen_;
  Variables& vars_;
  Condition holds_;
  std::vector<Field> fields_;
};

}  // namespace zep
