#pragma once
// The univariate VJP: dx, and each parameter's cotangent per observation where the parameter is one per
// observation, summed pairwise in observation order where it is shared.
//
// The sums run in aligned blocks of kBlock observations: a block's pairwise partial is exactly a subtree
// of the whole sequence's pairwise sum, so joining the block partials in order gives the same bits as
// one sequential pass, with no per-observation record kept. Within a full block the tree's first level
// is added in registers as the terms are formed (two lane vectors of terms give one of pair sums, see
// pair_sums), and only those sums go to scratch for the rest of the block's tree.
//
// Each distribution's loop is an out-of-line function named after it (gradient_lanes, gradient_blocks,
// gradient_each, with the distribution as first template argument), for the machine-code check in
// tests/test_isa_levels.py.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "base/flatten.hpp"
#include "base/parallel.hpp"
#include "kernels/univariate/forward.hpp"
#include "kernels/univariate/lanes.hpp"
#include "math/reduce.hpp"

namespace corvane::univariate {

namespace detail {

template <int P, class T>
struct GradientOperands {
  const T* x;
  const T* cot;
  T* dx;
  std::array<T*, P> dp;  // the shared ones are written at the end, from the sums below
  std::size_t n;
  std::size_t blocks;
  std::array<double, P>* block_sums;  // the pairwise sum of each full block but the last
  std::array<PairwiseSum, P>* tail;   // the last block's
};

// Blocks first .. last - 1. For each block prepare(begin, count) runs first; at(i, m) gives the
// partials of observations i .. i + m - 1 (m <= kLanes) as lane vectors in full blocks, at_short(i, m)
// in the short last block (the same partials; a grouped loop's at_short takes one register at a time,
// so that the short block adds the code of one register, not of a group). The columns C say which
// parameters are shared.
template <int P, class T, class Prepare, class At, class AtShort, class... C>
inline void gradient_loop(const GradientOperands<P, T>& g, std::size_t first, std::size_t last, Prepare&& prepare,
                          At&& at, AtShort&& at_short, C...) {
  static constexpr std::array<bool, P> shared{C::shared...};
  constexpr std::size_t S = (std::size_t{C::shared} + ... + 0);
  constexpr std::size_t kNodes = kBlock / 2;
  // The pair sums of a full block, or the terms of the short last one: kBlock per shared parameter.
  std::unique_ptr<double[]> nodes(S > 0 ? new double[S * kBlock] : nullptr);
  // dx and the per-observation parameter cotangents of observations i .. i + m - 1 are stored; the
  // shared parameters' terms are returned.
  const auto step = [&](std::size_t i, std::size_t m, const Partials<P, LaneVec>& r) {
    const LaneVec ct = load_lanes(g.cot, i, m);
    store_lanes(g.dx, i, m, LaneVec(ct * r[0]));
    std::array<LaneVec, S> terms;
    std::size_t s = 0;
    for (int k = 0; k < P; ++k) {
      const LaneVec t = ct * r[k + 1];
      if (shared[k])
        terms[s++] = t;
      else
        store_lanes(g.dp[k], i, m, t);
    }
    return terms;
  };
  const std::size_t full = std::min(last, g.n / kBlock);
  for (std::size_t b = first; b < full; ++b) {
    const std::size_t begin = b * kBlock;
    prepare(begin, kBlock);
    // Every second vector of terms is added to the one before (kept in registers), a pair sum per lane.
    std::array<LaneVec, S> lo{};
    for (std::size_t i = begin; i < begin + kBlock; i += kLanes) {
      const std::array<LaneVec, S> t = step(i, kLanes, at(i, kLanes));
      if ((i - begin) & kLanes) {
        for (std::size_t s = 0; s < S; ++s)
          store_lanes(nodes.get() + s * kBlock, (i - begin - kLanes) / 2, kLanes, pair_sums(lo[s], t[s]));
      } else {
        lo = t;
      }
    }
    for (std::size_t k = 0, s = 0; k < P; ++k) {
      if (!shared[k]) continue;
      const double sum = tree_sum(nodes.get() + s++ * kBlock, kNodes);
      if (b + 1 < g.blocks)
        g.block_sums[b][k] = sum;
      else
        (*g.tail)[k].append_block(kBlock, sum);
    }
  }
  if (last <= full || full * kBlock == g.n) return;
  // The short last block: one loop over its vectors, the last one padded; its terms go to scratch and are
  // counted one by one.
  const std::size_t begin = full * kBlock;
  prepare(begin, g.n - begin);
  for (std::size_t i = begin; i < g.n; i += kLanes) {
    const std::size_t m = std::min(kLanes, g.n - i);
    const std::array<LaneVec, S> t = step(i, m, at_short(i, m));
    for (std::size_t s = 0; s < S; ++s) store_lanes(nodes.get() + s * kBlock, i - begin, m, t[s]);
  }
  for (std::size_t k = 0, s = 0; k < P; ++k) {
    if (!shared[k]) continue;
    for (std::size_t j = 0; j < g.n - begin; ++j) (*g.tail)[k].add(nodes[s * kBlock + j]);
    ++s;
  }
}

// The lane loop of D: f(x lanes, column lanes...) gives the partials. An f that names a count of
// registers above 1 (F::registers) is evaluated that many registers of observations at a time in full
// blocks, as a math::RegisterGroup, so that its dependent chains interleave; the loop then takes the
// partials a register at a time as before (the same operations per lane, and the same sums). The short
// last block takes one register at a time.
template <class D, int P, class T, class F, class... C>
[[gnu::noinline, CORVANE_FLATTEN]] void gradient_lanes(GradientOperands<P, T> g, std::size_t first, std::size_t last, F f, C... c) {
  const auto one_register = [&](std::size_t i, std::size_t m) { return f(load_lanes(g.x, i, m), c.lanes(i, m)...); };
  if constexpr (requires { requires F::registers > 1; }) {
    using G = math::RegisterGroup<LaneVec, F::registers>;
    constexpr std::size_t W = math::lanes_of<G>;
    // The partials of observations held .. held + W - 1 (fewer at the end; their spare lanes unused).
    // Blocks start at multiples of kBlock, a multiple of W, and the loop visits each register in order.
    std::size_t held = ~std::size_t{0};
    Partials<P, G> r{};
    const auto at = [&](std::size_t i, std::size_t m) {
      const std::size_t base = i - i % W;
      if (base != held) {
        held = base;
        const std::size_t count = std::min(W, g.n - base);
        r = f(math::load_lanes<G>(g.x, base, count), c.template lanes<G>(base, count)...);
      }
      (void)m;
      Partials<P, LaneVec> one;
      for (int k = 0; k <= P; ++k) one[k] = r[k].r[(i - base) / kLanes];
      return one;
    };
    gradient_loop(g, first, last, [](std::size_t, std::size_t) {}, at, one_register, c...);
  } else {
    gradient_loop(g, first, last, [](std::size_t, std::size_t) {}, one_register, one_register, c...);
  }
}

// The loop of a D whose partials are scalar only: each lane by itself.
template <class D, int P, class T, class F, class... C>
[[gnu::noinline, CORVANE_FLATTEN]] void gradient_each(GradientOperands<P, T> g, std::size_t first, std::size_t last, F f, C... c) {
  const auto each = [&](std::size_t i, std::size_t m) {
    Partials<P, LaneVec> r{};
    for (std::size_t j = 0; j < m; ++j) {
      const Partials<P> one = f(static_cast<double>(g.x[i + j]), c.at(i + j)...);
      for (int k = 0; k <= P; ++k) r[k][j] = one[k];
    }
    return r;
  };
  gradient_loop(g, first, last, [](std::size_t, std::size_t) {}, each, each, c...);
}

// One block's partials of a D whose partials come by whole blocks: compiled once per element type,
// whichever parameters are shared (see forward_block).
template <class D, class T, class F, std::size_t P>
[[gnu::noinline, CORVANE_FLATTEN]] void gradient_block(const F& f, std::size_t count, const T* x,
                                                       const std::array<const double*, P>& p,
                                                       const std::array<double*, P + 1>& out) {
  f.block(count, x, p, out);
}

// The loop of a D whose partials come by whole blocks: each block's rows first, then lanes of them.
template <class D, int P, class T, class F, class... C>
[[gnu::noinline, CORVANE_FLATTEN]] void gradient_blocks(GradientOperands<P, T> g, std::size_t first, std::size_t last, F f, C... c) {
  BlockRows<T, C...> rows(c...);
  std::unique_ptr<double[]> out(new double[(P + 1) * kBlock]);
  std::array<double*, P + 1> out_rows;
  for (int k = 0; k <= P; ++k) out_rows[k] = out.get() + k * kBlock;
  std::size_t start = 0;
  const auto at = [&](std::size_t i, std::size_t m) {
    Partials<P, LaneVec> r;
    for (int k = 0; k <= P; ++k) r[k] = load_lanes(out_rows[k], i - start, m);
    return r;
  };
  gradient_loop(
      g, first, last,
      [&](std::size_t begin, std::size_t count) {
        gradient_block<D>(f, count, g.x + begin, rows.params(begin, count), out_rows);
        start = begin;
      },
      at, at, c...);
}

// dx and the parameter cotangents of value's partials; D names the loops.
template <class D, int P, class T, class PartialsFn>
void vjp(std::span<const T> x, const std::array<ParamColumn<T>, P>& p, std::span<const T> cot, std::span<T> dx,
         const std::array<std::span<T>, P>& dp, const PartialsFn& partials) {
  const std::size_t n = x.size();
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<std::array<double, P>> block_sums(blocks > 0 ? blocks - 1 : 0);
  std::array<PairwiseSum, P> tail{};
  GradientOperands<P, T> g{x.data(), cot.data(), dx.data(), {}, n, blocks, block_sums.data(), &tail};
  for (int k = 0; k < P; ++k) g.dp[k] = dp[k].data();
  with_fixed_columns<P>(p, [&](auto... c) {
    constexpr bool all_shared = (decltype(c)::shared && ...);
    using R = Partials<P, LaneVec>;
    const auto run = [&](auto loop) {
      parallel_for_ranges(blocks, 1, [&](std::size_t first, std::size_t last) { loop(first, last); });
    };
    if constexpr (PartialsBlocks<PartialsFn, T, P>) {
      run([&](std::size_t f, std::size_t l) { gradient_blocks<D>(g, f, l, partials, c...); });
    } else if constexpr (all_shared && requires { partials.bind(c.at(0)...); }) {
      // Shared parameters: whatever depends on them alone is computed once, with the same bits.
      const BoundValue<decltype(partials.bind(c.at(0)...)), registers_of<PartialsFn>()> fn{partials.bind(c.at(0)...)};
      const auto& bound = fn.bound;
      if constexpr (requires(LaneVec v) { { bound(v) } -> std::same_as<R>; })
        run([&](std::size_t f, std::size_t l) { gradient_lanes<D>(g, f, l, fn, c...); });
      else
        run([&](std::size_t f, std::size_t l) { gradient_each<D>(g, f, l, fn, c...); });
    } else if constexpr (requires(LaneVec v) { { partials(v, (void(c), v)...) } -> std::same_as<R>; }) {
      run([&](std::size_t f, std::size_t l) { gradient_lanes<D>(g, f, l, partials, c...); });
    } else {
      run([&](std::size_t f, std::size_t l) { gradient_each<D>(g, f, l, partials, c...); });
    }
  });
  for (int k = 0; k < P; ++k) {
    if (!p[k].shared()) continue;
    PairwiseSum total;
    for (const auto& s : block_sums) total.append_block(kBlock, s[k]);
    total.append(tail[k]);
    dp[k][0] = static_cast<T>(total.total());
  }
}

}  // namespace detail

}  // namespace corvane::univariate
