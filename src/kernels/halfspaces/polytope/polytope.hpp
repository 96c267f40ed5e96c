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

// The measure. `rescaled`: the call measures the set with each axis scaled to its extent (a set far
// thinner along an axis than its box's precision, a slab 1e-250 thick among planes 1e100 away), once.
template <class T>
ErrorOr<PolyhedronMeasure> polyhedron_measure(std::span<const T> a_in, std::span<const T> b_in, std::uint64_t m,
                                              bool rescaled = false) {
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
  const RescaledMeasure measure_rescaled_set = [](std::span<const double> sa, std::span<const double> sb,
                                                  std::uint64_t rows) {
    return polyhedron_measure<double>(sa, sb, rows, true);
  };
  MeasureCall call{a, b, m, R, set.decided, set.order, rescaled, measure_rescaled_set, pm};
  // Every measure of the set ends here: a face written as several rows goes to one of them
  // (carry_copies), once, in the call that measures the rows as given.
  const auto finish = [&](ErrorOr<PolyhedronMeasure> out) {
    if (auto* done = std::get_if<PolyhedronMeasure>(&out); done && !rescaled) carry_copies(R, pairs, *done);
    return out;
  };
  const auto unmeasured = [&]() { return finish(fall_back(call, Lost{})); };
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
    return finish(fall_back(call, ThinCuts{*measured, *measured_g, c, measured_unit, rounding, thinner(90)}));
  }
  if (!(pm.volume > 0.0)) return unmeasured();
  return finish(std::move(pm));
}

}  // namespace corvane::halfspaces
