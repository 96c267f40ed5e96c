#include "base/parallel.hpp"

#include <oneapi/tbb/info.h>

namespace corvane {

tbb::task_arena& worker_pool() {
  // default_concurrency follows the process's CPU affinity mask.
  static tbb::task_arena arena(tbb::info::default_concurrency());
  return arena;
}

}  // namespace corvane
