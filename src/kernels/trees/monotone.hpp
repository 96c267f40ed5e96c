#pragma once
// Monotone constraints on output 0 of the leaves: a split on a feature with sign s is respected when
// s v(left leaf) <= s v(right leaf) for every leaf under either child. The projection clamps each
// violated split's two sides to their midpoint, top-down; the violation is the largest remaining gap.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "kernels/trees/route.hpp"

namespace corvane::trees {

// Calls visit(t, first_left, half, s) for every constrained split, tree by tree and parents first:
// the split's left leaves are first_left ... first_left + half - 1, its right leaves the next half.
template <class T, class Visit>
void for_each_constrained_split(const TreeEnsemble& ens, std::span<const T> mono, Visit&& visit) {
  const TreeShape& s = ens.shape;
  const u64 I = s.internal(), D = s.depth;
  for (u64 t = 0; t < s.trees; ++t) {
    for (u64 j = 0; j < I; ++j) {
      const std::int64_t f = ens.node_word(t, j);
      if (f < 0) continue;
      const double sign = static_cast<double>(mono[static_cast<u64>(f)]);
      if (sign == 0.0) continue;
      const u64 d = static_cast<u64>(std::bit_width(j + 1) - 1);
      const u64 h = D - d;
      const u64 first = ((j + 1) << h) - (u64{1} << D);
      visit(t, first, u64{1} << (h - 1), sign);
    }
  }
}

// A = max of s v over [lo, lo + n), B = min over [hi, hi + n); NaN products are skipped.
inline void side_extremes(const double* v, u64 lo, u64 hi, u64 n, double sign, double& a, double& b) {
  a = -std::numeric_limits<double>::infinity();
  b = std::numeric_limits<double>::infinity();
  for (u64 l = lo; l < lo + n; ++l) {
    const double x = sign * v[l];
    if (x > a) a = x;
  }
  for (u64 l = hi; l < hi + n; ++l) {
    const double x = sign * v[l];
    if (x < b) b = x;
  }
}

// Output-0 leaf values of set e, tree-major, as f64.
template <class T>
std::vector<double> leaf_values_out0(const ParamSet<T>& p, u64 trees) {
  std::vector<double> v(trees * p.leaves);
  for (u64 t = 0; t < trees; ++t)
    for (u64 l = 0; l < p.leaves; ++l) v[t * p.leaves + l] = p.leaf(t, l, 0);
  return v;
}

template <class T>
void trees_project_sets(const TreeEnsemble& ens, std::span<const T> params, std::span<const T> mono,
                        std::span<T> out) {
  const TreeShape& s = ens.shape;
  const u64 G = ens.params_per_set, L = s.leaves();
  for (u64 e = 0; e < ens.sets; ++e) {
    const ParamSet<T> p(ens, params, e);
    std::vector<double> v = leaf_values_out0(p, s.trees);
    for_each_constrained_split(ens, mono, [&](u64 t, u64 first, u64 half, double sign) {
      double* tree = v.data() + t * L;
      double a, b;
      side_extremes(tree, first, first + half, half, sign, a, b);
      if (b >= a) return;
      const double m = (a + b) * 0.5;
      // Stored as m / s: the value that meets the constraint for any sign (s m when s = +-1).
      const double target = m / sign;
      for (u64 l = first; l < first + half; ++l)
        if (sign * tree[l] > m) tree[l] = target;
      for (u64 l = first + half; l < first + 2 * half; ++l)
        if (m > sign * tree[l]) tree[l] = target;
    });
    const T* in = params.data() + e * G;
    T* o = out.data() + e * G;
    for (u64 j = 0; j < G; ++j) o[j] = in[j];
    for (u64 t = 0; t < s.trees; ++t)
      for (u64 l = 0; l < L; ++l) o[p.leaf_word(t, l, 0)] = static_cast<T>(v[t * L + l]);
  }
}

template <class T>
void trees_violation_sets(const TreeEnsemble& ens, std::span<const T> params, std::span<const T> mono,
                          std::span<T> out) {
  const u64 L = ens.shape.leaves();
  for (u64 e = 0; e < ens.sets; ++e) {
    const ParamSet<T> p(ens, params, e);
    const std::vector<double> v = leaf_values_out0(p, ens.shape.trees);
    double worst = 0.0;
    for_each_constrained_split(ens, mono, [&](u64 t, u64 first, u64 half, double sign) {
      double a, b;
      side_extremes(v.data() + t * L, first, first + half, half, sign, a, b);
      const double gap = a - b;
      if (gap > worst) worst = gap;
    });
    out[e] = static_cast<T>(worst);
  }
}

}  // namespace corvane::trees
