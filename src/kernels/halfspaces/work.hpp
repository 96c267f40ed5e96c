#pragma once
// The work of each halfspace-family target after the shared handler skeleton: operand checks in the
// order the messages promise, then the kernel for the buffers' element type.

#include "base/error.hpp"
#include "kernels/buffers.hpp"

namespace corvane::halfspaces {

Status halfspace_sd_fwd(FrameOperands& ops, ElementType type);
Status halfspace_sd_vjp(FrameOperands& ops, ElementType type);
Status ray_matrix_fwd(FrameOperands& ops, ElementType type);
Status ray_matrix_vjp(FrameOperands& ops, ElementType type);
Status ellipse_sd_fwd(FrameOperands& ops, ElementType type);
Status ellipse_sd_vjp(FrameOperands& ops, ElementType type);
Status volume_mc_fwd(FrameOperands& ops, ElementType type);
Status volume_mc_vjp(FrameOperands& ops, ElementType type);
Status polyhedron_volume_fwd(FrameOperands& ops, ElementType type);
Status polyhedron_volume_vjp(FrameOperands& ops, ElementType type);
Status disk_overlap_fwd(FrameOperands& ops, ElementType type);
Status disk_overlap_vjp(FrameOperands& ops, ElementType type);
Status polygon_overlap_fwd(FrameOperands& ops, ElementType type);
Status polygon_overlap_vjp(FrameOperands& ops, ElementType type);

}  // namespace corvane::halfspaces
