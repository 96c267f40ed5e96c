#pragma once
// What the univariate loops share: observations a register of f64 lanes at a time, parameter columns
// with their sharing fixed at compile time, and the pairwise sum of a block of terms.

#include <array>
#include <cstddef>
#include <span>

#include "math/sorted_lanes.hpp"
#include "math/value.hpp"

namespace corvane::univariate {

// d/dx (d/dp for quantiles) followed by d/dparam for each parameter, for one observation (V = double)
// or a lane vector of them.
template <int P, class V = double>
using Partials = std::array<V, P + 1>;

// Shared-parameter cotangents are summed in aligned blocks of kBlock observations (a power of two).
inline constexpr std::size_t kBlock = 4096;

// Distributions whose value is written over the value type run kLanes observations at a time as one
// register of f64 lanes (the same bits as one at a time: math/value.hpp).
inline constexpr std::size_t kLanes = math::kRegisterLanes;
using LaneVec = math::RegisterVec;

// A parameter operand: one element (shared by every observation) or one per observation.
template <class T>
struct ParamColumn {
  std::span<const T> values;
  bool shared() const { return values.size() == 1; }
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

namespace detail {

// Observations i .. i + count - 1 (count <= kLanes) widened to f64; unused lanes hold 0.
template <class T>
LaneVec load_lanes(const T* x, std::size_t i, std::size_t count) {
  return math::load_lanes<LaneVec>(x, i, count);
}

using math::store_lanes;

// A parameter column with its sharing fixed at compile time, so loops over observations have no
// per-element branch and loop-invariant work on a shared parameter is hoisted. Passed by value: a shared
// value is the loop's own (no store through an output can change it), and stays in a register.
template <bool Shared, class T>
struct Column {
  static constexpr bool shared = Shared;
  const T* data;
  double value;  // data[0], read once
  double at(std::size_t i) const {
    if constexpr (Shared) return value;
    return static_cast<double>(data[i]);
  }
  // Observations i .. i + count - 1 as a register (or a register group) of lanes.
  template <class V = LaneVec>
  V lanes(std::size_t i, std::size_t count) const {
    if constexpr (Shared) return math::splat<V>(value);
    return math::load_lanes<V>(data, i, count);
  }
};

template <bool Shared, class T>
Column<Shared, T> fixed(const ParamColumn<T>& c) {
  return {c.values.data(), Shared ? static_cast<double>(c.values[0]) : 0.0};
}

// f(column...) with each column's sharing as a type.
template <int P, class T, class F>
void with_fixed_columns(const std::array<ParamColumn<T>, P>& p, F&& f) {
  const auto one = [](const ParamColumn<T>& c, auto&& g) {
    if (c.shared())
      g(fixed<true>(c));
    else
      g(fixed<false>(c));
  };
  if constexpr (P == 1) {
    one(p[0], f);
  } else {
    one(p[0], [&](auto c0) { one(p[1], [&](auto c1) { f(c0, c1); }); });
  }
}

// The sums of adjacent pairs of a's lanes followed by b's: (a0 + a1, a2 + a3, ..., b0 + b1, ...).
inline LaneVec pair_sums(LaneVec a, LaneVec b) {
  return math::alternate_lanes<0>(a, b) + math::alternate_lanes<1>(a, b);
}

// Sum of a full block (a power of two) as a perfect binary tree of adjacent pairs, level by level, in
// place. While a level has a lane vector of sums, two loaded vectors give kLanes at once: their even
// lanes plus their odd lanes, the very same additions.
inline double tree_sum(double* v, std::size_t count) {
  std::size_t half = count / 2;
  for (; half >= kLanes; half /= 2)
    for (std::size_t i = 0; i < half; i += kLanes)
      store_lanes(v, i, kLanes, pair_sums(load_lanes(v, 2 * i, kLanes), load_lanes(v, 2 * i + kLanes, kLanes)));
  for (; half >= 1; half /= 2)
    for (std::size_t i = 0; i < half; ++i) v[i] = v[2 * i] + v[2 * i + 1];
  return v[0];
}

}  // namespace detail

}  // namespace corvane::univariate
