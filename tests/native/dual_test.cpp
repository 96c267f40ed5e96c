// Dual numbers: each rule against jax.jvp (partials) and the C library (values), and the edge cases the
// gradient kernels rely on.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "math/dual.hpp"
#include "native/bits.hpp"

namespace corvane {
namespace {

using test_bits::kInf;
using test_bits::kNaN;
using test_bits::same_bits;

using D2 = Dual<2>;

struct Reference {
  std::string rule;
  std::vector<double> args;
  double value;
  std::vector<double> partials;
};

const std::vector<Reference>& jax_references() {
  static const std::vector<Reference> table = {
#include "math/atan.hpp"
#include "math/elementary.hpp"
#include "math/hypot.hpp"
#include "math/pow.hpp"
#include "math/trig.hpp"
#include "native/dual_reference.inc"
  };
  return table;
}

// The operands of the reference table: partials (0.7, -1.3) and (0.4, 2.1).
D2 first(double x) { return dual_from<2>(x, [](std::size_t k) { return k == 0 ? 0.7 : -1.3; }); }
D2 second(double y) { return dual_from<2>(y, [](std::size_t k) { return k == 0 ? 0.4 : 2.1; }); }

struct Evaluated {
  D2 dual;
  double library;  // the C library's value for the operands
};

Evaluated evaluate(const std::string& rule, const std::vector<double>& x) {
  const D2 a = first(x[0]);
  if (rule == "sqrt") return {sqrt(a), std::sqrt(x[0])};
  if (rule == "exp") return {exp(a), corvane::math::exp(x[0])};
  if (rule == "log") return {log(a), corvane::math::log(x[0])};
  if (rule == "sin") return {sin(a), corvane::math::sin(x[0])};
  if (rule == "cos") return {cos(a), corvane::math::cos(x[0])};
  if (rule == "tanh") return {tanh(a), corvane::math::tanh(x[0])};
  if (rule == "abs") return {abs(a), std::fabs(x[0])};
  if (rule == "neg") return {-a, -x[0]};
  const D2 b = second(x[1]);
  if (rule == "add") return {a + b, x[0] + x[1]};
  if (rule == "sub") return {a - b, x[0] - x[1]};
  if (rule == "mul") return {a * b, x[0] * x[1]};
  if (rule == "div") return {a / b, x[0] / x[1]};
  if (rule == "atan2") return {atan2(a, b), corvane::math::atan2(x[0], x[1])};
  if (rule == "hypot") return {hypot(a, b), corvane::math::hypot(x[0], x[1])};
  if (rule == "pow") return {pow(a, b), corvane::math::pow(x[0], x[1])};
  ADD_FAILURE() << "no rule " << rule;
  return {D2{}, 0.0};
}

TEST(Dual, EveryRuleMatchesJaxJvpAndTheLibraryValue) {
  for (const auto& ref : jax_references()) {
    const auto [d, library] = evaluate(ref.rule, ref.args);
    SCOPED_TRACE(ref.rule + " at " + std::to_string(ref.args[0]));
    EXPECT_TRUE(same_bits(d.v, library)) << d.v << " vs " << library;
    EXPECT_NEAR(d.v, ref.value, 4e-16 * std::fabs(ref.value));
    // Where the rule's own form cancels (1 - z z as |z| nears 1, the atan2 numerator), its rounding is
    // absolute, of the size of the seeds' partials (at most 2.1) times one unit in the last place.
    const double cancels = ref.rule == "tanh" || ref.rule == "atan2" ? 2.1 * 0x1p-52 : 0.0;
    for (std::size_t k = 0; k < 2; ++k)
      EXPECT_NEAR(d.d[k], ref.partials[k], 8e-16 * std::fabs(ref.partials[k]) + cancels) << k;
  }
}

TEST(Dual, ConstantsAndSeededInputs) {
  using D4 = Dual<4>;
  const D4 x = D4::seeded(3.0, 1), y = D4::seeded(-2.0, 3);
  const D4 cx = 2.5 * x;
  EXPECT_EQ(cx.v, 7.5);
  EXPECT_EQ(cx.d, (std::array<double, 4>{0, 2.5, 0, 0}));
  const D4 xy = x * y;
  EXPECT_EQ(xy.v, -6.0);
  EXPECT_EQ(xy.d, (std::array<double, 4>{0, -2.0, 0, 3.0}));
  // Scalars on either side, and the compound forms.
  EXPECT_EQ((x + 1.0).d, x.d);
  EXPECT_EQ((1.0 - x).d, (-x).d);
  EXPECT_EQ((x / 4.0).d[1], 0.25);
  EXPECT_EQ((8.0 / y).v, -4.0);
  EXPECT_EQ((8.0 / y).d[3], -2.0);
  D4 s = D4::constant(1.0);
  s += x;
  s -= y;
  s *= 2.0;
  EXPECT_EQ(s.v, 12.0);
  EXPECT_EQ(s.d, (std::array<double, 4>{0, 2.0, 0, -2.0}));
}

TEST(Dual, UntouchedPartialsStayExactlyZero) {
  using D7 = Dual<7>;
  const D7 x = D7::seeded(0.3, 0), y = D7::seeded(1.7, 2);
  const D7 r = atan2(y, x) + hypot(x, y) * exp(sin(x) / cos(y)) - sqrt(tanh(y) * x) + pow(x, y) + log(y);
  for (std::size_t k : {1, 3, 4, 5, 6}) EXPECT_TRUE(same_bits(r.d[k], 0.0)) << k;
  // An infinite factor meets a zero partial: NaN, by the rule.
  const D7 z = sqrt(D7::constant(0.0) + x * 0.0);
  EXPECT_TRUE(std::isnan(z.d[1]));
}

TEST(Dual, SquareRootAtZero) {
  D2 a = D2::constant(0.0);
  a.d = {0.0, 2.0};
  const D2 s = sqrt(a);
  EXPECT_EQ(s.v, 0.0);
  EXPECT_TRUE(std::isnan(s.d[0]));
  EXPECT_EQ(s.d[1], kInf);
}

TEST(Dual, HypotOfZeroHasZeroPartials) {
  const D2 h = hypot(D2::seeded(0.0, 0), D2::seeded(0.0, 1));
  EXPECT_EQ(h.v, 0.0);
  EXPECT_TRUE(same_bits(h.d[0], 0.0) && same_bits(h.d[1], 0.0));
  const D2 n = hypot(D2::seeded(kNaN, 0), D2::seeded(1.0, 1));
  EXPECT_TRUE(std::isnan(n.d[0]) && std::isnan(n.d[1]));
  // The library's value, bit for bit, also where planar_hypot hands over to it.
  for (double x : {1e-310, 3e300, 1.0, 0.1}) {
    for (double y : {1e-320, 2e300, 0.75, 1e-12}) {
      EXPECT_TRUE(same_bits(hypot(D2::seeded(x, 0), D2::seeded(y, 1)).v, corvane::math::hypot(x, y)));
    }
  }
}

TEST(Dual, Atan2NearTheBranchCutAndTheTwoPiShift) {
  const double tiny = 1e-300;
  for (double y : {tiny, -tiny, 0.0, -0.0}) {
    const D2 t = atan2(D2::seeded(y, 0), D2::seeded(-2.0, 1));
    EXPECT_TRUE(std::isfinite(t.d[0]) && std::isfinite(t.d[1]));
    EXPECT_DOUBLE_EQ(t.d[0], -0.5);
    const D2 shifted = t + 2.0 * M_PI;
    EXPECT_EQ(shifted.d, t.d);
    EXPECT_EQ(shifted.v, t.v + 2.0 * M_PI);
  }
}

TEST(Dual, AbsoluteValueDecidedByValue) {
  D2 a = D2::seeded(-0.0, 0);
  const D2 r = abs(a);
  EXPECT_TRUE(same_bits(r.v, -0.0));
  EXPECT_EQ(r.d, a.d);
  a.v = kNaN;
  EXPECT_EQ(abs(a).d, a.d);
  EXPECT_EQ(abs(D2::seeded(-3.0, 1)).d[1], -1.0);
}

TEST(Dual, PowKeepsTheLogarithmOutOfSlotsWithoutExponentPartials) {
  // Base 0 and a negative base: ln is -inf / NaN, but slots where the exponent is constant stay finite.
  const D2 b0 = pow(D2::seeded(0.0, 0), D2::constant(2.0));
  EXPECT_EQ(b0.v, 0.0);
  EXPECT_EQ(b0.d[0], 0.0);
  EXPECT_TRUE(same_bits(b0.d[1], 0.0));
  const D2 neg = pow(D2::seeded(-2.0, 0), D2::seeded(3.0, 1));
  EXPECT_EQ(neg.v, -8.0);
  EXPECT_EQ(neg.d[0], 12.0);
  EXPECT_TRUE(std::isnan(neg.d[1]));
  // A NaN exponent partial is not zero: it reaches the result.
  D2 e = D2::constant(2.0);
  e.d[1] = kNaN;
  EXPECT_TRUE(std::isnan(pow(D2::seeded(1.5, 0), e).d[1]));
  // A -0.0 exponent partial counts as zero.
  e.d[1] = -0.0;
  EXPECT_TRUE(same_bits(pow(D2::seeded(1.5, 0), e).d[1], 0.0));
}

TEST(Dual, ChoicesByValue) {
  const D2 a = D2::seeded(1.0, 0), b = D2::seeded(2.0, 1);
  EXPECT_EQ(max(a, b).d, b.d);
  EXPECT_EQ(min(a, b).d, a.d);
  EXPECT_EQ(max(a, D2::seeded(1.0, 1)).d, a.d);  // a tie keeps the first
  EXPECT_EQ(select(false, a, b).d, b.d);
  // A chosen constant bound brings zero partials; NaN falls to the bound, a NaN bound never wins.
  EXPECT_EQ(max(a, 5.0).d, (std::array<double, 2>{0, 0}));
  EXPECT_EQ(max(a, 5.0).v, 5.0);
  EXPECT_EQ(max(D2::seeded(kNaN, 0), 1e-12).v, 1e-12);
  EXPECT_EQ(max(a, kNaN).d, a.d);
  EXPECT_EQ(min(D2::seeded(kNaN, 0), 3.0).v, 3.0);
  EXPECT_EQ(clamp(D2::seeded(7.0, 0), 0.0, 1.0).v, 1.0);
  EXPECT_EQ(clamp(D2::seeded(0.5, 0), 0.0, 1.0).d[0], 1.0);
  EXPECT_EQ(clamp(D2::seeded(kNaN, 0), 0.0, 1.0).v, 0.0);
}

TEST(Dual, QuotientAndLogarithmFormsBitForBit) {
  // The quotient partial is (a' - q b') / b with q formed once; the log partial a' / a.
  const D2 a = first(0.37), b = second(-2.9);
  const D2 q = a / b;
  const double qv = 0.37 / -2.9;
  EXPECT_TRUE(same_bits(q.d[1], (-1.3 - qv * 2.1) / -2.9));
  EXPECT_TRUE(same_bits(log(a).d[0], 0.7 / 0.37));
  EXPECT_TRUE(same_bits(tanh(a).d[1], (1.0 - corvane::math::tanh(0.37) * corvane::math::tanh(0.37)) * -1.3));
}

}  // namespace
}  // namespace corvane
