// value.cpp: values and memory variables.
#include "platform/value.h"

#include <ctime>

#include "platform/failure.h"

namespace zep {

std::string upper_name(std::string_view name) {
  std::string s(name);
  for (char& c : s) c = upper_char(c);
  return s;
}

Date local_today() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become year 2024, month 1.
  return Date{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday};
}

// Overwrites an existing entry in place, so a pointer got earlier from find stays valid and sees
// the new value.
void Variables::set(std::string_view name, Value value) {
  vars_[upper_name(name)] = std::move(value);
}

const Value* Variables::find(std::string_view name) const {
  auto it = vars_.find(upper_name(name));
  return it == vars_.end() ? nullptr : &it->second;
}

Value* Variables::find(std::string_view name) {
  auto it = vars_.find(upper_name(name));
  return it == vars_.end() ? nullptr : &it->second;
}

const Value& Variables::get(std::string_view name) const {
  const Value* v = find(name);
  // The dereference below relies on fail not returning.
  if (!v) fail(FailureKind::undefined_identifier, upper_name(name));
  return *v;
}

// Ends the life of pointers and references to this variable; an unknown name is no error.
void Variables::release(std::string_view name) { vars_.erase(upper_name(name)); }

}  // namespace zep
