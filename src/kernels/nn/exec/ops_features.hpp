#pragma once
// Trigonometric feature maps: Fourier features (sines, cosines, optionally the input behind them)
// and random Fourier features with a learned length scale. sin and cos are the C library's, the
// length scale's exp the module's own, in f64; the f32 kinds sum in f32 and round each result once.
// One body serves lane groups and jets.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernels/nn/exec/record_frame.hpp"
#include "kernels/nn/lanes/element.hpp"
#include "math/elementary.hpp"
#include "math/trig.hpp"

namespace corvane::nn {

inline constexpr double kTwoPi = 6.283185307179586;

// sin and cos of an element: per lane through f64, rounded once; on a jet by the pointwise rule
// (derivatives (cos, -sin) and (-sin, -cos)).
template <class J>
J sin_jet(J t) {
  const double s = math::sin(t.c0), c = math::cos(t.c0);
  return pointwise(t, s, c, -s);
}
template <class J>
J cos_jet(J t) {
  const double s = math::sin(t.c0), c = math::cos(t.c0);
  return pointwise(t, c, -s, -c);
}
template <class E>
E sin_of(const E& t) {
  if constexpr (is_jet_v<E>)
    return sin_jet(t);
  else
    return map_lanes(t, [](auto v) { return static_cast<decltype(v)>(math::sin(static_cast<double>(v))); });
}
template <class E>
E cos_of(const E& t) {
  if constexpr (is_jet_v<E>)
    return cos_jet(t);
  else
    return map_lanes(t, [](auto v) { return static_cast<decltype(v)>(math::cos(static_cast<double>(v))); });
}

// Each feature sums its weighted inputs in input order, every weight formed in f64 and rounded once
// to the lane scalar (no fused steps).
template <class E, class P>
void op_fourier_case(const RecordFrame<E, P>& f) {
  const u64 in = f.field(2), k = f.field(3), b_ref = f.field(4);
  (void)f.raw(5);
  if (f.rx == 0) return;
  const bool copy = f.field(5) != 0 && in != 0;
  const P* bw = in > 0 && k > 0 ? f.param_block(b_ref, mul_or_fault(k, in)) : nullptr;
  const u64 k2 = mul_or_fault(k, 2);
  for (u64 r = 0; r < f.rx; ++r) {
    check_range(mul_or_fault(r, in), in, f.x.size());
    const u64 at = mul_or_fault(r, f.ey);
    check_range(at, add_or_fault(k2, copy ? in : 0), f.y.size());
    const E* xr = f.x.data() + r * in;
    for (u64 q = 0; q < k; ++q) {
      E t = constant<E>(0.0);
      for (u64 j = 0; j < in; ++j) t = t + scaled(xr[j], static_cast<double>(bw[q * in + j]) * kTwoPi);
      f.y[at + q] = sin_of(t);
      f.y[at + k + q] = cos_of(t);
    }
    if (copy) std::copy_n(xr, in, f.y.data() + at + k2);
  }
}

template <class E, class P>
void op_rff_case(const RecordFrame<E, P>& f) {
  const u64 in = f.field(2), m = f.field(3), o_ref = f.field(4), ph_ref = f.field(5), th_ref = f.field(6);
  const double s = math::exp(-f.param64(th_ref));
  const double c = std::sqrt(2.0 / static_cast<double>(m));
  if (f.rx == 0) return;
  const P* om = in > 0 && m > 0 ? f.param_block(o_ref, mul_or_fault(m, in)) : nullptr;
  const P* ph = m > 0 ? f.param_block(ph_ref, m) : nullptr;
  for (u64 r = 0; r < f.rx; ++r) {
    check_range(mul_or_fault(r, in), in, f.x.size());
    check_range(mul_or_fault(r, m), m, f.y.size());
    const E* xr = f.x.data() + r * in;
    for (u64 q = 0; q < m; ++q) {
      E t = constant<E>(0.0);
      for (u64 j = 0; j < in; ++j) t = t + scaled(xr[j], s * static_cast<double>(om[q * in + j]));
      f.y[r * m + q] = scaled(cos_of(shifted(t, static_cast<double>(ph[q]))), c);
    }
  }
}

}  // namespace corvane::nn
