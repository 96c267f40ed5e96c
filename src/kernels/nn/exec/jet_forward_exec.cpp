// The jet forward interpreter of network programs: one sample along one direction (Jet2) or along
// kJetDirections directions at once (JetLanes), records in order through the record loop the lane
// kinds use, each through its jet case. The jet
// tape pass of the jet VJP runs this same function, so its stages equal the forward's bit for bit.

#include <cstdint>
#include <span>

#include "kernels/nn/exec/exec.hpp"
#include "kernels/nn/exec/jet_ops.hpp"
#include "kernels/nn/exec/ops_stage.hpp"
#include "kernels/nn/exec/record_frame.hpp"
#include "kernels/nn/exec/record_loop.hpp"
#include "kernels/nn/exec/spectral_mixer.hpp"

namespace corvane::nn {

namespace {

template <class J, class P>
void jet_case(const JetFrame<P, J>& f, std::uint32_t code) {
  switch (code) {
    case op_dense: return jet_dense_case(f);
    case op_dense_lowrank:
    case op_dense_monotone:
    case op_dense_lipschitz: return jet_dense_variant_case(f, code);
    case op_icnn: return jet_icnn_case(f);
    case op_activation: return jet_activation_case(f);
    case op_slot_store:
    case op_reshape: return op_copy_case(f);
    case op_slot_add: return op_slot_add_case(f);
    case op_concat_input: return op_concat_input_case(f);
    case op_fourier: return op_fourier_case(f);
    case op_layer_norm: return op_layer_norm_case(f);
    case op_bounds: return op_bounds_case(f);
    case op_softmax: return op_softmax_case(f);
    case op_rff: return op_rff_case(f);
    case op_standardize: return op_standardize_case(f);
    case op_quantile: return op_quantile_case(f);
    case op_slice_attention: return op_slice_attention_case(f);
    case op_self_attention:
    case op_cross_attention:
    case op_attention_pool:
    case op_prefix_attention: return op_attention_case(f, code);
    case op_mean_pool: return op_mean_pool_case(f);
    case op_physics: return op_physics_case(f);
    case op_slot_load:
    case op_apply_stats:
    case op_scale_shift: return op_slot_read_case(f, code);
    case op_channel_stats: return op_channel_stats_case(f);
    case op_grid_coords: return op_grid_coords_case(f);
    case op_patchify: return op_patchify_case(f);
    case op_table: return op_table_case(f);
    case op_time_aggregation: return op_time_aggregation_case(f);
    case op_group_norm: return op_group_norm_case(f);
    case op_unpatchify: return op_unpatchify_case(f);
    case op_spectral_mixer: return op_spectral_mixer_case(f);
    default: break;
  }
  // The validator admits only known codes: another one can only come from a broken table.
  fault(format_message("unknown operation code {}", code));
}

}  // namespace

template <class J, class P>
void run_forward_jet(std::span<const double> program, const ProgramPlan& plan, const IndexTable& table,
                     const ExecInputs<J, P>& inputs, std::span<J> stages, std::span<J> scratch) {
  const u64 n = plan.records;
  if (n == 0) return;
  JetFrame<P, J> f = make_record_frame<J, P>(program, plan, table, inputs.params, inputs.context, scratch);
  for (u64 i = 0; i < n; ++i) {
    std::uint32_t code = 0;
    const RecordStages st = enter_record(f, i, std::span<const J>(stages), code);
    f.y = stages.subspan(st.out_offset, st.out_count);
    jet_case<J, P>(f, code);
  }
}

#define CORVANE_JET_FORWARD(J, P)                                                                         \
  template void run_forward_jet<J, P>(std::span<const double>, const ProgramPlan&, const IndexTable&,     \
                                      const ExecInputs<J, P>&, std::span<J>, std::span<J>);
CORVANE_JET_FORWARD(Jet2, double)
CORVANE_JET_FORWARD(JetLanes<kJetDirections>, double)
#undef CORVANE_JET_FORWARD

}  // namespace corvane::nn
