#pragma once
// Log-density of a histogram (B bins between B + 1 ascending edges, real-valued counts) at n points,
// and its VJP with respect to the counts. Sequential on the caller's thread. f32 operands are widened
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
#include "math/elementary.hpp"
#include "math/reduce.hpp"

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
// at most x (the edges at most x are the first ones): the points count them side by side, four edges
// to a pass, with no gather. B >= 1, count <= kHistogramBlock.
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

// How a call finds its points' bins: counting where the inner edges do not descend (NaN breaks the
// order) and fill at most 256 bytes (a few passes over the block beat the bisection's gathers there),
// else by bisection; with 32-bit indices for f32 wherever they reach every edge.
struct HistogramBinning {
  bool counting;
  bool narrow;
};

template <class T>
HistogramBinning histogram_binning(std::span<const T> edges, std::size_t bins) {
  bool counting = (bins - 1) * sizeof(T) <= 256;
  for (std::size_t m = 1; counting && m + 1 < bins; ++m) counting = edges[m] <= edges[m + 1];
  return {counting, sizeof(T) == 4 && bins <= UINT32_MAX};
}

template <class T>
void histogram_bins(const T* x, std::size_t count, std::span<const T> edges, std::size_t bins,
                    HistogramBinning how, std::size_t* bin) {
  const auto run = [&]<class I>(I) {
    if (how.counting)
      histogram_count_edges<I>(x, count, edges.data(), bins, bin);
    else
      histogram_bisect<I>(x, count, edges.data(), bins, bin);
  };
  if (how.narrow)
    run(std::uint32_t{});
  else
    run(std::uint64_t{});
}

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

template <class T>
double histogram_bin_log_density(std::span<const T> edges, std::span<const T> counts, std::size_t b,
                                 double total) {
  return math::log(histogram_ratio(edges, counts, b, total) + 1e-300);
}

template <class T>
double histogram_total(std::span<const T> counts) {
  return pairwise_sum_of(counts.size(), [&](std::size_t b) { return static_cast<double>(counts[b]); });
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
  parallel_for((n + kHistogramBlock - 1) / kHistogramBlock, [&](std::size_t k) {
    const std::size_t first = k * kHistogramBlock, count = std::min(kHistogramBlock, n - first);
    std::size_t bin[kHistogramBlock];
    histogram_bins(x.data() + first, count, edges, B, how, bin);
    for (std::size_t p = 0; p < count; ++p)
      logp[first + p] =
          table.empty() ? static_cast<T>(histogram_bin_log_density(edges, counts, bin[p], total)) : table[bin[p]];
  });
  return std::nullopt;
}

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
  // (exactly 1 wherever r_b exceeds 1e-284, so that the usual values keep their bits):
  // dcounts_k = g_k rho_k / c_k - (sum_i rho_(b_i) cot_i) / total, g_k the cotangents of bin k's points,
  // and at a count of 0, g_k / (1e-300 total w_k), where the 1e-300 alone keeps the logarithm finite.
  // A bin that holds no point has no own term whatever its width: repeated edges give bins of width 0,
  // whose r_b (inf or 0 / 0) would otherwise turn 0 into NaN. Where r_b is +inf (a positive count in a
  // bin of width 0, the first or last, which alone can hold points there) rho_b is its limit, 1.
  const double total = histogram_total(counts);
  // The points' bins, in blocks on the pool (integers: no schedule changes them). The calling thread
  // keeps its buffers for the bins and the grouped cotangents from call to call: fresh ones of this
  // size come from the system each time and fault in page by page.
  // (Named through references: in the pool's tasks a thread_local's own name is the worker's.)
  thread_local std::vector<std::size_t> bin_store;
  thread_local std::vector<double> grouped_store;
  std::vector<std::size_t>& bin = bin_store;
  std::vector<double>& grouped = grouped_store;
  bin.resize(n);
  grouped.resize(n);
  if (B == 1) std::fill(bin.begin(), bin.end(), std::size_t{0});
  if (B > 1) {
    const HistogramBinning how = histogram_binning(edges, B);
    parallel_for((n + kHistogramBlock - 1) / kHistogramBlock, [&](std::size_t k) {
      const std::size_t first = k * kHistogramBlock;
      histogram_bins(x.data() + first, std::min(kHistogramBlock, n - first), edges, B, how, bin.data() + first);
    });
  }
  // g_b: each bin's cotangents in point order, grouped bin by bin (a stable counting sort), then summed
  // pairwise: the bits of a scatter-add with pairwise sums per slot.
  std::vector<std::size_t> start(B + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++start[bin[i] + 1];
  for (std::size_t b = 0; b < B; ++b) start[b + 1] += start[b];
  // rho only where a point reads it (its divisions are most of the work where bins outnumber points).
  std::vector<double> rho(B);
  for (std::size_t b = 0; b < B; ++b) {
    if (start[b + 1] == start[b]) continue;
    const double r = histogram_ratio(edges, counts, b, total);
    rho[b] = r == std::numeric_limits<double>::infinity() ? 1.0 : r / (r + 1e-300);
  }
  const double weighted = pairwise_sum_by_eights<double>(
      n, [&](std::size_t i) { return rho[bin[i]] * static_cast<double>(cot[i]); });
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) grouped[next[bin[i]]++] = static_cast<double>(cot[i]);
  }
  std::vector<double> g(B);
  for (std::size_t b = 0; b < B; ++b)
    g[b] = pairwise_sum_by_eights<double>(start[b + 1] - start[b], [&](std::size_t j) { return grouped[start[b] + j]; });
  const double f = weighted / total;
  for (std::size_t b = 0; b < B; ++b) {
    const double c = static_cast<double>(counts[b]);
    const double own = start[b + 1] == start[b] ? 0.0
                       : c != 0.0             ? (g[b] / c) * rho[b]
                                              : g[b] / ((1e-300 * total) * histogram_width(edges, b));
    dcounts[b] = static_cast<T>(own - f);
  }
  // Kept for the next call up to a million points (16 MB a thread); a larger call's go back at once.
  constexpr std::size_t kKeptPoints = std::size_t{1} << 20;
  if (bin.capacity() > kKeptPoints) {
    std::vector<std::size_t>().swap(bin);
    std::vector<double>().swap(grouped);
  }
  return std::nullopt;
}

}  // namespace corvane::multivariate
