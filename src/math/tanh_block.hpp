#pragma once
// tanh over a run of f64 numbers (an activation applied to a row of lane elements), with the bits of
// math::tanh on each number. Per register, tanh runs both arms of expm1 whenever its lanes straddle
// |x| = 0.25, as most registers of a layer's outputs do. Where the target packs lanes (AVX-512), a block's
// arguments are sorted into two packed runs instead, one per arm, so each number runs one arm. The runs
// go as one sequence of chains of several registers side by side (the long polynomial chains overlap
// instead of waiting on one another), each chain's divisions overlapping the next chain's polynomials.
// The signs follow per register.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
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

// tanh(c / 2) in place of the es numbers c < 0.5 at s and the eb numbers c in [0.5, 40] at b, both
// whole chains (the caller pads them with 0 and 40, which their arms take): one sequence of chains,
// each one's divisions overlapping the next one's polynomials.
[[gnu::flatten]] inline void quotient_runs(double* s, std::size_t es, double* b, std::size_t eb) {
  using R = RegisterVec;
  constexpr std::size_t C = kChains * sizeof(R) / sizeof(double);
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

#if defined(__AVX512F__)
// The lane orders that sort a register by arm, one table entry per mask k of the series arm's lanes,
// eight lane indices a byte each (lane j's index in byte j): kToRuns puts k's lanes first, in order,
// then the others in order; kFromRuns is its inverse over two registers, a series lane r taken from
// the first (index r), an exp lane from the second at its place in the sorted register (8 + index).
// A permutation by index (one instruction) where a compress or expand takes two per register.
inline constexpr auto kToRuns = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned k = 0; k < 256; ++k) {
    unsigned j = 0;
    for (unsigned side = 0; side < 2; ++side)
      for (unsigned i = 0; i < 8; ++i)
        if (((k >> i) & 1u) != side) t[k] |= std::uint64_t{i} << (8 * j++);
  }
  return t;
}();
inline constexpr auto kFromRuns = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned k = 0; k < 256; ++k) {
    const unsigned count = static_cast<unsigned>(std::popcount(k));
    unsigned series = 0, others = 0;
    for (unsigned i = 0; i < 8; ++i) {
      const unsigned from = (k >> i) & 1u ? series++ : 8 + count + others++;
      t[k] |= std::uint64_t{from} << (8 * i);
    }
  }
  return t;
}();

// The lane indices of a table entry as a register (each lane's byte shifted down to its low bits; the
// permutations read those alone).
inline __m512i lane_indices(std::uint64_t entry) {
  return _mm512_maskz_srlv_epi64(kAllLanes, _mm512_set1_epi64(static_cast<long long>(entry)),
                                 _mm512_set_epi64(56, 48, 40, 32, 24, 16, 8, 0));
}
#endif

}  // namespace tanh_block_detail

namespace tanh_block_detail {

// tanh in place of n numbers at `bytes`, one register at a time (math::tanh's steps as they stand).
inline void tanh_registers(char* bytes, std::size_t n) {
  using R = RegisterVec;
  constexpr std::size_t L = sizeof(R) / sizeof(double);
  for (std::size_t i = 0; i + L <= n; i += L) {
    R x;
    std::memcpy(&x, bytes + i * sizeof(double), sizeof x);
    x = tanh(x);
    std::memcpy(bytes + i * sizeof(double), &x, sizeof x);
  }
}

#if defined(__AVX512F__)
// Registers sorted at a time (a 64-wide layer's row of 16 lanes), and numbers per chain.
inline constexpr std::size_t kBlock = 128;
inline constexpr std::size_t kChainNumbers = kChains * 8;

// The numbers of each run, and whether every number was ordered (no NaN: the runs are unused else).
struct SortedRuns {
  std::size_t series = 0, big = 0;
  bool ordered = true;
};

// One block's arguments as two runs, one per arm: the series run grows up from the start of `series`,
// the exp run down from `big_end`, so each register's sorted lanes go to both with two stores (the
// lanes of the other arm land in space not yet taken, or taken later). Each argument is 2|x| clamped
// to 40: tanh of both halves of a lane beyond 20 rounds to 1, as math::tanh sets it (min(|x|, 20)
// doubled, exactly). small[i] gets register i's mask of series lanes.
inline SortedRuns sort_into_runs(const char* at, std::size_t regs, double* series, double* big_end,
                                 std::uint8_t* small) {
  constexpr std::size_t L = 8;
  std::size_t ns = 0, nb = 0;
  __mmask8 number = 0xff;
#pragma GCC unroll 4
  for (std::size_t i = 0; i < regs; ++i) {
    const __m512d x = _mm512_loadu_pd(at + i * sizeof(__m512d));
    number = _mm512_mask_cmp_pd_mask(number, x, x, _CMP_ORD_Q);
#if defined(__AVX512DQ__)
    const __m512d h = _mm512_maskz_range_pd(kAllLanes, x, _mm512_set1_pd(20.0), 0b1010);
#else
    const __m512d h = _mm512_maskz_min_pd(
        kAllLanes, _mm512_maskz_andnot_pd(kAllLanes, _mm512_set1_pd(-0.0), x), _mm512_set1_pd(20.0));
#endif
    const __m512d c = _mm512_maskz_add_pd(kAllLanes, h, h);
    const unsigned k = _mm512_cmp_pd_mask(c, _mm512_set1_pd(0.5), _CMP_LT_OQ);
    small[i] = static_cast<std::uint8_t>(k);
    const __m512d sorted = _mm512_maskz_permutexvar_pd(kAllLanes, lane_indices(kToRuns[k]), c);
    const std::size_t count = static_cast<std::size_t>(std::popcount(k));
    _mm512_storeu_pd(series + ns, sorted);
    _mm512_storeu_pd(big_end - nb - L, sorted);
    ns += count;
    nb += L - count;
  }
  return {ns, nb, number == 0xff};
}

// Each run padded to whole chains (the exp run downward: its chains then start aligned), then its
// quotients tanh(c / 2) in place.
inline void run_quotients(double* series, double* big_end, const SortedRuns& runs) {
  constexpr std::size_t C = kChainNumbers;
  const std::size_t es = (runs.series + C - 1) / C * C, eb = (runs.big + C - 1) / C * C;
  std::fill(series + runs.series, series + es, 0.0);
  std::fill(big_end - eb, big_end - runs.big, 40.0);
  quotient_runs(series, es, big_end - eb, eb);
}

// Each register's quotients back in lane order, with its number's sign: t = tanh|x| is +0 or positive
// (1 beyond 20), so tanh x = t | (x & -0.0).
inline void restore_from_runs(char* at, std::size_t regs, const double* series, const double* big_end,
                              const std::uint8_t* small) {
  constexpr std::size_t L = 8;
  const __m512d sign = _mm512_set1_pd(-0.0);
  std::size_t ns = 0, nb = 0;
#pragma GCC unroll 4
  for (std::size_t i = 0; i < regs; ++i) {
    const unsigned k = small[i];
    const __m512d t = _mm512_maskz_permutex2var_pd(kAllLanes, _mm512_loadu_pd(series + ns),
                                                   lane_indices(kFromRuns[k]), _mm512_loadu_pd(big_end - nb - L));
    const std::size_t count = static_cast<std::size_t>(std::popcount(k));
    ns += count;
    nb += L - count;
    const __m512i x = _mm512_loadu_si512(at + i * sizeof(__m512d));
    _mm512_storeu_si512(at + i * sizeof(__m512d),
                        _mm512_maskz_ternarylogic_epi64(kAllLanes, _mm512_castpd_si512(t), x,
                                                        _mm512_castpd_si512(sign), 0xf8));
  }
}

// tanh of `regs` registers at `at` (at most kBlock): sorted by arm, both runs, restored; a block
// holding a NaN goes register by register, through expm1 as it stands.
inline void tanh_sorted_block(char* at, std::size_t regs) {
  constexpr std::size_t L = 8, C = kChainNumbers;
  // Room for a chain of padding beyond each run.
  alignas(64) double series[kBlock * L + C], big[kBlock * L + C];
  double* const big_end = big + kBlock * L + C;
  std::uint8_t small[kBlock];
  const SortedRuns runs = sort_into_runs(at, regs, series, big_end, small);
  if (!runs.ordered) {
    tanh_registers(at, regs * L);
    return;
  }
  run_quotients(series, big_end, runs);
  restore_from_runs(at, regs, series, big_end, small);
}
#endif

}  // namespace tanh_block_detail

// tanh in place of the n f64 numbers stored from `data` (the bytes of doubles, or of objects made of
// doubles alone such as lane elements), each with math::tanh's bits. Where the target packs lanes
// (AVX-512) and a row fills a chain, blocks of kBlock registers are sorted by arm; a shorter row (both
// runs would be mostly padding) and other targets go a register at a time.
inline void tanh_block(void* data, std::size_t n) {
  using R = RegisterVec;
  constexpr std::size_t L = sizeof(R) / sizeof(double);
  char* const bytes = static_cast<char*>(data);
  const std::size_t whole = n / L * L;
#if defined(__AVX512F__)
  static_assert(L == 8);
  using tanh_block_detail::kBlock;
  if (whole >= tanh_block_detail::kChainNumbers) {
    for (std::size_t s = 0; s < whole; s += kBlock * L)
      tanh_block_detail::tanh_sorted_block(bytes + s * sizeof(double), std::min(whole - s, kBlock * L) / L);
  } else {
    tanh_block_detail::tanh_registers(bytes, whole);
  }
#else
  tanh_block_detail::tanh_registers(bytes, whole);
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
