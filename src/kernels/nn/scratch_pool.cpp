#include "kernels/nn/scratch_pool.hpp"

#include <atomic>
#include <cstdlib>

namespace corvane::nn {
namespace detail {
namespace {

std::atomic<std::size_t> kept_bytes{0};

// Set when the thread's pool has been destroyed (the thread is exiting). A plain flag stays readable
// after every non-trivial thread-local object is gone, so a late use is seen rather than undefined.
thread_local bool pool_destroyed = false;

struct ThreadPoolHolder {
  ScratchPool pool;
  ~ThreadPoolHolder() {
    pool_destroyed = true;
    for (const StoredBuffer& b : pool.stored)
      return_pool_bytes(std::visit([](const auto& v) { return buffer_bytes(v); }, b));
  }
};

std::size_t read_byte_limit() {
  const char* text = std::getenv("CORVANE_SCRATCH_POOL_BYTES");
  if (!text || !*text || text[0] == '-') return kPoolDefaultBytes;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  return *end == '\0' ? static_cast<std::size_t>(v) : kPoolDefaultBytes;
}

}  // namespace

ScratchPool* thread_scratch_pool() {
  if (pool_destroyed) return nullptr;
  thread_local ThreadPoolHolder holder;
  return &holder.pool;
}

bool claim_pool_bytes(std::size_t bytes) noexcept {
  const std::size_t limit = scratch_pool_byte_limit();
  std::size_t now = kept_bytes.load();
  do {
    if (bytes > limit || now > limit - bytes) return false;
  } while (!kept_bytes.compare_exchange_weak(now, now + bytes));
  return true;
}

void return_pool_bytes(std::size_t bytes) noexcept { kept_bytes -= bytes; }

}  // namespace detail

std::size_t scratch_pool_byte_limit() {
  static const std::size_t limit = detail::read_byte_limit();
  return limit;
}

std::size_t scratch_pool_kept_bytes() { return detail::kept_bytes.load(); }

}  // namespace corvane::nn
