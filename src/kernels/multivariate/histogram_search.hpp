#pragma once
// The bins of a block of points among B bins between B + 1 edges: the bisection that defines them, and
// two faster ways to the same bins where the inner edges do not descend.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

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
// side, four edges to a pass, with no gather. B >= 1, count <= kHistogramBlock.
template <class I, class T>
void histogram_count_edges(const T* x, std::size_t count, const T* edges, std::size_t bins, std::size_t* bin) {
  I lo[kHistogramBlock];
  for (std::size_t p = 0; p < count; ++p) lo[p] = 0;
  std::size_t m = 1;
  for (; m + 4 <= bins; m += 4) {
    const T e0 = edges[m], e1 = edges[m + 1], e2 = edges[m + 2], e3 = edges[m + 3];
    for (std::size_t p = 0; p < count; ++p)
      lo[p] += (static_cast<I>(x[p] >= e0) + static_cast<I>(x[p] >= e1)) +
               (static_cast<I>(x[p] >= e2) + static_cast<I>(x[p] >= e3));
  }
  for (; m < bins; ++m) {
    const T e = edges[m];
    for (std::size_t p = 0; p < count; ++p) lo[p] += static_cast<I>(x[p] >= e);
  }
  for (std::size_t p = 0; p < count; ++p) bin[p] = lo[p];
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
// vectors: on a CPU with AVX2 alone (Zen 3) the 256-bit gathers lose to the scalar loads, f32 by about
// a fifth and f64 by more than twice.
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

// The most inner edges that the points count rather than search: where a pass over the block per edge
// costs less than ceil(log2 M) dependent loads. The count runs as wide as the level's vectors, the
// search does not (but in 512-bit lanes), so the crossover moves with the level; these are where the
// two met on Zen 3 (AVX2 without AVX-512) at baseline and x86-64-v3, and the 256 bytes of edges that
// suited the 512-bit gathers.
template <class T>
constexpr std::size_t histogram_count_limit() {
#if defined(__AVX512F__)
  return 256 / sizeof(T);
#elif defined(__AVX2__)
  return sizeof(T) == 4 ? 108 : 50;
#else
  return sizeof(T) == 4 ? 46 : 10;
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
  const auto run = [&]<class I>(I) {
    if (how.way == HistogramWay::count)
      histogram_count_edges<I>(x, count, edges.data(), bins, bin);
    else
      histogram_bisect<I>(x, count, edges.data(), bins, bin);
  };
  if (how.narrow)
    run(std::uint32_t{});
  else
    run(std::uint64_t{});
}

}  // namespace corvane::multivariate
