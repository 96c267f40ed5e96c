/*
 * Serves bilinear and trilinear sampling, forward and vector-Jacobian, from one set of templates
 * over the dimension D. A call is dispatched on its element type, its shapes become a FieldCall,
 * the output or cotangent length is compared with batch times n, and only then are origin and cell
 * read into the grid. The public functions at the end merely fix D.
 */
#include "kernels/fields/grid_field.hpp"

#include "base/checked.hpp"
#include "kernels/fields/field_operands.hpp"

namespace corvane::fields {
namespace {

// Operands 0 and 1 (values, points); checks in the order the callers rely on for their messages.
template <int D, class T>
ErrorOr<FieldCall<D, T>> read_call(const FrameOperands& ops) {
  FieldCall<D, T> call;
  const BufferView values = ops.args[0];
  const BufferView points = ops.args[1];
  GridSpec<D>& g = call.grid;
  // Only the 3-D case checks the rank. A rank-1 field in 2-D picks up the fallback extent of 1
  // below and fails the size check instead.
  if constexpr (D == 3)
    if (values.dims.size() < 3) return KernelError{"field3 values buffer must be at least rank 3"};
  // Axis a is the dimension a + 1 places from the end, so the order is x first: shape [2, 3, 4]
  // gives nodes {4, 3, 2}. The messages below therefore print the indices from high to low.
  for (int a = 0; a < D; ++a) g.nodes[a] = dim_from_end(values, a + 1, 1);
  bool small = false;
  for (int a = 0; a < D; ++a) small = small || g.nodes[a] < 2;
  if constexpr (D == 2) {
    if (small) return kernel_error("field must be at least 2x2, got {}x{}", g.nodes[1], g.nodes[0]);
  } else {
    if (small) return kernel_error("field3 must be at least 2x2x2, got {}x{}x{}", g.nodes[2], g.nodes[1], g.nodes[0]);
  }
  CORVANE_TRY_ASSIGN(value_view, checked_batch_view(input_span<T>(values), g.block()));
  call.values = value_view;
  call.n = dim_from_end(points, 2, 1);
  CORVANE_TRY_ASSIGN(point_view, checked_batch_view(input_span<T>(points), checked_mul(D, call.n)));
  call.points = point_view;
  CORVANE_TRY_ASSIGN(batch, unify_batch_counts({call.values.count, call.points.count}));
  call.batch = batch;
  return call;
}

// Operands 2 and 3: the grid's origin and cell size, x first, set in a copy of `g`.
template <int D, class T>
ErrorOr<GridSpec<D>> read_frame(const FrameOperands& ops, GridSpec<D> g) {
  auto origin = input_span<T>(ops.args[2]);
  auto cell = input_span<T>(ops.args[3]);
  if (origin.size() < D || cell.size() < D) return kernel_error("origin and cell must each hold {} values", D);
  for (int a = 0; a < D; ++a) {
    g.origin[a] = static_cast<double>(origin[a]);
    g.cell[a] = static_cast<double>(cell[a]);
  }
  return g;
}

template <int D>
Status interp_fwd(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument list.
    CORVANE_TRY_ASSIGN(call, (read_call<D, T>(ops)));
    if (length_of(ops.rets[0]) != size_product(call.batch, call.n)) return KernelError{"output length mismatch"};
    CORVANE_TRY_ASSIGN(grid, (read_frame<D, T>(ops, call.grid)));
    call.grid = grid;
    multilinear_forward(call, output_span<T>(ops.rets[0]));
    return std::nullopt;
  });
}

template <int D>
Status interp_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(call, (read_call<D, T>(ops)));
    if (length_of(ops.args[4]) != size_product(call.batch, call.n)) return KernelError{"cotangent length mismatch"};
    CORVANE_TRY_ASSIGN(grid, (read_frame<D, T>(ops, call.grid)));
    call.grid = grid;
    // The gradient buffers must cover the whole operands, because the kernel addresses them by
    // element position; testing here returns an error before any accumulation starts. Values [3,
    // 4, 5] and points [7, 2] need at least 60 and 14 elements. With no batch items the kernel's
    // loop adds nothing, so no minimum applies.
    if (call.batch > 0) {
      if (auto e = check_min_length(length_of(ops.rets[0]), call.values.elements.size(), "values gradient output"))
        return e;
      if (auto e = check_min_length(length_of(ops.rets[1]), call.points.elements.size(), "points gradient output"))
        return e;
    }
    // An operand with a single item is shared by the whole batch, so its gradient is the sum over
    // all batch items.
    multilinear_vjp(call, input_span<T>(ops.args[4]), output_span<T>(ops.rets[0]), output_span<T>(ops.rets[1]));
    return std::nullopt;
  });
}

}  // namespace

Status field_interp_fwd(FrameOperands& ops, ElementType type) { return interp_fwd<2>(ops, type); }
Status field_interp_vjp(FrameOperands& ops, ElementType type) { return interp_vjp<2>(ops, type); }
Status field3_interp_fwd(FrameOperands& ops, ElementType type) { return interp_fwd<3>(ops, type); }
Status field3_interp_vjp(FrameOperands& ops, ElementType type) { return interp_vjp<3>(ops, type); }

}  // namespace corvane::fields
