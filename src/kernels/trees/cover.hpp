#pragma once
// Node cover: how many rows' hard paths (parameter set 0) pass through every node of every tree.

#include <cstdint>
#include <span>
#include <vector>

#include "kernels/trees/route.hpp"

namespace corvane::trees {

// out[t nodes + i]: rows through node i of tree t (heap order, leaves after the internal nodes).
template <class T>
void trees_cover_counts(const TreeEnsemble& ens, std::span<const T> x, std::span<const T> params,
                        std::span<T> out) {
  const TreeShape& s = ens.shape;
  const ParamSet<T> p(ens, params, 0);
  const std::vector<std::int32_t> words = hard_feature_table(ens, p);
  const u64 I = s.internal(), nodes = s.nodes(), F = s.features;
  std::vector<double> counts(s.trees * nodes, 0.0);
  for (u64 b = 0; b < ens.rows; ++b) {
    const T* row = x.data() + b * F;
    for (u64 t = 0; t < s.trees; ++t) {
      u64 j = I + hard_leaf(words.data() + t * I, p, t, row);
      double* tree = counts.data() + t * nodes;
      // The leaf and every ancestor up to the root.
      for (;;) {
        tree[j] += 1.0;
        if (j == 0) break;
        j = (j - 1) / 2;
      }
    }
  }
  for (u64 i = 0; i < counts.size(); ++i) out[i] = static_cast<T>(counts[i]);
}

}  // namespace corvane::trees
