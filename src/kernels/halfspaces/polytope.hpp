#pragma once
// Exact volume of the convex polyhedron {x in R^3 : a_i . x <= b_i} by the divergence theorem: each
// plane is cut down to its face by clipping a large square in the plane against the other halfspaces,
// and V = (1/3) sum_i h_i A_i with h_i the plane's signed distance from a reference point. Face areas
// and centroids give the gradient: dV/db_i = A_i / |a_i| and dV/da_i = -(A_i / |a_i|) c_i. An unbounded
// set has volume +inf, an empty one 0, and a NaN normal or offset gives NaN; a row with offset +inf
// bounds nothing. Computed in f64 on the calling thread; O(m^3).
//
// The reference point is the origin, unless the set lies farther from it than twice its own extent
// (the bounding box of the faces' vertices): the measure is then formed again about the box's centre,
// with the offsets translated there in twice the working precision, so that the error follows the
// set's own size rather than its distance from the origin (moments h_i A_i that cancel, and faces
// clipped and summed about a point far outside them).
//
// Rows whose normalised normals agree to a few units in the last place are parallel: between them
// the tighter plane bounds the set and the other has no face, and planes that also agree in their
// offsets (to the same relative tolerance) are one plane, whose face the lowest-index row carries.
// Such a pair decides by its offsets instead of clipping, which would cut the face by rounding noise.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "math/exact.hpp"
#include "math/hypot.hpp"

namespace corvane::halfspaces {

using Vec3 = std::array<double, 3>;

// The bounding radius visits every plane triple (m^3/6 of them) and a face may be clipped m times with
// up to m vertices: a call is held to this many halfspaces, a few seconds of one core.
inline constexpr std::uint64_t kMaxHalfspaces = 2048;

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

// The polygon's part where alpha s + beta t - gamma <= 0 (a NaN value counts as outside), into `out`;
// `f` receives each vertex's value, computed once. Returns false, leaving `out` as it was, when every
// vertex is inside: the clip would copy the polygon unchanged.
inline bool clip_polygon_into(const std::vector<PlanePoint>& poly, double alpha, double beta, double gamma,
                              std::vector<PlanePoint>& out, std::vector<double>& f) {
  const std::size_t S = poly.size();
  f.resize(S);
  bool all_in = true;
  for (std::size_t j = 0; j < S; ++j) {
    f[j] = alpha * poly[j].s + beta * poly[j].t - gamma;
    all_in = all_in && f[j] <= 0.0;
  }
  if (all_in) return false;
  out.clear();
  for (std::size_t j = 0; j < S; ++j) {
    const std::size_t q = j + 1 == S ? 0 : j + 1;
    const PlanePoint& P = poly[j];
    const PlanePoint& Q = poly[q];
    const double fp = f[j], fq = f[q];
    const bool pin = fp <= 0.0, qin = fq <= 0.0;
    if (pin) out.push_back(P);
    if (pin != qin) {
      const double k = fp / (fp - fq);
      out.push_back({P.s + k * (Q.s - P.s), P.t + k * (Q.t - P.t)});
    }
  }
  return true;
}

inline std::vector<PlanePoint> clip_polygon(const std::vector<PlanePoint>& poly, double alpha, double beta,
                                            double gamma) {
  std::vector<PlanePoint> out;
  std::vector<double> f;
  if (!clip_polygon_into(poly, alpha, beta, gamma, out, f)) return poly;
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

namespace detail {

inline constexpr std::size_t kLanes = 8;
typedef double Lane8 __attribute__((vector_size(kLanes * sizeof(double))));
typedef long Mask8 __attribute__((vector_size(kLanes * sizeof(long))));

inline Lane8 load8(const double* p) {
  Lane8 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

inline Lane8 splat8(double x) { return Lane8{x, x, x, x, x, x, x, x}; }

// Whether every lane of a comparison result is set.
inline bool all_set(Mask8 m) {
#if defined(__AVX512F__)
  return _mm512_cmpeq_epi64_mask(reinterpret_cast<__m512i>(m), _mm512_setzero_si512()) == 0;
#elif defined(__AVX2__)
  __m256i lo, hi;
  __builtin_memcpy(&lo, &m, sizeof lo);
  __builtin_memcpy(&hi, reinterpret_cast<const char*>(&m) + sizeof lo, sizeof hi);
  return _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_and_si256(lo, hi))) == 15;
#else
  bool all = true;
  for (std::size_t l = 0; l < kLanes; ++l) all = all && m[l] != 0;
  return all;
#endif
}

}  // namespace detail

// R = max over the non-degenerate triples i < j < k of |v|, v the point where the three planes meet:
// det = a_i . (a_j x a_k), skipped when NaN or when 1e-12 sqrt(|a_i|^2 |a_j|^2 |a_k|^2) >= |det|, and
// v = (b_i (a_j x a_k) + b_j (a_k x a_i) + b_k (a_i x a_j)) / det. A NaN |v| is passed over, as is
// every vertex when no triple qualifies (R = 0; `any` tells). The maximum does not depend on the
// visiting order, and sqrt rises with its argument, so the largest |v|^2 gives R with one root.
// The k of one (i, j) run eight at a time: first without division or root, the numerator n and
// det^2, and where |n|^2 < G det^2 (1 - 2^-30) with G the largest |v|^2 so far, |v|^2 is below G
// whatever its rounding (both sides in the normal range, far from the few ulps of error of either
// side), so such a triple cannot raise R; nor can one with det = 0. The others, and every triple
// until one qualifies, are computed lane by lane as above.
inline double triple_radius(const std::vector<Vec3>& a, std::span<const double> b, std::span<const double> norms,
                            bool& any) {
  using namespace detail;
  const std::size_t m = a.size();
  // Coordinates by axis, padded with NaN rows (their determinants are NaN, so they never count).
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> ax(m + kLanes, nan), ay(m + kLanes, nan), az(m + kLanes, nan), bs(m + kLanes, nan),
      sq(m + kLanes, nan);
  for (std::size_t k = 0; k < m; ++k) {
    ax[k] = a[k][0];
    ay[k] = a[k][1];
    az[k] = a[k][2];
    bs[k] = b[k];
    sq[k] = norms[k] * norms[k];
  }
  const Lane8 lane_index = {0, 1, 2, 3, 4, 5, 6, 7};
  double top = 0.0;    // G
  Lane8 bound = {};    // G (1 - 2^-30) where G is in the normal range the bound needs, else 0
  auto raise_bound = [&] {
    const double g = top >= 0x1p-400 && top <= 0x1p+400 ? top * (1.0 - 0x1p-30) : 0.0;
    bound = splat8(g);
  };
  for (std::size_t i = 0; i < m; ++i) {
    const Lane8 aix = splat8(ax[i]), aiy = splat8(ay[i]), aiz = splat8(az[i]), bi = splat8(bs[i]);
    for (std::size_t j = i + 1; j < m; ++j) {
      const Vec3 cij = cross3(a[i], a[j]);
      const Lane8 ajx = splat8(ax[j]), ajy = splat8(ay[j]), ajz = splat8(az[j]), bj = splat8(bs[j]);
      const Lane8 cx = splat8(cij[0]), cy = splat8(cij[1]), cz = splat8(cij[2]), ninj = splat8(sq[i] * sq[j]);
      for (std::size_t k = j + 1; k < m; k += kLanes) {
        const Lane8 akx = load8(&ax[k]), aky = load8(&ay[k]), akz = load8(&az[k]), bk = load8(&bs[k]);
        const Lane8 jk0 = ajy * akz - ajz * aky, jk1 = ajz * akx - ajx * akz, jk2 = ajx * aky - ajy * akx;
        const Lane8 det = (aix * jk0 + aiy * jk1) + aiz * jk2;
        const Lane8 ki0 = aky * aiz - akz * aiy, ki1 = akz * aix - akx * aiz, ki2 = akx * aiy - aky * aix;
        const Lane8 n0 = (bi * jk0 + bj * ki0) + bk * cx;
        const Lane8 n1 = (bi * jk1 + bj * ki1) + bk * cy;
        const Lane8 n2 = (bi * jk2 + bj * ki2) + bk * cz;
        const Lane8 product = ninj * load8(&sq[k]);
        if (any) {
          // Passed over: lanes that cannot raise G, exactly degenerate ones (0 >= 1e-12 sqrt of a
          // number), and the padding.
          const Lane8 d2 = det * det;
          const Mask8 below = (d2 >= 0x1p-500) & (d2 <= 0x1p+500) & ((n0 * n0 + n1 * n1) + n2 * n2 < bound * d2);
          const Mask8 flat = (det == 0.0) & (product == product);
          const Mask8 pad = lane_index >= splat8(static_cast<double>(m - k));
          if (all_set(below | flat | pad)) continue;
        }
        Lane8 root = product;
        for (std::size_t l = 0; l < kLanes; ++l) root[l] = std::sqrt(root[l]);
        const Lane8 mag = det < 0.0 ? -det : det;
        const Mask8 ok = (det == det) & ~(splat8(1e-12) * root >= mag);
        const Lane8 v0 = n0 / det, v1 = n1 / det, v2 = n2 / det;
        const Lane8 len2 = (v0 * v0 + v1 * v1) + v2 * v2;
        const double before = top;
        for (std::size_t l = 0; l < kLanes; ++l) {
          if (ok[l] == 0) continue;
          any = true;
          if (len2[l] > top) top = len2[l];
        }
        if (top != before) raise_bound();
      }
    }
  }
  return std::sqrt(top);
}

// Normalised normals agreeing to this much in every coordinate are parallel, and parallel planes
// whose offsets (distances from the reference point) agree to this much relative to the larger are
// one plane: a few rounding errors of the normalisation, so a positive multiple of a row is its copy.
inline constexpr double kSamePlane = 0x1p-49;

inline bool parallel_normals(const Vec3& p, const Vec3& q) {
  return std::fabs(p[0] - q[0]) <= kSamePlane && std::fabs(p[1] - q[1]) <= kSamePlane &&
         std::fabs(p[2] - q[2]) <= kSamePlane;
}

// Whether the face of row e is bounded away by row k, a parallel row: k is tighter, or the same plane
// with the lower index. Otherwise k clips nothing from e's face.
inline bool parallel_removes(std::span<const double> h, std::size_t e, std::size_t k) {
  const double scale = std::fmax(std::fabs(h[e]), std::fabs(h[k]));
  if (std::isfinite(scale) && std::fabs(h[k] - h[e]) <= kSamePlane * scale) return k < e;
  return h[k] < h[e];
}

// The bounding box of the faces' vertices (lo > hi while empty).
struct VertexBox {
  Vec3 lo = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
};

// The faces of {x : a_i . x <= b_i} and its volume from moments about the origin, into pm (norms set,
// areas and centroids zero), and the box of the faces' vertices. Returns whether every face was
// measured: false when the set was found empty, unbounded or without volume before that.
inline bool measure_faces(const std::vector<Vec3>& a, std::span<const double> b, PolyhedronMeasure& pm,
                          VertexBox& box) {
  const std::size_t m = a.size();
  const double inf = std::numeric_limits<double>::infinity();
  box = VertexBox{};

  // 0 . x <= b < 0 has no solution, whatever the other rows say.
  bool finite = true;
  for (std::size_t i = 0; i < m; ++i) {
    if (pm.norms[i] == 0.0 && b[i] < 0.0) {
      pm.volume = 0.0;
      return false;
    }
    finite = finite && std::isfinite(pm.norms[i]) && std::isfinite(b[i]);
  }

  // Bounding radius from the vertices of all non-degenerate plane triples.
  bool any_triple = false;
  const double R = triple_radius(a, b, pm.norms, any_triple);
  if (m < 4 || !any_triple) {
    // No bounded volume: +inf for a set with points, 0 for an empty one. Three independent normals
    // always meet in a point; fewer independent ones reduce to a problem in their plane.
    pm.volume = finite && !any_triple && !feasible_without_volume(a, b, pm.norms) ? 0.0 : inf;
    return false;
  }

  double R2 = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    if (pm.norms[i] > 0.0) {
      const double q = std::fabs(b[i]) / pm.norms[i];
      if (q > R2) R2 = q;
    }
  }
  const double big = R > R2 ? R : R2;
  const double H = 4.0 * (big > 1e-300 ? big : 1e-300);
  const double edge = 0.999 * H;

  // Unit normals and plane offsets (those of zero rows are not finite and never parallel), and which
  // rows have a parallel one: rows in order of their normals' first coordinate, each compared with
  // the next ones until that coordinate differs by more than the tolerance.
  std::vector<Vec3> units(m);
  std::vector<double> offsets(m);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < m; ++i) {
    const double f = pm.norms[i];
    units[i] = {a[i][0] / f, a[i][1] / f, a[i][2] / f};
    offsets[i] = b[i] / f;
    if (!std::isnan(units[i][0])) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) { return units[p][0] < units[q][0]; });
  std::vector<char> has_parallel(m, 0);
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (std::size_t j = i + 1; j < order.size() && units[order[j]][0] - units[order[i]][0] <= kSamePlane; ++j) {
      if (parallel_normals(units[order[i]], units[order[j]])) has_parallel[order[i]] = has_parallel[order[j]] = 1;
    }
  }

  double W = 0.0;
  std::vector<PlanePoint> poly, next;  // the face being clipped and the next clip's result
  std::vector<double> values;           // the clip's value at each vertex
  for (std::size_t e = 0; e < m; ++e) {
    const double f = pm.norms[e];
    if (f == 0.0) continue;
    const Vec3& n = units[e];
    const double h = offsets[e];
    const Vec3 p0 = {n[0] * h, n[1] * h, n[2] * h};
    const double ax = std::fabs(n[0]), ay = std::fabs(n[1]), az = std::fabs(n[2]);
    const Vec3 axis = (ax <= ay && ax <= az) ? Vec3{1, 0, 0} : (ay <= az ? Vec3{0, 1, 0} : Vec3{0, 0, 1});
    const double na = dot3(n, axis);
    Vec3 u = {axis[0] - n[0] * na, axis[1] - n[1] * na, axis[2] - n[2] * na};
    const double ul = std::sqrt(dot3(u, u));
    u = {u[0] / ul, u[1] / ul, u[2] / ul};
    const Vec3 v = cross3(n, u);
    poly = square(H);
    for (std::size_t k = 0; k < m && !poly.empty(); ++k) {
      if (k == e) continue;
      if (has_parallel[e] && has_parallel[k] && parallel_normals(units[k], n)) {
        if (parallel_removes(offsets, e, k)) poly.clear();
        continue;
      }
      if (clip_polygon_into(poly, dot3(a[k], u), dot3(a[k], v), b[k] - dot3(a[k], p0), next, values))
        poly.swap(next);
    }
    if (poly.size() < 3) continue;
    for (const PlanePoint& P : poly) {
      if (std::fabs(P.s) >= edge || std::fabs(P.t) >= edge) {
        pm.volume = inf;
        return false;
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
    for (const PlanePoint& P : poly) {
      for (int c = 0; c < 3; ++c) {
        const double x = (p0[c] + u[c] * P.s) + v[c] * P.t;
        box.lo[c] = x < box.lo[c] ? x : box.lo[c];
        box.hi[c] = x > box.hi[c] ? x : box.hi[c];
      }
    }
  }
  pm.volume = W / 3.0;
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

template <class T>
PolyhedronMeasure polyhedron_measure(std::span<const T> a_in, std::span<const T> b_in, std::uint64_t m) {
  PolyhedronMeasure pm;
  std::vector<Vec3> a(m);
  std::vector<double> b(m);
  bool nan = false;
  for (std::uint64_t i = 0; i < m; ++i) {
    a[i] = {static_cast<double>(a_in[3 * i]), static_cast<double>(a_in[3 * i + 1]),
            static_cast<double>(a_in[3 * i + 2])};
    b[i] = static_cast<double>(b_in[i]);
    nan = nan || std::isnan(a[i][0]) || std::isnan(a[i][1]) || std::isnan(a[i][2]) || std::isnan(b[i]);
    // a . x <= +inf holds everywhere: the row is left out as a zero row is (its infinite offset would
    // make the starting square infinite and every face NaN, so the set empty).
    if (b[i] == std::numeric_limits<double>::infinity()) {
      a[i] = {0.0, 0.0, 0.0};
      b[i] = 0.0;
    }
  }
  pm.norms.resize(m);
  for (std::uint64_t i = 0; i < m; ++i) pm.norms[i] = std::sqrt(dot3(a[i], a[i]));
  pm.areas.assign(m, 0.0);
  pm.centroids.assign(3 * m, 0.0);
  if (nan) {
    pm.volume = std::numeric_limits<double>::quiet_NaN();
    return pm;
  }
  // (Far away, the moments about the origin may also overflow: the volume is then formed again even
  // when it came out infinite or NaN.)
  VertexBox box;
  if (!measure_faces(a, b, pm, box)) return pm;
  Vec3 c;
  double extent = 0.0, distance = 0.0;
  for (int k = 0; k < 3; ++k) {
    c[k] = box.lo[k] * 0.5 + box.hi[k] * 0.5;
    extent = std::fmax(extent, box.hi[k] - box.lo[k]);
    distance = std::fmax(distance, std::fabs(c[k]));
  }
  if (!(distance > 2.0 * extent && std::isfinite(distance))) return pm;

  // Far from the origin: again about the centre of the box.
  for (std::uint64_t i = 0; i < m; ++i) b[i] = offset_about(a[i], b[i], c);
  pm.areas.assign(m, 0.0);
  pm.centroids.assign(3 * m, 0.0);
  measure_faces(a, b, pm, box);
  for (std::uint64_t i = 0; i < m; ++i) {
    if (pm.areas[i] == 0.0) continue;
    for (int k = 0; k < 3; ++k) pm.centroids[3 * i + k] = pm.centroids[3 * i + k] + c[k];
  }
  return pm;
}

}  // namespace corvane::halfspaces
