// Fields-family checks that need operands no test can afford to build through the runtime.

#include <gtest/gtest.h>

#include <vector>

#include "kernels/fields/mesh.hpp"

namespace corvane {
namespace {

// `dims` must outlive the view, as a call frame's descriptors do.
BufferView view(const std::vector<std::int64_t>& dims, void* data, ElementType type) {
  return BufferView{dims, data, static_cast<std::int32_t>(type)};
}

// An f32 triangle index is exact only up to 2^24; larger meshes are refused before any buffer is read.
TEST(MeshInterp, F32CallsWithMoreTrianglesThanExactIndicesAreRefused) {
  const std::int64_t t = (std::int64_t{1} << 24) + 1;
  float cell = 0.0f;  // the descriptors claim more elements than exist: nothing may be read
  const std::vector<std::int64_t> d32{3, 2}, dt3{t, 3}, d3{3}, d12{1, 2}, d1{1}, d31{3, 1};
  FrameOperands ops;
  ops.args = {view(d32, &cell, ElementType::F32), view(dt3, &cell, ElementType::F32),
              view(d3, &cell, ElementType::F32), view(d12, &cell, ElementType::F32)};
  ops.rets = {view(d1, &cell, ElementType::F32), view(d1, &cell, ElementType::F32),
              view(d31, &cell, ElementType::F32)};
  Status s = fields::mesh_interp_fwd(ops, ElementType::F32);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->message, "mesh_interp: 16777217 triangles exceed the 16777216 that f32 triangle indices address exactly");
}

}  // namespace
}  // namespace corvane
