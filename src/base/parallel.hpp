#pragma once
// Data-parallel loops on the one process-wide work-stealing pool. The range is split recursively in
// halves as idle threads steal; the calling thread waits for the whole loop. Each index is visited once,
// so results never depend on the number of threads. The caller's floating-point mode is carried onto
// the pool threads for the loop.

#include <cstddef>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

namespace corvane {

// The pool, created on first use and sized by the CPUs this process may run on.
tbb::task_arena& worker_pool();

// f(begin, end) over consecutive pieces of [0, n); `grain` is the smallest piece worth a task.
template <class F>
void parallel_for_ranges(std::size_t n, std::size_t grain, F&& f) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  if (n <= grain) {
    f(std::size_t{0}, n);
    return;
  }
  worker_pool().execute([&] {
    tbb::task_group_context context(tbb::task_group_context::bound,
                                    tbb::task_group_context::default_traits |
                                        tbb::task_group_context::fp_settings);
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, grain),
        [&](const tbb::blocked_range<std::size_t>& r) { f(r.begin(), r.end()); },
        tbb::auto_partitioner(), context);
  });
}

// f(i) for every i in [0, n).
template <class F>
void parallel_for(std::size_t n, F&& f, std::size_t grain = 1) {
  parallel_for_ranges(n, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) f(i);
  });
}

// f() and g() at once on the pool (either may start its own loops); returns when both have.
template <class F, class G>
void parallel_pair(F&& f, G&& g) {
  worker_pool().execute([&] {
    tbb::task_group_context context(tbb::task_group_context::bound,
                                    tbb::task_group_context::default_traits |
                                        tbb::task_group_context::fp_settings);
    tbb::parallel_invoke([&] { f(); }, [&] { g(); }, context);
  });
}

}  // namespace corvane
