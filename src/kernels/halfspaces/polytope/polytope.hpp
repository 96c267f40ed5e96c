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
// by rounding only. The rows are scaled by powers of two first (scaled_rows.hpp), and a plane written
// as several rows carries its face once (plane_copies.hpp).
//
// Empty, flat (no interior) and unbounded are decided first, in that order, exactly on the rows as
// given (interior.hpp), so neither rounding nor the rows' order tips them: empty and flat sets have
// volume 0, unbounded ones (interior, and some y != 0 with a_i . y <= 0 for every row) +inf, never
// judged by their size. A bounded set is +inf only where its volume overflows (its face areas then
// give its gradient, volumes.cpp): a pass that cannot close it leaves the last one
// that did to be measured, and one the cuts lose entirely (thinner along an axis than the box's
// precision, 1e-250 among 1e100) is measured again with each axis scaled to its extent.
// The cut passes follow the set with their box (cut_passes.hpp); a set thinner than 2^-48 of its size,
// or one no pass measures, goes down one fallback ladder (fallback.hpp).
//
// A row with an infinite coefficient is read as its limit: the plane through the origin across the
// infinite components (a finite offset divided by an infinite norm).

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "kernels/halfspaces/polytope/cut_passes.hpp"
#include "kernels/halfspaces/polytope/cut_polytope.hpp"
#include "kernels/halfspaces/polytope/face_measure.hpp"
#include "kernels/halfspaces/polytope/fallback.hpp"
#include "kernels/halfspaces/polytope/interior.hpp"
#include "kernels/halfspaces/polytope/plane_copies.hpp"
#include "kernels/halfspaces/polytope/scaled_rows.hpp"

namespace corvane::halfspaces {

// Each cut visits every vertex of the polytope so far (about twice as many as rows): a call is held
// to this many halfspaces.
inline constexpr std::uint64_t kMaxHalfspaces = 2048;

// Whether the measured set is thinner than 2^-bits of its largest face times the box's side `span`
// (compared by binades: the product of a large set's face and extent may overflow).
inline bool thinner(const PolyhedronMeasure& pm, double span, int bits) {
  double widest = 0.0;
  for (double A : pm.areas) widest = std::fmax(widest, A);
  return pm.volume > 0.0 && std::isfinite(pm.volume) && widest > 0.0 && std::isfinite(widest) && span > 0.0 &&
         std::isfinite(span) && std::ilogb(pm.volume) + bits < std::ilogb(widest) + std::ilogb(span);
}

// The measure. `rescaled`: the call measures the set with each axis scaled to its extent (a set far
// thinner along an axis than its box's precision, a slab 1e-250 thick among planes 1e100 away), once.
template <class T>
ErrorOr<PolyhedronMeasure> polyhedron_measure(std::span<const T> a_in, std::span<const T> b_in, std::uint64_t m,
                                              bool rescaled = false) {
  const double inf = std::numeric_limits<double>::infinity();
  const ReadRows rows = read_rows(a_in, b_in, m);
  PolyhedronMeasure pm;
  pm.areas.assign(m, 0.0);
  pm.centroids.assign(3 * m, 0.0);
  const auto only = [&pm](double volume) {
    pm.volume = volume;
    return ErrorOr<PolyhedronMeasure>(std::move(pm));
  };
  ScaledRows R;
  const bool feasible = scale_rows(rows.a, rows.b, R, pm.norms);
  if (rows.nan) return only(std::numeric_limits<double>::quiet_NaN());
  if (!feasible) return only(0.0);
  if (R.active.empty() && R.far.empty()) return only(inf);

  // Empty or flat (no interior), then unbounded, decided exactly from the rows as given (interior.hpp);
  // the decision may ask for the passes' first, plain pass.
  const NearPairs near = near_pairs(R);
  CutPasses cuts(R, near.parallel, m);
  const SetDecision set = decide_set(R.ga, R.gb, R.a, R.b, R.len, R.n, R.active, R.far, near.opposite,
                                     [&cuts](double far) { return cuts.first(far); });
  if (set.kind == SetDecision::Kind::kNoInterior) return only(0.0);
  if (set.kind == SetDecision::Kind::kUnbounded) return only(inf);
  // Bounded with interior, and on the far side of a plane beyond 2^1022, or held by such planes alone.
  if (R.rejected || R.active.empty()) return beyond_error();

  // What the ladder reads, with the measure it runs again on a rescaled set (told so).
  const RescaledMeasure measure_rescaled_set = [](std::span<const double> sa, std::span<const double> sb,
                                                  std::uint64_t n) {
    return polyhedron_measure<double>(sa, sb, n, true);
  };
  MeasureCall call{rows.a, rows.b, m, R, set.decided, set.order, rescaled, measure_rescaled_set, pm};
  // Every measure of the set ends here: a face written as several rows goes to one of them
  // (carry_copies), once, in the call that measures the rows as given.
  const auto finish = [&](ErrorOr<PolyhedronMeasure> out) {
    auto* done = std::get_if<PolyhedronMeasure>(&out);
    if (done && !rescaled) carry_copies(R, near.parallel, *done);
    return out;
  };

  // Bounded, with interior: the passes close the set in a box that follows it, and measure it.
  if (!set.primed) cuts.start(set.inside, set.origin_inside);
  if (!cuts.close(set.primed)) return finish(fall_back(call, Lost{}));
  FaceRounding rounding;
  measure_faces(cuts.P, R, cuts.g, cuts.unit, pm, &rounding);
  cuts.recut_thin(pm, rounding);
  cuts.centroids_about_origin(pm);
  // A set thinner than the cuts resolve exactly (its volume below 2^-48 of its largest face times its
  // box's size: aspect beyond 1e14) goes down the ladder (fall_back); one measured as nothing too.
  const double span = cuts.box_size();
  if (thinner(pm, span, 48))
    return finish(fall_back(call, ThinCuts{cuts.P, cuts.g, cuts.c, cuts.unit, rounding, thinner(pm, span, 90)}));
  if (!(pm.volume > 0.0)) return finish(fall_back(call, Lost{}));
  return finish(std::move(pm));
}

}  // namespace corvane::halfspaces
