#pragma once
// The XLA FFI call frame decoded into the kernels' operand views, the element-type check of a call,
// and the conversion of failures into XLA FFI errors.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "kernels/buffers.hpp"
#include "xla/ffi/api/c_api.h"

namespace corvane {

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
ErrorOr<ElementType> check_buffer_dtypes(const CallBuffers& views);

// An INVALID_ARGUMENT error carrying the message (a message with a NUL byte is replaced).
XLA_FFI_Error* make_ffi_error(XLA_FFI_CallFrame* frame, std::string_view message);

}  // namespace corvane
