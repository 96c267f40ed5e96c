// Handlers of the physical-fields family: Green's-function superposition, Gaussian mass over a polygon,
// ray integrals over a raster and the spectral random field.

#include <array>

#include "kernels/families.hpp"
#include "kernels/physics/gauss_polygon.hpp"
#include "kernels/physics/green.hpp"
#include "kernels/physics/ray_integral.hpp"
#include "kernels/physics/spectral.hpp"

namespace corvane::physics {
namespace {

constexpr std::array kRows{
    WorkRow{"corvane_green_fwd", &green_fwd},  // receptors, sources, strengths, params, config
    WorkRow{"corvane_green_vjp", &green_vjp},  // ..., cotangent
    WorkRow{"corvane_gaussian_polygon_fwd", &gaussian_polygon_fwd},  // mean, factor, vertices
    WorkRow{"corvane_gaussian_polygon_vjp", &gaussian_polygon_vjp},  // ..., cotangent
    WorkRow{"corvane_ray_integral_fwd", &ray_integral_fwd},  // values, origin, cell, segments,
                                                                               // threshold, mode
    WorkRow{"corvane_ray_integral_vjp", &ray_integral_vjp},  // ..., cotangent
    WorkRow{"corvane_spectral_fwd", &spectral_fwd},  // points, modes, phases, length, sigma
    WorkRow{"corvane_spectral_vjp", &spectral_vjp},  // ..., cotangent
};

}  // namespace
}  // namespace corvane::physics

namespace corvane {

std::span<const WorkRow> physics_work() { return physics::kRows; }

}  // namespace corvane
