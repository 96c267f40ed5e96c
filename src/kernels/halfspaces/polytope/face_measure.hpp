#pragma once
// The measure of one cut polytope: its faces' areas and centroids and its volume, by the divergence
// theorem, in the polytope's own unit (areas and volumes overflow or underflow only as results).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/halfspaces/polytope/certified_error.hpp"
#include "kernels/halfspaces/polytope/cut_polytope.hpp"
#include "kernels/halfspaces/polytope/scaled_rows.hpp"
#include "math/compensated.hpp"
#include "math/exact.hpp"

namespace corvane::halfspaces {

struct PolyhedronMeasure {
  std::vector<double> areas;      // m
  std::vector<double> centroids;  // 3m
  std::vector<double> norms;      // m, not floored
  double volume = 0.0;
};

// Face areas, centroids about the reference point and the volume of the cut polytope, into pm. Each
// face is a fan of triangles from its first vertex, measured by det(a_i, d_j, d_j+1) (twice the area
// times |a_i|) from the differences d_j to that vertex, carried to twice the working precision where
// the plain form would lose more than a few bits (long thin faces). The volume is the sum of the
// pyramids from one vertex p of the polytope, (1/3) A_i h_i, h_i >= 0 the distance of p from plane i:
// no term cancels another. The polytope's lengths are in units of 2^unit.
inline void measure_faces(const CutPolytope& P, const ScaledRows& R, std::span<const double> g, int unit,
                          PolyhedronMeasure& pm, FaceRounding* rounding = nullptr) {
  const std::size_t m = g.size();
  if (rounding) {
    rounding->sum.assign(m, 0.0);
    rounding->fan.assign(m, 0.0);
  }
  std::vector<double> D(m, 0.0);
  std::vector<Vec3> M(m, Vec3{0, 0, 0});
  std::vector<Vec3> dh, dl;
  std::vector<double> det;
  for (const CutFace& f : P.faces) {
    if (f.size < 3 || f.plane >= static_cast<std::int32_t>(m)) continue;
    const Vec3& a = R.a[f.plane];
    const std::int32_t first = P.cycles[f.begin];
    const CutVertex& base = P.vertices[first];
    const std::size_t S = f.size;
    dh.resize(S);
    dl.resize(S);
    det.assign(S, 0.0);
    // The differences in two parts (the second part 0 where they are exact or the cuts plain) where
    // the vertices carry low parts, or once the plain ones are seen to cancel.
    const auto differences = [&](bool two_parts) {
      for (std::size_t j = 1; j < S; ++j) {
        const std::int32_t at = P.cycles[f.begin + j];
        const Vec3& q = P.vertices[at].p;
        if (!two_parts) {
          dh[j] = {q[0] - base.p[0], q[1] - base.p[1], q[2] - base.p[2]};
          continue;
        }
        for (int c = 0; c < 3; ++c) {
          double e;
          dh[j][c] = math::two_sum(q[c], -base.p[c], e);
          dl[j][c] = e + (low_part(P, at)[c] - low_part(P, first)[c]);
          dh[j][c] = math::two_sum(dh[j][c], dl[j][c], dl[j][c]);  // dl may exceed dh where q and base nearly agree
        }
      }
    };
    differences(P.precise);
    double sum = 0.0, bound = 0.0;
    for (std::size_t j = 1; j + 1 < S; ++j) {
      const Vec3 &p = dh[j], &q = dh[j + 1];
      det[j] = dot3(a, cross3(p, q));
      sum += det[j];
      for (int c = 0; c < 3; ++c) {
        const int i = (c + 1) % 3, k = (c + 2) % 3;
        bound += std::fabs(a[c]) * (std::fabs(p[i] * q[k]) + std::fabs(p[k] * q[i]));
      }
    }
    const bool two_part = bound > 0x1p4 * std::fabs(sum);
    if (two_part) {
      // The cross products cancel (a long thin face): each one from the differences in two parts.
      if (!P.precise) differences(true);
      sum = 0.0;
      for (std::size_t j = 1; j + 1 < S; ++j) {
        const Vec3 &ph = dh[j], &pl = dl[j], &qh = dh[j + 1], &ql = dl[j + 1];
        det[j] = math::triple_two_part(a, ph, pl, qh, ql);
        sum += det[j];
      }
    }
    if (rounding) {
      // each determinant to a few roundings of its terms' size (of twice the working precision where
      // formed in two parts, the plain differences rounded too otherwise), and their running sum
      double fan = 0.0;
      for (std::size_t j = 1; j + 1 < S; ++j) fan += std::fabs(det[j]);
      rounding->fan[static_cast<std::size_t>(f.plane)] += fan;
      rounding->sum[static_cast<std::size_t>(f.plane)] +=
          (two_part ? 0x1p-96 : 0x1p-48) * bound + static_cast<double>(S) * 0x1p-51 * fan;
    }
    Vec3 moment = {0.0, 0.0, 0.0};
    for (std::size_t j = 1; j + 1 < S; ++j)
      for (int c = 0; c < 3; ++c) moment[c] += det[j] * (dh[j][c] + dh[j + 1][c]);
    D[f.plane] += sum;
    for (int c = 0; c < 3; ++c) M[f.plane][c] += sum * base.p[c] + moment[c] / 3.0;
  }
  // The apex: a vertex of the polytope, inside every plane to rounding.
  const std::int32_t top = P.live.empty() ? 0 : P.live[0];
  const CutVertex& apex = P.vertices[top];
  double W = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    if (D[i] == 0.0) continue;
    const double len = R.len[i];
    const double area = D[i] * 0.5 / len;
    const double h = P.live.empty() ? 0.0 : -plane_value(R.a[i], apex.p, low_part(P, top), g[i]) / len;
    pm.areas[i] = times_pow2(area, 2 * unit);
    for (int c = 0; c < 3; ++c) pm.centroids[3 * i + c] = times_pow2(M[i][c] / D[i], unit);
    W = W + area * std::fmax(h, 0.0);
  }
  pm.volume = times_pow2(W / 3.0, 3 * unit);
}

}  // namespace corvane::halfspaces
