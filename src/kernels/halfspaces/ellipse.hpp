#pragma once
// Signed distance from planar points to rotated ellipses (negative inside) through the exact closest
// point: the point is mirrored into the first quadrant of the ellipse frame and the closest point
// found from the root of a one-dimensional equation by a fixed 12 geometric-mean bisection steps and
// at most 12 clamped Newton steps (no tolerance test, so the cost never depends on the data).

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/halfspaces/operands.hpp"
#include "math/hypot.hpp"
#include "math/trig.hpp"

namespace corvane::halfspaces {

struct EllipseParams {
  double cx, cy, a, b, c, s;
};

struct ClosestPoint {
  double qx, qy;
  bool inside;
};

// (x, y) with x >= 0, y >= 0 and semi-axes a >= b: the closest point of the ellipse in the quadrant.
inline ClosestPoint ellipse_closest_point_quadrant(double x, double y, double a, double b) {
  if (!(y > 0.0)) {
    const double span = a * a - b * b;
    if (span > x * a) {
      const double xi = (x * a) / span;
      double rest = 1.0 - xi * xi;
      rest = rest > 0.0 ? rest : 0.0;
      return {a * xi, b * std::sqrt(rest), x < a};
    }
    return {a, 0.0, x < a};
  }
  if (!(x > 0.0)) return {0.0, b, y < b};
  const double z0 = x / a, z1 = y / b;
  const double g = (z1 * z1 + z0 * z0) - 1.0;
  if (g == 0.0) return {x, y, true};
  const double ab = a / b;
  const double r0 = ab * ab;
  const double eta = z0 * r0;
  const double r = r0 - 1.0;
  auto G = [&](double t) {
    const double p = eta / (r + t);
    const double q = z1 / t;
    return (p * p + q * q) - 1.0;
  };
  double lo = z1;
  double hi = g > 0.0 ? planar_hypot(eta, z1) : 1.0;
  for (int i = 0; i < 12; ++i) {
    const double mid = std::sqrt(lo * hi);
    if (G(mid) > 0.0)
      lo = mid;
    else
      hi = mid;
  }
  double t = lo;
  double Gt = G(t);
  for (int i = 0; i < 12 && Gt > 0.0; ++i) {
    const double p = eta / (r + t);
    const double q = z1 / t;
    const double step = t + Gt / (2.0 * ((p * p) / (r + t) + (q * q) / t));
    t = step < hi ? step : hi;  // a NaN step takes hi
    if (i < 11) Gt = G(t);
  }
  return {(x * r0) / (r + t), y / t, g < 0.0};
}

struct EllipseDistance {
  double qx, qy, sd;
};

inline EllipseDistance ellipse_signed_distance(double x, double y, double a, double b) {
  const double ex = std::fabs(x), ey = std::fabs(y);
  ClosestPoint q;
  if (a >= b) {
    q = ellipse_closest_point_quadrant(ex, ey, a, b);
  } else {
    q = ellipse_closest_point_quadrant(ey, ex, b, a);
    const double t = q.qx;
    q.qx = q.qy;
    q.qy = t;
  }
  const double h = planar_hypot(ex - q.qx, ey - q.qy);
  const double qx = x < 0.0 ? -q.qx : q.qx;
  const double qy = y < 0.0 ? -q.qy : q.qy;
  return {qx, qy, q.inside ? -h : h};
}

template <class T>
EllipseParams ellipse_params_at(const BatchView<T>& centres, const BatchView<T>& axes,
                                const BatchView<T>& angles, std::uint64_t b) {
  const auto c = centres.item(b), ax = axes.item(b);
  const double theta = static_cast<double>(angles.item(b)[0]);
  return {static_cast<double>(c[0]), static_cast<double>(c[1]), static_cast<double>(ax[0]),
          static_cast<double>(ax[1]), math::cos(theta), math::sin(theta)};
}

struct Frame {
  double x, y;
};
// Each product is rounded on its own: GCC 12's vectorizer turns the pair (c dx + s dy, c dy - s dx)
// into one fused fmsubadd on the wider x86 levels even with contraction off, which made these bits
// differ from the baseline's.
inline double rounded_product(double a, double b) {
  double p = a * b;
#if defined(__GNUC__) && defined(__x86_64__)
  asm("" : "+x"(p));
#endif
  return p;
}

inline Frame to_ellipse_frame(const EllipseParams& e, double px, double py) {
  const double dx = px - e.cx, dy = py - e.cy;
  return {rounded_product(e.c, dx) + rounded_product(e.s, dy), rounded_product(e.c, dy) - rounded_product(e.s, dx)};
}

// g times the partials of the signed distance by px, py, cx, cy, a, b, theta.
inline void ellipse_sd_grad(const EllipseParams& e, double px, double py, double g, double out[7]) {
  const Frame f = to_ellipse_frame(e, px, py);
  const EllipseDistance q = ellipse_signed_distance(f.x, f.y, e.a, e.b);
  if (q.sd == 0.0) {
    for (int k = 0; k < 7; ++k) out[k] = 0.0;
    return;
  }
  const double D = std::fabs(q.sd);
  const double nx = (f.x - q.qx) / D, ny = (f.y - q.qy) / D;
  const double w = q.sd < 0.0 ? -g : g;
  const double wx = e.c * nx - e.s * ny, wy = e.s * nx + e.c * ny;
  auto unit_clamp = [](double v) { return v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v); };
  const double cphi = unit_clamp(q.qx / e.a), sphi = unit_clamp(q.qy / e.b);
  out[0] = w * wx;
  out[1] = w * wy;
  out[2] = -w * wx;
  out[3] = -w * wy;
  out[4] = -w * nx * cphi;
  out[5] = -w * ny * sphi;
  out[6] = w * (f.y * nx - f.x * ny);
}

template <class T>
struct EllipseViews {
  BatchView<T> points, centres, axes, angles;
};

// Every item's ellipse, computed once (cos and sin of its angle included).
template <class T>
std::vector<EllipseParams> all_ellipse_params(const EllipseViews<T>& v, std::uint64_t batch) {
  std::vector<EllipseParams> params(batch);
  for (std::uint64_t b = 0; b < batch; ++b) params[b] = ellipse_params_at(v.centres, v.axes, v.angles, b);
  return params;
}

template <class T>
void ellipse_sd_forward(const EllipseViews<T>& v, std::uint64_t n, std::uint64_t batch, std::span<T> out) {
  const std::vector<EllipseParams> params = all_ellipse_params(v, batch);
  parallel_for(batch * n, [&](std::size_t pos) {
    const std::uint64_t b = pos / n, i = pos % n;
    const EllipseParams& e = params[b];
    const T* pts = v.points.item(b).data();
    const Frame f = to_ellipse_frame(e, static_cast<double>(pts[2 * i]), static_cast<double>(pts[2 * i + 1]));
    out[pos] = static_cast<T>(ellipse_signed_distance(f.x, f.y, e.a, e.b).sd);
  }, 256);
}

struct EllipseGradients {
  std::vector<double> dpoints, dcentres, daxes, dangles;
};

template <class T>
EllipseGradients ellipse_sd_gradients(const EllipseViews<T>& v, std::uint64_t n, std::uint64_t batch,
                                      std::span<const T> cot) {
  // The seven partials of every (item, point), then each result in the order the items give.
  std::vector<double> parts(size_product(size_product(batch, n), 7));
  const std::vector<EllipseParams> params = all_ellipse_params(v, batch);
  parallel_for(batch * n, [&](std::size_t pos) {
    const std::uint64_t b = pos / n, i = pos % n;
    const T* pts = v.points.item(b).data();
    ellipse_sd_grad(params[b], static_cast<double>(pts[2 * i]), static_cast<double>(pts[2 * i + 1]),
                    static_cast<double>(cot[pos]), parts.data() + pos * 7);
  }, 256);
  EllipseGradients g;
  g.dpoints.assign(v.points.elements.size(), 0.0);
  if (batch > 0) {
    parallel_for(v.points.count * n, [&](std::size_t pos) {
      const auto items = items_of_block(v.points.count, batch, pos / n);
      for (std::uint64_t b = items.begin; b < items.end; ++b) {
        const double* q = parts.data() + (b * n + pos % n) * 7;
        g.dpoints[2 * pos] += q[0];
        g.dpoints[2 * pos + 1] += q[1];
      }
    });
  }
  auto slots = [&](std::uint64_t count, std::size_t first, std::size_t width) {
    return streamed_slots(count, batch, 1, width, [&](std::uint64_t b, std::uint64_t, PairwiseSum* sums) {
      for (std::uint64_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < width; ++j) sums[j].add(parts[(b * n + i) * 7 + first + j]);
    });
  };
  g.dcentres = slots(v.centres.count, 2, 2);
  g.daxes = slots(v.axes.count, 4, 2);
  g.dangles = slots(v.angles.count, 6, 1);
  return g;
}

}  // namespace corvane::halfspaces
