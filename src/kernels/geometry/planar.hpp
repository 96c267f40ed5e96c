#pragma once
// How the planar kernels read their operands: points [B?, n, 2], segments [B?, m, 2, 2] and polygon
// rings [B?, v, 2] as batches of fixed-size items, and the checks on output and cotangent lengths.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "kernels/buffers.hpp"
#include "kernels/batch.hpp"
#include "kernels/operands.hpp"

namespace corvane::geometry {

// Points or ring vertices: n (x, y) pairs per item, n the second-to-last dimension (1 below rank 2).
inline std::uint64_t point_count(const BufferView& v) { return dim_from_end(v, 2, 1); }

template <class T>
ErrorOr<BatchView<T>> point_batch(const BufferView& v) {
  return make_batch_view(input_span<T>(v), size_product(2, point_count(v)));
}

inline std::string dims_text(const BufferView& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.dims.size(); ++i) {
    if (i > 0) out += ", ";
    append_value(out, v.dims[i]);
  }
  out += "]";
  return out;
}

inline Status check_segment_shape(const BufferView& v) {
  const auto& d = v.dims;
  if (d.size() < 3 || d[d.size() - 1] != 2 || d[d.size() - 2] != 2)
    return kernel_error("segments must be [B?, m, 2, 2], got dims {}", dims_text(v));
  return std::nullopt;
}

inline std::uint64_t segment_count(const BufferView& v) { return dim_from_end(v, 3, 0); }

template <class T>
ErrorOr<BatchView<T>> segment_batch(const BufferView& v) {
  return make_batch_view(input_span<T>(v), size_product(4, segment_count(v)));
}

// f32 buffers carry element indices as numbers; beyond 2^24 they no longer identify one element.
inline constexpr std::uint64_t kF32ExactIndexLimit = std::uint64_t{1} << 24;

inline Status check_f32_indices(ElementType type, std::uint64_t items, const char* target) {
  if (type == ElementType::F32 && items > kF32ExactIndexLimit)
    return kernel_error("{}: {} items exceed the 2^24 that f32 indices identify exactly; use f64",
                        target, items);
  return std::nullopt;
}

// Two gradient outputs at least as long as their operands (not checked for an empty batch, whose
// outputs XLA may shape freely).
inline Status check_gradient_outputs(std::uint64_t batch, std::uint64_t have0, std::uint64_t need0,
                                     const char* what0, std::uint64_t have1, std::uint64_t need1,
                                     const char* what1) {
  if (batch == 0) return std::nullopt;
  if (auto e = check_min_length(have0, need0, what0)) return e;
  return check_min_length(have1, need1, what1);
}

// Narrows f64 results into an output of the same length.
template <class T>
void store(std::span<T> out, const std::vector<double>& values) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<T>(values[i]);
}

}  // namespace corvane::geometry
