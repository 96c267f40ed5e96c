#pragma once
// The measure's fallback ladder, for a set thinner than 2^-48 of its size or one no pass measures
// (fall_back): the cuts' volume where its error is proven below 2^-30 of it (certified_error.hpp), the
// exact measure over rationals from the rows that bound it, the axes rescaled, the error beyond 2^1000,
// and 0 below rounding.

#include <algorithm>
#include <array>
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
#include "kernels/halfspaces/polytope/face_measure.hpp"
#include "kernels/halfspaces/polytope/interior.hpp"
#include "kernels/halfspaces/polytope/row_extremes.hpp"
#include "kernels/halfspaces/polytope/scaled_rows.hpp"
#include "math/exact_sign.hpp"

namespace corvane::halfspaces {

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

inline KernelError beyond_error() {
  return KernelError{"polyhedron_volume: a bounded set reaching beyond 2^1000, whose volume cannot be measured"};
}

// The whole measure (polytope.hpp) of a set rescaled by the ladder, made by a call told so: it leaves
// a set it cannot measure to this ladder (step 0 of fall_back).
using RescaledMeasure = ErrorOr<PolyhedronMeasure> (*)(std::span<const double> a, std::span<const double> b,
                                                        std::uint64_t m);

// What the ladder reads of one call: the rows (as read, and scaled), the decided rows in index order
// and shuffled, whether the call measures a rescaled set, the measure of a rescaled set, and the
// measure so far.
struct MeasureCall {
  const std::vector<Vec3>& a;
  const std::vector<double>& b;
  std::uint64_t m;
  const ScaledRows& R;
  std::span<const std::int32_t> decided, order;
  bool rescaled;
  RescaledMeasure measure_rescaled_set;
  PolyhedronMeasure& pm;
};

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
  auto inner = call.measure_rescaled_set(std::span<const double>(sa), std::span<const double>(sb), m);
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

// Sign of the 4 x 4 determinant whose rows are the rows t of (ga, gb) as given, exactly. With v where
// the planes t[0..2] meet, a_t3 . v - b_t3 has the sign of -det4 det3(a_t0, a_t1, a_t2).
inline int rows_det4_sign(const ScaledRows& R, const std::array<std::int32_t, 4>& t) {
  std::array<std::array<double, 4>, 4> rows;
  for (std::size_t k = 0; k < 4; ++k) {
    const auto i = static_cast<std::size_t>(t[k]);
    rows[k] = {R.ga[i][0], R.ga[i][1], R.ga[i][2], R.gb[i]};
  }
  return math::exact_det4_sign(rows);
}

// rows_det4_sign(R, {t0, t1, t2, r}) for many rows r beside three fixed ones: the determinant expanded
// along r's row, from the fixed rows' four 3 x 3 minors formed once, settles the sign in doubles where
// it exceeds its rounding bound, and only the rows near the fixed planes' meeting point take the exact
// sum of 24 products. The bound: each minor (a triple product) lies within 5u of the permanent of its
// absolute entries, the expansion within 10u of the whole permanent, here taken as 64u; entries whose
// magnitudes lie outside [2^-250, 2^250] (products that could leave the normal range) go to the exact
// path, as do permanents below 2^-600.
struct Det4BesideThree {
  const ScaledRows& R;
  std::array<std::int32_t, 4> t;
  std::array<double, 4> minor{}, perm{};
  bool usable = true;

  static bool safe(double x) {
    const double a = std::fabs(x);
    return a == 0.0 || (a >= 0x1p-250 && a <= 0x1p250);
  }
  double entry(std::int32_t i, int c) const {
    const auto k = static_cast<std::size_t>(i);
    return c < 3 ? R.ga[k][static_cast<std::size_t>(c)] : R.gb[k];
  }

  Det4BesideThree(const ScaledRows& rows, std::int32_t t0, std::int32_t t1, std::int32_t t2)
      : R(rows), t{t0, t1, t2, -1} {
    for (int i = 0; i < 3; ++i)
      for (int c = 0; c < 4; ++c) usable = usable && safe(entry(t[static_cast<std::size_t>(i)], c));
    if (!usable) return;
    for (int c = 0; c < 4; ++c) {
      int j[3], n = 0;
      for (int k = 0; k < 4; ++k)
        if (k != c) j[n++] = k;
      const auto e = [&](int i, int k) { return entry(t[static_cast<std::size_t>(i)], j[k]); };
      const double d0 = e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1), d1 = e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0),
                   d2 = e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0);
      minor[static_cast<std::size_t>(c)] = (e(0, 0) * d0 - e(0, 1) * d1) + e(0, 2) * d2;
      const auto a = [&](int i, int k) { return std::fabs(e(i, k)); };
      perm[static_cast<std::size_t>(c)] = (a(0, 0) * (a(1, 1) * a(2, 2) + a(1, 2) * a(2, 1)) +
                                           a(0, 1) * (a(1, 0) * a(2, 2) + a(1, 2) * a(2, 0))) +
                                          a(0, 2) * (a(1, 0) * a(2, 1) + a(1, 1) * a(2, 0));
    }
  }

  int sign(std::int32_t r) {
    if (usable) {
      bool ok = true;
      double det = 0.0, size = 0.0;
      for (int c = 0; c < 4; ++c) {
        const double x = entry(r, c);
        ok = ok && safe(x);
        // the cofactor's sign along the last row: (-1)^(3 + c)
        const double term = x * minor[static_cast<std::size_t>(c)];
        det = c % 2 ? det + term : det - term;
        size = size + std::fabs(x) * perm[static_cast<std::size_t>(c)];
      }
      if (ok && size >= 0x1p-600 && std::fabs(det) > 0x1p-47 * size) return det > 0.0 ? 1 : -1;
    }
    t[3] = r;
    return rows_det4_sign(R, t);
  }
};

// Whether every coefficient and the offset of row i are finite.
inline bool finite_row(const ScaledRows& R, std::int32_t i) {
  const auto k = static_cast<std::size_t>(i);
  return std::isfinite(R.ga[k][0]) && std::isfinite(R.ga[k][1]) && std::isfinite(R.ga[k][2]) && std::isfinite(R.gb[k]);
}

// Where three planes of the program meet, the rounded program's optimum along a target row: the planes
// t, their normals' det3 sign (nonzero), and which side of it every row lies on, exactly (beyond: a_r .
// v > b_r) or, for the rows it clearly leaves inside, from the rounded point v.
struct BasisVertex {
  std::array<std::int32_t, 4> t;
  int det3;
  Det4BesideThree det4;
  Vec3 v;
  double reach;

  bool beyond(std::int32_t r) { return det4.sign(r) * det3 < 0; }
  // Row r clearly inside at the rounded point (NaN, or near, is decided exactly).
  bool clearly_inside(const ScaledRows& R, std::int32_t r) const {
    const auto row = static_cast<std::size_t>(r);
    const Vec3& ar = R.ga[row];
    const double slack = dot3(ar, v) - R.gb[row];
    const double size = std::fabs(R.gb[row]) + (std::fabs(ar[0]) + std::fabs(ar[1]) + std::fabs(ar[2])) * reach;
    return slack < -0x1p-20 * size;
  }
};

inline std::optional<BasisVertex> basis_vertex(const ScaledRows& R, std::span<const LpRow<3>> program,
                                               std::int32_t target) {
  LpBasis basis;
  seidel<3>(program, R.a[static_cast<std::size_t>(target)], ExtremePrograms::kBox, basis);
  if (basis.size != 3 || basis.id[0] < 0 || basis.id[1] < 0 || basis.id[2] < 0) return std::nullopt;
  const std::array<std::int32_t, 4> t = {basis.id[0], basis.id[1], basis.id[2], -1};
  const Vec3 &a0 = R.ga[static_cast<std::size_t>(t[0])], &a1 = R.ga[static_cast<std::size_t>(t[1])],
             &a2 = R.ga[static_cast<std::size_t>(t[2])];
  const int det3 = math::exact_det3_sign(a0, a1, a2);
  if (det3 == 0) return std::nullopt;
  // The point in doubles (Cramer's rule).
  const Vec3 c0 = cross3(a1, a2), c1 = cross3(a2, a0), c2 = cross3(a0, a1);
  const double det = dot3(a0, c0);
  const double g0 = R.gb[static_cast<std::size_t>(t[0])], g1 = R.gb[static_cast<std::size_t>(t[1])],
               g2 = R.gb[static_cast<std::size_t>(t[2])];
  const Vec3 v = {(g0 * c0[0] + g1 * c1[0] + g2 * c2[0]) / det, (g0 * c0[1] + g1 * c1[1] + g2 * c2[1]) / det,
                  (g0 * c0[2] + g1 * c1[2] + g2 * c2[2]) / det};
  const double reach = std::fmax(std::fmax(std::fabs(v[0]), std::fabs(v[1])), std::fabs(v[2]));
  return BasisVertex{t, det3, Det4BesideThree(R, t[0], t[1], t[2]), v, reach};
}

// Whether the exact measure from the rows `rows` certainly refuses (so that it need not be run:
// clipping each face by every other row over rationals is its whole cost, and a set bounded by more
// rows than it takes costs that for nothing). It does where more than kExactMeasureRows - |rows| rows
// of the set outside `rows` are each broken by a point inside every row of `rows`: their polytope
// then has a vertex breaking each (or is unbounded, refused too), and the measure would add them all.
// The points tried are the rounded program's optima over `rows` along the rows outside (where the
// cuts lost a row's face, its neighbours' planes meet beyond it), each taken where its basis's three
// planes meet; every side is decided exactly on the rows as given, and the rounded point only passes
// over rows it clearly leaves inside.
inline bool exact_measure_refuses(const MeasureCall& call, const std::vector<std::int32_t>& rows) {
  const ScaledRows& R = call.R;
  if (rows.size() > corvane_exact::kExactMeasureRows) return true;
  const std::size_t need = corvane_exact::kExactMeasureRows + 1 - rows.size();
  std::vector<char> in_rows(call.m, 0), broken(call.m, 0);
  for (std::int32_t i : rows) {
    if (!finite_row(R, i)) return false;
    in_rows[static_cast<std::size_t>(i)] = 1;
  }
  std::vector<std::int32_t> outside;
  for (std::int32_t i : call.decided)
    if (!in_rows[static_cast<std::size_t>(i)] && finite_row(R, i)) outside.push_back(i);
  if (outside.size() < need) return false;
  std::vector<LpRow<3>> program;
  program.reserve(rows.size());
  for (std::int32_t i : shuffled(rows)) program.push_back({R.a[static_cast<std::size_t>(i)], R.b[static_cast<std::size_t>(i)], i});
  std::size_t count = 0;
  std::vector<std::int32_t> fresh;
  for (std::int32_t target : outside) {
    if (broken[static_cast<std::size_t>(target)]) continue;
    std::optional<BasisVertex> vertex = basis_vertex(R, program, target);
    if (!vertex) continue;
    // the rows outside the vertex breaks, not broken before
    fresh.clear();
    for (std::int32_t r : outside)
      if (!broken[static_cast<std::size_t>(r)] && !vertex->clearly_inside(R, r) && vertex->beyond(r)) fresh.push_back(r);
    if (fresh.empty()) continue;
    // the vertex inside every row of `rows`
    const auto& t = vertex->t;
    if (std::any_of(rows.begin(), rows.end(),
                    [&](std::int32_t l) { return l != t[0] && l != t[1] && l != t[2] && vertex->beyond(l); }))
      continue;
    for (std::int32_t r : fresh) broken[static_cast<std::size_t>(r)] = 1;
    count += fresh.size();
    if (count >= need) return true;
  }
  return false;
}

// Exactly (exact_rational.hpp), into call.pm, while a few rows bound it: from the rows the cuts found
// faces on (from every row where they found none and the rows are few; among more, first from those
// alone, then with the rows the program's extremes lie on, extreme_rows, so far rows never join; each
// skipped where exact_measure_refuses shows it would refuse).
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
    if (faces.size() >= 4 && !exact_measure_refuses(call, faces))
      em = corvane_exact::exact_measure(call.R.ga, call.R.gb, faces, call.decided);
    if (!em) {
      for (std::int32_t i : extreme_rows(call.R)) faces.push_back(i);
      std::sort(faces.begin(), faces.end());
      faces.erase(std::unique(faces.begin(), faces.end()), faces.end());
      if (exact_measure_refuses(call, faces)) return std::nullopt;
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
// (Lost: rounding lost a sliver whose planes meet at angles near the working precision, or the set
// reaches past 2^1000 from a point inside), or it is thinner than 2^-48 of its largest face times its
// box (ThinCuts: the cuts' measure of it, the polytope, its offsets, centre and unit, its faces'
// rounding, and whether it is thinner than 2^-90 of its largest face times its box).
struct Lost {};

struct ThinCuts {
  const CutPolytope& P;
  std::span<const double> g;
  Vec3 c;
  int unit;
  const FaceRounding& rounding;
  bool below_90;
};

using Unkept = std::variant<Lost, ThinCuts>;

// Step 6 of the ladder (fall_back): volume 0, areas and centroids 0.
inline ErrorOr<PolyhedronMeasure> below_rounding(PolyhedronMeasure& pm) {
  pm.volume = 0.0;
  std::fill(pm.areas.begin(), pm.areas.end(), 0.0);
  std::fill(pm.centroids.begin(), pm.centroids.end(), 0.0);
  return pm;
}

// The ladder (fall_back) for a set no pass measured: steps 0, 2, 3, 4 and 6, the exact measure from no
// faces.
inline ErrorOr<PolyhedronMeasure> fall_back_lost(MeasureCall& call) {
  PolyhedronMeasure& pm = call.pm;
  if (call.rescaled) return beyond_error();
  std::fill(pm.areas.begin(), pm.areas.end(), 0.0);
  if (auto exact = measure_exactly(call)) return std::move(*exact);
  if (measure_rescaled(call)) return pm;
  if (reaches_beyond(call.R.ga, call.R.gb, call.R.a, call.R.b, call.R.len, call.order, 0x1p1000))
    return beyond_error();
  return below_rounding(pm);
}

// The ladder (fall_back) for a thin set: steps 0, 1, 2, 5 and 6, the exact measure from the cuts' faces.
inline ErrorOr<PolyhedronMeasure> fall_back_thin(MeasureCall& call, const ThinCuts& thin) {
  PolyhedronMeasure& pm = call.pm;
  if (call.rescaled) return pm;
  // Faces on more rows than the exact measure takes: it refuses, so where the cuts' measure would be
  // kept whatever the certificate says (not below 2^-90), it is kept without it.
  if (!thin.below_90 && face_rows(call).size() > corvane_exact::kExactMeasureRows) return pm;
  if (cuts_within_accuracy(thin.P, call.R, thin.g, thin.c, thin.unit, thin.rounding, pm.volume)) return pm;
  if (auto exact = measure_exactly(call)) return std::move(*exact);
  if (!thin.below_90) return pm;
  return below_rounding(pm);
}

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
inline ErrorOr<PolyhedronMeasure> fall_back(MeasureCall& call, const Unkept& why) {
  if (const ThinCuts* thin = std::get_if<ThinCuts>(&why)) return fall_back_thin(call, *thin);
  return fall_back_lost(call);
}

}  // namespace corvane::halfspaces
