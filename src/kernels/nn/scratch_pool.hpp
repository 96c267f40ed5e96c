#pragma once
// Per-thread store of the network executors' work buffers. A driver takes one buffer per run of
// items and gives it back at the end, so repeated calls on a worker reuse the same memory. A thread
// keeps at most 8 buffers (all kinds together), and all threads together keep at most
// scratch_pool_byte_limit() bytes: a buffer given back beyond that is freed at once, so one large
// call does not leave its memory held for the life of the process. A buffer is never shared.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "kernels/nn/lanes/lanes.hpp"

namespace corvane::nn {

inline constexpr std::size_t kPoolBuffers = 8;
// Default of the byte bound; the environment setting CORVANE_SCRATCH_POOL_BYTES (a byte count, read
// once per process) replaces it.
inline constexpr std::size_t kPoolDefaultBytes = std::size_t{256} << 20;

// The bound on the bytes kept by all threads' pools, and the bytes they keep now.
std::size_t scratch_pool_byte_limit();
std::size_t scratch_pool_kept_bytes();

namespace detail {

// A stored buffer; the alternative is its element kind. f64x8 and f32x16 have the same size but are
// different kinds: a take of one never returns the other.
using StoredBuffer = std::variant<std::vector<f64x4>, std::vector<f64x8>, std::vector<f32x16>,
                                  std::vector<f32x4>, std::vector<f64x16>, std::vector<f32x32>,
                                  std::vector<Jet2>,
                                  std::vector<JetLanes<8>>, std::vector<double>>;

struct ScratchPool {
  std::vector<StoredBuffer> stored;
};

// The calling thread's pool; nullptr once the thread has begun to exit.
ScratchPool* thread_scratch_pool();

// Claims `bytes` of the process-wide bound (false, claiming nothing, when they do not fit) and gives
// bytes back.
bool claim_pool_bytes(std::size_t bytes) noexcept;
void return_pool_bytes(std::size_t bytes) noexcept;

template <class E>
std::size_t buffer_bytes(const std::vector<E>& v) noexcept {
  return v.capacity() * sizeof(E);
}

}  // namespace detail

// A buffer of exactly `count` elements of kind E: a stored one of that kind when the thread has one
// (its earlier contents kept up to `count`), else a new one; appended elements equal `fill`. Of
// several stored buffers of the kind, the one holding the most of `count` elements already: a driver
// taking two buffers of one kind per item would otherwise swap them at every take, growing (and
// filling) the smaller one each time.
template <class E>
std::vector<E> scratch_pool_take(std::size_t count, const E& fill) {
  detail::ScratchPool* pool = detail::thread_scratch_pool();
  if (!pool) fault("scratch pool used after its thread began to exit");
  std::vector<E> buffer;
  auto& stored = pool->stored;
  std::size_t best = stored.size();
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto* found = std::get_if<std::vector<E>>(&stored[i]);
    if (!found) continue;
    if (best == stored.size()) {
      best = i;
      continue;
    }
    const auto& held = std::get<std::vector<E>>(stored[best]);
    const auto fits = [count](const std::vector<E>& v) { return std::min(v.size(), count); };
    // More elements kept, then the smaller buffer (the larger stays for a larger take).
    if (fits(*found) > fits(held) || (fits(*found) == fits(held) && found->capacity() < held.capacity())) best = i;
  }
  if (best < stored.size()) {
    buffer = std::move(std::get<std::vector<E>>(stored[best]));
    detail::return_pool_bytes(detail::buffer_bytes(buffer));
    if (best + 1 != stored.size()) stored[best] = std::move(stored.back());
    stored.pop_back();
  }
  buffer.resize(count, fill);
  return buffer;
}

// Gives a buffer back to the calling thread's pool, or frees it (8 stored already, or its bytes do
// not fit the process-wide bound). The owner's vector is left empty.
template <class E>
void scratch_pool_release(std::vector<E>& owner) noexcept {
  std::vector<E> buffer = std::move(owner);
  owner = std::vector<E>();
  const std::size_t bytes = detail::buffer_bytes(buffer);
  if (bytes == 0) return;
  detail::ScratchPool* pool = detail::thread_scratch_pool();
  if (!pool || pool->stored.size() >= kPoolBuffers) return;
  if (!detail::claim_pool_bytes(bytes)) return;
  try {
    pool->stored.emplace_back(std::move(buffer));
  } catch (...) {
    // The list could not grow: the buffer is simply freed.
    detail::return_pool_bytes(bytes);
  }
}

// The buffer of one run of work: taken on construction, released on destruction (also when the run
// ends with a fault).
template <class E>
class PooledBuffer {
 public:
  PooledBuffer(std::size_t count, const E& fill) : buffer_(scratch_pool_take<E>(count, fill)) {}
  ~PooledBuffer() { scratch_pool_release<E>(buffer_); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::vector<E>& get() { return buffer_; }

 private:
  std::vector<E> buffer_;
};

}  // namespace corvane::nn
