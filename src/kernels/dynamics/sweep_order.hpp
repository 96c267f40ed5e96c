#pragma once
// Which of two points comes first along the sweep direction (c, s): the sign of
// c (x_i - x_j) + s (y_i - y_j), decided exactly for the f64 numbers c, s and the coordinates. The
// sort and the pair terms both ask this one question, so a pair interacts exactly when its source is
// ordered strictly before its target, whatever the numbering of the points or the origin.
// The rounded projection settles most comparisons; only those within its rounding error are decided
// on the exact products.

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "math/exact_sign.hpp"

namespace corvane::dynamics {

// The rounded projection of one point and a bound on its distance from the exact one.
struct SweepKey {
  double proj = 0.0;   // c x + s y, rounded
  double slack = 0.0;  // >= |proj - (c x + s y)|; infinite when the projection overflows
  int infinite = 0;    // +1 or -1: an infinite coordinate makes the exact projection that infinity
};

inline SweepKey sweep_key(double x, double y, double c, double s) {
  const double px = c * x, py = s * y;
  SweepKey k;
  k.proj = px + py;
  if (!std::isfinite(x) || !std::isfinite(y)) {
    k.infinite = k.proj > 0.0 ? 1 : -1;  // a NaN projection refuses the row before any comparison
    return k;
  }
  // Two products and a sum: the exact signs' margin for three roundings, plus their margin for results
  // that underflowed.
  k.slack = (std::fabs(px) + std::fabs(py)) * (math::rounding_margin(3) * 0.5) + math::kUnderflowMargin;
  return k;
}

// Sign of c (xi - xj) + s (yi - yj) in exact arithmetic, for finite coordinates and direction.
inline int exact_ahead_sign(double xi, double yi, double xj, double yj, double c, double s) {
  return math::exact_dot_sign<4>({c, -c, s, -s}, {xi, xj, yi, yj});
}

// +1 when point i lies strictly ahead of point j along (c, s), -1 when strictly behind, 0 when level.
// Infinite projections are level with each other and ahead of (+inf) or behind (-inf) every finite one.
inline int sweep_compare(const SweepKey& ki, const SweepKey& kj, double xi, double yi, double xj, double yj,
                         double c, double s) {
  if (ki.infinite != 0 || kj.infinite != 0) return (ki.infinite > kj.infinite) - (ki.infinite < kj.infinite);
  const double diff = ki.proj - kj.proj, slack = ki.slack + kj.slack;
  if (diff > slack) return 1;
  if (-diff > slack) return -1;
  return exact_ahead_sign(xi, yi, xj, yj, c, s);
}

}  // namespace corvane::dynamics
