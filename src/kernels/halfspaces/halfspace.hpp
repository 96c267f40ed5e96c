#pragma once
// Signed distance of points to an intersection of halfspaces {y : a_i . y <= b_i}: the largest
// normalised residual (a_i . x - b_i) / |a_i| (hard, tau <= 0) or its log-sum-exp smoothing at
// temperature tau > 0. Operands are widened to f64; every point is computed by itself, so the work is
// spread over the pool with the bits of the sequential order. A NaN residual makes the maximum NaN
// (passed over, it would leave the distance to the other rows, or -inf), and a NaN maximum gives
// every row a NaN weight in the gradient. A zero row (0 . y <= b) bounds nothing when b >= 0 and
// everything when b < 0: its residual is -inf or +inf. An infinite distance (no row bounds the point,
// or one excludes it at any distance) is the same hard or soft and has zero gradients.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "kernels/halfspaces/operands.hpp"
#include "math/elementary.hpp"
#include "math/sorted_lanes.hpp"
#include "math/value.hpp"

namespace corvane::halfspaces {

inline constexpr std::size_t kMaxGradientDim = 8;

// A row measured at its own scale: `scale` is 2^-e for 2^e <= the row's largest |a_ij| < 2^(e+1) (e
// held within +-1022; 1 for a zero row or one without a finite nonzero coefficient), and `norm` is the
// norm of the row times scale, so |a_i| = norm / scale without over- or underflow at any row size (its
// square would overflow from 1.3e154, underflow below 1e-154). The row, its offset and the residual's
// partials all take the scale, and a power of two changes no digit: where the unscaled formulas neither
// over- nor underflow, the scaled ones give their bits. A zero row has norm 0.
struct RowScale {
  double norm = 0.0, scale = 1.0;
};

template <class T>
void row_norms(std::span<const T> a, std::uint64_t m, std::uint64_t d, RowScale* rows) {
  constexpr double kMax = std::numeric_limits<double>::max();
  for (std::uint64_t i = 0; i < m; ++i) {
    double largest = 0.0;
    bool zero = true;
    for (std::uint64_t j = 0; j < d; ++j) {
      const double v = static_cast<double>(a[i * d + j]);
      largest = std::abs(v) > largest && std::abs(v) <= kMax ? std::abs(v) : largest;
      zero = zero && v == 0.0;
    }
    const double scale = largest > 0.0 ? std::ldexp(1.0, -std::clamp(std::ilogb(largest), -1022, 1022)) : 1.0;
    double s = 0.0;
    for (std::uint64_t j = 0; j < d; ++j) {
      const double v = static_cast<double>(a[i * d + j]) * scale;
      s = s + v * v;
    }
    rows[i] = zero ? RowScale{0.0, 1.0} : RowScale{std::sqrt(s), scale};
  }
}

// The offset and divisor of a row's residual (a . x - b) / |a|. A zero row's residual is
// 0 . x - (+-inf): -inf when b >= 0 (it bounds nothing), +inf when b < 0, NaN for a NaN b or x.
struct RowTerms {
  double b, norm;
};
inline RowTerms row_terms(double b, double norm) {
  if (norm != 0.0) return {b, norm};
  const double inf = std::numeric_limits<double>::infinity();
  return {b >= 0.0 ? inf : b < 0.0 ? -inf : b, 1.0};
}

// The shift of a soft sum: the largest residual M, or 0 where M is infinite, so that a row at M adds
// exp(+-inf / tau) rather than exp(NaN) and the soft value is M itself, as the hard one.
inline double soft_shift(double M) { return std::isinf(M) ? 0.0 : M; }

template <class T>
double halfspace_residual(const T* a_row, const T* x, double b, const RowScale& row, std::uint64_t d) {
  const RowTerms t = row_terms(b * row.scale, row.norm);
  double dot = 0.0;
  for (std::uint64_t j = 0; j < d; ++j)
    dot = dot + static_cast<double>(x[j]) * (static_cast<double>(a_row[j]) * row.scale);
  return (dot - t.b) / t.norm;
}

struct HalfspaceOperands {
  std::uint64_t n, d, m, batch;
};

template <class T>
struct HalfspaceViews {
  BatchView<T> x, a, b, tau;
};

// Row scales of every block of `a`, m per block.
template <class T>
std::vector<RowScale> block_norms(const BatchView<T>& a, std::uint64_t m, std::uint64_t d) {
  std::vector<RowScale> norms(size_product(a.count, m));
  parallel_for(a.count, [&](std::size_t blk) {
    row_norms(a.elements.subspan(blk * a.inner, a.inner), m, d, norms.data() + blk * m);
  });
  return norms;
}

// The largest residual of point p of item b, its first row, and the soft sum (1 unless tau > 0).
struct PointMax {
  double max;
  std::uint64_t row;
  double sum;
};

// Whether residual r replaces the running maximum M: a larger one, or the first NaN (a point with a NaN
// residual has a NaN maximum). A lane value holds one point a lane.
template <class V>
[[gnu::always_inline]] inline auto takes_max(V r, V M) {
  return (r > M) | ((r != r) & (M == M));
}

template <class T>
PointMax point_max(const HalfspaceViews<T>& v, const HalfspaceOperands& s, const RowScale* norms,
                   std::uint64_t b, std::uint64_t p, double tau) {
  const T* xp = v.x.item(b).data() + p * s.d;
  const T* a = v.a.item(b).data();
  const T* bb = v.b.item(b).data();
  double M = -std::numeric_limits<double>::infinity();
  std::uint64_t k = 0;
  for (std::uint64_t i = 0; i < s.m; ++i) {
    const double r = halfspace_residual(a + i * s.d, xp, static_cast<double>(bb[i]), norms[i], s.d);
    if (takes_max(r, M)) {
      M = r;
      k = i;
    }
  }
  double sum = 1.0;
  if (tau > 0.0) {
    sum = 0.0;
    const double shift = soft_shift(M);
    for (std::uint64_t i = 0; i < s.m; ++i) {
      const double r = halfspace_residual(a + i * s.d, xp, static_cast<double>(bb[i]), norms[i], s.d);
      sum = sum + math::exp((r - shift) / tau);
    }
  }
  return {M, k, sum};
}

inline double soft_max_value(const PointMax& pm, double tau) {
  if (tau > 0.0) return soft_shift(pm.max) + math::log(pm.sum) * tau;
  if (tau <= 0.0) return pm.max;
  return pm.max + math::log(1.0) * tau;  // NaN tau
}

template <class T>
const RowScale* norms_of(const std::vector<RowScale>& norms, const BatchView<T>& a, std::uint64_t b,
                       std::uint64_t m) {
  return norms.data() + (a.count == 1 ? 0 : b) * m;
}

// Residuals of one row for a tile of up to kTile points whose coordinates have been transposed into
// xs[j][p] (d <= 8): the same operations per point as halfspace_residual, kLanes points to a lane value.
inline constexpr std::size_t kTile = 64;
inline constexpr std::size_t kLanes = 8;

// L lanes as whole registers: one register, or a group of them below AVX-512 (a compiler vector wider
// than a register has its comparisons and selects lowered lane by lane, through general registers
// and the stack).
template <std::size_t L>
using LanesOf = math::RegistersOf<math::RegisterVec, L / math::kRegisterLanes>;
using PointLanes = LanesOf<kLanes>;

// Register j of a lane value, in lane order.
template <class V>
auto& register_at(V& v, std::size_t j) {
  if constexpr (math::is_group_v<std::remove_const_t<V>>)
    return v.r[j];
  else
    return v;
}
template <class V>
inline constexpr std::size_t registers_in = sizeof(V) / sizeof(math::RegisterVec);


struct PointTile {
  double xs[kMaxGradientDim][kTile];
  std::size_t count;
  std::uint64_t d;
};

// The spare points of the last lane vector are zeros (computed, never stored).
template <class T>
void load_tile(PointTile& tile, const T* x, std::size_t count, std::uint64_t d) {
  tile.count = count;
  tile.d = d;
  const std::size_t padded = (count + kLanes - 1) / kLanes * kLanes;
  for (std::uint64_t j = 0; j < d; ++j)
    for (std::size_t p = 0; p < padded; ++p) tile.xs[j][p] = p < count ? static_cast<double>(x[p * d + j]) : 0.0;
}

// One row of the tile's halfspaces, widened and scaled once per tile.
struct TileRow {
  double a[kMaxGradientDim];
  double b, norm;
};

// What a task keeps from tile to tile: the rows widened, and a lane vector of residuals per row for two
// lane groups of points (at most kKeptResiduals rows, 512 KiB).
inline constexpr std::uint64_t kKeptResiduals = 4096;

// Rows of the soft sum whose exponentials are formed together, at least two registers' worth: one
// value, so each step runs on every register before the next and one range test and branch serve them
// all. (Four registers' worth gain nothing: two already keep the units busy.)
inline constexpr std::size_t kSoftRows = std::max<std::size_t>(1, 2 * math::kRegisterLanes / kLanes);
using SoftLanes = LanesOf<kLanes * kSoftRows>;

struct HalfspaceTileWork {
  std::vector<TileRow> rows;
  std::vector<PointLanes> residuals;
};

// soft_shift of kLanes maxima.
[[gnu::always_inline]] inline PointLanes soft_shift(const PointLanes& M) {
  const double inf = std::numeric_limits<double>::infinity();
  return math::select(math::abs(M) == inf, math::splat<PointLanes>(0.0), M);
}

// Residual of row w for the points g kLanes .. g kLanes + kLanes - 1.
inline PointLanes lane_residuals(const PointTile& tile, std::size_t g, const TileRow& w) {
  PointLanes dot = math::splat<PointLanes>(0.0);
  for (std::uint64_t j = 0; j < tile.d; ++j) {
    dot = dot + math::load_lanes<PointLanes>(tile.xs[j], g * kLanes, kLanes) * w.a[j];
  }
  return (dot - w.b) / w.norm;
}

// The exponentials of kSoftRows rows' quotients z = (r - M) / tau, with exp's bits: as one value where
// all lie in exp's normal range.
[[gnu::always_inline]] inline void soft_exps(const PointLanes (&z)[kSoftRows], PointLanes (&e)[kSoftRows]) {
  bool normal = true;
  for (std::size_t k = 0; k < kSoftRows; ++k) normal &= math::exp_normal_range(z[k]);
  if (normal) {
    constexpr std::size_t R = registers_in<PointLanes>;
    SoftLanes zs;
    for (std::size_t k = 0; k < kSoftRows; ++k)
      for (std::size_t j = 0; j < R; ++j) register_at(zs, k * R + j) = register_at(z[k], j);
    const SoftLanes es = math::exp_normal(zs);
    for (std::size_t k = 0; k < kSoftRows; ++k)
      for (std::size_t j = 0; j < R; ++j) register_at(e[k], j) = register_at(es, k * R + j);
  } else {
    for (std::size_t k = 0; k < kSoftRows; ++k) e[k] = math::exp(z[k]);
  }
}

// The soft sum of kSoftRows rows given their quotients: each exponential joins the sum in row order.
inline PointLanes soft_block(const PointLanes (&z)[kSoftRows], PointLanes sum) {
  PointLanes e[kSoftRows];
  soft_exps(z, e);
  for (std::size_t k = 0; k < kSoftRows; ++k) sum = sum + e[k];
  return sum;
}

// The soft maximum of a tile with the residuals kept (m <= kKeptResiduals). Alone, the maximum waits on
// its divisions (one per residual) and the soft sum on its exponentials' operations, one after the
// other; so they share one pass over the rows: the residuals and maximum of lane group g + 1 are formed
// while group g's exponentials run, and the divisions by tau are issued a block of rows ahead. Every
// maximum and sum still takes its rows in row order, as alone. Flattened: at the baseline level the
// compiler otherwise leaves the residuals, the selects and log of a four-register group as calls.
template <class T>
[[gnu::flatten]] void soft_tile_kept(const PointTile& tile, std::uint64_t m, double tau, T* out,
                                     HalfspaceTileWork& work) {
  // Two sets of residuals (groups g and g + 1), each with kSoftRows spare zeros for the division ahead.
  const std::uint64_t stride = m + kSoftRows;
  work.residuals.assign(2 * stride, math::splat<PointLanes>(0.0));
  const std::size_t groups = (tile.count + kLanes - 1) / kLanes;
  const PointLanes lowest = math::splat<PointLanes>(-std::numeric_limits<double>::infinity());
  PointLanes M = lowest;
  for (std::uint64_t i = 0; i < m; ++i) {
    work.residuals[i] = lane_residuals(tile, 0, work.rows[i]);
    M = math::select(work.residuals[i] > M, work.residuals[i], M);
  }
  for (std::size_t g = 0; g < groups; ++g) {
    const PointLanes* res = work.residuals.data() + (g % 2) * stride;
    PointLanes* next = work.residuals.data() + ((g + 1) % 2) * stride;
    const bool more = g + 1 < groups;
    PointLanes sum = math::splat<PointLanes>(0.0);
    PointLanes M_next = lowest;
    const PointLanes S = soft_shift(M);
    std::uint64_t i = 0;
    if (m >= kSoftRows) {
      PointLanes z[kSoftRows], z_next[kSoftRows];
      for (std::size_t k = 0; k < kSoftRows; ++k) z[k] = (res[k] - S) / tau;
      for (; i + kSoftRows <= m; i += kSoftRows) {
        for (std::size_t k = 0; k < kSoftRows; ++k) z_next[k] = (res[i + kSoftRows + k] - S) / tau;
        if (more) {
          for (std::size_t k = 0; k < kSoftRows; ++k) {
            next[i + k] = lane_residuals(tile, g + 1, work.rows[i + k]);
            M_next = math::select(next[i + k] > M_next, next[i + k], M_next);
          }
        }
        sum = soft_block(z, sum);
        for (std::size_t k = 0; k < kSoftRows; ++k) z[k] = z_next[k];
      }
    }
    for (; i < m; ++i) {
      if (more) {
        next[i] = lane_residuals(tile, g + 1, work.rows[i]);
        M_next = math::select(next[i] > M_next, next[i], M_next);
      }
      sum = sum + math::exp_tested((res[i] - S) / tau);
    }
    const PointLanes v = S + math::log(sum) * tau;
    const std::size_t first = g * kLanes;
    for (std::size_t l = 0; l < kLanes && first + l < tile.count; ++l) out[first + l] = static_cast<T>(v[l]);
    M = M_next;
  }
}

// The (soft) maximum of a tile of points of one item, written to out, a lane vector of points at a time
// through every row. Up to kKeptResiduals rows the soft sum takes the residuals the maximum kept (the very
// values it would form again, see soft_tile_kept), so each costs one division; past them it forms them
// again instead.
template <class T>
void halfspace_tile(const PointTile& tile, const T* a, const T* bb, const RowScale* norms, std::uint64_t m,
                    double tau, T* out, HalfspaceTileWork& work) {
  work.rows.resize(m);
  for (std::uint64_t i = 0; i < m; ++i) {
    for (std::uint64_t j = 0; j < tile.d; ++j)
      work.rows[i].a[j] = static_cast<double>(a[i * tile.d + j]) * norms[i].scale;
    const RowTerms t = row_terms(static_cast<double>(bb[i]) * norms[i].scale, norms[i].norm);
    work.rows[i].b = t.b;
    work.rows[i].norm = t.norm;
  }
  const bool soft = tau > 0.0;
  if (soft && m <= kKeptResiduals) {
    soft_tile_kept(tile, m, tau, out, work);
    return;
  }
  for (std::size_t g = 0; g * kLanes < tile.count; ++g) {
    PointLanes M = math::splat<PointLanes>(-std::numeric_limits<double>::infinity());
    for (std::uint64_t i = 0; i < m; ++i) {
      const PointLanes r = lane_residuals(tile, g, work.rows[i]);
      M = math::select((r > M) | (r != r), r, M);
    }
    const std::size_t first = g * kLanes;
    if (soft) {
      const PointLanes S = soft_shift(M);
      PointLanes sum = math::splat<PointLanes>(0.0);
      for (std::uint64_t i = 0; i < m; ++i) {
        const PointLanes r = lane_residuals(tile, g, work.rows[i]);
        const PointLanes z = (r - S) / tau;
        sum = sum + math::exp_tested(z);
      }
      const PointLanes v = S + math::log(sum) * tau;
      for (std::size_t l = 0; l < kLanes && first + l < tile.count; ++l) out[first + l] = static_cast<T>(v[l]);
    } else {
      for (std::size_t l = 0; l < kLanes && first + l < tile.count; ++l)
        out[first + l] = static_cast<T>(soft_max_value({M[l], 0, 1.0}, tau));
    }
  }
}

template <class T>
void halfspace_sd_forward(const HalfspaceViews<T>& v, const HalfspaceOperands& s, std::span<T> out) {
  const std::vector<RowScale> norms = block_norms(v.a, s.m, s.d);
  if (s.d > kMaxGradientDim) {
    parallel_for(s.batch * s.n, [&](std::size_t pos) {
      const std::uint64_t b = pos / s.n;
      const std::uint64_t p = pos % s.n;
      const double tau = item_scalar(v.tau, b);
      const PointMax pm = point_max(v, s, norms_of(norms, v.a, b, s.m), b, p, tau);
      out[pos] = static_cast<T>(soft_max_value(pm, tau));
    }, 256);
    return;
  }
  const std::uint64_t tiles = (s.n + kTile - 1) / kTile;
  parallel_for_ranges(s.batch * tiles, 16, [&](std::size_t begin, std::size_t end) {
    HalfspaceTileWork work;
    for (std::size_t pos = begin; pos < end; ++pos) {
      const std::uint64_t b = pos / tiles;
      const std::uint64_t first = (pos % tiles) * kTile;
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kTile, s.n - first));
      PointTile tile;
      load_tile(tile, v.x.item(b).data() + first * s.d, count, s.d);
      halfspace_tile(tile, v.a.item(b).data(), v.b.item(b).data(), norms_of(norms, v.a, b, s.m), s.m,
                     item_scalar(v.tau, b), out.data() + b * s.n + first, work);
    }
  });
}

// The weight of a row in the derivative of the (soft) maximum M of its point (first row K, soft sum S),
// given the row's soft term e = exp((r - M) / tau) where tau > 0: e / S; at tau <= 0, 1 for row K and 0
// for the others. NaN for a NaN maximum or tau, 0 for an infinite maximum (the distance stays infinite
// near the operands). A lane value holds one point a lane.
template <class V>
[[gnu::always_inline]] inline V row_weight(V M, V K, V S, V e, double i, double tau) {
  V w;
  if (tau > 0.0)
    w = e / S;
  else if (tau <= 0.0)
    w = math::select(K == i, math::splat<V>(1.0), math::splat<V>(0.0));
  else
    w = math::splat<V>(tau);
  const V at_inf = math::splat<V>(std::isnan(tau) ? tau : 0.0);
  return math::select(M != M, M, math::select(math::abs(M) == std::numeric_limits<double>::infinity(), at_inf, w));
}

struct HalfspaceGradients {
  std::vector<double> dx, da, db, dtau;  // dtau only where asked for
};

// The derivative of a point's soft maximum in tau, from its soft sum S = sum_i e_i, e_i = exp(z_i),
// z_i = (r_i - M) / tau, and ez = sum_i e_i z_i over the rows with e_i > 0: the entropy of the weights,
// ln S - ez / S, a sum of terms >= 0 (no cancellation whatever the scale of the residuals or tau).
// NaN for a NaN maximum, 0 for an infinite one (as every other gradient).
template <class V>
V soft_slope(V M, V sum, V ez) {
  const V slope = math::log(sum) - ez / sum;
  return math::select(M != M, M, math::select(math::abs(M) == std::numeric_limits<double>::infinity(),
                                              math::splat<V>(0.0), slope));
}
template <class V>
[[gnu::always_inline]] inline V slope_term(V e, V z) {
  return math::select(e > 0.0, e * z, math::splat<V>(0.0));
}

// A point's term in da_ij: (x_j - a_ij r / |a_i|) / |a_i| times gw = w_i c, with a_i and |a_i| at the row's
// scale (then times it); and in db_i: -w_i c / |a_i|. A row at +-inf (a zero row among them) adds 0.
template <class V, class T>
[[gnu::always_inline]] inline V da_term(T a, V x, V r, const RowScale& row, V gw) {
  const double aj = static_cast<double>(a) * row.scale;
  const V term = (((x - (r * aj) / row.norm) / row.norm) * row.scale) * gw;
  return math::select(math::abs(r) == std::numeric_limits<double>::infinity(), math::splat<V>(0.0), term);
}
template <class V>
[[gnu::always_inline]] inline V db_term(V r, V w, V c, const RowScale& row) {
  const V term = (((-w) * c) / row.norm) * row.scale;
  return math::select(math::abs(r) == std::numeric_limits<double>::infinity(), math::splat<V>(0.0), term);
}

// Kept entries and points as lane values: one point's (a number) or eight consecutive points' (PointLanes).
template <class V>
[[gnu::always_inline]] inline V kept_lanes(const double* p) {
  return math::load_lanes<V>(p, 0, math::lanes_of<V>);
}
template <class V>
[[gnu::always_inline]] inline void keep_lanes(double* p, V v) {
  math::store_lanes(p, 0, math::lanes_of<V>, v);
}
// coordinate or cotangent p[0], p[stride], ... of the points
template <class V, class T>
[[gnu::always_inline]] inline V point_lanes(const T* p, std::uint64_t stride) {
  return math::load_strided<V>(p, stride, math::lanes_of<V>);
}

// The steps of the gradient for one point (V a number) or eight consecutive points of one item
// (V = PointLanes), a lane each with its own point's steps. Kept entries: row i of a chunk's pair q at
// i * stride + q (a row's pairs side by side).
template <class V>
struct PointGroup {
  V xs[kMaxGradientDim];  // the points' coordinates
  V M, K, S;              // maximum, its first row, soft sum (1 unless tau > 0)
};

template <class V, class T>
[[gnu::always_inline]] inline void load_points(PointGroup<V>& pg, const T* x, std::uint64_t d) {
  for (std::uint64_t j = 0; j < d; ++j) pg.xs[j] = point_lanes<V>(x + j, d);
}

// The residual of row i (halfspace_residual's steps).
template <class V, class T>
[[gnu::always_inline]] inline V group_residual(const PointGroup<V>& pg, const T* a, const T* bb, const RowScale* nr,
                                               std::uint64_t i, std::uint64_t d) {
  const RowTerms t = row_terms(static_cast<double>(bb[i]) * nr[i].scale, nr[i].norm);
  V dot = math::splat<V>(0.0);
  for (std::uint64_t j = 0; j < d; ++j) dot = dot + pg.xs[j] * (static_cast<double>(a[i * d + j]) * nr[i].scale);
  return (dot - t.b) / t.norm;
}

// The residuals of rows [i0, i1) kept, entry i at res[(i - i0) * stride].
template <class V, class T>
[[gnu::always_inline]] inline void keep_residuals(const PointGroup<V>& pg, const T* a, const T* bb,
                                                  const RowScale* nr, std::uint64_t i0, std::uint64_t i1,
                                                  std::uint64_t d, double* res, std::uint64_t stride) {
  for (std::uint64_t i = i0; i < i1; ++i) keep_lanes(res + (i - i0) * stride, group_residual(pg, a, bb, nr, i, d));
}

// The maximum and its first row over the m kept residuals (point_max's steps).
template <class V>
[[gnu::always_inline]] inline void group_max(PointGroup<V>& pg, const double* res, std::uint64_t m,
                                             std::uint64_t stride) {
  pg.M = math::splat<V>(-std::numeric_limits<double>::infinity());
  pg.K = math::splat<V>(0.0);
  for (std::uint64_t i = 0; i < m; ++i) {
    const V r = kept_lanes<V>(res + i * stride);
    const auto take = takes_max(r, pg.M);
    pg.M = math::select(take, r, pg.M);
    pg.K = math::select(take, math::splat<V>(static_cast<double>(i)), pg.K);
  }
}

// The soft terms e_i = exp((r_i - shift) / tau) of `count` kept residuals kept in wts in their place,
// and their sum in row order; with Slope, ez takes sum_i e_i z_i (slope_term).
template <bool Slope, class V>
[[gnu::always_inline]] inline V soft_terms(const double* res, double* wts, std::uint64_t count, std::uint64_t stride,
                                           V shift, double tau, V& ez) {
  V sum = math::splat<V>(0.0);
  std::uint64_t i = 0;
  if constexpr (!math::is_scalar_v<V>) {
    for (; i + kSoftRows <= count; i += kSoftRows) {
      V z[kSoftRows], e[kSoftRows];
      for (std::size_t k = 0; k < kSoftRows; ++k) z[k] = (kept_lanes<V>(res + (i + k) * stride) - shift) / tau;
      soft_exps(z, e);
      for (std::size_t k = 0; k < kSoftRows; ++k) keep_lanes(wts + (i + k) * stride, e[k]), sum = sum + e[k];
      if constexpr (Slope)
        for (std::size_t k = 0; k < kSoftRows; ++k) ez = ez + slope_term(e[k], z[k]);
    }
  }
  for (; i < count; ++i) {
    const V z = (kept_lanes<V>(res + i * stride) - shift) / tau;
    const V e = math::exp(z);
    keep_lanes(wts + i * stride, e);
    sum = sum + e;
    if constexpr (Slope) ez = ez + slope_term(e, z);
  }
  return sum;
}

// The weights of rows [i0, i0 + count) in wts (their soft terms there where tau > 0): row_weight.
template <class V>
[[gnu::always_inline]] inline void weigh_rows(const PointGroup<V>& pg, double* wts, std::uint64_t i0,
                                              std::uint64_t count, std::uint64_t stride, double tau) {
  if (tau > 0.0 && math::lanes_within(pg.M, -std::numeric_limits<double>::max(), std::numeric_limits<double>::max())) {
    for (std::uint64_t i = 0; i < count; ++i) keep_lanes(wts + i * stride, kept_lanes<V>(wts + i * stride) / pg.S);
    return;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const V e = tau > 0.0 ? kept_lanes<V>(wts + i * stride) : math::splat<V>(0.0);
    keep_lanes(wts + i * stride, row_weight(pg.M, pg.K, pg.S, e, static_cast<double>(i0 + i), tau));
  }
}

// A point group's maximum, soft sum and the weights of all m rows, from their residuals kept; with
// Slope, the points' c dsd/dtau (soft_slope; 0 at tau <= 0, NaN for a NaN tau).
template <bool Slope, class V>
[[gnu::always_inline]] inline V weigh_all_rows(PointGroup<V>& pg, const double* res, double* wts, std::uint64_t m,
                                               std::uint64_t stride, double tau, V c) {
  group_max(pg, res, m, stride);
  V slope = math::splat<V>(std::isnan(tau) ? tau : 0.0), ez = math::splat<V>(0.0);
  pg.S = math::splat<V>(1.0);
  if (tau > 0.0) {
    pg.S = soft_terms<Slope>(res, wts, m, stride, soft_shift(pg.M), tau, ez);
    if constexpr (Slope) slope = soft_slope(pg.M, pg.S, ez) * c;
  }
  weigh_rows(pg, wts, 0, m, stride, tau);
  return slope;
}

// The points' dx terms over their m rows, in row order.
template <class V, class T>
[[gnu::always_inline]] inline void dx_rows(const double* res, const double* wts, const T* a, const RowScale* nr,
                                           std::uint64_t m, std::uint64_t d, std::uint64_t stride, V c, V* gx) {
  const double inf = std::numeric_limits<double>::infinity();
  for (std::uint64_t j = 0; j < d; ++j) gx[j] = math::splat<V>(0.0);
  for (std::uint64_t i = 0; i < m; ++i) {
    const V r = kept_lanes<V>(res + i * stride);
    const V gw = kept_lanes<V>(wts + i * stride) * c;
    const auto skip = math::abs(r) == inf;  // a row at +-inf (a zero row among them) has weight 0
    for (std::uint64_t j = 0; j < d; ++j)
      gx[j] = math::select(skip, gx[j], (gw * (static_cast<double>(a[i * d + j]) * nr[i].scale)) / nr[i].norm + gx[j]);
  }
}

// Points' residuals and row weights, kept for a chunk of (item, point) pairs in order: one residual and,
// soft, one exponential per row and point, read by all three gradients.
inline constexpr std::uint64_t kGradientTable = std::uint64_t{1} << 16;

// Slot sums (d + 1 a row, 1 KiB each) kept from chunk to chunk at once: the rows go in blocks of at most
// this many sums, all points passing through each block. With one block, the chunk's kept entries serve
// dx and the slots together; with more, the points' maxima and soft sums are kept and each block forms
// its rows' residuals and weights again.
inline constexpr std::uint64_t kGradientSlotSums = std::uint64_t{1} << 13;

// f.template operator()<V>(q) for the pairs [0, count) of a chunk from pair `first` (n points an item):
// an item's points eight at a time (V = PointLanes), then one at a time (V = double), over the pool.
template <class F>
void point_groups(std::uint64_t first, std::uint64_t count, std::uint64_t n, F&& f) {
  parallel_for_ranges(count, 64, [&](std::size_t qb, std::size_t qe) {
    for (std::uint64_t q = qb; q < qe;) {
      const std::uint64_t run = std::min<std::uint64_t>(qe - q, n - (first + q) % n);  // this item's points
      std::uint64_t k = 0;
      for (; k + kLanes <= run; k += kLanes) f.template operator()<PointLanes>(q + k);
      for (; k < run; ++k) f.template operator()<double>(q + k);
      q += run;
    }
  });
}

// da and db of rows [i0, i1) from a chunk's kept entries (row i's at (i - i0) * chunk), a row's slots a
// task: the chunk's pairs in order, an item's run at a time, eight points at a time once da's sums reach
// a multiple of eight (add_eight leaves the bits of adding them one by one; db's sums take them so where
// they are aligned too), a block's sums taken as its item ends.
template <class T>
void slot_sums(const HalfspaceViews<T>& v, const HalfspaceOperands& s, std::span<const T> cot,
               const std::vector<RowScale>& norms, std::uint64_t first, std::uint64_t count, std::uint64_t i0,
               std::uint64_t i1, const double* res, const double* wts, std::uint64_t chunk,
               PairwiseSum* a_sums, PairwiseSum* b_sums, HalfspaceGradients& g) {
  const std::uint64_t n = s.n, d = s.d, m = s.m;
  parallel_for(i1 - i0, [&](std::size_t k) {
    const std::uint64_t i = i0 + k;
    PairwiseSum* as = a_sums + k * d;
    PairwiseSum& bs = b_sums[k];
    const double* rk = res + k * chunk;
    const double* wk = wts + k * chunk;
    for (std::uint64_t q0 = 0; q0 < count;) {
      const std::uint64_t b = (first + q0) / n, p0 = (first + q0) % n;
      const std::uint64_t q1 = std::min(count, q0 + (n - p0));
      const T* ar = v.a.item(b).data() + i * d;
      const T* x = v.x.item(b).data() + p0 * d;  // the run's points from q0
      const T* c = cot.data() + first;
      const RowScale& row = norms_of(norms, v.a, b, m)[i];
      const auto one = [&](std::uint64_t q) {
        const double r = rk[q], w = wk[q], cq = static_cast<double>(c[q]);
        const double gw = w * cq;
        for (std::uint64_t j = 0; j < d; ++j) as[j].add(da_term(ar[j], static_cast<double>(x[(q - q0) * d + j]), r, row, gw));
        bs.add(db_term(r, w, cq, row));
      };
      std::uint64_t q = q0;
      for (const std::uint64_t lead = (8 - (d > 0 ? as[0] : bs).count() % 8) % 8; q < q1 && q < q0 + lead; ++q) one(q);
      const bool b_aligned = bs.count() % 8 == 0;
      for (; q + 8 <= q1; q += 8) {
        // (eight points a lane value, each lane its point's steps)
        static_assert(kLanes == 8);
        const PointLanes r = kept_lanes<PointLanes>(rk + q);
        const PointLanes w = kept_lanes<PointLanes>(wk + q);
        const PointLanes cq = point_lanes<PointLanes>(c + q, 1);
        const PointLanes gw = w * cq;
        double terms[kLanes];
        for (std::uint64_t j = 0; j < d; ++j) {
          keep_lanes(terms, da_term(ar[j], point_lanes<PointLanes>(x + (q - q0) * d + j, d), r, row, gw));
          as[j].add_eight(terms);
        }
        keep_lanes(terms, db_term(r, w, cq, row));
        if (b_aligned) {
          bs.add_eight(terms);
        } else {
          for (std::uint64_t l = 0; l < kLanes; ++l) bs.add(terms[l]);
        }
      }
      for (; q < q1; ++q) one(q);
      if (p0 + (q1 - q0) == n) {  // the item ends: a block of its own is complete
        if (v.a.count != 1) {
          for (std::uint64_t j = 0; j < d; ++j) g.da[(b * m + i) * d + j] = as[j].total(), as[j].clear();
        }
        if (v.b.count != 1) g.db[b * m + i] = bs.total(), bs.clear();
      }
      q0 = q1;
    }
  });
}

// The slot sums of rows [i0, i1) shared by every item (an operand of one block), taken after the last
// point; every sum cleared for the next rows.
inline void take_shared_sums(std::uint64_t i0, std::uint64_t i1, std::uint64_t d, bool a_shared, bool b_shared,
                             PairwiseSum* a_sums, PairwiseSum* b_sums, HalfspaceGradients& g) {
  for (std::uint64_t k = 0; k < i1 - i0; ++k) {
    for (std::uint64_t j = 0; j < d; ++j) {
      if (a_shared) g.da[(i0 + k) * d + j] = a_sums[k * d + j].total();
      a_sums[k * d + j].clear();
    }
    if (b_shared) g.db[i0 + k] = b_sums[k].total();
    b_sums[k].clear();
  }
}

// Each point's maximum, soft sum and weights take point_max's and row_weight's steps in row order; dx
// sums a point's rows in row order and its items in item order; each slot of da and db takes its
// contributions in (item, point) order, its pairwise sum carried across chunks (and, for an operand
// shared by every item, across items); with Slope, each block of tau takes c dsd/dtau of its items'
// points in (item, point) order. Eight points of an item run as a lane value, each lane with its own
// point's steps.
template <bool Slope, class T>
class GradientPasses {
 public:
  GradientPasses(const HalfspaceViews<T>& v, const HalfspaceOperands& s, std::span<const T> cot)
      : v_(v), s_(s), cot_(cot), norms_(block_norms(v.a, s.m, s.d)), total_(size_product(s.batch, s.n)),
        block_(std::max<std::uint64_t>(1, kGradientSlotSums / (s.d + 1))) {
    g_.dx.assign(v.x.elements.size(), 0.0);
    g_.da.assign(size_product(size_product(v.a.count, s.m), s.d), 0.0);
    g_.db.assign(size_product(v.b.count, s.m), 0.0);
    if constexpr (Slope) g_.dtau.assign(v.tau.elements.size(), 0.0);
    const std::uint64_t rows = std::min(s.m, block_);
    a_sums_.resize(size_product(rows, s.d));
    b_sums_.resize(rows);
  }

  HalfspaceGradients run() {
    if (total_ == 0) return std::move(g_);
    const bool one_block = s_.m <= block_;
    every_row_pass(one_block);
    if (one_block) {
      take_shared_sums(0, s_.m, s_.d, v_.a.count == 1, v_.b.count == 1, a_sums_.data(), b_sums_.data(), g_);
    } else {
      for (std::uint64_t i0 = 0; i0 < s_.m; i0 += block_) block_pass(i0, std::min(s_.m, i0 + block_));
    }
    return std::move(g_);
  }

 private:
  std::uint64_t chunk_for(std::uint64_t rows) const {
    return std::min(total_, std::max<std::uint64_t>(kLanes, kGradientTable / std::max<std::uint64_t>(rows, 1)));
  }

  // dx, tau and, with one block, the slots: every row of a chunk's points kept. With more blocks, the
  // points' maxima and soft sums are kept for block_pass.
  void every_row_pass(bool one_block) {
    const std::uint64_t n = s_.n, d = s_.d, m = s_.m;
    const std::uint64_t chunk = chunk_for(m);
    std::vector<double> res(size_product(chunk, m)), wts(size_product(chunk, m));
    // dx of a point shared by the items goes through gxs, added in item order after each chunk.
    const bool shared_x = v_.x.count != s_.batch;
    std::vector<double> gxs(shared_x ? size_product(chunk, d) : 0);
    std::vector<double> slopes(Slope ? chunk : 0);
    std::vector<PairwiseSum> tau_sums(Slope ? v_.tau.count : 0);
    if (!one_block) maxima_.assign(3 * total_, 0.0);
    for (std::uint64_t first = 0; first < total_; first += chunk) {
      const std::uint64_t count = std::min(chunk, total_ - first);
      point_groups(first, count, n, [&]<class V>(std::uint64_t q) {
        const std::uint64_t pos = first + q, b = pos / n;
        const T* a = v_.a.item(b).data();
        const RowScale* nr = norms_of(norms_, v_.a, b, m);
        const V c = point_lanes<V>(cot_.data() + pos, 1);
        PointGroup<V> pg;
        load_points(pg, v_.x.item(b).data() + (pos % n) * d, d);
        keep_residuals(pg, a, v_.b.item(b).data(), nr, 0, m, d, res.data() + q, chunk);
        const V slope = weigh_all_rows<Slope>(pg, res.data() + q, wts.data() + q, m, chunk, item_scalar(v_.tau, b), c);
        V gx[kMaxGradientDim];
        dx_rows(res.data() + q, wts.data() + q, a, nr, m, d, chunk, c, gx);
        double* into = shared_x ? gxs.data() + q * d : g_.dx.data() + pos * d;  // (dx starts at 0)
        for (std::uint64_t j = 0; j < d; ++j) math::store_strided(into + j, d, math::lanes_of<V>, gx[j]);
        if constexpr (Slope) keep_lanes(slopes.data() + q, slope);
        if (!one_block) {
          keep_lanes(maxima_.data() + pos, pg.M);
          keep_lanes(maxima_.data() + total_ + pos, pg.K);
          keep_lanes(maxima_.data() + 2 * total_ + pos, pg.S);
        }
      });
      if (shared_x) {
        for (std::uint64_t q = 0; q < count; ++q) {
          double* dxp = g_.dx.data() + ((first + q) % n) * d;
          for (std::uint64_t j = 0; j < d; ++j) dxp[j] += gxs[q * d + j];
        }
      }
      if constexpr (Slope)
        for (std::uint64_t q = 0; q < count; ++q) tau_sums[v_.tau.count == 1 ? 0 : (first + q) / n].add(slopes[q]);
      if (one_block)
        slot_sums(v_, s_, cot_, norms_, first, count, 0, m, res.data(), wts.data(), chunk, a_sums_.data(),
                  b_sums_.data(), g_);
    }
    for (std::size_t k = 0; k < tau_sums.size(); ++k) g_.dtau[k] = tau_sums[k].total();
  }

  // The slots of rows [i0, i1): their residuals and weights formed again from the kept maxima and soft
  // sums, all points in order.
  void block_pass(std::uint64_t i0, std::uint64_t i1) {
    const std::uint64_t n = s_.n, d = s_.d, m = s_.m, rows = i1 - i0;
    const std::uint64_t chunk = chunk_for(rows);
    std::vector<double> res(size_product(chunk, rows)), wts(size_product(chunk, rows));
    for (std::uint64_t first = 0; first < total_; first += chunk) {
      const std::uint64_t count = std::min(chunk, total_ - first);
      point_groups(first, count, n, [&]<class V>(std::uint64_t q) {
        const std::uint64_t pos = first + q, b = pos / n;
        const double tau = item_scalar(v_.tau, b);
        PointGroup<V> pg;
        load_points(pg, v_.x.item(b).data() + (pos % n) * d, d);
        keep_residuals(pg, v_.a.item(b).data(), v_.b.item(b).data(), norms_of(norms_, v_.a, b, m), i0, i1, d,
                       res.data() + q, chunk);
        pg.M = kept_lanes<V>(maxima_.data() + pos);
        pg.K = kept_lanes<V>(maxima_.data() + total_ + pos);
        pg.S = kept_lanes<V>(maxima_.data() + 2 * total_ + pos);
        if (tau > 0.0) {
          V ez = math::splat<V>(0.0);
          soft_terms<false>(res.data() + q, wts.data() + q, rows, chunk, soft_shift(pg.M), tau, ez);
        }
        weigh_rows(pg, wts.data() + q, i0, rows, chunk, tau);
      });
      slot_sums(v_, s_, cot_, norms_, first, count, i0, i1, res.data(), wts.data(), chunk, a_sums_.data(),
                b_sums_.data(), g_);
    }
    take_shared_sums(i0, i1, d, v_.a.count == 1, v_.b.count == 1, a_sums_.data(), b_sums_.data(), g_);
  }

  const HalfspaceViews<T>& v_;
  const HalfspaceOperands& s_;
  std::span<const T> cot_;
  const std::vector<RowScale> norms_;
  const std::uint64_t total_, block_;
  HalfspaceGradients g_;
  std::vector<PairwiseSum> a_sums_, b_sums_;
  std::vector<double> maxima_;  // with several blocks: M, K and S of every pair, one after the other
};

// The cotangents of x, a and b, and where asked for, of tau.
template <class T>
HalfspaceGradients halfspace_sd_gradients(const HalfspaceViews<T>& v, const HalfspaceOperands& s,
                                          std::span<const T> cot, bool with_tau) {
  if (with_tau) return GradientPasses<true, T>(v, s, cot).run();
  return GradientPasses<false, T>(v, s, cot).run();
}

}  // namespace corvane::halfspaces
