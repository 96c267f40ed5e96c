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
