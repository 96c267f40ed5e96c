// The special-function kernel sorts each block by form and runs each form on lane vectors: the values
// and partials must be the bits of the scalar functions, one element at a time.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kernels/univariate/special.hpp"
#include "native/bits.hpp"

namespace corvane::univariate {
namespace {

using test_bits::kInf;
using test_bits::kNaN;
using test_bits::same;

// Arguments over every form's range: moderate and huge magnitudes of both signs, the ends of the forms'
// ranges and their neighbours, and the special values.
double draw(std::mt19937_64& g) {
  static constexpr double specials[] = {0.0,  -0.0, kInf, -kInf, kNaN,    1.0,    -1.0,   2.0,
                                        8.0,  -8.0, -5.0, 26.0, -26.7, -26.627, 5e-324, 1e-300};
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double r = u(g);
  if (r < 0.3) return -30.0 + 60.0 * u(g);
  if (r < 0.55) return -3.0 + 13.0 * u(g);
  if (r < 0.8) return (u(g) < 0.5 ? -1.0 : 1.0) * std::exp(-690.0 + 1380.0 * u(g));
  if (r < 0.95) {
    const double edge = specials[5 + g() % 9];
    return std::nextafter(edge, u(g) < 0.5 ? -kInf : kInf);
  }
  return specials[g() % std::size(specials)];
}

template <std::uint32_t Kind>
void expect_scalar_bits(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<double> x(n), a(n), y(n), dx(n), da(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = draw(g);
    a[i] = Kind == special_owens_t ? draw(g) : 0.7;
  }
  for (std::size_t b = 0; b < n; b += kBlock) {
    const std::size_t count = std::min(kBlock, n - b);
    detail::special_block<Kind, false>(count, x.data() + b, a.data() + b, std::array<double*, 1>{y.data() + b});
    detail::special_block<Kind, true>(count, x.data() + b, a.data() + b,
                                      std::array<double*, 2>{dx.data() + b, da.data() + b});
  }
  std::size_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Partials<1> p = special_partials<Kind>(x[i], a[i]);
    const double v = special_value<Kind>(x[i], a[i]);
    if (!same(y[i], v) || !same(dx[i], p[0]) || !same(da[i], p[1])) {
      if (++bad <= 5)
        ADD_FAILURE() << "kind " << Kind << " at (" << x[i] << ", " << a[i] << "): lanes " << y[i] << " " << dx[i]
                      << " " << da[i] << ", scalar " << v << " " << p[0] << " " << p[1];
    }
  }
  EXPECT_EQ(bad, 0u) << "kind " << Kind;
}

TEST(SpecialLanes, SameBitsAsOneAtATime) {
  constexpr std::size_t n = 1 << 20;
  expect_scalar_bits<special_erf>(n, 1);
  expect_scalar_bits<special_erfc>(n, 2);
  expect_scalar_bits<special_erfcx>(n, 3);
  expect_scalar_bits<special_normal_cdf>(n, 4);
  expect_scalar_bits<special_normal_log_cdf>(n, 11);
  expect_scalar_bits<special_expint_e1>(n, 5);
  expect_scalar_bits<special_i0e>(n, 6);
  expect_scalar_bits<special_i1e>(n, 7);
  expect_scalar_bits<special_k0e>(n, 8);
  expect_scalar_bits<special_k1e>(n, 9);
  expect_scalar_bits<special_owens_t>(n / 4, 10);
}

}  // namespace
}  // namespace corvane::univariate
