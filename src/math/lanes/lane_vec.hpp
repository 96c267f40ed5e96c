#pragma once
// A lane element as a compiler vector, for the hot loops: element-wise operations on the whole
// element, each rounded on its own (the build forbids contraction), so the bits equal a lane-by-lane
// loop. The f32 fused step is spelled out per lane with the fused builtin, which the compiler maps
// to the packed instruction (explicitly where the target has it).

#include <cstddef>
#include <cstring>

#include "math/lanes/lanes.hpp"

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

template <class S, std::size_t L>
inline lane_vec_t<S, L> splat_vec(S x) {
  lane_vec_t<S, L> v;
  for (std::size_t j = 0; j < L; ++j) v[j] = x;
  return v;
}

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
#endif
  for (std::size_t j = 0; j < L; ++j) acc[j] = __builtin_fmaf(x[j], w, acc[j]);
  return acc;
}

}  // namespace corvane::nn
