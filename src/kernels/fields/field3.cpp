/*
 * Prepares and runs trilinear sampling and its vector-Jacobian product on operands that arrive as
 * untyped buffers. The shape reader fills the grid extents, views and batch count, the caller
 * compares the resulting length with its output or cotangent, and the frame reader then completes
 * the same grid before the kernel sees it.
 */
#include "kernels/fields/field3.hpp"

#include "base/checked.hpp"
#include "kernels/fields/field_operands.hpp"

namespace corvane::fields {
namespace {

template <class T>
Status read_call(const FrameOperands& ops, std::uint64_t& want, FieldCall3<T>& call) {
  const BufferView& values = ops.args[0];
  const BufferView& points = ops.args[1];
  // With the rank settled here, the fallback of 0 in the three reads below is never used, and a
  // lower rank gets this message instead of the size one.
  if (values.dims.size() < 3) return KernelError{"field3 values buffer must be at least rank 3"};
  GridSpec3& g = call.grid;
  g.nz = dim_from_end(values, 3, 0);
  g.ny = dim_from_end(values, 2, 0);
  g.nx = dim_from_end(values, 1, 0);
  if (g.nz < 2 || g.ny < 2 || g.nx < 2)
    return kernel_error("field3 must be at least 2x2x2, got {}x{}x{}", g.nz, g.ny, g.nx);
  // The block size is formed in two checked steps; if either overflows, checked_batch_view
  // receives nullopt, which it accepts only for an empty operand. Values [2, 3, 4, 5] give a layer
  // of 20 and a block of 60, so 120 elements make two grids.
  auto layer = checked_mul(g.ny, g.nx);
  CORVANE_TRY_ASSIGN(value_view, checked_batch_view(input_span<T>(values),
                                                    layer ? checked_mul(*layer, g.nz) : std::nullopt));
  call.values = value_view;
  call.n = dim_from_end(points, 2, 1);
  CORVANE_TRY_ASSIGN(point_view, checked_batch_view(input_span<T>(points), checked_mul(3, call.n)));
  call.points = point_view;
  CORVANE_TRY_ASSIGN(batch, unify_batch_counts({call.values.count, call.points.count}));
  call.batch = batch;
  want = checked_mul(call.batch, call.n).value_or(UINT64_MAX);
  return std::nullopt;
}

template <class T>
Status read_frame(const FrameOperands& ops, GridSpec3& g) {
  auto origin = input_span<T>(ops.args[2]);
  auto cell = input_span<T>(ops.args[3]);
  if (origin.size() < 3 || cell.size() < 3) return kernel_error("origin and cell must each hold {} values", 3);
  // Origin and cell run x, y, z while the value dimensions run z, y, x, so index 0 here belongs to
  // nx, the last dimension.
  for (int a = 0; a < 3; ++a) {
    g.origin[a] = static_cast<double>(origin[a]);
    g.cell[a] = static_cast<double>(cell[a]);
  }
  return std::nullopt;
}

}  // namespace

Status field3_interp_fwd(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    FieldCall3<T> call;
    std::uint64_t want = 0;
    if (auto e = read_call(ops, want, call)) return e;
    if (length_of(ops.rets[0]) != want) return KernelError{"output length mismatch"};
    // Until this has run the cell sizes are still 0, and locate_axis divides by them.
    if (auto e = read_frame<T>(ops, call.grid)) return e;
    trilinear_forward(call, output_span<T>(ops.rets[0]));
    return std::nullopt;
  });
}

Status field3_interp_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    FieldCall3<T> call;
    std::uint64_t want = 0;
    if (auto e = read_call(ops, want, call)) return e;
    if (length_of(ops.args[4]) != want) return KernelError{"cotangent length mismatch"};
    if (auto e = read_frame<T>(ops, call.grid)) return e;
    trilinear_vjp(call, input_span<T>(ops.args[4]), output_span<T>(ops.rets[0]), output_span<T>(ops.rets[1]));
    return std::nullopt;
  });
}

}  // namespace corvane::fields
