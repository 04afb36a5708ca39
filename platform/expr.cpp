// expr.cpp: compiler and evaluator of the expression language (grammar in
// expr.h). Compilation resolves names and checks types once; evaluation walks
// a tree whose nodes return views into the record, into variables or into
// scratch buffers reserved at compile time, so building keys allocates
// nothing.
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
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/failure.h"

namespace zep {
namespace {

using Record = std::span<const std::uint8_t>;

// Deeper trees are refused: nothing stored in the system comes near, and
// evaluation recurses once per level.
constexpr int kMaxDepth = 400;
constexpr std::size_t kNumericKeyRoom = 320;

[[noreturn]] void syntax_error() { fail(FailureKind::expression_error); }
[[noreturn]] void mismatch() { fail(FailureKind::type_mismatch); }

std::string_view as_text(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

struct Node {
  Type type;
  std::size_t width = 0;  // character and date: bytes of a result (as at compile time for variables)
  bool fixed = false;     // character and date: every result is exactly `width` bytes
  int depth = 1;

  explicit Node(Type t) : type(t) {}
  virtual ~Node() = default;
  virtual double number(Record) const { mismatch(); }
  virtual bool logical(Record) const { mismatch(); }
  // Character and date results: valid until the node is evaluated again.
  virtual std::string_view text(Record) const { mismatch(); }
  // Writes exactly `width` bytes; only called on fixed nodes.
  virtual void emit(Record r, std::uint8_t* out) const {
    std::string_view t = text(r);
    std::memcpy(out, t.data(), std::min(t.size(), width));
  }
  virtual bool is_number_literal() const { return false; }
};

using NodePtr = std::unique_ptr<Node>;

template <class T, class... A>
std::unique_ptr<T> make(A&&... args) {
  auto node = std::make_unique<T>(std::forward<A>(args)...);
  if (node->depth > kMaxDepth) syntax_error();
  return node;
}

int depth_of(std::initializer_list<const Node*> children) {
  int d = 0;
  for (const Node* c : children)
    if (c) d = std::max(d, c->depth);
  return d + 1;
}

// ---------------------------------------------------------------- leaves

struct NumberLiteral : Node {
  double value;
  explicit NumberLiteral(double v) : Node(Type::numeric), value(v) {}
  double number(Record) const override { return value; }
  bool is_number_literal() const override { return true; }
};

struct TextLiteral : Node {
  std::string value;
  explicit TextLiteral(std::string v) : Node(Type::character), value(std::move(v)) {
    width = value.size();
    fixed = true;
  }
  std::string_view text(Record) const override { return value; }
};

struct LogicalLiteral : Node {
  bool value;
  explicit LogicalLiteral(bool v) : Node(Type::logical), value(v) {}
  bool logical(Record) const override { return value; }
};

Type type_of_field(char t) {
  switch (t) {
    case 'N': return Type::numeric;
    case 'L': return Type::logical;
    case 'D': return Type::date;
    default: return Type::character;  // C, and M as its stored block number
  }
}

struct FieldRef : Node {
  Field field;
  explicit FieldRef(const Field& f) : Node(type_of_field(f.type)), field(f) {
    width = static_cast<std::size_t>(f.length);
    fixed = true;
  }
  std::string_view text(Record r) const override { return as_text(r.data() + field.offset, width); }
  void emit(Record r, std::uint8_t* out) const override {
    std::memcpy(out, r.data() + field.offset, width);
  }
  double number(Record r) const override { return decode_field(field, r).number; }
  bool logical(Record r) const override {
    std::uint8_t c = width ? r[field.offset] : ' ';
    return c == 'T' || c == 't' || c == 'Y' || c == 'y';
  }
};

// A memory variable, read at each evaluation: its type must stay the one it
// had at compile time.
struct VariableRef : Node {
  std::string name;  // upper case
  const Variables& vars;
  VariableRef(std::string n, const Value& now, const Variables& v)
      : Node(now.type), name(std::move(n)), vars(v) {
    if (type == Type::character) width = now.text.size();
    if (type == Type::date) width = 8;
  }
  const Value& get() const {
    const Value* v = vars.find(name);
    if (!v) fail(FailureKind::undefined_identifier, name);
    if (v->type != type) mismatch();
    return *v;
  }
  double number(Record) const override { return get().number; }
  bool logical(Record) const override { return get().logical; }
  std::string_view text(Record) const override { return get().text; }
};

// ---------------------------------------------------------------- characters

struct Concat : Node {
  std::vector<NodePtr> parts;
  mutable std::string scratch;
  Concat() : Node(Type::character) {}
  void add(NodePtr p) {
    if (auto* c = dynamic_cast<Concat*>(p.get())) {
      for (auto& q : c->parts) add(std::move(q));
      return;
    }
    fixed = (parts.empty() || fixed) && p->fixed;
    width += p->width;
    depth = std::max(depth, p->depth + 1);
    parts.push_back(std::move(p));
    scratch.reserve(width);
  }
  std::string_view text(Record r) const override {
    if (fixed) {
      scratch.resize(width);
      emit(r, reinterpret_cast<std::uint8_t*>(scratch.data()));
    } else {
      scratch.clear();
      for (const auto& p : parts) scratch.append(p->text(r));
    }
    return scratch;
  }
  void emit(Record r, std::uint8_t* out) const override {
    for (const auto& p : parts) {
      p->emit(r, out);
      out += p->width;
    }
  }
};

// a - b: a's trailing blanks move to the end of the result.
struct TrimConcat : Node {
  NodePtr left, right;
  mutable std::string scratch;
  TrimConcat(NodePtr l, NodePtr r) : Node(Type::character), left(std::move(l)), right(std::move(r)) {
    width = left->width + right->width;
    fixed = left->fixed && right->fixed;
    depth = depth_of({left.get(), right.get()});
    scratch.reserve(width);
  }
  std::string_view text(Record r) const override {
    std::string_view a = left->text(r);
    std::size_t kept = a.size();
    while (kept > 0 && a[kept - 1] == ' ') --kept;
    scratch.assign(a.data(), kept);
    scratch.append(right->text(r));
    scratch.append(a.size() - kept, ' ');
    return scratch;
  }
};

enum class ByteMap { upper, lower, descend };

void map_bytes(ByteMap how, char* p, std::size_t n) {
  auto* b = reinterpret_cast<unsigned char*>(p);
  switch (how) {
    case ByteMap::upper:
      for (std::size_t i = 0; i < n; ++i)
        if (b[i] >= 'a' && b[i] <= 'z') b[i] = static_cast<unsigned char>(b[i] - 'a' + 'A');
      break;
    case ByteMap::lower:
      for (std::size_t i = 0; i < n; ++i)
        if (b[i] >= 'A' && b[i] <= 'Z') b[i] = static_cast<unsigned char>(b[i] - 'A' + 'a');
      break;
    case ByteMap::descend:
      for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(256 - b[i]);
      break;
  }
}

struct Mapped : Node {
  ByteMap how;
  NodePtr source;
  mutable std::string scratch;
  Mapped(ByteMap h, NodePtr s) : Node(Type::character), how(h), source(std::move(s)) {
    width = source->width;
    fixed = source->fixed;
    depth = depth_of({source.get()});
    scratch.reserve(width);
  }
  std::string_view text(Record r) const override {
    scratch.assign(source->text(r));
    map_bytes(how, scratch.data(), scratch.size());
    return scratch;
  }
  void emit(Record r, std::uint8_t* out) const override {
    source->emit(r, out);
    map_bytes(how, reinterpret_cast<char*>(out), width);
  }
};

// A 1-based position or a count from a number: NaN, fractions and huge
// values must not reach the integer conversion.
std::size_t clamp_count(double v, std::size_t limit) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(limit)) return limit;
  return static_cast<std::size_t>(v);
}

struct Substr : Node {
  NodePtr source, start, count;  // count may be null: to the end
  Substr(NodePtr s, NodePtr st, NodePtr c)
      : Node(Type::character), source(std::move(s)), start(std::move(st)), count(std::move(c)) {
    depth = depth_of({source.get(), start.get(), count.get()});
    if (start->is_number_literal() && (!count || count->is_number_literal())) {
      Record none;
      auto [from, length] = range(source->width, none);
      (void)from;
      width = length;
      fixed = source->fixed;
    } else {
      width = source->width;
    }
  }
  std::pair<std::size_t, std::size_t> range(std::size_t size, Record r) const {
    // A start below 1 reads from the first character.
    std::size_t first = std::max<std::size_t>(clamp_count(start->number(r), size + 1), 1) - 1;
    if (first >= size) return {size, 0};
    std::size_t rest = size - first;
    std::size_t length = count ? clamp_count(count->number(r), rest) : rest;
    return {first, length};
  }
  std::string_view text(Record r) const override {
    std::string_view s = source->text(r);
    auto [from, length] = range(s.size(), r);
    return s.substr(from, length);
  }
};

enum class TrimSide { both, left, right };

struct Trim : Node {
  TrimSide side;
  NodePtr source;
  Trim(TrimSide s, NodePtr src) : Node(Type::character), side(s), source(std::move(src)) {
    width = source->width;
    depth = depth_of({source.get()});
  }
  std::string_view text(Record r) const override {
    std::string_view s = source->text(r);
    if (side != TrimSide::right)
      while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    if (side != TrimSide::left)
      while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  }
};

// ---------------------------------------------------------------- numbers

struct Arithmetic : Node {
  char op;
  NodePtr left, right;
  Arithmetic(char o, NodePtr l, NodePtr r) : Node(Type::numeric), op(o), left(std::move(l)), right(std::move(r)) {
    depth = depth_of({left.get(), right.get()});
  }
  double number(Record rec) const override {
    double a = left->number(rec), b = right->number(rec);
    switch (op) {
      case '+': return a + b;
      case '-': return a - b;
      case '*': return a * b;
      case '/':
        if (b == 0) fail(FailureKind::zero_divide);
        return a / b;
      default:  // '%': the sign follows the dividend
        if (b == 0) fail(FailureKind::zero_divide);
        return std::fmod(a, b);
    }
  }
};

struct Negate : Node {
  NodePtr source;
  explicit Negate(NodePtr s) : Node(Type::numeric), source(std::move(s)) { depth = depth_of({source.get()}); }
  double number(Record r) const override { return -source->number(r); }
};

// ---------------------------------------------------------------- logicals

enum class Relation { equal, exact, not_equal, less, less_equal, greater, greater_equal };

// Characters: equal when the left begins with the right; else byte order.
int compare_text(std::string_view a, std::string_view b) {
  if (a.size() >= b.size() && std::memcmp(a.data(), b.data(), b.size()) == 0) return 0;
  std::size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  return c != 0 ? c : -1;  // a is a proper prefix of b
}

bool relation_holds(Relation rel, int c) {
  switch (rel) {
    case Relation::equal:
    case Relation::exact: return c == 0;
    case Relation::not_equal: return c != 0;
    case Relation::less: return c < 0;
    case Relation::less_equal: return c <= 0;
    case Relation::greater: return c > 0;
    case Relation::greater_equal: return c >= 0;
  }
  return false;
}

struct Comparison : Node {
  Relation rel;
  NodePtr left, right;
  Comparison(Relation r, NodePtr l, NodePtr rt) : Node(Type::logical), rel(r), left(std::move(l)), right(std::move(rt)) {
    depth = depth_of({left.get(), right.get()});
  }
  bool logical(Record r) const override {
    switch (left->type) {
      case Type::numeric: {
        double a = left->number(r), b = right->number(r);
        switch (rel) {
          case Relation::equal:
          case Relation::exact: return a == b;
          case Relation::not_equal: return a != b;
          case Relation::less: return a < b;
          case Relation::less_equal: return a <= b;
          case Relation::greater: return a > b;
          case Relation::greater_equal: return a >= b;
        }
        return false;
      }
      case Type::logical: {
        bool a = left->logical(r), b = right->logical(r);
        return rel == Relation::not_equal ? a != b : a == b;
      }
      default: {
        std::string_view a = left->text(r);
        std::string_view b = right->text(r);
        if (rel == Relation::exact) return a == b;
        return relation_holds(rel, compare_text(a, b));
      }
    }
  }
};

struct Junction : Node {
  bool is_and;
  NodePtr left, right;
  Junction(bool a, NodePtr l, NodePtr r) : Node(Type::logical), is_and(a), left(std::move(l)), right(std::move(r)) {
    depth = depth_of({left.get(), right.get()});
  }
  bool logical(Record r) const override {
    bool a = left->logical(r);
    if (is_and ? !a : a) return a;
    return right->logical(r);
  }
};

struct Not : Node {
  NodePtr source;
  explicit Not(NodePtr s) : Node(Type::logical), source(std::move(s)) { depth = depth_of({source.get()}); }
  bool logical(Record r) const override { return !source->logical(r); }
};

// ---------------------------------------------------------------- parser

enum class Tok {
  end, number, string, name, lparen, rparen, comma,
  plus, minus, star, slash, percent,
  eq, exact, ne, lt, le, gt, ge,
  and_, or_, not_, true_, false_,
};

struct Token {
  Tok kind = Tok::end;
  std::string_view text;  // names and string contents
  double number = 0;
};

// A letter of a name: A-Z, a-z and '_' (digits follow the first).
bool is_name_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }


class Parser {
 public:
  Parser(std::string_view text, const Schema& schema, const Variables& vars)
      : text_(text), schema_(schema), vars_(vars) {
    advance();
  }

  NodePtr parse_all() {
    NodePtr root = parse_or();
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
  int nesting_ = 0;
  const Field* first_numeric_ = nullptr;
  const Field* first_memo_ = nullptr;
  std::size_t record_size_ = 0;

  struct Nest {
    int& n;
    explicit Nest(int& x) : n(x) {
      if (++n > kMaxDepth) syntax_error();
    }
    ~Nest() { --n; }
  };

  void advance() { tok_ = lex(); }

  Token lex() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' || text_[pos_] == '\n'))
      ++pos_;
    Token t;
    if (pos_ >= text_.size()) return t;
    const char c = text_[pos_];
    const char next = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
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
      std::size_t close = text_.find(c, pos_ + 1);
      if (close == std::string_view::npos) syntax_error();
      t.kind = Tok::string;
      t.text = text_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
      return t;
    }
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
    if (pos_ + 1 < text_.size() && text_[pos_] == '.' && is_digit(text_[pos_ + 1])) {
      ++pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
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
    if (left->type != right->type) mismatch();
    if (left->type == Type::logical && rel != Relation::equal && rel != Relation::exact &&
        rel != Relation::not_equal)
      mismatch();
    return make<Comparison>(rel, std::move(left), std::move(right));
  }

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
        if (!chain) {
          auto joined = std::make_unique<Concat>();
          joined->add(std::move(left));
          chain = joined.get();
          left = std::move(joined);
        }
        chain->add(std::move(right));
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
        if (tok_.kind == Tok::lparen) return parse_call(t.text);
        return resolve(t.text);
      default: syntax_error();
    }
  }

  NodePtr resolve(std::string_view name) {
    if (const Field* f = find_field(schema_, name)) {
      if (f->type == 'N' && !first_numeric_) first_numeric_ = f;
      if (f->type == 'M' && !first_memo_) first_memo_ = f;
      record_size_ = std::max(record_size_, f->offset + static_cast<std::size_t>(std::max(f->length, 0)));
      return make<FieldRef>(*f);
    }
    std::string upper = upper_name(name);
    const Value* v = vars_.find(upper);
    if (!v) fail(FailureKind::undefined_identifier, upper);
    return make<VariableRef>(std::move(upper), *v, vars_);
  }

  NodePtr parse_call(std::string_view name) {
    Nest nest(nesting_);
    const std::string fn = upper_name(name);
    advance();  // past "("
    std::vector<NodePtr> args;
    if (tok_.kind != Tok::rparen) {
      for (;;) {
        args.push_back(parse_or());
        if (tok_.kind != Tok::comma) break;
        advance();
      }
    }
    if (tok_.kind != Tok::rparen) syntax_error();
    advance();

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
      if (args[0]->type == Type::numeric) return make<Negate>(std::move(args[0]));
      require(args[0], Type::character);
      return make<Mapped>(ByteMap::descend, std::move(args[0]));
    }
    if (fn == "SUBSTR") {
      arity(2, 3);
      require(args[0], Type::character);
      require(args[1], Type::numeric);
      if (args.size() == 3) require(args[2], Type::numeric);
      NodePtr count = args.size() == 3 ? std::move(args[2]) : nullptr;
      return make<Substr>(std::move(args[0]), std::move(args[1]), std::move(count));
    }
    if (fn == "ALLTRIM" || fn == "TRIM" || fn == "RTRIM" || fn == "LTRIM") {
      arity(1, 1);
      require(args[0], Type::character);
      TrimSide side = fn == "ALLTRIM" ? TrimSide::both : fn == "LTRIM" ? TrimSide::left : TrimSide::right;
      return make<Trim>(side, std::move(args[0]));
    }
    syntax_error();
  }
};

void numeric_key(double value, std::size_t width, int decimals, std::uint8_t* out) {
  char digits[kNumericKeyRoom];
  bool negative = false;
  std::size_t room = std::min(width, kNumericKeyRoom);
  std::size_t length = number_digits(value, decimals, std::span<char>(digits, room), negative);
  if (length == 0 && width > 0) {
    // Too wide (or not a number): no key of this width keeps its order.
    char shown[64];
    std::snprintf(shown, sizeof shown, "%.*f", std::clamp(decimals, 0, 15), value);
    throw with_cause(make_failure(FailureKind::field_numeric_overflow),
                     std::string("the value ") + shown + " is too wide for the key's " + std::to_string(width) +
                         " characters");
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
  Parser parser(text, schema, vars);
  auto p = std::make_unique<Program>();
  p->root = parser.parse_all();
  p->record_size = parser.record_size_needed();
  if (const Field* m = parser.first_memo_field()) p->memo_field = m->name;
  switch (p->root->type) {
    case Type::character: p->key_size = p->root->width; break;
    case Type::date: p->key_size = 8; break;
    case Type::logical: p->key_size = 1; break;
    case Type::numeric: {
      const Field* f = nullptr;
      if (auto* ref = dynamic_cast<const FieldRef*>(p->root.get())) f = &ref->field;
      else f = parser.first_numeric_field();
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
    case Type::numeric:
      numeric_key(root.number(record), size, program_->key_decimals, out);
      return;
    case Type::logical:
      out[0] = root.logical(record) ? 'T' : 'F';
      return;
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
