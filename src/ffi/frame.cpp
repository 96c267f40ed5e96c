/*
 * Turns a raw XLA call frame into operand views, vets their element types and builds the error
 * objects handed back to the runtime. A caller decodes first; only a frame that yields operands
 * goes on to the dtype check, whose answer fixes the element width.
 */
#include "ffi/frame.hpp"

#include <string>

namespace corvane {

std::optional<FrameOperands> decode_call_frame(XLA_FFI_CallFrame* frame) {
  for (XLA_FFI_Extension_Base* ext = frame->extension_start; ext != nullptr; ext = ext->next) {
    if (ext->type != XLA_FFI_Extension_Metadata) continue;
    auto* metadata = reinterpret_cast<XLA_FFI_Metadata_Extension*>(ext)->metadata;
    if (metadata != nullptr) {
      metadata->api_version.major_version = 0;
      metadata->api_version.minor_version = 3;
      metadata->traits = 0;
    }
    // Reached even when the metadata pointer is null, so a query never goes on to have its
    // operands read.
    return std::nullopt;
  }
  if (frame->stage != XLA_FFI_ExecutionStage_EXECUTE) return std::nullopt;
  return FrameOperands{BufferList(frame->args.args, frame->args.size),
                       BufferList(frame->rets.rets, frame->rets.size)};
}

ErrorOr<ElementType> check_buffer_dtypes(const CallBuffers& views) {
  if (views.size() == 0) return KernelError{"kernel called with no buffers"};
  auto supported = [](std::int32_t code) { return code == 11 || code == 12; };
  const std::int32_t reference = views[0].dtype;
  for (std::size_t i = 0; i < views.size(); ++i) {
    // Starts at buffer 0 so the reference code is itself tested. Codes 11, 12 report a mix, while
    // 11, 7 report 7 as unsupported.
    const std::int32_t code = views[i].dtype;
    if (!supported(code)) return kernel_error("unsupported buffer dtype {}", code);
    if (code != reference)
      return kernel_error("mixed buffer dtypes ({} vs {}); all corvane kernel operands must match", reference,
                          code);
  }
  return static_cast<ElementType>(reference);
}

XLA_FFI_Error* make_ffi_error(XLA_FFI_CallFrame* frame, std::string_view message) {
  // A string_view need not end in NUL, so the C API gets an owned copy.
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
