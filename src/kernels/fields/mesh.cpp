/*
 * Checks the operand buffers of a triangle-mesh interpolation, then runs it forward or pulls
 * gradients back through it. The forward entry turns the index operand into a triangle list,
 * precomputes the triangles' frames and lets mesh_forward write a value, a triangle index and
 * three weights per query. The backward entry does no search: it takes that index and those
 * weights as operands and derives the gradients for the vertex values and the query positions. The
 * two must therefore agree on the index encoding and on the weight layout, three consecutive runs
 * of Q.
 */
#include "kernels/fields/mesh.hpp"

#include <type_traits>

#include "base/checked.hpp"
#include "kernels/fields/field_operands.hpp"
#include "math/slots.hpp"

namespace corvane::fields {
namespace {

// f32 holds every whole number up to 2^24 exactly: beyond that a returned triangle index could come
// back to the VJP as a neighbouring triangle.
constexpr std::uint64_t kF32ExactIndices = std::uint64_t{1} << 24;


}  // namespace

Status mesh_interp_fwd(FrameOperands& ops, ElementType type) {
  const std::uint64_t V = dim_from_end(ops.args[0], 2, 1), T_ = dim_from_end(ops.args[1], 2, 1);
  const std::uint64_t Q = dim_from_end(ops.args[3], 2, 1);
  if (length_of(ops.args[0]) != checked_mul(2, V) || length_of(ops.args[1]) != checked_mul(3, T_) || length_of(ops.args[2]) != V ||
      length_of(ops.args[3]) != checked_mul(2, Q))
    return KernelError{"mesh_interp: buffer length mismatch"};
  if (length_of(ops.rets[0]) != Q || length_of(ops.rets[1]) != Q || length_of(ops.rets[2]) != checked_mul(3, Q))
    return KernelError{"mesh_interp: output length mismatch"};
  return with_element_type(type, [&]<class T>(T) -> Status {
    // Only the float instantiation is limited. A mesh of exactly 2^24 triangles passes, its
    // largest index being 2^24 - 1.
    if (std::is_same_v<T, float> && T_ > kF32ExactIndices)
      return kernel_error("mesh_interp: {} triangles exceed the {} that f32 triangle indices address exactly", T_,
                          kF32ExactIndices);
    CORVANE_TRY_ASSIGN(triangles, mesh_triangles_collect("mesh_interp", input_span<T>(ops.args[1]), T_, V));
    const auto frames = mesh_triangle_frames(input_span<T>(ops.args[0]), triangles);
    // Tested before the parallel loop because mesh_locate ends in fault when every triangle is
    // skipped. Without queries nothing is located, so a wholly degenerate mesh is accepted.
    if (Q > 0 && !mesh_has_usable_triangle(frames))
      return kernel_error("mesh_interp: triangles must hold a non-degenerate triangle (three vertices not on one "
                          "line) for the queries, got none among {} triangles",
                          T_);
    mesh_forward<T>(frames, triangles, input_span<T>(ops.args[2]), input_span<T>(ops.args[3]),
                    output_span<T>(ops.rets[0]), output_span<T>(ops.rets[1]), output_span<T>(ops.rets[2]));
    return std::nullopt;
  });
}

Status mesh_interp_vjp(FrameOperands& ops, ElementType type) {
  const std::uint64_t V = dim_from_end(ops.args[0], 2, 1), T_ = dim_from_end(ops.args[1], 2, 1);
  const std::uint64_t Q = length_of(ops.args[3]);
  if (length_of(ops.args[0]) != checked_mul(2, V) || length_of(ops.args[2]) != V || length_of(ops.args[4]) != checked_mul(3, Q) ||
      length_of(ops.args[5]) != Q)
    return KernelError{"mesh_interp_vjp: buffer length mismatch"};
  if (length_of(ops.rets[0]) != V || length_of(ops.rets[1]) != checked_mul(2, Q))
    return KernelError{"mesh_interp_vjp: output length mismatch"};
  if (auto e = check_min_length(length_of(ops.args[1]), size_product(3, T_), "mesh_interp_vjp: triangles"))
    return e;
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(triangles, mesh_triangles_collect("mesh_interp", input_span<T>(ops.args[1]), T_, V));
    auto residual = input_span<T>(ops.args[3]);
    // Every residual index is checked before anything is written.
    std::vector<std::uint64_t> chosen(Q);
    // With no triangles, any query is rejected here, as no index is below 0.
    for (std::uint64_t q = 0; q < Q; ++q) {
      chosen[q] = saturating_uint64(static_cast<double>(residual[q]));
      if (chosen[q] >= T_) return kernel_error("residual triangle index {} outside 0..{}", chosen[q], T_);
    }
    auto vertices = input_span<T>(ops.args[0]);
    auto f = input_span<T>(ops.args[2]);
    auto w = input_span<T>(ops.args[4]);
    auto g = input_span<T>(ops.args[5]);
    auto d_query = output_span<T>(ops.rets[1]);
    // Room for the three pushes each query makes; queries that share a vertex add into the same
    // slot.
    SlotAccumulator slots(V, 3 * Q);
    for (std::uint64_t q = 0; q < Q; ++q) {
      const auto [a, b, c] = triangles[chosen[q]];
      const double gq = static_cast<double>(g[q]);
      // The value is wa fa + wb fb + wc fc, so each vertex value's derivative is its weight: a
      // weight of 0.25 with g = 2 adds 0.5 to that vertex.
      slots.push(a, static_cast<double>(w[q]) * gq);
      slots.push(b, static_cast<double>(w[Q + q]) * gq);
      slots.push(c, static_cast<double>(w[2 * Q + q]) * gq);
      // The gradient of the triangle's linear interpolant, from its vertices and values.
      const double ax = static_cast<double>(vertices[2 * a]), ay = static_cast<double>(vertices[2 * a + 1]);
      const double bx = static_cast<double>(vertices[2 * b]), by = static_cast<double>(vertices[2 * b + 1]);
      const double cx = static_cast<double>(vertices[2 * c]), cy = static_cast<double>(vertices[2 * c + 1]);
      const double det = (bx - ax) * (cy - ay) - (cx - ax) * (by - ay);
      const double fa = static_cast<double>(f[a]), fba = static_cast<double>(f[b]) - fa, fca = static_cast<double>(f[c]) - fa;
      // For corners (0,0), (2,0), (0,4) with values 1, 5, 13, det is 8, fba 4 and fca 12, so the
      // slopes are 4 * 4/8 = 2 in x and 12 * 2/8 = 3 in y, each then scaled by gq. The query's
      // position does not enter, since the interpolant is linear.
      d_query[2 * q] = static_cast<T>((fba * ((cy - ay) / det) - fca * ((by - ay) / det)) * gq);
      d_query[2 * q + 1] = static_cast<T>((fca * ((bx - ax) / det) - fba * ((cx - ax) / det)) * gq);
    }
    const std::vector<double> dv = std::move(slots).finish();
    auto d_values = output_span<T>(ops.rets[0]);
    // Sums are kept in double and narrowed to T only here.
    for (std::uint64_t i = 0; i < V; ++i) d_values[i] = static_cast<T>(dv[i]);
    return std::nullopt;
  });
}

}  // namespace corvane::fields
