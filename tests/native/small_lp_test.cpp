// The small linear program (Seidel's method) in doubles and over exact rationals against
// scipy.optimize.linprog's optimum values on random programs (lp_reference.py): random rows, degenerate
// vertices, faces of optima, repeated and scaled rows, and programs the box alone bounds. Both number
// types must reach the same value, and the rounded point must satisfy every row to rounding.
//
// Over exact rationals the five-variable program is the one the interior decision runs, so it is
// checked for exact equality with a fractions reference (lp_reference.py --exact): the homogenised
// interior program of flat, thin and ordinary sets whose data spans 2^+-500, in several row orders.

#include <gtest/gtest.h>
#include <gmpxx.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kernels/halfspaces/polytope/small_lp.hpp"

namespace corvane::halfspaces {
namespace {

struct Program {
  int variables;
  double M;
  std::array<double, 4> c;
  std::vector<std::pair<std::array<double, 4>, double>> rows;
  double value;
};

const Program kPrograms[] = {
#include "native/lp_reference.inc"
};

template <int D, class Num>
Num optimum(const Program& p, std::array<Num, D>& z) {
  std::vector<LpRow<D, Num>> rows;
  for (std::size_t i = 0; i < p.rows.size(); ++i) {
    LpRow<D, Num> r;
    for (int k = 0; k < D; ++k) r.h[k] = p.rows[i].first[k];
    r.g = p.rows[i].second;
    r.id = static_cast<std::int32_t>(i);
    rows.push_back(r);
  }
  std::array<Num, D> c;
  for (int k = 0; k < D; ++k) c[k] = p.c[k];
  LpBasis basis;
  z = seidel<D, Num>(std::span<const LpRow<D, Num>>(rows), c, Num(p.M), basis);
  Num v = 0;
  for (int k = 0; k < D; ++k) v += c[k] * z[k];
  return v;
}

template <int D>
void check(const Program& p, int n) {
  const double tol = 1e-9 * (1.0 + std::fabs(p.value));
  std::array<double, D> z;
  const double rounded = optimum<D, double>(p, z);
  EXPECT_NEAR(rounded, p.value, tol) << "program " << n;
  for (const auto& [h, g] : p.rows) {
    double v = 0.0, size = std::fabs(g);
    for (int k = 0; k < D; ++k) v += h[k] * z[k], size += std::fabs(h[k] * z[k]);
    EXPECT_LE(v - g, 1e-12 * size) << "program " << n;
  }
  std::array<mpq_class, D> q;
  const mpq_class exact = optimum<D, mpq_class>(p, q);
  EXPECT_NEAR(exact.get_d(), p.value, tol) << "program " << n;
  // The exact point satisfies every row exactly.
  for (const auto& [h, g] : p.rows) {
    mpq_class v = 0;
    for (int k = 0; k < D; ++k) v += mpq_class(h[k]) * q[k];
    EXPECT_LE(v, mpq_class(g)) << "program " << n;
  }
}

TEST(SmallLp, MatchesLinprogInDoublesAndExactly) {
  int n = 0;
  for (const Program& p : kPrograms) {
    if (p.variables == 3) check<3>(p, n);
    else check<4>(p, n);
    ++n;
  }
  EXPECT_EQ(n, 60);
}

// A set {x : a_i . x <= b_i} as rows {a0, a1, a2, b}, and the exact optimum of its interior program.
struct InteriorProgram {
  std::vector<std::array<double, 4>> rows;
  const char* num;
  const char* den;
};

const InteriorProgram kInteriorPrograms[] = {
#include "native/lp_exact_reference.inc"
};

// max t with a_i . x - b_i s + |a_i|_1 t <= 0, t <= s, s >= 0 in the unit box, built from the doubles as
// the interior decision builds it, its rows taken in `order` (indices 0 and 1 the two rows on s and t).
mpq_class interior_optimum(const InteriorProgram& p, std::span<const std::size_t> order) {
  using Q = mpq_class;
  std::vector<LpRow<5, Q>> all;
  all.push_back({{Q(0), Q(0), Q(0), Q(-1), Q(1)}, Q(0), -1});
  all.push_back({{Q(0), Q(0), Q(0), Q(-1), Q(0)}, Q(0), -1});
  for (std::size_t i = 0; i < p.rows.size(); ++i) {
    const auto& r = p.rows[i];
    LpRow<5, Q> row{{Q(r[0]), Q(r[1]), Q(r[2]), Q(-r[3]), Q(0)}, Q(0), static_cast<std::int32_t>(i)};
    row.h[4] = abs(row.h[0]) + abs(row.h[1]) + abs(row.h[2]);
    all.push_back(std::move(row));
  }
  std::vector<LpRow<5, Q>> rows;
  for (std::size_t k : order) rows.push_back(all[k]);
  LpBasis basis;
  const std::array<Q, 5> z =
      seidel<5, Q>(std::span<const LpRow<5, Q>>(rows), {Q(0), Q(0), Q(0), Q(0), Q(1)}, Q(1), basis);
  // The point is feasible: every row and the box hold exactly.
  for (const LpRow<5, Q>& r : rows) {
    Q v = 0;
    for (int k = 0; k < 5; ++k) v += r.h[k] * z[k];
    EXPECT_LE(v, r.g);
  }
  for (const Q& zk : z) EXPECT_LE(abs(zk), 1);
  return z[4];
}

TEST(SmallLp, InteriorProgramOptimumIsExactInEveryRowOrder) {
  int n = 0, positive = 0;
  for (const InteriorProgram& p : kInteriorPrograms) {
    mpq_class want(std::string(p.num) + "/" + p.den);
    want.canonicalize();
    positive += sgn(want) > 0;
    const std::size_t m = p.rows.size() + 2;
    std::vector<std::size_t> order(m);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // As the caller lays them out, reversed, and shuffled from fixed seeds.
    std::vector<std::vector<std::size_t>> orders{order, {order.rbegin(), order.rend()}};
    std::mt19937 gen(static_cast<std::uint32_t>(n));
    for (int s = 0; s < 4; ++s) {
      std::shuffle(order.begin(), order.end(), gen);
      orders.push_back(order);
    }
    for (std::size_t o = 0; o < orders.size(); ++o)
      EXPECT_EQ(interior_optimum(p, orders[o]), want) << "program " << n << ", order " << o;
    ++n;
  }
  EXPECT_EQ(n, 35);
  EXPECT_EQ(positive, 15);  // ordinary, thin and wedge sets; flat and empty ones give 0
}

}  // namespace
}  // namespace corvane::halfspaces
