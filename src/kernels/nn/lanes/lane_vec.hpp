#pragma once
// A lane element as a compiler vector, for the hot loops: element-wise operations on the whole
// element, each rounded on its own (the build forbids contraction), so the bits equal a lane-by-lane
// loop. The f32 fused step is spelled out per lane with the fused builtin, which the compiler maps
// to the packed instruction (explicitly where the target has it).

#include <cstddef>
#include <cstring>
#include <utility>

#include "kernels/nn/lanes/lanes.hpp"
#include "math/value.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvane::nn {

template <class S, std::size_t L>
struct LaneVec {
  typedef S type __attribute__((vector_size(sizeof(S) * L)));
};
template <class S, std::size_t L>
using lane_vec_t = typename LaneVec<S, L>::type;

// The bytes of one vector register of the target, and the lanes of an element that one register
// holds: an element wider than a register is computed as L / kPartLanes registers side by side.
inline constexpr std::size_t kRegisterBytes = math::kRegisterLanes * sizeof(double);
template <class S, std::size_t L>
inline constexpr std::size_t kPartLanes = sizeof(S) * L <= kRegisterBytes ? L : kRegisterBytes / sizeof(S);

template <class S, std::size_t L>
inline lane_vec_t<S, L> load_vec(const Lanes<S, L>& e) {
  lane_vec_t<S, L> v;
  std::memcpy(&v, &e, sizeof v);
  return v;
}

template <class S, std::size_t L>
inline void store_vec(Lanes<S, L>& e, lane_vec_t<S, L> v) {
  std::memcpy(&e, &v, sizeof v);
}

// Lanes p PL .. p PL + PL - 1 of an element as one vector, and back.
template <std::size_t PL, class S, std::size_t L>
inline lane_vec_t<S, PL> load_part(const Lanes<S, L>& e, std::size_t p) {
  lane_vec_t<S, PL> v;
  std::memcpy(&v, e.v + p * PL, sizeof v);
  return v;
}

template <std::size_t PL, class S, std::size_t L>
inline void store_part(Lanes<S, L>& e, std::size_t p, lane_vec_t<S, PL> v) {
  std::memcpy(e.v + p * PL, &v, sizeof v);
}

// Built as one initializer, which the compiler turns into a single broadcast (a loop of element
// stores became a chain of masked inserts, one per lane).
template <class S, std::size_t L>
inline lane_vec_t<S, L> splat_vec(S x) {
  return [x]<std::size_t... J>(std::index_sequence<J...>) {
    return lane_vec_t<S, L>{(static_cast<void>(J), x)...};
  }(std::make_index_sequence<L>{});
}

// The f32 lanes of the widest register with a packed fused step.
#if defined(__AVX512F__)
inline constexpr std::size_t kFusedLanes = 16;
#elif defined(__FMA__)
inline constexpr std::size_t kFusedLanes = 8;
#endif

// acc + x w, rounded once per lane (f32 kinds of op_dense and the time aggregation).
template <std::size_t L>
inline lane_vec_t<float, L> fused_step(lane_vec_t<float, L> acc, lane_vec_t<float, L> x, float w) {
#if defined(__AVX512F__)
  if constexpr (L == 16)
    return (lane_vec_t<float, L>)_mm512_fmadd_ps((__m512)x, _mm512_set1_ps(w), (__m512)acc);
#endif
#if defined(__FMA__)
  if constexpr (L == 8)
    return (lane_vec_t<float, L>)_mm256_fmadd_ps((__m256)x, _mm256_set1_ps(w), (__m256)acc);
  if constexpr (L == 4)
    return (lane_vec_t<float, L>)_mm_fmadd_ps((__m128)x, _mm_set1_ps(w), (__m128)acc);
  if constexpr (L > kFusedLanes && L % kFusedLanes == 0) {
    // An element of several registers: each register in turn (lane by lane, the compiler leaves the
    // fused steps scalar).
    constexpr std::size_t P = kFusedLanes;
    for (std::size_t p = 0; p < L; p += P) {
      lane_vec_t<float, P> a, b;
      std::memcpy(&a, reinterpret_cast<const float*>(&acc) + p, sizeof a);
      std::memcpy(&b, reinterpret_cast<const float*>(&x) + p, sizeof b);
      a = fused_step<P>(a, b, w);
      std::memcpy(reinterpret_cast<float*>(&acc) + p, &a, sizeof a);
    }
    return acc;
  }
#endif
  for (std::size_t j = 0; j < L; ++j) acc[j] = __builtin_fmaf(x[j], w, acc[j]);
  return acc;
}

}  // namespace corvane::nn
