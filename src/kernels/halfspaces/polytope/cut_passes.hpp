#pragma once
// The cut passes: the polytope of the rows cut in a box that follows the set. The set's decision
// leaves a point inside it (the mean of a first plain pass's vertices about the origin, or the
// program's) and the starting box follows the set from there: a cube about that point four times the
// ball, grown by 2^20 while the set reaches its faces (a bounded set far longer than its ball), up to
// 2^1000. Then, while that box exceeds the set by more than three times the set's extent on some
// axis, the box of the vertices found, per axis widened by a quarter of their extent there, about its
// centre, with the offsets moved there in twice the working precision. So the error follows the set's
// own extent on each axis, not its distance from the origin or the planes', nor its longest side. A
// set still thin beside that box (a slab or a needle across the axes) is cut once more, about the mean
// of its vertices, with every crossing moved onto its plane (cut_polytope.hpp), and its long thin faces
// are measured from differences carried to twice the working precision (face_measure.hpp): the error
// stays within a few ulps of the volume to aspect ratios of 1e15. Lengths are counted in a power of two
// near the box's size.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kernels/halfspaces/polytope/cut_polytope.hpp"
#include "kernels/halfspaces/polytope/face_measure.hpp"
#include "kernels/halfspaces/polytope/interior.hpp"
#include "kernels/halfspaces/polytope/plane_copies.hpp"
#include "kernels/halfspaces/polytope/scaled_rows.hpp"

namespace corvane::halfspaces {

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

// The cut passes' state: the box [lo, hi] about c, the polytope cut, the offsets about c in units of
// 2^unit, and the passes run; the passes (first, start, close) and the thin set's re-cut (recut_thin)
// work on it.
struct CutPasses {
  static constexpr int kMaxPasses = 8;
  static constexpr double kInf = std::numeric_limits<double>::infinity();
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

  // The last pass that closed the set, kept to be measured should a later one not finish, and the box
  // of the vertices of every pass that closed the set, about the origin: a pass whose rounding lost
  // part of a sliver thinner than it leaves the others' vertices in it.
  struct Closed {
    CutPolytope P;
    std::vector<double> g;
    int unit = 0;
    Vec3 c, lo, hi;
    bool held = false;
  } last;
  Vec3 seen_lo = {kInf, kInf, kInf}, seen_hi = {-kInf, -kInf, -kInf};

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

  // The first box, unless the first pass closed the set already: a cube about the point inside (the
  // program's, or the origin where every offset is positive), four times the ball about it (the
  // largest, or the nearest plane's distance), grown by 2^20 while the set reaches its faces (a set far
  // longer than that ball), up to 2^1000.
  void start(const InteriorPoint& inside, bool origin_inside) {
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

  // The passes, from the first box (or from the first pass, `primed`, where it closed the set already)
  // until the box is within three times the set's extent on every axis: true with the pass to measure
  // in P, g, unit, c, lo and hi. A bounded set is +inf only where its volume overflows: where a pass
  // cannot finish, the last pass that closed the set is measured; false where none closed it.
  bool close(bool primed) {
    const double growth = 0x1p20;
    last.g.assign(g.size(), 0.0);
    for (;;) {
      const PassEnd end = primed ? PassEnd::kBounded : run(true);
      primed = false;
      if (end != PassEnd::kBounded) {
        if (cube && end == PassEnd::kReachesBox) {
          // The set is bounded (decided before the passes): a larger cube will hold it, up to 2^1000 (past it its
          // coordinates would overflow).
          if (H < 0x1p1000) {
            grown = true;
            H = std::fmin(H * growth, 0x1p1000);
            lo = {-H, -H, -H};
            hi = {H, H, H};
            continue;
          }
        }
        if (end == PassEnd::kEmpty || cube || ++passes >= kMaxPasses) {
          if (last.held) {
            // A box about the set that its rounding could not finish: the last closed pass measures it.
            std::swap(P, last.P);
            std::swap(g, last.g);
            unit = last.unit, c = last.c, lo = last.lo, hi = last.hi;
            break;
          }
          // Lost to rounding (a set with interior too thin for the box's precision), or reaching past
          // 2^1000 from a point inside: no closed pass to measure.
          return false;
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
      Vec3 vlo = {kInf, kInf, kInf}, vhi = {-kInf, -kInf, -kInf};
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
      bool tight = ++passes >= kMaxPasses;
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
    return true;
  }

  // A set thin beside its box (a slab or a needle across the axes: its volume below a sixteenth of its
  // largest face times the box's size) is cut again about the mean of its vertices, a point inside it
  // (the box's centre can lie far off a thin set across the axes, and its planes' offsets about it
  // would then round to that distance, not the set's thickness), with every crossing moved onto its
  // plane, so its thickness keeps the working precision; elsewhere the rounding is already of the
  // set's own size. pm holds P's measure; where the new cut closes the set, its polytope, offsets,
  // unit and centre replace the pass's, and pm and rounding hold its measure.
  void recut_thin(PolyhedronMeasure& pm, FaceRounding& rounding) {
    double largest = 0.0;
    for (double A : pm.areas) largest = std::fmax(largest, A);
    const double size = box_size();
    if (pm.volume * 16.0 >= largest * size || P.live.empty()) return;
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
    std::vector<double> gq(g.size(), 0.0);
    for (std::int32_t i : R.active) gq[i] = times_pow2(offset_about(R.a[i], R.b[i], centre), -qunit);
    for (int k = 0; k < 3; ++k) {
      ulo[k] = times_pow2(lo[k], -qunit);
      uhi[k] = times_pow2(hi[k], -qunit);
    }
    CutPolytope Q;
    if (cut_rows(R, gq, pairs, ulo, uhi, Q, skipped, true) == PassEnd::kBounded) {
      std::fill(pm.areas.begin(), pm.areas.end(), 0.0);
      std::fill(pm.centroids.begin(), pm.centroids.end(), 0.0);
      measure_faces(Q, R, gq, qunit, pm, &rounding);
      std::swap(P, Q);
      std::swap(g, gq);
      unit = qunit, c = centre;
    }
  }

  // The face centroids, measured about c, about the origin.
  void centroids_about_origin(PolyhedronMeasure& pm) const {
    for (std::size_t i = 0; i < g.size(); ++i) {
      if (pm.areas[i] == 0.0) continue;
      for (int k = 0; k < 3; ++k) pm.centroids[3 * i + k] = pm.centroids[3 * i + k] + c[k];
    }
  }

  // The box's largest side.
  double box_size() const { return std::fmax(std::fmax(hi[0] - lo[0], hi[1] - lo[1]), hi[2] - lo[2]); }
};

}  // namespace corvane::halfspaces
