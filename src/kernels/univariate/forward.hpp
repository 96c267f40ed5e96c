#pragma once
// The univariate forward map: y[i] = value(x[i], parameters at i) in parallel over the observations.
//
// Each distribution's loop is an out-of-line function named after it (forward_lanes, forward_blocks,
// forward_each, with the distribution as first template argument): the machine-code check in
// tests/test_isa_levels.py finds every one by name, together with the functions it calls.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/flatten.hpp"
#include "base/parallel.hpp"
#include "kernels/univariate/lanes.hpp"

namespace corvane::univariate {

namespace detail {

// A function that evaluates whole blocks sorts each block's arguments itself, e.g. by branch so that
// each branch runs on lane vectors. It reads x as the operand's T where it lies, and the parameters as
// f64 rows; a value's block writes y as T. (Widening an f32 block into scratch first, or narrowing its
// results in a pass of their own, would cost passes that f64 does not make.)
// A value: block(count, x, params, y, scratch) with kBlock f64 of scratch, which may be y itself (f64).
template <class F, class T, int P>
concept ValueBlocks = requires(const F& f, std::size_t count, const T* x, const std::array<const double*, P>& p, T* y,
                               double* scratch) { f.block(count, x, p, y, scratch); };
// Partials: block(count, x, params, out) writes P + 1 f64 rows.
template <class F, class T, int P>
concept PartialsBlocks = requires(const F& f, std::size_t count, const T* x, const std::array<const double*, P>& p,
                                  const std::array<double*, P + 1>& out) { f.block(count, x, p, out); };

// The f64 rows of the parameters a block function reads at observations begin .. begin + count - 1
// (count <= kBlock). f64 columns are read in place; f32 ones are widened into scratch, and a shared
// parameter's row is filled once.
template <class T, class... C>
class BlockRows {
 public:
  static constexpr int P = sizeof...(C);

  explicit BlockRows(C... c) : columns_{c...}, scratch_(new double[P * kBlock]) {
    std::size_t k = 0;
    ((C::shared ? void(std::fill_n(row(k), kBlock, c.value)) : void(), ++k), ...);
  }

  std::array<const double*, P> params(std::size_t begin, std::size_t count) {
    return [&]<std::size_t... K>(std::index_sequence<K...>) {
      return std::array<const double*, P>{column_row<K>(begin, count)...};
    }(std::index_sequence_for<C...>{});
  }

 private:
  double* row(std::size_t k) { return scratch_.get() + k * kBlock; }

  static const double* widened(const T* v, std::size_t begin, std::size_t count, double* into) {
    if constexpr (std::is_same_v<T, double>) {
      return v + begin;
    } else {
      math::for_each_run<LaneVec>(count, [&](std::size_t j, std::size_t m) {
        store_lanes(into, j, m, load_lanes(v + begin, j, m));
      });
      return into;
    }
  }

  template <std::size_t K>
  const double* column_row(std::size_t begin, std::size_t count) {
    const auto& c = std::get<K>(columns_);
    if constexpr (std::remove_cvref_t<decltype(c)>::shared)
      return row(K);
    else
      return widened(c.data, begin, count, row(K));
  }

  std::tuple<C...> columns_;
  std::unique_ptr<double[]> scratch_;
};

// The registers of observations F's lane loop takes at a time (F::registers, else one).
template <class F>
constexpr std::size_t registers_of() {
  if constexpr (requires { F::registers; })
    return F::registers;
  else
    return 1;
}

// The lane loop of D: f(x lanes, column lanes...) kLanes at a time, the short tail as one padded vector.
// An f that names a count of registers above 1 (F::registers) takes that many registers of arguments at a
// time as a math::RegisterGroup, so that its dependent chains interleave, and what remains a register at
// a time (the same operations per lane either way).
template <class D, class T, class F, class... C>
[[gnu::noinline, CORVANE_FLATTEN]] void forward_lanes(std::size_t begin, std::size_t end, const T* x, T* y, F f, C... c) {
  using G = math::RegistersOf<LaneVec, registers_of<F>()>;
  constexpr std::size_t W = math::lanes_of<G>;
  // Whole groups with a constant count, so that loads are plain and work on shared columns is hoisted;
  // then the short tail a register at a time (one register at most without groups).
  std::size_t i = begin;
  for (; i + W <= end; i += W) store_lanes(y, i, W, G(f(math::load_lanes<G>(x, i, W), c.template lanes<G>(i, W)...)));
  const auto one = [&](std::size_t m) { store_lanes(y, i, m, LaneVec(f(load_lanes(x, i, m), c.lanes(i, m)...))); };
  if constexpr (W == kLanes) {
    if (i < end) one(end - i);
  } else {
    for (; i < end; i += kLanes) one(std::min(kLanes, end - i));
  }
}

// The loop of a D whose value is scalar only.
template <class D, class T, class F, class... C>
[[gnu::noinline, CORVANE_FLATTEN]] void forward_each(std::size_t begin, std::size_t end, const T* x, T* y, F f, C... c) {
  for (std::size_t i = begin; i < end; ++i) y[i] = static_cast<T>(f(static_cast<double>(x[i]), c.at(i)...));
}

// One block of a D evaluated by whole blocks. Its rows are f64 whichever parameters are shared, so the
// block's code is compiled once per element type, not once per sharing (the call is one per block).
template <class D, class T, class F, std::size_t P>
[[gnu::noinline, CORVANE_FLATTEN]] void forward_block(const F& f, std::size_t count, const T* x,
                                                      const std::array<const double*, P>& p, T* y, double* z) {
  f.block(count, x, p, y, z);
}

// The blocks of a D evaluated by whole blocks. f64 results take their own block as the scratch: the
// first pass then writes y in order, and the later passes find it in cache.
template <class D, class T, class F, class... C>
[[gnu::noinline]] void forward_blocks(std::size_t begin, std::size_t end, const T* x, T* y, F f, C... c) {
  BlockRows<T, C...> rows(c...);
  const std::unique_ptr<double[]> scratch(std::is_same_v<T, double> ? nullptr : new double[kBlock]);
  for (std::size_t b = begin; b < end; b += kBlock) {
    const std::size_t count = std::min(kBlock, end - b);
    double* z = nullptr;
    if constexpr (std::is_same_v<T, double>)
      z = y + b;
    else
      z = scratch.get();
    forward_block<D>(f, count, x + b, rows.params(b, count), y + b, z);
  }
}

// A function bound to shared parameters, called with the observation's lanes alone (the columns it was
// bound to are passed too, and ignored), taking K registers at a time as its unbound form does.
template <class B, std::size_t K>
struct BoundValue {
  B bound;
  static constexpr std::size_t registers = K;
  template <class V, class... C>
  auto operator()(V v, C...) const {
    return bound(v);
  }
};

// y = value(x, p...) over the observations; D names the loops.
template <class D, int P, class T, class Value>
void map(std::span<const T> x, const std::array<ParamColumn<T>, P>& p, std::span<T> y, const Value& value) {
  with_fixed_columns<P>(p, [&](auto... c) {
    constexpr bool all_shared = (decltype(c)::shared && ...);
    const auto run = [&](auto loop) {
      parallel_for_ranges(x.size(), kBlock, [&](std::size_t begin, std::size_t end) { loop(begin, end); });
    };
    if constexpr (ValueBlocks<Value, T, P>) {
      run([&](std::size_t b, std::size_t e) { forward_blocks<D>(b, e, x.data(), y.data(), value, c...); });
    } else if constexpr (all_shared && requires { value.bind(c.at(0)...); }) {
      // Shared parameters: whatever depends on them alone is computed once, with the same bits.
      const BoundValue<decltype(value.bind(c.at(0)...)), registers_of<Value>()> f{value.bind(c.at(0)...)};
      const auto& bound = f.bound;
      if constexpr (requires(LaneVec v) { { bound(v) } -> std::same_as<LaneVec>; })
        run([&](std::size_t b, std::size_t e) { forward_lanes<D>(b, e, x.data(), y.data(), f); });
      else
        run([&](std::size_t b, std::size_t e) { forward_each<D>(b, e, x.data(), y.data(), f); });
    } else if constexpr (requires(LaneVec v) { { value(v, (void(c), v)...) } -> std::same_as<LaneVec>; }) {
      run([&](std::size_t b, std::size_t e) { forward_lanes<D>(b, e, x.data(), y.data(), value, c...); });
    } else {
      run([&](std::size_t b, std::size_t e) { forward_each<D>(b, e, x.data(), y.data(), value, c...); });
    }
  });
}

}  // namespace detail

}  // namespace corvane::univariate
