#pragma once
// The driver shared by every univariate target: x (or p) with parameter columns of length 1 or n, a
// parallel forward map (forward.hpp), and a VJP that writes the per-observation partials and sums
// shared-parameter cotangents pairwise in observation order (gradient.hpp).

#include <array>
#include <concepts>
#include <cstddef>
#include <span>
#include <utility>

#include "base/error.hpp"
#include "kernels/buffers.hpp"
#include "kernels/operands.hpp"
#include "kernels/univariate/forward.hpp"
#include "kernels/univariate/gradient.hpp"
#include "kernels/univariate/lanes.hpp"
#include "math/value.hpp"

namespace corvane::univariate {

namespace detail {

inline Status check_params(const FrameOperands& ops, int params, std::size_t n) {
  for (int k = 1; k <= params; ++k) {
    const std::size_t len = length_of(ops.args[k]);
    if (len != 1 && len != n) return kernel_error("parameter length {} incompatible with {} observations", len, n);
  }
  return std::nullopt;
}

template <int P, class T>
std::array<ParamColumn<T>, P> param_columns(const FrameOperands& ops) {
  std::array<ParamColumn<T>, P> p;
  for (int k = 0; k < P; ++k) p[k] = {input_span<T>(ops, k + 1)};
  return p;
}

}  // namespace detail

// Forward: inputs x, p1[, p2] (further inputs, such as a kind code, are the caller's); output y. D
// names the loops.
template <class D, int P, class Value>
Status univariate_fwd(FrameOperands& ops, ElementType type, const Value& value) {
  const std::size_t n = length_of(ops.args[0]);
  if (length_of(ops.rets[0]) != n) return KernelError{"output length mismatch"};
  if (auto e = detail::check_params(ops, P, n)) return e;
  with_element_type(type, [&]<class T>(T) {
    detail::map<D, P>(input_span<T>(ops, 0), detail::param_columns<P, T>(ops), output_span<T>(ops, 0), value);
  });
  return std::nullopt;
}

// VJP: inputs x, p1[, p2], ..., cotangent (last); outputs dx, dp1[, dp2]. D names the loops.
template <class D, int P, class PartialsFn>
Status univariate_vjp(FrameOperands& ops, ElementType type, const PartialsFn& partials) {
  const std::size_t n = length_of(ops.args[0]);
  if (length_of(ops.args.back()) != n || length_of(ops.rets[0]) != n) return KernelError{"cotangent length mismatch"};
  if (auto e = detail::check_params(ops, P, n)) return e;
  for (int k = 1; k <= P; ++k)
    if (length_of(ops.rets[k]) != length_of(ops.args[k])) return KernelError{"parameter cotangent length mismatch"};
  with_element_type(type, [&]<class T>(T) {
    std::array<std::span<T>, P> dp;
    for (int k = 0; k < P; ++k) dp[k] = output_span<T>(ops, k + 1);
    detail::vjp<D, P>(input_span<T>(ops, 0), detail::param_columns<P, T>(ops), input_span<T>(ops.args.back()),
                      output_span<T>(ops, 0), dp, partials);
  });
  return std::nullopt;
}

// A distribution D supplies static value(x, p...) and partials(x, p...). It may also supply
// bind(p...) and bind_partials(p...), returning the same functions of x alone for fixed parameters, so
// that work on shared parameters is done once per call; or value_block and partials_block, which take
// whole blocks (see ValueBlocks and PartialsBlocks) and give the bits of value and partials at each
// observation. A D whose value (or bound value) is one long dependent chain sets `registers` to
// math::kChainRegisters: its lane loop then evaluates it on that many registers of observations at a
// time (math::RegisterGroup); `partial_registers` does the same for its partials.
template <class D>
concept ValueByBlocks = requires(std::size_t count, const double* x, const std::array<const double*, D::params>& p,
                                 double* y, double* scratch) { D::value_block(count, x, p, y, scratch); };
template <class D>
concept PartialsByBlocks = requires(std::size_t count, const double* x, const std::array<const double*, D::params>& p,
                                    const std::array<double*, D::params + 1>& out) {
  D::partials_block(count, x, p, out);
};

template <class D>
struct ValueOf {
  auto operator()(auto... a) const -> decltype(D::value(a...)) { return D::value(a...); }
  // A D whose value is one long dependent chain names the registers of observations its lane loop takes
  // at a time (see math::kChainRegisters).
  static constexpr std::size_t registers = detail::registers_of<D>();
  auto bind(auto... p) const
    requires requires { D::bind(p...); }
  {
    return D::bind(p...);
  }
  template <class T>
  void block(std::size_t count, const T* x, const std::array<const double*, D::params>& p, T* y, double* scratch) const
    requires ValueByBlocks<D>
  {
    D::value_block(count, x, p, y, scratch);
  }
};

template <class D>
struct PartialsOf {
  auto operator()(auto... a) const -> decltype(D::partials(a...)) { return D::partials(a...); }
  // The registers of observations the gradient's lane loop takes at a time.
  static constexpr std::size_t registers = [] {
    if constexpr (requires { D::partial_registers; })
      return D::partial_registers;
    else
      return std::size_t{1};
  }();
  auto bind(auto... p) const
    requires requires { D::bind_partials(p...); }
  {
    return D::bind_partials(p...);
  }
  template <class T>
  void block(std::size_t count, const T* x, const std::array<const double*, D::params>& p,
             const std::array<double*, D::params + 1>& out) const
    requires PartialsByBlocks<D>
  {
    D::partials_block(count, x, p, out);
  }
};

// Whether D's forward runs on lane vectors: the function bound to shared parameters where D has one
// (the common case), its value otherwise.
template <class D>
constexpr bool forward_on_lanes() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    if constexpr (requires { D::bind((void(I), 1.0)...); })
      return requires(LaneVec v) { { D::bind((void(I), 1.0)...)(v) } -> std::same_as<LaneVec>; };
    else
      return requires(LaneVec v) { { D::value(v, (void(I), v)...) } -> std::same_as<LaneVec>; };
  }(std::make_index_sequence<D::params>{});
}

template <class D>
Status fwd_work(FrameOperands& ops, ElementType type) {
  // Every forward map runs on lane vectors unless D says why it cannot (`scalar_only`), and a D that
  // says so really is scalar (so the mark goes when the reason does).
  if constexpr (requires { D::scalar_only; })
    static_assert(!forward_on_lanes<D>(), "marked scalar_only but runs on lanes");
  else
    static_assert(forward_on_lanes<D>(), "univariate forward not written over the value type");
  return univariate_fwd<D, D::params>(ops, type, ValueOf<D>{});
}

// Whether D's partials run on lane vectors (bound to shared parameters where D binds them).
template <class D>
constexpr bool partials_on_lanes() {
  using R = Partials<D::params, LaneVec>;
  return []<std::size_t... I>(std::index_sequence<I...>) {
    constexpr bool each = requires(LaneVec v) { { D::partials(v, (void(I), v)...) } -> std::same_as<R>; };
    if constexpr (requires { D::bind_partials((void(I), 1.0)...); })
      return each && requires(LaneVec v) { { D::bind_partials((void(I), 1.0)...)(v) } -> std::same_as<R>; };
    else
      return each;
  }(std::make_index_sequence<D::params>{});
}

template <class D>
Status vjp_work(FrameOperands& ops, ElementType type) {
  // The VJP runs on lanes wherever the forward map does.
  if constexpr (requires { D::scalar_only; })
    static_assert(!partials_on_lanes<D>(), "marked scalar_only but its partials run on lanes");
  else
    static_assert(partials_on_lanes<D>(), "univariate partials not written over the value type");
  return univariate_vjp<D, D::params>(ops, type, PartialsOf<D>{});
}

}  // namespace corvane::univariate
