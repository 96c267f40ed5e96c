// The small linear program (Seidel's method) in doubles and over exact rationals against
// scipy.optimize.linprog's optimum values on random programs (lp_reference.py): random rows, degenerate
// vertices, faces of optima, repeated and scaled rows, and programs the box alone bounds. Both number
// types must reach the same value, and the rounded point must satisfy every row to rounding.

#include <gtest/gtest.h>
#include <gmpxx.h>

#include <array>
#include <cmath>
#include <span>
#include <vector>

#include "kernels/halfspaces/small_lp.hpp"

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

}  // namespace
}  // namespace corvane::halfspaces
