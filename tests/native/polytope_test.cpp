// The polytope cut by halfspaces in turn stays a closed surface whatever the rounding (and, cut
// precisely, places each new vertex on its plane to far below the working precision): every directed
// edge of a face is run the other way as often by other faces, every vertex on the surface lies on
// exactly the three faces it records, in their order about it, and each face's cycle visits a vertex
// once. Checked after every cut for random planes, planes nearly through the existing vertices, nearly
// parallel and repeated planes, planes that graze an edge, and planes through a common line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kernels/halfspaces/polytope/cut_polytope.hpp"
#include "kernels/halfspaces/polytope/fallback.hpp"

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
    // faces[i] leaves v along the edge faces[i + 1] arrives by
    const auto neighbour = [&](std::int32_t f, std::uint32_t shift) {
      const CutFace& face = P.faces[static_cast<std::size_t>(f)];
      for (std::uint32_t j = 0; j < face.size; ++j)
        if (P.cycles[face.begin + j] == v) return P.cycles[face.begin + (j + shift) % face.size];
      return std::int32_t{-1};
    };
    for (std::size_t i = 0; i < 3; ++i) {
      const std::int32_t f = rec[i], next = rec[(i + 1) % 3];
      if (neighbour(f, 1) != neighbour(next, P.faces[static_cast<std::size_t>(next)].size - 1))
        return "vertex " + std::to_string(v) + " records its faces out of order";
    }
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

TEST(CutPolytope, PlanesThroughALineKeepTheSurfaceClosed) {
  // Planes containing one integer direction, through a common line or a few units beside it (origin
  // inside, or a line moved off it), with integer, two-decimal or normalised normals, some written
  // twice or turned round, and some 1e-30 beside the line: the box becomes a prism or a needle of
  // rounding's width along the line. Cuts through such a needle removed a part held by two edges
  // alone, leaving a face of two vertices joined by two edges; the edges, named by their ends, were
  // then taken for one, and a later cut read a face record of -1 (outside the face list).
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const auto pick = [&](int count, int low) { return static_cast<double>(static_cast<int>(rng() % count) + low); };
  for (int trial = 0; trial < 1500; ++trial) {
    CutPolytope P;
    const double H = std::ldexp(1.0, static_cast<int>(rng() % 8) - 2);
    start_box(P, {-H, -H, -H}, {H, H, H}, 1000);
    P.precise = trial % 2 == 1;
    const int kind = trial % 6;
    const Vec3 d = {pick(7, -3), pick(7, -3), pick(5, 1)};
    Vec3 p0 = {0, 0, 0};
    if (kind >= 3) p0 = {normal(rng) * 1e-3, normal(rng), normal(rng)};
    const double scale = kind == 5 ? 1e-30 : 1.0;
    bool empty = false;
    for (int k = 0; k < 30 && !empty; ++k) {
      Vec3 r = {pick(9, -4), pick(9, -4), pick(9, -4)};
      if (kind % 3 == 1)
        r = {std::round(normal(rng) * 100) / 100, std::round(normal(rng) * 100) / 100, std::round(normal(rng) * 100) / 100};
      Vec3 n = cross3(d, r);
      if (dot3(n, n) == 0.0) continue;
      if (kind % 3 == 2) n = unit(n);
      double h = dot3(n, p0);
      switch (rng() % 4) {
        case 0: break;                                            // through the line
        case 1: h += scale * uniform(rng) * 1e-3; break;          // a sliver beside it
        case 2: h += scale * uniform(rng); break;
        default: h = dot3(n, p0) * (1 + 1e-16 * normal(rng));     // through it, to rounding
      }
      if (rng() % 5 == 0) {  // turned round: the other side of (nearly) the same plane
        n = {-n[0], -n[1], -n[2]};
        h = -h + (rng() % 2 ? 0.0 : scale * 1e-12);
      }
      const int times = rng() % 3 == 0 ? 2 : 1;
      for (int t = 0; t < times && !empty; ++t) {
        empty = cut(P, n, h, k) == CutResult::kEmpty;
        if (!empty) {
          ASSERT_EQ(surface_defect(P), "") << "trial " << trial << ", cut " << k;
        }
      }
    }
  }
}


// The 4 x 4 signs beside three fixed rows, settled in doubles where they can be, equal the exact ones:
// rows through (or a few ulps off) the three planes' meeting point, rows with zero, tiny and huge
// entries (the exact path's), and ordinary rows.
TEST(ThinSetRefusal, FilteredSignsEqualExactOnes) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  int filtered_cases = 0;
  for (int trial = 0; trial < 400; ++trial) {
    ScaledRows R;
    const int scale = trial % 4 == 0 ? 300 : (trial % 4 == 1 ? -300 : 0);
    const Vec3 v = {u(rng), u(rng), u(rng)};
    const auto push = [&](Vec3 a, double b) {
      R.ga.push_back(a);
      R.gb.push_back(b);
    };
    for (int i = 0; i < 3; ++i) {
      const Vec3 a = {std::ldexp(u(rng), scale), u(rng), u(rng)};
      push(a, a[0] * v[0] + a[1] * v[1] + a[2] * v[2]);
    }
    for (int i = 0; i < 60; ++i) {
      Vec3 a = {u(rng), u(rng), u(rng)};
      if (i % 7 == 0) a[i % 3] = 0.0;
      double b = a[0] * v[0] + a[1] * v[1] + a[2] * v[2];
      if (i % 3 == 1) b = std::nextafter(b, i % 2 ? 2.0 : -2.0);
      if (i % 3 == 2) b += 0.5 * u(rng);
      if (i % 11 == 0) b = std::ldexp(b, -280);
      push(a, b);
    }
    Det4BesideThree det4(R, 0, 1, 2);
    filtered_cases += det4.usable;
    for (std::int32_t r = 3; r < static_cast<std::int32_t>(R.ga.size()); ++r)
      EXPECT_EQ(det4.sign(r), rows_det4_sign(R, {0, 1, 2, r})) << "trial " << trial << " row " << r;
  }
  EXPECT_GT(filtered_cases, 100);
}

}  // namespace
}  // namespace corvane::halfspaces
