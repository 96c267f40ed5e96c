// Handlers of the multivariate density family.

#include <array>

#include "kernels/families.hpp"
#include "kernels/multivariate/copula.hpp"
#include "kernels/multivariate/corr_cholesky.hpp"
#include "kernels/multivariate/histogram.hpp"
#include "kernels/multivariate/kde_work.hpp"
#include "kernels/multivariate/mixture_work.hpp"
#include "kernels/multivariate/mvn.hpp"
#include "kernels/multivariate/vonmises_sample.hpp"
#include "kernels/operands.hpp"

namespace corvane::multivariate {
namespace {

Status mvn_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return mvn_logp_fwd<T>(input_span<T>(ops, 0),    // x [n, d]
                           input_span<T>(ops, 1),    // mu [d]
                           input_span<T>(ops, 2),    // L [d, d]
                           output_span<T>(ops, 0));  // logp [n]
  });
}

Status mvn_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return mvn_logp_vjp<T>(input_span<T>(ops, 0),    // x [n, d]
                           input_span<T>(ops, 1),    // mu [d]
                           input_span<T>(ops, 2),    // L [d, d]
                           input_span<T>(ops, 3),    // cot [n]
                           output_span<T>(ops, 0),   // dx
                           output_span<T>(ops, 1),   // dmu
                           output_span<T>(ops, 2));  // dL
  });
}

Status histogram_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return histogram_fwd<T>(input_span<T>(ops, 0),    // x [n]
                            input_span<T>(ops, 1),    // edges [B + 1]
                            input_span<T>(ops, 2),    // counts [B]
                            output_span<T>(ops, 0));  // logp [n]
  });
}

Status histogram_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return histogram_vjp<T>(input_span<T>(ops, 0),    // x [n]
                            input_span<T>(ops, 1),    // edges [B + 1]
                            input_span<T>(ops, 2),    // counts [B]
                            input_span<T>(ops, 3),    // cot [n]
                            output_span<T>(ops, 0));  // dcounts [B]
  });
}

Status vonmises_sample_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return vonmises_sample<T>(input_span<T>(ops, 0),    // u [n, T, 3]
                              input_span<T>(ops, 1),    // mu [1 or n]
                              input_span<T>(ops, 2),    // kappa [1 or n]
                              output_span<T>(ops, 0));  // x [n]
  });
}

Status vonmises_sample_bwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return vonmises_sample_bwd<T>(input_span<T>(ops, 0),    // mu [1 or n]
                                  input_span<T>(ops, 1),    // kappa [1 or n]
                                  input_span<T>(ops, 2),    // x [n]
                                  input_span<T>(ops, 3),    // cot [n]
                                  output_span<T>(ops, 0),   // dmu
                                  output_span<T>(ops, 1));  // dkappa
  });
}

Status corr_chol_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return corr_chol_fwd<T>(input_span<T>(ops, 0),                 // theta [h(h-1)/2]
                            output_span<T>(ops, 0),                // L [..., h, h]
                            dim_from_end(ops.rets[0], 1, 1));      // h: L's last dimension
  });
}

Status corr_chol_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return corr_chol_vjp<T>(input_span<T>(ops, 0),                 // theta [h(h-1)/2]
                            input_span<T>(ops, 1),                 // cot [..., h, h]
                            output_span<T>(ops, 0),                // dtheta
                            dim_from_end(ops.args[1], 1, 1));      // h: cot's last dimension
  });
}

Status copula_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return copula_fwd<T>(input_span<T>(ops, 0),                    // u [..., d]
                         input_span<T>(ops, 1),                    // theta [d(d-1)/2]
                         output_span<T>(ops, 0),                   // logp [n]
                         dim_from_end(ops.args[0], 1, 1));         // d: u's last dimension
  });
}

Status copula_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return copula_vjp<T>(input_span<T>(ops, 0),                    // u [..., d]
                         input_span<T>(ops, 1),                    // theta [d(d-1)/2]
                         input_span<T>(ops, 2),                    // cot [n]
                         output_span<T>(ops, 0),                   // du
                         output_span<T>(ops, 1),                   // dtheta
                         dim_from_end(ops.args[0], 1, 1));         // d: u's last dimension
  });
}

constexpr std::array kRows{
    WorkRow{"corvane_mvn_logp_fwd", &mvn_fwd_work},
    WorkRow{"corvane_mvn_logp_vjp", &mvn_vjp_work},
    WorkRow{"corvane_mixture_fwd", &mixture_fwd_work},
    WorkRow{"corvane_mixture_vjp", &mixture_vjp_work},
    WorkRow{"corvane_kde_fwd", &kde_fwd_work},
    WorkRow{"corvane_kde_vjp", &kde_vjp_work},
    WorkRow{"corvane_histogram_fwd", &histogram_fwd_work},
    WorkRow{"corvane_histogram_vjp", &histogram_vjp_work},
    WorkRow{"corvane_copula_fwd", &copula_fwd_work},
    WorkRow{"corvane_copula_vjp", &copula_vjp_work},
    WorkRow{"corvane_corr_chol_fwd", &corr_chol_fwd_work},
    WorkRow{"corvane_corr_chol_vjp", &corr_chol_vjp_work},
    WorkRow{"corvane_vonmises_sample", &vonmises_sample_work},
    WorkRow{"corvane_vonmises_sample_bwd", &vonmises_sample_bwd_work},
};

}  // namespace
}  // namespace corvane::multivariate

namespace corvane {

std::span<const WorkRow> multivariate_work() { return multivariate::kRows; }

}  // namespace corvane
