// schema.h: the field list of a table and the storage of each field type
// in a record (layout in dbf.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

namespace zep {

// A field as declared: name up to 10 characters, type C N L D M.
struct FieldSpec {
  std::string name;
  char type = 'C';
  int length = 1;
  int decimals = 0;
};

// A field of an open table: its declaration and its offset in the record
// (offset 0 is the deletion flag, so the first field starts at 1).
struct Field {
  std::string name;  // upper case
  char type = 'C';
  int length = 1;
  int decimals = 0;
  std::size_t offset = 1;
};

using Schema = std::vector<Field>;

// The field of that name (any case), or null.
const Field* find_field(const Schema& schema, std::string_view name);

// Reads a field from its record bytes: C and M as their bytes, N as a number
// (blanks read 0), L true for T t Y y, D as the 8 stored characters.
Value decode_field(const Field& field, std::span<const std::uint8_t> record);

// The value an empty record shows: blanks, 0, false, blank date.
Value blank_value(const Field& field);

// Writes a value into its field's bytes. Numbers are rounded half away from
// zero to the field's decimals and right-justified; "field numeric overflow"
// when the text does not fit, and nothing is written. "type mismatch" when
// the value's type does not suit the field.
void encode_field(const Field& field, const Value& value, std::span<std::uint8_t> record);

// The digits of |value| rounded half away from zero to `decimals` places,
// with exactly that many decimals ("0.50"), written into `out`. Returns the
// length, or 0 when the text does not fit in `out` or the value is not
// finite. `negative` tells whether the rounded value is below zero, so -0.001
// at two decimals gives "0.00" and false. Does not allocate.
std::size_t number_digits(double value, int decimals, std::span<char> out, bool& negative);

}  // namespace zep
