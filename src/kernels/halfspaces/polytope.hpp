#pragma once
// Exact volume of the convex polyhedron {x in R^3 : a_i . x <= b_i} by the divergence theorem,
// V = (1/3) sum_i h_i A_i, with A_i the area of row i's face and h_i its plane's signed distance from
// a reference point. Face areas and centroids give the gradient: dV/db_i = A_i / |a_i| and
// dV/da_i = -(A_i / |a_i|) c_i. An unbounded set has volume +inf, an empty one 0 (whatever the number
// of rows), and a NaN normal or offset gives NaN; a row with offset +inf bounds nothing. Computed in
// f64 on the calling thread.
//
// The faces are those of one polytope cut down by the rows in turn (cut_polytope.hpp): every vertex is
// formed once and shared by the faces through it, so the surface closes, and two faces that meet at a
// grazing angle share their edge however poorly its position is determined; the volume then moves
// by rounding only. Each row is scaled by a power of two and normalised before anything else, so no
// product of norms forms: rows of size 1e-300 or 1e300 measure as rows of size 1.
//
// The starting box follows the set. First a cube about the origin, four times the farthest plane's
// distance, grown by 2^22 while the set reaches its faces or misses it (up to 2^44 times: beyond, the
// set is unbounded or empty). Then, while that box exceeds the set by more than three times the set's
// size on a side, the box of the vertices found, widened by a quarter of their extent, about its
// centre, with the offsets moved there in twice the working precision. So the error follows the set's
// own size, not its distance from the origin or the planes'. Lengths are counted in a power of two
// near the box's size, so areas and volumes overflow or underflow only as results.
//
// A row with an infinite coefficient is read as its limit: the plane through the origin across the
// infinite components (a finite offset divided by an infinite norm).
//
// Rows whose normalised normals agree to a few units in the last place are parallel: between them
// the tighter plane bounds the set and the other has no face, and planes that also agree in their
// offsets (to the same relative tolerance) are one plane, whose face the lowest-index row carries.
// Such a pair decides by its offsets instead of cutting, which would split the face by rounding noise.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "kernels/halfspaces/cut_polytope.hpp"
#include "math/exact.hpp"

namespace corvane::halfspaces {

// Each cut visits every vertex of the polytope so far (about twice as many as rows): a call is held
// to this many halfspaces.
inline constexpr std::uint64_t kMaxHalfspaces = 2048;

struct PolyhedronMeasure {
  std::vector<double> areas;      // m
  std::vector<double> centroids;  // 3m
  std::vector<double> norms;      // m, not floored
  double volume = 0.0;
};

// x 2^e, as std::ldexp, with one multiplication where 2^e is a normal number.
inline double times_pow2(double x, int e) {
  if (e >= -1022 && e <= 1023) return x * std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
  return std::ldexp(x, e);
}

// The rows as 2^-e (a_i, b_i), 2^e the binade of the row's largest normal component: the same plane,
// with a normal of size near 1, so normalising it neither overflows nor underflows.
struct ScaledRows {
  std::vector<Vec3> a;                // scaled normals
  std::vector<double> b;              // scaled offsets
  std::vector<double> len;            // |scaled normal|
  std::vector<Vec3> n;                // unit normals
  std::vector<std::int32_t> active;   // the rows that bound something, in order
};

// Scales the rows into R and sets the norms |a_i|. Returns false when a row alone has no solution: a
// zero row with a negative offset, or an offset of -inf (also one that overflows once scaled).
inline bool scale_rows(const std::vector<Vec3>& a, const std::vector<double>& b, ScaledRows& R,
                       std::vector<double>& norms) {
  const std::size_t m = a.size();
  R.a.assign(m, Vec3{0, 0, 0});
  R.b.assign(m, 0.0);
  R.len.assign(m, 0.0);
  R.n.assign(m, Vec3{0, 0, 0});
  R.active.clear();
  norms.assign(m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    const double s = std::fmax(std::fmax(std::fabs(a[i][0]), std::fabs(a[i][1])), std::fabs(a[i][2]));
    if (s == 0.0) {
      if (b[i] < 0.0) return false;
      continue;  // 0 . x <= b >= 0 holds everywhere
    }
    Vec3 as;
    double bs;
    if (std::isinf(s)) {
      // An infinite coefficient: the plane through the origin across the infinite components.
      for (int k = 0; k < 3; ++k) as[k] = std::isinf(a[i][k]) ? std::copysign(1.0, a[i][k]) : 0.0;
      bs = std::isfinite(b[i]) ? 0.0 : b[i];
      norms[i] = s;
    } else {
      const int e = std::ilogb(s);
      for (int k = 0; k < 3; ++k) as[k] = times_pow2(a[i][k], -e);
      bs = times_pow2(b[i], -e);
      norms[i] = times_pow2(std::sqrt(dot3(as, as)), e);
    }
    const double len = std::sqrt(dot3(as, as));
    const double h = bs / len;
    if (h == -std::numeric_limits<double>::infinity()) return false;
    if (h == std::numeric_limits<double>::infinity()) continue;  // a plane beyond any point
    R.a[i] = as;
    R.b[i] = bs;
    R.len[i] = len;
    R.n[i] = {as[0] / len, as[1] / len, as[2] / len};
    R.active.push_back(static_cast<std::int32_t>(i));
  }
  return true;
}

// b - a . c carried to twice the working precision and rounded once, so that the offset about c is
// as exact as if the set had been given about c; the plain form where the error terms leave the range
// of the split (huge or tiny operands).
inline double offset_about(const Vec3& a, double b, const Vec3& c) {
  double e0, e1, e2, f0, f1, f2;
  const double p0 = math::two_product(a[0], c[0], e0);
  const double p1 = math::two_product(a[1], c[1], e1);
  const double p2 = math::two_product(a[2], c[2], e2);
  double s = math::two_sum(b, -p0, f0);
  s = math::two_sum(s, -p1, f1);
  s = math::two_sum(s, -p2, f2);
  const double r = s + (((f0 + f1) + f2) - ((e0 + e1) + e2));
  return std::isfinite(r) ? r : b - dot3(a, c);
}

// Normalised normals agreeing to this much in every coordinate are parallel, and parallel planes
// whose offsets agree to this much relative to the larger offset (or to the starting box) are one
// plane: a few rounding errors of the normalisation, so a positive multiple of a row is its copy.
inline constexpr double kSamePlane = 0x1p-49;

inline bool parallel_normals(const Vec3& p, const Vec3& q) {
  return std::fabs(p[0] - q[0]) <= kSamePlane && std::fabs(p[1] - q[1]) <= kSamePlane &&
         std::fabs(p[2] - q[2]) <= kSamePlane;
}

// The pairs of active rows with parallel normals: rows in order of their normals' first coordinate,
// each compared with the next ones until that coordinate differs by more than the tolerance.
inline std::vector<std::array<std::int32_t, 2>> parallel_pairs(const ScaledRows& R) {
  std::vector<std::int32_t> order = R.active;
  std::sort(order.begin(), order.end(), [&](std::int32_t p, std::int32_t q) { return R.n[p][0] < R.n[q][0]; });
  std::vector<std::array<std::int32_t, 2>> pairs;
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (std::size_t j = i + 1; j < order.size() && R.n[order[j]][0] - R.n[order[i]][0] <= kSamePlane; ++j) {
      if (parallel_normals(R.n[order[i]], R.n[order[j]])) pairs.push_back({order[i], order[j]});
    }
  }
  return pairs;
}

// Whether row k, parallel to row e, leaves e without a face: k is tighter, or the same plane with the
// lower index. Otherwise k cuts nothing from e's face.
inline bool parallel_removes(std::span<const double> h, std::size_t e, std::size_t k, double size) {
  const double scale = std::fmax(std::fmax(std::fabs(h[e]), std::fabs(h[k])), size);
  if (std::isfinite(scale) && std::fabs(h[k] - h[e]) <= kSamePlane * scale) return k < e;
  return h[k] < h[e];
}

enum class PassEnd { kBounded, kEmpty, kReachesBox };

// One polytope: the box [lo, hi] about the reference point cut by every active row that a parallel
// row does not leave without a face, in row order; h holds the offsets about the reference point. The
// caller measures lengths in a unit near the box's size, so that no product of coordinates overflows
// or underflows.
inline PassEnd cut_rows(const ScaledRows& R, std::span<const double> h,
                        const std::vector<std::array<std::int32_t, 2>>& pairs, const Vec3& lo, const Vec3& hi,
                        CutPolytope& P, std::vector<char>& skipped) {
  const auto m = static_cast<std::int32_t>(h.size());
  const double size = std::fmax(std::fmax(hi[0] - lo[0], hi[1] - lo[1]), hi[2] - lo[2]) * 0.5;
  skipped.assign(h.size(), 0);
  for (const auto& [p, q] : pairs) {
    if (parallel_removes(h, p, q, size)) skipped[p] = 1;
    if (parallel_removes(h, q, p, size)) skipped[q] = 1;
  }
  start_box(P, lo, hi, m);
  for (std::int32_t i : R.active) {
    if (skipped[i]) continue;
    if (cut(P, R.n[i], h[i], i) == CutResult::kEmpty) return PassEnd::kEmpty;
  }
  for (const CutFace& f : P.faces)
    if (f.plane >= m && f.size != 0) return PassEnd::kReachesBox;
  return PassEnd::kBounded;
}

// The in-plane axes of the face frame of unit normal n: u across the coordinate axis least aligned
// with n, v = n x u.
inline void face_axes(const Vec3& n, Vec3& u, Vec3& v) {
  const double ax = std::fabs(n[0]), ay = std::fabs(n[1]), az = std::fabs(n[2]);
  const Vec3 axis = (ax <= ay && ax <= az) ? Vec3{1, 0, 0} : (ay <= az ? Vec3{0, 1, 0} : Vec3{0, 0, 1});
  const double na = dot3(n, axis);
  u = {axis[0] - n[0] * na, axis[1] - n[1] * na, axis[2] - n[2] * na};
  const double ul = std::sqrt(dot3(u, u));
  u = {u[0] / ul, u[1] / ul, u[2] / ul};
  v = cross3(n, u);
}

// Face areas, centroids about the reference point and the volume of the cut polytope, into pm: each
// face's vertices in its plane's frame, by the shoelace formula (the faces of one plane summed). The
// polytope's lengths are in units of 2^unit.
inline void measure_faces(const CutPolytope& P, const ScaledRows& R, std::span<const double> h, int unit,
                          PolyhedronMeasure& pm) {
  const std::size_t m = h.size();
  std::vector<double> D(m, 0.0), Ms(m, 0.0), Mt(m, 0.0);
  std::vector<double> s, t;
  for (const CutFace& f : P.faces) {
    if (f.size == 0 || f.plane >= static_cast<std::int32_t>(m)) continue;
    Vec3 u, v;
    face_axes(R.n[f.plane], u, v);
    const std::size_t S = f.size;
    s.resize(S);
    t.resize(S);
    for (std::size_t j = 0; j < S; ++j) {
      const Vec3& p = P.vertices[P.cycles[f.begin + j]].p;
      s[j] = dot3(u, p);
      t[j] = dot3(v, p);
    }
    double d = D[f.plane], ms = Ms[f.plane], mt = Mt[f.plane];
    for (std::size_t j = 0; j < S; ++j) {
      const std::size_t q = j + 1 == S ? 0 : j + 1;
      const double kappa = s[j] * t[q] - t[j] * s[q];
      d = d + kappa;
      ms = ms + kappa * (s[j] + s[q]);
      mt = mt + kappa * (t[j] + t[q]);
    }
    D[f.plane] = d;
    Ms[f.plane] = ms;
    Mt[f.plane] = mt;
  }
  double W = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    if (D[i] == 0.0) continue;
    const Vec3& n = R.n[i];
    Vec3 u, v;
    face_axes(n, u, v);
    const double area = D[i] * 0.5;
    const double cs = Ms[i] / (3.0 * D[i]), ct = Mt[i] / (3.0 * D[i]);
    pm.areas[i] = times_pow2(area, 2 * unit);
    for (int c = 0; c < 3; ++c)
      pm.centroids[3 * i + c] = times_pow2((n[c] * h[i] + u[c] * cs) + v[c] * ct, unit);
    W = W + h[i] * area;
  }
  pm.volume = times_pow2(W / 3.0, 3 * unit);
}

template <class T>
PolyhedronMeasure polyhedron_measure(std::span<const T> a_in, std::span<const T> b_in, std::uint64_t m) {
  const double inf = std::numeric_limits<double>::infinity();
  PolyhedronMeasure pm;
  std::vector<Vec3> a(m);
  std::vector<double> b(m);
  bool nan = false;
  for (std::uint64_t i = 0; i < m; ++i) {
    a[i] = {static_cast<double>(a_in[3 * i]), static_cast<double>(a_in[3 * i + 1]),
            static_cast<double>(a_in[3 * i + 2])};
    b[i] = static_cast<double>(b_in[i]);
    nan = nan || std::isnan(a[i][0]) || std::isnan(a[i][1]) || std::isnan(a[i][2]) || std::isnan(b[i]);
    // a . x <= +inf holds everywhere: the row is left out as a zero row is.
    if (b[i] == inf) {
      a[i] = {0.0, 0.0, 0.0};
      b[i] = 0.0;
    }
  }
  pm.areas.assign(m, 0.0);
  pm.centroids.assign(3 * m, 0.0);
  ScaledRows R;
  const bool feasible = scale_rows(a, b, R, pm.norms);
  if (nan) {
    pm.volume = std::numeric_limits<double>::quiet_NaN();
    return pm;
  }
  if (!feasible) {
    pm.volume = 0.0;
    return pm;
  }
  if (R.active.empty()) {
    pm.volume = inf;
    return pm;
  }
  const auto pairs = parallel_pairs(R);

  // The first box: a cube about the origin, from the farthest plane's distance.
  std::vector<double> h(m, 0.0);
  double far = 0.0;
  for (std::int32_t i : R.active) {
    h[i] = R.b[i] / R.len[i];
    far = std::fmax(far, std::fabs(h[i]));
  }
  double H = 4.0 * std::fmax(far, 1e-300);
  const double last_cube = std::fmin(H * 0x1p44, 0x1p1000);
  Vec3 c = {0.0, 0.0, 0.0}, lo = {-H, -H, -H}, hi = {H, H, H};
  bool cube = true;
  CutPolytope P;
  std::vector<char> skipped;
  constexpr int kMaxPasses = 8;
  std::vector<double> hu(m, 0.0);
  int unit = 0;
  for (int pass = 0;; ++pass) {
    if (pass > 0)
      for (std::int32_t i : R.active) h[i] = offset_about(R.a[i], R.b[i], c) / R.len[i];
    // Lengths in units of 2^unit, near the box's size.
    unit = std::ilogb(std::fmax(std::fmax(std::fmax(-lo[0], hi[0]), std::fmax(-lo[1], hi[1])),
                                std::fmax(std::fmax(-lo[2], hi[2]), 0x1p-1000)));
    for (std::int32_t i : R.active) hu[i] = times_pow2(h[i], -unit);
    Vec3 ulo, uhi;
    for (int k = 0; k < 3; ++k) {
      ulo[k] = times_pow2(lo[k], -unit);
      uhi[k] = times_pow2(hi[k], -unit);
    }
    const PassEnd end = cut_rows(R, hu, pairs, ulo, uhi, P, skipped);
    if (end != PassEnd::kBounded) {
      if (cube && H < last_cube) {
        // The set reaches the cube, or lies outside it: a larger one.
        H = std::fmin(H * 0x1p22, last_cube);
        lo = {-H, -H, -H};
        hi = {H, H, H};
        continue;
      }
      if (end == PassEnd::kEmpty || cube || pass + 1 >= kMaxPasses) {
        pm.volume = end == PassEnd::kEmpty ? 0.0 : inf;
        return pm;
      }
      // The box of the pass before missed part of the set, by that pass's rounding: widen it.
      for (int k = 0; k < 3; ++k) {
        const double w = hi[k] - lo[k];
        lo[k] -= w;
        hi[k] += w;
      }
      continue;
    }
    cube = false;
    // The box of the vertices: done when the box cut down is within three times the set's size of it.
    Vec3 vlo = {inf, inf, inf}, vhi = {-inf, -inf, -inf};
    for (std::int32_t q : P.live) {
      const Vec3& p = P.vertices[q].p;
      for (int k = 0; k < 3; ++k) {
        vlo[k] = p[k] < vlo[k] ? p[k] : vlo[k];
        vhi[k] = p[k] > vhi[k] ? p[k] : vhi[k];
      }
    }
    for (int k = 0; k < 3; ++k) {
      vlo[k] = times_pow2(vlo[k], unit);
      vhi[k] = times_pow2(vhi[k], unit);
    }
    const double w = std::fmax(std::fmax(vhi[0] - vlo[0], vhi[1] - vlo[1]), vhi[2] - vlo[2]);
    bool tight = !(w > 0.0) || pass + 1 >= kMaxPasses;
    if (!tight) {
      tight = true;
      for (int k = 0; k < 3; ++k) tight = tight && lo[k] >= vlo[k] - 3.0 * w && hi[k] <= vhi[k] + 3.0 * w;
    }
    if (tight) break;
    Vec3 next;
    for (int k = 0; k < 3; ++k) {
      const double mid = vlo[k] * 0.5 + vhi[k] * 0.5;
      next[k] = c[k] + mid;
      lo[k] = (vlo[k] - mid) - 0.25 * w;
      hi[k] = (vhi[k] - mid) + 0.25 * w;
    }
    c = next;
  }
  measure_faces(P, R, hu, unit, pm);
  for (std::uint64_t i = 0; i < m; ++i) {
    if (pm.areas[i] == 0.0) continue;
    for (int k = 0; k < 3; ++k) pm.centroids[3 * i + k] = pm.centroids[3 * i + k] + c[k];
  }
  return pm;
}

}  // namespace corvane::halfspaces
