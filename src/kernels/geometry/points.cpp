// Point-to-point targets: pairwise distances, row reductions, soft and hard closest points.

#include "kernels/geometry/points.hpp"

#include <memory>

#include "kernels/geometry/cache.hpp"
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
  if (batch > 0) {
    if (auto e = check_min_length(da.size(), a.elements.size(), "point gradient output")) return e;
    if (auto e = check_min_length(dq.size(), q.elements.size(), "reference gradient output")) return e;
  }
  std::vector<double> grad_a(da.size(), 0.0);
  std::vector<double> grad_q(dq.size(), 0.0);
  point_pair_gradients(a, q, batch, coef, std::span<double>(grad_a), std::span<double>(grad_q));
  store(da, grad_a);
  store(dq, grad_q);
  return std::nullopt;
}

// The kind is the first element of its operand, truncated toward zero (NaN reads as 0).
ErrorOr<RowReduceKind> read_kind(const BufferView& k, ElementType type) {
  if (length_of(k) == 0) return kernel_error("missing {} argument", "kind");
  const double first = type == ElementType::F32 ? static_cast<double>(input_span<float>(k)[0])
                                                : input_span<double>(k)[0];
  const std::int64_t kind = saturating_int64(first);
  if (kind < 0 || kind > 4) return kernel_error("unknown row-reduce kind {}", kind);
  return static_cast<RowReduceKind>(kind);
}

}  // namespace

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
    CORVANE_TRY_ASSIGN(a, point_batch<T>(ops.args[0]));
    CORVANE_TRY_ASSIGN(q, point_batch<T>(ops.args[1]));
    auto params = input_span<T>(ops.args[2]);
    CORVANE_TRY_ASSIGN(batch, unify_batch_counts({a.count, q.count, params.size()}));
    const std::uint64_t n = a.inner / 2;
    auto out = output_span<T>(ops.rets[0]);
    if (out.size() != size_product(batch, n)) return KernelError{"output length mismatch"};
    for (std::uint64_t b = 0; b < batch; ++b)
      row_reduce_queries(a.item(b), q.item(b), kind, item_param(params, b), out.subspan(b * n, n));
    return std::nullopt;
  });
}

Status row_reduce_vjp(FrameOperands& ops, ElementType type) {
  CORVANE_TRY_ASSIGN(kind, read_kind(ops.args[3], type));
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(a, point_batch<T>(ops.args[0]));
    CORVANE_TRY_ASSIGN(q, point_batch<T>(ops.args[1]));
    auto params = input_span<T>(ops.args[2]);
    CORVANE_TRY_ASSIGN(batch, unify_batch_counts({a.count, q.count, params.size()}));
    const std::uint64_t n = a.inner / 2;
    const std::uint64_t m = q.inner / 2;
    auto cot = input_span<T>(ops.args[4]);
    if (cot.size() != size_product(batch, n)) return KernelError{"cotangent length mismatch"};
    std::vector<RowStats> stats;
    const bool by_extreme = kind == RowReduceKind::kMax || kind == RowReduceKind::kSoftMax;
    if (by_extreme)
      row_stats_all(a, q, batch, true, params, kind == RowReduceKind::kSoftMax, stats);
    const RowStats none{0.0, 0, 1.0};
    return write_pair_gradients(ops, a, q, batch,
                                [&](std::uint64_t b, std::size_t i, std::size_t j, double d) {
                                  const std::uint64_t r = b * n + i;
                                  const double w = row_reduce_weight(kind, by_extreme ? stats[r] : none,
                                                                     item_param(params, b), j, d, m);
                                  return w * static_cast<double>(cot[r]);
                                });
  });
}

Status points_closest_soft_fwd(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(a, point_batch<T>(ops.args[0]));
    CORVANE_TRY_ASSIGN(q, point_batch<T>(ops.args[1]));
    auto temps = input_span<T>(ops.args[2]);
    CORVANE_TRY_ASSIGN(batch, unify_batch_counts({a.count, q.count, temps.size()}));
    const std::uint64_t n = a.inner / 2;
    auto out = output_span<T>(ops.rets[0]);
    if (out.size() != size_product(batch, n)) return KernelError{"output length mismatch"};
    for (std::uint64_t b = 0; b < batch; ++b)
      points_closest_soft_queries(a.item(b), q.item(b), item_param(temps, b), out.subspan(b * n, n));
    return std::nullopt;
  });
}

Status points_closest_soft_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(a, point_batch<T>(ops.args[0]));
    CORVANE_TRY_ASSIGN(q, point_batch<T>(ops.args[1]));
    auto temps = input_span<T>(ops.args[2]);
    CORVANE_TRY_ASSIGN(batch, unify_batch_counts({a.count, q.count, temps.size()}));
    const std::uint64_t n = a.inner / 2;
    auto cot = input_span<T>(ops.args[3]);
    if (cot.size() != size_product(batch, n)) return KernelError{"cotangent length mismatch"};
    std::vector<RowStats> stats;
    row_stats_all(a, q, batch, false, temps, true, stats);
    return write_pair_gradients(ops, a, q, batch,
                                [&](std::uint64_t b, std::size_t i, std::size_t j, double d) {
                                  const std::uint64_t r = b * n + i;
                                  const double w = soft_min_weight(stats[r], item_param(temps, b), j, d);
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
    if (auto e = check_f32_indices(type, r.inner / 2, "corvane_points_closest_hard_fwd")) return e;
    for (std::uint64_t h = 0; h < batch; ++h) {
      const std::shared_ptr<const PointSet> set = point_set_get_or_build(r.item(h));
      points_closest_hard_queries(a.item(h), *set, dist.subspan(h * n, n), index.subspan(h * n, n));
    }
    return std::nullopt;
  });
}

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
    auto da = output_span<T>(ops.rets[0]);
    auto dr = output_span<T>(ops.rets[1]);
    if (batch > 0) {
      if (auto e = check_min_length(da.size(), a.elements.size(), "point gradient output")) return e;
      if (auto e = check_min_length(dr.size(), r.elements.size(), "reference gradient output")) return e;
    }
    std::vector<double> grad_a(da.size(), 0.0);
    SlotAccumulator slots(dr.size(), 2 * index.size());
    for (std::uint64_t h = 0; h < batch; ++h) {
      const auto qi = a.item(h);
      const auto ri = r.item(h);
      const std::uint64_t qbase = a.count == 1 ? 0 : h * a.inner;
      const std::uint64_t rbase = r.count == 1 ? 0 : h * r.inner;
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t k = h * n + i;
        const std::uint64_t j = saturating_uint64(static_cast<double>(index[k]));
        if (j >= m) return kernel_error("residual nearest index {} outside 0..{}", j, m);
        const double dx = static_cast<double>(qi[2 * i]) - static_cast<double>(ri[2 * j]);
        const double dy = static_cast<double>(qi[2 * i + 1]) - static_cast<double>(ri[2 * j + 1]);
        double d = std::sqrt(dx * dx + dy * dy);
        if (d == 0.0) d = kInfinity;
        const double g = static_cast<double>(cot[k]) / d;
        grad_a[qbase + 2 * i] += dx * g;
        grad_a[qbase + 2 * i + 1] += dy * g;
        slots.push(rbase + 2 * j, -(dx * g));
        slots.push(rbase + 2 * j + 1, -(dy * g));
      }
    }
    store(da, grad_a);
    store(dr, std::move(slots).finish());
    return std::nullopt;
  });
}

}  // namespace corvane::geometry
