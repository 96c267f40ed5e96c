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
#include "kernels/nn/exec/record_loop.hpp"
#include "kernels/nn/exec/spectral_mixer.hpp"

namespace corvane::nn {

namespace {

// Each case returns straight from its operation, so control passes the switch only when no code
// matched. Apart from the dense, ICNN and activation cases, the operations are the same templates
// the jet interpreter dispatches to, so changing one of them changes both interpreters.
template <class S, std::size_t L>
void run_case(const RecordFrame<Lanes<S, L>>& f, std::uint32_t code) {
  switch (code) {
    case op_dense:
      return op_dense_case<S, L>(f);
    // The three variants share one routine, which needs the code to tell them apart.
    case op_dense_lowrank:
    case op_dense_monotone:
    case op_dense_lipschitz:
      return op_dense_variant_case<S, L>(f, code);
    case op_icnn:
      return op_icnn_case<S, L>(f);
    case op_activation:
      return op_activation_case<S, L>(f);
    // The code is not passed on here: a store and a reshape run the identical copy, and differ
    // only in what the frame holds.
    case op_slot_store:
    case op_reshape:
      return op_copy_case(f);
    case op_slot_add:
      return op_slot_add_case(f);
    case op_concat_input:
      return op_concat_input_case(f);
    case op_fourier:
      return op_fourier_case(f);
    case op_layer_norm:
      return op_layer_norm_case(f);
    case op_bounds:
      return op_bounds_case(f);
    case op_softmax:
      return op_softmax_case(f);
    case op_rff:
      return op_rff_case(f);
    case op_standardize:
      return op_standardize_case(f);
    case op_quantile:
      return op_quantile_case(f);
    case op_mean_pool:
      return op_mean_pool_case(f);
    case op_slot_load:
    case op_apply_stats:
    case op_scale_shift:
      return op_slot_read_case(f, code);
    case op_channel_stats:
      return op_channel_stats_case(f);
    case op_grid_coords:
      return op_grid_coords_case(f);
    case op_patchify:
      return op_patchify_case(f);
    case op_group_norm:
      return op_group_norm_case(f);
    case op_unpatchify:
      return op_unpatchify_case(f);
    case op_slice_attention:
      return op_slice_attention_case(f);
    // All four attention kinds go through one routine that receives the code, whereas slice
    // attention above has its own.
    case op_self_attention:
    case op_cross_attention:
    case op_attention_pool:
    case op_prefix_attention:
      return op_attention_case(f, code);
    case op_physics:
      return op_physics_case(f);
    case op_table:
      return op_table_case(f);
    case op_time_aggregation:
      return op_time_aggregation_case(f);
    case op_spectral_mixer:
      return op_spectral_mixer_case(f);
    default:
      break;
  }
  // The validator admits only known codes: another one can only come from a broken table.
  fault(format_message("unknown operation code {}", code));
}

}  // namespace

// Runs the records in program order over a single frame that is refilled for each one. Results
// stay in `stages` after the loop, where later records can read them and where the reverse pass
// finds its tape.
template <class S, std::size_t L>
void run_forward_lanes(std::span<const double> program, const ProgramPlan& plan,
                       const IndexTable& table, const ExecInputs<Lanes<S, L>, double>& inputs,
                       std::span<Lanes<S, L>> stages, std::span<Lanes<S, L>> scratch) {
  using E = Lanes<S, L>;
  const u64 n = plan.records;
  // A program without records returns before a frame is built and leaves `stages` and `scratch`
  // untouched.
  if (n == 0) return;
  RecordFrame<E> f = make_record_frame<E>(program, plan, table, inputs.params, inputs.context, scratch);
  for (u64 i = 0; i < n; ++i) {
    std::uint32_t code = 0;
    // The element type is spelled out because `stages` is a mutable span: it converts to a span of
    // const elements only when the type need not be deduced. The call also fills in `code`, so it
    // has to come before the dispatch.
    const RecordStages st = enter_record<E>(f, i, stages, code);
    // The output view is set here, through the mutable span, before the case runs. Offsets count
    // lane elements, not scalars: an offset of 12 with a count of 4 gives elements 12 to 15, which
    // at L = 8 hold 32 scalars. `subspan` does not check its bounds itself.
    f.y = stages.subspan(st.out_offset, st.out_count);
    run_case<S, L>(f, code);
  }
}

// The template's body is visible only in this file, so callers can link only to the pairs
// instantiated here. These four match `with_lane_kind`: 4 lanes for either scalar, or the wide
// kind of 8 doubles or 16 floats. A new lane count needs its own instantiation.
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
// The forward's own kinds where they differ from the VJP's (kForwardLanes).
#if defined(__AVX512F__)
template void run_forward_lanes<double, 16>(std::span<const double>, const ProgramPlan&,
                                            const IndexTable&, const ExecInputs<f64x16, double>&,
                                            std::span<f64x16>, std::span<f64x16>);
// For floats `kForwardLanes` is 2 x 16 = 32 when registers have 64 bytes, so one element of 128
// bytes fills two of them.
template void run_forward_lanes<float, 32>(std::span<const double>, const ProgramPlan&,
                                           const IndexTable&, const ExecInputs<f32x32, double>&,
                                           std::span<f32x32>, std::span<f32x32>);
#endif

}  // namespace corvane::nn
