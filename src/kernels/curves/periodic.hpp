#pragma once
// Periodic response curve: an offset plus K cosine harmonics of a period, and its VJP.
// Serial loops on the caller's thread; f32 operands are widened and every step runs in f64.

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "kernels/curves/observation_params.hpp"
#include "math/reduce.hpp"
#include "math/trig.hpp"

namespace corvane::curves {

inline constexpr double kTwoPi = 6.283185307179586;

template <class T>
Status periodic_fwd(std::span<const T> t, std::span<const T> period, std::span<const T> amp,
                    std::span<const T> phase, std::span<const T> offset, std::span<T> y) {
  const std::size_t n = t.size();
  const std::size_t k = amp.size();
  if (phase.size() != k || y.size() != n) return KernelError{"periodic shape mismatch"};
  if (auto e = check_observation_param(period.size(), n)) return e;
  if (auto e = check_observation_param(offset.size(), n)) return e;
  const ObservationParam<T> p{period}, off{offset};
  for (std::size_t i = 0; i < n; ++i) {
    const double ti = t[i];
    const double pi = p[i];
    double acc = off[i];
    for (std::size_t j = 1; j <= k; ++j) {
      const double w = (static_cast<double>(j) * kTwoPi) / pi;
      const double arg = w * ti - static_cast<double>(phase[j - 1]);
      acc = acc + math::cos(arg) * static_cast<double>(amp[j - 1]);
    }
    y[i] = static_cast<T>(acc);
  }
  return std::nullopt;
}

// The offset is no input (its cotangent is g itself); the period receives no cotangent.
template <class T>
Status periodic_vjp(std::span<const T> t, std::span<const T> period, std::span<const T> amp,
                    std::span<const T> phase, std::span<const T> g, std::span<T> dt,
                    std::span<T> damp, std::span<T> dphase, std::span<T> doffset) {
  const std::size_t n = t.size();
  const std::size_t k = amp.size();
  if (g.size() != n || dt.size() != n || damp.size() != k || dphase.size() != k) {
    return KernelError{"cotangent length mismatch"};
  }
  if (auto e = check_observation_param(period.size(), n)) return e;
  // Extra phases are ignored as the forward pass never sees them; too few would leave harmonics
  // without a phase.
  if (phase.size() < k) {
    return kernel_error("periodic: {} phases for {} harmonics", phase.size(), k);
  }
  if (auto e = check_param_cotangent(doffset.size(), n)) return e;
  const ObservationParam<T> p{period};
  // Harmonic-major tables, so each harmonic's sums read one contiguous column.
  std::vector<double> gcos(n * k), gsin(n * k);
  for (std::size_t i = 0; i < n; ++i) {
    const double ti = t[i];
    const double pi = p[i];
    const double c = g[i];
    double acc = 0.0;
    for (std::size_t j = 1; j <= k; ++j) {
      const double a = amp[j - 1];
      const double w = (static_cast<double>(j) * kTwoPi) / pi;
      const double arg = w * ti - static_cast<double>(phase[j - 1]);
      const double cs = math::cos(arg);
      const double sn = math::sin(arg);
      gcos[(j - 1) * n + i] = c * cs;
      gsin[(j - 1) * n + i] = (c * a) * sn;
      acc = acc - w * (sn * a);
    }
    dt[i] = static_cast<T>(acc * c);
  }
  for (std::size_t j = 0; j < k; ++j) {
    damp[j] = static_cast<T>(pairwise_sum(std::span<const double>(gcos).subspan(j * n, n)));
    dphase[j] = static_cast<T>(pairwise_sum(std::span<const double>(gsin).subspan(j * n, n)));
  }
  std::vector<double> gw(g.begin(), g.end());
  write_param_cotangent(doffset, std::span<const double>(gw));
  return std::nullopt;
}

}  // namespace corvane::curves
