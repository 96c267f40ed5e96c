#pragma once
// Multivariate normal log-density N(mu, L L^T) at n points of dimension d, and its VJP with respect to
// the points, the mean and the lower-triangular factor L (entries above the diagonal are never read).
// f32 operands are widened on load; every step runs in f64.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "kernels/operands.hpp"
#include "math/elementary.hpp"
#include "math/reduce.hpp"
#include "math/sorted_lanes.hpp"
#include "math/value.hpp"

namespace corvane::multivariate {

inline constexpr double kLog2Pi = 1.8378770664093453;

// v with its infinite lanes made +-1: the factor beside a zero entry of L, whose product is then the
// +-0 a finite v gives instead of 0 * inf = NaN (an entry that is 0 takes no part in the sum).
template <class V>
V finite_sign(V v) {
  return math::select(math::abs(v) == std::numeric_limits<double>::infinity(), math::copysign(math::splat<V>(1.0), v), v);
}

// r - L_jk v; with Zeros, a zero L_jk's term is +-0 whatever v is (without, L has no zero entry).
template <bool Zeros, class V>
V minus_entry(V r, double l, V v) {
  if constexpr (Zeros) {
    if (l == 0.0) return r - l * finite_sign(v);
  }
  return r - l * v;
}

// Whether L has a zero entry strictly below its diagonal (the substitutions then take minus_entry<true>).
template <class T>
bool mvn_has_zero_entries(std::span<const T> L, std::size_t d) {
  for (std::size_t j = 0; j < d; ++j)
    for (std::size_t k = 0; k < j; ++k)
      if (static_cast<double>(L[j * d + k]) == 0.0) return true;
  return false;
}

// Whether every entry of L the whitening reads is finite and its diagonal nonzero: then a whitened
// residual is NaN only from a NaN x - mu or after an infinite one (inf - inf further on).
template <class T>
bool mvn_regular_factor(std::span<const T> L, std::size_t d) {
  for (std::size_t j = 0; j < d; ++j) {
    if (static_cast<double>(L[j * d + j]) == 0.0) return false;
    for (std::size_t k = 0; k <= j; ++k)
      if (!std::isfinite(static_cast<double>(L[j * d + k]))) return false;
  }
  return true;
}

// z = L^-1 (x - mu) by forward substitution on the signed diagonal; returns sum z_j^2. V is a register
// of m points (the same operations in each lane), so the registers' points run side by side instead of
// one point's dependent steps waiting on each other. An infinite coordinate has the limit of the
// formula: with a regular factor an infinite z_j makes sum z^2 +inf, also where later steps meet
// inf - inf (NaN), so the density is 0 (log -inf); NaN stays only where x - mu is NaN.
template <bool Zeros, class V, class T>
V mvn_whiten(const T* x, std::size_t m, std::span<const T> mu, std::span<const T> L, std::size_t d, V* z,
             bool regular) {
  V q = math::splat<V>(0.0);
  for (std::size_t j = 0; j < d; ++j) {
    V r = math::load_strided<V>(x + j, d, m) - static_cast<double>(mu[j]);
    const T* row = L.data() + j * d;
    for (std::size_t k = 0; k < j; ++k) r = minus_entry<Zeros>(r, static_cast<double>(row[k]), z[k]);
    z[j] = r / static_cast<double>(row[j]);
    q = q + z[j] * z[j];
  }
  if (regular && !math::all_lanes(q == q)) {
    // (rare: the NaN lanes' causes looked up again)
    constexpr double inf = std::numeric_limits<double>::infinity();
    auto nan_residual = q != q, infinite = nan_residual;
    for (std::size_t j = 0; j < d; ++j) {
      const V r = math::load_strided<V>(x + j, d, m) - static_cast<double>(mu[j]);
      nan_residual = (j == 0 ? r != r : nan_residual | (r != r));
      infinite = (j == 0 ? math::abs(z[j]) == inf : infinite | (math::abs(z[j]) == inf));
    }
    q = math::select((q != q) & infinite & ~nan_residual, math::splat<V>(inf), q);
  }
  return q;
}

// w = L^-T z by back substitution.
template <bool Zeros, class V, class T>
void mvn_back_substitute(std::span<const T> L, std::size_t d, const V* z, V* w) {
  for (std::size_t a = d; a-- > 0;) {
    V r = z[a];
    for (std::size_t b = a + 1; b < d; ++b) r = minus_entry<Zeros>(r, static_cast<double>(L[b * d + a]), w[b]);
    w[a] = r / static_cast<double>(L[a * d + a]);
  }
}

// Sum of ln|L_jj|, in ascending j.
template <class T>
double mvn_log_det(std::span<const T> L, std::size_t d) {
  double s = 0.0;
  for (std::size_t j = 0; j < d; ++j) s = s + math::log(std::fabs(static_cast<double>(L[j * d + j])));
  return s;
}

template <class T>
Status mvn_logp_fwd(std::span<const T> x, std::span<const T> mu, std::span<const T> L, std::span<T> logp) {
  const std::size_t d = mu.size();
  const std::size_t n = logp.size();
  if (L.size() != size_product(d, d) || x.size() != size_product(n, d))
    return KernelError{"mvn shape mismatch"};
  const double logdet = mvn_log_det(L, d);
  const bool regular = mvn_regular_factor(L, d);
  const double norm = (static_cast<double>(d) * 0.5) * kLog2Pi;
  const std::size_t grain = std::max<std::size_t>(1, 2048 / (d * d + 1));
  const auto rows = [&]<bool Zeros>(std::bool_constant<Zeros>) {
    parallel_for_ranges(n, grain, [&](std::size_t begin, std::size_t end) {
      std::vector<math::RegisterVec> z(d);
      math::for_each_run<math::RegisterVec>(end - begin, [&](std::size_t j, std::size_t m) {
        const std::size_t i = begin + j;
        const math::RegisterVec q = mvn_whiten<Zeros>(x.data() + i * d, m, mu, L, d, z.data(), regular);
        const math::RegisterVec v = ((-0.5 * q) - logdet) - norm;
        for (std::size_t k = 0; k < m; ++k) logp[i + k] = static_cast<T>(v[k]);
      });
    });
  };
  if (mvn_has_zero_entries(L, d))
    rows(std::true_type{});
  else
    rows(std::false_type{});
  return std::nullopt;
}

// dmu and dL: each entry one pairwise sum over the points in order, of cot_i w_i[j] and of
// cot_i (w_i[a] z_i[b]) (plus -1/L_aa on the diagonal), 0 above the diagonal. A register of neighbouring
// entries of one row (a slot) is summed at a time, each lane holding the bits of its own entry's sum.
// Summing one slot over all the points at a time would read every point's row of scratch again for
// each slot, from memory; instead the points go in blocks of kPointBlock (a power of two), each block's
// rows read once from memory and then from cache for every slot, and every slot's block sums join its
// counter in block order: exactly the pairwise sum of the points one by one (a block's sum is one
// counter entry of its size, and the short last block's entries never meet the larger ones before it).
inline constexpr std::size_t kPointBlock = 128;

// a b, but +-0 where one factor is 0 and the other infinite: an entry w_a z_b whose w_a is exactly 0
// stays 0 as a coordinate goes to infinity (the limit), where 0 * inf would be NaN.
template <class V>
V limit_product(V a, V b) {
  return math::select(b == 0.0, finite_sign(a), a) * math::select(a == 0.0, finite_sign(b), b);
}

// A dL term w_a z_b is NaN as a plain product only where limit_product gives another value (0 * inf),
// so a block's sum of plain products that holds no NaN lane is the sum of limit products; only a block
// whose sum has a NaN lane is summed again with limit_product (the same bits in every other term).
template <class T>
void mvn_vjp_sums(std::size_t n, std::size_t d, const double* scratch, std::span<const T> cot, std::span<const T> L,
                  std::span<T> dmu, std::span<T> dL) {
  using V = math::RegisterVec;
  constexpr std::size_t kLanes = math::kRegisterLanes;
  const std::size_t width = 2 * d;
  V lane{};
  for (std::size_t k = 0; k < kLanes; ++k) lane[k] = static_cast<double>(k);
  // Slot: row a (d for dmu) and its entries from b, m of them.
  struct Slot {
    std::size_t a, b, m;
  };
  std::vector<Slot> slots;
  for (std::size_t j = 0; j < d; j += kLanes) slots.push_back({d, j, std::min(kLanes, d - j)});
  for (std::size_t a = 0; a < d; ++a)
    for (std::size_t b = 0; b <= a; b += kLanes) slots.push_back({a, b, std::min(kLanes, a + 1 - b)});
  const std::size_t S = slots.size();
  // Entries e .. e + m of a point's chunk: a whole register where the chunk holds one from e (the lanes
  // past m are never stored), else just the m entries.
  const auto chunk_lanes = [width](const double* chunk, std::size_t e, std::size_t m) {
    return e + kLanes <= width ? math::load_lanes<V>(chunk + e, 0, kLanes) : math::load_lanes<V>(chunk, e, m);
  };
  // The sum of slot s's terms over points begin .. begin + count - 1 (with Limit, the limit products).
  const auto block_sum = [&]<bool Limit>(std::bool_constant<Limit>, const Slot& s, std::size_t begin,
                                         std::size_t count) {
    if (s.a == d)
      return pairwise_sum_by_eights<V>(count, [&](std::size_t k) {
        const std::size_t i = begin + k;
        return math::splat<V>(static_cast<double>(cot[i])) * chunk_lanes(scratch + i * width, d + s.b, s.m);
      });
    const double inv = -1.0 / static_cast<double>(L[s.a * d + s.a]);
    const auto diagonal = lane == static_cast<double>(s.a - s.b);
    return pairwise_sum_by_eights<V>(count, [&](std::size_t k) {
      const std::size_t i = begin + k;
      const double* z = scratch + i * width;
      const V wa = math::splat<V>(z[d + s.a]), zb = chunk_lanes(z, s.b, s.m);
      const V t = Limit ? limit_product(wa, zb) : wa * zb;
      return math::splat<V>(static_cast<double>(cot[i])) * math::select(diagonal, t + inv, t);
    });
  };
  std::vector<PairwiseCounter<V>> sums(S);
  // Blocks in batches whose block sums take at most about 1 MiB.
  const std::size_t blocks = (n + kPointBlock - 1) / kPointBlock;
  const std::size_t batch = std::max<std::size_t>(1, (std::size_t{1} << 20) / (S * sizeof(V)));
  std::vector<V> partial(size_product(std::min(batch, blocks), S));
  for (std::size_t first = 0; first < blocks; first += batch) {
    const std::size_t count = std::min(batch, blocks - first);
    parallel_for(count, [&](std::size_t k) {
      const std::size_t begin = (first + k) * kPointBlock;
      const std::size_t points = std::min(kPointBlock, n - begin);
      for (std::size_t s = 0; s < S; ++s) {
        V sum = block_sum(std::false_type{}, slots[s], begin, points);
        if (slots[s].a != d && !math::all_lanes(sum == sum)) sum = block_sum(std::true_type{}, slots[s], begin, points);
        partial[k * S + s] = sum;
      }
    });
    parallel_for(S, [&](std::size_t s) {
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t begin = (first + k) * kPointBlock;
        sums[s].append_block(std::min(kPointBlock, n - begin), partial[k * S + s]);
      }
    });
  }
  for (std::size_t s = 0; s < S; ++s) {
    const V total = sums[s].total();
    std::span<T> out = slots[s].a == d ? dmu.subspan(slots[s].b) : dL.subspan(slots[s].a * d + slots[s].b);
    for (std::size_t k = 0; k < slots[s].m; ++k) out[k] = static_cast<T>(total[k]);
  }
  for (std::size_t a = 0; a < d; ++a)
    for (std::size_t b = a + 1; b < d; ++b) dL[a * d + b] = T(0);
}

template <class T>
Status mvn_logp_vjp(std::span<const T> x, std::span<const T> mu, std::span<const T> L, std::span<const T> cot,
                    std::span<T> dx, std::span<T> dmu, std::span<T> dL) {
  const std::size_t d = mu.size();
  const std::size_t n = cot.size();
  const std::uint64_t dd = size_product(d, d);
  // L is compared as well: a short factor would be read past its end.
  if (x.size() != size_product(n, d) || dx.size() != x.size() || dmu.size() != d || dL.size() != dd ||
      L.size() != dd)
    return KernelError{"mvn vjp shape mismatch"};
  if (d == 0) return KernelError{"mvn vjp: dimension must be at least 1"};
  // Row i: z_i = L^-1 (x_i - mu), then w_i = L^-T z_i.
  const std::size_t width = 2 * d;
  std::vector<double> scratch(size_product(n, width));
  const std::size_t grain = std::max<std::size_t>(1, 1024 / (d * d + 1));
  const auto rows = [&]<bool Zeros>(std::bool_constant<Zeros>) {
    parallel_for_ranges(n, grain, [&](std::size_t begin, std::size_t end) {
      using V = math::RegisterVec;
      std::vector<V> zw(width);
      math::for_each_run<V>(end - begin, [&](std::size_t j, std::size_t m) {
        const std::size_t i = begin + j;
        mvn_whiten<Zeros>(x.data() + i * d, m, mu, L, d, zw.data(), false);
        mvn_back_substitute<Zeros>(L, d, zw.data(), zw.data() + d);
        for (std::size_t k = 0; k < m; ++k)
          for (std::size_t e = 0; e < width; ++e) scratch[(i + k) * width + e] = zw[e][k];
      });
    });
  };
  if (mvn_has_zero_entries(L, d))
    rows(std::true_type{});
  else
    rows(std::false_type{});
  if (n == 0) {
    for (auto& v : dmu) v = T(0);
    for (auto& v : dL) v = T(0);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double c = -static_cast<double>(cot[i]);
    const double* w = scratch.data() + i * width + d;
    for (std::size_t j = 0; j < d; ++j) dx[i * d + j] = static_cast<T>(w[j] * c);
  }
  mvn_vjp_sums(n, d, scratch.data(), cot, L, dmu, dL);
  return std::nullopt;
}

}  // namespace corvane::multivariate
