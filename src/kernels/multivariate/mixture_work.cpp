// The mixture log-likelihood targets: the kernel for the buffers' element type.
//
// Built with -fschedule-insns (CMakeLists.txt): the mixture's exponentials run as groups of long
// dependent chains, and without GCC's first scheduling pass (off by default on x86) the chains come out
// one after another, so the core interleaves only the few its scheduler holds. Only this unit: the pass
// slows the multivariate normal's f64 forward. The sanitized build keeps the default, as only the
// schedule changes, not the values.

#include "kernels/multivariate/mixture.hpp"
#include "kernels/multivariate/mixture_work.hpp"
#include "kernels/operands.hpp"

namespace corvane::multivariate {

Status mixture_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return mixture_fwd<T>(input_span<T>(ops, 0),    // loglik [N, K]
                          input_span<T>(ops, 1),    // logw [K]
                          output_span<T>(ops, 0));  // logp [N]
  });
}

Status mixture_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return mixture_vjp<T>(input_span<T>(ops, 0),    // loglik [N, K]
                          input_span<T>(ops, 1),    // logw [K]
                          input_span<T>(ops, 2),    // cot [N]
                          output_span<T>(ops, 0),   // dloglik
                          output_span<T>(ops, 1));  // dlogw
  });
}

}  // namespace corvane::multivariate
