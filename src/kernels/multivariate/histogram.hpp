#pragma once
// Log-density of a histogram (B bins between B + 1 ascending edges, real-valued counts) at n points,
// and its VJP with respect to the counts. The points' bins are found in blocks on the pool (integers:
// the same whatever the threads); the VJP's sums run on the caller's thread. f32 operands are widened
// on load except the bin width, which is formed in the operands' own precision; the bin search compares
// in that precision too.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "kernels/multivariate/histogram_search.hpp"
#include "math/elementary.hpp"
#include "math/reduce.hpp"

namespace corvane::multivariate {

// Bin b's width, formed in the operands' own precision.
template <class T>
double histogram_width(std::span<const T> edges, std::size_t b) {
  return static_cast<T>(edges[b + 1] - edges[b]);
}

// r_b = c_b / total / w_b, the bin's density before the 1e-300 that keeps its logarithm finite.
template <class T>
double histogram_ratio(std::span<const T> edges, std::span<const T> counts, std::size_t b, double total) {
  return (static_cast<double>(counts[b]) / total) / histogram_width(edges, b);
}

// rho = r / (r + 1e-300), the share of the bin's density in the logarithm's argument: exactly 1 from
// 2^-943 (about 1.35e-284) on, where 1e-300 is below half of r's last place and r + 1e-300 rounds to r,
// so that the usual bins skip the division; at r = +inf (a positive count in a bin of width 0) its
// limit, 1.
inline double histogram_rho(double r) {
  return r >= 0x1p-943 ? 1.0 : r / (r + 1e-300);
}

template <class T>
double histogram_bin_log_density(std::span<const T> edges, std::span<const T> counts, std::size_t b,
                                 double total) {
  return math::log(histogram_ratio(edges, counts, b, total) + 1e-300);
}

template <class T>
double histogram_total(std::span<const T> counts) {
  return pairwise_sum_by_eights<double>(counts.size(), [&](std::size_t b) { return static_cast<double>(counts[b]); });
}

// Counts that are all 0 have no total to divide by: every density would be 0 / 0. (No bins at all are
// refused with the points that need one.)
template <class T>
Status histogram_counts_refused(std::span<const T> counts) {
  if (counts.empty()) return std::nullopt;
  for (const T c : counts)
    if (c != T{0}) return std::nullopt;  // NaN too: it propagates
  return kernel_error("histogram_logp: counts must not all be 0 (the density divides by their total), got {} "
                      "counts of 0",
                      counts.size());
}

template <class T>
Status histogram_fwd(std::span<const T> x, std::span<const T> edges, std::span<const T> counts,
                     std::span<T> logp) {
  const std::size_t B = counts.size();
  const std::size_t n = x.size();
  if (edges.size() != B + 1 || logp.size() != n) return KernelError{"histogram shape mismatch"};
  if (auto e = histogram_counts_refused(counts)) return e;
  if (n == 0) return std::nullopt;
  if (B == 0) return kernel_error("histogram: {} points but no bins", n);
  const double total = histogram_total(counts);
  if (B == 1) {
    const T v = static_cast<T>(histogram_bin_log_density(edges, counts, 0, total));
    for (auto& out : logp) out = v;
    return std::nullopt;
  }
  // Blocks of points on the pool, each value its bin's (from a table of the bins' values where there
  // are no more bins than points).
  std::vector<T> table;
  if (B <= n) {
    table.resize(B);
    for (std::size_t b = 0; b < B; ++b) table[b] = static_cast<T>(histogram_bin_log_density(edges, counts, b, total));
  }
  const HistogramBinning how = histogram_binning(edges, B);
  const T* values = table.empty() ? nullptr : table.data();
  parallel_for((n + kHistogramBlock - 1) / kHistogramBlock, [&](std::size_t k) {
    const std::size_t first = k * kHistogramBlock, count = std::min(kHistogramBlock, n - first);
    std::size_t bin[kHistogramBlock];
    histogram_bins(x.data() + first, count, edges, B, how, bin);
    // (the table's case as a loop of its own, through local pointers: one load and one store a point)
    T* out = logp.data() + first;
    if (values) {
      for (std::size_t p = 0; p < count; ++p) out[p] = values[bin[p]];
    } else {
      for (std::size_t p = 0; p < count; ++p)
        out[p] = static_cast<T>(histogram_bin_log_density(edges, counts, bin[p], total));
    }
  }, kHistogramGrain);
  return std::nullopt;
}

// The VJP's working arrays, kept by the calling thread: the points' bins and their cotangents grouped
// by bin (n each); the bounds of each bin's group, the bins that hold points, and rho (B + 1, B, B).
struct HistogramVjpBuffers {
  std::vector<std::size_t> bin;
  std::vector<double> grouped;
  std::vector<std::size_t> bound, held;
  std::vector<double> rho;
  std::vector<std::size_t> split;  // the quarters' counts and places, 4 (B + 1) (at most n / 16)

  // Kept for the next call up to 2^20 points and 2^20 bins (bins and cotangents 16 MB, bounds, bins
  // held and rho 24 MB, the quarters' places 8 MB: 48 MB a calling thread); larger ones go back at once.
  void release_large() {
    constexpr std::size_t kKept = std::size_t{1} << 20;
    if (bin.capacity() > kKept) {
      std::vector<std::size_t>().swap(bin);
      std::vector<double>().swap(grouped);
    }
    if (bound.capacity() > kKept) {
      std::vector<std::size_t>().swap(bound);
      std::vector<std::size_t>().swap(held);
      std::vector<double>().swap(rho);
    }
    if (split.capacity() > kKept) std::vector<std::size_t>().swap(split);
  }
};

template <class T>
Status histogram_vjp(std::span<const T> x, std::span<const T> edges, std::span<const T> counts,
                     std::span<const T> cot, std::span<T> dcounts) {
  const std::size_t B = counts.size();
  const std::size_t n = x.size();
  if (cot.size() != n || edges.size() != B + 1 || dcounts.size() != B)
    return KernelError{"histogram vjp shape mismatch"};
  if (B == 0) {
    if (n == 0) return std::nullopt;
    return kernel_error("histogram vjp: {} points but no bins", n);
  }
  // logp = ln(r_b + 1e-300) with r_b = c_b / total / w_b in the point's bin b. By c_k, per point:
  // ([k = b] - c_b / total) / ((r_b + 1e-300) total w_b). Grouped by bin, with rho_b = r_b / (r_b + 1e-300)
  // (exactly 1 from r_b = 2^-943 on, so that the usual values keep their bits):
  // dcounts_k = g_k rho_k / c_k - (sum_i rho_(b_i) cot_i) / total, g_k the cotangents of bin k's points,
  // and at a count of 0, g_k / (1e-300 total w_k), where the 1e-300 alone keeps the logarithm finite.
  // A bin that holds no point has no own term whatever its width: repeated edges give bins of width 0,
  // whose r_b (inf or 0 / 0) would otherwise turn 0 into NaN. Where r_b is +inf (a positive count in a
  // bin of width 0, the first or last, which alone can hold points there) rho_b is its limit, 1.
  const double total = histogram_total(counts);
  // The points' bins, in blocks on the pool (integers: no schedule changes them). The calling thread
  // keeps its buffers from call to call: fresh ones of this size come from the system each time and
  // fault in page by page. (Named through references: in the pool's tasks a thread_local's own name is
  // the worker's.)
  thread_local HistogramVjpBuffers store;
  HistogramVjpBuffers& buf = store;
  buf.bin.resize(n);
  buf.grouped.resize(n);
  buf.bound.assign(B + 1, 0);
  buf.held.resize(B);
  buf.rho.resize(B);
  std::size_t* bin = buf.bin.data();
  if (B == 1) std::fill(bin, bin + n, std::size_t{0});
  if (B > 1) {
    const HistogramBinning how = histogram_binning(edges, B);
    parallel_for((n + kHistogramBlock - 1) / kHistogramBlock, [&](std::size_t k) {
      const std::size_t first = k * kHistogramBlock;
      histogram_bins(x.data() + first, std::min(kHistogramBlock, n - first), edges, B, how, bin + first);
    }, kHistogramGrain);
  }
  // g_b: each bin's cotangents in point order, grouped bin by bin (a stable counting sort), then summed
  // pairwise: the bits of a scatter-add with pairwise sums per slot. bound[b + 1] first counts bin b's
  // points, then holds its group's start, the next free place as the points are placed in order, and
  // at last the group's end (where the quarters below place the points, it takes the end at once): bin
  // b's group is then [bound[b], bound[b + 1]) with bound[0] = 0 and bound[B] = n. The points are
  // placed from the first one up, so that each group's run is written ascending. rho only where a point
  // reads it (its divisions are most of the work where bins outnumber points).
  // (The point count in a local of its own: n is the pool's, and a store through bound might be to it.)
  const std::size_t points = n;
  std::size_t* bound = buf.bound.data();
  // Many points a bin: four quarters of the points counted and placed side by side, each with its own
  // counts and places (quarter q's points of a bin placed after those of the quarters before it: the
  // same order), so that a point need not wait for the last one's store to its bin's place. From 64
  // points a bin up to 2^17 points: the range where the quarters ran faster than one stream on Zen 3.
  const bool quartered = points >= 64 * B && points <= (std::size_t{1} << 17);
  const std::size_t quarter = points / 4;
  std::size_t* place[4] = {};
  if (quartered) {
    buf.split.assign(4 * (B + 1), 0);
    for (std::size_t q = 0; q < 4; ++q) place[q] = buf.split.data() + q * (B + 1);
    const std::size_t* b0 = bin;
    const std::size_t *b1 = bin + quarter, *b2 = bin + 2 * quarter, *b3 = bin + 3 * quarter;
    for (std::size_t i = 0; i < quarter; ++i) {
      ++place[0][b0[i] + 1];
      ++place[1][b1[i] + 1];
      ++place[2][b2[i] + 1];
      ++place[3][b3[i] + 1];
    }
    for (std::size_t i = 4 * quarter; i < points; ++i) ++place[3][bin[i] + 1];
    for (std::size_t b = 0; b < B; ++b)
      bound[b + 1] = place[0][b + 1] + place[1][b + 1] + place[2][b + 1] + place[3][b + 1];
  } else {
    for (std::size_t i = 0; i < points; ++i) ++bound[bin[i] + 1];
  }
  // The bins that hold points, listed without a branch (which bins do is as random as the points).
  std::size_t* held = buf.held.data();
  std::size_t k = 0;
  for (std::size_t b = 0, start = 0; b < B; ++b) {
    // (the running start in a register: through memory, each bin would wait for the last one's store)
    const std::size_t in_bin = bound[b + 1];
    if (quartered) {
      // each quarter's first place in the bin's group; the group's end at once
      std::size_t at = start;
      for (std::size_t q = 0; q < 4; ++q) {
        const std::size_t here = place[q][b + 1];
        place[q][b + 1] = at;
        at += here;
      }
      bound[b + 1] = start + in_bin;
    } else {
      bound[b + 1] = start;
    }
    start += in_bin;
    held[k] = b;
    k += in_bin != 0;
  }
  double* rho = buf.rho.data();
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t b = held[j];
    const double r = histogram_ratio(edges, counts, b, total);
    rho[b] = histogram_rho(r);
  }
  const double weighted = pairwise_sum_by_eights<double>(
      points, [&](std::size_t i) { return rho[bin[i]] * static_cast<double>(cot[i]); });
  double* grouped = buf.grouped.data();
  if (quartered) {
    for (std::size_t i = 0; i < quarter; ++i) {
      grouped[place[0][bin[i] + 1]++] = static_cast<double>(cot[i]);
      grouped[place[1][bin[quarter + i] + 1]++] = static_cast<double>(cot[quarter + i]);
      grouped[place[2][bin[2 * quarter + i] + 1]++] = static_cast<double>(cot[2 * quarter + i]);
      grouped[place[3][bin[3 * quarter + i] + 1]++] = static_cast<double>(cot[3 * quarter + i]);
    }
    for (std::size_t i = 4 * quarter; i < points; ++i) grouped[place[3][bin[i] + 1]++] = static_cast<double>(cot[i]);
  } else {
    for (std::size_t i = 0; i < points; ++i) grouped[bound[bin[i] + 1]++] = static_cast<double>(cot[i]);
  }
  const double f = weighted / total;
  // A bin without points: 0 - f.
  std::fill(dcounts.begin(), dcounts.end(), static_cast<T>(0.0 - f));
  for (std::size_t j = 0; j < k; ++j) {
    const std::size_t b = held[j];
    const std::size_t begin = bound[b], size = bound[b + 1] - begin;
    const double* group = grouped + begin;
    const double g = size == 1 ? group[0] : pairwise_sum_by_eights<double>(size, [&](std::size_t i) { return group[i]; });
    const double c = static_cast<double>(counts[b]);
    const double own = c != 0.0 ? (g / c) * rho[b] : g / ((1e-300 * total) * histogram_width(edges, b));
    dcounts[b] = static_cast<T>(own - f);
  }
  buf.release_large();
  return std::nullopt;
}

}  // namespace corvane::multivariate
