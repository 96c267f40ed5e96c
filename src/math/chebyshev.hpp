#pragma once
// Clenshaw evaluation of a Chebyshev series, written once over the value type (math/value.hpp).

#include <span>

#include "math/value.hpp"

namespace corvane {

// sum_k c_k T_k(h) for a table stored highest order first whose last entry is
// the constant coefficient: Clenshaw's recurrence at t = 2h, with the usual
// end value (b0 - b2)/2 folded into the last step. A non-empty table is assumed.
template <math::F64Value V>
inline V chebyshev_series(std::span<const double> c, V h) {
  const V t = h + h;
  V b = math::splat<V>(0.0);
  V b_prev = math::splat<V>(0.0);
  for (std::size_t k = 0; k + 1 < c.size(); ++k) {
    const V next = t * b - b_prev + c[k];
    b_prev = b;
    b = next;
  }
  return h * b - b_prev + c[c.size() - 1];
}

}  // namespace corvane
