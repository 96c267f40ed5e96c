#pragma once
// The physics block (a straight-line program of register instructions run per row), the learned
// group table and time aggregation (with its kernel, shared with the taped pass).

#include <cmath>
#include <cstdint>

#include "base/checked.hpp"
#include "kernels/nn/exec/record_frame.hpp"
#include "kernels/nn/lanes/element.hpp"
#include "kernels/nn/lanes/jet.hpp"
#include "kernels/nn/lanes/lane_act.hpp"
#include "kernels/nn/lanes/phys.hpp"
#include "kernels/nn/lanes/physics_rules.hpp"
#include "math/elementary.hpp"
#include "math/trig.hpp"

namespace corvane::nn {

// The value of a unary physics instruction (codes 8..17, 19..21; any other code copies x), the
// first of the four results of physics_unary_with_derivatives without the derivative work.
inline double physics_unary_value(std::uint32_t code, double x, double p) {
  switch (code) {
    case phys_pow: return detail::physics_power(x, p);
    case phys_exp: return math::exp(x);
    case phys_log: return math::log(x);
    case phys_sqrt: return std::sqrt(x);
    case phys_sin: return math::sin(x);
    case phys_cos: return math::cos(x);
    case phys_tan: return math::tan(x);
    case phys_abs: return std::fabs(x);
    case phys_softplus: return activation_value_f64(act_softplus, x);
    case phys_sigmoid: return math::sigmoid(x);
    case phys_erf: return math::erf(x);
    case phys_erfc: return math::erfc(x);
    case phys_sign: return detail::physics_sign(x);
    default: return x;
  }
}

// The instructions of one op_physics record: n of six entries each from program entry `first`.
struct PhysicsBlock {
  std::span<const double> program;
  u64 first = 0;
  u64 n = 0;

  double entry(u64 q) const {
    if (q >= program.size()) fault(format_message("physics entry {} beyond the program", q));
    return program[q];
  }
  // The register an operand entry names, below n.
  u64 register_at(u64 q) const {
    const u64 r = physics_register_index(entry(q));
    if (r >= n) fault(format_message("physics register {} out of range for {}", r, n));
    return r;
  }
};

// A unary instruction (codes 8..17, 19..21) on an element: per lane, tanh in the lane kinds' own
// form and the others through the f64 value rounded once; on a jet by the pointwise rule.
template <class E>
E physics_unary_of(std::uint32_t code, const E& x, double p) {
  if constexpr (is_jet_v<E>) {
    const Derivatives4 d = physics_unary_with_derivatives(code, x.c0, p);
    return pointwise(x, code == phys_tanh ? d[0] : physics_unary_value(code, x.c0, p), d[1], d[2]);
  } else {
    using S = typename E::scalar;
    if (code == phys_tanh) {
      if constexpr (std::is_same_v<S, float>)
        return map_lanes(x, [](float v) { return lane_tanh_f32(v); });
      else
        return map_lanes(x, [](double v) { return math::tanh(v); });
    }
    return map_lanes(x, [&](S v) {
      return static_cast<S>(physics_unary_value(code, static_cast<double>(v), p));
    });
  }
}

// Evaluates the registers of one row (x: the row's input columns) into regs[0..n). The forward and
// the reverse pass both run this, so the reverse sweeps back over the forward's exact values. Max,
// min and select route whole elements on their values (a jet as its value routes it).
template <class E, class P>
void physics_registers(const PhysicsBlock& block, std::span<const E> x, const ParameterView<P>& params,
                       std::span<E> regs) {
  check_range(0, block.n, regs.size());
  for (u64 k = 0; k < block.n; ++k) {
    const u64 b = block.first + 6 * k;
    const std::uint32_t code = read_code(block.entry(b));
    auto reg = [&](u64 q) -> const E& { return regs[block.register_at(q)]; };
    E out;
    switch (code) {
      case phys_const:
        out = constant<E>(block.entry(b + 1));
        break;
      case phys_input: {
        const u64 c = physics_register_index(block.entry(b + 1));
        if (c >= x.size()) fault(format_message("physics column {} out of range for {}", c, x.size()));
        out = x[c];
        break;
      }
      case phys_param:
        out = constant<E>(params[physics_register_index(block.entry(b + 1))]);
        break;
      case phys_add: out = reg(b + 1) + reg(b + 2); break;
      case phys_sub: out = reg(b + 1) - reg(b + 2); break;
      case phys_mul: out = reg(b + 1) * reg(b + 2); break;
      case phys_div: out = reg(b + 1) * reciprocal(reg(b + 2)); break;
      case phys_max: {
        const E& a = reg(b + 1);
        const E& c = reg(b + 2);
        out = select_where(a, c, a, c, [](auto u, auto v) { return phys_max_takes_first(u, v); });
        break;
      }
      case phys_min: {
        const E& a = reg(b + 1);
        const E& c = reg(b + 2);
        out = select_where(a, c, a, c, [](auto u, auto v) { return phys_min_takes_first(u, v); });
        break;
      }
      case phys_neg: out = -reg(b + 1); break;
      case phys_tanh: out = physics_unary_of(code, reg(b + 1), 0.0); break;
      case phys_select: {
        const E& r1 = reg(b + 1);
        const E& r2 = reg(b + 2);
        const double a4 = block.entry(b + 4);
        const E& r3 = reg(b + 3);
        const E& r5 = reg(b + 5);
        out = select_where(r1, r2, r3, r5, [a4](auto u, auto v) { return phys_select_takes_third(u, v, a4); });
        break;
      }
      default: {
        const double p = block.entry(b + 2);
        out = physics_unary_of(code, reg(b + 1), p);
        break;
      }
    }
    regs[k] = out;
  }
}

template <class E, class P>
void op_physics_case(const RecordFrame<E, P>& f) {
  const u64 n = f.field(4), m = f.field(3);
  const auto regs = f.take_scratch(n);
  if (f.rx == 0) return;
  const PhysicsBlock block{f.program, add_or_fault(f.start, 5), n};
  const u64 outputs = add_or_fault(block.first, mul_or_fault(n, 6));
  for (u64 row = 0; row < f.rx; ++row) {
    const u64 at = mul_or_fault(row, f.ex);
    check_range(at, f.ex, f.x.size());
    physics_registers(block, f.x.subspan(at, f.ex), *f.params, regs);
    for (u64 j = 0; j < m; ++j) {
      const u64 t = saturating_uint64(block.entry(add_or_fault(outputs, j)));
      if (t >= n) fault(format_message("physics output register {} out of range for {}", t, n));
      const u64 o = add_or_fault(mul_or_fault(row, m), j);
      if (o >= f.y.size()) fault(format_message("output element {} out of range for {}", o, f.y.size()));
      f.y[o] = regs[t];
    }
  }
}

// The parameter entry of table cell (row r, column c).
inline u64 table_entry(u64 r, u64 c, u64 groups, u64 per, u64 w, u64 layout, u64 width) {
  const u64 g = r / per;
  return layout == 1 ? add_or_fault(add_or_fault(w, g), mul_or_fault(c, groups))
                     : add_or_fault(add_or_fault(w, mul_or_fault(g, width)), c);
}

template <class E, class P>
void op_table_case(const RecordFrame<E, P>& f) {
  const u64 groups = f.field(2), per = f.field(3), w = f.field(4), layout = f.field(5);
  if (f.rx == 0 || f.ex == 0) return;
  if (per == 0) fault("table with zero rows per group (division by zero)");
  const u64 n = mul_or_fault(f.rx, f.ex);
  check_range(0, n, f.x.size());
  check_range(0, n, f.y.size());
  for (u64 r = 0; r < f.rx; ++r)
    for (u64 c = 0; c < f.ex; ++c)
      f.y[r * f.ex + c] = shifted(f.x[r * f.ex + c], f.param64(table_entry(r, c, groups, per, w, layout, f.ex)));
}

// The time coordinate of step t of T: 0 and 1 at the ends exactly, the two halves mirrored.
inline double time_coordinate(u64 t, u64 steps) {
  if (steps == 1) return 0.0;
  const double q = 1.0 / static_cast<double>(steps - 1);
  return t < steps / 2 ? static_cast<double>(t) * q : 1.0 - static_cast<double>(steps - 1 - t) * q;
}

// Collapses each group of T rows into one: y[g][c'] = sum_t sum_c (x[gT + t][c] m(t, c)) W[t][c][c'].
template <class E, class P>
void time_aggregation(const ParameterView<P>& params, std::span<const E> x, u64 n, u64 steps, u64 width, u64 w,
                      OptionalRef freq, std::span<E> y) {
  const u64 ny = mul_or_fault(n, width);
  check_range(0, ny, y.size());
  for (u64 k = 0; k < ny; ++k) y[k] = constant<E>(0.0);
  if (steps == 0 || width == 0) return;
  check_range(0, mul_or_fault(mul_or_fault(n, steps), width), x.size());
  const u64 p = params.data.size() - params.base;
  const P* base = params.data.data() + params.base;
  const P* fr = freq.present ? (check_range(freq.offset, width, p), base + freq.offset) : nullptr;
  const P* wt = n > 0 ? (check_range(w, mul_or_fault(mul_or_fault(steps, width), width), p), base + w) : nullptr;
  for (u64 t = 0; t < steps; ++t) {
    const double tau = time_coordinate(t, steps);
    for (u64 c = 0; c < width; ++c) {
      const double mod = fr ? math::cos(static_cast<double>(fr[c]) * tau) : 1.0;
      if (n == 0) continue;
      const P* wr = wt + (t * width + c) * width;
      for (u64 g = 0; g < n; ++g) {
        const E u = scaled(x[(g * steps + t) * width + c], mod);
        E* yg = y.data() + g * width;
        for (u64 c2 = 0; c2 < width; ++c2) yg[c2] = add_product(yg[c2], u, static_cast<double>(wr[c2]));
      }
    }
  }
}

template <class E, class P>
void op_time_aggregation_case(const RecordFrame<E, P>& f) {
  const u64 steps = f.field(2), w = f.field(3);
  const OptionalRef freq = f.opt(4);
  time_aggregation(*f.params, f.x, f.ry, steps, f.ex, w, freq, f.y);
}

}  // namespace corvane::nn
