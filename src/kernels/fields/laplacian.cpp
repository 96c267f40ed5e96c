#include "kernels/fields/laplacian.hpp"

#include <algorithm>
#include <cmath>

#include "base/checked.hpp"
#include "base/parallel.hpp"
#include "kernels/fields/field_operands.hpp"
#include "math/reduce.hpp"

namespace corvane::fields {
namespace {

// The dense factor of this many nodes is 2 GiB; beyond it (or where the profile is much cheaper) the
// profile form is used, whose values are held to the same 2 GiB per task. The tasks of one call
// together hold at most kScratchBudget bytes.
constexpr std::uint64_t kMaxDenseNodes = 16384;
constexpr std::uint64_t kMaxFactorValues = std::uint64_t{1} << 28;
constexpr std::uint64_t kScratchBudget = std::uint64_t{4} << 30;
// Multiply-adds of all batch elements' factorizations together (the profile's products and entries),
// about ten seconds of one core.
constexpr std::uint64_t kWorkBudget = std::uint64_t{1} << 34;
// The dense factorization runs in vector tiles, the profile's in scalar chains, about five times
// slower per product: the dense form is taken when the profile saves less than that.
constexpr std::uint64_t kProfileSlowdown = 5;
// Below this order a factorization is too short to be worth splitting over the pool.
constexpr std::uint64_t kParallelOrder = 192;

template <class T>
struct LaplacianCall {
  LaplacianDims dims;
  std::uint64_t ground = 0;
  EdgeList edges;
  BatchView<T> weights, injections;
};

// Interfaces steps 3 to 6 of both targets: sizes, ground node, batches and the edge list.
template <class T>
ErrorOr<LaplacianCall<T>> read_call(const FrameOperands& ops) {
  LaplacianCall<T> call;
  LaplacianDims& d = call.dims;
  d.nodes = dim_from_end(ops.args[2], 1, 1);
  auto ground = input_span<T>(ops.args[3]);
  if (ground.empty()) return KernelError{"missing code argument"};
  if (d.nodes < 2) return KernelError{"laplacian_solve: need at least 2 nodes"};
  // NaN, a negative value or a fraction reads 2^32 - 1, which the range test refuses.
  call.ground = read_whole_code(ground[0]);
  if (call.ground >= d.nodes)
    return refused_value("laplacian_solve", "ground",
                         format_message("a node from 0 to {} (one of the {} nodes)", d.nodes - 1, d.nodes), ground[0]);
  auto edges = input_span<T>(ops.args[0]);
  if (edges.size() % 2 != 0) return KernelError{"laplacian_solve: edges must be [m, 2]"};
  if (edges.empty()) return KernelError{"laplacian_solve: need at least one edge"};
  d.edges = edges.size() / 2;
  CORVANE_TRY_ASSIGN(weights, make_batch_view(input_span<T>(ops.args[1]), d.edges));
  call.weights = weights;
  CORVANE_TRY_ASSIGN(injections, make_batch_view(input_span<T>(ops.args[2]), d.nodes));
  call.injections = injections;
  d.weight_batch = call.weights.count;
  d.injection_batch = call.injections.count;
  CORVANE_TRY_ASSIGN(batch, unify_batch_counts({d.weight_batch, d.injection_batch}));
  d.batch = batch;
  CORVANE_TRY_ASSIGN(list, graph_edges_collect("laplacian_solve", edges, d.edges, d.nodes));
  call.edges = std::move(list);
  return call;
}

// The form of the factorization and how many tasks share the batch: one scratch each, within the
// memory budget.
struct SolverPlan {
  LaplacianProfile profile;
  LaplacianSolver solver;
  std::uint64_t tasks = 0;
};

Status plan_solver(const LaplacianDims& d, const GroundedSystem& sys, SolverPlan& plan) {
  plan.solver.sys = sys;
  if (d.batch == 0) return std::nullopt;
  const std::uint64_t n = sys.order();
  std::uint64_t products = 0;
  profile_rows(sys, plan.profile, products);
  const std::uint64_t entries = plan.profile.size();
  const std::uint64_t per_item = size_sum(products, entries);
  if (size_product(per_item, d.batch) > kWorkBudget)
    return kernel_error("laplacian_solve: {} items of {} nodes at {} multiply-adds each exceed the budget of {} "
                        "multiply-adds",
                        d.batch, d.nodes, per_item, kWorkBudget);
  // The dense form does n^3/6 products (n below 2^14 here, so no wrap), on every idle thread when the
  // batch leaves some.
  const std::uint64_t threads = std::max(1, worker_pool().max_concurrency());
  const std::uint64_t spread = n >= kParallelOrder ? std::max<std::uint64_t>(1, threads / d.batch) : 1;
  const bool dense =
      n < kMaxDenseNodes && n * n / 6 * n <= size_product(products, kProfileSlowdown * spread);
  if (!dense && entries > kMaxFactorValues)
    return kernel_error("laplacian_solve: the factor of {} nodes keeps {} values, more than the limit of {}",
                        d.nodes, entries, kMaxFactorValues);
  const std::uint64_t bytes = ((dense ? n * n : entries) + 4 * d.nodes) * sizeof(double);
  plan.tasks = std::min({d.batch, threads, std::max<std::uint64_t>(1, kScratchBudget / bytes)});
  if (dense) {
    plan.solver.parallel = plan.tasks < threads && n >= kParallelOrder;
  } else {
    profile_columns(plan.profile);
    plan.solver.profile = &plan.profile;
  }
  return std::nullopt;
}

// Runs body(b, scratch) for every batch element, consecutive elements per task.
template <class Body>
void for_each_element(const LaplacianDims& d, const SolverPlan& plan, Body&& body) {
  parallel_for(plan.tasks, [&](std::size_t task) {
    const std::uint64_t b0 = task * d.batch / plan.tasks, b1 = (task + 1) * d.batch / plan.tasks;
    LaplacianScratch scratch(plan.solver);
    for (std::uint64_t b = b0; b < b1; ++b) body(b, scratch);
  });
}

}  // namespace

Status laplacian_fwd(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(call, read_call<T>(ops));
    const LaplacianDims& d = call.dims;
    if (length_of(ops.rets[0]) != size_product(d.batch, d.nodes))
      return KernelError{"laplacian_solve: output length mismatch"};
    SolverPlan plan;
    if (auto e = plan_solver(d, GroundedSystem{&call.edges, d.nodes, call.ground}, plan)) return e;
    auto out = output_span<T>(ops.rets[0]);
    for_each_element(d, plan, [&](std::uint64_t b, LaplacianScratch& s) {
      laplacian_solve_one(plan.solver, call.weights.item(b), call.injections.item(b), s,
                          out.subspan(b * d.nodes, d.nodes));
    });
    return std::nullopt;
  });
}

Status laplacian_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(call, read_call<T>(ops));
    const LaplacianDims& d = call.dims;
    auto d_weights = output_span<T>(ops.rets[0]);
    auto d_injections = output_span<T>(ops.rets[1]);
    auto cot = input_span<T>(ops.args[4]);
    if (d_injections.size() != call.injections.elements.size() ||
        d_weights.size() != call.weights.elements.size() ||
        cot.size() != size_product(d.batch, d.nodes))
      return KernelError{"laplacian_solve: cotangent or gradient length mismatch"};
    SolverPlan plan;
    if (auto e = plan_solver(d, GroundedSystem{&call.edges, d.nodes, call.ground}, plan)) return e;
    // A shared operand's cotangent is the pairwise sum over the batch, in batch order: those
    // records are kept until every element is solved; unshared ones go straight to the output.
    const bool shared_w = d.weight_batch == 1 && d.batch > 1;
    const bool shared_i = d.injection_batch == 1 && d.batch > 1;
    std::vector<double> rec_w(shared_w ? d.batch * d.edges : 0), rec_i(shared_i ? d.batch * d.nodes : 0);
    parallel_for(plan.tasks, [&](std::size_t task) {
      const std::uint64_t b0 = task * d.batch / plan.tasks, b1 = (task + 1) * d.batch / plan.tasks;
      LaplacianScratch scratch(plan.solver);
      std::vector<double> gi(d.nodes), gw(d.edges);
      for (std::uint64_t b = b0; b < b1; ++b) {
        laplacian_vjp_one(plan.solver, call.weights.item(b), call.injections.item(b),
                          cot.subspan(b * d.nodes, d.nodes), scratch, gi, gw);
        if (shared_w)
          std::copy(gw.begin(), gw.end(), rec_w.begin() + b * d.edges);
        else
          for (std::uint64_t j = 0; j < d.edges; ++j) d_weights[b * d.edges + j] = static_cast<T>(gw[j]);
        if (shared_i)
          std::copy(gi.begin(), gi.end(), rec_i.begin() + b * d.nodes);
        else
          for (std::uint64_t i = 0; i < d.nodes; ++i) d_injections[b * d.nodes + i] = static_cast<T>(gi[i]);
      }
    });
    // With no batch element a shared operand's cotangent is zero.
    auto reduce = [&](bool shared, std::uint64_t count, std::uint64_t inner, const std::vector<double>& rec,
                      std::span<T> dst) {
      if (d.batch == 0 && count == 1) std::fill(dst.begin(), dst.end(), T(0));
      if (!shared) return;
      for (std::uint64_t j = 0; j < inner; ++j)
        dst[j] = static_cast<T>(pairwise_sum_of(d.batch, [&](std::size_t b) { return rec[b * inner + j]; }));
    };
    reduce(shared_w, d.weight_batch, d.edges, rec_w, d_weights);
    reduce(shared_i, d.injection_batch, d.nodes, rec_i, d_injections);
    return std::nullopt;
  });
}

}  // namespace corvane::fields
