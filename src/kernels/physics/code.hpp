#pragma once
// Small integer settings (kinds, modes, counts) arrive as floating-point values.

#include <cstdint>

namespace corvane::physics {

// Truncates toward zero; negative, NaN and values above 2^32 - 1 all read as 4294967295, which the
// callers' range tests reject where a range applies.
inline std::uint32_t code_u32(double v) {
  if (!(v >= 0.0 && v <= 4294967295.0)) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

}  // namespace corvane::physics
