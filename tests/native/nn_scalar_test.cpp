// The network executors' scalar functions: the pinned values of their edge cases here, and a dump of
// every function over a grid that tests/test_nn_scalar.py compares bit for bit with an independent
// step-by-step rendering (and the derivatives with jax).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "kernels/nn/lanes/elementary.hpp"
#include "kernels/nn/lanes/lanes.hpp"
#include "kernels/nn/lanes/phys.hpp"
#include "kernels/nn/lanes/scalar.hpp"
#include "math/pow.hpp"

namespace corvane::nn {
namespace {

// Pins scalar elementary, activation and physics functions to exact results at saturation points,
// signed zeros, infinities and NaN. Single results are compared through same and its macro
// EXPECT_SAME, and expect_four applies them to a value with its first three derivatives. Other
// tests hold lane-mapped calls to the scalar bits and check which register a cotangent is added
// to. The last test judges no numbers: it reads points from one file and writes raw results to
// another, both named by environment variables, and is skipped when either is unset.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Comparing bits keeps 0.0 and -0.0 apart, which == would not; NaNs match whatever their sign or
// payload.
bool same(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}
// A call mixing float and double is ambiguous between the two overloads and does not compile, so
// f32 expectations need the f suffix.
bool same(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}
#define EXPECT_SAME(a, b) EXPECT_TRUE(same((a), (b))) << #a << " = " << (a) << ", want " << (b)

// Expected values arrive as double, so an integer 0 means +0.0; a negative zero must be written
// -0.0.
void expect_four(const Derivatives4& got, double f, double d1, double d2, double d3) {
  EXPECT_SAME(got[0], f);
  EXPECT_SAME(got[1], d1);
  EXPECT_SAME(got[2], d2);
  EXPECT_SAME(got[3], d3);
}

TEST(LaneElementary, F64EdgeValues) {
  EXPECT_SAME(math::exp(0.0), 1.0);
  EXPECT_SAME(math::exp(1.0), 2.7182818284590455);
  EXPECT_SAME(math::exp(-745.0), 5e-324);
  // The same double as 5e-324, the smallest subnormal 2^-1074. Results round to zero below
  // 2^-1075, that is for x under about -745.133, which lies between this line and the next.
  EXPECT_SAME(math::exp(-745.1), 4.9406564584124654e-324);
  EXPECT_SAME(math::exp(-745.2), 0.0);
  EXPECT_SAME(math::exp(-kInf), 0.0);
  // The largest double is about e^709.7827, so 709.78 is still finite and 709.8 overflows.
  EXPECT_SAME(math::exp(709.78), 1.7928227943945155e+308);
  EXPECT_SAME(math::exp(709.8), kInf);
  EXPECT_TRUE(std::isnan(math::exp(kNaN)));
  EXPECT_SAME(math::sigmoid(1000.0), 1.0);
  EXPECT_SAME(math::sigmoid(-1000.0), 0.0);
  EXPECT_SAME(math::sigmoid(0.0), 0.5);
  // e^-36 is about 2.3e-16, so the result lies two double steps of 1.1e-16 below 1.
  EXPECT_SAME(math::sigmoid(36.0), 0.9999999999999998);
  // The far tail keeps full relative precision; forming it as 1 - sigmoid(40) would give 0.
  EXPECT_SAME(math::sigmoid(-40.0), 4.248354255291589e-18);
  EXPECT_TRUE(std::isnan(math::sigmoid(kNaN)));
  EXPECT_SAME(math::expm1(-800.0), -1.0);
  EXPECT_SAME(math::tanh(-0.0), -0.0);
  EXPECT_SAME(math::tanh(21.0), 1.0);
}

TEST(LaneElementary, F32EdgeValues) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_SAME(lane_exp_f32(0.0f), 1.0f);
  EXPECT_SAME(lane_exp_f32(1.0f), 2.7182817f);
  // The f32 exp saturates instead of overflowing: from 88.3 up, infinity included, it stays near
  // e^88.3, below the largest float of about 3.4e38.
  for (float x : {88.3f, 100.0f, inf}) EXPECT_SAME(lane_exp_f32(x), 2.2294826e38f);
  // The low end stops near e^-87.3, still a normal float, so the result does not reach 0 even at
  // -infinity.
  for (float x : {-87.3f, -100.0f, -inf}) EXPECT_SAME(lane_exp_f32(x), 1.2192433e-38f);
  for (float x : {87.3f, 1e30f, inf}) EXPECT_SAME(lane_sigmoid_f32(x), 1.0f);
  // The floor is about e^-88.3, subnormal as a float but not zero.
  for (float x : {-88.3f, -1e30f, -inf}) EXPECT_SAME(lane_sigmoid_f32(x), 4.485346e-39f);
  EXPECT_SAME(lane_sigmoid_f32(16.0f), 0.9999999f);
  EXPECT_SAME(lane_sigmoid_f32(1.0f), 0.7310586f);
  EXPECT_SAME(lane_tanh_f32(0.5f), 0.46211717f);
  EXPECT_SAME(lane_tanh_f32(1.0f), 0.7615942f);
  EXPECT_SAME(lane_tanh_f32(7.9f), 0.99999976f);
  EXPECT_SAME(lane_tanh_f32(0.0f), 0.0f);
  EXPECT_SAME(lane_tanh_f32(-0.0f), -0.0f);
  // The true tanh at 7.905311 is still about 2.7e-7 below 1, more than four float steps, so the
  // exact 1 is saturation and not rounding.
  for (float x : {7.905311f, 8.0f, inf}) {
    EXPECT_SAME(lane_tanh_f32(x), 1.0f);
    EXPECT_SAME(lane_tanh_f32(-x), -1.0f);
  }
  EXPECT_SAME(lane_erf_f32(0.5f), 0.5204999f);
  // The erf saturates two float steps below 1. The true erf(4) would round to 1.0f, so a more
  // accurate erf would fail here.
  for (float x : {4.0f, 10.0f, inf}) {
    EXPECT_SAME(lane_erf_f32(x), 0.9999999f);
    EXPECT_SAME(lane_erf_f32(-x), -0.9999999f);
  }
  EXPECT_SAME(silu_derivative_f32(0.0f), 0.5f);
  EXPECT_SAME(gelu_derivative_f32(0.0f), 0.5f);
  // With s = sigmoid(1) = 0.7310586 this is s + s(1 - s); the gelu line below is Phi(1) + phi(1) =
  // 0.8413447 + 0.2419707.
  EXPECT_SAME(silu_derivative_f32(1.0f), 0.92767054f);
  EXPECT_SAME(gelu_derivative_f32(1.0f), 1.0833155f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Saturation must not swallow NaN, as a clamp by comparisons can by returning its bound.
  for (auto f : {lane_exp_f32, lane_tanh_f32, lane_erf_f32, lane_sigmoid_f32, silu_derivative_f32,
                 gelu_derivative_f32})
    EXPECT_TRUE(std::isnan(f(nan)));
}

TEST(LaneElementary, LanesGiveTheScalarBitsInEveryLane) {
  f32x16 x;
  // Runs from -90 to 90, so lane 0 saturates low and lane 15 high while the lanes between take
  // ordinary values.
  for (int j = 0; j < 16; ++j) x[j] = -90.0f + 12.0f * j;
  const f32x16 y = map_lanes(x, lane_exp_f32);
  for (int j = 0; j < 16; ++j) EXPECT_SAME(y[j], lane_exp_f32(x[j]));
  f64x8 z;
  for (int j = 0; j < 8; ++j) z[j] = j == 3 ? kNaN : -3.0 + j;
  const f64x8 s = map_lanes(z, [](double v) { return math::sigmoid(v); });
  for (int j = 0; j < 8; ++j) EXPECT_SAME(s[j], math::sigmoid(z[j]));  // NaN stays in its lane
}

TEST(Activations, EdgeCases) {
  // These codes act as the identity, even the largest 32-bit code.
  for (std::uint32_t code : {0u, 10u, 4294967295u}) expect_four(activation_with_derivatives(code, 1.5), 1.5, 1, 0, 0);
  expect_four(activation_with_derivatives(act_relu, 0.0), 0, 0, 0, 0);
  // NaN gives the same four zeros as the kink at 0, so relu does not pass NaN on.
  expect_four(activation_with_derivatives(act_relu, kNaN), 0, 0, 0, 0);
  // The kink takes the slope of the negative side.
  expect_four(activation_with_derivatives(act_leaky_relu, 0.0), 0, 0.01, 0, 0);
  // At saturation 1 - t^2 is 0, and the second derivative -2t(1 - t^2) takes its zero's sign from
  // t: -0.0 here, +0.0 at -25.
  expect_four(activation_with_derivatives(act_tanh, 25.0), 1, 0, -0.0, 0.0);
  expect_four(activation_with_derivatives(act_tanh, -25.0), -1, 0, 0, 0.0);
  expect_four(activation_with_derivatives(act_sigmoid, 0.0), 0.5, 0.25, 0, -0.125);
  // log(1 + e^x) evaluated directly would overflow to infinity here; the result must be x itself.
  const auto big = activation_with_derivatives(act_softplus, 1000.0);
  EXPECT_SAME(big[0], 1000.0);
  EXPECT_SAME(big[1], 1.0);
  EXPECT_SAME(activation_with_derivatives(act_softplus, -1000.0)[0], 0.0);
  // The second derivative is (2 - x^2)phi(x), so 2 phi(0) at zero.
  expect_four(activation_with_derivatives(act_gelu, 0.0), 0, 0.5, 0.7978845608028654, 0);
  expect_four(activation_with_derivatives(act_elu, -1.0), math::exp(-1.0) - 1.0, math::exp(-1.0),
              math::exp(-1.0), math::exp(-1.0));
  expect_four(activation_with_derivatives(act_elu, -800.0), -1, 0, 0, 0);
  for (double x : {-2.5, -0.3, 0.0, 0.7, 3.0}) {
    const auto a = activation_with_derivatives(act_gelu, x);
    // The flag shifts the window by one order: false starts at the value, true at the first
    // derivative.
    const auto lo = gelu_derivatives(x, false), hi = gelu_derivatives(x, true);
    for (int k = 0; k < 3; ++k) {
      EXPECT_SAME(lo[k], a[k]);
      EXPECT_SAME(hi[k], a[k + 1]);
    }
  }
  for (std::uint32_t code : {3u, 4u, 5u}) {
    const auto a = activation_with_derivatives(code, 0.37), s = smooth_activation_with_derivatives(code, 0.37);
    for (int k = 0; k < 4; ++k) EXPECT_SAME(a[k], s[k]);
  }
  const auto other = smooth_activation_with_derivatives(9, 0.37);
  EXPECT_SAME(other[0], activation_with_derivatives(act_softplus, 0.37)[0]);
}

TEST(Physics, EdgeCases) {
  expect_four(physics_unary_with_derivatives(phys_pow, -3.0, 2.0), 9, -6, 2, 0);
  // A vanishing coefficient gives a zero derivative, also where the power it multiplies is 1/0.
  expect_four(physics_unary_with_derivatives(phys_pow, 0.0, 0.0), 1, 0, 0, 0);
  // At p = 1 the second coefficient p(p - 1) is 0 while 0^-1 is infinite; their plain product
  // would be NaN.
  expect_four(physics_unary_with_derivatives(phys_pow, 0.0, 1.0), 0, 1, 0, 0);
  expect_four(physics_unary_with_derivatives(phys_pow, 0.0, 2.0), 0, 0, 2, 0);
  // The third derivative is 0.5 * -0.5 * -1.5 * 4^-2.5 = 0.375 / 32.
  expect_four(physics_unary_with_derivatives(phys_pow, 4.0, 0.5), 2, 0.25, -0.03125, 0.01171875);
  EXPECT_SAME(physics_unary_with_derivatives(phys_pow, 0.0, -1.0)[0], kInf);
  const auto p64 = physics_unary_with_derivatives(phys_pow, 1.1, 64.0);
  EXPECT_SAME(p64[0], corvane::math::pow(1.1, 64.0));
  // The first derivative's power is pinned to 63 multiplications in sequence; repeated squaring or
  // a pow call can round differently.
  double x63 = 1.0;
  for (int i = 0; i < 63; ++i) x63 = x63 * 1.1;
  EXPECT_SAME(p64[1], 64.0 * x63);
  expect_four(physics_unary_with_derivatives(phys_abs, 0.0, 0), 0, 0, 0, 0);
  expect_four(physics_unary_with_derivatives(phys_abs, -0.0, 0), 0, 0, 0, 0);
  expect_four(physics_unary_with_derivatives(phys_abs, kNaN, 0), kNaN, 0, 0, 0);
  expect_four(physics_unary_with_derivatives(phys_sign, kNaN, 0), 0, 0, 0, 0);
  // This code and phys_max below come out as the identity in the unary function: value x, slope 1.
  expect_four(physics_unary_with_derivatives(phys_neg, 2.0, 0), 2, 1, 0, 0);
  expect_four(physics_unary_with_derivatives(phys_max, 2.0, 0), 2, 1, 0, 0);
  // The second derivative is -2x times the first, which gives -0.0 at x = 0.
  expect_four(physics_unary_with_derivatives(phys_erf, 0.0, 0), 0, 1.1283791670955126, -0.0,
              -2.256758334191025);
  const auto tanh_phys = physics_unary_with_derivatives(phys_tanh, 0.3, 0);
  const auto tanh_act = activation_with_derivatives(act_tanh, 0.3);
  for (int k = 0; k < 4; ++k) EXPECT_SAME(tanh_phys[k], tanh_act[k]);
}

TEST(Physics, ScatterCotangentAddsIntoTheNamedRegister) {
  // Two instructions from entry 5: [0, 1.5, ...] and [3, 0, 0, ...]: instruction 1 reads register 0.
  std::vector<double> program{0, 0, 0, 0, 0, 0, 1.5, 0, 0, 0, 0, 3, 0, 0.9, 0, 0, 0};
  std::vector<f32x16> registers(2, f32x16::splat(1.0f));
  physics_scatter_cotangent(std::span<const double>(program), 5, 1, 1, f32x16::splat(0.5f),
                            std::span<f32x16>(registers));
  // Instructions are six entries wide, so operand 2 of instruction 1 is entry 5 + 6 + 2 = 13. It
  // holds 0.9, which truncates to register 0 rather than rounding to 1; register 0 ends at 1 + 0.5
  // + 0.25.
  physics_scatter_cotangent(std::span<const double>(program), 5, 1, 2, f32x16::splat(0.25f),
                            std::span<f32x16>(registers));
  EXPECT_SAME(registers[0][7], 1.75f);
  EXPECT_SAME(registers[1][7], 1.0f);
  program[12] = 2.0;  // a register the block does not have
  EXPECT_THROW(physics_scatter_cotangent(std::span<const double>(program), 5, 1, 1, f32x16::splat(1.0f),
                                         std::span<f32x16>(registers)),
               InternalFault);
  // Instruction 2 would start at entry 17, just past the 17 entries of the program.
  EXPECT_THROW(physics_scatter_cotangent(std::span<const double>(program), 5, 2, 1, f32x16::splat(1.0f),
                                         std::span<f32x16>(registers)),
               InternalFault);
}

// Writes, for each f64 of the input file, one row of every function's results (as f64) to the
// output file. Driven by tests/test_nn_scalar.py; a no-op in a plain run of the suite.
TEST(ScalarDump, WritesEveryFunctionOverTheGivenPoints) {
  const char* in_path = std::getenv("CORVANE_NN_SCALAR_IN");
  const char* out_path = std::getenv("CORVANE_NN_SCALAR_OUT");
  if (!in_path || !out_path) GTEST_SKIP() << "driven by tests/test_nn_scalar.py";
  std::FILE* in = std::fopen(in_path, "rb");
  ASSERT_NE(in, nullptr);
  std::vector<double> xs;
  double v;
  while (std::fread(&v, sizeof v, 1, in) == 1) xs.push_back(v);
  std::fclose(in);
  std::vector<double> out;
  // The order of the pushes is the row layout. No labels are written, so adding or moving a
  // function shifts the columns after it and the reading script must change too.
  for (double x : xs) {
    // The f32 functions see x rounded to float; their results widen to f64 without loss.
    const float xf = static_cast<float>(x);
    for (double r : {math::exp(x), math::expm1(x), math::sigmoid(x), math::tanh(x)}) out.push_back(r);
    for (float r : {lane_exp_f32(xf), lane_tanh_f32(xf), lane_erf_f32(xf), lane_sigmoid_f32(xf),
                    silu_derivative_f32(xf), gelu_derivative_f32(xf)})
      out.push_back(r);
    for (std::uint32_t code = 0; code < 10; ++code)
      for (double r : activation_with_derivatives(code, x)) out.push_back(r);
    for (double r : gelu_derivatives(x, true)) out.push_back(r);
    // Values run by code, then parameter, then derivative order: 14 * 2 * 4 = 112 per point.
    for (std::uint32_t code = 8; code <= 21; ++code)
      for (double p : {2.0, -1.5})
        for (double r : physics_unary_with_derivatives(code, x, p)) out.push_back(r);
  }
  std::FILE* f = std::fopen(out_path, "wb");
  ASSERT_NE(f, nullptr);
  // Raw doubles in the machine's byte order, with no header.
  std::fwrite(out.data(), sizeof(double), out.size(), f);
  std::fclose(f);
}

}  // namespace
}  // namespace corvane::nn
