#include "ffi/frame.hpp"

#include <limits>
#include <string>

namespace corvane {

std::int64_t element_count(const BufferView& view) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t count = 1;
  for (std::int64_t d : view.dims) {
    if (d <= 0) return 0;
    count = count > kMax / d ? kMax : count * d;
  }
  return count;
}

std::optional<FrameOperands> decode_call_frame(XLA_FFI_CallFrame* frame) {
  for (XLA_FFI_Extension_Base* ext = frame->extension_start; ext != nullptr; ext = ext->next) {
    if (ext->type != XLA_FFI_Extension_Metadata) continue;
    auto* metadata = reinterpret_cast<XLA_FFI_Metadata_Extension*>(ext)->metadata;
    if (metadata != nullptr) {
      metadata->api_version.major_version = 0;
      metadata->api_version.minor_version = 3;
      metadata->traits = 0;
    }
    return std::nullopt;
  }
  if (frame->stage != XLA_FFI_ExecutionStage_EXECUTE) return std::nullopt;
  FrameOperands ops;
  ops.args = copy_buffer_views(frame->args.args, 0, frame->args.size);
  ops.rets = copy_buffer_views(frame->rets.rets, 0, frame->rets.size);
  return ops;
}

std::vector<BufferView> copy_buffer_views(void* const* buffers, std::int64_t first, std::int64_t end) {
  std::vector<BufferView> views;
  if (end <= first) return views;
  views.reserve(static_cast<std::size_t>(end - first));
  for (std::int64_t i = first; i < end; ++i) {
    const auto* b = static_cast<const XLA_FFI_Buffer*>(buffers[i]);
    BufferView v;
    if (b->rank > 0) v.dims = {b->dims, static_cast<std::size_t>(b->rank)};
    v.data = b->data;
    v.dtype = static_cast<std::int32_t>(b->dtype);
    views.push_back(std::move(v));
  }
  return views;
}

std::vector<const BufferView*> collect_buffer_views(const FrameOperands& operands) {
  std::vector<const BufferView*> all;
  all.reserve(operands.args.size() + operands.rets.size());
  for (const auto& v : operands.args) all.push_back(&v);
  for (const auto& v : operands.rets) all.push_back(&v);
  return all;
}

std::optional<ElementType> check_buffer_dtypes(std::span<const BufferView* const> views,
                                               KernelError& error) {
  if (views.empty()) {
    error = KernelError{"kernel called with no buffers"};
    return std::nullopt;
  }
  auto supported = [](std::int32_t code) { return code == 11 || code == 12; };
  const std::int32_t reference = views.front()->dtype;
  for (const BufferView* v : views) {
    if (!supported(v->dtype)) {
      error = kernel_error("unsupported buffer dtype {}", v->dtype);
      return std::nullopt;
    }
    if (v->dtype != reference) {
      error = kernel_error("mixed buffer dtypes ({} vs {}); all corvane kernel operands must match",
                           reference, v->dtype);
      return std::nullopt;
    }
  }
  return static_cast<ElementType>(reference);
}

XLA_FFI_Error* make_ffi_error(XLA_FFI_CallFrame* frame, std::string_view message) {
  std::string text = message.find('\0') == std::string_view::npos ? std::string(message)
                                                                  : std::string("corvane kernel error");
  XLA_FFI_Error_Create_Args args{};
  args.struct_size = sizeof(XLA_FFI_Error_Create_Args);
  args.extension_start = nullptr;
  args.message = text.c_str();
  args.errc = XLA_FFI_Error_Code_INVALID_ARGUMENT;
  return frame->api->XLA_FFI_Error_Create(&args);
}

}  // namespace corvane
