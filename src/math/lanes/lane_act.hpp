#pragma once
// The value of an activation code on one lane value, for the f64 and the f32 lane kinds, and its
// application to whole lane elements. The f64 kinds build on the executors' own exponential; the f32
// kinds use the single-precision routines and widen to f64 only for softplus, sine and ELU.

#include <cmath>
#include <cstdint>
#include <span>

#include "math/lanes/elementary.hpp"
#include "math/lanes/lane_vec.hpp"
#include "math/lanes/lanes.hpp"
#include "math/lanes/scalar.hpp"

namespace corvane::nn {

inline double activation_value_f64(std::uint32_t code, double x) {
  switch (code) {
    case act_relu:
      return x > 0.0 ? x : 0.0;
    case act_silu:
      return x * lane_sigmoid(x);
    case act_tanh:
      return lane_tanh(x);
    case act_sigmoid:
      return lane_sigmoid(x);
    case act_softplus:
      return (x > 0.0 ? x : 0.0) + std::log1p(lane_exp(-std::fabs(x)));
    case act_gelu:
      return x * (std::erfc(x * -0.7071067811865476) * 0.5);
    case act_sin:
      return std::sin(x);
    case act_elu:
      return x > 0.0 ? x : lane_expm1(x);
    case act_leaky_relu:
      return x > 0.0 ? x : 0.01 * x;
    default:
      return x;
  }
}

inline float activation_value_f32(std::uint32_t code, float x) {
  switch (code) {
    case act_relu:
      return x > 0.0f ? x : 0.0f;
    case act_silu:
      return x * lane_sigmoid_f32(x);
    case act_tanh:
      return lane_tanh_f32(x);
    case act_sigmoid:
      return lane_sigmoid_f32(x);
    case act_gelu:
      return (lane_erf_f32(x * 0.70710677f) + 1.0f) * (0.5f * x);
    case act_softplus:
    case act_sin:
    case act_elu:
      return static_cast<float>(activation_value_f64(code, static_cast<double>(x)));
    case act_leaky_relu:
      return x > 0.0f ? x : 0.01f * x;
    default:
      return x;
  }
}

template <class S>
inline S activation_value(std::uint32_t code, S x) {
  if constexpr (std::is_same_v<S, double>)
    return activation_value_f64(code, x);
  else
    return activation_value_f32(code, x);
}

// ---- branch-free forms of the f64 routines for whole lane elements ------------------------------
// Each lane takes exactly the steps of the scalar routine it mirrors (lane_exp, lane_expm1,
// lane_tanh, lane_sigmoid); both sides of a branch are computed on safe arguments and the scalar
// routine's side is selected, so the bits are the same and the loops vectorise.

namespace detail {
template <std::size_t L>
using v64 = lane_vec_t<double, L>;
template <std::size_t L>
using m64 = lane_vec_t<std::int64_t, L>;

template <std::size_t L>
inline v64<L> select(m64<L> c, v64<L> a, v64<L> b) {
  return c ? a : b;
}

// lane_exp for arguments already inside [-745.2, 709.8] (no NaN).
template <std::size_t L>
inline v64<L> exp_core(v64<L> x) {
  const v64<L> big = splat_vec<double, L>(kRound64);
  const v64<L> k = (x * 1.4426950408889634 + big) - big;
  const v64<L> p = detail::exp_reduced(x, k);
  const v64<L> k_half = (k * 0.5 + big) - big;
  const v64<L> k_rest = k - k_half;
  const m64<L> n_half = __builtin_convertvector(k_half, m64<L>);
  const m64<L> n_rest = __builtin_convertvector(k_rest, m64<L>);
  v64<L> s_half, s_rest;
  const m64<L> e_half = (n_half + 1023) << 52, e_rest = (n_rest + 1023) << 52;
  std::memcpy(&s_half, &e_half, sizeof s_half);
  std::memcpy(&s_rest, &e_rest, sizeof s_rest);
  return s_rest * (s_half * p);
}

template <std::size_t L>
inline v64<L> exp_lanes(v64<L> x) {
  const v64<L> lo = splat_vec<double, L>(-745.2), hi = splat_vec<double, L>(709.8);
  const m64<L> nan = x != x, under = x <= lo, over = x > hi;
  const v64<L> safe = select<L>(nan | under | over, splat_vec<double, L>(0.0), x);
  v64<L> y = exp_core<L>(safe);
  y = select<L>(under, splat_vec<double, L>(0.0), y);
  y = select<L>(over, splat_vec<double, L>(__builtin_inf()), y);
  return select<L>(nan, x, y);
}

// lane_expm1 for h >= 0 or NaN-free arguments of either sign.
template <std::size_t L>
inline v64<L> expm1_lanes(v64<L> h) {
  v64<L> q = h * 2.8114572543455206e-15 + 4.779477332387385e-14;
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
  const v64<L> series = q * h;
  const m64<L> small = (h < 0.5) & (h > -0.5);
  return select<L>(small, series, exp_lanes<L>(h) - 1.0);
}
}  // namespace detail

template <std::size_t L>
inline void tanh_lanes(Lanes<double, L>& e) {
  using V = detail::v64<L>;
  const V x = load_vec(e);
  const auto neg = x < 0.0;
  const V u = detail::select<L>(neg, x * -2.0, x * 2.0);
  const V m = detail::expm1_lanes<L>(u);
  const V t = m / (2.0 + m);
  V y = detail::select<L>(neg, -t, t);
  y = detail::select<L>(x > 20.0, splat_vec<double, L>(1.0), y);
  y = detail::select<L>(x < -20.0, splat_vec<double, L>(-1.0), y);
  store_vec(e, y);
}

template <std::size_t L>
inline void sigmoid_lanes(Lanes<double, L>& e) {
  using V = detail::v64<L>;
  const V x = load_vec(e);
  const V m = detail::select<L>(x < -x, x, -x);
  const V ex = detail::exp_lanes<L>(m);
  const V q = 1.0 / (ex + 1.0);
  store_vec(e, detail::select<L>(x >= 0.0, q, ex * q));
}

// The low 32 bits select the code; 1..9 act, everything else is the identity.
constexpr bool is_activation(std::uint32_t code) { return code >= 1 && code <= 9; }

// Replaces every element of `v` lane by lane. The switch is taken once per call, so the per-lane
// loop of each code is a straight loop the compiler can vectorise.
template <class S, std::size_t L>
void apply_activation(std::uint32_t code, std::span<Lanes<S, L>> v) {
  if (!is_activation(code)) return;
  auto each = [&](auto f) {
    for (auto& e : v)
      for (std::size_t j = 0; j < L; ++j) e.v[j] = f(e.v[j]);
  };
  switch (code) {
    case act_relu:
      each([](S x) { return x > S(0) ? x : S(0); });
      break;
    case act_tanh:
      if constexpr (std::is_same_v<S, float>)
        each([](float x) { return lane_tanh_f32(x); });
      else
        for (auto& e : v) tanh_lanes<L>(e);
      break;
    case act_sigmoid:
      if constexpr (std::is_same_v<S, float>)
        each([](float x) { return lane_sigmoid_f32(x); });
      else
        for (auto& e : v) sigmoid_lanes<L>(e);
      break;
    case act_silu:
      if constexpr (std::is_same_v<S, float>) {
        each([](float x) { return x * lane_sigmoid_f32(x); });
      } else {
        for (auto& e : v) {
          Lanes<S, L> s = e;
          sigmoid_lanes<L>(s);
          e = e * s;
        }
      }
      break;
    default:
      each([code](S x) { return activation_value<S>(code, x); });
      break;
  }
}

}  // namespace corvane::nn
