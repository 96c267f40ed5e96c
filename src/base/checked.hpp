#pragma once
// Arithmetic on sizes and indices taken from operands: never wraps, never reaches undefined
// behaviour. Overflow and unrepresentable values are reported, not computed.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace corvane {

// a * b and a + b, or nullopt when the result leaves 64 bits.
inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The same over results of earlier steps, so that a formula of sizes reads as one expression: a step
// that overflowed makes every later one fail, and the result is nullopt exactly when some step of the
// formula, in the order written, leaves 64 bits.
inline std::optional<std::uint64_t> checked_mul(std::optional<std::uint64_t> a,
                                                std::optional<std::uint64_t> b) {
  if (!a || !b) return std::nullopt;
  return checked_mul(*a, *b);
}
inline std::optional<std::uint64_t> checked_add(std::optional<std::uint64_t> a,
                                                std::optional<std::uint64_t> b) {
  if (!a || !b) return std::nullopt;
  return checked_add(*a, *b);
}
// a * b * c * ..., multiplied left to right.
template <class... Rest>
std::optional<std::uint64_t> checked_mul(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b,
                                         std::optional<std::uint64_t> c, Rest... rest) {
  return checked_mul(checked_mul(a, b), c, rest...);
}

// A product of sizes, saturating at 2^64 - 1: an overflowing product can never equal a buffer length
// nor pass a bound that a real size must stay within.
inline std::uint64_t size_product(std::uint64_t a, std::uint64_t b) {
  return checked_mul(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
}
template <class... Rest>
std::uint64_t size_product(std::uint64_t a, std::uint64_t b, std::uint64_t c, Rest... rest) {
  return size_product(size_product(a, b), c, rest...);
}

// The same for a sum of sizes.
inline std::uint64_t size_sum(std::uint64_t a, std::uint64_t b) {
  return checked_add(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
}

// a * b and a + b of sizes a kernel formed itself, where an overflow is a broken invariant: faults.
inline std::uint64_t mul_or_fault(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) fault(format_message("size product {} x {} overflows", a, b));
  return r;
}
inline std::uint64_t add_or_fault(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) fault(format_message("size sum {} + {} overflows", a, b));
  return r;
}

// A code (kind, mode, flag) read from a float operand: the whole part of 0 .. 2^32 - 1. Anything else
// (negative, NaN, too large) reads 2^32 - 1, which no caller accepts, so the caller's message for an
// unknown code quotes that value.
inline constexpr std::uint32_t kBadCode = 4294967295u;
template <class T>
std::uint32_t read_code(T value) {
  const double v = static_cast<double>(value);
  if (!(v >= 0.0 && v <= 4294967295.0)) return kBadCode;
  return static_cast<std::uint32_t>(v);
}

// Whether a float operand's value is a whole number (infinities are; NaN is not).
inline bool is_whole(double v) { return std::trunc(v) == v; }

// A whole number in [lo, hi] read from a float operand, or nullopt.
inline std::optional<std::int64_t> exact_int_in(double v, std::int64_t lo, std::int64_t hi) {
  if (!(v >= static_cast<double>(lo) && v <= static_cast<double>(hi)) || !is_whole(v)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// The same as read_code for a code or count that a caller states as a whole number: a fraction reads
// 2^32 - 1 as well, since truncating it would run another code or count than the one asked for.
template <class T>
std::uint32_t read_whole_code(T value) {
  const auto v = exact_int_in(static_cast<double>(value), 0, kBadCode);
  return v ? static_cast<std::uint32_t>(*v) : kBadCode;
}

// The message refusing a code, count or index read from a float operand, in the caller's terms: it names
// the function and the operand and quotes the value as given (1.5, NaN, -1), never the code it reads as.
template <class T>
KernelError refused_value(std::string_view function, std::string_view operand, std::string_view expected,
                          T given) {
  return kernel_error("{}: {} must be {}, got {}", function, operand, expected, Given<T>{given});
}

// Float to integer, saturating: NaN gives 0, values beyond the range give its ends.
inline std::int64_t saturating_int64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

inline std::uint64_t saturating_uint64(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}


// The extent `back` places from the end of `dims` (1 = last), or `fallback` when there are fewer
// dimensions; negative extents count as 0.
inline std::uint64_t dim_from_end(std::span<const std::int64_t> dims, std::size_t back,
                                  std::uint64_t fallback) {
  if (dims.size() < back) return fallback;
  const std::int64_t d = dims[dims.size() - back];
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

// Element access that faults instead of reading out of bounds.
template <class T>
T& at(std::span<T> s, std::uint64_t i) {
  if (i >= s.size()) fault(format_message("index {} out of range for length {}", i, s.size()));
  return s[i];
}

}  // namespace corvane
