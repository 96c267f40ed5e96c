#pragma once
// Row normalisations: layer norm (with its row kernel, shared with the reverse pass), bounds,
// softmax (with the scaled softmax kernel the attention operations share), standardisation,
// quantile rows and group norm (with its statistics kernel). The cases are written once for lane
// groups and jets: the row kernels have a lane and a jet form under one name, every other step goes
// through the element operations (element.hpp), so each kind keeps its own roundings.
//
// A row of width 0 is empty: softmax and quantile rows of width 0 write nothing, as every other
// operation does with an empty output, instead of failing on a program the planner accepted.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/checked.hpp"
#include "kernels/nn/exec/jet_kernels.hpp"
#include "kernels/nn/exec/record_frame.hpp"
#include "kernels/nn/lanes/element.hpp"
#include "kernels/nn/lanes/element_act.hpp"
#include "kernels/nn/lanes/lane_act.hpp"
#include "kernels/nn/lanes/lane_vec.hpp"
#include "math/elementary.hpp"

namespace corvane::nn {

// ---- kernels -------------------------------------------------------------------------------------

// 1/sqrt(v + 1e-5) with the precision rules of the lane scalar: f64 throughout, or an f32 sum with
// the square root correctly rounded through f64 and an f32 reciprocal.
template <class S>
inline S inverse_deviation(S var) {
  if constexpr (std::is_same_v<S, double>) {
    return 1.0 / std::sqrt(var + 1e-5);
  } else {
    const float t = var + 1e-5f;
    const float s = static_cast<float>(std::sqrt(static_cast<double>(t)));
    return 1.0f / s;
  }
}

// Normalises one row of n elements into out[0..n); returns the inverse deviation per lane.
template <class S, std::size_t L>
Lanes<S, L> layer_norm_row(const Lanes<S, L>* row, u64 n, std::span<Lanes<S, L>> out) {
  using E = Lanes<S, L>;
  const E inv_n = E::splat(static_cast<S>(1.0 / static_cast<double>(n)));
  E sum = E::splat(S(0));
  for (u64 j = 0; j < n; ++j) sum = sum + row[j];
  const E mean = sum * inv_n;
  E acc = E::splat(S(0));
  for (u64 j = 0; j < n; ++j) {
    const E d = row[j] - mean;
    acc = acc + d * d;
  }
  const E var = acc * inv_n;
  E r;
  for (std::size_t l = 0; l < L; ++l) r.v[l] = inverse_deviation<S>(var.v[l]);
  for (u64 j = 0; j < n; ++j) {
    at(out, j) = (row[j] - mean) * r;
  }
  return r;
}

// The jet form: mean, biased variance and inverse deviation carried as second-order Taylor jets;
// its value coefficient takes the steps of the f64 lane kernels. Returns the inverse deviation jet.
template <class V>
JetOf<V> layer_norm_row(const JetOf<V>* row, u64 n, std::type_identity_t<std::span<JetOf<V>>> out) {
  const double inv_n = 1.0 / static_cast<double>(n);
  const V inv_nv = spread<V>(inv_n);
  double s0 = 0.0;
  V s1{}, s2{};
  for (u64 j = 0; j < n; ++j) {
    s0 = s0 + row[j].c0;
    s1 = s1 + row[j].c1;
    s2 = s2 + row[j].c2;
  }
  const double m0 = s0 * inv_n;
  const V m1 = s1 * inv_nv, m2 = s2 * inv_nv;
  double a0 = 0.0;
  V a1{}, a2{};
  for (u64 j = 0; j < n; ++j) {
    const double d0 = row[j].c0 - m0;
    const V d0v = spread<V>(d0), d1 = row[j].c1 - m1, d2 = row[j].c2 - m2;
    a0 = a0 + d0 * d0;
    a1 = a1 + (d0v * d1 + d0v * d1);
    a2 = a2 + ((d0v * d2 + d1 * d1) + d0v * d2);
  }
  const double q0 = a0 * inv_n;
  const V q1 = a1 * inv_nv, q2 = a2 * inv_nv;
  const double sq0 = std::sqrt(q0 + 1e-5);
  const V sq1 = q1 * spread<V>(0.5 / sq0);
  const V sq2 = ((spread<V>((-0.25 / ((sq0 * sq0) * sq0)) * 0.5) * q1) * q1) + q2 * spread<V>(0.5 / sq0);
  const double r0 = 1.0 / sq0;
  const V r0v = spread<V>(r0);
  const V r1 = spread<V>((-r0) * r0) * sq1;
  const V r2 = (spread<V>((((r0 + r0) * r0) * r0) * 0.5) * sq1) * sq1 + spread<V>((-r0) * r0) * sq2;
  for (u64 j = 0; j < n; ++j) {
    const double d0 = row[j].c0 - m0;
    const V d0v = spread<V>(d0), d1 = row[j].c1 - m1, d2 = row[j].c2 - m2;
    at(out, j) = JetOf<V>{d0 * r0, d0v * r1 + d1 * r0v, d2 * r0v + (d1 * r1 + d0v * r2)};
  }
  return {r0, r1, r2};
}

// In place, per lane: softmax of the row scaled by `scale`, with the module's exp in f64 (the jet
// softmax takes the same steps on its value coefficient). Up to eight lanes run as one compiler vector,
// each with the steps of one lane alone (exp is written once for a number and for vectors).
template <class S, std::size_t L>
void softmax_scaled(Lanes<S, L>* row, u64 n, const Lanes<S, L>& scale) {
  if (n == 0) fault("softmax over an empty row");
  constexpr std::size_t P = L < 8 ? L : 8;
  static_assert(L % P == 0);
  using V = lane_vec_t<S, P>;
  using D = math::f64v<P>;
  auto load = [](const Lanes<S, L>& e, std::size_t p) {
    V v;
    std::memcpy(&v, e.v + p, sizeof v);
    return v;
  };
  for (std::size_t p = 0; p < L; p += P) {
    const V sc = load(scale, p);
    V m = sc * load(row[0], p);
    for (u64 j = 1; j < n; ++j) {
      const V v = sc * load(row[j], p);
      m = v > m ? v : m;
    }
    V sum = V{};
    for (u64 j = 0; j < n; ++j) {
      const V d = sc * load(row[j], p) - m;
      const V e = __builtin_convertvector(math::exp(__builtin_convertvector(d, D)), V);
      std::memcpy(row[j].v + p, &e, sizeof e);
      sum = sum + e;
    }
    const V q = V{} + S(1) / sum;
    for (u64 j = 0; j < n; ++j) {
      const V e = load(row[j], p) * q;
      std::memcpy(row[j].v + p, &e, sizeof e);
    }
  }
}

// Per group g of E / G columns over all rows: out[2g] = mean, out[2g + 1] = inverse deviation.
template <class S, std::size_t L>
void group_norm_statistics(std::span<const Lanes<S, L>> x, u64 rows, u64 width, u64 groups,
                           std::span<Lanes<S, L>> out) {
  using E = Lanes<S, L>;
  if (groups == 0) fault("group norm with zero groups (division by zero)");
  const u64 c = width / groups;
  check_range(0, mul_or_fault(groups, 2), out.size());
  check_range(0, mul_or_fault(rows, width), x.size());
  const E inv_n = E::splat(static_cast<S>(1.0 / static_cast<double>(mul_or_fault(rows, c))));
  for (u64 g = 0; g < groups; ++g) {
    E sum = E::splat(S(0));
    for (u64 r = 0; r < rows; ++r)
      for (u64 j = g * c; j < g * c + c; ++j) sum = sum + x[r * width + j];
    const E mean = sum * inv_n;
    E acc = E::splat(S(0));
    for (u64 r = 0; r < rows; ++r)
      for (u64 j = g * c; j < g * c + c; ++j) {
        const E d = x[r * width + j] - mean;
        acc = acc + d * d;
      }
    const E var = acc * inv_n;
    E inv;
    for (std::size_t l = 0; l < L; ++l) inv.v[l] = inverse_deviation<S>(var.v[l]);
    out[2 * g] = mean;
    out[2 * g + 1] = inv;
  }
}

// ---- cases ---------------------------------------------------------------------------------------

template <class E, class P>
void op_layer_norm_case(const RecordFrame<E, P>& f) {
  const u64 w = f.field(2);
  const OptionalRef a = f.opt(3), b = f.opt(4);
  if (f.rx == 0) return;
  const auto xhat = f.take_scratch(w);
  const P* gamma = a.present && w > 0 ? f.param_block(a.offset, w) : nullptr;
  const P* beta = b.present && w > 0 ? f.param_block(b.offset, w) : nullptr;
  for (u64 r = 0; r < f.rx; ++r) {
    check_range(mul_or_fault(r, w), w, f.x.size());
    check_range(r * w, w, f.y.size());
    layer_norm_row(f.x.data() + r * w, w, xhat);
    for (u64 c = 0; c < w; ++c) {
      const E g = gamma ? scaled(xhat[c], static_cast<double>(gamma[c])) : xhat[c];
      f.y[r * w + c] = shifted(g, beta ? static_cast<double>(beta[c]) : 0.0);
    }
  }
}

template <class E, class P>
void op_bounds_case(const RecordFrame<E, P>& f) {
  const double lo = f.raw(2), d = f.raw(3) - lo;
  const u64 n = mul_or_fault(f.rx, f.ex);
  if (n == 0) return;
  check_range(0, n, f.y.size());
  for (u64 e = 0; e < n; ++e) f.y[e] = shifted(scaled(sigmoid_of(f.x[e]), d), lo);
}

template <class E, class P>
void op_softmax_case(const RecordFrame<E, P>& f) {
  const E scale = constant<E>(1.0 / f.raw(2));
  if (f.rx == 0 || f.ex == 0) return;
  for (u64 r = 0; r < f.rx; ++r) {
    const u64 at = mul_or_fault(r, f.ex);
    check_range(at, f.ex, f.x.size());
    check_range(at, f.ex, f.y.size());
    std::copy_n(f.x.data() + at, f.ex, f.y.data() + at);
    softmax_scaled(f.y.data() + at, f.ex, scale);
  }
}

template <class E, class P>
void op_standardize_case(const RecordFrame<E, P>& f) {
  const u64 w = f.field(2), h = f.field(3), k = f.field(4), dir = f.field(5);
  if (f.rx == 0 || w == 0) return;
  const P* sh = f.param_block(h, w);
  const P* sc = f.param_block(k, w);
  const u64 n = mul_or_fault(f.rx, w);
  check_range(0, n, f.x.size());
  check_range(0, n, f.y.size());
  for (u64 r = 0; r < f.rx; ++r)
    for (u64 c = 0; c < w; ++c) {
      const E x = f.x[r * w + c];
      const double shift = static_cast<double>(sh[c]), scale = static_cast<double>(sc[c]);
      f.y[r * w + c] = dir != 0 ? shifted(scaled(x, scale), shift) : scaled(shifted(x, -shift), 1.0 / scale);
    }
}

template <class E, class P>
void op_quantile_case(const RecordFrame<E, P>& f) {
  if (f.ex == 0) return;
  const u64 n = mul_or_fault(f.rx, f.ex);
  check_range(0, n, f.x.size());
  check_range(0, n, f.y.size());
  for (u64 r = 0; r < f.rx; ++r) {
    const u64 at = r * f.ex;
    E p = f.x[at];
    f.y[at] = p;
    for (u64 j = 1; j < f.ex; ++j) {
      p = p + softplus_of(f.x[at + j]);
      f.y[at + j] = p;
    }
  }
}

template <class E, class P>
void op_group_norm_case(const RecordFrame<E, P>& f) {
  const u64 groups = f.field(2);
  const OptionalRef a = f.opt(3), b = f.opt(4);
  const auto stats = f.take_scratch(mul_or_fault(groups, 2));
  group_norm_statistics(f.x, f.rx, f.ex, groups, stats);
  const u64 c = f.ex / groups;
  if (f.rx == 0 || f.ex == 0) return;
  if (c == 0) fault("group norm with more groups than columns (division by zero)");
  const P* gamma = a.present ? f.param_block(a.offset, f.ex) : nullptr;
  const P* beta = b.present ? f.param_block(b.offset, f.ex) : nullptr;
  check_range(0, mul_or_fault(f.rx, f.ex), f.y.size());
  for (u64 r = 0; r < f.rx; ++r)
    for (u64 j = 0; j < f.ex; ++j) {
      const u64 q = j / c;
      if (2 * q + 1 >= stats.size()) fault("group statistics index out of range");
      const E z = (f.x[r * f.ex + j] - stats[2 * q]) * stats[2 * q + 1];
      const double g = gamma ? static_cast<double>(gamma[j]) : 1.0;
      f.y[r * f.ex + j] = shifted(scaled(z, g), beta ? static_cast<double>(beta[j]) : 0.0);
    }
}

}  // namespace corvane::nn
