#pragma once
// Rows that write one plane several times. Rows whose normalised normals agree to a few units in the
// last place of every coordinate are parallel. Between exactly parallel rows the tighter plane bounds
// the set and the other has no face; they compare their offsets exactly, so the tighter carries the
// face however little they differ, and the cuts skip the other. Rows parallel to rounding only (a
// multiple of a row, rounded) all cut, so the volume is that of the rows as given; where their planes
// lie within 2^-47 of the set's size of each other at the set they may cross inside it, splitting
// their face by rounding noise, so they are one plane (as are all the rows of a chain of such pairs,
// however far apart its ends lie), and once the set is measured (on every path) the face goes whole to
// one row of the plane: the lowest-index row of those no exactly parallel row is tighter than
// (copy_carriers, carry_copies). Planes further apart are distinct, and the tighter across the set
// carries its face as the exact derivative does, where they do not cross inside the set (where they
// do, each keeps the share the cuts give it).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kernels/halfspaces/polytope/cut_polytope.hpp"
#include "kernels/halfspaces/polytope/face_measure.hpp"
#include "kernels/halfspaces/polytope/scaled_rows.hpp"
#include "math/exact_sign.hpp"

namespace corvane::halfspaces {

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

}  // namespace corvane::halfspaces
