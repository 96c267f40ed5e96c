// The grounded Laplacian's profile factorization and solve against the dense ones, bit for bit: the
// same success, the same factor entries (and +0 outside the profile), the same solutions, also for
// weights and right-hand sides holding -0, infinities and NaN.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bits.hpp"
#include "kernels/fields/laplacian.hpp"

namespace corvane::fields {
namespace {

using test_bits::kInf;
using test_bits::kNaN;
using test_bits::same_bits;

struct Graph {
  std::string name;
  std::uint64_t nodes;
  EdgeList edges;
};

std::vector<Graph> graphs() {
  std::mt19937_64 rng(3);
  std::vector<Graph> out;
  for (std::uint64_t F : {2u, 3u, 9u, 40u, 131u}) {
    Graph path{"path", F, {}}, band{"band", F, {}}, shuffled{"shuffled path", F, {}}, star{"star", F, {}},
        hub{"last node hub", F, {}}, sparse{"random", F, {}};
    std::vector<std::uint64_t> order(F);
    for (std::uint64_t i = 0; i < F; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::uniform_int_distribution<std::uint64_t> node(0, F - 1);
    for (std::uint64_t i = 0; i + 1 < F; ++i) {
      path.edges.push_back({i, i + 1});
      shuffled.edges.push_back({order[i], order[i + 1]});
      star.edges.push_back({0, i + 1});
      hub.edges.push_back({F - 1, i});
      for (std::uint64_t j = i + 1; j < std::min(F, i + 4); ++j) band.edges.push_back({i, j});
    }
    for (std::uint64_t e = 0; e < F; ++e) sparse.edges.push_back({node(rng), node(rng)});
    sparse.edges.push_back({F / 2, F / 2});  // a self-loop
    for (Graph* g : {&path, &band, &shuffled, &star, &hub, &sparse}) out.push_back(*g);
  }
  // Components apart from the ground, a node no edge touches, an edge from the ground to itself.
  out.push_back({"islands", 12, {{0, 1}, {1, 2}, {4, 5}, {5, 6}, {8, 9}, {9, 11}, {3, 3}}});
  return out;
}

// Weight sets: well posed, with exact zeros of both signs, indefinite, with infinities, NaN and
// magnitudes whose squares leave the range.
std::vector<std::vector<double>> weight_sets(std::size_t m, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.5, 2.0);
  std::vector<std::vector<double>> sets;
  auto base = [&] {
    std::vector<double> w(m);
    for (double& v : w) v = u(rng);
    return w;
  };
  sets.push_back(base());
  for (double special : {0.0, -0.0, -3.0, kInf, -kInf, kNaN, 1e300, 1e-300}) {
    auto w = base();
    w[rng() % m] = special;
    sets.push_back(w);
  }
  auto tiny = base();
  for (double& v : tiny) v *= 1e-200;
  sets.push_back(tiny);
  return sets;
}

std::vector<std::vector<double>> right_hand_sides(std::size_t n, std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> rhs;
  auto base = [&] {
    std::vector<double> y(n);
    for (double& v : y) v = normal(rng);
    return y;
  };
  rhs.push_back(base());
  rhs.push_back(std::vector<double>(n, -0.0));
  std::vector<double> zeros(n, 0.0);
  zeros[n / 2] = -0.0;
  zeros[n - 1] = -1.0;
  rhs.push_back(zeros);
  for (double special : {kNaN, kInf, -kInf, -0.0}) {
    for (std::size_t at : {std::size_t{0}, n / 3, n - 1}) {
      auto y = base();
      y[at] = special;
      rhs.push_back(y);
      std::vector<double> z(n, -0.0);
      z[at] = special;
      rhs.push_back(z);
    }
  }
  return rhs;
}

TEST(LaplacianProfile, FactorAndSolveHaveTheDenseBits) {
  std::mt19937_64 rng(11);
  std::size_t factored = 0, refused = 0;
  for (const Graph& g : graphs()) {
    for (std::uint64_t ground : {std::uint64_t{0}, g.nodes / 2, g.nodes - 1}) {
      const GroundedSystem sys{&g.edges, g.nodes, ground};
      const std::uint64_t n = sys.order();
      LaplacianProfile profile;
      std::uint64_t work = 0;
      profile_rows(sys, profile, work);
      profile_columns(profile);
      for (const auto& w : weight_sets(g.edges.size(), rng)) {
        const std::span<const double> weights(w);
        std::vector<double> dense(n * n), kept(profile.size());
        assemble_grounded(sys, weights, dense);
        assemble_profile(sys, profile, weights, kept);
        const bool dense_ok = cholesky_factor_in_place(dense, n, false);
        const bool kept_ok = profile_factor_in_place(profile, kept);
        const std::string where = g.name + " of " + std::to_string(g.nodes) + ", ground " + std::to_string(ground);
        ASSERT_EQ(dense_ok, kept_ok) << where;
        if (!dense_ok) {
          ++refused;
          continue;
        }
        ++factored;
        for (std::uint64_t k = 0; k < n; ++k)
          for (std::uint64_t c = 0; c <= k; ++c) {
            const double want = dense[c * n + k];
            const double got = c < profile.first[k] ? 0.0 : kept[profile.start[k] + (c - profile.first[k])];
            ASSERT_TRUE(same_bits(got, want)) << where << ": entry (" << k << ", " << c << ")";
          }
        std::vector<std::uint64_t> marks(2 * (n + 1));
        for (const auto& rhs : right_hand_sides(n, rng)) {
          std::vector<double> a = rhs, b = rhs;
          cholesky_solve_in_place(dense, n, a);
          profile_solve_in_place(profile, kept, b, marks);
          for (std::uint64_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(a[i], b[i])) << where << ": x[" << i << "]";
        }
      }
    }
  }
  // Both outcomes were reached, many times each.
  EXPECT_GT(factored, 100u);
  EXPECT_GT(refused, 100u);
}

TEST(LaplacianProfile, RowsKeepTheLowestNeighbourAndCountTheWork) {
  // Nodes 0..5, ground 0: rows are nodes 1..5. Edges 1-2, 2-5, 3-4 and 5-1 (to row 0, the lowest).
  const EdgeList edges = {{1, 2}, {2, 5}, {3, 4}, {5, 1}, {0, 3}};
  const GroundedSystem sys{&edges, 6, 0};
  LaplacianProfile p;
  std::uint64_t work = 0;
  profile_rows(sys, p, work);
  EXPECT_EQ(p.first, (std::vector<std::uint64_t>{0, 0, 2, 2, 0}));
  EXPECT_EQ(p.size(), 1u + 2u + 1u + 2u + 5u);
  EXPECT_EQ(work, 0u + 1u + 0u + 1u + 10u);  // w (w + 1) / 2 per row
  profile_columns(p);
  // Column 0 has rows 1 and 4 below it; column 1 row 4; column 2 rows 3 and 4; column 3 row 4.
  EXPECT_EQ(p.below_start, (std::vector<std::uint64_t>{0, 2, 3, 5, 6, 6}));
  EXPECT_EQ(p.below_rows, (std::vector<std::uint32_t>{1, 4, 4, 3, 4, 4}));
}

}  // namespace
}  // namespace corvane::fields
