#pragma once
// The binomial trial count's partial on the power path in a precision of one's choosing
// (count_partial_exact.cpp, a unit built with GMP), for the rows whose alternating terms cancel by more
// than two-part sums hold.
//
// Outside namespace corvane: the unit is built once, while the kernels are built again for each wider
// instruction-set level in a namespace of that level's own (CMakeLists.txt renames corvane), and every
// level calls this one build.

#include <cstddef>
#include <span>

namespace corvane_exact {

// sum_k c_k d[p^n]_k / dn for the whole count n, p = (1 - q) + q g, with every product and sum carried
// in `bits` bits of GMP floating point (ln c by its own series in that precision): the same terms as
// the two-part evaluation, each within about (K + m) 2^-bits of the sum of their magnitudes, which it
// also returns in `magnitude` (a double, +inf past its range). Requires 0 < (1 - q) + q g_0 and
// finite cotangents; the result may be +-inf past the double range.
double binomial_count_partial(double n, double q, std::span<const double> g, std::size_t K,
                              std::span<const double> c, unsigned long bits, double& magnitude);

}  // namespace corvane_exact
