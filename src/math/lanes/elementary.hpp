#pragma once
// The network executors' own elementary functions. Every use (forward, taped, reverse, jet, any lane
// width) runs the same fixed sequence of rounded operations, so equal arguments give equal bits
// everywhere. Build with -ffp-contract=off: no step may be fused.
//
// f64 family (f64 lane kinds and jets): lane_exp, lane_expm1, lane_sigmoid, lane_tanh.
// f32 family (f32 lane kinds): lane_exp_f32, lane_tanh_f32, lane_erf_f32 and, built on them,
// lane_sigmoid_f32, silu_derivative_f32, gelu_derivative_f32. The f32 routines have no branch on the
// value: clamps are comparisons that keep NaN, powers of two come from the bit pattern.

#include <bit>
#include <cstdint>

namespace corvane::nn {

namespace detail {
inline constexpr double kRound64 = 6755399441055744.0;  // 1.5 * 2^52
inline constexpr float kRound32 = 12582912.0f;          // 1.5 * 2^23

// 2^n for n whose biased exponent is in range, straight from the bit pattern.
inline double pow2_f64(std::int64_t n) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(n + 1023) << 52);
}
inline float pow2_f32(std::int32_t n) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(n + 127) << 23);
}

// Clamp that keeps NaN: the larger of lo and x, then the smaller of hi and that.
inline float clamp_keep_nan(float x, float lo, float hi) {
  float c = x < lo ? lo : x;
  return c > hi ? hi : c;
}

// exp(x - k ln 2) for the whole number k nearest x / ln 2, by the same steps for a double and for a
// vector of doubles (element-wise), so the scalar and the vector exp give the same bits.
template <class V>
inline V exp_reduced(V x, V k) {
  V r = k * -0.6931471803691238 + x;
  r = k * -1.9082149292705877e-10 + r;
  V p = r * 1.6059043836821613e-10 + 2.08767569878681e-09;
  p = p * r + 2.505210838544172e-08;
  p = p * r + 2.755731922398589e-07;
  p = p * r + 2.7557319223985893e-06;
  p = p * r + 2.48015873015873e-05;
  p = p * r + 0.0001984126984126984;
  p = p * r + 0.001388888888888889;
  p = p * r + 0.008333333333333333;
  p = p * r + 0.041666666666666664;
  p = p * r + 0.16666666666666666;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r;
  return p + 1.0;
}
}  // namespace detail

// exp(x), f64. Accurate to about 1 ulp; exact subnormals down to 2^-1074; +0 at and below -745.2,
// +inf above 709.8, NaN for NaN. lane_exp(1) = 2.7182818284590455 (1 ulp above the nearest double).
inline double lane_exp(double x) {
  using detail::kRound64;
  if (x != x) return x;
  if (x <= -745.2) return 0.0;
  if (x > 709.8) return __builtin_inf();
  const double k = (x * 1.4426950408889634 + kRound64) - kRound64;
  const double p = detail::exp_reduced(x, k);
  // 2^k in two factors, the rounded half first, so subnormal results and the overflow to +inf need
  // no special case. k is a whole number in [-1075, 1024] here.
  const double k_half = (k * 0.5 + kRound64) - kRound64;
  const double k_rest = k - k_half;
  const auto n_half = static_cast<std::int64_t>(k_half);
  const auto n_rest = static_cast<std::int64_t>(k_rest);
  return detail::pow2_f64(n_rest) * (detail::pow2_f64(n_half) * p);
}

// exp(h) - 1, f64: a degree-17 Taylor polynomial for |h| < 0.5, lane_exp(h) - 1 otherwise (NaN too).
inline double lane_expm1(double h) {
  if (h < 0.5 && h > -0.5) {
    double q = 2.8114572543455206e-15;
    q = q * h + 4.779477332387385e-14;
    q = q * h + 7.647163731819816e-13;
    q = q * h + 1.1470745597729725e-11;
    q = q * h + 1.6059043836821613e-10;
    q = q * h + 2.08767569878681e-09;
    q = q * h + 2.505210838544172e-08;
    q = q * h + 2.755731922398589e-07;
    q = q * h + 2.7557319223985893e-06;
    q = q * h + 2.48015873015873e-05;
    q = q * h + 0.0001984126984126984;
    q = q * h + 0.001388888888888889;
    q = q * h + 0.008333333333333333;
    q = q * h + 0.041666666666666664;
    q = q * h + 0.16666666666666666;
    q = q * h + 0.5;
    q = q * h + 1.0;
    return q * h;
  }
  return lane_exp(h) - 1.0;
}

// The logistic function in a form that never overflows; 1 at +inf, +0 at -inf, NaN for NaN.
inline double lane_sigmoid(double x) {
  const double m = x < -x ? x : -x;  // -|x|, NaN stays NaN
  const double e = lane_exp(m);
  const double q = 1.0 / (e + 1.0);
  return x >= 0.0 ? q : e * q;
}

// tanh, f64: +-1 beyond |x| > 20, otherwise through lane_expm1(2|x|). -0 gives -0, NaN gives NaN.
inline double lane_tanh(double x) {
  if (x < -20.0) return -1.0;
  if (x > 20.0) return 1.0;
  if (x < 0.0) {
    const double e = lane_expm1(-2.0 * x);
    return -(e / (2.0 + e));
  }
  const double e = lane_expm1(2.0 * x);
  return e / (2.0 + e);
}

// exp(x), f32, on the argument clamped to [-87.3, 88.3]: always finite and never zero for a number
// (2.2294826e38 at the top, 1.2192433e-38 at the bottom), NaN for NaN.
inline float lane_exp_f32(float x) {
  using detail::kRound32;
  const float c = detail::clamp_keep_nan(x, -87.3f, 88.3f);
  const float k = (c * 1.442695f + kRound32) - kRound32;
  const std::int32_t n = k == k ? static_cast<std::int32_t>(k) : 0;
  float r = k * -0.693359375f + c;
  r = k * 0.00021219444f + r;
  float p = r * 0.00019875691f + 0.0013981999f;
  p = p * r + 0.008333452f;
  p = p * r + 0.041665796f;
  p = p * r + 0.16666666f;
  p = p * r + 0.5f;
  p = p * r;
  p = p * r;
  p = p + r;
  p = p + 1.0f;
  return detail::pow2_f32(n) * p;
}

// tanh, f32: a rational approximation on the argument clamped to +-7.905311, where it is exactly +-1.
inline float lane_tanh_f32(float x) {
  const float c = detail::clamp_keep_nan(x, -7.905311f, 7.905311f);
  const float s = c * c;
  float p = s * -2.7607686e-16f + 2.000188e-13f;
  p = p * s + -8.604672e-11f;
  p = p * s + 5.122297e-08f;
  p = p * s + 1.4857224e-05f;
  p = p * s + 0.00063726195f;
  p = p * s + 0.0048935246f;
  p = p * c;
  float q = s * 1.1982584e-06f + 0.0001185347f;
  q = q * s + 0.0022684345f;
  q = q * s + 0.004893525f;
  return p / q;
}

// erf, f32: a rational approximation on the argument clamped to +-4 (0.9999999 there, never 1).
inline float lane_erf_f32(float x) {
  const float c = detail::clamp_keep_nan(x, -4.0f, 4.0f);
  const float s = c * c;
  float p = s * -2.7261424e-10f + 2.7706815e-08f;
  p = p * s + -2.101024e-06f;
  p = p * s + -5.6925062e-05f;
  p = p * s + -0.00073499064f;
  p = p * s + -0.0029546f;
  p = p * s + -0.016096033f;
  p = p * c;
  float q = s * -1.4566072e-05f + -0.00021337406f;
  q = q * s + -0.001682827f;
  q = q * s + -0.007373329f;
  q = q * s + -0.01426474f;
  return p / q;
}

// 1 / (1 + exp(-x)) in f32, without a branch for negative x (4.485346e-39 at the bottom).
inline float lane_sigmoid_f32(float x) {
  const float e = lane_exp_f32(-x);
  return 1.0f / (e + 1.0f);
}

// d/dx of x sigmoid(x), f32.
inline float silu_derivative_f32(float x) {
  const float s = lane_sigmoid_f32(x);
  return ((1.0f - s) * (x * s)) + s;
}

// d/dx of the exact GELU x Phi(x), that is Phi(x) + x phi(x), f32.
inline float gelu_derivative_f32(float x) {
  const float phi_cdf = (lane_erf_f32(x * 0.70710677f) + 1.0f) * 0.5f;
  const float t = (x * -0.5f) * x;
  const float e = lane_exp_f32(t);
  return ((e * x) * 0.3989423f) + phi_cdf;
}

}  // namespace corvane::nn
