// Handlers of the tree-ensemble family: forward, VJP, leaves, cover, TreeSHAP, monotone projection
// and violation. Each reads the spec before any other operand check.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <variant>

#include "kernels/families.hpp"
#include "kernels/operands.hpp"
#include "kernels/trees/cover.hpp"
#include "kernels/trees/forward.hpp"
#include "kernels/trees/monotone.hpp"
#include "kernels/trees/shap.hpp"
#include "kernels/trees/spec.hpp"
#include "kernels/trees/vjp.hpp"

namespace corvane::trees {
namespace {

// [tau > 0, hard]: hard mode on for any value but 0 (NaN included). The control operand is what the
// forward function makes of its tau and hard arguments.
template <class T>
ErrorOr<trees::RouteMode> read_control(std::span<const T> control) {
  // The length test comes first because both elements are indexed below.
  if (control.size() != 2)
    return kernel_error("forward: control must hold 2 values [tau, hard], got {}", control.size());
  // Written as a negated comparison so that NaN is refused too; `control[0] <= 0` would let it
  // through. Soft routing divides by tau, and the test applies even when hard is set, so a hard
  // call must still pass a positive tau.
  if (!(static_cast<double>(control[0]) > 0.0))
    return refused_value("forward", "tau", "a number greater than 0", control[0]);
  return trees::RouteMode{static_cast<double>(control[0]), static_cast<double>(control[1]) != 0.0};
}

// Operands are x, params, spec and control. The spec is read first because the sets, rows and
// outputs it yields fix the length the output must have.
Status trees_fwd_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    const auto x = input_span<T>(ops, 0), params = input_span<T>(ops, 1);
    CORVANE_TRY_ASSIGN(ens, trees::read_tree_spec<T>(input_span<T>(ops, 2), x.size(), params.size()));
    CORVANE_TRY_ASSIGN(mode, read_control(input_span<T>(ops, 3)));
    const auto out = output_span<T>(ops, 0);
    // The row loop writes at (e B + b) O + k with no bounds check, so the length must match here.
    // With 2 sets, 3 rows and 2 outputs that is 12 values, the last at (1 * 3 + 2) * 2 + 1 = 11.
    if (out.size() != size_product(size_product(ens.rows, ens.shape.outputs), ens.sets))
      return KernelError{"trees: output length mismatch"};
    trees::trees_fwd_rows<T>(ens, x, params, mode, out);
    return std::nullopt;
  });
}

Status trees_vjp_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    const auto x = input_span<T>(ops, 0), params = input_span<T>(ops, 1);
    CORVANE_TRY_ASSIGN(ens, trees::read_tree_spec<T>(input_span<T>(ops, 2), x.size(), params.size()));
    CORVANE_TRY_ASSIGN(mode, read_control(input_span<T>(ops, 3)));
    const auto cot = input_span<T>(ops, 4);
    const auto dx = output_span<T>(ops, 0), dparams = output_span<T>(ops, 1);
    // The cotangent has one value per forward output, while each gradient has the length of the
    // operand it belongs to.
    if (cot.size() != size_product(size_product(ens.rows, ens.shape.outputs), ens.sets) ||
        dx.size() != x.size() || dparams.size() != params.size())
      return KernelError{"trees: cotangent or gradient length mismatch"};
    trees::trees_vjp_rows<T>(ens, x, params, cot, mode, dx, dparams);
    return std::nullopt;
  });
}

// A constraint is -1, 0 or +1 per feature: another value would scale the violation or, for 1e-300,
// impose an increase nobody asked for. The first other one is refused, quoted as given.
template <class T>
Status mono_refused(std::string_view function, std::span<const T> mono) {
  // NaN equals none of the three values, so it is refused, while -0.0 equals 0 and counts as free.
  for (std::size_t f = 0; f < mono.size(); ++f)
    if (!(mono[f] == T{-1} || mono[f] == T{0} || mono[f] == T{1}))
      return kernel_error("{}: mono must hold -1 (decreasing), 0 (free) or +1 (increasing) for each feature, got "
                          "{} (feature {})",
                          function, Given<T>{mono[f]}, f);
  return std::nullopt;
}

Status trees_project_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    const auto params = input_span<T>(ops, 0), mono = input_span<T>(ops, 2);
    // This call has no x operand, so its length is given as 0; the projection loops over sets,
    // trees and leaves and never over rows.
    CORVANE_TRY_ASSIGN(ens, trees::read_tree_spec<T>(input_span<T>(ops, 1), 0, params.size()));
    const auto out = output_span<T>(ops, 0);
    // mono is indexed by a node's split feature, so it needs all F entries. The output is a whole
    // parameter operand, because words the projection leaves alone are copied through.
    if (out.size() != params.size() || mono.size() != ens.shape.features)
      return KernelError{"trees project: mono must be [F] and output match params"};
    // A soft-feature node splits on a mixture of features, so no single sign of mono applies to
    // it.
    if (ens.shape.soft) return KernelError{"trees project: monotone constraints need fixed split features"};
    if (auto e = mono_refused<T>("project", mono)) return e;
    // For a split with sign +1, left leaves 5 and 2 and right leaves 1 and 4, the extremes are 5
    // and 1 and the midpoint is 3, so the leaves become 3, 2, 3 and 4.
    trees::trees_project_sets<T>(ens, params, mono, out);
    return std::nullopt;
  });
}

Status trees_violation_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    const auto params = input_span<T>(ops, 0), mono = input_span<T>(ops, 2);
    CORVANE_TRY_ASSIGN(ens, trees::read_tree_spec<T>(input_span<T>(ops, 1), 0, params.size()));
    const auto out = output_span<T>(ops, 0);
    if (mono.size() != ens.shape.features || out.size() != ens.sets)
      return KernelError{"trees violation: mono must be [F] and output [E]"};
    if (auto e = mono_refused<T>("violation", mono)) return e;
    // Each set gets its largest gap, starting from 0, so a set that meets every constraint yields
    // 0. Left leaves 5 and 2 against right leaves 1 and 4 with sign +1 give 5 - 1 = 4.
    trees::trees_violation_sets<T>(ens, params, mono, out);
    return std::nullopt;
  });
}

Status trees_leaves_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    const auto x = input_span<T>(ops, 0), params = input_span<T>(ops, 1);
    CORVANE_TRY_ASSIGN(ens, trees::read_tree_spec<T>(input_span<T>(ops, 2), x.size(), params.size()));
    const auto out = output_span<T>(ops, 0);
    // Only set 0 is routed, and always hard, so the number of sets is no factor here and no
    // control operand is read.
    if (out.size() != size_product(ens.rows, ens.shape.trees))
      return KernelError{"trees leaves: output must be [B, T]"};
    trees::trees_leaves_rows<T>(ens, x, params, out);
    return std::nullopt;
  });
}

Status trees_cover_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    const auto x = input_span<T>(ops, 0), params = input_span<T>(ops, 1);
    CORVANE_TRY_ASSIGN(ens, trees::read_tree_spec<T>(input_span<T>(ops, 2), x.size(), params.size()));
    const auto out = output_span<T>(ops, 0);
    // Internal nodes and leaves both count: a tree of depth 2 has 3 + 4 = 7 entries. The cover
    // operand of tree_shap_work must have this same length.
    if (out.size() != ens.shape.trees * ens.shape.nodes())
      return KernelError{"trees cover: output must be [T, nodes]"};
    trees::trees_cover_counts<T>(ens, x, params, out);
    return std::nullopt;
  });
}

Status tree_shap_work(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    const auto x = input_span<T>(ops, 0), params = input_span<T>(ops, 1);
    CORVANE_TRY_ASSIGN(ens, trees::read_tree_spec<T>(input_span<T>(ops, 2), x.size(), params.size()));
    const auto cover = input_span<T>(ops, 3);
    const auto out = output_span<T>(ops, 0);
    // Each output takes F attributions and then its base value. With 2 outputs and 3 features a
    // row has 8 values, with the base values at 3 and 7.
    const u64 width = size_product(ens.shape.outputs, ens.shape.features + 1);
    // Only the length of the cover is checked; a node weight that is not positive, NaN included,
    // makes the walk use leaf counts instead.
    if (cover.size() != ens.shape.trees * ens.shape.nodes() || out.size() != size_product(ens.rows, width))
      return KernelError{"tree shap: cover must be [T, nodes] and output [B, K, F + 1]"};
    trees::tree_shap_rows<T>(ens, x, params, cover, out);
    return std::nullopt;
  });
}

constexpr std::array kRows{
    WorkRow{"corvane_trees_fwd", &trees_fwd_work},
    WorkRow{"corvane_trees_vjp", &trees_vjp_work},
    WorkRow{"corvane_trees_project", &trees_project_work},
    WorkRow{"corvane_trees_violation", &trees_violation_work},
    WorkRow{"corvane_trees_leaves", &trees_leaves_work},
    WorkRow{"corvane_trees_cover", &trees_cover_work},
    WorkRow{"corvane_tree_shap", &tree_shap_work},
};

}  // namespace
}  // namespace corvane::trees

namespace corvane {

// The span views an array with static storage, so it stays valid after the return.
std::span<const WorkRow> trees_work() { return trees::kRows; }

}  // namespace corvane
