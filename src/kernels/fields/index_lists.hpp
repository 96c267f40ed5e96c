#pragma once
// Edge and triangle index buffers arrive as floating-point operands. The readers turn them into
// checked integer tuples and name the first row that points outside the node or vertex range.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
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

// An index is a whole number in 0 .. count - 1: NaN and fractions are refused like a negative index,
// since truncating them would read another node than the one given.
inline bool outside(double v, std::uint64_t count) {
  return !is_whole(v) || v < 0.0 || static_cast<std::uint64_t>(saturating_int64(v)) >= count;
}

template <class T>
const T& index_at(std::span<const T> elements, std::uint64_t i) {
  if (i >= elements.size())
    fault(format_message("index buffer of {} elements read at {}", elements.size(), i));
  return elements[i];
}

// The refusal of the first index outside 0 .. count - 1, in the caller's terms: the function, the
// operand, the value as given and the row holding it.
template <class T>
KernelError refused_index(std::string_view function, std::string_view operand, std::string_view what,
                          std::string_view count_name, std::uint64_t count, T value, std::string_view row_name,
                          std::uint64_t row) {
  return kernel_error("{}: {} must be {} indices (whole numbers from 0 to {} - 1, {} = {}), got {} ({} {})",
                      function, operand, what, count_name, count_name, count, Given<T>{value}, row_name, row);
}

}  // namespace detail

// `edge_count` (source, target) rows from the front of `elements`, every index below `node_count`.
// Only the leading 2 * edge_count elements are read; a shorter buffer is the caller's broken invariant.
// The first index outside the nodes is refused for `function`, quoted as given.
template <class T>
ErrorOr<EdgeList> graph_edges_collect(std::string_view function, std::span<const T> elements,
                                      std::uint64_t edge_count, std::uint64_t node_count) {
  EdgeList edges;
  edges.reserve(std::min<std::uint64_t>(edge_count, elements.size() / 2));
  for (std::uint64_t e = 0; e < edge_count; ++e) {
    std::uint64_t ends[2];
    for (std::uint64_t k = 0; k < 2; ++k) {
      const T v = detail::index_at(elements, 2 * e + k);
      if (detail::outside(static_cast<double>(v), node_count))
        return detail::refused_index(function, "edges", "node", "N", node_count, v, "edge", e);
      ends[k] = static_cast<std::uint64_t>(v);
    }
    edges.push_back({ends[0], ends[1]});
  }
  return edges;
}

// `triangle_count` (a, b, c) rows; the first vertex outside 0..vertex_count is refused for `function`,
// quoted as given, and the rest of its row is not read.
template <class T>
ErrorOr<TriangleList> mesh_triangles_collect(std::string_view function, std::span<const T> elements,
                                             std::uint64_t triangle_count, std::uint64_t vertex_count) {
  TriangleList triangles;
  triangles.reserve(std::min<std::uint64_t>(triangle_count, elements.size() / 3));
  for (std::uint64_t t = 0; t < triangle_count; ++t) {
    Triangle tri{};
    for (std::uint64_t k = 0; k < 3; ++k) {
      const T v = detail::index_at(elements, 3 * t + k);
      if (detail::outside(static_cast<double>(v), vertex_count))
        return detail::refused_index(function, "triangles", "vertex", "V", vertex_count, v, "triangle", t);
      tri[k] = static_cast<std::uint64_t>(v);
    }
    triangles.push_back(tri);
  }
  return triangles;
}

}  // namespace corvane::fields
