#pragma once
// What a set {x in R^3 : a_i . x <= b_i} is before any volume is measured: without interior (empty,
// or flat: pinned to a plane, a line or a point; volume 0 either way), unbounded (it has interior and
// some y != 0 has a_i . y <= 0 for every row; volume +inf, recession.hpp), or bounded with interior.
// Decided from the rows as given, exactly where rounding could tip the decision, and no row moved to
// make it.
//
// Interior: the largest ball inside the set, max t with a_i . x + |a_i| t <= b_i, a linear program in
// four variables (small_lp.hpp; rows in an order shuffled from a fixed seed, so every call gives the
// same bits). Its answer is then checked exactly on the rows as given: a point strictly inside every
// row proves interior (inside_point.hpp); rows of the final basis with a Farkas certificate prove that
// there is none (farkas.hpp). Where neither settles it, the program runs again about its point, on
// offsets carried to twice the working precision (a set whose interior is narrower than the spacing
// of the doubles about it), and its point (two doubles a coordinate) or basis is checked the same way.
// Only where that fails too does a homogenised form of the program run over exact rationals
// (exact_rational.hpp), whose optimum value's sign is the answer: no rounded number and no tolerance
// decides, and the answer is the same in every row order.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kernels/halfspaces/polytope/exact_rational.hpp"
#include "kernels/halfspaces/polytope/farkas.hpp"
#include "kernels/halfspaces/polytope/inside_point.hpp"
#include "kernels/halfspaces/polytope/recession.hpp"
#include "kernels/halfspaces/polytope/small_lp.hpp"
#include "math/compensated.hpp"

namespace corvane::halfspaces {

enum class Interior { kNone, kSome };

struct InteriorPoint {
  Interior kind = Interior::kNone;  // decided exactly
  // A point inside: strictly, or within its own rounding of a point strictly inside (the exact
  // program's, rounded), and about the largest ball about it.
  std::array<double, 3> x{};
  double radius = 0.0;
};

// The deterministic shuffle of the program and the cone: xorshift from a fixed seed.
inline std::vector<std::int32_t> shuffled(std::span<const std::int32_t> ids) {
  std::vector<std::int32_t> order(ids.begin(), ids.end());
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = order.size(); i > 1; --i) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    std::swap(order[i - 1], order[static_cast<std::size_t>(s % i)]);
  }
  return order;
}

// The rounded program, max t with a_i . x + |a_i| t <= b_i in the box |z_k| <= M, on the rows scaled
// each by a power of two (sa, sb, len) and their offsets by one more common power of two (a rounded
// program may round tiny offsets away: its answer is only a candidate). Its point, in the rows'
// units, and the rows of its final basis.
inline std::array<double, 4> rounded_interior(std::span<const std::array<double, 3>> sa, std::span<const double> sb,
                                              std::span<const double> len, std::span<const std::int32_t> order,
                                              LpBasis& basis) {
  double big = 0.0;
  for (std::int32_t i : order) big = std::fmax(big, std::fabs(sb[static_cast<std::size_t>(i)]));
  const int e = big > 0.0 ? std::ilogb(big) : 0;
  thread_local std::vector<LpRow<4>> rows;
  rows.clear();
  rows.reserve(order.size());
  for (std::int32_t i : order) {
    const auto& ai = sa[static_cast<std::size_t>(i)];
    rows.push_back({{ai[0], ai[1], ai[2], len[static_cast<std::size_t>(i)]}, std::ldexp(sb[static_cast<std::size_t>(i)], -e), i});
  }
  const std::array<double, 4> z = seidel<4>(std::span<const LpRow<4>>(rows), {0.0, 0.0, 0.0, 1.0}, 0x1p20, basis);
  return {std::ldexp(z[0], e), std::ldexp(z[1], e), std::ldexp(z[2], e), std::ldexp(z[3], e)};
}

// The rounded program by Clarkson's sampling: on a part of the rows (the first of the shuffled order),
// then again with the rows its optimum breaks beyond their rounding first, until none does. Where many
// rows bear on the optimum (a set whose every plane passes near one point or line) Seidel's method
// over all of them finds it anew on the rows before dozens of times; the sample
// settles it on a few hundred rows and one pass over the rest. The answer is a candidate like any
// other (the caller checks it exactly): only the work depends on the sample.
inline std::array<double, 4> sampled_interior(std::span<const std::array<double, 3>> sa, std::span<const double> sb,
                                              std::span<const double> len, std::span<const std::int32_t> order,
                                              LpBasis& basis) {
  const std::size_t m = order.size();
  if (m <= 512) return rounded_interior(sa, sb, len, order, basis);
  thread_local std::vector<std::int32_t> sample;
  thread_local std::vector<char> taken;
  const auto size = static_cast<std::size_t>(8.0 * std::sqrt(static_cast<double>(m)));
  sample.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(size));
  taken.assign(sb.size(), 0);
  for (std::int32_t i : sample) taken[static_cast<std::size_t>(i)] = 1;
  for (int round = 0; round < 8; ++round) {
    const std::array<double, 4> z = rounded_interior(sa, sb, len, sample, basis);
    const std::size_t before = sample.size();
    for (std::int32_t i : order) {
      if (taken[static_cast<std::size_t>(i)]) continue;
      const auto& ai = sa[static_cast<std::size_t>(i)];
      const double p0 = ai[0] * z[0], p1 = ai[1] * z[1], p2 = ai[2] * z[2], p3 = len[static_cast<std::size_t>(i)] * z[3];
      const double bi = sb[static_cast<std::size_t>(i)];
      const double v = ((p0 + p1) + (p2 + p3)) - bi;
      // (a tolerance on values: it only chooses the rows the next round takes first)
      const double bound = 0x1p-50 * (((std::fabs(p0) + std::fabs(p1)) + (std::fabs(p2) + std::fabs(p3))) + std::fabs(bi));
      if (!(v <= bound)) {
        sample.push_back(i);
        taken[static_cast<std::size_t>(i)] = 1;
      }
    }
    // The rows it broke first: each moves the optimum, which costs least among few rows before it.
    std::rotate(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(before), sample.end());
    if (sample.size() == before) return z;
  }
  return rounded_interior(sa, sb, len, order, basis);
}

// Whether the set {x : a_i . x <= b_i, i in order} has interior, decided exactly on the rows as given
// (a, b). The rounded program runs first, on the scaled rows (sa, sb, len): a point of it strictly
// inside every row proves interior; a Farkas certificate among the rows of its basis (exact weights on
// two, three or four rows, see farkas_sign) proves none. Where neither settles it, the interior (if
// any) is likely narrower than the program's rounding about its point z: the program runs again on the
// offsets about z, carried to twice the working precision, so its rounding is of the interior's own
// width, and its point z + y (two doubles a coordinate) or its basis settles it the same way. Only
// where that fails too (an interior below about 2^-100 of the point's size, or a flat set whose
// certificate lies off both bases) does the homogenised program run over exact rationals.
inline InteriorPoint decide_interior(std::span<const std::array<double, 3>> a, std::span<const double> b,
                                     std::span<const std::array<double, 3>> sa, std::span<const double> sb,
                                     std::span<const double> len, std::span<const std::int32_t> order) {
  LpBasis basis;
  const std::array<double, 4> z = rounded_interior(sa, sb, len, order, basis);
  InteriorPoint out;
  out.x = {z[0], z[1], z[2]};
  out.radius = z[3];
  if (z[3] > 0.0 && strictly_inside(a, b, order, out.x)) {
    out.kind = Interior::kSome;
    return out;
  }
  if (basis_refutes(a, b, basis)) return InteriorPoint{};
  if (std::isfinite(z[0]) && std::isfinite(z[1]) && std::isfinite(z[2])) {
    thread_local std::vector<double> g;
    g.assign(sb.size(), 0.0);
    bool finite = true;
    for (std::int32_t i : order) {
      const auto& ai = sa[static_cast<std::size_t>(i)];
      const double gi = math::dot2<3>({-ai[0], -ai[1], -ai[2]}, out.x, sb[static_cast<std::size_t>(i)]);
      finite = finite && std::isfinite(gi);
      g[static_cast<std::size_t>(i)] = gi;
    }
    if (finite) {
      LpBasis near;
      const std::array<double, 4> y = sampled_interior(sa, g, len, order, near);
      if (y[3] > 0.0 && strictly_inside(a, b, order, out.x, {y[0], y[1], y[2]})) {
        out.kind = Interior::kSome;
        for (int k = 0; k < 3; ++k) out.x[static_cast<std::size_t>(k)] += y[static_cast<std::size_t>(k)];
        out.radius = y[3];
        return out;
      }
      if (basis_refutes(a, b, near)) return InteriorPoint{};
    }
  }
  const corvane_exact::RationalInterior q = corvane_exact::exact_interior(a, b, order);
  InteriorPoint exact;
  if (q.some) exact = {Interior::kSome, q.x, q.radius};
  return exact;
}

// Whether the set (with interior) has points beyond `limit` on some axis, exactly: whether it keeps
// interior with the row -x_k <= -limit, or x_k <= -limit, added (its part beyond has interior where
// there is any, the set's interior being dense in it).
inline bool reaches_beyond(std::span<const std::array<double, 3>> a, std::span<const double> b,
                           std::span<const std::array<double, 3>> sa, std::span<const double> sb,
                           std::span<const double> len, std::span<const std::int32_t> order, double limit) {
  const std::size_t m = a.size();
  std::vector<std::array<double, 3>> ea(a.begin(), a.end()), esa(sa.begin(), sa.end());
  std::vector<double> eb(b.begin(), b.end()), esb(sb.begin(), sb.end()), elen(len.begin(), len.end());
  std::vector<std::int32_t> eorder(order.begin(), order.end());
  ea.push_back({0.0, 0.0, 0.0});
  esa.push_back({0.0, 0.0, 0.0});
  eb.push_back(-limit);
  esb.push_back(-limit);
  elen.push_back(1.0);
  eorder.push_back(static_cast<std::int32_t>(m));
  for (int k = 0; k < 3; ++k)
    for (double s : {1.0, -1.0}) {
      std::array<double, 3> row{0.0, 0.0, 0.0};
      row[static_cast<std::size_t>(k)] = -s;
      ea[m] = esa[m] = row;
      if (decide_interior(ea, eb, esa, esb, elen, eorder).kind == Interior::kSome) return true;
    }
  return false;
}


// What the set is, decided exactly on the rows as given (ga, gb), the scaled rows (sa, sb, len, unit
// normals n) serving the rounded programs; `active` the rows that bound something, `far_rows` those
// whose plane lies beyond 2^1022 of the origin (read by every decision), `opposite` the pairs of rows
// whose normals are opposite to rounding. `first_pass(far)`, given the farthest plane's distance from
// the origin, cuts the set plainly in the cube about the origin four times that distance and returns
// the mean of its vertices where it closed the set deep inside, else nothing.
struct SetDecision {
  enum class Kind { kNoInterior, kUnbounded, kBounded };
  Kind kind = Kind::kNoInterior;
  InteriorPoint inside;
  // Every offset positive with the ball about the origin no smaller than 1/64 of the farthest plane's
  // distance: the origin is the point inside, and no first pass ran.
  bool origin_inside = false;
  // The first pass closed the set about a point proven inside (inside.x): the measure goes on from it.
  bool primed = false;
  std::vector<std::int32_t> decided;  // the active and far rows, in index order
  std::vector<std::int32_t> order;    // the same, shuffled: every program's and the cone's order
};

template <class FirstPass>
SetDecision decide_set(std::span<const std::array<double, 3>> ga, std::span<const double> gb,
                       std::span<const std::array<double, 3>> sa, std::span<const double> sb,
                       std::span<const double> len, std::span<const std::array<double, 3>> n,
                       std::span<const std::int32_t> active, std::span<const std::int32_t> far_rows,
                       std::span<const std::array<std::int32_t, 2>> opposite, FirstPass&& first_pass) {
  using Kind = SetDecision::Kind;
  SetDecision out;
  // Two rows exactly opposite with no gap between their planes (contradictory, or one plane written as
  // two rows) prove that there is no interior first, whichever rows the program's optimum ends on.
  for (const auto& [p, q] : opposite) {
    const std::array<std::array<double, 3>, 2> pa = {ga[static_cast<std::size_t>(p)], ga[static_cast<std::size_t>(q)]};
    const std::array<double, 2> pb = {gb[static_cast<std::size_t>(p)], gb[static_cast<std::size_t>(q)]};
    int sign = 0;
    if (farkas_sign(pa, pb, sign) && sign <= 0) return out;
  }
  // Every decision reads the rows beyond 2^1022 too.
  out.decided.assign(active.begin(), active.end());
  out.decided.insert(out.decided.end(), far_rows.begin(), far_rows.end());
  std::sort(out.decided.begin(), out.decided.end());
  out.order = shuffled(out.decided);
  const std::span<const std::int32_t> order = out.order;
  // Every offset positive: the origin lies strictly inside every row, which proves interior without
  // the program. Where the ball about it is also no smaller than 1/64 of the farthest plane's
  // distance (the common case: the set about the origin, not far beside it), the measure starts from
  // a cube about the origin.
  const double inf = std::numeric_limits<double>::infinity();
  double nearest = inf, farthest = 0.0, far = 0.0;
  bool positive = true;
  for (std::int32_t i : active) {
    const double h = sb[static_cast<std::size_t>(i)] / len[static_cast<std::size_t>(i)];
    nearest = std::fmin(nearest, h);
    farthest = std::fmax(farthest, h);
    far = std::fmax(far, std::fabs(h));
    positive = positive && gb[static_cast<std::size_t>(i)] > 0.0;
  }
  for (std::int32_t i : far_rows) positive = positive && gb[static_cast<std::size_t>(i)] > 0.0;
  InteriorPoint& inside = out.inside;
  out.origin_inside = positive && nearest >= 0x1p-6 * farthest;
  // Four rows whose normals surround the origin prove at once that the set is bounded if it has
  // interior (recession.hpp).
  const bool four = bounded_by_four(ga, n, order);
  // Then the first pass: where it closes the set, the mean of its vertices is the candidate point, and
  // strictly inside every row (exactly) it proves interior without the program.
  if (out.origin_inside) {
    inside.kind = Interior::kSome;
    inside.radius = farthest;
  } else if (four) {
    if (const std::optional<std::array<double, 3>> mean = first_pass(far); mean && strictly_inside(ga, gb, order, *mean)) {
      inside.kind = Interior::kSome;
      inside.x = *mean;
      out.primed = true;
    }
  }
  if (!out.origin_inside && !out.primed) {
    if (positive) {
      // Interior proven all the same; the program only places the first box about a point deeper inside.
      LpBasis basis;
      const std::array<double, 4> z = rounded_interior(sa, sb, len, order, basis);
      inside.kind = Interior::kSome;
      inside.x = {z[0], z[1], z[2]};
      inside.radius = z[3];
      if (!(z[3] > 0.0 && strictly_inside(ga, gb, order, inside.x)))
        inside.x = {0.0, 0.0, 0.0}, inside.radius = std::fmax(nearest, 0.0);
    } else {
      inside = decide_interior(ga, gb, sa, sb, len, order);
    }
  }
  if (inside.kind == Interior::kNone) return out;
  // With interior: unbounded exactly when the cone {y : a_i . y <= 0} holds some y != 0. Four rows
  // about the origin prove it does not at once; else the cone is clipped exactly (recession.hpp).
  out.kind = !four && has_recession(ga, order) ? Kind::kUnbounded : Kind::kBounded;
  return out;
}
}  // namespace corvane::halfspaces
