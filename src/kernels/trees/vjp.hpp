#pragma once
// Vector-Jacobian product of the tree-ensemble forward. Rows are cut into a number of chunks that
// depends only on the call's sizes; each chunk sums its rows' parameter gradients, and the chunks
// are then added pairwise in chunk order, so the result is the same on any number of threads.

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "base/blocks.hpp"
#include "base/parallel.hpp"
#include "kernels/trees/forward.hpp"
#include "math/reduce.hpp"

namespace corvane::trees {

// Work of one chunk's rows: masses, right shares, mass cotangents and the input-cotangent row being
// accumulated (the feature weights of soft-feature nodes come from the call's table).
struct VjpWork {
  std::vector<double> mass, share, g, dx;
  explicit VjpWork(const TreeShape& s) : mass(s.nodes()), share(s.internal()), g(s.nodes()), dx(s.features) {}
};

// Work-buffer size in numbers (the chunk-count rule reads it).
inline u64 vjp_work_size(const TreeShape& s) {
  return (u64{4} << s.depth) + (u64{2} << s.depth) - 4 + s.features + s.outputs;
}

// Adds the gradients of one (set, row) into `grad` (the set's slice) and `dx`.
template <class T>
void vjp_row(const TreeEnsemble& ens, const std::vector<std::int32_t>& words,
             const std::vector<std::int32_t>& hard_words, const SoftTables& tables, u64 set,
             const ParamSet<T>& p, const T* row, const T* cot, RouteMode mode, VjpWork& work, double* grad) {
  const TreeShape& s = ens.shape;
  const u64 O = s.outputs, I = s.internal(), L = s.leaves(), F = s.features;
  for (u64 k = 0; k < O; ++k) grad[p.bias_at + k] = static_cast<double>(cot[k]) + grad[p.bias_at + k];
  if (mode.hard) {
    // Masses are 0 or 1: the reached leaf takes the cotangent; the others take c * 0, which changes
    // nothing unless a cotangent is not finite (then NaN, as the full sum gives).
    bool finite = true;
    for (u64 k = 0; k < O; ++k) finite = finite && std::isfinite(static_cast<double>(cot[k]));
    for (u64 t = 0; t < s.trees; ++t) {
      const u64 reached = hard_leaf(hard_words.data() + t * I, p, t, row);
      for (u64 l = 0; l < L; ++l) {
        if (finite && l != reached) continue;
        const double w = l == reached ? 1.0 : 0.0;
        for (u64 k = 0; k < O; ++k) {
          double& d = grad[p.leaf_word(t, l, k)];
          d = static_cast<double>(cot[k]) * w + d;
        }
      }
    }
    return;
  }
  double* mass = work.mass.data();
  double* share = work.share.data();
  double* g = work.g.data();
  double* dx = work.dx.data();
  for (u64 t = 0; t < s.trees; ++t) {
    const std::int32_t* tw = words.data() + t * I;
    const double* scales = tables.scales_of(set, t, I);
    const double* tree_probs = tables.probs_of(set, t, I, F);
    soft_route(ens, tw, p, t, row, mode.tau, scales, tree_probs, mass, share);
    for (u64 l = 0; l < L; ++l) {
      const double w = mass[I + l];
      double sum = 0.0;
      for (u64 k = 0; k < O; ++k) {
        const double c = static_cast<double>(cot[k]);
        double& d = grad[p.leaf_word(t, l, k)];
        d = c * w + d;
        sum = sum + c * p.leaf(t, l, k);
      }
      g[I + l] = sum;
    }
    for (u64 i = I; i-- > 0;) {
      const double r = share[i];
      g[i] = (1.0 - r) * g[2 * i + 1] + g[2 * i + 2] * r;
      const std::int32_t f = tw[i];
      if (f < 0) continue;
      const double g_r = (g[2 * i + 2] - g[2 * i + 1]) * mass[i];
      const double* prob = s.soft ? tree_probs + i * F : nullptr;
      const double v = s.soft ? soft_feature_value(prob, F, row) : static_cast<double>(row[f]);
      const double scale = scales[i];
      const double a = (v - p.threshold(t, i)) * scale / mode.tau;
      double g_a = 0.0, g_v = 0.0, g_log = 0.0;
      // At a = +-inf the share is constant (its limit); every derivative through a is 0 there.
      if (!std::isinf(a)) {
        const double q = 0.5 / ((std::fabs(a) + 1.0) * (std::fabs(a) + 1.0));
        g_a = g_r * q;
        g_v = scale * g_a / mode.tau;
        g_log = a * g_a;
      }
      double& dthr = grad[p.threshold_word(t, i)];
      dthr = dthr - g_v;
      double& dls = grad[p.logscale_word(t, i)];
      dls = g_log + dls;
      if (!s.soft) {
        dx[f] = dx[f] + g_v;
        continue;
      }
      for (u64 j = 0; j < F; ++j) {
        dx[j] = dx[j] + prob[j] * g_v;
        double& dl = grad[p.logit_word(t, i, j)];
        dl = prob[j] * g_v * (static_cast<double>(row[j]) - v) / mode.tau + dl;
      }
    }
  }
}

// dx (B F) and dparams (E G) of the forward's output cotangent `cot` (E B O).
template <class T>
void trees_vjp_rows(const TreeEnsemble& ens, std::span<const T> x, std::span<const T> params,
                    std::span<const T> cot, RouteMode mode, std::span<T> dx, std::span<T> dparams) {
  const TreeShape& s = ens.shape;
  const u64 B = ens.rows, E = ens.sets, G = ens.params_per_set, F = s.features, O = s.outputs;
  const u64 K = parallel_block_count(B, E, G, 1, vjp_work_size(s));
  const u64 R = B == 0 ? 0 : (B + K - 1) / K;
  const std::vector<std::int32_t> words = node_feature_table(ens);
  std::vector<std::vector<std::int32_t>> hard_words(mode.hard ? E : 0);
  for (u64 e = 0; e < hard_words.size(); ++e) hard_words[e] = hard_feature_table(ens, ParamSet<T>(ens, params, e));
  static const std::vector<std::int32_t> kNone;
  const SoftTables tables = mode.hard ? SoftTables() : soft_tables(ens, params, mode.tau);
  std::vector<std::vector<double>> grads(K);
  parallel_for_ranges(K, 1, [&](std::size_t begin, std::size_t end) {
    VjpWork work(s);
    for (std::size_t c = begin; c < end; ++c) {
      std::vector<double> grad(E * G, 0.0);
      const u64 first = std::min(c * R, B), last = std::min((c + 1) * R, B);
      for (u64 b = first; b < last; ++b) {
        std::fill(work.dx.begin(), work.dx.end(), 0.0);
        for (u64 e = 0; e < E; ++e) {
          const ParamSet<T> p(ens, params, e);
          vjp_row(ens, words, mode.hard ? hard_words[e] : kNone, tables, e, p, x.data() + b * F,
                  cot.data() + (e * B + b) * O, mode, work, grad.data() + e * G);
        }
        // A row belongs to one chunk: its input cotangent is final here.
        for (u64 f = 0; f < F; ++f) dx[b * F + f] = static_cast<T>(work.dx[f]);
      }
      grads[c] = std::move(grad);
    }
  });
  for (const auto& g : grads) require(g.size() == E * G, "trees: a chunk gradient is missing");
  parallel_for_ranges(E * G, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j)
      dparams[j] = static_cast<T>(pairwise_sum_of(K, [&](std::size_t c) { return grads[c][j]; }));
  });
}

}  // namespace corvane::trees
