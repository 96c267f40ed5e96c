#pragma once
// Lane vectors over rows of f64 numbers: contiguous runs, and blocks sorted by branch into index lists so
// that each branch runs a lane vector at a time and no lane computes another branch. A short run or list
// tail fills the spare lanes with zeros (contiguous) or with the list's first argument (lists), so every
// lane holds an argument its branch accepts; spare lanes are never stored.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "math/transpose.hpp"
#include "math/value.hpp"

namespace corvane::math {

template <class V>
inline constexpr std::size_t lanes_of = sizeof(V) / sizeof(double);

// A register's worth of f32 numbers widened to f64 lanes, and back (round to nearest, as each lane's
// cast), by one conversion instruction of the register's width: GCC 12 lowers __builtin_convertvector
// from f32 to f64 two lanes at a time with inserts (per lane at the baseline), so it is spelled out.
// Widening is exact, and both keep a NaN's payload as the scalar casts do.
template <class V>
inline V widen_f32(const float* p) {
#if defined(__AVX512F__)
  if constexpr (sizeof(V) == 64) return from_native<V>(_mm512_maskz_cvtps_pd(kAllLanes, _mm256_loadu_ps(p)));
#endif
#if defined(__AVX__)
  if constexpr (sizeof(V) == 32) return from_native<V>(_mm256_cvtps_pd(_mm_loadu_ps(p)));
#endif
#if defined(__SSE2__)
  if constexpr (sizeof(V) == 16) {
    double pair;  // the two floats' bytes (p is only float-aligned)
    std::memcpy(&pair, p, sizeof pair);
    return from_native<V>(_mm_cvtps_pd(_mm_castpd_ps(_mm_set_sd(pair))));
  }
#endif
  V v;
  for (std::size_t j = 0; j < lanes_of<V>; ++j) v[j] = static_cast<double>(p[j]);
  return v;
}

template <class V>
inline void narrow_f32(float* p, V v) {
#if defined(__AVX512F__)
  if constexpr (sizeof(V) == 64) {
    _mm256_storeu_ps(p, _mm512_maskz_cvtpd_ps(kAllLanes, to_native(v)));
    return;
  }
#endif
#if defined(__AVX__)
  if constexpr (sizeof(V) == 32) {
    _mm_storeu_ps(p, _mm256_cvtpd_ps(to_native(v)));
    return;
  }
#endif
#if defined(__SSE2__)
  if constexpr (sizeof(V) == 16) {
    const double pair = _mm_cvtsd_f64(_mm_castps_pd(_mm_cvtpd_ps(to_native(v))));
    std::memcpy(p, &pair, sizeof pair);
    return;
  }
#endif
  for (std::size_t j = 0; j < lanes_of<V>; ++j) p[j] = static_cast<float>(v[j]);
}

// row[i .. i + count) widened to f64 (count <= the lane count; a group takes it register by register).
// V may also be one number (count 1).
template <class V, class T>
inline V load_lanes(const T* row, std::size_t i, std::size_t count) {
  if constexpr (is_scalar_v<V>) {
    return static_cast<double>(row[i]);
  } else if constexpr (is_group_v<V>) {
    // Register by register; registers past a short count hold zeros.
    using R = register_t<V>;
    constexpr std::size_t L = lanes_of<R>;
    V v;
    for (std::size_t q = 0; q < group_size_v<V>; ++q)
      v.r[q] = load_lanes<R>(row, i + q * L, count > q * L ? std::min(L, count - q * L) : 0);
    return v;
  } else {
    V v{};
    if (count == lanes_of<V>) {
      if constexpr (std::is_same_v<T, double>) {
        std::memcpy(&v, row + i, sizeof v);
        return v;
      } else if constexpr (std::is_same_v<T, float> && !std::is_same_v<V, double>) {
        return widen_f32<V>(row + i);
      }
    }
    // (count is at most the lane count; the bound says so to the compiler, which cannot always see it.)
    for (std::size_t j = 0; j < std::min(count, lanes_of<V>); ++j) v[j] = static_cast<double>(row[i + j]);
    return v;
  }
}

// v's first count lanes to row[i .. i + count), narrowed to T; V may also be one number (count 1).
template <class V, class T>
inline void store_lanes(T* row, std::size_t i, std::size_t count, V v) {
  if constexpr (is_scalar_v<V>) {
    row[i] = static_cast<T>(v);
  } else if constexpr (is_group_v<V>) {
    // (a whole group of f64 in one copy: its registers hold its lanes in order)
    if constexpr (std::is_same_v<T, double>) {
      if (count == lanes_of<V>) {
        std::memcpy(row + i, &v, sizeof v);
        return;
      }
    }
    using R = register_t<V>;
    constexpr std::size_t L = lanes_of<R>;
    for (std::size_t q = 0; q < group_size_v<V> && count > q * L; ++q)
      store_lanes(row, i + q * L, std::min(L, count - q * L), v.r[q]);
  } else {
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
}

// p[0], p[stride], ..., p[(count - 1) stride] widened to f64 lanes (count at most the lane count; spare
// lanes 0): a column of a row-major block of rows, a row to a lane. V may also be one number (count 1).
// A group gathers its lanes into f64 first and loads them register by register (never lane by lane).
template <class V, class T>
inline V load_strided(const T* p, std::size_t stride, std::size_t count) {
  if constexpr (is_scalar_v<V>) {
    return static_cast<double>(p[0]);
  } else if constexpr (is_group_v<V>) {
    double t[lanes_of<V>];
    const std::size_t c = std::min(count, lanes_of<V>);
    for (std::size_t k = 0; k < c; ++k) t[k] = static_cast<double>(p[k * stride]);
    for (std::size_t k = c; k < lanes_of<V>; ++k) t[k] = 0.0;
    return load_lanes<V>(t, 0, lanes_of<V>);
  } else {
    V v{};
    for (std::size_t k = 0; k < std::min(count, lanes_of<V>); ++k) v[k] = static_cast<double>(p[k * stride]);
    return v;
  }
}

// v's first count lanes to p[0], p[stride], ..., p[(count - 1) stride], narrowed to T: load_strided's
// inverse. V may also be one number (count 1).
template <class V, class T>
inline void store_strided(T* p, std::size_t stride, std::size_t count, V v) {
  if constexpr (is_scalar_v<V>) {
    p[0] = static_cast<T>(v);
  } else {
    for (std::size_t k = 0; k < std::min(count, lanes_of<V>); ++k) p[k * stride] = static_cast<T>(v[k]);
  }
}

// Entries k0 .. k0 + w of L consecutive rows of a row-major block (row stride `stride`, L the lane
// count, w <= L) widened, entry k0 + q in v[q] with a row to a lane (spare lanes 0): each row's entries
// loaded as one register and the square turned (transpose_lanes), L loads and log2 L rounds of shuffles
// where load_strided places the L w values one by one.
template <class V, class T>
inline void load_columns(const T* p, std::size_t stride, std::size_t k0, std::size_t w, V* v) {
  constexpr std::size_t L = lanes_of<V>;
  for (std::size_t l = 0; l < L; ++l) v[l] = load_lanes<V>(p + l * stride, k0, w);
  transpose_lanes(v);
}

// f(i, m) for the runs [i, i + m) of [0, count), a lane vector each: the full runs in a loop of their
// own (m a constant there, so loads and stores are whole registers), then the short last run.
template <class V, class F>
inline void for_each_run(std::size_t count, F&& f) {
  std::size_t i = 0;
  for (; i + lanes_of<V> <= count; i += lanes_of<V>) f(i, lanes_of<V>);
  if (i < count) f(i, count - i);
}

namespace sorted_lanes_detail {

#if defined(__AVX2__) && !defined(__AVX512F__)
// For each 8-bit lane mask m, the positions of its set bits in ascending order (then zeros): the
// permutation that packs the selected lanes of eight to the front.
inline constexpr auto kPackOrder = [] {
  std::array<std::uint64_t, 256> table{};
  for (std::size_t m = 0; m < 256; ++m) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < 8; ++k)
      if (m >> k & 1) table[m] |= std::uint64_t{k} << (8 * n++);
  }
  return table;
}();
#endif

// Appends the indices base + j (j < kStride) whose code[j] == b to each list b, in ascending order:
// each list's end advances by its count, and a whole stride of indices is written past it (the lists
// have kStride entries of slack), so there is no branch per index.
#if defined(__AVX512F__)
// (The masked forms with every lane selected: the unmasked intrinsics' undefined source register is
// reported as maybe uninitialized.)
inline constexpr std::size_t kStride = 16;
template <std::size_t Branches>
inline void append_stride(const std::uint8_t* code, std::size_t base, std::uint16_t* const* list, std::size_t* n) {
  const __m512i c = _mm512_maskz_cvtepu8_epi32(0xffff, _mm_loadu_si128(reinterpret_cast<const __m128i*>(code)));
  const __m512i index = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(base)),
                                         _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  for (std::size_t b = 0; b < Branches; ++b) {
    const __mmask16 m = _mm512_cmpeq_epi32_mask(c, _mm512_set1_epi32(static_cast<int>(b)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(list[b] + n[b]),
                        _mm512_maskz_cvtepi32_epi16(0xffff, _mm512_maskz_compress_epi32(m, index)));
    n[b] += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(m)));
  }
}
#elif defined(__AVX2__)
inline constexpr std::size_t kStride = 8;
template <std::size_t Branches>
inline void append_stride(const std::uint8_t* code, std::size_t base, std::uint16_t* const* list, std::size_t* n) {
  std::uint64_t bytes;
  std::memcpy(&bytes, code, sizeof bytes);
  const __m256i c = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(bytes)));
  const __m256i index = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(base)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  for (std::size_t b = 0; b < Branches; ++b) {
    const __m256i eq = _mm256_cmpeq_epi32(c, _mm256_set1_epi32(static_cast<int>(b)));
    const unsigned m = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(eq)));
    const __m256i order = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kPackOrder[m])));
    const __m256i packed = _mm256_permutevar8x32_epi32(index, order);
    // Indices are below 2^16, so the saturating pack keeps them.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(list[b] + n[b]),
                     _mm_packus_epi32(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1)));
    n[b] += static_cast<std::size_t>(std::popcount(m));
  }
}
#endif

// The same for the one index i with code c: written at every list's end, only its own list grows.
template <std::size_t Branches>
inline void append_one(std::size_t c, std::size_t i, std::uint16_t* const* list, std::size_t* n) {
  for (std::size_t b = 0; b < Branches; ++b) {
    list[b][n[b]] = static_cast<std::uint16_t>(i);
    n[b] += b == c;
  }
}

#if !defined(__AVX2__)
inline constexpr std::size_t kStride = 1;
template <std::size_t Branches>
inline void append_stride(const std::uint8_t* code, std::size_t base, std::uint16_t* const* list, std::size_t* n) {
  append_one<Branches>(code[0], base, list, n);
}
#endif

}  // namespace sorted_lanes_detail

// Indices 0 .. count - 1 (count <= Capacity) sorted into Branches lists, ascending within each.
template <std::size_t Branches, std::size_t Capacity>
struct BranchLists {
  static_assert(Capacity <= 65536, "indices are 16 bits");
  static_assert(Branches < 256, "branch codes are 8 bits");
  static constexpr std::size_t kSlack = sorted_lanes_detail::kStride;
  std::uint16_t index[Branches][Capacity + kSlack];
  std::size_t size[Branches];

  // branch(i) in [0, Branches) for each i < count. The codes are formed first, then each stride of
  // indices is appended to every list without a jump (branches taken at random would mispredict half
  // the time): a register's compress (or a packing permutation) per list where the level has one.
  template <class F>
  void sort(std::size_t count, F&& branch) {
    using sorted_lanes_detail::kStride;
    count = std::min(count, Capacity);  // the callers' bound, spelled out for the compiler's loop bounds
    std::uint8_t code[Capacity + kStride];
    for (std::size_t i = 0; i < count; ++i) code[i] = static_cast<std::uint8_t>(branch(i));
    std::uint16_t* list[Branches];
    for (std::size_t b = 0; b < Branches; ++b) list[b] = index[b];
    std::size_t n[Branches] = {};
    std::size_t i = 0;
    for (; i + kStride <= count; i += kStride) sorted_lanes_detail::append_stride<Branches>(code + i, i, list, n);
    for (; i < count; ++i) sorted_lanes_detail::append_one<Branches>(code[i], i, list, n);
    std::copy(n, n + Branches, size);
  }

  // The lanes of row at list b's entries j .. j + m (m <= the lane count), widened to f64.
  template <class V, class T>
  V gather(std::size_t b, std::size_t j, std::size_t m, const T* row) const {
    V v;
    if constexpr (is_group_v<V>) {
      // Register by register, as a register's own gather (not through memory).
      constexpr std::size_t L = lanes_of<register_t<V>>;
      for (std::size_t q = 0; q < group_size_v<V>; ++q)
        for (std::size_t k = 0; k < L; ++k) v.r[q][k] = static_cast<double>(row[index[b][j + (q * L + k < m ? q * L + k : 0)]]);
    } else {
      for (std::size_t k = 0; k < lanes_of<V>; ++k) v[k] = static_cast<double>(row[index[b][j + (k < m ? k : 0)]]);
    }
    return v;
  }

  // The lanes of v to row at list b's entries j .. j + m; f32 rows take them narrowed a register at a
  // time (rounded as each lane's cast).
  template <class V, class T>
  void scatter(std::size_t b, std::size_t j, std::size_t m, V v, T* row) const {
    if constexpr (is_group_v<V>) {
      constexpr std::size_t L = lanes_of<register_t<V>>;
      for (std::size_t q = 0; q * L < m; ++q) scatter(b, j + q * L, std::min(L, m - q * L), v.r[q], row);
    } else if constexpr (std::is_same_v<T, float>) {
      float narrowed[lanes_of<V>];
      narrow_f32(narrowed, v);
      for (std::size_t k = 0; k < m; ++k) row[index[b][j + k]] = narrowed[k];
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
  template <class V, class T, class F>
  void map(std::size_t b, const double* in, T* out, F&& f) const {
    for_each_run<V>(b, [&](std::size_t j, std::size_t m) { scatter(b, j, m, V(f(gather<V>(b, j, m, in))), out); });
  }
};

}  // namespace corvane::math
