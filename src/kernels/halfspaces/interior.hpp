#pragma once
// What a set {x in R^3 : a_i . x <= b_i} is before any volume is measured: without interior (empty,
// or flat: pinned to a plane, a line or a point; volume 0 either way), unbounded (it has interior and
// some y != 0 has a_i . y <= 0 for every row; volume +inf), or bounded with interior. Decided from the
// rows as given, exactly where rounding could tip the decision, and no row moved to make it.
//
// Interior: the largest ball inside the set, max t with a_i . x + |a_i| t <= b_i, a linear program in
// four variables (small_lp.hpp; rows in an order shuffled from a fixed seed, so every call gives the
// same bits). Its answer is then checked exactly on the rows as given: a point strictly inside every
// row proves interior; rows of the final basis with weights l_i >= 0, sum l_i a_i = 0 and
// sum l_i b_i <= 0 (a Farkas certificate on two, three or four rows: exactly opposite rows, coplanar
// normals, or four normals about the origin) prove that there is none, since
// sum l_i a_i . x <= sum l_i b_i <= 0 = sum l_i a_i . x leaves every such row tight on the whole set.
// Where neither settles it, the program runs again about its point, on offsets carried to twice the
// working precision (a set whose interior is narrower than the spacing of the doubles about it), and
// its point (two doubles a coordinate) or basis is checked the same way. Only where that fails too does
// a homogenised form of the program run over exact rationals (GMP), whose optimum value's
// sign is the answer: no rounded number and no tolerance decides, and the answer is the same in every
// row order.
//
// Unbounded: the cone {y : a_i . y <= 0} holds some y != 0 exactly when one of the six squares
// y_k = +-1, |y_j| <= 1 meets it; each is clipped by the rows as lines in the square's plane with
// every vertex kept as the two lines through it and every side decided by an exact determinant sign,
// so a cone pinned to a line (a prism) or a plane keeps its one direction.

#include <gmpxx.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "kernels/halfspaces/inside_point.hpp"
#include "kernels/halfspaces/small_lp.hpp"
#include "math/compensated.hpp"
#include "math/exact_sign.hpp"

namespace corvane::halfspaces {

// Whether rows l_i >= 0, not all 0, with sum l_i a_i = 0 exist among `rows` (two, three or four of
// them, sharing no smaller such set): then sign_out is the sign of sum l_i b_i. Exact.
inline bool farkas_sign(std::span<const std::array<double, 3>> a, std::span<const double> b, int& sign_out) {
  using math::exact_dot_sign;
  const std::size_t n = a.size();
  auto cross_c = [&](std::size_t i, std::size_t k, int c) {
    const int p = (c + 1) % 3, q = (c + 2) % 3;
    return exact_dot_sign<2>({a[i][p], -a[i][q]}, {a[k][q], a[k][p]});
  };
  if (n == 2) {
    // exactly opposite: a_1 = -mu a_0, mu > 0; l = (|a_1[j]|, |a_0[j]|)
    for (int c = 0; c < 3; ++c)
      if (cross_c(0, 1, c) != 0) return false;
    if (exact_dot_sign<3>(a[0], a[1]) >= 0) return false;
    const int j = a[0][0] != 0.0 ? 0 : (a[0][1] != 0.0 ? 1 : 2);
    sign_out = exact_dot_sign<2>({b[0], b[1]}, {std::fabs(a[1][j]), std::fabs(a[0][j])});
    return true;
  }
  if (n == 3) {
    if (math::exact_det3_sign(a[0], a[1], a[2]) != 0) return false;
    // Coplanar: l_i = (a_j x a_k)_c for (i, j, k) cyclic and a coordinate c the plane's normal has.
    for (int c = 0; c < 3; ++c) {
      const int s0 = cross_c(1, 2, c), s1 = cross_c(2, 0, c), s2 = cross_c(0, 1, c);
      if (s0 == 0 && s1 == 0 && s2 == 0) continue;
      if (!(s0 == s1 && s1 == s2)) return false;
      const int p = (c + 1) % 3, q = (c + 2) % 3;
      const std::array<double, 3> terms[6] = {
          {b[0], a[1][p], a[2][q]}, {-b[0], a[1][q], a[2][p]}, {b[1], a[2][p], a[0][q]},
          {-b[1], a[2][q], a[0][p]}, {b[2], a[0][p], a[1][q]}, {-b[2], a[0][q], a[1][p]}};
      sign_out = s0 * math::exact_products_sign<3>(terms, 6);
      return true;
    }
    return false;
  }
  if (n == 4) {
    // l_i = (-1)^i det(the other three), all of one sign and none 0.
    int s[4];
    for (int i = 0; i < 4; ++i) {
      std::array<double, 3> r[3];
      for (int k = 0, t = 0; k < 4; ++k)
        if (k != i) r[t++] = a[static_cast<std::size_t>(k)];
      s[i] = (i % 2 ? -1 : 1) * math::exact_det3_sign(r[0], r[1], r[2]);
      if (s[i] == 0 || s[i] != s[0]) return false;
    }
    std::array<double, 4> terms[24];
    int count = 0;
    static constexpr int kPerm[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {1, 0, 2}, {2, 1, 0}};
    for (int i = 0; i < 4; ++i) {
      int rows[3];
      for (int k = 0, t = 0; k < 4; ++k)
        if (k != i) rows[t++] = k;
      for (int p = 0; p < 6; ++p) {
        const double sign = (p < 3 ? 1.0 : -1.0) * (i % 2 ? -1.0 : 1.0);
        terms[count++] = {sign * b[static_cast<std::size_t>(i)], a[static_cast<std::size_t>(rows[0])][kPerm[p][0]],
                          a[static_cast<std::size_t>(rows[1])][kPerm[p][1]],
                          a[static_cast<std::size_t>(rows[2])][kPerm[p][2]]};
      }
    }
    sign_out = s[0] * math::exact_products_sign<4>(terms, 24);
    return true;
  }
  return false;
}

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
// over all of them finds it anew on the rows before dozens of times (1.5 ms at 2048 rows); the sample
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

// The same question over exact rationals, made homogeneous so that its box is the unit one whatever
// the rows: max t with a_i . x - b_i s + |a_i|_1 t <= 0, t <= s, s >= 0, |x_k|, |s|, |t| <= 1. Its value
// is 0 where the set has no interior (empty or flat) and positive where it has (then x / s lies inside
// and a ball of radius t / s about it), whatever the rows' degeneracy: the exact optimum value decides,
// not the point. Returns that point where there is interior.
inline InteriorPoint exact_interior(std::span<const std::array<double, 3>> a, std::span<const double> b,
                                    std::span<const std::int32_t> order) {
  using Q = mpq_class;
  std::vector<LpRow<5, Q>> rows;
  rows.reserve(order.size() + 2);
  rows.push_back({{Q(0), Q(0), Q(0), Q(-1), Q(1)}, Q(0), -1});  // t <= s
  rows.push_back({{Q(0), Q(0), Q(0), Q(-1), Q(0)}, Q(0), -1});  // s >= 0
  for (std::int32_t i : order) {
    const auto& ai = a[static_cast<std::size_t>(i)];
    LpRow<5, Q> r{{Q(ai[0]), Q(ai[1]), Q(ai[2]), Q(-b[static_cast<std::size_t>(i)]), Q(0)}, Q(0), i};
    r.h[4] = abs(r.h[0]) + abs(r.h[1]) + abs(r.h[2]);
    rows.push_back(std::move(r));
  }
  LpBasis basis;
  const std::array<Q, 5> z = seidel<5, Q>(std::span<const LpRow<5, Q>>(rows), {Q(0), Q(0), Q(0), Q(0), Q(1)}, Q(1), basis);
  InteriorPoint out;
  if (sgn(z[4]) <= 0) return out;
  out.kind = Interior::kSome;
  const double big = std::numeric_limits<double>::max();
  for (int k = 0; k < 3; ++k) {
    const double v = Q(z[k] / z[3]).get_d();
    out.x[static_cast<std::size_t>(k)] = std::fmax(-big, std::fmin(big, v));
  }
  out.radius = std::fmin(Q(z[4] / z[3]).get_d(), big);
  return out;
}

// Whether rows of the basis (two, three or four of them, box sides left out) carry a Farkas
// certificate with sum l_i b_i <= 0 (farkas_sign): then the set has no interior, exactly.
inline bool basis_refutes(std::span<const std::array<double, 3>> a, std::span<const double> b, const LpBasis& basis) {
  std::array<std::array<double, 3>, 8> ba;
  std::array<double, 8> bb;
  int n = 0;
  for (int k = 0; k < basis.size; ++k) {
    const std::int32_t id = basis.id[static_cast<std::size_t>(k)];
    if (id < 0) continue;
    ba[static_cast<std::size_t>(n)] = a[static_cast<std::size_t>(id)];
    bb[static_cast<std::size_t>(n)] = b[static_cast<std::size_t>(id)];
    ++n;
  }
  for (unsigned mask = 1; mask < (1u << n); ++mask) {
    const int count = __builtin_popcount(mask);
    if (count < 2 || count > 4) continue;
    std::array<std::array<double, 3>, 4> sa4;
    std::array<double, 4> sb4;
    int t = 0;
    for (int k = 0; k < n; ++k)
      if (mask & (1u << k)) sa4[static_cast<std::size_t>(t)] = ba[static_cast<std::size_t>(k)], sb4[static_cast<std::size_t>(t++)] = bb[static_cast<std::size_t>(k)];
    int sign = 0;
    if (farkas_sign(std::span(sa4.data(), static_cast<std::size_t>(count)), std::span(sb4.data(), static_cast<std::size_t>(count)), sign) &&
        sign <= 0)
      return true;
  }
  return false;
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
  return exact_interior(a, b, order);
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

// Whether the four normals are about the origin: l_i = (-1)^i det(the other three) all of one sign and
// none 0, so sum l_i a_i = 0 with every l_i > 0 and the normals span space. Then a_i . y <= 0 for all
// four leaves only y = 0 (sum l_i a_i . y = 0 makes each term 0), exactly.
inline bool about_origin(const std::array<std::array<double, 3>, 4>& a) {
  int s0 = 0;
  for (int i = 0; i < 4; ++i) {
    std::array<double, 3> r[3];
    for (int k = 0, t = 0; k < 4; ++k)
      if (k != i) r[t++] = a[static_cast<std::size_t>(k)];
    const int s = (i % 2 ? -1 : 1) * math::exact_det3_sign(r[0], r[1], r[2]);
    if (s == 0 || (i > 0 && s != s0)) return false;
    s0 = s;
  }
  return true;
}

// A quick proof that no y != 0 has a_i . y <= 0 for every row: four rows about the origin among those
// whose unit normals n reach farthest along the four directions of a regular tetrahedron, else along
// the six axis directions. False proves nothing (has_recession then decides).
inline bool bounded_by_four(std::span<const std::array<double, 3>> a, std::span<const std::array<double, 3>> n,
                            std::span<const std::int32_t> order) {
  static constexpr double kDir[10][3] = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}, {1, 0, 0},
                                         {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  std::array<std::int32_t, 10> pick;
  std::array<double, 10> best;
  pick.fill(-1);
  best.fill(-1.0);
  for (std::int32_t i : order) {
    const auto& ni = n[static_cast<std::size_t>(i)];
    for (int d = 0; d < 10; ++d) {
      const double v = (kDir[d][0] * ni[0] + kDir[d][1] * ni[1]) + kDir[d][2] * ni[2];
      if (v > best[static_cast<std::size_t>(d)]) best[static_cast<std::size_t>(d)] = v, pick[static_cast<std::size_t>(d)] = i;
    }
  }
  auto test = [&](int p, int q, int r, int s) {
    const int at[4] = {p, q, r, s};
    std::array<std::array<double, 3>, 4> rows;
    for (int k = 0; k < 4; ++k) {
      const std::int32_t id = pick[static_cast<std::size_t>(at[k])];
      if (id < 0) return false;
      rows[static_cast<std::size_t>(k)] = a[static_cast<std::size_t>(id)];
    }
    return about_origin(rows);
  };
  if (test(0, 1, 2, 3)) return true;
  for (int p = 4; p < 10; ++p)
    for (int q = p + 1; q < 10; ++q)
      for (int r = q + 1; r < 10; ++r)
        for (int s = r + 1; s < 10; ++s)
          if (test(p, q, r, s)) return true;
  return false;
}

// Whether some y != 0 has a_i . y <= 0 for every row in `order`, exactly (see the opening comment).
inline bool has_recession(std::span<const std::array<double, 3>> a, std::span<const std::int32_t> order) {
  struct Line {
    double al, be, ga;  // al u + be v <= ga
  };
  struct Corner {
    std::int32_t l1, l2, edge;  // the lines through it, and the side that follows it
    int d;                      // the sign of the lines' determinant al1 be2 - al2 be1
  };
  std::vector<Line> lines;
  std::vector<Corner> poly, next;
  std::vector<int> side;
  auto det2 = [&](std::int32_t i, std::int32_t k) {
    return math::exact_dot_sign<2>({lines[static_cast<std::size_t>(i)].al, -lines[static_cast<std::size_t>(k)].al},
                                   {lines[static_cast<std::size_t>(k)].be, lines[static_cast<std::size_t>(i)].be});
  };
  // Sign of line h's al u + be v - ga at the corner: -det[l1; l2; h] / (al1 be2 - al2 be1).
  auto sign_at = [&](const Corner& p, std::int32_t h) {
    const Line &x = lines[static_cast<std::size_t>(p.l1)], &y = lines[static_cast<std::size_t>(p.l2)],
               &w = lines[static_cast<std::size_t>(h)];
    return -p.d * math::exact_det3_sign({x.al, x.be, x.ga}, {y.al, y.be, y.ga}, {w.al, w.be, w.ga});
  };
  for (int k = 0; k < 3; ++k) {
    const int p = (k + 1) % 3, q = (k + 2) % 3;
    for (double s : {1.0, -1.0}) {
      // The square: bottom, right, top, left, counter-clockwise.
      lines = {{0.0, -1.0, 1.0}, {1.0, 0.0, 1.0}, {0.0, 1.0, 1.0}, {-1.0, 0.0, 1.0}};
      poly.clear();
      for (std::int32_t j = 0; j < 4; ++j) {
        Corner c{(j + 3) % 4, j, j, 0};
        c.d = det2(c.l1, c.l2);
        poly.push_back(c);
      }
      bool empty = false;
      for (std::int32_t i : order) {
        const auto& ai = a[static_cast<std::size_t>(i)];
        const Line l{ai[p], ai[q], -s * ai[k]};
        if (l.al == 0.0 && l.be == 0.0) {
          if (l.ga < 0.0) {
            empty = true;
            break;
          }
          continue;
        }
        const auto h = static_cast<std::int32_t>(lines.size());
        lines.push_back(l);
        side.resize(poly.size());
        bool any_out = false, any_in = false;
        for (std::size_t j = 0; j < poly.size(); ++j) {
          side[j] = sign_at(poly[j], h);
          any_out = any_out || side[j] > 0;
          any_in = any_in || side[j] <= 0;
        }
        if (!any_out) {
          lines.pop_back();
          continue;
        }
        if (!any_in) {
          empty = true;
          break;
        }
        next.clear();
        for (std::size_t j = 0; j < poly.size(); ++j) {
          const std::size_t jn = j + 1 == poly.size() ? 0 : j + 1;
          const Corner& P = poly[j];
          const int sp = side[j], sq = side[jn];
          if (sp <= 0) next.push_back({P.l1, P.l2, sq > 0 && sp == 0 ? h : P.edge, P.d});
          if (sp * sq < 0) {
            Corner x{P.edge, h, sp < 0 ? h : P.edge, 0};
            x.d = det2(x.l1, x.l2);
            next.push_back(x);
          }
        }
        poly.swap(next);
      }
      if (!empty) return true;
    }
  }
  return false;
}

}  // namespace corvane::halfspaces
