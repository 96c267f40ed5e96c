// Handlers of the planar geometry family: points, segments, polygons and polylines.

#include <array>

#include "ffi/families.hpp"
#include "kernels/geometry/work.hpp"

namespace corvane {
namespace {

using namespace geometry;

constexpr std::array kRows{
    handler_row<target_row("corvane_pairwise_fwd"), &pairwise_fwd>(),
    handler_row<target_row("corvane_pairwise_vjp"), &pairwise_vjp>(),
    handler_row<target_row("corvane_segments_length_fwd"), &segments_length_fwd>(),
    handler_row<target_row("corvane_segments_length_vjp"), &segments_length_vjp>(),
    handler_row<target_row("corvane_polygon_area_fwd"), &polygon_area_fwd>(),
    handler_row<target_row("corvane_polygon_area_vjp"), &polygon_area_vjp>(),
    handler_row<target_row("corvane_polygon_perimeter_fwd"), &polygon_perimeter_fwd>(),
    handler_row<target_row("corvane_polygon_perimeter_vjp"), &polygon_perimeter_vjp>(),
    handler_row<target_row("corvane_segments_matrix_fwd"), &segments_matrix_fwd>(),
    handler_row<target_row("corvane_segments_matrix_vjp"), &segments_matrix_vjp>(),
    handler_row<target_row("corvane_segments_closest_fwd"), &segments_closest_fwd>(),
    handler_row<target_row("corvane_segments_closest_vjp"), &segments_closest_vjp>(),
    handler_row<target_row("corvane_polygon_sd_fwd"), &polygon_sd_fwd>(),
    handler_row<target_row("corvane_polygon_sd_vjp"), &polygon_sd_vjp>(),
    handler_row<target_row("corvane_points_closest_hard_fwd"), &points_closest_hard_fwd>(),
    handler_row<target_row("corvane_points_closest_hard_vjp"), &points_closest_hard_vjp>(),
    handler_row<target_row("corvane_row_reduce_fwd"), &row_reduce_fwd>(),
    handler_row<target_row("corvane_row_reduce_vjp"), &row_reduce_vjp>(),
    handler_row<target_row("corvane_points_closest_soft_fwd"), &points_closest_soft_fwd>(),
    handler_row<target_row("corvane_points_closest_soft_vjp"), &points_closest_soft_vjp>(),
    handler_row<target_row("corvane_boundary_point_at_fwd"), &boundary_point_at_fwd>(),
    handler_row<target_row("corvane_boundary_point_at_vjp"), &boundary_point_at_vjp>(),
};

}  // namespace

std::span<const HandlerRow> geometry_handlers() { return kRows; }

}  // namespace corvane
