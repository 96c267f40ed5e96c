// Segment targets: total lengths, point-to-segment matrices and the closest segment.

#include "kernels/geometry/segments.hpp"

#include <memory>

#include "kernels/geometry/cache.hpp"
#include "kernels/geometry/near_end.hpp"
#include "kernels/geometry/nearest_vjp.hpp"
#include "kernels/geometry/planar.hpp"
#include "kernels/geometry/work.hpp"
#include "math/slots.hpp"

namespace corvane::geometry {
// Runs three forward and gradient pairs over batches of 2D segments: lengths, point-to-segment
// matrices and the closest segment. Each entry point checks the segment shape first, then views
// the buffers as batches of the chosen scalar type, compares lengths and only then computes. Where
// points and segments meet, their batch counts are unified, and an item holds 2 scalars per point
// and 4 per segment. The closest-segment gradient takes the index and parameter of its forward
// pass as residuals instead of searching again.
Status segments_length_fwd(FrameOperands& ops, ElementType type) {
  if (auto e = check_segment_shape(ops.args[0])) return e;
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(s, segment_batch<T>(ops.args[0]));
    auto out = output_span<T>(ops.rets[0]);
    if (out.size() != s.count) return KernelError{"output length mismatch"};
    segments_length_forward(s, out);
    return std::nullopt;
  });
}

// The cotangent has one value per batch item, like the forward output, while the gradient has one
// per segment coordinate.
Status segments_length_vjp(FrameOperands& ops, ElementType type) {
  if (auto e = check_segment_shape(ops.args[0])) return e;
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(s, segment_batch<T>(ops.args[0]));
    auto cot = input_span<T>(ops.args[1]);
    if (cot.size() != s.count) return KernelError{"cotangent length mismatch"};
    auto grad = output_span<T>(ops.rets[0]);
    if (auto e = check_length(grad.size(), s.elements.size(), "segment gradient output")) return e;
    segments_length_vjp(s, cot, grad);
    return std::nullopt;
  });
}

Status segments_matrix_fwd(FrameOperands& ops, ElementType type) {
  if (auto e = check_segment_shape(ops.args[1])) return e;
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(p, point_batch<T>(ops.args[0]));
    CORVANE_TRY_ASSIGN(s, segment_batch<T>(ops.args[1]));
    CORVANE_TRY_ASSIGN(batch, unify_batch_counts({p.count, s.count}));
    // Distances per batch item: 3 points (inner 6) against 2 segments (inner 8) give a block of 6,
    // so item 1 starts at offset 6 of the output.
    const std::uint64_t block = size_product(p.inner / 2, s.inner / 4);
    auto out = output_span<T>(ops.rets[0]);
    if (out.size() != size_product(batch, block)) return KernelError{"output length mismatch"};
    for (std::uint64_t b = 0; b < batch; ++b)
      segments_matrix_rows(p.item(b), s.item(b), out.subspan(b * block, block));
    return std::nullopt;
  });
}

Status segments_matrix_vjp(FrameOperands& ops, ElementType type) {
  if (auto e = check_segment_shape(ops.args[1])) return e;
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(p, point_batch<T>(ops.args[0]));
    CORVANE_TRY_ASSIGN(s, segment_batch<T>(ops.args[1]));
    CORVANE_TRY_ASSIGN(batch, unify_batch_counts({p.count, s.count}));
    auto cot = input_span<T>(ops.args[2]);
    if (cot.size() != size_product(batch, size_product(p.inner / 2, s.inner / 4)))
      return KernelError{"cotangent length mismatch"};
    auto dp = output_span<T>(ops.rets[0]);
    auto ds = output_span<T>(ops.rets[1]);
    if (auto e = check_gradient_outputs(batch, dp.size(), p.elements.size(), "point gradient output",
                                        ds.size(), s.elements.size(), "segment gradient output"))
      return e;
    // Contributions from the whole batch add up in double and are stored once at the end, so with
    // float outputs the running sums are not rounded to float at each step.
    std::vector<double> grad_p(dp.size(), 0.0);
    std::vector<double> grad_s(ds.size(), 0.0);
    segments_matrix_gradients(p, s, batch, cot, std::span<double>(grad_p), std::span<double>(grad_s));
    store(dp, grad_p);
    store(ds, grad_s);
    return std::nullopt;
  });
}

Status segments_closest_fwd(FrameOperands& ops, ElementType type) {
  if (auto e = check_segment_shape(ops.args[1])) return e;
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(q, point_batch<T>(ops.args[0]));
    CORVANE_TRY_ASSIGN(s, segment_batch<T>(ops.args[1]));
    CORVANE_TRY_ASSIGN(batch, unify_batch_counts({q.count, s.count}));
    const std::uint64_t n = q.inner / 2;
    const std::uint64_t m = s.inner / 4;
    auto dist = output_span<T>(ops.rets[0]);
    auto index = output_span<T>(ops.rets[1]);
    auto param = output_span<T>(ops.rets[2]);
    // Ties dist to batch * n; the next two checks tie index and param to dist, so the subspans
    // taken at h * n fit all three outputs.
    if (dist.size() != size_product(batch, n)) return KernelError{"output length mismatch"};
    if (auto e = check_length(index.size(), dist.size(), "segment index output")) return e;
    if (auto e = check_length(param.size(), dist.size(), "segment parameter output")) return e;
    // Indices are written as the element type, and a float represents consecutive integers exactly
    // only up to 2^24.
    if (auto e = check_f32_indices(type, m, "corvane_segments_closest_fwd")) return e;
    for (std::uint64_t h = 0; h < batch; ++h) {
      // The shared pointer is held for the duration of the query call, so the set stays alive even
      // if another owner releases it meanwhile.
      const std::shared_ptr<const SegmentSet> set = segment_set_get_or_build(s.item(h), m, false);
      segments_closest_queries(q.item(h), *set, dist.subspan(h * n, n), index.subspan(h * n, n),
                               param.subspan(h * n, n));
    }
    return std::nullopt;
  });
}

Status segments_closest_vjp(FrameOperands& ops, ElementType type) {
  if (auto e = check_segment_shape(ops.args[1])) return e;
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(q, point_batch<T>(ops.args[0]));
    CORVANE_TRY_ASSIGN(s, segment_batch<T>(ops.args[1]));
    CORVANE_TRY_ASSIGN(batch, unify_batch_counts({q.count, s.count}));
    const std::uint64_t n = q.inner / 2;
    const std::uint64_t m = s.inner / 4;
    auto index = input_span<T>(ops.args[2]);
    auto param = input_span<T>(ops.args[3]);
    auto cot = input_span<T>(ops.args[4]);
    if (cot.size() != size_product(batch, n)) return KernelError{"cotangent length mismatch"};
    // Unlike the cotangent, the residuals may be longer than batch * n; they only have to cover
    // each cotangent entry.
    if (auto e = check_min_length(index.size(), cot.size(), "segment index residual")) return e;
    if (auto e = check_min_length(param.size(), cot.size(), "segment parameter residual")) return e;
    // The callback handles one query and its recorded segment: it returns the gradient for the
    // query and pushes the segment's four coordinate shares into the slots.
    return nearest_element_vjp(
        q, s, batch, m, index, 4, "residual segment index {} outside 0..{}", output_span<T>(ops.rets[0]),
        "query gradient output", output_span<T>(ops.rets[1]), "segment gradient output",
        [&](double qx, double qy, std::uint64_t k, std::uint64_t j, std::span<const T> si,
            std::uint64_t sbase, SlotAccumulator& slots) {
          const Segment2 g = read_segment(si, j);
          const double c = cot[k];
          // The residual t is narrowed on the f32 path: where it is the kernel's own, the gradient is
          // that of the distance the forward target measured (nothing on the segment). A residual that
          // is not is used as given: the point a + (b - a) t.
          double t = param[k];
          // Stays zero when nearest_gradient yields nothing, so the pushes below then add nothing
          // to the segment either.
          std::pair<double, double> gq{0.0, 0.0};
          // Compared after narrowing, because a double such as 1/3 never equals its float copy. On
          // a match the wide value replaces the residual, so the endpoint weights below use full
          // precision.
          if (const double wide = segment_parameter(g, qx, qy); static_cast<T>(wide) == param[k]) {
            t = wide;
            if (const auto grad = nearest_gradient(g, segment_nearest_offset(g, qx, qy, true), qx, qy, c)) gq = *grad;
          } else {
            // Worked case: a = (0, 0), b = (4, 0), t = 0.25 and query (4, 4) give the offset (3,
            // 4) and d = 5. With c = 10, w is 2 and the query gradient is (6, 8).
            const double dx = qx - ((g.bx - g.ax) * t + g.ax);
            const double dy = qy - ((g.by - g.ay) * t + g.ay);
            double d = planar_hypot(dx, dy);
            // An infinite divisor makes w zero, so a query lying on the point gets a zero gradient
            // instead of NaN from 0 / 0.
            if (d == 0.0) d = kInfinity;
            const double w = c / d;
            gq = {dx * w, dy * w};
          }
          // j counts within this batch item, while slots address the whole gradient buffer, hence
          // the base offset.
          const std::uint64_t e = sbase + 4 * j;
          // The endpoints share the negated query gradient by weights 1 - t and t, so moving query
          // and segment together changes nothing. In the case above, a receives (-4.5, -6) and b
          // (-1.5, -2). No term for t itself is added: at an interior closest point the distance
          // is stationary in t, and at a clamped end t is constant.
          slots.push(e, -gq.first * (1.0 - t));
          slots.push(e + 1, -gq.second * (1.0 - t));
          slots.push(e + 2, -gq.first * t);
          slots.push(e + 3, -gq.second * t);
          return gq;
        });
  });
}

}  // namespace corvane::geometry
