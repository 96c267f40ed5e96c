#pragma once
// tanh over a run of f64 numbers (an activation applied to a row of lane elements), with the bits of
// math::tanh on each number. Per register, tanh runs both arms of expm1 whenever its lanes straddle
// |x| = 0.25, as most registers of a layer's outputs do. Where the target packs lanes (AVX-512), a block's
// arguments are sorted into two packed runs instead, one per arm, so each number runs one arm. The runs
// go as one sequence of chains of several registers side by side (the long polynomial chains overlap
// instead of waiting on one another), each chain's divisions overlapping the next chain's polynomials.
// The signs follow per register.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "math/elementary.hpp"
#include "math/value.hpp"

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace corvane::math {

namespace tanh_block_detail {

// Registers evaluated side by side in one chain of steps: a step of the polynomials (a product, then a
// sum) takes about eight cycles, in which the two vector units can start sixteen operations.
#if defined(CORVANE_ONE_REGISTER_CHAINS)
inline constexpr std::size_t kChains = 1;
#else
inline constexpr std::size_t kChains = 8;
#endif

// One register from or to doubles at any alignment (as the unaligned vector type: a memcpy of a
// 512-bit value goes through the stack in halves).
template <class R>
inline R load_register(const double* p) {
  typedef R Unaligned __attribute__((aligned(alignof(double)), may_alias));
  return *reinterpret_cast<const Unaligned*>(p);
}
template <class R>
inline void store_register(double* p, R v) {
  typedef R Unaligned __attribute__((aligned(alignof(double)), may_alias));
  *reinterpret_cast<Unaligned*>(p) = v;
}

// expm1(c) of K registers of c >= 0, math::tanh's steps: its series (Series, c < 0.5) or exp's core
// (c in [0.5, 40]). Flattened: a group's operations left out of line pass their registers through
// memory.
template <bool Series, class R, std::size_t K>
[[gnu::flatten]] inline RegisterGroup<R, K> expm1_arm(const RegisterGroup<R, K>& c) {
  if constexpr (Series)
    return detail::expm1_series(c);
  else
    return detail::exp_normal_steps(c) - 1.0;
}

template <class R, std::size_t K>
inline RegisterGroup<R, K> load_group(const double* p) {
  constexpr std::size_t L = sizeof(R) / sizeof(double);
  // (built whole: a group filled in a loop is kept in memory)
  return [&]<std::size_t... J>(std::index_sequence<J...>) {
    return RegisterGroup<R, K>{{load_register<R>(p + J * L)...}};
  }(std::make_index_sequence<K>{});
}

// tanh(c / 2) = m / (m + 2) stored at q for the group m = expm1(c) (c >= 0).
template <class R, std::size_t K>
[[gnu::flatten]] inline void store_quotients(double* q, const RegisterGroup<R, K>& m) {
  constexpr std::size_t L = sizeof(R) / sizeof(double);
  const RegisterGroup<R, K> t = m / (m + 2.0);
  for (std::size_t j = 0; j < K; ++j) store_register(q + j * L, t.r[j]);
}

// One step of a run: the quotients of the chain before (m, stored at q) while the next chain's
// polynomials run (from p): the divider is a unit of its own, and the divisions would otherwise
// wait at the end of each chain.
template <bool Series, class R, std::size_t K>
[[gnu::flatten]] inline RegisterGroup<R, K> overlapped_step(double* q, const RegisterGroup<R, K>& m, const double* p) {
  store_quotients(q, m);
  return expm1_arm<Series>(load_group<R, K>(p));
}

// tanh(c / 2) in place of the ns numbers c < 0.5 at s and the nb numbers c in [0.5, 40] at b (room
// for a whole chain past each), as whole chains (padded with 0 and 40, which their arms take): one
// sequence of chains, each one's divisions overlapping the next one's polynomials.
[[gnu::flatten]] inline void quotient_runs(double* s, std::size_t ns, double* b, std::size_t nb) {
  using R = RegisterVec;
  constexpr std::size_t C = kChains * sizeof(R) / sizeof(double);
  const std::size_t es = (ns + C - 1) / C * C, eb = (nb + C - 1) / C * C;
  std::fill(s + ns, s + es, 0.0);
  std::fill(b + nb, b + eb, 40.0);
  if (es + eb == 0) return;
  RegisterGroup<R, kChains> m;
  double* q;
  std::size_t j = C;
  if (es > 0) {
    m = expm1_arm<true>(load_group<R, kChains>(s));
    for (q = s; j < es; q = s + j, j += C) m = overlapped_step<true>(q, m, s + j);
    j = 0;
  } else {
    m = expm1_arm<false>(load_group<R, kChains>(b));
    q = b;
  }
  for (; j < eb; q = b + j, j += C) m = overlapped_step<false>(q, m, b + j);
  store_quotients(q, m);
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
  constexpr std::size_t kBlock = 64;  // registers sorted at a time
  alignas(64) double series[(kBlock + kChains) * L], big[(kBlock + kChains) * L];
  __mmask8 small[kBlock];
  const __m512d sign = _mm512_set1_pd(-0.0);
  for (std::size_t s = 0; s < whole; s += kBlock * L) {
    const std::size_t regs = std::min(whole - s, kBlock * L) / L;
    char* const at = bytes + s * sizeof(double);
    std::size_t ns = 0, nb = 0;
    __mmask8 number = 0xff;
#pragma GCC unroll 4
    for (std::size_t i = 0; i < regs; ++i) {
      const __m512d x = _mm512_loadu_pd(at + i * sizeof(__m512d));
      number &= _mm512_cmp_pd_mask(x, x, _CMP_ORD_Q);
      // 2|x|, clamped to 40: tanh of both halves of a lane beyond 20 rounds to 1, as math::tanh sets it
      const __m512d a = _mm512_maskz_andnot_pd(kAllLanes, sign, x);
      const __m512d c = _mm512_maskz_min_pd(kAllLanes, _mm512_maskz_add_pd(kAllLanes, a, a), _mm512_set1_pd(40.0));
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
    tanh_block_detail::quotient_runs(series, ns, big, nb);
    ns = nb = 0;
#pragma GCC unroll 4
    for (std::size_t i = 0; i < regs; ++i) {
      const __mmask8 k = small[i];
      const __m512d e = _mm512_maskz_expand_pd(k, _mm512_loadu_pd(series + ns));
      const __m512d t = _mm512_mask_expand_pd(e, static_cast<__mmask8>(~k), _mm512_loadu_pd(big + nb));
      const std::size_t count = static_cast<std::size_t>(__builtin_popcount(k));
      ns += count;
      nb += L - count;
      // t = tanh|x| is +0 or positive (1 beyond 20): x's sign bit joined to it
      const __m512d x = _mm512_loadu_pd(at + i * sizeof(__m512d));
      _mm512_storeu_pd(at + i * sizeof(__m512d),
                       _mm512_maskz_or_pd(kAllLanes, t, _mm512_maskz_and_pd(kAllLanes, x, sign)));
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
