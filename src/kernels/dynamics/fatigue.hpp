#pragma once
// Fatigue damage of load series: turning points, three-point rainflow counting (ASTM E1049-85 style:
// a range that closes against the start of the remaining history counts half), and linear damage
// accumulation over an S-N curve, D = sum of w (range')^m / C with w = 1 for a full and 0.5 for a half
// cycle and range' optionally Goodman-corrected for the cycle's mean (ultimate strength S_u > 0; NaN
// propagates). The VJP treats the counting as fixed and differentiates every counted cycle on dual numbers.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "kernels/dynamics/item_grads.hpp"
#include "math/dual.hpp"
#include "math/elementary.hpp"
#include "math/pow.hpp"

namespace corvane::dynamics {

struct FatigueDims {
  std::uint64_t series = 0;  // S: batch count of the load series
  std::uint64_t params = 0;  // P: batch count of the (m, C, S_u) rows
  std::uint64_t batch = 0;
};

inline ErrorOr<FatigueDims> fatigue_check_dims(std::uint64_t series_len, std::uint64_t params_len, std::uint64_t n) {
  FatigueDims out;
  if (n == 0) return KernelError{"fatigue_damage: series must be non-empty"};
  if (series_len % n != 0) return kernel_error("buffer length {} is not a multiple of inner size {}", series_len, n);
  if (params_len % 3 != 0)
    return kernel_error("buffer length {} is not a multiple of inner size {}", params_len, 3);
  out.series = series_len / n;
  out.params = params_len / 3;
  if (out.series == 1)
    out.batch = out.params;
  else if (out.params == 1 || out.params == out.series)
    out.batch = out.series;
  else
    return kernel_error("incompatible batch counts: {} vs {}", out.series, out.params);
  return out;
}

struct RainflowCycle {
  std::size_t first, second;
  double weight;  // 1 for a full cycle, 0.5 for a half cycle
};

// Indices of the turning points of x, in series order, into `points` (room for n); returns the count.
// A plateau is kept by its first point; index 1 is the first candidate even when x_1 = x_0.
inline std::size_t rainflow_turning_points(std::span<const double> x, std::size_t* points) {
  const std::size_t n = x.size();
  std::size_t count = 0;
  points[count++] = 0;
  if (n == 1) return count;
  std::size_t last = 1;
  double d = x[1] - x[0];
  for (std::size_t j = 2; j < n; ++j) {
    if (x[j] == x[last]) continue;
    const double dn = x[j] - x[last];
    if (d * dn < 0.0) points[count++] = last;
    d = dn;
    last = j;
  }
  points[count++] = last;
  return count;
}

// Counts the cycles of x and calls emit(cycle) for each, in counting order. `work` holds 2n + 2
// indices (turning points, then the stack).
template <class Emit>
void rainflow_cycles(std::span<const double> x, std::span<std::size_t> work, Emit&& emit) {
  const std::size_t n = x.size();
  require(work.size() >= 2 * n + 2, "rainflow: index area too small");
  std::size_t* points = work.data();
  std::size_t* stack = work.data() + n;
  const std::size_t count = rainflow_turning_points(x, points);
  std::size_t top = 0;  // entries on the stack
  for (std::size_t p = 0; p < count; ++p) {
    stack[top++] = points[p];
    while (top >= 3) {
      const std::size_t X = stack[top - 3], Y = stack[top - 2], Z = stack[top - 1];
      const double prev = std::fabs(x[X] - x[Y]);
      const double last = std::fabs(x[Y] - x[Z]);
      if (prev > last) break;
      if (top == 3) {
        emit(RainflowCycle{X, Y, 0.5});
        stack[0] = Y;
        stack[1] = Z;
        top = 2;
        break;
      }
      emit(RainflowCycle{X, Y, 1.0});
      stack[top - 3] = Z;
      top -= 2;
    }
  }
  for (std::size_t i = 0; i + 1 < top; ++i) emit(RainflowCycle{stack[i], stack[i + 1], 0.5});
}

struct SnParams {
  double m, c, su;
};

inline double cycle_damage(double u, double v, const SnParams& p, double weight) {
  if (u - v == 0.0) return 0.0;
  double r = std::fabs(u - v);
  // Zero or negative S_u switches the correction off; NaN enters it, so the damage is NaN.
  if (!(p.su <= 0.0)) r = r / ((u + v) * (-0.5) / p.su + 1.0);
  return weight == 1.0 ? math::pow(r, p.m) / p.c : math::pow(r, p.m) * 0.5 / p.c;
}

using FatigueDual = Dual<5>;  // partials: first value, second value, m, C, S_u

inline FatigueDual cycle_damage_dual(const FatigueDual& u, const FatigueDual& v, const FatigueDual& m,
                                     const FatigueDual& c, const FatigueDual& su, double weight) {
  FatigueDual r = u - v;
  if (r.v < 0.0) r = -r;
  if (r.v == 0.0) return FatigueDual{};
  if (!(su.v <= 0.0)) {
    const FatigueDual q = ((u + v) * 0.5) / su;
    r = r / (1.0 - q);
  }
  const math::PowBase<double> base = math::pow_base(r.v);
  const double p = math::pow(base, m.v);
  const double dp = m.v * math::pow(base, m.v - 1.0);
  const double l = math::log(r.v) * p;
  const double value = p * weight / c.v;
  return dual_from<5>(value, [&](std::size_t k) {
    const double lk = m.d[k] != 0.0 ? l * m.d[k] : 0.0;
    return ((lk + r.d[k] * dp) * weight - c.d[k] * value) / c.v;
  });
}

template <class T>
struct FatigueInputs {
  std::span<const T> series, params;
  std::uint64_t n = 0;
  FatigueDims dims;

  void row(std::size_t b, std::vector<double>& x, SnParams& p) const {
    const std::size_t sr = dims.series == 1 ? 0 : b;
    x.resize(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<double>(series[sr * n + i]);
    const std::size_t pr = dims.params == 1 ? 0 : b;
    p = {static_cast<double>(params[3 * pr]), static_cast<double>(params[3 * pr + 1]),
         static_cast<double>(params[3 * pr + 2])};
  }
};

struct FatigueWork {
  std::vector<std::size_t> index;
  std::vector<double> x;
  explicit FatigueWork(std::size_t n) : index(2 * n + 2, 0) {}
};

template <class T>
void fatigue_fwd_series(const FatigueInputs<T>& in, std::span<T> out) {
  parallel_for_ranges(in.dims.batch, 1, [&](std::size_t begin, std::size_t end) {
    FatigueWork w(in.n);
    for (std::size_t b = begin; b < end; ++b) {
      SnParams p;
      in.row(b, w.x, p);
      double total = 0.0;
      rainflow_cycles(w.x, w.index, [&](const RainflowCycle& cy) {
        total = total + cycle_damage(w.x[cy.first], w.x[cy.second], p, cy.weight);
      });
      out[b] = static_cast<T>(total);
    }
  });
}

// Record of series b: n series cotangents, then dm, dC, dS_u.
template <class T>
void fatigue_vjp_series(const FatigueInputs<T>& in, std::span<const T> cot, std::size_t b, std::span<double> rec,
                        FatigueWork& w) {
  const std::size_t n = in.n;
  SnParams p;
  in.row(b, w.x, p);
  const double c = static_cast<double>(cot[b]);
  const FatigueDual m = FatigueDual::seeded(p.m, 2), C = FatigueDual::seeded(p.c, 3);
  const FatigueDual su = FatigueDual::seeded(p.su, 4);
  rainflow_cycles(w.x, w.index, [&](const RainflowCycle& cy) {
    const FatigueDual d = cycle_damage_dual(FatigueDual::seeded(w.x[cy.first], 0),
                                            FatigueDual::seeded(w.x[cy.second], 1), m, C, su, cy.weight);
    rec[cy.first] += c * d.d[0];
    rec[cy.second] += c * d.d[1];
    for (std::size_t k = 0; k < 3; ++k) rec[n + k] += c * d.d[2 + k];
  });
}

template <class T>
void fatigue_vjp(const FatigueInputs<T>& in, std::span<const T> cot, std::span<T> dseries, std::span<T> dparams) {
  const std::size_t n = in.n;
  const std::size_t width = n + 3;
  auto records = collect_item_records(
      in.dims.batch, width, [&] { return FatigueWork(n); },
      [&](std::size_t b, std::span<double> rec, FatigueWork& w) { fatigue_vjp_series(in, cot, b, rec, w); });
  auto at = [&](std::size_t offset) {
    return [&records, width, offset](std::size_t b) { return records.data() + b * width + offset; };
  };
  write_item_gradients(dseries, in.dims.series, in.dims.batch, n, at(0));
  write_item_gradients(dparams, in.dims.params, in.dims.batch, 3, at(n));
}

}  // namespace corvane::dynamics
