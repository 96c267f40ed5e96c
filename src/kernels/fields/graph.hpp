#pragma once
// Graph kernels over edge lists: Euclidean edge lengths of nodes in up to eight dimensions, and the
// cascade y = x + A x + ... + A^S x along weighted directed edges.

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "kernels/buffers.hpp"
#include "kernels/fields/index_lists.hpp"

namespace corvane::fields {

inline constexpr std::uint64_t kMaxEdgeDims = 8;  // the difference vector lives in a fixed array

// Difference target - source, its squared norm summed in coordinate order, and the length.
struct EdgeGeometry {
  std::array<double, kMaxEdgeDims> delta{};
  double length = 0.0;
};

// Positions of N nodes of d coordinates, row-major; every read is checked against the buffer.
template <class T>
EdgeGeometry edge_geometry(std::span<const T> pos, std::uint64_t d, const Edge& e) {
  const std::uint64_t s0 = e.source * d, t0 = e.target * d;
  if (d > 0 && (s0 + d > pos.size() || t0 + d > pos.size()))
    fault(format_message("positions of {} elements hold no node {}", pos.size(), std::max(e.source, e.target)));
  EdgeGeometry g;
  double q = 0.0;
  for (std::uint64_t k = 0; k < d; ++k) {
    const double dk = static_cast<double>(pos[t0 + k]) - static_cast<double>(pos[s0 + k]);
    g.delta[k] = dk;
    q = k == 0 ? dk * dk : q + dk * dk;
  }
  g.length = std::sqrt(q);
  return g;
}

template <class T>
void edge_lengths_forward(std::span<const T> pos, std::uint64_t d, const EdgeList& edges, std::span<T> out) {
  for (std::size_t e = 0; e < edges.size(); ++e) out[e] = static_cast<T>(edge_geometry(pos, d, edges[e]).length);
}

// Each edge adds u*c to its target and subtracts it from its source, in edge order; u is the delta
// times 1/L (0 for a zero length, so self-loops contribute nothing).
template <class T>
void edge_lengths_vjp(std::span<const T> pos, std::uint64_t d, const EdgeList& edges, std::span<const T> cot,
                      std::span<T> d_pos) {
  std::vector<double> acc(d_pos.size(), 0.0);
  for (std::size_t e = 0; e < edges.size(); ++e) {
    const EdgeGeometry g = edge_geometry(pos, d, edges[e]);
    const double r = g.length == 0.0 ? 0.0 : 1.0 / g.length;
    const double c = static_cast<double>(cot[e]);
    const std::uint64_t s0 = edges[e].source * d, t0 = edges[e].target * d;
    if (d > 0 && (s0 + d > acc.size() || t0 + d > acc.size())) fault("positions cotangent too short");
    for (std::uint64_t k = 0; k < d; ++k) {
      const double gk = (g.delta[k] * r) * c;
      acc[t0 + k] = acc[t0 + k] + gk;
      acc[s0 + k] = acc[s0 + k] - gk;
    }
  }
  for (std::size_t i = 0; i < acc.size(); ++i) d_pos[i] = static_cast<T>(acc[i]);
}

Status edge_lengths_fwd(FrameOperands& ops, ElementType type);
Status edge_lengths_vjp(FrameOperands& ops, ElementType type);

}  // namespace corvane::fields
