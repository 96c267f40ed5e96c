// Handlers of the halfspace family: halfspaces, rays, ellipses, volumes and overlaps.

#include <array>

#include "kernels/families.hpp"
#include "kernels/halfspaces/work.hpp"

namespace corvane::halfspaces {
namespace {

// Pairs the string name of each kernel with the address of the function that runs it, as a
// compile-time table that halfspaces_work exposes read-only. The array's length is deduced from
// its rows, so a new pair needs no count changed; volume_mc_fwd is listed without the _fwd suffix.
constexpr std::array kRows{
    WorkRow{"corvane_halfspace_sd_fwd", &halfspace_sd_fwd},
    WorkRow{"corvane_halfspace_sd_vjp", &halfspace_sd_vjp},
    WorkRow{"corvane_ray_matrix_fwd", &ray_matrix_fwd},
    WorkRow{"corvane_ray_matrix_vjp", &ray_matrix_vjp},
    WorkRow{"corvane_ellipse_sd_fwd", &ellipse_sd_fwd},
    WorkRow{"corvane_ellipse_sd_vjp", &ellipse_sd_vjp},
    WorkRow{"corvane_volume_mc", &volume_mc_fwd},
    WorkRow{"corvane_volume_mc_vjp", &volume_mc_vjp},
    WorkRow{"corvane_polyhedron_volume_fwd", &polyhedron_volume_fwd},
    WorkRow{"corvane_polyhedron_volume_vjp", &polyhedron_volume_vjp},
    WorkRow{"corvane_disk_overlap_fwd", &disk_overlap_fwd},
    WorkRow{"corvane_disk_overlap_vjp", &disk_overlap_vjp},
    WorkRow{"corvane_polygon_overlap_fwd", &polygon_overlap_fwd},
    WorkRow{"corvane_polygon_overlap_vjp", &polygon_overlap_vjp},
};

}  // namespace
}  // namespace corvane::halfspaces

namespace corvane {

// The span stays valid for the whole program because it views a table of static storage,
// initialized before any dynamic initializer could call this.
std::span<const WorkRow> halfspaces_work() { return halfspaces::kRows; }

}  // namespace corvane
