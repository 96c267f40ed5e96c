#include "kernels/nn/scratch_pool.hpp"

namespace corvane::nn::detail {
namespace {

// Set when the thread's pool has been destroyed (the thread is exiting). A plain flag stays readable
// after every non-trivial thread-local object is gone, so a late use is seen rather than undefined.
thread_local bool pool_destroyed = false;

struct ThreadPoolHolder {
  ScratchPool pool;
  ~ThreadPoolHolder() { pool_destroyed = true; }
};

}  // namespace

ScratchPool* thread_scratch_pool() {
  if (pool_destroyed) return nullptr;
  thread_local ThreadPoolHolder holder;
  return &holder.pool;
}

}  // namespace corvane::nn::detail
