// The normal distribution function and quantile over whole blocks sort their arguments by arm and run
// each arm alone on lane vectors: every result must carry the bits of the select form one argument at a
// time, at every arm, on both sides of each arm's boundary, and at the special values.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kernels/univariate/forward.hpp"
#include "kernels/univariate/gaussian.hpp"
#include "kernels/univariate/lognormal.hpp"
#include "math/normal_block.hpp"
#include "math/value.hpp"
#include "native/bits.hpp"

namespace corvane::univariate {
namespace {

using test_bits::kInf;
using test_bits::kNaN;
using test_bits::same;

// The loops take these targets by whole blocks in both element types: a block signature that stopped
// matching would send them to the lane forms without a word.
template <class T>
constexpr bool by_blocks = detail::ValueBlocks<ValueOf<CdfGaussian>, T, 2> && detail::ValueBlocks<ValueOf<CdfLognormal>, T, 2> &&
                           detail::ValueBlocks<ValueOf<QGaussian>, T, 2> && detail::ValueBlocks<ValueOf<QLognormal>, T, 2> &&
                           detail::PartialsBlocks<PartialsOf<QGaussian>, T, 2> &&
                           detail::PartialsBlocks<PartialsOf<QLognormal>, T, 2>;
static_assert(by_blocks<double> && by_blocks<float>);

// Acklam's start as normal_quantile forms it.
double start(double p) {
  return p < 0.02425 ? normal_range::quantile_start_low(p) : normal_range::quantile_start_central(p);
}

// The least positive p in [lo, hi] where the monotone predicate turns true (bisection over the bits).
template <class F>
double first_where(double lo, double hi, F&& pred) {
  std::uint64_t a = std::bit_cast<std::uint64_t>(lo), b = std::bit_cast<std::uint64_t>(hi);
  while (a < b) {
    const std::uint64_t m = a + (b - a) / 2;
    if (pred(std::bit_cast<double>(m)))
      b = m;
    else
      a = m + 1;
  }
  return std::bit_cast<double>(a);
}

// Where the arms switch: the start's switch, and the probabilities whose start crosses Phi's switches
// (x = -3; |x / sqrt 2| = 1/2 on both sides of the centre).
std::array<double, 4> switches() {
  const auto w = [](double p) { return start(p) * -kInvSqrt2; };
  return {0.02425, first_where(1e-4, 0.01, [](double p) { return start(p) >= -3.0; }),
          first_where(0.1, 0.4, [&](double p) { return math::abs(w(p)) < 0.5; }),
          first_where(0.6, 0.9, [&](double p) { return !(math::abs(w(p)) < 0.5); })};
}

// Probabilities over both tails and the centre, log-uniform down to the subnormals, a few ulps around
// each switch, and the special values (outside [0, 1] too).
double draw(std::mt19937_64& g) {
  static const std::array<double, 4> at = switches();
  static constexpr double specials[] = {0.0, -0.0, 0.5, 1.0, -1.0, 2.0, kInf, -kInf, kNaN, 5e-324, 1e-300,
                                        2.2250738585072014e-308, 0.9999999999999999, 0.97575};
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double r = u(g);
  const double side = u(g) < 0.5 ? 1.0 : -1.0;
  if (r < 0.35) return u(g);
  if (r < 0.55) return std::exp(-745.0 * u(g));
  if (r < 0.85) {
    double p = at[g() % at.size()];
    for (std::uint64_t k = g() % 8; k > 0; --k) p = std::nextafter(p, side * kInf);
    return u(g) < 0.5 ? p : 1.0 - p;
  }
  if (r < 0.95) return 0.5 + side * 1e-3 * u(g);
  return specials[g() % std::size(specials)];
}

std::vector<double> draws(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<double> p(n);
  for (double& v : p) v = draw(g);
  return p;
}

void expect_same(const std::vector<double>& got, const std::vector<double>& want, const std::vector<double>& p,
                 const char* what) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (!same(got[i], want[i]) && ++bad <= 5)
      ADD_FAILURE() << what << " at p = " << p[i] << ": blocks " << got[i] << ", one at a time " << want[i];
  EXPECT_EQ(bad, 0u) << what;
}

// Any count (chunks and lane vectors with short tails), written elsewhere and in place.
TEST(NormalQuantileBlock, SameBitsAsSelectForm) {
  const std::vector<double> p = draws(3'000'017, 1);
  std::vector<double> want(p.size()), got(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) want[i] = normal_quantile(p[i]);
  normal_quantile_block(p.size(), p.data(), got.data());
  expect_same(got, want, p, "normal_quantile");
  std::vector<double> in_place = p;
  normal_quantile_block(in_place.size(), in_place.data(), in_place.data());
  expect_same(in_place, want, p, "normal_quantile in place");
  for (std::size_t i = 0; i < p.size(); ++i) want[i] = clamped_normal_score(p[i]);
  clamped_normal_scores(p.size(), p.data(), got.data());
  expect_same(got, want, p, "clamped_normal_score");
}

// Phi's arguments: both tails and the centre, a few ulps around -3, around +-sqrt(2)/2 (|x/sqrt 2| =
// 1/2, found as computed) and around -26 sqrt(2) (where erfcx turns to its series), and the special values.
std::vector<double> cdf_draws(std::size_t n, std::uint64_t seed) {
  const auto near = [](double x) { return math::abs(x * -kInvSqrt2) < 0.5; };
  const double edges[] = {-3.0, first_where(0.5, 1.0, [&](double x) { return !near(x); }),
                          -first_where(0.5, 1.0, [&](double x) { return !near(-x); }),
                          -first_where(36.0, 37.0, [](double x) { return -x * -kInvSqrt2 >= 26.0; })};
  static constexpr double specials[] = {0.0, -0.0, kInf, -kInf, kNaN, -kNaN, 5e-324, -1e308, 1e308, -38.5, 8.3};
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> x(n);
  for (double& v : x) {
    const double r = u(g);
    if (r < 0.5) {
      v = -40.0 + 50.0 * u(g);
    } else if (r < 0.9) {
      v = edges[g() % std::size(edges)];
      for (std::uint64_t k = g() % 8; k > 0; --k) v = std::nextafter(v, u(g) < 0.5 ? -kInf : kInf);
    } else {
      v = specials[g() % std::size(specials)];
    }
  }
  return x;
}

TEST(NormalCdfBlock, SameBitsAsSelectForm) {
  const std::vector<double> x = cdf_draws(2'000'003, 4);
  std::vector<double> want(x.size()), got(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) want[i] = normal_cdf(x[i]);
  normal_cdf_block(x.size(), x.data(), got.data());
  expect_same(got, want, x, "normal_cdf");
  std::vector<double> in_place = x;
  normal_cdf_block(in_place.size(), in_place.data(), in_place.data());
  expect_same(in_place, want, x, "normal_cdf in place");
}

// The distribution functions' blocks against their select forms, a parameter per observation.
template <class D>
void expect_value_blocks(const std::vector<double>& x, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-2.0, 4.0);
  std::vector<double> mu(x.size()), sigma(x.size()), got(x.size()), want(x.size()), scratch(kBlock);
  for (std::size_t i = 0; i < x.size(); ++i) {
    mu[i] = u(g);
    sigma[i] = i % 97 == 0 ? (i % 2 ? 0.0 : -1.0) : u(g);
    want[i] = D::value(x[i], mu[i], sigma[i]);
  }
  // Scratch of its own (as f32 results have), and the output block itself (as f64 results have).
  for (const bool in_place : {false, true}) {
    for (std::size_t b = 0; b < x.size(); b += kBlock) {
      const std::size_t count = std::min(kBlock, x.size() - b);
      D::value_block(count, x.data() + b, {mu.data() + b, sigma.data() + b}, got.data() + b,
                     in_place ? got.data() + b : scratch.data());
    }
    expect_same(got, want, x, in_place ? "distribution function in place" : "distribution function");
  }
}

TEST(NormalCdfBlock, DistributionFunctionTargetsSameBits) {
  const std::vector<double> x = cdf_draws(1'000'003, 5);
  expect_value_blocks<CdfGaussian>(x, 6);
  std::vector<double> positive = x;
  for (double& v : positive) v = std::exp(v * 0.25);
  positive[3] = 0.0, positive[4] = -1.0, positive[5] = kNaN;
  expect_value_blocks<CdfLognormal>(positive, 7);
}

// The quantile targets' blocks: value and partials against the select form with parameters per
// observation (including invalid ones).
template <class D>
void expect_blocks(std::uint64_t seed) {
  const std::vector<double> p = draws(1'000'003, seed);
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-2.0, 4.0);
  std::vector<double> mu(p.size()), sigma(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    mu[i] = u(g);
    sigma[i] = i % 97 == 0 ? (i % 2 ? 0.0 : -1.0) : u(g);
  }
  std::vector<double> v(p.size()), d0(p.size()), d1(p.size()), d2(p.size()), scratch(kBlock);
  for (std::size_t b = 0; b < p.size(); b += kBlock) {
    const std::size_t count = std::min(kBlock, p.size() - b);
    const std::array<const double*, 2> q{mu.data() + b, sigma.data() + b};
    // Every other block in place (as f64 results are), the rest with scratch of its own (as f32 ones).
    D::value_block(count, p.data() + b, q, v.data() + b, b % (2 * kBlock) ? scratch.data() : v.data() + b);
    D::partials_block(count, p.data() + b, q, std::array<double*, 3>{d0.data() + b, d1.data() + b, d2.data() + b});
  }
  std::vector<double> wv(p.size()), w0(p.size()), w1(p.size()), w2(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    wv[i] = D::value(p[i], mu[i], sigma[i]);
    const Partials<2> r = D::partials(p[i], mu[i], sigma[i]);
    w0[i] = r[0], w1[i] = r[1], w2[i] = r[2];
  }
  expect_same(v, wv, p, "value");
  expect_same(d0, w0, p, "d/dp");
  expect_same(d1, w1, p, "d/dmu");
  expect_same(d2, w2, p, "d/dsigma");
}

TEST(NormalQuantileBlock, QuantileTargetsSameBits) {
  expect_blocks<QGaussian>(2);
  expect_blocks<QLognormal>(3);
}

}  // namespace
}  // namespace corvane::univariate
