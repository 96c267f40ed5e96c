#pragma once
// Routing a row through one tree: where a parameter set keeps each number, which feature a
// soft-feature node splits on when routing is hard, the soft split value and the soft right share.

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "kernels/trees/spec.hpp"
#include "math/elementary.hpp"

namespace corvane::trees {

// One parameter set of an ensemble, read as f64 (f32 words are widened where read). The set's
// extent was checked against G when the spec was read, so the offsets below stay inside it.
template <class T>
struct ParamSet {
  const T* w;
  u64 internal, leaves, outputs, features, leaf_at, bias_at, logit_at, logscale_at;

  ParamSet(const TreeEnsemble& ens, std::span<const T> params, u64 set) {
    const TreeShape& s = ens.shape;
    require((set + 1) * ens.params_per_set <= params.size(), "trees: parameter set outside the operand");
    w = params.data() + set * ens.params_per_set;
    internal = s.internal();
    leaves = s.leaves();
    outputs = s.outputs;
    features = s.features;
    leaf_at = s.leaf_at();
    bias_at = s.bias_at();
    logit_at = s.logit_at();
    logscale_at = s.logscale_at();
  }

  double threshold(u64 t, u64 i) const { return static_cast<double>(w[t * internal + i]); }
  double logscale(u64 t, u64 i) const { return static_cast<double>(w[logscale_at + t * internal + i]); }
  double leaf(u64 t, u64 l, u64 k) const {
    return static_cast<double>(w[leaf_at + (t * leaves + l) * outputs + k]);
  }
  double bias(u64 k) const { return static_cast<double>(w[bias_at + k]); }
  const T* logits(u64 t, u64 i) const { return w + logit_at + (t * internal + i) * features; }
  // Word offsets, for writing gradients of the same layout.
  u64 threshold_word(u64 t, u64 i) const { return t * internal + i; }
  u64 logscale_word(u64 t, u64 i) const { return logscale_at + t * internal + i; }
  u64 leaf_word(u64 t, u64 l, u64 k) const { return leaf_at + (t * leaves + l) * outputs + k; }
  u64 logit_word(u64 t, u64 i, u64 f) const { return logit_at + (t * internal + i) * features + f; }
};

// The feature a soft-feature node splits on under hard routing: the first index of the largest
// logit, NaN never chosen, 0 when no logit exceeds minus infinity. Every hard path (forward, leaves,
// cover, TreeSHAP) uses this one rule, so attributions explain the prediction the forward makes.
template <class T>
u64 logit_argmax(const T* logits, u64 features) {
  double best = -std::numeric_limits<double>::infinity();
  u64 index = 0;
  for (u64 f = 0; f < features; ++f) {
    const double v = static_cast<double>(logits[f]);
    if (v > best) {
      best = v;
      index = f;
    }
  }
  return index;
}

// Node word table of a call: -1 for featureless nodes, else the split feature named by the spec.
inline std::vector<std::int32_t> node_feature_table(const TreeEnsemble& ens) {
  std::vector<std::int32_t> table(ens.shape.node_words());
  for (u64 j = 0; j < table.size(); ++j) table[j] = static_cast<std::int32_t>(ens.words[6 + j]);
  return table;
}

// Node features of hard routing with set `p`: the spec's words, or with soft features the
// largest-logit feature of every node that is not featureless.
template <class T>
std::vector<std::int32_t> hard_feature_table(const TreeEnsemble& ens, const ParamSet<T>& p) {
  std::vector<std::int32_t> table = node_feature_table(ens);
  if (ens.shape.soft) {
    const u64 internal = ens.shape.internal();
    for (u64 j = 0; j < table.size(); ++j)
      if (table[j] >= 0)
        table[j] = static_cast<std::int32_t>(logit_argmax(p.logits(j / internal, j % internal), p.features));
  }
  return table;
}

// Leaf reached by a row on the hard path: right when the split value is at least the threshold,
// left otherwise and on NaN, right at featureless nodes.
template <class T, class X>
u64 hard_leaf(const std::int32_t* features, const ParamSet<T>& p, u64 t, const X* row) {
  u64 c = 0;
  while (c < p.internal) {
    const std::int32_t f = features[c];
    const bool right = f < 0 || static_cast<double>(row[f]) >= p.threshold(t, c);
    c = 2 * c + (right ? 2 : 1);
  }
  return c - p.internal;
}

// Right share of a soft split with argument a; the limits at a = +-inf (1 and 0), not inf / inf.
inline double soft_share(double a) {
  if (std::isinf(a)) return a > 0 ? 1.0 : 0.0;
  return (a / (std::fabs(a) + 1.0) + 1.0) * 0.5;
}

// Feature weights of a soft-feature node in soft mode: the softmax of logits / tau (largest term
// first subtracted, NaN skipped there), into `prob`. They depend on the node and the set only.
template <class T>
void soft_feature_weights(const T* logits, u64 features, double tau, double* prob) {
  double m = -std::numeric_limits<double>::infinity();
  for (u64 f = 0; f < features; ++f) {
    const double z = static_cast<double>(logits[f]) / tau;
    prob[f] = z;
    if (z > m) m = z;
  }
  double sum = 0.0;
  for (u64 f = 0; f < features; ++f) {
    prob[f] = math::exp(prob[f] - m);
    sum = sum + prob[f];
  }
  for (u64 f = 0; f < features; ++f) prob[f] = prob[f] / sum;
}

// Split value of a soft-feature node: the mixture of the row's features, summed in feature order.
template <class X>
double soft_feature_value(const double* prob, u64 features, const X* row) {
  double v = 0.0;
  for (u64 f = 0; f < features; ++f) v = v + prob[f] * static_cast<double>(row[f]);
  return v;
}

}  // namespace corvane::trees
