#pragma once
// Raw XLA FFI call frames for what JAX never produces: other stages, metadata queries, arbitrary
// element types, errors captured as text.

#include <cstdint>
#include <string>
#include <vector>

#include "xla/ffi/api/c_api.h"

namespace corvane::testing {

struct FakeError {
  std::string message;
  int code;
};

class Frame {
 public:
  struct Buffer {
    XLA_FFI_DataType dtype;
    std::vector<std::int64_t> dims;
    void* data;
  };

  Frame(std::vector<Buffer> args, std::vector<Buffer> rets,
        XLA_FFI_ExecutionStage stage = XLA_FFI_ExecutionStage_EXECUTE);

  XLA_FFI_CallFrame* get() { return &frame_; }
  void add_metadata(XLA_FFI_Metadata* metadata);

  // The message of an error a handler returned (and frees it); "" for success.
  static std::string message(XLA_FFI_Error* error);

 private:
  std::vector<Buffer> arg_defs_, ret_defs_;
  std::vector<XLA_FFI_Buffer> args_, rets_;
  std::vector<void*> arg_ptrs_, ret_ptrs_;
  XLA_FFI_Api api_{};
  XLA_FFI_Metadata_Extension metadata_ext_{};
  XLA_FFI_CallFrame frame_{};
};

}  // namespace corvane::testing
