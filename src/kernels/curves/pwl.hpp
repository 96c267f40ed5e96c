#pragma once
// Piecewise-linear response curve through K knots, flat beyond the end knots, and its VJP.
// Serial loops on the caller's thread; f32 operands are widened and every step runs in f64.

#include <cstddef>
#include <span>

#include "base/error.hpp"
#include "kernels/curves/locate.hpp"
#include "math/slots.hpp"

namespace corvane::curves {

template <class T>
Status pwl_fwd(std::span<const T> x, std::span<const T> knots, std::span<const T> values,
               std::span<T> y) {
  if (knots.size() < 2 || values.size() != knots.size()) {
    return KernelError{"need >= 2 knots with matching values"};
  }
  if (y.size() != x.size()) return KernelError{"output length mismatch"};
  for (std::size_t i = 0; i < x.size(); ++i) {
    const GridCell c = locate_on_grid(knots, static_cast<double>(x[i]));
    const double v0 = values[c.index];
    const double v1 = values[c.index + 1];
    y[i] = static_cast<T>((v1 - v0) * c.fraction + v0);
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
    const GridCell cell = locate_on_grid(knots, xi);
    const std::size_t l = cell.index;
    const double t = cell.fraction;
    const double rise = static_cast<double>(values[l + 1]) - static_cast<double>(values[l]);
    const bool inside = strictly_inside(knots, xi);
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
