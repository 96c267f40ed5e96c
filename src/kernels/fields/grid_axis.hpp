#pragma once
// The axis rule shared by the bilinear and trilinear grids: a coordinate becomes a cell index in
// 0..m-2 and a fraction, clamped to the first and last node.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace corvane::fields {

struct AxisCell {
  std::uint64_t k;  // cell index, 0 <= k <= m - 2
  double f;         // fraction within the cell (NaN for a NaN coordinate)
  double r;         // unclamped grid coordinate; decides whether the coordinate cotangent is kept
};

// m >= 2 nodes at o, o + h, ..., o + (m - 1)h. A point on an interior node lies at fraction 0 of the
// cell above it; a point on or past the last node at fraction 1 of the last cell.
inline AxisCell locate_axis(double p, double o, double h, std::uint64_t m) {
  const double r = (p - o) / h;
  const double t = r < 0.0 ? 0.0 : r;
  const double top = static_cast<double>(m - 1);
  const double u = t > top ? top : t;
  // u is NaN, -0 or in [0, m - 1]: the conversion below stays in range; NaN gives cell 0.
  const double whole = std::floor(u);
  const std::uint64_t k = std::min<std::uint64_t>(whole > 0.0 ? static_cast<std::uint64_t>(whole) : 0, m - 2);
  return {k, u - static_cast<double>(k), r};
}

// The coordinate cotangent is kept on the closed range 0 <= r <= m - 1 (and for NaN).
inline bool axis_keeps_gradient(double r, std::uint64_t m) {
  return !(r < 0.0 || r > static_cast<double>(m - 1));
}

}  // namespace corvane::fields
