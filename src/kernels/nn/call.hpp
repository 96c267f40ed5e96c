#pragma once
// Preparation shared by the four network targets, done once per call: the program planned and indexed
// in one pass (an f64 program read where it lies, an f32 one widened once), the operand counts checked
// against the plan, and the lane kind chosen. The result is read-only for the rest of the call.

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "kernels/nn/exec/program.hpp"
#include "kernels/nn/lanes/lane_vec.hpp"

namespace corvane::nn {

struct NetworkCall {
  std::span<const double> program;  // the caller's f64 buffer, or `widened`
  std::vector<double> widened;      // an f32 program in f64 (empty for f64 calls)
  std::vector<u64> table;
  ProgramPlan plan;
  u64 samples = 0;            // n
  u64 sets = 0;               // parameter sets, at least 1
  u64 context_batch = 1;      // 1 or n
  bool narrow_lanes = false;  // 4 lanes per pass instead of the wide kind (see prepare_nn_call)
  u64 attention = 0;          // query rows x key rows x width over the attention records (saturated)

  NetworkCall() = default;
  // `program` may point into `widened`: moving keeps the buffer, copying would not.
  NetworkCall(NetworkCall&&) = default;
  NetworkCall& operator=(NetworkCall&&) = default;
  NetworkCall(const NetworkCall&) = delete;
  NetworkCall& operator=(const NetworkCall&) = delete;

  u64 input_size() const { return plan.input_rows * plan.input_width; }
  u64 context_size() const { return plan.context_rows * plan.context_width; }
  u64 output_size() const { return plan.final_rows * plan.final_width; }
  u64 param_stride() const { return plan.params > 0 ? plan.params : 1; }
  IndexTable index() const { return IndexTable{table, plan.records}; }
};

// The largest work buffer one task may take (1 GiB, the largest the scratch pool keeps): a program
// whose stages need more is refused with a message instead of exhausting memory.
inline constexpr u64 kWorkBufferLimitBytes = u64{1} << 30;

// Attention costs query rows x key rows x width products per record and evaluation (one sample under
// one parameter set, and in the jet targets one direction): the sequence length enters squared, so a
// call is held to a number of such products, per target about ten seconds of one core.
inline constexpr u64 kAttentionBudgetForward = u64{1} << 32;
inline constexpr u64 kAttentionBudgetVjp = u64{1} << 30;
inline constexpr u64 kAttentionBudgetJetForward = u64{1} << 29;
inline constexpr u64 kAttentionBudgetJetVjp = u64{1} << 27;

// Refuses a call whose `evaluations` together take more attention products than `budget`.
Status check_attention_budget(const NetworkCall& call, u64 evaluations, u64 budget);

// The operand counts a target hands to the preparation.
struct OperandCounts {
  u64 inputs = 0;
  u64 params = 0;
  u64 context = 0;
};

// Programs whose VJP arena ((Rc Wc + A) 2 + S lane elements) reaches 65536 elements run 4 lanes at a
// time (`narrow_lanes`), smaller ones the wide lane kinds.
template <class T>
ErrorOr<NetworkCall> prepare_nn_call(const OperandCounts& counts, std::span<const T> program);

// The wide lane kinds: 8 f64 lanes, 16 f32 lanes. The forward of a large batch runs twice as many
// where the target has 512-bit registers (32 of them): each weight its dense rows load then serves
// two registers of samples. The VJP keeps the wide kind (its arena holds the cotangents too).
template <class S>
inline constexpr std::size_t kWideLanes = std::is_same_v<S, double> ? 8 : 16;
template <class S>
inline constexpr std::size_t kForwardLanes = kRegisterBytes == 64 ? 2 * kWideLanes<S> : kWideLanes<S>;

// f.template operator()<L>() with the call's lane count for element type S: 4, or the wide kind.
template <class S, class F>
decltype(auto) with_lane_kind(const NetworkCall& call, F&& f) {
  if (call.narrow_lanes) return f.template operator()<4>();
  return f.template operator()<kWideLanes<S>>();
}

// The forward's choice: kForwardLanes in place of the wide kind where `wider`, else as above.
template <class S, class F>
decltype(auto) with_forward_lane_kind(const NetworkCall& call, bool wider, F&& f) {
  if constexpr (kForwardLanes<S> != kWideLanes<S>)
    if (wider && !call.narrow_lanes) return f.template operator()<kForwardLanes<S>>();
  return with_lane_kind<S>(call, f);
}

// Lane elements of one task's work buffer: the stages (and their cotangents when `vjp`), the context
// lanes (and cotangents), and the scratch. Saturates at 2^64 - 1, which every cap refuses.
u64 arena_elements(const ProgramPlan& plan, bool vjp);

extern template ErrorOr<NetworkCall> prepare_nn_call<float>(const OperandCounts&,
                                                            std::span<const float>);
extern template ErrorOr<NetworkCall> prepare_nn_call<double>(const OperandCounts&,
                                                             std::span<const double>);

}  // namespace corvane::nn
