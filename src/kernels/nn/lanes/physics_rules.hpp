#pragma once
// The decisions every executor of the physics block shares (forward, taped, reverse, jets), in one
// place so that the passes cannot drift apart:
//
// - `phys_max` copies a1 unless a1 < a2, `phys_min` copies a1 unless a2 < a1; the reverse routes the
//   cotangent to the register that was copied, also for NaN operands and equal infinities (a test on
//   the difference r1 - r2 would send it to the other register there).
// - `phys_select` is a true select: the blend r5 (1 - s) + r3 s would give NaN when the register not
//   taken holds an infinity and would turn a chosen -0 into +0.
// - A contribution to a register cotangent whose incoming cotangent is exactly zero adds nothing: the
//   derivative of log, sqrt or a division at a zero register is infinite, and 0 * inf must not turn a
//   register nobody reads into NaN in the input and parameter cotangents.

#include <cstdint>

namespace corvane::nn {

// True when phys_max (a1, a2) copies a1.
template <class S>
constexpr bool phys_max_takes_first(S r1, S r2) {
  return !(r1 < r2);
}
// True when phys_min (a1, a2) copies a1.
template <class S>
constexpr bool phys_min_takes_first(S r1, S r2) {
  return !(r2 < r1);
}
// True when phys_select takes a3 (else a5): d = r1 - r2, the strict test d > 0 when the flag a4 is
// zero (either sign), d >= 0 otherwise (a NaN flag counts as non-zero). A NaN difference takes a5.
template <class S>
constexpr bool phys_select_takes_third(S r1, S r2, double a4) {
  const S d = r1 - r2;
  return a4 == 0.0 ? d > S(0) : d >= S(0);
}

// acc + g d, or acc unchanged when g is exactly zero (either sign).
template <class S>
constexpr S phys_add_contribution(S acc, S g, S d) {
  return g == S(0) ? acc : acc + g * d;
}

}  // namespace corvane::nn
