// The kernel density targets: the kernel for the buffers' element type.
//
// Built with -fschedule-insns, -fsched-pressure and a larger inlining budget (CMakeLists.txt): each
// block's eight exponentials run as interleaved dependent chains. Without GCC's first scheduling pass
// (off by default on x86) they come out one after another, and the core overlaps only the few its
// scheduler holds; without the budget, the unit's growth limit leaves the eight registers' polynomial
// out of line, passing them through memory at every step. -fsched-pressure keeps that pass within the
// registers at hand (SSE2 and AVX2 have sixteen), where the eight chains would otherwise spill
// (measured on AVX2 cores of the Zen 3 class). The sanitized build keeps the defaults, as only the
// schedule changes, not the values.

#include "kernels/multivariate/kde.hpp"
#include "kernels/multivariate/kde_work.hpp"
#include "kernels/operands.hpp"

namespace corvane::multivariate {

Status kde_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return kde_fwd<T>(input_span<T>(ops, 0),    // x [n]
                      input_span<T>(ops, 1),    // samples [M]
                      input_span<T>(ops, 2),    // h [1]
                      output_span<T>(ops, 0));  // logp [n]
  });
}

Status kde_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return kde_vjp<T>(input_span<T>(ops, 0),    // x [n]
                      input_span<T>(ops, 1),    // samples [M]
                      input_span<T>(ops, 2),    // h [1]
                      input_span<T>(ops, 3),    // cot [n]
                      output_span<T>(ops, 0),   // dx
                      output_span<T>(ops, 1),   // dsamples
                      output_span<T>(ops, 2));  // dh
  });
}

}  // namespace corvane::multivariate
