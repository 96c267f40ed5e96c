#pragma once
// Cascade propagation along weighted directed edges: y = x + A x + A^2 x + ... + A^S x per batch
// item, A[t][s] being the summed weight of the edges s -> t, and its vector-Jacobian product.

#include <cstdint>
#include <span>
#include <vector>

#include "base/parallel.hpp"
#include "base/error.hpp"
#include "kernels/buffers.hpp"
#include "kernels/batch.hpp"
#include "kernels/fields/index_lists.hpp"

namespace corvane::fields {

// The step count has no natural bound, so a call states its cost first: node and edge updates
// (batch x steps x (edges + nodes)), and for the VJP the values kept for the reverse sweep
// (batch x (steps + 1) x nodes, 1 GiB of doubles). Larger calls are refused with a message.
inline constexpr std::uint64_t kCascadeWorkBudget = std::uint64_t{1} << 36;
inline constexpr std::uint64_t kCascadeTapeBudget = std::uint64_t{1} << 27;

// One propagation step v -> A v: every edge in edge order adds w_e * v[source] to its target.
inline void graph_cascade_step(const EdgeList& edges, std::span<const double> w, std::span<const double> v,
                               std::span<double> out) {
  std::fill(out.begin(), out.end(), 0.0);
  for (std::size_t e = 0; e < edges.size(); ++e) {
    const Edge& ed = edges[e];
    out[ed.target] = w[e] * v[ed.source] + out[ed.target];
  }
}

// Items are independent, so they run in parallel; each keeps its running sum, current power and
// next power.
template <class T>
void cascade_forward(const EdgeList& edges, std::span<const double> w, const BatchView<T>& x, std::uint64_t steps,
                     std::span<T> y) {
  const std::uint64_t n = x.inner;
  parallel_for(x.count, [&](std::size_t b) {
    auto xb = x.item(b);
    std::vector<double> acc(xb.begin(), xb.end()), cur(acc), next(n);
    for (std::uint64_t k = 0; k < steps; ++k) {
      graph_cascade_step(edges, w, cur, next);
      cur.swap(next);
      for (std::uint64_t i = 0; i < n; ++i) acc[i] = cur[i] + acc[i];
    }
    for (std::uint64_t i = 0; i < n; ++i) y[b * n + i] = static_cast<T>(acc[i]);
  });
}

// Reverse sweep over the kept powers p_k of every item: the node cotangent is
// g + A^T g + ... + (A^T)^S g per item, and edge e (s -> t) collects v_{k+1}[t] * p_k[s] as one running
// sum over k descending, then items, then edges.
template <class T>
void cascade_vjp(const EdgeList& edges, std::span<const double> w, const BatchView<T>& x, const BatchView<T>& g,
                 std::uint64_t steps, std::span<T> dx, std::span<T> dw) {
  const std::uint64_t n = x.inner, batch = x.count;
  if (batch == 0) {  // nothing to sweep; the weights' cotangent is zero
    std::fill(dw.begin(), dw.end(), T(0));
    return;
  }
  const std::uint64_t stride = (steps + 1) * n;
  std::vector<double> tape(batch * stride);
  parallel_for(batch, [&](std::size_t b) {
    auto xb = x.item(b);
    double* p = tape.data() + b * stride;
    std::copy(xb.begin(), xb.end(), p);
    for (std::uint64_t k = 1; k <= steps; ++k)
      graph_cascade_step(edges, w, {p + (k - 1) * n, n}, {p + k * n, n});
  });
  std::vector<double> gb(batch * n), v(batch * n), next(n), gw(edges.size(), 0.0);
  for (std::uint64_t b = 0; b < batch; ++b) {
    auto item = g.item(b);
    std::copy(item.begin(), item.end(), gb.begin() + b * n);
  }
  v = gb;
  for (std::uint64_t k = steps; k-- > 0;) {
    for (std::uint64_t b = 0; b < batch; ++b) {
      const double* pk = tape.data() + b * stride + k * n;
      double* vb = v.data() + b * n;
      std::copy(gb.begin() + b * n, gb.begin() + (b + 1) * n, next.begin());
      for (std::size_t e = 0; e < edges.size(); ++e) {
        const std::uint64_t s = edges[e].source, t = edges[e].target;
        gw[e] = vb[t] * pk[s] + gw[e];
        next[s] = w[e] * vb[t] + next[s];
      }
      std::copy(next.begin(), next.end(), vb);
    }
  }
  for (std::size_t i = 0; i < v.size(); ++i) dx[i] = static_cast<T>(v[i]);
  for (std::size_t e = 0; e < gw.size(); ++e) dw[e] = static_cast<T>(gw[e]);
}

Status cascade_fwd(FrameOperands& ops, ElementType type);
Status cascade_vjp(FrameOperands& ops, ElementType type);

}  // namespace corvane::fields
