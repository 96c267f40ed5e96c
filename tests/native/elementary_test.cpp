// The module's elementary functions: one number and every lane width give the same bits, and a dump
// of their values that tests/test_elementary.py measures against mpmath.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "kernels/nn/lanes/elementary.hpp"
#include "math/atan.hpp"
#include "math/elementary.hpp"
#include "math/exp_nonpositive.hpp"
#include "math/hypot.hpp"
#include "math/log_gamma.hpp"
#include "math/normal.hpp"
#include "math/pow.hpp"
#include "math/trig.hpp"
#include "native/bits.hpp"

namespace corvane::math {
namespace {

using test_bits::same_bits;

// The routines under test by name: each applied to one number and to a lane vector of width L.
#define CORVANE_ELEMENTARY(X)                                                                                \
  X(exp) X(expm1) X(log) X(log1p) X(tanh) X(sigmoid) X(erf) X(erfc) X(erfcx) X(sin) X(cos) X(tan) X(atan) X(acos) \
  X(log2) X(log10)
// The routines of two arguments.
#define CORVANE_ELEMENTARY2(X) X(pow) X(atan2) X(hypot)

// f over xs in vectors of L lanes (a short tail padded with zeros). Kept out of line: inlining the 4- and
// 8-lane bodies into one test function made GCC 12 fail (an internal error) in builds without AVX.
#define CORVANE_LANES(name)                                                      \
  template <std::size_t L>                                                       \
  __attribute__((noinline))                                                      \
  std::vector<double> name##_lanes(const std::vector<double>& xs) {              \
    std::vector<double> out(xs.size());                                          \
    for (std::size_t i = 0; i < xs.size(); i += L) {                             \
      f64v<L> v{};                                                               \
      for (std::size_t j = 0; j < L && i + j < xs.size(); ++j) v[j] = xs[i + j]; \
      const f64v<L> y = name(v);                                                 \
      for (std::size_t j = 0; j < L && i + j < xs.size(); ++j) out[i + j] = y[j]; \
    }                                                                            \
    return out;                                                                  \
  }
CORVANE_ELEMENTARY(CORVANE_LANES)
#undef CORVANE_LANES

#define CORVANE_LANES2(name)                                                                     \
  template <std::size_t L>                                                                       \
  __attribute__((noinline))                                                                      \
  std::vector<double> name##_lanes(const std::vector<double>& xs, const std::vector<double>& ys) { \
    std::vector<double> out(xs.size());                                                          \
    for (std::size_t i = 0; i < xs.size(); i += L) {                                             \
      f64v<L> u{}, v{};                                                                          \
      for (std::size_t j = 0; j < L && i + j < xs.size(); ++j) u[j] = xs[i + j], v[j] = ys[i + j]; \
      const f64v<L> y = name(u, v);                                                              \
      for (std::size_t j = 0; j < L && i + j < xs.size(); ++j) out[i + j] = y[j];                \
    }                                                                                            \
    return out;                                                                                  \
  }
CORVANE_ELEMENTARY2(CORVANE_LANES2)
#undef CORVANE_LANES2

// Arguments over every binade of both signs, with the special values and the routines' break points.
std::vector<double> arguments(std::size_t n) {
  std::mt19937_64 rng(7);
  std::vector<double> xs = {0.0,  -0.0,    INFINITY, -INFINITY, NAN,   5e-324, -5e-324, 1.0,   -1.0,
                            0.5,  -0.5,    20.0,     -20.0,     709.8, -745.2, 0x1p-1022, -0x1p-54,
                            0x1p-54, 0.41421356237309503, -0.2928932188134524, 1e300, -1e300,
                            0x1p19, -0x1p19, 6381956970095103.0 * 0x1p797, 1.5707963267948966, 0x1p-27};
  while (xs.size() < n) {
    const std::uint64_t b = rng();
    const double any = std::bit_cast<double>(b);
    if (xs.size() % 2 == 0) {
      xs.push_back(any);
    } else {
      // Mostly moderate magnitudes, where the polynomials and the reductions meet.
      const double m = std::ldexp(static_cast<double>(b >> 11) * 0x1p-53, static_cast<int>(b % 24) - 12);
      xs.push_back((b >> 63) ? -m * 40.0 : m * 40.0);
    }
  }
  return xs;
}

TEST(Elementary, EveryLaneWidthGivesTheScalarBits) {
  const std::vector<double> xs = arguments(1 << 20);
#define CORVANE_CHECK(name)                                                                        \
  {                                                                                                \
    const auto l2 = name##_lanes<2>(xs), l4 = name##_lanes<4>(xs), l8 = name##_lanes<8>(xs);       \
    std::size_t bad = 0;                                                                           \
    for (std::size_t i = 0; i < xs.size(); ++i) {                                                  \
      const double s = name(xs[i]);                                                                \
      if (!same_bits(s, l2[i]) || !same_bits(s, l4[i]) || !same_bits(s, l8[i])) {                 \
        if (++bad < 5) ADD_FAILURE() << #name "(" << xs[i] << "): scalar " << s << " lanes " << l2[i] \
                                     << " " << l4[i] << " " << l8[i];                              \
      }                                                                                            \
    }                                                                                              \
    EXPECT_EQ(bad, 0u) << #name;                                                                   \
  }
  CORVANE_ELEMENTARY(CORVANE_CHECK)
#undef CORVANE_CHECK
}

TEST(Elementary, EveryLaneWidthGivesTheScalarBitsOfTwoArguments) {
  const std::vector<double> xs = arguments(1 << 18);
  std::vector<double> ys(xs.rbegin(), xs.rend());
  // Pairs of equal size, and whole, odd and half-whole exponents, meet often enough.
  for (std::size_t i = 0; i < ys.size(); i += 4) ys[i] = static_cast<double>(static_cast<int>(i % 41) - 20) * 0.5;
  for (std::size_t i = 2; i < ys.size(); i += 8) ys[i] = xs[i] * 1.25;
#define CORVANE_CHECK(name)                                                                             \
  {                                                                                                     \
    const auto l2 = name##_lanes<2>(xs, ys), l4 = name##_lanes<4>(xs, ys), l8 = name##_lanes<8>(xs, ys); \
    std::size_t bad = 0;                                                                                \
    for (std::size_t i = 0; i < xs.size(); ++i) {                                                       \
      const double s = name(xs[i], ys[i]);                                                              \
      if (!same_bits(s, l2[i]) || !same_bits(s, l4[i]) || !same_bits(s, l8[i])) {                      \
        if (++bad < 5) ADD_FAILURE() << #name "(" << xs[i] << ", " << ys[i] << "): scalar " << s;       \
      }                                                                                                 \
    }                                                                                                   \
    EXPECT_EQ(bad, 0u) << #name;                                                                        \
  }
  CORVANE_ELEMENTARY2(CORVANE_CHECK)
#undef CORVANE_CHECK
}

// exp_near_zero is exp without the reduction: the same bits wherever it is used, up to |r| = 0.34 (the
// rounding errors of squares it serves are far smaller), on one number and on lanes.
TEST(Elementary, ExpNearZeroIsExp) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-0.34, 0.34), mag(-140.0, std::log(0.34));
  std::vector<double> rs = {0.0, -0.0, 0.34, -0.34, 0x1p-1074, -0x1p-1074, 0x1p-40, -0x1p-40};
  while (rs.size() < (1 << 18)) {
    rs.push_back(u(rng));
    rs.push_back((rng() & 1 ? -1.0 : 1.0) * std::exp(mag(rng)));
  }
  std::size_t bad = 0;
  for (std::size_t i = 0; i < rs.size(); i += 4) {
    f64v<4> v;
    for (std::size_t j = 0; j < 4; ++j) v[j] = rs[i + j];
    const f64v<4> lanes = exp_near_zero(v);
    for (std::size_t j = 0; j < 4; ++j)
      if (!same_bits(exp(rs[i + j]), exp_near_zero(rs[i + j])) || !same_bits(exp(rs[i + j]), lanes[j]))
        if (++bad < 5) ADD_FAILURE() << "exp_near_zero(" << rs[i + j] << ") differs from exp";
  }
  EXPECT_EQ(bad, 0u);
}

// The short exponential of loops whose arguments lie where exp's results are normal numbers: exp's bits
// there, scalar and lanes, up to the ends of its range; the range test refuses what lies outside.
TEST(Elementary, ExpNormalGivesExpBitsOverItsRange) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-707.0, 709.0);
  std::vector<double> xs = {-707.0, 709.0, 0.0, -0.0, 5e-324, -5e-324, 0x1p-1022, 1.0, -1.0,
                            std::nextafter(-707.0, 0.0), std::nextafter(709.0, 0.0)};
  for (int k = -1021; k <= 1022; ++k) {  // around each change of the exponent k
    const double edge = (k + 0.5) * 0.6931471805599453;
    if (edge >= -707.0 && edge <= 709.0)
      for (double x : {edge, std::nextafter(edge, -707.0), std::nextafter(edge, 709.0)}) xs.push_back(x);
  }
  while (xs.size() < (1u << 18)) xs.push_back(xs.size() % 3 ? u(rng) : std::ldexp(u(rng), -static_cast<int>(rng() % 60)));
  std::size_t bad = 0;
  for (std::size_t i = 0; i < xs.size(); i += 8) {
    f64v<8> v{};
    for (std::size_t j = 0; j < 8 && i + j < xs.size(); ++j) v[j] = xs[i + j];
    const f64v<8> y = exp_normal(v), want = exp(v);
    ASSERT_TRUE(exp_normal_range(v));
    for (std::size_t j = 0; j < 8 && i + j < xs.size(); ++j)
      if (!same_bits(y[j], want[j]) || !same_bits(exp_normal(xs[i + j]), want[j])) {
        if (++bad < 5) ADD_FAILURE() << "exp_normal(" << xs[i + j] << ") " << y[j] << " exp " << want[j];
      }
  }
  EXPECT_EQ(bad, 0u);
  const double inf = INFINITY;
  for (double x : {std::nextafter(-707.0, -inf), std::nextafter(709.0, inf), -inf, inf, std::nan("")}) {
    EXPECT_FALSE(exp_normal_range(x)) << x;
    f64v<8> v{};
    v[5] = x;
    EXPECT_FALSE(exp_normal_range(v)) << x;
    const f64v<8> tested = exp_tested(v), want = exp(v);
    for (std::size_t j = 0; j < 8; ++j) EXPECT_TRUE(same_bits(tested[j], want[j])) << x;
  }
}

// Where exp's last scaling rounds (subnormal results) or overflows, the lanes (one scaling instruction on
// some targets) and groups of registers give the scalar's bits (two exact factors, then one rounding);
// exp_tested on a group with a single lane outside exp_normal's range takes exp for the whole group.
// exp_steps_gradual, which forms the subnormal results in integer arithmetic, gives them too.
TEST(Elementary, ExpLanesAndGroupsRoundTheirScalingLikeTheScalar) {
  using Group = RegisterGroup<RegisterVec, 4>;
  constexpr std::size_t L = kRegisterLanes, G = 4 * L;
  std::mt19937_64 rng(13);
  std::vector<double> xs;
  for (const auto& [lo, hi] : {std::pair{-745.3, -707.0}, std::pair{708.0, 709.9}, std::pair{-750.0, 750.0}}) {
    std::uniform_real_distribution<double> u(lo, hi);
    for (int i = 0; i < (1 << 16); ++i) xs.push_back(u(rng));
  }
  // about each change of the exponent k among the subnormal results
  for (int k = -1075; k <= -1021; ++k) {
    const double x = (k + 0.5) * 0.6931471805599453;
    xs.insert(xs.end(), {x, std::nextafter(x, -INFINITY), std::nextafter(x, INFINITY)});
  }
  // a few ulps about the last subnormal, the smallest normal result and the overflow
  for (double x : {-745.1332191019411, -708.3964185322641, 709.782712893384}) {
    double below = x, above = x;
    for (int k = 0; k < 4; ++k) {
      xs.push_back(below = std::nextafter(below, -INFINITY));
      xs.push_back(above = std::nextafter(above, INFINITY));
    }
  }
  while (xs.size() % G) xs.push_back(-744.0);
  const auto l4 = exp_lanes<4>(xs), l8 = exp_lanes<8>(xs);
  std::size_t bad = 0;
  for (std::size_t i = 0; i < xs.size(); i += G) {
    Group v;
    for (std::size_t j = 0; j < G; ++j) v.r[j / L][j % L] = xs[i + j];
    const Group e = exp(v), t = exp_tested(v), g = detail::exp_steps_gradual(v);
    for (std::size_t j = 0; j < G; ++j) {
      const double s = exp(xs[i + j]);
      if (!same_bits(s, l4[i + j]) || !same_bits(s, l8[i + j]) || !same_bits(s, e[j]) || !same_bits(s, t[j]))
        if (++bad < 5) ADD_FAILURE() << "exp(" << xs[i + j] << "): scalar " << s << " lanes " << l8[i + j] << " group " << e[j];
      // (exp_steps' domain)
      if (xs[i + j] > -745.2 && xs[i + j] <= 709.8 &&
          (!same_bits(s, g[j]) || !same_bits(s, detail::exp_steps_gradual(xs[i + j]))))
        if (++bad < 5) ADD_FAILURE() << "exp_steps_gradual(" << xs[i + j] << ") " << g[j] << " exp " << s;
    }
  }
  EXPECT_EQ(bad, 0u);
}

// exp_nonpositive and its runs keep exp's bits at arguments at most 0 and NaN, one register or a group:
// a lane below -707 (subnormal and zero results), -inf or NaN among normal ones, whole registers of far
// lanes, and subnormal and NaN lanes together; a run of n registers (whole groups, a half group, single
// registers) gives each register's exponentials and their plain sum in order.
TEST(Elementary, ExpNonpositiveKeepsExpsBits) {
  using Group = RegisterGroup<RegisterVec, 4>;
  constexpr std::size_t L = kRegisterLanes, G = 4 * L;
  std::mt19937_64 rng(17);
  std::vector<double> xs;
  std::uniform_real_distribution<double> near(-40.0, 0.0), far(-760.0, 0.0);
  for (int i = 0; i < (1 << 16); ++i) xs.push_back(near(rng));
  for (int i = 0; i < (1 << 14); ++i) xs.push_back(far(rng));
  // a few ulps about the range's ends, and the specials, each alone among normal arguments
  for (double end : {-707.0, -745.2}) {
    double below = end, above = end;
    for (int k = 0; k < 4; ++k) {
      xs.push_back(below = std::nextafter(below, -INFINITY));
      xs.push_back(above = std::nextafter(above, INFINITY));
    }
  }
  for (double x : {-707.0, -745.2, -0.0, 0.0, -double(INFINITY), std::nan(""), -std::nan("7")}) {
    xs.insert(xs.end(), G - 1, -1.5);
    xs.push_back(x);
  }
  // a group of far lanes only, one of far and subnormal lanes, and one of those with a NaN
  while (xs.size() % G) xs.push_back(-3.0);
  for (std::size_t j = 0; j < G; ++j) xs.push_back(j % 3 ? -746.0 - j : -double(INFINITY));
  for (std::size_t j = 0; j < G; ++j) xs.push_back(j % 2 ? -746.0 : -708.0 - 2.0 * j);
  for (std::size_t j = 0; j < G; ++j) xs.push_back(j == G / 2 ? std::nan("") : j % 2 ? -800.0 : -720.0 + j);
  std::size_t bad = 0;
  for (std::size_t i = 0; i < xs.size(); i += G) {
    Group v;
    for (std::size_t j = 0; j < G; ++j) v.r[j / L][j % L] = xs[i + j];
    const Group t = exp_nonpositive(v);
    for (std::size_t j = 0; j < G; ++j) {
      const double s = exp(xs[i + j]);
      const double one = exp_nonpositive(v.r[j / L])[j % L];
      if (!same_bits(s, t[j]) || !same_bits(s, one))
        if (++bad < 5) ADD_FAILURE() << "exp(" << xs[i + j] << "): scalar " << s << " group " << t[j] << " register " << one;
    }
  }
  EXPECT_EQ(bad, 0u);
  // runs of 1 .. 21 registers from the far arguments on (groups of 8, halves of 4, single registers)
  for (std::size_t n = 1; n <= 21; ++n) {
    for (const bool half_alone : {true, false}) {
      std::vector<RegisterVec> e(n);
      const auto arg = [&](std::size_t k) {
        RegisterVec r;
        for (std::size_t l = 0; l < L; ++l) r[l] = xs[(1 << 16) + k * L + l];
        return r;
      };
      const RegisterVec sum = half_alone ? exp_nonpositive_run<8, true, true>(n, arg, e.data())
                                         : exp_nonpositive_run<8, true, false>(n, arg, e.data());
      RegisterVec expect = splat<RegisterVec>(0.0);
      for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t l = 0; l < L; ++l)
          if (!same_bits(exp(arg(k)[l]), e[k][l]) && ++bad < 5)
            ADD_FAILURE() << "run of " << n << ", register " << k << " lane " << l;
        expect = expect + e[k];
      }
      for (std::size_t l = 0; l < L; ++l)
        if (!same_bits(expect[l], sum[l]) && ++bad < 5) ADD_FAILURE() << "run of " << n << ": sum, lane " << l;
    }
  }
  EXPECT_EQ(bad, 0u);
}

// The one-test reduction of a lane mask (a mask instruction at some widths) against any single lane unset.
template <std::size_t L>
void expect_all_lanes_sees_every_lane() {
  f64v<L> ones{};
  for (std::size_t j = 0; j < L; ++j) ones[j] = 1.0;
  EXPECT_TRUE(all_lanes(ones == ones)) << L;
  for (std::size_t k = 0; k < L; ++k) {
    f64v<L> v = ones;
    v[k] = 2.0;
    EXPECT_FALSE(all_lanes(v == ones)) << L << " lanes, lane " << k;
  }
}

TEST(Elementary, AllLanesSeesEveryLane) {
  expect_all_lanes_sees_every_lane<2>();
  expect_all_lanes_sees_every_lane<4>();
  expect_all_lanes_sees_every_lane<8>();
}

// With CORVANE_ELEMENTARY_IN/OUT set: reads f64 arguments, writes one row per argument with the f64
// routines above, log_gamma (one number only), then lane_exp_f32, lane_tanh_f32, lane_erf_f32,
// lane_sigmoid_f32 of the argument rounded to f32 (widened back to f64).
TEST(ElementaryDump, Values) {
  const char* in = std::getenv("CORVANE_ELEMENTARY_IN");
  const char* out = std::getenv("CORVANE_ELEMENTARY_OUT");
  if (!in || !out) GTEST_SKIP() << "driven by tests/test_elementary.py";
  std::FILE* f = std::fopen(in, "rb");
  ASSERT_NE(f, nullptr);
  std::vector<double> xs;
  double x;
  while (std::fread(&x, sizeof x, 1, f) == 1) xs.push_back(x);
  std::fclose(f);
  std::vector<double> rows;
  for (double v : xs) {
#define CORVANE_ROW(name) rows.push_back(name(v));
    CORVANE_ELEMENTARY(CORVANE_ROW)
#undef CORVANE_ROW
    rows.push_back(log_gamma(v));
    const float w = static_cast<float>(v);
    rows.push_back(nn::lane_exp_f32(w));
    rows.push_back(nn::lane_tanh_f32(w));
    rows.push_back(nn::lane_erf_f32(w));
    rows.push_back(nn::lane_sigmoid_f32(w));
  }
  std::FILE* g = std::fopen(out, "wb");
  ASSERT_NE(g, nullptr);
  std::fwrite(rows.data(), sizeof(double), rows.size(), g);
  std::fclose(g);
}

// With CORVANE_ELEMENTARY2_IN/OUT set: reads pairs (x, y) of f64, writes one row per pair with the
// routines of two arguments.
TEST(ElementaryDump, ValuesOfTwoArguments) {
  const char* in = std::getenv("CORVANE_ELEMENTARY2_IN");
  const char* out = std::getenv("CORVANE_ELEMENTARY2_OUT");
  if (!in || !out) GTEST_SKIP() << "driven by tests/test_elementary.py";
  std::FILE* f = std::fopen(in, "rb");
  ASSERT_NE(f, nullptr);
  std::vector<double> xy;
  double x;
  while (std::fread(&x, sizeof x, 1, f) == 1) xy.push_back(x);
  std::fclose(f);
  std::vector<double> rows;
  for (std::size_t i = 0; i + 1 < xy.size(); i += 2) {
#define CORVANE_ROW(name) rows.push_back(name(xy[i], xy[i + 1]));
    CORVANE_ELEMENTARY2(CORVANE_ROW)
#undef CORVANE_ROW
  }
  std::FILE* g = std::fopen(out, "wb");
  ASSERT_NE(g, nullptr);
  std::fwrite(rows.data(), sizeof(double), rows.size(), g);
  std::fclose(g);
}

#undef CORVANE_ELEMENTARY
#undef CORVANE_ELEMENTARY2

}  // namespace
}  // namespace corvane::math
