// Monte Carlo and exact polyhedron volumes: operand checks and dispatch.

#include <cmath>
#include <limits>

#include "kernels/halfspaces/operands.hpp"
#include "kernels/halfspaces/polytope/polytope.hpp"
#include "kernels/halfspaces/volume_mc.hpp"
#include "kernels/halfspaces/work.hpp"

namespace corvane::halfspaces {
namespace {

// The Monte Carlo volume solves one problem per call: every operand must have exactly the size the
// others imply, so that no element is read with a wrong stride or left out.
Status check_count(const char* what, std::uint64_t have, std::uint64_t want) {
  if (have != want) return kernel_error("volume_mc: {} has {} elements, expected {}", what, have, want);
  return std::nullopt;
}

Status volume_mc_operands(const FrameOperands& ops, VolumeSizes& sz) {
  sz.samples = row_count(ops.args[0]);
  sz.d = last_dim(ops.args[0]);
  sz.m = row_count(ops.args[1]);
  if (auto e = check_count("samples", length_of(ops.args[0]), size_product(sz.samples, sz.d))) return e;
  if (auto e = check_count("a", length_of(ops.args[1]), size_product(sz.m, sz.d))) return e;
  if (auto e = check_count("half_width", length_of(ops.args[2]), 1)) return e;
  if (auto e = check_count("b", length_of(ops.args[3]), sz.m)) return e;
  return std::nullopt;
}

}  // namespace

Status volume_mc_fwd(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    VolumeSizes sz;
    if (auto e = volume_mc_operands(ops, sz)) return e;
    if (auto e = check_count("volume", length_of(ops.rets[0]), 1)) return e;
    output_span<T>(ops.rets[0])[0] = volume_mc(input_span<T>(ops.args[0]), input_span<T>(ops.args[1]),
                                               input_span<T>(ops.args[2])[0], input_span<T>(ops.args[3]), sz);
    return std::nullopt;
  });
}

Status volume_mc_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    VolumeSizes sz;
    if (auto e = volume_mc_operands(ops, sz)) return e;
    if (auto e = check_count("cot", length_of(ops.args[4]), 1)) return e;
    if (auto e = check_count("da", length_of(ops.rets[0]), size_product(sz.m, sz.d))) return e;
    if (auto e = check_count("db", length_of(ops.rets[1]), sz.m)) return e;
    auto da = output_span<T>(ops.rets[0]);
    auto db = output_span<T>(ops.rets[1]);
    for (auto& v : da) v = T(0);
    for (auto& v : db) v = T(0);
    volume_mc_vjp(input_span<T>(ops.args[0]), input_span<T>(ops.args[1]), input_span<T>(ops.args[2])[0],
                  input_span<T>(ops.args[3]), input_span<T>(ops.args[4])[0], sz, da, db);
    return std::nullopt;
  });
}

namespace {

template <class T>
ErrorOr<PolyhedronMeasure> measure(const FrameOperands& ops) {
  const std::uint64_t m = row_count(ops.args[0]);
  auto a = input_span<T>(ops.args[0]);
  auto b = input_span<T>(ops.args[1]);
  if (b.size() != m || a.size() != size_product(3, m))
    return KernelError{"polyhedron_volume: expected a [m, 3] and b [m]"};
  if (m > kMaxHalfspaces)
    return kernel_error("polyhedron_volume: {} halfspaces exceed the limit of {}", m, kMaxHalfspaces);
  return polyhedron_measure(a, b, m);
}

}  // namespace

Status polyhedron_volume_fwd(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    const auto& dims = ops.args[0].dims;
    if (dims.empty() || dims.back() != 3) return KernelError{"polyhedron_volume: a must have shape [m, 3]"};
    CORVANE_TRY_ASSIGN(pm, measure<T>(ops));
    // One value: a result of any other length would come back short, or with a tail never written.
    if (auto e = check_length(length_of(ops.rets[0]), 1, "polyhedron_volume: the volume output")) return e;
    output_span<T>(ops.rets[0])[0] = static_cast<T>(pm.volume);
    return std::nullopt;
  });
}

Status polyhedron_volume_vjp(FrameOperands& ops, ElementType type) {
  return with_element_type(type, [&]<class T>(T) -> Status {
    const std::uint64_t m = row_count(ops.args[0]);
    auto da = output_span<T>(ops.rets[0]);
    auto db = output_span<T>(ops.rets[1]);
    if (da.size() != size_product(3, m) || db.size() != m)
      return KernelError{"polyhedron_volume_vjp: output length mismatch"};
    if (auto e = check_length(length_of(ops.args[2]), 1, "polyhedron_volume_vjp: the volume cotangent")) return e;
    const double g = static_cast<double>(input_span<T>(ops.args[2])[0]);
    CORVANE_TRY_ASSIGN(pm, measure<T>(ops));
    // +inf with faces measured is a bounded set whose volume overflows (an unbounded one has no face):
    // its gradient is its face areas', +inf where an area overflows too.
    bool faces = false;
    for (double A : pm.areas) faces = faces || A != 0.0;
    if (!std::isfinite(pm.volume) && !(pm.volume > 0.0 && faces)) {
      for (auto& v : da) v = std::numeric_limits<T>::quiet_NaN();
      for (auto& v : db) v = std::numeric_limits<T>::quiet_NaN();
      return std::nullopt;
    }
    // The centroids' rounding on each axis: a few ulps of the largest coordinate there of any face's
    // centroid (the set's extent along the axis and its distance from the origin).
    double reach[3] = {0.0, 0.0, 0.0};
    for (std::uint64_t i = 0; i < m; ++i)
      if (pm.areas[i] != 0.0)
        for (int k = 0; k < 3; ++k)
          if (std::isfinite(pm.centroids[3 * i + k])) reach[k] = std::fmax(reach[k], std::fabs(pm.centroids[3 * i + k]));
    for (std::uint64_t i = 0; i < m; ++i) {
      double lambda = 0.0;
      double c[3] = {0.0, 0.0, 0.0};
      if (pm.norms[i] != 0.0 && pm.areas[i] != 0.0) {
        lambda = (pm.areas[i] * g) / pm.norms[i];
        // An overflowing area: a zero cotangent gives 0.
        const bool area_overflows = std::isinf(pm.areas[i]);
        if (area_overflows && g == 0.0) lambda = g;
        for (int k = 0; k < 3; ++k) {
          const double x = pm.centroids[3 * i + k];
          // Where dV/db_i times the set's reach on the axis overflows (in T) by the measure (not by an
          // infinite cotangent), a coordinate that is 0 to its rounding gives 0, its exact product, not
          // the overflow times rounding (+-inf, or NaN at 0).
          const bool huge = (std::isfinite(g) || area_overflows) && !std::isnan(lambda) &&
                            !(std::fabs(lambda * reach[k]) <= static_cast<double>(std::numeric_limits<T>::max()));
          c[k] = huge && std::fabs(x) <= 0x1p-40 * reach[k] ? 0.0 * -std::copysign(1.0, lambda) * std::copysign(1.0, x)
                                                            : x * (-lambda);
        }
      }
      db[i] = static_cast<T>(lambda);
      for (int k = 0; k < 3; ++k) da[3 * i + k] = static_cast<T>(c[k]);
    }
    return std::nullopt;
  });
}

}  // namespace corvane::halfspaces
