#pragma once
// Whether a point lies strictly inside every row of {x : a_i . x <= b_i}, exactly: the proof that the
// set has interior. The point is a double, or two (x + y, the rounded program's point and its
// correction from the program run again about it), so a set whose interior is narrower than the
// spacing of the doubles about it still has a point to prove it by. Each row's slack is read rounded
// where it clears its error bound, and exactly (math/exact_sign.hpp) only where it does not: O(m)
// filtered signs.

#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "math/compensated.hpp"
#include "math/exact_sign.hpp"

namespace corvane::halfspaces {

// Whether x lies strictly inside every row of `order`, a_i . x < b_i, exactly (the slack's sign, by
// math/exact_sign.hpp's filter and exact path).
inline bool strictly_inside(std::span<const std::array<double, 3>> a, std::span<const double> b,
                            std::span<const std::int32_t> order, const std::array<double, 3>& x) {
  if (!std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(x[2])) return false;
  for (std::int32_t i : order) {
    const auto& ai = a[static_cast<std::size_t>(i)];
    const double bi = b[static_cast<std::size_t>(i)];
    if (math::exact_dot_sign<4>({ai[0], ai[1], ai[2], bi}, {-x[0], -x[1], -x[2], 1.0}) <= 0) return false;
  }
  return true;
}

// The same for the point x + y (each coordinate the exact sum of two doubles). The slack about x is
// carried to twice the working precision (math::dot2: within u of itself and 2^-100 of its terms), so
// the filter settles rows whose slack is a few ulps of their offset: its margin is the family's for
// the six roundings after it, and kCompensatedMargin for the compensated part.
inline bool strictly_inside(std::span<const std::array<double, 3>> a, std::span<const double> b,
                            std::span<const std::int32_t> order, const std::array<double, 3>& x,
                            const std::array<double, 3>& y) {
  for (int k = 0; k < 3; ++k)
    if (!std::isfinite(x[static_cast<std::size_t>(k)]) || !std::isfinite(y[static_cast<std::size_t>(k)])) return false;
  for (std::int32_t i : order) {
    const auto& ai = a[static_cast<std::size_t>(i)];
    const double bi = b[static_cast<std::size_t>(i)];
    const double g = math::dot2<3>({-ai[0], -ai[1], -ai[2]}, x, bi);
    const double q0 = ai[0] * y[0], q1 = ai[1] * y[1], q2 = ai[2] * y[2];
    const double v = g - ((q0 + q1) + q2);
    const double near = std::fabs(bi) + ((std::fabs(ai[0] * x[0]) + std::fabs(ai[1] * x[1])) + std::fabs(ai[2] * x[2]));
    const double far = std::fabs(g) + ((std::fabs(q0) + std::fabs(q1)) + std::fabs(q2));
    const double bound = math::kCompensatedMargin * near + math::rounding_margin(6) * far;
    if (v > bound && near > math::kFilterLow && near < math::kFilterHigh) continue;
    if (math::exact_dot_sign<8>({ai[0], ai[1], ai[2], ai[0], ai[1], ai[2], bi, 0.0},
                                {-x[0], -x[1], -x[2], -y[0], -y[1], -y[2], 1.0, 0.0}) <= 0)
      return false;
  }
  return true;
}

}  // namespace corvane::halfspaces
