#pragma once
// VJP blocks: the samples are cut into a fixed number of blocks of consecutive samples (a number that
// depends only on the sizes of the call); each block runs, per group of lanes and per parameter set,
// the taped pass and the reverse pass, and returns its own sums. Every sum inside a block runs in a
// fixed order (samples, parameter sets, lanes); the blocks are merged afterwards in block order.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "kernels/nn/arena.hpp"
#include "kernels/nn/call.hpp"
#include "kernels/nn/exec/exec.hpp"
#include "kernels/nn/forward.hpp"
#include "kernels/nn/lanes/lanes.hpp"
#include "kernels/nn/scratch_pool.hpp"

namespace corvane::nn {

// What one block returns: per set a record of P' parameter cotangents followed (context shared) by
// the set's Rc Wc context cotangents; and the input and context cotangent rows of its samples. The
// records lie in `params`, or (a VJP given one buffer for every block's records) in `shared_params`.
struct VjpBlockResult {
  std::vector<double> params;
  std::span<double> shared_params;
  std::vector<double> inputs;
  std::vector<double> context;

  std::span<const double> records() const {
    return shared_params.empty() ? std::span<const double>(params) : std::span<const double>(shared_params);
  }
};

struct VjpJob {
  const NetworkCall* call = nullptr;
  u64 blocks = 1;
  std::span<const double> params;     // sets P'
  std::span<const double> inputs;     // n R0 W0
  std::span<const double> context;    // Rc Wc or n Rc Wc
  std::span<const double> cotangent;  // sets n Rf Wf
  std::span<const float> narrowed{};  // sets P' rounded to f32 once per call (f32 kinds), else empty
  // Blocks x sets x record_width() entries for the blocks' records, or empty (each block then holds
  // its own): one buffer the caller reuses across calls instead of a fresh allocation per block.
  std::span<double> block_params{};
  // Groups taken together by the reverse (1: group by group), and its run work per group
  // (reverse_run_work; 0 when the program runs group by group).
  u64 run_groups = 1;
  u64 run_work = 0;
  // With runs: the parameter blocks ([start, end), sorted, disjoint) every block's last run writes.
  std::span<const std::pair<u64, u64>> run_blocks{};

  bool context_shared() const { return call->context_batch == 1; }
  u64 record_width() const {
    return call->param_stride() + (context_shared() ? call->context_size() : 0);
  }
};

struct BlockRange {
  u64 start = 0, end = 0;
};

// Block b of `blocks` over n samples: size ceil(n / blocks), the last blocks possibly empty.
inline BlockRange block_range(u64 n, u64 blocks, u64 b) {
  const u64 count = std::max<u64>(blocks, 1);
  const u64 size = n / count + (n % count != 0 ? 1 : 0);
  const u64 start = std::min(n, b * size);
  return {start, std::min(n, start + size)};
}

namespace detail {
template <class T>
T& checked(std::vector<T>& v, u64 i) {
  if (i >= v.size()) fault(format_message("block entry {} out of range for {}", i, v.size()));
  return v[i];
}
template <class T>
T& checked(std::span<T> v, u64 i) {
  if (i >= v.size()) fault(format_message("block entry {} out of range for {}", i, v.size()));
  return v[i];
}

// Block b's records: zeros of its own in result.params, or its share of the job's buffer.
inline std::span<double> take_block_records(const VjpJob& job, u64 b, VjpBlockResult& result) {
  const u64 sets = job.call->sets, wp = job.record_width();
  if (job.block_params.empty()) {
    result.params.assign(sets * wp, 0.0);
    return result.params;
  }
  const u64 size = mul_or_fault(sets, wp);
  if (b >= job.blocks || job.block_params.size() / std::max<u64>(size, 1) < job.blocks)
    fault("block records beyond their buffer");
  result.shared_params = job.block_params.subspan(b * size, size);
  return result.shared_params;
}

// Clears the records a block adds to. A block that runs writes each set's dense parameter blocks (its
// last run) and shared context sums (at the end) over whatever the reused buffer held: only the
// entries between them start at zero.
inline void clear_block_records(const VjpJob& job, BlockRange range, std::span<double> records) {
  const NetworkCall& call = *job.call;
  const u64 stride = call.param_stride(), wp = job.record_width();
  const bool writes_blocks = !job.block_params.empty() && job.run_work > 0 && call.output_size() != 0 &&
                             range.end > range.start;
  if (!writes_blocks) {
    std::fill(records.begin(), records.end(), 0.0);
    return;
  }
  for (u64 set = 0; set < call.sets; ++set) {
    double* at = records.data() + set * wp;
    u64 p = 0;
    for (const auto& [start, end] : job.run_blocks) {
      if (end > stride) fault("parameter block beyond the parameters");
      std::fill(at + p, at + start, 0.0);
      p = end;
    }
    std::fill(at + p, at + stride, 0.0);
  }
}

// The passes of one block over samples [range.start, pass_end): runs of up to run_groups groups of L
// lanes, each under every set in order, and the block's records and cotangent rows they fill.
template <class S, std::size_t L>
struct VjpBlockPasses {
  using E = Lanes<S, L>;

  const VjpJob& job;
  const NetworkCall& call;
  const IndexTable table;
  const BlockRange range;
  const u64 pass_end;
  VjpBlockResult& result;
  const std::span<double> records;
  const u64 n = call.samples, sets = call.sets, stride = call.param_stride();
  const u64 r = call.input_size(), c = call.context_size(), w = call.output_size();
  const u64 wp = job.record_width();
  const bool shared = job.context_shared();
  // A run of groups starts its block's parameter cotangents from zero and leaves their lane sums in
  // the result at the end, so only blocks of several runs read or write these lanes.
  const bool runs = job.run_work > 0;
  const u64 run_groups = std::max<u64>(job.run_groups, 1);
  const bool one_run = runs && pass_end - range.start <= mul_or_fault(run_groups, L);
  // Taken only where read: a take resizes whichever buffer of the kind the thread stored.
  std::optional<PooledBuffer<E>> param_lanes;
  std::vector<double> lane_sums;
  std::vector<S> spare;
  // The work buffer: run_groups arenas, then the run work of every group.
  std::span<E> buffer;
  u64 arena_size = 0;
  std::span<E> run_work;
  std::vector<StageArena<E>> arenas;
  std::vector<LaneGroupViews<E>> views;
  std::vector<const E*> row_ptrs;

  VjpBlockPasses(const VjpJob& job_, std::span<E> buffer_, BlockRange range_, u64 pass_end_, VjpBlockResult& result_,
                 std::span<double> records_)
      : job(job_), call(*job_.call), table(call.index()), range(range_), pass_end(pass_end_), result(result_),
        records(records_) {
    if (!one_run) param_lanes.emplace(sets * stride, E{});
    if (!runs) std::fill(param_lanes->get().begin(), param_lanes->get().end(), E{});
    lane_sums.assign(shared ? sets * L * c : 0, 0.0);
    const u64 work_size = mul_or_fault(run_groups, job.run_work);
    if (work_size > buffer_.size()) fault("work buffer shorter than the run work");
    buffer = buffer_;
    arena_size = (buffer.size() - work_size) / run_groups;
    run_work = buffer.subspan(run_groups * arena_size, work_size);
    arenas.resize(run_groups);
    views.resize(run_groups);
    row_ptrs.resize(runs ? run_groups * 8 : 0);
  }

  // The taped pass of group t of the run (samples from v, `used` of them) under the set `params`, its
  // last stage seeded with the set's output cotangent.
  void tape(u64 t, u64 v, u64 used, u64 set, const ParameterView<double>& params) {
    u64 samples[L];
    for (std::size_t k = 0; k < L; ++k) samples[k] = v + std::min<u64>(k, used - 1);
    StageArena<E>& arena = checked(arenas, t);
    arena = cut_arena<E>(buffer.subspan(t * arena_size, arena_size), call.plan, true);
    gather_lanes<S, L>(call, job.inputs, job.context, samples, arena.stages, arena.context);
    std::fill(arena.context_cotangents.begin(), arena.context_cotangents.end(), E{});
    const ExecInputs<E, double> in{params, arena.context};
    nn_forward_tape<E, double>(call.program, call.plan, table, in, arena.stages, arena.scratch);
    std::fill(arena.stage_cotangents.begin(), arena.stage_cotangents.end(), E{});
    const u64 at = table.stage_offset(call.plan.records);
    if (at > arena.stage_cotangents.size() || w > arena.stage_cotangents.size() - at)
      fault("last stage outside the stage region");
    // The group's samples are consecutive: their cotangent rows are one range, checked once.
    const u64 first = mul_or_fault(add_or_fault(mul_or_fault(set, n), v), w);
    if (first > job.cotangent.size() || mul_or_fault(used, w) > job.cotangent.size() - first)
      fault("cotangent rows beyond the cotangent");
    const double* rows_ct = job.cotangent.data() + first;
    for (u64 k = 0; k < used; ++k)
      for (u64 e = 0; e < w; ++e) arena.stage_cotangents[at + e][k] = static_cast<S>(rows_ct[k * w + e]);
  }

  // The input and context cotangents of group t (samples from v, `used` of them) under one set.
  void collect(u64 t, u64 v, u64 used, u64 set) {
    const StageArena<E>& arena = checked(arenas, t);
    const u64 first = (v - range.start) * r;
    if (r > arena.stage_cotangents.size() || first > result.inputs.size() ||
        mul_or_fault(used, r) > result.inputs.size() - first)
      fault("input cotangent rows beyond the block");
    double* rows_in = result.inputs.data() + first;
    for (u64 k = 0; k < used; ++k)
      for (u64 j = 0; j < r; ++j) rows_in[k * r + j] += static_cast<double>(arena.stage_cotangents[j][k]);
    for (u64 e = 0; e < c; ++e)
      for (u64 k = 0; k < used; ++k) {
        const double g = static_cast<double>(arena.context_cotangents[e][k]);
        if (shared)
          checked(lane_sums, (set * L + k) * c + e) += g;
        else
          checked(result.context, (v - range.start + k) * c + e) += g;
      }
  }

  // The reverse of a run of `groups` taped groups (samples from v, the last group's `last_used` of
  // them) under one set, record by record over the groups; the block's last run leaves the set's
  // parameter cotangent sums in its record.
  void reverse_run(u64 v, u64 groups, u64 last_used, u64 set, const ParameterView<double>& view,
                   std::span<E> lanes_slice) {
    for (u64 t = 0; t < groups; ++t)
      views[t] = LaneGroupViews<E>{arenas[t].stages, arenas[t].stage_cotangents, arenas[t].context,
                                   arenas[t].context_cotangents, arenas[t].scratch};
    const bool last = v + (groups - 1) * L + last_used == pass_end;
    const RunEnds ends{last_used, v == range.start, last ? records.subspan(set * wp, stride) : std::span<double>()};
    run_reverse_lanes_run<S, L>(call.program, call.plan, table, view,
                                std::span<const LaneGroupViews<E>>(views.data(), groups), ends, run_work, row_ptrs,
                                lanes_slice);
  }

  // The reverse of the one taped group (its `used` lanes carry samples). A short group's spare lanes
  // repeat the last sample with a zero seed; a non-finite intermediate there (0 * inf) must not reach
  // a parameter cotangent, so their entries are put back as they were before this pass.
  void reverse_group(u64 used, const ParameterView<double>& view, std::span<E> lanes_slice) {
    const StageArena<E>& arena = arenas[0];
    const bool short_group = used < L;
    if (short_group) {
      spare.resize(stride * (L - used));
      for (u64 p = 0; p < stride; ++p)
        for (u64 k = used; k < L; ++k) spare[p * (L - used) + (k - used)] = lanes_slice[p][k];
    }
    const ExecInputs<E, double> in{view, arena.context};
    nn_reverse<E, double, E>(call.program, call.plan, table, in, arena.stages, arena.stage_cotangents,
                             arena.context_cotangents, arena.scratch, lanes_slice);
    if (short_group)
      for (u64 p = 0; p < stride; ++p)
        for (u64 k = used; k < L; ++k) lanes_slice[p][k] = spare[p * (L - used) + (k - used)];
  }

  // Every sample of the block: a run of up to run_groups consecutive groups at a time (only the
  // block's last group can be short); every sample still sees the sets in order, and every sum over
  // groups runs in group order.
  void pass_samples() {
    for (u64 v = range.start; v < pass_end;) {
      const u64 left = pass_end - v;
      const u64 groups = std::min<u64>(run_groups, left / L + (left % L != 0 ? 1 : 0));
      const u64 last_used = std::min<u64>(left - (groups - 1) * L, L);
      auto used_of = [&](u64 t) { return t + 1 == groups ? last_used : u64{L}; };
      for (u64 set = 0; set < sets; ++set) {
        const auto params = job.params.subspan(set * stride, stride);
        const auto lanes_slice =
            one_run ? std::span<E>() : std::span<E>(param_lanes->get()).subspan(set * stride, stride);
        const ParameterView<double> view{
            params, 0, job.narrowed.empty() ? std::span<const float>() : job.narrowed.subspan(set * stride, stride)};
        for (u64 t = 0; t < groups; ++t) tape(t, v + t * L, used_of(t), set, view);
        if (runs)
          reverse_run(v, groups, last_used, set, view, lanes_slice);
        else
          reverse_group(last_used, view, lanes_slice);
        for (u64 t = 0; t < groups; ++t) collect(t, v + t * L, used_of(t), set);
      }
      v += (groups - 1) * L + last_used;
    }
  }

  // The records' lane sums (lane 0 first, in f64): the parameter cotangents where the block ran group
  // by group (a run leaves its own), and the shared context cotangents.
  void sum_lanes() {
    for (u64 set = 0; set < sets; ++set) {
      for (u64 p = 0; p < stride && !runs; ++p) {
        double sum = 0.0;
        const E& lanes = param_lanes->get()[set * stride + p];
        for (std::size_t k = 0; k < L; ++k) sum = sum + static_cast<double>(lanes[k]);
        checked(records, set * wp + p) = sum;
      }
      if (shared)
        for (u64 e = 0; e < c; ++e) {
          double sum = 0.0;
          for (std::size_t k = 0; k < L; ++k) sum = sum + checked(lane_sums, (set * L + k) * c + e);
          checked(records, set * wp + stride + e) = sum;
        }
    }
  }
};
}  // namespace detail

template <class S, std::size_t L>
VjpBlockResult nn_vjp_block(const VjpJob& job, std::span<Lanes<S, L>> buffer, u64 b) {
  const NetworkCall& call = *job.call;
  const BlockRange range = block_range(call.samples, job.blocks, b);
  const u64 rows = range.end - range.start;
  VjpBlockResult result;
  const std::span<double> records = detail::take_block_records(job, b, result);
  detail::clear_block_records(job, range, records);
  result.inputs.assign(rows * call.input_size(), 0.0);
  result.context.assign(job.context_shared() ? 0 : rows * call.context_size(), 0.0);
  // An output of no entries has a zero cotangent everywhere: no pass can change the sums, and
  // skipping them keeps a call with many samples and sets from looping for nothing. A block without
  // passes (no samples) needs no work memory at all.
  const u64 pass_end = call.output_size() == 0 ? range.start : range.end;
  if (pass_end == range.start) return result;
  detail::VjpBlockPasses<S, L> passes(job, buffer, range, pass_end, result, records);
  passes.pass_samples();
  passes.sum_lanes();
  return result;
}

// Runs blocks 0 .. blocks-1 on the pool; one work buffer per run of consecutive blocks.
template <class S, std::size_t L>
std::vector<VjpBlockResult> nn_vjp_parallel(const VjpJob& job, u64 arena_size) {
  using E = Lanes<S, L>;
  std::vector<VjpBlockResult> results(job.blocks);
  const NetworkCall& call = *job.call;
  // Blocks without samples (or an output of no entries) run no pass: they take no arena.
  const u64 arena = call.samples == 0 || call.output_size() == 0
                        ? 0
                        : mul_or_fault(add_or_fault(arena_size, job.run_work), std::max<u64>(job.run_groups, 1));
  parallel_for_ranges(job.blocks, 1, [&](std::size_t begin, std::size_t end) {
    PooledBuffer<E> buffer(arena, E{});
    for (std::size_t b = begin; b < end; ++b) results[b] = nn_vjp_block<S, L>(job, buffer.get(), b);
  });
  return results;
}

}  // namespace corvane::nn
