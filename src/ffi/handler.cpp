/*
 * Carries one kernel call from raw frame to error pointer, where null means success or nothing to
 * run. Each check relies on the one before it: operands are counted, then typed, then tested for
 * an empty query, and only then does the kernel run. Exceptions from the kernel become errors in
 * an inner layer, and a failure while composing such a message is caught in an outer one.
 */
#include "ffi/handler.hpp"

#include <array>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "ffi/fp_mode.hpp"

namespace corvane {
namespace {

std::string arity_message(const TargetInfo& spec, std::size_t args, std::size_t rets) {
  return format_message("{}: expected {} inputs / {} outputs, got {} / {}", spec.name, spec.inputs,
                        spec.outputs, args, rets);
}

std::string fault_message(std::string_view target, std::string_view what) {
  return format_message("{}: internal error on invalid input ({})", target, what);
}

// True when the query operand's second-last extent is 0: dims {5, 0, 3} and {0, 3} are empty
// queries, while {0} has too few dimensions to count as one. A negative query_operand turns the
// short cut off for the target.
bool empty_query(const FrameOperands& ops, const TargetInfo& target) {
  if (target.query_operand < 0) return false;
  const auto operand = static_cast<std::size_t>(target.query_operand);
  if (operand >= ops.args.size()) return false;
  const auto& dims = ops.args[operand].dims;
  return dims.size() >= 2 && dims[dims.size() - 2] == 0;
}

void zero_fill_results(const FrameOperands& ops, ElementType type) {
  for (std::size_t i = 0; i < ops.rets.size(); ++i) {
    const BufferView r = ops.rets[i];
    // One element size serves every result because the dtype check has already made all buffers
    // agree. A result with a zero extent skips the memset.
    auto n = static_cast<std::size_t>(element_count(r));
    if (n != 0) std::memset(r.data, 0, n * element_size(type));
  }
}

XLA_FFI_Error* run_checked(XLA_FFI_CallFrame* frame, const TargetInfo& spec, KernelWork work) {
  auto decoded = decode_call_frame(frame);
  if (!decoded) return nullptr;
  FrameOperands& ops = *decoded;
  // Inputs must match exactly, while results may include optional ones: outputs 1 with
  // optional_outputs 2 accepts 1 to 3.
  if (ops.args.size() != static_cast<std::size_t>(spec.inputs) ||
      ops.rets.size() < static_cast<std::size_t>(spec.outputs) ||
      ops.rets.size() > static_cast<std::size_t>(spec.outputs + spec.optional_outputs))
    return make_ffi_error(frame, arity_message(spec, ops.args.size(), ops.rets.size()));
  const ErrorOr<ElementType> checked = check_buffer_dtypes(collect_buffer_views(ops));
  if (const auto* e = std::get_if<KernelError>(&checked)) return make_ffi_error(frame, e->message);
  const ElementType type = std::get<ElementType>(checked);
  if (empty_query(ops, spec)) {
    zero_fill_results(ops, type);
    return nullptr;
  }
  // Tested after the empty query, so a target without work still answers an empty query with
  // zeros.
  if (work == nullptr) return make_ffi_error(frame, format_message("{}: not built", spec.name));
  Status status;
  try {
    // Scoped to the try block, so the caller's mode is back before a catch clause builds its
    // message.
    ScopedIeeeMode ieee;
    status = work(ops, type);
  } catch (const InternalFault& f) {
    return make_ffi_error(frame, fault_message(spec.name, f.what()));
  } catch (const std::bad_alloc&) {
    // This clause and the length_error one must stay ahead of std::exception, their base class,
    // which would otherwise take both.
    return make_ffi_error(frame, fault_message(spec.name, "memory allocation failed"));
  } catch (const std::length_error&) {
    return make_ffi_error(frame, fault_message(spec.name, "memory allocation too large"));
  } catch (const std::exception& e) {
    return make_ffi_error(frame, fault_message(spec.name, e.what()));
  } catch (...) {
    return make_ffi_error(frame, fault_message(spec.name, "unknown panic"));
  }
  if (status) return make_ffi_error(frame, status->message);
  return nullptr;
}

}  // namespace

XLA_FFI_Error* run_handler(XLA_FFI_CallFrame* frame, std::size_t row, KernelWork work) noexcept {
  const TargetInfo& spec = kTargets[row];
  try {
    return run_checked(frame, spec, work);
  } catch (...) {
    // Only building a message can get here (memory exhaustion).
    try {
      return make_ffi_error(frame, fault_message(spec.name, "memory allocation failed"));
    } catch (...) {
      // No memory even for the message: a fixed text needs no allocation.
      XLA_FFI_Error_Create_Args args{};
      args.struct_size = sizeof(args);
      args.message = "corvane kernel error";
      args.errc = XLA_FFI_Error_Code_INVALID_ARGUMENT;
      return frame->api->XLA_FFI_Error_Create(&args);
    }
  }
}

}  // namespace corvane
