#pragma once
// TreeSHAP: exact Shapley values of the hard prediction (parameter set 0), path-dependent on node
// weights (a cover). One recursive walk per tree and row keeps the path of distinct features split on
// above the current node, with the extend / unwind / unwound-sum steps of the published algorithm.
// A node whose weight is not positive takes its children's fractions from the default cover (leaves
// reachable under each node), so any weights give a well-defined expectation.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "base/parallel.hpp"
#include "kernels/trees/route.hpp"

namespace corvane::trees {

struct ShapPathEntry {
  std::int64_t feature;
  double zero, one, weight;
};

struct ShapShares;

// Everything the walk reads of one tree for one row.
template <class T>
struct ShapTree {
  const std::int32_t* feature;  // node features of the tree (-1: featureless)
  const T* threshold;           // set-0 thresholds of the tree
  const T* leaf;                // set-0 leaf values of the tree, [leaf, output]
  const T* cover;               // node weights of the tree
  const double* counts;         // default cover of the tree
  const T* row;
  u64 internal, outputs, features;
  const ShapShares* shares;
};

// Leaves reachable under every node (heap order); a featureless node counts its right child's.
inline void tree_leaf_counts(const std::int32_t* feature, u64 internal, double* counts) {
  for (u64 i = 2 * internal + 1; i-- > 0;) {
    if (i >= internal) counts[i] = 1.0;
    else if (feature[i] < 0) counts[i] = counts[2 * i + 2];
    else counts[i] = counts[2 * i + 1] + counts[2 * i + 2];
  }
}

// Probability of reaching each leaf under the node weights (default cover where a weight is not
// positive); leaves only.
template <class T>
std::vector<double> tree_leaf_fractions(const std::int32_t* feature, const T* cover, const double* counts,
                                        u64 internal) {
  std::vector<double> p(2 * internal + 1, 0.0);
  p[0] = 1.0;
  for (u64 i = 0; i < internal; ++i) {
    if (p[i] == 0.0) continue;
    if (feature[i] < 0) {
      p[2 * i + 2] = p[i] + p[2 * i + 2];
      continue;
    }
    const double c = static_cast<double>(cover[i]);
    double left, right;
    if (c > 0.0) {
      left = static_cast<double>(cover[2 * i + 1]) / c;
      right = static_cast<double>(cover[2 * i + 2]) / c;
    } else {
      left = counts[2 * i + 1] / counts[i];
      right = counts[2 * i + 2] / counts[i];
    }
    p[2 * i + 1] = left * p[i] + p[2 * i + 1];
    p[2 * i + 2] = right * p[i] + p[2 * i + 2];
  }
  return std::vector<double>(p.begin() + static_cast<std::ptrdiff_t>(internal), p.end());
}

// Removes entry k from the path e_0 ... e_n (weights recomputed, the later entries move down).
inline void shap_unwind(ShapPathEntry* path, u64 n, u64 k) {
  const double z = path[k].zero, o = path[k].one;
  const double n1 = static_cast<double>(n + 1);
  double q = path[n].weight;
  for (u64 i = n; i-- > 0;) {
    if (o != 0.0) {
      const double u = path[i].weight;
      path[i].weight = (q * n1) / (static_cast<double>(i + 1) * o);
      q = u - (static_cast<double>(n - i) * (path[i].weight * z)) / n1;
    } else {
      path[i].weight = (path[i].weight * n1) / (static_cast<double>(n - i) * z);
    }
  }
  for (u64 i = k; i < n; ++i) {
    path[i].feature = path[i + 1].feature;
    path[i].zero = path[i + 1].zero;
    path[i].one = path[i + 1].one;
  }
}

inline constexpr u64 kMaxPath = 14;  // path entries e_0 ... e_n, n <= depth <= 12

// share[n][i] = (n - i) / (n + 1), the ratios the unwound sums divide by, formed once per call
// (the same quotients as formed in the loop, so the same bits).
struct ShapShares {
  double share[kMaxPath][kMaxPath];
  ShapShares() {
    for (u64 n = 0; n < kMaxPath; ++n)
      for (u64 i = 0; i < kMaxPath; ++i)
        share[n][i] = static_cast<double>(n - std::min(i, n)) / static_cast<double>(n + 1);
  }
};

// Sum of the weights the path would have with entry j unwound.
inline double shap_unwound_sum(const ShapPathEntry* path, u64 n, u64 j, const double* share) {
  const double z = path[j].zero, o = path[j].one;
  const double n1 = static_cast<double>(n + 1);
  double total = 0.0;
  if (o != 0.0) {
    double q = path[n].weight;
    for (u64 i = n; i-- > 0;) {
      const double y = (q * n1) / (static_cast<double>(i + 1) * o);
      total = total + y;
      q = path[i].weight - share[i] * (z * y);
    }
  } else if (z != 0.0) {
    for (u64 i = n; i-- > 0;) total = total + (path[i].weight / z) / share[i];
  }
  return total;
}

// The walk at node a; `parent` holds the n entries of the parent's path, `path` is free stack space
// up to `end`.
template <class T>
void tree_shap_recurse(const ShapTree<T>& tr, u64 a, double* phi, const ShapPathEntry* parent, u64 n,
                       double pz, double po, std::int64_t parent_feature, ShapPathEntry* path,
                       const ShapPathEntry* end) {
  while (a < tr.internal && tr.feature[a] < 0) a = 2 * a + 2;
  require(path + n + 1 <= end, "tree shap: path stack overflow");
  for (u64 i = 0; i < n; ++i) path[i] = parent[i];
  path[n] = {parent_feature, pz, po, n == 0 ? 1.0 : 0.0};
  if (n >= 1) {
    const double n1 = static_cast<double>(n + 1);
    for (u64 i = n; i-- > 0;) {
      const double u = path[i].weight;
      path[i + 1].weight = (static_cast<double>(i + 1) * (po * u)) / n1 + path[i + 1].weight;
      path[i].weight = (static_cast<double>(n - i) * (u * pz)) / n1;
    }
  }
  if (a >= tr.internal) {
    const u64 l = a - tr.internal, stride = tr.features + 1;
    require(n < kMaxPath, "tree shap: path longer than the depth");
    const double* share = tr.shares->share[n];
    for (u64 j = 1; j <= n; ++j) {
      const double s = (path[j].one - path[j].zero) * shap_unwound_sum(path, n, j, share);
      const u64 d = static_cast<u64>(path[j].feature);
      for (u64 k = 0; k < tr.outputs; ++k) {
        double& out = phi[k * stride + d];
        out = static_cast<double>(tr.leaf[l * tr.outputs + k]) * s + out;
      }
    }
    return;
  }
  const std::int64_t f = tr.feature[a];
  const double x = static_cast<double>(tr.row[f]);
  const bool right = x >= static_cast<double>(tr.threshold[a]);
  const u64 hot = right ? 2 * a + 2 : 2 * a + 1, cold = right ? 2 * a + 1 : 2 * a + 2;
  const double c = static_cast<double>(tr.cover[a]);
  double rh, rc;
  if (c > 0.0) {
    rh = static_cast<double>(tr.cover[hot]) / c;
    rc = static_cast<double>(tr.cover[cold]) / c;
  } else {
    rh = tr.counts[hot] / tr.counts[a];
    rc = tr.counts[cold] / tr.counts[a];
  }
  double iz = 1.0, io = 1.0;
  u64 m = n;
  for (u64 k = 0; k <= n; ++k) {
    if (path[k].feature == f) {
      iz = path[k].zero;
      io = path[k].one;
      shap_unwind(path, n, k);
      m = n - 1;
      break;
    }
  }
  if (rh * iz > 0.0 || io > 0.0)
    tree_shap_recurse(tr, hot, phi, path, m + 1, rh * iz, io, f, path + n + 1, end);
  if (rc * iz > 0.0) tree_shap_recurse(tr, cold, phi, path, m + 1, rc * iz, 0.0, f, path + n + 1, end);
}

// out[(b O + k)(F + 1) + f]: attributions of row b to output k, the base value in column F.
template <class T>
void tree_shap_rows(const TreeEnsemble& ens, std::span<const T> x, std::span<const T> params,
                    std::span<const T> cover, std::span<T> out) {
  const TreeShape& s = ens.shape;
  const ParamSet<T> p(ens, params, 0);
  const u64 I = s.internal(), nodes = s.nodes(), L = s.leaves(), O = s.outputs, F = s.features;
  const std::vector<std::int32_t> feature = hard_feature_table(ens, p);
  std::vector<double> counts(s.trees * nodes);
  for (u64 t = 0; t < s.trees; ++t) tree_leaf_counts(feature.data() + t * I, I, counts.data() + t * nodes);

  std::vector<double> base(O);
  for (u64 k = 0; k < O; ++k) base[k] = p.bias(k);
  for (u64 t = 0; t < s.trees; ++t) {
    const T* w = cover.data() + t * nodes;
    const double root = static_cast<double>(w[0]);
    std::vector<double> frac;
    if (!(root > 0.0)) frac = tree_leaf_fractions(feature.data() + t * I, w, counts.data() + t * nodes, I);
    for (u64 k = 0; k < O; ++k) {
      for (u64 j = 0; j < L; ++j) {
        if (root > 0.0) {
          const double c = static_cast<double>(w[I + j]);
          if (c > 0.0) base[k] = (c / root) * p.leaf(t, j, k) + base[k];
        } else if (frac[j] > 0.0) {
          base[k] = frac[j] * p.leaf(t, j, k) + base[k];
        }
      }
    }
  }

  const ShapShares shares;
  const u64 stride = O * (F + 1);
  const u64 stack_size = (s.depth + 1) * (s.depth + 2) / 2 + 1;
  const u64 grain = std::max<u64>(1, 4096 / (s.trees * L));
  parallel_for_ranges(ens.rows, grain, [&](std::size_t begin, std::size_t end) {
    std::vector<double> phi(stride);
    std::vector<ShapPathEntry> stack(stack_size);
    for (std::size_t b = begin; b < end; ++b) {
      std::fill(phi.begin(), phi.end(), 0.0);
      for (u64 t = 0; t < s.trees; ++t) {
        const ShapTree<T> tr{feature.data() + t * I,
                             p.w + p.threshold_word(t, 0),
                             p.w + p.leaf_word(t, 0, 0),
                             cover.data() + t * nodes,
                             counts.data() + t * nodes,
                             x.data() + b * F,
                             I,
                             O,
                             F,
                             &shares};
        tree_shap_recurse(tr, 0, phi.data(), stack.data(), 0, 1.0, 1.0, -1, stack.data(),
                          stack.data() + stack.size());
      }
      for (u64 k = 0; k < O; ++k) phi[k * (F + 1) + F] = base[k];
      T* o = out.data() + b * stride;
      for (u64 j = 0; j < stride; ++j) o[j] = static_cast<T>(phi[j]);
    }
  });
}

}  // namespace corvane::trees
