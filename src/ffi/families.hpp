#pragma once
// Each kernel family lists its built handlers; the kernel table gathers them.

#include <span>

#include "ffi/handler.hpp"

namespace corvane {

std::span<const HandlerRow> density_handlers();

}  // namespace corvane
