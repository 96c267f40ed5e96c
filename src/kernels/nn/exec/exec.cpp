#include "kernels/nn/exec/exec.hpp"

namespace corvane::nn {

std::optional<u64> first_unrunnable_record(std::span<const double> program, const IndexTable& table,
                                           bool forward_only) {
  for (u64 i = 0; i < table.records; ++i) {
    const u64 start = table.record_start(i);
    if (start >= program.size()) fault("record start outside the program");
    const double c = program[start];
    const u64 code = c >= 0.0 && c < 4294967296.0 ? static_cast<u64>(c) : 0;
    if (!forward_only || !forward_executor_supports(code)) return i;
  }
  return std::nullopt;
}

}  // namespace corvane::nn
