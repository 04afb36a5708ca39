// expr.cpp: compiling and evaluating expressions (grammar in expr.h). The
// parser (expr_parse.cpp) resolves names and checks types once; evaluation
// walks the tree of expr_nodes.h, whose nodes return views into the record,
// into variables or into scratch buffers reserved at compile time, so
// building keys allocates nothing.
//
// Key encodings (every key is exactly key_size() bytes):
//
//   result     key size                            bytes
//   character  static width of the expression     the bytes, blank-padded
//                (field width; substr count,       (alltrim or a variable
//                 clamped; sums of widths)          may give fewer)
//   numeric    width w and decimals d of the       |value| rounded half away
//                field when the key is one field,  from zero to d decimals,
//                else of the first numeric field   right-aligned in w, '0'
//                in the expression, else 10 and 0  filled; negative: each
//                                                  byte c becomes 92 - c
//                                                  ('0' -> ',', '9' -> '#',
//                                                  '.' stays). Too wide for
//                                                  w: "field numeric overflow".
//   date       8                                   YYYYMMDD or 8 blanks
//   logical    1                                   T or F
//
// Byte order of numeric keys equals numeric order: negatives start below
// '0', and a larger magnitude gives smaller bytes after 92 - c.
#include "platform/expr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/expr_nodes.h"
#include "platform/failure.h"

namespace zep {
using namespace expr_nodes;

namespace {

constexpr std::size_t kNumericKeyRoom = 320;

void numeric_key(double value, std::size_t width, int decimals, std::uint8_t* out) {
  char digits[kNumericKeyRoom];
  bool negative = false;
  std::size_t room = std::min(width, kNumericKeyRoom);
  std::size_t length = number_digits(value, decimals, std::span<char>(digits, room), negative);
  if (length == 0 && width > 0) {
    // Too wide (or not a number): no key of this width keeps its order.
    char value_text[64];
    std::snprintf(value_text, sizeof value_text, "%.*f", std::clamp(decimals, 0, 15), value);
    throw with_cause(make_failure(FailureKind::field_numeric_overflow),
                     std::string("the value ") + value_text + " is too wide for the key's " +
                         std::to_string(width) + " characters");
  } else {
    std::memset(out, '0', width - length);
    std::memcpy(out + width - length, digits, length);
  }
  if (negative)
    for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(92 - out[i]);
}

}  // namespace

struct Expression::Program {
  NodePtr root;
  std::size_t key_size = 0;
  int key_decimals = 0;
  std::size_t record_size = 0;  // the record must reach the end of every field read
  std::string memo_field;       // the first memo field the expression reads

  void check(Record r) const {
    if (r.size() < record_size) fail(FailureKind::internal_error, "1");
  }
};

Expression Expression::compile(std::string_view text, const Schema& schema, const Variables& vars) {
  Parsed parsed = parse(text, schema, vars);
  auto p = std::make_unique<Program>();
  p->root = std::move(parsed.root);
  p->record_size = parsed.record_size;
  if (const Field* m = parsed.first_memo) p->memo_field = m->name;
  switch (p->root->type) {
    case Type::character: p->key_size = p->root->width; break;
    case Type::date: p->key_size = 8; break;
    case Type::logical: p->key_size = 1; break;
    case Type::numeric: {
      const Field* f = nullptr;
      if (auto* ref = dynamic_cast<const FieldRef*>(p->root.get())) f = &ref->field;
      else f = parsed.first_numeric;
      p->key_size = f ? static_cast<std::size_t>(std::max(f->length, 0)) : 10;
      p->key_decimals = f ? std::max(f->decimals, 0) : 0;
      break;
    }
  }
  return Expression(std::move(p));
}

Expression::Expression(std::unique_ptr<Program> p) : program_(std::move(p)) {}
Expression::Expression(Expression&&) noexcept = default;
Expression& Expression::operator=(Expression&&) noexcept = default;
Expression::~Expression() = default;

Type Expression::type() const { return program_->root->type; }

Value Expression::evaluate(std::span<const std::uint8_t> record) const {
  program_->check(record);
  const Node& root = *program_->root;
  switch (root.type) {
    case Type::numeric: return Value::numeric(root.number(record) + 0.0);
    case Type::logical: return Value::boolean(root.logical(record));
    case Type::date: return Value::date(std::string(root.text(record)));
    case Type::character: break;
  }
  return Value::character(std::string(root.text(record)));
}

bool Expression::holds(std::span<const std::uint8_t> record) const {
  if (program_->root->type != Type::logical) mismatch();
  program_->check(record);
  return program_->root->logical(record);
}

std::size_t Expression::key_size() const { return program_->key_size; }

int Expression::key_decimals() const { return program_->key_decimals; }

const std::string& Expression::memo_field() const { return program_->memo_field; }

void Expression::key(std::span<const std::uint8_t> record, std::uint8_t* out) const {
  program_->check(record);
  const Node& root = *program_->root;
  const std::size_t size = program_->key_size;
  switch (root.type) {
    case Type::numeric: numeric_key(root.number(record), size, program_->key_decimals, out); return;
    case Type::logical: out[0] = root.logical(record) ? 'T' : 'F'; return;
    case Type::character:
    case Type::date:
      if (root.fixed && root.width == size) {
        root.emit(record, out);
      } else {
        std::string_view t = root.text(record);
        std::size_t n = std::min(t.size(), size);
        std::memcpy(out, t.data(), n);
        std::memset(out + n, ' ', size - n);
      }
      return;
  }
}

}  // namespace zep
