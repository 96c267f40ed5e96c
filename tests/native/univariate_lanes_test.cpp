// Univariate values and partials run eight observations at a time on lane vectors: every lane must hold
// the bits of the scalar function at that observation, with shared parameters (bound once) and with a
// parameter per observation, including the branches a lane takes alone (outside the support, NaN).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <typeinfo>

#include "kernels/univariate/exponential.hpp"
#include "kernels/univariate/gamma_beta.hpp"
#include "kernels/univariate/gaussian.hpp"
#include "kernels/univariate/gumbel.hpp"
#include "kernels/univariate/lognormal.hpp"
#include "kernels/univariate/uniform.hpp"
#include "kernels/univariate/vonmises.hpp"
#include "kernels/univariate/weibull.hpp"
#include "native/bits.hpp"

namespace corvane::univariate {
namespace {

using test_bits::kInf;
using test_bits::kNaN;
using test_bits::same;

// Observations and probabilities in and around every support, with the special values.
double draw_x(std::mt19937_64& g) {
  // Includes the support ends 0 and 1 with close neighbours: 5e-324 is the smallest positive
  // double and 0.9999999999999999 the largest below 1. At 750 and -750 a plain exp overflows or
  // underflows to zero.
  static constexpr double specials[] = {0.0, -0.0, 1.0, -1.0, 0.5, 1e-300, 5e-324, 0.9999999999999999,
                                        kInf, -kInf, kNaN, 750.0, -750.0};
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double r = u(g);
  // The unit interval gets the largest share because the quantile kinds read x as a probability.
  if (r < 0.4) return u(g);
  if (r < 0.7) return -4.0 + 12.0 * u(g);
  // Log-uniform from about 1e-304 to 1e304, so the magnitudes are extreme but still finite and
  // normal.
  if (r < 0.9) return std::exp(-700.0 + 1400.0 * u(g));
  return specials[g() % std::size(specials)];
}

// Parameters: mostly valid (positive scales and shapes), some not.
double draw_param(std::mt19937_64& g) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double r = u(g);
  if (r < 0.85) return 0.05 + 4.0 * u(g);
  // About half of these are negative, so a vector often mixes valid and invalid parameters and its
  // lanes must take different branches.
  if (r < 0.95) return -2.0 + 4.0 * u(g);
  static constexpr double specials[] = {0.0, kInf, kNaN, 1e-300, 1e300};
  return specials[g() % std::size(specials)];
}

// f(x, p[0][, p[1]]).
template <class F, class X, class Q, std::size_t P>
auto apply(const F& f, X x, const std::array<Q, P>& p) {
  // Spreads one or two parameters into arguments. Q is double for the scalar reference and LaneVec
  // for the lanes, so both go through the same call.
  if constexpr (P == 1)
    return f(x, p[0]);
  else
    return f(x, p[0], p[1]);
}

// The two sides are indexed in opposite order: lanes by output then lane, scalar by lane then
// output. The caller owns bad and passes it to every check, so the limit of five messages covers a
// whole kind while the count goes on.
template <std::size_t N, class V>
void expect_lanes(const std::array<V, N>& lanes, const std::array<std::array<double, N>, kLanes>& scalar,
                  const char* what, const char* name, std::size_t& bad) {
  for (std::size_t j = 0; j < kLanes; ++j)
    for (std::size_t m = 0; m < N; ++m)
      if (!same(lanes[m][j], scalar[j][m]) && ++bad <= 5)
        ADD_FAILURE() << name << " " << what << " output " << m << " lane " << j << ": lanes " << lanes[m][j]
                      << ", scalar " << scalar[j][m];
}

template <class D>
void expect_scalar_bits(std::uint64_t seed) {
  constexpr std::size_t P = D::params;
  const char* name = typeid(D).name();
  std::mt19937_64 g(seed);
  std::size_t bad = 0;
  const auto partials = [](auto... a) { return D::partials(a...); };
  // Wrapped in a one-element array so that a value goes through expect_lanes as the case N = 1.
  const auto value = [](auto... a) { return std::array{D::value(a...)}; };
  // True when value accepts lane vectors with two parameters or with one. A kind whose value is
  // scalar only still has its partials checked.
  constexpr bool value_on_lanes = requires(LaneVec v) { D::value(v, v, v); } || requires(LaneVec v) { D::value(v, v); };
  for (int round = 0; round < 20000; ++round) {
    // Each round tests one vector of observations. They are drawn before the parameters from the
    // same generator, so reordering the draws changes the cases a seed stands for.
    LaneVec x;
    std::array<LaneVec, P> p;
    for (std::size_t j = 0; j < kLanes; ++j) x[j] = draw_x(g);
    for (std::size_t k = 0; k < P; ++k) {
      LaneVec v{};  // filled here, then stored (lane writes into an array element warn as uninitialized)
      for (std::size_t j = 0; j < kLanes; ++j) v[j] = draw_param(g);
      p[k] = v;
    }
    // A parameter per observation, and shared parameters (lane 0's).
    std::array<std::array<double, P>, kLanes> at;
    // Taken from lane 0 only, while x still differs by lane. An invalid parameter drawn there
    // therefore reaches all lanes of the bound forms at once.
    std::array<double, P> shared;
    for (std::size_t k = 0; k < P; ++k) {
      shared[k] = p[k][0];
      for (std::size_t j = 0; j < kLanes; ++j) at[j][k] = p[k][j];
    }
    // P + 1 outputs for each observation: one for x and one for each parameter.
    std::array<std::array<double, P + 1>, kLanes> each_partials, shared_partials;
    std::array<std::array<double, 1>, kLanes> each_value, shared_value;
    for (std::size_t j = 0; j < kLanes; ++j) {
      // The references come from the same D::partials and D::value called on plain doubles, so the
      // test proves agreement between lanes and scalar, not the accuracy of the formulas.
      each_partials[j] = apply(partials, x[j], at[j]);
      shared_partials[j] = apply(partials, x[j], shared);
      each_value[j] = apply(value, x[j], at[j]);
      shared_value[j] = apply(value, x[j], shared);
    }
    expect_lanes(apply(partials, x, p), each_partials, "partials", name, bad);
    if constexpr (value_on_lanes) expect_lanes(apply(value, x, p), each_value, "value", name, bad);
    // Binding is optional. A kind without this member skips the check without a message, so
    // renaming the member would silently drop its coverage.
    if constexpr (requires { D::bind_partials; }) {
      // The 0.0 only fills the x slot of apply, and the lambda discards it. This reuses the
      // one-or-two parameter spreading to bind the shared doubles before any observation is seen.
      const auto bound = apply([](auto, auto... q) { return D::bind_partials(q...); }, 0.0, shared);
      expect_lanes(bound(x), shared_partials, "bound partials", name, bad);
    }
    if constexpr (requires { D::bind; }) {
      const auto bound = apply([](auto, auto... q) { return D::bind(q...); }, 0.0, shared);
      // The bound value returns a bare vector, unlike the bound partials, which already return an
      // array, so it is wrapped here.
      expect_lanes(std::array{bound(x)}, shared_value, "bound value", name, bad);
    }
  }
  // Reports the full mismatch count, including those past the five printed, and lets the remaining
  // kinds run.
  EXPECT_EQ(bad, 0u) << name;
}

// Each kind has its own seed and generator, so its draws do not depend on the other calls and a
// failure repeats when that kind is run alone.
TEST(UnivariateLanes, SameBitsAsOneAtATime) {
  expect_scalar_bits<LogpGaussian>(1);
  expect_scalar_bits<CdfGaussian>(2);
  expect_scalar_bits<QGaussian>(3);
  expect_scalar_bits<LogpLognormal>(4);
  expect_scalar_bits<CdfLognormal>(5);
  expect_scalar_bits<QLognormal>(6);
  expect_scalar_bits<LogpExponential>(7);
  expect_scalar_bits<CdfExponential>(8);
  expect_scalar_bits<QExponential>(9);
  expect_scalar_bits<LogpUniform>(10);
  expect_scalar_bits<CdfUniform>(11);
  expect_scalar_bits<QUniform>(12);
  expect_scalar_bits<LogpWeibull>(13);
  expect_scalar_bits<CdfWeibull>(14);
  expect_scalar_bits<QWeibull>(15);
  expect_scalar_bits<LogpGumbel>(16);
  expect_scalar_bits<CdfGumbel>(17);
  expect_scalar_bits<QGumbel>(18);
  expect_scalar_bits<LogpGamma>(19);
  expect_scalar_bits<LogpBeta>(20);
  expect_scalar_bits<LogpVonmises>(21);
}

}  // namespace
}  // namespace corvane::univariate
