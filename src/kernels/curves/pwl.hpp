#pragma once
// Piecewise-linear response curve through K knots, flat beyond the end knots, and its VJP.
// Serial loops on the caller's thread; f32 operands are widened and every step runs in f64.
// At and beyond the end knots the curve is the end value itself: the segment formula there,
// (v1 - v0) * 1 + v0, need not round to v1 (values [1, 0.1] give 0.09999999999999998), and a point
// below a repeated first knot would read the value of its last repeat.

#include <cstddef>
#include <span>

#include "base/error.hpp"
#include "kernels/curves/locate.hpp"
#include "math/slots.hpp"

namespace corvane::curves {

enum class PwlEnd { None, First, Last };

// The end knot whose value a point takes: the last at or beyond the last knot (also where the first
// knot is the same number), the first at or before the first knot; none between them or for NaN.
template <class T>
PwlEnd pwl_end(std::span<const T> knots, double x) {
  if (x >= static_cast<double>(knots.back())) return PwlEnd::Last;
  if (x <= static_cast<double>(knots.front())) return PwlEnd::First;
  return PwlEnd::None;
}

template <class T>
Status pwl_fwd(std::span<const T> x, std::span<const T> knots, std::span<const T> values,
               std::span<T> y) {
  if (knots.size() < 2 || values.size() != knots.size()) {
    return KernelError{"need >= 2 knots with matching values"};
  }
  if (y.size() != x.size()) return KernelError{"output length mismatch"};
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double xi = x[i];
    const PwlEnd end = pwl_end(knots, xi);
    if (end == PwlEnd::Last) {
      y[i] = values.back();
    } else if (end == PwlEnd::First) {
      y[i] = values.front();
    } else {
      const GridCell c = locate_on_grid(knots, xi);
      const double v0 = values[c.index];
      const double v1 = values[c.index + 1];
      y[i] = static_cast<T>((v1 - v0) * c.fraction + v0);
    }
  }
  return std::nullopt;
}

template <class T>
Status pwl_vjp(std::span<const T> x, std::span<const T> knots, std::span<const T> values,
               std::span<const T> g, std::span<T> dx, std::span<T> dknots, std::span<T> dvalues) {
  const std::size_t n = x.size();
  const std::size_t k = knots.size();
  if (k < 2 || values.size() != k || g.size() != n || dx.size() != n) {
    return KernelError{"cotangent length mismatch"};
  }
  if (dknots.size() != k || dvalues.size() != k) return KernelError{"gradient output length mismatch"};
  SlotAccumulator knot_acc(k, 2 * n);
  SlotAccumulator value_acc(k, 2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const double xi = x[i];
    const double c = g[i];
    // An end point's value is the end value alone: the last segment at t = 1 or the first at t = 0.
    const PwlEnd end = pwl_end(knots, xi);
    const GridCell cell = end == PwlEnd::Last    ? GridCell{k - 2, 1.0, 0.0}
                          : end == PwlEnd::First ? GridCell{0, 0.0, 0.0}
                                                 : locate_on_grid(knots, xi);
    const std::size_t l = cell.index;
    const double t = cell.fraction;
    const double rise = static_cast<double>(values[l + 1]) - static_cast<double>(values[l]);
    const bool inside = end == PwlEnd::None;  // a NaN point too
    const double slope = inside ? rise / cell.width : 0.0;
    dx[i] = static_cast<T>(slope * c);
    value_acc.push(l, (1.0 - t) * c);
    value_acc.push(l + 1, t * c);
    const double m = inside ? -rise / cell.width : 0.0;
    knot_acc.push(l, ((1.0 - t) * m) * c);
    knot_acc.push(l + 1, (m * t) * c);
  }
  const std::vector<double> dk = std::move(knot_acc).finish();
  const std::vector<double> dv = std::move(value_acc).finish();
  for (std::size_t j = 0; j < k; ++j) {
    dknots[j] = static_cast<T>(dk[j]);
    dvalues[j] = static_cast<T>(dv[j]);
  }
  return std::nullopt;
}

}  // namespace corvane::curves
