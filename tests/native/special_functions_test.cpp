// Scalar special functions that no kernel exposes directly (digamma, the incomplete beta, the von Mises
// concentration derivative, the Gauss-Legendre rule), against 40-digit mpmath values.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "math/digamma.hpp"
#include "math/gauss_legendre.hpp"
#include "math/incomplete_beta.hpp"
#include "math/pow.hpp"
#include "math/trig.hpp"
#include "math/vonmises_cdf.hpp"

namespace corvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The bound scales with want, so a want of 0 would demand exact equality. A NaN result fails
// because the comparison is false, and an infinite want can't pass either (inf - inf is NaN),
// which is why infinities are compared with EXPECT_EQ.
void expect_rel(double got, double want, double rtol) {
  EXPECT_LE(std::fabs(got - want), rtol * std::fabs(want)) << "got " << got << " want " << want;
}

TEST(Digamma, MatchesReference) {
  struct Case {
    double x, want;
  };
  // The points take in both signs and a wide range of sizes. Near 0 the function behaves like
  // -1/x: at 1e-05 that gives -100000 with -0.577 still visible, while at 1e-300 the constant is
  // far below rounding.
  const Case cases[] = {
      {1, -0.57721566490153286061},      {0.5, -1.9635100260214234794},
      {-0.5, 0.036489973978576520559},   {10, 2.2517525890667211076},
      {1e-05, -100000.57719921567289},   {3.7, 1.1671535393615114409},
      {25.5, 3.2189424728839197665},     {1e10, 23.02585092989045684},
      {-2.3, 3.3173231575618227391},     {-10.25, 5.5168584198862733053},
      {1e-300, -9.9999999999999997494e+299},
  };
  for (const auto& c : cases) expect_rel(digamma(c.x), c.want, 2e-14);
}

TEST(Digamma, PolesAndNonFinite) {
  // Zero of either sign and the negative integers are poles. -4503599627370496 is -2^52, and
  // doubles of that size or larger are all integers, so -1e300 is a pole as well.
  for (double x : {0.0, -0.0, -1.0, -3.0, -4503599627370496.0, -1e300, -kInf, kNaN})
    EXPECT_TRUE(std::isnan(digamma(x))) << x;
  EXPECT_EQ(digamma(kInf), kInf);
}

TEST(IncompleteBeta, MatchesReference) {
  struct Case {
    double x, a, b, want;
  };
  // The first row can be checked by hand: for whole a and b the value is the chance of at least a
  // successes in a + b - 1 trials, here at least 2 of 4 at one half, (6 + 4 + 1) / 16 = 0.6875.
  // With a = b = 1 the result is x itself.
  const Case cases[] = {
      {0.5, 2, 3, 0.6875},
      {0.5, 1, 1, 0.5},
      {0.2, 0.5, 0.5, 0.29516723530086655719},
      {0.01, 0.5, 2, 0.14950000000000000155},
      {0.3, 5, 15, 0.71777645847992838654},
      {0.7, 50, 40, 0.99795244881484629744},
      {0.45, 500, 600, 0.38169373366484019761},
      {0.999, 2, 0.1, 0.44874416173336318317},
      {1e-10, 0.1, 3, 0.11549999999789998655},
      {0.62, 12, 8.5, 0.61474277166125217893},  // a + b = 20.5: Stirling prefactor
      {0.62, 12, 7.5, 0.50212980381029746348},  // a + b = 19.5: log-gamma prefactor
  };
  for (const auto& c : cases) expect_rel(incomplete_beta(c.x, c.a, c.b), c.want, 1e-12);
}

TEST(IncompleteBeta, DomainAndTails) {
  // A finite x outside [0, 1] is clamped to the nearer end's value, whereas an infinite x gives
  // NaN, as does a shape parameter that is zero, negative or infinite.
  EXPECT_EQ(incomplete_beta(-5.0, 2, 3), 0.0);
  EXPECT_EQ(incomplete_beta(0.0, 2, 3), 0.0);
  EXPECT_EQ(incomplete_beta(1.0, 2, 3), 1.0);
  EXPECT_EQ(incomplete_beta(7.0, 2, 3), 1.0);
  for (double x : {kInf, -kInf, kNaN}) EXPECT_TRUE(std::isnan(incomplete_beta(x, 2, 3)));
  EXPECT_TRUE(std::isnan(incomplete_beta(0.5, 0.0, 3)));
  EXPECT_TRUE(std::isnan(incomplete_beta(0.5, 2, -1)));
  EXPECT_TRUE(std::isnan(incomplete_beta(0.5, kInf, 3)));
  // Far in a tail the prefactor is below e^-800: exactly 0 below the mean, 1 above.
  EXPECT_EQ(incomplete_beta(0.01, 1000, 1000), 0.0);
  EXPECT_EQ(incomplete_beta(0.99, 1000, 1000), 1.0);
}

TEST(IncompleteBeta, StaysInsideUnitInterval) {
  // Differences of I_x are used as probability weights: every value must lie in [0, 1].
  for (double a : {0.05, 0.5, 3.0, 40.0, 1e4})
    for (double b : {0.05, 0.5, 3.0, 40.0, 1e4})
      for (double x = 1e-6; x < 1.0; x += 0.0137) {
        // The bounds have no tolerance, so an overshoot by one rounding step fails, and so does a
        // NaN. Each of the 25 pairs of a and b is tried at 73 points, from 1e-6 up to about
        // 0.9864.
        const double v = incomplete_beta(x, a, b);
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
      }
}

TEST(IncompleteBeta, PrefactorFormsAgreeAtTheSwitch) {
  const double below = log_incbeta_prefactor(0.3, 8.0, std::nextafter(12.0, 0.0));
  const double at = log_incbeta_prefactor(0.3, 8.0, 12.0);
  EXPECT_NEAR(below, at, 1e-11 * std::fabs(at));
}

TEST(VonMisesCdfDkappa, MatchesReference) {
  struct Case {
    double x, kappa, want;
  };
  const Case cases[] = {
      {0.5, 2, 0.062809700215056742623},    {-2.5, 0.5, -0.070708674547382034661},
      {1.0, 10, 0.00071145448931658861674}, {3.0, 1, 0.0094807124213862338902},
      {0.1, 100, 0.0012129094562177986128},
  };
  for (const auto& c : cases) expect_rel(vonmises_cdf_dkappa(c.x, c.kappa), c.want, 1e-11);
}

TEST(VonMisesCdfDkappa, EdgeValues) {
  EXPECT_EQ(vonmises_cdf_dkappa(0.0, 3.0), 0.0);
  // Exact equality, not closeness: a change that handles negative x by a separate computation must
  // still give the same magnitude to the last bit.
  EXPECT_EQ(vonmises_cdf_dkappa(-0.7, 3.0), -vonmises_cdf_dkappa(0.7, 3.0));
  // Unusable arguments give 0 here, even NaN, unlike digamma and incomplete_beta, which return NaN
  // for a NaN argument.
  for (double k : {0.0, -1.0, kInf, kNaN}) EXPECT_EQ(vonmises_cdf_dkappa(0.5, k), 0.0) << k;
  for (double x : {kInf, -kInf, kNaN}) EXPECT_EQ(vonmises_cdf_dkappa(x, 2.0), 0.0) << x;
  // A tiny kappa passes the rescaling and returns the kappa -> 0 limit sin(x)/(2 pi).
  expect_rel(vonmises_cdf_dkappa(0.5, 1e-30), corvane::math::sin(0.5) / 6.283185307179586, 1e-12);
}

TEST(GaussLegendre48, IsTheRuleOnTheUnitInterval) {
  const auto& r = gauss_legendre_48;
  EXPECT_EQ(r.nodes[0], 0.0006144963737869407);
  EXPECT_EQ(r.weights[0], 0.0015766730261529192);
  EXPECT_EQ(r.nodes[23], 0.4838099145185653);
  EXPECT_EQ(r.weights[24], 0.03236884840634196);
  for (std::size_t i = 0; i < 48; ++i) {
    // The tolerance lies below the gap of about 2.2e-16 between 1 and the next double, so the
    // rounded sum may be 1 or one step of about 1.1e-16 under it, but not a step over. Mirrored
    // weights must be identical.
    EXPECT_NEAR(r.nodes[i] + r.nodes[47 - i], 1.0, 2e-16);
    EXPECT_EQ(r.weights[i], r.weights[47 - i]);
    // The index is unsigned, so without this guard i - 1 would wrap at i = 0 and read far outside
    // the nodes.
    if (i > 0) {
      EXPECT_LT(r.nodes[i - 1], r.nodes[i]);
    }
  }
  // Exact for polynomials up to degree 95.
  for (int k : {0, 1, 7, 40, 95}) {
    // The integral of x^k over [0, 1] is 1 / (k + 1), and 48 nodes reach degree 2 * 48 - 1 = 95.
    // With k = 0 this checks that the weights add up to 1. The tolerance is absolute, so at k =
    // 95, where the integral is 1/96, it allows a relative error of about 4e-14.
    double sum = 0.0;
    for (std::size_t i = 0; i < 48; ++i) sum += r.weights[i] * corvane::math::pow(r.nodes[i], static_cast<double>(k));
    EXPECT_NEAR(sum, 1.0 / (k + 1), 4e-16) << k;
  }
}

}  // namespace
}  // namespace corvane
