// The handler skeleton on raw frames: stages, metadata, arity and element types, the empty-query
// short cut, fault capture and error texts.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <new>
#include <vector>

#include "base/checked.hpp"
#include "base/parallel.hpp"
#include "ffi/handler.hpp"
#include "ffi/table.hpp"
#include "frame_harness.hpp"

#include <xmmintrin.h>

namespace corvane {
namespace {

using testing::Frame;
constexpr auto F32 = XLA_FFI_DataType_F32;
constexpr auto F64 = XLA_FFI_DataType_F64;

// Counts entries into count_calls. Tests reset it first, so a later 0 shows that the handler
// returned before reaching the kernel's own work.
int work_calls = 0;
// Succeeds without looking at its operands, so any error text a test sees with it comes from the
// handler's own checks.
Status count_calls(FrameOperands&, ElementType) {
  ++work_calls;
  return std::nullopt;
}
// Faults at a single index inside parallel_for, so the fault has to travel from the loop body back
// to the handler that called it.
Status fault_on_pool(FrameOperands&, ElementType) {
  parallel_for(1000, [](std::size_t i) {
    if (i == 777) fault("index 777 out of range");
  });
  return std::nullopt;
}
Status throw_bad_alloc(FrameOperands&, ElementType) { throw std::bad_alloc(); }
Status throw_int(FrameOperands&, ElementType) { throw 42; }
// The explicit length of 8 keeps the text after the NUL; without it the string would stop at
// "bad".
Status nul_message(FrameOperands&, ElementType) {
  return KernelError{std::string("bad\0text", 8)};
}
// 2^60 doubles need 2^63 bytes, which cannot be allocated, so the constructor throws and the
// return is not reached.
Status allocate_too_much(FrameOperands&, ElementType) {
  std::vector<double> huge(std::size_t{1} << 60);
  return std::nullopt;
}

// Rows index kTargets and are found at compile time. The row passed to run_handler decides the
// operand counts, the query operand and the name used in error texts.
constexpr std::size_t kGaussFwd = target_row("corvane_logp_gaussian_fwd");
constexpr std::size_t kPolygonSd = target_row("corvane_polygon_sd_fwd");
constexpr std::size_t kFieldVjp = target_row("corvane_field_interp_vjp");
constexpr std::size_t kPairwise = target_row("corvane_pairwise_fwd");
constexpr std::size_t kRowReduceVjp = target_row("corvane_row_reduce_vjp");
constexpr std::size_t kKde = target_row("corvane_kde_fwd");

// Builds n rank-0 operands that all share one value, for frames where only count and type matter.
std::vector<Frame::Buffer> scalars(int n, XLA_FFI_DataType t, double* data) {
  std::vector<Frame::Buffer> v;
  for (int i = 0; i < n; ++i) v.push_back({t, {}, data});
  return v;
}

TEST(Metadata, AnsweredAtEveryStageWithoutReadingBuffers) {
  for (auto stage : {XLA_FFI_ExecutionStage_INSTANTIATE, XLA_FFI_ExecutionStage_PREPARE,
                     XLA_FFI_ExecutionStage_INITIALIZE, XLA_FFI_ExecutionStage_EXECUTE}) {
    work_calls = 0;
    Frame f({{XLA_FFI_DataType_S32, {3}, nullptr}}, {}, stage);  // wrong arity, bad dtype, no data
    XLA_FFI_Metadata md{};
    // Nonzero starting values show that all three fields are really written: 7, 7 and 9 must
    // become 0, 3 and 0.
    md.api_version.major_version = 7;
    md.api_version.minor_version = 7;
    md.traits = 9;
    f.add_metadata(&md);
    EXPECT_EQ(Frame::message(run_handler(f.get(), kGaussFwd, count_calls)), "");
    EXPECT_EQ(md.api_version.major_version, 0);
    EXPECT_EQ(md.api_version.minor_version, 3);
    EXPECT_EQ(md.traits, 0u);
    EXPECT_EQ(work_calls, 0);
  }
  // A metadata request with no place for the answer is still no error. The frame has no operands
  // although this target wants 3 inputs and 1 output, so the empty message also shows that the
  // arity check was not reached.
  Frame f({}, {});
  f.add_metadata(nullptr);
  EXPECT_EQ(Frame::message(run_handler(f.get(), kGaussFwd, count_calls)), "");
}

// The frames are empty, which would fail the arity check, so success shows that the stage is
// looked at first.
TEST(Stages, OnlyExecuteRuns) {
  for (auto stage : {XLA_FFI_ExecutionStage_INSTANTIATE, XLA_FFI_ExecutionStage_PREPARE,
                     XLA_FFI_ExecutionStage_INITIALIZE}) {
    work_calls = 0;
    Frame f({}, {}, stage);
    EXPECT_EQ(Frame::message(run_handler(f.get(), kGaussFwd, count_calls)), "");
    EXPECT_EQ(work_calls, 0);
  }
}

// The frame is wrong in two ways, one input short and of an unsupported type. The message must
// name the count.
TEST(Arity, CheckedBeforeElementTypes) {
  double d = 0;
  Frame f({{XLA_FFI_DataType_S8, {}, &d}, {XLA_FFI_DataType_S8, {}, &d}}, scalars(1, F64, &d));
  EXPECT_EQ(Frame::message(run_handler(f.get(), kGaussFwd, count_calls)),
            "corvane_logp_gaussian_fwd: expected 3 inputs / 1 outputs, got 2 / 1");
}

// The types of a frame's inputs and results, and the exact message expected. An empty message
// means the frame is accepted.
struct DtypeCase {
  std::vector<XLA_FFI_DataType> args;
  std::vector<XLA_FFI_DataType> rets;
  const char* message;
};

// Operands are scanned in order, inputs before results, against the type of the first. In the
// second case S32 at position 1 is reported as unsupported before the F64 behind it can count as a
// mismatch; in the fourth the inputs agree and the F32 result is the offender.
TEST(ElementTypes, FirstOffendingOperandDecides) {
  const DtypeCase cases[] = {
      {{F32, F32, F64}, {F32}, "mixed buffer dtypes (11 vs 12); all corvane kernel operands must match"},
      {{F32, XLA_FFI_DataType_S32, F64}, {F32}, "unsupported buffer dtype 4"},
      {{XLA_FFI_DataType_S16, F32, F32}, {F32}, "unsupported buffer dtype 3"},
      {{F64, F64, F64}, {F32}, "mixed buffer dtypes (12 vs 11); all corvane kernel operands must match"},
      {{F64, F64, F64}, {F64}, ""},
  };
  double d = 0;
  for (const auto& c : cases) {
    std::vector<Frame::Buffer> a, r;
    for (auto t : c.args) a.push_back({t, {}, &d});
    for (auto t : c.rets) r.push_back({t, {}, &d});
    Frame f(a, r);
    EXPECT_EQ(Frame::message(run_handler(f.get(), kGaussFwd, count_calls)), c.message);
  }
}

TEST(EmptyQuery, ZeroFillsResultsWithoutFamilyWork) {
  double sentinel[4] = {1, 2, 3, 4};
  float fsentinel[3] = {1, 2, 3};
  {
    work_calls = 0;
    // The query has shape 0 x 2, so there are no rows to work on. Inputs carry null data and must
    // not be read, while the results start nonzero to make the zero fill visible.
    Frame f({{F64, {0, 2}, nullptr}, {F64, {5, 7}, nullptr}},
            {{F64, {2, 2}, sentinel}, {F64, {}, sentinel + 3}, {F64, {0}, nullptr}});
    EXPECT_EQ(Frame::message(run_handler(f.get(), kPolygonSd, count_calls)), "");
    EXPECT_EQ(work_calls, 0);
    for (double v : sentinel) EXPECT_EQ(v, 0.0);
  }
  {
    work_calls = 0;
    double dummy = 0;
    // Here the query is operand 1 and its zero is the middle dimension, 3 x 0 x 2, so emptiness
    // does not depend on the leading dimension. This frame also covers the fill for F32.
    Frame f({{F32, {}, &dummy}, {F32, {3, 0, 2}, nullptr}, {F32, {}, &dummy}, {F32, {}, &dummy},
             {F32, {}, &dummy}},
            {{F32, {3}, fsentinel}, {F32, {0}, nullptr}});
    EXPECT_EQ(Frame::message(run_handler(f.get(), kFieldVjp, count_calls)), "");
    EXPECT_EQ(work_calls, 0);
    for (float v : fsentinel) EXPECT_EQ(v, 0.0f);
  }
  {
    // Rank 1 never takes the short cut; neither does a target that is not query-shaped.
    work_calls = 0;
    double d = 0;
    Frame f({{F64, {0}, nullptr}, {F64, {}, &d}}, {{F64, {}, &d}});
    EXPECT_EQ(Frame::message(run_handler(f.get(), kPairwise, count_calls)), "");
    EXPECT_EQ(work_calls, 1);
    // An empty rank-2 first operand is not enough by itself: this target has no query operand, so
    // the work runs. The count reaches 2 because it was not reset after the frame above.
    Frame g({{F64, {0, 3}, nullptr}, {F64, {}, &d}, {F64, {}, &d}}, {{F64, {}, &d}});
    EXPECT_EQ(Frame::message(run_handler(g.get(), target_row("corvane_cdf_gumbel_fwd"), count_calls)), "");
    EXPECT_EQ(work_calls, 2);
  }
}

// Maps a kernel to the position of its query operand. Twelve kernels with a forward and a vjp
// target each give the 24 checked at the end; a new query-shaped kernel has to change both.
TEST(QueryOperand, OnlyTheQueryShapedTargetsCarryOne) {
  const std::map<std::string_view, int> shaped{
      {"pairwise", 0},          {"row_reduce", 0},          {"polygon_sd", 0},
      {"ellipse_sd", 0},        {"ray_matrix", 0},          {"halfspace_sd", 0},
      {"field_interp", 1},      {"field3_interp", 1},       {"segments_matrix", 0},
      {"segments_closest", 0},  {"points_closest_hard", 0}, {"points_closest_soft", 0}};
  int carrying = 0;
  for (const TargetInfo& t : kTargets) {
    // Drops the 8 characters of the prefix and the 4 of the suffix: corvane_pairwise_fwd has 20,
    // which leaves the 8 of "pairwise". For a name with another ending the cut is meaningless, and
    // the pass flag makes the expected value -1.
    std::string_view kernel = t.name.substr(8, t.name.size() - 12);  // corvane_<kernel>_fwd/_vjp
    const bool pass = t.name.ends_with("_fwd") || t.name.ends_with("_vjp");
    auto it = shaped.find(kernel);
    const int want = pass && it != shaped.end() ? it->second : -1;
    EXPECT_EQ(t.query_operand, want) << t.name;
    carrying += t.query_operand >= 0;
  }
  EXPECT_EQ(carrying, 24);
  EXPECT_EQ(kTargets[target_row("corvane_field3_interp_fwd")].query_operand, 1);
  EXPECT_EQ(kTargets[target_row("corvane_logp_gaussian_fwd")].query_operand, -1);
}

// The calls run one after another in the same process, so a success right after the pool fault
// shows that the fault left the pool and the handler usable.
TEST(Faults, BecomeErrorsAndTheNextCallWorks) {
  double d = 0;
  auto frame = [&] {
    return Frame({{F64, {}, &d}, {F64, {}, &d}, {F64, {}, &d}, {F64, {}, &d}, {F64, {}, &d}},
                 {{F64, {}, &d}, {F64, {}, &d}});
  };
  auto f1 = frame();
  EXPECT_EQ(Frame::message(run_handler(f1.get(), kRowReduceVjp, fault_on_pool)),
            "corvane_row_reduce_vjp: internal error on invalid input (index 777 out of range)");
  auto f2 = frame();
  EXPECT_EQ(Frame::message(run_handler(f2.get(), kRowReduceVjp, count_calls)), "");
  auto f3 = frame();
  // A thrown int carries no message, so a fixed text stands in for it.
  EXPECT_EQ(Frame::message(run_handler(f3.get(), kRowReduceVjp, throw_int)),
            "corvane_row_reduce_vjp: internal error on invalid input (unknown panic)");
  auto f4 = frame();
  EXPECT_EQ(Frame::message(run_handler(f4.get(), kRowReduceVjp, throw_bad_alloc)),
            "corvane_row_reduce_vjp: internal error on invalid input (memory allocation failed)");
  auto f5 = frame();
  // Only some message is required, because the exception for an impossible size can be a length
  // error or a failed allocation, depending on the library.
  EXPECT_NE(Frame::message(run_handler(f5.get(), kRowReduceVjp, allocate_too_much)), "");
}

// A text with a NUL inside would be cut short as a C string, so the whole message is replaced,
// without the target's name.
TEST(Errors, NulByteGivesFixedText) {
  double d = 0;
  Frame f({{F64, {}, &d}, {F64, {}, &d}, {F64, {}, &d}}, {{F64, {}, &d}});
  EXPECT_EQ(Frame::message(run_handler(f.get(), kKde, nul_message)), "corvane kernel error");
}

// Pins the table's size and name lengths, so adding or renaming a target may need new numbers
// here. Built kernels must appear in the same order as in kTargets.
TEST(Table, TargetListAndBuiltRows) {
  std::size_t shortest = 100, longest = 0;
  for (std::size_t i = 0; i < kTargets.size(); ++i) {
    shortest = std::min(shortest, kTargets[i].name.size());
    longest = std::max(longest, kTargets[i].name.size());
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(kTargets[i].name, kTargets[j].name);
  }
  EXPECT_EQ(kTargets.size(), 165u);
  EXPECT_EQ(shortest, 14u);
  EXPECT_EQ(longest, 33u);
  std::size_t previous = 0;
  for (const auto& entry : kernel_table()) {
    std::string_view name(entry.name, entry.name_length);
    // The search stops only on a match, so it relies on each built name being listed in kTargets.
    std::size_t row = 0;
    while (kTargets[row].name != name) ++row;
    // The stored value is the last row plus one, which leaves 0 free to mean that no entry has
    // been seen. After row 4 it holds 5, and the next row must be above 4, so a repeated row fails
    // too.
    EXPECT_TRUE(previous == 0 || row > previous - 1);
    previous = row + 1;
  }
}

}  // namespace
}  // namespace corvane

// JAX never calls a kernel whose results are all empty; the real handlers still check such frames.
namespace corvane {
namespace {

// Finds the real handler by name, or gives null when the table has no such entry; callers assert
// on it before calling.
KernelHandler built(std::string_view name) {
  for (const auto& e : kernel_table())
    if (std::string_view(e.name, e.name_length) == name) return e.handler;
  return nullptr;
}

TEST(UnivariateHandlers, EmptyObservationsStillCheckParameters) {
  auto fwd = built("corvane_cdf_gaussian_fwd");
  auto vjp = built("corvane_logp_gaussian_vjp");
  ASSERT_TRUE(fwd && vjp);
  double p2[2] = {0, 0}, one = 1, shared = 7;
  // With 0 observations there is nothing to compute, yet a parameter of length 2 still fits
  // neither a single shared value nor one value per observation.
  Frame bad({{F64, {0}, nullptr}, {F64, {2}, p2}, {F64, {}, &one}}, {{F64, {0}, nullptr}});
  EXPECT_EQ(Frame::message(fwd(bad.get())), "parameter length 2 incompatible with 0 observations");
  // The one-element result sums over no observations, so it must be overwritten from 7 to zero.
  // The sign is checked separately because -0.0 also compares equal to 0.0.
  Frame ok({{F64, {0}, nullptr}, {F64, {}, &one}, {F64, {0}, nullptr}, {F64, {0}, nullptr}},
           {{F64, {0}, nullptr}, {F64, {1}, &shared}, {F64, {0}, nullptr}});
  EXPECT_EQ(Frame::message(vjp(ok.get())), "");
  EXPECT_EQ(shared, 0.0);
  EXPECT_FALSE(std::signbit(shared));
}

// Runs a real kernel while the calling thread flushes subnormals to zero. The results must come
// out subnormal all the same, and the caller's mode must be the same afterwards.
TEST(FloatingPointMode, CallerFlushToZeroDoesNotLeakIntoKernels) {
  auto cdf = built("corvane_cdf_gaussian_fwd");
  ASSERT_TRUE(cdf);
  // Enough observations to run on the pool; every result is subnormal.
  std::vector<double> x(100000, -38.0), y(x.size(), 1.0);
  double mu = 0, sigma = 1;
  Frame f({{F64, {static_cast<std::int64_t>(x.size())}, x.data()}, {F64, {}, &mu}, {F64, {}, &sigma}},
          {{F64, {static_cast<std::int64_t>(y.size())}, y.data()}});
  const unsigned saved = _mm_getcsr();
  // Sets bit 15 of MXCSR, which flushes subnormal results to zero, and bit 6, which reads
  // subnormal inputs as zero.
  const unsigned flushing = saved | 0x8040;
  _mm_setcsr(flushing);
  const std::string message = Frame::message(cdf(f.get()));
  const unsigned after = _mm_getcsr();
  // The mode is restored before any check, since the comparisons below would otherwise treat
  // subnormal values as zero themselves.
  _mm_setcsr(saved);
  EXPECT_EQ(message, "");
  EXPECT_EQ(after, flushing);
  for (double v : y) {
    ASSERT_EQ(std::fpclassify(v), FP_SUBNORMAL);
    // Equal inputs must give equal results whichever thread computed them; one left in another
    // mode would differ. The outputs started at 1.0, so an unwritten one fails the check above.
    ASSERT_EQ(v, y[0]);
  }
}

// The size arithmetic every reader shares: saturating where a size is compared, faulting where a
// kernel formed it; codes read from floats; the structured-binding form of the error propagation.
TEST(BoundaryHelpers, SizeArithmeticSaturatesOrFaults) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  EXPECT_EQ(size_product(3, 5, 7), 105u);
  // The true product is 2^64, one more than the type holds, so it stays at the maximum.
  EXPECT_EQ(size_product(std::uint64_t{1} << 32, std::uint64_t{1} << 32), kMax);
  EXPECT_EQ(size_product(std::uint64_t{1} << 40, std::uint64_t{1} << 30, 0), 0u);  // saturated, then times 0
  EXPECT_EQ(size_sum(kMax, 1), kMax);
  EXPECT_EQ(mul_or_fault(std::uint64_t{1} << 31, 4), std::uint64_t{1} << 33);
  try {
    // Again 2^64, but this form throws, and its message names both factors. The line above, 2^31 x
    // 4 = 2^33, fits and returns normally.
    mul_or_fault(std::uint64_t{1} << 33, std::uint64_t{1} << 31);
    ADD_FAILURE() << "no fault";
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "size product 8589934592 x 2147483648 overflows");
  }
  EXPECT_THROW(add_or_fault(kMax, 1), InternalFault);
}

// A checked formula refuses when any of its steps overflows, even where a later factor of 0 would bring
// the true value back into range (the planner refuses such programs; the saturating product gives 0).
TEST(BoundaryHelpers, CheckedFormulasFailWhenAnyStepOverflows) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0}, k2_40 = std::uint64_t{1} << 40;
  // 10 x (3 x 4) + 2 x 5 = 130. Checked results nest as operands, so a missing value from an inner
  // step passes through to the outer one.
  EXPECT_EQ(checked_add(checked_mul(10, checked_mul(3, 4)), checked_mul(2, 5)), std::optional<std::uint64_t>(130));
  EXPECT_EQ(checked_mul(2, 3, 4, 5), std::optional<std::uint64_t>(120));
  EXPECT_EQ(checked_mul(k2_40, k2_40, 0), std::nullopt);
  EXPECT_EQ(checked_mul(0, k2_40, k2_40), std::optional<std::uint64_t>(0));  // left to right: never overflows
  EXPECT_EQ(checked_add(checked_mul(k2_40, k2_40), 0), std::nullopt);
  EXPECT_EQ(checked_mul(checked_add(kMax, 1), 0), std::nullopt);
  EXPECT_NE(checked_mul(k2_40, k2_40), std::uint64_t{0});  // an overflowed count never equals a length
}

// The fraction is dropped, so 2.9 reads as 2, and -0.0 counts as 0. But -0.5 is refused although
// dropping its fraction would give zero: the sign is judged before the cut.
TEST(BoundaryHelpers, CodesReadTheWholePartOrTheBadCode) {
  const std::pair<double, std::uint32_t> cases[] = {
      {0.0, 0},          {-0.0, 0},      {2.9, 2},         {4294967295.0, 4294967295u}, {4294967296.0, kBadCode},
      {-0.5, kBadCode}, {NAN, kBadCode}, {INFINITY, kBadCode}};
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(read_code(v), want) << v;
    // The float form is tried only where the conversion keeps the expected code: 4294967295 would
    // round up to 4294967296 and leave the range. NaN needs its own test because it fails every
    // comparison.
    if (std::isnan(v) || std::abs(v) < 1e7) {
      EXPECT_EQ(read_code(static_cast<float>(v)), want) << v;
    }
  }
}

// A code a caller states as a whole number: a fraction is refused like NaN, never truncated.
TEST(BoundaryHelpers, WholeCodesRefuseFractions) {
  const std::pair<double, std::uint32_t> cases[] = {
      {0.0, 0},          {-0.0, 0},         {2.0, 2},         {4294967295.0, 4294967295u}, {2.9, kBadCode},
      {0.5, kBadCode},   {4294967296.0, kBadCode}, {-0.5, kBadCode}, {NAN, kBadCode},   {INFINITY, kBadCode}};
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(read_whole_code(v), want) << v;
    // Limited to small values and NaN for the same reason as in the test above, since rounding to
    // float could change the expected code.
    if (std::isnan(v) || std::abs(v) < 1e7) {
      EXPECT_EQ(read_whole_code(static_cast<float>(v)), want) << v;
    }
  }
}

ErrorOr<std::pair<int, double>> pair_or_error(bool fail) {
  if (fail) return kernel_error("refused {}", 7);
  return std::pair{3, 0.5};
}

// Binds twice in one scope, so the names the macro creates for itself must not collide. A failing
// second bind has to leave the function with the error as its result.
ErrorOr<double> bind_twice(bool fail_second) {
  CORVANE_TRY_BIND((i, x), pair_or_error(false));
  CORVANE_TRY_BIND((j, y), pair_or_error(fail_second));
  return i + x + j + y;
}

TEST(BoundaryHelpers, TryBindBindsOrReturnsTheError) {
  // Both pairs are 3 and 0.5, so the sum is 7. With the second one failing, the first has already
  // been bound, and the error must still arrive with its text unchanged.
  EXPECT_EQ(std::get<double>(bind_twice(false)), 7.0);
  const auto failed = bind_twice(true);
  ASSERT_TRUE(std::holds_alternative<KernelError>(failed));
  EXPECT_EQ(std::get<KernelError>(failed).message, "refused 7");
}

}  // namespace
}  // namespace corvane
