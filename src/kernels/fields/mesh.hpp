#pragma once
// Piecewise-linear interpolation of vertex values on a planar triangle mesh: each query is located by
// a scan of the triangles in list order (the first that contains it, else the one it comes closest
// to in barycentric terms), and its value is the barycentric combination of that triangle's values.

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "base/parallel.hpp"
#include "base/error.hpp"
#include "kernels/buffers.hpp"
#include "kernels/fields/index_lists.hpp"

namespace corvane::fields {

// A triangle's corner a, its edge vectors b - a and c - a and their determinant, read once per call.
struct MeshTriangle {
  double ax, ay, e1x, e1y, e2x, e2y, det;
  bool skipped;  // |det| < 1e-300: never chosen (a NaN det is not skipped)
};

template <class T>
std::vector<MeshTriangle> mesh_triangle_frames(std::span<const T> vertices, const TriangleList& triangles) {
  std::vector<MeshTriangle> frames(triangles.size());
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    const auto [a, b, c] = triangles[t];
    MeshTriangle& m = frames[t];
    m.ax = static_cast<double>(vertices[2 * a]);
    m.ay = static_cast<double>(vertices[2 * a + 1]);
    m.e1x = static_cast<double>(vertices[2 * b]) - m.ax;
    m.e1y = static_cast<double>(vertices[2 * b + 1]) - m.ay;
    m.e2x = static_cast<double>(vertices[2 * c]) - m.ax;
    m.e2y = static_cast<double>(vertices[2 * c + 1]) - m.ay;
    m.det = m.e1x * m.e2y - m.e2x * m.e1y;
    m.skipped = std::fabs(m.det) < 1e-300;
  }
  return frames;
}

struct MeshHit {
  std::uint64_t triangle;
  double wa, wb, wc;
};

// The first triangle whose smallest weight is not negative (one that contains the query); failing
// that, the first of those with the largest smallest weight (a NaN smallest weight never displaces a
// kept candidate). No tolerance on containment: a query just inside a later triangle must not be
// extrapolated from an earlier neighbour, and where rounding leaves a query outside both triangles of
// a shared edge the largest smallest weight picks one of them. The caller ensures that some triangle
// is not skipped.
inline MeshHit mesh_locate(std::span<const MeshTriangle> frames, double px, double py) {
  MeshHit kept{};
  double kept_min = 0.0;
  bool have = false;
  for (std::size_t t = 0; t < frames.size(); ++t) {
    const MeshTriangle& m = frames[t];
    if (m.skipped) continue;
    const double dx = px - m.ax, dy = py - m.ay;
    const double wb = (dx * m.e2y - dy * m.e2x) / m.det;
    const double wc = (m.e1x * dy - m.e1y * dx) / m.det;
    const double wa = (1.0 - wb) - wc;
    const double m1 = wb < wa ? wb : wa;
    const double low = wc < m1 ? wc : m1;
    if (low >= 0.0) return {t, wa, wb, wc};
    if (!have || low > kept_min) {
      kept = {t, wa, wb, wc};
      kept_min = low;
      have = true;
    }
  }
  if (!have) fault("no non-degenerate triangle to locate in");
  return kept;
}

inline bool mesh_has_usable_triangle(std::span<const MeshTriangle> frames) {
  for (const MeshTriangle& m : frames)
    if (!m.skipped) return true;
  return false;
}

// Queries are independent and each writes only its own outputs, so they run in parallel.
template <class T>
void mesh_forward(std::span<const MeshTriangle> frames, const TriangleList& triangles, std::span<const T> f,
                  std::span<const T> queries, std::span<T> value, std::span<T> index, std::span<T> weights) {
  const std::size_t q_count = value.size();
  parallel_for_ranges(q_count, 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t q = begin; q < end; ++q) {
      const MeshHit h = mesh_locate(frames, static_cast<double>(queries[2 * q]), static_cast<double>(queries[2 * q + 1]));
      const auto [a, b, c] = triangles[h.triangle];
      const double fa = static_cast<double>(f[a]), fb = static_cast<double>(f[b]), fc = static_cast<double>(f[c]);
      value[q] = static_cast<T>((fa * h.wa + fb * h.wb) + fc * h.wc);
      index[q] = static_cast<T>(static_cast<double>(h.triangle));
      weights[q] = static_cast<T>(h.wa);
      weights[q_count + q] = static_cast<T>(h.wb);
      weights[2 * q_count + q] = static_cast<T>(h.wc);
    }
  });
}

Status mesh_interp_fwd(FrameOperands& ops, ElementType type);
Status mesh_interp_vjp(FrameOperands& ops, ElementType type);

}  // namespace corvane::fields
