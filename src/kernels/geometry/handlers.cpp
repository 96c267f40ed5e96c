// Handlers of the planar geometry family: points, segments, polygons and polylines.

#include <array>

#include "kernels/families.hpp"
#include "kernels/geometry/work.hpp"

namespace corvane::geometry {
namespace {

// Each row ties a target name to the handler that runs it, with every forward target followed
// directly by its vjp. All handlers fill the same WorkRow member, so a name set beside the wrong
// function still compiles; keep the two in step by hand. The array's length is deduced from the
// rows, so a new target needs only its own row.
constexpr std::array kRows{
    WorkRow{"corvane_pairwise_fwd", &pairwise_fwd},
    WorkRow{"corvane_pairwise_vjp", &pairwise_vjp},
    WorkRow{"corvane_segments_length_fwd", &segments_length_fwd},
    WorkRow{"corvane_segments_length_vjp", &segments_length_vjp},
    WorkRow{"corvane_polygon_area_fwd", &polygon_area_fwd},
    WorkRow{"corvane_polygon_area_vjp", &polygon_area_vjp},
    WorkRow{"corvane_polygon_perimeter_fwd", &polygon_perimeter_fwd},
    WorkRow{"corvane_polygon_perimeter_vjp", &polygon_perimeter_vjp},
    WorkRow{"corvane_segments_matrix_fwd", &segments_matrix_fwd},
    WorkRow{"corvane_segments_matrix_vjp", &segments_matrix_vjp},
    WorkRow{"corvane_segments_closest_fwd", &segments_closest_fwd},
    WorkRow{"corvane_segments_closest_vjp", &segments_closest_vjp},
    WorkRow{"corvane_polygon_sd_fwd", &polygon_sd_fwd},
    WorkRow{"corvane_polygon_sd_vjp", &polygon_sd_vjp},
    WorkRow{"corvane_points_closest_hard_fwd", &points_closest_hard_fwd},
    WorkRow{"corvane_points_closest_hard_vjp", &points_closest_hard_vjp},
    WorkRow{"corvane_row_reduce_fwd", &row_reduce_fwd},
    WorkRow{"corvane_row_reduce_vjp", &row_reduce_vjp},
    WorkRow{"corvane_points_closest_soft_fwd", &points_closest_soft_fwd},
    WorkRow{"corvane_points_closest_soft_vjp", &points_closest_soft_vjp},
    WorkRow{"corvane_boundary_point_at_fwd", &boundary_point_at_fwd},
    WorkRow{"corvane_boundary_point_at_vjp", &boundary_point_at_vjp},
};

}  // namespace
}  // namespace corvane::geometry

namespace corvane {

// Hands out a view, not a copy: kRows is a constexpr namespace-scope array, so the span stays
// valid for the whole program and is usable even during static initialization.
std::span<const WorkRow> geometry_work() { return geometry::kRows; }

}  // namespace corvane
