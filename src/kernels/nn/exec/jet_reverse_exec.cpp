// The jet reverse interpreter of network programs: the vector-Jacobian product of the jet forward
// for one (sample, direction) item, records N-1 down to 0. Cotangent jets store the cotangents of
// (x2, x1, x0); each rule is the plain reverse rule evaluated in jet arithmetic, recomputing the
// forward intermediates it needs from the stages with the jet forward's own kernels.

#include <cstdint>
#include <span>

#include "base/checked.hpp"
#include "kernels/nn/exec/exec.hpp"
#include "kernels/nn/exec/jet_reverse.hpp"
#include "kernels/nn/exec/jet_reverse_lanes.hpp"
#include "kernels/nn/exec/record_loop.hpp"
#include "kernels/nn/exec/reverse_frame.hpp"
#include "kernels/nn/exec/reverse_rules.hpp"
#include "kernels/nn/exec/reverse_stage.hpp"

namespace corvane::nn {

namespace {

// Dispatches the one-direction rule for the record that f currently describes. Each case returns
// straight out, so reaching the end of the switch means that no rule took the code.
template <class P>
void jet_reverse_case(const JetReverseFrame<P>& f, std::uint32_t code) {
  // Must run first: a code that the shared rules handle has no case below and would end in the
  // fault.
  if (reverse_shared_rule(f, code)) return;
  switch (code) {
    case op_dense: return jet_reverse_dense(f);
    // The three variants share one rule, which is handed the code to tell them apart.
    case op_dense_lowrank:
    case op_dense_monotone:
    case op_dense_lipschitz: return jet_reverse_dense_variant(f, code);
    case op_rff: return jet_reverse_rff(f);
    case op_channel_stats: return jet_reverse_channel_stats(f);
    default: break;
  }
  // The validator admits only known codes: another one can only come from a broken table.
  fault(format_message("unknown operation code {}", code));
}

template <class P>
void jet_lane_reverse_case(const JetLaneReverseFrame<P>& f, std::uint32_t code) {
  // Takes the codes that jet_reverse_on_lanes admits beyond dense and activation, such as
  // op_slot_add or op_patchify; one refused here would fall through to the fault.
  if (reverse_stage_move(f, code)) return;
  switch (code) {
    case op_dense: return lane_reverse_dense(f);
    case op_activation: return lane_reverse_activation(f);
    default: break;
  }
  // The driver checks every record's code first.
  fault(format_message("operation code {} has no reverse rule over direction lanes", code));
}

}  // namespace

// Decides for the program as a whole, by walking the record table in forward order. A plan without
// records gives true, and run_reverse_jet_lanes then returns early.
bool jet_reverse_runs_on_lanes(std::span<const double> program, const ProgramPlan& plan,
                               const IndexTable& table) {
  for (u64 i = 0; i < plan.records; ++i) {
    const u64 s = table.record_start(i);
    // A start at or past the end answers false here, before program[s] could be read out of range.
    if (s >= program.size()) return false;
    // A single op_rff among dense records is enough to turn the whole program down.
    if (!jet_reverse_on_lanes(read_code(program[s]))) return false;
  }
  return true;
}

template <class P>
void run_reverse_jet_lanes(std::span<const double> program, const ProgramPlan& plan, const IndexTable& table,
                           const ExecInputs<JetTape, P>& inputs, std::span<const JetTape> stages,
                           std::span<JetCotangents> stage_cotangents, std::span<JetCotangents> context_cotangents,
                           std::span<JetTape> scratch, std::span<JetCotangents> cot_scratch, u64 active,
                           std::vector<double>& rows, std::span<double> param_cotangents) {
  // A 4 x 3 input needs at least 12 stages. This is tested ahead of the empty-program return, so a
  // plan without records must satisfy it too.
  if (mul_or_fault(plan.input_rows, plan.input_width) > stages.size())
    fault("program input beyond the stage region");
  if (stage_cotangents.size() != stages.size()) fault("stage cotangents do not match the stages");
  // The rules loop over lanes 0 to active - 1 of arrays holding kJetDirections lanes, so a larger
  // count would index past them.
  if (active == 0 || active > kJetDirections) fault("direction lanes out of range");
  const u64 n = plan.records;
  if (n == 0) return;
  JetLaneReverseFrame<P> f;
  // Assigning through the base reference fills only the RecordFrame part; the reverse members keep
  // their defaults until they are set below.
  static_cast<RecordFrame<JetTape, P>&>(f) =
      make_record_frame<JetTape, P>(program, plan, table, inputs.params, inputs.context, scratch);
  f.dctx = context_cotangents;
  // The dense rule adds to the values already here, so whatever the caller leaves in the buffer
  // carries into the result.
  f.grad = param_cotangents;
  f.cot_scratch = cot_scratch;
  f.active = active;
  // The dense rule resizes this once a record has eight or more inputs: 19 inputs put 16 in the
  // vector path, taking 16 * (1 + 2 * kJetDirections) doubles.
  f.rows = &rows;
  // The lambda holds f by reference so that each rule sees the frame as the walk has set it for
  // the current record.
  walk_records_reverse(f, n, stages, stage_cotangents, [&](std::uint32_t code) { jet_lane_reverse_case<P>(f, code); });
}

// The template body lives in this source file, so other translation units can link only against
// the parameter types instantiated here.
template void run_reverse_jet_lanes<double>(std::span<const double>, const ProgramPlan&, const IndexTable&,
                                            const ExecInputs<JetTape, double>&, std::span<const JetTape>,
                                            std::span<JetCotangents>, std::span<JetCotangents>,
                                            std::span<JetTape>, std::span<JetCotangents>, u64,
                                            std::vector<double>&, std::span<double>);

template <class P>
void run_reverse_jet(std::span<const double> program, const ProgramPlan& plan, const IndexTable& table,
                     const ExecInputs<Jet2, P>& inputs, std::span<const Jet2> stages,
                     std::span<Jet2> stage_cotangents, std::span<Jet2> context_cotangents,
                     std::span<Jet2> scratch, std::span<double> param_cotangents) {
  if (mul_or_fault(plan.input_rows, plan.input_width) > stages.size())
    fault("program input beyond the stage region");
  // Equal lengths let one offset address a stage and its cotangent.
  if (stage_cotangents.size() != stages.size()) fault("stage cotangents do not match the stages");
  const u64 n = plan.records;
  if (n == 0) return;
  JetReverseFrame<P> f;
  static_cast<JetFrame<P>&>(f) =
      make_record_frame<Jet2, P>(program, plan, table, inputs.params, inputs.context, scratch);
  f.dctx = context_cotangents;
  f.grad = param_cotangents;
  // Values and cotangents are both Jet2 here, so this path needs no separate cotangent scratch,
  // lane count or work rows.
  walk_records_reverse(f, n, stages, stage_cotangents, [&](std::uint32_t code) { jet_reverse_case<P>(f, code); });
}

template void run_reverse_jet<double>(std::span<const double>, const ProgramPlan&, const IndexTable&,
                                      const ExecInputs<Jet2, double>&, std::span<const Jet2>, std::span<Jet2>,
                                      std::span<Jet2>, std::span<Jet2>, std::span<double>);

}  // namespace corvane::nn
