// expr_parse.cpp: the lexer and recursive-descent parser of the expression
// language (grammar in expr.h). Names are resolved and types checked here,
// once; the tree it builds is expr_nodes.h's.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/expr_nodes.h"
#include "platform/failure.h"

namespace zep::expr_nodes {
namespace {

// ---------------------------------------------------------------- parser

enum class Tok {
  end,
  number,
  string,
  name,
  lparen,
  rparen,
  comma,
  plus,
  minus,
  star,
  slash,
  percent,
  eq,
  exact,
  ne,
  lt,
  le,
  gt,
  ge,
  and_,
  or_,
  not_,
  true_,
  false_,
};

// The view points into the expression text, so a name keeps the case it was typed in and a string
// excludes its quotes. A default token is the end token, which lex() returns once the text runs
// out.
struct Token {
  Tok kind = Tok::end;
  std::string_view text;  // names and string contents
  double number = 0;
};

// A letter of a name: A-Z, a-z and '_' (digits follow the first).
bool is_name_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Works with one token of lookahead: on entry to a parse function tok_ is the first token of its
// construct, and on return it is the first token after it. Operand types are checked before the
// node that combines them is built.
class Parser {
 public:
  Parser(std::string_view text, const Schema& schema, const Variables& vars)
      : text_(text), schema_(schema), vars_(vars) {
    advance();
  }

  NodePtr parse_all() {
    NodePtr root = parse_or();
    // Anything left over is an error. In "1 = 1 = 1" the comparison takes one relation, so the
    // second "=" is still waiting here.
    if (tok_.kind != Tok::end) syntax_error();
    return root;
  }

  const Field* first_numeric_field() const { return first_numeric_; }
  const Field* first_memo_field() const { return first_memo_; }
  std::size_t record_size_needed() const { return record_size_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  const Schema& schema_;
  const Variables& vars_;
  Token tok_;
  // Levels of recursion now open in the parser. The depth check in make() cannot replace it:
  // "((((" recurses without building a single node.
  int nesting_ = 0;
  const Field* first_numeric_ = nullptr;
  const Field* first_memo_ = nullptr;
  std::size_t record_size_ = 0;

  // Holds one level for the lifetime of a scope, so every early return gives the level back.
  struct Nest {
    int& n;
    explicit Nest(int& x) : n(x) {
      if (++n > kMaxDepth) syntax_error();
    }
    ~Nest() { --n; }
  };

  void advance() { tok_ = lex(); }

  Token lex() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\n'))
      ++pos_;
    Token t;
    if (pos_ >= text_.size()) return t;
    const char c = text_[pos_];
    // The '\0' at the end of the text matches none of the second characters tested below, which
    // spares those tests a bounds check.
    const char next = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
    // Must come before the dotted words: ".5" is a number, ".t." a word.
    if (is_digit(c) || (c == '.' && is_digit(next))) return lex_number();
    if (c == '.') return lex_dot_word();
    if (is_name_letter(c)) {
      std::size_t start = pos_;
      while (pos_ < text_.size() && (is_name_letter(text_[pos_]) || is_digit(text_[pos_]))) ++pos_;
      t.kind = Tok::name;
      t.text = text_.substr(start, pos_ - start);
      return t;
    }
    if (c == '"' || c == '\'') {
      // A string runs to the next quote of the same kind, so the other kind may stand inside it:
      // "it's" is one string.
      std::size_t close = text_.find(c, pos_ + 1);
      if (close == std::string_view::npos) syntax_error();
      t.kind = Tok::string;
      t.text = text_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
      return t;
    }
    // The first character is consumed here; the two-character operators below step over their
    // second one themselves, using the `next` read earlier.
    ++pos_;
    switch (c) {
      case '(': t.kind = Tok::lparen; break;
      case ')': t.kind = Tok::rparen; break;
      case ',': t.kind = Tok::comma; break;
      case '+': t.kind = Tok::plus; break;
      case '-': t.kind = Tok::minus; break;
      case '*': t.kind = Tok::star; break;
      case '/': t.kind = Tok::slash; break;
      case '%': t.kind = Tok::percent; break;
      case '#': t.kind = Tok::ne; break;
      case '=':
        t.kind = Tok::eq;
        if (next == '=') {
          t.kind = Tok::exact;
          ++pos_;
        }
        break;
      case '!':
        t.kind = Tok::not_;
        if (next == '=') {
          t.kind = Tok::ne;
          ++pos_;
        }
        break;
      case '<':
        t.kind = Tok::lt;
        if (next == '=') {
          t.kind = Tok::le;
          ++pos_;
        } else if (next == '>') {
          t.kind = Tok::ne;
          ++pos_;
        }
        break;
      case '>':
        t.kind = Tok::gt;
        if (next == '=') {
          t.kind = Tok::ge;
          ++pos_;
        }
        break;
      default: syntax_error();
    }
    return t;
  }

  Token lex_number() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    // The point belongs to the number when a digit follows it. Thus "x=1.and.y=2" yields the
    // number 1 and then the word ".and.", while "12.5" is taken whole. For ".5" the first loop
    // consumes nothing and the point is taken here.
    if (pos_ + 1 < text_.size() && text_[pos_] == '.' && is_digit(text_[pos_ + 1])) {
      ++pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    // strtod needs a terminated string, which a view is not. Copying just the digits and point
    // also keeps it from reading an exponent: "1e5" is the number 1 followed by the name e5, a
    // syntax error.
    std::string digits(text_.substr(start, pos_ - start));
    Token t;
    t.kind = Tok::number;
    t.number = std::strtod(digits.c_str(), nullptr);
    return t;
  }

  // .and. .or. .not. .t. .f. (and .y. .n.), any case.
  Token lex_dot_word() {
    std::size_t close = text_.find('.', pos_ + 1);
    if (close == std::string_view::npos) syntax_error();
    std::string word = upper_name(text_.substr(pos_ + 1, close - pos_ - 1));
    pos_ = close + 1;
    Token t;
    if (word == "AND") t.kind = Tok::and_;
    else if (word == "OR") t.kind = Tok::or_;
    else if (word == "NOT") t.kind = Tok::not_;
    else if (word == "T" || word == "Y") t.kind = Tok::true_;
    else if (word == "F" || word == "N") t.kind = Tok::false_;
    else syntax_error();
    return t;
  }

  static void require(const NodePtr& n, Type t) {
    if (n->type != t) mismatch();
  }

  // Entry point for the whole text, for parentheses and for each call argument, hence the nesting
  // count. Types are checked when an operator is met, so a lone operand of any type passes
  // through. Chains group to the left and deepen the tree by one per operator: 400 plain logical
  // names joined by ".or." fit, 401 are refused by make().
  NodePtr parse_or() {
    Nest nest(nesting_);
    NodePtr left = parse_and();
    while (tok_.kind == Tok::or_) {
      advance();
      NodePtr right = parse_and();
      require(left, Type::logical);
      require(right, Type::logical);
      left = make<Junction>(false, std::move(left), std::move(right));
    }
    return left;
  }

  NodePtr parse_and() {
    NodePtr left = parse_not();
    while (tok_.kind == Tok::and_) {
      advance();
      NodePtr right = parse_not();
      require(left, Type::logical);
      require(right, Type::logical);
      left = make<Junction>(true, std::move(left), std::move(right));
    }
    return left;
  }

  NodePtr parse_not() {
    // The operand is a whole relation, so ".not. a = b" negates the comparison rather than a.
    if (tok_.kind != Tok::not_) return parse_comparison();
    Nest nest(nesting_);
    advance();
    NodePtr operand = parse_not();
    require(operand, Type::logical);
    return make<Not>(std::move(operand));
  }

  NodePtr parse_comparison() {
    NodePtr left = parse_sum();
    Relation rel;
    switch (tok_.kind) {
      case Tok::eq: rel = Relation::equal; break;
      case Tok::exact: rel = Relation::exact; break;
      case Tok::ne: rel = Relation::not_equal; break;
      case Tok::lt: rel = Relation::less; break;
      case Tok::le: rel = Relation::less_equal; break;
      case Tok::gt: rel = Relation::greater; break;
      case Tok::ge: rel = Relation::greater_equal; break;
      default: return left;
    }
    advance();
    NodePtr right = parse_sum();
    // Comparison chooses how to evaluate from its left side alone, so both sides must agree. A
    // date against a character string is refused too, although both evaluate to text.
    if (left->type != right->type) mismatch();
    // Comparison::logical treats every relation except not_equal as equality for logicals, so an
    // ordering let through here would give a wrong answer silently.
    if (left->type == Type::logical && rel != Relation::equal && rel != Relation::exact &&
        rel != Relation::not_equal)
      mismatch();
    return make<Comparison>(rel, std::move(left), std::move(right));
  }

  // Groups to the left: 10 - 4 - 3 is (10 - 4) - 3 = 3. Two dates or two logicals pass the
  // equal-type test but have no sum, so they are refused further down.
  NodePtr parse_sum() {
    NodePtr left = parse_term();
    while (tok_.kind == Tok::plus || tok_.kind == Tok::minus) {
      const bool plus = tok_.kind == Tok::plus;
      advance();
      NodePtr right = parse_term();
      if (left->type != right->type) mismatch();
      if (left->type == Type::numeric) {
        left = make<Arithmetic>(plus ? '+' : '-', std::move(left), std::move(right));
      } else if (left->type != Type::character) {
        mismatch();
      } else if (plus) {
        // One flat node for a chain of joins, so its parts write side by side.
        auto* chain = dynamic_cast<Concat*>(left.get());
        // The first "+" wraps the left side in a Concat and later ones append to it, so a + b + c
        // is one node with three parts. The raw pointer stays good because moving the unique_ptr
        // does not move the node.
        if (!chain) {
          auto joined = std::make_unique<Concat>();
          joined->add(std::move(left));
          chain = joined.get();
          left = std::move(joined);
        }
        chain->add(std::move(right));
        // The parts arrive after construction, so the depth check that make() does has to be
        // repeated here.
        if (chain->depth > kMaxDepth) syntax_error();
      } else {
        left = make<TrimConcat>(std::move(left), std::move(right));
      }
    }
    return left;
  }

  NodePtr parse_term() {
    NodePtr left = parse_unary();
    while (tok_.kind == Tok::star || tok_.kind == Tok::slash || tok_.kind == Tok::percent) {
      const char op = tok_.kind == Tok::star ? '*' : tok_.kind == Tok::slash ? '/' : '%';
      advance();
      NodePtr right = parse_unary();
      require(left, Type::numeric);
      require(right, Type::numeric);
      left = make<Arithmetic>(op, std::move(left), std::move(right));
    }
    return left;
  }

  // The operand may carry signs of its own: "- -5" folds twice and ends as the literal 5. A plus
  // leaves no node behind, so the nesting count is what bounds a long run of them.
  NodePtr parse_unary() {
    if (tok_.kind != Tok::minus && tok_.kind != Tok::plus) return parse_factor();
    Nest nest(nesting_);
    const bool minus = tok_.kind == Tok::minus;
    advance();
    NodePtr operand = parse_unary();
    require(operand, Type::numeric);
    if (!minus) return operand;
    if (operand->is_number_literal())  // keeps substr(s, -1) style arguments constant
      return make<NumberLiteral>(-static_cast<NumberLiteral&>(*operand).value);
    return make<Negate>(std::move(operand));
  }

  NodePtr parse_factor() {
    // Copied because advance() overwrites tok_; the copy's text still points into the expression.
    Token t = tok_;
    switch (t.kind) {
      case Tok::number: advance(); return make<NumberLiteral>(t.number);
      case Tok::string: advance(); return make<TextLiteral>(std::string(t.text));
      case Tok::true_: advance(); return make<LogicalLiteral>(true);
      case Tok::false_: advance(); return make<LogicalLiteral>(false);
      case Tok::lparen: {
        advance();
        NodePtr inner = parse_or();
        if (tok_.kind != Tok::rparen) syntax_error();
        advance();
        return inner;
      }
      case Tok::name:
        advance();
        // A name followed by "(" is a call even if a field has that name; without the parenthesis
        // the same name is looked up as a field or variable.
        if (tok_.kind == Tok::lparen) return parse_call(t.text);
        return resolve(t.text);
      default: syntax_error();
    }
  }

  NodePtr resolve(std::string_view name) {
    if (const Field* f = find_field(schema_, name)) {
      if (f->type == 'N' && !first_numeric_) first_numeric_ = f;
      if (f->type == 'M' && !first_memo_) first_memo_ = f;
      // Keeps the furthest end of the fields read: offset 1 length 10 and offset 11 length 5 give
      // 16. FieldRef::text reads without checking bounds, so a record must have at least this many
      // bytes.
      record_size_ =
          std::max(record_size_, f->offset + static_cast<std::size_t>(std::max(f->length, 0)));
      return make<FieldRef>(*f);
    }
    std::string upper = upper_name(name);
    // The variable must already exist, since its present value fixes the node's type and, for
    // characters, its width. The node keeps the name, not the value.
    const Value* v = vars_.find(upper);
    if (!v) fail(FailureKind::undefined_identifier, upper);
    return make<VariableRef>(std::move(upper), *v, vars_);
  }

  NodePtr parse_call(std::string_view name) {
    // The arguments go through parse_or, which counts a level as well, so each nested call uses
    // two: 199 calls inside one another fit, 200 do not.
    Nest nest(nesting_);
    const std::string fn = upper_name(name);
    advance();  // past "("
    std::vector<NodePtr> args;
    // "f()" gives an empty list for the arity check to judge. After a comma an expression is
    // required, so "f(a,)" is a syntax error.
    if (tok_.kind != Tok::rparen) {
      for (;;) {
        args.push_back(parse_or());
        if (tok_.kind != Tok::comma) break;
        advance();
      }
    }
    if (tok_.kind != Tok::rparen) syntax_error();
    advance();

    // Has to run before a branch indexes args, as the list may be empty.
    auto arity = [&](std::size_t least, std::size_t most) {
      if (args.size() < least || args.size() > most) syntax_error();
    };
    if (fn == "UPPER" || fn == "LOWER") {
      arity(1, 1);
      require(args[0], Type::character);
      return make<Mapped>(fn == "UPPER" ? ByteMap::upper : ByteMap::lower, std::move(args[0]));
    }
    if (fn == "DESCEND") {
      arity(1, 1);
      // Negation reverses numeric order: 3 and 5 become -3 and -5. Characters are reversed byte by
      // byte instead, 'A' (65) to 191 and 'B' (66) to 190. Dates and logicals are a type mismatch.
      if (args[0]->type == Type::numeric) return make<Negate>(std::move(args[0]));
      require(args[0], Type::character);
      return make<Mapped>(ByteMap::descend, std::move(args[0]));
    }
    if (fn == "SUBSTR") {
      arity(2, 3);
      require(args[0], Type::character);
      require(args[1], Type::numeric);
      if (args.size() == 3) require(args[2], Type::numeric);
      // A null count tells Substr to read to the end of the source.
      NodePtr count = args.size() == 3 ? std::move(args[2]) : nullptr;
      return make<Substr>(std::move(args[0]), std::move(args[1]), std::move(count));
    }
    if (fn == "ALLTRIM" || fn == "TRIM" || fn == "RTRIM" || fn == "LTRIM") {
      arity(1, 1);
      require(args[0], Type::character);
      TrimSide side = fn == "ALLTRIM" ? TrimSide::both
                      : fn == "LTRIM" ? TrimSide::left
                                      : TrimSide::right;
      return make<Trim>(side, std::move(args[0]));
    }
    // An unknown function is an expression error, not an undefined identifier, and is noticed
    // after its arguments have parsed.
    syntax_error();
  }
};

}  // namespace

// The tree outlives the parser and `text`, because its literals and names are owned copies and
// each FieldRef copies its field. It still refers to `vars`, which must live as long as the tree.
Parsed parse(std::string_view text, const Schema& schema, const Variables& vars) {
  Parser parser(text, schema, vars);
  Parsed p;
  p.root = parser.parse_all();
  p.first_numeric = parser.first_numeric_field();
  p.first_memo = parser.first_memo_field();
  p.record_size = parser.record_size_needed();
  return p;
}

}  // namespace zep::expr_nodes
