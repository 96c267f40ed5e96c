#pragma once
// How a task's work buffer is cut: stages (A), in the VJP their cotangents (A), the context lanes
// (Rc Wc), in the VJP their cotangents (Rc Wc), and the executors' scratch (the rest).

#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "kernels/nn/exec/program.hpp"

namespace corvane::nn {

template <class E>
struct StageArena {
  std::span<E> stages;
  std::span<E> stage_cotangents;    // empty in the forward layout
  std::span<E> context;             // ContextLanes
  std::span<E> context_cotangents;  // empty in the forward layout
  std::span<E> scratch;             // ExecScratch
};

// Splits `buffer`; faults when it cannot hold the regions before the scratch.
template <class E>
StageArena<E> cut_arena(std::span<E> buffer, const ProgramPlan& plan, bool vjp) {
  const u64 a = plan.activation;
  const u64 c = plan.context_rows * plan.context_width;
  const u64 copies = vjp ? 2 : 1;
  // a and c are each below the buffer size when the buffer was sized from them; checked anyway.
  if (a > buffer.size() || c > buffer.size() || copies * (a + c) > buffer.size())
    fault(format_message("work buffer of {} elements too short for {} stage and {} context elements",
                         buffer.size(), a, c));
  StageArena<E> r;
  std::size_t at = 0;
  auto take = [&](u64 n) {
    auto s = buffer.subspan(at, n);
    at += n;
    return s;
  };
  r.stages = take(a);
  if (vjp) r.stage_cotangents = take(a);
  r.context = take(c);
  if (vjp) r.context_cotangents = take(c);
  r.scratch = buffer.subspan(at);
  return r;
}

}  // namespace corvane::nn
