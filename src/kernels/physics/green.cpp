#include "kernels/physics/green.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <span>
#include <vector>

#include "base/checked.hpp"
#include "kernels/operands.hpp"
#include "base/parallel.hpp"
#include "math/reduce.hpp"

namespace corvane::physics {
namespace {

struct GreenDims {
  std::uint64_t receptors = 0, sources = 0, rows = 0;
};

// The configuration operand: kind, vertical mode and image count, each a whole number in its range
// (refused quoting the value as given).
template <class T>
ErrorOr<GreenConfig> read_config(std::span<const T> c) {
  if (c.size() != 3) return kernel_error("expected a {}-element configuration buffer, got {}", 3, c.size());
  const std::uint32_t kind = read_whole_code(c[0]), vertical = read_whole_code(c[1]);
  if (kind > kGreenWell) return refused_value("green", "kind", "PLUME, PUFF, FRONT or WELL (0 to 3)", c[0]);
  if (vertical > kVerticalImages) return refused_value("green", "vertical", "0, 1 or 2", c[1]);
  const auto images = exact_int_in(static_cast<double>(c[2]), 0, kBadCode);
  if (!images) return refused_value("green", "image count", "a whole number from 0 to 4294967295", c[2]);
  return GreenConfig{kind, vertical, static_cast<std::uint32_t>(*images)};
}

ErrorOr<GreenConfig> read_config(const FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) { return read_config(input_span<T>(ops, 4)); });
}

ErrorOr<GreenDims> green_check(const FrameOperands& ops) {
  const std::uint64_t rec = length_of(ops.args[0]), src = length_of(ops.args[1]), str = length_of(ops.args[2]);
  if (rec % 3 != 0 || src != size_product(3, str))
    return KernelError{"green: receptors must be [R, 3] and sources [S, 3] with S strengths"};
  const std::uint64_t par = length_of(ops.args[3]);
  if (par == 0 || par % kGreenParams != 0) return kernel_error("green: params must be [B, {}]", kGreenParams);
  return GreenDims{rec / 3, str, par / kGreenParams};
}

// Each output element sums over every source; small source counts share a task among many elements.
std::size_t element_grain(const GreenDims& d) { return d.sources >= 256 ? 1 : 256 / (d.sources + 1) + 1; }

// Receptors of one parameter row run kLanes at a time, each lane its own output element with its own
// running sum over the sources, by the operations of the plain evaluation.
inline constexpr std::size_t kLanes = 8;
using GreenLanes = math::f64v<kLanes>;

// Kinds 0 to 2 with their image sums visited whole; the well function and the windowed image sums run
// one pair at a time.
bool runs_on_lanes(const GreenConfig& cfg, const double* p) {
  return cfg.kind != kGreenWell &&
         (cfg.vertical != kVerticalImages || image_count(p[9], cfg) <= kWholeImageSum);
}

template <class Num, class T>
Num source_at(std::span<const T> src, std::uint64_t k, std::size_t c) {
  return constant<Num>(static_cast<double>(src[3 * k + c]));
}

// Output elements first .. first + count - 1 of row b (p, row) through the sources, a lane vector at a time.
template <class T>
void green_forward_lanes(const FrameOperands& ops, const GreenDims& d, const GreenConfig& cfg, const double* p,
                         const GreenRow<double>& row, std::uint64_t b, std::uint64_t first, std::size_t count,
                         std::span<T> out) {
  const auto rec = input_span<T>(ops, 0), src = input_span<T>(ops, 1), str = input_span<T>(ops, 2);
  GreenLanes pv[kGreenParams];
  for (std::size_t k = 0; k < kGreenParams; ++k) pv[k] = constant<GreenLanes>(p[k]);
  const GreenRow<GreenLanes> rv{constant<GreenLanes>(row.cos_t), constant<GreenLanes>(row.sin_t),
                                constant<GreenLanes>(row.sx),    constant<GreenLanes>(row.sy),
                                constant<GreenLanes>(row.sz),    constant<GreenLanes>(row.decay)};
  for (std::size_t q = 0; q < count; q += kLanes) {
    const std::size_t m = std::min(kLanes, count - q);
    GreenLanes x[3] = {};
    for (std::size_t l = 0; l < m; ++l)
      for (std::size_t c = 0; c < 3; ++c) x[c][l] = static_cast<double>(rec[3 * (first + q + l) + c]);
    GreenLanes sum = constant<GreenLanes>(0.0);
    for (std::uint64_t k = 0; k < d.sources; ++k) {
      const GreenLanes s[3] = {source_at<GreenLanes>(src, k, 0), source_at<GreenLanes>(src, k, 1),
                               source_at<GreenLanes>(src, k, 2)};
      sum = sum + green_eval<GreenLanes>(x, s, pv, rv, cfg) * static_cast<double>(str[k]);
    }
    for (std::size_t l = 0; l < m; ++l) out[b * d.receptors + first + q + l] = static_cast<T>(sum[l]);
  }
}

template <class T>
void green_forward(const FrameOperands& ops, const GreenDims& d, const GreenConfig& cfg, std::span<T> out) {
  const auto rec = input_span<T>(ops, 0), src = input_span<T>(ops, 1), str = input_span<T>(ops, 2),
             par = input_span<T>(ops, 3);
  parallel_for_ranges(out.size(), element_grain(d), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end;) {
      // The elements of one parameter row from i on.
      const std::uint64_t b = i / d.receptors, first = i % d.receptors;
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(end - i, d.receptors - first));
      double p[kGreenParams];
      for (std::uint64_t k = 0; k < kGreenParams; ++k) p[k] = static_cast<double>(par[kGreenParams * b + k]);
      const GreenRow<double> row = green_row(p, cfg);
      if (runs_on_lanes(cfg, p)) {
        green_forward_lanes(ops, d, cfg, p, row, b, first, count, out);
        i += count;
        continue;
      }
      for (const std::size_t stop = i + count; i < stop; ++i) {
        if (cfg.refused()) return;
        double x[3];
        for (int c = 0; c < 3; ++c) x[c] = static_cast<double>(rec[3 * (i % d.receptors) + c]);
        double sum = 0.0;
        for (std::uint64_t k = 0; k < d.sources; ++k) {
          const double s[3] = {static_cast<double>(src[3 * k]), static_cast<double>(src[3 * k + 1]),
                               static_cast<double>(src[3 * k + 2])};
          sum = sum + green_eval<double>(x, s, p, row, cfg) * static_cast<double>(str[k]);
        }
        out[i] = static_cast<T>(sum);
      }
    }
  });
}

// The differentiable scalars of one (receptor, source, parameter row) triple, in slot order: receptor
// x, y, z (0-2), source x, y, z (3-5), p0 .. p10 (6-16).
using GreenDual = Dual<17>;

// A parameter row seeded once, with what it fixes for every pair.
struct SeededRow {
  GreenDual p[kGreenParams];
  GreenRow<GreenDual> row;

  SeededRow(const double* params, const GreenConfig& cfg) {
    for (std::size_t k = 0; k < kGreenParams; ++k) p[k] = GreenDual::seeded(params[k], 6 + k);
    row = green_row<GreenDual>(p, cfg);
  }
};

// A seeded row in every lane of a vector (the rows of a block's lane groups).
using GreenDualLanes = Dual<17, GreenLanes>;

struct LaneRow {
  GreenDualLanes p[kGreenParams];
  GreenRow<GreenDualLanes> row;
  bool on_lanes;

  LaneRow(const SeededRow& r, const double* params, const GreenConfig& cfg) : on_lanes(runs_on_lanes(cfg, params)) {
    for (std::size_t k = 0; k < kGreenParams; ++k) p[k] = lanes_of<GreenLanes>(r.p[k]);
    row = {lanes_of<GreenLanes>(r.row.cos_t), lanes_of<GreenLanes>(r.row.sin_t), lanes_of<GreenLanes>(r.row.sx),
           lanes_of<GreenLanes>(r.row.sy),    lanes_of<GreenLanes>(r.row.sz),    lanes_of<GreenLanes>(r.row.decay)};
  }
};

GreenDual green_eval_dual(const double* r, const double* s, const SeededRow& row, const GreenConfig& cfg) {
  GreenDual rd[3], sd[3];
  for (std::size_t c = 0; c < 3; ++c) {
    rd[c] = GreenDual::seeded(r[c], c);
    sd[c] = GreenDual::seeded(s[c], 3 + c);
  }
  return green_eval<GreenDual>(rd, sd, row.p, row.row, cfg);
}

template <class T>
struct GreenOperands {
  std::span<const T> rec, src, str, par, cot;

  void receptor(std::uint64_t r, double* x) const {
    for (int c = 0; c < 3; ++c) x[c] = static_cast<double>(rec[3 * r + c]);
  }
  void source(std::uint64_t k, double* x) const {
    for (int c = 0; c < 3; ++c) x[c] = static_cast<double>(src[3 * k + c]);
  }
  void params(std::uint64_t b, double* x) const {
    for (std::uint64_t k = 0; k < kGreenParams; ++k) x[k] = static_cast<double>(par[kGreenParams * b + k]);
  }
};

inline constexpr std::size_t kItemRecord = 14;    // receptor partials, then p0 .. p10
inline constexpr std::size_t kSourceRecord = 4;   // source partials, then the strength

// Item record of output element i: running sums over the sources, in source order.
template <class T>
void green_vjp_item(const GreenOperands<T>& op, const GreenDims& d, const GreenConfig& cfg, std::uint64_t i,
                    double* out) {
  const std::uint64_t b = i / d.receptors, r = i % d.receptors;
  double x[3], p[kGreenParams], s[3];
  op.receptor(r, x);
  op.params(b, p);
  const SeededRow row(p, cfg);
  const double g = static_cast<double>(op.cot[i]);
  for (std::size_t e = 0; e < kItemRecord; ++e) out[e] = 0.0;
  if (cfg.refused()) return;
  for (std::uint64_t k = 0; k < d.sources; ++k) {
    op.source(k, s);
    const double w = static_cast<double>(op.str[k]) * g;
    const GreenDual D = green_eval_dual(x, s, row, cfg);
    for (std::size_t e = 0; e < kItemRecord; ++e) out[e] = out[e] + D.d[e < 3 ? e : e + 3] * w;
  }
}

// The evaluations of the leading output elements run once for both records: in aligned blocks of
// 2^m elements, each block's task takes every source in order, adding to the item records of its
// elements and forming, per source, the pairwise sums of its block's terms. 2^m terms summed pairwise
// are exactly the entry that a pairwise sum over every element holds for them (the counter covers a
// multiple of 2^m before them), so the source records append the blocks' sums in order and then take
// the remaining elements one at a time, as a sum over every element would. Blocks are widened until
// their sums take at most kBlockSums values.
inline constexpr std::uint64_t kBlockSums = std::uint64_t{1} << 22;  // 32 MiB

struct BlockPlan {
  std::uint64_t size = 0, count = 0;  // count blocks of size elements from element 0
};

BlockPlan plan_blocks(const GreenDims& d) {
  const std::uint64_t elements = d.rows * d.receptors;
  const auto too_many = [&](std::uint64_t blocks) {
    const auto n = checked_mul(blocks, kSourceRecord * std::max<std::uint64_t>(d.sources, 1));
    return !n || *n > kBlockSums;
  };
  std::uint64_t size = 64;
  while (size <= elements && too_many(elements / size)) size *= 2;
  return {size, elements / size};
}

// Block q: the item records of its elements and, per source k, its four sums at sums[(q S + k) 4 + c].
// The elements run as groups of at most kLanes within one parameter row, a lane each, where the row's
// evaluation runs on lanes and the receptors fill registers (R >= kLanes); else one at a time.
template <class T>
void green_vjp_block(const GreenOperands<T>& op, const GreenDims& d, const GreenConfig& cfg, std::uint64_t q,
                     std::uint64_t size, double* items, double* sums) {
  struct Group {
    GreenLanes x[3];
    std::uint64_t first;
    std::size_t count, row;
  };
  const std::uint64_t first = q * size;
  const bool lanes = d.receptors >= kLanes;
  std::vector<double> g(size);
  std::vector<Group> groups;
  std::vector<SeededRow> rows;
  std::vector<LaneRow> lane_rows;
  double p[kGreenParams], s[3];
  for (std::uint64_t e = 0, b = 0; e < size;) {
    const std::uint64_t i = first + e, r = i % d.receptors;
    if (rows.empty() || i / d.receptors != b) {
      b = i / d.receptors;
      op.params(b, p);
      rows.emplace_back(p, cfg);
      if (lanes) lane_rows.emplace_back(rows.back(), p, cfg);
    }
    Group group{{}, e, static_cast<std::size_t>(std::min<std::uint64_t>({kLanes, size - e, d.receptors - r})),
                rows.size() - 1};
    for (std::size_t l = 0; l < group.count; ++l) {
      double x[3];
      op.receptor(r + l, x);
      for (std::size_t c = 0; c < 3; ++c) group.x[c][l] = x[c];
      g[e + l] = static_cast<double>(op.cot[i + l]);
    }
    groups.push_back(group);
    e += group.count;
  }
  std::fill(items + first * kItemRecord, items + (first + size) * kItemRecord, 0.0);
  for (std::uint64_t k = 0; k < d.sources; ++k) {
    if (cfg.refused()) return;
    op.source(k, s);
    const double strength = static_cast<double>(op.str[k]);
    PairwiseSum block[kSourceRecord];
    // Element e's evaluation: its value and partial(slot).
    const auto take = [&](std::uint64_t e, double value, auto&& partial) {
      double* item = items + (first + e) * kItemRecord;
      const double w = strength * g[e];
      for (std::size_t f = 0; f < kItemRecord; ++f) item[f] = item[f] + partial(f < 3 ? f : f + 3) * w;
      for (std::size_t c = 0; c < 3; ++c) block[c].add((strength * g[e]) * partial(3 + c));
      block[3].add(value * g[e]);
    };
    for (const Group& group : groups) {
      if (lanes && lane_rows[group.row].on_lanes) {
        const LaneRow& lr = lane_rows[group.row];
        GreenDualLanes rd[3], sd[3];
        for (std::size_t c = 0; c < 3; ++c) {
          rd[c] = GreenDualLanes::seeded(group.x[c], c);
          sd[c] = GreenDualLanes::seeded(constant<GreenLanes>(s[c]), 3 + c);
        }
        const GreenDualLanes D = green_eval<GreenDualLanes>(rd, sd, lr.p, lr.row, cfg);
        for (std::size_t l = 0; l < group.count; ++l)
          take(group.first + l, D.v[l], [&](std::size_t slot) { return D.d[slot][l]; });
      } else {
        for (std::size_t l = 0; l < group.count; ++l) {
          const double x[3] = {group.x[0][l], group.x[1][l], group.x[2][l]};
          const GreenDual D = green_eval_dual(x, s, rows[group.row], cfg);
          take(group.first + l, D.v, [&](std::size_t slot) { return D.d[slot]; });
        }
      }
    }
    // 2^m terms leave one entry in the counter: the total is that entry.
    for (std::size_t c = 0; c < kSourceRecord; ++c) sums[(q * d.sources + k) * kSourceRecord + c] = block[c].total();
  }
}

// Source record of source k: pairwise sums over every output element, in element order: the blocks'
// sums, then the remaining elements one at a time.
template <class T>
void green_vjp_source(const GreenOperands<T>& op, const GreenDims& d, const GreenConfig& cfg, std::uint64_t k,
                      const BlockPlan& plan, const double* block_sums, double* out) {
  double x[3], p[kGreenParams], s[3];
  op.source(k, s);
  const double strength = static_cast<double>(op.str[k]);
  PairwiseSum sums[kSourceRecord];
  for (std::uint64_t q = 0; q < plan.count; ++q)
    for (std::size_t c = 0; c < kSourceRecord; ++c)
      sums[c].append_block(plan.size, block_sums[(q * d.sources + k) * kSourceRecord + c]);
  const std::uint64_t from = plan.count * plan.size, elements = d.rows * d.receptors;
  for (std::uint64_t b = from / std::max<std::uint64_t>(d.receptors, 1), i = from; i < elements; ++b) {
    if (cfg.refused()) return;
    op.params(b, p);
    const SeededRow row(p, cfg);
    for (std::uint64_t r = i % d.receptors; r < d.receptors; ++r, ++i) {  // element i = b R + r, in order
      op.receptor(r, x);
      const double g = static_cast<double>(op.cot[i]);
      const GreenDual D = green_eval_dual(x, s, row, cfg);
      for (std::size_t c = 0; c < 3; ++c) sums[c].add((strength * g) * D.d[3 + c]);
      sums[3].add(D.v * g);
    }
  }
  for (std::size_t e = 0; e < kSourceRecord; ++e) out[e] = sums[e].total();
}

template <class T>
void green_backward(const FrameOperands& ops, const GreenDims& d, const GreenConfig& cfg) {
  const GreenOperands<T> op{input_span<T>(ops, 0), input_span<T>(ops, 1), input_span<T>(ops, 2),
                            input_span<T>(ops, 3), input_span<T>(ops, 5)};
  const std::uint64_t elements = d.rows * d.receptors;
  const BlockPlan plan = plan_blocks(d);
  std::vector<double> items(elements * kItemRecord), block_sums(plan.count * d.sources * kSourceRecord);
  parallel_for(plan.count, [&](std::size_t q) {
    green_vjp_block(op, d, cfg, q, plan.size, items.data(), block_sums.data());
  });
  const std::uint64_t from = plan.count * plan.size;
  parallel_for_ranges(elements - from, element_grain(d), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = from + begin; i < from + end; ++i)
      green_vjp_item(op, d, cfg, i, items.data() + i * kItemRecord);
  });
  const auto d_rec = output_span<T>(ops, 0), d_src = output_span<T>(ops, 1), d_str = output_span<T>(ops, 2),
             d_par = output_span<T>(ops, 3);
  for (std::uint64_t r = 0; r < d.receptors; ++r)
    for (std::size_t c = 0; c < 3; ++c)
      d_rec[3 * r + c] = static_cast<T>(
          pairwise_sum_of(d.rows, [&](std::size_t b) { return items[(b * d.receptors + r) * kItemRecord + c]; }));
  for (std::uint64_t b = 0; b < d.rows; ++b)
    for (std::size_t j = 0; j < kGreenParams; ++j)
      d_par[kGreenParams * b + j] = static_cast<T>(pairwise_sum_of(
          d.receptors, [&](std::size_t r) { return items[(b * d.receptors + r) * kItemRecord + 3 + j]; }));

  std::vector<double> sources(d.sources * kSourceRecord);
  if (cfg.refused()) return;
  const std::uint64_t rest = elements - from;
  const std::size_t grain = rest >= 256 ? 1 : 256 / (rest + 1) + 1;
  parallel_for_ranges(d.sources, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k)
      green_vjp_source(op, d, cfg, k, plan, block_sums.data(), sources.data() + k * kSourceRecord);
  });
  for (std::uint64_t k = 0; k < d.sources; ++k) {
    for (std::size_t c = 0; c < 3; ++c) d_src[3 * k + c] = static_cast<T>(sources[k * kSourceRecord + c]);
    d_str[k] = static_cast<T>(sources[k * kSourceRecord + 3]);
  }
}

// The call's outcome once its loops have run: whether an evaluation found its image sum over budget.
Status image_budget_status(const GreenConfig& cfg) {
  if (!cfg.refused()) return std::nullopt;
  return kernel_error(
      "green: image count {} leaves {} image pairs of one evaluation that can be non-zero, more than the "
      "budget of {} (the lid height is small against the vertical spread)",
      cfg.images, cfg.over_budget->load(std::memory_order_relaxed), kImagePairBudget);
}

}  // namespace

Status green_fwd(FrameOperands& ops, ElementType type) {
  CORVANE_TRY_ASSIGN(cfg, read_config(ops, type));
  CORVANE_TRY_ASSIGN(d, green_check(ops));
  if (length_of(ops.rets[0]) != size_product(d.receptors, d.rows)) return KernelError{"green: output length mismatch"};
  std::atomic<std::uint64_t> over_budget{0};
  cfg.over_budget = &over_budget;
  with_element_type(type, [&]<class T>(T) { green_forward(ops, d, cfg, output_span<T>(ops, 0)); });
  return image_budget_status(cfg);
}

Status green_vjp(FrameOperands& ops, ElementType type) {
  CORVANE_TRY_ASSIGN(cfg, read_config(ops, type));
  CORVANE_TRY_ASSIGN(d, green_check(ops));
  if (length_of(ops.args[5]) != size_product(d.receptors, d.rows)) return KernelError{"green: cotangent length mismatch"};
  if (length_of(ops.rets[0]) != length_of(ops.args[0]) || length_of(ops.rets[1]) != length_of(ops.args[1]) ||
      length_of(ops.rets[2]) != d.sources || length_of(ops.rets[3]) != length_of(ops.args[3]))
    return KernelError{"green: gradient output length mismatch"};
  std::atomic<std::uint64_t> over_budget{0};
  cfg.over_budget = &over_budget;
  with_element_type(type, [&]<class T>(T) { green_backward<T>(ops, d, cfg); });
  return image_budget_status(cfg);
}

}  // namespace corvane::physics
