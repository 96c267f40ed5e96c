// Shapley handlers on frames JAX never sends (every result empty): the checks still decide.

#include <gtest/gtest.h>

#include <string_view>

#include "ffi/table.hpp"
#include "frame_harness.hpp"

namespace corvane {
namespace {

using testing::Frame;
constexpr auto F64 = XLA_FFI_DataType_F64;

// Matches the whole name by its stored length, so a mere prefix doesn't count. A name absent from
// the table gives nullptr, so each test asserts the handler before calling it; ASSERT_TRUE leaves
// the test before the null call.
KernelHandler shapley_handler(std::string_view name) {
  for (const auto& e : kernel_table())
    if (std::string_view(e.name, e.name_length) == name) return e.handler;
  return nullptr;
}

TEST(KernelShap, NoPlayersIsRefusedBeforeAnyWork) {
  auto h = shapley_handler("corvane_shapley_kernel");
  ASSERT_TRUE(h);
  double values[2] = {1, 2}, ends[2] = {0, 1}, ctl = 0;
  // masks [2, 0], output [0, 1]: d = 0 passes every count check but has nothing to fit.
  Frame f({{F64, {2, 0}, nullptr}, {F64, {2, 1}, values}, {F64, {2, 1}, ends}, {F64, {1}, &ctl}},
          {{F64, {0, 1}, nullptr}});
  EXPECT_EQ(Frame::message(h(f.get())), "kernel shap: masks must be [M, d]");
}

TEST(PermutationShapley, EmptyOutputsStillCheckShapes) {
  auto h = shapley_handler("corvane_shapley_permutation");
  ASSERT_TRUE(h);
  double chain[2] = {0, 0};
  // A null buffer goes only with a shape that has a zero extent; the second input has 2 * 1 * 1 =
  // 2 elements, which chain supplies. Both outputs are empty, yet an error about perms is still
  // expected.
  Frame f({{F64, {2, 0}, nullptr}, {F64, {2, 1, 1}, chain}}, {{F64, {0, 1}, nullptr}, {F64, {0, 1}, nullptr}});
  EXPECT_EQ(Frame::message(h(f.get())), "permutation shapley: perms must be [M, d]");
}

TEST(ExactShapley, EmptyOutputsStillCheckShapes) {
  auto h = shapley_handler("corvane_shapley_exact");
  ASSERT_TRUE(h);
  // Four rows equal 2^2, agreeing with the leading 2 of both outputs, so the zero extent K is what
  // stands out here.
  Frame f({{F64, {4, 0}, nullptr}}, {{F64, {2, 0}, nullptr}, {F64, {2, 2, 0}, nullptr}});
  EXPECT_EQ(Frame::message(h(f.get())), "shapley: values must be [2^d, K]");
}

}  // namespace
}  // namespace corvane
