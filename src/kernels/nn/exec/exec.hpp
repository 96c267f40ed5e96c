#pragma once
// The executors' entry points, as the drivers call them: the forward (inference) pass, the taped
// forward pass of a VJP and the reverse pass, over one element type E (a lane element or Jet2) with
// parameters of type P (f64; the jet drivers widen f32 parameters once per call).

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "kernels/nn/exec/program.hpp"
#include "kernels/nn/lanes/jet.hpp"
#include "kernels/nn/lanes/lanes.hpp"

namespace corvane::nn {

// One parameter set as the executors read it: record offset o addresses data[base + o]; base is
// s P' for the jet kinds (which see the call's whole buffer) and 0 for the lane kinds (which see the
// set's own P' entries).
template <class P>
struct ParameterView {
  std::span<const P> data;
  u64 base = 0;
  // The same entries rounded to f32 once per call, where the f32 lane forward keeps them (else empty):
  // its dense rows read each weight as the lane scalar.
  std::span<const float> narrowed{};

  double operator[](u64 o) const {
    const u64 i = base + o;
    if (o > data.size() || i >= data.size())
      fault(format_message("parameter {} outside a parameter view of {}", o, data.size() - base));
    return static_cast<double>(data[i]);
  }
};

template <class E, class P>
struct ExecInputs {
  ParameterView<P> params;
  std::span<const E> context;  // Rc Wc elements
};

// The forward interpreter of one group of lanes (forward_exec.cpp).
template <class S, std::size_t L>
void run_forward_lanes(std::span<const double> program, const ProgramPlan& plan,
                       const IndexTable& table, const ExecInputs<Lanes<S, L>, double>& inputs,
                       std::span<Lanes<S, L>> stages, std::span<Lanes<S, L>> scratch);

// The reverse interpreter of one group of lanes (reverse_exec.cpp).
template <class S, std::size_t L>
void run_reverse_lanes(std::span<const double> program, const ProgramPlan& plan, const IndexTable& table,
                       const ExecInputs<Lanes<S, L>, double>& inputs, std::span<const Lanes<S, L>> stages,
                       std::span<Lanes<S, L>> stage_cotangents, std::span<Lanes<S, L>> context_cotangents,
                       std::span<Lanes<S, L>> scratch, std::span<Lanes<S, L>> param_cotangents);

// One group of lanes of a run, as the taped pass left it: its stages, their cotangents (the last
// stage's seeded), its context lanes and their cotangents, and its own scratch.
template <class E>
struct LaneGroupViews {
  std::span<const E> stages;
  std::span<E> stage_cotangents;
  std::span<const E> context;
  std::span<E> context_cotangents;
  std::span<E> scratch;
};

// Where a run stands in its block: `used` lanes of its last group carry samples (the others keep
// their parameter cotangents); a `fresh` run is the block's first, whose parameter cotangents are
// all zero so far (their lanes need not be read); a non-empty `sums` (the set's P' entries) marks the
// block's last run, which leaves each parameter cotangent's lane sum there instead of its lanes.
struct RunEnds {
  std::size_t used = 0;
  bool fresh = false;
  std::span<double> sums;
};

// Elements of run work memory the reverse needs per group to take a run of groups record by record
// (run_reverse_lanes_run), or 0 when the program must run group by group: every record is op_dense
// with fewer than four rows or moves stages without parameters, and the dense records' parameter
// blocks are disjoint, so no parameter cotangent gains terms from two records (whose interleaving
// per group a run would change). With `blocks`, also the dense records' weight and bias blocks
// ([start, end), sorted): the parameter cotangents a block's last run writes, every one of them.
u64 reverse_run_work(std::span<const double> program, const ProgramPlan& plan, const IndexTable& table,
                     std::vector<std::pair<u64, u64>>* blocks = nullptr);

// The reverse of consecutive groups (each as run_reverse_lanes would take it), record by record over
// the groups, for programs with reverse_run_work > 0. `work` holds reverse_run_work elements per
// group; `row_ptrs` eight pointers per group.
template <class S, std::size_t L>
void run_reverse_lanes_run(std::span<const double> program, const ProgramPlan& plan, const IndexTable& table,
                           const ParameterView<double>& params, std::span<const LaneGroupViews<Lanes<S, L>>> groups,
                           const RunEnds& ends, std::span<Lanes<S, L>> work,
                           std::span<const Lanes<S, L>*> row_ptrs, std::span<Lanes<S, L>> param_cotangents);

// The directions one JetLanes element carries: a 512-bit register of f64 per jet coefficient.
inline constexpr std::size_t kJetDirections = 8;

// The jet forward interpreter of one sample along one direction (J = Jet2) or kJetDirections of
// them (J = JetLanes) (jet_forward_exec.cpp); P is the parameter type (built for f64).
template <class J, class P>
void run_forward_jet(std::span<const double> program, const ProgramPlan& plan, const IndexTable& table,
                     const ExecInputs<J, P>& inputs, std::span<J> stages, std::span<J> scratch);

// The jet reverse interpreter of one item (jet_reverse_exec.cpp): cotangent jets in reversed order,
// parameter cotangents as f64 pairings.
template <class P>
void run_reverse_jet(std::span<const double> program, const ProgramPlan& plan, const IndexTable& table,
                     const ExecInputs<Jet2, P>& inputs, std::span<const Jet2> stages,
                     std::span<Jet2> stage_cotangents, std::span<Jet2> context_cotangents,
                     std::span<Jet2> scratch, std::span<double> param_cotangents);

// Whether every record of the program has a jet reverse rule over direction lanes.
bool jet_reverse_runs_on_lanes(std::span<const double> program, const ProgramPlan& plan, const IndexTable& table);

// The jet reverse of one sample along up to kJetDirections directions (jet_reverse_exec.cpp): the
// tape's jets, cotangent jets with every entry per direction, the first `active` lanes carrying one;
// `cot_scratch` is as long as `scratch`; `rows` is f64 work memory the rules may grow. Lane l gives the stage and context cotangents of
// run_reverse_jet along direction l; the parameter cotangents gain the lanes in order.
template <class P>
void run_reverse_jet_lanes(std::span<const double> program, const ProgramPlan& plan, const IndexTable& table,
                           const ExecInputs<JetLanes<kJetDirections>, P>& inputs,
                           std::span<const JetLanes<kJetDirections>> stages,
                           std::span<CotangentLanes<kJetDirections>> stage_cotangents,
                           std::span<CotangentLanes<kJetDirections>> context_cotangents,
                           std::span<JetLanes<kJetDirections>> scratch,
                           std::span<CotangentLanes<kJetDirections>> cot_scratch, u64 active,
                           std::vector<double>& rows, std::span<double> param_cotangents);

template <class E>
struct is_lanes : std::false_type {};
template <class S, std::size_t L>
struct is_lanes<Lanes<S, L>> : std::true_type {};

template <class E, class P>
void nn_forward(std::span<const double> program, const ProgramPlan& plan, const IndexTable& table,
                const ExecInputs<E, P>& inputs, std::span<E> stages, std::span<E> scratch) {
  if constexpr (is_jet_v<E>)
    run_forward_jet<E, P>(program, plan, table, inputs, stages, scratch);
  else
    run_forward_lanes<typename E::scalar, E::lanes>(program, plan, table, inputs, stages, scratch);
}

// The taped pass is the forward pass: every stage it leaves is the tape.
template <class E, class P>
void nn_forward_tape(std::span<const double> program, const ProgramPlan& plan,
                     const IndexTable& table, const ExecInputs<E, P>& inputs, std::span<E> stages,
                     std::span<E> scratch) {
  nn_forward<E, P>(program, plan, table, inputs, stages, scratch);
}

// G: the parameter cotangent element, E for the lane kinds, double for the jets.
template <class E, class P, class G>
void nn_reverse(std::span<const double> program, const ProgramPlan& plan, const IndexTable& table,
                const ExecInputs<E, P>& inputs, std::span<const E> stages, std::span<E> stage_cotangents,
                std::span<E> context_cotangents, std::span<E> scratch, std::span<G> param_cotangents) {
  if constexpr (is_jet_v<E>)
    run_reverse_jet<P>(program, plan, table, inputs, stages, stage_cotangents, context_cotangents, scratch,
                       param_cotangents);
  else
    run_reverse_lanes<typename E::scalar, E::lanes>(program, plan, table, inputs, stages, stage_cotangents,
                                                    context_cotangents, scratch, param_cotangents);
}

}  // namespace corvane::nn
