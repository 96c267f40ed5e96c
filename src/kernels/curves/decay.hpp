/*
 * Evaluates each curve one observation at a time; the VJPs multiply the local partial derivatives
 * by the incoming cotangent. Each pass checks lengths and parameters before it writes an output,
 * so a refused call leaves the outputs as they were. The series cotangent is written inside the
 * loop, whereas parameter terms are gathered in f64 arrays and handed to write_param_cotangent
 * once the loop is done.
 */
#pragma once
// Decay (exponential or power-law) and logistic response curves of a series, and their VJPs.
// Serial loops on the caller's thread; f32 operands are widened and every step runs in f64.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "kernels/curves/observation_params.hpp"
#include "math/elementary.hpp"
#include "math/pow.hpp"

namespace corvane::curves {

// The loops compare the raw code with 0 and treat anything else as the power law, and
// check_decay_kind admits codes up to 1. A new kind needs changes in all of those places.
enum class DecayKind : std::uint8_t { Exponential = 0, PowerLaw = 1 };

// Power-law floor: observations at or below it read it, so t = 0 never reaches pow(0, -p).
inline constexpr double kDecayFloor = 1e-9;

// The kind code as a byte; anything but a whole number from 0 to 254 (negative values, NaN, fractions,
// 255 and above) reads 255, which is refused (truncating would run another kind than the one given).
template <class T>
std::uint8_t read_decay_kind(std::span<const T> kind) {
  // Reads kind[0] unchecked, so callers refuse an empty span first.
  return static_cast<std::uint8_t>(exact_int_in(static_cast<double>(kind[0]), 0, 254).value_or(255));
}

// A refused kind is quoted as given (0.5, NaN, 1000), never as the code it reads as.
template <class T>
Status check_decay_kind(std::uint8_t code, std::span<const T> kind) {
  if (code <= 1) return std::nullopt;
  return kernel_error("unknown decay kind {}", Given<T>{kind[0]});
}

// Kind 0 gives exp(-t / p) and kind 1 gives max(t, floor)^-p. With t = 4 and p = 0.5 that is
// exp(-8), about 0.000335, or 4^-0.5 = 0.5.
template <class T>
Status decay_fwd(std::span<const T> t, std::span<const T> p, std::span<const T> kind, std::span<T> y) {
  if (kind.empty()) return kernel_error("missing {} argument", "kind");
  const std::uint8_t code = read_decay_kind(kind);
  const std::size_t n = t.size();
  if (y.size() != n) return KernelError{"output length mismatch"};
  if (auto e = check_observation_param(p.size(), n)) return e;
  // An empty series succeeds before the kind is judged, so even an unknown kind passes here.
  if (n == 0) return std::nullopt;
  if (auto e = check_decay_kind(code, kind)) return e;
  const ObservationParam<T> param{p};
  for (std::size_t i = 0; i < n; ++i) {
    const double ti = t[i];
    const double pi = param[i];
    double v;
    if (code == 0) {
      v = math::exp(-ti / pi);
    } else {
      v = math::pow(ti > kDecayFloor ? ti : kDecayFloor, -pi);
    }
    y[i] = static_cast<T>(v);
  }
  return std::nullopt;
}

template <class T>
Status decay_vjp(std::span<const T> t, std::span<const T> p, std::span<const T> g,
                 std::span<const T> kind, std::span<T> dt, std::span<T> dp) {
  if (kind.empty()) return kernel_error("missing {} argument", "kind");
  const std::uint8_t code = read_decay_kind(kind);
  const std::size_t n = t.size();
  if (g.size() != n || dt.size() != n) return KernelError{"cotangent length mismatch"};
  if (auto e = check_observation_param(p.size(), n)) return e;
  if (auto e = check_param_cotangent(dp.size(), n)) return e;
  // There is no early return for an empty series as in decay_fwd: the kind goes unjudged, but dp
  // must still pass through write_param_cotangent.
  if (n > 0) {
    if (auto e = check_decay_kind(code, kind)) return e;
  }
  const ObservationParam<T> param{p};
  std::vector<double> terms(n, 0.0);
  const double log_floor = math::log(kDecayFloor);
  for (std::size_t i = 0; i < n; ++i) {
    const double ti = t[i];
    const double pi = param[i];
    const double c = g[i];
    double dterm;
    double pterm;
    if (code == 0) {
      const double e = math::exp(-ti / pi);
      // The partials of exp(-t / p) are -e / p in t and t * e / p^2 in p. For t = 2, p = 2, e is
      // about 0.368 and they come to -0.184 and 0.184.
      dterm = -e / pi;
      pterm = (ti * e) / (pi * pi);
    } else if (ti > kDecayFloor) {
      const double v = math::pow(ti, -pi);
      // Dividing v by t gives -p * t^(-p - 1) without a second pow, and t is above the floor here,
      // so never zero. For t = 4, p = 0.5, v is 0.5, dterm is -0.0625 and pterm about -0.693.
      dterm = (-pi * v) / ti;
      pterm = math::log(ti) * -v;
    } else {
      const double v = math::pow(kDecayFloor, -pi);
      // At or below the floor the curve is flat in t, so its slope is 0, but p still moves the
      // value. For p = 1, v is about 1e9 and pterm about 2.07e10, positive because log_floor is
      // negative.
      dterm = 0.0;
      pterm = log_floor * -v;
    }
    dt[i] = static_cast<T>(dterm * c);
    terms[i] = pterm * c;
  }
  write_param_cotangent(dp, std::span<const double>(terms));
  return std::nullopt;
}

template <class T>
Status check_logistic_params(std::span<const T> t0, std::span<const T> k, std::span<const T> L,
                             std::size_t n) {
  if (auto e = check_observation_param(t0.size(), n)) return e;
  if (auto e = check_observation_param(k.size(), n)) return e;
  return check_observation_param(L.size(), n);
}

template <class T>
Status logistic_fwd(std::span<const T> t, std::span<const T> t0, std::span<const T> k,
                    std::span<const T> L, std::span<T> y) {
  const std::size_t n = t.size();
  if (y.size() != n) return KernelError{"output length mismatch"};
  if (auto e = check_logistic_params(t0, k, L, n)) return e;
  const ObservationParam<T> mid{t0}, steep{k}, ceil{L};
  for (std::size_t i = 0; i < n; ++i) {
    // Widening t before the subtraction keeps the difference in f64.
    const double d = static_cast<double>(t[i]) - mid[i];
    const double e = math::exp(-d * steep[i]);
    // An infinite e gives s = 0, not NaN; the form e / (1 + e) would not have that property.
    const double s = 1.0 / (e + 1.0);
    y[i] = static_cast<T>(s * ceil[i]);
  }
  return std::nullopt;
}

template <class T>
Status logistic_vjp(std::span<const T> t, std::span<const T> t0, std::span<const T> k,
                    std::span<const T> L, std::span<const T> g, std::span<T> dt, std::span<T> dt0,
                    std::span<T> dk, std::span<T> dL) {
  const std::size_t n = t.size();
  if (g.size() != n || dt.size() != n) return KernelError{"cotangent length mismatch"};
  if (auto e = check_logistic_params(t0, k, L, n)) return e;
  // All three lengths are checked before anything is allocated or written.
  for (std::size_t count : {dt0.size(), dk.size(), dL.size()}) {
    if (auto e = check_param_cotangent(count, n)) return e;
  }
  const ObservationParam<T> mid{t0}, steep{k}, ceil{L};
  std::vector<double> gt0(n), gk(n), gL(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double c = g[i];
    const double ki = steep[i];
    const double Li = ceil[i];
    const double d = static_cast<double>(t[i]) - mid[i];
    const double e = math::exp(-d * ki);
    const double s = 1.0 / (e + 1.0);
    // The slope of s with respect to k * d, shared by three of the four partials. For t = 3, t0 =
    // 1, k = 0.5, L = 10 and c = 1, q is about 0.197 and lq about 1.97, giving dt 0.983, gt0
    // -0.983, gk 3.93 and gL 0.731.
    const double q = (1.0 - s) * s;
    const double lq = Li * q;
    dt[i] = static_cast<T>((ki * lq) * c);
    // The curve depends on t and t0 only through their difference, so this is the negative of the
    // term for t.
    gt0[i] = (ki * (-Li * q)) * c;
    gk[i] = (d * lq) * c;
    gL[i] = s * c;
  }
  write_param_cotangent(dt0, std::span<const double>(gt0));
  write_param_cotangent(dk, std::span<const double>(gk));
  write_param_cotangent(dL, std::span<const double>(gL));
  return std::nullopt;
}

}  // namespace corvane::curves
