// Handlers of the fields, meshes and graphs family: grids, triangle meshes, edge lists and the
// grounded Laplacian.

#include <array>

#include "kernels/families.hpp"
#include "kernels/fields/cascade.hpp"
#include "kernels/fields/graph.hpp"
#include "kernels/fields/grid_field.hpp"
#include "kernels/fields/laplacian.hpp"
#include "kernels/fields/mesh.hpp"

namespace corvane::fields {
namespace {

constexpr std::array kRows{
    WorkRow{"corvane_field_interp_fwd", &field_interp_fwd},   // values, points, origin, cell
    WorkRow{"corvane_field_interp_vjp", &field_interp_vjp},   // ..., cotangent
    WorkRow{"corvane_field3_interp_fwd", &field3_interp_fwd},  // values, points, origin, cell
    WorkRow{"corvane_field3_interp_vjp", &field3_interp_vjp},  // ..., cotangent
    WorkRow{"corvane_edge_lengths_fwd", &edge_lengths_fwd},   // positions, edges
    WorkRow{"corvane_edge_lengths_vjp", &edge_lengths_vjp},   // ..., cotangent
    WorkRow{"corvane_mesh_interp_fwd", &mesh_interp_fwd},  // vertices, triangles, values, points
    WorkRow{"corvane_mesh_interp_vjp", &mesh_interp_vjp},  // ..., index, weights, cotangent
    WorkRow{"corvane_cascade_fwd", &cascade_fwd},  // values, edges, weights, steps
    WorkRow{"corvane_cascade_vjp", &cascade_vjp},  // ..., cotangent
    WorkRow{"corvane_laplacian_fwd", &laplacian_fwd},  // edges, weights, injections, ground
    WorkRow{"corvane_laplacian_vjp", &laplacian_vjp},  // ..., cotangent
};

}  // namespace
}  // namespace corvane::fields

namespace corvane {

std::span<const WorkRow> fields_work() { return fields::kRows; }

}  // namespace corvane
