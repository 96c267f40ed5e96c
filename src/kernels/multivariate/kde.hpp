#pragma once
// One-dimensional Gaussian kernel density estimate: log p(x) for p(x) = (1/(M h)) sum_j phi((x - s_j)/h),
// shifted by the nearest sample so that distant queries stay finite, and its VJP with respect to the
// queries, the samples and the bandwidth. f32 operands are widened on load; every step runs in f64.
// The VJP's weights are the normaliser's own terms over their sum, kept for the block of queries at hand
// (formed again from each query's shift and normaliser beyond kde_kept_terms values, and for the lanes
// that take a limit's weights).
//
// Each loop runs kLanes queries (or samples) at a time, one per lane, with its own sums: a lane's steps
// are those of the query alone, so the bits do not depend on the company. The lanes are one vector
// register (GCC lowers a wider vector's comparisons and selects lane by lane).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "base/scratch_vector.hpp"
#include "kernels/multivariate/widened.hpp"
#include "math/elementary.hpp"
#include "math/exact.hpp"
#include "math/exp_nonpositive.hpp"
#include "math/normal.hpp"
#include "math/reduce.hpp"
#include "math/value.hpp"

namespace corvane::multivariate {

namespace detail {

inline constexpr std::size_t kLanes = math::kRegisterLanes;
using Lanes = math::RegisterVec;

// Up to kLanes values of v from index i on, widened; the spare lanes hold 0 (computed, never stored).
template <class T>
Lanes load(std::span<const T> v, std::size_t i) {
  Lanes r{};
  for (std::size_t l = 0; l < kLanes && i + l < v.size(); ++l) r[l] = static_cast<double>(v[i + l]);
  return r;
}

template <class T>
void store(std::span<T> v, std::size_t i, Lanes r) {
  for (std::size_t l = 0; l < kLanes && i + l < v.size(); ++l) v[i + l] = static_cast<T>(r[l]);
}

// The squared standardised distances of a lane vector of queries kept from the shift's pass for the
// sum's, up to kKept samples (two vectors' worth, 2-8 MiB by the register's width); beyond, the sum
// forms them again. Set by measurement on Zen 3 cores (512 KiB of L2) and Xeons (2 MiB): reading the
// kept ones is faster than forming them again even where they spill from L2.
inline constexpr std::size_t kKept = 65536;

// The same bound for kde_query_terms' passes, which run one after the other (no next vector's shift
// pass beside the sum's): up to 2 MiB a vector, set by measurement on a Xeon at each register width.
// Beyond, one pass forming each term's division beside its exponential is faster.
inline constexpr std::size_t kKeptAlone = std::min<std::size_t>(kKept, (std::size_t{1} << 21) / sizeof(Lanes));

}  // namespace detail

// The registers of a block's eight exponentials taken as one group: all eight, set by measurement on a
// Zen 3 core, where four still leave it waiting on each exponential's dependent chain at the AVX2 and
// SSE2 levels; one in the sanitized build (see math::kChainRegisters).
inline constexpr std::size_t kKdeChain = math::kChainRegisters == 1 ? 1 : 8;

// e[k] = exp(e[k]) for the eight exponents of a block (each at most 0 or NaN, a term's exponent against
// the nearest sample's), kKdeChain registers as one group: exp's bits in every lane.
[[gnu::always_inline]] inline void kde_exp_block(detail::Lanes (&e)[8]) {
  for (std::size_t k = 0; k < 8; k += kKdeChain) {
    math::RegisterGroup<detail::Lanes, kKdeChain> x;
    for (std::size_t r = 0; r < kKdeChain; ++r) x.r[r] = e[k + r];
    x = math::exp_nonpositive(x);
    for (std::size_t r = 0; r < kKdeChain; ++r) e[k + r] = x.r[r];
  }
}

// The samples' distinct values (told apart by their bits, in ascending order) and each sample's index
// among them, where that pays: every sample finite and at most `share` twentieths as many values as
// samples (integer or rounded draws); the shares are set by measurement on a Zen 3 core: the
// forward's table pays up to 9 tenths distinct values, the gradient's (three terms a value) up to 3
// quarters. Each term of a sum depends only on its query and the sample's value, so the loops form the
// terms once per value and each sample reads its own from the table, in sample order: the same sums,
// term for term. NaN and infinite samples keep the plain loops (their rare rules stay in one place).
struct KdeDistinct {
  std::vector<double> values;
  std::vector<std::uint32_t> index;
  bool taken = false;
};

// (at most 2 MiB of terms a lane vector of queries)
inline constexpr std::size_t kMaxDistinct = 65536;

inline void kde_find_distinct(std::span<const double> samples, KdeDistinct& d, std::size_t share) {
  const std::size_t M = samples.size();
  d.taken = false;
  if (M < 16 || M >= (std::size_t{1} << 31)) return;
  std::size_t bits = 5;
  while ((std::size_t{1} << bits) < 2 * M) ++bits;  // a table of at least 2 M slots, at most half full
  const std::size_t mask = (std::size_t{1} << bits) - 1;
  std::vector<std::uint32_t> slot(mask + 1, 0);  // 1 + the value's index, 0 for none
  d.values.clear();
  d.index.resize(M);
  for (std::size_t j = 0; j < M; ++j) {
    const double s = samples[j];
    if (!(s - s == 0.0)) return;  // infinite or NaN
    std::uint64_t b;
    std::memcpy(&b, &s, sizeof b);
    std::size_t i = static_cast<std::size_t>((b * 0x9E3779B97F4A7C15ull) >> (64 - bits));
    for (;; i = (i + 1) & mask) {
      if (slot[i] == 0) {
        if (20 * (d.values.size() + 1) > share * M || d.values.size() >= kMaxDistinct) return;
        d.values.push_back(s);
        slot[i] = static_cast<std::uint32_t>(d.values.size());
        break;
      }
      std::uint64_t c;
      std::memcpy(&c, &d.values[slot[i] - 1], sizeof c);
      if (c == b) break;
    }
    d.index[j] = slot[i] - 1;
  }
  // ascending values: a block of nearby values is mostly near or mostly far from a query register
  const std::size_t U = d.values.size();
  std::vector<std::uint32_t> order(U), rank(U);
  for (std::size_t u = 0; u < U; ++u) order[u] = static_cast<std::uint32_t>(u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return d.values[a] < d.values[b]; });
  std::vector<double> sorted(U);
  for (std::size_t u = 0; u < U; ++u) sorted[u] = d.values[order[u]], rank[order[u]] = static_cast<std::uint32_t>(u);
  d.values.swap(sorted);
  for (std::size_t j = 0; j < M; ++j) d.index[j] = rank[d.index[j]];
  d.taken = true;
}

// Shift and normaliser of one query per lane: m = the smallest non-NaN half square z_j^2 / 2, and
// ln S with S = sum_j exp(m - z_j^2 / 2). The half squares, formed as (z / 2) z, are exactly half of
// z^2 wherever that is a normal number (so the shifted terms keep the bits of (z^2 - min z^2) (-1/2)),
// and stay finite to |z| = 1.9e154, where z^2 overflows at 1.3e154. Where every half square is +inf the
// density lies below the doubles: the shift is 0 there, so S = 0 and ln S = -inf (a shift of +inf
// would make every term exp(inf - inf), NaN). S >= 1 otherwise (the nearest term is 1), so ln S = -inf
// marks exactly those lanes; a NaN term keeps S NaN.
// With Ties, also whether distinct samples at unequal distances share the smallest half square (1 per
// such lane, else 0): their weights come out equal there, however unequal their distances are. Samples
// exactly equally near (either side of x) do weigh the same, and leave the lane untied.
struct KdeQueryTerms {
  detail::Lanes shift;
  detail::Lanes log_s;
  detail::Lanes tied;
};

inline detail::Lanes kde_half_square(detail::Lanes z) { return (z * 0.5) * z; }

// The z the gradient keeps for its products with a weight: +-1 for an infinite z, whose weight is 0
// (the careful z of kde_weight: a finite z gives the same products at a weight of 0, and a NaN one a
// NaN weight).
inline detail::Lanes kde_kept_z(detail::Lanes z) {
  return math::select(math::abs(z) == std::numeric_limits<double>::infinity(),
                      math::copysign(math::splat<detail::Lanes>(1.0), z), z);
}

// One value's step of the shift's pass: kept = the half square of x against v (and *z_kept =
// kde_kept_z(z) With Z), m = the smaller of m and it.
template <bool WithZ>
[[gnu::always_inline]] inline void kde_shift_step(detail::Lanes x, double v, double h, detail::Lanes& kept,
                                                  detail::Lanes* z_kept, detail::Lanes& m) {
  const detail::Lanes z = (x - v) / h;
  const detail::Lanes q = kde_half_square(z);
  kept = q;
  if constexpr (WithZ) *z_kept = kde_kept_z(z);
  m = math::select(q < m, q, m);
}

// kept[j] = the half square of x against values[j] (and z_kept[j] = kde_kept_z(z), where given);
// returns the smallest (inf where none is a number)
inline detail::Lanes kde_shift_pass(detail::Lanes x, std::span<const double> values, double h,
                                    detail::Lanes* kept, detail::Lanes* z_kept = nullptr) {
  detail::Lanes m = math::splat<detail::Lanes>(std::numeric_limits<double>::infinity());
  if (z_kept)
    for (std::size_t j = 0; j < values.size(); ++j) kde_shift_step<true>(x, values[j], h, kept[j], z_kept + j, m);
  else
    for (std::size_t j = 0; j < values.size(); ++j) kde_shift_step<false>(x, values[j], h, kept[j], nullptr, m);
  return m;
}

// The forward's two passes for a run of lane vectors of queries, kde_query_terms' steps lane for lane
// where the half squares are kept (the samples' own or, with the table, the distinct values'): the
// sum's pass of one vector runs together with the shift's pass of the next, so that the next one's
// divisions go on beside this one's exponentials (the divider and the multiply and add pipes work
// apart, and the shift's pass alone waits on the divider). Each vector's smallest half square, terms
// and sum are formed as there, in the same order.
// ln S of the vector whose half squares against `values` are `kept` (smallest m), with the shift's
// pass of the next vector x_next into kept_next (its smallest into m_next) where Next. Without a
// table the values are the samples and the terms are summed as they come; with one, each value's
// term is kept in its place and the samples' terms are read from there in sample order. With
// KeepTerms every value's term is left in its place (the gradient's weights are made of them), z_next
// takes the next vector's kde_kept_z and *total S itself.
template <bool Next, bool KeepTerms = false>
inline KdeQueryTerms kde_sum_pass(detail::Lanes m, detail::Lanes* kept, std::span<const double> values,
                                  const KdeDistinct& distinct, std::size_t M, double h, detail::Lanes x_next,
                                  detail::Lanes* kept_next, detail::Lanes& m_next,
                                  detail::Lanes* z_next = nullptr, detail::Lanes* total = nullptr) {
  using detail::Lanes;
  constexpr double inf = std::numeric_limits<double>::infinity();
  const bool table = distinct.taken;
  const Lanes shift = math::select(m == inf, math::splat<Lanes>(0.0), m);
  Lanes mn = math::splat<Lanes>(inf);
  const auto next_pass = [&](std::size_t j) {
    if constexpr (Next) {
      kde_shift_step<KeepTerms>(x_next, values[j], h, kept_next[j], KeepTerms ? z_next + j : nullptr, mn);
    } else {
      (void)j, (void)x_next, (void)kept_next, (void)h;
    }
  };
  PairwiseCounter<Lanes> sum;
  std::size_t j = 0;
  for (; j + 8 <= values.size(); j += 8) {
    for (std::size_t k = 0; k < 8; ++k) next_pass(j + k);
    Lanes e[8];
    for (std::size_t k = 0; k < 8; ++k) e[k] = shift - kept[j + k];
    kde_exp_block(e);
    if (table) {
      for (std::size_t k = 0; k < 8; ++k) kept[j + k] = e[k];
    } else {
      if constexpr (KeepTerms)
        for (std::size_t k = 0; k < 8; ++k) kept[j + k] = e[k];
      sum.add_eight(e);
    }
  }
  for (; j < values.size(); ++j) {
    next_pass(j);
    const Lanes e = math::exp_nonpositive(shift - kept[j]);
    if (table) {
      kept[j] = e;
    } else {
      if constexpr (KeepTerms) kept[j] = e;
      sum.add(e);
    }
  }
  if (table) {
    const std::uint32_t* index = distinct.index.data();
    std::size_t i = 0;
    for (; i + 8 <= M; i += 8) {
      Lanes e[8];
      for (std::size_t k = 0; k < 8; ++k) e[k] = kept[index[i + k]];
      sum.add_eight(e);
    }
    for (; i < M; ++i) sum.add(kept[index[i]]);
  }
  if constexpr (Next) m_next = mn;
  if constexpr (KeepTerms) {
    *total = sum.total();
    return {shift, math::log(*total), Lanes{}};
  } else {
    (void)z_next, (void)total;
  }
  return {shift, math::log(sum.total()), Lanes{}};
}

// The tie test of kde_query_terms: m, the smallest half square (from kde_shift_pass where kept holds
// the half squares, else +inf), and tied, for one lane vector of queries. The test's result depends
// only on which values share the smallest half square: with the half squares kept, a pass of a compare
// a value looks for a value at m beside the first one found, and only a register that has one (or
// nothing kept) runs the whole test, which forms the half squares again (into kept and z_kept, where
// given).
inline detail::Lanes kde_settle_ties(detail::Lanes x, std::span<const double> values, double h, detail::Lanes* kept,
                                     detail::Lanes* z_kept, detail::Lanes m, detail::Lanes& tied) {
  using detail::Lanes;
  constexpr double inf = std::numeric_limits<double>::infinity();
  tied = Lanes{};
  bool tie_test = kept == nullptr;
  if (kept) {
    const Lanes none = math::splat<Lanes>(std::numeric_limits<double>::quiet_NaN());
    Lanes first = none;  // the first value at m, NaN before it
    for (std::size_t j = 0; j < values.size() && !tie_test; ++j) {
      const auto at_m = kept[j] == m;
      if (math::all_lanes(~at_m)) [[likely]]
        continue;
      const Lanes v = math::splat<Lanes>(values[j]);
      tie_test = !math::all_lanes(~(at_m & (first == first) & (v != first)));
      first = math::select(at_m & (first != first), v, first);
    }
    if (!tie_test) return m;
  }
  m = math::splat<Lanes>(inf);
  Lanes at{};  // the first sample at m, and (tied) whether another at m differs from it
  for (std::size_t j = 0; j < values.size(); ++j) {
    const Lanes z = (x - values[j]) / h;
    const Lanes q = kde_half_square(z);
    if (kept) kept[j] = q;
    if (z_kept) z_kept[j] = kde_kept_z(z);
    const Lanes s = math::splat<Lanes>(values[j]);
    const auto shares = (q == m) & (s != at);
    // A sample exactly as far as `at` on the other side (s + at = 2x exactly: midway queries between
    // samples on a grid) weighs exactly what it does, so it is no tie to split. (The test costs
    // nothing measurable beside the loop's division.)
    Lanes err;
    const Lanes sum = math::two_sum(s, at, err);
    const auto mirror = (sum == x * 2.0) & (err == 0.0);
    tied = math::select(shares & ~mirror, math::splat<Lanes>(1.0), tied);
    tied = math::select(q < m, Lanes{}, tied);
    at = math::select(q < m, s, at);
    m = math::select(q < m, q, m);
  }
  return m;
}

template <bool Ties = false>
inline KdeQueryTerms kde_query_terms(detail::Lanes x, std::span<const double> samples, double h,
                                     ScratchVector<detail::Lanes>& kept, const KdeDistinct& distinct) {
  using detail::Lanes;
  constexpr double inf = std::numeric_limits<double>::infinity();
  // With distinct values, the shift's pass runs over them (the smallest and the tie test do not depend
  // on how often or in which order a value comes) and keeps their terms for the sum.
  const bool table = distinct.taken;
  const std::span<const double> values = table ? std::span<const double>(distinct.values) : samples;
  const bool keep = table || values.size() <= detail::kKeptAlone;
  if (keep) kept.resize(values.size());
  Lanes m = math::splat<Lanes>(inf), tied{};
  if (keep) {
    m = kde_shift_pass(x, values, h, kept.data());
  } else if constexpr (!Ties) {
    for (std::size_t j = 0; j < values.size(); ++j) {
      const Lanes q = kde_half_square((x - values[j]) / h);
      m = math::select(q < m, q, m);
    }
  }
  if constexpr (Ties) m = kde_settle_ties(x, values, h, keep ? kept.data() : nullptr, nullptr, m, tied);
  if (keep) {
    Lanes unused;
    KdeQueryTerms r = kde_sum_pass<false>(m, kept.data(), values, distinct, samples.size(), h, Lanes{}, nullptr, unused);
    r.tied = tied;
    return r;
  }
  const Lanes shift = math::select(m == inf, math::splat<Lanes>(0.0), m);
  PairwiseCounter<Lanes> sum;
  std::size_t j = 0;
  // Nothing kept (many samples, no table): the pairwise sum in sample order, eight terms to a block
  // (pairwise_sum_by_eights' bits), each half square formed again, the block's exponentials side by side.
  const auto term_exponent = [&](std::size_t j) { return shift - kde_half_square((x - samples[j]) / h); };
  for (; j + 8 <= samples.size(); j += 8) {
    Lanes e[8];
    for (std::size_t k = 0; k < 8; ++k) e[k] = term_exponent(j + k);
    kde_exp_block(e);
    sum.add_eight(e);
  }
  for (; j < samples.size(); ++j) sum.add(math::exp_nonpositive(term_exponent(j)));
  return {shift, math::log(sum.total()), tied};
}

// Where a query's density vanishes (ln S = -inf above), the weights are their limit: the whole weight
// goes to the nearest samples, 0 to the others (the next sample's weight is below exp(-1e292) there).
// Nearest by the key |x - s|, which may round alike for samples at unequal distances (those are told
// apart below); at x = +-inf, the largest (smallest) samples.
inline detail::Lanes kde_limit_key(detail::Lanes x, detail::Lanes s) {
  const detail::Lanes toward = math::select(x > 0.0, -s, s);
  return math::select(math::abs(x) == std::numeric_limits<double>::infinity(), toward, math::abs(x - s));
}

// Whether x - lo is below (-1), equal to (0) or above (+1) hi - x, exactly, for lo <= x <= hi (an
// infinite side is the farther; both infinite, equal).
inline int kde_side_order(double lo, double x, double hi) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (lo == -inf || hi == inf) return (lo == -inf) - (hi == inf);
  double a = x - lo, b = hi - x;
  if (a == inf || b == inf) {  // halves are exact at such magnitudes
    lo *= 0.5, x *= 0.5, hi *= 0.5;
    a = x - lo, b = hi - x;
  }
  if (a != b) return a < b ? -1 : 1;
  double ea, eb;
  math::two_sum(x, -lo, ea);
  math::two_sum(hi, -x, eb);
  return (ea > eb) - (ea < eb);
}

// A sample's weight against the nearest one's (star), from the same group, where the half squares
// round alike: exp(-((x - s)^2 - (x - star)^2) / (2 h^2)) with the difference formed as
// ((s - star) / h) ((s - x) + (star - x)) / (2 h), the second factor with both differences' rounding
// errors (it cancels where s and star lie on either side of x). 1 at star's own value; 0 where the
// factors overflow.
inline detail::Lanes kde_group_ratio(detail::Lanes x, detail::Lanes s, detail::Lanes star, double h) {
  using detail::Lanes;
  Lanes es, et;
  const Lanes ds = math::two_sum(s, -x, es), dt = math::two_sum(star, -x, et);
  const Lanes b = ((ds + dt) + (es + et)) / (2.0 * h);
  Lanes d = math::select(b == 0.0, Lanes{}, ((s - star) / h) * b);
  d = math::select(d == d, d, math::splat<Lanes>(std::numeric_limits<double>::infinity()));
  return math::select(s == star, math::splat<Lanes>(1.0), math::exp_tested(-d));
}

// The groups whose weights are shared anew, per lane: where the density vanishes, the samples at the
// smallest key (nearest), with the whole weight; where distinct samples share the smallest half square
// (tied), those samples, with the weight they have together. Within a group each sample gets
// scale * kde_group_ratio against the exactly nearest sample of the group (star), so that the
// farther ones get their share of the limit (0 once the distances differ beyond rounding). Other lanes:
// all 0.
struct KdeLimit {
  detail::Lanes nearest;
  detail::Lanes star;
  detail::Lanes scale;
  detail::Lanes tied;
};

inline KdeLimit kde_limit(detail::Lanes x, const KdeQueryTerms& t, std::span<const double> samples, double h) {
  using detail::Lanes;
  constexpr double inf = std::numeric_limits<double>::infinity();
  KdeLimit r{};
  for (std::size_t l = 0; l < detail::kLanes; ++l) {
    const bool vanished = t.log_s[l] == -inf;
    if (!vanished && t.tied[l] == 0.0) continue;
    const Lanes xl = math::splat<Lanes>(x[l]);
    double nearest = inf;
    if (vanished)
      for (const double s : samples) nearest = std::min(nearest, kde_limit_key(xl, math::splat<Lanes>(s))[0]);
    const auto member = [&](double s) {
      return vanished ? kde_limit_key(xl, math::splat<Lanes>(s))[0] == nearest
                      : kde_half_square((xl - s) / h)[0] == t.shift[l];
    };
    // the group's nearest on either side of x, then the nearer of the two
    double below = -inf, above = inf;
    bool any_below = false, any_above = false;
    for (const double s : samples) {
      if (!member(s)) continue;
      if (s <= x[l] && (!any_below || s > below)) below = s, any_below = true;
      if (s >= x[l] && (!any_above || s < above)) above = s, any_above = true;
    }
    const double star = !any_above ? below : !any_below ? above : kde_side_order(below, x[l], above) <= 0 ? below : above;
    double sum = 0.0, count = 0.0;
    for (const double s : samples) {
      if (!member(s)) continue;
      sum += kde_group_ratio(xl, math::splat<Lanes>(s), math::splat<Lanes>(star), h)[0];
      count += 1.0;
    }
    r.nearest[l] = nearest;
    r.star[l] = star;
    // the tied group's members each weigh w0 = exp(-ln S) (exactly that where all are equally near)
    r.scale[l] = vanished ? 1.0 / sum : math::exp_tested(math::splat<Lanes>(0.0 - t.log_s[l]))[0] * (count / sum);
    r.tied[l] = vanished ? 0.0 : 1.0;
  }
  return r;
}

// z, its normalised weight exp(m - z^2 / 2 - ln S) for query x and sample s, a lane each, and z for
// the products w z and w z z. With Careful, where w is 0 (a far sample, an infinite z) the products
// are 0, with the signs a finite z gives, not 0 * inf; without, z itself, which gives the same products
// wherever they are not NaN (so a sum of them without a NaN lane is the careful sum, and only a sum
// with one is formed again with Careful). With Limit, the lanes of a limit's groups (vanished or tied)
// take the group's weights.
struct KdeWeight {
  detail::Lanes z;
  detail::Lanes w;
};

// kde_weight's exponent (shift - z^2 / 2) - ln S (at most 0 or NaN but where the density vanishes,
// ln S = -inf, a lane the limit takes), with z.
inline detail::Lanes kde_weight_exponent(detail::Lanes x, detail::Lanes s, double h, detail::Lanes shift,
                                         detail::Lanes log_s, detail::Lanes& z) {
  z = (x - s) / h;
  return (shift - kde_half_square(z)) - log_s;
}

// kde_weight from z and e = exp of its exponent.
template <bool Limit, bool Careful = true>
[[gnu::always_inline]] inline KdeWeight kde_weight_from(detail::Lanes x, detail::Lanes s, double h, detail::Lanes z,
                                                        detail::Lanes e, detail::Lanes shift, detail::Lanes log_s,
                                                        const KdeLimit& limit) {
  using detail::Lanes;
  Lanes w = e;
  if constexpr (Limit) {
    const Lanes q = kde_half_square(z);
    const Lanes grouped = limit.scale * kde_group_ratio(x, s, limit.star, h);
    w = math::select(log_s == -std::numeric_limits<double>::infinity(),
                     math::select(kde_limit_key(x, s) == limit.nearest, grouped, Lanes{}),
                     math::select((limit.tied != 0.0) & (q == shift), grouped, w));
  } else {
    (void)x, (void)s, (void)h, (void)shift, (void)log_s, (void)limit;
  }
  if constexpr (!Careful) return {z, w};
  return {math::select(w == 0.0, math::copysign(math::splat<Lanes>(1.0), z), z), w};
}

template <bool Limit, bool Careful = true>
inline KdeWeight kde_weight(detail::Lanes x, detail::Lanes s, double h, detail::Lanes shift,
                            detail::Lanes log_s, const KdeLimit& limit) {
  detail::Lanes z;
  const detail::Lanes e = math::exp_nonpositive(kde_weight_exponent(x, s, h, shift, log_s, z));
  return kde_weight_from<Limit, Careful>(x, s, h, z, e, shift, log_s, limit);
}

// kde_weight for the eight samples (or queries) of a block, their exponentials side by side: x(k), s(k),
// shift(k) and log_s(k) give the lane vectors of term k; one limit for all.
template <bool Limit, bool Careful, class X, class S, class Shift, class LogS>
[[gnu::always_inline]] inline void kde_weight_block(X&& x, S&& s, double h, Shift&& shift, LogS&& log_s,
                                                    const KdeLimit& limit, KdeWeight (&out)[8]) {
  detail::Lanes e[8];
  for (std::size_t k = 0; k < 8; ++k) e[k] = kde_weight_exponent(x(k), s(k), h, shift(k), log_s(k), out[k].z);
  kde_exp_block(e);
  for (std::size_t k = 0; k < 8; ++k)
    out[k] = kde_weight_from<Limit, Careful>(x(k), s(k), h, out[k].z, e[k], shift(k), log_s(k), limit);
}

// The most values (samples, or distinct values) whose terms the gradient keeps for its weights: a
// register's terms and z, 4 MiB for the eight queries of a block.
inline constexpr std::size_t kde_kept_terms = 32768;

// Whether no lane of v is NaN.
inline bool kde_no_nan(detail::Lanes v) { return math::all_lanes(v == v); }

inline std::size_t kde_grain(std::size_t m) { return std::max<std::size_t>(detail::kLanes, 8192 / (m + 1)); }

template <class T>
Status kde_fwd(std::span<const T> x, std::span<const T> samples_in, std::span<const T> h_in, std::span<T> logp) {
  using detail::Lanes;
  if (h_in.size() != 1 || logp.size() != x.size()) return KernelError{"kde shape mismatch"};
  const double h = h_in[0];
  std::vector<double> wide;
  const std::span<const double> samples = widened(samples_in, wide);
  const double log_mh = math::log(static_cast<double>(samples.size()) * h);
  KdeDistinct distinct;
  kde_find_distinct(samples, distinct, 18);
  const std::size_t groups = (x.size() + detail::kLanes - 1) / detail::kLanes;
  // (at least four vectors a range, so that the two passes overlap in most of them)
  const std::size_t grain = std::max<std::size_t>(4, kde_grain(samples.size()) / detail::kLanes);
  parallel_for_ranges(groups, grain, [&](std::size_t begin, std::size_t end) {
    ScratchVector<Lanes> kept;
    const auto finish = [&](std::size_t g, const KdeQueryTerms& q) {
      const Lanes t = q.log_s - q.shift;
      detail::store(logp, g * detail::kLanes, (t - log_mh) + (-kLogSqrt2Pi));
    };
    const std::span<const double> values = distinct.taken ? std::span<const double>(distinct.values) : samples;
    if (distinct.taken || samples.size() <= detail::kKept) {
      const std::size_t U = values.size();
      kept.resize(2 * U);
      Lanes* cur = kept.data();
      Lanes* next = cur + U;
      Lanes m = kde_shift_pass(detail::load(x, begin * detail::kLanes), values, h, cur);
      for (std::size_t g = begin; g + 1 < end; ++g) {
        Lanes m_next;
        const Lanes x_next = detail::load(x, (g + 1) * detail::kLanes);
        finish(g, kde_sum_pass<true>(m, cur, values, distinct, samples.size(), h, x_next, next, m_next));
        std::swap(cur, next);
        m = m_next;
      }
      Lanes unused;
      finish(end - 1, kde_sum_pass<false>(m, cur, values, distinct, samples.size(), h, Lanes{}, nullptr, unused));
      return;
    }
    for (std::size_t g = begin; g < end; ++g)
      finish(g, kde_query_terms(detail::load(x, g * detail::kLanes), samples, h, kept, distinct));
  });
  return std::nullopt;
}

// (a0 + a1, a2 + a3, ..., b0 + b1, b2 + b3, ...): the sums of adjacent lanes of a, then of b.
inline detail::Lanes kde_pair_sums(detail::Lanes a, detail::Lanes b) {
  return math::alternate_lanes<0>(a, b) + math::alternate_lanes<1>(a, b);
}

// The gradient takes its queries eight at a time, kKdeBlockRegisters registers of them.
inline constexpr std::size_t kKdeBlockRegisters = 8 / detail::kLanes;
static_assert(kKdeBlockRegisters * detail::kLanes == 8);

// What kde_vjp's steps read of the call, by value: the samples (widened), the bandwidth, the table of
// distinct values, whether the query terms' passes keep their terms (kde_kept_terms), the blocks'
// counts and the last partial block's terms (a row of padded_m per query, in singles).
struct KdeVjpCall {
  std::span<const double> samples;
  double h;
  const KdeDistinct* distinct;
  bool keep_terms;
  std::size_t full_blocks, rest, padded_m;
  double* singles;
};

// A range's buffers: the query terms' passes' terms and z (a register of the block's queries each)
// and, with distinct values, each value's w z, w z^2 and w z / h cot, and its eight queries' partial.
struct KdeVjpScratch {
  ScratchVector<detail::Lanes> kept[kKdeBlockRegisters], z[kKdeBlockRegisters], wz, wzz, term;
  ScratchVector<double> partial;
};

// A block of eight queries (register r: xi[r], cot c[r]), their terms and how their weights are
// formed: from_terms holds the lanes whose weights are e / S (scale = cot / S / h, sums = S); the
// others take kde_weight, with the limit's group where limited. (No call that is not inlined takes its
// address, kde_sum_pass and kde_limit get copies, so the compiler may keep its fields in registers.)
struct KdeVjpBlock {
  static constexpr std::size_t B = kKdeBlockRegisters;
  using Mask = decltype(detail::Lanes{} < detail::Lanes{});
  KdeQueryTerms t[B];
  KdeLimit limit[B];
  bool limited[B], all_kept[B], any_kept[B];
  Mask from_terms[B];
  detail::Lanes xi[B], c[B];
  detail::Lanes scale[B]{}, sums[B]{};  // (set where the terms are kept, read only there)
};

// A block's sums over the samples, pairwise in sample order: sum_j w z (d) and sum_j w z^2 (q) of each
// register of its queries.
struct KdeVjpSums {
  PairwiseCounter<detail::Lanes> d[kKdeBlockRegisters], q[kKdeBlockRegisters];
};

// Sets q.t and q.sums and keeps each register's e and z in scratch: kde_query_terms' steps for each
// register, the sum's pass of one register together with the shift's pass of the next (as the
// forward's are).
[[gnu::always_inline]] inline void kde_vjp_kept_terms(KdeVjpBlock& q, KdeVjpCall call, KdeVjpScratch& scratch) {
  using detail::Lanes;
  constexpr std::size_t B = KdeVjpBlock::B;
  const KdeDistinct& distinct = *call.distinct;
  const double h = call.h;
  const std::size_t M = call.samples.size();
  const std::span<const double> values = distinct.taken ? std::span<const double>(distinct.values) : call.samples;
  for (std::size_t r = 0; r < B; ++r) scratch.kept[r].resize(values.size()), scratch.z[r].resize(values.size());
  Lanes tied[B];
  Lanes m = kde_shift_pass(q.xi[0], values, h, scratch.kept[0].data(), scratch.z[0].data());
  m = kde_settle_ties(q.xi[0], values, h, scratch.kept[0].data(), scratch.z[0].data(), m, tied[0]);
  for (std::size_t r = 0; r < B; ++r) {
    Lanes m_next, sums;
    if (r + 1 < B) {
      q.t[r] = kde_sum_pass<true, true>(m, scratch.kept[r].data(), values, distinct, M, h, q.xi[r + 1],
                                        scratch.kept[r + 1].data(), m_next, scratch.z[r + 1].data(), &sums);
      m_next = kde_settle_ties(q.xi[r + 1], values, h, scratch.kept[r + 1].data(), scratch.z[r + 1].data(), m_next,
                               tied[r + 1]);
    } else {
      q.t[r] = kde_sum_pass<false, true>(m, scratch.kept[r].data(), values, distinct, M, h, Lanes{}, nullptr, m_next,
                                         nullptr, &sums);
    }
    q.sums[r] = sums;
    q.t[r].tied = tied[r];
    m = m_next;
  }
}

// Loads the block's queries and cotangents from i0 on and sets their terms, limits and choice of
// weights.
template <class T>
[[gnu::always_inline]] inline void kde_vjp_block_terms(KdeVjpBlock& q, std::span<const T> x, std::span<const T> cot,
                                                       std::size_t i0, KdeVjpCall call, KdeVjpScratch& scratch) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  for (std::size_t r = 0; r < KdeVjpBlock::B; ++r) {
    q.xi[r] = detail::load(x, i0 + r * detail::kLanes);
    q.c[r] = detail::load(cot, i0 + r * detail::kLanes);
  }
  if (call.keep_terms) kde_vjp_kept_terms(q, call, scratch);
  for (std::size_t r = 0; r < KdeVjpBlock::B; ++r) {
    if (!call.keep_terms)
      q.t[r] = kde_query_terms<true>(q.xi[r], call.samples, call.h, scratch.kept[0], *call.distinct);
    const KdeQueryTerms t = q.t[r];
    q.limited[r] = !math::all_lanes((t.log_s != -inf) & (t.tied == 0.0));
    q.limit[r] = q.limited[r] ? kde_limit(q.xi[r], t, call.samples, call.h) : KdeLimit{};
    if (call.keep_terms) {
      q.scale[r] = (q.c[r] / q.sums[r]) / call.h;
      q.from_terms[r] = (t.log_s != -inf) & (t.tied == 0.0) & (math::abs(q.scale[r]) < inf);
    } else {
      q.from_terms[r] = KdeVjpBlock::Mask{};
    }
    q.all_kept[r] = math::all_lanes(q.from_terms[r]);
    q.any_kept[r] = !math::all_lanes(~q.from_terms[r]);
  }
}

// The terms of values[j0 + k] (k < 8; past the end, the last value's, not used) against the block's
// queries: wz, wzz and the sample side's terms[k B + r] (register r of the queries).
[[gnu::always_inline]] inline void kde_vjp_weigh(const KdeVjpBlock& q, double h, const KdeVjpScratch& scratch,
                                                 std::span<const double> values, std::size_t j0,
                                                 detail::Lanes (&wz)[KdeVjpBlock::B][8],
                                                 detail::Lanes (&wzz)[KdeVjpBlock::B][8],
                                                 detail::Lanes (&terms)[8 * KdeVjpBlock::B]) {
  using detail::Lanes;
  constexpr std::size_t B = KdeVjpBlock::B;
  const std::size_t last = values.size() - 1;
  const auto sample = [&](std::size_t k) { return math::splat<Lanes>(values[std::min(j0 + k, last)]); };
  for (std::size_t r = 0; r < B; ++r) {
    if (!q.all_kept[r]) {
      KdeWeight w[8];
      const auto same_x = [&](std::size_t) { return q.xi[r]; };
      const auto shift = [&](std::size_t) { return q.t[r].shift; };
      const auto log_s = [&](std::size_t) { return q.t[r].log_s; };
      if (q.limited[r])
        kde_weight_block<true, true>(same_x, sample, h, shift, log_s, q.limit[r], w);
      else
        kde_weight_block<false, true>(same_x, sample, h, shift, log_s, KdeLimit{}, w);
      for (std::size_t k = 0; k < 8; ++k) {
        wz[r][k] = w[k].w * w[k].z;
        wzz[r][k] = wz[r][k] * w[k].z;
        terms[k * B + r] = (wz[r][k] / h) * q.c[r];
      }
    }
    if (q.any_kept[r]) {
      const Lanes* e = scratch.kept[r].data();
      const Lanes* z = scratch.z[r].data();
      for (std::size_t k = 0; k < 8; ++k) {
        const std::size_t j = std::min(j0 + k, last);
        const Lanes ez = e[j] * z[j], ezz = ez * z[j], term = ez * q.scale[r];
        if (q.all_kept[r]) {
          wz[r][k] = ez, wzz[r][k] = ezz, terms[k * B + r] = term;
        } else {
          wz[r][k] = math::select(q.from_terms[r], ez, wz[r][k]);
          wzz[r][k] = math::select(q.from_terms[r], ezz, wzz[r][k]);
          terms[k * B + r] = math::select(q.from_terms[r], term, terms[k * B + r]);
        }
      }
    }
  }
}

// The eight queries' partial of each of the eight samples (or values) of terms, into out[0..8).
[[gnu::always_inline]] inline void kde_query_partials(detail::Lanes (&terms)[8 * KdeVjpBlock::B], double* out) {
  for (std::size_t len = 8 * KdeVjpBlock::B; len > KdeVjpBlock::B; len /= 2)
    for (std::size_t u = 0; u < len / 2; ++u) terms[u] = kde_pair_sums(terms[2 * u], terms[2 * u + 1]);
  std::memcpy(out, terms, sizeof(detail::Lanes) * KdeVjpBlock::B);
}

// Adds the terms of samples j0 .. j0 + 8 (those below M) to the block's sums.
[[gnu::always_inline]] inline void kde_vjp_add(KdeVjpSums& sums, std::size_t M, std::size_t j0,
                                               const detail::Lanes (&wz)[KdeVjpBlock::B][8],
                                               const detail::Lanes (&wzz)[KdeVjpBlock::B][8]) {
  for (std::size_t r = 0; r < KdeVjpBlock::B; ++r) {
    if (j0 + 8 <= M) {
      sums.d[r].add_eight(wz[r]);
      sums.q[r].add_eight(wzz[r]);
    } else {
      for (std::size_t k = 0; j0 + k < M; ++k) sums.d[r].add(wz[r][k]), sums.q[r].add(wzz[r][k]);
    }
  }
}

// The block's pass over the samples one by one: its sums, and the sample side's partials of block b
// into row (or, for the last partial block, each query's terms into call.singles).
[[gnu::always_inline]] inline void kde_vjp_sample_pass(const KdeVjpBlock& q, KdeVjpSums& sums, KdeVjpCall call,
                                                       const KdeVjpScratch& scratch, std::size_t b, double* row) {
  using detail::Lanes;
  constexpr std::size_t B = KdeVjpBlock::B;
  const std::size_t M = call.samples.size();
  for (std::size_t j0 = 0; j0 < M; j0 += 8) {
    Lanes wz[B][8], wzz[B][8], terms[8 * B];
    kde_vjp_weigh(q, call.h, scratch, call.samples, j0, wz, wzz, terms);
    kde_vjp_add(sums, M, j0, wz, wzz);
    if (b < call.full_blocks) {
      kde_query_partials(terms, row + j0);
    } else {
      for (std::size_t i = 0; i < call.rest; ++i)
        for (std::size_t k = 0; k < 8; ++k)
          call.singles[i * call.padded_m + j0 + k] = terms[k * B + i / detail::kLanes][i % detail::kLanes];
    }
  }
}

// Adds the kept w z and w z^2 of each of the M samples, read through the table (index), to sums in
// sample order. (Out of line: inlined into the block, the loop is left too few registers beside the
// block's values held in them, and spills.)
[[gnu::noinline]] inline void kde_vjp_table_sums(KdeVjpSums& sums, const KdeVjpScratch& scratch,
                                                 const std::uint32_t* index, std::size_t M) {
  using detail::Lanes;
  constexpr std::size_t B = KdeVjpBlock::B;
  for (std::size_t j0 = 0; j0 < M; j0 += 8) {
    Lanes wz[B][8], wzz[B][8];
    for (std::size_t k = 0; k < 8; ++k) {
      const std::size_t u = index[std::min(j0 + k, M - 1)];
      for (std::size_t r = 0; r < B; ++r) wz[r][k] = scratch.wz[u * B + r], wzz[r][k] = scratch.wzz[u * B + r];
    }
    kde_vjp_add(sums, M, j0, wz, wzz);
  }
}

// kde_vjp_sample_pass through the table of distinct values: each value's terms formed once and kept,
// then read by each sample in sample order.
[[gnu::always_inline]] inline void kde_vjp_distinct_pass(const KdeVjpBlock& q, KdeVjpSums& sums, KdeVjpCall call,
                                                         KdeVjpScratch& scratch, std::size_t b, double* row) {
  using detail::Lanes;
  constexpr std::size_t B = KdeVjpBlock::B;
  const std::size_t M = call.samples.size();
  const KdeDistinct& distinct = *call.distinct;
  const std::size_t U = distinct.values.size(), padded_u = (U + 7) / 8 * 8;
  scratch.wz.resize(padded_u * B), scratch.wzz.resize(padded_u * B), scratch.term.resize(padded_u * B);
  scratch.partial.resize(padded_u);
  for (std::size_t u0 = 0; u0 < U; u0 += 8) {
    Lanes wz[B][8], wzz[B][8], terms[8 * B];
    kde_vjp_weigh(q, call.h, scratch, distinct.values, u0, wz, wzz, terms);
    for (std::size_t k = 0; k < 8; ++k)
      for (std::size_t r = 0; r < B; ++r) {
        scratch.wz[(u0 + k) * B + r] = wz[r][k];
        scratch.wzz[(u0 + k) * B + r] = wzz[r][k];
        scratch.term[(u0 + k) * B + r] = terms[k * B + r];
      }
    if (b < call.full_blocks) kde_query_partials(terms, scratch.partial.data() + u0);
  }
  const std::uint32_t* index = distinct.index.data();
  kde_vjp_table_sums(sums, scratch, index, M);
  if (b < call.full_blocks) {
    for (std::size_t j = 0; j < M; ++j) row[j] = scratch.partial[index[j]];
  } else {
    for (std::size_t i = 0; i < call.rest; ++i)
      for (std::size_t j = 0; j < M; ++j)
        call.singles[i * call.padded_m + j] = scratch.term[index[j] * B + i / detail::kLanes][i % detail::kLanes];
  }
}

// Stores the block's dx and bandwidth terms, from its sums, for the queries from i0 on.
template <class T>
[[gnu::always_inline]] inline void kde_vjp_block_finish(const KdeVjpBlock& q, const KdeVjpSums& sums, double h,
                                                        std::size_t i0, std::span<T> dx, std::span<double> bandwidth) {
  using detail::Lanes;
  for (std::size_t r = 0; r < KdeVjpBlock::B; ++r) {
    const std::size_t i = i0 + r * detail::kLanes;
    if (i >= dx.size()) break;
    const Lanes d_total = sums.d[r].total();
    Lanes q_total = sums.q[r].total(), d = ((-d_total) / h) * q.c[r];
    if (q.any_kept[r]) {
      // (-sum_j e z) cot / S / h, as a sample's terms: no quotient on the way overflows or vanishes
      // where the result does not (h near 0 or beyond 1e300)
      d = math::select(q.from_terms[r], (-d_total) * q.scale[r], d);
      q_total = math::select(q.from_terms[r], q_total / q.sums[r], q_total);
    }
    detail::store(dx, i, d);
    detail::store(bandwidth, i, q.c[r] * ((q_total + (-1.0)) / h));
  }
}

// Block b of kde_vjp: its queries' dx and bandwidth terms, and the sample side's partials into row.
// (Out of line, with its steps inlined: one call a block of eight queries.)
template <class T>
[[gnu::noinline]] void kde_vjp_block(std::size_t b, double* row, std::span<const T> x,
                                   std::span<const T> cot, KdeVjpCall call, KdeVjpScratch& scratch, std::span<T> dx,
                                   std::span<double> bandwidth) {
  KdeVjpBlock q;
  KdeVjpSums sums;
  kde_vjp_block_terms(q, x, cot, b * 8, call, scratch);
  if (call.distinct->taken)
    kde_vjp_distinct_pass(q, sums, call, scratch, b, row);
  else
    kde_vjp_sample_pass(q, sums, call, scratch, b, row);
  kde_vjp_block_finish(q, sums, call.h, b * 8, dx, bandwidth);
}

// The sample side's sums over blocks b0 .. b0 + count (whose partials are rows of partials, the last
// partial block's in call.singles), kLanes samples to a counter: a sum that ends here (one_chunk) is
// stored in dsamples, else carried in by_sample.
template <class T>
void kde_vjp_join_samples(std::span<const double> partials, KdeVjpCall call, std::size_t b0, std::size_t count,
                          bool one_chunk, PairwiseCounter<detail::Lanes>* by_sample, std::span<T> dsamples) {
  using detail::Lanes;
  const std::size_t sample_groups = call.padded_m / detail::kLanes;
  // (a row's lanes past M are read, never stored)
  const std::size_t grain = std::max<std::size_t>(1, 65536 / detail::kLanes / count);
  parallel_for_ranges(sample_groups, grain, [&](std::size_t begin, std::size_t end) {
    PairwiseCounter<Lanes> local;
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t j = g * detail::kLanes;
      PairwiseCounter<Lanes>& sum = one_chunk ? local : by_sample[g];
      if (one_chunk) local.clear();
      for (std::size_t b = b0; b < b0 + count; ++b) {
        if (b < call.full_blocks) {
          Lanes v;
          std::memcpy(&v, &partials[(b - b0) * call.padded_m + j], sizeof v);
          sum.append_block(8, v);
        } else {
          for (std::size_t i = 0; i < call.rest; ++i) {
            Lanes v;
            std::memcpy(&v, &call.singles[i * call.padded_m + j], sizeof v);
            sum.add(v);
          }
        }
      }
      if (one_chunk) detail::store(dsamples, j, local.total());
    }
  });
}

template <class T>
Status kde_vjp(std::span<const T> x, std::span<const T> samples_in, std::span<const T> h_in,
               std::span<const T> cot, std::span<T> dx, std::span<T> dsamples, std::span<T> dh) {
  using detail::Lanes;
  const std::size_t n = x.size();
  const std::size_t M = samples_in.size();
  if (cot.size() != n || dx.size() != n || dsamples.size() != M || h_in.size() != 1 || dh.size() != 1)
    return KernelError{"kde vjp shape mismatch"};
  const double h = h_in[0];
  std::vector<double> wide;
  const std::span<const double> samples = widened(samples_in, wide);
  // One pass over queries x samples forms each weight once, for both sides: the queries run eight at a
  // time (a block of kKdeBlockRegisters registers), each with its shift and normaliser (and the limit's
  // group where the density vanishes or distinct samples tie at the shift), and take dx from sum_j w z
  // and the bandwidth term from sum_j w z^2 (pairwise over the samples, eight to a block); each sample
  // takes the eight queries' terms w z / h cot as one partial, ((t0 + t1) + (t2 + t3)) + ((t4 + t5) +
  // (t6 + t7)), the block a pairwise sum over the queries takes for them, and the partials are added in
  // query order afterwards (a partial last block's terms one by one). So every sum has the bits of the
  // pairwise sum in order, whatever the threads. The products take the careful z (see kde_weight)
  // everywhere: the same bits as the plain one wherever those are not NaN.
  //
  // The weights w = e / S are made of the normaliser's own terms e = exp(m - z^2 / 2), kept with z
  // from the query terms' passes (up to kde_kept_terms values a register): the sums take e z and
  // e z^2, a sample's term is e z (cot / S) / h and dx is -(sum_j e z) (cot / S) / h, so a term costs
  // no exponential or division of its own. A lane whose density vanishes, whose nearest samples tie or
  // whose cot / S / h is not finite (cot infinite or NaN, S NaN, h next to 0) takes exp(m - z^2 / 2
  // - ln S) instead, formed again for each term, and so does every lane beyond that many values. (The
  // lane's own choice: its bits do not depend on the company. e / S is the nearer of the two, as
  // m - z^2 / 2 - ln S carries the rounding of its larger parts into the exponential.)
  const std::size_t full_blocks = n / 8, rest = n % 8;
  const std::size_t blocks = full_blocks + (rest != 0);
  const std::size_t padded_m = (M + 7) / 8 * 8;
  // the sample side's partials, a row of padded_m per block, for up to `chunk` blocks at a time (8 MiB)
  const std::size_t chunk = std::max<std::size_t>(1, (std::size_t{1} << 20) / std::max<std::size_t>(padded_m, 8));
  std::vector<double> partials(std::min(chunk, blocks) * padded_m), singles(rest * padded_m), bandwidth(n);
  // the sample side's sums, kLanes samples to a counter (a lane each: the bits of each one's own sum),
  // kept from chunk to chunk where there are several (one chunk finishes each sum at once)
  const std::size_t sample_groups = padded_m / detail::kLanes;
  const bool one_chunk = blocks != 0 && blocks <= chunk;
  std::unique_ptr<PairwiseCounter<Lanes>[]> by_sample(new PairwiseCounter<Lanes>[one_chunk ? 0 : sample_groups]);
  KdeDistinct distinct;
  kde_find_distinct(samples, distinct, 15);
  const bool keep_terms = (distinct.taken ? distinct.values.size() : M) <= kde_kept_terms;
  const KdeVjpCall call{samples, h, &distinct, keep_terms, full_blocks, rest, padded_m, singles.data()};
  for (std::size_t b0 = 0; b0 < blocks; b0 += chunk) {
    const std::size_t count = std::min(chunk, blocks - b0);
    parallel_for_ranges(count, std::max<std::size_t>(1, kde_grain(M) / 8), [&](std::size_t begin, std::size_t end) {
      KdeVjpScratch scratch;
      for (std::size_t b = b0 + begin; b < b0 + end; ++b)
        kde_vjp_block(b, partials.data() + (b - b0) * padded_m, x, cot, call, scratch, dx,
                      std::span<double>(bandwidth));
    });
    kde_vjp_join_samples(std::span<const double>(partials), call, b0, count, one_chunk, by_sample.get(), dsamples);
  }
  if (!one_chunk)
    for (std::size_t g = 0; g < sample_groups; ++g) detail::store(dsamples, g * detail::kLanes, by_sample[g].total());
  dh[0] = static_cast<T>(pairwise_sum(bandwidth));
  return std::nullopt;
}

}  // namespace corvane::multivariate
