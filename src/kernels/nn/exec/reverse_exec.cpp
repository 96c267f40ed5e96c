// The reverse interpreter of network programs over one group of lanes: records N-1 down to 0, each
// adding its output stage's cotangent into the cotangents of what it read (its input stage, a slot's
// stage, the program input, the context and the parameters). Only the stages cross from the taped
// pass; every other intermediate is recomputed by the rule with the forward's own kernels.

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kernels/nn/exec/exec.hpp"
#include "kernels/nn/exec/record_loop.hpp"
#include "kernels/nn/exec/reverse_dense.hpp"
#include "kernels/nn/exec/reverse_dense_groups.hpp"
#include "kernels/nn/exec/reverse_frame.hpp"
#include "kernels/nn/exec/reverse_norm.hpp"
#include "kernels/nn/exec/reverse_rules.hpp"
#include "kernels/nn/exec/reverse_stage.hpp"

namespace corvane::nn {

namespace {

// Shared rules get the first look: a true return means the record is already done, so the switch
// sees only the codes they decline. Those are the rules written for lane groups alone.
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

// Reverse of the whole program for one lane group. The rules add into the spans passed here, and
// the last record reads its dy from stage_cotangents, so the caller must seed that stage before
// the call.
template <class S, std::size_t L>
void run_reverse_lanes(std::span<const double> program, const ProgramPlan& plan, const IndexTable& table,
                       const ExecInputs<Lanes<S, L>, double>& inputs, std::span<const Lanes<S, L>> stages,
                       std::span<Lanes<S, L>> stage_cotangents, std::span<Lanes<S, L>> context_cotangents,
                       std::span<Lanes<S, L>> scratch, std::span<Lanes<S, L>> param_cotangents) {
  using E = Lanes<S, L>;
  // The program input lies at the front of the stage region. The product faults on overflow, so a
  // wrapped small number cannot pass this comparison.
  if (mul_or_fault(plan.input_rows, plan.input_width) > stages.size())
    fault("program input beyond the stage region");
  // One set of offsets indexes both spans, so a stage and its cotangent must lie at the same place
  // in each.
  if (stage_cotangents.size() != stages.size()) fault("stage cotangents do not match the stages");
  const u64 n = plan.records;
  if (n == 0) return;
  ReverseFrame<E> f;
  // The assignment fills only the forward base of the frame. The cotangent spans are members of
  // the derived part and are set separately: dctx and grad here, once for all records.
  static_cast<RecordFrame<E>&>(f) =
      make_record_frame<E>(program, plan, table, inputs.params, inputs.context, scratch);
  f.dctx = context_cotangents;
  f.grad = param_cotangents;
  walk_records_reverse(f, n, stages, stage_cotangents, [&](std::uint32_t code) { reverse_case<S, L>(f, code); });
}

// Decides whether run_reverse_lanes_run may take the program. Returns the g_rows elements needed
// per group, the largest rows x out of the dense records, or 0 for a refusal. Dense records of 2 x
// 64 and 1 x 3 give max(128, 3) = 128, to be multiplied by the number of groups. A program without
// dense records also gives 0.
u64 reverse_run_work(std::span<const double> program, const ProgramPlan& plan, const IndexTable& table,
                     std::vector<std::pair<u64, u64>>* written) {
  std::vector<std::pair<u64, u64>> blocks;  // [start, end) of every dense weight and bias block
  u64 work = 0;
  for (u64 i = 0; i < plan.records; ++i) {
    const u64 s = table.record_start(i);
    if (s >= program.size()) return 0;
    const std::uint32_t code = read_code(program[s]);
    // Only dense records may own parameters here, because the run path handles their cotangents
    // and lane sums across groups. The codes that continue need no work rows and claim no block;
    // the others refuse the program.
    switch (code) {
      case op_activation:
      case op_slot_store:
      case op_slot_add:
      case op_slot_load:
      case op_reshape:
      case op_concat_input:
        continue;
      case op_dense:
        break;
      default:
        return 0;
    }
    if (s + 6 >= program.size()) return 0;
    // Entry 3i + 1 is the row count of record i, so record 2 reads entry 7. Four rows or more are
    // refused because the run kernel is written for fewer.
    const u64 rows = table.entry(add_or_fault(mul_or_fault(i, 3), 1));
    if (rows >= 4) return 0;
    const u64 in = saturating_uint64(program[s + 2]), out = saturating_uint64(program[s + 3]);
    const auto nw = checked_mul(out, in);
    if (!nw) return 0;
    // Notes [at, at + n) as claimed. An empty block claims nothing and succeeds; an end that
    // overflows returns false, which refuses the program.
    auto block = [&](u64 at, u64 n) {
      if (n == 0) return true;
      const auto end = checked_add(at, n);
      if (!end) return false;
      blocks.emplace_back(at, *end);
      return true;
    };
    if (!block(saturating_uint64(program[s + 4]), *nw)) return 0;
    const double b = program[s + 5];
    // A negative entry means the layer has no bias, so nothing is claimed for it.
    if (!(b < 0.0) && !block(entry_offset(b), out)) return 0;
    const auto g = checked_mul(rows, out);
    if (!g) return 0;
    // The floor of 1 keeps a dense record with no rows or no units from looking like a refusal.
    work = std::max<u64>({work, *g, 1});
  }
  // Once sorted by start, comparing neighbours finds an overlap if there is one: [0, 6) and [6, 9)
  // pass, [0, 6) and [5, 9) do not. Blocks must be disjoint because a fresh run starts from zero
  // and a last run overwrites its sums, so a second record on the same weights would lose the
  // first one's share.
  std::sort(blocks.begin(), blocks.end());
  for (std::size_t k = 1; k < blocks.size(); ++k)
    if (blocks[k].first < blocks[k - 1].second) return 0;
  // Handed over only on success, sorted by start; after a refusal the caller's vector is
  // unchanged.
  if (written && work > 0) *written = std::move(blocks);
  return work;
}

// Takes several lane groups through the records in lockstep, all adding into the same
// param_cotangents. It relies on reverse_run_work having accepted the program; `work` needs that
// result times the number of groups, and `row_ptrs` two pointers per row of every group.
template <class S, std::size_t L>
void run_reverse_lanes_run(std::span<const double> program, const ProgramPlan& plan, const IndexTable& table,
                           const ParameterView<double>& params, std::span<const LaneGroupViews<Lanes<S, L>>> groups,
                           const RunEnds& ends, std::span<Lanes<S, L>> work,
                           std::span<const Lanes<S, L>*> row_ptrs, std::span<Lanes<S, L>> param_cotangents) {
  using E = Lanes<S, L>;
  const u64 n = plan.records, count = groups.size();
  if (n == 0 || count == 0) return;
  std::vector<ReverseFrame<E>> frames(count);
  for (u64 t = 0; t < count; ++t) {
    const auto& g = groups[t];
    if (mul_or_fault(plan.input_rows, plan.input_width) > g.stages.size())
      fault("program input beyond the stage region");
    if (g.stage_cotangents.size() != g.stages.size()) fault("stage cotangents do not match the stages");
    ReverseFrame<E>& f = frames[t];
    static_cast<RecordFrame<E>&>(f) = make_record_frame<E>(program, plan, table, params, g.context, g.scratch);
    f.dctx = g.context_cotangents;
    f.grad = param_cotangents;
  }
  // The test decrements after comparing, so the body sees n - 1 down to 0 and the unsigned index
  // never wraps inside it.
  for (u64 i = n; i-- > 0;) {
    std::uint32_t code = 0;
    for (u64 t = 0; t < count; ++t) {
      ReverseFrame<E>& f = frames[t];
      const auto& g = groups[t];
      // Every frame must stand at record i before a rule runs, since the dense run reads all of
      // them together. The groups share program and table, so each call yields the same code.
      const RecordStages st = enter_record(f, i, g.stages, code);
      f.yv = g.stages.subspan(st.out_offset, st.out_count);
      // The split at the output offset keeps writes below dy. With the input stage at [0, 8) and
      // the output at [8, 12), `lower` and dx cover 0 to 7 and dy covers 8 to 11.
      f.lower = g.stage_cotangents.subspan(0, st.out_offset);
      f.dy = g.stage_cotangents.subspan(st.out_offset, st.out_count);
      f.dx = f.lower.subspan(st.in_offset, st.in_count);
    }
    if (code == op_dense) {
      reverse_dense_run<S, L>(frames, ends, work, row_ptrs);
    } else {
      // Records without parameters: each group on its own.
      for (u64 t = 0; t < count; ++t) reverse_case<S, L>(frames[t], code);
    }
  }
}

// The template bodies live in this source file, so other sources can link only to the scalar and
// width pairs instantiated below; a new pair needs its own line.
#define CORVANE_REVERSE_INSTANCE(S, L)                                                                \
  template void run_reverse_lanes<S, L>(std::span<const double>, const ProgramPlan&, const IndexTable&, \
                                        const ExecInputs<Lanes<S, L>, double>&,                       \
                                        std::span<const Lanes<S, L>>, std::span<Lanes<S, L>>,         \
                                        std::span<Lanes<S, L>>, std::span<Lanes<S, L>>,               \
                                        std::span<Lanes<S, L>>);                                      \
  template void run_reverse_lanes_run<S, L>(std::span<const double>, const ProgramPlan&, const IndexTable&, \
                                            const ParameterView<double>&,                             \
                                            std::span<const LaneGroupViews<Lanes<S, L>>>, const RunEnds&, \
                                            std::span<Lanes<S, L>>, std::span<const Lanes<S, L>*>,     \
                                            std::span<Lanes<S, L>>);
CORVANE_REVERSE_INSTANCE(double, 4)
CORVANE_REVERSE_INSTANCE(double, 8)
CORVANE_REVERSE_INSTANCE(float, 16)
CORVANE_REVERSE_INSTANCE(float, 4)
#undef CORVANE_REVERSE_INSTANCE

}  // namespace corvane::nn
