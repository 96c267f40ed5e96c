#pragma once
// The jet row kernels the jet forward cases and the jet reverse rules share: dense rows, the scaled
// softmax, activations, the statistics kernels and time aggregation on J elements. Parameters of
// type P (f64, or f32 widened at every read) are constant jets; every sum runs in the order the lane
// kernels use, each coefficient with its own accumulator.

#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "kernels/nn/exec/exec.hpp"
#include "kernels/nn/exec/ops_physics.hpp"
#include "kernels/nn/exec/record_frame.hpp"
#include "kernels/nn/exec/records.hpp"
#include "kernels/nn/lanes/jet.hpp"
#include "kernels/nn/lanes/lane_act.hpp"
#include "kernels/nn/lanes/lane_vec.hpp"
#include "math/elementary.hpp"
#include "math/trig.hpp"
#include "math/value.hpp"

namespace corvane::nn {

// The n parameters from offset o of a view, checked as a block, read as stored.
template <class P>
const P* param_run(const ParameterView<P>& params, u64 o, u64 n) {
  check_range(o, n, params.data.size() - params.base);
  return params.data.data() + params.base + o;
}

// The jet of an activation code; codes outside 1..9 are the identity.
template <class J>
J activation_jet(std::uint32_t code, J x) {
  if (!is_activation(code)) return x;
  const Derivatives4 d = activation_with_derivatives(code, x.c0);
  return pointwise(x, d[0], d[1], d[2]);
}

// f' of an activation code along x (the reverse's derivative jet).
template <class V>
JetOf<V> activation_derivative(std::uint32_t code, const JetOf<V>& x) {
  using J = JetOf<V>;
  if (!is_activation(code)) return jet_const<J>(1.0);
  const Derivatives4 d = activation_with_derivatives(code, x.c0);
  return derivative_jet(x, d[1], d[2], d[3]);
}

// f' along z from the stored output jet y = f(z), for the codes whose f' is a function of f (identity,
// relu, leaky relu, tanh, sigmoid; any other code is taken as the identity): the dense reverse's
// derivative jet without recomputing z. tanh: 1 - y y, sigmoid: y (1 - y), in the jet product.
template <class V>
JetOf<V> derivative_from_stored_output(std::uint32_t code, const JetOf<V>& y) {
  using J = JetOf<V>;
  const V zero = spread<V>(0.0), y0 = spread<V>(y.c0);
  switch (code) {
    case act_relu:
    case act_leaky_relu: {
      const double low = code == act_relu ? 0.0 : 0.01;
      return {y.c0 > 0.0 ? 1.0 : low, zero * y.c1, zero * y.c2 + y.c1 * (zero * y.c1)};
    }
    case act_tanh:
      return {1.0 - y.c0 * y.c0, zero - (y0 * y.c1 + y0 * y.c1), zero - ((y0 * y.c2 + y.c1 * y.c1) + y0 * y.c2)};
    case act_sigmoid: {
      const double a = 1.0 - y.c0;
      const V av = spread<V>(a);
      return {y.c0 * a, av * y.c1 + y0 * (zero - y.c1), av * y.c2 + (y.c1 * (zero - y.c1) + y0 * (zero - y.c2))};
    }
    default:
      return jet_const<J>(1.0);
  }
}

// A dense row's output cotangents g[o] = dy[at + o] f'(z), the derivative jet from the stored output
// row at `at` (one direction's jets or every lane's cotangents alike).
template <class Frame, class G>
void cotangents_from_stored_output(const Frame& f, std::uint32_t code, u64 at, u64 out, G& g) {
  check_range(at, out, f.yv.size());
  for (u64 o = 0; o < out; ++o) g[o] = f.dy[at + o] * derivative_from_stored_output(code, f.yv[at + o]);
}

// The units the smooth activations run at once: the vector form takes the scalar steps in every
// lane, so a block gives the bits of its units one by one.
inline constexpr u64 kUnitBlock = 8;

// use(k, (f, f', f'', f''')) at the value of each of the n jets x[k], for an activation code in 1..9.
template <class J, class Use>
void activation_derivatives_row(std::uint32_t code, const J* x, u64 n, Use&& use) {
  u64 k = 0;
  if (code == act_tanh || code == act_sigmoid || code == act_softplus) {
    using V = math::f64v<kUnitBlock>;
    for (; k + kUnitBlock <= n; k += kUnitBlock) {
      V v;
      for (u64 l = 0; l < kUnitBlock; ++l) v[l] = x[k + l].c0;
      const std::array<V, 4> d = smooth_activation_derivatives<V>(code, v);
      for (u64 l = 0; l < kUnitBlock; ++l) use(k + l, Derivatives4{d[0][l], d[1][l], d[2][l], d[3][l]});
    }
  }
  for (; k < n; ++k) use(k, activation_with_derivatives(code, x[k].c0));
}

// In place: the activation jet of each of the n jets of y.
template <class J>
void activation_jet_row(std::uint32_t code, J* y, u64 n) {
  if (!is_activation(code)) return;
  activation_derivatives_row(code, y, n, [&](u64 k, const Derivatives4& d) { y[k] = pointwise(y[k], d[0], d[1], d[2]); });
}

// A jet coefficient as a compiler vector for the hot loops (each step rounded alone, so the bits of
// the lane-by-lane operations), and back.
inline double part_vec(double v) { return v; }
template <std::size_t L>
lane_vec_t<double, L> part_vec(const Lanes<double, L>& v) {
  return load_vec(v);
}
inline void part_store(double& d, double v) { d = v; }
// w in every lane of a coefficient vector, and a vector's first lane.
template <class PV>
PV part_splat(double w) {
  if constexpr (std::is_same_v<PV, double>)
    return w;
  else
    return w - PV{};  // w - 0 is w for every w (signed zeros too): the plain broadcast
}
// Hides that v is a broadcast, so the compiler broadcasts straight from memory and reads the scalar
// as the register's first lane (instead of loading the scalar and broadcasting it with a shuffle).
template <class PV>
void opaque_broadcast(PV& v) {
#if defined(__AVX512F__)
  if constexpr (sizeof(PV) == 64) asm("" : "+v"(v));
#endif
  (void)v;
}
inline double first_lane(double v) { return v; }
template <class PV>
double first_lane(PV v) {
  return v[0];
}
template <std::size_t L>
void part_store(Lanes<double, L>& d, lane_vec_t<double, L> v) {
  store_vec(d, v);
}

// y[r][o] = b[o] + sum_i W[o][i] x[r][i], W row-major out x in at w.
template <class V, class P>
void dense_rows(const ParameterView<P>& params, std::type_identity_t<std::span<const JetOf<V>>> x, u64 rows,
                u64 in, u64 w, OptionalRef b, u64 out, std::span<JetOf<V>> y) {
  using J = JetOf<V>;
  if (rows == 0) return;
  check_range(0, mul_or_fault(rows, in), x.size());
  if (out == 0) return;
  check_range(0, mul_or_fault(rows, out), y.size());
  const P* wt = in > 0 ? param_run(params, w, mul_or_fault(out, in)) : nullptr;
  const P* bias = b.present ? param_run(params, b.offset, out) : nullptr;
  auto start = [&](u64 o) { return jet_const<J>(bias ? static_cast<double>(bias[o]) : 0.0); };
  for (u64 r = 0; r < rows; ++r) {
    const J* xr = x.data() + r * in;
    u64 o = 0;
    // Four units at a time, each summing in input order: four independent chains of additions
    // instead of one, with every unit's bits unchanged. Each weight is broadcast once, straight from
    // memory, and the value's product takes the broadcast's first lane.
    for (; in > 0 && o + 4 <= out; o += 4) {
      J a0 = start(o), a1 = start(o + 1), a2 = start(o + 2), a3 = start(o + 3);
      const P *w0 = wt + o * in, *w1 = w0 + in, *w2 = w1 + in, *w3 = w2 + in;
      double s0 = a0.c0, s1 = a1.c0, s2 = a2.c0, s3 = a3.c0;
      auto c10 = part_vec(a0.c1), c20 = part_vec(a0.c2), c11 = part_vec(a1.c1), c21 = part_vec(a1.c2);
      auto c12 = part_vec(a2.c1), c22 = part_vec(a2.c2), c13 = part_vec(a3.c1), c23 = part_vec(a3.c2);
      using PV = decltype(c10);
      for (u64 i = 0; i < in; ++i) {
        const double x0 = xr[i].c0;
        const PV x1 = part_vec(xr[i].c1), x2 = part_vec(xr[i].c2);
        PV v0 = part_splat<PV>(static_cast<double>(w0[i])), v1 = part_splat<PV>(static_cast<double>(w1[i]));
        PV v2 = part_splat<PV>(static_cast<double>(w2[i])), v3 = part_splat<PV>(static_cast<double>(w3[i]));
        opaque_broadcast(v0);
        opaque_broadcast(v1);
        opaque_broadcast(v2);
        opaque_broadcast(v3);
        s0 = s0 + first_lane(v0) * x0;
        s1 = s1 + first_lane(v1) * x0;
        s2 = s2 + first_lane(v2) * x0;
        s3 = s3 + first_lane(v3) * x0;
        c10 = c10 + v0 * x1;
        c20 = c20 + v0 * x2;
        c11 = c11 + v1 * x1;
        c21 = c21 + v1 * x2;
        c12 = c12 + v2 * x1;
        c22 = c22 + v2 * x2;
        c13 = c13 + v3 * x1;
        c23 = c23 + v3 * x2;
      }
      a0.c0 = s0;
      a1.c0 = s1;
      a2.c0 = s2;
      a3.c0 = s3;
      part_store(a0.c1, c10);
      part_store(a0.c2, c20);
      part_store(a1.c1, c11);
      part_store(a1.c2, c21);
      part_store(a2.c1, c12);
      part_store(a2.c2, c22);
      part_store(a3.c1, c13);
      part_store(a3.c2, c23);
      y[r * out + o] = a0;
      y[r * out + o + 1] = a1;
      y[r * out + o + 2] = a2;
      y[r * out + o + 3] = a3;
    }
    for (; o < out; ++o) {
      J acc = start(o);
      for (u64 i = 0; i < in; ++i) acc += static_cast<double>(wt[o * in + i]) * xr[i];
      y[r * out + o] = acc;
    }
  }
}

// In place: the softmax of c x over n elements, c the value of a constant scale jet; the maximum is
// taken on values.
template <class V>
void softmax_scaled(JetOf<V>* row, u64 n, const JetOf<V>& scale) {
  using J = JetOf<V>;
  if (n == 0) fault("softmax over an empty row");
  const double c = scale.c0;
  double m = c * row[0].c0;
  for (u64 j = 1; j < n; ++j) {
    const double v = c * row[j].c0;
    if (v > m) m = v;
  }
  J sum{};
  for (u64 j = 0; j < n; ++j) {
    const J z = c * row[j];
    row[j] = exp_jet_from(z, math::exp(z.c0 - m));
    sum += row[j];
  }
  const J r = reciprocal_jet(sum);
  for (u64 j = 0; j < n; ++j) row[j] = row[j] * r;
}

// Mean and deviation-squared sums of column j of an R x C block (the variance numerator).
template <class J>
struct JetMoments {
  J mean, sq;
};
template <class J>
JetMoments<J> column_moments_jet(std::span<const J> x, u64 rows, u64 width, u64 j, double q) {
  J sum{};
  for (u64 r = 0; r < rows; ++r) sum += x[r * width + j];
  const J mean = q * sum;
  J acc{};
  for (u64 r = 0; r < rows; ++r) {
    const J d = x[r * width + j] - mean;
    acc += d * d;
  }
  return {mean, acc};
}

// Per column: the mean jet, then sqrt(sample variance) + 1e-6 (on the value), one row of 2C jets.
template <class J>
void channel_statistics_jet(std::span<const J> x, u64 rows, u64 width, std::span<J> out) {
  if (width == 0) return;
  check_range(0, mul_or_fault(rows, width), x.size());
  check_range(0, mul_or_fault(width, 2), out.size());
  const double q = 1.0 / static_cast<double>(rows);
  const double q1 = 1.0 / static_cast<double>(rows - 1);
  for (u64 j = 0; j < width; ++j) {
    const JetMoments<J> mo = column_moments_jet(x, rows, width, j, q);
    out[j] = mo.mean;
    out[width + j] = add_const(sqrt_jet(q1 * mo.sq), 1e-6);
  }
}

// Per group of W / G columns over all rows: out[2g] = mean, out[2g + 1] = 1/sqrt(var + 1e-5).
template <class V>
void group_norm_statistics(std::span<const JetOf<V>> x, u64 rows, u64 width, u64 groups,
                           std::type_identity_t<std::span<JetOf<V>>> out) {
  using J = JetOf<V>;
  if (groups == 0) fault("group norm with zero groups (division by zero)");
  const u64 c = width / groups;
  check_range(0, mul_or_fault(groups, 2), out.size());
  check_range(0, mul_or_fault(rows, width), x.size());
  const double q = 1.0 / static_cast<double>(mul_or_fault(rows, c));
  for (u64 g = 0; g < groups; ++g) {
    J sum{};
    for (u64 r = 0; r < rows; ++r)
      for (u64 j = g * c; j < g * c + c; ++j) sum += x[r * width + j];
    const J mean = q * sum;
    J acc{};
    for (u64 r = 0; r < rows; ++r)
      for (u64 j = g * c; j < g * c + c; ++j) {
        const J d = x[r * width + j] - mean;
        acc += d * d;
      }
    out[2 * g] = mean;
    out[2 * g + 1] = reciprocal_jet(sqrt_jet(add_const(q * acc, 1e-5)));
  }
}

// The time modulation of input channel c at step t: cos(f_c tau_t), or 1 without frequencies.
template <class P>
double time_modulation(const P* fr, u64 c, u64 t, u64 steps) {
  return fr ? math::cos(static_cast<double>(fr[c]) * time_coordinate(t, steps)) : 1.0;
}

}  // namespace corvane::nn
