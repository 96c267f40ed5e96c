#pragma once
// Segment kernels: total lengths, the dense point-to-segment distance matrix and the closest segment.
// A segment is (ax, ay, bx, by), start then end; f32 operands are computed in f64.

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "base/parallel.hpp"
#include "kernels/batch.hpp"
#include "kernels/geometry/bvh.hpp"
#include "kernels/geometry/cache.hpp"
#include "kernels/geometry/gather.hpp"
#include "kernels/geometry/near_end.hpp"
#include "kernels/geometry/points.hpp"
#include "math/hypot.hpp"
#include "math/reduce.hpp"

namespace corvane::geometry {

template <class T>
Segment2 read_segment(std::span<const T> s, std::size_t j) {
  return Segment2{static_cast<double>(s[4 * j]), static_cast<double>(s[4 * j + 1]),
                  static_cast<double>(s[4 * j + 2]), static_cast<double>(s[4 * j + 3])};
}

// ---------------------------------------------------------------------------------------------------
// Lengths: a plain running sum per item, on the calling thread.

template <class T>
void segments_length_forward(const BatchView<T>& s, std::span<T> out) {
  const std::size_t m = s.inner / 4;
  for (std::uint64_t b = 0; b < s.count; ++b) {
    const auto item = s.item(b);
    double total = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
      const Segment2 g = read_segment(item, k);
      total = total + planar_hypot(g.bx - g.ax, g.by - g.ay);
    }
    out[b] = static_cast<T>(total);
  }
}

template <class T>
void segments_length_vjp(const BatchView<T>& s, std::span<const T> cot, std::span<T> grad) {
  const std::size_t m = s.inner / 4;
  for (std::uint64_t b = 0; b < s.count; ++b) {
    const auto item = s.item(b);
    const double c = cot[b];
    for (std::size_t k = 0; k < m; ++k) {
      const Segment2 g = read_segment(item, k);
      const double dx = g.bx - g.ax;
      const double dy = g.by - g.ay;
      double r = planar_hypot(dx, dy);
      if (r == 0.0) r = kInfinity;
      const double gx = (dx * c) / r;
      const double gy = (dy * c) / r;
      T* out = grad.data() + b * s.inner + 4 * k;
      out[0] = static_cast<T>(-gx);
      out[1] = static_cast<T>(-gy);
      out[2] = static_cast<T>(gx);
      out[3] = static_cast<T>(gy);
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Point-to-segment distance matrix

// The clamped projection of p onto s and the offset p - c of p from its nearest point c.
struct SegmentOffset {
  double t, dx, dy;
};

inline SegmentOffset segment_offset(const Segment2& s, double px, double py) {
  const double t = segment_parameter(s, px, py);
  const double cx = s.ax + t * (s.bx - s.ax);
  const double cy = s.ay + t * (s.by - s.ay);
  return {t, px - cx, py - cy};
}

template <class T>
void segments_matrix_rows(std::span<const T> p, std::span<const T> s, std::span<T> out) {
  const std::size_t n = p.size() / 2;
  const std::size_t m = s.size() / 4;
  parallel_for(n, [&](std::size_t i) {
    const double px = p[2 * i];
    const double py = p[2 * i + 1];
    T* row = out.data() + i * m;
    for (std::size_t j = 0; j < m; ++j) {
      const SegmentOffset o = segment_offset(read_segment(s, j), px, py);
      row[j] = static_cast<T>(std::sqrt(o.dx * o.dx + o.dy * o.dy));
    }
  });
}

// Pair (b, i, j) sends (dx, dy) * (C / r) to point i and (1 - t, t) times its negation to the segment's
// two ends, r = hypot(dx, dy) or +inf when 0. Point sums run over j in order, then over items; each
// segment coordinate sums its contributions pairwise in (b, i) order, one output position per task,
// which is the order of a slot list filled in (b, i, j) order.
template <class T>
void segments_matrix_gradients(const BatchView<T>& p, const BatchView<T>& s, std::uint64_t batch,
                               std::span<const T> cot, std::span<double> grad_p,
                               std::span<double> grad_s) {
  if (batch == 0) return;
  const std::size_t n = p.inner / 2;
  const std::size_t m = s.inner / 4;
  struct Step {
    double t, vx, vy;  // v = (dx, dy) * -(C / r)
  };
  auto pair_step = [&](std::uint64_t b, std::size_t i, std::size_t j, const Segment2& g, double px,
                       double py) {
    const SegmentOffset o = segment_offset(g, px, py);
    double r = planar_hypot(o.dx, o.dy);
    if (r == 0.0) r = kInfinity;
    const double w = static_cast<double>(cot[(b * n + i) * m + j]) / r;
    return Step{o.t, o.dx * -w, o.dy * -w};
  };

  gather_running(p.count, n, batch, grad_p, [&](std::uint64_t b, std::size_t i) {
    const auto pi = p.item(b);
    const auto si = s.item(b);
    const double px = pi[2 * i];
    const double py = pi[2 * i + 1];
    double gx = 0.0;
    double gy = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      const Segment2 g = read_segment(si, j);
      const SegmentOffset o = segment_offset(g, px, py);
      double r = planar_hypot(o.dx, o.dy);
      if (r == 0.0) r = kInfinity;
      const double w = static_cast<double>(cot[(b * n + i) * m + j]) / r;
      gx = gx + o.dx * w;
      gy = gy + o.dy * w;
    }
    return std::pair{gx, gy};
  });
  gather_pairwise<4>(s.count, m, batch, grad_s, [&](std::uint64_t b, std::size_t j, PairwiseSum* sum) {
    const auto pi = p.item(b);
    const Segment2 g = read_segment(s.item(b), j);
    for (std::size_t i = 0; i < n; ++i) {
      const Step st = pair_step(b, i, j, g, pi[2 * i], pi[2 * i + 1]);
      sum[0].add((1.0 - st.t) * st.vx);
      sum[1].add((1.0 - st.t) * st.vy);
      sum[2].add(st.vx * st.t);
      sum[3].add(st.t * st.vy);
    }
  });
}

// ---------------------------------------------------------------------------------------------------
// Closest segment

template <class T>
void segments_closest_queries(std::span<const T> q, const SegmentSet& set, std::span<T> dist,
                              std::span<T> index, std::span<T> param) {
  parallel_for(q.size() / 2, [&](std::size_t i) {
    const double qx = q[2 * i];
    const double qy = q[2 * i + 1];
    const NearestHit hit = bvh_nearest_segment_leaf_order(set.leaf_segments, set.flat, qx, qy);
    // Within rounding of an end (the operands' own), the segments there are measured from it.
    const auto [j, d] = nearest_segment_from_ends(set, qx, qy, hit, std::numeric_limits<T>::epsilon());
    dist[i] = static_cast<T>(d);
    index[i] = static_cast<T>(static_cast<double>(j));
    param[i] = static_cast<T>(segment_parameter(set.segments[j], qx, qy));
  });
}

}  // namespace corvane::geometry
