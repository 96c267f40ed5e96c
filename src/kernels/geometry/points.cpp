// Point-to-point targets: pairwise distances, row reductions, soft and hard closest points.

#include "kernels/geometry/points.hpp"

#include <memory>

#include "kernels/geometry/cache.hpp"
#include "kernels/geometry/nearest_vjp.hpp"
#include "kernels/geometry/planar.hpp"
#include "kernels/geometry/work.hpp"
#include "math/slots.hpp"

namespace corvane::geometry {
namespace {

// The point and reference gradients of a weighted sum of pair distances, into outputs 0 and 1.
template <class T, class Coef>
Status write_pair_gradients(FrameOperands& ops, const BatchView<T>& a, const BatchView<T>& q,
                            std::uint64_t batch, Coef&& coef) {
  auto da = output_span<T>(ops.rets[0]);
  auto dq = output_span<T>(ops.rets[1]);
  // The sizes are compared before anything is allocated or written, so a refused call leaves both
  // outputs as they were.
  if (auto e = check_gradient_outputs(batch, da.size(), a.elements.size(), "point gradient output",
                                      dq.size(), q.elements.size(), "reference gradient output"))
    return e;
  // The pair sums are formed in f64 whatever T is, in zeroed scratch as long as the outputs. With
  // an empty batch point_pair_gradients returns at once and these zeros are what gets stored.
  std::vector<double> grad_a(da.size(), 0.0);
  std::vector<double> grad_q(dq.size(), 0.0);
  point_pair_gradients(a, q, batch, coef, std::span<double>(grad_a), std::span<double>(grad_q));
  store(da, grad_a);
  store(dq, grad_q);
  return std::nullopt;
}

// The kind is the first element of its operand, a whole number (NaN and fractions are refused, quoted
// as given, rather than truncated to another kind).
ErrorOr<RowReduceKind> read_kind(const BufferView& k, ElementType type) {
  // The first element is read unconditionally below, so an empty operand has to be refused here.
  if (length_of(k) == 0) return kernel_error("missing {} argument", "kind");
  return with_element_type(type, [&]<class T>(T) -> ErrorOr<RowReduceKind> {
    const T first = input_span<T>(k)[0];
    // The bounds are the lowest and highest RowReduceKind values, which is what makes the cast
    // below yield a declared kind: 2.0 becomes kMean, 2.5 is an error. An enumerator added after
    // kSoftCount needs the upper bound raised with it.
    const auto kind = exact_int_in(static_cast<double>(first), 0, 4);
    if (!kind) return kernel_error("unknown row-reduce kind {}", Given<T>{first});
    return static_cast<RowReduceKind>(*kind);
  });
}

// Queries a, reference points q and one parameter per batch item (or one shared by all), as the row
// reductions and the soft closest point read them.
template <class T>
struct PointsAndParam {
  // The inner length of a batch counts coordinates, two to a point, so users of this struct halve
  // it to get a point count.
  BatchView<T> a, q;
  std::span<const T> params;
  std::uint64_t batch;
};

// Operands 0 to 2 have this same order in the row reductions and the soft closest point; what
// follows them (kind, cotangent) differs and is read by the callers. The parameters are held as a
// span over the operand, not copied.
template <class T>
ErrorOr<PointsAndParam<T>> points_and_param(FrameOperands& ops) {
  CORVANE_TRY_ASSIGN(a, point_batch<T>(ops.args[0]));
  CORVANE_TRY_ASSIGN(q, point_batch<T>(ops.args[1]));
  auto params = input_span<T>(ops.args[2]);
  // The parameter length takes part in the batch count because item_param reads params[b] unless
  // there is exactly one value; a length that fits neither case would be indexed past its end.
  CORVANE_TRY_ASSIGN(batch, unify_batch_counts({a.count, q.count, params.size()}));
  return PointsAndParam<T>{a, q, params, batch};
}

// One value per query: row(b, out) fills item b's outputs.
template <class T, class Row>
Status per_query_forward(FrameOperands& ops, const PointsAndParam<T>& in, Row&& row) {
  const std::uint64_t n = in.a.inner / 2;
  auto out = output_span<T>(ops.rets[0]);
  // The subspans below are cut without a check of their own, so the length must match exactly: 2
  // items of 5 queries need 10 outputs, and item 1 fills positions 5 to 9.
  if (out.size() != size_product(in.batch, n)) return KernelError{"output length mismatch"};
  // Items run one after another; the parallel work is over the queries inside row.
  for (std::uint64_t b = 0; b < in.batch; ++b) row(b, out.subspan(b * n, n));
  return std::nullopt;
}

}  // namespace

// Distances are laid out row by row: the one from point i to point j of item b lands at (b * na +
// i) * np + j. With na = 2 and np = 3, the pair b = 1, i = 1, j = 2 is at 11. pairwise_vjp indexes
// its cotangent by the same formula, so the two must change together.
Status pairwise_fwd(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(a, point_batch<T>(ops.args[0]));
    CORVANE_TRY_ASSIGN(p, point_batch<T>(ops.args[1]));
    CORVANE_TRY_ASSIGN(batch, unify_batch_counts({a.count, p.count}));
    const std::uint64_t block = size_product(a.inner / 2, p.inner / 2);
    auto out = output_span<T>(ops.rets[0]);
    if (out.size() != size_product(batch, block)) return KernelError{"output length mismatch"};
    for (std::uint64_t b = 0; b < batch; ++b)
      pairwise_rows(a.item(b), p.item(b), out.subspan(b * block, block));
    return std::nullopt;
  });
}

// Every distance is an output of its own, so a pair's coefficient is simply its cotangent and the
// distance handed to the callback goes unused. The direction, and the zero gradient for coincident
// points, come from point_pair_gradients.
Status pairwise_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(a, point_batch<T>(ops.args[0]));
    CORVANE_TRY_ASSIGN(p, point_batch<T>(ops.args[1]));
    CORVANE_TRY_ASSIGN(batch, unify_batch_counts({a.count, p.count}));
    const std::uint64_t na = a.inner / 2;
    const std::uint64_t np = p.inner / 2;
    auto cot = input_span<T>(ops.args[2]);
    if (cot.size() != size_product(batch, size_product(na, np)))
      return KernelError{"cotangent length mismatch"};
    return write_pair_gradients(ops, a, p, batch,
                                [&](std::uint64_t b, std::size_t i, std::size_t j, double) {
                                  return static_cast<double>(cot[(b * na + i) * np + j]);
                                });
  });
}

Status row_reduce_fwd(FrameOperands& ops, ElementType type) {
  CORVANE_TRY_ASSIGN(kind, read_kind(ops.args[3], type));
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(in, points_and_param<T>(ops));
    // The parameter's role depends on the kind: a temperature for kSoftMax, a radius for kCount
    // and kSoftCount, ignored by kMax and kMean.
    return per_query_forward(ops, in, [&](std::uint64_t b, std::span<T> out) {
      row_reduce_queries(in.a.item(b), in.q.item(b), kind, item_param(in.params, b), out);
    });
  });
}

// Works in two passes: statistics over whole rows where the kind needs them, then a weight per
// pair, multiplied by the row's cotangent. kCount is a step function, so its weight is 0 for every
// pair.
Status row_reduce_vjp(FrameOperands& ops, ElementType type) {
  CORVANE_TRY_ASSIGN(kind, read_kind(ops.args[3], type));
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(in, points_and_param<T>(ops));
    const std::uint64_t n = in.a.inner / 2;
    const std::uint64_t m = in.q.inner / 2;
    auto cot = input_span<T>(ops.args[4]);
    if (cot.size() != size_product(in.batch, n)) return KernelError{"cotangent length mismatch"};
    std::vector<RowStats> stats;
    // The weights of the two maxima depend on the row's largest distance; those of the mean and
    // the counts need just the pair's distance, the parameter and m, so the extra pass over all
    // pairs is skipped for them.
    const bool by_extreme = kind == RowReduceKind::kMax || kind == RowReduceKind::kSoftMax;
    if (by_extreme)
      row_stats_all(in.a, in.q, in.batch, true, in.params, kind == RowReduceKind::kSoftMax, stats);
    // Stands in where stats stays empty, since indexing it then would be out of bounds. The kinds
    // that receive it do not read it.
    const RowStats none{0.0, 0, 1.0};
    return write_pair_gradients(ops, in.a, in.q, in.batch,
                                [&](std::uint64_t b, std::size_t i, std::size_t j, double d) {
                                  // Rows are numbered through the whole batch, as row_stats_all
                                  // fills them: with n = 4, item 2's query 1 is row 9, and 9 / 4
                                  // and 9 % 4 give back 2 and 1.
                                  const std::uint64_t r = b * n + i;
                                  // For kSoftMax with distances 1 and 3 and p = 2, the extreme is
                                  // 3 and the norm exp(-1) + 1 = 1.368, giving weights 0.269 and
                                  // 0.731, which add up to 1.
                                  const double w = row_reduce_weight(kind, by_extreme ? stats[r] : none,
                                                                     item_param(in.params, b), j, d, m);
                                  return w * static_cast<double>(cot[r]);
                                });
  });
}

// The soft minimum lies at or below the true one: distances 1 and 1 with parameter 1 give 1 - log
// 2 = 0.307. A parameter of zero or less gives the plain minimum.
Status points_closest_soft_fwd(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(in, points_and_param<T>(ops));
    return per_query_forward(ops, in, [&](std::uint64_t b, std::span<T> out) {
      points_closest_soft_queries(in.a.item(b), in.q.item(b), item_param(in.params, b), out);
    });
  });
}

Status points_closest_soft_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(in, points_and_param<T>(ops));
    const std::uint64_t n = in.a.inner / 2;
    auto cot = input_span<T>(ops.args[3]);
    if (cot.size() != size_product(in.batch, n)) return KernelError{"cotangent length mismatch"};
    std::vector<RowStats> stats;
    // Asks for the smallest distance of each row, with the normaliser. Rows whose parameter is
    // zero or less get no normaliser, and soft_min_weight then gives the first nearest point the
    // whole weight.
    row_stats_all(in.a, in.q, in.batch, false, in.params, true, stats);
    return write_pair_gradients(ops, in.a, in.q, in.batch,
                                [&](std::uint64_t b, std::size_t i, std::size_t j, double d) {
                                  const std::uint64_t r = b * n + i;
                                  const double w = soft_min_weight(stats[r], item_param(in.params, b), j, d);
                                  return w * static_cast<double>(cot[r]);
                                });
  });
}

Status points_closest_hard_fwd(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(a, point_batch<T>(ops.args[0]));
    CORVANE_TRY_ASSIGN(r, point_batch<T>(ops.args[1]));
    CORVANE_TRY_ASSIGN(batch, unify_batch_counts({a.count, r.count}));
    const std::uint64_t n = a.inner / 2;
    auto dist = output_span<T>(ops.rets[0]);
    auto index = output_span<T>(ops.rets[1]);
    if (dist.size() != size_product(batch, n) || index.size() != dist.size())
      return KernelError{"output length mismatch"};
    // Indices are written as T, and f32 holds consecutive whole numbers exactly just up to 2^24,
    // so the reference count is checked before any index is stored.
    if (auto e = check_f32_indices(type, r.inner / 2, "corvane_points_closest_hard_fwd")) return e;
    for (std::uint64_t h = 0; h < batch; ++h) {
      // Holding the shared_ptr keeps the set alive until this item's queries are done, whatever
      // becomes of the cache's own reference.
      const std::shared_ptr<const PointSet> set = point_set_get_or_build(r.item(h));
      points_closest_hard_queries(a.item(h), *set, dist.subspan(h * n, n), index.subspan(h * n, n));
    }
    return std::nullopt;
  });
}

// The nearest index comes in as a residual of the forward target, so nothing is searched again,
// and the chosen reference point alone shares the gradient with its query.
Status points_closest_hard_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(a, point_batch<T>(ops.args[0]));
    CORVANE_TRY_ASSIGN(r, point_batch<T>(ops.args[1]));
    CORVANE_TRY_ASSIGN(batch, unify_batch_counts({a.count, r.count}));
    const std::uint64_t n = a.inner / 2;
    const std::uint64_t m = r.inner / 2;
    auto index = input_span<T>(ops.args[2]);
    auto cot = input_span<T>(ops.args[3]);
    if (cot.size() != size_product(batch, n) || index.size() != cot.size())
      return KernelError{"residual/cotangent length mismatch"};
    return nearest_element_vjp(
        a, r, batch, m, index, 2, "residual nearest index {} outside 0..{}", output_span<T>(ops.rets[0]),
        "point gradient output", output_span<T>(ops.rets[1]), "reference gradient output",
        [&](double qx, double qy, std::uint64_t k, std::uint64_t j, std::span<const T> ri,
            std::uint64_t rbase, SlotAccumulator& slots) {
          // The offset is formed again from the coordinates in f64. For query (3, 4), reference
          // (0, 0) and cotangent 10, d is 5 and g is 2: the query gets (6, 8) and the reference
          // (-6, -8).
          const double dx = qx - static_cast<double>(ri[2 * j]);
          const double dy = qy - static_cast<double>(ri[2 * j + 1]);
          double d = std::sqrt(dx * dx + dy * dy);
          // Coincident points have no direction; dividing by infinity turns a finite cotangent
          // into a zero gradient where 0 / 0 would give NaN.
          if (d == 0.0) d = kInfinity;
          const double g = static_cast<double>(cot[k]) / d;
          // Several queries may share a nearest point, so its part goes through the accumulator
          // instead of being written directly.
          slots.push(rbase + 2 * j, -(dx * g));
          slots.push(rbase + 2 * j + 1, -(dy * g));
          return std::pair{dx * g, dy * g};
        });
  });
}

}  // namespace corvane::geometry
