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

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "kernels/halfspaces/polytope/cut_polytope.hpp"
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

}  // namespace corvane::halfspaces
