// The exact rational programs (GMP's mpq_class), for the few sets where no rounded program settles
// the answer: the interior program made homogeneous, and the measure of a sliver whose vertices
// rounding cannot place. The only unit that includes gmpxx.h; built once, not per instruction-set
// level (rational arithmetic gains nothing from wider vectors), behind exact_rational.hpp.

#include "kernels/halfspaces/polytope/exact_rational.hpp"

#include <gmpxx.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kernels/halfspaces/polytope/small_lp.hpp"
#include "math/exact_sign.hpp"

namespace corvane_exact {

using corvane::halfspaces::LpBasis;
using corvane::halfspaces::LpRow;
using corvane::halfspaces::seidel;

namespace {

// q rounded to the nearest double (GMP's conversion truncates), ties to even.
double nearest_double(const mpq_class& q) {
  const double d = q.get_d();
  if (!std::isfinite(d) || sgn(q) == 0) return d;
  const double away = std::nextafter(d, sgn(q) > 0 ? std::numeric_limits<double>::infinity()
                                                   : -std::numeric_limits<double>::infinity());
  if (!std::isfinite(away)) return d;
  const mpq_class below = abs(q - mpq_class(d)), above = abs(mpq_class(away) - q);
  if (above < below) return away;
  if (below < above) return d;
  std::int64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  return (bits & 1) ? away : d;
}

// Whether a . x <= b for the rational point x, whose nearest doubles are xd: the rounded slack where it
// clears the filter's margin (math/exact_sign.hpp) for nine roundings (x within half an ulp of xd in
// each coordinate, three products, three sums), else exactly.
bool satisfies(const std::array<double, 3>& a, double b, const std::array<mpq_class, 3>& x,
               const std::array<double, 3>& xd) {
  const double p0 = a[0] * xd[0], p1 = a[1] * xd[1], p2 = a[2] * xd[2];
  const double slack = b - ((p0 + p1) + p2);
  const double size = std::fabs(b) + ((std::fabs(p0) + std::fabs(p1)) + std::fabs(p2));
  const double bound = corvane::math::rounding_margin(9) * size;
  if (size > corvane::math::kFilterLow && size < corvane::math::kFilterHigh && std::fabs(slack) > bound)
    return slack > 0.0;
  return mpq_class(a[0]) * x[0] + mpq_class(a[1]) * x[1] + mpq_class(a[2]) * x[2] <= mpq_class(b);
}

// The measure of the polytope the rows `rows` bound, when it is bounded and its vertices satisfy every
// row of `all` too (then it is the set itself); else the rows of `all` its vertices break, into
// `missing` (none where it is not bounded). Each face is its plane's square, 2^1030 across (beyond any
// double), clipped by every other row in the plane's coordinates (u, w), exactly; a face reaching the
// square's side is not bounded by these rows.
std::optional<ExactMeasure> measure_rows(std::span<const std::array<double, 3>> a, std::span<const double> b,
                                         std::span<const std::int32_t> rows, std::span<const std::int32_t> all,
                                         std::vector<std::int32_t>& missing) {
  using Q = mpq_class;
  using P2 = std::array<Q, 2>;
  const std::size_t n = rows.size();
  if (n < 4) return std::nullopt;
  std::vector<std::array<Q, 3>> A(n);
  std::vector<Q> B(n);
  std::vector<char> owner(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = static_cast<std::size_t>(rows[i]);
    for (int k = 0; k < 3; ++k) {
      if (!std::isfinite(a[r][static_cast<std::size_t>(k)])) return std::nullopt;
      A[i][static_cast<std::size_t>(k)] = Q(a[r][static_cast<std::size_t>(k)]);
    }
    if (!std::isfinite(b[r])) return std::nullopt;
    B[i] = Q(b[r]);
  }
  // Each row divided by the magnitude of its first nonzero coefficient: equal forms, one halfspace.
  std::vector<std::array<Q, 4>> form(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t j = 0;
    while (j < 3 && sgn(A[i][j]) == 0) ++j;
    if (j == 3) return std::nullopt;
    const Q s = abs(A[i][j]);
    for (std::size_t k = 0; k < 3; ++k) form[i][k] = A[i][k] / s;
    form[i][3] = B[i] / s;
    for (std::size_t p = 0; p < i && owner[i]; ++p)
      if (owner[p] && form[p] == form[i]) owner[i] = 0;
  }
  const Q side = Q(mpz_class(1) << 1030);
  struct Face {
    std::vector<P2> poly;
    std::size_t drop = 0;
  };
  std::vector<Face> faces(n);
  // The face is clipped over integers: each vertex (u, w) = (X / W, Y / W) with W > 0, each edge the
  // line its row (or the square's side) draws on the plane, cu u + cw w <= cr scaled by a positive
  // integer. A row's side of a vertex is the sign of cr W - cu X - cw Y, and a crossing is where the
  // edge's line meets the row's (Cramer's rule): products of the rows' own numbers, never of earlier
  // crossings, and no reduction at every step as rational arithmetic makes. The clipping keeps, drops
  // and adds the same exact points as over rationals; the face's vertices become rationals once, at
  // the end.
  struct Vertex {
    mpz_class x, y, w;
  };
  struct Line {
    mpz_class u, w, r;
  };
  std::vector<Vertex> hpoly, hnext;
  std::vector<Line> lines, lnext;
  std::vector<int> side_of;
  const mpz_class zside = mpz_class(1) << 1030;
  Q cu, cw, cr;
  Line row;
  for (std::size_t i = 0; i < n; ++i) {
    if (!owner[i]) continue;
    // The plane's coordinates: drop the normal's largest coordinate, x_d = (B - A_u u - A_w w) / A_d.
    std::size_t d = 0;
    for (std::size_t c = 1; c < 3; ++c)
      if (abs(A[i][c]) > abs(A[i][d])) d = c;
    const std::size_t u = (d + 1) % 3, w = (d + 2) % 3;
    std::vector<P2>& poly = faces[i].poly;
    faces[i].drop = d;
    // The square (-side, -side), (side, -side), (side, side), (-side, side); its edges on w >= -side,
    // u <= side, w <= side, u >= -side.
    hpoly = {Vertex{-zside, -zside, 1}, Vertex{zside, -zside, 1}, Vertex{zside, zside, 1}, Vertex{-zside, zside, 1}};
    lines = {Line{0, -1, zside}, Line{1, 0, zside}, Line{0, 1, zside}, Line{-1, 0, zside}};
    for (std::size_t l = 0; l < n && !hpoly.empty(); ++l) {
      if (l == i) continue;
      // Row l on the plane: cu u + cw w <= cr.
      const Q t = A[l][d] / A[i][d];
      cu = A[l][u] - t * A[i][u];
      cw = A[l][w] - t * A[i][w];
      cr = B[l] - t * B[i];
      if (sgn(cu) == 0 && sgn(cw) == 0) {
        if (sgn(cr) < 0) hpoly.clear();
        continue;
      }
      row.u = cu.get_num() * cw.get_den() * cr.get_den();
      row.w = cw.get_num() * cu.get_den() * cr.get_den();
      row.r = cr.get_num() * cu.get_den() * cw.get_den();
      const std::size_t size = hpoly.size();
      side_of.resize(size);
      bool crossed = false;
      for (std::size_t k = 0; k < size; ++k) {
        const Vertex& v = hpoly[k];
        side_of[k] = sgn(row.r * v.w - row.u * v.x - row.w * v.y);
        crossed = crossed || side_of[k] < 0;
      }
      if (!crossed) continue;  // every vertex kept, none added
      hnext.clear();
      lnext.clear();
      for (std::size_t k = 0; k < size; ++k) {
        const int gp = side_of[k], gq = side_of[(k + 1) % size];
        const Line& edge = lines[k];
        if (gp >= 0) {
          hnext.push_back(hpoly[k]);
          // (a vertex on the row, the polygon leaving it: its edge now runs along the row)
          lnext.push_back(gp == 0 && gq < 0 ? row : edge);
        }
        if ((gp < 0 && gq > 0) || (gp > 0 && gq < 0)) {
          Vertex x{edge.r * row.w - row.r * edge.w, edge.u * row.r - row.u * edge.r, edge.u * row.w - row.u * edge.w};
          if (sgn(x.w) < 0) {
            x.x = -x.x;
            x.y = -x.y;
            x.w = -x.w;
          }
          hnext.push_back(std::move(x));
          lnext.push_back(gp > 0 ? row : edge);
        }
      }
      hpoly.swap(hnext);
      lines.swap(lnext);
    }
    poly.clear();
    for (const Vertex& v : hpoly) {
      P2 p{Q(v.x, v.w), Q(v.y, v.w)};
      p[0].canonicalize();
      p[1].canonicalize();
      poly.push_back(std::move(p));
    }
    if (poly.size() < 3) {
      poly.clear();
      continue;
    }
    for (const P2& p : poly)
      if (abs(p[0]) == side || abs(p[1]) == side) return std::nullopt;  // not bounded by these rows
  }
  // The faces' vertices in space, each coordinate its nearest double too.
  const auto lift = [&](std::size_t i, const P2& p) {
    const std::size_t d = faces[i].drop, u = (d + 1) % 3, w = (d + 2) % 3;
    std::array<Q, 3> x;
    x[u] = p[0];
    x[w] = p[1];
    x[d] = (B[i] - A[i][u] * p[0] - A[i][w] * p[1]) / A[i][d];
    return x;
  };
  std::vector<std::array<Q, 3>> verts;
  for (std::size_t i = 0; i < n; ++i)
    for (const P2& p : faces[i].poly) verts.push_back(lift(i, p));
  if (verts.size() < 4) return std::nullopt;
  // Every vertex inside every other row, or the rows it breaks join the next attempt.
  std::vector<char> in_rows(a.size(), 0);
  for (std::int32_t r : rows) in_rows[static_cast<std::size_t>(r)] = 1;
  std::vector<std::array<double, 3>> near(verts.size());
  for (std::size_t v = 0; v < verts.size(); ++v)
    for (std::size_t c = 0; c < 3; ++c) {
      near[v][c] = nearest_double(verts[v][c]);
      // (a coordinate below the doubles' range, read as 0, leaves the row to the exact test)
      if (near[v][c] == 0.0 && sgn(verts[v][c]) != 0) near[v][c] = std::numeric_limits<double>::quiet_NaN();
    }
  for (std::int32_t r : all) {
    if (in_rows[static_cast<std::size_t>(r)]) continue;
    for (std::size_t v = 0; v < verts.size(); ++v)
      if (!satisfies(a[static_cast<std::size_t>(r)], b[static_cast<std::size_t>(r)], verts[v], near[v])) {
        missing.push_back(r);
        break;
      }
  }
  if (!missing.empty()) return std::nullopt;
  ExactMeasure out;
  out.area_over_norm.assign(a.size(), 0.0);
  out.centroids.assign(3 * a.size(), 0.0);
  std::array<Q, 3> closure = {Q(0), Q(0), Q(0)};
  const std::array<Q, 3> ref = verts[0];
  Q volume = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<P2>& f = faces[i].poly;
    if (f.size() < 3) continue;
    // Twice the projected area and its first moments (shoelace), lifted: the projection along an
    // axis is affine on the plane, so the centroid lifts to the face's.
    Q area = 0, mu = 0, mw = 0;
    for (std::size_t k = 0; k < f.size(); ++k) {
      const P2 &p = f[k], &q = f[(k + 1) % f.size()];
      const Q cross = p[0] * q[1] - q[0] * p[1];
      area += cross;
      mu += (p[0] + q[0]) * cross;
      mw += (p[1] + q[1]) * cross;
    }
    if (sgn(area) == 0) continue;
    const std::size_t d = faces[i].drop;
    // The face's area over |a_i| is its projected area over |a_i[d]|; the pyramid from ref on it has
    // volume (b_i - a_i . ref) times that over 3.
    const Q over_norm = abs(area) / (2 * abs(A[i][d]));
    volume += (B[i] - (A[i][0] * ref[0] + A[i][1] * ref[1] + A[i][2] * ref[2])) * over_norm / 3;
    for (std::size_t c = 0; c < 3; ++c) closure[c] += over_norm * A[i][c];
    const auto r = static_cast<std::size_t>(rows[i]);
    out.area_over_norm[r] = nearest_double(over_norm);
    const std::array<Q, 3> centroid = lift(i, P2{Q(mu / (3 * area)), Q(mw / (3 * area))});
    for (std::size_t c = 0; c < 3; ++c) out.centroids[3 * r + c] = nearest_double(centroid[c]);
  }
  // A closed surface: the faces' areas along their normals sum to 0.
  for (std::size_t c = 0; c < 3; ++c)
    if (sgn(closure[c]) != 0) return std::nullopt;
  out.volume = nearest_double(volume);
  out.finite = std::isfinite(out.volume) && abs(volume) < Q(std::numeric_limits<double>::max());
  return out;
}

}  // namespace

// The program over rationals, its rows in the shuffled order (exact_rational.hpp).
RationalInterior exact_interior(std::span<const std::array<double, 3>> a, std::span<const double> b,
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
  RationalInterior out;
  if (sgn(z[4]) <= 0) return out;
  out.some = true;
  const double big = std::numeric_limits<double>::max();
  for (int k = 0; k < 3; ++k) {
    const double v = Q(z[k] / z[3]).get_d();
    out.x[static_cast<std::size_t>(k)] = std::fmax(-big, std::fmin(big, v));
  }
  out.radius = std::fmin(Q(z[4] / z[3]).get_d(), big);
  return out;
}

// The measure from `rows`, then with the rows its vertices break (exact_rational.hpp).
std::optional<ExactMeasure> exact_measure(std::span<const std::array<double, 3>> a, std::span<const double> b,
                                          std::span<const std::int32_t> rows, std::span<const std::int32_t> all) {
  std::vector<std::int32_t> now(rows.begin(), rows.end()), missing;
  for (;;) {
    std::sort(now.begin(), now.end());
    if (now.size() > kExactMeasureRows) return std::nullopt;
    missing.clear();
    std::optional<ExactMeasure> out = measure_rows(a, b, now, all, missing);
    if (out) return out;
    if (missing.empty()) {
      // Not bounded by these rows (the cuts' faces, lost to rounding): all of them, where they are few.
      if (now.size() == all.size() || all.size() > kExactMeasureRows) return std::nullopt;
      now.assign(all.begin(), all.end());
      continue;
    }
    now.insert(now.end(), missing.begin(), missing.end());
  }
}

}  // namespace corvane_exact
