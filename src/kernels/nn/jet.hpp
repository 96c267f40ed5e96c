#pragma once
// Jet drivers: one (parameter set, sample, direction) item at a time on Jet2 elements. The forward
// returns the first and second directional derivatives of the outputs; the VJP runs blocks of
// samples (every set and direction inside) and returns the same block results as the lane VJP.
// Operands are read where they lie; f32 values are widened when read, f32 parameters once per call.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "base/parallel.hpp"
#include "kernels/nn/arena.hpp"
#include "kernels/nn/call.hpp"
#include "kernels/nn/exec/exec.hpp"
#include "kernels/nn/lanes/lanes.hpp"
#include "kernels/nn/scratch_pool.hpp"
#include "kernels/nn/vjp.hpp"

namespace corvane::nn {

// T is the call's element type: f64 for jet64, f32 for jet32. The parameters are always f64: an f32
// call's are widened once per call (each exactly), not at every read of every item.
template <class T>
struct JetJob {
  const NetworkCall* call = nullptr;
  u64 directions = 1;  // K
  u64 blocks = 1;      // VJP only
  std::span<const double> params;
  std::span<const T> inputs;
  std::span<const T> dirs;
  std::span<const T> context;
  std::span<const T> cotangent;  // VJP only: sets n K 2w

  bool context_shared() const { return call->context_batch == 1; }
  u64 record_width() const {
    return call->param_stride() + (context_shared() ? call->context_size() : 0);
  }
};

namespace detail {
template <class T>
double read_widened(std::span<const T> v, u64 i) {
  if (i >= v.size()) fault(format_message("operand entry {} out of range for {}", i, v.size()));
  return static_cast<double>(v[i]);
}

// The directions a jet element carries: 1 for Jet2, L for JetLanes<L>.
template <class J>
inline constexpr u64 jet_width = 1;
template <std::size_t L>
inline constexpr u64 jet_width<JetLanes<L>> = L;

// Lane l of a jet element, as the Jet2 of its direction.
template <class J>
Jet2 jet_lane(const J& e, u64 l) {
  if constexpr (std::is_same_v<J, Jet2>) {
    (void)l;
    return e;
  } else {
    return Jet2{e.c0, e.c1[l], e.c2[l]};
  }
}

// Stage 0 = (input, directions k0.., 0) with zero directions past K; context = (context, 0, 0).
template <class J, class T>
void gather_jet(const JetJob<T>& job, u64 sample, u64 k0, StageArena<J>& arena) {
  const NetworkCall& call = *job.call;
  const u64 r = call.input_size(), c = call.context_size();
  if (r > arena.stages.size() || c > arena.context.size()) fault("stage 0 or context too short");
  for (u64 j = 0; j < r; ++j) {
    J& e = arena.stages[j];
    e = J{read_widened(job.inputs, sample * r + j), {}, {}};
    if constexpr (std::is_same_v<J, Jet2>) {
      e.c1 = read_widened(job.dirs, k0 * r + j);
    } else {
      for (u64 l = 0; l < jet_width<J> && k0 + l < job.directions; ++l)
        e.c1[l] = read_widened(job.dirs, (k0 + l) * r + j);
    }
  }
  const u64 base = job.context_shared() ? 0 : sample * c;
  for (u64 m = 0; m < c; ++m) arena.context[m] = J{read_widened(job.context, base + m), {}, {}};
}

// The forward of every (set, sample, group of directions) item on elements J.
template <class J, class T>
void jet_fwd_items(const JetJob<T>& job, std::span<T> out) {
  const NetworkCall& call = *job.call;
  const u64 n = call.samples, k_count = job.directions, w = call.output_size();
  const u64 lanes = jet_width<J>;
  const u64 groups = k_count / lanes + (k_count % lanes != 0 ? 1 : 0);
  const u64 items = call.sets * n * groups;
  const IndexTable table = call.index();
  const u64 stride = call.param_stride();
  const u64 arena_size = arena_elements(call.plan, false);
  parallel_for_ranges(items, 1, [&](std::size_t begin, std::size_t end) {
    PooledBuffer<J> buffer(arena_size, J{});
    for (std::size_t q = begin; q < end; ++q) {
      const u64 g = q % groups, i = (q / groups) % n, s = (q / groups) / n;
      const u64 k0 = g * lanes;
      StageArena<J> arena = cut_arena<J>(buffer.get(), call.plan, false);
      gather_jet<J>(job, i, k0, arena);
      const ExecInputs<J, double> in{ParameterView<double>{job.params, s * stride}, arena.context};
      nn_forward<J, double>(call.program, call.plan, table, in, arena.stages, arena.scratch);
      const u64 t = table.stage_offset(call.plan.records);
      if (t > arena.stages.size() || w > arena.stages.size() - t)
        fault("last stage outside the stage region");
      for (u64 l = 0; l < lanes && k0 + l < k_count; ++l) {
        const u64 item = (s * n + i) * k_count + k0 + l;
        if (item * 2 * w + 2 * w > out.size()) fault("item outside the output");
        for (u64 e = 0; e < w; ++e) {
          const Jet2 y = jet_lane(arena.stages[t + e], l);
          out[item * 2 * w + e] = static_cast<T>(y.c1);
          out[item * 2 * w + w + e] = static_cast<T>(y.c2 * 2.0);
        }
      }
    }
  });
}
}  // namespace detail

// The bytes of one element of the forward's work buffer for K directions.
inline u64 jet_forward_element_bytes(u64 directions) {
  return directions == 1 ? sizeof(Jet2) : sizeof(JetLanes<kJetDirections>);
}

// Writes every item's 2w entries: c1 of the last stage, then 2 c2 (doubled in f64, then stored).
// Several directions run as the lanes of one JetLanes element: the value steps then run once per
// sample for all of them, and every lane takes the steps of a Jet2 of its direction.
template <class T>
void nn_jet_fwd_parallel(const JetJob<T>& job, std::span<T> out) {
  const NetworkCall& call = *job.call;
  if (call.sets * call.samples * job.directions == 0 || call.output_size() == 0) return;
  if (job.directions == 1)
    detail::jet_fwd_items<Jet2>(job, out);
  else
    detail::jet_fwd_items<JetLanes<kJetDirections>>(job, out);
}

namespace detail {
// What both jet VJP block functions start from: the call's sizes, block b's samples and its results,
// zeroed (every set's parameter record; the block's inputs and, unless shared, its context).
struct JetVjpBlock {
  u64 sets = 0, samples = 0, stride = 0, r = 0, c = 0, w = 0, directions = 0, wp = 0;
  bool shared = false;
  BlockRange range;
  IndexTable table;
  VjpBlockResult result;

  // The samples that run: none without output entries, whose cotangents are all zero (see
  // nn_vjp_block).
  u64 item_end() const { return w == 0 ? range.start : range.end; }
  // Item (set s, sample i, direction k): its row of the cotangent operand, sets n K 2w.
  u64 item(u64 s, u64 i, u64 k) const { return (s * samples + i) * directions + k; }
  // Where the last stage lies in a region of `size` elements.
  u64 last_stage(u64 size) const {
    const u64 t = table.stage_offset(table.records);
    if (t > size || w > size - t) fault("last stage outside the stage region");
    return t;
  }
  std::span<double> param_slice(u64 s) { return std::span<double>(result.params).subspan(s * wp, stride); }
  // Adds one item's entry-2 cotangents of sample i, set s: input(j) for the inputs, context(m) for
  // the context (into the set's record when the context is shared).
  template <class Input, class Context>
  void add_item(u64 i, u64 s, Input&& input, Context&& context) {
    for (u64 j = 0; j < r; ++j) checked(result.inputs, (i - range.start) * r + j) += input(j);
    for (u64 m = 0; m < c; ++m) {
      const double g = context(m);
      if (shared)
        checked(result.params, s * wp + stride + m) += g;
      else
        checked(result.context, (i - range.start) * c + m) += g;
    }
  }
};

template <class T>
JetVjpBlock start_jet_vjp_block(const JetJob<T>& job, u64 b) {
  const NetworkCall& call = *job.call;
  JetVjpBlock k;
  k.sets = call.sets;
  k.samples = call.samples;
  k.stride = call.param_stride();
  k.r = call.input_size();
  k.c = call.context_size();
  k.w = call.output_size();
  k.directions = job.directions;
  k.wp = job.record_width();
  k.shared = job.context_shared();
  if (k.wp < k.stride) fault("parameter record narrower than the parameter set");
  k.range = block_range(k.samples, job.blocks, b);
  k.table = call.index();
  const u64 rows = k.range.end - k.range.start;
  k.result.params.assign(k.sets * k.wp, 0.0);
  k.result.inputs.assign(rows * k.r, 0.0);
  k.result.context.assign(k.shared ? 0 : rows * k.c, 0.0);
  return k;
}
}  // namespace detail

// The VJP of one block of samples. The tape of a sample runs once for a group of directions on
// elements J (their lanes); each direction's reverse then runs on its own lane of that tape, as Jet2.
template <class J, class T>
VjpBlockResult nn_jet_vjp_block(const JetJob<T>& job, std::span<Jet2> buffer, std::span<J> tape_buffer, u64 b) {
  using detail::read_widened;
  const NetworkCall& call = *job.call;
  const u64 lanes = detail::jet_width<J>;
  detail::JetVjpBlock k = detail::start_jet_vjp_block(job, b);
  const u64 w = k.w;
  for (u64 i = k.range.start; i < k.item_end(); ++i)
    for (u64 s = 0; s < k.sets; ++s)
      for (u64 k0 = 0; k0 < k.directions; k0 += lanes) {
        StageArena<J> tape = cut_arena<J>(tape_buffer, call.plan, false);
        detail::gather_jet<J>(job, i, k0, tape);
        const ExecInputs<J, double> tape_in{ParameterView<double>{job.params, s * k.stride}, tape.context};
        nn_forward_tape<J, double>(call.program, call.plan, k.table, tape_in, tape.stages, tape.scratch);
        for (u64 l = 0; l < lanes && k0 + l < k.directions; ++l) {
          StageArena<Jet2> arena = cut_arena<Jet2>(buffer, call.plan, true);
          if (arena.stages.size() != tape.stages.size() || arena.context.size() != tape.context.size())
            fault("tape and reverse regions differ");
          for (u64 e = 0; e < arena.stages.size(); ++e) arena.stages[e] = detail::jet_lane(tape.stages[e], l);
          for (u64 m = 0; m < arena.context.size(); ++m) arena.context[m] = detail::jet_lane(tape.context[m], l);
          std::fill(arena.context_cotangents.begin(), arena.context_cotangents.end(), Jet2{});
          const ExecInputs<Jet2, double> in{ParameterView<double>{job.params, s * k.stride}, arena.context};
          std::fill(arena.stage_cotangents.begin(), arena.stage_cotangents.end(), Jet2{});
          const u64 t = k.last_stage(arena.stage_cotangents.size());
          const u64 q = k.item(s, i, k0 + l);
          for (u64 e = 0; e < w; ++e) {
            const double g1 = read_widened(job.cotangent, q * 2 * w + e);
            const double g2 = read_widened(job.cotangent, q * 2 * w + w + e);
            arena.stage_cotangents[t + e] = Jet2{2.0 * g2, g1, 0.0};
          }
          nn_reverse<Jet2, double, double>(call.program, call.plan, k.table, in, arena.stages,
                                      arena.stage_cotangents, arena.context_cotangents,
                                      arena.scratch, k.param_slice(s));
          k.add_item(i, s, [&](u64 j) { return arena.stage_cotangents[j].c2; },
                     [&](u64 m) { return arena.context_cotangents[m].c2; });
        }
      }
  return std::move(k.result);
}

// The VJP of one block of samples when every record has a reverse rule over direction lanes: the
// tape of a sample runs once for a group of directions, and so does the reverse, on cotangents with a
// lane per direction. `cot_buffer` is cut like the tape (stages, context, scratch) and holds their
// cotangents.
template <class T>
VjpBlockResult nn_jet_vjp_block_lanes(const JetJob<T>& job, std::span<JetLanes<kJetDirections>> tape_buffer,
                                      std::span<CotangentLanes<kJetDirections>> cot_buffer,
                                      std::vector<double>& rows, u64 b) {
  using J = JetLanes<kJetDirections>;
  using C = CotangentLanes<kJetDirections>;
  using detail::read_widened;
  const NetworkCall& call = *job.call;
  detail::JetVjpBlock k = detail::start_jet_vjp_block(job, b);
  const u64 w = k.w;
  for (u64 i = k.range.start; i < k.item_end(); ++i)
    for (u64 s = 0; s < k.sets; ++s)
      for (u64 k0 = 0; k0 < k.directions; k0 += kJetDirections) {
        const u64 active = std::min<u64>(kJetDirections, k.directions - k0);
        StageArena<J> tape = cut_arena<J>(tape_buffer, call.plan, false);
        StageArena<C> cot = cut_arena<C>(cot_buffer, call.plan, false);
        if (cot.stages.size() != tape.stages.size() || cot.context.size() != tape.context.size() ||
            cot.scratch.size() != tape.scratch.size())
          fault("tape and cotangent regions differ");
        detail::gather_jet<J>(job, i, k0, tape);
        const ExecInputs<J, double> in{ParameterView<double>{job.params, s * k.stride}, tape.context};
        nn_forward_tape<J, double>(call.program, call.plan, k.table, in, tape.stages, tape.scratch);
        std::fill(cot.stages.begin(), cot.stages.end(), C{});
        std::fill(cot.context.begin(), cot.context.end(), C{});
        const u64 t = k.last_stage(cot.stages.size());
        for (u64 l = 0; l < active; ++l) {
          const u64 q = k.item(s, i, k0 + l);
          for (u64 e = 0; e < w; ++e) {
            cot.stages[t + e].c0[l] = 2.0 * read_widened(job.cotangent, q * 2 * w + w + e);
            cot.stages[t + e].c1[l] = read_widened(job.cotangent, q * 2 * w + e);
          }
        }
        run_reverse_jet_lanes<double>(call.program, call.plan, k.table, in, tape.stages, cot.stages, cot.context,
                                      tape.scratch, cot.scratch, active, rows, k.param_slice(s));
        for (u64 l = 0; l < active; ++l)
          k.add_item(i, s, [&](u64 j) { return cot.stages[j].c2[l]; }, [&](u64 m) { return cot.context[m].c2[l]; });
      }
  return std::move(k.result);
}

template <class J, class T>
std::vector<VjpBlockResult> jet_vjp_blocks(const JetJob<T>& job, u64 arena_size) {
  std::vector<VjpBlockResult> results(job.blocks);
  const u64 tape_size = arena_elements(job.call->plan, false);
  parallel_for_ranges(job.blocks, 1, [&](std::size_t begin, std::size_t end) {
    PooledBuffer<Jet2> buffer(arena_size, Jet2{});
    PooledBuffer<J> tape(tape_size, J{});
    for (std::size_t b = begin; b < end; ++b)
      results[b] = nn_jet_vjp_block<J, T>(job, buffer.get(), tape.get(), b);
  });
  return results;
}

// The tape runs for a group of directions at once as the forward does (same elements, same bits).
template <class T>
std::vector<VjpBlockResult> nn_jet_vjp_parallel(const JetJob<T>& job, u64 arena_size) {
  if (job.directions == 1) return jet_vjp_blocks<Jet2, T>(job, arena_size);
  if (jet_reverse_runs_on_lanes(job.call->program, job.call->plan, job.call->index())) {
    std::vector<VjpBlockResult> results(job.blocks);
    const u64 size = arena_elements(job.call->plan, false);
    parallel_for_ranges(job.blocks, 1, [&](std::size_t begin, std::size_t end) {
      PooledBuffer<JetLanes<kJetDirections>> tape(size, JetLanes<kJetDirections>{});
      std::vector<CotangentLanes<kJetDirections>> cot(size);
      std::vector<double> rows;
      for (std::size_t b = begin; b < end; ++b)
        results[b] = nn_jet_vjp_block_lanes<T>(job, tape.get(), cot, rows, b);
    });
    return results;
  }
  return jet_vjp_blocks<JetLanes<kJetDirections>, T>(job, arena_size);
}

}  // namespace corvane::nn
