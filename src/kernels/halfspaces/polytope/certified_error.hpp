#pragma once
// A proven bound on the error of a cut polytope's volume against the exact volume of the rows as given,
// or +inf where none is proven: a thin set whose cuts' volume carries a bound below the accuracy the
// measure promises keeps it, and only the others are measured over rationals.
//
// The bound holds where the cuts found the set's own vertices: every vertex of the polytope lies on
// faces of three distinct rows whose normals are proven independent, and the exact vertex of those
// three planes lies strictly inside every other row, both at the offsets g the cuts used and at the
// exact offsets G of the rows as given (so on the way between, the values being linear): it is a
// vertex of the set, its neighbours along the edges are the set's, and so the polytope's vertices and
// faces are the set's. No two vertices share their three rows and no row carries two faces. Then
//   - the measured volume, (1/3) sum A_i h_i over the faces' fans projected on their planes and the
//     apex's distances (measure_faces), differs from the exact polytope's at g by its areas' and
//     distances' errors: each vertex moves to its exact place by sum_k c_k r_k / det (c_k the cross
//     products of its rows, r_k its residuals), which changes the projected shoelace by
//     (1/2) n . (m x (next - previous)) plus a second-order term, bounded along each c_k;
//   - from g to G the volume moves by at most sum_i A_i |G_i - g_i| / |a_i|, A_i the face's largest
//     area on the way (dV/dG_i = A_i / |a_i|), its vertices moving the same way;
//   - the pyramids' products and sums round by a few ulps of the (nonnegative) terms.
// Bounding each move along the directions c_k, not by its length, matters: the rounding of a far
// plane's offset moves a vertex along the edge that plane does not hold, which moves no face beside
// it, and a set thin across one plane would otherwise see that rounding as its thickness. Every
// quantity is rounded upward with a margin far above its rounding; everything is in the polytope's
// unit.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "kernels/halfspaces/polytope/cut_polytope.hpp"

namespace corvane::halfspaces {

// Per row: the bound on the rounding of twice its face's fan sum measure_faces formed, and of the
// plain values it read (filled by measure_faces when asked).
struct FaceRounding {
  std::vector<double> sum;   // per row: |error of the fan's determinant sum|
  std::vector<double> fan;   // per row: sum of |determinant| over the fan (twice the area, times |a_i|)
};

// rows: the scaled normals a_i (exact), offsets g_i about the centre in the unit (rounded), `exact_g`
// bounds on |g_i - G_i|, G_i the exact offset of the row as given about the centre in the unit, for
// every row in `rows` (the others bound nothing). volume: the measured volume in the unit (W / 3).
inline double certified_error(const CutPolytope& P, std::span<const Vec3> a, std::span<const double> len,
                              std::span<const double> g, std::span<const double> exact_g,
                              std::span<const std::int32_t> rows, const FaceRounding& rounding, double volume) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::size_t m = g.size();
  constexpr double up = 1.0 + 0x1p-40;  // a margin far above any rounding of the bound's own terms
  if (P.live.empty()) return inf;
  // Each row carries at most one face.
  std::vector<std::int32_t> face_of(m, -1);
  for (std::size_t f = 0; f < P.faces.size(); ++f) {
    const CutFace& F = P.faces[f];
    if (F.size == 0) continue;
    if (F.plane < 0 || static_cast<std::size_t>(F.plane) >= m || face_of[static_cast<std::size_t>(F.plane)] >= 0)
      return inf;
    face_of[static_cast<std::size_t>(F.plane)] = static_cast<std::int32_t>(f);
  }
  // a . v - g for vertex q (position p + low part) and row i: the value carried to twice the working
  // precision and rounded once, and a bound on its rounding.
  const auto value = [&](std::int32_t i, std::int32_t q, double& err) {
    const Vec3& p = P.vertices[static_cast<std::size_t>(q)].p;
    const Vec3& lo = low_part(P, q);
    const auto k = static_cast<std::size_t>(i);
    const Vec3& n = a[k];
    const double v = plane_value(n, p, lo, g[k]);
    const double terms = std::fabs(n[0] * p[0]) + std::fabs(n[1] * p[1]) + std::fabs(n[2] * p[2]) + std::fabs(g[k]);
    const double lows = std::fabs(n[0] * lo[0]) + std::fabs(n[1] * lo[1]) + std::fabs(n[2] * lo[2]);
    err = (0x1p-52 * std::fabs(v) + 0x1p-101 * terms + 0x1p-50 * lows + 0x1p-1060) * up;
    return v;
  };
  // Per vertex: delta_g, its distance from the exact vertex of its three planes at the offsets g, and
  // delta_G, the distance that vertex moves with the offsets taken to the exact ones G.
  std::vector<double> delta_g(P.vertices.size(), 0.0), delta_G(P.vertices.size(), 0.0);
  // and the vertex's move from G to g: sum_k c_k (g - G)_k / det, |(g - G)_k| <= shift[k]
  struct Move {
    std::array<Vec3, 3> c;
    std::array<double, 3> size, shift, rg;  // size: |a_i| |a_j|, which bounds c_k's rounding
    double low_det;
  };
  std::vector<Move> moves(P.vertices.size());
  std::vector<std::array<std::int32_t, 3>> triples;
  triples.reserve(P.live.size());
  for (std::int32_t q : P.live) {
    const CutVertex& v = P.vertices[static_cast<std::size_t>(q)];
    std::array<std::int32_t, 3> t;
    for (int k = 0; k < 3; ++k) t[k] = P.faces[static_cast<std::size_t>(v.faces[k])].plane;
    for (int k = 0; k < 3; ++k)
      if (t[k] < 0 || static_cast<std::size_t>(t[k]) >= m) return inf;
    if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) return inf;
    std::array<Vec3, 3> n;
    std::array<double, 3> l, rg, rG;
    for (int k = 0; k < 3; ++k) {
      n[k] = a[static_cast<std::size_t>(t[k])];
      l[k] = len[static_cast<std::size_t>(t[k])];
      double err;
      rg[k] = std::fabs(value(t[k], q, err)) + err;
      rG[k] = rg[k] + exact_g[static_cast<std::size_t>(t[k])];
    }
    // The inverse of the rows' matrix: the cross products c_k over det, as columns.
    const std::array<Vec3, 3> c = {cross3(n[1], n[2]), cross3(n[2], n[0]), cross3(n[0], n[1])};
    const std::array<double, 3> cl = {l[1] * l[2], l[2] * l[0], l[0] * l[1]};
    const double det = dot3(n[0], c[0]);
    // |det - a0 . (a1 x a2)| below 2^-48 |a0| |a1| |a2| (a few roundings of terms each below that size)
    const double det_err = 0x1p-48 * (l[0] * cl[0]) * up;
    if (!(std::fabs(det) > 2.0 * det_err)) return inf;
    const double low_det = std::fabs(det) - det_err;
    const double adj = std::sqrt(dot3(c[0], c[0]) + dot3(c[1], c[1]) + dot3(c[2], c[2])) * up + 0x1p-48 * (cl[0] + cl[1] + cl[2]);
    const auto norm3 = [](const std::array<double, 3>& x) { return std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]); };
    const std::array<double, 3> shift = {exact_g[static_cast<std::size_t>(t[0])], exact_g[static_cast<std::size_t>(t[1])],
                                         exact_g[static_cast<std::size_t>(t[2])]};
    const double dg = adj / low_det * norm3(rg) * up * up, dG = adj / low_det * norm3(shift) * up * up;
    if (!std::isfinite(dg) || !std::isfinite(dG)) return inf;
    moves[static_cast<std::size_t>(q)] = {c, cl, shift, rg, low_det};
    delta_g[static_cast<std::size_t>(q)] = dg;
    delta_G[static_cast<std::size_t>(q)] = dG;
    std::sort(t.begin(), t.end());
    triples.push_back(t);
    // The exact vertex strictly inside every other row, at the offsets g and G (and so on the way
    // between, where the values are linear): a_r . (v* - v) = sum_k (a_r . c_k) r_k / det, r the
    // residuals, bounded along each c_k (an isotropic bound would let the rounding of a far plane's
    // offset, which moves the vertex along its near planes, decide a plane the set is thin across).
    const double isotropic = adj / low_det * norm3(rG) * up * up;
    const Vec3& lo = low_part(P, q);
    const double low_size = std::fabs(lo[0]) + std::fabs(lo[1]) + std::fabs(lo[2]);
    for (std::int32_t i : rows) {
      if (i == t[0] || i == t[1] || i == t[2]) continue;
      const auto k = static_cast<std::size_t>(i);
      // first plainly, with the move's length: a row far from the vertex is done at once
      const Vec3& ar = a[k];
      const double plain = dot3(ar, v.p) - g[k];
      const double plain_err = 0x1p-50 * ((std::fabs(ar[0] * v.p[0]) + std::fabs(ar[1] * v.p[1]) + std::fabs(ar[2] * v.p[2])) +
                                          std::fabs(g[k])) + len[k] * low_size;
      if (plain + (plain_err + exact_g[k] + len[k] * isotropic) * up < 0.0) continue;
      double err;
      const double upper = value(i, q, err) + err + exact_g[k];
      double move = 0.0;
      for (int j = 0; j < 3; ++j) move += (std::fabs(dot3(a[k], c[j])) + 0x1p-48 * len[k] * cl[j]) * rG[j];
      if (!(upper + move / low_det * up < 0.0)) return inf;
    }
  }
  std::sort(triples.begin(), triples.end());
  if (std::adjacent_find(triples.begin(), triples.end()) != triples.end()) return inf;
  double most = 0.0;
  // (the deltas are finite, checked above: plain comparisons take their largest)
  for (std::int32_t q : P.live) most = delta_g[static_cast<std::size_t>(q)] > most ? delta_g[static_cast<std::size_t>(q)] : most;
  // |n . (m x w)| for the move m of vertex q (along its c_k by at most amount[k] / det each), bounded
  // along each direction: the rounding of a plane's offset moves a vertex along the edge that plane
  // does not hold, which changes no area beside it.
  const auto swept = [&](const Vec3& n, std::int32_t q, const Vec3& w, const std::array<double, 3>& amount) {
    const Move& mv = moves[static_cast<std::size_t>(q)];
    const double wl = std::sqrt(dot3(w, w)) + 4.0 * most;
    double out = 0.0;
    for (int k = 0; k < 3; ++k) {
      // c_k within 2^-48 |a_i| |a_j| of its exact value, the product's rounding, the exact edge within
      // 4 most of w
      const double cl = std::sqrt(dot3(mv.c[k], mv.c[k])) + 0x1p-48 * mv.size[k];
      out += (std::fabs(dot3(n, cross3(mv.c[k], w))) + 0x1p-48 * wl * (mv.size[k] + 2.0 * cl) + 4.0 * most * cl) *
             amount[k] / mv.low_det;
    }
    return out * up;
  };
  // The apex of the pyramids (measure_faces) and its move to the exact vertex at g.
  const std::int32_t apex = P.live[0];
  const Move& am = moves[static_cast<std::size_t>(apex)];
  double bound = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    if (face_of[i] < 0) continue;
    const CutFace& F = P.faces[static_cast<std::size_t>(face_of[i])];
    if (F.size < 3) return inf;
    const Vec3 n = {a[i][0] / len[i], a[i][1] / len[i], a[i][2] / len[i]};
    double dg = 0.0, dG = 0.0, at_g = 0.0, growth = 0.0;
    for (std::uint32_t j = 0; j < F.size; ++j) {
      const std::int32_t q = P.cycles[F.begin + j];
      const std::uint32_t jn = j + 1 == F.size ? 0 : j + 1, jp = j == 0 ? F.size - 1 : j - 1;
      const Vec3& next = P.vertices[static_cast<std::size_t>(P.cycles[F.begin + jn])].p;
      const Vec3& prev = P.vertices[static_cast<std::size_t>(P.cycles[F.begin + jp])].p;
      const Vec3 w = {next[0] - prev[0], next[1] - prev[1], next[2] - prev[2]};
      dg = delta_g[static_cast<std::size_t>(q)] > dg ? delta_g[static_cast<std::size_t>(q)] : dg;
      dG = delta_G[static_cast<std::size_t>(q)] > dG ? delta_G[static_cast<std::size_t>(q)] : dG;
      // The shoelace's change, (1/2) sum n . (m_q x (next - previous)) + (1/2) sum n . (m_q x m_next),
      // with the vertices moved onto the exact vertices at g, and then on to those at G.
      at_g += swept(n, q, w, moves[static_cast<std::size_t>(q)].rg);
      growth += swept(n, q, w, moves[static_cast<std::size_t>(q)].shift);
    }
    // The face as measured (its projected fan), at g and on the way to G.
    const double area = rounding.fan[i] * 0.5 / len[i] * up;
    const double area_g = area + 0.5 * at_g + F.size * dg * dg + rounding.sum[i] * 0.5 / len[i];
    const double to_G = area_g + 0.5 * growth + F.size * (dG * dG + 2.0 * dg * dG);
    // The apex's distance from the plane: as measured (rounded), and its exact vertex's.
    double apex_err;
    const double h = std::fabs(value(static_cast<std::int32_t>(i), apex, apex_err)) / len[i];
    double apex_move = 0.0;
    for (int k = 0; k < 3; ++k) apex_move += (std::fabs(dot3(n, am.c[k])) + 0x1p-48 * am.size[k]) * am.rg[k];
    const double dh = (apex_err / len[i] + 0x1p-50 * h + apex_move / am.low_det) * up;
    // V = (1/3) sum A h: the areas' and the distances' errors, then the offsets' move from g to G
    // (dV/dG_i = A_i / |a_i|, at most the face's area on the way).
    bound += ((area_g - area + 0x1p-50 * area) * (h + dh) + area_g * dh) / 3.0 + to_G * exact_g[i] / len[i];
  }
  // the products and sums of the pyramids (nonnegative terms)
  bound += 0x1p-46 * volume;
  return std::isfinite(bound) ? bound * up : inf;
}

}  // namespace corvane::halfspaces
