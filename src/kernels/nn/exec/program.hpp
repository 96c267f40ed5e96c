#pragma once
// Network programs: a flat f64 vector (8-entry header, then records [code, length, operands...]) and
// the planner that every program passes before anything runs it. The planner validates each record,
// lays the stages out one after another and sizes the work buffers; with an index table it also
// records where each stage and record lies and which stage each slot reader reads.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane::nn {

using u64 = std::uint64_t;

inline constexpr u64 kNoSlot = ~u64{0};
inline constexpr int kOperationCount = 35;

// Operation codes (record entry 0).
enum Op : int {
  op_dense = 1,
  op_dense_lowrank = 2,
  op_dense_monotone = 3,
  op_icnn = 4,
  op_dense_lipschitz = 5,
  op_activation = 6,
  op_slot_store = 7,
  op_slot_add = 8,
  op_concat_input = 9,
  op_fourier = 10,
  op_layer_norm = 11,
  op_bounds = 12,
  op_softmax = 13,
  op_rff = 14,
  op_standardize = 15,
  op_quantile = 16,
  op_slice_attention = 17,
  op_self_attention = 18,
  op_cross_attention = 19,
  op_mean_pool = 20,
  op_attention_pool = 21,
  op_reshape = 22,
  op_prefix_attention = 23,
  op_physics = 24,
  op_slot_load = 25,
  op_channel_stats = 26,
  op_apply_stats = 27,
  op_grid_coords = 28,
  op_patchify = 29,
  op_table = 30,
  op_time_aggregation = 31,
  op_scale_shift = 32,
  op_group_norm = 33,
  op_spectral_mixer = 34,
  op_unpatchify = 35,
};


struct ProgramPlan {
  u64 records = 0;       // N
  u64 input_rows = 0;    // R0
  u64 input_width = 0;   // W0
  u64 context_rows = 0;  // Rc
  u64 context_width = 0; // Wc
  u64 params = 0;        // P
  u64 final_rows = 0;    // Rf
  u64 final_width = 0;   // Wf
  u64 activation = 0;    // A: elements of every stage together
  u64 scratch = 0;       // S: the largest scratch need of one record
  u64 table_length = 0;  // 5N + 3
};

// A fixed message and the failing record (0 for the header, N for trailing entries).
struct ProgramError {
  const char* message;
  u64 record;
};

// The table the executors navigate by: stage triples (offset, rows, width) for stages 0..N, record
// starts at 3N+3+i, slot sources at 4N+3+i (kNoSlot for records that read no slot).
struct IndexTable {
  std::span<const u64> entries;
  u64 records = 0;

  // Checked reads: an entry past the table is an internal fault.
  u64 entry(u64 k) const;
  u64 stage_offset(u64 s) const;
  u64 stage_rows(u64 s) const;
  u64 stage_width(u64 s) const;
  u64 record_start(u64 i) const;
  u64 slot_source(u64 i) const;
};

struct PlanResult {
  std::optional<ProgramPlan> plan;
  ProgramError error{nullptr, 0};
  explicit operator bool() const { return plan.has_value(); }
};

// Validates and plans `program`. With a table (at least 5N+3 entries) it writes entries 0..5N+2 and
// nothing beyond. Never reads outside the program, never fails other than with a ProgramError.
PlanResult plan_program(std::span<const double> program,
                        std::optional<std::span<u64>> table = std::nullopt);

// plan_program with an index table sized to the program: one pass over the records. The table is
// sized only for a header that can be right (N records take at least 2N entries), so a wrong count
// never allocates; such a program fails with the same error as without a table.
PlanResult plan_with_table(std::span<const double> program, std::vector<u64>& table);

// For a program that arrives entry by entry: the planner reads at most the header, its records and
// one entry after them (to see that it trails), so once that many have arrived no later entry can
// change the plan or its error. Keeps its place in the record walk between calls.
class ProgramExtent {
 public:
  // Takes the entries read so far (the previous ones and more); false once they settle the outcome.
  bool wants_more(std::span<const double> program);

 private:
  bool header_read_ = false;
  u64 records_ = 0;   // N
  u64 walked_ = 0;    // records whose entries have all arrived
  u64 position_ = 8;  // where record `walked_` starts
};

// The most entries a program may have: far beyond any network's structure (its parameters are another
// operand), and a bound on what a reader of an endless sequence holds before the program is refused.
inline constexpr u64 kMaxProgramEntries = u64{1} << 24;

// Messages a caller may compare against.
inline constexpr const char* kLengthMessage = "program longer than the limit of 16777216 entries";
inline constexpr const char* kFieldMessage = "field must be a non negative integer";
inline constexpr const char* kRegionMessage = "parameter region outside the parameter vector";
inline constexpr const char* kOverflowMessage = "program sizes overflow 64-bit arithmetic";

// The room the spectral mixer carves for its transforms, per-mode network and their cotangents;
// nullopt when it does not fit in 64 bits. `blocks` must not be 0.
std::optional<u64> spectral_mixer_scratch_size(u64 gx, u64 gy, u64 width, u64 blocks, u64 modes,
                                               u64 factor);

}  // namespace corvane::nn
