// Halfspace, ray and ellipse distances: operand checks and dispatch.

#include "kernels/halfspaces/ellipse.hpp"
#include "kernels/halfspaces/halfspace.hpp"
#include "kernels/halfspaces/ray.hpp"
#include "kernels/halfspaces/work.hpp"

namespace corvane::halfspaces {
namespace {

// Turns the frame's arguments into typed views plus their sizes: x is n rows of d, a is m rows of
// d, b is m single values and tau one value per block. The dimension is read from x and imposed on
// a, because the residual pairs x_j with a_ij over the same j.
template <class T>
ErrorOr<std::pair<HalfspaceViews<T>, HalfspaceOperands>> halfspace_operands(
    const FrameOperands& ops) {
  HalfspaceOperands s;
  s.n = row_count(ops.args[0]);
  s.d = last_dim(ops.args[0]);
  s.m = row_count(ops.args[1]);
  CORVANE_TRY_ASSIGN(x, rows_batch<T>(ops.args[0], s.n, s.d));
  CORVANE_TRY_ASSIGN(a, rows_batch<T>(ops.args[1], s.m, s.d));
  CORVANE_TRY_ASSIGN(b, rows_batch<T>(ops.args[2], s.m, 1));
  CORVANE_TRY_ASSIGN(tau, rows_batch<T>(ops.args[3], 1, 1));
  // An operand with one block is shared by every item, so the kernels need the common batch count
  // as well as each view's own count.
  CORVANE_TRY_ASSIGN(batch, unify_batch_counts({x.count, a.count, b.count, tau.count}));
  s.batch = batch;
  return std::pair{HalfspaceViews<T>{x, a, b, tau}, s};
}

// Same scheme for points, ray origins and ray directions; origins and directions share the row
// count taken from argument 1.
template <class T>
ErrorOr<std::pair<RayViews<T>, RayOperands>> ray_operands(const FrameOperands& ops) {
  RayOperands s;
  s.n = row_count(ops.args[0]);
  s.d = last_dim(ops.args[0]);
  s.rays = row_count(ops.args[1]);
  CORVANE_TRY_ASSIGN(x, rows_batch<T>(ops.args[0], s.n, s.d));
  CORVANE_TRY_ASSIGN(o, rows_batch<T>(ops.args[1], s.rays, s.d));
  CORVANE_TRY_ASSIGN(u, rows_batch<T>(ops.args[2], s.rays, s.d));
  CORVANE_TRY_ASSIGN(batch, unify_batch_counts({x.count, o.count, u.count}));
  s.batch = batch;
  return std::pair{RayViews<T>{x, o, u}, s};
}

template <class T>
ErrorOr<std::pair<EllipseViews<T>, HalfspaceOperands>> ellipse_operands(
    const FrameOperands& ops) {
  // Only n and batch are filled in below, so the braces matter: they leave d and m at zero rather
  // than indeterminate when s is copied out.
  HalfspaceOperands s{};
  s.n = row_count(ops.args[0]);
  // Ellipses are planar, hence the fixed width of 2 here instead of a dimension read from the
  // operand.
  CORVANE_TRY_ASSIGN(points, rows_batch<T>(ops.args[0], s.n, 2));
  CORVANE_TRY_ASSIGN(centres, rows_batch<T>(ops.args[1], 1, 2));
  CORVANE_TRY_ASSIGN(axes, rows_batch<T>(ops.args[2], 1, 2));
  CORVANE_TRY_ASSIGN(angles, rows_batch<T>(ops.args[3], 1, 1));
  CORVANE_TRY_ASSIGN(batch, unify_batch_counts({points.count, centres.count, axes.count, angles.count}));
  s.batch = batch;
  return std::pair{EllipseViews<T>{points, centres, axes, angles}, s};
}

}  // namespace

// Writes one distance per (item, point). There is no limit on d, since the kernel falls back to a
// point-by-point loop above 8 dimensions.
Status halfspace_sd_fwd(FrameOperands& ops, ElementType type) {
  // The lambda's argument is unnamed because only its type matters: it selects T for the views and
  // the kernel.
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(operands, halfspace_operands<T>(ops));
    const auto& [v, s] = operands;
    auto out = output_span<T>(ops.rets[0]);
    // The kernel indexes out by b * n + p without a bounds check, so the length has to match
    // first: 2 items of 5 points need 10 values.
    if (out.size() != size_product(s.batch, s.n)) return KernelError{"output length mismatch"};
    halfspace_sd_forward(v, s, out);
    return std::nullopt;
  });
}

// Pulls one cotangent per (item, point) back to x, a, b and optionally tau.
Status halfspace_sd_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(operands, halfspace_operands<T>(ops));
    const auto& [v, s] = operands;
    auto cot = input_span<T>(ops.args[4]);
    if (cot.size() != size_product(s.batch, s.n)) return KernelError{"cotangent length mismatch"};
    // The gradient keeps coordinates in arrays of kMaxGradientDim entries, so d = 9 would run past
    // them; this test must stay ahead of the kernel call.
    if (s.d > kMaxGradientDim) return kernel_error("halfspace_sd: dim must be at most 8, got {}", s.d);
    // A fourth result takes the cotangent of tau.
    const bool with_tau = ops.rets.size() == 4;
    // with_tau picks the kernel instance; without it g.dtau stays empty, which is why the last
    // return lists three results.
    const HalfspaceGradients g = halfspace_sd_gradients(v, s, cot, with_tau);
    if (with_tau)
      return store_gradients<T, 4>(ops, {&g.dx, &g.da, &g.db, &g.dtau},
                                   {"the x cotangent", "the a cotangent", "the b cotangent", "the tau cotangent"},
                                   s.batch);
    return store_gradients<T, 3>(ops, {&g.dx, &g.da, &g.db},
                                 {"the x cotangent", "the a cotangent", "the b cotangent"}, s.batch);
  });
}

Status ray_matrix_fwd(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(operands, ray_operands<T>(ops));
    const auto& [v, s] = operands;
    auto out = output_span<T>(ops.rets[0]);
    // One value per (item, point, ray): 2 items, 3 points and 4 rays need 24.
    if (out.size() != size_product(size_product(s.batch, s.n), s.rays))
      return KernelError{"output length mismatch"};
    // Unlike halfspace_sd_fwd, the forward pass is limited in dimension too.
    if (s.d > kMaxGradientDim) return kernel_error("ray_matrix: dim must be at most 8, got {}", s.d);
    ray_matrix_forward(v, s, out);
    return std::nullopt;
  });
}

Status ray_matrix_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(operands, ray_operands<T>(ops));
    const auto& [v, s] = operands;
    // Rays have three operands and no tau, so the cotangent is argument 3 here, not 4.
    auto cot = input_span<T>(ops.args[3]);
    if (cot.size() != size_product(size_product(s.batch, s.n), s.rays))
      return KernelError{"cotangent length mismatch"};
    if (s.d > kMaxGradientDim) return kernel_error("ray_matrix: dim must be at most 8, got {}", s.d);
    const RayGradients g = ray_matrix_gradients(v, s, cot);
    // Gradients and labels are matched by position, so both lists must keep the same order.
    return store_gradients<T, 3>(ops, {&g.dx, &g.dorigins, &g.ddirections},
                                 {"the x cotangent", "the origins cotangent", "the directions cotangent"},
                                 s.batch);
  });
}

Status ellipse_sd_fwd(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(operands, ellipse_operands<T>(ops));
    const auto& [v, s] = operands;
    auto out = output_span<T>(ops.rets[0]);
    if (out.size() != size_product(s.batch, s.n)) return KernelError{"output length mismatch"};
    // Takes n and batch separately, as the other two sizes are unused for ellipses.
    ellipse_sd_forward(v, s.n, s.batch, out);
    return std::nullopt;
  });
}

Status ellipse_sd_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(operands, ellipse_operands<T>(ops));
    const auto& [v, s] = operands;
    auto cot = input_span<T>(ops.args[4]);
    if (cot.size() != size_product(s.batch, s.n)) return KernelError{"cotangent length mismatch"};
    // Forms seven partials per point, then sums those of the centre, axes and angle over the
    // points. A point at distance exactly 0 contributes zeros.
    const EllipseGradients g = ellipse_sd_gradients(v, s.n, s.batch, cot);
    return store_gradients<T, 4>(ops, {&g.dpoints, &g.dcentres, &g.daxes, &g.dangles},
                                 {"the points cotangent", "the centres cotangent", "the axes cotangent",
                                  "the angles cotangent"},
                                 s.batch);
  });
}

}  // namespace corvane::halfspaces
