/*
 * Declares the entry points for planar pairwise, closest-point, segment, polygon and boundary
 * operations, in pairs: a forward pass and the vjp that pulls a cotangent back to the operands.
 * Both halves of a pair take the same frame and element type, so a caller can choose either
 * through one signature. The return value carries only a Status, which leaves the frame as the one
 * argument through which results can go out.
 */
#pragma once
// The work of each planar target after the shared handler skeleton: operand checks in the order the
// messages promise, then the kernel for the buffers' element type.

#include "base/error.hpp"
#include "kernels/buffers.hpp"

namespace corvane::geometry {

Status pairwise_fwd(FrameOperands& ops, ElementType type);
Status pairwise_vjp(FrameOperands& ops, ElementType type);
Status row_reduce_fwd(FrameOperands& ops, ElementType type);
Status row_reduce_vjp(FrameOperands& ops, ElementType type);
Status points_closest_soft_fwd(FrameOperands& ops, ElementType type);
Status points_closest_soft_vjp(FrameOperands& ops, ElementType type);
Status points_closest_hard_fwd(FrameOperands& ops, ElementType type);
Status points_closest_hard_vjp(FrameOperands& ops, ElementType type);

Status segments_length_fwd(FrameOperands& ops, ElementType type);
Status segments_length_vjp(FrameOperands& ops, ElementType type);
// The matrix kernels in segments.hpp take flat spans, so a row of 6 coordinates is 3 points and
// one of 8 is 2 segments.
Status segments_matrix_fwd(FrameOperands& ops, ElementType type);
Status segments_matrix_vjp(FrameOperands& ops, ElementType type);
Status segments_closest_fwd(FrameOperands& ops, ElementType type);
Status segments_closest_vjp(FrameOperands& ops, ElementType type);

Status polygon_area_fwd(FrameOperands& ops, ElementType type);
Status polygon_area_vjp(FrameOperands& ops, ElementType type);
Status polygon_perimeter_fwd(FrameOperands& ops, ElementType type);
Status polygon_perimeter_vjp(FrameOperands& ops, ElementType type);
Status polygon_sd_fwd(FrameOperands& ops, ElementType type);
Status polygon_sd_vjp(FrameOperands& ops, ElementType type);

Status boundary_point_at_fwd(FrameOperands& ops, ElementType type);
Status boundary_point_at_vjp(FrameOperands& ops, ElementType type);

}  // namespace corvane::geometry
