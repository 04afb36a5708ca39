// Tests of field storage: writing numbers (rounding, width, overflow), the
// other field types, type checks, and lenient reading of stored bytes.
#include "platform/schema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/failure.h"

namespace zep {
namespace {

// One field at offset 1, after the deletion flag.
Field field(char type, int length, int decimals = 0) {
  // The decimal count may be left out, so the character, logical, date and memo cases pass only a
  // type and a width.
  return Field{"F", type, length, decimals, 1};
}

// What encode_field leaves in the field, or the failure text. The record
// starts as 'x' bytes so that a refused write shows as untouched bytes.
std::string stored_after(const Field& f, const Value& v) {
  // One byte stands before the field and one after it. A width of 3 gives five bytes with the
  // field in bytes 1 to 3, so a write that runs over either end changes an 'x' checked below.
  std::vector<std::uint8_t> record(1 + f.length + 1, 'x');
  std::string result;
  try {
    encode_field(f, v, record);
  } catch (const Failure& failure) {
    // Only a Failure is turned into text; another exception leaves the helper and fails the test.
    // The colon separates the message from the field bytes added next, so "type mismatch:xxx"
    // checks the message and the untouched field in one comparison.
    result = failure.text + ":";
  }
  // The length is passed because the record bytes have no terminating zero.
  result.append(reinterpret_cast<const char*>(record.data() + 1), f.length);
  EXPECT_EQ(record.front(), 'x');  // nothing outside the field
  EXPECT_EQ(record.back(), 'x');
  return result;
}

TEST(FieldStorage, NumbersAreRoundedAndRightJustified) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    int length, decimals;
    double value;
    const char* stored;
  };
  // The width counts the sign and the decimal point. So 0.5 with two decimals needs the four
  // characters "0.50": it fits width 4 and overflows width 3. Overflow is judged after rounding,
  // which is why 9999999.5 still fits width 8 as "10000000" while 999.5 does not fit width 3.
  const Case cases[] = {
      {6, 2, 12.5, " 12.50"},
      {3, 0, 175, "175"},
      {3, 0, -5, " -5"},
      {3, 0, -99, "-99"},
      {5, 2, 0.005, " 0.01"},  // half away from zero, on the decimal value
      {5, 2, 1.005, " 1.01"},  // 1.005 is 1.00499999... in binary
      {5, 2, 2.675, " 2.68"},
      {5, 2, -2.675, "-2.68"},
      {9, 4, 1234.5675, "1234.5675"},
      {9, 3, 1234.5675, " 1234.568"},
      {5, 2, 0.285, " 0.29"},
      {5, 2, -0.001, " 0.00"},  // never "-0.00"
      {3, 0, -0.4, "  0"},
      {3, 0, -0.0, "  0"},
      {3, 0, 0.5, "  1"},
      {3, 0, -0.5, " -1"},
      {3, 0, 2.5, "  3"},
      {8, 0, 9999999.5, "10000000"},
      {4, 2, 0.5, "0.50"},
      {6, 1, 0.1 + 0.2, "   0.3"},
      {12, 0, 123456789012.0, "123456789012"},
      {11, 9, 1e-10, "0.000000000"},
      {10, 8, 5e-9, "0.00000001"},
      {3, 0, 1000, "field numeric overflow:xxx"},
      {3, 0, 999.5, "field numeric overflow:xxx"},  // rounds to 1000
      {3, 0, -100, "field numeric overflow:xxx"},
      {3, 2, 0.5, "field numeric overflow:xxx"},
      {10, 0, 1e300, "field numeric overflow:xxxxxxxxxx"},
      {10, 2, -1e300, "field numeric overflow:xxxxxxxxxx"},
      {10, 0, nan, "field numeric overflow:xxxxxxxxxx"},
      {10, 0, inf, "field numeric overflow:xxxxxxxxxx"},
      {10, 0, -inf, "field numeric overflow:xxxxxxxxxx"},
  };
  for (const auto& c : cases) {
    // Width and decimals come first because to_string prints six decimals, so 1e-10 shows as
    // 0.000000 and would not identify its case.
    SCOPED_TRACE(std::to_string(c.length) + "," + std::to_string(c.decimals) + " " +
                 std::to_string(c.value));
    EXPECT_EQ(stored_after(field('N', c.length, c.decimals), Value::numeric(c.value)), c.stored);
  }
}

TEST(FieldStorage, OtherTypesAndTypeChecks) {
  struct Case {
    Field f;
    Value value;
    const char* stored;
  };
  // Text is padded or cut on the right to the field's width. A value of the wrong type is refused
  // even when its content would fit, as with the text "12" for a number field.
  const Case cases[] = {
      {field('C', 5), Value::character("AB"), "AB   "},
      {field('C', 3), Value::character("ABCDE"), "ABC"},
      {field('C', 3), Value::character(""), "   "},
      {field('M', 10), Value::character("        17"), "        17"},
      {field('L', 1), Value::boolean(true), "T"},
      {field('L', 1), Value::boolean(false), "F"},
      {field('D', 8), Value::date("19601007"), "19601007"},
      {field('D', 8), Value::date(""), "        "},
      {field('N', 3), Value::character("12"), "type mismatch:xxx"},
      {field('C', 3), Value::numeric(12), "type mismatch:xxx"},
      {field('L', 1), Value::numeric(1), "type mismatch:x"},
      {field('D', 8), Value::character("19601007"), "type mismatch:xxxxxxxx"},
      {field('C', 3), Value::boolean(true), "type mismatch:xxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.f.type) + " " + c.stored);
    EXPECT_EQ(stored_after(c.f, c.value), c.stored);
  }
}

TEST(FieldStorage, StoredBytesReadLeniently) {
  struct Case {
    Field f;
    const char* stored;
    Value expected;
  };
  // A number is read as far as its digits go: "12AB" gives 12, and text without a leading number
  // gives 0. Just T, t, Y and y count as true here. Text and dates keep their blanks, so "AB  "
  // comes back four characters long.
  const Case cases[] = {
      {field('N', 6, 2), " 12.50", Value::numeric(12.5)},
      {field('N', 3), "   ", Value::numeric(0)},
      {field('N', 3), " -5", Value::numeric(-5)},
      {field('N', 4), "12AB", Value::numeric(12)},
      {field('N', 4), "ABCD", Value::numeric(0)},
      {field('N', 3), "  -", Value::numeric(0)},
      {field('N', 6, 2), "  -.50", Value::numeric(-0.5)},
      {field('N', 3), "***", Value::numeric(0)},
      {field('N', 20), "12345678901234567890", Value::numeric(12345678901234567890.0)},
      {field('L', 1), "T", Value::boolean(true)},
      {field('L', 1), "t", Value::boolean(true)},
      {field('L', 1), "Y", Value::boolean(true)},
      {field('L', 1), "y", Value::boolean(true)},
      {field('L', 1), "F", Value::boolean(false)},
      {field('L', 1), "N", Value::boolean(false)},
      {field('L', 1), "?", Value::boolean(false)},
      {field('L', 1), " ", Value::boolean(false)},
      {field('D', 8), "19601007", Value::date("19601007")},
      {field('D', 8), "        ", Value::date("        ")},
      {field('C', 4), "AB  ", Value::character("AB  ")},
      {field('M', 10), "         3", Value::character("         3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The field ends where the record ends. The copy below takes exactly the field's width, so
    // each stored literal must be at least that long.
    std::vector<std::uint8_t> record(1 + c.f.length, ' ');
    std::memcpy(record.data() + 1, c.stored, c.f.length);
    EXPECT_EQ(decode_field(c.f, record), c.expected);
  }
  // "-0" reads as plain 0, so writing it back gives "0".
  std::vector<std::uint8_t> minus_zero = {' ', ' ', '-', '0'};
  // The sign bit is tested directly because -0.0 == 0.0 holds, so an equality check would pass for
  // either zero.
  EXPECT_FALSE(std::signbit(decode_field(field('N', 3), minus_zero).number));
}

TEST(FieldStorage, WrittenNumbersReadBackAsRounded) {
  const Field f = field('N', 8, 2);
  // The same record serves the whole loop, so each write must replace the full field; a digit or
  // minus sign left from the previous number would spoil the read.
  std::vector<std::uint8_t> record(1 + 8);
  // Runs from -999.99 to 9999.99, whose texts take seven of the eight places. The step of 13
  // shares no factor with 100, so every ending of the cents comes up.
  for (int cents = -99999; cents <= 999999; cents += 13) {
    const double value = cents / 100.0;
    encode_field(f, Value::numeric(value), record);
    // Exact comparison is right here: cents / 100.0 is the double nearest to the two-decimal text,
    // and reading that text must give the same double.
    ASSERT_EQ(decode_field(f, record).number, value) << cents;
  }
}

TEST(FieldStorage, BlankValuesAndFieldLookup) {
  // Blank text is as wide as the field rather than empty, matching what decoding a field of spaces
  // gives.
  EXPECT_EQ(blank_value(field('C', 3)), Value::character("   "));
  EXPECT_EQ(blank_value(field('M', 10)), Value::character(std::string(10, ' ')));
  EXPECT_EQ(blank_value(field('N', 5, 2)), Value::numeric(0));
  EXPECT_EQ(blank_value(field('L', 1)), Value::boolean(false));
  EXPECT_EQ(blank_value(field('D', 8)), Value::date("        "));

  // The first field takes bytes 1 to 4 after the flag, so the second starts at 5.
  Schema s = {Field{"CVCOY", 'C', 4, 0, 1}, Field{"VOL_XS", 'N', 3, 0, 5}};
  // The lookup ignores case. A null result must stop the test here, because the next line
  // dereferences it.
  ASSERT_NE(find_field(s, "vol_Xs"), nullptr);
  EXPECT_EQ(find_field(s, "vol_Xs")->offset, 5u);
  // The whole name has to match: neither a shorter beginning nor a longer name finds CVCOY.
  EXPECT_EQ(find_field(s, "CVCO"), nullptr);
  EXPECT_EQ(find_field(s, "CVCOYS"), nullptr);
  EXPECT_EQ(find_field({}, "CVCOY"), nullptr);
}

}  // namespace
}  // namespace zep
