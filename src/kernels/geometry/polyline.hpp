#pragma once
// Points placed along an open or closed polyline in 1 to 3 dimensions at fractions of its arc length,
// and the gradient of those points with respect to the vertices and the fractions.

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "math/reduce.hpp"
#include "math/slots.hpp"

namespace corvane::geometry {

struct Polyline {
  std::size_t n = 0;     // vertices
  std::size_t dim = 1;   // coordinates per vertex
  bool closed = false;
  std::size_t segments() const { return closed ? n : (n == 0 ? 0 : n - 1); }
  std::size_t end_of(std::size_t j) const { return closed ? (j + 1) % n : j + 1; }
};

struct PolylineLengths {
  std::vector<double> length;      // l_j, one per segment
  std::vector<double> cumulative;  // C_0 = 0 .. C_F, a running sum in segment order
};

template <class T>
PolylineLengths polyline_cumulative_lengths(std::span<const T> v, const Polyline& line) {
  const std::size_t f = line.segments();
  PolylineLengths out;
  out.length.resize(f);
  out.cumulative.resize(f + 1);
  out.cumulative[0] = 0.0;
  for (std::size_t j = 0; j < f; ++j) {
    const std::size_t e = line.end_of(j);
    double sq = 0.0;
    for (std::size_t c = 0; c < line.dim; ++c) {
      const double d = static_cast<double>(v[e * line.dim + c]) - v[j * line.dim + c];
      sq = sq + d * d;
    }
    out.length[j] = std::sqrt(sq);
    out.cumulative[j + 1] = out.cumulative[j] + out.length[j];
  }
  return out;
}

inline double clamp_unit(double x) {
  if (x < 0.0) return 0.0;
  if (x > 1.0) return 1.0;
  return x;
}

template <class T>
void boundary_point_at_forward(std::span<const T> v, const Polyline& line, std::span<const T> fr,
                               std::span<T> pt, std::span<T> seg, std::span<T> param) {
  const PolylineLengths len = polyline_cumulative_lengths(v, line);
  const std::size_t f = line.segments();
  const std::vector<double>& cum = len.cumulative;
  const double total = cum[f];
  const std::size_t d = line.dim;
  for (std::size_t k = 0; k < fr.size(); ++k) {
    const double s = clamp_unit(fr[k]) * total;
    // First segment whose end reaches s; ties and zero-length segments go to the lower index.
    std::size_t lo = 0, hi = f - 1;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (cum[mid + 1] >= s) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    const std::size_t j = lo;
    const std::size_t e = line.end_of(j);
    double delta = cum[j + 1] - cum[j];
    if (delta == 0.0) delta = std::numeric_limits<double>::infinity();
    const double t = clamp_unit((s - cum[j]) / delta);
    for (std::size_t c = 0; c < d; ++c) {
      const double a = v[j * d + c];
      const double b = v[e * d + c];
      pt[k * d + c] = static_cast<T>((b - a) * t + a);
    }
    seg[k] = static_cast<T>(static_cast<double>(j));
    param[k] = static_cast<T>(t);
  }
}

// Holds the segment choice and t fixed: each point moves with its segment's two vertices and with t,
// and t moves with the fraction and with every segment length through the arc-length position.
// Returns false (dfr partly written, dv untouched) at the first residual index that is not a segment.
template <class T>
bool boundary_point_at_vjp(std::span<const T> v, const Polyline& line, std::span<const T> fr,
                           std::span<const T> seg, std::span<const T> param, std::span<const T> cot,
                           std::span<T> dv, std::span<T> dfr) {
  const PolylineLengths len = polyline_cumulative_lengths(v, line);
  const std::size_t f = line.segments();
  const std::size_t d = line.dim;
  const std::size_t kcount = fr.size();
  const double total = len.cumulative[f];
  SlotAccumulator vertex_acc(dv.size(), 2 * kcount * d);
  SlotAccumulator before_acc(f, kcount);
  SlotAccumulator within_acc(f, kcount);
  std::vector<double> h(kcount, 0.0);
  for (std::size_t k = 0; k < kcount; ++k) {
    const std::uint64_t j = saturating_uint64(static_cast<double>(seg[k]));
    if (j >= f) return false;
    const double t = param[k];
    const std::size_t e = line.end_of(j);
    double q = 0.0;
    for (std::size_t c = 0; c < d; ++c) {
      const double g = cot[k * d + c];
      vertex_acc.push(j * d + c, (1.0 - t) * g);
      vertex_acc.push(e * d + c, t * g);
      q = q + (static_cast<double>(v[e * d + c]) - v[j * d + c]) * g;
    }
    const double w = len.length[j] != 0.0 ? 1.0 / len.length[j] : 0.0;
    const double frac = fr[k];
    double z;
    if (frac < 0.0) {
      dfr[k] = static_cast<T>(0.0);
      z = 0.0;
    } else if (frac > 1.0) {
      dfr[k] = static_cast<T>(0.0);
      z = 1.0;
    } else {
      dfr[k] = static_cast<T>((total * q) * w);
      z = frac;
    }
    h[k] = (z * q) * w;
    before_acc.push(j, q * w);
    within_acc.push(j, (t * q) * w);
  }
  const double whole = pairwise_sum(h);
  const std::vector<double> direct = std::move(vertex_acc).finish();
  const std::vector<double> before = std::move(before_acc).finish();
  const std::vector<double> within = std::move(within_acc).finish();
  std::vector<double> lambda(f);
  double upto = 0.0;
  for (std::size_t j = f; j-- > 0;) {
    lambda[j] = (whole - upto) - within[j];
    upto = upto + before[j];
  }
  std::vector<double> r(dv.size(), 0.0);
  for (std::size_t j = 0; j < f; ++j) {
    const std::size_t e = line.end_of(j);
    const double wj = len.length[j] != 0.0 ? 1.0 / len.length[j] : 0.0;
    for (std::size_t c = 0; c < d; ++c) {
      const double b = ((static_cast<double>(v[e * d + c]) - v[j * d + c]) * wj) * lambda[j];
      r[j * d + c] = r[j * d + c] - b;
      r[e * d + c] = r[e * d + c] + b;
    }
  }
  for (std::size_t i = 0; i < dv.size(); ++i) dv[i] = static_cast<T>(r[i] + direct[i]);
  return true;
}

}  // namespace corvane::geometry
