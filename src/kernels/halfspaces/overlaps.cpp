// Disk-polygon and polygon-polygon overlap areas and their gradients: operand checks, the parallel
// item loops and the reductions of the item records.
//
// Built with -fno-tree-slp-vectorize (CMakeLists.txt): the overlaps' dual-number gradients pair a
// product's sum with a difference's, and GCC 12's straight-line vectorizer fuses such pairs into
// fmaddsub/fmsubadd on the wider levels even with contraction off, which would move those levels' bits
// off the baseline's. The file's loops are scalar walks: nothing else is lost.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/halfspaces/operands.hpp"
#include "kernels/halfspaces/overlap.hpp"
#include "kernels/halfspaces/polygon_overlap.hpp"
#include "kernels/halfspaces/work.hpp"

namespace corvane::halfspaces {
namespace {

// A polygon operand [..., n, 2]: one polygon of n >= 3 vertices per block (only the element count
// has to be a multiple of 2n).
template <class T>
ErrorOr<BatchView<T>> polygon_batch(const BufferView& v) {
  const std::uint64_t n = row_count(v);
  if (n < 3) return kernel_error("overlap: polygons need at least 3 vertices, got {}", n);
  return make_batch_view(input_span<T>(v), 2 * n);
}

template <class T>
Ring<T> ring_of(const BatchView<T>& v, std::uint64_t b) {
  return {v.item(b).data(), v.inner / 2};
}

template <class T>
Disk disk_of(const BatchView<T>& v, std::uint64_t b) {
  const auto d = v.item(b);
  return {static_cast<double>(d[0]), static_cast<double>(d[1]), static_cast<double>(d[2])};
}

// An operand's cotangent from the items' records (inner values each, record b at b * inner): the items'
// own blocks, or for a shared operand the pairwise sum over the items in item order.
template <class T>
void reduce_records(std::span<T> out, std::uint64_t count, std::uint64_t batch, std::uint64_t inner,
                    const std::vector<double>& records) {
  if (count == 0 || inner == 0) return;
  if (count != 1) {
    for (std::uint64_t i = 0; i < batch * inner; ++i) out[i] = static_cast<T>(records[i]);
    return;
  }
  parallel_for(inner, [&](std::size_t j) {
    PairwiseSum sum;
    for (std::uint64_t b = 0; b < batch; ++b) sum.add(records[b * inner + j]);
    out[j] = static_cast<T>(sum.total());
  }, 64);
}

template <class T>
struct DiskOperands {
  BatchView<T> polygons, disks;
  std::uint64_t batch;
};

template <class T>
ErrorOr<DiskOperands<T>> disk_operands(const FrameOperands& ops) {
  CORVANE_TRY_ASSIGN(polygons, polygon_batch<T>(ops.args[0]));
  CORVANE_TRY_ASSIGN(disks, make_batch_view(input_span<T>(ops.args[1]), 3));
  CORVANE_TRY_ASSIGN(batch, unify_batch_counts({polygons.count, disks.count}));
  return DiskOperands<T>{polygons, disks, batch};
}

template <class T>
struct PolygonPair {
  BatchView<T> p, q;
  std::uint64_t batch;
};

template <class T>
ErrorOr<PolygonPair<T>> polygon_pair(const FrameOperands& ops) {
  CORVANE_TRY_ASSIGN(p, polygon_batch<T>(ops.args[0]));
  CORVANE_TRY_ASSIGN(q, polygon_batch<T>(ops.args[1]));
  CORVANE_TRY_ASSIGN(batch, unify_batch_counts({p.count, q.count}));
  return PolygonPair<T>{p, q, batch};
}

Status check_vjp_lengths(const FrameOperands& ops, std::uint64_t batch, std::uint64_t cot_index) {
  if (length_of(ops.args[cot_index]) != batch) return KernelError{"overlap: cotangent length mismatch"};
  if (length_of(ops.rets[0]) != length_of(ops.args[0]) || length_of(ops.rets[1]) != length_of(ops.args[1]))
    return KernelError{"overlap: gradient output length mismatch"};
  return std::nullopt;
}

}  // namespace

Status disk_overlap_fwd(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(v, disk_operands<T>(ops));
    auto out = output_span<T>(ops.rets[0]);
    if (out.size() != v.batch) return KernelError{"overlap: output length mismatch"};
    parallel_for(v.batch, [&](std::size_t b) {
      out[b] = static_cast<T>(disk_overlap_area(ring_of(v.polygons, b), disk_of(v.disks, b)));
    });
    return std::nullopt;
  });
}

Status disk_overlap_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(v, disk_operands<T>(ops));
    if (auto e = check_vjp_lengths(ops, v.batch, 2)) return e;
    const auto cot = input_span<T>(ops.args[2]);
    const std::uint64_t inner = v.polygons.inner;
    std::vector<double> poly(size_product(v.batch, inner), 0.0), disk(size_product(v.batch, 3), 0.0);
    parallel_for(v.batch, [&](std::size_t b) {
      disk_overlap_item_grad(ring_of(v.polygons, b), disk_of(v.disks, b), static_cast<double>(cot[b]),
                             poly.data() + b * inner, disk.data() + b * 3);
    });
    reduce_records(output_span<T>(ops.rets[0]), v.polygons.count, v.batch, inner, poly);
    reduce_records(output_span<T>(ops.rets[1]), v.disks.count, v.batch, 3, disk);
    return std::nullopt;
  });
}

Status polygon_overlap_fwd(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(v, polygon_pair<T>(ops));
    auto out = output_span<T>(ops.rets[0]);
    if (out.size() != v.batch) return KernelError{"overlap: output length mismatch"};
    // One scratch per piece of the batch, reused by its items.
    parallel_for_ranges(v.batch, 1, [&](std::size_t begin, std::size_t end) {
      PolygonFans fz;
      for (std::size_t b = begin; b < end; ++b)
        out[b] = static_cast<T>(polygon_overlap_area(ring_of(v.p, b), ring_of(v.q, b), fz));
    });
    return std::nullopt;
  });
}

Status polygon_overlap_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    CORVANE_TRY_ASSIGN(v, polygon_pair<T>(ops));
    if (auto e = check_vjp_lengths(ops, v.batch, 2)) return e;
    const auto cot = input_span<T>(ops.args[2]);
    const std::uint64_t np = v.p.inner, nq = v.q.inner;
    std::vector<double> gp(size_product(v.batch, np), 0.0), gq(size_product(v.batch, nq), 0.0);
    parallel_for_ranges(v.batch, 1, [&](std::size_t begin, std::size_t end) {
      PolygonFans fz;
      for (std::size_t b = begin; b < end; ++b) {
        const Ring<T> P = ring_of(v.p, b), Q = ring_of(v.q, b);
        if (!ring_is_finite(P) || !ring_is_finite(Q)) {
          // The area is NaN, and so is its gradient in every coordinate of both polygons.
          std::fill_n(gp.data() + b * np, np, std::numeric_limits<double>::quiet_NaN());
          std::fill_n(gq.data() + b * nq, nq, std::numeric_limits<double>::quiet_NaN());
          continue;
        }
        polygon_overlap_item_grad(P, Q, static_cast<double>(cot[b]), gp.data() + b * np, gq.data() + b * nq, fz);
      }
    });
    reduce_records(output_span<T>(ops.rets[0]), v.p.count, v.batch, np, gp);
    reduce_records(output_span<T>(ops.rets[1]), v.q.count, v.batch, nq, gq);
    return std::nullopt;
  });
}

}  // namespace corvane::halfspaces
