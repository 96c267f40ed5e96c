#pragma once
// Trigonometric feature maps: Fourier features (sines, cosines, optionally the input behind them)
// and random Fourier features with a learned length scale. sin and cos are the C library's, the
// length scale's exp the module's own, in f64; the f32 kinds sum in f32 and round each result once.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernels/nn/exec/record_frame.hpp"
#include "math/elementary.hpp"
#include "math/trig.hpp"

namespace corvane::nn {

inline constexpr double kTwoPi = 6.283185307179586;

template <class S, std::size_t L>
void op_fourier_case(const RecordFrame<Lanes<S, L>>& f) {
  using E = Lanes<S, L>;
  const u64 in = f.field(2), k = f.field(3), b_ref = f.field(4);
  (void)f.raw(5);
  if (f.rx == 0) return;
  const bool copy = f.field(5) != 0 && in != 0;
  const double* bw = in > 0 && k > 0 ? f.param_block(b_ref, mul_or_fault(k, in)) : nullptr;
  const u64 k2 = mul_or_fault(k, 2);
  for (u64 r = 0; r < f.rx; ++r) {
    check_range(mul_or_fault(r, in), in, f.x.size());
    const u64 at = mul_or_fault(r, f.ey);
    check_range(at, add_or_fault(k2, copy ? in : 0), f.y.size());
    const E* xr = f.x.data() + r * in;
    for (u64 q = 0; q < k; ++q) {
      E t = E::splat(S(0));
      for (u64 j = 0; j < in; ++j) {
        const S w = static_cast<S>(bw[q * in + j] * kTwoPi);
        for (std::size_t l = 0; l < L; ++l) t.v[l] = t.v[l] + w * xr[j].v[l];
      }
      E s, c;
      for (std::size_t l = 0; l < L; ++l) {
        const double v = static_cast<double>(t.v[l]);
        s.v[l] = static_cast<S>(math::sin(v));
        c.v[l] = static_cast<S>(math::cos(v));
      }
      f.y[at + q] = s;
      f.y[at + k + q] = c;
    }
    if (copy) std::copy_n(xr, in, f.y.data() + at + k2);
  }
}

template <class S, std::size_t L>
void op_rff_case(const RecordFrame<Lanes<S, L>>& f) {
  using E = Lanes<S, L>;
  const u64 in = f.field(2), m = f.field(3), o_ref = f.field(4), ph_ref = f.field(5),
            th_ref = f.field(6);
  const double s = math::exp(-f.param64(th_ref));
  const S c = static_cast<S>(std::sqrt(2.0 / static_cast<double>(m)));
  if (f.rx == 0) return;
  const double* om = in > 0 && m > 0 ? f.param_block(o_ref, mul_or_fault(m, in)) : nullptr;
  const double* ph = m > 0 ? f.param_block(ph_ref, m) : nullptr;
  for (u64 r = 0; r < f.rx; ++r) {
    check_range(mul_or_fault(r, in), in, f.x.size());
    check_range(mul_or_fault(r, m), m, f.y.size());
    const E* xr = f.x.data() + r * in;
    for (u64 q = 0; q < m; ++q) {
      E t = E::splat(S(0));
      for (u64 j = 0; j < in; ++j) {
        const S w = static_cast<S>(s * om[q * in + j]);
        for (std::size_t l = 0; l < L; ++l) t.v[l] = t.v[l] + w * xr[j].v[l];
      }
      const S phase = static_cast<S>(ph[q]);
      E y;
      for (std::size_t l = 0; l < L; ++l) {
        const S v = t.v[l] + phase;
        y.v[l] = c * static_cast<S>(math::cos(static_cast<double>(v)));
      }
      f.y[r * m + q] = y;
    }
  }
}

}  // namespace corvane::nn
