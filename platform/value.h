// value.h: the values that fields, memory variables and expressions hold,
// and the memory variables themselves.
//
// Character values are code-page-437 bytes. Dates are 8 characters
// "YYYYMMDD", or 8 blanks for an empty date.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace zep {

enum class Type : unsigned char { character, numeric, logical, date };

struct Value {
  Type type = Type::character;
  std::string text;      // character (and memo text), or date "YYYYMMDD" / 8 blanks
  double number = 0;     // numeric
  bool logical = false;  // logical

  static Value character(std::string s) { return Value{Type::character, std::move(s), 0, false}; }
  static Value numeric(double n) { return Value{Type::numeric, {}, n, false}; }
  static Value boolean(bool b) { return Value{Type::logical, {}, 0, b}; }
  static Value date(std::string yyyymmdd) {
    return Value{Type::date, std::move(yyyymmdd), 0, false};
  }
  bool operator==(const Value&) const = default;
};

// Memory variables, found by name regardless of case.
class Variables {
 public:
  // Creates the variable or changes its value (and type).
  void set(std::string_view name, Value value);
  // Null when there is no such variable.
  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
  // The variable's value; "undefined identifier NAME" when there is none.
  const Value& get(std::string_view name) const;
  void release(std::string_view name);
  void clear() { vars_.clear(); }

 private:
  std::map<std::string, Value, std::less<>> vars_;  // keys upper-cased
};

// ASCII upper case of a character (other bytes, code page 437 letters
// included, stay as they are), and of a name (names are not case-sensitive).
inline char upper_char(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string upper_name(std::string_view name);

// A calendar date, and today's in local time (the one clock of the
// platform: tables stamp it in their header, sessions hand it to programs).
struct Date {
  int year, month, day;
};
Date local_today();

}  // namespace zep
