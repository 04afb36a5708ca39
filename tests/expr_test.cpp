// Tests of the expression language: catalogue keys byte for byte, numeric
// key encoding and order, the setup program's conditions, operator and
// function semantics, failure texts, and that key() does not allocate.
#include "platform/expr.h"
#include "platform/dbf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/expr_nodes.h"
#include "platform/failure.h"

// Counts heap allocations, so a test can pin that key() makes none. Not
// inlined, so a memory checker that replaces these by name sees every call.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Starts at zero by constant initialization, before any dynamic initializer runs, so allocations
// made ahead of main are counted too. Atomic because operator new may be called from any thread.
std::atomic<long> g_allocations{0};
}
// ThreadSanitizer's runtime defines them itself, and a second definition
// does not link: there nothing is counted, and the test that counts skips.
#if !ZEP_TSAN
__attribute__((noinline)) void* operator new(std::size_t n) {
  // Counted before the malloc, so a request that then fails still counts.
  ++g_allocations;
  // malloc(0) may return null, which would be taken here for lack of memory, so a request for
  // nothing asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so it must go back through free. The plain
// and the sized form are both replaced, as the language may pick either one for a delete.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace zep {
namespace {

// The end of the last field is the record's length, so the schema must list its fields in offset
// order. With no fields the result is 1, the size of the blank record that the tests without a
// schema build by hand.
std::size_t record_length(const Schema& s) {
  return s.empty() ? 1 : s.back().offset + static_cast<std::size_t>(s.back().length);
}

// A record from the stored text of each field (padded with blanks).
std::vector<std::uint8_t> make_record(const Schema& s, const std::vector<std::string>& stored) {
  // Starting from blanks pads short texts and leaves the fields past the end of `stored` blank.
  std::vector<std::uint8_t> r(record_length(s), ' ');
  // Runs over the texts, not the fields: `stored` may be shorter than the schema but must not be
  // longer, or s[i] would read past its end.
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const std::string& t = stored[i];
    // A text longer than its field is cut to the field's width, so it can't spill into the next
    // field.
    std::memcpy(r.data() + s[i].offset, t.data(), std::min(t.size(), std::size_t(s[i].length)));
  }
  return r;
}

// Builds the key into a string of exactly key_size() bytes. The 7Fh filling is there to show up:
// if key() left a byte unwritten, the comparison with the expected key would fail instead of
// matching a stray blank or zero.
std::string key_of(const Expression& e, const std::vector<std::uint8_t>& record) {
  std::string k(e.key_size(), '\x7f');
  e.key(record, reinterpret_cast<std::uint8_t*>(k.data()));
  return k;
}

// The failure text of compiling and evaluating `text`, or "" when none.
std::string failure_of(std::string_view text, const Schema& s, const Variables& vars,
                       const std::vector<std::uint8_t>& record) {
  // Compiling and evaluating share one try, so the returned text doesn't tell which of the two
  // failed. An exception of another type passes through and fails the calling test.
  try {
    Expression e = Expression::compile(text, s, vars);
    e.evaluate(record);
    return "";
  } catch (const Failure& f) {
    return f.text;
  }
}

// Fields of the catalogue's keys, with widths of our choosing.
const Schema kCatalogue = make_schema({
    {"VOL_XS", 'N', 3, 0},
    {"PREFIX", 'C', 4, 0},
    {"SUFFIX", 'C', 3, 0},
    {"REGNO", 'C', 7, 0},
    {"YEAR", 'C', 4, 0},
    {"PROS_NO", 'C', 6, 0},
    {"PROS_TYPE", 'C', 1, 0},
    {"PROS_DET", 'C', 240, 0},
    {"NOTES", 'M', 10, 0},
    {"ACTIVE", 'L', 1, 0},
    {"NEXTDATE", 'D', 8, 0},
});

// Only VOL_XS varies between callers. The two names in PROS_DET sit at offsets 2 and 227, which
// are positions 3 and 228 to SUBSTR, as it counts from 1. Each replaces 12 characters with 12, so
// the text keeps its width of 240.
std::vector<std::uint8_t> catalogue_record(const std::string& vol_xs) {
  std::string det(240, ' ');
  det.replace(2, 12, "acme Motors ");
  det.replace(227, 12, "smith, j.b.x");
  // The texts stand in the order of the schema's fields. PREFIX is 4 wide and gets "AB1", so it
  // reads back as "AB1 ", and the keys below count on that blank.
  return make_record(kCatalogue, {vol_xs, "AB1", "2CD", "R123ABC", "1999", "000042", "P", det,
                                  "        17", "T", "19601007"});
}

TEST(ExpressionKeys, CatalogueKeysGiveTheirBytesAndSizes) {
  struct Case {
    const char* expression;
    const char* vol_xs;
    std::string key;
  };
  // DESCEND turns each byte b into 256 - b: '0' (30h) gives D0h, '4' (34h) gives CCh and '2' (32h)
  // gives CEh.
  const std::string desc_pros_no = "\xD0\xD0\xD0\xD0\xCC\xCE";  // 256 - "000042"
  // A negative number's key is its digits padded with zeros, each byte b then replaced by 5Ch - b.
  // So -5 goes from "005" to ",,'" and -25 from "025" to ",*'". These bytes all sort below '0',
  // which puts negative keys ahead of the others.
  const Case cases[] = {
      {"vol_xs", "175", "175"},
      {"vol_xs", " 25", "025"},
      {"vol_xs", " -5", ",,'"},
      {"vol_xs", "-25", ",*'"},
      {"vol_xs", "   ", "000"},  // a blank number indexes as 0
      {"prefix+suffix", "", "AB1 2CD"},
      {"regno+descend(year)", "", "R123ABC\xCF\xC7\xC7\xC7"},
      {"descend(pros_no)+pros_type", "", desc_pros_no + "P"},
      {"pros_no", "", "000042"},
      {"pros_type+upper(substr(pros_det,228,12))+descend(pros_no)", "",
       "PSMITH, J.B.X" + desc_pros_no},
      {"pros_type+upper(substr(pros_det,3,30))+descend(pros_no)", "",
       "PACME MOTORS " + std::string(18, ' ') + desc_pros_no},
      {"notes", "", "        17"},  // a memo reads as its stored block number
      {"nextdate", "", "19601007"},
      {"active", "", "T"},
  };
  Variables vars;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    Expression e = Expression::compile(c.expression, kCatalogue, vars);
    EXPECT_EQ(e.key_size(), c.key.size());
    EXPECT_EQ(key_of(e, catalogue_record(c.vol_xs)), c.key);
  }
}

// UPPER, LOWER and DESCEND map a key eight bytes at a time: every byte
// value, at every place of a word and of the tail, maps as it does alone.
TEST(ExpressionKeys, ByteMapsGiveEachByteItsOwnMap) {
  using expr_nodes::ByteMap;
  for (ByteMap how : {ByteMap::upper, ByteMap::lower, ByteMap::descend}) {
    // 19 bytes make two words of eight and a tail of three, so `at` visits every place in both
    // words and in the tail.
    for (std::size_t at = 0; at < 19; ++at) {
      std::string bytes(19, 'q');
      for (int v = 0; v < 256; ++v) {
        bytes[at] = static_cast<char>(v);
        // A second place, never the same as `at`, gets the opposite value, so high and low bytes
        // stand in one text and an effect of one byte on another would show.
        bytes[(at + 7) % 19] = static_cast<char>(255 - v);
        // map_bytes works in place, so the unmapped bytes are kept to work out what each result
        // should be.
        std::string mapped = bytes;
        expr_nodes::map_bytes(how, mapped.data(), mapped.size());
        // All 19 places are checked, not just the two that changed, so damage to an untouched 'q'
        // is caught as well.
        for (std::size_t i = 0; i < bytes.size(); ++i)
          ASSERT_EQ(static_cast<unsigned char>(mapped[i]),
                    expr_nodes::map_byte(how, static_cast<unsigned char>(bytes[i])))
              << "map " << static_cast<int>(how) << ", byte " << v << " at " << i;
      }
    }
  }
  // The loops only compare map_bytes with map_byte, so a mistake common to both would pass there.
  // These fixed values pin map_byte itself. DESCEND of 0 is 256, which wraps to 0 in a byte.
  EXPECT_EQ(expr_nodes::map_byte(ByteMap::upper, 'a'), 'A');
  EXPECT_EQ(expr_nodes::map_byte(ByteMap::upper, 0xE1), 0xE1);  // only ASCII letters
  EXPECT_EQ(expr_nodes::map_byte(ByteMap::lower, 'Z'), 'z');
  EXPECT_EQ(expr_nodes::map_byte(ByteMap::descend, '0'), 0xD0);
  EXPECT_EQ(expr_nodes::map_byte(ByteMap::descend, 0), 0);
}

TEST(ExpressionKeys, NumericExamplesOfTheKeyEncoding) {
  struct Case {
    int length, decimals;
    const char* stored;
    const char* key;
  };
  // The decimal point keeps its place in negative keys, because 5Ch - 2Eh is 2Eh again. So -3.25
  // is padded to "003.25" and becomes ",,).*'", while 12.50 only has its leading blank turned into
  // a zero.
  const Case cases[] = {
      {6, 2, " 12.50", "012.50"}, {6, 2, "  0.00", "000.00"}, {6, 2, " -0.01", ",,,.,+"},
      {6, 2, " -3.25", ",,).*'"}, {6, 2, "-99.99", ",##.##"}, {3, 0, " -5", ",,'"},
      {6, 2, "      ", "000.00"},
  };
  Variables vars;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Schema s = make_schema({{"AMOUNT", 'N', c.length, c.decimals}});
    Expression e = Expression::compile("amount", s, vars);
    EXPECT_EQ(e.key_size(), std::size_t(c.length));
    EXPECT_EQ(e.key_decimals(), c.decimals);
    EXPECT_EQ(key_of(e, make_record(s, {c.stored})), c.key);
  }
}

TEST(ExpressionKeys, NumericKeyByteOrderIsValueOrder) {
  // The plain key must rise and the DESCEND key must fall at each step. Comparing neighbours is
  // enough, as order carries over from one pair to the next.
  Variables vars;
  Schema s = make_schema({{"AMOUNT", 'N', 6, 2}});
  Expression plain = Expression::compile("amount", s, vars);
  Expression reversed = Expression::compile("descend(amount)", s, vars);
  ASSERT_EQ(reversed.key_size(), 6u);
  std::vector<std::uint8_t> record(record_length(s));
  std::string previous, previous_reversed;
  // The ends are the smallest and largest values that N 6,2 can store, -99.99 and 999.99, and
  // steps of 7 land on both. Zero is crossed from -0.03 to 0.04, where the two forms of key meet.
  // The reversed key also has to hold -999.99, which is too long as field text but fits as a key,
  // since the sign takes no character of its own.
  for (int cents = -9999; cents <= 99999; cents += 7) {
    encode_field(s[0], Value::numeric(cents / 100.0), record);
    std::string k = key_of(plain, record), kr = key_of(reversed, record);
    // The first pass has no earlier key to compare with.
    if (!previous.empty()) {
      ASSERT_LT(previous, k) << "at " << cents;  // std::string compares as unsigned bytes
      ASSERT_GT(previous_reversed, kr) << "at " << cents;
    }
    previous = k;
    previous_reversed = kr;
  }
}

TEST(ExpressionKeys, NumericExpressionsTakeTheFirstNumericFieldsWidth) {
  struct Case {
    const char* expression;
    std::size_t size;
    const char* key;
  };
  // All cases run with VOL_XS at 5, so "vol_xs+1" is 6, written in that field's three characters.
  const Case cases[] = {
      {"descend(vol_xs)", 3, ",,'"},  // the key of -5
      {"vol_xs+1", 3, "006"},
      {"2+3", 10, "0000000005"},  // no field: 10 digits, no decimals
  };
  Variables vars;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    Expression e = Expression::compile(c.expression, kCatalogue, vars);
    EXPECT_EQ(e.key_size(), c.size);
    EXPECT_EQ(key_of(e, catalogue_record("  5")), c.key);
  }
  // Too wide for the key: no key of that width keeps the order.
  for (const char* wide : {"vol_xs*1000", "-vol_xs*1000"}) {
    SCOPED_TRACE(wide);
    Expression e = Expression::compile(wide, kCatalogue, vars);
    try {
      // The width is settled at compile time but the value is not, so the expression compiles and
      // the failure comes only when a key is built: 5 * 1000 needs four digits where three fit.
      key_of(e, catalogue_record("  5"));
      ADD_FAILURE() << "no overflow";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind, FailureKind::field_numeric_overflow);
      EXPECT_EQ(f.text, "field numeric overflow");
      // The expected cause takes its sign from the expression's first character.
      EXPECT_EQ(f.cause, std::string("the value ") + (wide[0] == '-' ? "-5000" : "5000") +
                             " is too wide for the key's 3 characters");
    }
  }
}

TEST(ExpressionKeys, CharacterWidthsAreFixedAtCompileTime) {
  struct Case {
    const char* expression;
    std::string key;
  };
  // PREFIX holds "AB1 " (C 4).
  const Case cases[] = {
      {"substr(prefix,3,10)", "1 "},  // count clamped to what is left
      {"substr(prefix,2)", "B1 "},
      {"substr(prefix,5)", ""},  // zero length: the caller's "zero length index key"
      {"substr(prefix,1,0)", ""},
      {"upper(lower(prefix))", "AB1 "},
      {"alltrim(' x'+prefix)", "xAB1  "},  // shorter results are padded to the width
      {"prefix-suffix", "AB12CD "},
      {"'<'+prefix+'>'", "<AB1 >"},
  };
  Variables vars;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    Expression e = Expression::compile(c.expression, kCatalogue, vars);
    EXPECT_EQ(e.key_size(), c.key.size());
    EXPECT_EQ(key_of(e, catalogue_record("")), c.key);
  }
}

TEST(ExpressionKeys, KeyBuildingDoesNotAllocate) {
  // A memory checker that takes over operator new leaves nothing to count.
  if (g_allocations.load() == 0) GTEST_SKIP() << "allocations are not counted here";
  Variables vars;
  const char* keys[] = {"vol_xs",
                        "prefix+suffix",
                        "descend(pros_no)+pros_type",
                        "pros_type+upper(substr(pros_det,228,12))+descend(pros_no)",
                        "descend(vol_xs)",
                        "alltrim(prefix)+suffix"};
  auto record = catalogue_record("-25");
  // On the stack, so the buffer adds nothing to the count. It is far larger than the longest of
  // these keys, which has 1 + 12 + 6 bytes.
  std::uint8_t out[512];
  for (const char* k : keys) {
    SCOPED_TRACE(k);
    Expression e = Expression::compile(k, kCatalogue, vars);
    // Read after compiling, which is free to allocate; only the building of keys is measured.
    long before = g_allocations.load();
    for (int i = 0; i < 3; ++i) e.key(record, out);
    EXPECT_EQ(g_allocations.load(), before);
  }
  // evaluate() of a long text allocates: the counter does count.
  Expression whole = Expression::compile("pros_det", kCatalogue, vars);
  long before = g_allocations.load();
  whole.evaluate(record);
  EXPECT_GT(g_allocations.load(), before);
}

// ------------------------------------------------------------ conditions

TEST(ExpressionConditions, FindConditionMatchesCaseSensitivePrefixes) {
  Schema s = make_schema({{"CVNAME", 'C', 24, 0}});
  // The field holds 15 letters and 9 blanks. Equality looks only as far as the right side goes, so
  // "AB" matches. "ABBEY INSURANCE CO" fails at its 17th character, where the field has a blank,
  // and an all-blank name trims to nothing, which any text equals.
  auto record = make_record(s, {"ABBEY INSURANCE"});
  struct Case {
    const char* findname;
    bool holds;
  };
  const Case cases[] = {
      {"AB                      ", true},
      {"Ab                      ", false},  // capital A, small b does not match
      {"  ABBEY INSURANCE       ", true},
      {"ABBEY INSURANCE CO      ", false},
      {"                        ", true},  // a blank name matches every record
  };
  Variables vars;
  vars.set("FINDNAME", Value::character("x"));
  // Compiled once: the condition reads the variable at each evaluation.
  Expression e = Expression::compile("cvname=alltrim(findname)", s, vars);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.findname);
    // Set in small letters, while the variable was made in capitals: names ignore case, so this
    // replaces the same variable.
    vars.set("findname", Value::character(c.findname));
    EXPECT_EQ(e.holds(record), c.holds);
  }
}

TEST(ExpressionConditions, ExcessLevelRule) {
  struct Case {
    double value;
    bool holds;
  };
  // The refused values are chosen to break one part of the rule each: 200 only the upper limit,
  // -25 only the lower one, and 30, 5 and 199.5 only the remainder, which is 24.5 for the last.
  const Case cases[] = {{175, true}, {0, true},  {25, true},   {200, false},
                        {30, false}, {5, false}, {-25, false}, {199.5, false}};
  Variables vars;
  vars.set("VOL_EXCS1", Value::numeric(0));
  Schema none;
  Expression e =
      Expression::compile("vol_excs1>=0 .and.vol_excs1%25=0 .and.vol_excs1<200", none, vars);
  std::vector<std::uint8_t> record(1, ' ');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    vars.set("vol_excs1", Value::numeric(c.value));
    EXPECT_EQ(e.holds(record), c.holds);
  }
}

TEST(ExpressionConditions, FieldsComeBeforeVariablesOfTheSameName) {
  Schema s = make_schema({{"ACTIVE", 'L', 1, 0}});
  Variables vars;
  // The variable is false, so the true result for "y" below can only have come from the field. A
  // stored "?" reads as false.
  vars.set("ACTIVE", Value::boolean(false));
  Expression e = Expression::compile("Active", s, vars);
  EXPECT_TRUE(e.holds(make_record(s, {"y"})));
  EXPECT_FALSE(e.holds(make_record(s, {"?"})));
}

// ------------------------------------------------------------ semantics

TEST(ExpressionSemantics, OperatorsAndFunctions) {
  struct Case {
    const char* text;
    Value expected;
  };
  // Equality stops at the end of the right side, so 'ABC'='AB' holds but ''='AB' does not. The
  // other comparisons agree with it: 'ABC' is neither different from 'AB' nor greater. SUBSTR
  // takes a start of 0 as 1, and gives empty text for a start past the end or a negative count.
  const Case cases[] = {
      {"'ABC'='AB'", Value::boolean(true)},
      {"'AB'=\"\"", Value::boolean(true)},
      {"''='AB'", Value::boolean(false)},
      {"'ABC'=='AB'", Value::boolean(false)},
      {"'ABC'<>'AB'", Value::boolean(false)},
      {"'AB'<'ABC'", Value::boolean(true)},
      {"'ABC'>'AB'", Value::boolean(false)},
      {"'b'>='a'", Value::boolean(true)},
      {"'\xE0'>'a'", Value::boolean(true)},  // bytes compare unsigned
      {"1<>2 .and. 1#2 .and. 2<=2 .and. 3>2", Value::boolean(true)},
      {".T..AND..F.", Value::boolean(false)},
      {".not. .f. .or. .f.", Value::boolean(true)},
      {"!(1=1)", Value::boolean(false)},
      {"7%3", Value::numeric(1)},
      {"-7%3", Value::numeric(-1)},  // the sign follows the dividend
      {"7%-3", Value::numeric(1)},
      {"7.5%2", Value::numeric(1.5)},
      {"2+3*4-1", Value::numeric(13)},
      {"(2+3)*4/8", Value::numeric(2.5)},
      {"-(2)--3", Value::numeric(1)},
      {"descend(5)", Value::numeric(-5)},
      {"'ab'+'cd'", Value::character("abcd")},
      {"'ab  '-'cd'", Value::character("abcd  ")},
      {"UPPER('aBz{\xE4')", Value::character("ABZ{\xE4")},  // a-z only
      {"descend(' '+'A')", Value::character("\xE0\xBF")},
      {"substr('hello',2,3)", Value::character("ell")},
      {"substr('hello',4)", Value::character("lo")},
      {"substr('hello',9,2)", Value::character("")},
      {"substr('hello',0,2)", Value::character("he")},
      {"substr('hello',2,-1)", Value::character("")},
      {"alltrim('  a b  ')", Value::character("a b")},
      {"trim('  a  ')+ltrim('  b ')", Value::character("  ab ")},
  };
  Schema none;
  Variables vars;
  std::vector<std::uint8_t> record(1, ' ');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Expression e = Expression::compile(c.text, none, vars);
    // The type is known from compiling alone, so it is checked before anything is evaluated.
    EXPECT_EQ(e.type(), c.expected.type);
    EXPECT_EQ(e.evaluate(record), c.expected);
  }
}

TEST(ExpressionSemantics, ValuesReadFromTheRecordAndVariables) {
  Variables vars;
  // TOP serves as both start and count in the SUBSTR case, so "B1" is characters 2 and 3 of "AB1
  // ".
  vars.set("TOP", Value::numeric(2));
  auto record = catalogue_record(" -5");
  struct Case {
    const char* text;
    Value expected;
  };
  const Case cases[] = {
      {"vol_xs", Value::numeric(-5)},
      {"VOL_XS * top", Value::numeric(-10)},
      {"substr(prefix, top, top)", Value::character("B1")},
      {"nextdate", Value::date("19601007")},
      {"nextdate<nextdate", Value::boolean(false)},
      {"notes", Value::character("        17")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Expression::compile(c.text, kCatalogue, vars).evaluate(record), c.expected);
  }
}

// ------------------------------------------------------------ failures

TEST(ExpressionFailures, EachFailureText) {
  struct Case {
    const char* text;
    const char* failure;
  };
  // Names in the failure texts come out in capitals however they were typed, as Missing shows. The
  // divisor vol_xs-vol_xs is zero only once the record is read, so that failure belongs to
  // evaluation.
  const Case cases[] = {
      {"nosuch", "undefined identifier NOSUCH"},
      {"prefix+Missing", "undefined identifier MISSING"},
      {"vol_xs%0", "zero divide"},
      {"1/(vol_xs-vol_xs)", "zero divide"},
      {"prefix+1", "type mismatch"},
      {"upper(vol_xs)", "type mismatch"},
      {"substr(prefix,'1')", "type mismatch"},
      {"active .and. 1", "type mismatch"},
      {".not. prefix", "type mismatch"},
      {"active<active", "type mismatch"},
      {"prefix=vol_xs", "type mismatch"},
      {"nextdate+1", "type mismatch"},
      {"descend(active)", "type mismatch"},
      {"frob(prefix)", "expression error"},
      {"substr(prefix)", "expression error"},
      {"upper(prefix,prefix)", "expression error"},
      {"vol_xs +", "expression error"},
      {"(vol_xs", "expression error"},
      {"vol_xs)", "expression error"},
      {"'abc", "expression error"},
      {"", "expression error"},
      {"   ", "expression error"},
      {"1 2", "expression error"},
      {"1<2<3", "expression error"},
      {".xor.", "expression error"},
      {"vol_xs $ 1", "expression error"},
  };
  Variables vars;
  auto record = catalogue_record("  5");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure_of(c.text, kCatalogue, vars, record), c.failure);
  }
  // Too deep to evaluate safely: refused, not a crash.
  EXPECT_EQ(
      failure_of(std::string(5000, '(') + "1" + std::string(5000, ')'), kCatalogue, vars, record),
      "expression error");
  // A long chain has no brackets at all, yet 3000 additions in a row are refused like deep
  // nesting.
  std::string chain = "vol_xs";
  for (int i = 0; i < 3000; ++i) chain += "+1";
  EXPECT_EQ(failure_of(chain, kCatalogue, vars, record), "expression error");
}

TEST(ExpressionFailures, VariablesAreCheckedAtEachEvaluation) {
  Schema none;
  Variables vars;
  std::vector<std::uint8_t> record(1, ' ');
  vars.set("LEVEL", Value::numeric(25));
  // The expression looks LEVEL up in `vars` each time it is evaluated, so `vars` has to outlive
  // it.
  Expression e = Expression::compile("level%25=0", none, vars);
  EXPECT_TRUE(e.holds(record));

  // The text "25" is not converted to a number, although it looks like one.
  vars.set("LEVEL", Value::character("25"));
  try {
    e.holds(record);
    // Reached only if holds() returned. It records the failure without throwing, so the handler
    // below doesn't run for it.
    ADD_FAILURE() << "a changed type must fail";
  } catch (const Failure& f) {
    EXPECT_EQ(f.text, "type mismatch");
  }

  vars.release("level");
  try {
    e.holds(record);
    ADD_FAILURE() << "a released variable must fail";
  } catch (const Failure& f) {
    EXPECT_EQ(f.text, "undefined identifier LEVEL");
  }
}

TEST(ExpressionFailures, HoldsNeedsALogicalResult) {
  Variables vars;
  Expression e = Expression::compile("vol_xs", kCatalogue, vars);
  try {
    // The value is 1, and a number other than zero still does not count as true.
    e.holds(catalogue_record("1"));
    ADD_FAILURE();
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind, FailureKind::type_mismatch);
  }
}

}  // namespace
}  // namespace zep
