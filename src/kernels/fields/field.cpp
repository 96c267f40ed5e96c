/*
 * Turns the raw buffers of a bilinear sampling call into a typed FieldCall2 and runs the forward
 * kernel or its vector-Jacobian product. Both entry points take the same path inside the
 * element-type dispatch: shapes first, then the length of the output or cotangent, then the frame,
 * then the kernel. The first failed check ends the call with its error, and an empty Status means
 * success.
 */
#include "kernels/fields/field.hpp"

#include "base/checked.hpp"
#include "kernels/fields/field_operands.hpp"

namespace corvane::fields {
namespace {

// Operands 0..3 (values, points, origin, cell) and the length that the output or cotangent must
// have; checks in the order the callers rely on for their messages.
template <class T>
Status read_call(const FrameOperands& ops, std::uint64_t& want, FieldCall2<T>& call) {
  const BufferView& values = ops.args[0];
  const BufferView& points = ops.args[1];
  GridSpec2& g = call.grid;
  // The last argument stands in for a missing dimension, so a rank-1 field reads as ny = 1 and is
  // rejected below. Each axis needs two nodes because a query reads the corners at k and k + 1.
  g.ny = dim_from_end(values, 2, 1);
  g.nx = dim_from_end(values, 1, 1);
  if (g.ny < 2 || g.nx < 2) return kernel_error("field must be at least 2x2, got {}x{}", g.ny, g.nx);
  CORVANE_TRY_ASSIGN(value_view, checked_batch_view(input_span<T>(values), checked_mul(g.ny, g.nx)));
  call.values = value_view;
  call.n = dim_from_end(points, 2, 1);
  CORVANE_TRY_ASSIGN(point_view, checked_batch_view(input_span<T>(points), checked_mul(2, call.n)));
  call.points = point_view;
  CORVANE_TRY_ASSIGN(batch, unify_batch_counts({call.values.count, call.points.count}));
  call.batch = batch;
  // An overflowing product becomes UINT64_MAX, which no real buffer length equals, so the caller's
  // length check refuses it. With values [3, 4, 5] and points [7, 2], three grids share one set of
  // 7 queries and want is 21.
  want = checked_mul(call.batch, call.n).value_or(UINT64_MAX);
  return std::nullopt;
}

template <class T>
Status read_frame(const FrameOperands& ops) {
  auto origin = input_span<T>(ops.args[2]);
  auto cell = input_span<T>(ops.args[3]);
  if (origin.size() < 2 || cell.size() < 2) return kernel_error("origin and cell must each hold {} values", 2);
  return std::nullopt;
}

// Indexes both spans without a size check, so read_frame must have succeeded first.
template <class T>
void set_frame(const FrameOperands& ops, GridSpec2& g) {
  auto origin = input_span<T>(ops.args[2]);
  auto cell = input_span<T>(ops.args[3]);
  g.x0 = static_cast<double>(origin[0]);
  g.y0 = static_cast<double>(origin[1]);
  g.dx = static_cast<double>(cell[0]);
  g.dy = static_cast<double>(cell[1]);
}

}  // namespace

Status field_interp_fwd(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    FieldCall2<T> call;
    std::uint64_t want = 0;
    if (auto e = read_call(ops, want, call)) return e;
    if (length_of(ops.rets[0]) != want) return KernelError{"output length mismatch"};
    if (auto e = read_frame<T>(ops)) return e;
    set_frame<T>(ops, call.grid);
    bilinear_forward(call, output_span<T>(ops.rets[0]));
    return std::nullopt;
  });
}

Status field_interp_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    FieldCall2<T> call;
    std::uint64_t want = 0;
    if (auto e = read_call(ops, want, call)) return e;
    if (length_of(ops.args[4]) != want) return KernelError{"cotangent length mismatch"};
    if (auto e = read_frame<T>(ops)) return e;
    set_frame<T>(ops, call.grid);
    bilinear_vjp(call, input_span<T>(ops.args[4]), output_span<T>(ops.rets[0]), output_span<T>(ops.rets[1]));
    return std::nullopt;
  });
}

}  // namespace corvane::fields
