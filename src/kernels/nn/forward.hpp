#pragma once
// Forward driver of the lane kinds: the samples of one parameter set are cut into groups of as many
// samples as the kind has lanes; each group gathers its inputs and context into lanes, runs the
// executor and scatters the last stage into its output rows. A group's result depends only on its
// own samples, so the split among workers never changes the output.

#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "base/parallel.hpp"
#include "kernels/nn/arena.hpp"
#include "kernels/nn/call.hpp"
#include "kernels/nn/exec/exec.hpp"
#include "kernels/nn/lanes/lanes.hpp"
#include "kernels/nn/scratch_pool.hpp"

namespace corvane::nn {

// Read-only description of one parameter set's forward run.
struct ForwardJob {
  const NetworkCall* call = nullptr;
  std::span<const double> params;   // the set's P' entries
  std::span<const double> inputs;   // n R0 W0
  std::span<const double> context;  // Rc Wc (shared) or n Rc Wc
};

namespace detail {
inline double checked_read(std::span<const double> v, u64 i) {
  if (i >= v.size()) fault(format_message("operand entry {} out of range for {}", i, v.size()));
  return v[i];
}
}  // namespace detail

// Gathers lane j of stage 0 and the context lanes from sample samples[j].
template <class S, std::size_t L>
void gather_lanes(const NetworkCall& call, std::span<const double> inputs,
                  std::span<const double> context, const u64 (&samples)[L],
                  std::span<Lanes<S, L>> stage0, std::span<Lanes<S, L>> context_lanes) {
  const u64 r = call.input_size(), c = call.context_size();
  if (r > stage0.size() || c > context_lanes.size()) fault("stage 0 or context lanes too short");
  const bool per_sample = call.context_batch != 1;
  for (u64 i = 0; i < r; ++i)
    for (std::size_t j = 0; j < L; ++j)
      stage0[i][j] = static_cast<S>(detail::checked_read(inputs, samples[j] * r + i));
  for (u64 e = 0; e < c; ++e)
    for (std::size_t j = 0; j < L; ++j)
      context_lanes[e][j] =
          static_cast<S>(detail::checked_read(context, (per_sample ? samples[j] * c : 0) + e));
}

// Whether the forward takes kForwardLanes. It pays where each group reads more weights than it has
// work buffer elements (dense rows: every weight then serves twice the samples), and only while every
// worker still gets several groups (a small batch of a costly program runs faster in more, narrower
// groups). Attention and other programs with large buffers keep the wide kind. Any kind gives the
// same bits.
template <class S>
bool forward_lanes_pay(const NetworkCall& call) {
  constexpr u64 groups_per_worker = 4;
  const u64 workers = static_cast<u64>(worker_pool().max_concurrency());
  return call.plan.params >= arena_elements(call.plan, false) &&
         call.samples / kForwardLanes<S> >= groups_per_worker * workers;
}

// Runs every group of one parameter set; `out` is the set's n w output entries.
template <class S, std::size_t L>
void nn_fwd_parallel(const ForwardJob& job, std::span<S> out) {
  using E = Lanes<S, L>;
  const NetworkCall& call = *job.call;
  const u64 n = call.samples, w = call.output_size();
  if (n == 0 || w == 0) return;
  const u64 groups = (n + L - 1) / L;
  const IndexTable table = call.index();
  const u64 arena_size = arena_elements(call.plan, false);
  // f32 lanes: every weight rounded to the lane scalar once for the call, not once per group.
  std::vector<float> narrowed;
  if constexpr (std::is_same_v<S, float>) {
    narrowed.resize(job.params.size());
    for (std::size_t i = 0; i < narrowed.size(); ++i) narrowed[i] = static_cast<float>(job.params[i]);
  }
  const ParameterView<double> params{job.params, 0, narrowed};
  parallel_for_ranges(groups, 1, [&](std::size_t begin, std::size_t end) {
    PooledBuffer<E> buffer(arena_size, E{});
    for (std::size_t g = begin; g < end; ++g) {
      StageArena<E> arena = cut_arena<E>(buffer.get(), call.plan, false);
      const u64 first = g * L, used = std::min<u64>(L, n - first);
      u64 samples[L];
      for (std::size_t j = 0; j < L; ++j) samples[j] = first + std::min<u64>(j, used - 1);
      gather_lanes<S, L>(call, job.inputs, job.context, samples, arena.stages, arena.context);
      const ExecInputs<E, double> in{params, arena.context};
      nn_forward<E, double>(call.program, call.plan, table, in, arena.stages, arena.scratch);
      const u64 t = table.stage_offset(call.plan.records);
      if (t > arena.stages.size() || w > arena.stages.size() - t)
        fault("last stage outside the stage region");
      if (first * w > out.size() || used * w > out.size() - first * w)
        fault("group output outside the output window");
      for (u64 j = 0; j < used; ++j)
        for (u64 e = 0; e < w; ++e) out[(first + j) * w + e] = arena.stages[t + e][j];
    }
  });
}

}  // namespace corvane::nn
