/*
 * Builds an XLA FFI call frame by hand from plain buffer descriptions and turns an error returned
 * through it back into text. The frame is a set of raw pointers into the object's own vectors, so
 * each vector is filled before its address is taken. Errors travel as heap-allocated FakeError
 * objects behind the opaque XLA_FFI_Error pointer, and reading the message deletes them.
 */
#include "frame_harness.hpp"

namespace corvane::testing {
namespace {

XLA_FFI_Error* create_error(XLA_FFI_Error_Create_Args* args) {
  auto* e = new FakeError{args->message, static_cast<int>(args->errc)};
  return reinterpret_cast<XLA_FFI_Error*>(e);
}

// The dims pointers lead into defs, which must therefore outlive the returned buffers.
std::vector<XLA_FFI_Buffer> make_buffers(std::vector<Frame::Buffer>& defs) {
  std::vector<XLA_FFI_Buffer> out;
  for (auto& d : defs) {
    XLA_FFI_Buffer b{};
    b.struct_size = sizeof b;
    b.dtype = d.dtype;
    b.data = d.data;
    b.rank = static_cast<std::int64_t>(d.dims.size());
    b.dims = d.dims.data();
    out.push_back(b);
  }
  return out;
}

}  // namespace

Frame::Frame(std::vector<Buffer> args, std::vector<Buffer> rets, XLA_FFI_ExecutionStage stage)
    : arg_defs_(std::move(args)), ret_defs_(std::move(rets)) {
  args_ = make_buffers(arg_defs_);
  rets_ = make_buffers(ret_defs_);
  // Addresses are taken only now, because a later push_back on args_ could move its elements.
  for (auto& b : args_) arg_ptrs_.push_back(&b);
  for (auto& b : rets_) ret_ptrs_.push_back(&b);
  api_.struct_size = sizeof api_;
  api_.XLA_FFI_Error_Create = &create_error;
  frame_.struct_size = sizeof frame_;
  frame_.api = &api_;
  frame_.stage = stage;
  frame_.args.size = static_cast<std::int64_t>(args_.size());
  frame_.args.args = arg_ptrs_.data();
  frame_.rets.size = static_cast<std::int64_t>(rets_.size());
  frame_.rets.rets = ret_ptrs_.data();
}

void Frame::add_metadata(XLA_FFI_Metadata* metadata) {
  metadata_ext_.extension_base.struct_size = sizeof metadata_ext_;
  metadata_ext_.extension_base.type = XLA_FFI_Extension_Metadata;
  metadata_ext_.extension_base.next = nullptr;
  metadata_ext_.metadata = metadata;
  frame_.extension_start = &metadata_ext_.extension_base;
}

std::string Frame::message(XLA_FFI_Error* error) {
  if (error == nullptr) return "";
  auto* e = reinterpret_cast<FakeError*>(error);
  // An unexpected code replaces the message, so a text comparison fails on it.
  std::string m = e->code == XLA_FFI_Error_Code_INVALID_ARGUMENT ? e->message : "wrong code";
  delete e;
  return m;
}

}  // namespace corvane::testing
