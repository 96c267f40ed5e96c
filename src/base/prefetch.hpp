#pragma once
// Asks the cache for the lines of bytes a loop is about to overwrite, ahead of its stores. A store
// to a line not held waits for the line in the store buffer; a loop whose stores are scattered over
// many rows (a transposed block) fills the buffer and stalls on each row's lines in turn. A prefetch
// changes no value, and is dropped where its page is not yet mapped.

#include <cstddef>
#include <cstdint>

namespace corvane {

inline constexpr std::size_t kCacheLine = 64;

// Every cache line holding a byte of [p, p + bytes), for writing.
inline void prefetch_for_write(void* p, std::size_t bytes) {
  if (bytes == 0) return;
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{kCacheLine - 1};
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(p) + bytes;
  for (std::uintptr_t a = first; a < end; a += kCacheLine) __builtin_prefetch(reinterpret_cast<void*>(a), 1, 3);
}

}  // namespace corvane
