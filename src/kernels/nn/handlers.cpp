// The four network-program targets. Each prepares the call once (program planned and indexed, operand
// counts checked, lane kind chosen), checks its own result counts, refuses a work buffer above the
// per-task limit, and runs the drivers: the lane kinds for the
// forward and VJP targets, jets for the jet targets.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "base/blocks.hpp"
#include "base/checked.hpp"
#include "kernels/families.hpp"
#include "kernels/nn/call.hpp"
#include "kernels/nn/exec/exec.hpp"
#include "kernels/nn/forward.hpp"
#include "kernels/nn/jet.hpp"
#include "kernels/nn/merge.hpp"
#include "kernels/nn/vjp.hpp"
#include "kernels/operands.hpp"

namespace corvane::nn {
namespace {

// The operand in f64: an f64 buffer where it lies, an f32 one widened into `storage`.
template <class S>
std::span<const double> f64_operand(const BufferView& v, std::vector<double>& storage) {
  if constexpr (std::is_same_v<S, double>) {
    return input_span<double>(v);
  } else {
    const auto s = input_span<float>(v);
    storage.assign(s.begin(), s.end());
    return storage;
  }
}

// The preparation shared by all four targets: inputs, parameters and context are operands 0..2, the
// program operand 3.
template <class T>
ErrorOr<NetworkCall> prepare(const FrameOperands& ops) {
  const OperandCounts counts{length_of(ops.args[0]), length_of(ops.args[1]), length_of(ops.args[2])};
  return prepare_nn_call<T>(counts, input_span<T>(ops.args[3]));
}

// Refuses a per-task work buffer above the limit (and one whose size does not fit in 64 bits).
Status check_work_buffer(u64 elements, u64 element_bytes) {
  auto bytes = checked_mul(elements, element_bytes);
  if (!bytes || *bytes > kWorkBufferLimitBytes)
    return kernel_error("nn: work buffer of {} elements of {} bytes exceeds the limit of {} bytes",
                        elements, element_bytes, kWorkBufferLimitBytes);
  return std::nullopt;
}

// Samples x parameter sets x directions (1 outside the jet targets): the evaluations the attention
// budget counts. A product beyond 64 bits is over every budget.
u64 evaluations(const NetworkCall& call, u64 directions) {
  return size_product(call.samples, call.sets, directions);
}

// ---- corvane_nn_fwd ------------------------------------------------------------------------------

template <class S, std::size_t L>
Status run_forward(const NetworkCall& call, const FrameOperands& ops, std::span<S> out) {
  if (auto e = check_work_buffer(arena_elements(call.plan, false), sizeof(Lanes<S, L>)))
    return e;
  std::vector<double> input_storage, param_storage, context_storage;
  const auto inputs = f64_operand<S>(ops.args[0], input_storage);
  const auto params = f64_operand<S>(ops.args[1], param_storage);
  const auto context = f64_operand<S>(ops.args[2], context_storage);
  const u64 stride = call.param_stride(), window = call.samples * call.output_size();
  for (u64 s = 0; s < call.sets; ++s) {
    const ForwardJob job{&call, params.subspan(s * stride, stride), inputs, context};
    nn_fwd_parallel<S, L>(job, out.subspan(s * window, window));
  }
  return std::nullopt;
}

Status nn_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(call, prepare<T>(ops));
    if (length_of(ops.rets[0]) != checked_mul(call.sets, call.samples, call.output_size()))
      return KernelError{"nn: output length mismatch"};
    if (auto e = check_attention_budget(call, evaluations(call, 1), kAttentionBudgetForward)) return e;
    const auto out = output_span<T>(ops.rets[0]);
    return with_forward_lane_kind<T>(call, forward_lanes_pay<T>(call), [&]<std::size_t L>() {
      return run_forward<T, L>(call, ops, out);
    });
  });
}

// ---- corvane_nn_vjp ------------------------------------------------------------------------------

bool gradient_counts_match(const FrameOperands& ops) {
  for (std::size_t k = 0; k < 3; ++k)
    if (length_of(ops.rets[k]) != length_of(ops.args[k])) return false;
  return true;
}

template <class S, std::size_t L>
Status run_vjp(const NetworkCall& call, const FrameOperands& ops) {
  using E = Lanes<S, L>;
  const u64 arena = arena_elements(call.plan, true);
  if (auto e = check_work_buffer(arena, sizeof(E))) return e;
  if (auto e = check_work_buffer(call.sets * call.param_stride(), sizeof(E))) return e;
  std::vector<double> input_storage, param_storage, context_storage, cotangent_storage;
  const auto inputs = f64_operand<S>(ops.args[0], input_storage);
  const auto params = f64_operand<S>(ops.args[1], param_storage);
  const auto context = f64_operand<S>(ops.args[2], context_storage);
  const auto cotangent = f64_operand<S>(ops.args[4], cotangent_storage);
  VjpJob job{&call, 1, params, inputs, context, cotangent};
  // f32 lanes: every weight rounded to the lane scalar once for the call, not at every use.
  std::vector<float> narrowed;
  if constexpr (std::is_same_v<S, float>) {
    narrowed.assign(params.begin(), params.end());
    job.narrowed = narrowed;
  }
  job.blocks = parallel_block_count(call.samples, call.sets, job.record_width(), L, arena);
  // Dense stacks reverse a run of groups record by record, so each weight cotangent is swept once
  // per run rather than once per group: as many groups as a block holds, within 64 and 4 MiB of
  // work buffers (each run reads and writes the lane-wide weight cotangents once).
  std::vector<std::pair<u64, u64>> run_blocks;
  job.run_work = reverse_run_work(call.program, call.plan, call.index(), &run_blocks);
  job.run_blocks = run_blocks;
  if (job.run_work > 0) {
    const u64 block_groups = (block_range(call.samples, job.blocks, 0).end + L - 1) / L;
    const u64 fit = (u64{4} << 20) / std::max<u64>(size_sum(arena, job.run_work) * sizeof(E), 1);
    job.run_groups = std::clamp<u64>(std::min<u64>(block_groups, fit), 1, 64);
  }
  // Every block's records in one buffer of this thread's pool: a fresh zeroed allocation per block
  // (of every parameter's cotangent) cost page faults at each call.
  PooledBuffer<double> block_params(mul_or_fault(job.blocks, mul_or_fault(call.sets, job.record_width())), 0.0);
  job.block_params = block_params.get();
  const auto blocks = nn_vjp_parallel<S, L>(job, arena);
  if (blocks.size() != job.blocks) fault("block results do not match the block count");
  merge_nn_vjp_blocks<S>(call, blocks, output_span<S>(ops.rets[0]), output_span<S>(ops.rets[1]),
                         output_span<S>(ops.rets[2]));
  return std::nullopt;
}

Status nn_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(call, prepare<T>(ops));
    if (!gradient_counts_match(ops)) return KernelError{"nn: gradient length mismatch"};
    if (length_of(ops.args[4]) != checked_mul(call.sets, call.samples, call.output_size()))
      return KernelError{"nn: cotangent length mismatch"};
    if (auto e = check_attention_budget(call, evaluations(call, 1), kAttentionBudgetVjp)) return e;
    return with_lane_kind<T>(call, [&]<std::size_t L>() { return run_vjp<T, L>(call, ops); });
  });
}

// ---- corvane_nn_jet_fwd and corvane_nn_jet_vjp ---------------------------------------------------

// K, or the directions message: the count must be a multiple of R0 W0 (K = 0 is no direction: an
// empty jet, whose gradients are zeros).
ErrorOr<u64> direction_count(const NetworkCall& call, const BufferView& dirs) {
  const u64 r = call.input_size(), have = length_of(dirs);
  if (r == 0 || have % r != 0)
    return kernel_error("nn jet: directions must be [K, {}]", r);
  return have / r;
}

// The parameters come in f64 (an f32 buffer widened into `params`, which must outlive the job).
template <class T>
JetJob<T> jet_job(const NetworkCall& call, u64 directions, const FrameOperands& ops,
                  std::span<const T> cotangent, std::vector<double>& params) {
  return JetJob<T>{&call,
                   directions,
                   1,
                   f64_operand<T>(ops.args[1], params),
                   input_span<T>(ops.args[0]),
                   input_span<T>(ops.args[4]),
                   input_span<T>(ops.args[2]),
                   cotangent};
}

template <class T>
Status jet_forward(const FrameOperands& ops) {
  CORVANE_TRY_ASSIGN(call, prepare<T>(ops));
  CORVANE_TRY_ASSIGN(directions, direction_count(call, ops.args[4]));
  if (length_of(ops.rets[0]) != checked_mul(2, directions, call.output_size(), call.sets, call.samples))
    return KernelError{"nn jet: output length mismatch"};
  if (directions == 0) return std::nullopt;
  if (auto e = check_attention_budget(call, evaluations(call, directions), kAttentionBudgetJetForward))
    return e;
  if (auto e = check_work_buffer(arena_elements(call.plan, false), jet_forward_element_bytes(directions)))
    return e;
  std::vector<double> params;
  const JetJob<T> job = jet_job<T>(call, directions, ops, {}, params);
  nn_jet_fwd_parallel<T>(job, output_span<T>(ops.rets[0]));
  return std::nullopt;
}

template <class T>
Status jet_vjp(const FrameOperands& ops) {
  CORVANE_TRY_ASSIGN(call, prepare<T>(ops));
  if (!gradient_counts_match(ops)) return KernelError{"nn: gradient length mismatch"};
  CORVANE_TRY_ASSIGN(directions, direction_count(call, ops.args[4]));
  if (length_of(ops.args[5]) != checked_mul(2, directions, call.output_size(), call.sets, call.samples))
    return KernelError{"nn jet: cotangent length mismatch"};
  if (directions == 0) {
    for (std::size_t k = 0; k < 3; ++k)
      for (T& g : output_span<T>(ops.rets[k])) g = T(0);
    return std::nullopt;
  }
  if (auto e = check_attention_budget(call, evaluations(call, directions), kAttentionBudgetJetVjp))
    return e;
  const u64 arena = arena_elements(call.plan, true);
  if (auto e = check_work_buffer(arena, sizeof(Jet2))) return e;
  if (auto e = check_work_buffer(arena_elements(call.plan, false), jet_forward_element_bytes(directions)))
    return e;
  std::vector<double> params;
  JetJob<T> job = jet_job<T>(call, directions, ops, input_span<T>(ops.args[5]), params);
  const u64 working_set = size_product(arena, 3);
  job.blocks = parallel_block_count(call.samples, call.sets, job.record_width(), 1, working_set);
  const auto blocks = nn_jet_vjp_parallel<T>(job, arena);
  if (blocks.size() != job.blocks) fault("block results do not match the block count");
  merge_nn_vjp_blocks<T>(call, blocks, output_span<T>(ops.rets[0]), output_span<T>(ops.rets[1]),
                         output_span<T>(ops.rets[2]));
  return std::nullopt;
}

Status nn_jet_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) { return jet_forward<T>(ops); });
}

Status nn_jet_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) { return jet_vjp<T>(ops); });
}

constexpr std::array kRows{
    WorkRow{"corvane_nn_fwd", &nn_fwd_work},
    WorkRow{"corvane_nn_vjp", &nn_vjp_work},
    WorkRow{"corvane_nn_jet_fwd", &nn_jet_fwd_work},
    WorkRow{"corvane_nn_jet_vjp", &nn_jet_vjp_work},
};

}  // namespace
}  // namespace corvane::nn

namespace corvane {

std::span<const WorkRow> nn_work() { return nn::kRows; }

}  // namespace corvane
