// Handlers of the dynamics family: Kalman likelihood, exact propagation, causal sweep, compound
// distributions and rainflow fatigue damage. Every kernel runs its batch items on the shared pool.

#include <array>

#include "kernels/families.hpp"
#include "kernels/dynamics/compound.hpp"
#include "kernels/dynamics/fatigue.hpp"
#include "kernels/dynamics/kalman.hpp"
#include "kernels/dynamics/propagate.hpp"
#include "kernels/dynamics/sweep.hpp"
#include "kernels/operands.hpp"

namespace corvane::dynamics {
namespace {

// n from x0, m and T from y (1 for missing dimensions), and the operands' checks.
template <class T>
ErrorOr<KalmanInputs<T>> kalman_inputs(const FrameOperands& ops) {
  KalmanInputs<T> in;
  // The last dimension of operand 4 (x0) gives n, while the last two of operand 6 (y) give the
  // step count and m, so a one-dimensional y of length 5 reads as one step of five components, not
  // five steps of one.
  const std::uint64_t n = dim_from_end(ops.args[4], 1, 1);
  const std::uint64_t m = dim_from_end(ops.args[6], 1, 1);
  const std::uint64_t steps = dim_from_end(ops.args[6], 2, 1);
  std::array<std::uint64_t, kKalmanOperands> lengths{};
  // Lengths count every element of an operand, batch included, and kalman_check_dims divides them
  // by the block size: with n = 2, an F of 12 values is 12 / 4 = 3 batch items. The index order F,
  // H, Q, R, x0, P0, y must stay the same here, in the blocks and in the gradient outputs.
  for (std::size_t i = 0; i < kKalmanOperands; ++i) {
    lengths[i] = length_of(ops.args[i]);
    in.data[i] = input_span<T>(ops, i);
  }
  CORVANE_TRY_ASSIGN(dims, kalman_check_dims(lengths, steps, n, m));
  in.dims = dims;
  return in;
}

// The lambda's argument only carries the element type T. An empty Status means success, and each
// check returns its error before the output span is taken, so a refused call leaves the output
// untouched.
Status kalman_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(in, kalman_inputs<T>(ops));
    if (length_of(ops.rets[0]) != in.dims.batch) return KernelError{"kalman: output length mismatch"};
    // This bounds the scratch of one task before any is allocated. With n = 2 and m = 3 the larger
    // size k is 3, giving 13 * 9 + 3 * 4 + 4 * 3 = 141 values.
    if (auto e = check_work_area("kalman", kalman_fwd_scratch_values(in.dims))) return e;
    kalman_fwd_series<T>(in, output_span<T>(ops, 0));
    return std::nullopt;
  });
}

// Operands 0 to 6 are the forward inputs and operand 7 holds one cotangent per item; result i is
// the gradient of operand i.
Status kalman_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(in, kalman_inputs<T>(ops));
    bool lengths_match = length_of(ops.args[7]) == in.dims.batch;
    // Each gradient has its operand's own length, not a batched one: an operand shared by the
    // batch gets a single block holding the sum over the items.
    for (std::size_t i = 0; i < kKalmanOperands; ++i)
      lengths_match = lengths_match && length_of(ops.rets[i]) == length_of(ops.args[i]);
    if (!lengths_match) return KernelError{"kalman: cotangent or gradient length mismatch"};
    // The reverse pass stores the prior state and covariance of every step, so its workspace grows
    // with the series: n = 2, m = 1 and 100 steps need 100 * 2 * 3 + (40 * 2 + 16) * 2 = 792
    // values per task.
    if (auto e = check_work_area("kalman", kalman_vjp_workspace_values(in.dims))) return e;
    // Records of all items live at once until they are written out, so their total has its own
    // limit. For n = 2, m = 1 and 100 steps a record is 4 + 2 + 4 + 1 + 2 + 4 + 100 = 117 values
    // wide.
    if (auto e = check_record_area("kalman", in.dims.batch, KalmanRecordLayout(in.dims).width())) return e;
    std::array<std::span<T>, kKalmanOperands> outs;
    for (std::size_t i = 0; i < kKalmanOperands; ++i) outs[i] = output_span<T>(ops, i);
    kalman_vjp<T>(in, input_span<T>(ops, 7), outs);
    return std::nullopt;
  });
}

template <class T>
ErrorOr<PropagateInputs<T>> propagate_inputs(const FrameOperands& ops) {
  // The dims start out empty and are filled in only after the length checks below have passed.
  PropagateInputs<T> in{input_span<T>(ops, 0), input_span<T>(ops, 1), input_span<T>(ops, 2), input_span<T>(ops, 3), {}};
  CORVANE_TRY_ASSIGN(dims, propagate_check_dims(length_of(ops.args[0]), length_of(ops.args[1]),
                                                length_of(ops.args[2]), length_of(ops.args[3]),
                                                dim_from_end(ops.args[2], 1, 1)));
  in.dims = dims;
  return in;
}

Status propagate_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(in, propagate_inputs<T>(ops));
    // The product saturates instead of wrapping, so an oversized batch * n cannot come out equal
    // to a small real length.
    if (length_of(ops.rets[0]) != size_product(in.dims.batch, in.dims.n))
      return KernelError{"propagate: output length mismatch"};
    propagate_fwd_rows<T>(in, output_span<T>(ops, 0));
    return std::nullopt;
  });
}

Status propagate_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(in, propagate_inputs<T>(ops));
    if (length_of(ops.args[4]) != size_product(in.dims.batch, in.dims.n))
      return KernelError{"propagate: cotangent length mismatch"};
    for (std::size_t i = 0; i < 4; ++i)
      if (length_of(ops.rets[i]) != length_of(ops.args[i]))
        return KernelError{"propagate: gradient output length mismatch"};
    const std::uint64_t n = in.dims.n;
    // The record width is (n + 1) squared, so n = 3 keeps 16 values per item.
    if (auto e = check_record_area("propagate", in.dims.batch, n * n + 2 * n + 1)) return e;
    propagate_vjp<T>(in, input_span<T>(ops, 4), output_span<T>(ops, 0), output_span<T>(ops, 1),
                     output_span<T>(ops, 2), output_span<T>(ops, 3));
    return std::nullopt;
  });
}

template <class T>
ErrorOr<SweepInputs<T>> sweep_inputs(const FrameOperands& ops) {
  SweepInputs<T> in;
  const std::span<const T> code = input_span<T>(ops, 3);
  // This must come before code[0] is read, since an empty operand has no first element.
  if (code.empty()) return KernelError{"missing code argument"};
  in.positions = input_span<T>(ops, 0);
  in.values = input_span<T>(ops, 1);
  in.params = input_span<T>(ops, 2);
  in.mode = read_whole_code(code[0]);
  // The mode is settled before the dimensions, so a call wrong in both reports the mode. The
  // message gets the raw operand value, not the converted code.
  if (in.mode > 1) return refused_value("sweep", "mode", "0 (added) or 1 (root-sum-square)", code[0]);
  CORVANE_TRY_ASSIGN(dims, sweep_check_dims(length_of(ops.args[0]), length_of(ops.args[1]),
                                            length_of(ops.args[2])));
  in.dims = dims;
  return in;
}

Status sweep_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(in, sweep_inputs<T>(ops));
    if (length_of(ops.rets[0]) != size_product(in.dims.n, in.dims.batch))
      return KernelError{"causal_sweep: output length mismatch"};
    sweep_fwd_rows<T>(in, output_span<T>(ops, 0));
    return std::nullopt;
  });
}

Status sweep_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(in, sweep_inputs<T>(ops));
    // Only operands 0 to 2 have gradients. Operand 3 is the mode code and gets none, which is why
    // the cotangent sits at index 4.
    if (length_of(ops.rets[2]) != length_of(ops.args[2]) || length_of(ops.rets[1]) != length_of(ops.args[1]) ||
        length_of(ops.rets[0]) != length_of(ops.args[0]) ||
        length_of(ops.args[4]) != size_product(in.dims.n, in.dims.batch))
      return KernelError{"causal_sweep: cotangent or gradient length mismatch"};
    // Each record holds 3n + 4 values, so n = 100 keeps 304 per item.
    if (auto e = check_record_area("causal_sweep", in.dims.batch, 3 * in.dims.n + 4)) return e;
    sweep_vjp<T>(in, input_span<T>(ops, 4), output_span<T>(ops, 0), output_span<T>(ops, 1),
                 output_span<T>(ops, 2));
    return std::nullopt;
  });
}

// The family code, m and the operand checks; K + 1 is read by the caller from its own operand.
template <class T>
ErrorOr<CompoundInputs<T>> compound_inputs(const FrameOperands& ops) {
  CompoundInputs<T> in;
  const std::span<const T> code = input_span<T>(ops, 2);
  if (code.empty()) return KernelError{"missing code argument"};
  in.code = read_whole_code(code[0]);
  if (in.code > 2)
    return refused_value("compound", "family", "0 (Poisson), 1 (negative binomial) or 2 (binomial)", code[0]);
  in.params = input_span<T>(ops, 0);
  in.pmf = input_span<T>(ops, 1);
  // m is the last dimension of the pmf operand, or 1 when it has none.
  in.m = dim_from_end(ops.args[1], 1, 1);
  CORVANE_TRY_ASSIGN(dims, compound_check_dims(length_of(ops.args[0]), length_of(ops.args[1]), in.m));
  in.dims = dims;
  return in;
}

Status compound_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(in, compound_inputs<T>(ops));
    const std::uint64_t row = dim_from_end(ops.rets[0], 1, 1);
    // The zero test also protects the row - 1 below, which would wrap to the largest unsigned
    // value. An output of shape [4, 11] passes with batch 4 and gives K = 10.
    if (row == 0 || length_of(ops.rets[0]) != size_product(in.dims.batch, row))
      return KernelError{"compound: output must be [B, K + 1]"};
    compound_fwd_rows<T>(in, row - 1, output_span<T>(ops, 0));
    return std::nullopt;
  });
}

Status compound_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(in, compound_inputs<T>(ops));
    // There is no forward output here to take K + 1 from, so it comes from the cotangent, which
    // has that output's shape.
    const std::uint64_t row = dim_from_end(ops.args[3], 1, 1);
    if (row == 0 || length_of(ops.rets[1]) != length_of(ops.args[1]) ||
        length_of(ops.rets[0]) != length_of(ops.args[0]) ||
        length_of(ops.args[3]) != size_product(in.dims.batch, row))
      return KernelError{"compound: cotangent or gradient length mismatch"};
    if (auto e = check_record_area("compound", in.dims.batch, in.m + 2)) return e;
    compound_vjp<T>(in, input_span<T>(ops, 3), row - 1, output_span<T>(ops, 0), output_span<T>(ops, 1));
    return std::nullopt;
  });
}

template <class T>
ErrorOr<FatigueInputs<T>> fatigue_inputs(const FrameOperands& ops) {
  FatigueInputs<T> in;
  in.series = input_span<T>(ops, 0);
  in.params = input_span<T>(ops, 1);
  // The last dimension of the series is its length n; a series without dimensions counts as one
  // point.
  in.n = dim_from_end(ops.args[0], 1, 1);
  CORVANE_TRY_ASSIGN(dims, fatigue_check_dims(length_of(ops.args[0]), length_of(ops.args[1]), in.n));
  in.dims = dims;
  return in;
}

Status fatigue_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(in, fatigue_inputs<T>(ops));
    if (length_of(ops.rets[0]) != in.dims.batch) return KernelError{"fatigue_damage: output length mismatch"};
    fatigue_fwd_series<T>(in, output_span<T>(ops, 0));
    return std::nullopt;
  });
}

Status fatigue_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(in, fatigue_inputs<T>(ops));
    if (length_of(ops.rets[1]) != length_of(ops.args[1]) || length_of(ops.rets[0]) != length_of(ops.args[0]) ||
        length_of(ops.args[2]) != in.dims.batch)
      return KernelError{"fatigue_damage: cotangent or gradient length mismatch"};
    // Each record holds n + 3 values: 1000 series of 1000 points keep 1,003,000 values in total.
    if (auto e = check_record_area("fatigue_damage", in.dims.batch, in.n + 3)) return e;
    fatigue_vjp<T>(in, input_span<T>(ops, 2), output_span<T>(ops, 0), output_span<T>(ops, 1));
    return std::nullopt;
  });
}

// The handlers have internal linkage, so other code reaches them through the pointers in this
// table. The array size follows from the rows, and a new kernel needs a row here to be found.
constexpr std::array kRows{
    WorkRow{"corvane_kalman_fwd", &kalman_fwd_work},
    WorkRow{"corvane_kalman_vjp", &kalman_vjp_work},
    WorkRow{"corvane_propagate_fwd", &propagate_fwd_work},
    WorkRow{"corvane_propagate_vjp", &propagate_vjp_work},
    WorkRow{"corvane_sweep_fwd", &sweep_fwd_work},
    WorkRow{"corvane_sweep_vjp", &sweep_vjp_work},
    WorkRow{"corvane_compound_fwd", &compound_fwd_work},
    WorkRow{"corvane_compound_vjp", &compound_vjp_work},
    WorkRow{"corvane_fatigue_damage_fwd", &fatigue_fwd_work},
    WorkRow{"corvane_fatigue_damage_vjp", &fatigue_vjp_work},
};

}  // namespace
}  // namespace corvane::dynamics

namespace corvane {

// The span points into a constant with static storage, so it stays valid for the whole run and the
// caller owns nothing.
std::span<const WorkRow> dynamics_work() { return dynamics::kRows; }

}  // namespace corvane
