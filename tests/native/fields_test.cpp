// Fields-family checks that need operands no test can afford to build through the runtime.

#include <gtest/gtest.h>

#include <vector>

#include "ffi/frame.hpp"
#include "frame_harness.hpp"
#include "kernels/fields/mesh.hpp"

namespace corvane {
namespace {

// An f32 triangle index is exact only up to 2^24; larger meshes are refused before any buffer is read.
TEST(MeshInterp, F32CallsWithMoreTrianglesThanExactIndicesAreRefused) {
  const std::int64_t t = (std::int64_t{1} << 24) + 1;
  float cell = 0.0f;  // the descriptors claim more elements than exist: nothing may be read
  auto f32 = [&](std::vector<std::int64_t> dims) {
    return testing::Frame::Buffer{XLA_FFI_DataType_F32, std::move(dims), &cell};
  };
  testing::Frame frame({f32({3, 2}), f32({t, 3}), f32({3}), f32({1, 2})}, {f32({1}), f32({1}), f32({3, 1})});
  FrameOperands ops = decode_call_frame(frame.get()).value();
  Status s = fields::mesh_interp_fwd(ops, ElementType::F32);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->message, "mesh_interp: 16777217 triangles exceed the 16777216 that f32 triangle indices address exactly");
}

}  // namespace
}  // namespace corvane
