// The bar menu and the data-entry forms.
//
// Menu keys: Up/Left and Down/Right step one prompt and stop at the ends;
// Home/End jump to the first/last; Enter, PgUp, PgDn choose the current
// prompt; a typed character chooses at once the first prompt that begins
// with it in either case (a character matching none is ignored); Esc gives 0
// and puts the current prompt back in the standard colour, so no prompt is
// left looking chosen. A chosen prompt stays in the enhanced colour. Pasted
// characters do nothing at the menu: only what the user types chooses.
//
// Form keys, on the current field (enhanced, hardware cursor at the editing
// position):
//   character   overwrites at the cursor if the picture position takes it
//               (rejected characters are ignored) and moves on; typing into
//               the last position leaves the field like Enter. In a numeric
//               field the first key, if it is a character the field takes,
//               first clears the field.
//   pasted      characters go in as typed ones, but a paste never leaves the
//               field: once it has filled the last position the rest of it
//               (and any later paste) is dropped, until a typed key. What the
//               picture refuses is dropped and the paste goes on.
//   Enter       leaves the field for the next one; after the last, ends the read.
//   Up, Down    leave the field for the previous, next one. Up on the first
//               and Down on the last do nothing: the read is never left that way.
//   PgUp, PgDn  leave the field and end the read.
//   Left, Right one position, staying inside the field.
//   Home, End   first position; the position after the last non-blank.
//   Backspace   deletes left of the cursor, Del at it; the rest shifts left.
//   Esc         (when the switch is on) ends the read at once, unevaluated,
//               giving the field's variable back its value from when the
//               cursor entered the field.
// Leaving stores the edited value in the variable (character fields keep
// their width, numbers are parsed, "Y" fields become logicals), then checks
// the condition; while it is false the cursor stays in the field, which shows
// the stored value again. A field left without any edit keeps its variable
// exactly as it was, so a value the picture cannot show is never lost.
//
// edit_key holds these rules as a function of the field and the key alone;
// Form::read shows the field, stores, checks conditions and moves.
//
// The row-0 messages switch shows nothing in this build: the screen keeps
// row 0 for failure reports only, whichever way the switch is set.

#include "platform/forms.h"

#include <algorithm>
#include <cstdlib>

#include "platform/failure.h"

namespace zep {
namespace {

constexpr std::size_t kMostPrompts = 32;
constexpr int kRestRow = 23;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// What a picture's "A" and "N" take as a letter: A-Z and a-z, no '_'.
bool is_picture_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char rule_of(char picture_char) {
  switch (upper_char(picture_char)) {
    case '!': return '!';
    case 'X': return 'X';
    case '9': return '9';
    case '#': return '#';
    case 'A': return 'A';
    case 'N': return 'N';
    case 'Y': return 'Y';
    case 'L': return 'L';
    default: return 0;
  }
}

}  // namespace

FieldEditor FieldEditor::open(const Value& value, std::string_view picture) {
  const auto [functions, mask] = split_picture(picture);
  FieldEditor ed;
  ed.type = value.type;
  ed.upper_all = functions.find('!') != std::string_view::npos;
  ed.text = format_value(value, picture);
  switch (value.type) {
    case Type::logical:
      ed.rules = std::string(ed.text.size(), ed.text == "Y" || ed.text == "N" ? 'Y' : 'L');
      break;
    case Type::numeric:
      if (mask.find_first_of("9#") == std::string_view::npos) {
        ed.rules = std::string(ed.text.size(), '9');
      } else {
        for (std::size_t i = 0; i < ed.text.size(); ++i)
          ed.rules += i < mask.size() ? (rule_of(mask[i]) ? '9' : '\0') : '9';
      }
      break;
    case Type::character:
    case Type::date: {
      const char plain = value.type == Type::date ? '9' : 'X';
      for (std::size_t i = 0; i < ed.text.size(); ++i)
        ed.rules += mask.empty() ? plain : rule_of(mask[i]);
      break;
    }
  }
  ed.pos = ed.first();
  return ed;
}

namespace {

// The character the rule takes for `c`, or 0 when it refuses it.
char accept(const FieldEditor& ed, char rule, char c) {
  if (static_cast<unsigned char>(c) < 0x20) return 0;
  char out = 0;
  switch (rule) {
    case '!': out = upper_char(c); break;
    case 'X': out = c; break;
    case '9':  // digits, sign and point (a date's digits only); a number also takes blanks
      if (is_digit(c) || (ed.type != Type::date && (c == '-' || c == '+' || c == '.')) ||
          (ed.type == Type::numeric && c == ' '))
        out = c;
      break;
    case '#':
      if (is_digit(c) || c == ' ' || c == '-' || c == '+' || c == '.') out = c;
      break;
    case 'A':
      if (is_picture_letter(c)) out = c;
      break;
    case 'N':
      if (is_picture_letter(c) || is_digit(c)) out = c;
      break;
    case 'Y':
      if (std::string_view("YyNn").find(c) != std::string_view::npos) out = upper_char(c);
      break;
    case 'L':
      if (std::string_view("YyNnTtFf").find(c) != std::string_view::npos) out = upper_char(c);
      break;
    default: break;
  }
  if (out && ed.upper_all) out = upper_char(out);
  return out;
}

// The editable positions in order, for deleting with a shift.
std::vector<int> editable_positions(const FieldEditor& ed) {
  std::vector<int> at;
  for (int i = 0; i < ed.width(); ++i)
    if (ed.editable(i)) at.push_back(i);
  return at;
}

// Removes the character at editable position `i`, shifting the rest left.
void delete_at(FieldEditor& ed, int i) {
  const std::vector<int> at = editable_positions(ed);
  auto it = std::find(at.begin(), at.end(), i);
  if (it == at.end()) return;
  for (; it + 1 != at.end(); ++it)
    ed.text[static_cast<std::size_t>(*it)] = ed.text[static_cast<std::size_t>(*(it + 1))];
  ed.text[static_cast<std::size_t>(at.back())] = ' ';
  ed.changed = true;
}

void clear_for_number(FieldEditor& ed) {
  for (int i = 0; i < ed.width(); ++i)
    if (ed.editable(i)) ed.text[static_cast<std::size_t>(i)] = ' ';
  ed.pos = ed.first();
}

// A '.' typed into a numeric field whose picture has a point: the digits
// typed so far go right-justified before the point, the cursor after it.
bool jump_to_point(FieldEditor& ed) {
  const auto point = ed.text.find('.');
  if (ed.type != Type::numeric || point == std::string::npos || ed.rules[point] != 0 ||
      ed.pos > static_cast<int>(point))
    return false;
  std::string whole;
  for (std::size_t i = 0; i < point; ++i)
    if (ed.text[i] != ' ') whole += ed.text[i];
  if (whole.size() > point) whole = whole.substr(whole.size() - point);
  for (std::size_t i = 0; i < point; ++i)
    ed.text[i] = i < point - whole.size() ? ' ' : whole[i - (point - whole.size())];
  ed.pos = ed.next_from(static_cast<int>(point) + 1);
  if (ed.pos >= ed.width()) ed.pos = ed.last();
  ed.changed = true;
  return true;
}

double parse_number(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != ',') digits += c;
  if (digits.empty()) return 0;
  return std::strtod(digits.c_str(), nullptr);
}

// The value the edited text stands for, given what the variable held.
Value edited_value(const FieldEditor& ed, const Value& before) {
  switch (ed.type) {
    case Type::numeric: return Value::numeric(parse_number(ed.text));
    case Type::logical: {
      const char c = ed.text.empty() ? 'F' : ed.text[0];
      return Value::boolean(c == 'Y' || c == 'T');
    }
    case Type::date:
      return Value::date(ed.text +
                         before.text.substr(std::min(ed.text.size(), before.text.size())));
    case Type::character: break;
  }
  // The picture may cover only the front of the value: the rest stays.
  return Value::character(ed.text +
                          before.text.substr(std::min(ed.text.size(), before.text.size())));
}

// A character key: through the picture at the cursor, then on.
FieldStep type_character(FieldEditor ed, const Key& k, bool first_key) {
  if (ed.full) return {std::move(ed)};  // pasted, and the field has no room left
  const char c = static_cast<char>(k.ch);
  if (c == '.' && jump_to_point(ed)) return {std::move(ed)};
  const char taken =
      ed.editable(ed.pos) ? accept(ed, ed.rules[static_cast<std::size_t>(ed.pos)], c) : 0;
  if (!taken) {
    ed.fresh = first_key;  // an ignored key does not count as the first
    return {std::move(ed)};
  }
  if (first_key && ed.type == Type::numeric) clear_for_number(ed);
  ed.text[static_cast<std::size_t>(ed.pos)] = taken;
  ed.changed = true;
  if (ed.pos != ed.last()) {
    ed.pos = ed.next_from(ed.pos + 1);
    return {std::move(ed)};
  }
  if (k.pasted) {
    ed.full = true;  // a paste never leaves the field
    return {std::move(ed)};
  }
  return {std::move(ed), FieldExit::next};
}

}  // namespace

FieldStep edit_key(FieldEditor ed, const Key& k, const FieldPlace& place) {
  const bool first_key = ed.fresh;
  ed.fresh = false;
  if (!k.pasted) ed.full = false;
  // Keys that do nothing here do not count as the field's first key.
  auto ignored = [&]() -> FieldStep {
    ed.fresh = first_key;
    return {std::move(ed)};
  };
  switch (k.code) {
    case KeyCode::character: return type_character(std::move(ed), k, first_key);
    case KeyCode::enter: return {std::move(ed), FieldExit::next};
    case KeyCode::up:
      if (!place.has_previous) return ignored();
      return {std::move(ed), FieldExit::previous};
    case KeyCode::down:
      if (!place.has_next) return ignored();
      return {std::move(ed), FieldExit::next};
    case KeyCode::page_up:
    case KeyCode::page_down: return {std::move(ed), FieldExit::end_read};
    case KeyCode::escape:
      if (!place.escape_ends_read) return ignored();
      return {std::move(ed), FieldExit::abandon};
    case KeyCode::left: {
      const int p = ed.previous_from(ed.pos - 1);
      if (p >= 0) ed.pos = p;
      break;
    }
    case KeyCode::right: {
      const int p = ed.next_from(ed.pos + 1);
      if (p < ed.width()) ed.pos = p;
      break;
    }
    case KeyCode::home: ed.pos = ed.first(); break;
    case KeyCode::end: {
      int p = ed.width() - 1;
      while (p >= 0 && (ed.text[static_cast<std::size_t>(p)] == ' ' || !ed.editable(p))) --p;
      const int after = ed.next_from(p + 1);
      ed.pos = after < ed.width() ? after : ed.last();
      break;
    }
    case KeyCode::backspace: {
      const int p = ed.previous_from(ed.pos - 1);
      if (p >= 0) {
        delete_at(ed, p);
        ed.pos = p;
      }
      break;
    }
    case KeyCode::del:
      if (ed.editable(ed.pos)) delete_at(ed, ed.pos);
      break;
    default: return ignored();
  }
  return {std::move(ed)};
}

// ---- Menu -------------------------------------------------------------------

void Menu::prompt(int row, int col, std::string text, Here here) {
  trace(here);
  // The list has a fixed size; a 33rd prompt is a programming fault,
  // reported as an internal error (which ends the program).
  if (items_.size() >= kMostPrompts) fail(FailureKind::internal_error, "32");
  screen_.say(row, col, text, {}, here);
  items_.push_back(Item{row, col, std::move(text)});
}

int Menu::run(int start, Here here) {
  trace(here);
  const int count = static_cast<int>(items_.size());
  int result = 0;
  if (count > 0) {
    const bool was_visible = screen_.cursor_visible();
    screen_.show_cursor(false);
    auto draw = [&](int n, bool lit) {
      const Item& it = items_[static_cast<std::size_t>(n - 1)];
      const Colours& c = screen_.colours();
      screen_.paint(it.row, it.col, it.text, lit ? c.enhanced : c.standard, here);
    };
    auto move = [&](int to, int& cur) {
      if (to == cur) return;
      draw(cur, false);
      cur = to;
      draw(cur, true);
    };
    int cur = std::clamp(start, 1, count);
    for (int n = 1; n <= count; ++n) draw(n, n == cur);
    for (bool done = false; !done;) {
      const Key k = screen_.inkey(here);
      if (k.pasted) continue;
      switch (k.code) {
        case KeyCode::up:
        case KeyCode::left: move(std::max(cur - 1, 1), cur); break;
        case KeyCode::down:
        case KeyCode::right: move(std::min(cur + 1, count), cur); break;
        case KeyCode::home: move(1, cur); break;
        case KeyCode::end: move(count, cur); break;
        case KeyCode::enter:
        case KeyCode::page_up:
        case KeyCode::page_down:
          result = cur;
          done = true;
          break;
        case KeyCode::escape:
          if (!escape_ends) break;
          draw(cur, false);
          result = 0;
          done = true;
          break;
        case KeyCode::character: {
          const char typed = upper_char(static_cast<char>(k.ch));
          for (int n = 1; n <= count; ++n) {
            const std::string& t = items_[static_cast<std::size_t>(n - 1)].text;
            if (!t.empty() && upper_char(t[0]) == typed) {
              move(n, cur);
              result = n;
              done = true;
              break;
            }
          }
          break;
        }
        default: break;
      }
    }
    screen_.show_cursor(was_visible);
  }
  items_.clear();
  screen_.set_cursor(kRestRow, 0);
  screen_.present();
  return result;
}

// ---- Form -------------------------------------------------------------------

void Form::get(int row, int col, std::string_view name, std::string_view picture,
               std::string_view condition, Here here) {
  trace(here);
  const Value& value = vars_.get(name);
  screen_.paint(row, col, format_value(value, picture), screen_.colours().unselected, here);
  fields_.push_back(
      Field{row, col, std::string(name), std::string(picture), std::string(condition)});
}

void Form::clear() { fields_.clear(); }

void Form::read(Here here) {
  trace(here);
  const bool was_visible = screen_.cursor_visible();
  const int count = static_cast<int>(fields_.size());
  if (count > 0) {
    screen_.show_cursor(true);
    int i = 0;
    Value entry;  // the variable's value when the cursor entered the field
    FieldEditor ed;

    auto show = [&](const Field& f, const std::string& text, std::uint8_t attr) {
      screen_.paint(f.row, f.col, text, attr, here);
    };
    auto enter = [&](int n) {
      i = n;
      const Field& f = fields_[static_cast<std::size_t>(i)];
      entry = vars_.get(f.name);
      ed = FieldEditor::open(entry, f.picture);
      show(f, ed.text, screen_.colours().enhanced);
    };
    // Stores the edit and checks the condition; false keeps the cursor here.
    auto leave = [&]() -> bool {
      const Field& f = fields_[static_cast<std::size_t>(i)];
      const Value before = vars_.get(f.name);
      if (ed.changed) vars_.set(f.name, edited_value(ed, before));
      const bool ok = f.condition.empty() || !holds_ || holds_(f.condition);
      const Value& stored = vars_.get(f.name);
      if (!ok) {
        ed = FieldEditor::open(stored, f.picture);
        show(f, ed.text, screen_.colours().enhanced);
        return false;
      }
      show(f, format_value(stored, f.picture), screen_.colours().unselected);
      return true;
    };
    // Leaves for field `to`; true when that ends the read.
    auto go = [&](int to) {
      if (leave()) {
        if (to >= count) return true;
        enter(to);
      }
      return false;
    };

    enter(0);
    for (bool done = false; !done;) {
      const Field& f = fields_[static_cast<std::size_t>(i)];
      screen_.set_cursor(f.row, f.col + std::clamp(ed.pos, 0, std::max(ed.width() - 1, 0)));
      const Key k = screen_.inkey(here);
      FieldStep step = edit_key(ed, k, FieldPlace{i > 0, i < count - 1, switches.escape_ends_read});
      if (step.editor.text != ed.text) show(f, step.editor.text, screen_.colours().enhanced);
      ed = std::move(step.editor);
      switch (step.exit) {
        case FieldExit::stay: break;
        case FieldExit::next: done = go(i + 1); break;
        case FieldExit::previous: go(i - 1); break;
        case FieldExit::end_read: done = go(count); break;
        case FieldExit::abandon:
          vars_.set(f.name, entry);
          show(f, format_value(entry, f.picture), screen_.colours().unselected);
          done = true;
          break;
      }
    }
  }
  fields_.clear();
  screen_.show_cursor(was_visible);
  screen_.set_cursor(kRestRow, 0);
  screen_.present();
}

}  // namespace zep
