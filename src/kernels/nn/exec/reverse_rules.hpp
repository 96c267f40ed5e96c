#pragma once
// The reverse rules written once for lane groups and jets, by operation code: the stage moves and
// every operation whose rule rounds alike on both. False for the operations each pass reverses in its
// own form (dense rows, the dense variants, random Fourier features, channel statistics).

#include <cstdint>

#include "kernels/nn/exec/reverse_attention.hpp"
#include "kernels/nn/exec/reverse_dense.hpp"
#include "kernels/nn/exec/reverse_frame.hpp"
#include "kernels/nn/exec/reverse_norm.hpp"
#include "kernels/nn/exec/reverse_physics.hpp"
#include "kernels/nn/exec/reverse_stage.hpp"
#include "kernels/nn/exec/spectral_mixer_reverse.hpp"

namespace corvane::nn {

template <class E, class P, class G>
bool reverse_shared_rule(const ReverseFrame<E, P, G>& f, std::uint32_t code) {
  if (reverse_stage_move(f, code)) return true;
  switch (code) {
    case op_icnn: reverse_icnn(f); return true;
    case op_activation: reverse_activation(f); return true;
    case op_fourier: reverse_fourier(f); return true;
    case op_layer_norm: reverse_layer_norm(f); return true;
    case op_bounds: reverse_bounds(f); return true;
    case op_softmax: reverse_softmax(f); return true;
    case op_standardize: reverse_standardize(f); return true;
    case op_quantile: reverse_quantile(f); return true;
    case op_slice_attention: reverse_slice_attention(f); return true;
    case op_self_attention:
    case op_cross_attention:
    case op_attention_pool:
    case op_prefix_attention: reverse_attention(f, code); return true;
    case op_mean_pool: reverse_mean_pool(f); return true;
    case op_physics: reverse_physics(f); return true;
    case op_apply_stats:
    case op_scale_shift: reverse_slot_statistics(f, code); return true;
    case op_table: reverse_table(f); return true;
    case op_time_aggregation: reverse_time_aggregation(f); return true;
    case op_group_norm: reverse_group_norm(f); return true;
    case op_spectral_mixer: reverse_spectral_mixer(f); return true;
    default: return false;
  }
}

}  // namespace corvane::nn
