#pragma once
// The checks and views of one record that every executor pass shares: where the record starts, its
// input and output stages (the input wholly below the output, the output inside the region), the
// program input, and the operation code. The forward pass walks records 0..N-1 and writes the output
// stage; the reverse pass walks N-1..0 and splits the stage cotangents at the same output offset.

#include <cstdint>
#include <span>

#include "base/checked.hpp"
#include "kernels/nn/exec/record_frame.hpp"

namespace corvane::nn {

// The frame fields common to every pass, filled from the frame's own program, table and plan.
template <class E, class P = double>
RecordFrame<E, P> make_record_frame(std::span<const double> program, const ProgramPlan& plan,
                                    const IndexTable& table, const ParameterView<P>& params,
                                    std::span<const E> context, std::span<E> scratch) {
  RecordFrame<E, P> f;
  f.program = program;
  f.table = &table;
  f.plan = &plan;
  f.params = &params;
  f.context = context;
  f.scratch = scratch;
  f.r0 = plan.input_rows;
  f.w0 = plan.input_width;
  return f;
}

// Where record i's stages lie in a region of `region` elements.
struct RecordStages {
  u64 in_offset = 0, in_count = 0;
  u64 out_offset = 0, out_count = 0;
};

// Points the frame at record i over `stages` (read-only: the output view `y` is left to the pass) and
// returns the stage extents, every one checked; the operation code comes back as `code`.
template <class E, class P>
RecordStages enter_record(RecordFrame<E, P>& f, u64 i, std::span<const E> stages, std::uint32_t& code) {
  const IndexTable& table = *f.table;
  const u64 s = table.record_start(i);
  if (s >= f.program.size() || s + 1 >= f.program.size())
    fault(format_message("record {} starts outside the program", i));
  const u64 t = mul_or_fault(i, 3);
  (void)table.entry(add_or_fault(t, 5));
  const u64 oy = table.entry(t + 3);
  if (oy > stages.size()) fault("mid > len");
  const u64 ox = table.entry(t), rx = table.entry(t + 1), ex = table.entry(t + 2);
  const u64 nx = mul_or_fault(rx, ex);
  if (add_or_fault(ox, nx) > oy) fault(format_message("input stage of record {} reaches its output", i));
  const u64 input_size = mul_or_fault(f.r0, f.w0);
  if (input_size > oy) fault(format_message("program input reaches the output of record {}", i));
  const u64 ry = table.entry(t + 4), ey = table.entry(t + 5);
  const u64 ny = mul_or_fault(ry, ey);
  if (ny > stages.size() - oy) fault(format_message("output stage of record {} beyond the region", i));
  f.record = i;
  f.start = s;
  f.out_offset = oy;
  f.below = stages.subspan(0, oy);
  f.x = f.below.subspan(ox, nx);
  f.rx = rx;
  f.ex = ex;
  f.x0 = f.below.subspan(0, input_size);
  f.ry = ry;
  f.ey = ey;
  code = read_code(f.program[s]);  // the planner has checked it is a known code
  return RecordStages{ox, nx, oy, ny};
}

// The reverse pass over records N-1..0: each record sees its output value `yv`, the cotangents below
// its output (`lower`), its output's cotangents `dy` and its input's `dx`, then runs run_case(code).
template <class Frame, class E, class C, class Case>
void walk_records_reverse(Frame& f, u64 n, std::span<const E> stages, std::span<C> stage_cotangents,
                          Case&& run_case) {
  for (u64 i = n; i-- > 0;) {
    std::uint32_t code = 0;
    const RecordStages st = enter_record(f, i, stages, code);
    f.yv = stages.subspan(st.out_offset, st.out_count);
    f.lower = stage_cotangents.subspan(0, st.out_offset);
    f.dy = stage_cotangents.subspan(st.out_offset, st.out_count);
    f.dx = f.lower.subspan(st.in_offset, st.in_count);
    run_case(code);
  }
}

}  // namespace corvane::nn
