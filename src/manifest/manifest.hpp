#pragma once
// The model-manifest check behind `analyze`.
//
// A manifest is JSON text holding one `Manifest`:
//   Manifest       { version: u32 (must be 1), surrogates: [SurrogateEntry], structures: [StructureEntry] }
//   StructureEntry { kind: string, name: string, objects: u64 }
//   SurrogateEntry { kind: "trees" | "network", name: string, desc: [f64] }
// each in object or array form; `surrogates`, `structures` and `name` may be
// left out. The check reads the whole text before it judges any value, so a
// reading error wins over a bad version, and a bad version over a bad kind.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace corvane::manifest {

inline constexpr std::size_t kMaxManifestBytes = 67108864;  // 64 MiB

struct ManifestSummary {
  std::uint64_t total_objects = 0;  // sum of `objects`, saturating at 2^64 - 1
  std::uint64_t surrogates = 0;
};

// On success fills `out`; a rejection is the complete message.
Status check_manifest(std::span<const unsigned char> text, ManifestSummary& out);

}  // namespace corvane::manifest
