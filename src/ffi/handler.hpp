#pragma once
// The one sequence every kernel handler runs: decode, arity, element types, the empty-query short cut,
// then the family's work with every fault caught. Nothing thrown ever crosses into the runtime.

#include <array>
#include <cstddef>

#include "ffi/frame.hpp"
#include "ffi/targets.hpp"
#include "kernels/families.hpp"

namespace corvane {

using KernelHandler = XLA_FFI_Error* (*)(XLA_FFI_CallFrame*);

XLA_FFI_Error* run_handler(XLA_FFI_CallFrame* frame, std::size_t row, KernelWork work) noexcept;

// The work of every target the families build, by target row (null where none does). Built once from
// the families' lists; a row named twice or a name not in the target list is an internal fault.
const std::array<KernelWork, kTargets.size()>& built_work();

// The handler of target row `Row`: XLA calls a plain function per target, so there is one per row.
template <std::size_t Row>
XLA_FFI_Error* handler(XLA_FFI_CallFrame* frame) noexcept {
  static_assert(Row < kTargets.size());
  return run_handler(frame, Row, built_work()[Row]);
}

}  // namespace corvane
