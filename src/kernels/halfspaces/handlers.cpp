// Handlers of the halfspace family: halfspaces, rays, ellipses, volumes and overlaps.

#include <array>

#include "ffi/families.hpp"
#include "kernels/halfspaces/work.hpp"

namespace corvane {
namespace {

using namespace halfspaces;

constexpr std::array kRows{
    handler_row<target_row("corvane_halfspace_sd_fwd"), &halfspace_sd_fwd>(),
    handler_row<target_row("corvane_halfspace_sd_vjp"), &halfspace_sd_vjp>(),
    handler_row<target_row("corvane_ray_matrix_fwd"), &ray_matrix_fwd>(),
    handler_row<target_row("corvane_ray_matrix_vjp"), &ray_matrix_vjp>(),
    handler_row<target_row("corvane_ellipse_sd_fwd"), &ellipse_sd_fwd>(),
    handler_row<target_row("corvane_ellipse_sd_vjp"), &ellipse_sd_vjp>(),
    handler_row<target_row("corvane_volume_mc"), &volume_mc_fwd>(),
    handler_row<target_row("corvane_volume_mc_vjp"), &volume_mc_vjp>(),
    handler_row<target_row("corvane_polyhedron_volume_fwd"), &polyhedron_volume_fwd>(),
    handler_row<target_row("corvane_polyhedron_volume_vjp"), &polyhedron_volume_vjp>(),
    handler_row<target_row("corvane_disk_overlap_fwd"), &disk_overlap_fwd>(),
    handler_row<target_row("corvane_disk_overlap_vjp"), &disk_overlap_vjp>(),
    handler_row<target_row("corvane_polygon_overlap_fwd"), &polygon_overlap_fwd>(),
    handler_row<target_row("corvane_polygon_overlap_vjp"), &polygon_overlap_vjp>(),
};

}  // namespace

std::span<const HandlerRow> halfspaces_handlers() { return kRows; }

}  // namespace corvane
