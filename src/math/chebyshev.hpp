#pragma once
// Clenshaw evaluation of a Chebyshev series.

#include <span>

namespace corvane {

// sum_k c_k T_k(h) for a table stored highest order first whose last entry is
// the constant coefficient: Clenshaw's recurrence at t = 2h, with the usual
// end value (b0 - b2)/2 folded into the last step. A non-empty table is assumed.
inline double chebyshev_series(std::span<const double> c, double h) {
  const double t = h + h;
  double b = 0.0;
  double b_prev = 0.0;
  for (std::size_t k = 0; k + 1 < c.size(); ++k) {
    const double next = t * b - b_prev + c[k];
    b_prev = b;
    b = next;
  }
  return h * b - b_prev + c[c.size() - 1];
}

}  // namespace corvane
