#pragma once
// What one reverse rule sees: the forward record frame (fields, input and program-input values,
// stages below the output, parameters, context, scratch) plus the cotangents it reads and adds into.
// StageCotangents is split at the output stage's offset: the rule reads dy above the split and adds
// only below it (its input stage, a slot's stage, stage 0), so no rule can touch a cotangent that a
// later record still has to complete.

#include <cstdint>
#include <span>

#include "kernels/nn/exec/record_frame.hpp"

namespace corvane::nn {

// G: the parameter cotangent element (E for the lane kinds, f64 for the jets); C: the cotangent
// element (E, but for jets of several directions, whose cotangents hold every entry per direction).
template <class E, class P = double, class G = E, class C = E>
struct ReverseFrame : RecordFrame<E, P> {
  std::span<const E> yv;    // the output stage's values, as the taped pass left them
  std::span<const C> dy;    // the output stage's cotangent (complete when the record is reached)
  std::span<C> lower;       // StageCotangents below the output offset
  std::span<C> dx;          // the input stage's cotangent (inside `lower`)
  std::span<C> dctx;        // ContextCotangents
  std::span<G> grad;        // ParamCotangentLanes (JetParamCotangents) of the current set

  // The cotangent of parameter o.
  G& g(u64 o) const {
    if (o >= grad.size()) fault(format_message("parameter cotangent {} out of range for {}", o, grad.size()));
    return grad[o];
  }
  // The cotangents of parameters [o, o + n), checked as a block.
  G* g_block(u64 o, u64 n) const {
    check_range(o, n, grad.size());
    return grad.data() + o;
  }
  // Stage 0's cotangent.
  std::span<C> dx0() const {
    const u64 n = mul_or_fault(this->r0, this->w0);
    check_range(0, n, lower.size());
    return lower.subspan(0, n);
  }
  // The cotangent of the stage at [offset, offset + n), which must lie below the output.
  std::span<C> cotangent_at(u64 offset, u64 n) const {
    check_range(offset, n, lower.size());
    return lower.subspan(offset, n);
  }
  // The stage a slot reader reads, with its cotangent.
  struct SlotCot {
    std::span<const E> values;
    std::span<C> cot;
    u64 rows = 0, width = 0;
  };
  SlotCot slot_cotangent() const {
    const auto s = this->slot_with_shape();
    const u64 os = this->table->entry(mul_or_fault(this->slot_stage(), 3));
    return SlotCot{s.view, cotangent_at(os, s.view.size()), s.rows, s.width};
  }
};

}  // namespace corvane::nn
