// The network executors on planned programs: the taped pass leaves exactly the forward stages, a
// dirty stage region or scratch changes no output, and broken tables fault instead of reading out of
// bounds.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "kernels/nn/exec/exec.hpp"
#include "kernels/nn/exec/ops_norm.hpp"
#include "kernels/nn/exec/program.hpp"
#include "kernels/nn/lanes/lane_act.hpp"
#include "math/tanh_block.hpp"

namespace corvane::nn {
namespace {

struct Planned {
  std::vector<double> program;
  std::vector<u64> table;
  ProgramPlan plan;
};

// Header [1, N, R0, W0, Rc, Wc, P, 0] then the records, each [code, length, operands...].
Planned plan(std::vector<std::vector<double>> records, u64 r0, u64 w0, u64 p) {
  Planned out;
  out.program = {1.0, double(records.size()), double(r0), double(w0), 0.0, 0.0, double(p), 0.0};
  for (auto& r : records) {
    out.program.push_back(r[0]);
    out.program.push_back(double(r.size() + 1));
    out.program.insert(out.program.end(), r.begin() + 1, r.end());
  }
  out.table.assign(5 * records.size() + 3, 0);
  auto result = plan_program(out.program, std::span<u64>(out.table));
  EXPECT_TRUE(bool(result)) << (result.error.message ? result.error.message : "");
  out.plan = *result.plan;
  return out;
}

// A program touching most cases: dense, slots, norms, attention, physics-free.
Planned mixed() {
  return plan({{1, 3, 4, 0, 12, 3},
               {7, 0},
               {11, 4, 16, 20},
               {18, 4, 2, 24, 40, 44, 60, 64, 80, 84, 100},
               {8, 0},
               {17, 4, 2, 2, 3, 104, 120, 124, 140, 144, 150, 153, 155, 159, 163, 167, 183},
               {13, 0.7},
               {1, 4, 2, 0, -1, 6}},
              5, 3, 200);
}

template <class S, std::size_t L>
std::vector<Lanes<S, L>> run(const Planned& pl, const std::vector<double>& params, bool taped,
                             double fill, std::vector<Lanes<S, L>>* scratch_out = nullptr) {
  using E = Lanes<S, L>;
  std::vector<E> stages(pl.plan.activation, E::splat(static_cast<S>(fill)));
  std::vector<E> scratch(pl.plan.scratch + 3, E::splat(static_cast<S>(fill)));
  std::mt19937_64 rng(7);
  std::normal_distribution<double> g;
  for (u64 i = 0; i < pl.plan.input_rows * pl.plan.input_width; ++i)
    for (std::size_t j = 0; j < L; ++j) stages[i][j] = static_cast<S>(g(rng));
  const IndexTable table{pl.table, pl.plan.records};
  const ExecInputs<E, double> in{ParameterView<double>{params, 0}, {}};
  if (taped)
    nn_forward_tape<E, double>(pl.program, pl.plan, table, in, stages, scratch);
  else
    nn_forward<E, double>(pl.program, pl.plan, table, in, stages, scratch);
  if (scratch_out) *scratch_out = scratch;
  return stages;
}

std::vector<double> parameters(std::size_t n) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.2, 0.9);
  std::vector<double> p(n);
  for (auto& v : p) v = u(rng);
  return p;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

TEST(NnExec, TapedStagesEqualForwardStagesInEveryLaneKind) {
  const Planned pl = mixed();
  const auto p = parameters(200);
  EXPECT_TRUE((same_bits(run<double, 4>(pl, p, true, 0.0), run<double, 4>(pl, p, false, 0.0))));
  EXPECT_TRUE((same_bits(run<double, 8>(pl, p, true, 0.0), run<double, 8>(pl, p, false, 0.0))));
  EXPECT_TRUE((same_bits(run<float, 16>(pl, p, true, 0.0), run<float, 16>(pl, p, false, 0.0))));
  EXPECT_TRUE((same_bits(run<float, 4>(pl, p, true, 0.0), run<float, 4>(pl, p, false, 0.0))));
}

TEST(NnExec, DirtyRegionsChangeNothing) {
  const Planned pl = mixed();
  const auto p = parameters(200);
  const auto clean = run<double, 4>(pl, p, false, 0.0);
  const auto dirty = run<double, 4>(pl, p, false, std::nan(""));
  EXPECT_TRUE(same_bits(clean, dirty));
  for (const auto& e : clean)
    for (std::size_t j = 0; j < 4; ++j) EXPECT_TRUE(std::isfinite(e[j]));
}

TEST(NnExec, BrokenTablesFault) {
  Planned pl = plan({{1, 3, 4, 0, 12, 3}}, 5, 3, 16);
  const auto p = parameters(16);
  // Output offset past the stage region.
  Planned moved = pl;
  moved.table[3] = 1u << 30;
  EXPECT_THROW((run<double, 4>(moved, p, false, 0.0)), InternalFault);
  // An unknown operation code is a fault, never a skipped record.
  Planned unknown = pl;
  unknown.program[8] = 36.0;
  EXPECT_THROW((run<double, 4>(unknown, p, false, 0.0)), InternalFault);
  unknown.program[8] = std::nan("");
  EXPECT_THROW((run<float, 4>(unknown, p, false, 0.0)), InternalFault);
  // A parameter set shorter than the weights.
  EXPECT_THROW((run<double, 8>(pl, parameters(5), false, 0.0)), InternalFault);
}

TEST(NnExec, SliceAttentionScratchIsChecked) {
  const Planned pl = mixed();
  const auto p = parameters(200);
  using E = Lanes<double, 4>;
  std::vector<E> stages(pl.plan.activation, E::splat(0.0)), scratch(10, E::splat(0.0));
  const IndexTable table{pl.table, pl.plan.records};
  const ExecInputs<E, double> in{ParameterView<double>{p, 0}, {}};
  try {
    nn_forward<E, double>(pl.program, pl.plan, table, in, stages, scratch);
    FAIL() << "no fault";
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "mid > len");
  }
}

}  // namespace
}  // namespace corvane::nn

namespace corvane::nn {
namespace {

// The vectorised f64 routines take each lane through the scalar routine's exact steps.
TEST(NnLaneMath, VectorRoutinesMatchTheScalarRoutinesBitForBit) {
  std::vector<double> xs = {0.0, -0.0, 0.24999, 0.25, -0.25, 0.5, 19.99, 20.0, 20.5, -20.0, -21.0,
                            -745.2, -745.1, 709.8, 709.79, 1e300, -1e300, 5e-324,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), std::nan("")};
  std::mt19937_64 rng(11);
  std::normal_distribution<double> g;
  for (int i = 0; i < 4000; ++i) xs.push_back(g(rng) * (i % 3 == 0 ? 30.0 : i % 3 == 1 ? 2.0 : 0.1));
  while (xs.size() % 8) xs.push_back(1.0);
  for (std::size_t i = 0; i < xs.size(); i += 8) {
    Lanes<double, 8> t, s;
    for (std::size_t j = 0; j < 8; ++j) t[j] = s[j] = xs[i + j];
    map_parts(t, [](auto v) { return math::tanh(v); });
    sigmoid_lanes<8>(s);
    for (std::size_t j = 0; j < 8; ++j) {
      const double a = math::tanh(xs[i + j]), b = math::sigmoid(xs[i + j]);
      EXPECT_EQ(std::memcmp(&t[j], &a, 8), 0) << xs[i + j];
      EXPECT_EQ(std::memcmp(&s[j], &b, 8), 0) << xs[i + j];
    }
  }
  // A row of elements takes its numbers together, sorted by the arm of expm1 each needs: with the
  // specials (a NaN sends its block register by register) and without them, in 8- and 4-lane elements.
  for (const std::size_t skip : {std::size_t{0}, std::size_t{24}}) {
    Lanes<double, 8> row8[4000 / 8];
    Lanes<double, 4> row4[4000 / 4 - 1];
    for (std::size_t k = 0; k < 4000 - 4; ++k) row8[k / 8][k % 8] = row4[k / 4][k % 4] = xs[skip + k];
    for (std::size_t k = 4000 - 4; k < 4000; ++k) row8[k / 8][k % 8] = xs[skip + k];
    tanh_elements<8>(std::span<Lanes<double, 8>>(row8));
    tanh_elements<4>(std::span<Lanes<double, 4>>(row4));
    for (std::size_t k = 0; k < 4000; ++k) {
      const double a = math::tanh(xs[skip + k]);
      EXPECT_EQ(std::memcmp(&row8[k / 8][k % 8], &a, 8), 0) << xs[skip + k];
      if (k < 4000 - 4) {
        EXPECT_EQ(std::memcmp(&row4[k / 4][k % 4], &a, 8), 0) << xs[skip + k];
      }
    }
  }
}

// A run of numbers all of one arm (no series or no exponential chains in a block), or of both in any
// proportion, at every length around the chains' and the blocks' sizes (whole chains padded).
TEST(NnLaneMath, TanhBlockOfEveryLengthAndArmMixMatchesTanh) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // Numbers the arms and the clamp treat apart, and NaN (which sends its block of registers through
  // tanh one register at a time): `special` of the numbers drawn from these.
  const double specials[] = {0.0, -0.0, 0.25, 0.5, 20.0, 40.0, 4.9e-324, 2.2e-308, 1e-300, 1e300,
                             __builtin_inf(), __builtin_nan("")};
  for (const auto& [small, special] : {std::pair{0.0, 0.0}, {0.1, 0.0}, {0.5, 0.0}, {0.97, 0.0}, {1.0, 0.0},
                                      {0.3, 0.05}, {0.3, 0.001}}) {
    for (std::size_t n = 0; n < 1100; n += n < 140 ? 1 : 37) {
      std::vector<double> x(n), y;
      for (auto& v : x) {
        double m = u(rng) < small ? 0.2499 * u(rng) : 0.25 + 25.0 * u(rng) * u(rng);
        if (u(rng) < special) m = specials[static_cast<std::size_t>(u(rng) * std::size(specials))];
        v = u(rng) < 0.5 ? -m : m;
      }
      y = x;
      math::tanh_block(y.data(), n);
      for (std::size_t k = 0; k < n; ++k) {
        const double a = math::tanh(x[k]);
        ASSERT_EQ(std::memcmp(&y[k], &a, 8), 0) << x[k] << " at " << k << " of " << n;
      }
    }
  }
}

}  // namespace
}  // namespace corvane::nn

namespace corvane::nn {
namespace {

TEST(NnLayerNormRow, JetValueEqualsTheLaneKernelAndTheDerivativesAreTaylorCoefficients) {
  const double xs[4] = {1.0, 2.0, 3.0, 4.0}, dir[4] = {0.3, -1.1, 0.7, 0.2};
  Lanes<double, 4> row[4];
  Jet2 jrow[4];
  for (int j = 0; j < 4; ++j) {
    row[j] = Lanes<double, 4>::splat(xs[j]);
    jrow[j] = Jet2{xs[j], dir[j], 0.0};
  }
  std::vector<Lanes<double, 4>> out(4);
  std::vector<Jet2> jout(4);
  const auto r = layer_norm_row<double, 4>(row, 4, out);
  const auto jr = layer_norm_row(jrow, 4, jout);
  EXPECT_EQ(r[0], 0.894423613312618);
  EXPECT_EQ(jr.c0, r[0]);
  EXPECT_EQ(out[0][0], -1.3416354199689269);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(jout[j].c0, out[j][0]);
  // First and second Taylor coefficients against central differences along the direction.
  auto value = [&](double t, int j) {
    Lanes<double, 4> moved[4];
    for (int k = 0; k < 4; ++k) moved[k] = Lanes<double, 4>::splat(xs[k] + t * dir[k]);
    std::vector<Lanes<double, 4>> o(4);
    layer_norm_row<double, 4>(moved, 4, o);
    return o[j][0];
  };
  const double h = 1e-4;
  for (int j = 0; j < 4; ++j) {
    const double up = value(h, j), down = value(-h, j), mid = value(0.0, j);
    EXPECT_NEAR(jout[j].c1, (up - down) / (2 * h), 1e-7);
    EXPECT_NEAR(jout[j].c2, (up - 2 * mid + down) / (2 * h * h), 1e-4);
  }
  // n = 1: all deviations vanish.
  Jet2 one{5.0, 1.0, 2.0};
  std::vector<Jet2> o1(1);
  const auto r1 = layer_norm_row(&one, 1, o1);
  EXPECT_EQ(r1.c0, 316.2277660168379);
  EXPECT_EQ(r1.c1, 0.0);
  EXPECT_EQ(r1.c2, 0.0);
  EXPECT_EQ(o1[0].c0, 0.0);
  EXPECT_EQ(o1[0].c1, 0.0);
  // A short output span faults after writing what fits.
  std::vector<Jet2> short_out(2);
  EXPECT_THROW(layer_norm_row(jrow, 4, short_out), InternalFault);
}

}  // namespace
}  // namespace corvane::nn

namespace corvane::nn {
namespace {

// The taped pass then the reverse pass over one group, as the VJP block runs them; returns the stage
// cotangents followed by the parameter cotangents.
template <class S, std::size_t L>
std::vector<Lanes<S, L>> reverse(const Planned& pl, const std::vector<double>& params, double fill) {
  using E = Lanes<S, L>;
  std::vector<E> stages(pl.plan.activation, E{});
  std::vector<E> scratch(pl.plan.scratch, E::splat(static_cast<S>(fill)));
  std::mt19937_64 rng(7);
  std::normal_distribution<double> g;
  for (u64 i = 0; i < pl.plan.input_rows * pl.plan.input_width; ++i)
    for (std::size_t j = 0; j < L; ++j) stages[i][j] = static_cast<S>(g(rng));
  const IndexTable table{pl.table, pl.plan.records};
  const ExecInputs<E, double> in{ParameterView<double>{params, 0}, {}};
  nn_forward_tape<E, double>(pl.program, pl.plan, table, in, stages, scratch);
  std::fill(scratch.begin(), scratch.end(), E::splat(static_cast<S>(fill)));
  std::vector<E> cot(pl.plan.activation, E{});
  const u64 last = table.stage_offset(pl.plan.records);
  for (u64 k = last; k < cot.size(); ++k)
    for (std::size_t j = 0; j < L; ++j) cot[k][j] = static_cast<S>(g(rng));
  std::vector<E> grad(params.size(), E{});
  nn_reverse<E, double, E>(pl.program, pl.plan, table, in, stages, cot, {}, scratch, grad);
  cot.insert(cot.end(), grad.begin(), grad.end());
  return cot;
}

TEST(NnReverse, DirtyScratchChangesNothing) {
  const Planned pl = mixed();
  const auto p = parameters(200);
  EXPECT_TRUE((same_bits(reverse<double, 4>(pl, p, 0.0), reverse<double, 4>(pl, p, std::nan("")))));
  EXPECT_TRUE((same_bits(reverse<float, 16>(pl, p, 0.0), reverse<float, 16>(pl, p, INFINITY))));
}

TEST(NnReverse, BrokenTablesFault) {
  Planned pl = plan({{1, 3, 4, 0, 12, 3}, {6, 2}}, 5, 3, 16);
  const auto p = parameters(16);
  EXPECT_NO_THROW((reverse<double, 4>(pl, p, 0.0)));
  Planned moved = pl;
  moved.table[0] = u64{1} << 30;  // the first record's input beyond its output
  EXPECT_THROW((reverse<double, 4>(moved, p, 0.0)), InternalFault);
  Planned late = pl;
  late.table[3 * 2 + 3 + 1] = u64{1} << 40;  // the second record's start past the program
  EXPECT_THROW((reverse<double, 8>(late, p, 0.0)), InternalFault);
  // A record the reverse has no rule for is a fault; a code outside 1..35 adds nothing.
  Planned mixer = pl;
  mixer.program[8 + 7] = 34.0;
  EXPECT_THROW((reverse<double, 4>(mixer, p, 0.0)), InternalFault);
}

}  // namespace
}  // namespace corvane::nn
