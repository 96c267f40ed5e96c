/*
 * Finds the first record, in table order, whose leading value the executor does not support.
 */
#include "math/kernels/nn/exec.hpp"

namespace corvane::nn {

std::optional<u64> first_unrunnable_record(std::span<const double> program, const IndexTable& table) {
  for (u64 i = 0; i < table.records; ++i) {
    const u64 start = table.record_start(i);
    // Must precede the read below; an empty program fails here at its first record.
    if (start >= program.size()) fault("record start outside the program");
    if (!executor_supports(static_cast<u64>(program[start]))) return i;
  }
  return std::nullopt;
}

}  // namespace corvane::nn
