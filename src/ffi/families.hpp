#pragma once
// Each kernel family lists its built handlers; the kernel table gathers them.

#include <span>

#include "ffi/handler.hpp"

namespace corvane {

std::span<const HandlerRow> univariate_handlers();
std::span<const HandlerRow> nn_handlers();
std::span<const HandlerRow> geometry_handlers();
std::span<const HandlerRow> curves_handlers();
std::span<const HandlerRow> fields_handlers();
std::span<const HandlerRow> stats_handlers();
std::span<const HandlerRow> dynamics_handlers();
std::span<const HandlerRow> trees_handlers();
std::span<const HandlerRow> halfspaces_handlers();
std::span<const HandlerRow> physics_handlers();
std::span<const HandlerRow> multivariate_handlers();
std::span<const HandlerRow> shapley_handlers();

}  // namespace corvane
