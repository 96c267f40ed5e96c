#pragma once
// The elements the network executors compute on. A lane element holds one value per sample, the
// lanes side by side (lane 0 first); every operation acts lane by lane, so lanes never mix. `Jet2` is
// a truncated second-order Taylor polynomial of one sample along one direction. Both are plain
// aggregates: the work buffers are vectors of them and are reused without clearing.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace corvane::nn {

template <class S, std::size_t N>
struct alignas(sizeof(S) * N <= 64 ? sizeof(S) * N : 64) Lanes {
  using scalar = S;
  static constexpr std::size_t lanes = N;
  S v[N];

  static constexpr Lanes splat(S x) {
    Lanes r{};
    for (std::size_t j = 0; j < N; ++j) r.v[j] = x;
    return r;
  }
  constexpr S& operator[](std::size_t j) { return v[j]; }
  constexpr const S& operator[](std::size_t j) const { return v[j]; }
};

#define CORVANE_LANE_OP(op)                                                       \
  template <class S, std::size_t N>                                               \
  constexpr Lanes<S, N> operator op(const Lanes<S, N>& a, const Lanes<S, N>& b) { \
    Lanes<S, N> r;                                                                \
    for (std::size_t j = 0; j < N; ++j) r.v[j] = a.v[j] op b.v[j];                \
    return r;                                                                     \
  }                                                                               \
  template <class S, std::size_t N>                                               \
  constexpr Lanes<S, N>& operator op##=(Lanes<S, N>& a, const Lanes<S, N>& b) {   \
    for (std::size_t j = 0; j < N; ++j) a.v[j] = a.v[j] op b.v[j];                \
    return a;                                                                     \
  }
CORVANE_LANE_OP(+)
CORVANE_LANE_OP(-)
CORVANE_LANE_OP(*)
CORVANE_LANE_OP(/)
#undef CORVANE_LANE_OP

template <class S, std::size_t N>
constexpr Lanes<S, N> operator-(const Lanes<S, N>& a) {
  Lanes<S, N> r;
  for (std::size_t j = 0; j < N; ++j) r.v[j] = -a.v[j];
  return r;
}

// f applied to every lane: how a scalar routine of the module becomes a lane routine, with the same
// steps in every lane and so the same bits whatever the lane count.
template <class S, std::size_t N, class F>
constexpr Lanes<S, N> map_lanes(const Lanes<S, N>& a, F&& f) {
  Lanes<S, N> r;
  for (std::size_t j = 0; j < N; ++j) r.v[j] = f(a.v[j]);
  return r;
}

using f64x4 = Lanes<double, 4>;
using f64x8 = Lanes<double, 8>;
using f32x16 = Lanes<float, 16>;
using f32x4 = Lanes<float, 4>;
using f64x16 = Lanes<double, 16>;  // the forward's kinds on 512-bit targets
using f32x32 = Lanes<float, 32>;

static_assert(sizeof(f64x4) == 32 && sizeof(f64x8) == 64);
static_assert(sizeof(f32x16) == 64 && sizeof(f32x4) == 16);

// x(t) = c0 + c1 t + c2 t^2, truncated after t^2. In a cotangent buffer the same three slots hold
// the cotangents of c2, c1, c0 in that order. `Jet2` is one sample along one direction; `JetLanes`
// carries one sample along L directions at once: the value c0 depends on the sample only (every jet
// step forms c0 from values alone), so it is held once, and c1, c2 hold one lane per direction. Each
// lane takes the same steps as a `Jet2` of its direction, so both give the same bits.
template <class V>
struct JetOf {
  using scalar = double;
  using part = V;  // the type of c1 and c2
  static constexpr std::size_t lanes = 1;
  double c0 = 0.0;
  V c1{}, c2{};
};
using Jet2 = JetOf<double>;
template <std::size_t L>
using JetLanes = JetOf<Lanes<double, L>>;
static_assert(sizeof(Jet2) == 24 && std::is_trivially_copyable_v<Jet2>);

template <class E>
struct is_jet : std::false_type {};
template <class V>
struct is_jet<JetOf<V>> : std::true_type {};
template <class E>
inline constexpr bool is_jet_v = is_jet<E>::value;

// A value as a jet part: itself, or in every lane.
template <class V>
constexpr V spread(double x) {
  if constexpr (std::is_same_v<V, double>)
    return x;
  else
    return V::splat(x);
}

template <class V>
constexpr JetOf<V> operator+(const JetOf<V>& a, const JetOf<V>& b) {
  return {a.c0 + b.c0, a.c1 + b.c1, a.c2 + b.c2};
}
template <class V>
constexpr JetOf<V> operator-(const JetOf<V>& a, const JetOf<V>& b) {
  return {a.c0 - b.c0, a.c1 - b.c1, a.c2 - b.c2};
}
template <class V>
constexpr JetOf<V> operator-(const JetOf<V>& a) {
  return {-a.c0, -a.c1, -a.c2};
}
template <class V>
constexpr JetOf<V>& operator+=(JetOf<V>& a, const JetOf<V>& b) {
  return a = a + b;
}
// The truncated product: (a0 b0, a0 b1 + a1 b0, a0 b2 + a1 b1 + a2 b0).
template <class V>
constexpr JetOf<V> operator*(const JetOf<V>& a, const JetOf<V>& b) {
  const V a0 = spread<V>(a.c0), b0 = spread<V>(b.c0);
  return {a.c0 * b.c0, a0 * b.c1 + a.c1 * b0, (a0 * b.c2 + a.c1 * b.c1) + a.c2 * b0};
}
// A constant scales all three coefficients.
template <class V>
constexpr JetOf<V> operator*(double k, const JetOf<V>& a) {
  const V kv = spread<V>(k);
  return {k * a.c0, kv * a.c1, kv * a.c2};
}

}  // namespace corvane::nn
