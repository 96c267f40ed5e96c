#pragma once
// The driver shared by every univariate target: x (or p) with parameter columns of length 1 or n,
// a parallel forward map, and a VJP that collects per-observation partials on the pool and reduces
// shared-parameter cotangents pairwise in observation order.
//
// The reduction runs in aligned blocks of kBlock observations: a block's pairwise partial is exactly a
// subtree of the whole sequence's pairwise sum, so joining the block partials in order gives the same
// bits as one sequential pass, with no per-observation record kept.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "base/error.hpp"
#include "kernels/buffers.hpp"
#include "math/reduce.hpp"
#include "math/sorted_lanes.hpp"
#include "math/value.hpp"

namespace corvane::density {

// d/dx (d/dp for quantiles) followed by d/dparam for each parameter, for one observation (V = double)
// or a lane vector of them.
template <int P, class V = double>
using Partials = std::array<V, P + 1>;

template <class T>
struct ParamColumn {
  const T* data;
  std::size_t length;
  double at(std::size_t i) const { return static_cast<double>(data[length == 1 ? 0 : i]); }
};

inline constexpr std::size_t kBlock = 4096;  // a power of two

// Distributions whose value is written over the value type run kLanes observations at a time as one
// vector of f64 lanes (the same bits as one at a time: math/value.hpp).
inline constexpr std::size_t kLanes = 8;
using LaneVec = math::f64v<kLanes>;

namespace detail {

template <class T>
ParamColumn<T> column(const BufferView& v) {
  return {static_cast<const T*>(v.data), static_cast<std::size_t>(element_count(v))};
}

inline Status check_params(const FrameOperands& ops, int params, std::size_t n) {
  for (int k = 1; k <= params; ++k) {
    auto len = static_cast<std::size_t>(element_count(ops.args[k]));
    if (len != 1 && len != n)
      return kernel_error("parameter length {} incompatible with {} observations", len, n);
  }
  return std::nullopt;
}

// A parameter column with its sharing fixed at compile time, so loops over observations have no
// per-element branch and loop-invariant work on a shared parameter can be hoisted.
template <bool Shared, class T>
struct FixedColumn {
  const T* data;
  double at(std::size_t i) const { return static_cast<double>(data[Shared ? 0 : i]); }
  // Observations i .. i + count - 1 (count <= kLanes) widened to f64; unused lanes hold 0.
  LaneVec lanes(std::size_t i, std::size_t count) const {
    if constexpr (Shared) return math::splat<LaneVec>(static_cast<double>(data[0]));
    LaneVec v{};
    for (std::size_t j = 0; j < count; ++j) v[j] = static_cast<double>(data[i + j]);
    return v;
  }
};

template <class T>
LaneVec load_lanes(const T* x, std::size_t i, std::size_t count) {
  return math::load_lanes<LaneVec>(x, i, count);
}

using math::store_lanes;

// y[i] = f(x[i], columns at i...) over [begin, end), kLanes at a time; the short tail runs as one
// padded vector.
template <class T, class F, class... C>
void map_lanes(std::size_t begin, std::size_t end, const T* x, T* y, const F& f, const C&... c) {
  std::size_t i = begin;
  for (; i + kLanes <= end; i += kLanes)
    store_lanes(y, i, kLanes, f(load_lanes(x, i, kLanes), c.lanes(i, kLanes)...));
  if (i < end) store_lanes(y, i, end - i, f(load_lanes(x, i, end - i), c.lanes(i, end - i)...));
}

template <class T, class F>
void with_fixed(const ParamColumn<T>& c, F&& f) {
  if (c.length == 1)
    f(FixedColumn<true, T>{c.data});
  else
    f(FixedColumn<false, T>{c.data});
}

// f(column...) with each column's sharing as a type.
template <int P, class T, class F>
void with_fixed_columns(const std::array<ParamColumn<T>, P>& p, F&& f) {
  if constexpr (P == 1) {
    with_fixed(p[0], f);
  } else {
    with_fixed(p[0], [&](auto c0) { with_fixed(p[1], [&](auto c1) { f(c0, c1); }); });
  }
}

// A function that evaluates whole blocks (`block(count, x, params, outs)` on f64 copies: one output for
// a value, P + 1 for partials) sorts each block's arguments itself, e.g. by branch so that each branch
// runs on lane vectors.
template <class F, int P, int Outs>
concept BlockFunction = requires(const F& f, std::size_t count, const double* x,
                                 const std::array<const double*, P>& p, const std::array<double*, Outs>& out) {
  f.block(count, x, p, out);
};

// Observations begin .. begin + count - 1 of x and of the columns widened to f64 into scratch (P + 1
// rows of kBlock); the columns' row pointers are returned.
template <int P, class T, class... C>
std::array<const double*, P> widen_block(double* scratch, std::size_t begin, std::size_t count, const T* x,
                                         const C&... c) {
  for (std::size_t j = 0; j < count; ++j) scratch[j] = static_cast<double>(x[begin + j]);
  std::array<const double*, P> rows{};
  int k = 0;
  (
      [&] {
        double* row = scratch + (k + 1) * kBlock;
        for (std::size_t j = 0; j < count; ++j) row[j] = c.at(begin + j);
        rows[k++] = row;
      }(),
      ...);
  return rows;
}

template <int P, class T, class Value>
void map(std::size_t n, const T* x, const std::array<ParamColumn<T>, P>& p, T* y, const Value& value) {
  with_fixed_columns<P>(p, [&](auto... c) {
    constexpr bool all_shared = (std::is_same_v<decltype(c), FixedColumn<true, T>> && ...);
    if constexpr (BlockFunction<Value, P, 1>) {
      parallel_for_ranges(n, kBlock, [&](std::size_t begin, std::size_t end) {
        std::unique_ptr<double[]> scratch(new double[(P + 2) * kBlock]);
        double* out = scratch.get() + (P + 1) * kBlock;
        for (std::size_t b = begin; b < end; b += kBlock) {
          const std::size_t count = std::min(kBlock, end - b);
          value.block(count, scratch.get(), widen_block<P>(scratch.get(), b, count, x, c...),
                      std::array<double*, 1>{out});
          for (std::size_t j = 0; j < count; ++j) y[b + j] = static_cast<T>(out[j]);
        }
      });
    } else if constexpr (all_shared && requires { value.bind(c.at(0)...); }) {
      // Shared parameters: whatever depends on them alone is computed once, with the same bits.
      const auto bound = value.bind(c.at(0)...);
      if constexpr (requires(LaneVec v) { { bound(v) } -> std::same_as<LaneVec>; }) {
        parallel_for_ranges(n, kBlock, [&](std::size_t begin, std::size_t end) {
          map_lanes(begin, end, x, y, bound);
        });
      } else {
        parallel_for_ranges(n, kBlock, [&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) y[i] = static_cast<T>(bound(static_cast<double>(x[i])));
        });
      }
    } else if constexpr (requires(LaneVec v) { { value(v, (void(c), v)...) } -> std::same_as<LaneVec>; }) {
      parallel_for_ranges(n, kBlock, [&](std::size_t begin, std::size_t end) {
        map_lanes(begin, end, x, y, value, c...);
      });
    } else {
      parallel_for_ranges(n, kBlock, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
          y[i] = static_cast<T>(value(static_cast<double>(x[i]), c.at(i)...));
      });
    }
  });
}

// Sum of a full block (a power of two) as a perfect binary tree of adjacent pairs, level by level, in
// place. While a level has a lane vector of sums, two loaded vectors give eight at once: their even
// lanes plus their odd lanes, the very same additions.
inline double tree_sum(double* v, std::size_t count) {
  static_assert(kLanes == 8, "the shuffles pair eight lanes");
  std::size_t half = count / 2;
  for (; half >= kLanes; half /= 2)
    for (std::size_t i = 0; i < half; i += kLanes) {
      const LaneVec a = load_lanes(v, 2 * i, kLanes), b = load_lanes(v, 2 * i + kLanes, kLanes);
      store_lanes(v, i, kLanes,
                  LaneVec(__builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14) +
                          __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15)));
    }
  for (; half >= 1; half /= 2)
    for (std::size_t i = 0; i < half; ++i) v[i] = v[2 * i] + v[2 * i + 1];
  return v[0];
}

template <int P, class T, class PartialsFn>
void vjp(std::size_t n, const T* x, const std::array<ParamColumn<T>, P>& p, const T* cot, T* dx,
         const std::array<T*, P>& dp, const PartialsFn& partials) {
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  // Pairwise partial of each shared parameter per full block; the last block may be short and keeps
  // its whole counter.
  std::vector<std::array<double, P>> block_sums(blocks > 0 ? blocks - 1 : 0);
  std::array<PairwiseSum, P> tail{};
  with_fixed_columns<P>(p, [&](auto... c) {
    constexpr std::array<bool, P> shared{std::is_same_v<decltype(c), FixedColumn<true, T>>...};
    constexpr bool all_shared = (std::is_same_v<decltype(c), FixedColumn<true, T>> && ...);
    // Shared parameters: whatever depends on them alone is computed once, with the same bits.
    constexpr bool bound = all_shared && requires { partials.bind(c.at(0)...); };
    // Partials written over the value type run kLanes observations at a time, as the forward maps do
    // (the same bits as one at a time).
    constexpr bool on_lanes = [] {
      if constexpr (bound)
        return requires(const PartialsFn& f, decltype(c)... cc, LaneVec v) {
          { f.bind(cc.at(0)...)(v) } -> std::same_as<Partials<P, LaneVec>>;
        };
      else
        return requires(const PartialsFn& f, decltype(c)... cc, LaneVec v) {
          { f(v, cc.lanes(0, 0)...) } -> std::same_as<Partials<P, LaneVec>>;
        };
    }();
    // The partials of observation i (on lanes: of i .. i + count - 1).
    const auto partials_at = [&] {
      if constexpr (bound && on_lanes)
        return [f = partials.bind(c.at(0)...), x](std::size_t i, std::size_t count, auto...) {
          return f(load_lanes(x, i, count));
        };
      else if constexpr (bound)
        return [f = partials.bind(c.at(0)...), x](std::size_t i, std::size_t, auto...) {
          return f(static_cast<double>(x[i]));
        };
      else if constexpr (on_lanes)
        return [&partials, x](std::size_t i, std::size_t count, auto... col) {
          return partials(load_lanes(x, i, count), col.lanes(i, count)...);
        };
      else
        return [&partials, x](std::size_t i, std::size_t, auto... col) {
          return partials(static_cast<double>(x[i]), col.at(i)...);
        };
    }();
    // One scratch buffer per task, reused by the task's blocks (uninitialised: every term of a block
    // is written before it is summed).
    constexpr bool any_shared = shared[0] || (P == 2 && shared[P - 1]);
    constexpr bool by_block = BlockFunction<PartialsFn, P, P + 1>;
    // Observations i .. i + count - 1 on lanes: dx, then each parameter's term (kept for the block's
    // sum where shared, stored where not); the same roundings as one at a time below.
    const auto lane_step = [&](std::size_t begin, std::size_t i, std::size_t count, double* terms) {
      if constexpr (on_lanes) {
        const Partials<P, LaneVec> r = partials_at(i, count, c...);
        const LaneVec ct = load_lanes(cot, i, count);
        store_lanes(dx, i, count, ct * r[0]);
        for (int k = 0; k < P; ++k) {
          const LaneVec g = ct * r[k + 1];
          if (shared[k])
            for (std::size_t j = 0; j < count; ++j) terms[k * kBlock + (i - begin) + j] = g[j];
          else
            store_lanes(dp[k], i, count, g);
        }
      }
    };
    parallel_for_ranges(blocks, 1, [&](std::size_t first_block, std::size_t last_block) {
      std::unique_ptr<double[]> terms(any_shared ? new double[P * kBlock] : nullptr);
      // Where the partials come by blocks: the widened operands, then the P + 1 partials of each.
      std::unique_ptr<double[]> lanes(by_block ? new double[(2 * P + 2) * kBlock] : nullptr);
      std::array<double*, P + 1> by_row{};
      for (int k = 0; k <= P; ++k) by_row[k] = by_block ? lanes.get() + (P + 1 + k) * kBlock : nullptr;
      for (std::size_t b = first_block; b < last_block; ++b) {
        const std::size_t begin = b * kBlock;
        const std::size_t end = std::min(n, begin + kBlock);
        if constexpr (by_block)
          partials.block(end - begin, lanes.get(), widen_block<P>(lanes.get(), begin, end - begin, x, c...),
                         by_row);
        if constexpr (on_lanes && !by_block) {
          std::size_t i = begin;
          for (; i + kLanes <= end; i += kLanes) lane_step(begin, i, kLanes, terms.get());
          if (i < end) lane_step(begin, i, end - i, terms.get());
        } else {
          for (std::size_t i = begin; i < end; ++i) {
            Partials<P> r;
            if constexpr (by_block) {
              for (int k = 0; k <= P; ++k) r[k] = by_row[k][i - begin];
            } else {
              r = partials_at(i, 1, c...);
            }
            const double ct = static_cast<double>(cot[i]);
            dx[i] = static_cast<T>(ct * r[0]);
            for (int k = 0; k < P; ++k) {
              const double g = ct * r[k + 1];
              if (shared[k])
                terms[k * kBlock + (i - begin)] = g;
              else
                dp[k][i] = static_cast<T>(g);
            }
          }
        }
        for (int k = 0; k < P; ++k) {
          if (!shared[k]) continue;
          double* t = terms.get() + k * kBlock;
          if (end - begin == kBlock && b + 1 < blocks) {
            block_sums[b][k] = tree_sum(t, kBlock);
          } else if (end - begin == kBlock) {
            tail[k].append_block(kBlock, tree_sum(t, kBlock));
          } else {
            for (std::size_t j = 0; j < end - begin; ++j) tail[k].add(t[j]);
          }
        }
      }
    });
  });
  for (int k = 0; k < P; ++k) {
    if (p[k].length != 1) continue;
    PairwiseSum total;
    for (const auto& s : block_sums) total.append_block(kBlock, s[k]);
    total.append(tail[k]);
    dp[k][0] = static_cast<T>(total.total());
  }
}

}  // namespace detail

// Forward: inputs x, p1[, p2] (further inputs, such as a kind code, are the caller's); output y.
template <int P, class Value>
Status univariate_fwd(FrameOperands& ops, ElementType type, const Value& value) {
  const auto n = static_cast<std::size_t>(element_count(ops.args[0]));
  if (static_cast<std::size_t>(element_count(ops.rets[0])) != n)
    return KernelError{"output length mismatch"};
  if (auto e = detail::check_params(ops, P, n)) return e;
  auto run = [&]<class T>(T) {
    std::array<ParamColumn<T>, P> p;
    for (int k = 0; k < P; ++k) p[k] = detail::column<T>(ops.args[k + 1]);
    detail::map<P>(n, static_cast<const T*>(ops.args[0].data), p, static_cast<T*>(ops.rets[0].data),
                   value);
  };
  if (type == ElementType::F32)
    run(float{});
  else
    run(double{});
  return std::nullopt;
}

// VJP: inputs x, p1[, p2], ..., cotangent (last); outputs dx, dp1[, dp2].
template <int P, class PartialsFn>
Status univariate_vjp(FrameOperands& ops, ElementType type, const PartialsFn& partials) {
  const auto n = static_cast<std::size_t>(element_count(ops.args[0]));
  const BufferView& cot = ops.args.back();
  if (static_cast<std::size_t>(element_count(cot)) != n ||
      static_cast<std::size_t>(element_count(ops.rets[0])) != n)
    return KernelError{"cotangent length mismatch"};
  if (auto e = detail::check_params(ops, P, n)) return e;
  for (int k = 1; k <= P; ++k)
    if (element_count(ops.rets[k]) != element_count(ops.args[k]))
      return KernelError{"parameter cotangent length mismatch"};
  auto run = [&]<class T>(T) {
    std::array<ParamColumn<T>, P> p;
    std::array<T*, P> dp;
    for (int k = 0; k < P; ++k) {
      p[k] = detail::column<T>(ops.args[k + 1]);
      dp[k] = static_cast<T*>(ops.rets[k + 1].data);
    }
    detail::vjp<P>(n, static_cast<const T*>(ops.args[0].data), p, static_cast<const T*>(cot.data),
                   static_cast<T*>(ops.rets[0].data), dp, partials);
  };
  if (type == ElementType::F32)
    run(float{});
  else
    run(double{});
  return std::nullopt;
}

// A distribution D supplies static value(x, p...) and partials(x, p...). It may also supply
// bind(p...) and bind_partials(p...), returning the same functions of x alone for fixed parameters, so
// that work on shared parameters is done once per call; or value_block and partials_block, which take
// whole blocks (see BlockFunction) and give the bits of value and partials at each observation.
template <class D>
concept ValueByBlocks = requires { &D::value_block; };
template <class D>
concept PartialsByBlocks = requires { &D::partials_block; };

template <class D>
struct ValueOf {
  auto operator()(auto... a) const -> decltype(D::value(a...)) { return D::value(a...); }
  auto bind(auto... p) const
    requires requires { D::bind(p...); }
  {
    return D::bind(p...);
  }
  void block(std::size_t count, const double* x, const std::array<const double*, D::params>& p,
             const std::array<double*, 1>& out) const
    requires ValueByBlocks<D>
  {
    D::value_block(count, x, p, out);
  }
};

template <class D>
struct PartialsOf {
  auto operator()(auto... a) const -> decltype(D::partials(a...)) { return D::partials(a...); }
  auto bind(auto... p) const
    requires requires { D::bind_partials(p...); }
  {
    return D::bind_partials(p...);
  }
  void block(std::size_t count, const double* x, const std::array<const double*, D::params>& p,
             const std::array<double*, D::params + 1>& out) const
    requires PartialsByBlocks<D>
  {
    D::partials_block(count, x, p, out);
  }
};

// f(p...) at each lane's parameters: a parameter-only quantity computed one number at a time (a
// digamma, ln Gamma, a Bessel function), for forms whose observation-dependent part runs on lanes.
template <class V, class F, class... P>
V each_lane(const F& f, P... p) {
  if constexpr (math::is_scalar_v<V>) {
    return f(p...);
  } else {
    V r;
    for (std::size_t j = 0; j < sizeof(V) / sizeof(double); ++j) r[j] = f(p[j]...);
    return r;
  }
}

// Whether D's forward runs on lane vectors: the function bound to shared parameters where D has one
// (the common case), its value otherwise.
template <class D>
constexpr bool forward_on_lanes() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    if constexpr (requires { D::bind((void(I), 1.0)...); })
      return requires(LaneVec v) { { D::bind((void(I), 1.0)...)(v) } -> std::same_as<LaneVec>; };
    else
      return requires(LaneVec v) { { D::value(v, (void(I), v)...) } -> std::same_as<LaneVec>; };
  }(std::make_index_sequence<D::params>{});
}

template <class D>
Status fwd_work(FrameOperands& ops, ElementType type) {
  // Every forward map runs on lane vectors unless D says why it cannot (`scalar_only`), and a D that
  // says so really is scalar (so the mark goes when the reason does).
  if constexpr (requires { D::scalar_only; })
    static_assert(!forward_on_lanes<D>(), "marked scalar_only but runs on lanes");
  else
    static_assert(forward_on_lanes<D>(), "univariate forward not written over the value type");
  return univariate_fwd<D::params>(ops, type, ValueOf<D>{});
}

// Whether D's partials run on lane vectors (bound to shared parameters where D binds them).
template <class D>
constexpr bool partials_on_lanes() {
  using R = Partials<D::params, LaneVec>;
  return []<std::size_t... I>(std::index_sequence<I...>) {
    constexpr bool each = requires(LaneVec v) { { D::partials(v, (void(I), v)...) } -> std::same_as<R>; };
    if constexpr (requires { D::bind_partials((void(I), 1.0)...); })
      return each && requires(LaneVec v) { { D::bind_partials((void(I), 1.0)...)(v) } -> std::same_as<R>; };
    else
      return each;
  }(std::make_index_sequence<D::params>{});
}

template <class D>
Status vjp_work(FrameOperands& ops, ElementType type) {
  // The VJP runs on lanes wherever the forward map does.
  if constexpr (requires { D::scalar_only; })
    static_assert(!partials_on_lanes<D>(), "marked scalar_only but its partials run on lanes");
  else
    static_assert(partials_on_lanes<D>(), "univariate partials not written over the value type");
  return univariate_vjp<D::params>(ops, type, PartialsOf<D>{});
}

}  // namespace corvane::density
