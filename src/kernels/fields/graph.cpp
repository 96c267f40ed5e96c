/*
 * Checks the buffers of the edge length kernel and its vector-Jacobian product, then hands them
 * over in the requested element type. Both directions derive the same node, dimension and edge
 * counts from the input shapes, and compare lengths before the edge list is built and the kernel
 * runs.
 */
#include "kernels/fields/graph.hpp"

#include "base/checked.hpp"
#include "kernels/fields/field_operands.hpp"

namespace corvane::fields {
namespace {

struct EdgeShape {
  std::uint64_t nodes, dims, edges;
};

// N and d from positions [N, d] (one dimension: a single node; none: one coordinate), E from edges [E, 2].
EdgeShape edge_shape(const FrameOperands& ops) {
  return {dim_from_end(ops.args[0], 2, 1), dim_from_end(ops.args[0], 1, 1), dim_from_end(ops.args[1], 2, 1)};
}

}  // namespace

Status edge_lengths_fwd(FrameOperands& ops, ElementType type) {
  const EdgeShape s = edge_shape(ops);
  // checked_mul gives an empty optional on overflow, which is unequal to any length, so such a
  // shape is refused here. Positions [5, 3] and edges [7, 2] need 15 and 14 elements and 7
  // outputs. The limit on dims keeps edge_geometry inside its fixed delta array.
  if (length_of(ops.args[0]) != checked_mul(s.nodes, s.dims) || length_of(ops.args[1]) != checked_mul(2, s.edges) ||
      s.dims > kMaxEdgeDims || length_of(ops.rets[0]) != s.edges)
    return KernelError{"edge_lengths: buffer length mismatch"};
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(edges, graph_edges_collect("edge_lengths", input_span<T>(ops.args[1]), s.edges, s.nodes));
    edge_lengths_forward(input_span<T>(ops.args[0]), s.dims, edges, output_span<T>(ops.rets[0]));
    return std::nullopt;
  });
}

Status edge_lengths_vjp(FrameOperands& ops, ElementType type) {
  const EdgeShape s = edge_shape(ops);
  // The gradient buffer must match exactly because the kernel sizes its accumulator from it, while
  // the two inputs checked next need only be long enough.
  if (length_of(ops.args[2]) != s.edges || s.dims > kMaxEdgeDims || length_of(ops.rets[0]) != checked_mul(s.nodes, s.dims))
    return KernelError{"edge_lengths_vjp: buffer length mismatch"};
  if (auto e = check_min_length(length_of(ops.args[0]), size_product(s.nodes, s.dims),
                                "edge_lengths_vjp: positions"))
    return e;
  if (auto e = check_min_length(length_of(ops.args[1]), size_product(2, s.edges), "edge_lengths_vjp: edges"))
    return e;
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(edges, graph_edges_collect("edge_lengths", input_span<T>(ops.args[1]), s.edges, s.nodes));
    // The five arguments select the kernel template of the same name, not this handler.
    edge_lengths_vjp(input_span<T>(ops.args[0]), s.dims, edges, input_span<T>(ops.args[2]), output_span<T>(ops.rets[0]));
    return std::nullopt;
  });
}

}  // namespace corvane::fields
