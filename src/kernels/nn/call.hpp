#pragma once
// Preparation shared by the four network targets: the program copied to f64, planned and indexed,
// and the operand counts checked against the plan. The result is read-only for the rest of the call.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "kernels/nn/exec/program.hpp"

namespace corvane::nn {

struct NetworkCall {
  std::vector<double> program;
  std::vector<u64> table;
  ProgramPlan plan;
  u64 samples = 0;        // n
  u64 sets = 0;           // parameter sets, at least 1
  u64 context_batch = 1;  // 1 or n

  u64 input_size() const { return plan.input_rows * plan.input_width; }
  u64 context_size() const { return plan.context_rows * plan.context_width; }
  u64 output_size() const { return plan.final_rows * plan.final_width; }
  u64 param_stride() const { return plan.params > 0 ? plan.params : 1; }
  IndexTable index() const { return IndexTable{table, plan.records}; }
};

// The largest work buffer one task may take (1 GiB, the largest the scratch pool keeps): a program
// whose stages need more is refused with a message instead of exhausting memory.
inline constexpr u64 kWorkBufferLimitBytes = u64{1} << 30;

// The operand counts a target hands to the preparation.
struct OperandCounts {
  u64 inputs = 0;
  u64 params = 0;
  u64 context = 0;
};

template <class T>
std::variant<NetworkCall, KernelError> prepare_nn_call(const OperandCounts& counts,
                                                       std::span<const T> program);

// True when the program's VJP arena ((Rc Wc + A) 2 + S lane elements) reaches 65536 elements: such
// programs run 4 lanes at a time, smaller ones the wide lane kinds.
template <class T>
std::variant<bool, KernelError> wants_narrow_lanes(std::span<const T> program);

// Lane elements of one task's work buffer: the stages (and their cotangents when `vjp`), the context
// lanes (and cotangents), and the scratch. Saturates at 2^64 - 1, which every cap refuses.
u64 arena_elements(const ProgramPlan& plan, bool vjp);

extern template std::variant<NetworkCall, KernelError> prepare_nn_call<float>(
    const OperandCounts&, std::span<const float>);
extern template std::variant<NetworkCall, KernelError> prepare_nn_call<double>(
    const OperandCounts&, std::span<const double>);
extern template std::variant<bool, KernelError> wants_narrow_lanes<float>(std::span<const float>);
extern template std::variant<bool, KernelError> wants_narrow_lanes<double>(std::span<const double>);

}  // namespace corvane::nn
