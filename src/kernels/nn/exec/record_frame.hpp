#pragma once
// What one operation case sees of the executor call: the record's fields, its input, output and
// program-input views, the stages below the output (for slots), the parameters, the context and the
// scratch. Every read through the frame is checked; a failed check is an internal fault.

#include <cstdint>
#include <span>
#include <type_traits>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "kernels/nn/exec/exec.hpp"
#include "kernels/nn/exec/program.hpp"
#include "kernels/nn/exec/records.hpp"
#include "kernels/nn/lanes/lanes.hpp"

namespace corvane::nn {

// [at, at + n) must lie inside a view of `size` elements.
inline void check_range(u64 at, u64 n, u64 size) {
  if (at > size || n > size - at)
    fault(format_message("range {} + {} out of range for length {}", at, n, size));
}

// E: the element (a lane group or Jet2); P: the parameter type (f64, or f32 for the f32-parameter
// jets, widened at every read).
template <class E, class P = double>
struct RecordFrame {
  using S = typename E::scalar;
  static constexpr std::size_t L = E::lanes;

  std::span<const double> program;
  const IndexTable* table = nullptr;
  const ProgramPlan* plan = nullptr;
  const ParameterView<P>* params = nullptr;
  std::span<const E> context;
  std::span<const E> below;  // the stage region below the output offset
  u64 record = 0;            // i
  u64 start = 0;             // s
  u64 out_offset = 0;        // Oy
  std::span<const E> x;
  u64 rx = 0, ex = 0;
  std::span<const E> x0;
  u64 r0 = 0, w0 = 0;
  std::span<E> y;
  u64 ry = 0, ey = 0;
  std::span<E> scratch;

  // Record field k, as stored.
  double raw(u64 k) const {
    const u64 e = start + k;
    if (e < start || e >= program.size())
      fault(format_message("record field {} beyond the program of {} entries", k, program.size()));
    return program[e];
  }
  // A whole-number field, converted with saturation.
  u64 field(u64 k) const { return saturating_uint64(raw(k)); }
  std::uint32_t act(u64 k) const { return read_code(raw(k)); }
  // An optional reference: present unless its stored value is below zero (NaN is present).
  OptionalRef opt(u64 k) const {
    const double v = raw(k);
    return OptionalRef{!(v < 0.0), entry_offset(v)};
  }

  // Parameter entry o, rounded to the lane scalar.
  S param(u64 o) const { return static_cast<S>((*params)[o]); }
  // Parameter entry o as stored.
  double param64(u64 o) const { return (*params)[o]; }
  // The n entries from o, checked as a block; the pointer reads them as stored.
  const P* param_block(u64 o, u64 n) const {
    const u64 p = params->data.size() - params->base;
    check_range(o, n, p);
    return params->data.data() + params->base + o;
  }

  // The n entries from o rounded to the lane scalar, checked as a block: the call's narrowed copy for
  // f32 lanes (null where the call keeps none), the entries as stored for f64 lanes.
  const S* param_block_lanes(u64 o, u64 n) const {
    if constexpr (std::is_same_v<S, P>) {
      return param_block(o, n);
    } else if constexpr (std::is_same_v<S, float> && std::is_same_v<P, double>) {
      if (params->narrowed.empty()) return nullptr;
      check_range(o, n, params->narrowed.size() - params->base);
      return params->narrowed.data() + params->base + o;
    } else {
      return nullptr;
    }
  }

  // The stage a slot reader reads: (offset, rows, width), the view ending at or below Oy.
  struct Slot {
    std::span<const E> view;
    u64 rows = 0, width = 0;
  };
  u64 slot_stage() const { return table->slot_source(record); }
  std::span<const E> slot_view(u64 offset, u64 count) const {
    check_range(offset, count, below.size());
    return below.subspan(offset, count);
  }
  Slot slot_with_shape() const {
    const u64 t = slot_stage();
    const u64 k = mul_or_fault(t, 3);
    const u64 os = table->entry(k), rs = table->entry(add_or_fault(k, 1)),
              es = table->entry(add_or_fault(k, 2));
    return Slot{slot_view(os, mul_or_fault(rs, es)), rs, es};
  }

  // The first n elements of the scratch ("mid > len" when it is shorter).
  std::span<E> take_scratch(u64 n) const {
    if (n > scratch.size()) fault("mid > len");
    return scratch.subspan(0, n);
  }
};

}  // namespace corvane::nn
