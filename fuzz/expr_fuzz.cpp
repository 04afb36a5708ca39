// Fuzzes the expression compiler and evaluator: the input up to the first
// newline is the expression, the rest fills the record. Compiling, evaluating
// and building keys must either succeed or throw a Failure, and a key must
// fill exactly key_size() bytes.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/dbf.h"
#include "platform/expr.h"
#include "platform/failure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zep::Schema schema = zep::make_schema({{"PREFIX", 'C', 4, 0},
                                                      {"AMOUNT", 'N', 6, 2},
                                                      {"VOL_XS", 'N', 3, 0},
                                                      {"ACTIVE", 'L', 1, 0},
                                                      {"NEXTDATE", 'D', 8, 0},
                                                      {"NOTES", 'M', 10, 0},
                                                      {"CVNAME", 'C', 24, 0}});
  static const std::size_t record_length = schema.back().offset + schema.back().length;

  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  std::string_view text = input.substr(0, newline);
  std::string_view rest =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  std::vector<std::uint8_t> record(record_length, ' ');
  for (std::size_t i = 0; i < rest.size() && i < record_length; ++i)
    record[i] = static_cast<std::uint8_t>(rest[i]);

  zep::Variables vars;
  vars.set("FINDNAME", zep::Value::character("AB  "));
  vars.set("VOL_EXCS1", zep::Value::numeric(175));
  vars.set("FLAG", zep::Value::boolean(true));
  vars.set("TODAY", zep::Value::date("19991231"));

  try {
    zep::Expression e = zep::Expression::compile(text, schema, vars);
    (void)e.evaluate(record);
    if (e.type() == zep::Type::logical) (void)e.holds(record);
    constexpr std::size_t kGuard = 16;
    std::vector<std::uint8_t> key(e.key_size() + kGuard, 0xA5);
    e.key(record, key.data());
    for (std::size_t i = e.key_size(); i < key.size(); ++i)
      if (key[i] != 0xA5) __builtin_trap();
    // A second evaluation after a variable changes type must fail cleanly.
    vars.set("FINDNAME", zep::Value::numeric(1));
    vars.release("VOL_EXCS1");
    (void)e.evaluate(record);
  } catch (const zep::Failure&) {
  }
  return 0;
}
