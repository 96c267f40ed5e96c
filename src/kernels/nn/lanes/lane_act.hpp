#pragma once
// The value of an activation code on one lane value, for the f64 and the f32 lane kinds, and its
// application to whole lane elements. The f64 kinds build on the module's exponential; the f32
// kinds use the single-precision routines and widen to f64 only for softplus, sine and ELU.

#include <cmath>
#include <cstdint>
#include <span>

#include "kernels/nn/lanes/elementary.hpp"
#include "kernels/nn/lanes/lane_vec.hpp"
#include "kernels/nn/lanes/lanes.hpp"
#include "kernels/nn/lanes/scalar.hpp"
#include "math/elementary.hpp"
#include "math/tanh_block.hpp"
#include "math/trig.hpp"

namespace corvane::nn {

inline double activation_value_f64(std::uint32_t code, double x) {
  switch (code) {
    case act_relu:
      return x > 0.0 ? x : 0.0;
    case act_silu:
      return x * math::sigmoid(x);
    case act_tanh:
      return math::tanh(x);
    case act_sigmoid:
      return math::sigmoid(x);
    case act_softplus:
      return (x > 0.0 ? x : 0.0) + math::log1p(math::exp(-std::fabs(x)));
    case act_gelu:
      return x * (math::erfc(x * -kInvSqrt2) * 0.5);
    case act_sin:
      return math::sin(x);
    case act_elu:
      return x > 0.0 ? x : math::expm1(x);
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

// The logistic function on whole f64 lane elements: the module's routines on the lane
// vector, one register at a time (a vector wider than the target's registers compiles to far slower
// code), with the same bits as lane by lane.
template <std::size_t L, class F>
inline void map_parts(Lanes<double, L>& e, F&& f) {
  constexpr std::size_t PL = kPartLanes<double, L>;
  static_assert(L % PL == 0, "an element is a whole number of registers");
  for (std::size_t p = 0; p < L / PL; ++p) store_part<PL>(e, p, f(load_part<PL>(e, p)));
}

template <std::size_t L>
inline void sigmoid_lanes(Lanes<double, L>& e) {
  map_parts(e, [](auto v) { return math::sigmoid(v); });
}

// tanh on a run of f64 lane elements, all their numbers taken together (math::tanh_block), with the
// bits of math::tanh on each number.
template <std::size_t L>
inline void tanh_elements(std::span<Lanes<double, L>> v) {
  static_assert(sizeof(Lanes<double, L>) == L * sizeof(double), "an element is its numbers alone");
  math::tanh_block(v.data(), v.size() * L);
}

// tanh on a run of f32 lane elements, a register at a time (as lane by lane: the same steps per lane).
template <std::size_t L>
inline void tanh_f32_elements(std::span<Lanes<float, L>> v) {
  constexpr std::size_t PL = kPartLanes<float, L>;
  for (auto& e : v)
    for (std::size_t p = 0; p < L / PL; ++p) store_part<PL>(e, p, lane_tanh_f32(load_part<PL>(e, p)));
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
        tanh_f32_elements<L>(v);
      else
        tanh_elements<L>(v);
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
