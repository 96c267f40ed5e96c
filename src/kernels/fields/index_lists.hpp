#pragma once
// Edge and triangle index buffers arrive as floating-point operands. The readers turn them into
// checked integer tuples and name the first row that points outside the node or vertex range.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/checked.hpp"
#include "base/error.hpp"

namespace corvane::fields {

struct Edge {
  std::uint64_t source;
  std::uint64_t target;
};
using EdgeList = std::vector<Edge>;
using Triangle = std::array<std::uint64_t, 3>;
using TriangleList = std::vector<Triangle>;

namespace detail {

// Truncated toward zero and saturated, keeping the sign so that a negative index fails the range
// test; NaN reads 0.
template <class T>
std::int64_t index_at(std::span<const T> elements, std::uint64_t i) {
  if (i >= elements.size())
    fault(format_message("index buffer of {} elements read at {}", elements.size(), i));
  return saturating_int64(static_cast<double>(elements[i]));
}

inline bool outside(std::int64_t v, std::uint64_t count) {
  return v < 0 || static_cast<std::uint64_t>(v) >= count;
}

}  // namespace detail

// `edge_count` (source, target) rows from the front of `elements`, every index below `node_count`.
// Only the leading 2 * edge_count elements are read; a shorter buffer is the caller's broken invariant.
template <class T>
ErrorOr<EdgeList> graph_edges_collect(std::span<const T> elements, std::uint64_t edge_count,
                                      std::uint64_t node_count) {
  EdgeList edges;
  edges.reserve(std::min<std::uint64_t>(edge_count, elements.size() / 2));
  for (std::uint64_t e = 0; e < edge_count; ++e) {
    const std::int64_t s = detail::index_at(elements, 2 * e);
    const std::int64_t t = detail::index_at(elements, 2 * e + 1);
    if (detail::outside(s, node_count) || detail::outside(t, node_count))
      return kernel_error("edge {} references node ({}, {}) outside 0..{}", e, s, t, node_count);
    edges.push_back({static_cast<std::uint64_t>(s), static_cast<std::uint64_t>(t)});
  }
  return edges;
}

// `triangle_count` (a, b, c) rows; the first vertex outside 0..vertex_count is named and the rest of
// its row is not read.
template <class T>
ErrorOr<TriangleList> mesh_triangles_collect(std::span<const T> elements, std::uint64_t triangle_count,
                                             std::uint64_t vertex_count) {
  TriangleList triangles;
  triangles.reserve(std::min<std::uint64_t>(triangle_count, elements.size() / 3));
  for (std::uint64_t t = 0; t < triangle_count; ++t) {
    Triangle tri{};
    for (std::uint64_t k = 0; k < 3; ++k) {
      const std::int64_t v = detail::index_at(elements, 3 * t + k);
      if (detail::outside(v, vertex_count))
        return kernel_error("triangle {} references vertex {} outside 0..{}", t, v, vertex_count);
      tri[k] = static_cast<std::uint64_t>(v);
    }
    triangles.push_back(tri);
  }
  return triangles;
}

}  // namespace corvane::fields
