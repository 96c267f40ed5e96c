// The polytope cut by halfspaces in turn stays a closed surface whatever the rounding (and, cut
// precisely, places each new vertex on its plane to far below the working precision): every directed
// edge of a face is run the other way by exactly one other face, every vertex on the surface lies on
// exactly the three faces it records, and each face's cycle visits a vertex once. Checked after every
// cut for random planes, planes nearly through the existing vertices, nearly parallel and repeated
// planes, and planes that graze an edge.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kernels/halfspaces/cut_polytope.hpp"

namespace corvane::halfspaces {
namespace {

// An empty string when P is a closed surface as described above, else what is wrong.
std::string surface_defect(const CutPolytope& P) {
  std::map<std::pair<std::int32_t, std::int32_t>, int> edges;
  std::map<std::int32_t, std::set<std::int32_t>> faces_of;
  for (std::size_t f = 0; f < P.faces.size(); ++f) {
    const CutFace& face = P.faces[f];
    std::set<std::int32_t> seen;
    for (std::uint32_t j = 0; j < face.size; ++j) {
      const std::int32_t a = P.cycles[face.begin + j];
      const std::int32_t b = P.cycles[face.begin + (j + 1 == face.size ? 0 : j + 1)];
      if (!seen.insert(a).second) return "face " + std::to_string(f) + " visits a vertex twice";
      ++edges[{a, b}];
      faces_of[a].insert(static_cast<std::int32_t>(f));
    }
  }
  for (const auto& [edge, count] : edges) {
    auto reverse = edges.find({edge.second, edge.first});
    if (reverse == edges.end() || reverse->second != count) return "an edge without its reverse";
  }
  const std::set<std::int32_t> live(P.live.begin(), P.live.end());
  for (const auto& [v, faces] : faces_of) {
    if (!live.count(v)) return "a face lists a vertex that is not live";
    const auto& rec = P.vertices[v].faces;
    const std::set<std::int32_t> recorded(rec.begin(), rec.end());
    if (faces != recorded) return "vertex " + std::to_string(v) + " lies on faces other than it records";
  }
  if (faces_of.size() != live.size()) return "a live vertex on no face";
  return "";
}

Vec3 unit(Vec3 v) {
  const double l = std::sqrt(dot3(v, v));
  return {v[0] / l, v[1] / l, v[2] / l};
}

TEST(CutPolytope, StaysAClosedSurface) {
  std::mt19937_64 rng(55);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (int trial = 0; trial < 200; ++trial) {
    CutPolytope P;
    start_box(P, {-2, -2, -2}, {2, 2, 2}, 1000);
    P.precise = trial % 2 == 1;  // crossings moved onto their plane, in two parts
    std::vector<std::pair<Vec3, double>> planes;
    for (int k = 0; k < 40; ++k) {
      Vec3 n;
      double h;
      const int kind = trial % 5;
      if (kind == 0 || planes.empty()) {  // random
        n = unit({normal(rng), normal(rng), normal(rng)});
        h = 0.5 + uniform(rng);
      } else if (kind == 1) {  // through a live vertex, to rounding
        n = unit({normal(rng), normal(rng), normal(rng)});
        const Vec3& p = P.vertices[P.live[rng() % P.live.size()]].p;
        h = dot3(n, p) * (1 + 1e-16 * normal(rng));
      } else if (kind == 2) {  // an earlier plane tilted by 1e-15 .. 1e-5
        const auto& [n0, h0] = planes[rng() % planes.size()];
        const double tilt = std::pow(10.0, -15 + 10 * uniform(rng));
        n = unit({n0[0] + tilt * normal(rng), n0[1] + tilt * normal(rng), n0[2] + tilt * normal(rng)});
        h = h0 + tilt * normal(rng);
      } else if (kind == 3) {  // an earlier plane repeated
        std::tie(n, h) = planes[rng() % planes.size()];
      } else {  // through two live vertices, to rounding: grazing an edge
        const Vec3& p = P.vertices[P.live[rng() % P.live.size()]].p;
        const Vec3& q = P.vertices[P.live[rng() % P.live.size()]].p;
        const Vec3 d = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
        n = cross3(d, {normal(rng), normal(rng), normal(rng)});
        if (dot3(n, n) == 0.0) continue;
        n = unit(n);
        h = dot3(n, p);
      }
      planes.push_back({n, h});
      const CutResult result = cut(P, n, h, k);
      if (result == CutResult::kEmpty) break;
      const std::string defect = surface_defect(P);
      ASSERT_EQ(defect, "") << "trial " << trial << ", cut " << k;
      if (P.precise && result == CutResult::kCut) {
        // Each new vertex lies on the cutting plane far below the working precision.
        for (std::int32_t x : P.made)
          ASSERT_LE(std::fabs(plane_value(n, P.vertices[x].p, low_part(P, x), h)), 0x1p-90)
              << "trial " << trial << ", cut " << k;
      }
    }
  }
}

}  // namespace
}  // namespace corvane::halfspaces
