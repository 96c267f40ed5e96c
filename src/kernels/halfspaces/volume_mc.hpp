#pragma once
// Monte Carlo volume of {x : a_i . x <= b_i} over the cube [-L, L]^d with a logistic soft indicator
// (temperature 0.01), differentiable in the normals and offsets. Unlike the other kernels of the family
// it computes in the buffers' own precision: f32 calls run every operation in f32, with the f32
// constants nearest 1e-12 and 0.01. The sums run in sample order on the calling thread. A NaN sample,
// normal, offset or half-width gives a NaN estimate and NaN gradients: the maximum would pass a NaN
// residual over and return an estimate of some other set.

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "math/elementary.hpp"

namespace corvane::halfspaces {

struct VolumeSizes {
  std::uint64_t samples, d, m;
};

template <class T>
std::vector<T> volume_row_norms(std::span<const T> a, const VolumeSizes& s) {
  const T floor = T(1e-12);
  std::vector<T> norms(s.m);
  for (std::uint64_t i = 0; i < s.m; ++i) {
    T sum = T(0);
    for (std::uint64_t j = 0; j < s.d; ++j) sum = sum + a[i * s.d + j] * a[i * s.d + j];
    const T n = std::sqrt(sum);
    norms[i] = n > floor ? n : floor;
  }
  return norms;
}

template <class T>
bool any_nan(std::span<const T> v) {
  bool nan = false;
  for (const T x : v) nan = nan || std::isnan(x);
  return nan;
}

// Whether an operand of the estimate holds a NaN (the caller has checked that each holds exactly the
// elements the estimate reads).
template <class T>
bool volume_nan(std::span<const T> u, std::span<const T> a, T L, std::span<const T> b) {
  return std::isnan(L) || any_nan(u) || any_nan(a) || any_nan(b);
}

// (2L)^d by square-and-multiply over the bits of d, lowest first.
template <class T>
T cube_volume(T L, std::uint64_t d) {
  T p = L + L;
  T f = T(1);
  for (std::uint64_t k = d; k != 0; k >>= 1) {
    if (k & 1) f = f * p;
    p = p * p;
  }
  return f;
}

// The largest residual of sample s and its first row.
template <class T>
std::pair<T, std::uint64_t> sample_max(std::span<const T> u, std::span<const T> a, std::span<const T> b,
                                       const std::vector<T>& norms, T L, const VolumeSizes& sz,
                                       std::uint64_t s) {
  T R = -std::numeric_limits<T>::infinity();
  std::uint64_t t = 0;
  for (std::uint64_t i = 0; i < sz.m; ++i) {
    T dot = T(0);
    for (std::uint64_t j = 0; j < sz.d; ++j) dot = dot + (u[s * sz.d + j] * L) * a[i * sz.d + j];
    const T r = (dot - b[i]) / norms[i];
    if (r > R) {
      R = r;
      t = i;
    }
  }
  return {R, t};
}

template <class T>
T soft_inside(T R) {
  return T(1) / (static_cast<T>(math::exp(static_cast<double>(R / T(0.01)))) + T(1));
}

template <class T>
T volume_mc(std::span<const T> u, std::span<const T> a, T L, std::span<const T> b, const VolumeSizes& sz) {
  if (volume_nan(u, a, L, b)) return std::numeric_limits<T>::quiet_NaN();
  const std::vector<T> norms = volume_row_norms(a, sz);
  T S = T(0);
  for (std::uint64_t s = 0; s < sz.samples; ++s) S = S + soft_inside(sample_max(u, a, b, norms, L, sz, s).first);
  return (S / static_cast<T>(sz.samples)) * cube_volume(L, sz.d);
}

// Accumulates into da (m*d) and db (m), which the caller has zeroed.
template <class T>
void volume_mc_vjp(std::span<const T> u, std::span<const T> a, T L, std::span<const T> b, T cot,
                   const VolumeSizes& sz, std::span<T> da, std::span<T> db) {
  const std::vector<T> norms = volume_row_norms(a, sz);
  const T f = cube_volume(L, sz.d);
  // Without samples the estimate is NaN and has no gradient; without halfspaces it is the constant
  // (2L)^d, whose gradient with respect to the (empty) normals and offsets is empty.
  if (sz.samples == 0 || sz.m == 0) return;
  if (volume_nan(u, a, L, b)) {
    for (auto& v : da) v = std::numeric_limits<T>::quiet_NaN();
    for (auto& v : db) v = std::numeric_limits<T>::quiet_NaN();
    return;
  }
  const T Z = (cot * f) / static_cast<T>(sz.samples);
  for (std::uint64_t s = 0; s < sz.samples; ++s) {
    const auto [R, t] = sample_max(u, a, b, norms, L, sz, s);
    const T sigma = soft_inside(R);
    const T w = (((T(1) - sigma) * sigma) / T(-0.01)) * Z;
    const T nt = norms[t];
    for (std::uint64_t j = 0; j < sz.d; ++j)
      da[t * sz.d + j] = (((u[s * sz.d + j] * L) - (a[t * sz.d + j] * R) / nt) / nt) * w + da[t * sz.d + j];
    db[t] = db[t] - w / nt;
  }
}

}  // namespace corvane::halfspaces
