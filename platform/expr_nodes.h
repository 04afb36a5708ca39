// expr_nodes.h: the compiled form of an expression (expr.h), shared by its
// parser (expr_parse.cpp) and its evaluator (expr.cpp) and by nothing else.
// A tree of nodes whose results are views into the record, into variables or
// into scratch buffers reserved when the tree is built, so evaluating it
// allocates nothing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "platform/schema.h"
#include "platform/value.h"

namespace zep::expr_nodes {

using Record = std::span<const std::uint8_t>;

// Deeper trees are refused: nothing stored in the system comes near, and
// evaluation recurses once per level.
inline constexpr int kMaxDepth = 400;

[[noreturn]] inline void syntax_error() { fail(FailureKind::expression_error); }
[[noreturn]] inline void mismatch() { fail(FailureKind::type_mismatch); }

inline std::string_view as_text(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

struct Node {
  Type type;
  std::size_t width =
      0;               // character and date: bytes of a result (as at compile time for variables)
  bool fixed = false;  // character and date: every result is exactly `width` bytes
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

inline int depth_of(std::initializer_list<const Node*> children) {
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

inline Type type_of_field(char t) {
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
  TrimConcat(NodePtr l, NodePtr r)
      : Node(Type::character), left(std::move(l)), right(std::move(r)) {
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

// One byte's map.
inline unsigned char map_byte(ByteMap how, unsigned char c) {
  switch (how) {
    case ByteMap::upper: return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
    case ByteMap::lower: return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
    case ByteMap::descend: return static_cast<unsigned char>(256 - c);
  }
  return c;
}

// Eight bytes at once, each as map_byte() does it: keys map every byte of
// every record, and a byte at a time cost more than the rest of the key.
inline std::uint64_t map_word(ByteMap how, std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101u, low7 = 0x7F7F7F7F7F7F7F7Fu;
  constexpr std::uint64_t high = 0x8080808080808080u;
  if (how == ByteMap::descend) {  // 256 - c: ~c + 1, the carry kept in each byte
    const std::uint64_t y = ~x;
    return ((y & low7) + ones) ^ (y & high);
  }
  // The high bit of each byte set where the byte is a letter of the case
  // changed (bytes from 80h never are); that bit moved to 20h is the change.
  const std::uint64_t first = how == ByteMap::upper ? 'a' : 'A';
  const std::uint64_t seven = x & low7;
  const std::uint64_t from_first = seven + (0x80 - first) * ones;
  const std::uint64_t past_last = seven + (0x7F - (first + 25)) * ones;
  const std::uint64_t letters = from_first & ~past_last & ~x & high;
  return how == ByteMap::upper ? x - (letters >> 2) : x + (letters >> 2);
}

// Maps `n` bytes from `from` to `to` (which may be the same place).
inline void map_bytes(ByteMap how, const unsigned char* from, unsigned char* to, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, from + i, 8);
    w = map_word(how, w);
    std::memcpy(to + i, &w, 8);
  }
  for (; i < n; ++i) to[i] = map_byte(how, from[i]);
}

inline void map_bytes(ByteMap how, char* p, std::size_t n) {
  auto* b = reinterpret_cast<unsigned char*>(p);
  map_bytes(how, b, b, n);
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
  // Mapped on the way from the record (or the source's result) to the key.
  void emit(Record r, std::uint8_t* out) const override {
    const std::string_view t = source->text(r);
    map_bytes(how, reinterpret_cast<const unsigned char*>(t.data()), out, width);
  }
};

// A 1-based position or a count from a number: NaN, fractions and huge
// values must not reach the integer conversion.
inline std::size_t clamp_count(double v, std::size_t limit) {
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
      constant_from = from;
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
    if (fixed) return s.substr(constant_from, width);
    auto [from, length] = range(s.size(), r);
    return s.substr(from, length);
  }
  // A fixed result has its range from the literals: it is not worked out
  // again for each record.
  void emit(Record r, std::uint8_t* out) const override {
    std::memcpy(out, source->text(r).data() + constant_from, width);
  }
  std::size_t constant_from = 0;  // of a fixed result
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
  Arithmetic(char o, NodePtr l, NodePtr r)
      : Node(Type::numeric), op(o), left(std::move(l)), right(std::move(r)) {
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
  explicit Negate(NodePtr s) : Node(Type::numeric), source(std::move(s)) {
    depth = depth_of({source.get()});
  }
  double number(Record r) const override { return -source->number(r); }
};

// ---------------------------------------------------------------- logicals

enum class Relation { equal, exact, not_equal, less, less_equal, greater, greater_equal };

// Characters: equal when the left begins with the right; else byte order.
inline int compare_text(std::string_view a, std::string_view b) {
  if (a.size() >= b.size() && std::memcmp(a.data(), b.data(), b.size()) == 0) return 0;
  std::size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  return c != 0 ? c : -1;  // a is a proper prefix of b
}

inline bool relation_holds(Relation rel, int c) {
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
  Comparison(Relation r, NodePtr l, NodePtr rt)
      : Node(Type::logical), rel(r), left(std::move(l)), right(std::move(rt)) {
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
  Junction(bool a, NodePtr l, NodePtr r)
      : Node(Type::logical), is_and(a), left(std::move(l)), right(std::move(r)) {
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
  explicit Not(NodePtr s) : Node(Type::logical), source(std::move(s)) {
    depth = depth_of({source.get()});
  }
  bool logical(Record r) const override { return !source->logical(r); }
};

// The tree of `text` with names resolved against the fields and the
// variables, and what compiling it learnt about the fields it reads.
struct Parsed {
  NodePtr root;
  const Field* first_numeric = nullptr;  // the first numeric field read
  const Field* first_memo = nullptr;     // the first memo field read
  std::size_t record_size = 0;           // bytes of the record the fields reach
};
Parsed parse(std::string_view text, const Schema& schema, const Variables& vars);

}  // namespace zep::expr_nodes
