#pragma once
// Log-likelihood of a finite mixture, logp_i = ln sum_k softmax(logw)_k exp(loglik_ik), and its VJP
// (responsibilities scaled by the cotangent, and their excess over the weights). f32 operands are
// widened on load; every step runs in f64.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "base/prefetch.hpp"
#include "base/scratch_vector.hpp"
#include "kernels/multivariate/f32_square.hpp"
#include "kernels/operands.hpp"
#include "math/elementary.hpp"
#include "math/exp_nonpositive.hpp"
#include "math/reduce.hpp"
#include "math/sorted_lanes.hpp"
#include "math/transpose.hpp"
#include "math/value.hpp"

namespace corvane::multivariate {

// ln sum_k exp(logw_k), shifted by the largest weight (NaN weights never win the maximum).
template <class T>
double mixture_log_norm(std::span<const T> logw) {
  double mx = -std::numeric_limits<double>::infinity();
  for (T v : logw)
    if (static_cast<double>(v) > mx) mx = static_cast<double>(v);
  double s = 0.0;
  for (T v : logw) s = s + math::exp(static_cast<double>(v) - mx);
  return math::log(s) + mx;
}

// Rows run a lane each, a register of rows at a time: every step of a row is the scalar step, so each
// row's bits are those of the row alone, whatever rows share its register.
using MixtureLanes = math::RegisterVec;
inline constexpr std::size_t kMixtureLanes = math::kRegisterLanes;

// The running maximum's step: a term above t replaces it, NaN never does.
[[gnu::always_inline]] inline MixtureLanes mixture_lanes_max_step(MixtureLanes t, MixtureLanes a) {
  return math::select(a > t, a, t);
}

// a_k = (loglik_k + logw_k) - norm of `rows` consecutive rows from `row` (a lane each, spare lanes 0),
// for every k, into a[k]; returns their running maximum in k order per lane, NaN never taken (taken
// as each term is formed: a separate pass would read every term back for one dependent step each).
template <class T>
[[gnu::always_inline]] inline MixtureLanes mixture_terms(const T* row, std::size_t rows, std::span<const T> logw, double norm, MixtureLanes* a) {
  const std::size_t K = logw.size();
  MixtureLanes top = math::splat<MixtureLanes>(-std::numeric_limits<double>::infinity());
  if (rows == kMixtureLanes) {
    // One component: the rows' entries lie side by side, one register's load.
    if (K == 1) {
      a[0] = (math::load_lanes<MixtureLanes>(row, 0, kMixtureLanes) + static_cast<double>(logw[0])) - norm;
      return mixture_lanes_max_step(top, a[0]);
    }
    // A register of whole rows: their components a register at a time, turned to a component per register;
    // a last part of fewer components than lanes read down its columns instead (load_columns would put
    // each row's part together in memory and read it back whole: a store-forwarding stall per row).
    for (std::size_t k0 = 0; k0 < K; k0 += kMixtureLanes) {
      const std::size_t w = std::min(kMixtureLanes, K - k0);
      if (w < kMixtureLanes) {
        for (std::size_t q = 0; q < w; ++q) {
          a[k0 + q] = (math::load_strided<MixtureLanes>(row + k0 + q, K, kMixtureLanes) + static_cast<double>(logw[k0 + q])) - norm;
          top = mixture_lanes_max_step(top, a[k0 + q]);
        }
        break;
      }
      MixtureLanes v[kMixtureLanes];
      if constexpr (std::is_same_v<T, float> && kF32Square)
        load_f32_square(row + k0, K, v);
      else
        math::load_columns(row, K, k0, kMixtureLanes, v);
      for (std::size_t q = 0; q < kMixtureLanes; ++q) {
        a[k0 + q] = (v[q] + static_cast<double>(logw[k0 + q])) - norm;
        top = mixture_lanes_max_step(top, a[k0 + q]);
      }
    }
    return top;
  }
  for (std::size_t k = 0; k < K; ++k) {
    a[k] = (math::load_strided<MixtureLanes>(row + k, K, rows) + static_cast<double>(logw[k])) - norm;
    top = mixture_lanes_max_step(top, a[k]);
  }
  return top;
}

// The shift of a row whose largest term is t: t, or 0 where t is infinite, so that a row of -inf terms
// sums to 0 (log-likelihood -inf) and a +inf term to +inf, where exp(inf - inf) would make either NaN.
inline MixtureLanes row_shift(MixtureLanes t) {
  return math::select(math::abs(t) == std::numeric_limits<double>::infinity(), math::splat<MixtureLanes>(0.0), t);
}

// A term's responsibility before normalising: exp(a - t), with a term equal to an infinite t counting
// as 1, so that an infinite row's gradient is shared by its terms at t (all of a -inf row's, the +inf
// ones). At finite t this is exp(a - t) exactly (exp(0) is 1).
inline MixtureLanes shifted_exp(MixtureLanes a, MixtureLanes t) {
  return math::select(a == t, math::splat<MixtureLanes>(1.0), math::exp_tested(a - t));
}

// The registers of exponentials taken as one group: twice the module's usual count, a whole register
// of rows at K = 8, so that a row's eight exponentials run as chains side by side.
inline constexpr std::size_t kMixtureChain = 2 * math::kChainRegisters;

// Whether mixture_exps adds up the exponentials as each group of them ends (their sum's chain of
// additions beside the next group's exponentials) rather than the caller in a pass reading them back
// afterwards; set by measurement on a Zen 3 core: in the groups with two lanes, the pass with four.
inline constexpr bool kMixtureSumInGroups = kMixtureLanes == 2;

// e[k] = exp(x_k) for k = 0 .. K-1, x_k = arg(k) <= 0 or NaN (a term less a finite largest one; arg may
// read e[k]), kMixtureChain registers as one group (math::exp_nonpositive_run). Lone = false runs
// K = kMixtureChain / 2 a register at a time: the VJP's choice from four lanes up, set by measurement on
// a Zen 3 core, where those registers overlap the previous register's divisions. With
// kMixtureSumInGroups, returns their plain sum from +0 in k order (mixture_lanes_sum's); otherwise the
// caller takes it from e with mixture_lanes_sum.
template <bool Lone = true, class Arg>
MixtureLanes mixture_exps(std::size_t K, Arg&& arg, MixtureLanes* e) {
  return math::exp_nonpositive_run<kMixtureChain, kMixtureSumInGroups, Lone>(K, arg, e);
}

// Whether every lane of a row maximum is finite (the row's terms less it are then at most 0 or NaN).
inline bool finite_lanes(MixtureLanes t) {
  return math::lanes_within(t, -std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
}

// The plain sum of e_0 .. e_(K-1) from +0 in k order.
inline MixtureLanes mixture_lanes_sum(const MixtureLanes* e, std::size_t K) {
  MixtureLanes sum = math::splat<MixtureLanes>(0.0);
  for (std::size_t k = 0; k < K; ++k) sum = sum + e[k];
  return sum;
}

// The general steps of a register of rows whose largest terms are not all finite: a_k = exp(a_k - t) for
// the row shift t, and their plain sum from +0 in k order.
inline MixtureLanes mixture_shifted_sum(MixtureLanes* a, std::size_t K, MixtureLanes t) {
  for (std::size_t k = 0; k < K; ++k) a[k] = math::exp_tested(a[k] - t);
  return mixture_lanes_sum(a, K);
}

// The sum u of exp(a_k - t) in k order and the shift t of `rows` consecutive rows from `row` (a lane
// each); a holds the exponentials afterwards.
template <class T>
[[gnu::always_inline]] inline void mixture_row_sums(const T* row, std::size_t rows, std::span<const T> logw,
                                                    double norm, MixtureLanes* a, MixtureLanes& u, MixtureLanes& t) {
  const std::size_t K = logw.size();
  const MixtureLanes top = mixture_terms(row, rows, logw, norm, a);
  t = row_shift(top);
  if (finite_lanes(top)) [[likely]] {
    u = mixture_exps(K, [&](std::size_t k) { return a[k] - t; }, a);
    if constexpr (!kMixtureSumInGroups) u = mixture_lanes_sum(a, K);
  } else {
    u = mixture_shifted_sum(a, K, t);
  }
}

// Whether the forward takes two registers of whole rows at a time (mixture_pair_sums) below
// kMixturePairsBelow components: where the sum is a pass after the exponentials (with kMixtureSumInGroups
// the groups' one sum would mix the two). A register's few exponentials, its maximum's and sum's chains
// and its logarithm are too little independent work to fill the core; two registers' fill it. From 32
// components a register's own groups are full, and two registers' 4 KiB or more of terms read no faster.
// The bound is set by measurement on one core of a Xeon of the Sapphire Rapids class (x86-64-v3 and v4).
inline constexpr bool kMixturePairs = !kMixtureSumInGroups;
inline constexpr std::size_t kMixturePairsBelow = 32;

// mixture_row_sums of two registers of whole rows from `row` at once: a[0 .. K) and a[K .. 2K) their
// terms, then their exponentials as one run (each lane's steps are still its own row's).
template <class T>
[[gnu::always_inline]] inline void mixture_pair_sums(const T* row, std::span<const T> logw, double norm,
                                                     MixtureLanes* a, MixtureLanes* u, MixtureLanes* t) {
  const std::size_t K = logw.size();
  const MixtureLanes top0 = mixture_terms(row, kMixtureLanes, logw, norm, a);
  const MixtureLanes top1 = mixture_terms(row + kMixtureLanes * K, kMixtureLanes, logw, norm, a + K);
  if (finite_lanes(top0) && finite_lanes(top1)) [[likely]] {
    t[0] = top0, t[1] = top1;  // row_shift of a finite maximum
    mixture_exps(2 * K, [&](std::size_t k) { return a[k] - (k < K ? top0 : top1); }, a);
    u[0] = mixture_lanes_sum(a, K);
    u[1] = mixture_lanes_sum(a + K, K);
    return;
  }
  for (std::size_t r = 0; r < 2; ++r) {
    t[r] = row_shift(r == 0 ? top0 : top1);
    u[r] = mixture_shifted_sum(a + r * K, K, t[r]);
  }
}

template <class T>
Status mixture_fwd(std::span<const T> loglik, std::span<const T> logw, std::span<T> logp) {
  const std::size_t K = logw.size();
  const std::size_t N = logp.size();
  if (loglik.size() != size_product(N, K)) return KernelError{"mixture shape mismatch"};
  if (K == 0) {
    for (auto& v : logp) v = static_cast<T>(-std::numeric_limits<double>::infinity());
    return std::nullopt;
  }
  const double norm = mixture_log_norm(logw);
  const std::size_t grain = std::max<std::size_t>(kMixtureLanes, 4096 / (K + 1));
  parallel_for_ranges(N, grain, [&](std::size_t begin, std::size_t end) {
    const bool pairs = kMixturePairs && K < kMixturePairsBelow;
    ScratchVector<MixtureLanes> a(pairs ? 2 * K : K);
    if (K == 1) {
      // One component: at a finite term a the row's sum is exp(a - a) = 1 and its log-likelihood
      // log(1) + a = +0 + a, which a + 0 is bit for bit (a -0 term turned to +0 alike); the rows of a
      // register with a term that is not finite take the general steps.
      math::for_each_run<MixtureLanes>(end - begin, [&](std::size_t j, std::size_t m) {
        const std::size_t i = begin + j;
        const MixtureLanes term = (math::load_lanes<MixtureLanes>(loglik.data(), i, m) + static_cast<double>(logw[0])) - norm;
        if (finite_lanes(term)) [[likely]] {
          math::store_lanes(logp.data(), i, m, term + 0.0);
          return;
        }
        MixtureLanes u, shift;
        mixture_row_sums(loglik.data() + i, m, logw, norm, a.data(), u, shift);
        math::store_lanes(logp.data(), i, m, math::log(u) + shift);
      });
      return;
    }
    // Each register's logarithm is taken after the next registers' sums are formed: its long dependent
    // chain then overlaps their exponentials instead of ending every step.
    MixtureLanes u_last[2], t_last[2];
    std::size_t i_last = 0, n_last = 0;
    const auto flush = [&] {
      for (std::size_t r = 0; r < n_last; ++r) {
        const std::size_t i = i_last + r * kMixtureLanes;
        math::store_lanes(logp.data(), i, std::min(kMixtureLanes, end - i), math::log(u_last[r]) + t_last[r]);
      }
    };
    std::size_t j = 0;
    if (pairs) {
      // Two registers of rows at a time: their exponentials as one run of 2K registers, so that a short
      // row's few chains share a group with the next register's (K = 4 fills a group of eight).
      for (; j + 2 * kMixtureLanes <= end - begin; j += 2 * kMixtureLanes) {
        const std::size_t i = begin + j;
        MixtureLanes u[2], t[2];
        mixture_pair_sums(loglik.data() + i * K, logw, norm, a.data(), u, t);
        flush();
        u_last[0] = u[0], u_last[1] = u[1], t_last[0] = t[0], t_last[1] = t[1], i_last = i, n_last = 2;
      }
    }
    math::for_each_run<MixtureLanes>(end - begin - j, [&](std::size_t jj, std::size_t m) {
      const std::size_t i = begin + j + jj;
      MixtureLanes u, t;
      mixture_row_sums(loglik.data() + i * K, m, logw, norm, a.data(), u, t);
      flush();
      u_last[0] = u, t_last[0] = t, i_last = i, n_last = 1;
    });
    flush();
  });
  return std::nullopt;
}

// The weight gradient sums each dlogw_k over the rows in order with the pairwise sum: the rows go in
// blocks of kMixtureBlock (a power of two), each block's sums formed on the pool and joined in block
// order, which is exactly the pairwise sum of the rows one by one (a block's sum is one counter entry
// of its size; the short last block's never meets a larger one).
inline constexpr std::size_t kMixtureBlock = 256;

// The VJP takes pairs too (where the forward does), below fewer components: its divisions and stores
// already give a register's exponentials other work beside them. The bounds are set by measurement on
// the Xeon above, one core.
inline constexpr std::size_t kMixtureVjpPairsBelow = kMixtureLanes == 4 ? 16 : 8;

// Adds the first m of L rows (which start at a multiple of L in the sum's sequence) to a pairwise sum:
// t[q] holds component q of the L rows, a row a lane, and t is left unspecified.
template <class V, std::size_t L>
void add_rows(PairwiseCounter<V>& sum, V (&t)[L], std::size_t m) {
  if (m == L) {
    sum.append_block(L, math::pairwise_lane_sums(t));
    return;
  }
  math::transpose_lanes(t);
  for (std::size_t l = 0; l < m; ++l) sum.add(t[l]);
}

template <class T>
Status mixture_vjp(std::span<const T> loglik, std::span<const T> logw, std::span<const T> cot,
                   std::span<T> dloglik, std::span<T> dlogw) {
  const std::size_t K = logw.size();
  const std::size_t N = cot.size();
  if (loglik.size() != size_product(N, K) || dloglik.size() != loglik.size() || dlogw.size() != K)
    return KernelError{"mixture vjp shape mismatch"};
  if (K == 0) return std::nullopt;  // no component: both gradients are empty
  if (N == 0) {
    for (auto& v : dlogw) v = T(0);
    return std::nullopt;
  }
  const double norm = mixture_log_norm(logw);
  // The weights pi_k, a register of components at a time (spare lanes 0).
  const std::size_t slots = (K + kMixtureLanes - 1) / kMixtureLanes;
  // (buffers of lanes are ScratchVectors, whose allocator carries the level's namespace: an out-of-line
  // function of a plain std::vector of them would bear std's name alone, one copy kept for every level)
  ScratchVector<MixtureLanes> pi(slots);
  std::fill(pi.begin(), pi.end(), MixtureLanes{});
  for (std::size_t k = 0; k < K; ++k)
    pi[k / kMixtureLanes][k % kMixtureLanes] = math::exp(static_cast<double>(logw[k]) - norm);
  const std::size_t blocks = (N + kMixtureBlock - 1) / kMixtureBlock;
  ScratchVector<MixtureLanes> partial(size_product(blocks, slots));
  // (a block's steps compiled apart with and without the pairs, so that the one-register loop's code,
  // the only one from kMixtureVjpPairsBelow components, is not reshaped by the pairs' beside it)
  const auto block = [&]<bool Pairs>(std::size_t b) {
    const std::size_t first = b * kMixtureBlock;
    const std::size_t rows = std::min(kMixtureBlock, N - first);
    // The block's rows a register at a time: e_k = shifted_exp(a_k, the largest a), G = the plain sum of
    // e_k in k order, r_k = e_k / G; then a register of components at a time, turned to a row per
    // register: the row's dloglik r_k cot stored whole, and its terms (r_k - pi_k) cot added to the
    // component's pairwise sum over the block's rows in order.
    // A register's divisions are issued before the next register's exponentials and their results
    // used only after them: the divider works through them while the exponentials run, and nothing
    // waiting on a quotient holds the scheduler meanwhile (two buffers of e, used in turn).
    ScratchVector<MixtureLanes> e(Pairs ? 4 * K : 2 * K);
    std::vector<PairwiseCounter<MixtureLanes>> sums(slots);
    const auto divide = [&](MixtureLanes* e, MixtureLanes g) {
      for (std::size_t k = 0; k < K; ++k) e[k] = e[k] / g;
    };
    const auto finish = [&](const MixtureLanes* r, std::size_t i, std::size_t m) {
      const MixtureLanes c = math::load_lanes<MixtureLanes>(cot.data(), i, m);
      for (std::size_t s = 0; s < slots; ++s) {
        const std::size_t k0 = s * kMixtureLanes, width = std::min(kMixtureLanes, K - k0);
        MixtureLanes d[kMixtureLanes], t[kMixtureLanes];
        for (std::size_t q = 0; q < kMixtureLanes; ++q) {
          const MixtureLanes rk = q < width ? r[k0 + q] : MixtureLanes{};
          d[q] = rk * c;
          t[q] = (rk - pi[s][q]) * c;
        }
        if constexpr (std::is_same_v<T, float> && kF32Square) {
          if (m == kMixtureLanes && width == kMixtureLanes) {
            store_f32_square(dloglik.data() + i * K + k0, K, d);
            add_rows(sums[s], t, m);
            continue;
          }
        }
        if (m == kMixtureLanes && width < kMixtureLanes) {
          // A part of fewer components than lanes goes down its columns, as it was read.
          for (std::size_t q = 0; q < width; ++q)
            for (std::size_t l = 0; l < kMixtureLanes; ++l) dloglik[(i + l) * K + k0 + q] = static_cast<T>(d[q][l]);
          add_rows(sums[s], t, m);
          continue;
        }
        math::transpose_lanes(d);
        for (std::size_t l = 0; l < m; ++l) math::store_lanes(dloglik.data() + (i + l) * K, k0, width, d[l]);
        add_rows(sums[s], t, m);
      }
    };
    // The lines of the dloglik of n rows from row i asked for: stored a step later, they arrive meanwhile.
    // (Stored a register of components at a time across the rows, they otherwise stall the store
    // buffer.)
    const auto prefetch_rows = [&](std::size_t i, std::size_t n) {
      prefetch_for_write(dloglik.data() + i * K, n * K * sizeof(T));
    };
    std::size_t j = 0, turn = 0;
    if constexpr (Pairs) {
      // Two registers of whole rows a step, their exponentials as one run of 2K registers (a short row's
      // few chains fill a group with the next register's; each lane's steps are still its own row's).
      // The last pair's divisions and stores wait a step, as a register's do below.
      MixtureLanes g_last[2];
      std::size_t i_last = 0;
      bool waiting = false;
      for (; j + 2 * kMixtureLanes <= rows; j += 2 * kMixtureLanes) {
        const std::size_t i = first + j;
        MixtureLanes* en = e.data() + turn * 2 * K;
        MixtureLanes* ep = e.data() + (1 - turn) * 2 * K;
        prefetch_rows(i, 2 * kMixtureLanes);
        if (waiting) divide(ep, g_last[0]), divide(ep + K, g_last[1]);
        const MixtureLanes top0 = mixture_terms(loglik.data() + i * K, kMixtureLanes, logw, norm, en);
        const MixtureLanes top1 = mixture_terms(loglik.data() + (i + kMixtureLanes) * K, kMixtureLanes, logw, norm, en + K);
        MixtureLanes g[2];
        if (finite_lanes(top0) && finite_lanes(top1)) [[likely]] {
          mixture_exps(2 * K, [&](std::size_t k) { return en[k] - (k < K ? top0 : top1); }, en);
          g[0] = mixture_lanes_sum(en, K);
          g[1] = mixture_lanes_sum(en + K, K);
        } else {
          // (a pair with a row whose largest term is not finite: each register's general steps)
          for (std::size_t r = 0; r < 2; ++r) {
            MixtureLanes* er = en + r * K;
            const MixtureLanes top = r == 0 ? top0 : top1;
            for (std::size_t k = 0; k < K; ++k) er[k] = shifted_exp(er[k], top);
            g[r] = mixture_lanes_sum(er, K);
          }
        }
        if (waiting) finish(ep, i_last, kMixtureLanes), finish(ep + K, i_last + kMixtureLanes, kMixtureLanes);
        g_last[0] = g[0], g_last[1] = g[1], i_last = i, waiting = true, turn = 1 - turn;
      }
      if (waiting) {
        MixtureLanes* ep = e.data() + (1 - turn) * 2 * K;
        divide(ep, g_last[0]), divide(ep + K, g_last[1]);
        finish(ep, i_last, kMixtureLanes), finish(ep + K, i_last + kMixtureLanes, kMixtureLanes);
      }
    }
    MixtureLanes g_last{};
    std::size_t i_last = 0, m_last = 0;
    math::for_each_run<MixtureLanes>(rows - j, [&](std::size_t jj, std::size_t m) {
      const std::size_t i = first + j + jj;
      MixtureLanes* en = e.data() + turn * K;
      MixtureLanes* ep = e.data() + (1 - turn) * K;
      prefetch_rows(i, m);
      if (m_last > 0) divide(ep, g_last);
      const MixtureLanes top = mixture_terms(loglik.data() + i * K, m, logw, norm, en);
      MixtureLanes g;
      if (finite_lanes(top)) [[likely]] {
        // (a finite top: a term equal to it is exp(0) = 1 already)
        g = mixture_exps<(kMixtureLanes < 4)>(K, [&](std::size_t k) { return en[k] - top; }, en);
        if constexpr (!kMixtureSumInGroups) g = mixture_lanes_sum(en, K);
      } else {
        for (std::size_t k = 0; k < K; ++k) en[k] = shifted_exp(en[k], top);
        g = mixture_lanes_sum(en, K);
      }
      if (m_last > 0) finish(ep, i_last, m_last);
      g_last = g, i_last = i, m_last = m, turn = 1 - turn;
    });
    if (m_last > 0) {
      MixtureLanes* ep = e.data() + (1 - turn) * K;
      divide(ep, g_last);
      finish(ep, i_last, m_last);
    }
    for (std::size_t s = 0; s < slots; ++s) partial[b * slots + s] = sums[s].total();
  };
  const bool pairs = kMixturePairs && K < kMixtureVjpPairsBelow;
  parallel_for(blocks, [&](std::size_t b) {
    if (pairs)
      block.template operator()<true>(b);
    else
      block.template operator()<false>(b);
  });
  for (std::size_t s = 0; s < slots; ++s) {
    PairwiseCounter<MixtureLanes> sum;
    for (std::size_t b = 0; b < blocks; ++b)
      sum.append_block(std::min(kMixtureBlock, N - b * kMixtureBlock), partial[b * slots + s]);
    const MixtureLanes total = sum.total();
    const std::size_t k0 = s * kMixtureLanes;
    for (std::size_t k = k0; k < std::min(K, k0 + kMixtureLanes); ++k) dlogw[k] = static_cast<T>(total[k - k0]);
  }
  return std::nullopt;
}

}  // namespace corvane::multivariate
