#pragma once
// exp of arguments at most 0 or NaN (a term less the largest of its set, as in a log-sum-exp), a
// register or a group of registers at a time, with exp's bits in every lane. The common case, every
// lane at least -707, is exp_normal's steps inline; the rest (results of +0, subnormal results, NaN)
// goes out of line, so that a loop around the common case keeps its registers.

#include <cstddef>

#include "math/elementary.hpp"
#include "math/value.hpp"

namespace corvane::math {

namespace detail {

// exp(x) for a register or group with no NaN lane: lanes at or below -745.2 give +0 (their arguments
// replaced by 0 on the way); the others take exp_normal's steps where every lane is at least -707,
// else exp_steps_gradual's (whose subnormal results need no multiply's microcode assist).
template <class V>
[[gnu::always_inline]] inline V exp_far_steps(V x) {
  const auto under = x <= -745.2;
  if (all_lanes(under)) return V{};
  const V safe = select(under, V{}, x);
  const V y = lanes_at_least(safe, -707.0) ? exp_normal_steps(safe) : exp_steps_gradual(safe);
  return select(under, V{}, y);
}

// exp_nonpositive of one register, its rare lanes inline.
template <class V>
[[gnu::always_inline]] inline V exp_nonpositive_register(V x) {
  if (lanes_at_least(x, -707.0)) [[likely]]
    return exp_normal_steps(x);
  if (all_lanes(x == x)) return exp_far_steps(x);
  return exp(x);
}

// exp_nonpositive's rare registers, in place (a group passed by value would be copied through memory
// both ways): the group as one where no lane is NaN, else a register at a time.
template <class V>
[[gnu::noinline]] void exp_nonpositive_rare(V& x) {
  if (all_lanes(x == x)) [[likely]] {
    x = exp_far_steps(x);
  } else if constexpr (is_group_v<V>) {
    for (auto& r : x.r) r = exp_nonpositive_register(r);
  } else {
    x = exp(x);
  }
}

}  // namespace detail

// exp(x) with exp's bits for a register or group whose lanes are at most 0 or NaN.
template <class V>
[[gnu::always_inline]] inline V exp_nonpositive(V x) {
  if (lanes_at_least(x, -707.0)) [[likely]]
    return detail::exp_normal_steps(x);
  if (lanes_at_least(-x, 745.2)) return V{};  // every lane at or below -745.2
  detail::exp_nonpositive_rare(x);
  return x;
}

namespace detail {
// e[k + q] = exp_nonpositive(arg(k + q)) for q < H, the H registers as one group (each added to sum in
// q order with Sum).
template <std::size_t H, bool Sum, class V, class Arg>
[[gnu::always_inline]] inline void exp_nonpositive_group(std::size_t k, Arg& arg, V* e, V& sum) {
  RegisterGroup<V, H> x;
  for (std::size_t q = 0; q < H; ++q) x.r[q] = arg(k + q);
  const RegisterGroup<V, H> y = exp_nonpositive(x);
  for (std::size_t q = 0; q < H; ++q) {
    e[k + q] = y.r[q];
    if constexpr (Sum) sum = sum + y.r[q];
  }
}
}  // namespace detail

// e[k] = exp_nonpositive(arg(k)) for k < n (arg may read e[k]), G registers at a time as one group, so
// that their long dependent chains interleave; a rest of G / 2 registers or more as a half group (one
// at a time, each chain's latency would stand alone), except where HalfAlone is false and the half
// group would be all of n; the rest a register at a time. With Sum, returns the plain sum of e[0 .. n)
// from +0 in k order, formed as each group ends; else +0.
template <std::size_t G, bool Sum = false, bool HalfAlone = true, class V, class Arg>
V exp_nonpositive_run(std::size_t n, Arg&& arg, V* e) {
  V sum = splat<V>(0.0);
  std::size_t k = 0;
  if constexpr (G > 1) {
    for (; k + G <= n; k += G) detail::exp_nonpositive_group<G, Sum>(k, arg, e, sum);
    if constexpr (G >= 4) {
      if (k + G / 2 <= n && (HalfAlone || k > 0 || n > G / 2)) {
        detail::exp_nonpositive_group<G / 2, Sum>(k, arg, e, sum);
        k += G / 2;
      }
    }
  }
  for (; k < n; ++k) {
    e[k] = exp_nonpositive(arg(k));
    if constexpr (Sum) sum = sum + e[k];
  }
  return sum;
}

}  // namespace corvane::math
