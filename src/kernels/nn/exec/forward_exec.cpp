// The forward interpreter of network programs over one group of lanes: the record loop with its
// checks and views, and the dispatch to the operation cases. The taped pass of the VJP runs this
// same function, so its stages equal the forward stages bit for bit.

#include <cstdint>
#include <span>

#include "kernels/nn/exec/exec.hpp"
#include "kernels/nn/exec/ops_attention.hpp"
#include "kernels/nn/exec/ops_dense.hpp"
#include "kernels/nn/exec/ops_features.hpp"
#include "kernels/nn/exec/ops_norm.hpp"
#include "kernels/nn/exec/ops_physics.hpp"
#include "kernels/nn/exec/ops_stage.hpp"
#include "kernels/nn/exec/record_frame.hpp"

namespace corvane::nn {

namespace {

template <class S, std::size_t L>
void run_case(const RecordFrame<Lanes<S, L>>& f, std::uint32_t code) {
  switch (code) {
    case op_dense:
      return op_dense_case<S, L>(f);
    case op_dense_lowrank:
    case op_dense_monotone:
    case op_dense_lipschitz:
      return op_dense_variant_case<S, L>(f, code);
    case op_icnn:
      return op_icnn_case<S, L>(f);
    case op_activation:
      return op_activation_case<S, L>(f);
    case op_slot_store:
    case op_reshape:
      return op_copy_case(f);
    case op_slot_add:
      return op_slot_add_case(f);
    case op_concat_input:
      return op_concat_input_case(f);
    case op_fourier:
      return op_fourier_case<S, L>(f);
    case op_layer_norm:
      return op_layer_norm_case<S, L>(f);
    case op_bounds:
      return op_bounds_case<S, L>(f);
    case op_softmax:
      return op_softmax_case<S, L>(f);
    case op_rff:
      return op_rff_case<S, L>(f);
    case op_standardize:
      return op_standardize_case<S, L>(f);
    case op_quantile:
      return op_quantile_case<S, L>(f);
    case op_mean_pool:
      return op_mean_pool_case<S, L>(f);
    case op_slot_load:
    case op_apply_stats:
    case op_scale_shift:
      return op_slot_read_case<S, L>(f, code);
    case op_channel_stats:
      return op_channel_stats_case<S, L>(f);
    case op_grid_coords:
      return op_grid_coords_case<S, L>(f);
    case op_patchify:
      return op_patchify_case(f);
    case op_group_norm:
      return op_group_norm_case<S, L>(f);
    case op_unpatchify:
      return op_unpatchify_case(f);
    case op_slice_attention:
      return op_slice_attention_case<S, L>(f);
    case op_self_attention:
    case op_cross_attention:
    case op_attention_pool:
    case op_prefix_attention:
      return op_attention_case<S, L>(f, code);
    case op_physics:
      return op_physics_case<S, L>(f);
    case op_table:
      return op_table_case<S, L>(f);
    case op_time_aggregation:
      return op_time_aggregation_case<S, L>(f);
    default:
      break;
  }
  // An operation the validator accepts but this build does not run is refused by the targets
  // before any executor starts; an unknown code can only come from a broken table.
  if (code >= 1 && code <= static_cast<std::uint32_t>(kOperationCount))
    fault(format_message("{} is not available in this build", operation_name(code)));
  fault(format_message("unknown operation code {}", code));
}

}  // namespace

bool forward_executor_supports(u64 code) {
  return code >= 1 && code <= static_cast<u64>(kOperationCount) && code != op_spectral_mixer;
}

template <class S, std::size_t L>
void run_forward_lanes(std::span<const double> program, const ProgramPlan& plan,
                       const IndexTable& table, const ExecInputs<Lanes<S, L>, double>& inputs,
                       std::span<Lanes<S, L>> stages, std::span<Lanes<S, L>> scratch) {
  using E = Lanes<S, L>;
  const u64 n = plan.records;
  if (n == 0) return;
  RecordFrame<E> f;
  f.program = program;
  f.table = &table;
  f.plan = &plan;
  f.params = &inputs.params;
  f.context = inputs.context;
  f.scratch = scratch;
  f.r0 = plan.input_rows;
  f.w0 = plan.input_width;
  const u64 input_size = mul_or_fault(f.r0, f.w0);
  for (u64 i = 0; i < n; ++i) {
    const u64 s = table.record_start(i);
    if (s >= program.size() || s + 1 >= program.size())
      fault(format_message("record {} starts outside the program", i));
    const u64 t = mul_or_fault(i, 3);
    (void)table.entry(add_or_fault(t, 5));
    const u64 oy = table.entry(t + 3);
    if (oy > stages.size()) fault("mid > len");
    const u64 ox = table.entry(t), rx = table.entry(t + 1), ex = table.entry(t + 2);
    const u64 nx = mul_or_fault(rx, ex);
    if (add_or_fault(ox, nx) > oy) fault(format_message("input stage of record {} reaches its output", i));
    if (input_size > oy) fault(format_message("program input reaches the output of record {}", i));
    const u64 ry = table.entry(t + 4), ey = table.entry(t + 5);
    const u64 ny = mul_or_fault(ry, ey);
    if (ny > stages.size() - oy) fault(format_message("output stage of record {} beyond the region", i));
    f.record = i;
    f.start = s;
    f.out_offset = oy;
    f.below = std::span<const E>(stages.data(), oy);
    f.x = f.below.subspan(ox, nx);
    f.rx = rx;
    f.ex = ex;
    f.x0 = f.below.subspan(0, input_size);
    f.y = stages.subspan(oy, ny);
    f.ry = ry;
    f.ey = ey;
    // The code as an unsigned 32-bit number: NaN and negatives read 0, large values saturate.
    const double c = program[s];
    const std::uint32_t code = !(c > 0.0) ? 0u : c >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(c);
    run_case<S, L>(f, code);
  }
}

template void run_forward_lanes<double, 4>(std::span<const double>, const ProgramPlan&,
                                           const IndexTable&, const ExecInputs<f64x4, double>&,
                                           std::span<f64x4>, std::span<f64x4>);
template void run_forward_lanes<double, 8>(std::span<const double>, const ProgramPlan&,
                                           const IndexTable&, const ExecInputs<f64x8, double>&,
                                           std::span<f64x8>, std::span<f64x8>);
template void run_forward_lanes<float, 16>(std::span<const double>, const ProgramPlan&,
                                           const IndexTable&, const ExecInputs<f32x16, double>&,
                                           std::span<f32x16>, std::span<f32x16>);
template void run_forward_lanes<float, 4>(std::span<const double>, const ProgramPlan&,
                                          const IndexTable&, const ExecInputs<f32x4, double>&,
                                          std::span<f32x4>, std::span<f32x4>);

}  // namespace corvane::nn
