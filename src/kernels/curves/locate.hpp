#pragma once
// Locating a point on an ascending list of grid lines (knots, table axes): clamp to the end lines,
// bisect, and read the fraction across the cell. Shared by the piecewise-linear curve and the 2-D table.

#include <cstddef>
#include <limits>
#include <span>

#include "base/error.hpp"

namespace corvane::curves {

struct GridCell {
  std::size_t index;  // first line of the cell, 0 .. lines - 2
  double fraction;    // (clamped x - line[index]) / width
  double width;       // line[index + 1] - line[index], +infinity for a zero-width cell
};

// Lines are read widened to f64; comparing widened f32 values orders them exactly as f32 would.
// A NaN point stays NaN through the clamp and falls into cell 0. Requires at least 2 lines.
template <class T>
GridCell locate_on_grid(std::span<const T> lines, double x) {
  const std::size_t k = lines.size();
  require(k >= 2, "grid needs two lines");
  const double first = lines[0];
  const double last = lines[k - 1];
  // max(first, x) yields first only when first > x, min likewise: NaN passes through both.
  double xc = first > x ? first : x;
  xc = last < xc ? last : xc;
  std::size_t lo = 0;
  if (k > 2) {
    std::size_t hi = k - 1;
    while (hi - lo > 1) {
      const std::size_t mid = (lo + hi) / 2;
      if (xc >= static_cast<double>(lines[mid])) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
  }
  double width = static_cast<double>(lines[lo + 1]) - static_cast<double>(lines[lo]);
  if (width == 0.0) width = std::numeric_limits<double>::infinity();
  return {lo, (xc - static_cast<double>(lines[lo])) / width, width};
}

}  // namespace corvane::curves
