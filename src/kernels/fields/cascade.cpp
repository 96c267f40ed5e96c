#include "kernels/fields/cascade.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/checked.hpp"
#include "kernels/fields/field_operands.hpp"

namespace corvane::fields {
namespace {

struct CascadeShape {
  std::uint64_t nodes, edges, steps;
  std::string steps_given;  // the step count as the caller wrote it, for the budget's refusal
};

// N from the node values' last dimension, E from the edges' second-to-last, S from the step operand.
template <class T>
ErrorOr<CascadeShape> read_shape(const FrameOperands& ops) {
  CascadeShape s;
  s.nodes = dim_from_end(ops.args[0], 1, 1);
  s.edges = dim_from_end(ops.args[1], 2, 1);
  auto steps = input_span<T>(ops.args[3]);
  if (steps.empty()) return kernel_error("missing {} argument", "steps");
  // A whole number (infinity is none); a count beyond 64 bits saturates and the budget refuses it,
  // quoting the count given.
  const double v = static_cast<double>(steps[0]);
  if (!(v >= 0.0) || !is_whole(v) || std::isinf(v))
    return refused_value("cascade", "steps", "a whole number of at least 0", steps[0]);
  s.steps = saturating_uint64(v);
  s.steps_given = format_message("{}", Given<T>{steps[0]});
  return s;
}

// The call's cost against the stated budgets (see cascade.hpp). Every step costs at least one update,
// even over an empty batch: a sweep's loop counter runs whatever the batch holds.
Status check_budget(const char* target, const CascadeShape& s, std::uint64_t batch, bool tape) {
  auto per_step = checked_add(s.edges, s.nodes);
  auto per_item = per_step ? checked_mul(std::max<std::uint64_t>(*per_step, 1), s.steps) : std::nullopt;
  auto work = per_item ? checked_mul(*per_item, std::max<std::uint64_t>(batch, 1)) : std::nullopt;
  if (!work || *work > kCascadeWorkBudget)
    return kernel_error("{}: {} steps over {} items of {} nodes and {} edges exceed the budget of {} updates",
                        target, s.steps_given, batch, s.nodes, s.edges, kCascadeWorkBudget);
  if (!tape || batch == 0 || s.steps == 0) return std::nullopt;
  auto kept = checked_add(s.steps, 1);
  auto per = kept ? checked_mul(*kept, s.nodes) : std::nullopt;
  auto values = per ? checked_mul(*per, batch) : std::nullopt;
  if (!values || *values > kCascadeTapeBudget)
    return kernel_error("{}: {} steps over {} items of {} nodes keep more than the budget of {} values", target,
                        s.steps_given, batch, s.nodes, kCascadeTapeBudget);
  return std::nullopt;
}

template <class T>
std::vector<double> widened(std::span<const T> w) {
  return std::vector<double>(w.begin(), w.end());
}

}  // namespace

Status cascade_fwd(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(s, read_shape<T>(ops));
    if (length_of(ops.args[1]) != checked_mul(2, s.edges) || length_of(ops.args[2]) != s.edges)
      return KernelError{"cascade: buffer length mismatch"};
    CORVANE_TRY_ASSIGN(x, make_batch_view(input_span<T>(ops.args[0]), s.nodes));
    if (length_of(ops.rets[0]) != x.elements.size()) return KernelError{"cascade: output length mismatch"};
    CORVANE_TRY_ASSIGN(edges, graph_edges_collect("cascade", input_span<T>(ops.args[1]), s.edges, s.nodes));
    if (auto e = check_budget("cascade", s, x.count, false)) return e;
    cascade_forward(edges, widened(input_span<T>(ops.args[2])), x, s.steps, output_span<T>(ops.rets[0]));
    return std::nullopt;
  });
}

Status cascade_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(s, read_shape<T>(ops));
    if (length_of(ops.args[1]) != checked_mul(2, s.edges) || length_of(ops.args[2]) != s.edges ||
        length_of(ops.rets[1]) != s.edges)
      return KernelError{"cascade_vjp: buffer length mismatch"};
    CORVANE_TRY_ASSIGN(x, make_batch_view(input_span<T>(ops.args[0]), s.nodes));
    CORVANE_TRY_ASSIGN(g, make_batch_view(input_span<T>(ops.args[4]), s.nodes));
    if (length_of(ops.rets[0]) != x.elements.size() || g.count != x.count)
      return KernelError{"cascade_vjp: batch/output length mismatch"};
    CORVANE_TRY_ASSIGN(edges, graph_edges_collect("cascade", input_span<T>(ops.args[1]), s.edges, s.nodes));
    if (auto e = check_budget("cascade_vjp", s, x.count, true)) return e;
    cascade_vjp(edges, widened(input_span<T>(ops.args[2])), x, g, s.steps, output_span<T>(ops.rets[0]),
                output_span<T>(ops.rets[1]));
    return std::nullopt;
  });
}

}  // namespace corvane::fields
