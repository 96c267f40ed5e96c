#pragma once
// The kernel table: every built handler with its target name, in target-list order.

#include <cstdint>
#include <vector>

#include "ffi/handler.hpp"

namespace corvane {

struct KernelEntry {
  const char* name;
  std::uint64_t name_length;
  KernelHandler handler;
};

std::vector<KernelEntry> kernel_table();

// Receives the table one entry at a time across the boundary between instruction-set levels.
using KernelSink = void (*)(void* sink, const char* name, std::uint64_t name_length, KernelHandler handler);

}  // namespace corvane
