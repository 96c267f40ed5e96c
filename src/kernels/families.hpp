#pragma once
// Each kernel family lists its work, one row per target it builds; the boundary turns every row into
// a handler of the kernel table.

#include <span>
#include <string_view>

#include "base/error.hpp"
#include "kernels/buffers.hpp"

namespace corvane {

// A target's work on operands whose count and common element type the boundary has checked.
using KernelWork = Status (*)(FrameOperands&, ElementType);

struct WorkRow {
  std::string_view target;
  KernelWork work;
};

std::span<const WorkRow> univariate_work();
std::span<const WorkRow> nn_work();
std::span<const WorkRow> geometry_work();
std::span<const WorkRow> curves_work();
std::span<const WorkRow> fields_work();
std::span<const WorkRow> stats_work();
std::span<const WorkRow> dynamics_work();
std::span<const WorkRow> trees_work();
std::span<const WorkRow> halfspaces_work();
std::span<const WorkRow> physics_work();
std::span<const WorkRow> multivariate_work();
std::span<const WorkRow> shapley_work();

}  // namespace corvane
