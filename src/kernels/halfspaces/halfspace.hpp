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
    if (r > M || (std::isnan(r) && !std::isnan(M))) {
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

// The weight of row i in the derivative of the (soft) maximum: NaN for a NaN maximum, 0 for an infinite
// one (the distance stays infinite near the operands; a NaN tau still gives NaN).
inline double row_weight(const PointMax& pm, double r, std::uint64_t i, double tau) {
  if (std::isnan(pm.max)) return pm.max;
  if (std::isinf(pm.max)) return std::isnan(tau) ? tau : 0.0;
  if (tau <= 0.0) return i == pm.row ? 1.0 : 0.0;
  return math::exp((r - pm.max) / tau) / pm.sum;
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

// The gradients where many rows make the kept slot sums too large (below): each of dx, da and db forms
// the residuals and weights again from the points' maxima.
template <bool Slope, class T>
HalfspaceGradients halfspace_sd_gradients_again(const HalfspaceViews<T>& v, const HalfspaceOperands& s,
                                                std::span<const T> cot, const std::vector<RowScale>& norms) {
  const std::uint64_t n = s.n, d = s.d, m = s.m;
  std::vector<PointMax> maxima(size_product(s.batch, n));
  parallel_for(maxima.size(), [&](std::size_t pos) {
    const std::uint64_t b = pos / n;
    maxima[pos] = point_max(v, s, norms_of(norms, v.a, b, m), b, pos % n, item_scalar(v.tau, b));
  }, 256);

  // Calls `row(i, r, g)` for every row of point p of item b, with its residual and g = w_i * c.
  auto for_rows = [&](std::uint64_t b, std::uint64_t p, auto&& row) {
    const T* xp = v.x.item(b).data() + p * d;
    const T* a = v.a.item(b).data();
    const T* bb = v.b.item(b).data();
    const RowScale* nr = norms_of(norms, v.a, b, m);
    const double tau = item_scalar(v.tau, b);
    const PointMax& pm = maxima[b * n + p];
    const double c = static_cast<double>(cot[b * n + p]);
    for (std::uint64_t i = 0; i < m; ++i) {
      const double r = halfspace_residual(a + i * d, xp, static_cast<double>(bb[i]), nr[i], d);
      const double w = row_weight(pm, r, i, tau);
      row(i, r, w, c, a + i * d, xp, nr[i]);
    }
  };

  HalfspaceGradients g;
  // dx: each point's gradient over its rows, then the items that share the point in item order.
  g.dx.assign(v.x.elements.size(), 0.0);
  if (s.batch > 0) {
    parallel_for(v.x.count * n, [&](std::size_t pos) {
      const std::uint64_t blk = pos / n, p = pos % n;
      const auto items = items_of_block(v.x.count, s.batch, blk);
      double* dxp = g.dx.data() + pos * d;
      for (std::uint64_t b = items.begin; b < items.end; ++b) {
        double gx[kMaxGradientDim] = {};
        for_rows(b, p, [&](std::uint64_t, double r, double w, double c, const T* ar, const T*, const RowScale& row) {
          if (std::isinf(r)) return;  // a row at +-inf (a zero row among them) has weight 0
          const double gw = w * c;
          for (std::uint64_t j = 0; j < d; ++j)
            gx[j] = (gw * (static_cast<double>(ar[j]) * row.scale)) / row.norm + gx[j];
        });
        for (std::uint64_t j = 0; j < d; ++j) dxp[j] += gx[j];
      }
    });
  }
  // da: slot (row i, coordinate j) takes its contributions in (item, point) order.
  g.da = streamed_slots(v.a.count, s.batch, m, d, [&](std::uint64_t b, std::uint64_t i, PairwiseSum* sums) {
    const T* ar = v.a.item(b).data() + i * d;
    const RowScale& row = norms_of(norms, v.a, b, m)[i];
    const double bi = static_cast<double>(v.b.item(b)[i]);
    const double tau = item_scalar(v.tau, b);
    for (std::uint64_t p = 0; p < n; ++p) {
      const T* xp = v.x.item(b).data() + p * d;
      const double r = halfspace_residual(ar, xp, bi, row, d);
      const double gw = row_weight(maxima[b * n + p], r, i, tau) * static_cast<double>(cot[b * n + p]);
      for (std::uint64_t j = 0; j < d; ++j) sums[j].add(da_term(ar[j], static_cast<double>(xp[j]), r, row, gw));
    }
  });
  g.db = streamed_slots(v.b.count, s.batch, m, 1, [&](std::uint64_t b, std::uint64_t i, PairwiseSum* sums) {
    const T* ar = v.a.item(b).data() + i * d;
    const RowScale& row = norms_of(norms, v.a, b, m)[i];
    const double bi = static_cast<double>(v.b.item(b)[i]);
    const double tau = item_scalar(v.tau, b);
    for (std::uint64_t p = 0; p < n; ++p) {
      const T* xp = v.x.item(b).data() + p * d;
      const double r = halfspace_residual(ar, xp, bi, row, d);
      const double w = row_weight(maxima[b * n + p], r, i, tau);
      sums[0].add(db_term(r, w, static_cast<double>(cot[b * n + p]), row));
    }
  });
  if constexpr (Slope) {
    // each point's c dsd/dtau from the soft sum's own terms, then tau's blocks in (item, point) order
    std::vector<double> slopes(maxima.size(), 0.0);
    parallel_for(maxima.size(), [&](std::size_t pos) {
      const std::uint64_t b = pos / n;
      const double tau = item_scalar(v.tau, b);
      double slope = std::isnan(tau) ? tau : 0.0;
      if (tau > 0.0) {
        const PointMax& pm = maxima[pos];
        const double shift = soft_shift(pm.max);
        double ez = 0.0;
        for_rows(b, pos % n, [&](std::uint64_t, double r, double, double, const T*, const T*, const RowScale&) {
          const double z = (r - shift) / tau;
          ez = ez + slope_term(math::exp(z), z);
        });
        slope = soft_slope(pm.max, pm.sum, ez);
      }
      slopes[pos] = slope * static_cast<double>(cot[pos]);
    }, 256);
    std::vector<PairwiseSum> sums(v.tau.count);
    for (std::size_t pos = 0; pos < slopes.size(); ++pos) sums[v.tau.count == 1 ? 0 : pos / n].add(slopes[pos]);
    g.dtau.assign(v.tau.elements.size(), 0.0);
    for (std::size_t k = 0; k < sums.size(); ++k) g.dtau[k] = sums[k].total();
  }
  return g;
}

// A lane value of kept entries: one point's (a number) or eight consecutive points' (PointLanes).
template <class V>
V kept_lanes(const double* p) {
  if constexpr (math::is_scalar_v<V>)
    return *p;
  else
    return math::load_lanes<V>(p, 0, kLanes);
}
// (one copy: a lane value's registers hold its lanes in order, where store_lanes of a group may go out
// of line)
template <class V>
[[gnu::always_inline]] inline void keep_lanes(double* p, V v) {
  static_assert(sizeof(V) == (math::is_scalar_v<V> ? 1 : kLanes) * sizeof(double));
  std::memcpy(p, &v, sizeof v);
}
// p[0], p[stride], ... p[7 stride] widened, as one lane value (or *p as a number): gathered into f64
// first, so that a group is loaded register by register, never lane by lane.
template <class V, class T>
V point_lanes(const T* p, std::uint64_t stride) {
  if constexpr (math::is_scalar_v<V>)
    return static_cast<double>(*p);
  else {
    double t[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) t[l] = static_cast<double>(p[l * stride]);
    return math::load_lanes<V>(t, 0, kLanes);
  }
}
// p[l stride] = v's lane l, or (Add) p[l stride] + it.
template <bool Add, class V>
void put_points(double* p, std::uint64_t stride, V v) {
  constexpr std::size_t L = math::is_scalar_v<V> ? 1 : kLanes;
  for (std::size_t l = 0; l < L; ++l) {
    double x;
    if constexpr (math::is_scalar_v<V>)
      x = v;
    else
      x = v[l];
    p[l * stride] = Add ? p[l * stride] + x : x;
  }
}

// The rows of one point (V a number) or eight consecutive points of one item (V = PointLanes), x at the
// first point: the residuals r_i and weights w_i kept (entry i at res[i * stride], wts[i * stride]),
// and the points' dx terms in gx. Each lane takes point_max's and row_weight's steps for its point, in row
// order (a finite maximum's weight exp((r_i - M) / tau) / S is the soft sum's own term over the sum).
// With Slope, `slope` takes the points' tau terms c dsd/dtau (soft_slope; 0 at tau <= 0).
template <bool Slope, class V, class T>
[[gnu::always_inline]] inline void gradient_rows(const T* x, const T* a, const T* bb, const RowScale* nr,
                                                 std::uint64_t m, std::uint64_t d, double tau, V c,
                                                 double* res, double* wts, std::uint64_t stride, V* gx,
                                                 V* slope) {
  const double inf = std::numeric_limits<double>::infinity();
  V xs[kMaxGradientDim];
  for (std::uint64_t j = 0; j < d; ++j) xs[j] = point_lanes<V>(x + j, d);
  V M = math::splat<V>(-inf), K = math::splat<V>(0.0);
  for (std::uint64_t i = 0; i < m; ++i) {
    const RowTerms t = row_terms(static_cast<double>(bb[i]) * nr[i].scale, nr[i].norm);
    V dot = math::splat<V>(0.0);
    for (std::uint64_t j = 0; j < d; ++j) dot = dot + xs[j] * (static_cast<double>(a[i * d + j]) * nr[i].scale);
    const V r = (dot - t.b) / t.norm;
    keep_lanes(res + i * stride, r);
    const auto take = (r > M) | ((r != r) & (M == M));
    M = math::select(take, r, M);
    K = math::select(take, math::splat<V>(static_cast<double>(i)), K);
  }
  // row_weight's own steps for the lanes (points) where `own` holds, from the kept residuals
  const auto own_weights = [&](V sum, auto&& own) {
    constexpr std::size_t L = math::is_scalar_v<V> ? 1 : kLanes;
    for (std::size_t l = 0; l < L; ++l) {
      PointMax pm;
      if constexpr (math::is_scalar_v<V>)
        pm = {M, static_cast<std::uint64_t>(K), sum};
      else
        pm = {M[l], static_cast<std::uint64_t>(K[l]), sum[l]};
      if (!own(pm.max)) continue;
      for (std::uint64_t i = 0; i < m; ++i) wts[i * stride + l] = row_weight(pm, res[i * stride + l], i, tau);
    }
  };
  if constexpr (Slope) *slope = math::splat<V>(std::isnan(tau) ? tau : 0.0);
  if (tau > 0.0) {
    const V shift = soft_shift(M);
    V sum = math::splat<V>(0.0), ez = math::splat<V>(0.0);
    std::uint64_t i = 0;
    if constexpr (!math::is_scalar_v<V>) {
      for (; i + kSoftRows <= m; i += kSoftRows) {
        V z[kSoftRows], e[kSoftRows];
        for (std::size_t k = 0; k < kSoftRows; ++k) z[k] = (kept_lanes<V>(res + (i + k) * stride) - shift) / tau;
        soft_exps(z, e);
        for (std::size_t k = 0; k < kSoftRows; ++k) keep_lanes(wts + (i + k) * stride, e[k]), sum = sum + e[k];
        if constexpr (Slope)
          for (std::size_t k = 0; k < kSoftRows; ++k) ez = ez + slope_term(e[k], z[k]);
      }
    }
    for (; i < m; ++i) {
      const V z = (kept_lanes<V>(res + i * stride) - shift) / tau;
      const V e = math::exp(z);
      keep_lanes(wts + i * stride, e);
      sum = sum + e;
      if constexpr (Slope) ez = ez + slope_term(e, z);
    }
    if constexpr (Slope) *slope = soft_slope(M, sum, ez) * c;
    for (std::uint64_t i = 0; i < m; ++i) keep_lanes(wts + i * stride, kept_lanes<V>(wts + i * stride) / sum);
    // (a NaN or infinite maximum: its point's weights are NaN or 0)
    if (!math::lanes_within(M, -std::numeric_limits<double>::max(), std::numeric_limits<double>::max())) [[unlikely]]
      own_weights(sum, [](double max) { return !std::isfinite(max); });
  } else if (tau <= 0.0) {
    // row_weight at tau <= 0: 1 for the maximum's first row, NaN for a NaN maximum, 0 for an infinite one
    for (std::uint64_t i = 0; i < m; ++i) {
      const V one = math::select(K == static_cast<double>(i), math::splat<V>(1.0), math::splat<V>(0.0));
      keep_lanes(wts + i * stride, math::select(M != M, M, math::select(math::abs(M) == inf, math::splat<V>(0.0), one)));
    }
  } else {
    own_weights(math::splat<V>(1.0), [](double) { return true; });  // a NaN tau
  }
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
// soft, one exponential per row and point, read by all three gradients, where each formed them again
// (five residuals and four exponentials a row and point).
inline constexpr std::uint64_t kGradientTable = std::uint64_t{1} << 16;

// Up to this many slot sums (m (d + 1), 1 KiB each) the table's path runs, every row's sums kept from
// chunk to chunk; beyond, halfspace_sd_gradients_again.
inline constexpr std::uint64_t kGradientSlotSums = std::uint64_t{1} << 13;

// The same bits as halfspace_sd_gradients_again: each point's maximum, soft sum and weights take point_max's
// and row_weight's steps in row order; dx sums a point's rows in row order and its items in item order;
// each slot of da and db takes its contributions in (item, point) order, its pairwise sum carried across
// chunks (and, for an operand shared by every item, across items). Eight points of an item run as a lane
// value, each lane with its own point's steps.
// With Slope also dtau: each block of tau takes c dsd/dtau of its items' points in (item, point) order.
template <bool Slope, class T>
HalfspaceGradients halfspace_sd_gradients(const HalfspaceViews<T>& v, const HalfspaceOperands& s,
                                          std::span<const T> cot) {
  const std::uint64_t n = s.n, d = s.d, m = s.m;
  const std::vector<RowScale> norms = block_norms(v.a, m, d);
  if (size_product(m, d + 1) > kGradientSlotSums) return halfspace_sd_gradients_again<Slope>(v, s, cot, norms);
  HalfspaceGradients g;
  g.dx.assign(v.x.elements.size(), 0.0);
  g.da.assign(size_product(size_product(v.a.count, m), d), 0.0);
  g.db.assign(size_product(v.b.count, m), 0.0);
  if constexpr (Slope) g.dtau.assign(v.tau.elements.size(), 0.0);
  const std::uint64_t total = size_product(s.batch, n);
  if (total == 0) return g;
  // (entry (row i, point q) of a chunk at i * chunk + q: a row's points side by side)
  const std::uint64_t chunk = std::min(total, std::max<std::uint64_t>(kLanes, kGradientTable / std::max<std::uint64_t>(m, 1)));
  std::vector<double> res(size_product(chunk, m)), wts(size_product(chunk, m));
  // dx of a point shared by the items goes through gxs, added in item order after each chunk.
  const bool shared_x = v.x.count != s.batch;
  std::vector<double> gxs(shared_x ? size_product(chunk, d) : 0);
  std::vector<PairwiseSum> a_sums(size_product(m, d)), b_sums(m);
  std::vector<double> slopes(Slope ? chunk : 0);
  std::vector<PairwiseSum> tau_sums(Slope ? v.tau.count : 0);
  for (std::uint64_t first = 0; first < total; first += chunk) {
    const std::uint64_t count = std::min(chunk, total - first);
    // The kept entries and dx, points [q, q + L) of one item at a time (L = 1 or 8).
    const auto points = [&]<class V>(std::uint64_t q) {
      const std::uint64_t pos = first + q, b = pos / n, p = pos % n;
      const double tau = item_scalar(v.tau, b);
      V gx[kMaxGradientDim], slope;
      gradient_rows<Slope, V>(v.x.item(b).data() + p * d, v.a.item(b).data(), v.b.item(b).data(),
                              norms_of(norms, v.a, b, m), m, d, tau, point_lanes<V>(cot.data() + pos, 1),
                              res.data() + q, wts.data() + q, chunk, gx, &slope);
      if constexpr (Slope) keep_lanes(slopes.data() + q, slope);
      if (shared_x) {
        for (std::uint64_t j = 0; j < d; ++j) put_points<false>(gxs.data() + q * d + j, d, gx[j]);
      } else {
        for (std::uint64_t j = 0; j < d; ++j) put_points<true>(g.dx.data() + pos * d + j, d, gx[j]);
      }
    };
    parallel_for_ranges(count, 64, [&](std::size_t qb, std::size_t qe) {
      for (std::uint64_t q = qb; q < qe;) {
        const std::uint64_t run = std::min<std::uint64_t>(qe - q, n - (first + q) % n);  // this item's points
        std::uint64_t k = 0;
        for (; k + kLanes <= run; k += kLanes) points.template operator()<PointLanes>(q + k);
        for (; k < run; ++k) points.template operator()<double>(q + k);
        q += run;
      }
    });
    if (shared_x) {
      for (std::uint64_t q = 0; q < count; ++q) {
        double* dxp = g.dx.data() + ((first + q) % n) * d;
        for (std::uint64_t j = 0; j < d; ++j) dxp[j] += gxs[q * d + j];
      }
    }
    if constexpr (Slope)
      for (std::uint64_t q = 0; q < count; ++q) tau_sums[v.tau.count == 1 ? 0 : (first + q) / n].add(slopes[q]);
    // da and db, a row's slots a task: the chunk's pairs in order, an item's run at a time, eight points
    // at a time once da's sums reach a multiple of eight (add_eight leaves the bits of adding them one by
    // one; db's sums take them so where they are aligned too), a block's sums taken as its item ends.
    parallel_for(m, [&](std::size_t i) {
      PairwiseSum* as = a_sums.data() + i * d;
      PairwiseSum& bs = b_sums[i];
      for (std::uint64_t q0 = 0; q0 < count;) {
        const std::uint64_t b = (first + q0) / n, p0 = (first + q0) % n;
        const std::uint64_t q1 = std::min(count, q0 + (n - p0));
        const T* ar = v.a.item(b).data() + i * d;
        const T* x = v.x.item(b).data() + p0 * d;  // the run's points from q0
        const T* c = cot.data() + first;
        const RowScale& row = norms_of(norms, v.a, b, m)[i];
        const auto one = [&](std::uint64_t q) {
          const double r = res[i * chunk + q], w = wts[i * chunk + q], cq = static_cast<double>(c[q]);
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
          const PointLanes r = kept_lanes<PointLanes>(res.data() + i * chunk + q);
          const PointLanes w = kept_lanes<PointLanes>(wts.data() + i * chunk + q);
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
            for (std::uint64_t k = 0; k < kLanes; ++k) bs.add(terms[k]);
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
  if (v.a.count == 1)
    for (std::uint64_t k = 0; k < m * d; ++k) g.da[k] = a_sums[k].total();
  if (v.b.count == 1)
    for (std::uint64_t i = 0; i < m; ++i) g.db[i] = b_sums[i].total();
  for (std::size_t k = 0; k < tau_sums.size(); ++k) g.dtau[k] = tau_sums[k].total();
  return g;
}

// The cotangents of x, a and b, and where asked for, of tau.
template <class T>
HalfspaceGradients halfspace_sd_gradients(const HalfspaceViews<T>& v, const HalfspaceOperands& s,
                                          std::span<const T> cot, bool with_tau) {
  if (with_tau) return halfspace_sd_gradients<true>(v, s, cot);
  return halfspace_sd_gradients<false>(v, s, cot);
}

}  // namespace corvane::halfspaces
