#pragma once
// Exact volume of the convex polyhedron {x in R^3 : a_i . x <= b_i} by the divergence theorem,
// V = (1/3) sum_i h_i A_i, with A_i the area of row i's face and h_i the distance of its plane from a
// vertex of the set (so no term is negative). Face areas and centroids give the gradient:
// dV/db_i = A_i / |a_i| and dV/da_i = -(A_i / |a_i|) c_i. An unbounded set has volume +inf, an empty
// one 0 (whatever the number of rows), and a NaN normal or offset gives NaN; a row with offset +inf
// bounds nothing. Computed in f64 on the calling thread.
//
// The faces are those of one polytope cut down by the rows in turn (cut_polytope.hpp): every vertex is
// formed once and shared by the faces through it, so the surface closes, and two faces that meet at a
// grazing angle share their edge however poorly its position is determined; the volume then moves
// by rounding only. Each row is scaled by a power of two before anything else (the cuts use the
// scaled rows as given, not normalised ones, whose rounding would turn a plane by an ulp: a tilt
// that moves a long set's far end by more than its thickness), so no product of norms forms: rows of
// size 1e-300 or 1e300 measure as rows of size 1.
//
// Empty, flat (no interior) and unbounded are decided first, in that order, exactly on the rows as
// given (interior.hpp), so neither rounding nor the rows' order tips them: empty and flat sets have
// volume 0, unbounded ones (interior, and some y != 0 with a_i . y <= 0 for every row) +inf, never
// judged by their size. A bounded set is +inf only where its volume overflows (its face areas then
// give its gradient, volumes.cpp): a pass that cannot close it leaves the last one
// that did to be measured, and one the cuts lose entirely (thinner along an axis than the box's
// precision, 1e-250 among 1e100) is measured again with each axis scaled to its extent.
// The decision leaves a point inside the set (the mean of a first plain pass's vertices about the
// origin, or the program's) and the starting box follows the set from there: a cube about that point
// four times the ball, grown by 2^20 while the set reaches its faces (a bounded set far longer than
// its ball), up to 2^1000. Then, while that box exceeds the set by more than three times the set's
// extent on some axis, the box of the vertices found, per axis widened by a quarter of their extent
// there, about its centre, with the offsets moved there in twice the working precision. So the error
// follows the set's own extent on each axis, not its distance from the
// origin or the planes', nor its longest side. A set still thin beside that box (a slab or a needle
// across the axes) is cut once more, about the mean of its vertices, with every crossing moved onto
// its plane (cut_polytope.hpp), and
// its long thin faces are measured from differences carried to twice the working precision: the
// error stays within a few ulps of the volume to aspect ratios of 1e15. Lengths are counted in a
// power of two near the box's size, so areas and volumes overflow or underflow only as results.
//
// A set thinner than 2^-48 of its size, or one no pass measures, goes down one fallback ladder
// (fall_back): the cuts' volume where its error is proven below 2^-30 of it (certified_error.hpp), the
// exact measure over rationals from the rows that bound it, the axes rescaled, the error beyond 2^1000,
// and 0 below rounding.
//
// A row with an infinite coefficient is read as its limit: the plane through the origin across the
// infinite components (a finite offset divided by an infinite norm).
//
// Rows whose normalised normals agree to a few units in the last place of every coordinate are
// parallel. Between exactly parallel rows the tighter plane bounds the set and the other has no face;
// they compare their offsets exactly, so the tighter carries the face however little they differ, and
// the cuts skip the other. Rows parallel to rounding only (a multiple of a row, rounded) all cut, so the
// volume is that of the rows as given; where their planes lie within 2^-47 of the set's size of each
// other at the set they may cross inside it, splitting their face by rounding noise, so they are one
// plane, and once the set is measured (on every path) the face goes whole to one row of the plane: the
// lowest-index row of those no exactly parallel row is tighter than (copy_carriers, carry_copies).
// Planes further apart are distinct, and the tighter across the set carries its face as the exact
// derivative does.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "kernels/halfspaces/polytope/certified_error.hpp"
#include "kernels/halfspaces/polytope/cut_polytope.hpp"
#include "kernels/halfspaces/polytope/exact_rational.hpp"
#include "kernels/halfspaces/polytope/interior.hpp"
#include "math/compensated.hpp"
#include "math/exact.hpp"
#include "math/exact_sign.hpp"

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
  // Rows whose plane lies beyond 2^1022 of the origin (the scaled offset overflows): part of every
  // decision, as given, but cut by no pass (below: `rejected` those with the origin outside).
  std::vector<std::int32_t> far;
  bool rejected = false;
  // The rows as given (a row with an infinite coefficient as its limit): every decision is made on
  // these, exactly, never on the scaled ones, whose tiny components and offsets may have rounded.
  std::vector<Vec3> ga;
  std::vector<double> gb;
};

// Scales the rows into R and sets the norms |a_i|. Returns false when a row alone has no solution: a
// zero row with a negative offset, or an offset of -inf. A finite offset that overflows once scaled is
// still a halfspace (1e-300 x <= -1e300 is x <= -1e600): its row joins `far`, with its scaled offset
// held at the largest double for the rounded program (a candidate only; decisions read the row as given).
inline bool scale_rows(const std::vector<Vec3>& a, const std::vector<double>& b, ScaledRows& R,
                       std::vector<double>& norms) {
  const std::size_t m = a.size();
  R.a.assign(m, Vec3{0, 0, 0});
  R.b.assign(m, 0.0);
  R.len.assign(m, 0.0);
  R.n.assign(m, Vec3{0, 0, 0});
  R.ga = a;
  R.gb = b;
  R.active.clear();
  R.far.clear();
  R.rejected = false;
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
      R.ga[i] = as;
      R.gb[i] = bs;
    } else {
      const int e = std::ilogb(s);
      for (int k = 0; k < 3; ++k) as[k] = times_pow2(a[i][k], -e);
      bs = times_pow2(b[i], -e);
      norms[i] = times_pow2(std::sqrt(dot3(as, as)), e);
    }
    const double len = std::sqrt(dot3(as, as));
    const double h = bs / len;
    const bool beyond = std::isinf(h) && std::isfinite(R.gb[i]);
    if (!beyond && h == -std::numeric_limits<double>::infinity()) return false;
    if (!beyond && h == std::numeric_limits<double>::infinity()) continue;  // a plane beyond any point
    R.a[i] = as;
    R.b[i] = beyond ? std::copysign(std::numeric_limits<double>::max(), bs) : bs;
    R.len[i] = len;
    R.n[i] = {as[0] / len, as[1] / len, as[2] / len};
    if (beyond) {
      R.far.push_back(static_cast<std::int32_t>(i));
      R.rejected = R.rejected || bs < 0.0;
    } else {
      R.active.push_back(static_cast<std::int32_t>(i));
    }
  }
  return true;
}

// b - a . c carried to twice the working precision and rounded once (math/compensated.hpp), so that the
// offset about c is as exact as if the set had been given about c; the plain form where the error
// terms leave the range of the split (huge or tiny operands).
inline double offset_about(const Vec3& a, double b, const Vec3& c) {
  const double r = math::dot2<3>({-a[0], -a[1], -a[2]}, c, b);
  return std::isfinite(r) ? r : b - dot3(a, c);
}

// Normalised normals agreeing to this much relative to every coordinate are parallel: a few rounding
// errors of the normalisation, so that a positive multiple of a row, rounded, is parallel to it, while
// rows that differ in a small coordinate's own digits (a wedge 2^50 long) are not. A tolerance on
// values, not a sign filter: it says which rows may be one plane (exactly parallel rows are told apart
// by exact signs, exactly_parallel; the others by their distance at the set, copy_carriers).
inline constexpr double kSamePlane = 0x1p-49;

inline bool parallel_normals(const Vec3& p, const Vec3& q) {
  for (int k = 0; k < 3; ++k)
    if (!(std::fabs(p[k] - q[k]) <= kSamePlane * std::fmax(std::fabs(p[k]), std::fabs(q[k])))) return false;
  return true;
}

// The pairs of active rows with parallel normals, and those (p, q), p < q, with opposite normals, to
// that tolerance: rows in order of their normals' first coordinate's magnitude (the same for parallel
// and opposite normals), each compared with the next ones until it differs by more than the tolerance.
struct NearPairs {
  std::vector<std::array<std::int32_t, 2>> parallel, opposite;
};

inline NearPairs near_pairs(const ScaledRows& R) {
  std::vector<std::pair<double, std::int32_t>> keys;
  keys.reserve(R.active.size());
  for (std::int32_t i : R.active) keys.push_back({std::fabs(R.n[i][0]), i});
  std::sort(keys.begin(), keys.end());
  NearPairs out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size() && keys[j].first - keys[i].first <= kSamePlane; ++j) {
      const std::int32_t p = keys[i].second, q = keys[j].second;
      const Vec3& nq = R.n[q];
      if (parallel_normals(R.n[p], nq)) out.parallel.push_back({p, q});
      else if (parallel_normals(R.n[p], Vec3{-nq[0], -nq[1], -nq[2]})) out.opposite.push_back({std::min(p, q), std::max(p, q)});
    }
  }
  return out;
}

using math::product_difference_sign;

// Whether the scaled normals p and q point exactly the same way (q = t p, t > 0, in exact arithmetic).
inline bool exactly_parallel(const Vec3& p, const Vec3& q) {
  for (int k = 0; k < 3; ++k) {
    const int i = (k + 1) % 3, j = (k + 2) % 3;
    if (product_difference_sign(p[i], q[j], p[j], q[i]) != 0) return false;
  }
  return dot3(p, q) > 0.0;
}

// Whether row k, exactly parallel to row e, leaves e without a face: k is the tighter plane, or the
// same plane with the lower index. They compare their offsets as given, exactly, so the tighter carries
// the face however little they differ.
inline bool exactly_removes(const ScaledRows& R, std::int32_t e, std::int32_t k) {
  // h_k - h_e has the sign of b_k |a_e[j]| - b_e |a_k[j]|, j a non-zero component (of one sign in
  // both rows: without the magnitudes a negative component would make the looser plane the tighter)
  const int j = R.a[e][0] != 0.0 ? 0 : (R.a[e][1] != 0.0 ? 1 : 2);
  const int order = product_difference_sign(R.b[k], std::fabs(R.a[e][j]), R.b[e], std::fabs(R.a[k][j]));
  return order < 0 || (order == 0 && k < e);
}

// The rows an exactly parallel row leaves without a face (exact signs: of the rows exactly parallel to
// one another, the tightest with the lowest index keeps its face, whatever their order): the cuts
// skip them. Rows parallel to rounding only all cut, so the set measured is that of the rows as given;
// which of them carries a face split among them is decided once, at the end (carry_copies).
inline void exactly_covered(const ScaledRows& R, const std::vector<std::array<std::int32_t, 2>>& pairs, std::size_t m,
                            std::vector<char>& covered) {
  covered.assign(m, 0);
  for (const auto& [p, q] : pairs) {
    if (!exactly_parallel(R.a[p], R.a[q])) continue;
    if (exactly_removes(R, p, q)) covered[p] = 1;
    if (exactly_removes(R, q, p)) covered[q] = 1;
  }
}

// Copies of one plane, decided from the rows alone once the set is measured: rows exactly parallel to
// one another, and rows parallel to rounding (kSamePlane) whose distances from the point x inside the
// set agree to kSamePlane times 4 `size` (size the set's reach from x): two such planes may cross inside
// the set, where the cuts would split their face by rounding noise. Planes further apart are distinct
// (one is the tighter across the whole set, and the cuts give it the face, as the exact derivative
// does). Each group (transitively) is carried by its lowest-index row of those no exactly parallel row
// is tighter than, whatever the rows' order; every row's carrier is returned (itself where alone).
inline std::vector<std::int32_t> copy_carriers(const ScaledRows& R, const std::vector<std::array<std::int32_t, 2>>& pairs,
                                               std::size_t m, const Vec3& x, double size) {
  std::vector<std::int32_t> root(m);
  for (std::size_t i = 0; i < m; ++i) root[i] = static_cast<std::int32_t>(i);
  const auto find = [&](std::int32_t i) {
    while (root[i] != i) i = root[i] = root[root[i]];
    return i;
  };
  const auto join = [&](std::int32_t p, std::int32_t q) {
    p = find(p), q = find(q);
    if (p != q) root[std::max(p, q)] = std::min(p, q);
  };
  std::vector<char> covered;
  exactly_covered(R, pairs, m, covered);
  const double tolerance = 4.0 * kSamePlane * size;
  for (const auto& [p, q] : pairs) {
    if (exactly_parallel(R.a[p], R.a[q])) {
      join(p, q);
      continue;
    }
    if (covered[p] || covered[q]) continue;
    const double hp = offset_about(R.a[p], R.b[p], x) / R.len[p], hq = offset_about(R.a[q], R.b[q], x) / R.len[q];
    if (std::fabs(hp - hq) <= tolerance) join(p, q);
  }
  // the group's carrier: its lowest-index row no exactly parallel row covers (the tightest of exactly
  // parallel rows, lowest index first, is never covered)
  std::vector<std::int32_t> lowest(m, -1), carrier(m);
  for (std::size_t i = 0; i < m; ++i) {
    const std::int32_t g = find(static_cast<std::int32_t>(i));
    if (!covered[i] && lowest[g] < 0) lowest[g] = static_cast<std::int32_t>(i);
  }
  for (std::size_t i = 0; i < m; ++i) {
    const std::int32_t g = find(static_cast<std::int32_t>(i));
    carrier[i] = lowest[g] >= 0 ? lowest[g] : static_cast<std::int32_t>(i);
  }
  return carrier;
}

enum class PassEnd { kBounded, kEmpty, kReachesBox };

// One polytope: the box [lo, hi] about the reference point cut by every active row that no exactly
// parallel row leaves without a face, in row order; g holds the offsets about the reference point in
// the box's unit. The caller measures lengths in a unit near the box's size, so that no product of
// coordinates overflows or underflows.
inline PassEnd cut_rows(const ScaledRows& R, std::span<const double> g,
                        const std::vector<std::array<std::int32_t, 2>>& pairs, const Vec3& lo, const Vec3& hi,
                        CutPolytope& P, std::vector<char>& skipped, bool precise = false) {
  const auto m = static_cast<std::int32_t>(g.size());
  exactly_covered(R, pairs, g.size(), skipped);
  start_box(P, lo, hi, m);
  P.precise = precise;
  for (std::int32_t i : R.active) {
    if (skipped[i]) continue;
    if (cut(P, R.a[i], g[i], i) == CutResult::kEmpty) return PassEnd::kEmpty;
  }
  for (const CutFace& f : P.faces)
    if (f.plane >= m && f.size != 0) return PassEnd::kReachesBox;
  return PassEnd::kBounded;
}

// Face areas, centroids about the reference point and the volume of the cut polytope, into pm. Each
// face is a fan of triangles from its first vertex, measured by det(a_i, d_j, d_j+1) (twice the area
// times |a_i|) from the differences d_j to that vertex, carried to twice the working precision where
// the plain form would lose more than a few bits (long thin faces). The volume is the sum of the
// pyramids from one vertex p of the polytope, (1/3) A_i h_i, h_i >= 0 the distance of p from plane i:
// no term cancels another. The polytope's lengths are in units of 2^unit.
inline void measure_faces(const CutPolytope& P, const ScaledRows& R, std::span<const double> g, int unit,
                          PolyhedronMeasure& pm, FaceRounding* rounding = nullptr) {
  const std::size_t m = g.size();
  if (rounding) {
    rounding->sum.assign(m, 0.0);
    rounding->fan.assign(m, 0.0);
  }
  std::vector<double> D(m, 0.0);
  std::vector<Vec3> M(m, Vec3{0, 0, 0});
  std::vector<Vec3> dh, dl;
  std::vector<double> det;
  for (const CutFace& f : P.faces) {
    if (f.size < 3 || f.plane >= static_cast<std::int32_t>(m)) continue;
    const Vec3& a = R.a[f.plane];
    const std::int32_t first = P.cycles[f.begin];
    const CutVertex& base = P.vertices[first];
    const std::size_t S = f.size;
    dh.resize(S);
    dl.resize(S);
    det.assign(S, 0.0);
    // The differences in two parts (the second part 0 where they are exact or the cuts plain) where
    // the vertices carry low parts, or once the plain ones are seen to cancel.
    const auto differences = [&](bool two_parts) {
      for (std::size_t j = 1; j < S; ++j) {
        const std::int32_t at = P.cycles[f.begin + j];
        const Vec3& q = P.vertices[at].p;
        if (!two_parts) {
          dh[j] = {q[0] - base.p[0], q[1] - base.p[1], q[2] - base.p[2]};
          continue;
        }
        for (int c = 0; c < 3; ++c) {
          double e;
          dh[j][c] = math::two_sum(q[c], -base.p[c], e);
          dl[j][c] = e + (low_part(P, at)[c] - low_part(P, first)[c]);
          dh[j][c] = math::two_sum(dh[j][c], dl[j][c], dl[j][c]);  // dl may exceed dh where q and base nearly agree
        }
      }
    };
    differences(P.precise);
    double sum = 0.0, bound = 0.0;
    for (std::size_t j = 1; j + 1 < S; ++j) {
      const Vec3 &p = dh[j], &q = dh[j + 1];
      det[j] = dot3(a, cross3(p, q));
      sum += det[j];
      for (int c = 0; c < 3; ++c) {
        const int i = (c + 1) % 3, k = (c + 2) % 3;
        bound += std::fabs(a[c]) * (std::fabs(p[i] * q[k]) + std::fabs(p[k] * q[i]));
      }
    }
    const bool two_part = bound > 0x1p4 * std::fabs(sum);
    if (two_part) {
      // The cross products cancel (a long thin face): each one from the differences in two parts.
      if (!P.precise) differences(true);
      sum = 0.0;
      for (std::size_t j = 1; j + 1 < S; ++j) {
        const Vec3 &ph = dh[j], &pl = dl[j], &qh = dh[j + 1], &ql = dl[j + 1];
        det[j] = math::triple_two_part(a, ph, pl, qh, ql);
        sum += det[j];
      }
    }
    if (rounding) {
      // each determinant to a few roundings of its terms' size (of twice the working precision where
      // formed in two parts, the plain differences rounded too otherwise), and their running sum
      double fan = 0.0;
      for (std::size_t j = 1; j + 1 < S; ++j) fan += std::fabs(det[j]);
      rounding->fan[static_cast<std::size_t>(f.plane)] += fan;
      rounding->sum[static_cast<std::size_t>(f.plane)] +=
          (two_part ? 0x1p-96 : 0x1p-48) * bound + static_cast<double>(S) * 0x1p-51 * fan;
    }
    Vec3 moment = {0.0, 0.0, 0.0};
    for (std::size_t j = 1; j + 1 < S; ++j)
      for (int c = 0; c < 3; ++c) moment[c] += det[j] * (dh[j][c] + dh[j + 1][c]);
    D[f.plane] += sum;
    for (int c = 0; c < 3; ++c) M[f.plane][c] += sum * base.p[c] + moment[c] / 3.0;
  }
  // The apex: a vertex of the polytope, inside every plane to rounding.
  const std::int32_t top = P.live.empty() ? 0 : P.live[0];
  const CutVertex& apex = P.vertices[top];
  double W = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    if (D[i] == 0.0) continue;
    const double len = R.len[i];
    const double area = D[i] * 0.5 / len;
    const double h = P.live.empty() ? 0.0 : -plane_value(R.a[i], apex.p, low_part(P, top), g[i]) / len;
    pm.areas[i] = times_pow2(area, 2 * unit);
    for (int c = 0; c < 3; ++c) pm.centroids[3 * i + c] = times_pow2(M[i][c] / D[i], unit);
    W = W + area * std::fmax(h, 0.0);
  }
  pm.volume = times_pow2(W / 3.0, 3 * unit);
}

// The one attribution of a face written as several rows, on every path (the cuts, the thin set cut
// again, the certified and the exact measures): the cuts and the exact measure give each row that
// bounds the set its own piece (copies parallel to rounding only are planes of their own there), and
// each group of copies (copy_carriers) then gives its pieces to its carrier, with their centroid
// together. The groups are decided about the face centroids' mean by area (a point inside the set),
// size the farthest centroid's distance from it. (A row with an infinite coefficient keeps its own.)
inline void carry_copies(const ScaledRows& R, const std::vector<std::array<std::int32_t, 2>>& pairs,
                         PolyhedronMeasure& pm) {
  if (pairs.empty()) return;
  const std::size_t m = pm.areas.size();
  // The weights: each area over the largest finite one, or the infinite areas alone (a volume that
  // overflows), so that no sum overflows.
  double largest = 0.0;
  bool infinite = false;
  for (double A : pm.areas) {
    if (std::isinf(A)) infinite = true;
    else if (A > largest) largest = A;
  }
  const auto weight = [&](double A) { return infinite ? (std::isinf(A) ? 1.0 : 0.0) : (A > 0.0 ? A / largest : 0.0); };
  double total = 0.0;
  for (double A : pm.areas) total += weight(A);
  if (!(total > 0.0)) return;
  Vec3 mean = {0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < m; ++i)
    for (int k = 0; k < 3; ++k) mean[k] += pm.centroids[3 * i + k] * (weight(pm.areas[i]) / total);
  double size = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    if (!(pm.areas[i] > 0.0)) continue;
    const Vec3 d = {pm.centroids[3 * i] - mean[0], pm.centroids[3 * i + 1] - mean[1], pm.centroids[3 * i + 2] - mean[2]};
    size = std::fmax(size, std::hypot(d[0], d[1], d[2]));
  }
  if (!std::isfinite(mean[0] + mean[1] + mean[2])) return;
  // A set whose faces' normals lie in one plane to 2^-40 (a sliver or a needle closed only by rows
  // that differ by their rounding: a tetrahedron whose three sides are one plane written three times,
  // rounded, over its base) is made of the copies' differences: each row keeps its own face there.
  std::int32_t first = -1, second = -1;
  double turn = 0.0, spread = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    if (pm.areas[i] == 0.0) continue;
    if (first < 0) {
      first = static_cast<std::int32_t>(i);
      continue;
    }
    const Vec3 c = cross3(R.n[first], R.n[i]);
    const double t = dot3(c, c);
    if (t > turn) turn = t, second = static_cast<std::int32_t>(i);
  }
  if (second < 0) return;
  const Vec3 axis = cross3(R.n[first], R.n[second]);
  for (std::size_t i = 0; i < m; ++i)
    if (pm.areas[i] != 0.0) spread = std::fmax(spread, std::fabs(dot3(axis, R.n[i])));
  if (!(spread > 0x1p-40)) return;
  const std::vector<std::int32_t> carrier = copy_carriers(R, pairs, m, mean, size);
  for (std::size_t i = 0; i < m; ++i) {
    const auto c = static_cast<std::size_t>(carrier[i]);
    if (c == i || pm.areas[i] == 0.0 || !std::isfinite(pm.norms[i]) || !std::isfinite(pm.norms[c])) continue;
    const double sum = pm.areas[c] + pm.areas[i];
    double wc = pm.areas[c] / sum, wi = pm.areas[i] / sum;
    if (std::isinf(sum)) {
      wc = std::isinf(pm.areas[c]) ? 1.0 : 0.0;
      wi = std::isinf(pm.areas[i]) ? 1.0 : 0.0;
      if (wc == wi) wc = wi = 0.5;
    }
    for (int k = 0; k < 3; ++k) {
      double& to = pm.centroids[3 * c + k];
      to = to * wc + pm.centroids[3 * i + k] * wi;
      pm.centroids[3 * i + k] = 0.0;
    }
    pm.areas[c] = sum;
    pm.areas[i] = 0.0;
  }
}

// The power of two 2^s_k near each axis's extent of the set (bounded, with interior), from the
// rounded program's extremes of each coordinate; 0 where it finds no extent. An extreme at the
// program's box is no extent: the rounding of planes meeting at grazing angles, not the set, reached it.
inline std::array<int, 3> axis_scales(const ScaledRows& R) {
  constexpr double kBox = 0x1p1015;
  std::vector<LpRow<3>> rows;
  rows.reserve(R.active.size());
  for (std::int32_t i : shuffled(R.active)) rows.push_back({R.a[i], R.b[i], i});
  std::array<int, 3> s{0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    double ends[2];
    for (int e = 0; e < 2; ++e) {
      std::array<double, 3> c{0.0, 0.0, 0.0};
      c[k] = e ? 1.0 : -1.0;
      LpBasis basis;
      ends[e] = seidel<3>(std::span<const LpRow<3>>(rows), c, kBox, basis)[k];
    }
    const double extent = ends[1] - ends[0];
    if (extent > 0.0 && std::isfinite(extent) && std::fabs(ends[0]) < kBox && std::fabs(ends[1]) < kBox)
      s[k] = std::ilogb(extent);
  }
  return s;
}

// Rows that bound the set, as candidates: those the rounded program's optimum lies on in the 14
// directions of the axes and the cube's diagonals (each extreme is held by its basis alone, so
// together they bound a polytope about the set, to the program's rounding). The exact measure checks
// them and adds every row their polytope's vertices break, so rows far from the set never join.
inline std::vector<std::int32_t> extreme_rows(const ScaledRows& R) {
  constexpr double kBox = 0x1p1015;
  std::vector<LpRow<3>> rows;
  rows.reserve(R.active.size());
  for (std::int32_t i : shuffled(R.active)) rows.push_back({R.a[i], R.b[i], i});
  std::vector<std::int32_t> out;
  for (int d = 0; d < 14; ++d) {
    std::array<double, 3> c{0.0, 0.0, 0.0};
    if (d < 6) {
      c[static_cast<std::size_t>(d / 2)] = d % 2 ? 1.0 : -1.0;
    } else {
      for (int k = 0; k < 3; ++k) c[static_cast<std::size_t>(k)] = ((d - 6) >> k) & 1 ? 1.0 : -1.0;
    }
    LpBasis basis;
    seidel<3>(std::span<const LpRow<3>>(rows), c, kBox, basis);
    for (int k = 0; k < basis.size; ++k)
      if (basis.id[static_cast<std::size_t>(k)] >= 0) out.push_back(basis.id[static_cast<std::size_t>(k)]);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The relative accuracy a thin set's measure keeps: the cuts' volume where its error is proven below
// this much of it (certified_error.hpp), else the exact one.
inline constexpr double kThinAccuracy = 0x1p-30;

// Whether the cut polytope P (offsets g about c in units of 2^unit) measures the set with a proven
// error below kThinAccuracy of its volume: the rows as given are the scaled ones exactly (no
// component or offset rounded by the scaling), and no plane lies beyond 2^1022.
inline bool cuts_within_accuracy(const CutPolytope& P, const ScaledRows& R, std::span<const double> g, const Vec3& c,
                                 int unit, const FaceRounding& rounding, double volume) {
  if (!R.far.empty() || !(volume >= std::numeric_limits<double>::min())) return false;
  std::vector<double> exact_g(g.size(), 0.0);
  for (std::int32_t i : R.active) {
    const auto k = static_cast<std::size_t>(i);
    const Vec3& ga = R.ga[k];
    const int e = std::ilogb(std::fmax(std::fmax(std::fabs(ga[0]), std::fabs(ga[1])), std::fabs(ga[2])));
    for (int j = 0; j < 3; ++j)
      if (std::ldexp(R.a[k][j], e) != ga[j]) return false;
    if (std::ldexp(R.b[k], e) != R.gb[k]) return false;
    // g_i = b_i - a_i . c carried to twice the working precision, rounded once, then scaled
    const double terms = std::fabs(R.b[k]) + std::fabs(R.a[k][0] * c[0]) + std::fabs(R.a[k][1] * c[1]) + std::fabs(R.a[k][2] * c[2]);
    exact_g[k] = 0x1p-52 * std::fabs(g[k]) + times_pow2(0x1p-100 * terms, -unit) + 0x1p-1070;
    if (!std::isfinite(exact_g[k])) return false;
  }
  const double w = times_pow2(volume, -3 * unit);
  const double bound = certified_error(P, R.a, R.len, g, exact_g, R.active, rounding, w);
  return bound <= kThinAccuracy * w;
}

// The cut passes' state: the box [lo, hi] about c, the polytope cut, the offsets about c in units of
// 2^unit, and the passes run.
struct CutPasses {
  static constexpr int kMaxPasses = 8;
  const ScaledRows& R;
  const std::vector<std::array<std::int32_t, 2>>& pairs;
  Vec3 c = {0.0, 0.0, 0.0};
  double H = 0.0;
  Vec3 lo{}, hi{};
  bool cube = true, grown = false;
  CutPolytope P;
  std::vector<char> skipped;
  std::vector<double> g;
  int unit = 0, passes = 0;

  CutPasses(const ScaledRows& rows, const std::vector<std::array<std::int32_t, 2>>& parallel, std::size_t m)
      : R(rows), pairs(parallel), g(m, 0.0) {}

  // One pass: the box cut by every row about c.
  PassEnd run(bool retry) {
    for (std::int32_t i : R.active) g[i] = c == Vec3{0.0, 0.0, 0.0} ? R.b[i] : offset_about(R.a[i], R.b[i], c);
    // Lengths in units of 2^unit, near the box's size.
    unit = std::ilogb(std::fmax(std::fmax(std::fmax(-lo[0], hi[0]), std::fmax(-lo[1], hi[1])),
                                std::fmax(std::fmax(-lo[2], hi[2]), 0x1p-1000)));
    for (std::int32_t i : R.active) g[i] = times_pow2(g[i], -unit);
    Vec3 ulo, uhi;
    for (int k = 0; k < 3; ++k) {
      ulo[k] = times_pow2(lo[k], -unit);
      uhi[k] = times_pow2(hi[k], -unit);
    }
    // Reaching the box is decided on crossings placed onto their planes: placed from their ends
    // alone, a set thin beside the box could be lost to their rounding. Once the cube has grown past
    // the first, every pass places them so: the set is long beside its largest ball, so some of its
    // vertices are where nearly parallel planes meet.
    PassEnd end = cut_rows(R, g, pairs, ulo, uhi, P, skipped, grown);
    if (end != PassEnd::kBounded && !grown && retry) end = cut_rows(R, g, pairs, ulo, uhi, P, skipped, true);
    return end;
  }

  // The decision's first pass: cut plainly in the cube about the origin four times the farthest
  // plane's distance; where it closes the set, the mean of its vertices, if it lies deep inside beside
  // the box (not a sliver thinner than the plain pass's rounding, which can close on part of it). The
  // measure then goes on from that pass.
  std::optional<Vec3> first(double far) {
    H = 4.0 * std::fmax(far, 1e-300);
    lo = {-H, -H, -H}, hi = {H, H, H};
    if (run(false) != PassEnd::kBounded || P.live.empty()) return std::nullopt;
    Vec3 mean = {0.0, 0.0, 0.0};
    for (std::int32_t q : P.live)
      for (int k = 0; k < 3; ++k) mean[k] += P.vertices[q].p[k];
    for (int k = 0; k < 3; ++k) mean[k] = mean[k] / static_cast<double>(P.live.size());
    double depth = std::numeric_limits<double>::infinity();
    for (std::int32_t i : R.active) depth = std::fmin(depth, (g[i] - dot3(R.a[i], mean)) / R.len[i]);
    for (int k = 0; k < 3; ++k) mean[k] = times_pow2(mean[k], unit);
    if (!(depth >= 0x1p-40)) return std::nullopt;
    return mean;
  }
};

inline KernelError beyond_error() {
  return KernelError{"polyhedron_volume: a bounded set reaching beyond 2^1000, whose volume cannot be measured"};
}

// What the ladder reads of one call: the rows (as read, and scaled), the decided rows in index order
// and shuffled, whether the call measures a rescaled set, and the measure so far.
struct MeasureCall {
  const std::vector<Vec3>& a;
  const std::vector<double>& b;
  std::uint64_t m;
  const ScaledRows& R;
  const std::vector<std::array<std::int32_t, 2>>& pairs;  // the parallel pairs (copy_carriers)
  std::span<const std::int32_t> decided, order;
  bool rescaled;
  PolyhedronMeasure& pm;
};

// `rescaled`: the call measures the set with each axis scaled to its extent (a set far thinner along
// an axis than its box's precision, a slab 1e-250 thick among planes 1e100 away), once.
template <class T>
ErrorOr<PolyhedronMeasure> polyhedron_measure(std::span<const T> a_in, std::span<const T> b_in, std::uint64_t m,
                                              bool rescaled = false);

// The set measured with x_k = 2^s_k y_k (the rows' coefficients scaled by powers of two), then its
// volume, areas and centroids taken back into call.pm: dV/db_i and dV/da_i follow the substitution
// exactly. A scale that would take a coefficient past the range of doubles (to infinity, or rounded
// among the subnormals) is not taken: the set measured would not be this one. The inner call reports
// a set it cannot measure either as an error, which here only means "not measured".
inline bool measure_rescaled(MeasureCall& call) {
  const std::uint64_t m = call.m;
  PolyhedronMeasure& pm = call.pm;
  const std::array<int, 3> s = axis_scales(call.R);
  if (s == std::array<int, 3>{0, 0, 0}) return false;
  std::vector<double> sa(3 * m), sb(call.b);
  for (std::uint64_t i = 0; i < m; ++i)
    for (int k = 0; k < 3; ++k) {
      const double x = call.a[i][k];
      sa[3 * i + k] = std::ldexp(x, s[k]);
      if (!std::isinf(x) && (!std::isfinite(sa[3 * i + k]) || std::ldexp(sa[3 * i + k], -s[k]) != x)) return false;
    }
  auto inner = polyhedron_measure<double>(std::span<const double>(sa), std::span<const double>(sb), m, true);
  if (std::holds_alternative<KernelError>(inner)) return false;
  PolyhedronMeasure& q = std::get<PolyhedronMeasure>(inner);
  const int total = s[0] + s[1] + s[2];
  if (!(q.volume > 0.0)) return false;
  pm.volume = std::ldexp(q.volume, total);
  std::fill(pm.areas.begin(), pm.areas.end(), 0.0);
  std::fill(pm.centroids.begin(), pm.centroids.end(), 0.0);
  for (std::uint64_t i = 0; i < m; ++i) {
    if (q.areas[i] == 0.0 || q.norms[i] == 0.0) continue;
    // (a row with an infinite coefficient keeps its area: over its infinite norm it gives 0, as it does
    // unscaled)
    pm.areas[i] = std::isfinite(pm.norms[i]) ? std::ldexp(q.areas[i] / q.norms[i], total) * pm.norms[i] : q.areas[i];
    for (int k = 0; k < 3; ++k) pm.centroids[3 * i + k] = std::ldexp(q.centroids[3 * i + k], s[k]);
  }
  return true;
}

// The rows the cuts found faces on, in index order.
inline std::vector<std::int32_t> face_rows(const MeasureCall& call) {
  std::vector<std::int32_t> faces;
  for (std::int32_t i : call.decided)
    if (call.pm.areas[static_cast<std::size_t>(i)] != 0.0) faces.push_back(i);
  return faces;
}

// Exactly (exact_rational.hpp), into call.pm, while a few rows bound it: from the rows the cuts found
// faces on (from every row where they found none and the rows are few; among more, first from those
// alone, then with the rows the program's extremes lie on, extreme_rows, so far rows never join).
// Nothing where more rows would be needed (at once where the cuts found faces on more); the error
// where its volume leaves the range of doubles (it reaches far beyond 2^1000). Started from other rows
// that bound the set, a measure that succeeds gives the same doubles: every one is the set's own,
// rounded once, and a face written as several exactly equal rows goes to the lowest index either way.
inline std::optional<ErrorOr<PolyhedronMeasure>> measure_exactly(MeasureCall& call) {
  std::vector<std::int32_t> faces = face_rows(call);
  std::optional<corvane_exact::ExactMeasure> em;
  if (call.decided.size() > corvane_exact::kExactMeasureRows) {
    if (faces.size() > corvane_exact::kExactMeasureRows) return std::nullopt;
    // The cuts' faces most often bound the set already: the extremes' 14 programs over every row
    // only where they do not.
    if (faces.size() >= 4) em = corvane_exact::exact_measure(call.R.ga, call.R.gb, faces, call.decided);
    if (!em) {
      for (std::int32_t i : extreme_rows(call.R)) faces.push_back(i);
      std::sort(faces.begin(), faces.end());
      faces.erase(std::unique(faces.begin(), faces.end()), faces.end());
    }
  } else if (faces.size() < 4) {
    faces.assign(call.decided.begin(), call.decided.end());
  }
  if (!em) em = corvane_exact::exact_measure(call.R.ga, call.R.gb, faces, call.decided);
  if (!em) return std::nullopt;
  PolyhedronMeasure& pm = call.pm;
  if (!em->finite) return ErrorOr<PolyhedronMeasure>(beyond_error());
  pm.volume = em->volume;
  for (std::size_t i = 0; i < call.m; ++i) {
    const double over = em->area_over_norm[i];
    // (a row with an infinite coefficient: over its infinite norm the area gives 0, as in the cuts)
    pm.areas[i] = over == 0.0 ? 0.0 : (std::isfinite(pm.norms[i]) ? over * pm.norms[i] : over);
    for (std::size_t k = 0; k < 3; ++k) pm.centroids[3 * i + k] = over == 0.0 ? 0.0 : em->centroids[3 * i + k];
  }
  return ErrorOr<PolyhedronMeasure>(pm);
}

// Why the cuts' measure of a bounded set with interior is not kept as it stands: no pass measured it
// (lost to rounding: a sliver whose planes meet at angles near the working precision, or reaching
// past 2^1000 from a point inside), or it is thinner than 2^-48 of its largest face times its box.
enum class Unkept { kLost, kThin };

// The thin set's measure by the cuts: the polytope, its offsets, centre and unit, its faces' rounding,
// and whether it is thinner than 2^-90 of its largest face times its box.
struct ThinCuts {
  const CutPolytope* P;
  std::span<const double> g;
  Vec3 c;
  int unit;
  const FaceRounding* rounding;
  bool below_90;
};

// The measure's fallback ladder, tried in this order, each step where its precondition holds:
//  0. a call measuring a rescaled set leaves the ladder to its caller: a lost set is the error (only
//     "not measured" to the caller), a thin one keeps the cuts' measure;
//  1. thin: the cuts' measure, where its error is proven below kThinAccuracy of it (certified_error),
//     or without the proof where step 2 refuses at once and step 5 would keep it;
//  2. the exact measure over rationals, where at most kExactMeasureRows rows bound the set (a lost set
//     from no faces, a thin one from the cuts' faces);
//  3. lost: the set measured with each axis scaled to its extent;
//  4. lost: the error where the set reaches beyond 2^1000 (decided exactly);
//  5. thin and not below 2^-90: the cuts' measure, to about 2^-100 over its relative thickness;
//  6. volume 0, areas and centroids 0: thinner than rounding (an error would end a fit over a
//     rounding-level volume).
inline ErrorOr<PolyhedronMeasure> fall_back(MeasureCall& call, Unkept why, const ThinCuts* thin) {
  PolyhedronMeasure& pm = call.pm;
  const bool lost = why == Unkept::kLost;
  if (call.rescaled) {
    if (lost) return beyond_error();
    return pm;
  }
  if (!lost) {
    // Faces on more rows than the exact measure takes: it refuses, so where the cuts' measure would be
    // kept whatever the certificate says (not below 2^-90), it is kept without it.
    if (!thin->below_90 && face_rows(call).size() > corvane_exact::kExactMeasureRows) return pm;
    if (cuts_within_accuracy(*thin->P, call.R, thin->g, thin->c, thin->unit, *thin->rounding, pm.volume)) return pm;
  }
  if (lost) std::fill(pm.areas.begin(), pm.areas.end(), 0.0);
  if (auto exact = measure_exactly(call)) return std::move(*exact);
  if (lost) {
    if (measure_rescaled(call)) return pm;
    if (reaches_beyond(call.R.ga, call.R.gb, call.R.a, call.R.b, call.R.len, call.order, 0x1p1000))
      return beyond_error();
  } else if (!thin->below_90) {
    return pm;
  }
  pm.volume = 0.0;
  std::fill(pm.areas.begin(), pm.areas.end(), 0.0);
  std::fill(pm.centroids.begin(), pm.centroids.end(), 0.0);
  return pm;
}

// The measure (polyhedron_measure above).
template <class T>
ErrorOr<PolyhedronMeasure> polyhedron_measure(std::span<const T> a_in, std::span<const T> b_in, std::uint64_t m,
                                              bool rescaled) {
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
  if (R.active.empty() && R.far.empty()) {
    pm.volume = inf;
    return pm;
  }
  const NearPairs near = near_pairs(R);
  const auto& pairs = near.parallel;

  // The cut passes' state (CutPasses), and the first pass the decision may ask for.
  CutPasses cuts(R, pairs, m);
  const auto first_pass = [&](double far) { return cuts.first(far); };
  // Empty or flat (no interior), then unbounded, decided exactly from the rows as given (interior.hpp).
  const SetDecision set = decide_set(R.ga, R.gb, R.a, R.b, R.len, R.n, R.active, R.far, near.opposite, first_pass);
  if (set.kind == SetDecision::Kind::kNoInterior) {
    pm.volume = 0.0;
    return pm;
  }
  if (set.kind == SetDecision::Kind::kUnbounded) {
    pm.volume = inf;
    return pm;
  }
  const InteriorPoint& inside = set.inside;
  const bool origin_inside = set.origin_inside;
  bool primed = set.primed;
  // Bounded with interior, and on the far side of a plane beyond 2^1022, or held by such planes alone.
  if (R.rejected || R.active.empty()) return beyond_error();
  MeasureCall call{a, b, m, R, pairs, set.decided, set.order, rescaled, pm};
  // Every measure of the set ends here: a face written as several rows goes to one of them
  // (carry_copies), once, in the call that measures the rows as given.
  const auto finish = [&](ErrorOr<PolyhedronMeasure> out) {
    if (auto* done = std::get_if<PolyhedronMeasure>(&out); done && !rescaled) carry_copies(R, pairs, *done);
    return out;
  };
  const auto unmeasured = [&]() { return finish(fall_back(call, Unkept::kLost, nullptr)); };
  // Bounded, with interior: from here on the cuts only measure the set. A bounded set is +inf only
  // where its volume overflows: where a pass cannot finish, the last pass that closed the set is measured.
  Vec3& c = cuts.c;
  double& H = cuts.H;
  Vec3 &lo = cuts.lo, &hi = cuts.hi;
  bool &cube = cuts.cube, &grown = cuts.grown;
  CutPolytope& P = cuts.P;
  std::vector<double>& g = cuts.g;
  int &unit = cuts.unit, &passes = cuts.passes;

  // The first box, unless the first pass closed the set already: a cube about the point inside (the
  // program's, or the origin where every offset is positive), four times the ball about it (the
  // largest, or the nearest plane's distance), grown by 2^20 while the set reaches its faces (a set far
  // longer than that ball), up to 2^1000.
  if (!primed) {
    c = inside.x;
    // The centre on a grid of a sixteenth of the ball (inside it still), so that offsets about it keep
    // their digits where the rows' do (a box's planes stay on the grid of its offsets).
    const double radius = std::fmin(inside.radius, 0x1p1000);
    const int step = radius > 0.0 ? std::ilogb(radius) - 4 : 0;
    for (int k = 0; k < 3; ++k)
      if (radius > 0.0) c[k] = times_pow2(std::nearbyint(times_pow2(c[k], -step)), step);
    const double size = std::fmax(std::fmax(std::fabs(c[0]), std::fabs(c[1])), std::fabs(c[2]));
    H = 4.0 * std::fmax(radius, std::fmax(0x1p-40 * size, 1e-300));
    lo = {-H, -H, -H}, hi = {H, H, H};
    grown = !origin_inside;
  }
  const double growth = 0x1p20;
  // The last pass that closed the set, kept to be measured should a later one not finish.
  struct Closed {
    CutPolytope P;
    std::vector<double> g;
    int unit = 0;
    Vec3 c, lo, hi;
    bool held = false;
  } last;
  last.g.assign(m, 0.0);
  // The box of the vertices of every pass that closed the set, about the origin: a pass whose
  // rounding lost part of a sliver thinner than it leaves the others' vertices in it.
  Vec3 seen_lo = {inf, inf, inf}, seen_hi = {-inf, -inf, -inf};
  for (;;) {
    const PassEnd end = primed ? PassEnd::kBounded : cuts.run(true);
    primed = false;
    if (end != PassEnd::kBounded) {
      if (cube && end == PassEnd::kReachesBox) {
        // The set is bounded (decided above): a larger cube will hold it, up to 2^1000 (past it its
        // coordinates would overflow).
        if (H < 0x1p1000) {
          grown = true;
          H = std::fmin(H * growth, 0x1p1000);
          lo = {-H, -H, -H};
          hi = {H, H, H};
          continue;
        }
      }
      if (end == PassEnd::kEmpty || cube || ++passes >= CutPasses::kMaxPasses) {
        if (last.held) {
          // A box about the set that its rounding could not finish: the last closed pass measures it.
          std::swap(P, last.P);
          std::swap(g, last.g);
          unit = last.unit, c = last.c, lo = last.lo, hi = last.hi;
          break;
        }
        // Lost to rounding (a set with interior too thin for the box's precision), or reaching past
        // 2^1000 from a point inside: no closed pass to measure.
        return unmeasured();
      }
      // The box of the pass before missed part of the set, by that pass's rounding: widen it.
      const double w = std::fmax(std::fmax(hi[0] - lo[0], hi[1] - lo[1]), hi[2] - lo[2]);
      for (int k = 0; k < 3; ++k) {
        lo[k] -= w;
        hi[k] += w;
      }
      continue;
    }
    cube = false;
    // The box of the vertices, per axis: done when the box cut down is within three times the set's
    // extent of it on every axis, so a thin axis is measured in its own size.
    Vec3 vlo = {inf, inf, inf}, vhi = {-inf, -inf, -inf};
    for (std::int32_t q : P.live) {
      const Vec3& p = P.vertices[q].p;
      for (int k = 0; k < 3; ++k) {
        vlo[k] = p[k] < vlo[k] ? p[k] : vlo[k];
        vhi[k] = p[k] > vhi[k] ? p[k] : vhi[k];
      }
    }
    const double size = times_pow2(std::fmax(std::fmax(P.reach[0], P.reach[1]), P.reach[2]), unit);
    // A margin for the pass's own rounding, far below its box's size.
    const double margin = 0x1p-40 * size;
    bool tight = ++passes >= CutPasses::kMaxPasses;
    Vec3 ext;
    for (int k = 0; k < 3; ++k) {
      vlo[k] = times_pow2(vlo[k], unit);
      vhi[k] = times_pow2(vhi[k], unit);
      ext[k] = vhi[k] - vlo[k];
      seen_lo[k] = std::fmin(seen_lo[k], c[k] + vlo[k]);
      seen_hi[k] = std::fmax(seen_hi[k], c[k] + vhi[k]);
    }
    if (!tight) {
      tight = true;
      for (int k = 0; k < 3; ++k)
        tight = tight && lo[k] >= vlo[k] - (3.0 * ext[k] + 4.0 * margin) && hi[k] <= vhi[k] + (3.0 * ext[k] + 4.0 * margin);
    }
    if (tight) break;
    std::swap(P, last.P);
    std::swap(g, last.g);
    last.unit = unit, last.c = c, last.lo = lo, last.hi = hi, last.held = true;
    Vec3 next;
    for (int k = 0; k < 3; ++k) {
      const double mid = vlo[k] * 0.5 + vhi[k] * 0.5;
      next[k] = c[k] + mid;
      lo[k] = (vlo[k] - mid) - (0.25 * ext[k] + margin);
      hi[k] = (vhi[k] - mid) + (0.25 * ext[k] + margin);
    }
    c = next;
  }
  FaceRounding rounding;
  measure_faces(P, R, g, unit, pm, &rounding);
  // The polytope measured, its offsets, centre and unit (the pass's, or the thin set's cut below).
  CutPolytope Q;
  std::vector<double> gq;
  const CutPolytope* measured = &P;
  const std::vector<double>* measured_g = &g;
  int measured_unit = unit;
  // A set thin beside its box (a slab or a needle across the axes: its volume below a sixteenth of its
  // largest face times the box's size) is cut again about the mean of its vertices, a point inside it
  // (the box's centre can lie far off a thin set across the axes, and its planes' offsets about it
  // would then round to that distance, not the set's thickness), with every crossing moved onto its
  // plane, so its thickness keeps the working precision; elsewhere the rounding is already of the
  // set's own size.
  double largest = 0.0;
  for (double A : pm.areas) largest = std::fmax(largest, A);
  const double size = std::fmax(std::fmax(hi[0] - lo[0], hi[1] - lo[1]), hi[2] - lo[2]);
  if (!(pm.volume * 16.0 >= largest * size) && !P.live.empty()) {
    Vec3 mean = {0.0, 0.0, 0.0};
    for (std::int32_t q : P.live)
      for (int k = 0; k < 3; ++k) mean[k] += P.vertices[q].p[k];
    Vec3 centre, ulo, uhi;
    for (int k = 0; k < 3; ++k) {
      mean[k] = times_pow2(mean[k] / static_cast<double>(P.live.size()), unit);
      centre[k] = c[k] + mean[k];
      lo[k] -= mean[k];
      hi[k] += -mean[k];
    }
    // The box about the centre reaches every vertex any pass found, a quarter of their extent beyond.
    if (seen_lo[0] <= seen_hi[0]) {
      const double reach = std::fmax(std::fmax(seen_hi[0] - seen_lo[0], seen_hi[1] - seen_lo[1]), seen_hi[2] - seen_lo[2]);
      for (int k = 0; k < 3; ++k) {
        const double wide = 0.25 * (seen_hi[k] - seen_lo[k]) + 0x1p-40 * reach;
        lo[k] = std::fmin(lo[k], (seen_lo[k] - centre[k]) - wide);
        hi[k] = std::fmax(hi[k], (seen_hi[k] - centre[k]) + wide);
      }
    }
    const int qunit = std::ilogb(std::fmax(std::fmax(std::fmax(-lo[0], hi[0]), std::fmax(-lo[1], hi[1])),
                                           std::fmax(std::fmax(-lo[2], hi[2]), 0x1p-1000)));
    gq.assign(m, 0.0);
    for (std::int32_t i : R.active) gq[i] = times_pow2(offset_about(R.a[i], R.b[i], centre), -qunit);
    for (int k = 0; k < 3; ++k) {
      ulo[k] = times_pow2(lo[k], -qunit);
      uhi[k] = times_pow2(hi[k], -qunit);
    }
    if (cut_rows(R, gq, pairs, ulo, uhi, Q, cuts.skipped, true) == PassEnd::kBounded) {
      std::fill(pm.areas.begin(), pm.areas.end(), 0.0);
      std::fill(pm.centroids.begin(), pm.centroids.end(), 0.0);
      measure_faces(Q, R, gq, qunit, pm, &rounding);
      c = centre;
      measured = &Q, measured_g = &gq, measured_unit = qunit;
    }
  }
  for (std::uint64_t i = 0; i < m; ++i) {
    if (pm.areas[i] == 0.0) continue;
    for (int k = 0; k < 3; ++k) pm.centroids[3 * i + k] = pm.centroids[3 * i + k] + c[k];
  }
  // A set thinner than the cuts resolve exactly (its volume below 2^-48 of its largest face times its
  // box's size: aspect beyond 1e14) goes down the ladder (fall_back); one measured as nothing too.
  double widest = 0.0;
  for (double A : pm.areas) widest = std::fmax(widest, A);
  const double span = std::fmax(std::fmax(hi[0] - lo[0], hi[1] - lo[1]), hi[2] - lo[2]);
  // (compared by binades: the product of a large set's face and extent may overflow)
  const auto thinner = [&](int bits) {
    return pm.volume > 0.0 && std::isfinite(pm.volume) && widest > 0.0 && std::isfinite(widest) && span > 0.0 &&
           std::isfinite(span) && std::ilogb(pm.volume) + bits < std::ilogb(widest) + std::ilogb(span);
  };
  if (thinner(48)) {
    const ThinCuts thin{measured, *measured_g, c, measured_unit, &rounding, thinner(90)};
    return finish(fall_back(call, Unkept::kThin, &thin));
  }
  if (!(pm.volume > 0.0)) return unmeasured();
  return finish(std::move(pm));
}

}  // namespace corvane::halfspaces
