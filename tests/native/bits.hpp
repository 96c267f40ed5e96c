#pragma once
// Bit-level comparisons for the native tests: results that must be reproduced exactly are compared as
// bit patterns, so -0 differs from +0 and each NaN is held to its payload unless a test says otherwise.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvane::test_bits {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The same bits, or NaN on both sides (whatever the payload).
inline bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || same_bits(a, b); }

}  // namespace corvane::test_bits
