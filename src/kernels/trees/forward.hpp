#pragma once
// Tree-ensemble forward (soft or hard routing, per parameter set and row) and the hard leaf index
// of every row in every tree.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "base/parallel.hpp"
#include "kernels/trees/route.hpp"
#include "math/elementary.hpp"

namespace corvane::trees {

struct RouteMode {
  double tau = 1.0;
  bool hard = false;
};

// Work buffer of one soft evaluation: node masses.
struct SoftWork {
  std::vector<double> mass;
  explicit SoftWork(const TreeShape& s) : mass(s.nodes()) {}
};

// What soft routing reads per node and set but never per row, formed once per call: the split
// sharpness exp(log-scale) [E, N] and, with soft features, the softmax feature weights [E, N, F]
// (featureless nodes: none). Each row would form the same numbers.
struct SoftTables {
  std::vector<double> scale, prob;
  u64 set_scales = 0, set_probs = 0;
  const double* scales_of(u64 e, u64 t, u64 internal) const { return scale.data() + e * set_scales + t * internal; }
  const double* probs_of(u64 e, u64 t, u64 internal, u64 features) const {
    return prob.empty() ? nullptr : prob.data() + e * set_probs + t * internal * features;
  }
};

template <class T>
SoftTables soft_tables(const TreeEnsemble& ens, std::span<const T> params, double tau) {
  const TreeShape& s = ens.shape;
  const u64 N = s.node_words(), F = s.features, I = s.internal();
  SoftTables tables;
  tables.set_scales = N;
  tables.set_probs = s.soft ? N * F : 0;
  tables.scale.resize(ens.sets * N);
  if (s.soft) tables.prob.resize(ens.sets * N * F);
  parallel_for_ranges(ens.sets * N, std::max<u64>(1, 4096 / (s.soft ? F : 1)), [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      const u64 e = c / N, j = c % N;
      if (ens.words[6 + j] < 0) continue;
      const ParamSet<T> p(ens, params, e);
      tables.scale[c] = math::exp(p.logscale(j / I, j % I));
      if (s.soft) soft_feature_weights(p.logits(j / I, j % I), F, tau, tables.prob.data() + c * F);
    }
  });
  return tables;
}

// Soft routing of one row through tree t: fills the node masses and, if `share` is given, the right
// share of every internal node. `scales` and `probs` are the tree's slices of the call's tables.
template <class T, class X>
void soft_route(const TreeEnsemble& ens, const std::int32_t* words, const ParamSet<T>& p, u64 t,
                const X* row, double tau, const double* scales, const double* probs, double* mass,
                double* share) {
  mass[0] = 1.0;
  for (u64 i = 0; i < p.internal; ++i) {
    double r = 1.0;
    const std::int32_t f = words[i];
    if (f >= 0) {
      const double v = ens.shape.soft ? soft_feature_value(probs + i * p.features, p.features, row)
                                      : static_cast<double>(row[f]);
      const double a = (v - p.threshold(t, i)) * scales[i] / tau;
      r = soft_share(a);
    }
    if (share) share[i] = r;
    mass[2 * i + 1] = (1.0 - r) * mass[i];
    mass[2 * i + 2] = r * mass[i];
  }
}

// Outputs of one (set, row): `acc` receives the O values.
template <class T>
void forward_row(const TreeEnsemble& ens, const std::vector<std::int32_t>& words,
                 const std::vector<std::int32_t>& hard_words, const SoftTables& tables, u64 set,
                 const ParamSet<T>& p, const T* row, RouteMode mode, SoftWork& work, double* acc) {
  const TreeShape& s = ens.shape;
  const u64 O = s.outputs, I = s.internal();
  for (u64 k = 0; k < O; ++k) acc[k] = p.bias(k);
  for (u64 t = 0; t < s.trees; ++t) {
    if (mode.hard) {
      // One path: every mass is exactly 0 or 1, so only the reached leaf adds (with weight 1).
      const u64 l = hard_leaf(hard_words.data() + t * I, p, t, row);
      for (u64 k = 0; k < O; ++k) acc[k] = acc[k] + p.leaf(t, l, k);
      continue;
    }
    soft_route(ens, words.data() + t * I, p, t, row, mode.tau, tables.scales_of(set, t, I),
               tables.probs_of(set, t, I, s.features), work.mass.data(), nullptr);
    for (u64 l = 0; l < s.leaves(); ++l) {
      const double w = work.mass[I + l];
      if (w == 0.0) continue;  // an unreached leaf is never read
      for (u64 k = 0; k < O; ++k) acc[k] = acc[k] + p.leaf(t, l, k) * w;
    }
  }
}

// Rows of a chunk worth one task: enough work to outweigh the task and its work buffer.
inline std::size_t row_grain(const TreeShape& s, bool hard) {
  const u64 per_tree = hard ? s.depth + 1 : s.nodes() * (s.soft ? s.features / 4 + 1 : 1);
  const u64 cost = s.trees * per_tree + s.outputs + 1;
  return static_cast<std::size_t>(std::clamp<u64>(65536 / cost, 1, 1024));
}

// out[(e B + b) O + k]: every set's outputs for every row.
template <class T>
void trees_fwd_rows(const TreeEnsemble& ens, std::span<const T> x, std::span<const T> params,
                    RouteMode mode, std::span<T> out) {
  const TreeShape& s = ens.shape;
  const u64 B = ens.rows, O = s.outputs, F = s.features;
  const std::vector<std::int32_t> words = node_feature_table(ens);
  // Hard routing reads one feature per node; with soft features that is the largest logit of the
  // node in each set, found once per call instead of once per row.
  std::vector<std::vector<std::int32_t>> hard_words(mode.hard ? ens.sets : 0);
  for (u64 e = 0; e < hard_words.size(); ++e) hard_words[e] = hard_feature_table(ens, ParamSet<T>(ens, params, e));
  static const std::vector<std::int32_t> kNone;
  const SoftTables tables = mode.hard ? SoftTables() : soft_tables(ens, params, mode.tau);
  parallel_for_ranges(ens.sets * B, row_grain(s, mode.hard), [&](std::size_t begin, std::size_t end) {
    SoftWork work(s);
    std::vector<double> acc(O);
    for (std::size_t c = begin; c < end; ++c) {
      const u64 e = c / B, b = c % B;
      const ParamSet<T> p(ens, params, e);
      forward_row(ens, words, mode.hard ? hard_words[e] : kNone, tables, e, p, x.data() + b * F, mode, work,
                  acc.data());
      T* o = out.data() + c * O;
      for (u64 k = 0; k < O; ++k) o[k] = static_cast<T>(acc[k]);
    }
  });
}

// out[b T + t]: the leaf of tree t that row b reaches on the hard path of set 0.
template <class T>
void trees_leaves_rows(const TreeEnsemble& ens, std::span<const T> x, std::span<const T> params,
                       std::span<T> out) {
  const TreeShape& s = ens.shape;
  const ParamSet<T> p(ens, params, 0);
  const std::vector<std::int32_t> words = hard_feature_table(ens, p);
  const u64 I = s.internal(), F = s.features;
  parallel_for_ranges(ens.rows, row_grain(s, true), [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      const T* row = x.data() + b * F;
      T* o = out.data() + b * s.trees;
      for (u64 t = 0; t < s.trees; ++t) o[t] = static_cast<T>(hard_leaf(words.data() + t * I, p, t, row));
    }
  });
}

}  // namespace corvane::trees
