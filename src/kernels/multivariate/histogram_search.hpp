#pragma once
// The bins of a block of points among B bins between B + 1 edges: the bisection that defines them, and
// two faster ways to the same bins where the inner edges do not descend.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include "math/value.hpp"

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace corvane::multivariate {

// The bins of x[0 .. count) into bin[0 .. count) by bisection: lo = 0, hi = B; while hi - lo > 1, mid =
// (lo + hi) / 2 (formed as lo + (hi - lo) / 2, which cannot wrap) and lo = mid if x >= edges[mid]
// (compared in the operands' precision), else hi = mid.
// For ascending edges that is the last bin whose lower edge is at most x: an inner edge belongs to the
// bin above it, points below the first edge (and NaN) to bin 0, points at or beyond the last inner edge
// to bin B - 1; for others, whatever bin the probes give. Every point takes the largest step count,
// ceil(log2 B): a point whose range is down to one bin probes its own lower edge and keeps it, so the
// points run side by side with selects (masks), with no branch the data decides. Indices as wide as the
// elements (I), so that a register holds as many probes as points. B >= 1, count <= kHistogramBlock.
inline constexpr std::size_t kHistogramBlock = 256;
// The fewest blocks a task of the pool takes (2 048 points, a few microseconds): a call of fewer points
// runs on the calling thread, where starting the pool's loop cost about as much as the blocks' work.
inline constexpr std::size_t kHistogramGrain = 8;

// (lo + hi) / 2 for lo <= hi: lo + hi would wrap in 32-bit indices above 2^31 bins.
template <class I>
constexpr I histogram_midpoint(I lo, I hi) {
  return lo + (hi - lo) / 2;
}

template <class I, class T>
void histogram_bisect(const T* x, std::size_t count, const T* edges, std::size_t bins, std::size_t* bin) {
  I lo[kHistogramBlock], hi[kHistogramBlock];
  for (std::size_t p = 0; p < count; ++p) {
    lo[p] = 0;
    hi[p] = static_cast<I>(bins);
  }
  for (std::size_t step = std::bit_width(bins - 1); step > 0; --step) {
    for (std::size_t p = 0; p < count; ++p) {
      const I mid = histogram_midpoint(lo[p], hi[p]);
      const I up = -static_cast<I>(x[p] >= edges[mid]);
      lo[p] ^= (lo[p] ^ mid) & up;
      hi[p] = mid ^ ((hi[p] ^ mid) & up);
    }
  }
  for (std::size_t p = 0; p < count; ++p) bin[p] = lo[p];
}

// Where the inner edges edges[1 .. B) do not descend, the bisection's bin is the number of inner edges
// at most x (the edges at most x are the first ones). A few inner edges: the points count them side by
// side, four registers of points at a time held through every edge, so that the counts stay in
// registers rather than memory. NaN compares false and counts 0. Registers of math::RegisterVec's
// width, but 256 bits at x86-64-v4 as well (the count limit below assumes them). B >= 1, count <=
// kHistogramBlock.
inline constexpr std::size_t kHistogramCountBytes = std::min<std::size_t>(sizeof(math::RegisterVec), 32);

// A register of points (T), of their counts (integers as wide as T), and a count register's half
// widened to 64 bits (f32).
template <class T>
inline constexpr std::size_t kHistogramCountLanes = kHistogramCountBytes / sizeof(T);
template <class T>
using HistogramPoints = math::vec_t<T, kHistogramCountLanes<T>>;
template <class T>
using HistogramCounts =
    math::vec_t<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>, kHistogramCountLanes<T>>;
using HistogramWideHalf = math::vec_t<std::uint64_t, kHistogramCountBytes / sizeof(std::uint64_t)>;

template <class V, class T>
V histogram_load(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof(V));
  return v;
}

// A register of counts stored as bins (size_t): f32 counts widened half by half.
template <class T, std::size_t... l>
void histogram_store_counts(std::size_t* bin, HistogramCounts<T> c, std::index_sequence<l...>) {
  if constexpr (sizeof(T) == 8) {
    std::memcpy(bin, &c, sizeof(c));
  } else {
    constexpr std::size_t H = kHistogramCountLanes<T> / 2;
    const auto low = __builtin_convertvector(__builtin_shufflevector(c, c, l...), HistogramWideHalf);
    const auto high = __builtin_convertvector(__builtin_shufflevector(c, c, (l + H)...), HistogramWideHalf);
    std::memcpy(bin, &low, sizeof(low));
    std::memcpy(bin + H, &high, sizeof(high));
  }
}

// The counts of four lane vectors of points xs[0 .. 4 L), stored to bin[0 .. 4 L). (Four registers of
// points and four of counts, named one by one: in arrays GCC moved them through the stack.)
template <class T>
inline void histogram_count_tile(const T* xs, const T* edges, std::size_t bins, std::size_t* bin) {
  using V = HistogramPoints<T>;
  using C = HistogramCounts<T>;
  constexpr std::size_t L = kHistogramCountLanes<T>;
  const V v0 = histogram_load<V>(xs), v1 = histogram_load<V>(xs + L), v2 = histogram_load<V>(xs + 2 * L),
          v3 = histogram_load<V>(xs + 3 * L);
  C c0{}, c1{}, c2{}, c3{};
  // (x >= e is -1 in a lane where it holds)
  std::size_t m = 1;
  for (; m + 2 <= bins; m += 2) {
    const V e0 = math::splat<V>(edges[m]), e1 = math::splat<V>(edges[m + 1]);
    c0 -= reinterpret_cast<C>((v0 >= e0) + (v0 >= e1));
    c1 -= reinterpret_cast<C>((v1 >= e0) + (v1 >= e1));
    c2 -= reinterpret_cast<C>((v2 >= e0) + (v2 >= e1));
    c3 -= reinterpret_cast<C>((v3 >= e0) + (v3 >= e1));
  }
  if (m < bins) {
    const V e = math::splat<V>(edges[m]);
    c0 -= reinterpret_cast<C>(v0 >= e);
    c1 -= reinterpret_cast<C>(v1 >= e);
    c2 -= reinterpret_cast<C>(v2 >= e);
    c3 -= reinterpret_cast<C>(v3 >= e);
  }
  constexpr auto half = std::make_index_sequence<sizeof(T) == 4 ? L / 2 : 1>{};
  histogram_store_counts<T>(bin, c0, half);
  histogram_store_counts<T>(bin + L, c1, half);
  histogram_store_counts<T>(bin + 2 * L, c2, half);
  histogram_store_counts<T>(bin + 3 * L, c3, half);
}

template <class T>
void histogram_count_edges(const T* x, std::size_t count, const T* edges, std::size_t bins, std::size_t* bin) {
  constexpr std::size_t tile = 4 * kHistogramCountLanes<T>;
  std::size_t p = 0;
  for (; p + tile <= count; p += tile) histogram_count_tile(x + p, edges, bins, bin + p);
  if (p == count) return;
  // the last points padded with NaN, which counts 0 and is not stored
  T last[tile];
  std::size_t counted[tile];
  for (std::size_t j = 0; j < tile; ++j) last[j] = p + j < count ? x[p + j] : std::numeric_limits<T>::quiet_NaN();
  histogram_count_tile(last, edges, bins, counted);
  for (std::size_t j = 0; p + j < count; ++j) bin[p + j] = counted[j];
}

// Many inner edges that do not descend: the same count, by a search whose steps are the same for every
// point. With M = B - 1 inner edges, base = 0 and len = M; while len > 1, half = len / 2, base += half
// where x >= inner[base + half], len -= half; then base += 1 where x >= inner[base]. The count stays in
// [base, base + len] (the edges below base are at most x, those from base + len on are above it), and
// every probe lies below M. As len does not depend on x, a lane vector of points takes each step as one
// gather, one comparison and one masked add; NaN compares false and keeps 0.
struct HistogramStep {
  std::size_t probe, add;
};

// The steps for M >= 1 inner edges: at most 64 halvings and the last comparison.
inline std::size_t histogram_search_steps(std::size_t inner, HistogramStep (&steps)[65]) {
  std::size_t k = 0;
  for (std::size_t len = inner; len > 1; len -= len / 2) steps[k++] = {len / 2, len / 2};
  steps[k++] = {0, 1};
  return k;
}

template <class I, class T>
void histogram_search_scalar(const T* x, std::size_t count, const T* inner, std::span<const HistogramStep> steps,
                             std::size_t* bin) {
  I base[kHistogramBlock];
  for (std::size_t p = 0; p < count; ++p) base[p] = 0;
  for (const HistogramStep s : steps) {
    const I probe = static_cast<I>(s.probe), add = static_cast<I>(s.add);
    for (std::size_t p = 0; p < count; ++p) base[p] += add & -static_cast<I>(x[p] >= inner[base[p] + probe]);
  }
  for (std::size_t p = 0; p < count; ++p) bin[p] = base[p];
}

#if defined(__AVX512F__)
// The search a lane vector at a time, with 32-bit indices (M <= 2^31 - 1). The block's points are
// copied into lanes padded with NaN, which probe inner[0] only and are never stored. Only with 512-bit
// vectors: on an AVX2 core (Zen 3) 256-bit gathers are slower than the scalar loads.
template <class T>
void histogram_search_lanes(const T* x, std::size_t count, const T* inner, std::span<const HistogramStep> steps,
                            std::size_t* bin) {
  constexpr std::size_t L = 64 / sizeof(T);
  // the gathers' forms with a source operand (the plain ones leave it undefined, which GCC 12 warns of)
  constexpr __mmask8 kAll8 = 0xff;
  constexpr __mmask16 kAll16 = 0xffff;
  alignas(64) T xs[kHistogramBlock];
  alignas(64) std::int32_t base[kHistogramBlock];
  const std::size_t padded = (count + L - 1) / L * L;
  for (std::size_t p = 0; p < count; ++p) xs[p] = x[p];
  for (std::size_t p = count; p < padded; ++p) xs[p] = std::numeric_limits<T>::quiet_NaN();
  for (std::size_t p = 0; p < padded; ++p) base[p] = 0;
  for (const HistogramStep s : steps) {
    const int probe = static_cast<int>(s.probe), add = static_cast<int>(s.add);
    for (std::size_t p = 0; p < padded; p += L) {
      if constexpr (sizeof(T) == 8) {
        const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(base + p));
        const __m512d e = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), kAll8, _mm256_add_epi32(b, _mm256_set1_epi32(probe)), inner, 8);
        const __mmask8 up = _mm512_cmp_pd_mask(_mm512_load_pd(xs + p), e, _CMP_GE_OQ);
        _mm256_store_si256(reinterpret_cast<__m256i*>(base + p), _mm256_mask_add_epi32(b, up, b, _mm256_set1_epi32(add)));
      } else {
        const __m512i b = _mm512_load_si512(base + p);
        const __m512 e = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), kAll16, _mm512_add_epi32(b, _mm512_set1_epi32(probe)), inner, 4);
        const __mmask16 up = _mm512_cmp_ps_mask(_mm512_load_ps(xs + p), e, _CMP_GE_OQ);
        _mm512_store_si512(base + p, _mm512_mask_add_epi32(b, up, b, _mm512_set1_epi32(add)));
      }
    }
  }
  for (std::size_t p = 0; p < count; ++p) bin[p] = static_cast<std::size_t>(base[p]);
}
#endif

template <class T>
void histogram_search(const T* x, std::size_t count, const T* edges, std::size_t bins, std::size_t* bin) {
  HistogramStep steps[65];
  const std::span<const HistogramStep> taken(steps, histogram_search_steps(bins - 1, steps));
#if defined(__AVX512F__)
  if (bins - 1 <= INT32_MAX) return histogram_search_lanes(x, count, edges + 1, taken, bin);
#endif
  if (sizeof(T) == 4 && bins - 1 <= UINT32_MAX)
    histogram_search_scalar<std::uint32_t>(x, count, edges + 1, taken, bin);
  else
    histogram_search_scalar<std::uint64_t>(x, count, edges + 1, taken, bin);
}

// The most inner edges that the points count rather than search: where a comparison per edge costs
// less than ceil(log2 M) dependent loads. The count runs as wide as the level's registers and the
// search does not (but for its 512-bit gathers), so the limit is the level's: set on an AVX2 core
// without AVX-512 (Zen 3) for baseline and x86-64-v3, 256 bytes of edges at x86-64-v4.
template <class T>
constexpr std::size_t histogram_count_limit() {
#if defined(__AVX512F__)
  return 256 / sizeof(T);
#elif defined(__AVX2__)
  return sizeof(T) == 4 ? 160 : 80;
#else
  return sizeof(T) == 4 ? 56 : 72;
#endif
}

// How a call finds its points' bins, decided once from the edges: where the inner edges do not descend
// (NaN breaks the order), by counting them up to the limit above, else by the shared-step search;
// other edges by bisection, with 32-bit indices for f32 wherever they reach every edge.
enum class HistogramWay { bisect, count, search };

struct HistogramBinning {
  HistogramWay way;
  bool narrow;
};

template <class T>
HistogramBinning histogram_binning(std::span<const T> edges, std::size_t bins) {
  // (a count of the steps down, which the compiler runs in lanes, unlike a flag)
  std::size_t down = 0;
  for (std::size_t m = 1; m + 1 < bins; ++m) down += !(edges[m] <= edges[m + 1]);
  const bool ascending = down == 0;
  const HistogramWay way = !ascending                               ? HistogramWay::bisect
                           : bins - 1 <= histogram_count_limit<T>() ? HistogramWay::count
                                                                    : HistogramWay::search;
  return {way, sizeof(T) == 4 && bins <= UINT32_MAX};
}

template <class T>
void histogram_bins(const T* x, std::size_t count, std::span<const T> edges, std::size_t bins,
                    HistogramBinning how, std::size_t* bin) {
  if (how.way == HistogramWay::search) return histogram_search(x, count, edges.data(), bins, bin);
  if (how.way == HistogramWay::count) return histogram_count_edges(x, count, edges.data(), bins, bin);
  if (how.narrow)
    histogram_bisect<std::uint32_t>(x, count, edges.data(), bins, bin);
  else
    histogram_bisect<std::uint64_t>(x, count, edges.data(), bins, bin);
}

}  // namespace corvane::multivariate
