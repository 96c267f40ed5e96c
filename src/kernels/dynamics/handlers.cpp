// Handlers of the dynamics family: Kalman likelihood, exact propagation, causal sweep, compound
// distributions and rainflow fatigue damage. Every kernel runs its batch items on the shared pool.

#include <array>

#include "ffi/families.hpp"
#include "kernels/dynamics/kalman.hpp"
#include "kernels/dynamics/propagate.hpp"
#include "kernels/operands.hpp"

namespace corvane {
namespace {

// n from x0, m and T from y (1 for missing dimensions), and the operands' checks.
template <class T>
Status kalman_inputs(const FrameOperands& ops, KalmanInputs<T>& in) {
  const std::uint64_t n = dim_from_end(ops.args[4], 1, 1);
  const std::uint64_t m = dim_from_end(ops.args[6], 1, 1);
  const std::uint64_t steps = dim_from_end(ops.args[6], 2, 1);
  std::array<std::uint64_t, kKalmanOperands> lengths{};
  for (std::size_t i = 0; i < kKalmanOperands; ++i) {
    lengths[i] = length_of(ops.args[i]);
    in.data[i] = input_span<T>(ops, i);
  }
  return kalman_check_dims(lengths, steps, n, m, in.dims);
}

Status kalman_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    KalmanInputs<T> in;
    if (auto e = kalman_inputs(ops, in)) return e;
    if (length_of(ops.rets[0]) != in.dims.batch) return KernelError{"kalman: output length mismatch"};
    if (auto e = check_work_area("kalman", kalman_fwd_scratch_values(in.dims))) return e;
    kalman_fwd_series<T>(in, output_span<T>(ops, 0));
    return std::nullopt;
  });
}

Status kalman_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    KalmanInputs<T> in;
    if (auto e = kalman_inputs(ops, in)) return e;
    bool lengths_match = length_of(ops.args[7]) == in.dims.batch;
    for (std::size_t i = 0; i < kKalmanOperands; ++i)
      lengths_match = lengths_match && length_of(ops.rets[i]) == length_of(ops.args[i]);
    if (!lengths_match) return KernelError{"kalman: cotangent or gradient length mismatch"};
    if (auto e = check_work_area("kalman", kalman_vjp_workspace_values(in.dims))) return e;
    if (auto e = check_record_area("kalman", in.dims.batch, KalmanRecordLayout(in.dims).width())) return e;
    std::array<std::span<T>, kKalmanOperands> outs;
    for (std::size_t i = 0; i < kKalmanOperands; ++i) outs[i] = output_span<T>(ops, i);
    kalman_vjp<T>(in, input_span<T>(ops, 7), outs);
    return std::nullopt;
  });
}

template <class T>
Status propagate_inputs(const FrameOperands& ops, PropagateInputs<T>& in) {
  in = {input_span<T>(ops, 0), input_span<T>(ops, 1), input_span<T>(ops, 2), input_span<T>(ops, 3), {}};
  return propagate_check_dims(length_of(ops.args[0]), length_of(ops.args[1]), length_of(ops.args[2]),
                              length_of(ops.args[3]), dim_from_end(ops.args[2], 1, 1), in.dims);
}

Status propagate_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    PropagateInputs<T> in;
    if (auto e = propagate_inputs(ops, in)) return e;
    if (length_of(ops.rets[0]) != size_product(in.dims.batch, in.dims.n))
      return KernelError{"propagate: output length mismatch"};
    propagate_fwd_rows<T>(in, output_span<T>(ops, 0));
    return std::nullopt;
  });
}

Status propagate_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    PropagateInputs<T> in;
    if (auto e = propagate_inputs(ops, in)) return e;
    if (length_of(ops.args[4]) != size_product(in.dims.batch, in.dims.n))
      return KernelError{"propagate: cotangent length mismatch"};
    for (std::size_t i = 0; i < 4; ++i)
      if (length_of(ops.rets[i]) != length_of(ops.args[i]))
        return KernelError{"propagate: gradient output length mismatch"};
    const std::uint64_t n = in.dims.n;
    if (auto e = check_record_area("propagate", in.dims.batch, n * n + 2 * n + 1)) return e;
    propagate_vjp<T>(in, input_span<T>(ops, 4), output_span<T>(ops, 0), output_span<T>(ops, 1),
                     output_span<T>(ops, 2), output_span<T>(ops, 3));
    return std::nullopt;
  });
}

constexpr std::array kRows{
    handler_row<target_row("corvane_kalman_fwd"), &kalman_fwd_work>(),
    handler_row<target_row("corvane_kalman_vjp"), &kalman_vjp_work>(),
    handler_row<target_row("corvane_propagate_fwd"), &propagate_fwd_work>(),
    handler_row<target_row("corvane_propagate_vjp"), &propagate_vjp_work>(),
};

}  // namespace

std::span<const HandlerRow> dynamics_handlers() { return kRows; }

}  // namespace corvane
