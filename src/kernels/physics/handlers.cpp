// Handlers of the physical-fields family: Green's-function superposition, Gaussian mass over a polygon,
// ray integrals over a raster and the spectral random field.

#include <array>

#include "ffi/families.hpp"
#include "kernels/physics/gauss_polygon.hpp"
#include "kernels/physics/green.hpp"
#include "kernels/physics/ray_integral.hpp"
#include "kernels/physics/spectral.hpp"

namespace corvane {
namespace {

using namespace physics;

constexpr std::array kRows{
    handler_row<target_row("corvane_green_fwd"), &green_fwd>(),  // receptors, sources, strengths, params, config
    handler_row<target_row("corvane_green_vjp"), &green_vjp>(),  // ..., cotangent
    handler_row<target_row("corvane_gaussian_polygon_fwd"), &gaussian_polygon_fwd>(),  // mean, factor, vertices
    handler_row<target_row("corvane_gaussian_polygon_vjp"), &gaussian_polygon_vjp>(),  // ..., cotangent
    handler_row<target_row("corvane_ray_integral_fwd"), &ray_integral_fwd>(),  // values, origin, cell, segments,
                                                                               // threshold, mode
    handler_row<target_row("corvane_ray_integral_vjp"), &ray_integral_vjp>(),  // ..., cotangent
    handler_row<target_row("corvane_spectral_fwd"), &spectral_fwd>(),  // points, modes, phases, length, sigma
    handler_row<target_row("corvane_spectral_vjp"), &spectral_vjp>(),  // ..., cotangent
};

}  // namespace

std::span<const HandlerRow> physics_handlers() { return kRows; }

}  // namespace corvane
