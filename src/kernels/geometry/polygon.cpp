// Polygon targets: area, perimeter and signed distance over batches of closed rings.

#include "kernels/geometry/polygon.hpp"

#include <memory>
#include <tuple>

#include "kernels/geometry/cache.hpp"
#include "kernels/geometry/nearest_vjp.hpp"
#include "kernels/geometry/planar.hpp"
#include "kernels/geometry/work.hpp"
#include "math/slots.hpp"

namespace corvane::geometry {

// The area is the absolute value of half the shoelace sum, so a unit square gives 1 in either
// orientation.
Status polygon_area_fwd(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(rings, point_batch<T>(ops.args[0]));
    auto out = output_span<T>(ops.rets[0]);
    if (out.size() != rings.count) return KernelError{"output length mismatch"};
    polygon_area_forward(rings, out);
    return std::nullopt;
  });
}

// The shoelace sum is formed again for its sign, which undoes the absolute value. For the
// counter-clockwise unit square from (0, 0) with cotangent 1, the first vertex gets (-0.5, -0.5):
// moving it outwards grows the area.
Status polygon_area_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(rings, point_batch<T>(ops.args[0]));
    auto cot = input_span<T>(ops.args[1]);
    if (cot.size() != rings.count) return KernelError{"cotangent length mismatch"};
    auto grad = output_span<T>(ops.rets[0]);
    if (auto e = check_length(grad.size(), rings.elements.size(), "ring gradient output")) return e;
    // This is the header's overload. A vertex's gradient depends on its two neighbours in one
    // expression, so it can go straight to the output without scratch.
    polygon_area_vjp(rings, cot, grad);
    return std::nullopt;
  });
}

Status polygon_perimeter_fwd(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(rings, point_batch<T>(ops.args[0]));
    auto out = output_span<T>(ops.rets[0]);
    if (out.size() != rings.count) return KernelError{"output length mismatch"};
    polygon_perimeter_forward(rings, out);
    return std::nullopt;
  });
}

Status polygon_perimeter_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(rings, point_batch<T>(ops.args[0]));
    auto cot = input_span<T>(ops.args[1]);
    if (cot.size() != rings.count) return KernelError{"cotangent length mismatch"};
    auto grad = output_span<T>(ops.rets[0]);
    // A longer output is accepted here; the scratch takes its length, so the elements past the
    // rings are stored as zero.
    if (auto e = check_min_length(grad.size(), rings.elements.size(), "ring gradient output")) return e;
    // Each vertex collects a part from both of its edges, so the sums are kept in f64 and narrowed
    // once, after the last edge.
    std::vector<double> acc(grad.size(), 0.0);
    polygon_perimeter_vjp(rings, cot, std::span<double>(acc));
    store(grad, acc);
    return std::nullopt;
  });
}

Status polygon_sd_fwd(FrameOperands& ops, ElementType type) {
  const std::uint64_t v = point_count(ops.args[1]);
  // Checked ahead of the batch and output checks, so a degenerate ring is reported as such and no
  // segment set is built for it.
  if (v < 3) return kernel_error("polygon needs >= 3 vertices, got {}", v);
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(q, point_batch<T>(ops.args[0]));
    CORVANE_TRY_ASSIGN(rings, point_batch<T>(ops.args[1]));
    CORVANE_TRY_ASSIGN(batch, unify_batch_counts({q.count, rings.count}));
    const std::uint64_t n = q.inner / 2;
    auto dist = output_span<T>(ops.rets[0]);
    auto edge = output_span<T>(ops.rets[1]);
    auto param = output_span<T>(ops.rets[2]);
    if (dist.size() != size_product(batch, n)) return KernelError{"output length mismatch"};
    if (auto e = check_length(edge.size(), dist.size(), "edge index output")) return e;
    if (auto e = check_length(param.size(), dist.size(), "edge parameter output")) return e;
    // Edge indices leave as T, so the vertex count must be one whose indices f32 can hold exactly.
    if (auto e = check_f32_indices(type, v, "corvane_polygon_sd_fwd")) return e;
    for (std::uint64_t b = 0; b < batch; ++b) {
      // The set is obtained before the parallel queries, which share it read-only, and the pointer
      // keeps it alive until they finish.
      const std::shared_ptr<const SegmentSet> ring = segment_set_get_or_build(rings.item(b), v, true);
      polygon_sd_queries(q.item(b), *ring, dist.subspan(b * n, n), edge.subspan(b * n, n),
                         param.subspan(b * n, n));
    }
    return std::nullopt;
  });
}

// Uses the forward target's edge and parameter residuals in place of a new search. A parameter
// that matches the recomputed one takes the path with tie handling; another is differentiated at
// the point it names.
Status polygon_sd_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(q, point_batch<T>(ops.args[0]));
    CORVANE_TRY_ASSIGN(rings, point_batch<T>(ops.args[1]));
    CORVANE_TRY_ASSIGN(batch, unify_batch_counts({q.count, rings.count}));
    const std::uint64_t n = q.inner / 2;
    const std::uint64_t v = rings.inner / 2;
    auto edge = input_span<T>(ops.args[2]);
    auto param = input_span<T>(ops.args[3]);
    auto cot = input_span<T>(ops.args[4]);
    if (cot.size() != size_product(batch, n)) return KernelError{"cotangent length mismatch"};
    // The residuals may be longer than the cotangent but not shorter, as they are read at every
    // cotangent position.
    if (auto e = check_min_length(edge.size(), cot.size(), "edge index residual")) return e;
    if (auto e = check_min_length(param.size(), cot.size(), "edge parameter residual")) return e;
    // The ring's repeated vertices, found once per ring (one ring may serve every batch item).
    const T* copies_of = nullptr;
    // The callback below keeps this and copies_of from one query to the next, so its calls must
    // not run concurrently. Finding the copies sorts the vertices, hence the reuse while the
    // ring's data pointer stays the same.
    VertexCopies copies;
    return nearest_element_vjp(
        q, rings, batch, v, edge, 4, "residual edge index {} outside 0..{}", output_span<T>(ops.rets[0]),
        "query gradient output", output_span<T>(ops.rets[1]), "ring gradient output",
        [&](double qx, double qy, std::uint64_t r, std::uint64_t e, std::span<const T> ring,
            std::uint64_t rbase, SlotAccumulator& slots) {
          // The last edge closes the ring: with v = 4, edge 3 runs from vertex 3 to vertex 0.
          const std::uint64_t next = e + 1 == v ? 0 : e + 1;
          const double x0 = ring[2 * e], y0 = ring[2 * e + 1];
          const double x1 = ring[2 * next], y1 = ring[2 * next + 1];
          const bool inside = point_in_ring_even_odd(qx, qy, ring);
          // The residual t is narrowed on the f32 path: where it is the kernel's own, the gradient is that
          // of the distance the forward target measured. A residual that is not is used as given.
          double t = param[r];
          const Segment2 edge_segment{x0, y0, x1, y1};
          const double wide = segment_parameter(edge_segment, qx, qy);
          // The nearest point is (1 - t) times the start vertex plus t times the end, so the
          // query's gradient is split in those proportions with the sign turned: t = 0.25 and
          // gradient (4, 0) give -3 to the start's x and -1 to the end's.
          auto push = [&](std::uint64_t k, double tk, double gx, double gy) {
            const std::uint64_t kn = k + 1 == v ? 0 : k + 1;
            const double start = -(1.0 - tk);
            slots.push(rbase + 2 * k, start * gx);
            slots.push(rbase + 2 * k + 1, start * gy);
            slots.push(rbase + 2 * kn, (-tk) * gx);
            slots.push(rbase + 2 * kn + 1, (-tk) * gy);
          };
          double gx, gy;
          // Comparing after narrowing lets an f32 residual match, and t then regains the f64
          // value. A NaN residual equals nothing and goes to the other branch.
          if (static_cast<T>(wide) == param[r]) {
            t = wide;
            const NearestOffset o = segment_nearest_offset(edge_segment, qx, qy, true);
            const double c = cot[r];
            // The cotangent goes in unsigned because polygon_sd_gradient applies the inside sign
            // itself, whereas tied_edges below expects it already signed.
            std::tie(gx, gy) = polygon_sd_gradient(ring, e, qx, qy, o, inside, c);
            if (ring.data() != copies_of) {
              copies = vertex_copies(ring);
              copies_of = ring.data();
            }
            // Equally near edges: each its own share, one mean for the query and the vertices alike
            // (or the one edge exactly nearer than edge e).
            const TiedEdges tied =
                tied_edges(ring, copies, e, qx, qy, o, EdgeGradient{e, t, gx, gy}, inside ? -c : c);
            // A single entry that is not edge e means another edge proved exactly nearer. A lone
            // edge e falls through to the shared push at the end.
            if (tied.count > 1 || tied.edge[0].edge != e) {
              const double count = tied.count;
              double sx = 0.0, sy = 0.0;
              for (int j = 0; j < tied.count; ++j) {
                const EdgeGradient& g = tied.edge[j];
                sx = sx + g.gx;
                sy = sy + g.gy;
                // Dividing here as well as in the query's mean keeps the two in balance: tied
                // gradients (1, 0) and (0, 1) give the query (0.5, 0.5), and each edge's vertices
                // take half of their own edge's part.
                push(g.edge, g.t, g.gx / count, g.gy / count);
              }
              // Returning here keeps edge e from being pushed a second time below.
              return std::pair{sx / count, sy / count};
            }
          } else {
            // The offset is taken from the point at the given t, even where that is not the
            // nearest point of the edge.
            const double dx = qx - (((x1 - x0) * t) + x0);
            const double dy = qy - (((y1 - y0) * t) + y0);
            // Inside the ring the distance is negated, so the cotangent changes sign with it.
            const double g = inside ? -static_cast<double>(cot[r]) : static_cast<double>(cot[r]);
            double len = planar_hypot(dx, dy);
            // A query exactly on that point gets a zero gradient for a finite cotangent, not the
            // edge normal the other branch uses.
            if (len == 0.0) len = kInfinity;
            const double w = g / len;
            gx = dx * w;
            gy = dy * w;
          }
          push(e, t, gx, gy);
          return std::pair{gx, gy};
        });
  });
}

}  // namespace corvane::geometry
