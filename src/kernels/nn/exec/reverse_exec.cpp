// The reverse interpreter of network programs over one group of lanes: records N-1 down to 0, each
// adding its output stage's cotangent into the cotangents of what it read (its input stage, a slot's
// stage, the program input, the context and the parameters). Only the stages cross from the taped
// pass; every other intermediate is recomputed by the rule with the forward's own kernels.

#include <cstdint>
#include <span>

#include "kernels/nn/exec/exec.hpp"
#include "kernels/nn/exec/record_loop.hpp"
#include "kernels/nn/exec/reverse_dense.hpp"
#include "kernels/nn/exec/reverse_frame.hpp"
#include "kernels/nn/exec/reverse_norm.hpp"
#include "kernels/nn/exec/reverse_rules.hpp"
#include "kernels/nn/exec/reverse_stage.hpp"

namespace corvane::nn {

namespace {

template <class S, std::size_t L>
void reverse_case(const ReverseFrame<Lanes<S, L>>& f, std::uint32_t code) {
  if (reverse_shared_rule(f, code)) return;
  switch (code) {
    case op_dense:
      return reverse_dense<S, L>(f);
    case op_dense_lowrank:
    case op_dense_monotone:
    case op_dense_lipschitz:
      return reverse_dense_variant<S, L>(f, code);
    case op_rff:
      return reverse_rff<S, L>(f);
    case op_channel_stats:
      return reverse_channel_stats<S, L>(f);
    default:
      break;
  }
  // The validator admits only known codes: another one can only come from a broken table.
  fault(format_message("unknown operation code {}", code));
}

}  // namespace

template <class S, std::size_t L>
void run_reverse_lanes(std::span<const double> program, const ProgramPlan& plan, const IndexTable& table,
                       const ExecInputs<Lanes<S, L>, double>& inputs, std::span<const Lanes<S, L>> stages,
                       std::span<Lanes<S, L>> stage_cotangents, std::span<Lanes<S, L>> context_cotangents,
                       std::span<Lanes<S, L>> scratch, std::span<Lanes<S, L>> param_cotangents) {
  using E = Lanes<S, L>;
  if (mul_or_fault(plan.input_rows, plan.input_width) > stages.size())
    fault("program input beyond the stage region");
  if (stage_cotangents.size() != stages.size()) fault("stage cotangents do not match the stages");
  const u64 n = plan.records;
  if (n == 0) return;
  ReverseFrame<E> f;
  static_cast<RecordFrame<E>&>(f) =
      make_record_frame<E>(program, plan, table, inputs.params, inputs.context, scratch);
  f.dctx = context_cotangents;
  f.grad = param_cotangents;
  walk_records_reverse(f, n, stages, stage_cotangents, [&](std::uint32_t code) { reverse_case<S, L>(f, code); });
}

#define CORVANE_REVERSE_INSTANCE(S, L)                                                                \
  template void run_reverse_lanes<S, L>(std::span<const double>, const ProgramPlan&, const IndexTable&, \
                                        const ExecInputs<Lanes<S, L>, double>&,                       \
                                        std::span<const Lanes<S, L>>, std::span<Lanes<S, L>>,         \
                                        std::span<Lanes<S, L>>, std::span<Lanes<S, L>>,               \
                                        std::span<Lanes<S, L>>);
CORVANE_REVERSE_INSTANCE(double, 4)
CORVANE_REVERSE_INSTANCE(double, 8)
CORVANE_REVERSE_INSTANCE(float, 16)
CORVANE_REVERSE_INSTANCE(float, 4)
#undef CORVANE_REVERSE_INSTANCE

}  // namespace corvane::nn
