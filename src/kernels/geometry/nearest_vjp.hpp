#pragma once
// The VJP shared by the nearest-element targets (closest reference point, closest segment, signed
// distance to a ring): each query's value depends on the one element its residual index names. Query
// gradients are running sums in (item, query) order; element coordinates go through a slot list, so
// an element shared by many queries sums its contributions pairwise in the same order.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "kernels/batch.hpp"
#include "kernels/geometry/planar.hpp"
#include "kernels/operands.hpp"
#include "math/slots.hpp"

namespace corvane::geometry {

// `pair(qx, qy, k, j, element_item, element_base, slots)` handles query k = b * n + i at (qx, qy)
// against element j of item b: it pushes the element side into `slots` (offsets from element_base,
// the item's first coordinate in the gradient) and returns the query's (gx, gy). A residual index
// outside 0..element_count-1 is refused with `index_message` (index, count).
template <class T, class Pair>
Status nearest_element_vjp(const BatchView<T>& q, const BatchView<T>& e, std::uint64_t batch,
                           std::uint64_t element_count, std::span<const T> index,
                           std::size_t pushes_per_query, std::string_view index_message,
                           std::span<T> dq, const char* query_output, std::span<T> de,
                           const char* element_output, Pair&& pair) {
  if (auto err = check_gradient_outputs(batch, dq.size(), q.elements.size(), query_output, de.size(),
                                        e.elements.size(), element_output))
    return err;
  const std::uint64_t n = q.inner / 2;
  std::vector<double> grad_q(dq.size(), 0.0);
  SlotAccumulator slots(de.size(), pushes_per_query * size_product(batch, n));
  for (std::uint64_t b = 0; b < batch; ++b) {
    const auto qi = q.item(b);
    const auto ei = e.item(b);
    const std::uint64_t qbase = q.count == 1 ? 0 : b * q.inner;
    const std::uint64_t ebase = e.count == 1 ? 0 : b * e.inner;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t k = b * n + i;
      const std::uint64_t j = saturating_uint64(static_cast<double>(index[k]));
      if (j >= element_count) return kernel_error(index_message, j, element_count);
      const auto [gx, gy] = pair(static_cast<double>(qi[2 * i]), static_cast<double>(qi[2 * i + 1]),
                                 k, j, ei, ebase, slots);
      grad_q[qbase + 2 * i] += gx;
      grad_q[qbase + 2 * i + 1] += gy;
    }
  }
  store(dq, grad_q);
  store(de, std::move(slots).finish());
  return std::nullopt;
}

}  // namespace corvane::geometry
