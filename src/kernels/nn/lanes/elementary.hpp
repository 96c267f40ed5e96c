#pragma once
// The network executors' own f32 elementary functions (the f64 kinds use math/elementary.hpp). Every
// use (forward, taped, reverse, any lane width) runs the same fixed sequence of rounded operations, so
// equal arguments give equal bits everywhere. Build with -ffp-contract=off: no step may be fused.
//
// lane_exp_f32, lane_tanh_f32, lane_erf_f32 and, built on them, lane_sigmoid_f32,
// silu_derivative_f32, gelu_derivative_f32. They have no branch on the value: clamps are comparisons
// that keep NaN, powers of two come from the bit pattern. Their coefficients are the network format's
// own (fixed with its results); the accuracy budgets against mpmath are in tests/test_elementary.py.

#include <bit>
#include <cstdint>
#include <type_traits>

namespace corvane::nn {

namespace detail {
inline constexpr float kRound32 = 12582912.0f;  // 1.5 * 2^23

inline float pow2_f32(std::int32_t n) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(n + 127) << 23);
}

// Clamp that keeps NaN: the larger of lo and x, then the smaller of hi and that.
inline float clamp_keep_nan(float x, float lo, float hi) {
  float c = x < lo ? lo : x;
  return c > hi ? hi : c;
}
}  // namespace detail

// exp(x), f32, on the argument clamped to [-87.3, 88.3]: always finite and never zero for a number
// (2.2294826e38 at the top, 1.2192433e-38 at the bottom), NaN for NaN. Within 1 ulp inside the clamp:
// k ln 2 removed in two parts, then a degree-7 polynomial in the reduced argument.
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

// tanh, f32: a rational approximation (odd degree 13 over even degree 6) on the argument clamped to
// +-7.905311, where it is exactly +-1. Within 6 ulp (the largest errors just below the clamp). T is
// float or a compiler vector of floats: every lane takes the steps of the scalar routine.
template <class T>
inline T lane_tanh_f32(T x) {
  T c;
  if constexpr (std::is_same_v<T, float>) {
    c = detail::clamp_keep_nan(x, -7.905311f, 7.905311f);
  } else {
    const T lo = T{} + -7.905311f, hi = T{} + 7.905311f;
    c = x < lo ? lo : x;
    c = c > hi ? hi : c;
  }
  const T s = c * c;
  T p = s * -2.7607686e-16f + 2.000188e-13f;
  p = p * s + -8.604672e-11f;
  p = p * s + 5.122297e-08f;
  p = p * s + 1.4857224e-05f;
  p = p * s + 0.00063726195f;
  p = p * s + 0.0048935246f;
  p = p * c;
  T q = s * 1.1982584e-06f + 0.0001185347f;
  q = q * s + 0.0022684345f;
  q = q * s + 0.004893525f;
  return p / q;
}

// erf, f32: a rational approximation (odd degree 13 over even degree 8) on the argument clamped to
// +-4 (0.9999999 there, never 1). Within 4.5 ulp.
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

// 1 / (1 + exp(-x)) in f32, without a branch for negative x (4.485346e-39 at the bottom). Within
// 2 ulp where the result is normal.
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
