#pragma once
// The rounded program's extremes over the set's rows (small_lp.hpp): candidates only, for the ladder's
// exact and rescaled measures, which check what they find.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/halfspaces/polytope/interior.hpp"
#include "kernels/halfspaces/polytope/scaled_rows.hpp"
#include "kernels/halfspaces/polytope/small_lp.hpp"

namespace corvane::halfspaces {

// The programs' common setup: the active rows, scaled, in the fixed shuffled order (every call the same
// answer), and the box |z_k| <= kBox that keeps an optimum finite where the rows' rounding leaves the
// set open.
struct ExtremePrograms {
  static constexpr double kBox = 0x1p1015;
  std::vector<LpRow<3>> rows;

  explicit ExtremePrograms(const ScaledRows& R) {
    rows.reserve(R.active.size());
    for (std::int32_t i : shuffled(R.active)) rows.push_back({R.a[i], R.b[i], i});
  }

  // The rounded optimum of c . z, and the rows it lies on (basis).
  std::array<double, 3> extreme(const std::array<double, 3>& c, LpBasis& basis) const {
    return seidel<3>(std::span<const LpRow<3>>(rows), c, kBox, basis);
  }
};

// The power of two 2^s_k near each axis's extent of the set (bounded, with interior), from the
// rounded program's extremes of each coordinate; 0 where it finds no extent. An extreme at the
// program's box is no extent: the rounding of planes meeting at grazing angles, not the set, reached it.
inline std::array<int, 3> axis_scales(const ScaledRows& R) {
  constexpr double kBox = ExtremePrograms::kBox;
  const ExtremePrograms programs(R);
  std::array<int, 3> s{0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    double ends[2];
    for (int e = 0; e < 2; ++e) {
      std::array<double, 3> c{0.0, 0.0, 0.0};
      c[k] = e ? 1.0 : -1.0;
      LpBasis basis;
      ends[e] = programs.extreme(c, basis)[k];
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
  const ExtremePrograms programs(R);
  std::vector<std::int32_t> out;
  for (int d = 0; d < 14; ++d) {
    std::array<double, 3> c{0.0, 0.0, 0.0};
    if (d < 6) {
      c[static_cast<std::size_t>(d / 2)] = d % 2 ? 1.0 : -1.0;
    } else {
      for (int k = 0; k < 3; ++k) c[static_cast<std::size_t>(k)] = ((d - 6) >> k) & 1 ? 1.0 : -1.0;
    }
    LpBasis basis;
    programs.extreme(c, basis);
    for (int k = 0; k < basis.size; ++k)
      if (basis.id[static_cast<std::size_t>(k)] >= 0) out.push_back(basis.id[static_cast<std::size_t>(k)]);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace corvane::halfspaces
