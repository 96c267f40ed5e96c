#pragma once
// The operands of a kernel call as the kernels see them: views of the runtime's own buffer
// descriptors, read in place, so decoding a call copies and allocates nothing.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "xla/ffi/api/c_api.h"

namespace corvane {

enum class ElementType : std::int32_t { F32 = 11, F64 = 12 };

inline std::size_t element_size(ElementType type) { return type == ElementType::F32 ? 4 : 8; }

// One buffer of the call; `dims` points into the frame, which outlives the call's work.
struct BufferView {
  std::span<const std::int64_t> dims;
  void* data = nullptr;
  std::int32_t dtype = 0;
};

// Product of the extents; none is a scalar (1), a product of zero or less is 0. Saturates instead of
// wrapping, so a corrupt descriptor can never pass for a small buffer.
inline std::int64_t element_count(const BufferView& view) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t count = 1;
  for (std::int64_t d : view.dims) {
    if (d <= 0) return 0;
    count = count > kMax / d ? kMax : count * d;
  }
  return count;
}

// The view's elements as T; the caller has checked the element type.
template <class T>
std::span<T> view_span(const BufferView& view) {
  return {static_cast<T*>(view.data), static_cast<std::size_t>(element_count(view))};
}

// The argument or result buffers of a call: indexing builds a view of the frame's own descriptor.
class BufferList {
 public:
  BufferList() = default;
  BufferList(void* const* buffers, std::int64_t size)
      : buffers_(buffers), size_(size > 0 ? static_cast<std::size_t>(size) : 0) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  BufferView operator[](std::size_t i) const {
    const auto* b = static_cast<const XLA_FFI_Buffer*>(buffers_[i]);
    BufferView v;
    if (b->rank > 0) v.dims = {b->dims, static_cast<std::size_t>(b->rank)};
    v.data = b->data;
    v.dtype = static_cast<std::int32_t>(b->dtype);
    return v;
  }
  BufferView back() const { return (*this)[size_ - 1]; }

 private:
  void* const* buffers_ = nullptr;
  std::size_t size_ = 0;
};

struct FrameOperands {
  BufferList args;
  BufferList rets;
};

}  // namespace corvane
