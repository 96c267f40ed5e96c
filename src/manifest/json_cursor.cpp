/*
 * Scans JSON tokens byte by byte through one shared index, returning an empty status on success
 * and a ReadError otherwise. Strings are copied in runs with escapes decoded between them. Numbers
 * gather decimal digits into a u64 significand and a power of ten, passing from read_number
 * through the fraction and exponent readers to scale when the result is a float. Error positions
 * come from the index at the time of the call, so whether a byte is taken before or after a check
 * decides the column reported.
 */
#include "manifest/json_cursor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/error.hpp"
#include "manifest/pow10.hpp"
#include "text/float_text.hpp"
#include "text/quoted.hpp"
#include "text/utf8.hpp"

namespace corvane::manifest {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Whether value * 10 + digit would exceed `limit`.
template <class T>
bool step_overflows(T value, T digit, T limit) {
  // Tests before multiplying, so the check itself can't wrap. For u64, limit / 10 is
  // 1844674407370955161 and limit % 10 is 5: after that prefix a 5 still fits and a 6 does not.
  return value >= limit / 10 && (value > limit / 10 || digit > limit % 10);
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A negative result marks a byte that is no hex digit; read_hex4 relies on the sign.
  return -1;
}

}  // namespace

std::string describe(const ReadError& error) {
  if (!error.position) return error.text;
  return format_message("{} at line {} column {}", error.text, error.position->line, error.position->column);
}

std::string describe_number(const JsonNumber& number) {
  switch (number.kind) {
    case JsonNumber::Kind::Unsigned: return format_message("integer `{}`", number.u);
    case JsonNumber::Kind::Signed: return format_message("integer `{}`", number.i);
    case JsonNumber::Kind::Float: break;
  }
  return format_message("floating point `{}`", text::shortest_float_text(number.f));
}

TextPosition JsonCursor::position_of(std::size_t index) const {
  TextPosition pos{1, 0};
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (text_[k] == '\n') {
      ++pos.line;
      line_start = k + 1;
    }
  }
  pos.column = index - line_start;
  return pos;
}

std::optional<unsigned char> JsonCursor::skip_whitespace() {
  while (index_ < text_.size()) {
    const unsigned char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

ReadStatus JsonCursor::read_literal_rest(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ >= text_.size()) return error("EOF while parsing a value");
    // The byte is taken before it is compared, so a mismatch is reported just after the offending
    // byte.
    const unsigned char c = text_[index_++];
    if (c != static_cast<unsigned char>(expected)) return error("expected ident");
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- strings --

ReadStatus JsonCursor::read_string(std::string& out) {
  // Whatever out held is dropped, so callers may reuse one string for several fields.
  out.clear();
  std::size_t start = index_;
  const auto raw = [&](std::size_t from, std::size_t to) {
    return std::string_view(reinterpret_cast<const char*>(text_.data()) + from, to - from);
  };
  for (;;) {
    while (index_ < text_.size()) {
      const unsigned char c = text_[index_];
      // Bytes of 0x80 and above stay in the run; multi-byte characters are copied untouched and
      // checked at the end.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == text_.size()) return error("EOF while parsing a string");
    const unsigned char c = text_[index_];
    if (c == '"') {
      out.append(raw(start, index_));
      ++index_;
      // Runs once on the decoded string, after the closing quote has been taken, so the error
      // points past the whole string and not at the bad byte.
      if (!text::is_valid_utf8(out)) return error("invalid unicode code point");
      return std::nullopt;
    }
    if (c == '\\') {
      out.append(raw(start, index_));
      ++index_;
      if (auto err = read_escape(out)) return err;
      // The next raw run begins after the escape; without this the escape's source text would be
      // copied as well.
      start = index_;
      continue;
    }
    // Taking the control byte first puts the reported column just past it.
    ++index_;
    return error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

ReadStatus JsonCursor::read_hex4(std::uint32_t& out) {
  // The subtraction is unsigned and needs index_ <= text_.size(), which holds because the caller
  // has only stepped over bytes that exist. On a short tail the cursor moves to the end so the
  // error is placed there.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return error("EOF while parsing a string");
  }
  std::uint32_t value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(text_[index_ + static_cast<std::size_t>(k)]);
    valid = valid && digit >= 0;
    value = (value << 4) | static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
  }
  // All four bytes are taken even when one is bad, so the error stands after the group; out is
  // left untouched in that case.
  index_ += 4;
  if (!valid) return error("invalid escape");
  out = value;
  return std::nullopt;
}

ReadStatus JsonCursor::read_escape(std::string& out) {
  if (index_ >= text_.size()) return error("EOF while parsing a string");
  const unsigned char c = text_[index_++];
  switch (c) {
    case '"': out += '"'; return std::nullopt;
    case '\\': out += '\\'; return std::nullopt;
    case '/': out += '/'; return std::nullopt;
    case 'b': out += '\b'; return std::nullopt;
    case 'f': out += '\f'; return std::nullopt;
    case 'n': out += '\n'; return std::nullopt;
    case 'r': out += '\r'; return std::nullopt;
    case 't': out += '\t'; return std::nullopt;
    case 'u': break;
    default: return error("invalid escape");
  }
  std::uint32_t first = 0;
  if (auto err = read_hex4(first)) return err;
  // A trailing surrogate can't open a pair, so it is refused before the test for a leading one.
  if (first >= 0xDC00 && first <= 0xDFFF) return error("lone leading surrogate in hex escape");
  if (first < 0xD800 || first > 0xDBFF) {
    text::append_utf8(out, first);
    return std::nullopt;
  }
  // A leading surrogate must be followed at once by an escaped trailing one.
  for (const unsigned char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) return error("EOF while parsing a string");
    if (text_[index_++] != expected) return error("unexpected end of hex escape");
  }
  std::uint32_t second = 0;
  if (auto err = read_hex4(second)) return err;
  if (second < 0xDC00 || second > 0xDFFF) return error("lone leading surrogate in hex escape");
  // Each half carries ten bits above the 0x10000 base. D83D and DE00 give (0x3D << 10 | 0x200) +
  // 0x10000 = 0x1F600.
  text::append_utf8(out, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
  return std::nullopt;
}

// ---------------------------------------------------------------- numbers --

ReadStatus JsonCursor::read_number(bool positive, JsonNumber& out) {
  if (index_ >= text_.size()) return error("EOF while parsing a value");
  const unsigned char first = text_[index_++];
  if (first == '0') {
    // One leading zero only.
    if (is_digit(peek_or_null())) return peek_error("invalid number");
    // A lone zero still goes through finish_number, since 0.5 and 0e3 are valid.
    return finish_number(positive, 0, out);
  }
  if (!is_digit(first)) return error("invalid number");
  std::uint64_t significand = first - '0';
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (;;) {
    const unsigned char c = peek_or_null();
    if (!is_digit(c)) return finish_number(positive, significand, out);
    const std::uint64_t digit = c - '0';
    // The digit that doesn't fit is not taken here; read_long_integer sees it again and counts it
    // in the exponent. 18446744073709551616 becomes 1844674407370955161 with exponent 1.
    if (step_overflows(significand, digit, kMax)) {
      // Too long for u64: continue as a float.
      out.kind = JsonNumber::Kind::Float;
      return read_long_integer(positive, significand, out.f);
    }
    eat();
    significand = significand * 10 + digit;
  }
}

// Decides the kind from the byte after the integer digits. A fraction or exponent makes a float
// even when the value is whole, so 1e3 is not an integer.
ReadStatus JsonCursor::finish_number(bool positive, std::uint64_t significand, JsonNumber& out) {
  const unsigned char c = peek_or_null();
  if (c == '.') {
    out.kind = JsonNumber::Kind::Float;
    return read_fraction(positive, significand, 0, out.f);
  }
  if (c == 'e' || c == 'E') {
    out.kind = JsonNumber::Kind::Float;
    return read_exponent(positive, significand, 0, out.f);
  }
  if (positive) {
    out.kind = JsonNumber::Kind::Unsigned;
    out.u = significand;
    return std::nullopt;
  }
  // Negative: an integer when it fits i64 and is not -0, else a float.
  const auto negated = static_cast<std::int64_t>(0 - significand);
  if (negated >= 0) {
    out.kind = JsonNumber::Kind::Float;
    out.f = -static_cast<double>(significand);
  } else {
    out.kind = JsonNumber::Kind::Signed;
    out.i = negated;
  }
  return std::nullopt;
}

void JsonCursor::skip_digits() {
  while (is_digit(peek_or_null())) eat();
}

ReadStatus JsonCursor::read_long_integer(bool positive, std::uint64_t significand, double& out) {
  // The digits past u64 only scale the value.
  std::int32_t exponent = 0;
  // Each digit met here is dropped from the significand and adds one to the power of ten.
  for (;;) {
    const unsigned char c = peek_or_null();
    if (is_digit(c)) {
      eat();
      ++exponent;
    } else if (c == '.') {
      return read_fraction(positive, significand, exponent, out);
    } else if (c == 'e' || c == 'E') {
      return read_exponent(positive, significand, exponent, out);
    } else {
      return scale(positive, significand, exponent, out);
    }
  }
}

ReadStatus JsonCursor::read_fraction(bool positive, std::uint64_t significand, std::int32_t exponent, double& out) {
  eat();  // '.'
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::int32_t fraction_digits = 0;
  bool saturated = false;
  while (is_digit(peek_or_null())) {
    const std::uint64_t digit = peek_or_null() - '0';
    if (step_overflows(significand, digit, kMax)) {
      // Further digits are below the precision kept.
      saturated = true;
      skip_digits();
      break;
    }
    eat();
    significand = significand * 10 + digit;
    // Each digit kept moves the point one place: 12.34 ends as 1234 with exponent -2.
    --fraction_digits;
  }
  // At least one digit must follow the point. The saturated flag covers a fraction whose first
  // digit already overflowed, where the count is still zero though digits were present.
  if (!saturated && fraction_digits == 0) {
    if (peek()) return peek_error("invalid number");
    return peek_error("EOF while parsing a value");
  }
  exponent += fraction_digits;
  const unsigned char c = peek_or_null();
  if (c == 'e' || c == 'E') return read_exponent(positive, significand, exponent, out);
  return scale(positive, significand, exponent, out);
}

ReadStatus JsonCursor::read_exponent(bool positive, std::uint64_t significand, std::int32_t exponent, double& out) {
  eat();  // 'e' or 'E'
  bool positive_exp = true;
  if (peek_or_null() == '+') {
    eat();
  } else if (peek_or_null() == '-') {
    eat();
    positive_exp = false;
  }
  if (index_ >= text_.size()) return error("EOF while parsing a value");
  const unsigned char first = text_[index_++];
  if (!is_digit(first)) return error("invalid number");
  std::int32_t exp = first - '0';
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  while (is_digit(peek_or_null())) {
    const std::int32_t digit = peek_or_null() - '0';
    eat();
    if (step_overflows(exp, digit, kMax)) {
      // An exponent beyond i32: infinity is refused, anything else is zero.
      if (significand != 0 && positive_exp) return error("number out of range");
      skip_digits();
      out = positive ? 0.0 : -0.0;
      return std::nullopt;
    }
    exp = exp * 10 + digit;
  }
  // Adds in 64 bits because both parts can be near the i32 limits. For 1.5e3 the significand is 15
  // and the total is -1 + 3 = 2.
  const std::int64_t total = positive_exp ? std::int64_t{exponent} + exp : std::int64_t{exponent} - exp;
  const auto clamped = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(total, std::numeric_limits<std::int32_t>::min(), kMax));
  return scale(positive, significand, clamped, out);
}

// Forms significand * 10^exponent with one table power when the exponent is within the table.
ReadStatus JsonCursor::scale(bool positive, std::uint64_t significand, std::int32_t exponent, double& out) const {
  double f = static_cast<double>(significand);
  std::int64_t e = exponent;
  for (;;) {
    const std::int64_t magnitude = e < 0 ? -e : e;
    if (magnitude < static_cast<std::int64_t>(kPow10.size())) {
      const double p = kPow10[static_cast<std::size_t>(magnitude)];
      if (e >= 0) {
        f *= p;
        // Overflow to infinity is an error, whereas a result too small for a double becomes zero
        // without one.
        if (std::isinf(f)) return error("number out of range");
      } else {
        f /= p;
      }
      break;
    }
    // Must come before the overflow test, so zero with a huge exponent stays zero. It also ends
    // the loop early: two divisions by 1e308 take any u64 to zero, however negative the exponent.
    if (f == 0.0) break;
    if (e >= 0) return error("number out of range");
    // Brings a very negative exponent towards the table in steps: 1e-400 becomes 1e-308 with 92
    // powers of ten still to divide out.
    f /= 1e308;
    e += 308;
  }
  // The sign goes on last, so a negative zero survives.
  out = positive ? f : -f;
  return std::nullopt;
}

// ------------------------------------------------------------- wrong type --

ReadError wrong_type_error(JsonCursor& cursor, std::string_view expected) {
  const auto invalid = [&](const std::string& found) {
    return cursor.placed(ReadError{format_message("invalid type: {}, expected {}", found, expected), std::nullopt});
  };
  switch (cursor.peek_or_null()) {
    case 'n':
      cursor.eat();
      if (auto err = cursor.read_literal_rest("ull")) return *err;
      return invalid("null");
    case 't':
      cursor.eat();
      if (auto err = cursor.read_literal_rest("rue")) return *err;
      return invalid("boolean `true`");
    case 'f':
      cursor.eat();
      if (auto err = cursor.read_literal_rest("alse")) return *err;
      return invalid("boolean `false`");
    case '-': {
      cursor.eat();
      JsonNumber number;
      if (auto err = cursor.read_number(false, number)) return *err;
      return invalid(describe_number(number));
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      JsonNumber number;
      if (auto err = cursor.read_number(true, number)) return *err;
      return invalid(describe_number(number));
    }
    case '"': {
      cursor.eat();
      std::string s;
      if (auto err = cursor.read_string(s)) return *err;
      return invalid("string " + text::quoted_literal(s));
    }
    // Arrays and objects are named without being read; the bracket is not taken and the error
    // stands just before it.
    case '[': return invalid("sequence");
    case '{': return invalid("map");
    // Also reached at the end of the text, where peek_or_null gives 0.
    default: return cursor.peek_error("expected value");
  }
}

}  // namespace corvane::manifest
