#pragma once
// Lane vectors over rows of f64 numbers: contiguous runs, and blocks sorted by branch into index lists so
// that each branch runs a lane vector at a time and no lane computes another branch. A short run or list
// tail fills the spare lanes with zeros (contiguous) or with the list's first argument (lists), so every
// lane holds an argument its branch accepts; spare lanes are never stored.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "math/value.hpp"

namespace corvane::math {

template <class V>
inline constexpr std::size_t lanes_of = sizeof(V) / sizeof(double);

// A register's worth of f32 numbers widened to f64 lanes, and back (round to nearest, as each lane's
// cast), by one conversion instruction of the register's width: GCC 12 lowers __builtin_convertvector
// from f32 to f64 two lanes at a time with inserts (per lane at the baseline), so it is spelled out.
// Widening is exact, and both keep a NaN's payload as the scalar casts do.
#if defined(__AVX512F__)
// The 512-bit forms with every lane selected: the same instruction, without the unmasked intrinsics'
// undefined source register, which GCC 12 reports as maybe uninitialized.
inline constexpr __mmask8 kAllLanes = 0xff;
#endif

template <class V>
inline V widen_f32(const float* p) {
  V v;
#if defined(__AVX512F__)
  if constexpr (sizeof(V) == 64) {
    const __m512d r = _mm512_maskz_cvtps_pd(kAllLanes, _mm256_loadu_ps(p));
    std::memcpy(&v, &r, sizeof v);
    return v;
  }
#endif
#if defined(__AVX__)
  if constexpr (sizeof(V) == 32) {
    const __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(p));
    std::memcpy(&v, &r, sizeof v);
    return v;
  }
#endif
#if defined(__SSE2__)
  if constexpr (sizeof(V) == 16) {
    double pair;  // the two floats' bytes (p is only float-aligned)
    std::memcpy(&pair, p, sizeof pair);
    const __m128d r = _mm_cvtps_pd(_mm_castpd_ps(_mm_set_sd(pair)));
    std::memcpy(&v, &r, sizeof v);
    return v;
  }
#endif
  for (std::size_t j = 0; j < lanes_of<V>; ++j) v[j] = static_cast<double>(p[j]);
  return v;
}

template <class V>
inline void narrow_f32(float* p, V v) {
#if defined(__AVX512F__)
  if constexpr (sizeof(V) == 64) {
    __m512d r;
    std::memcpy(&r, &v, sizeof r);
    _mm256_storeu_ps(p, _mm512_maskz_cvtpd_ps(kAllLanes, r));
    return;
  }
#endif
#if defined(__AVX__)
  if constexpr (sizeof(V) == 32) {
    __m256d r;
    std::memcpy(&r, &v, sizeof r);
    _mm_storeu_ps(p, _mm256_cvtpd_ps(r));
    return;
  }
#endif
#if defined(__SSE2__)
  if constexpr (sizeof(V) == 16) {
    __m128d r;
    std::memcpy(&r, &v, sizeof r);
    const double pair = _mm_cvtsd_f64(_mm_castps_pd(_mm_cvtpd_ps(r)));
    std::memcpy(p, &pair, sizeof pair);
    return;
  }
#endif
  for (std::size_t j = 0; j < lanes_of<V>; ++j) p[j] = static_cast<float>(v[j]);
}

// row[i .. i + count) widened to f64 (count <= the lane count).
template <class V, class T>
inline V load_lanes(const T* row, std::size_t i, std::size_t count) {
  V v{};
  if (count == lanes_of<V>) {
    if constexpr (std::is_same_v<T, double>) {
      std::memcpy(&v, row + i, sizeof v);
      return v;
    } else if constexpr (std::is_same_v<T, float> && !std::is_same_v<V, double>) {
      return widen_f32<V>(row + i);
    }
  }
  for (std::size_t j = 0; j < count; ++j) v[j] = static_cast<double>(row[i + j]);
  return v;
}

template <class V, class T>
inline void store_lanes(T* row, std::size_t i, std::size_t count, V v) {
  if (count == lanes_of<V>) {
    if constexpr (std::is_same_v<T, double>) {
      std::memcpy(row + i, &v, sizeof v);
      return;
    } else if constexpr (std::is_same_v<T, float> && !std::is_same_v<V, double>) {
      narrow_f32(row + i, v);
      return;
    }
  }
  for (std::size_t j = 0; j < count; ++j) row[i + j] = static_cast<T>(v[j]);
}

// f(i, m) for the runs [i, i + m) of [0, count), a lane vector each: the full runs in a loop of their
// own (m a constant there, so loads and stores are whole registers), then the short last run.
template <class V, class F>
inline void for_each_run(std::size_t count, F&& f) {
  std::size_t i = 0;
  for (; i + lanes_of<V> <= count; i += lanes_of<V>) f(i, lanes_of<V>);
  if (i < count) f(i, count - i);
}

// Indices 0 .. count - 1 (count <= Capacity) sorted into Branches lists, ascending within each.
template <std::size_t Branches, std::size_t Capacity>
struct BranchLists {
  static_assert(Capacity <= 65536, "indices are 16 bits");
  std::uint16_t index[Branches][Capacity];
  std::size_t size[Branches];

  // branch(i) in [0, Branches) for each i < count. Without a jump: i is written at every list's end
  // and only its own list grows (branches taken at random would mispredict half the time).
  template <class F>
  void sort(std::size_t count, F&& branch) {
    std::size_t n[Branches] = {};
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t b = branch(i);
      for (std::size_t k = 0; k < Branches; ++k) {
        index[k][n[k]] = static_cast<std::uint16_t>(i);
        n[k] += k == b;
      }
    }
    std::copy(n, n + Branches, size);
  }

  // The lanes of row at list b's entries j .. j + m (m <= the lane count).
  template <class V>
  V gather(std::size_t b, std::size_t j, std::size_t m, const double* row) const {
    V v;
    if constexpr (is_group_v<V>) {
      // Register by register, as a register's own gather (not through memory).
      constexpr std::size_t L = lanes_of<register_t<V>>;
      for (std::size_t q = 0; q < group_size_v<V>; ++q)
        for (std::size_t k = 0; k < L; ++k) v.r[q][k] = row[index[b][j + (q * L + k < m ? q * L + k : 0)]];
    } else {
      for (std::size_t k = 0; k < lanes_of<V>; ++k) v[k] = row[index[b][j + (k < m ? k : 0)]];
    }
    return v;
  }

  template <class V>
  void scatter(std::size_t b, std::size_t j, std::size_t m, V v, double* row) const {
    if constexpr (is_group_v<V>) {
      constexpr std::size_t L = lanes_of<register_t<V>>;
      for (std::size_t k = 0; k < m; ++k) row[index[b][j + k]] = v.r[k / L][k % L];
    } else {
      for (std::size_t k = 0; k < m; ++k) row[index[b][j + k]] = v[k];
    }
  }

  // f(j, m) for list b's entries j .. j + m, a lane vector each (full runs first, as above).
  template <class V, class F>
  void for_each_run(std::size_t b, F&& f) const {
    math::for_each_run<V>(size[b], f);
  }

  // out[i] = f(in[i]) for the entries i of list b, on lane vectors.
  template <class V, class F>
  void map(std::size_t b, const double* in, double* out, F&& f) const {
    for_each_run<V>(b, [&](std::size_t j, std::size_t m) { scatter(b, j, m, V(f(gather<V>(b, j, m, in))), out); });
  }
};

}  // namespace corvane::math
