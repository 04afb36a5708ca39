// expr.h: the expression language of index keys, search conditions and field
// validations. Compiled once against a table's fields and the memory
// variables, then evaluated per record without allocating.
//
// Grammar (names, function names and the dotted words in any case; blanks,
// tabs and line ends between tokens are ignored):
//   expr     := and ( ".or." and )*
//   and      := not ( ".and." not )*
//   not      := ( ".not." | "!" ) not | relation
//   relation := sum ( ( "=" | "==" | "#" | "<>" | "!=" | "<" | "<=" | ">" | ">=" ) sum )?
//   sum      := term ( ( "+" | "-" ) term )*
//   term     := unary ( ( "*" | "/" | "%" ) unary )*
//   unary    := ( "-" | "+" ) unary | factor
//   factor   := number | string | ".t." | ".y." | ".f." | ".n."
//             | name | name "(" ( expr ( "," expr )* )? ")" | "(" expr ")"
//   name     := ( letter | "_" ) ( letter | digit | "_" )*
//   number   := digits ( "." digits )? | "." digits
//   string   := '"' bytes '"' | "'" bytes "'"     (no escapes)
//   functions: upper(c) lower(c) substr(c, start [, count]) descend(c|n)
//              alltrim(c) trim(c) rtrim(c) ltrim(c)   (trim is rtrim)
// Types: .or., .and. and .not. take logicals; * / % and unary - + take
// numbers; + adds numbers or joins characters; - subtracts numbers or joins
// characters with the left side's trailing blanks moved to the end. A
// relation compares two values of one type: characters are equal when the
// left begins with the right ("==" wants both alike), logicals know only
// equal and not equal (= == # <> !=). Anything else is "type mismatch".
// Trees nested deeper than 400 levels are an "expression error".
// A plain name is the table's field of that name when there is one, else the
// memory variable (looked up by name at evaluation time, so a condition sees
// the variable's current value). Values are never spliced into the text.
//
// Failures: "undefined identifier NAME" (neither field nor variable),
// "type mismatch", "zero divide", "expression error" (bad syntax).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/schema.h"
#include "platform/value.h"

namespace zep {

class Expression {
 public:
  // Compiles the text; `schema` may be empty (no table open). The schema and
  // the variables must outlive the expression.
  static Expression compile(std::string_view text, const Schema& schema, const Variables& vars);

  Expression(Expression&&) noexcept;
  Expression& operator=(Expression&&) noexcept;
  ~Expression();

  // The result type, known after compilation.
  Type type() const;

  // Evaluates on a record (the bytes of one record, deletion flag first).
  Value evaluate(std::span<const std::uint8_t> record) const;
  // Evaluates a logical condition; "type mismatch" when it is not logical.
  bool holds(std::span<const std::uint8_t> record) const;

  // Index keys. The key size is fixed by the expression: the width of a
  // character result, the field width of a numeric one, 8 for a date, 1 for a
  // logical. key_decimals() is the decimals of a numeric key, else 0.
  std::size_t key_size() const;
  int key_decimals() const;
  // The first memo field the expression reads, "" if none: a memo field's
  // bytes are a block number, never a key.
  const std::string& memo_field() const;
  // Writes exactly key_size() bytes of the record's key (encoding in
  // the table of key encodings at the top of expr.cpp). No allocation. A
  // number too wide for a numeric key: "field numeric overflow".
  //
  // Not for several threads at once: key(), evaluate() and holds() write
  // the expression's own scratch buffers though they are const. Each thread
  // that makes keys compiles a copy of its own (as the keyed rounds do).
  void key(std::span<const std::uint8_t> record, std::uint8_t* out) const;

 private:
  struct Program;
  explicit Expression(std::unique_ptr<Program> p);
  std::unique_ptr<Program> program_;
};

}  // namespace zep
