#pragma once
// Reverse of the physics block (registers re-evaluated per row by the forward's own evaluator, then
// swept back), the learned group table and the time aggregation.

#include <cmath>
#include <cstdint>

#include "kernels/nn/exec/ops_physics.hpp"
#include "kernels/nn/exec/reverse_frame.hpp"
#include "math/lanes/physics_rules.hpp"
#include "math/trig.hpp"

namespace corvane::nn {

template <class S, std::size_t L>
void reverse_physics(const ReverseFrame<Lanes<S, L>>& f) {
  using E = Lanes<S, L>;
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
    check_range(mul_or_fault(row, m), m, f.dy.size());
    physics_registers(block, f.x.subspan(at, width), *f.params, regs);
    std::fill(cot.begin(), cot.end(), E{});
    for (u64 j = 0; j < m; ++j) {
      const u64 t = saturating_uint64(block.entry(add_or_fault(outputs, j)));
      if (t >= n) fault(format_message("physics output register {} out of range for {}", t, n));
      cot[t] = cot[t] + f.dy[row * m + j];
    }
    E* dx = f.dx.data() + at;
    for (u64 k = n; k-- > 0;) {
      const E g = cot[k];
      const u64 b = block.first + 6 * k;
      const std::uint32_t code = physics_code(block.entry(b));
      auto reg = [&](u64 slot) -> u64 { return block.register_at(b + slot); };
      switch (code) {
        case phys_const:
          break;
        case phys_input: {
          const u64 c = physics_register_index(block.entry(b + 1));
          if (c >= width) fault(format_message("physics column {} out of range for {}", c, width));
          dx[c] = dx[c] + g;
          break;
        }
        case phys_param: {
          E& gp = f.g(physics_register_index(block.entry(b + 1)));
          gp = gp + g;
          break;
        }
        case phys_add: {
          const u64 i1 = reg(1), i2 = reg(2);
          cot[i1] = cot[i1] + g;
          cot[i2] = cot[i2] + g;
          break;
        }
        case phys_sub: {
          const u64 i1 = reg(1), i2 = reg(2);
          cot[i1] = cot[i1] + g;
          cot[i2] = cot[i2] - g;
          break;
        }
        case phys_neg: {
          const u64 i1 = reg(1);
          cot[i1] = cot[i1] - g;
          break;
        }
        case phys_mul:
        case phys_div: {
          const u64 i1 = reg(1), i2 = reg(2);
          const E r1 = regs[i1], r2 = regs[i2];
          for (std::size_t l = 0; l < L; ++l) {
            const S gl = g.v[l];
            if (code == phys_mul) {
              cot[i1].v[l] = phys_add_contribution(cot[i1].v[l], gl, r2.v[l]);
              cot[i2].v[l] = phys_add_contribution(cot[i2].v[l], gl, r1.v[l]);
            } else {
              const S q = S(1) / r2.v[l];
              cot[i1].v[l] = phys_add_contribution(cot[i1].v[l], gl, q);
              cot[i2].v[l] = phys_add_contribution(cot[i2].v[l], gl, -((r1.v[l] * q) * q));
            }
          }
          break;
        }
        case phys_max:
        case phys_min: {
          const u64 i1 = reg(1), i2 = reg(2);
          const E r1 = regs[i1], r2 = regs[i2];
          for (std::size_t l = 0; l < L; ++l) {
            const bool first = code == phys_max ? phys_max_takes_first(r1.v[l], r2.v[l])
                                                : phys_min_takes_first(r1.v[l], r2.v[l]);
            const u64 to = first ? i1 : i2;
            cot[to].v[l] = cot[to].v[l] + g.v[l];
          }
          break;
        }
        case phys_select: {
          const u64 i1 = reg(1), i2 = reg(2);
          const double a4 = block.entry(b + 4);
          const u64 i3 = reg(3), i5 = reg(5);
          const E r1 = regs[i1], r2 = regs[i2];
          for (std::size_t l = 0; l < L; ++l) {
            const u64 to = phys_select_takes_third(r1.v[l], r2.v[l], a4) ? i3 : i5;
            cot[to].v[l] = cot[to].v[l] + g.v[l];
          }
          break;
        }
        case phys_tanh: {
          const u64 i1 = reg(1);
          const E r1 = regs[i1];
          for (std::size_t l = 0; l < L; ++l) {
            S t;
            if constexpr (std::is_same_v<S, float>)
              t = lane_tanh_f32(r1.v[l]);
            else
              t = math::tanh(r1.v[l]);
            cot[i1].v[l] = phys_add_contribution(cot[i1].v[l], g.v[l], S(1) - t * t);
          }
          break;
        }
        default: {
          const u64 i1 = reg(1);
          const double p = block.entry(b + 2);
          const E r1 = regs[i1];
          for (std::size_t l = 0; l < L; ++l) {
            const S d1 = static_cast<S>(physics_unary_with_derivatives(code, static_cast<double>(r1.v[l]), p)[1]);
            cot[i1].v[l] = phys_add_contribution(cot[i1].v[l], g.v[l], d1);
          }
          break;
        }
      }
    }
  }
}

template <class S, std::size_t L>
void reverse_table(const ReverseFrame<Lanes<S, L>>& f) {
  using E = Lanes<S, L>;
  const u64 groups = f.field(2), per = f.field(3), w = f.field(4), layout = f.field(5);
  const u64 rows = f.rx, width = f.ex;
  if (rows == 0 || width == 0) return;
  if (per == 0) fault("table with zero rows per group (division by zero)");
  const u64 n = mul_or_fault(rows, width);
  check_range(0, n, f.dy.size());
  const u64 used = rows / per + (rows % per != 0 ? 1 : 0);
  for (u64 j = 0; j < width; ++j)
    for (u64 g = 0; g < used; ++g) {
      E s{};
      for (u64 r = g * per; r < std::min(rows, g * per + per); ++r) s = s + f.dy[r * width + j];
      const u64 at = layout == 1 ? add_or_fault(add_or_fault(w, g), mul_or_fault(j, groups))
                                 : add_or_fault(add_or_fault(w, mul_or_fault(g, width)), j);
      E& gt = f.g(at);
      gt = gt + s;
    }
  for (u64 i = 0; i < n; ++i) f.dx[i] = f.dx[i] + f.dy[i];
}

template <class S, std::size_t L>
void reverse_time_aggregation(const ReverseFrame<Lanes<S, L>>& f) {
  using E = Lanes<S, L>;
  const u64 steps = f.field(2), w = f.field(3);
  const OptionalRef freq = f.opt(4);
  const u64 width = f.ex, groups = f.ry;
  const auto acc = f.take_scratch(width);
  if (steps == 0 || width == 0) return;
  check_range(0, mul_or_fault(mul_or_fault(groups, steps), width), f.x.size());
  check_range(0, mul_or_fault(groups, width), f.dy.size());
  const double* fr = freq.present ? f.param_block(freq.offset, width) : nullptr;
  E* gf = fr ? f.g_block(freq.offset, width) : nullptr;
  const u64 nw = mul_or_fault(mul_or_fault(steps, width), width);
  const double* wt = f.param_block(w, nw);
  E* gw = f.g_block(w, nw);
  for (u64 t = 0; t < steps; ++t) {
    const double tau = time_coordinate(t, steps);
    for (u64 c = 0; c < width; ++c) {
      double m64 = 1.0, dm64 = 0.0;
      if (fr) {
        const double arg = fr[c] * tau;
        m64 = math::cos(arg);
        dm64 = (-math::sin(arg)) * tau;
      }
      const E m = E::splat(static_cast<S>(m64)), dm = E::splat(static_cast<S>(dm64));
      std::fill(acc.begin(), acc.end(), E{});
      E total{};
      const double* wr = wt + (t * width + c) * width;
      for (u64 q = 0; q < groups; ++q) {
        const E xv = f.x[(q * steps + t) * width + c];
        const E u = m * xv;
        E s{};
        for (u64 c2 = 0; c2 < width; ++c2) {
          const E dyv = f.dy[q * width + c2];
          s = s + dyv * E::splat(static_cast<S>(wr[c2]));
          acc[c2] = acc[c2] + u * dyv;
        }
        E& d = f.dx[(q * steps + t) * width + c];
        d = d + m * s;
        total = total + xv * s;
      }
      if (gf) gf[c] = gf[c] + total * dm;
      E* gwr = gw + (t * width + c) * width;
      for (u64 c2 = 0; c2 < width; ++c2) gwr[c2] = gwr[c2] + acc[c2];
    }
  }
}

}  // namespace corvane::nn
