#pragma once
// The exact rational programs (exact_rational.cpp, the one unit built with GMP) behind plain doubles:
// rows in, doubles out.
//
// Outside namespace corvane: the unit is built once, while the kernels are built again for each wider
// instruction-set level in a namespace of that level's own (CMakeLists.txt renames corvane), and every
// level calls this one build.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane_exact {

// Whether {x : a_i . x <= b_i, i in order} has interior, by the interior program made homogeneous so
// that its box is the unit one whatever the rows, over exact rationals: max t with
// a_i . x - b_i s + |a_i|_1 t <= 0, t <= s, s >= 0, |x_k|, |s|, |t| <= 1. Its value is 0 where the set
// has no interior (empty or flat) and positive where it has; the exact optimum value decides, not the
// point. Where there is interior, x / s rounded (a point within its own rounding of one strictly
// inside) and t / s (the radius of a ball about it), each held within the doubles' range.
struct RationalInterior {
  bool some = false;
  std::array<double, 3> x{};
  double radius = 0.0;
};
RationalInterior exact_interior(std::span<const std::array<double, 3>> a, std::span<const double> b,
                                std::span<const std::int32_t> order);

// The volume, face areas and face centroids of a bounded polytope {x : a_i . x <= b_i} with interior,
// over exact rationals (GMP), for the few rows where the cuts in floating point cannot hold the set: a
// sliver whose planes meet at angles near the working precision (a tetrahedron 1e-16 of its size
// thick, a plane written several times with decimal factors and rounded), whose vertices rounding
// cannot place. Each face is its plane clipped by the other rows in a coordinate plane its normal is
// not parallel to, and measured there: areas, centroids and volume follow exactly, rounded once.

// The rows an exact measure takes at most: each face is clipped by every other row, O(k^2) rational
// steps.
inline constexpr std::size_t kExactMeasureRows = 64;

struct ExactMeasure {
  double volume = 0.0;
  std::vector<double> area_over_norm;  // per row of a: A_i / |a_i| (dV/db_i)
  std::vector<double> centroids;       // 3 per row of a
  bool finite = true;                  // the volume within the range of doubles
};

// The exact measure of the bounded set {x : a_i . x <= b_i, i in all} (with interior), from the rows
// `rows` first (those the cuts found faces on), then with every row their polytope's vertices break,
// until its vertices satisfy every row: a polytope holding the set whose vertices lie in it is the set.
// Rows that state one halfspace exactly (a positive multiple of another) give their face to the first
// of them. Nothing where more than kExactMeasureRows rows would be needed.
std::optional<ExactMeasure> exact_measure(std::span<const std::array<double, 3>> a, std::span<const double> b,
                                          std::span<const std::int32_t> rows, std::span<const std::int32_t> all);

}  // namespace corvane_exact
