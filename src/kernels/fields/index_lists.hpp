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

// An index element widened to f64, as given.
template <class T>
double index_value(std::span<const T> elements, std::uint64_t i) {
  if (i >= elements.size())
    fault(format_message("index buffer of {} elements read at {}", elements.size(), i));
  return static_cast<double>(elements[i]);
}

// An index is a whole number in 0 .. count - 1: NaN and fractions are refused like a negative index,
// since truncating them would read another node than the one given.
inline bool outside(double v, std::uint64_t count) {
  return !is_whole(v) || v < 0.0 || static_cast<std::uint64_t>(saturating_int64(v)) >= count;
}

}  // namespace detail

// `edge_count` (source, target) rows from the front of `elements`, every index below `node_count`.
// Only the leading 2 * edge_count elements are read; a shorter buffer is the caller's broken invariant.
// A refused row is quoted as integers when both of its indices are whole (saturated, so that 1e300
// reads as the largest int64), else as the values given.
template <class T>
ErrorOr<EdgeList> graph_edges_collect(std::span<const T> elements, std::uint64_t edge_count,
                                      std::uint64_t node_count) {
  EdgeList edges;
  edges.reserve(std::min<std::uint64_t>(edge_count, elements.size() / 2));
  for (std::uint64_t e = 0; e < edge_count; ++e) {
    const double s = detail::index_value(elements, 2 * e);
    const double t = detail::index_value(elements, 2 * e + 1);
    if (detail::outside(s, node_count) || detail::outside(t, node_count)) {
      if (is_whole(s) && is_whole(t))
        return kernel_error("edge {} references node ({}, {}) outside 0..{}", e, saturating_int64(s),
                            saturating_int64(t), node_count);
      return kernel_error("edge {} references node ({}, {}) outside 0..{}", e, s, t, node_count);
    }
    edges.push_back({static_cast<std::uint64_t>(s), static_cast<std::uint64_t>(t)});
  }
  return edges;
}

// `triangle_count` (a, b, c) rows; the first vertex outside 0..vertex_count is named (as an integer
// when it is whole, else as given) and the rest of its row is not read.
template <class T>
ErrorOr<TriangleList> mesh_triangles_collect(std::span<const T> elements, std::uint64_t triangle_count,
                                             std::uint64_t vertex_count) {
  TriangleList triangles;
  triangles.reserve(std::min<std::uint64_t>(triangle_count, elements.size() / 3));
  for (std::uint64_t t = 0; t < triangle_count; ++t) {
    Triangle tri{};
    for (std::uint64_t k = 0; k < 3; ++k) {
      const double v = detail::index_value(elements, 3 * t + k);
      if (detail::outside(v, vertex_count)) {
        if (is_whole(v))
          return kernel_error("triangle {} references vertex {} outside 0..{}", t, saturating_int64(v), vertex_count);
        return kernel_error("triangle {} references vertex {} outside 0..{}", t, v, vertex_count);
      }
      tri[k] = static_cast<std::uint64_t>(v);
    }
    triangles.push_back(tri);
  }
  return triangles;
}

}  // namespace corvane::fields
