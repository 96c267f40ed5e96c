#pragma once
// A stationary random field from random Fourier features: at each of P points x (dimension d) and for
// each of B (length scale l, amplitude s) pairs, s * sqrt(2/N) * sum over N modes of cos(w_n . x / l + phi_n).
// The modes and phases are operands, so equal operands give equal fields.

#include "base/error.hpp"
#include "kernels/buffers.hpp"

namespace corvane::physics {

Status spectral_fwd(FrameOperands& ops, ElementType type);
Status spectral_vjp(FrameOperands& ops, ElementType type);

}  // namespace corvane::physics
