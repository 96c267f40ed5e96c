#pragma once
// tanh over a run of f64 numbers (an activation applied to a row of lane elements), with the bits of
// math::tanh on each number. Per register, tanh runs both arms of expm1 whenever its lanes straddle
// |x| = 0.25, as most registers of a layer's outputs do. Where the target packs lanes (AVX-512), a block's
// arguments are sorted into two packed runs instead, one per arm, so each number runs one arm; each run
// is evaluated several registers side by side, so the long polynomial chains overlap instead of
// waiting on one another. The quotient and the signs follow per register, as in math::tanh.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "math/elementary.hpp"
#include "math/value.hpp"

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace corvane::math {

namespace tanh_block_detail {

// Registers evaluated side by side in one chain of steps.
inline constexpr std::size_t kChains = 4;

// m / (m + 2) for m = expm1's series of K registers at p, in place (detail::expm1_series's steps,
// then tanh_finish's quotient).
template <class V, std::size_t K>
inline void series_chains(double* p) {
  V h[K], a[K];
  std::memcpy(h, p, sizeof h);
  for (std::size_t j = 0; j < K; ++j) a[j] = splat<V>(detail::kExpm1Series[0]);
  for (std::size_t i = 1; i < std::size(detail::kExpm1Series); ++i)
    for (std::size_t j = 0; j < K; ++j) a[j] = a[j] * h[j] + detail::kExpm1Series[i];
  for (std::size_t j = 0; j < K; ++j) a[j] = a[j] * h[j];
  for (std::size_t j = 0; j < K; ++j) h[j] = a[j] / (a[j] + 2.0);
  std::memcpy(p, h, sizeof h);
}

// m / (m + 2) for m = exp_normal(c) - 1 of K registers at p (each in [0.5, 40]), in place.
template <class V, std::size_t K>
inline void exp_chains(double* p) {
  using namespace detail;
  V x[K], k[K], r[K], a[K];
  std::memcpy(x, p, sizeof x);
  for (std::size_t j = 0; j < K; ++j) k[j] = (x[j] * kLog2e + kRound) - kRound;
  for (std::size_t j = 0; j < K; ++j) r[j] = k[j] * -kLn2Hi + x[j];
  for (std::size_t j = 0; j < K; ++j) r[j] = k[j] * -kLn2Lo + r[j];
  for (std::size_t j = 0; j < K; ++j) a[j] = splat<V>(kExpPoly[0]);
  for (std::size_t i = 1; i < std::size(kExpPoly); ++i)
    for (std::size_t j = 0; j < K; ++j) a[j] = a[j] * r[j] + kExpPoly[i];
  for (std::size_t j = 0; j < K; ++j) a[j] = a[j] * r[j];
  for (std::size_t j = 0; j < K; ++j) a[j] = a[j] + 1.0;
  for (std::size_t j = 0; j < K; ++j) a[j] = pow2_whole(k[j]) * a[j] - 1.0;
  for (std::size_t j = 0; j < K; ++j) x[j] = a[j] / (a[j] + 2.0);
  std::memcpy(p, x, sizeof x);
}

}  // namespace tanh_block_detail

// tanh in place of the n f64 numbers stored from `data` (the bytes of doubles, or of objects made of
// doubles alone such as lane elements), each with math::tanh's bits.
inline void tanh_block(void* data, std::size_t n) {
  using R = RegisterVec;
  constexpr std::size_t L = sizeof(R) / sizeof(double);
  char* const bytes = static_cast<char*>(data);
  const std::size_t whole = n / L * L;
#if defined(__AVX512F__)
  static_assert(L == 8);
  using tanh_block_detail::kChains;
  constexpr std::size_t kBlock = 32;  // registers sorted at a time
  alignas(64) double series[kBlock * L + L], big[kBlock * L + L];
  __mmask8 small[kBlock];
  for (std::size_t s = 0; s < whole; s += kBlock * L) {
    const std::size_t regs = std::min(whole - s, kBlock * L) / L;
    char* const at = bytes + s * sizeof(double);
    std::size_t ns = 0, nb = 0;
    __mmask8 number = 0xff;
    for (std::size_t i = 0; i < regs; ++i) {
      R x;
      std::memcpy(&x, at + i * sizeof x, sizeof x);
      const R h = select(x < 0.0, x * -2.0, x * 2.0);
      const R clamped = select(h > 40.0, splat<R>(40.0), h);
      __m512d c;
      std::memcpy(&c, &clamped, sizeof c);
      number &= _mm512_cmp_pd_mask(c, c, _CMP_ORD_Q);
      const __mmask8 k = _mm512_cmp_pd_mask(c, _mm512_set1_pd(0.5), _CMP_LT_OQ);
      small[i] = k;
      _mm512_storeu_pd(series + ns, _mm512_maskz_compress_pd(k, c));
      _mm512_storeu_pd(big + nb, _mm512_maskz_compress_pd(static_cast<__mmask8>(~k), c));
      const std::size_t count = static_cast<std::size_t>(__builtin_popcount(k));
      ns += count;
      nb += L - count;
    }
    if (number != 0xff) {
      // A NaN: this block register by register, through expm1 as it stands.
      for (std::size_t i = 0; i < regs; ++i) {
        R x;
        std::memcpy(&x, at + i * sizeof x, sizeof x);
        x = tanh(x);
        std::memcpy(at + i * sizeof x, &x, sizeof x);
      }
      continue;
    }
    // Chains of kChains registers, then one register at a time; a short last register is filled with
    // zeros (series) or 40 (exp), which either arm takes.
    _mm512_storeu_pd(series + ns, _mm512_setzero_pd());
    _mm512_storeu_pd(big + nb, _mm512_set1_pd(40.0));
    std::size_t j = 0;
    for (; j + kChains * L <= ns; j += kChains * L) tanh_block_detail::series_chains<R, kChains>(series + j);
    for (; j < ns; j += L) tanh_block_detail::series_chains<R, 1>(series + j);
    for (j = 0; j + kChains * L <= nb; j += kChains * L) tanh_block_detail::exp_chains<R, kChains>(big + j);
    for (; j < nb; j += L) tanh_block_detail::exp_chains<R, 1>(big + j);
    ns = nb = 0;
    for (std::size_t i = 0; i < regs; ++i) {
      const __mmask8 k = small[i];
      const __m512d e = _mm512_maskz_expand_pd(k, _mm512_loadu_pd(series + ns));
      const __m512d both = _mm512_mask_expand_pd(e, static_cast<__mmask8>(~k), _mm512_loadu_pd(big + nb));
      const std::size_t count = static_cast<std::size_t>(__builtin_popcount(k));
      ns += count;
      nb += L - count;
      R x, t;
      std::memcpy(&x, at + i * sizeof x, sizeof x);
      std::memcpy(&t, &both, sizeof t);
      x = detail::tanh_sign(x, t);
      std::memcpy(at + i * sizeof x, &x, sizeof x);
    }
  }
#else
  for (std::size_t i = 0; i < whole; i += L) {
    R x;
    std::memcpy(&x, bytes + i * sizeof(double), sizeof x);
    x = tanh(x);
    std::memcpy(bytes + i * sizeof(double), &x, sizeof x);
  }
#endif
  // The numbers past the last whole register, one at a time.
  for (std::size_t i = whole; i < n; ++i) {
    double x;
    std::memcpy(&x, bytes + i * sizeof x, sizeof x);
    x = tanh(x);
    std::memcpy(bytes + i * sizeof x, &x, sizeof x);
  }
}

}  // namespace corvane::math
