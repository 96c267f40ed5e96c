#pragma once
// How many blocks a blocked VJP is cut into. The count depends only on the sizes of the call, never
// on the number of threads, so the merged sums are the same on any machine.

#include <algorithm>
#include <cstdint>

#include "base/checked.hpp"

namespace corvane {

// n samples, `sets` parameter sets, `width` entries per set's gradient record, `lanes` samples per
// pass, `working_set` elements of one task's work buffer. At least 1 and at most 1024; blocks times
// the record estimate stays within 32 Mi entries whenever one record does.
inline std::uint64_t parallel_block_count(std::uint64_t n, std::uint64_t sets, std::uint64_t width,
                                          std::uint64_t lanes, std::uint64_t working_set) {
  constexpr std::uint64_t kRecordCap = 33554432;
  const std::uint64_t l = std::max<std::uint64_t>(lanes, 1);
  // A record estimate beyond 64 bits is above the cap all the same: saturate instead of wrapping.
  const std::uint64_t record = size_product(std::max<std::uint64_t>(sets, 1), std::max<std::uint64_t>(width, 1),
                                            working_set < 65536 ? l : 1);
  const std::uint64_t groups =
      working_set > 1048576 ? 1
                            : std::min<std::uint64_t>(16, 1048576 / std::max<std::uint64_t>(working_set, 1));
  const std::uint64_t block = std::min<std::uint64_t>(l, 1u << 20) * groups;
  const std::uint64_t q = n / block + (n % block != 0 ? 1 : 0);
  const std::uint64_t cap = record > kRecordCap ? 1 : std::min<std::uint64_t>(1024, kRecordCap / record);
  return q == 0 ? 1 : std::min(q, cap);
}

}  // namespace corvane
