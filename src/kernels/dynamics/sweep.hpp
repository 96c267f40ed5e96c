#pragma once
// Causal sweep over points in the plane: per batch row the points are ordered along the direction
// (cos theta, sin theta) and each output is its value reduced by the influence of every earlier
// point's output, added (mode 0) or as a root-sum-square (mode 1). The influence of source j on target
// i is A (s0 / w)^2 exp(-h^2 / (2 w^2)) for a target strictly ahead, with w = d k + s0 growing with the
// distance d along the direction and h the lateral offset. Strictly ahead is the exact comparison that
// also sorts the points (sweep_order.hpp): level points keep their index order and do not interact.
// The VJP walks the order backwards and takes each pair term's eight partials from one evaluation on
// dual numbers.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "kernels/batch.hpp"
#include "kernels/dynamics/item_grads.hpp"
#include "kernels/dynamics/sweep_order.hpp"
#include "math/dual.hpp"
#include "math/elementary.hpp"
#include "math/trig.hpp"

namespace corvane::dynamics {

struct SweepDims {
  std::uint64_t n = 0;   // points
  std::uint64_t bv = 0;  // batch count of the values
  std::uint64_t bp = 0;  // batch count of the parameter rows
  std::uint64_t batch = 0;
};

inline ErrorOr<SweepDims> sweep_check_dims(std::uint64_t positions, std::uint64_t values, std::uint64_t params) {
  SweepDims out;
  if (positions == 0 || positions % 2 != 0) return KernelError{"causal_sweep: positions must be [n, 2]"};
  out.n = positions / 2;
  if (values % out.n != 0)
    return kernel_error("buffer length {} is not a multiple of inner size {}", values, out.n);
  if (params % 4 != 0) return kernel_error("buffer length {} is not a multiple of inner size {}", params, 4);
  out.bv = values / out.n;
  out.bp = params / 4;
  if (out.bv == 1)
    out.batch = out.bp;
  else if (out.bp == 1 || out.bv == out.bp)
    out.batch = out.bv;
  else
    return kernel_error("incompatible batch counts: {} vs {}", out.bv, out.bp);
  return out;
}

struct SweepParams {
  double theta, amplitude, s0, growth;
};

// Influence of source (xj, yj) on a target (xi, yi) strictly ahead of it; c, s are cos theta, sin theta.
// The caller decides "strictly ahead" (sweep_compare): the rounded d may be 0 or below for a target
// ahead by less than its rounding, where the formula continues smoothly.
inline double sweep_pair_term(double xi, double yi, double xj, double yj, double c, double s,
                              const SweepParams& p) {
  const double dx = xi - xj, dy = yi - yj;
  const double d = c * dx + s * dy;
  const double w = d * p.growth + p.s0;
  const double h = c * dy - s * dx;
  const double g = math::exp((-h * h) / (w * w + w * w));
  const double m = p.s0 / w;
  return ((p.amplitude * m) * m) * g;
}

using SweepDual = Dual<8>;  // partials: x_i, y_i, x_j, y_j, theta, A, s0, k

// The pair term with its partials, for a target strictly ahead of its source.
inline SweepDual sweep_pair_term_dual(const SweepDual& xi, const SweepDual& yi, const SweepDual& xj,
                                      const SweepDual& yj, const SweepDual& theta, const SweepDual& amp,
                                      const SweepDual& s0, const SweepDual& growth) {
  const SweepDual c = cos(theta), s = sin(theta);
  const SweepDual dx = xi - xj, dy = yi - yj;
  const SweepDual d = c * dx + s * dy;
  const SweepDual w = d * growth + s0;
  const SweepDual h = c * dy - s * dx;
  const double den = w.v * w.v + w.v * w.v;
  const double av = (-h.v * h.v) / den;
  const SweepDual a = dual_from<8>(av, [&](std::size_t k) {
    return (-2.0 * h.v * h.d[k] - av * 4.0 * w.v * w.d[k]) / den;
  });
  const SweepDual ge = exp(a);
  const SweepDual m = s0 / w;
  return ((amp * m) * m) * ge;
}

template <class T>
struct SweepInputs {
  std::span<const T> positions, values, params;
  SweepDims dims;
  std::uint32_t mode = 0;

  SweepParams row_params(std::size_t r) const {
    const std::size_t at = (dims.bp == 1 ? 0 : r) * 4;
    return {static_cast<double>(params[at]), static_cast<double>(params[at + 1]),
            static_cast<double>(params[at + 2]), static_cast<double>(params[at + 3])};
  }
  double value(std::size_t r, std::size_t i) const {
    return static_cast<double>(values[(dims.bv == 1 ? 0 : r) * dims.n + i]);
  }
  double px(std::size_t i) const { return static_cast<double>(positions[2 * i]); }
  double py(std::size_t i) const { return static_cast<double>(positions[2 * i + 1]); }
};

struct SweepScratch {
  std::vector<SweepKey> keys;
  std::vector<double> out, adj;
  std::vector<std::size_t> order, level;
  explicit SweepScratch(std::size_t n) : keys(n), out(n, 0.0), adj(n, 0.0), order(n, 0), level(n, 0) {}
};

// Orders the points of row r and computes its outputs into s.out (by point index); s.level numbers the
// groups of level points in order, so source j acts on target i exactly when level[j] < level[i]. A NaN
// projection (a NaN position or direction angle) leaves the order, and so every output of the row,
// undefined: the outputs are NaN and the result false.
template <class T>
bool sweep_row(const SweepInputs<T>& in, std::size_t r, SweepScratch& s) {
  const std::size_t n = in.dims.n;
  const SweepParams p = in.row_params(r);
  const double c = math::cos(p.theta), sn = math::sin(p.theta);
  bool ordered = true;
  for (std::size_t i = 0; i < n; ++i) {
    s.keys[i] = sweep_key(in.px(i), in.py(i), c, sn);
    if (std::isnan(s.keys[i].proj)) ordered = false;
  }
  if (!ordered) {
    std::fill(s.out.begin(), s.out.end(), std::numeric_limits<double>::quiet_NaN());
    return false;
  }
  const auto compare = [&](std::size_t i, std::size_t j) {
    return sweep_compare(s.keys[i], s.keys[j], in.px(i), in.py(i), in.px(j), in.py(j), c, sn);
  };
  // Stable insertion sort on the exact comparison: level points stay in index order.
  s.order[0] = 0;
  for (std::size_t j = 1; j < n; ++j) {
    std::size_t at = j;
    while (at > 0 && compare(s.order[at - 1], j) > 0) {
      s.order[at] = s.order[at - 1];
      --at;
    }
    s.order[at] = j;
  }
  s.level[s.order[0]] = 0;
  for (std::size_t q = 1; q < n; ++q)
    s.level[s.order[q]] = s.level[s.order[q - 1]] + (compare(s.order[q], s.order[q - 1]) > 0 ? 1 : 0);
  for (std::size_t q = 0; q < n; ++q) {
    const std::size_t i = s.order[q];
    double acc = 0.0;
    for (std::size_t e = 0; e < q; ++e) {
      const std::size_t j = s.order[e];
      const double k = s.level[j] < s.level[i] ? sweep_pair_term(in.px(i), in.py(i), in.px(j), in.py(j), c, sn, p)
                                               : 0.0;
      const double t = k * s.out[j];
      acc = in.mode == 0 ? acc + t : acc + t * t;
    }
    s.out[i] = in.mode == 0 ? in.value(r, i) - acc : in.value(r, i) - std::sqrt(acc);
  }
  return true;
}

template <class T>
void sweep_fwd_rows(const SweepInputs<T>& in, std::span<T> out) {
  const std::size_t n = in.dims.n;
  parallel_for_ranges(in.dims.batch, 1, [&](std::size_t begin, std::size_t end) {
    SweepScratch s(n);
    for (std::size_t r = begin; r < end; ++r) {
      sweep_row(in, r, s);
      for (std::size_t i = 0; i < n; ++i) out[r * n + i] = static_cast<T>(s.out[i]);
    }
  });
}

// Record of row r: dpos (2n), dvals (n), dparams (4), from the row's output cotangent.
template <class T>
void sweep_vjp_item(const SweepInputs<T>& in, std::span<const T> cot, std::size_t r, std::span<double> rec,
                    SweepScratch& s) {
  const std::size_t n = in.dims.n;
  double* dpos = rec.data();
  double* dvals = dpos + 2 * n;
  double* dparams = dvals + n;
  if (!sweep_row(in, r, s)) {
    std::fill(rec.begin(), rec.end(), std::numeric_limits<double>::quiet_NaN());
    return;
  }
  const SweepParams p = in.row_params(r);
  const double c = math::cos(p.theta), sn = math::sin(p.theta);
  for (std::size_t i = 0; i < n; ++i) s.adj[i] = static_cast<double>(cot[r * n + i]);
  const SweepDual theta = SweepDual::seeded(p.theta, 4), amp = SweepDual::seeded(p.amplitude, 5);
  const SweepDual s0 = SweepDual::seeded(p.s0, 6), growth = SweepDual::seeded(p.growth, 7);
  for (std::size_t q = n; q-- > 0;) {
    const std::size_t u = s.order[q];
    dvals[u] = s.adj[u];
    if (q == 0) break;
    double root = 0.0;
    if (in.mode == 1) {
      double acc = 0.0;
      for (std::size_t e = 0; e < q; ++e) {
        const std::size_t j = s.order[e];
        const double k =
            s.level[j] < s.level[u] ? sweep_pair_term(in.px(u), in.py(u), in.px(j), in.py(j), c, sn, p) : 0.0;
        const double t = k * s.out[j];
        acc = acc + t * t;
      }
      root = std::sqrt(acc);
    }
    const SweepDual xu = SweepDual::seeded(in.px(u), 0), yu = SweepDual::seeded(in.py(u), 1);
    for (std::size_t e = 0; e < q; ++e) {
      const std::size_t j = s.order[e];
      // A level pair's term is 0 with no partials; it still passes NaN on as the forward product does.
      const SweepDual k = s.level[j] < s.level[u]
                              ? sweep_pair_term_dual(xu, yu, SweepDual::seeded(in.px(j), 2),
                                                     SweepDual::seeded(in.py(j), 3), theta, amp, s0, growth)
                              : SweepDual{};
      double factor = -1.0;
      if (in.mode == 1) factor = root > 0.0 ? (-s.out[j] * k.v) / root : 0.0;
      const double hh = factor * s.adj[u];
      s.adj[j] = k.v * hh + s.adj[j];
      const double g = s.out[j] * hh;
      dpos[2 * u] += k.d[0] * g;
      dpos[2 * u + 1] += k.d[1] * g;
      dpos[2 * j] += k.d[2] * g;
      dpos[2 * j + 1] += k.d[3] * g;
      for (std::size_t t = 0; t < 4; ++t) dparams[t] += g * k.d[4 + t];
    }
  }
}

template <class T>
void sweep_vjp(const SweepInputs<T>& in, std::span<const T> cot, std::span<T> dpositions, std::span<T> dvalues,
               std::span<T> dparams) {
  const std::size_t n = in.dims.n;
  const std::size_t width = 3 * n + 4;
  auto records = collect_item_records(
      in.dims.batch, width, [&] { return SweepScratch(n); },
      [&](std::size_t r, std::span<double> rec, SweepScratch& s) { sweep_vjp_item(in, cot, r, rec, s); });
  auto at = [&](std::size_t offset) {
    return [&records, width, offset](std::size_t r) { return records.data() + r * width + offset; };
  };
  // Positions serve every row.
  write_item_gradients(dpositions, 1, in.dims.batch, 2 * n, at(0));
  write_item_gradients(dvalues, in.dims.bv, in.dims.batch, n, at(2 * n));
  write_item_gradients(dparams, in.dims.bp, in.dims.batch, 4, at(3 * n));
}

}  // namespace corvane::dynamics
