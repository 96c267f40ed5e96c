/*
 * Turns a network program and its operand lengths into a checked call, and sizes the work that
 * call needs. Preparation widens the program to f64, plans it, derives the sample, parameter-set
 * and context batch counts from the buffer lengths, and stores the attention cost of one
 * evaluation. The budget check later multiplies that stored cost by the number of evaluations, so
 * it needs a prepared call. Failures come back as kernel errors.
 */
#include "kernels/nn/call.hpp"

#include "base/checked.hpp"

namespace corvane::nn {
namespace {

KernelError program_error(const ProgramError& e) {
  return kernel_error("nn program operation {}: {}", e.record, e.message);
}

// Query rows x key rows x width of every attention record of a planned program, for one evaluation.
u64 attention_products(std::span<const double> program, const IndexTable& table, const ProgramPlan& plan) {
  // Self-attention over 10 rows of width 8 adds 10 * 10 * 8 = 800; pooling the same rows has one
  // query and adds 80.
  u64 total = 0;
  for (u64 i = 0; i < plan.records; ++i) {
    const u64 s = table.record_start(i);
    const u64 code = saturating_uint64(program[s]);  // the planner has checked it is a known code
    if (code != op_self_attention && code != op_cross_attention && code != op_attention_pool &&
        code != op_prefix_attention)
      continue;
    const u64 rows = table.stage_rows(i), width = saturating_uint64(program[s + 2]);
    u64 queries = rows, keys = rows;
    if (code == op_cross_attention) keys = plan.context_rows;
    if (code == op_attention_pool) queries = 1;
    if (code == op_prefix_attention) keys = saturating_uint64(program[s + 4]);
    total = size_sum(total, size_product(queries, keys, width));
  }
  return total;
}

}  // namespace

Status check_attention_budget(const NetworkCall& call, u64 evaluations, u64 budget) {
  // A total equal to the budget still passes.
  if (size_product(call.attention, evaluations) > budget)
    return kernel_error("nn: attention of {} products for each of {} evaluations exceeds the budget of {} products",
                        call.attention, evaluations, budget);
  return std::nullopt;
}

u64 arena_elements(const ProgramPlan& plan, bool vjp) {
  // The planner has checked Rc Wc; A and S are its own sums.
  const u64 per_copy = size_sum(plan.context_rows * plan.context_width, plan.activation);
  // With A = 100, Rc Wc = 20 and S = 30 this is 150 forward and 270 for the VJP, as the scratch is
  // not doubled.
  return size_sum(vjp ? size_product(per_copy, 2) : per_copy, plan.scratch);
}

template <class T>
ErrorOr<NetworkCall> prepare_nn_call(const OperandCounts& counts, std::span<const T> program) {
  NetworkCall call;
  if constexpr (std::is_same_v<T, double>) {
    call.program = program;
  } else {
    call.widened.assign(program.begin(), program.end());
    call.program = call.widened;
  }
  auto planned = plan_with_table(call.program, call.table);
  if (!planned) return program_error(planned.error);
  call.plan = *planned.plan;
  // Measured on the VJP arena whichever direction will run, so the flag depends on the program
  // alone.
  call.narrow_lanes = arena_elements(call.plan, true) >= 65536;
  call.attention = attention_products(call.program, call.index(), call.plan);

  // R0 W0 and Rc Wc fit: the planner refuses programs whose products do not.
  const u64 r = call.input_size();
  // The zero test must come first, since a remainder by 0 is undefined. Empty input passes with 0
  // samples.
  if (r == 0 || counts.inputs % r != 0)
    return kernel_error("nn: input length {} is not a multiple of {}", counts.inputs, r);
  call.samples = counts.inputs / r;
  const u64 stride = call.param_stride();
  // Unlike the input, an empty parameter buffer is refused, so there is at least one set.
  if (counts.params == 0 || counts.params % stride != 0)
    return kernel_error("nn: parameter length {} is not a multiple of {}", counts.params, stride);
  call.sets = counts.params / stride;
  const u64 c = call.context_size();
  call.context_batch = 1;
  // A program without context keeps a batch of 1 and skips the division by c.
  if (c > 0) {
    if (counts.context % c != 0)
      return kernel_error("nn: context length {} is not a multiple of {}", counts.context, c);
    const u64 k = counts.context / c;
    if (k != 1 && k != call.samples)
      return kernel_error("nn: context batch {} must be one or {}", k, call.samples);
    call.context_batch = k;
  }
  return call;
}

template ErrorOr<NetworkCall> prepare_nn_call<float>(const OperandCounts&, std::span<const float>);
template ErrorOr<NetworkCall> prepare_nn_call<double>(const OperandCounts&, std::span<const double>);

}  // namespace corvane::nn
