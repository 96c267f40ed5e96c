// The four network-program targets. Each prepares the call (program planned and indexed, operand
// counts checked), checks its own result counts, refuses a work buffer above the per-task limit, and
// runs the drivers of its lane kind: 4 or wide lanes for the forward and VJP targets, jets for the
// jet targets.

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/blocks.hpp"
#include "base/checked.hpp"
#include "ffi/families.hpp"
#include "kernels/nn/call.hpp"
#include "kernels/nn/exec/exec.hpp"
#include "kernels/nn/forward.hpp"
#include "kernels/nn/jet.hpp"
#include "kernels/nn/merge.hpp"
#include "kernels/nn/vjp.hpp"

namespace corvane {
namespace {

using nn::NetworkCall;
using nn::u64;

u64 count(const BufferView& v) { return static_cast<u64>(element_count(v)); }

template <class T>
std::span<const T> operand(const BufferView& v) {
  return {static_cast<const T*>(v.data), static_cast<std::size_t>(count(v))};
}

template <class T>
std::span<T> result(const BufferView& v) {
  return {static_cast<T*>(v.data), static_cast<std::size_t>(count(v))};
}

template <class T>
std::vector<double> widened(const BufferView& v) {
  auto s = operand<T>(v);
  return std::vector<double>(s.begin(), s.end());
}

// a * b * ..., or nullopt when the product leaves 64 bits (no buffer can have that many entries).
std::optional<u64> product(std::initializer_list<u64> factors) {
  u64 r = 1;
  for (u64 f : factors) {
    auto next = checked_mul(r, f);
    if (!next) return std::nullopt;
    r = *next;
  }
  return r;
}

bool count_is(u64 have, std::initializer_list<u64> factors) {
  auto want = product(factors);
  return want && *want == have;
}

// The preparation shared by all four targets; `narrow` is asked only by the lane-kind targets.
template <class T>
std::variant<NetworkCall, KernelError> prepare(const FrameOperands& ops) {
  const nn::OperandCounts counts{count(ops.args[0]), count(ops.args[1]), count(ops.args[2])};
  return nn::prepare_nn_call<T>(counts, operand<T>(ops.args[3]));
}

// Refuses a per-task work buffer above the limit (and one whose size does not fit in 64 bits).
Status check_work_buffer(u64 elements, u64 element_bytes) {
  auto bytes = checked_mul(elements, element_bytes);
  if (!bytes || *bytes > nn::kWorkBufferLimitBytes)
    return kernel_error("nn: work buffer of {} elements of {} bytes exceeds the limit of {} bytes",
                        elements, element_bytes, nn::kWorkBufferLimitBytes);
  return std::nullopt;
}

// Until the executors of an operation are built, a program that uses it is refused by name.
Status check_runnable(const NetworkCall& call, bool forward_only = false) {
  if (auto i = nn::first_unrunnable_record(call.program, call.index(), forward_only)) {
    const double code = call.program[call.index().record_start(*i)];
    return kernel_error("nn program operation {}: {} cannot run in this build yet", *i,
                        nn::operation_name(static_cast<u64>(code)));
  }
  return std::nullopt;
}

// ---- corvane_nn_fwd ------------------------------------------------------------------------------

template <class S, std::size_t L>
Status run_forward(const NetworkCall& call, const FrameOperands& ops, std::span<S> out) {
  if (auto e = check_work_buffer(nn::arena_elements(call.plan, false), sizeof(nn::Lanes<S, L>)))
    return e;
  if (auto e = check_runnable(call, true)) return e;
  const std::vector<double> inputs = widened<S>(ops.args[0]);
  const std::vector<double> params = widened<S>(ops.args[1]);
  const std::vector<double> context = widened<S>(ops.args[2]);
  const u64 stride = call.param_stride(), window = call.samples * call.output_size();
  for (u64 s = 0; s < call.sets; ++s) {
    const nn::ForwardJob job{&call, std::span<const double>(params).subspan(s * stride, stride),
                             inputs, context};
    nn::nn_fwd_parallel<S, L>(job, out.subspan(s * window, window));
  }
  return std::nullopt;
}

template <class T>
Status forward(const FrameOperands& ops) {
  auto narrow = nn::wants_narrow_lanes<T>(operand<T>(ops.args[3]));
  if (auto* e = std::get_if<KernelError>(&narrow)) return *e;
  auto prepared = prepare<T>(ops);
  if (auto* e = std::get_if<KernelError>(&prepared)) return *e;
  const NetworkCall& call = std::get<NetworkCall>(prepared);
  if (!count_is(count(ops.rets[0]), {call.sets, call.samples, call.output_size()}))
    return KernelError{"nn: output length mismatch"};
  auto out = result<T>(ops.rets[0]);
  if constexpr (std::is_same_v<T, double>)
    return std::get<bool>(narrow) ? run_forward<double, 4>(call, ops, out)
                                  : run_forward<double, 8>(call, ops, out);
  else
    return std::get<bool>(narrow) ? run_forward<float, 4>(call, ops, out)
                                  : run_forward<float, 16>(call, ops, out);
}

Status nn_fwd_work(FrameOperands& ops, ElementType type) {
  return type == ElementType::F64 ? forward<double>(ops) : forward<float>(ops);
}

// ---- corvane_nn_vjp ------------------------------------------------------------------------------

bool gradient_counts_match(const FrameOperands& ops) {
  for (std::size_t k = 0; k < 3; ++k)
    if (count(ops.rets[k]) != count(ops.args[k])) return false;
  return true;
}

template <class S, std::size_t L>
Status run_vjp(const NetworkCall& call, const FrameOperands& ops) {
  using E = nn::Lanes<S, L>;
  const u64 arena = nn::arena_elements(call.plan, true);
  if (auto e = check_work_buffer(arena, sizeof(E))) return e;
  if (auto e = check_work_buffer(call.sets * call.param_stride(), sizeof(E))) return e;
  if (auto e = check_runnable(call)) return e;
  const std::vector<double> inputs = widened<S>(ops.args[0]);
  const std::vector<double> params = widened<S>(ops.args[1]);
  const std::vector<double> context = widened<S>(ops.args[2]);
  const std::vector<double> cotangent = widened<S>(ops.args[4]);
  nn::VjpJob job{&call, 1, params, inputs, context, cotangent};
  job.blocks = parallel_block_count(call.samples, call.sets, job.record_width(), L, arena);
  const auto blocks = nn::nn_vjp_parallel<S, L>(job, arena);
  if (blocks.size() != job.blocks) fault("block results do not match the block count");
  nn::merge_nn_vjp_blocks<S>(call, blocks, result<S>(ops.rets[0]), result<S>(ops.rets[1]),
                             result<S>(ops.rets[2]));
  return std::nullopt;
}

template <class T>
Status vjp(const FrameOperands& ops) {
  auto narrow = nn::wants_narrow_lanes<T>(operand<T>(ops.args[3]));
  if (auto* e = std::get_if<KernelError>(&narrow)) return *e;
  auto prepared = prepare<T>(ops);
  if (auto* e = std::get_if<KernelError>(&prepared)) return *e;
  const NetworkCall& call = std::get<NetworkCall>(prepared);
  if (!gradient_counts_match(ops)) return KernelError{"nn: gradient length mismatch"};
  if (!count_is(count(ops.args[4]), {call.sets, call.samples, call.output_size()}))
    return KernelError{"nn: cotangent length mismatch"};
  if constexpr (std::is_same_v<T, double>)
    return std::get<bool>(narrow) ? run_vjp<double, 4>(call, ops) : run_vjp<double, 8>(call, ops);
  else
    return std::get<bool>(narrow) ? run_vjp<float, 4>(call, ops) : run_vjp<float, 16>(call, ops);
}

Status nn_vjp_work(FrameOperands& ops, ElementType type) {
  return type == ElementType::F64 ? vjp<double>(ops) : vjp<float>(ops);
}

// ---- corvane_nn_jet_fwd and corvane_nn_jet_vjp ---------------------------------------------------

// K, or the directions message: the count must be a positive multiple of R0 W0.
std::variant<u64, KernelError> direction_count(const NetworkCall& call, const BufferView& dirs) {
  const u64 r = call.input_size(), have = count(dirs);
  if (have == 0 || r == 0 || have % r != 0)
    return kernel_error("nn jet: directions must be [K, {}]", r);
  return have / r;
}

template <class T>
Status jet_forward(const FrameOperands& ops) {
  auto prepared = prepare<T>(ops);
  if (auto* e = std::get_if<KernelError>(&prepared)) return *e;
  const NetworkCall& call = std::get<NetworkCall>(prepared);
  auto k = direction_count(call, ops.args[4]);
  if (auto* e = std::get_if<KernelError>(&k)) return *e;
  const u64 directions = std::get<u64>(k);
  if (!count_is(count(ops.rets[0]), {2, directions, call.output_size(), call.sets, call.samples}))
    return KernelError{"nn jet: output length mismatch"};
  if (auto e = check_work_buffer(nn::arena_elements(call.plan, false), sizeof(nn::Jet2))) return e;
  if (auto e = check_runnable(call)) return e;
  nn::JetJob<T> job{&call,
                    directions,
                    1,
                    operand<T>(ops.args[1]),
                    operand<T>(ops.args[0]),
                    operand<T>(ops.args[4]),
                    operand<T>(ops.args[2]),
                    {}};
  nn::nn_jet_fwd_parallel<T>(job, result<T>(ops.rets[0]));
  return std::nullopt;
}

template <class T>
Status jet_vjp(const FrameOperands& ops) {
  auto prepared = prepare<T>(ops);
  if (auto* e = std::get_if<KernelError>(&prepared)) return *e;
  const NetworkCall& call = std::get<NetworkCall>(prepared);
  if (!gradient_counts_match(ops)) return KernelError{"nn: gradient length mismatch"};
  auto k = direction_count(call, ops.args[4]);
  if (auto* e = std::get_if<KernelError>(&k)) return *e;
  const u64 directions = std::get<u64>(k);
  if (!count_is(count(ops.args[5]), {2, directions, call.output_size(), call.sets, call.samples}))
    return KernelError{"nn jet: cotangent length mismatch"};
  const u64 arena = nn::arena_elements(call.plan, true);
  if (auto e = check_work_buffer(arena, sizeof(nn::Jet2))) return e;
  if (auto e = check_runnable(call)) return e;
  nn::JetJob<T> job{&call,
                    directions,
                    1,
                    operand<T>(ops.args[1]),
                    operand<T>(ops.args[0]),
                    operand<T>(ops.args[4]),
                    operand<T>(ops.args[2]),
                    operand<T>(ops.args[5])};
  const u64 working_set = checked_mul(arena, 3).value_or(~u64{0});
  job.blocks = parallel_block_count(call.samples, call.sets, job.record_width(), 1, working_set);
  const auto blocks = nn::nn_jet_vjp_parallel<T>(job, arena);
  if (blocks.size() != job.blocks) fault("block results do not match the block count");
  nn::merge_nn_vjp_blocks<T>(call, blocks, result<T>(ops.rets[0]), result<T>(ops.rets[1]),
                             result<T>(ops.rets[2]));
  return std::nullopt;
}

Status nn_jet_fwd_work(FrameOperands& ops, ElementType type) {
  return type == ElementType::F64 ? jet_forward<double>(ops) : jet_forward<float>(ops);
}

Status nn_jet_vjp_work(FrameOperands& ops, ElementType type) {
  return type == ElementType::F64 ? jet_vjp<double>(ops) : jet_vjp<float>(ops);
}

constexpr std::array kRows{
    handler_row<target_row("corvane_nn_fwd"), &nn_fwd_work>(),
    handler_row<target_row("corvane_nn_vjp"), &nn_vjp_work>(),
    handler_row<target_row("corvane_nn_jet_fwd"), &nn_jet_fwd_work>(),
    handler_row<target_row("corvane_nn_jet_vjp"), &nn_jet_vjp_work>(),
};

}  // namespace

std::span<const HandlerRow> nn_handlers() { return kRows; }

}  // namespace corvane
