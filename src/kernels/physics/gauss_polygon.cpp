#include "kernels/physics/gauss_polygon.hpp"

#include <span>
#include <vector>

#include "kernels/batch.hpp"
#include "base/checked.hpp"
#include "kernels/operands.hpp"
#include "base/parallel.hpp"
#include "math/atan.hpp"
#include "math/elementary.hpp"
#include "math/reduce.hpp"

namespace corvane::physics {
namespace {

struct PolygonDims {
  std::uint64_t means = 0, factors = 0, batch = 0, vertices = 0;
};

// Means [Bm, 2] and factors [Bf, 3] pair up by the batch rules; the ring [V, 2] is shared.
ErrorOr<PolygonDims> gaussian_polygon_check(std::uint64_t mean_len, std::uint64_t factor_len,
                                            std::uint64_t vertex_len) {
  PolygonDims d;
  if (mean_len % 2 != 0) return kernel_error("buffer length {} is not a multiple of inner size {}", mean_len, 2);
  if (factor_len % 3 != 0) return kernel_error("buffer length {} is not a multiple of inner size {}", factor_len, 3);
  d.means = mean_len / 2;
  d.factors = factor_len / 3;
  CORVANE_TRY_ASSIGN(batch, unify_batch_counts({d.means, d.factors}));
  d.batch = batch;
  if (vertex_len % 2 != 0 || vertex_len < 6) return KernelError{"gaussian_polygon: vertices must be [V, 2] with V >= 3"};
  d.vertices = vertex_len / 2;
  return d;
}

ErrorOr<PolygonDims> read_dims(const FrameOperands& ops) {
  return gaussian_polygon_check(length_of(ops.args[0]), length_of(ops.args[1]), length_of(ops.args[2]));
}

// One item's distribution: mean (mx, my) and factor (l11, l21, l22), rows shared where a count is 1.
struct Item {
  double mx, my, l11, l21, l22;
};

template <class T>
Item read_item(const FrameOperands& ops, const PolygonDims& d, std::uint64_t b) {
  const auto mean = input_span<T>(ops, 0), factor = input_span<T>(ops, 1);
  const std::uint64_t m = d.means == 1 ? 0 : b, f = d.factors == 1 ? 0 : b;
  return {static_cast<double>(at(mean, 2 * m)), static_cast<double>(at(mean, 2 * m + 1)),
          static_cast<double>(at(factor, 3 * f)), static_cast<double>(at(factor, 3 * f + 1)),
          static_cast<double>(at(factor, 3 * f + 2))};
}

// Forward substitution in L z = (x - mx, y - my).
inline void whiten(const Item& it, double x, double y, double& z1, double& z2) {
  z1 = (x - it.mx) / it.l11;
  z2 = ((y - it.my) - it.l21 * z1) / it.l22;
}

// The ring's vertex k (k = n is vertex 0), whitened.
template <class T>
struct WhitenedRing {
  std::span<const T> ring;
  std::uint64_t n;
  const Item& it;
  void operator()(std::uint64_t k, double& z1, double& z2) const {
    const std::uint64_t q = k == n ? 0 : k;
    whiten(it, static_cast<double>(ring[2 * q]), static_cast<double>(ring[2 * q + 1]), z1, z2);
  }
};

// The share of the directions from the origin that start into the polygon, for an origin on its
// boundary: 1/2 on an edge, the interior angle over 2 pi at a vertex. It is the sum of the angles that
// the edges off the origin's lines subtend at it, each signed as the edge's contribution is, so that
// every edge adds the mass of its triangle with the origin (the edges through the origin have triangles
// of no mass and are left out of both sums).
template <class T>
double polygon_inside_fraction(const WhitenedRing<T>& vertex, double sign) {
  double angles = 0.0, a1, a2, b1, b2;
  vertex(0, a1, a2);
  for (std::uint64_t k = 0; k < vertex.n; ++k) {
    vertex(k + 1, b1, b2);
    const EdgeLine<double> e = edge_line(a1, a2, b1, b2);
    if (e.length != 0.0 && e.s != 0.0) angles = angles + math::atan2(e.num, a1 * b1 + a2 * b2);
    a1 = b1;
    a2 = b2;
  }
  return sign * angles / 6.283185307179586;
}

// The orientation (twice the whitened signed area, about the first vertex so that it does not cancel
// for a ring far from the mean compared with its size), whether the origin lies inside (crossings of the ray
// from the origin along the first axis) or on the boundary, and the sum of the edges' contributions, in
// one pass.
template <class T>
double polygon_mass(std::span<const T> ring, std::uint64_t n, const Item& it) {
  const WhitenedRing<T> vertex{ring, n, it};
  double area = 0.0, sum = 0.0;
  std::uint64_t crossings = 0;
  bool on_boundary = false;
  double a1, a2, b1, b2;
  vertex(0, a1, a2);
  const double o1 = a1, o2 = a2;
  for (std::uint64_t k = 0; k < n; ++k) {
    vertex(k + 1, b1, b2);
    area = area + ((a1 - o1) * (b2 - o2) - (a2 - o2) * (b1 - o1));
    const EdgeLine<double> e = edge_line(a1, a2, b1, b2);
    if (crosses_first_axis(a1, a2, b1, b2, e.s)) ++crossings;
    on_boundary = on_boundary || origin_on_edge(e);
    sum = sum + edge_line_mass(e);
    a1 = b1;
    a2 = b2;
  }
  const double inside = on_boundary ? polygon_inside_fraction(vertex, area < 0.0 ? -1.0 : 1.0)
                                    : (crossings % 2 == 1 ? 1.0 : 0.0);
  return area < 0.0 ? inside + sum : inside - sum;
}

// Seeds per edge: mean x, y (0, 1), factor l11, l21, l22 (2-4), start vertex x, y (5, 6), end vertex
// x, y (7, 8).
using EdgeDual = Dual<9>;

// The 9 partials of an edge's signed contribution, each times `scale` = t (-sign), t the cotangent.
//
// The mass is the sum over the edges of their triangles with the origin, smooth in every input, and
// equals sign (indicator - sum of the contributions), each contribution being the share of the plane the
// edge's angle holds less its triangle. Off the origin's lines the indicator is constant and the shares
// sum to a constant: the contributions' partials are the mass's. Where the origin lies on an edge's line
// or next to an end of it (triangle_edge), that edge's partials are its triangle's, and every other edge
// adds those of its angle's share (`angles`), the shares no longer summing to a constant there.
void gauss_edge_mass_dual(const Item& it, double xa, double ya, double xb, double yb, double scale, bool angles,
                          double* out) {
  const EdgeDual mx = EdgeDual::seeded(it.mx, 0), my = EdgeDual::seeded(it.my, 1);
  const EdgeDual l11 = EdgeDual::seeded(it.l11, 2), l21 = EdgeDual::seeded(it.l21, 3),
                 l22 = EdgeDual::seeded(it.l22, 4);
  auto whiten_dual = [&](const EdgeDual& x, const EdgeDual& y, EdgeDual& z1, EdgeDual& z2) {
    z1 = (x - mx) / l11;
    z2 = ((y - my) - l21 * z1) / l22;
  };
  EdgeDual a1, a2, b1, b2;
  whiten_dual(EdgeDual::seeded(xa, 5), EdgeDual::seeded(ya, 6), a1, a2);
  whiten_dual(EdgeDual::seeded(xb, 7), EdgeDual::seeded(yb, 8), b1, b2);
  const EdgeLine<EdgeDual> e = edge_line(a1, a2, b1, b2);
  if (e.length.v == 0.0) {
    // A repeated vertex: the edge adds nothing, but moving one of its ends opens it, and it then holds
    // the share of its angle less its triangle, num exp(-r^2/2) / (2 pi r^2) to first order (num = A x B,
    // r the ends' distance from the origin). With the angles added, that is the triangle's partials,
    // -num (1 - exp(-r^2/2)) / (2 pi r^2), whose 1 - exp cancels near the mean: expm1 keeps its digits.
    // At the origin itself both vanish to first order.
    const double r2 = a1.v * a1.v + a2.v * a2.v;
    if (r2 == 0.0 || !std::isfinite(r2)) {
      for (std::size_t k = 0; k < 9; ++k) out[k] = 0.0;
      return;
    }
    const EdgeDual num = a1 * b2 - a2 * b1;
    const double g = angles ? math::expm1(-0.5 * r2) : math::exp(-0.5 * r2);
    const double f = g / (6.283185307179586 * r2) * scale;
    for (std::size_t k = 0; k < 9; ++k) out[k] = num.d[k] * f;
    return;
  }
  if (triangle_edge(e)) {
    const double f = triangle_factor(e.ta.v, e.tb.v, e.length.v) * (-scale);
    for (std::size_t k = 0; k < 9; ++k) out[k] = e.num.d[k] * f;
    return;
  }
  const EdgeDual m = edge_line_mass(e);
  for (std::size_t k = 0; k < 9; ++k) out[k] = m.d[k] * scale;
  if (angles && e.length.v != 0.0) {
    const EdgeDual angle = atan2(e.num, a1 * b1 + a2 * b2);
    const double f = (-scale) / 6.283185307179586;
    for (std::size_t k = 0; k < 9; ++k) out[k] = out[k] + angle.d[k] * f;
  }
}

// One item's partials, times its cotangent: mean (2), factor (3), then the vertices (2V).
template <class T>
void gaussian_polygon_item_record(std::span<const T> ring, std::uint64_t n, const Item& it, double t,
                                  std::vector<double>& rec) {
  rec.assign(5 + 2 * n, 0.0);
  // The ring's orientation decides the sign; whether some edge takes its triangle's partials, whether
  // the others add their angles'.
  const WhitenedRing<T> vertex{ring, n, it};
  double area = 0.0, a1, a2, b1, b2;
  bool angles = false;
  vertex(0, a1, a2);
  const double o1 = a1, o2 = a2;
  for (std::uint64_t k = 0; k < n; ++k) {
    vertex(k + 1, b1, b2);
    area = area + ((a1 - o1) * (b2 - o2) - (b1 - o1) * (a2 - o2));
    angles = angles || triangle_edge(edge_line(a1, a2, b1, b2));
    a1 = b1;
    a2 = b2;
  }
  const double sign = area < 0.0 ? -1.0 : 1.0;
  const double scale = t * (-sign);
  double p[9];
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t q = k + 1 == n ? 0 : k + 1;
    gauss_edge_mass_dual(it, static_cast<double>(ring[2 * k]), static_cast<double>(ring[2 * k + 1]),
                         static_cast<double>(ring[2 * q]), static_cast<double>(ring[2 * q + 1]), scale, angles, p);
    for (std::size_t e = 0; e < 5; ++e) rec[e] = rec[e] + p[e];
    rec[5 + 2 * k] = rec[5 + 2 * k] + p[5];
    rec[6 + 2 * k] = rec[6 + 2 * k] + p[6];
    rec[5 + 2 * q] = rec[5 + 2 * q] + p[7];
    rec[6 + 2 * q] = rec[6 + 2 * q] + p[8];
  }
}

// Mean or factor cotangent: a shared row (count 1) takes the pairwise sum over items, else each item
// its own row.
template <class T>
void reduce_rows(const std::vector<std::vector<double>>& recs, std::uint64_t count, std::size_t first,
                 std::size_t width, std::span<T> out) {
  if (count == 0) return;
  if (count == 1) {
    for (std::size_t e = 0; e < width; ++e)
      out[e] = static_cast<T>(pairwise_sum_of(recs.size(), [&](std::size_t b) { return recs[b][first + e]; }));
    return;
  }
  for (std::size_t b = 0; b < recs.size(); ++b)
    for (std::size_t e = 0; e < width; ++e) out[b * width + e] = static_cast<T>(recs[b][first + e]);
}

}  // namespace

Status gaussian_polygon_fwd(FrameOperands& ops, ElementType type) {
  CORVANE_TRY_ASSIGN(d, read_dims(ops));
  if (length_of(ops.rets[0]) != d.batch) return KernelError{"gaussian_polygon: output length mismatch"};
  return with_element_type(type, [&]<class T>(T) -> Status {
    const auto ring = input_span<T>(ops, 2);
    const auto out = output_span<T>(ops, 0);
    parallel_for(out.size(), [&](std::size_t b) { out[b] = static_cast<T>(polygon_mass(ring, d.vertices, read_item<T>(ops, d, b))); });
    return std::nullopt;
  });
}

Status gaussian_polygon_vjp(FrameOperands& ops, ElementType type) {
  CORVANE_TRY_ASSIGN(d, read_dims(ops));
  if (length_of(ops.args[3]) != d.batch) return KernelError{"gaussian_polygon: cotangent length mismatch"};
  if (length_of(ops.rets[0]) != length_of(ops.args[0]) || length_of(ops.rets[1]) != length_of(ops.args[1]) ||
      length_of(ops.rets[2]) != length_of(ops.args[2]))
    return KernelError{"gaussian_polygon: gradient output length mismatch"};
  return with_element_type(type, [&]<class T>(T) -> Status {
    const auto ring = input_span<T>(ops, 2), cot = input_span<T>(ops, 3);
    std::vector<std::vector<double>> recs(d.batch);
    parallel_for(d.batch, [&](std::size_t b) {
      gaussian_polygon_item_record(ring, d.vertices, read_item<T>(ops, d, b), static_cast<double>(cot[b]), recs[b]);
    });
    reduce_rows(recs, d.means, 0, 2, output_span<T>(ops, 0));
    reduce_rows(recs, d.factors, 2, 3, output_span<T>(ops, 1));
    const auto d_ring = output_span<T>(ops, 2);
    for (std::uint64_t j = 0; j < 2 * d.vertices; ++j)
      d_ring[j] = static_cast<T>(pairwise_sum_of(d.batch, [&](std::size_t b) { return recs[b][5 + j]; }));
    return std::nullopt;
  });
}

}  // namespace corvane::physics
