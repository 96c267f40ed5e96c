#pragma once
// What a set {x in R^3 : a_i . x <= b_i} is before any volume is measured: without interior (empty,
// or flat: pinned to a plane, a line or a point; volume 0 either way), unbounded (it has interior and
// some y != 0 has a_i . y <= 0 for every row; volume +inf), or bounded with interior. Decided from the
// rows as given, exactly where rounding could tip the decision, and no row moved to make it.
//
// Interior: the largest ball inside the set, max t with a_i . x + |a_i| t <= b_i, a linear program in
// four variables solved by Seidel's randomised incremental method (rows in an order shuffled from a
// fixed seed, so every call gives the same bits; expected O(m)). Its answer is then checked exactly:
// a point strictly inside every row proves interior; rows of the final basis with weights l_i >= 0,
// sum l_i a_i = 0 and sum l_i b_i <= 0 (a Farkas certificate on two, three or four rows: exactly
// opposite rows, coplanar normals, or four normals about the origin) prove that there is none, since
// sum l_i a_i . x <= sum l_i b_i <= 0 = sum l_i a_i . x leaves every such row tight on the whole set.
// The certificates' bounds on t are exact, and the least of them is the optimum itself when the
// basis is the optimal one; only where no certificate settles it does the rounded optimum decide.
//
// Unbounded: the cone {y : a_i . y <= 0} holds some y != 0 exactly when one of the six squares
// y_k = +-1, |y_j| <= 1 meets it; each is clipped by the rows as lines in the square's plane with
// every vertex kept as the two lines through it and every side decided by an exact determinant sign,
// so a cone pinned to a line (a prism) or a plane keeps its one direction.

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "math/exact_sign.hpp"

namespace corvane::halfspaces {

// A constraint h . z <= g of the program; id the row it came from, or -1 for a side of the box.
template <int D>
struct LpRow {
  std::array<double, D> h;
  double g;
  std::int32_t id;
};

// The rows the optimum lies on (one per variable, or two where a one-variable program's bounds
// crossed by rounding), ids as above.
struct LpBasis {
  std::array<std::int32_t, 8> id{};
  int size = 0;
  void add(std::int32_t i) {
    if (size < 8) id[static_cast<std::size_t>(size++)] = i;
  }
};

// max c . z over the rows and the box |z_k| <= M, Seidel's method: the optimum so far is kept until a
// row cuts it off; the new optimum then lies on that row's plane, found by the same method one
// dimension down over the rows before it (the eliminated variable's two box sides first). Starts from
// the box's optimum (z_k = 0 where c_k = 0). Rows parallel to the plane to rounding (of their own
// largest coefficient) drop out of the smaller program (they bound nothing there that the plane's row
// does not, to that rounding). Never fails: a one-variable
// program whose bounds cross by rounding takes their midpoint.
template <int D>
std::array<double, D> seidel(std::span<const LpRow<D>> rows, const std::array<double, D>& c, double M,
                             LpBasis& basis) {
  std::array<double, D> z{};
  if constexpr (D == 1) {
    double lo = -M, hi = M;
    std::int32_t lo_id = -1, hi_id = -1;
    for (const LpRow<1>& r : rows) {
      if (r.h[0] > 0.0) {
        const double v = r.g / r.h[0];
        if (v < hi) hi = v, hi_id = r.id;
      } else if (r.h[0] < 0.0) {
        const double v = r.g / r.h[0];
        if (v > lo) lo = v, lo_id = r.id;
      }
    }
    if (lo > hi) {
      z[0] = lo * 0.5 + hi * 0.5;
      basis.add(lo_id);
      basis.add(hi_id);
    } else if (c[0] > 0.0 || (c[0] == 0.0 && hi < 0.0)) {
      z[0] = hi;
      basis.add(hi_id);
    } else if (c[0] < 0.0 || lo > 0.0) {
      z[0] = lo;
      basis.add(lo_id);
    } else {
      z[0] = 0.0;
    }
    return z;
  } else {
    for (int k = 0; k < D; ++k) z[k] = c[k] > 0.0 ? M : (c[k] < 0.0 ? -M : 0.0);
    basis = LpBasis{};
    // One store per thread and level, reused by every smaller program of that level (the level below
    // has its own), so that the expected O(m) work does not become O(m) allocations.
    thread_local std::vector<LpRow<D - 1>> sub;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const LpRow<D>& r = rows[i];
      double v = 0.0;
      for (int k = 0; k < D; ++k) v += r.h[k] * z[k];
      if (v <= r.g) continue;
      int j = 0;
      for (int k = 1; k < D; ++k)
        if (std::fabs(r.h[k]) > std::fabs(r.h[j])) j = k;
      if (r.h[j] == 0.0) continue;  // 0 <= g < 0: only the box holds it, never a row of ours
      // z_j = rr - sum_k q_k z_k on the plane.
      std::array<double, D - 1> q{}, cs{};
      const double rr = r.g / r.h[j];
      for (int k = 0, s = 0; k < D; ++k) {
        if (k == j) continue;
        q[s] = r.h[k] / r.h[j];
        cs[s] = c[k] - c[j] * q[s];
        ++s;
      }
      sub.clear();
      LpRow<D - 1> side;
      for (int s = 0; s < D - 1; ++s) side.h[s] = -q[s];
      side.g = M - rr, side.id = -1;
      sub.push_back(side);
      for (int s = 0; s < D - 1; ++s) side.h[s] = q[s];
      side.g = M + rr;
      sub.push_back(side);
      for (std::size_t p = 0; p < i; ++p) {
        const LpRow<D>& o = rows[p];
        LpRow<D - 1> w;
        bool parallel = true;
        double size = 0.0;
        for (int k = 0; k < D; ++k) size = std::fmax(size, std::fabs(o.h[k]));
        for (int k = 0, s = 0; k < D; ++k) {
          if (k == j) continue;
          const double t = o.h[j] * q[s];
          w.h[s] = o.h[k] - t;
          // Within the rounding of its own terms, or of the row's largest coefficient (a component
          // of the row itself far below the rest, 1e-323 beside 1, would else become a pivot and
          // send the smaller program's offsets to 1e305).
          if (std::fabs(w.h[s]) > 0x1p-50 * std::fmax(std::fabs(o.h[k]) + std::fabs(t), size)) parallel = false;
          ++s;
        }
        if (parallel) continue;
        w.g = o.g - o.h[j] * rr;
        w.id = o.id;
        sub.push_back(w);
      }
      LpBasis inner;
      const std::array<double, D - 1> y = seidel<D - 1>(sub, cs, M, inner);
      double zj = rr;
      for (int k = 0, s = 0; k < D; ++k) {
        if (k == j) continue;
        z[k] = y[s];
        zj -= q[s] * y[s];
        ++s;
      }
      z[j] = zj;
      basis = inner;
      basis.add(r.id);
    }
    return z;
  }
}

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
    if (!(a[0][0] * a[1][0] + a[0][1] * a[1][1] + a[0][2] * a[1][2] < 0.0)) return false;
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
  Interior kind = Interior::kNone;
  std::array<double, 3> x{};  // a point inside, in the rows' units
  double radius = 0.0;        // the largest ball about it (to rounding)
  bool strict = false;        // x lies strictly inside every row, exactly
  // kind proven exactly: kSome by a strict point, kNone by a certificate. Else kind is the program's
  // rounded answer, which only a set that escapes (where no cut can tell) takes as its decision.
  bool certain = false;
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

// a and b the rows (normals of size near 1, see ScaledRows), len their norms, ids the rows to use in
// the order to use them. The offsets are taken at a power-of-two scale near 1 for the program.
inline InteriorPoint find_interior_in(std::span<const std::array<double, 3>> a, std::span<const double> b,
                                      std::span<const double> len, std::span<const std::int32_t> order, double M,
                                      bool& certain) {
  double big = 0.0;
  for (std::int32_t i : order) big = std::fmax(big, std::fabs(b[static_cast<std::size_t>(i)]));
  const int e = big > 0.0 ? std::ilogb(big) : 0;
  const double down = std::ldexp(1.0, -e);
  std::vector<LpRow<4>> rows;
  rows.reserve(order.size());
  for (std::int32_t i : order) {
    const auto& ai = a[static_cast<std::size_t>(i)];
    rows.push_back({{ai[0], ai[1], ai[2], len[static_cast<std::size_t>(i)]}, b[static_cast<std::size_t>(i)] * down, i});
  }
  LpBasis basis;
  const std::array<double, 4> z = seidel<4>(rows, {0.0, 0.0, 0.0, 1.0}, M, basis);
  InteriorPoint out;
  out.x = {std::ldexp(z[0], e), std::ldexp(z[1], e), std::ldexp(z[2], e)};
  out.radius = std::ldexp(z[3], e);
  // Strictly inside every row, exactly?
  bool strict = true;
  for (const LpRow<4>& r : rows) {
    const double v = r.g - ((r.h[0] * z[0] + r.h[1] * z[1]) + r.h[2] * z[2]);
    const double size = std::fabs(r.g) + (std::fabs(r.h[0] * z[0]) + std::fabs(r.h[1] * z[1]) + std::fabs(r.h[2] * z[2]));
    if (v > 0x1p-49 * size) continue;
    if (math::exact_dot_sign<4>({r.h[0], r.h[1], r.h[2], r.g}, {-z[0], -z[1], -z[2], 1.0}) <= 0) {
      strict = false;
      break;
    }
  }
  // Certificates on the rows of the basis: every subset of two, three or four.
  std::array<std::array<double, 3>, 8> ba;
  std::array<double, 8> bb;
  int n = 0;
  for (int k = 0; k < basis.size; ++k) {
    const std::int32_t id = basis.id[static_cast<std::size_t>(k)];
    if (id < 0) continue;
    ba[static_cast<std::size_t>(n)] = a[static_cast<std::size_t>(id)];
    bb[static_cast<std::size_t>(n)] = b[static_cast<std::size_t>(id)] * down;
    ++n;
  }
  bool bounded_above = false, none = false;
  for (unsigned mask = 1; mask < (1u << n) && !none; ++mask) {
    const int count = __builtin_popcount(mask);
    if (count < 2 || count > 4) continue;
    std::array<std::array<double, 3>, 4> sa;
    std::array<double, 4> sb;
    int t = 0;
    for (int k = 0; k < n; ++k)
      if (mask & (1u << k)) sa[static_cast<std::size_t>(t)] = ba[static_cast<std::size_t>(k)], sb[static_cast<std::size_t>(t++)] = bb[static_cast<std::size_t>(k)];
    int sign = 0;
    if (farkas_sign(std::span(sa.data(), static_cast<std::size_t>(count)), std::span(sb.data(), static_cast<std::size_t>(count)), sign)) {
      if (sign <= 0) none = true;
      else bounded_above = true;
    }
  }
  certain = none || strict;
  out.certain = certain;
  if (none) return out;
  // Without a certificate either way: the rounded optimum, or a positive bound from the basis where
  // that optimum is within rounding of 0 (a slab an ulp thick).
  const double near = 0x1p-40 * std::fmax(1.0, std::fmax(std::fmax(std::fabs(z[0]), std::fabs(z[1])), std::fabs(z[2])));
  out.strict = strict;
  if (strict || z[3] > 0.0 || (bounded_above && z[3] > -near)) out.kind = Interior::kSome;
  return out;
}

// The program in a box 2^20 times the largest offset (where a set that escapes along a line keeps its
// optimum near the offsets' size, and so the rounding of its value), then 2^60 and 2^900 times (sets
// far longer than their planes' distances), until one settles it exactly; else interior where any
// found some.
inline InteriorPoint find_interior(std::span<const std::array<double, 3>> a, std::span<const double> b,
                                   std::span<const double> len, std::span<const std::int32_t> order) {
  InteriorPoint some;
  bool found = false;
  for (double M : {0x1p20, 0x1p60, 0x1p900}) {
    bool certain = false;
    const InteriorPoint p = find_interior_in(a, b, len, order, M, certain);
    if (certain) return p;
    if (p.kind == Interior::kSome && !found) some = p, found = true;
  }
  return some;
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
