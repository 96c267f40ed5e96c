// The polyhedron's bounding radius, eight triples at a time with a bound that passes most of them
// over, against the plain triple loop: the same radius bit for bit and the same verdict on whether
// any triple qualifies, for ordinary, degenerate, scaled and non-finite normals.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "bits.hpp"
#include "kernels/halfspaces/polytope.hpp"

namespace corvane::halfspaces {
namespace {

using test_bits::kInf;
using test_bits::kNaN;
using test_bits::same_bits;

// Every triple in lexicographic order, one at a time.
double plain_radius(const std::vector<Vec3>& a, const std::vector<double>& b, const std::vector<double>& norms,
                    bool& any) {
  const std::size_t m = a.size();
  double R = 0.0;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = i + 1; j < m; ++j)
      for (std::size_t k = j + 1; k < m; ++k) {
        const Vec3 cjk = cross3(a[j], a[k]);
        const double det = dot3(a[i], cjk);
        if (std::isnan(det)) continue;
        const double ni = norms[i] * norms[i], nj = norms[j] * norms[j], nk = norms[k] * norms[k];
        if (1e-12 * std::sqrt(ni * nj * nk) >= std::fabs(det)) continue;
        any = true;
        const Vec3 cki = cross3(a[k], a[i]), cij = cross3(a[i], a[j]);
        Vec3 v;
        for (int c = 0; c < 3; ++c) v[c] = ((b[i] * cjk[c] + b[j] * cki[c]) + b[k] * cij[c]) / det;
        const double len = std::sqrt(dot3(v, v));
        if (len > R) R = len;
      }
  return R;
}

struct Rows {
  std::string name;
  std::vector<Vec3> a;
  std::vector<double> b;
};

std::vector<Rows> cases() {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit(0.1, 2.0);
  std::vector<Rows> out;
  for (std::size_t m : {0u, 1u, 3u, 4u, 9u, 10u, 17u, 40u}) {
    Rows r{"random " + std::to_string(m), {}, {}};
    for (std::size_t i = 0; i < m; ++i) {
      r.a.push_back({normal(rng), normal(rng), normal(rng)});
      r.b.push_back(unit(rng));
    }
    out.push_back(r);
    if (m == 0) continue;
    Rows flat = r;  // normals in one plane: every determinant is 0
    for (Vec3& v : flat.a) v[2] = 0.0;
    flat.name = "coplanar " + std::to_string(m);
    out.push_back(flat);
    for (double scale : {1e-200, 1e150, 1e-100}) {
      Rows s = r;
      for (Vec3& v : s.a)
        for (double& c : v) c *= scale;
      s.name = "scaled " + std::to_string(m);
      out.push_back(s);
    }
    for (double special : {kNaN, kInf, 0.0, 1e-300}) {
      Rows s = r;
      s.a[rng() % m][rng() % 3] = special;
      s.b[rng() % m] = special == 0.0 ? -0.0 : special;
      s.name = "special " + std::to_string(m);
      out.push_back(s);
    }
    Rows near = r;  // nearly parallel copies: determinants around the degeneracy threshold
    for (std::size_t i = 0; i < m; ++i) near.a.push_back({r.a[i][0] * (1 + 1e-13), r.a[i][1], r.a[i][2] * (1 - 3e-13)});
    near.b.insert(near.b.end(), r.b.begin(), r.b.end());
    near.name = "near parallel " + std::to_string(m);
    out.push_back(near);
  }
  // A prism: most triples are side faces that meet in no point.
  Rows prism{"prism", {}, {}};
  for (int i = 0; i < 30; ++i) {
    prism.a.push_back({std::cos(0.2 * i), std::sin(0.2 * i), 0.0});
    prism.b.push_back(1.0);
  }
  prism.a.push_back({0, 0, 1});
  prism.a.push_back({0, 0, -1});
  prism.b.insert(prism.b.end(), {2.0, 0.5});
  out.push_back(prism);
  return out;
}

TEST(PolyhedronRadius, MatchesThePlainTripleLoop) {
  for (const Rows& r : cases()) {
    std::vector<double> norms;
    for (const Vec3& v : r.a) norms.push_back(std::sqrt(dot3(v, v)));
    bool want_any = false, got_any = false;
    const double want = plain_radius(r.a, r.b, norms, want_any);
    const double got = triple_radius(r.a, r.b, norms, got_any);
    EXPECT_TRUE(same_bits(got, want)) << r.name << ": " << got << " vs " << want;
    EXPECT_EQ(got_any, want_any) << r.name;
  }
}

}  // namespace
}  // namespace corvane::halfspaces
