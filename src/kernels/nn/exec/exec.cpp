/*
 * Tells whether a pass can run a program by asking the executors' own support predicates about
 * each record's code in order, so the first index returned is the earliest record that pass lacks
 * a rule for.
 */
#include "kernels/nn/exec/exec.hpp"

namespace corvane::nn {

bool pass_supports(Pass pass, u64 code) {
  switch (pass) {
    case Pass::forward:
      return forward_executor_supports(code);
    case Pass::reverse:  // the taped pass, then the reverse pass
      return forward_executor_supports(code) && reverse_executor_supports(code);
    case Pass::jet_forward:
      return jet_forward_supports(code);
    case Pass::jet_reverse:  // the jet tape pass, then the jet reverse
      return jet_forward_supports(code) && jet_reverse_supports(code);
  }
  return false;
}

std::optional<u64> first_unrunnable_record(std::span<const double> program, const IndexTable& table,
                                           Pass pass) {
  for (u64 i = 0; i < table.records; ++i) {
    const u64 start = table.record_start(i);
    if (start >= program.size()) fault("record start outside the program");
    const double c = program[start];
    // The range test precedes the cast because converting a NaN, negative or too large double to
    // an integer is undefined. Such values become code 0, and 7.9 would truncate to 7.
    const u64 code = c >= 0.0 && c < 4294967296.0 ? static_cast<u64>(c) : 0;
    if (!pass_supports(pass, code)) return i;
  }
  return std::nullopt;
}

}  // namespace corvane::nn
