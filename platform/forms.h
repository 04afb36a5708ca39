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

// The field being edited, one key at a time: its text and, per position,
// the picture rule ('\0' for a literal of the picture, which the cursor
// skips). What each key does is edit_key's rule, with no screen involved;
// Form::read shows the result and acts on where the key sends the cursor.
struct FieldEditor {
  Type type = Type::character;
  std::string text;
  std::string rules;
  bool upper_all = false;  // "@!": every character upper-cased
  int pos = 0;             // the editing position
  bool fresh = true;       // no key yet since the field was entered
  bool changed = false;    // some edit was made
  bool full = false;       // a paste has filled the last position

  // A field showing `value` through `picture`, the cursor on its first
  // editable position.
  static FieldEditor open(const Value& value, std::string_view picture);

  int width() const { return static_cast<int>(text.size()); }
  bool editable(int i) const {
    return i >= 0 && i < width() && rules[static_cast<std::size_t>(i)] != 0;
  }
  int first() const { return next_from(0); }
  int next_from(int i) const {
    while (i < width() && !editable(i)) ++i;
    return i;  // width() when none
  }
  int previous_from(int i) const {
    while (i >= 0 && !editable(i)) --i;
    return i;  // -1 when none
  }
  int last() const { return previous_from(width() - 1); }
};

// Where a key sends the cursor.
enum class FieldExit : unsigned char {
  stay,      // still in this field
  next,      // leave for the next field; after the last, end the read
  previous,  // leave for the previous field
  end_read,  // leave and end the read
  abandon,   // end the read at once, unevaluated, the field's entry value back
};

// What edit_key needs to know of the form around the field.
struct FieldPlace {
  bool has_previous = false;
  bool has_next = false;
  bool escape_ends_read = true;
};

struct FieldStep {
  FieldEditor editor;
  FieldExit exit = FieldExit::stay;
};

// The form's key rules (listed at the top of forms.cpp): the field after
// `key`, and where the key sends the cursor.
FieldStep edit_key(FieldEditor editor, const Key& key, const FieldPlace& place);

// The form service's two switches.
struct FormSwitches {
  bool row0_messages = true;  // the setup program turns these off
  bool escape_ends_read = true;
};

// Data-entry fields on memory variables, read together.
class Form {
 public:
  using Condition = std::function<bool(std::string_view condition)>;
  Form(Screen& screen, Variables& vars, Condition holds)
      : screen_(screen), vars_(vars), holds_(std::move(holds)) {}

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
