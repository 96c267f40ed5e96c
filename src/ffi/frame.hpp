#pragma once
// The XLA FFI call frame seen as buffer descriptors (views of the frame's own), and the conversion of
// failures into XLA FFI errors.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "xla/ffi/api/c_api.h"

namespace corvane {

enum class ElementType : std::int32_t { F32 = 11, F64 = 12 };

// One buffer of the call; `dims` points into the frame, which outlives the call's work.
struct BufferView {
  std::span<const std::int64_t> dims;
  void* data = nullptr;
  std::int32_t dtype = 0;
};

// Product of the extents; none is a scalar (1), a product of zero or less is 0. Saturates instead of
// wrapping, so a corrupt descriptor can never pass for a small buffer.
std::int64_t element_count(const BufferView& view);

// The view's elements as T; the caller has checked the element type.
template <class T>
std::span<T> view_span(const BufferView& view) {
  return {static_cast<T*>(view.data), static_cast<std::size_t>(element_count(view))};
}

// The argument or result buffers of a call, read in place from the frame: indexing builds a view of
// the frame's own descriptor, so decoding a call copies and allocates nothing.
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

// Answers a metadata query (API 0.3, no traits) and every stage but execute with nullopt.
std::optional<FrameOperands> decode_call_frame(XLA_FFI_CallFrame* frame);

// Every buffer of a call, the arguments first and then the results (a view: nothing is copied).
struct CallBuffers {
  const FrameOperands* ops;
  std::size_t size() const { return ops->args.size() + ops->rets.size(); }
  BufferView operator[](std::size_t i) const {
    return i < ops->args.size() ? ops->args[i] : ops->rets[i - ops->args.size()];
  }
};

inline CallBuffers collect_buffer_views(const FrameOperands& operands) { return CallBuffers{&operands}; }

// The common element type of every operand, arguments first, then results.
std::optional<ElementType> check_buffer_dtypes(const CallBuffers& views, KernelError& error);

// An INVALID_ARGUMENT error carrying the message (a message with a NUL byte is replaced).
XLA_FFI_Error* make_ffi_error(XLA_FFI_CallFrame* frame, std::string_view message);

inline std::size_t element_size(ElementType type) { return type == ElementType::F32 ? 4 : 8; }

}  // namespace corvane
