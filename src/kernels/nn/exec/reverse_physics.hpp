#pragma once
// Reverse of the physics block (registers re-evaluated per row by the forward's own evaluator, then
// swept back; one rule for lane groups and jets), the learned group table and the time aggregation.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernels/nn/exec/cotangent.hpp"
#include "kernels/nn/exec/jet_kernels.hpp"
#include "kernels/nn/exec/ops_physics.hpp"
#include "kernels/nn/exec/reverse_frame.hpp"
#include "kernels/nn/lanes/physics_rules.hpp"
#include "math/trig.hpp"

namespace corvane::nn {

// The slope of a unary instruction at x: per lane, tanh as 1 - t^2 from the lane kinds' own tanh and
// the others as the f64 derivative rounded once; on a jet, the derivative jet.
template <class E>
E physics_unary_slope(std::uint32_t code, const E& x, double p) {
  if constexpr (is_jet_v<E>) {
    const Derivatives4 d = physics_unary_with_derivatives(code, x.c0, p);
    return derivative_jet(x, d[1], d[2], d[3]);
  } else {
    using S = typename E::scalar;
    if (code == phys_tanh) {
      const E t = physics_unary_of(phys_tanh, x, 0.0);
      return constant<E>(1.0) - t * t;
    }
    return map_lanes(x, [&](S v) {
      return static_cast<S>(physics_unary_with_derivatives(code, static_cast<double>(v), p)[1]);
    });
  }
}

// A contribution whose incoming cotangent is exactly zero adds nothing; max, min and select route the
// cotangent to the register the forward copied.
template <class E, class P, class G>
void reverse_physics(const ReverseFrame<E, P, G>& f) {
  const u64 n = f.field(4), m = f.field(3);
  auto rest = f.scratch;
  const auto regs = split_front(rest, n);
  const auto cot = split_front(rest, n);
  if (f.rx == 0) return;
  const PhysicsBlock block{f.program, add_or_fault(f.start, 5), n};
  const u64 outputs = add_or_fault(block.first, mul_or_fault(n, 6));
  const u64 width = f.ex;
  for (u64 row = 0; row < f.rx; ++row) {
    const u64 at = mul_or_fault(row, width);
    check_range(at, width, f.x.size());
    check_range(at, width, f.dx.size());
    check_range(mul_or_fault(row, m), m, f.dy.size());
    physics_registers(block, f.x.subspan(at, width), *f.params, regs);
    std::fill(cot.begin(), cot.end(), E{});
    for (u64 j = 0; j < m; ++j) {
      const u64 t = saturating_uint64(block.entry(add_or_fault(outputs, j)));
      if (t >= n) fault(format_message("physics output register {} out of range for {}", t, n));
      cot[t] += f.dy[row * m + j];
    }
    E* dx = f.dx.data() + at;
    for (u64 k = n; k-- > 0;) {
      const E g = cot[k];
      const u64 b = block.first + 6 * k;
      const std::uint32_t code = read_code(block.entry(b));
      auto reg = [&](u64 slot) -> u64 { return block.register_at(b + slot); };
      switch (code) {
        case phys_const:
          break;
        case phys_input: {
          const u64 c = physics_register_index(block.entry(b + 1));
          if (c >= width) fault(format_message("physics column {} out of range for {}", c, width));
          dx[c] += g;
          break;
        }
        case phys_param:
          add_term(f.g(physics_register_index(block.entry(b + 1))), g);
          break;
        case phys_add: {
          const u64 i1 = reg(1), i2 = reg(2);
          cot[i1] += g;
          cot[i2] += g;
          break;
        }
        case phys_sub: {
          const u64 i1 = reg(1), i2 = reg(2);
          cot[i1] += g;
          cot[i2] = cot[i2] - g;
          break;
        }
        case phys_neg: {
          const u64 i1 = reg(1);
          cot[i1] = cot[i1] - g;
          break;
        }
        case phys_mul: {
          const u64 i1 = reg(1), i2 = reg(2);
          const E r1 = regs[i1], r2 = regs[i2];
          add_contribution(cot[i1], g, r2);
          add_contribution(cot[i2], g, r1);
          break;
        }
        case phys_div: {
          const u64 i1 = reg(1), i2 = reg(2);
          const E r1 = regs[i1], q = reciprocal(regs[i2]);
          add_contribution(cot[i1], g, q);
          add_contribution(cot[i2], g, -((r1 * q) * q));
          break;
        }
        case phys_max:
        case phys_min: {
          const u64 i1 = reg(1), i2 = reg(2);
          add_routed(cot[i1], cot[i2], g, regs[i1], regs[i2], [code](auto r1, auto r2) {
            return code == phys_max ? phys_max_takes_first(r1, r2) : phys_min_takes_first(r1, r2);
          });
          break;
        }
        case phys_select: {
          const u64 i1 = reg(1), i2 = reg(2);
          const double a4 = block.entry(b + 4);
          const u64 i3 = reg(3), i5 = reg(5);
          add_routed(cot[i3], cot[i5], g, regs[i1], regs[i2],
                     [a4](auto r1, auto r2) { return phys_select_takes_third(r1, r2, a4); });
          break;
        }
        case phys_tanh: {
          const u64 i1 = reg(1);
          add_contribution(cot[i1], g, physics_unary_slope(code, regs[i1], 0.0));
          break;
        }
        default: {
          const u64 i1 = reg(1);
          const double p = block.entry(b + 2);
          add_contribution(cot[i1], g, physics_unary_slope(code, regs[i1], p));
          break;
        }
      }
    }
  }
}

// Each table entry gains the cotangents of its group's rows (the planner makes groups x rows per
// group the row count, so no two groups share an entry).
template <class E, class P, class G>
void reverse_table(const ReverseFrame<E, P, G>& f) {
  const u64 groups = f.field(2), per = f.field(3), w = f.field(4), layout = f.field(5);
  const u64 rows = f.rx, width = f.ex;
  if (rows == 0 || width == 0) return;
  if (per == 0) fault("table with zero rows per group (division by zero)");
  const u64 n = mul_or_fault(rows, width);
  check_range(0, n, f.dy.size());
  check_range(0, n, f.dx.size());
  const u64 used = rows / per + (rows % per != 0 ? 1 : 0);
  for (u64 j = 0; j < width; ++j)
    for (u64 g = 0; g < used; ++g) {
      G* entry = &f.g(table_entry(g * per, j, groups, per, w, layout, width));
      E s{};
      for (u64 r = g * per; r < std::min(rows, g * per + per); ++r) sum_term(s, entry, f.dy[r * width + j]);
      sum_done(entry, s);
    }
  for (u64 i = 0; i < n; ++i) f.dx[i] += f.dy[i];
}

// y[g][c'] = sum_t sum_c (x[gT + t][c] m(t, c)) W[t][c][c'], m = cos(f_c tau_t) or 1: the weights'
// cotangents of one (t, c) summed over the groups (`acc`, a lane group's), the frequencies' through
// dm/df = -sin(f tau) tau.
template <class E, class P, class G>
void reverse_time_aggregation(const ReverseFrame<E, P, G>& f) {
  const u64 steps = f.field(2), w = f.field(3);
  const OptionalRef freq = f.opt(4);
  const u64 width = f.ex, groups = f.ry;
  const auto acc = f.take_scratch(width);
  if (steps == 0 || width == 0) return;
  check_range(0, mul_or_fault(mul_or_fault(groups, steps), width), f.x.size());
  check_range(0, mul_or_fault(mul_or_fault(groups, steps), width), f.dx.size());
  check_range(0, mul_or_fault(groups, width), f.dy.size());
  const P* fr = freq.present ? f.param_block(freq.offset, width) : nullptr;
  G* gf = fr ? f.g_block(freq.offset, width) : nullptr;
  const u64 nw = mul_or_fault(mul_or_fault(steps, width), width);
  const P* wt = f.param_block(w, nw);
  G* gw = f.g_block(w, nw);
  for (u64 t = 0; t < steps; ++t) {
    const double tau = time_coordinate(t, steps);
    for (u64 c = 0; c < width; ++c) {
      const double m = time_modulation(fr, c, t, steps);
      const double dm = fr ? (-math::sin(static_cast<double>(fr[c]) * tau)) * tau : 0.0;
      const P* wr = wt + (t * width + c) * width;
      G* gwr = gw + (t * width + c) * width;
      std::fill(acc.begin(), acc.end(), E{});
      ParamCotangent<E> total{};
      for (u64 q = 0; q < groups; ++q) {
        const E xv = f.x[(q * steps + t) * width + c];
        const E u = scaled(xv, m);
        E s{};
        for (u64 c2 = 0; c2 < width; ++c2) {
          const E dyv = f.dy[q * width + c2];
          s += scaled(dyv, static_cast<double>(wr[c2]));
          sum_factor(acc[c2], gwr + c2, dyv, u);
        }
        f.dx[(q * steps + t) * width + c] += scaled(s, m);
        total = total + factor_cotangent(s, xv);
      }
      if (gf) gf[c] = gf[c] + cotangent_scaled(total, dm);
      for (u64 c2 = 0; c2 < width; ++c2) sum_done(gwr + c2, acc[c2]);
    }
  }
}

}  // namespace corvane::nn
