// schema.cpp: how each field type is stored in a record, and the text form
// of numbers shared by numeric fields and numeric index keys.
//
//  type  stored as                                     blank
//   C    bytes, left-justified, blank-padded            all blanks
//   N    [-]digits[.decimals], right-justified          all blanks (reads 0)
//   L    T t Y y true; F f N n false; ? or blank false   a blank
//   D    YYYYMMDD                                      8 blanks
//   M    block number of the memo, 10 ASCII digits     10 blanks
#include "platform/schema.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/failure.h"

namespace zep {
namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxPow10 = 22;

// Field storage never exceeds one byte of length in the file header.
constexpr std::size_t kMaxFieldText = 320;

// Writes the whole number `scaled` / 10^decimals with exactly `decimals`
// decimals. Returns the length, 0 when it does not fit.
std::size_t write_scaled(std::uint64_t scaled, int decimals, std::span<char> out) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + scaled % 10);
    scaled /= 10;
  } while (scaled != 0);
  const int n = std::max(count, decimals + 1);  // at least "0." before the decimals
  std::size_t length = static_cast<std::size_t>(n) + (decimals > 0 ? 1 : 0);
  if (length > out.size()) return 0;
  std::size_t at = 0;
  for (int i = n - 1; i >= 0; --i) {
    if (i == decimals - 1) out[at++] = '.';
    out[at++] = i < count ? digits[i] : '0';
  }
  return length;
}

// The general path: round the 15 significant digits of the value (its
// intended decimal form, so 1.005 rounds to 1.01) half away from zero.
std::size_t round_decimal_form(double magnitude, int decimals, std::span<char> out, bool& nonzero) {
  char text[40];
  std::snprintf(text, sizeof text, "%.14e", magnitude);
  constexpr int kDigits = 15;
  char m[kDigits];
  m[0] = text[0];
  std::memcpy(m + 1, text + 2, kDigits - 1);
  int exponent = std::atoi(text + 2 + kDigits - 1 + 1);  // after the 'e'

  int keep = exponent + decimals + 1;  // mantissa digits at or above 10^-decimals
  if (keep <= 0) {
    bool up = keep == 0 && m[0] >= '5';
    nonzero = up;
    return write_scaled(up ? 1 : 0, decimals, out);
  }
  if (keep < kDigits) {
    bool up = m[keep] >= '5';
    for (int i = keep; i < kDigits; ++i) m[i] = '0';
    for (int i = keep - 1; up && i >= 0; --i) {
      if (m[i] == '9') {
        m[i] = '0';
      } else {
        ++m[i];
        up = false;
      }
    }
    if (up) {  // 9.99 -> 10.0: one more integer digit
      m[0] = '1';
      for (int i = 1; i < kDigits; ++i) m[i] = '0';
      ++exponent;
    }
  }
  auto digit = [&](int index) { return index >= 0 && index < kDigits ? m[index] : '0'; };
  std::size_t int_digits = exponent >= 0 ? static_cast<std::size_t>(exponent) + 1 : 1;
  std::size_t length = int_digits + (decimals > 0 ? 1 + static_cast<std::size_t>(decimals) : 0);
  if (length > out.size()) return 0;
  std::size_t at = 0;
  nonzero = false;
  // Place p has index exponent - p in the mantissa.
  for (int p = exponent >= 0 ? exponent : 0; p >= -decimals; --p) {
    if (p == -1) out[at++] = '.';
    char c = digit(exponent - p);
    if (c != '0') nonzero = true;
    out[at++] = c;
  }
  return length;
}

// Lenient reading of a stored number: leading blanks, a sign, digits, a
// point and decimals; reading stops at anything else, so letters read as
// the number before them (or 0).
double parse_number(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  const std::size_t n = b.size();
  while (i < n && (b[i] == ' ' || b[i] == 0)) ++i;
  bool negative = false;
  if (i < n && (b[i] == '-' || b[i] == '+')) negative = b[i++] == '-';
  const std::size_t start = i;
  std::uint64_t mantissa = 0;
  int significant = 0, fraction = 0;
  bool point = false;
  for (; i < n; ++i) {
    std::uint8_t c = b[i];
    if (c >= '0' && c <= '9') {
      if (mantissa != 0 || c != '0') ++significant;
      if (significant <= 18) mantissa = mantissa * 10 + (c - '0');
      if (point) ++fraction;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  double value;
  if (significant <= 15 && fraction <= kMaxPow10) {
    value = static_cast<double>(mantissa) / kPow10[fraction];
  } else {
    char text[kMaxFieldText + 1];
    std::size_t len = std::min(i - start, kMaxFieldText);
    std::memcpy(text, b.data() + start, len);
    text[len] = 0;
    value = std::strtod(text, nullptr);
  }
  return (negative ? -value : value) + 0.0;  // + 0.0 turns -0 into 0
}

std::span<std::uint8_t> field_bytes(const Field& field, std::span<std::uint8_t> record) {
  if (field.length < 0 || field.offset + static_cast<std::size_t>(field.length) > record.size())
    fail(FailureKind::internal_error, "1");
  return record.subspan(field.offset, static_cast<std::size_t>(field.length));
}

std::span<const std::uint8_t> field_bytes(const Field& field,
                                          std::span<const std::uint8_t> record) {
  if (field.length < 0 || field.offset + static_cast<std::size_t>(field.length) > record.size())
    fail(FailureKind::internal_error, "1");
  return record.subspan(field.offset, static_cast<std::size_t>(field.length));
}

void put_text(std::span<std::uint8_t> dst, std::string_view text) {
  std::size_t n = std::min(dst.size(), text.size());
  std::memcpy(dst.data(), text.data(), n);
  std::memset(dst.data() + n, ' ', dst.size() - n);
}

}  // namespace

std::size_t number_digits(double value, int decimals, std::span<char> out, bool& negative) {
  negative = false;
  if (!std::isfinite(value)) return 0;
  if (decimals < 0) decimals = 0;
  if (static_cast<std::size_t>(decimals) >= out.size())
    return 0;  // "0." and the decimals cannot fit
  const double magnitude = std::fabs(value);
  if (decimals <= 15) {
    const double scaled = magnitude * kPow10[decimals];
    if (scaled < 1e15 && scaled == std::floor(scaled)) {
      negative = value < 0 && scaled != 0;
      return write_scaled(static_cast<std::uint64_t>(scaled), decimals, out);
    }
    // Small values far from a half: plain rounding of the scaled value
    // cannot differ from rounding its decimal form.
    if (scaled < 1e9) {
      const double whole = std::floor(scaled);
      const double fraction = scaled - whole;
      if (std::fabs(fraction - 0.5) > 1e-4) {
        auto rounded = static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
        negative = value < 0 && rounded != 0;
        return write_scaled(rounded, decimals, out);
      }
    }
  }
  bool nonzero = false;
  std::size_t length = round_decimal_form(magnitude, decimals, out, nonzero);
  negative = value < 0 && nonzero;
  return length;
}

const Field* find_field(const Schema& schema, std::string_view name) {
  for (const Field& f : schema) {
    if (f.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      char a = f.name[i], b = name[i];
      if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
      if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
      same = a == b;
    }
    if (same) return &f;
  }
  return nullptr;
}

Value decode_field(const Field& field, std::span<const std::uint8_t> record) {
  auto bytes = field_bytes(field, record);
  switch (field.type) {
    case 'N': return Value::numeric(parse_number(bytes));
    case 'L': {
      std::uint8_t c = bytes.empty() ? ' ' : bytes[0];
      return Value::boolean(c == 'T' || c == 't' || c == 'Y' || c == 'y');
    }
    case 'D':
      return Value::date(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    default:
      return Value::character(
          std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
}

Value blank_value(const Field& field) {
  switch (field.type) {
    case 'N': return Value::numeric(0);
    case 'L': return Value::boolean(false);
    case 'D': return Value::date(std::string(8, ' '));
    default:
      return Value::character(
          std::string(static_cast<std::size_t>(std::max(field.length, 0)), ' '));
  }
}

void encode_field(const Field& field, const Value& value, std::span<std::uint8_t> record) {
  auto dst = field_bytes(field, record);
  switch (field.type) {
    case 'N': {
      if (value.type != Type::numeric) fail(FailureKind::type_mismatch);
      char text[kMaxFieldText];
      bool negative = false;
      std::size_t room = std::min(dst.size(), kMaxFieldText);
      std::size_t length =
          number_digits(value.number, field.decimals, std::span<char>(text, room), negative);
      std::size_t total = length + (negative ? 1 : 0);
      if (length == 0 || total > dst.size()) fail(FailureKind::field_numeric_overflow);
      std::size_t at = dst.size() - total;
      std::memset(dst.data(), ' ', at);
      if (negative) dst[at++] = '-';
      std::memcpy(dst.data() + at, text, length);
      return;
    }
    case 'L':
      if (value.type != Type::logical) fail(FailureKind::type_mismatch);
      if (!dst.empty()) dst[0] = value.logical ? 'T' : 'F';
      return;
    case 'D':
      if (value.type != Type::date) fail(FailureKind::type_mismatch);
      put_text(dst, value.text);
      return;
    default:
      if (value.type != Type::character) fail(FailureKind::type_mismatch);
      put_text(dst, value.text);
      return;
  }
}

}  // namespace zep
