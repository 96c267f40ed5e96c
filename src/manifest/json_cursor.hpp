#pragma once
// The token level of the manifest reader: a cursor over JSON text that skips
// white space, reads strings, numbers and the literals, and places errors.
//
// Positions: line numbers start at 1 and count line feeds before the point;
// the column is the number of bytes between the last line feed and the point
// (0 at the start of a line). An error is placed either at the cursor
// (`error`), one byte past it (`peek_error`, the byte that was looked at but
// not taken), or later by the enclosing value (`placed`) once it has finished
// reading its closing bracket: errors about the meaning of a value (wrong type,
// unknown field, ...) are raised before their position is known.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::manifest {

struct TextPosition {
  std::size_t line = 0;
  std::size_t column = 0;
};

struct ReadError {
  std::string text;
  std::optional<TextPosition> position;  // unset until the enclosing value places it
};

using ReadStatus = std::optional<ReadError>;

// "{text} at line {} column {}", or the bare text for an unplaced error.
std::string describe(const ReadError& error);

// A JSON number as the reader classifies it: non-negative integers that fit
// u64, negative integers that fit i64, everything else (fractions, exponents,
// out-of-range integers, -0) as f64.
struct JsonNumber {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// "integer `5`", "integer `-3`" or "floating point `1.5`".
std::string describe_number(const JsonNumber& number);

class JsonCursor {
 public:
  explicit JsonCursor(std::span<const unsigned char> text) : text_(text) {}

  // Skips space, tab, line feed and carriage return; returns the next byte
  // without taking it, or nothing at the end.
  std::optional<unsigned char> skip_whitespace();
  std::optional<unsigned char> peek() const {
    if (index_ < text_.size()) return text_[index_];
    return std::nullopt;
  }
  unsigned char peek_or_null() const { return index_ < text_.size() ? text_[index_] : 0; }
  void eat() { ++index_; }

  TextPosition position() const { return position_of(index_); }
  TextPosition peek_position() const {
    return position_of(index_ < text_.size() ? index_ + 1 : text_.size());
  }
  ReadError error(std::string text) const { return {std::move(text), position()}; }
  ReadError peek_error(std::string text) const { return {std::move(text), peek_position()}; }
  // Places an unplaced error at the cursor; placed errors pass unchanged.
  ReadError placed(ReadError error) const {
    if (!error.position) error.position = position();
    return error;
  }

  // Reads the rest of a string whose opening quote has been taken, decoding
  // escapes into `out`; the text must be valid UTF-8.
  ReadStatus read_string(std::string& out);
  // Reads a number whose sign (if any) has been taken; the cursor is at the
  // first digit.
  ReadStatus read_number(bool positive, JsonNumber& out);
  // Reads the rest of a literal ("ull" after 'n', ...).
  ReadStatus read_literal_rest(std::string_view rest);

 private:
  TextPosition position_of(std::size_t index) const;
  ReadStatus read_escape(std::string& out);
  ReadStatus read_hex4(std::uint32_t& out);
  ReadStatus finish_number(bool positive, std::uint64_t significand, JsonNumber& out);
  ReadStatus read_long_integer(bool positive, std::uint64_t significand, double& out);
  ReadStatus read_fraction(bool positive, std::uint64_t significand, std::int32_t exponent, double& out);
  ReadStatus read_exponent(bool positive, std::uint64_t significand, std::int32_t exponent, double& out);
  ReadStatus scale(bool positive, std::uint64_t significand, std::int32_t exponent, double& out) const;
  void skip_digits();

  std::span<const unsigned char> text_;
  std::size_t index_ = 0;
};

// The error for a value of the wrong JSON type where `expected` was wanted
// ("invalid type: {found}, expected {expected}"), reading the offending value
// far enough to describe it. Malformed text there gives the syntax error.
ReadError wrong_type_error(JsonCursor& cursor, std::string_view expected);

}  // namespace corvane::manifest
