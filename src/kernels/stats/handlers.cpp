// Handlers of the statistics family. No gradients; CRPS and PSIS-LOO score observations on the pool,
// the SPD inverse and the delta method spread their columns and rows over it, the other kernels run
// on the handler's thread.

#include <array>

#include "kernels/families.hpp"
#include "kernels/operands.hpp"
#include "kernels/stats/calibration.hpp"
#include "kernels/stats/crps.hpp"
#include "kernels/stats/linalg.hpp"
#include "kernels/stats/mcerror.hpp"
#include "kernels/stats/psis_loo.hpp"
#include "kernels/stats/sobol.hpp"
#include "kernels/stats/waic.hpp"

namespace corvane::stats {
namespace {

Status mean_error_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return mean_error<T>(input_span<T>(ops, 0),    // draws
                         input_span<T>(ops, 1),    // batches
                         output_span<T>(ops, 0));  // summary [5]
  });
}

Status cvar_error_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return cvar_error<T>(input_span<T>(ops, 0),    // draws
                         input_span<T>(ops, 1),    // alpha
                         output_span<T>(ops, 0));  // summary [5]
  });
}

Status quantile_error_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return quantile_error<T>(input_span<T>(ops, 0),    // draws
                             input_span<T>(ops, 1),    // q
                             output_span<T>(ops, 0));  // summary [3]
  });
}

Status crps_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    const std::span<const T> flag = input_span<T>(ops, 2);
    // NaN, 0.5 or less, or no flag at all: the standard form.
    const bool fair = !flag.empty() && flag[0] > T(0.5);
    return crps_batch<T>(input_span<T>(ops, 0),    // ensemble [N, m]
                         input_span<T>(ops, 1),    // observations [N]
                         fair,                     // fair flag
                         output_span<T>(ops, 0));  // scores [N]
  });
}

Status uniformity_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return uniformity<T>(input_span<T>(ops, 0),    // pit
                         output_span<T>(ops, 0));  // summary [6]
  });
}

Status rank_histogram_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return rank_histogram<T>(input_span<T>(ops, 0),          // pit
                             input_span<T>(ops, 1).size(),   // bins: only the count is read
                             output_span<T>(ops, 0));        // counts [K]
  });
}

Status ensemble_ranks_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return ensemble_ranks<T>(input_span<T>(ops, 0),    // ensemble [N, m]
                             input_span<T>(ops, 1),    // observations [N]
                             input_span<T>(ops, 2),    // tie fractions [N]
                             output_span<T>(ops, 0));  // ranks [N]
  });
}

Status sobol_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return sobol<T>(input_span<T>(ops, 0),    // y_a [n]
                    input_span<T>(ops, 1),    // y_b [n]
                    input_span<T>(ops, 2),    // y_ab [d, n]
                    output_span<T>(ops, 0),   // first-order [d]
                    output_span<T>(ops, 1));  // total-effect [d]
  });
}

Status waic_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return waic<T>(input_span<T>(ops, 0),    // log-likelihood [S, N]
                   input_dims(ops, 0),       //
                   output_span<T>(ops, 0),   // summary [5]
                   output_span<T>(ops, 1));  // pointwise [N]
  });
}

Status psis_loo_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return psis_loo<T>(input_span<T>(ops, 0),    // log-likelihood [S, N]
                       input_dims(ops, 0),       //
                       output_span<T>(ops, 0),   // summary [5]
                       output_span<T>(ops, 1),   // pointwise elpd [N]
                       output_span<T>(ops, 2));  // pareto k [N]
  });
}

Status spd_inverse_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return spd_inverse<T>(input_span<T>(ops, 0),    // A [d, d]
                          input_dims(ops, 0),       //
                          output_span<T>(ops, 0));  // inverse [d, d]
  });
}

Status cov_summary_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return cov_summary<T>(input_span<T>(ops, 0),    // cov [d, d]
                          input_dims(ops, 0),       //
                          output_span<T>(ops, 0),   // std [d]
                          output_span<T>(ops, 1));  // corr [d, d]
  });
}

Status delta_method_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return delta_method<T>(input_span<T>(ops, 0),    // J [m, d]
                           input_dims(ops, 0),       //
                           input_span<T>(ops, 1),    // sigma [d, d]
                           output_span<T>(ops, 0));  // J sigma J^T [m, m]
  });
}

constexpr std::array kRows{
    WorkRow{"corvane_stats_mean_error", &mean_error_work},
    WorkRow{"corvane_stats_quantile_error", &quantile_error_work},
    WorkRow{"corvane_stats_cvar_error", &cvar_error_work},
    WorkRow{"corvane_stats_crps", &crps_work},
    WorkRow{"corvane_stats_uniformity", &uniformity_work},
    WorkRow{"corvane_stats_rank_histogram", &rank_histogram_work},
    WorkRow{"corvane_stats_ensemble_ranks", &ensemble_ranks_work},
    WorkRow{"corvane_stats_sobol", &sobol_work},
    WorkRow{"corvane_stats_waic", &waic_work},
    WorkRow{"corvane_stats_psis_loo", &psis_loo_work},
    WorkRow{"corvane_stats_spd_inverse", &spd_inverse_work},
    WorkRow{"corvane_stats_cov_summary", &cov_summary_work},
    WorkRow{"corvane_stats_delta_method", &delta_method_work},
};

}  // namespace
}  // namespace corvane::stats

namespace corvane {

std::span<const WorkRow> stats_work() { return stats::kRows; }

}  // namespace corvane
