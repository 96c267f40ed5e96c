// Boundary point at arc length: vertices [n, d] (d = 1..3, no batch), fractions [K], a closed flag.

#include "kernels/geometry/polyline.hpp"

#include "kernels/geometry/planar.hpp"
#include "kernels/geometry/work.hpp"

namespace corvane::geometry {
namespace {

// Checks the operand buffers of the point-at-arc-length kernel and passes typed spans to the
// templates in polyline.hpp. Both entry points start in read_polyline, which turns the extents and
// the closed flag into a Polyline plus the buffer lengths those extents imply. Each then compares
// its buffers with these lengths before with_element_type picks the scalar type, because the
// templates index without bounds checks. The segment indices and parameters written by the forward
// pass come back to the gradient as args 3 and 4.
struct PolylineOperands {
  Polyline line;
  std::uint64_t coords = 0;     // n d; a negative extent never matches a buffer length
  std::uint64_t fractions = 0;  // K, likewise
};

// Counts from the last dimension and reads a missing one as 1, so vertices of shape [2] become n =
// 1, d = 2.
std::int64_t dim_or_one(const BufferView& v, std::size_t from_end) {
  return v.dims.size() < from_end ? 1 : v.dims[v.dims.size() - from_end];
}

// Shape of the vertices and fractions, the closed flag and the dimension test shared by both passes.
ErrorOr<PolylineOperands> read_polyline(const FrameOperands& ops, ElementType type) {
  const BufferView& vertices = ops.args[0];
  const BufferView& closed = ops.args[2];
  const std::int64_t n = dim_or_one(vertices, 2);
  const std::int64_t d = dim_or_one(vertices, 1);
  const std::int64_t k = dim_or_one(ops.args[1], 1);
  // Must come before the flag is read, since element 0 of an empty buffer does not exist.
  if (length_of(closed) < 1) return kernel_error("missing {} argument", "closed");
  if (d < 1 || d > 3) return kernel_error("boundary_point_at: dim must be 1, 2 or 3, got {}", d);
  const double flag = type == ElementType::F32 ? static_cast<double>(input_span<float>(closed)[0])
                                               : input_span<double>(closed)[0];
  PolylineOperands out;
  out.line.n = n < 0 ? 0 : static_cast<std::uint64_t>(n);
  out.line.dim = static_cast<std::size_t>(d);
  out.line.closed = flag != 0.0;
  constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  out.coords = n < 0 ? kNever : size_product(out.line.n, out.line.dim);
  out.fractions = k < 0 ? kNever : static_cast<std::uint64_t>(k);
  return out;
}

}  // namespace

Status boundary_point_at_fwd(FrameOperands& ops, ElementType type) {
  CORVANE_TRY_ASSIGN(shape, read_polyline(ops, type));
  const Polyline& line = shape.line;
  const std::uint64_t k = shape.fractions;
  const std::uint64_t coords = shape.coords;
  if (length_of(ops.args[0]) != coords)
    return KernelError{"boundary_point_at: vertices buffer length mismatch"};
  if (length_of(ops.args[1]) != k || length_of(ops.rets[0]) != size_product(k, line.dim) ||
      length_of(ops.rets[1]) != k || length_of(ops.rets[2]) != k)
    return KernelError{"boundary_point_at: buffer length mismatch"};
  // The forward search starts at hi = f - 1, which would wrap for f = 0. An open line needs two
  // vertices; a closed one passes with a single vertex, as one zero-length segment.
  if (line.segments() == 0) return KernelError{"boundary_point_at: need at least one segment"};
  if (auto e = check_f32_indices(type, line.segments(), "corvane_boundary_point_at_fwd")) return e;
  // Placed after the checks, so malformed buffers are still reported when there are no fractions.
  if (k == 0) return std::nullopt;
  return with_element_type(type, [&]<class T>(T) -> Status {
    boundary_point_at_forward(input_span<T>(ops.args[0]), line, input_span<T>(ops.args[1]),
                              output_span<T>(ops.rets[0]), output_span<T>(ops.rets[1]),
                              output_span<T>(ops.rets[2]));
    return std::nullopt;
  });
}

Status boundary_point_at_vjp(FrameOperands& ops, ElementType type) {
  CORVANE_TRY_ASSIGN(shape, read_polyline(ops, type));
  const Polyline& line = shape.line;
  const std::uint64_t k = shape.fractions;
  const std::uint64_t coords = shape.coords;
  if (length_of(ops.args[1]) != k || length_of(ops.args[3]) != k || length_of(ops.args[4]) != k ||
      length_of(ops.args[5]) != size_product(k, line.dim))
    return KernelError{"boundary_point_at_vjp: buffer length mismatch"};
  if (length_of(ops.args[0]) != coords || length_of(ops.rets[0]) != coords ||
      length_of(ops.rets[1]) != k)
    return KernelError{"boundary_point_at_vjp: output length mismatch"};
  if (line.segments() == 0) return KernelError{"boundary_point_at_vjp: need at least one segment"};
  // No early return for zero fractions here: the vertex gradient must still be written.
  return with_element_type(type, [&]<class T>(T) -> Status {
    // The argument list selects the template, not this function again. Residual indices are data:
    // an open line of 4 vertices has 3 segments, so index 3 ends in the error below.
    if (!boundary_point_at_vjp(input_span<T>(ops.args[0]), line, input_span<T>(ops.args[1]),
                               input_span<T>(ops.args[3]), input_span<T>(ops.args[4]),
                               input_span<T>(ops.args[5]), output_span<T>(ops.rets[0]),
                               output_span<T>(ops.rets[1])))
      return KernelError{"boundary_point_at_vjp: residual segment index out of range"};
    return std::nullopt;
  });
}

}  // namespace corvane::geometry
