#pragma once
// The mixture targets' work after the shared handler skeleton, in a unit of their own (built with its
// own scheduling flag, see CMakeLists.txt).

#include "base/error.hpp"
#include "kernels/buffers.hpp"

namespace corvane::multivariate {

Status mixture_fwd_work(FrameOperands& ops, ElementType type);
Status mixture_vjp_work(FrameOperands& ops, ElementType type);

}  // namespace corvane::multivariate
