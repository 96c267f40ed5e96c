#pragma once
// Point-to-point kernels: the pairwise distance matrix, row reductions of it, the soft and the hard
// closest reference point. Coordinates are (x, y) pairs; f32 operands are widened and computed in f64,
// each result narrowed once on store.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "kernels/batch.hpp"
#include "kernels/geometry/bvh.hpp"
#include "kernels/geometry/cache.hpp"
#include "kernels/geometry/gather.hpp"
#include "math/elementary.hpp"
#include "math/hypot.hpp"
#include "math/reduce.hpp"

namespace corvane::geometry {

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The item of a per-batch-item parameter operand: one value per item or one shared value.
template <class T>
double item_param(std::span<const T> params, std::uint64_t b) {
  return static_cast<double>(params[params.size() == 1 ? 0 : b]);
}

// ---------------------------------------------------------------------------------------------------
// Pairwise distances

template <class T>
void pairwise_rows(std::span<const T> a, std::span<const T> p, std::span<T> out) {
  const std::size_t na = a.size() / 2;
  const std::size_t np = p.size() / 2;
  parallel_for(na, [&](std::size_t i) {
    const double ax = a[2 * i];
    const double ay = a[2 * i + 1];
    hypot_row(ax, ay, p.data(), np, out.data() + i * np);
  });
}

// ---------------------------------------------------------------------------------------------------
// Gradients of sums of weighted point-to-point distances
//
// Every pair (b, i, j) contributes g = (dx, dy) * (coef(b, i, j, d) / D), D = d or +inf when d == 0,
// to point i of A and -g to point j of Q. Point i's contributions are added in order of j and its
// per-item sums in order of b; point j of Q sums its contributions pairwise in (b, i) order. Both sums
// are formed one output position per task (rows, then columns), which gives the same bits as
// scattering every pair into a slot list in (b, i, j) order and summing each slot pairwise.

template <class T, class Coef>
void point_pair_gradients(const BatchView<T>& a, const BatchView<T>& q, std::uint64_t batch,
                          Coef&& coef, std::span<double> grad_a, std::span<double> grad_q) {
  if (batch == 0) return;
  const std::size_t na = a.inner / 2;
  const std::size_t nq = q.inner / 2;
  auto pair_step = [&](std::uint64_t b, std::size_t i, std::size_t j, double ax, double ay,
                       double qx, double qy, double& gx, double& gy) {
    const double dx = ax - qx;
    const double dy = ay - qy;
    const double d = planar_hypot(dx, dy);
    const double divisor = d == 0.0 ? kInfinity : d;
    const double f = coef(b, i, j, d) / divisor;
    gx = dx * f;
    gy = dy * f;
  };

  gather_running(a.count, na, batch, grad_a, [&](std::uint64_t b, std::size_t i) {
    const auto ai = a.item(b);
    const auto qi = q.item(b);
    const double ax = ai[2 * i];
    const double ay = ai[2 * i + 1];
    double sx = 0.0;
    double sy = 0.0;
    for (std::size_t j = 0; j < nq; ++j) {
      double gx, gy;
      pair_step(b, i, j, ax, ay, qi[2 * j], qi[2 * j + 1], gx, gy);
      sx = sx + gx;
      sy = sy + gy;
    }
    return std::pair{sx, sy};
  });
  gather_pairwise<2>(q.count, nq, batch, grad_q, [&](std::uint64_t b, std::size_t j, PairwiseSum* sum) {
    const auto ai = a.item(b);
    const auto qi = q.item(b);
    const double qx = qi[2 * j];
    const double qy = qi[2 * j + 1];
    for (std::size_t i = 0; i < na; ++i) {
      double gx, gy;
      pair_step(b, i, j, ai[2 * i], ai[2 * i + 1], qx, qy, gx, gy);
      sum[0].add(-gx);
      sum[1].add(-gy);
    }
  });
}

// ---------------------------------------------------------------------------------------------------
// Row reductions

enum class RowReduceKind : std::int64_t { kMax = 0, kSoftMax = 1, kMean = 2, kCount = 3, kSoftCount = 4 };

// Width of the soft count's logistic step; never below 1e-9 (also for a NaN radius).
inline double soft_count_width(double r) {
  const double w = r / 20.0;
  return w > 1e-9 ? w : 1e-9;
}

template <class T>
double row_reduce_value(std::span<const T> q, double ax, double ay, RowReduceKind kind, double p) {
  const std::size_t m = q.size() / 2;
  auto dist = [&](std::size_t j) {
    return planar_hypot(ax - static_cast<double>(q[2 * j]), ay - static_cast<double>(q[2 * j + 1]));
  };
  switch (kind) {
    case RowReduceKind::kMax:
    case RowReduceKind::kSoftMax: {
      double big = -kInfinity;
      for (std::size_t j = 0; j < m; ++j) {
        const double d = dist(j);
        if (d > big) big = d;
      }
      if (kind == RowReduceKind::kMax || p <= 0.0) return big;
      double s = 0.0;
      for (std::size_t j = 0; j < m; ++j) s = s + math::exp((dist(j) - big) / p);
      return big + p * math::log(s);
    }
    case RowReduceKind::kMean: {
      double s = 0.0;
      for (std::size_t j = 0; j < m; ++j) s = s + dist(j);
      return s / static_cast<double>(m);
    }
    case RowReduceKind::kCount: {
      std::uint64_t count = 0;
      for (std::size_t j = 0; j < m; ++j) count += p >= dist(j) ? 1 : 0;
      return static_cast<double>(count);
    }
    case RowReduceKind::kSoftCount: {
      const double w = soft_count_width(p);
      double s = 0.0;
      for (std::size_t j = 0; j < m; ++j) s = s + 1.0 / (math::exp((dist(j) - p) / w) + 1.0);
      return s;
    }
  }
  return 0.0;
}

template <class T>
void row_reduce_queries(std::span<const T> a, std::span<const T> q, RowReduceKind kind, double p,
                        std::span<T> out) {
  parallel_for(a.size() / 2, [&](std::size_t i) {
    out[i] = static_cast<T>(row_reduce_value(q, a[2 * i], a[2 * i + 1], kind, p));
  });
}

// What the gradient of one row needs from all of its distances: the extreme distance, its first
// index, and the normaliser of the soft weights.
struct RowStats {
  double extreme;
  std::uint64_t arg;
  double norm;
};

// Largest distance (first index on ties, NaN skipped) for the row reductions, smallest for the soft
// minimum; then the soft normaliser when `soft` (else 1).
template <class T>
RowStats row_stats(std::span<const T> q, double ax, double ay, bool largest, bool soft, double t) {
  const std::size_t m = q.size() / 2;
  auto dist = [&](std::size_t j) {
    return planar_hypot(ax - static_cast<double>(q[2 * j]), ay - static_cast<double>(q[2 * j + 1]));
  };
  RowStats st{largest ? -kInfinity : kInfinity, 0, 1.0};
  for (std::size_t j = 0; j < m; ++j) {
    const double d = dist(j);
    if (largest ? d > st.extreme : d < st.extreme) {
      st.extreme = d;
      st.arg = j;
    }
  }
  if (soft) {
    double z = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      z = z + math::exp(largest ? (dist(j) - st.extreme) / t : (st.extreme - dist(j)) / t);
    }
    st.norm = z;
  }
  return st;
}

template <class T>
void row_stats_all(const BatchView<T>& a, const BatchView<T>& q, std::uint64_t batch, bool largest,
                   std::span<const T> params, bool soft_kind, std::vector<RowStats>& stats) {
  const std::size_t na = a.inner / 2;
  stats.resize(batch * na);
  parallel_for(batch * na, [&](std::size_t r) {
    const std::uint64_t b = r / na;
    const std::size_t i = r % na;
    const auto ai = a.item(b);
    const double t = item_param(params, b);
    stats[r] = row_stats(q.item(b), ai[2 * i], ai[2 * i + 1], largest, soft_kind && !(t <= 0.0), t);
  });
}

// d(value)/d(d_j) of a row reduction.
inline double row_reduce_weight(RowReduceKind kind, const RowStats& st, double p, std::size_t j,
                                double d, std::size_t m) {
  switch (kind) {
    case RowReduceKind::kMax:
      return j == st.arg ? 1.0 : 0.0;
    case RowReduceKind::kSoftMax:
      if (p <= 0.0) return j == st.arg ? 1.0 : 0.0;
      return math::exp((d - st.extreme) / p) / st.norm;
    case RowReduceKind::kMean:
      return 1.0 / static_cast<double>(m);
    case RowReduceKind::kCount:
      return 0.0;
    case RowReduceKind::kSoftCount: {
      const double w = soft_count_width(p);
      const double e = math::exp((d - p) / w);
      const double v = 1.0 / (e + 1.0);
      return (-v * (1.0 - v)) / w;
    }
  }
  return 0.0;
}

// ---------------------------------------------------------------------------------------------------
// Soft closest point

template <class T>
double soft_min_value(std::span<const T> q, double ax, double ay, double t) {
  const std::size_t m = q.size() / 2;
  auto dist = [&](std::size_t j) {
    return planar_hypot(ax - static_cast<double>(q[2 * j]), ay - static_cast<double>(q[2 * j + 1]));
  };
  double low = kInfinity;
  for (std::size_t j = 0; j < m; ++j) {
    const double d = dist(j);
    if (d < low) low = d;
  }
  if (t <= 0.0) return low;
  double s = 0.0;
  for (std::size_t j = 0; j < m; ++j) s = s + math::exp((low - dist(j)) / t);
  return low - t * math::log(s);
}

template <class T>
void points_closest_soft_queries(std::span<const T> a, std::span<const T> q, double t,
                                 std::span<T> out) {
  parallel_for(a.size() / 2, [&](std::size_t i) {
    out[i] = static_cast<T>(soft_min_value(q, a[2 * i], a[2 * i + 1], t));
  });
}

inline double soft_min_weight(const RowStats& st, double t, std::size_t j, double d) {
  if (t <= 0.0) return j == st.arg ? 1.0 : 0.0;
  return math::exp((st.extreme - d) / t) / st.norm;
}

// ---------------------------------------------------------------------------------------------------
// Hard closest point

// Distance NaN and index 0 when no reference point has a comparable distance.
template <class T>
void points_closest_hard_queries(std::span<const T> q, const PointSet& set, std::span<T> dist,
                                 std::span<T> index) {
  // A reference point with a NaN coordinate is at a NaN distance from every query, and a minimum over
  // NaN is NaN: every query gets distance NaN and the first such point's index (the hierarchy would
  // skip it).
  const std::size_t nan_point = first_nan_item(std::span<const Point2>(set.points));
  if (nan_point < set.points.size()) {
    std::fill(dist.begin(), dist.end(), std::numeric_limits<T>::quiet_NaN());
    std::fill(index.begin(), index.end(), static_cast<T>(static_cast<double>(nan_point)));
    return;
  }
  parallel_for(q.size() / 2, [&](std::size_t i) {
    const NearestHit hit = bvh_nearest_point_leaf_order(set.leaf_points, set.flat, q[2 * i], q[2 * i + 1]);
    dist[i] = static_cast<T>(hit.found ? std::sqrt(hit.dist2) : std::nan(""));
    index[i] = static_cast<T>(static_cast<double>(hit.found ? hit.index : 0));
  });
}

}  // namespace corvane::geometry
