#pragma once
// The kernel density targets' work after the shared handler skeleton, in a unit of their own (built
// with its own scheduling flag, see CMakeLists.txt).

#include "base/error.hpp"
#include "kernels/buffers.hpp"

namespace corvane::multivariate {

Status kde_fwd_work(FrameOperands& ops, ElementType type);
Status kde_vjp_work(FrameOperands& ops, ElementType type);

}  // namespace corvane::multivariate
