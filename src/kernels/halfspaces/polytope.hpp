#pragma once
// Exact volume of the convex polyhedron {x in R^3 : a_i . x <= b_i} by the divergence theorem: each
// plane is cut down to its face by clipping a large square in the plane against the other halfspaces,
// and V = (1/3) sum_i h_i A_i with h_i = b_i / |a_i|. Face areas and centroids give the gradient:
// dV/db_i = A_i / |a_i| and dV/da_i = -(A_i / |a_i|) c_i. An unbounded set has volume +inf, an empty
// one 0. Computed in f64 on the calling thread; O(m^3).

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "math/hypot.hpp"

namespace corvane::halfspaces {

using Vec3 = std::array<double, 3>;

inline double dot3(const Vec3& a, const Vec3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
inline Vec3 cross3(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

struct PolyhedronMeasure {
  std::vector<double> areas;      // m
  std::vector<double> centroids;  // 3m
  std::vector<double> norms;      // m, not floored
  double volume = 0.0;
};

struct PlanePoint {
  double s, t;
};

// The polygon's part where alpha s + beta t - gamma <= 0 (a NaN value counts as outside).
inline std::vector<PlanePoint> clip_polygon(const std::vector<PlanePoint>& poly, double alpha, double beta,
                                            double gamma) {
  std::vector<PlanePoint> out;
  out.reserve(poly.size() + 1);
  const std::size_t S = poly.size();
  for (std::size_t j = 0; j < S; ++j) {
    const PlanePoint& P = poly[j];
    const PlanePoint& Q = poly[j + 1 == S ? 0 : j + 1];
    const double fp = alpha * P.s + beta * P.t - gamma;
    const double fq = alpha * Q.s + beta * Q.t - gamma;
    const bool pin = fp <= 0.0, qin = fq <= 0.0;
    if (pin) out.push_back(P);
    if (pin != qin) {
      const double k = fp / (fp - fq);
      out.push_back({P.s + k * (Q.s - P.s), P.t + k * (Q.t - P.t)});
    }
  }
  return out;
}

inline std::vector<PlanePoint> square(double H) { return {{-H, -H}, {H, -H}, {H, H}, {-H, H}}; }

// Whether the system has a solution, for the systems that bound no volume (fewer than four rows, or
// normals spanning at most a plane). Zero rows have been tested by the caller. The normals are projected
// onto an orthonormal basis of their span and a square, large enough to hold a point of every non-empty
// such system (the vertices of row pairs and the planes' nearest points), is clipped against every row.
inline bool feasible_without_volume(const std::vector<Vec3>& a, std::span<const double> b,
                                    std::span<const double> norms) {
  const std::size_t m = a.size();
  std::size_t first = m;
  for (std::size_t i = 0; i < m; ++i)
    if (norms[i] > 0.0 && (first == m || norms[i] > norms[first])) first = i;
  if (first == m) return true;
  const double n1 = norms[first];
  const Vec3 e1 = {a[first][0] / n1, a[first][1] / n1, a[first][2] / n1};
  // The second basis vector: the normal with the largest part across e1, or any vector across e1.
  Vec3 best = {0, 0, 0};
  double best_len = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double k = dot3(a[i], e1);
    const Vec3 r = {a[i][0] - k * e1[0], a[i][1] - k * e1[1], a[i][2] - k * e1[2]};
    const double len = std::sqrt(dot3(r, r));
    if (len > 1e-12 * norms[i] && len > best_len) {
      best = r;
      best_len = len;
    }
  }
  if (best_len == 0.0) {
    const Vec3 axis = std::fabs(e1[0]) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
    best = cross3(e1, axis);
    best_len = std::sqrt(dot3(best, best));
  }
  const Vec3 e2 = {best[0] / best_len, best[1] / best_len, best[2] / best_len};
  std::vector<double> al(m), be(m);
  double radius = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    al[i] = dot3(a[i], e1);
    be[i] = dot3(a[i], e2);
    if (norms[i] > 0.0) {
      const double h = std::fabs(b[i]) / norms[i];
      if (h > radius) radius = h;
    }
  }
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = i + 1; j < m; ++j) {
      const double det = al[i] * be[j] - be[i] * al[j];
      if (!(std::fabs(det) > 1e-12 * norms[i] * norms[j])) continue;
      const double s = (b[i] * be[j] - be[i] * b[j]) / det;
      const double t = (al[i] * b[j] - b[i] * al[j]) / det;
      const double r = math::hypot(s, t);
      if (r > radius) radius = r;
    }
  }
  const double H = 4.0 * (radius > 1e-300 ? radius : 1e-300);
  std::vector<PlanePoint> poly = square(H);
  for (std::size_t i = 0; i < m && !poly.empty(); ++i) poly = clip_polygon(poly, al[i], be[i], b[i]);
  return !poly.empty();
}

template <class T>
PolyhedronMeasure polyhedron_measure(std::span<const T> a_in, std::span<const T> b_in, std::uint64_t m) {
  PolyhedronMeasure pm;
  std::vector<Vec3> a(m);
  std::vector<double> b(m);
  for (std::uint64_t i = 0; i < m; ++i) {
    a[i] = {static_cast<double>(a_in[3 * i]), static_cast<double>(a_in[3 * i + 1]),
            static_cast<double>(a_in[3 * i + 2])};
    b[i] = static_cast<double>(b_in[i]);
  }
  pm.norms.resize(m);
  for (std::uint64_t i = 0; i < m; ++i) pm.norms[i] = std::sqrt(dot3(a[i], a[i]));
  pm.areas.assign(m, 0.0);
  pm.centroids.assign(3 * m, 0.0);
  const double inf = std::numeric_limits<double>::infinity();

  // 0 . x <= b < 0 has no solution, whatever the other rows say.
  bool finite = true;
  for (std::uint64_t i = 0; i < m; ++i) {
    if (pm.norms[i] == 0.0 && b[i] < 0.0) {
      pm.volume = 0.0;
      return pm;
    }
    finite = finite && std::isfinite(pm.norms[i]) && std::isfinite(b[i]);
  }

  // Bounding radius from the vertices of all non-degenerate plane triples.
  double R = 0.0;
  bool any_triple = false;
  for (std::uint64_t i = 0; i < m; ++i) {
    for (std::uint64_t j = i + 1; j < m; ++j) {
      for (std::uint64_t k = j + 1; k < m; ++k) {
        const Vec3 cjk = cross3(a[j], a[k]);
        const double det = dot3(a[i], cjk);
        if (std::isnan(det)) continue;
        const double ni = pm.norms[i] * pm.norms[i], nj = pm.norms[j] * pm.norms[j], nk = pm.norms[k] * pm.norms[k];
        if (1e-12 * std::sqrt(ni * nj * nk) >= std::fabs(det)) continue;
        any_triple = true;
        const Vec3 cki = cross3(a[k], a[i]), cij = cross3(a[i], a[j]);
        Vec3 v;
        for (int c = 0; c < 3; ++c) v[c] = ((b[i] * cjk[c] + b[j] * cki[c]) + b[k] * cij[c]) / det;
        const double len = std::sqrt(dot3(v, v));
        if (len > R) R = len;
      }
    }
  }
  if (m < 4 || !any_triple) {
    // No bounded volume: +inf for a set with points, 0 for an empty one. Three independent normals
    // always meet in a point; fewer independent ones reduce to a problem in their plane.
    pm.volume = finite && !any_triple && !feasible_without_volume(a, b, pm.norms) ? 0.0 : inf;
    return pm;
  }

  double R2 = 0.0;
  for (std::uint64_t i = 0; i < m; ++i) {
    if (pm.norms[i] > 0.0) {
      const double q = std::fabs(b[i]) / pm.norms[i];
      if (q > R2) R2 = q;
    }
  }
  const double big = R > R2 ? R : R2;
  const double H = 4.0 * (big > 1e-300 ? big : 1e-300);
  const double edge = 0.999 * H;

  double W = 0.0;
  for (std::uint64_t e = 0; e < m; ++e) {
    const double f = pm.norms[e];
    if (f == 0.0) continue;
    const Vec3 n = {a[e][0] / f, a[e][1] / f, a[e][2] / f};
    const double h = b[e] / f;
    const Vec3 p0 = {n[0] * h, n[1] * h, n[2] * h};
    const double ax = std::fabs(n[0]), ay = std::fabs(n[1]), az = std::fabs(n[2]);
    const Vec3 axis = (ax <= ay && ax <= az) ? Vec3{1, 0, 0} : (ay <= az ? Vec3{0, 1, 0} : Vec3{0, 0, 1});
    const double na = dot3(n, axis);
    Vec3 u = {axis[0] - n[0] * na, axis[1] - n[1] * na, axis[2] - n[2] * na};
    const double ul = std::sqrt(dot3(u, u));
    u = {u[0] / ul, u[1] / ul, u[2] / ul};
    const Vec3 v = cross3(n, u);
    std::vector<PlanePoint> poly = square(H);
    for (std::uint64_t k = 0; k < m && !poly.empty(); ++k) {
      if (k == e) continue;
      poly = clip_polygon(poly, dot3(a[k], u), dot3(a[k], v), b[k] - dot3(a[k], p0));
    }
    if (poly.size() < 3) continue;
    for (const PlanePoint& P : poly) {
      if (std::fabs(P.s) >= edge || std::fabs(P.t) >= edge) {
        pm.volume = inf;
        return pm;
      }
    }
    double D = 0.0, Ms = 0.0, Mt = 0.0;
    for (std::size_t j = 0; j < poly.size(); ++j) {
      const PlanePoint& P = poly[j];
      const PlanePoint& Q = poly[j + 1 == poly.size() ? 0 : j + 1];
      const double kappa = P.s * Q.t - P.t * Q.s;
      D = D + kappa;
      Ms = Ms + kappa * (P.s + Q.s);
      Mt = Mt + kappa * (P.t + Q.t);
    }
    const double area = std::fabs(D) * 0.5;
    if (area == 0.0) continue;
    const double cs = Ms / (3.0 * D), ct = Mt / (3.0 * D);
    pm.areas[e] = area;
    for (int c = 0; c < 3; ++c) pm.centroids[3 * e + c] = (p0[c] + u[c] * cs) + v[c] * ct;
    W = W + h * area;
  }
  pm.volume = W / 3.0;
  return pm;
}

}  // namespace corvane::halfspaces
