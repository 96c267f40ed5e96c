// Handlers of the Shapley-value family: exact values from a full coalition table, kernel SHAP and
// permutation estimates; none has a gradient. Exact values run one player per task on the shared pool
// from 12 players on, and kernel SHAP's Cholesky factorization spreads its panel updates over the pool
// from 257 players on; the permutation estimates and the smaller calls run on the handler's thread.

#include <array>

#include "kernels/families.hpp"
#include "kernels/operands.hpp"
#include "kernels/shapley/exact.hpp"
#include "kernels/shapley/kernel_shap.hpp"
#include "kernels/shapley/permutation.hpp"

namespace corvane::shapley {
namespace {

Status exact_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return shapley_exact<T>(input_span<T>(ops, 0),             // values [2^d, K]
                            dim_from_end(ops.args[0], 1, 1),   // K
                            output_span<T>(ops, 0),            // phi [d, K]
                            output_span<T>(ops, 1));           // interactions [d, d, K]
  });
}

Status kernel_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return shapley_kernel<T>(input_span<T>(ops, 0),    // masks [M, d]
                             input_span<T>(ops, 1),    // values [M, K]
                             input_span<T>(ops, 2),    // ends [2, K]
                             input_span<T>(ops, 3),    // ctl [1]
                             output_span<T>(ops, 0));  // phi [d, K]
  });
}

Status permutation_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) {
    return shapley_permutation<T>(input_span<T>(ops, 0),            // perms [M, d]
                                  dim_from_end(ops.args[0], 1, 1),  // d
                                  input_span<T>(ops, 1),            // chain [M, d + 1, K]
                                  dim_from_end(ops.args[1], 1, 1),  // K
                                  output_span<T>(ops, 0),           // mean [d, K]
                                  output_span<T>(ops, 1));          // standard error [d, K]
  });
}

constexpr std::array kRows{
    WorkRow{"corvane_shapley_exact", &exact_work},
    WorkRow{"corvane_shapley_kernel", &kernel_work},
    WorkRow{"corvane_shapley_permutation", &permutation_work},
};

}  // namespace
}  // namespace corvane::shapley

namespace corvane {

std::span<const WorkRow> shapley_work() { return shapley::kRows; }

}  // namespace corvane
