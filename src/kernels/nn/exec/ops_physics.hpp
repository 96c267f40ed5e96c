#pragma once
// The physics block (a straight-line program of register instructions run per row), the learned
// group table and time aggregation (with its kernel, shared with the taped pass).

#include <cmath>
#include <cstdint>

#include "kernels/nn/exec/record_frame.hpp"
#include "math/elementary.hpp"
#include "math/lanes/lane_act.hpp"
#include "math/lanes/phys.hpp"
#include "math/lanes/physics_rules.hpp"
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

// An instruction code as an unsigned 32-bit number: NaN and negatives read 0, large values saturate.
inline std::uint32_t physics_code(double c) {
  return !(c > 0.0) ? 0u : c >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(c);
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

// Evaluates the registers of one row (x: the row's input columns) into regs[0..n). The forward and
// the reverse pass both run this, so the reverse sweeps back over the forward's exact values.
template <class S, std::size_t L>
void physics_registers(const PhysicsBlock& block, std::span<const Lanes<S, L>> x,
                       const ParameterView<double>& params, std::span<Lanes<S, L>> regs) {
  using E = Lanes<S, L>;
  check_range(0, block.n, regs.size());
  for (u64 k = 0; k < block.n; ++k) {
    const u64 b = block.first + 6 * k;
    const std::uint32_t code = physics_code(block.entry(b));
    auto reg = [&](u64 q) -> const E& { return regs[block.register_at(q)]; };
    E out;
    switch (code) {
      case phys_const:
        out = E::splat(static_cast<S>(block.entry(b + 1)));
        break;
      case phys_input: {
        const u64 c = physics_register_index(block.entry(b + 1));
        if (c >= x.size()) fault(format_message("physics column {} out of range for {}", c, x.size()));
        out = x[c];
        break;
      }
      case phys_param:
        out = E::splat(static_cast<S>(params[physics_register_index(block.entry(b + 1))]));
        break;
      case phys_add: case phys_sub: case phys_mul: case phys_div: case phys_max: case phys_min: {
        const E& x1 = reg(b + 1);
        const E& x2 = reg(b + 2);
        for (std::size_t l = 0; l < L; ++l) {
          const S a = x1.v[l], c = x2.v[l];
          S r;
          switch (code) {
            case phys_add: r = a + c; break;
            case phys_sub: r = a - c; break;
            case phys_mul: r = a * c; break;
            case phys_div: r = a * (S(1) / c); break;
            case phys_max: r = phys_max_takes_first(a, c) ? a : c; break;
            default: r = phys_min_takes_first(a, c) ? a : c; break;
          }
          out.v[l] = r;
        }
        break;
      }
      case phys_neg:
        out = -reg(b + 1);
        break;
      case phys_tanh: {
        const E& x1 = reg(b + 1);
        for (std::size_t l = 0; l < L; ++l) {
          if constexpr (std::is_same_v<S, float>)
            out.v[l] = lane_tanh_f32(x1.v[l]);
          else
            out.v[l] = math::tanh(x1.v[l]);
        }
        break;
      }
      case phys_select: {
        const E& r1 = reg(b + 1);
        const E& r2 = reg(b + 2);
        const double a4 = block.entry(b + 4);
        const E& r3 = reg(b + 3);
        const E& r5 = reg(b + 5);
        for (std::size_t l = 0; l < L; ++l)
          out.v[l] = phys_select_takes_third(r1.v[l], r2.v[l], a4) ? r3.v[l] : r5.v[l];
        break;
      }
      default: {
        const double p = block.entry(b + 2);
        const E& x1 = reg(b + 1);
        for (std::size_t l = 0; l < L; ++l)
          out.v[l] = static_cast<S>(physics_unary_value(code, static_cast<double>(x1.v[l]), p));
        break;
      }
    }
    regs[k] = out;
  }
}

template <class S, std::size_t L>
void op_physics_case(const RecordFrame<Lanes<S, L>>& f) {
  const u64 n = f.field(4), m = f.field(3);
  const auto regs = f.take_scratch(n);
  if (f.rx == 0) return;
  const PhysicsBlock block{f.program, add_or_fault(f.start, 5), n};
  const u64 outputs = add_or_fault(block.first, mul_or_fault(n, 6));
  for (u64 row = 0; row < f.rx; ++row) {
    const u64 at = mul_or_fault(row, f.ex);
    check_range(at, f.ex, f.x.size());
    physics_registers<S, L>(block, f.x.subspan(at, f.ex), *f.params, regs);
    for (u64 j = 0; j < m; ++j) {
      const u64 t = saturating_uint64(block.entry(add_or_fault(outputs, j)));
      if (t >= n) fault(format_message("physics output register {} out of range for {}", t, n));
      const u64 o = add_or_fault(mul_or_fault(row, m), j);
      if (o >= f.y.size()) fault(format_message("output element {} out of range for {}", o, f.y.size()));
      f.y[o] = regs[t];
    }
  }
}

template <class S, std::size_t L>
void op_table_case(const RecordFrame<Lanes<S, L>>& f) {
  using E = Lanes<S, L>;
  const u64 groups = f.field(2), per = f.field(3), w = f.field(4), layout = f.field(5);
  if (f.rx == 0 || f.ex == 0) return;
  if (per == 0) fault("table with zero rows per group (division by zero)");
  const u64 n = mul_or_fault(f.rx, f.ex);
  check_range(0, n, f.x.size());
  check_range(0, n, f.y.size());
  for (u64 r = 0; r < f.rx; ++r) {
    const u64 g = r / per;
    for (u64 c = 0; c < f.ex; ++c) {
      const u64 j = layout == 1 ? add_or_fault(add_or_fault(w, g), mul_or_fault(c, groups))
                                : add_or_fault(add_or_fault(w, mul_or_fault(g, f.ex)), c);
      f.y[r * f.ex + c] = f.x[r * f.ex + c] + E::splat(f.param(j));
    }
  }
}

// The time coordinate of step t of T: 0 and 1 at the ends exactly, the two halves mirrored.
inline double time_coordinate(u64 t, u64 steps) {
  if (steps == 1) return 0.0;
  const double q = 1.0 / static_cast<double>(steps - 1);
  return t < steps / 2 ? static_cast<double>(t) * q : 1.0 - static_cast<double>(steps - 1 - t) * q;
}

// Collapses each group of T rows into one: y[g][c'] = sum_t sum_c (x[gT + t][c] m(t, c)) W[t][c][c'].
template <class S, std::size_t L>
void time_aggregation(const ParameterView<double>& params, std::span<const Lanes<S, L>> x, u64 n,
                      u64 steps, u64 width, u64 w, OptionalRef freq, std::span<Lanes<S, L>> y) {
  using E = Lanes<S, L>;
  const u64 ny = mul_or_fault(n, width);
  check_range(0, ny, y.size());
  for (u64 k = 0; k < ny; ++k) y[k] = E::splat(S(0));
  if (steps == 0 || width == 0) return;
  check_range(0, mul_or_fault(mul_or_fault(n, steps), width), x.size());
  const u64 p = params.data.size() - params.base;
  const double* base = params.data.data() + params.base;
  const double* fr = freq.present ? (check_range(freq.offset, width, p), base + freq.offset) : nullptr;
  const double* wt = n > 0 ? (check_range(w, mul_or_fault(mul_or_fault(steps, width), width), p), base + w)
                           : nullptr;
  for (u64 t = 0; t < steps; ++t) {
    const double tau = time_coordinate(t, steps);
    for (u64 c = 0; c < width; ++c) {
      const S mod = fr ? static_cast<S>(math::cos(fr[c] * tau)) : S(1);
      if (n == 0) continue;
      const double* wr = wt + (t * width + c) * width;
      for (u64 g = 0; g < n; ++g) {
        const E u = x[(g * steps + t) * width + c] * E::splat(mod);
        E* yg = y.data() + g * width;
        for (u64 c2 = 0; c2 < width; ++c2) {
          const S wv = static_cast<S>(wr[c2]);
          for (std::size_t l = 0; l < L; ++l) {
            if constexpr (std::is_same_v<S, float>)
              yg[c2].v[l] = std::fma(u.v[l], wv, yg[c2].v[l]);
            else
              yg[c2].v[l] = yg[c2].v[l] + u.v[l] * wv;
          }
        }
      }
    }
  }
}

template <class S, std::size_t L>
void op_time_aggregation_case(const RecordFrame<Lanes<S, L>>& f) {
  const u64 steps = f.field(2), w = f.field(3);
  const OptionalRef freq = f.opt(4);
  time_aggregation<S, L>(*f.params, f.x, f.ry, steps, f.ex, w, freq, f.y);
}

}  // namespace corvane::nn
