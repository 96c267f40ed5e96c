// Handlers of the univariate density family.

#include <array>

#include "ffi/families.hpp"
#include "kernels/density/gaussian.hpp"

namespace corvane {
namespace {

using namespace density;

// Each row ties an exported target name to the forward or VJP template instantiated with a density
// type; that type alone supplies the formulas, so name and type must agree.
constexpr std::array kRows{
    handler_row<target_row("corvane_logp_gaussian_fwd"), &fwd_work<LogpGaussian>>(),
    handler_row<target_row("corvane_logp_gaussian_vjp"), &vjp_work<LogpGaussian>>(),
    handler_row<target_row("corvane_q_gaussian_fwd"), &fwd_work<QGaussian>>(),
    handler_row<target_row("corvane_q_gaussian_vjp"), &vjp_work<QGaussian>>(),
    handler_row<target_row("corvane_cdf_gaussian_fwd"), &fwd_work<CdfGaussian>>(),
    handler_row<target_row("corvane_cdf_gaussian_vjp"), &vjp_work<CdfGaussian>>(),
};

}  // namespace

// The span views static storage, so it outlives the call.
std::span<const HandlerRow> density_handlers() { return kRows; }

}  // namespace corvane
