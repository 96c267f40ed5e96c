// Network-program internals Python cannot reach: the index table, the record decoders, the scratch
// pool, the block count and the VJP merge.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "base/blocks.hpp"
#include "base/error.hpp"
#include "kernels/nn/exec/program.hpp"
#include "kernels/nn/exec/records.hpp"
#include "kernels/nn/jet.hpp"
#include "kernels/nn/merge.hpp"
#include "kernels/nn/scratch_pool.hpp"
#include "kernels/nn/vjp.hpp"
#include "math/trig.hpp"

namespace corvane::nn {
namespace {

constexpr u64 kAll = ~u64{0};

std::vector<double> with_records(std::vector<double> header, std::vector<std::vector<double>> records) {
  header[1] = static_cast<double>(records.size());
  for (auto& r : records) {
    header.push_back(r[0]);
    header.push_back(static_cast<double>(r.size() + 1));
    header.insert(header.end(), r.begin() + 1, r.end());
  }
  return header;
}

TEST(IndexTable, HeaderOnlyWritesStageZeroAndLeavesTheRest) {
  const std::vector<double> program{1.0, 0, 2, 3, 0, 0, 0, 0};
  std::vector<u64> table(5, 77);
  auto r = plan_program(program, std::span<u64>(table));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.plan->table_length, 3u);
  EXPECT_EQ(table, (std::vector<u64>{0, 2, 3, 77, 77}));
  std::vector<u64> short_table(2);
  auto s = plan_program(program, std::span<u64>(short_table));
  ASSERT_FALSE(s);
  EXPECT_STREQ(s.error.message, "index table too short");
  EXPECT_EQ(s.error.record, 0u);
}

TEST(IndexTable, StagesRecordStartsAndSlotSources) {
  // slot store 0, dense 3 -> 3, slot add 0
  const auto program = with_records({1.0, 0, 2, 3, 0, 0, 10, 0},
                                    {{7, 0}, {1, 3, 3, 0, -1, 0}, {8, 0}});
  auto sized = plan_program(program);
  ASSERT_TRUE(sized);
  const u64 n = 3;
  std::vector<u64> table(sized.plan->table_length - 1);
  EXPECT_FALSE(plan_program(program, std::span<u64>(table)));
  table.assign(sized.plan->table_length, 123);
  ASSERT_TRUE(plan_program(program, std::span<u64>(table)));
  // stage triples: every stage 2 x 3, laid out one after another
  for (u64 s = 0; s <= n; ++s) {
    EXPECT_EQ(table[3 * s], 6 * s);
    EXPECT_EQ(table[3 * s + 1], 2u);
    EXPECT_EQ(table[3 * s + 2], 3u);
  }
  EXPECT_EQ(table[3 * n + 3], 8u);
  EXPECT_EQ(table[3 * n + 4], 11u);
  EXPECT_EQ(table[3 * n + 5], 18u);
  EXPECT_EQ(table[4 * n + 3], kAll);
  EXPECT_EQ(table[4 * n + 4], kAll);
  EXPECT_EQ(table[4 * n + 5], 0u);  // the slot holds stage 0
  const IndexTable view{table, n};
  EXPECT_EQ(view.stage_offset(n), 18u);
  EXPECT_EQ(view.slot_source(2), 0u);
  EXPECT_THROW(view.entry(table.size()), InternalFault);
}

TEST(IndexTable, SlotLoadRecordsTheStoredStage) {
  // store 0 (stage 0), mean pool, store 1 (stage 2), slot load 0, slot load 1
  const auto program =
      with_records({1.0, 0, 2, 3, 0, 0, 0, 0}, {{7, 0}, {20}, {7, 1}, {25, 0}, {25, 1}});
  auto sized = plan_program(program);
  ASSERT_TRUE(sized);
  std::vector<u64> table(sized.plan->table_length);
  ASSERT_TRUE(plan_program(program, std::span<u64>(table)));
  const IndexTable view{table, 5};
  EXPECT_EQ(view.slot_source(3), 0u);
  EXPECT_EQ(view.slot_source(4), 2u);
  EXPECT_EQ(view.stage_rows(4), 2u);
  EXPECT_EQ(view.stage_rows(5), 1u);
  EXPECT_EQ(view.slot_source(1), kAll);
}

TEST(IndexTable, OnePassPlanSizesTheTableOrFailsAsWithout) {
  const auto program = with_records({1.0, 0, 2, 3, 0, 0, 10, 0},
                                    {{7, 0}, {1, 3, 3, 0, -1, 0}, {8, 0}});
  std::vector<u64> table{9, 9};
  auto one = plan_with_table(program, table);
  ASSERT_TRUE(one);
  std::vector<u64> reference(one.plan->table_length);
  ASSERT_TRUE(plan_program(program, std::span<u64>(reference)));
  EXPECT_EQ(table, reference);
  // A wrong record count fails where the planner stops; one the program cannot hold allocates nothing.
  for (double count : {4.0, 1e15, 9e15}) {
    auto wrong = program;
    wrong[1] = count;
    auto failed = plan_with_table(wrong, table);
    auto without = plan_program(wrong);
    ASSERT_FALSE(failed);
    EXPECT_EQ(table.empty(), count > 6);
    EXPECT_STREQ(failed.error.message, without.error.message);
    EXPECT_EQ(failed.error.record, without.error.record);
  }
}

TEST(RecordDecoders, AttentionPoolSkipsItsSeed) {
  // op_attention_pool: 2 width, 3 heads, 4 seed, 5..12 Wq bq Wk bk Wv bv Wo bo
  const std::vector<double> record{21, 13, 8, 2, 99, 10, -1, 20, 0, 30, NAN, 40, 2.9};
  const auto a = decode_attention_record(record, 0, 3);
  EXPECT_EQ(a.width, 8u);
  EXPECT_EQ(a.heads, 2u);
  EXPECT_EQ(a.wq, 10u);
  EXPECT_FALSE(a.bq.present);
  EXPECT_EQ(a.bq.offset, 0u);
  EXPECT_EQ(a.wk, 20u);
  EXPECT_TRUE(a.bk.present);
  EXPECT_EQ(a.bk.offset, 0u);
  EXPECT_TRUE(a.bv.present);  // NaN counts as present, offset 0
  EXPECT_EQ(a.bv.offset, 0u);
  EXPECT_EQ(a.bo.offset, 2u);
  const auto self = decode_attention_record(record, 0, 2);
  EXPECT_EQ(self.wq, 99u);
  EXPECT_EQ(self.bo.offset, 40u);
  EXPECT_THROW(decode_attention_record(std::span<const double>(record).first(12), 0, 3), InternalFault);
}

TEST(RecordDecoders, SliceAttentionAndSpectralMixer) {
  std::vector<double> slice{17, 18, 8, 2, 4, 3};
  for (int k = 6; k < 18; ++k) slice.push_back(k == 11 ? -0.5 : 100.0 + k);
  const auto s = decode_slice_attention_record(slice, 0);
  EXPECT_EQ(s.head_width, 4u);
  EXPECT_EQ(s.slices, 3u);
  EXPECT_EQ(s.wfx, 106u);
  EXPECT_FALSE(s.bslice.present);
  EXPECT_EQ(s.temperature, 112u);
  EXPECT_EQ(s.bout.offset, 117u);
  EXPECT_THROW(decode_slice_attention_record(slice, 1), InternalFault);

  const std::vector<double> mixer{0, 0, 34, 12, 8, 8, 2, 3, 2, 6, 1e300, 1, 2, 3};
  const auto m = decode_spectral_mixer_record(mixer, 2, 7);
  EXPECT_EQ(m.width, 7u);  // kept as given
  EXPECT_EQ(m.gx, 8u);
  EXPECT_EQ(m.blocks, 2u);
  EXPECT_EQ(m.factor, 2u);
  EXPECT_EQ(m.act, 6u);
  EXPECT_EQ(m.w1, std::numeric_limits<u64>::max());
  EXPECT_EQ(m.b2, 3u);
  EXPECT_THROW(decode_spectral_mixer_record(mixer, 3, 7), InternalFault);
}

TEST(RecordDecoders, OffsetConversionSaturates) {
  EXPECT_EQ(entry_offset(-1.0), 0u);
  EXPECT_EQ(entry_offset(NAN), 0u);
  EXPECT_EQ(entry_offset(2.9), 2u);
  EXPECT_EQ(entry_offset(INFINITY), kAll);
  EXPECT_EQ(entry_offset(18446744073709551616.0), kAll);
  EXPECT_EQ(entry_offset(9007199254740992.0), 9007199254740992u);
}

TEST(SpectralMixerScratch, MatchesTheWorkedExampleAndRefusesOverflow) {
  EXPECT_EQ(spectral_mixer_scratch_size(8, 8, 4, 2, 3, 2).value(), 832u);
  EXPECT_FALSE(spectral_mixer_scratch_size(9e15, 9e15, 9e15, 1, 9e15, 9e15).has_value());
}

TEST(ParallelBlockCount, WorkedExamples) {
  EXPECT_EQ(parallel_block_count(1000, 1, 1, 4, 1000), 16u);
  EXPECT_EQ(parallel_block_count(65536, 1, 1, 4, 1000), 1024u);
  EXPECT_EQ(parallel_block_count(100000, 1, 1, 4, 1000), 1024u);
  EXPECT_EQ(parallel_block_count(0, 1, 1, 4, 1000), 1u);
  // From 65536 the lanes leave the record estimate; above 1 Mi one group per block.
  EXPECT_EQ(parallel_block_count(100, 1, 1, 8, 2000000), 13u);
  EXPECT_EQ(parallel_block_count(100000, 33554433, 1, 1, 10), 1u);
  EXPECT_EQ(parallel_block_count(100000, 1024, 1024, 16, 10), 2u);
  // A record estimate beyond 64 bits is one block, not a wrapped small number.
  EXPECT_EQ(parallel_block_count(1000, kAll, kAll, 16, 10), 1u);
}

// Each pool test runs on a thread of its own, whose pool starts empty.
template <class F>
void on_fresh_thread(F f) {
  std::thread t(f);
  t.join();
}

TEST(ScratchPool, ReusesStorageWithItsValues) {
  on_fresh_thread([] {
  auto a = scratch_pool_take<f64x4>(10, f64x4::splat(1.0));
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(a[9][3], 1.0);
  a[2][0] = 42.0;
  const auto* storage = a.data();
  scratch_pool_release(a);
  EXPECT_TRUE(a.empty());
  auto b = scratch_pool_take<f64x4>(12, f64x4::splat(5.0));
  EXPECT_EQ(b.data() == storage || b.capacity() >= 12, true);
  EXPECT_EQ(b[2][0], 42.0);  // kept, not refilled
  EXPECT_EQ(b[11][0], 5.0);  // appended with the fill
  scratch_pool_release(b);
  auto c = scratch_pool_take<f64x4>(0, f64x4{});
  EXPECT_TRUE(c.empty());
  EXPECT_GE(c.capacity(), 12u);
  scratch_pool_release(c);
  });
}

// Two buffers of one kind taken per item (a work buffer and parameter lanes) each come back as the
// one already holding the take's elements, not swapped and refilled.
TEST(ScratchPool, ATakeGetsTheStoredBufferThatHoldsItsElements) {
  on_fresh_thread([] {
  auto small = scratch_pool_take<f64x4>(4, f64x4::splat(1.0));
  auto large = scratch_pool_take<f64x4>(1000, f64x4::splat(2.0));
  const auto* large_storage = large.data();
  const auto* small_storage = small.data();
  scratch_pool_release(small);
  scratch_pool_release(large);
  auto big = scratch_pool_take<f64x4>(1000, f64x4::splat(9.0));
  EXPECT_EQ(big.data(), large_storage);
  EXPECT_EQ(big[999][0], 2.0);  // kept, not refilled
  auto little = scratch_pool_take<f64x4>(4, f64x4::splat(9.0));
  EXPECT_EQ(little.data(), small_storage);
  scratch_pool_release(little);
  scratch_pool_release(big);
  // Both held too few: the one holding more grows.
  auto grown = scratch_pool_take<f64x4>(2000, f64x4::splat(3.0));
  EXPECT_EQ(grown[999][0], 2.0);
  EXPECT_EQ(grown[1999][0], 3.0);
  scratch_pool_release(grown);
  });
}

TEST(ScratchPool, KindsAreKeptApartAndTheCountIsBounded) {
  on_fresh_thread([] {
  auto wide = scratch_pool_take<f64x8>(3, f64x8::splat(2.0));
  scratch_pool_release(wide);
  auto other = scratch_pool_take<f32x16>(3, f32x16::splat(7.0f));
  EXPECT_EQ(other[0][0], 7.0f);  // never the stored f64x8 buffer
  scratch_pool_release(other);
  // Eight stored at most: a ninth release frees its buffer.
  std::vector<std::vector<Jet2>> held;
  for (int i = 0; i < 9; ++i) held.push_back(std::vector<Jet2>(i + 1));
  for (auto& h : held) scratch_pool_release(h);
  int found = 0;
  for (int i = 0; i < 9; ++i) found += scratch_pool_take<Jet2>(0, Jet2{}).capacity() > 0;
  EXPECT_EQ(found, 6);  // 8 stored, two of them the f64x8 and f32x16 buffers above
  });
}

// All threads together keep at most the byte bound (256 MiB unless CORVANE_SCRATCH_POOL_BYTES says
// otherwise): a buffer that does not fit is freed on release; a thread's buffers stop counting when
// the thread ends.
TEST(ScratchPool, KeptBytesAreBoundedForTheProcess) {
  const std::size_t limit = scratch_pool_byte_limit();
  ASSERT_EQ(limit, kPoolDefaultBytes);
  const std::size_t before = scratch_pool_kept_bytes();
  on_fresh_thread([&] {
    std::vector<f32x4> huge;
    huge.reserve(limit / sizeof(f32x4) + 1);  // reserved, never touched
    scratch_pool_release(huge);
    EXPECT_EQ(scratch_pool_kept_bytes(), before);
    EXPECT_EQ(scratch_pool_take<f32x4>(0, f32x4{}).capacity(), 0u);
    std::vector<f32x4> small(1000);
    scratch_pool_release(small);
    EXPECT_EQ(scratch_pool_kept_bytes(), before + 1000 * sizeof(f32x4));
    // Another thread cannot keep more than what is left of the bound.
    on_fresh_thread([&] {
      std::vector<f32x4> rest;
      rest.reserve((limit - 1000 * sizeof(f32x4)) / sizeof(f32x4) + 1);
      scratch_pool_release(rest);
      EXPECT_EQ(scratch_pool_kept_bytes(), before + 1000 * sizeof(f32x4));
    });
    auto back = scratch_pool_take<f32x4>(0, f32x4{});
    EXPECT_EQ(back.capacity(), 1000u);
    EXPECT_EQ(scratch_pool_kept_bytes(), before);
    scratch_pool_release(back);
  });
  EXPECT_EQ(scratch_pool_kept_bytes(), before);
}

NetworkCall zero_record_call(u64 n, u64 r0, u64 w0, u64 rc, u64 wc, u64 p, u64 sets, u64 batch) {
  NetworkCall call;
  call.widened = {1.0, 0, double(r0), double(w0), double(rc), double(wc), double(p), 0};
  call.program = call.widened;
  call.plan = *plan_with_table(call.program, call.table).plan;
  call.samples = n;
  call.sets = sets;
  call.context_batch = batch;
  return call;
}

// A call of no samples runs no pass: its blocks take no work buffer, so nothing reaches the pools,
// and every cotangent is zero.
TEST(VjpBlocks, NoSamplesTakeNoWorkMemory) {
  const NetworkCall call = zero_record_call(0, 1, 2, 1, 2, 2, 3, 1);
  std::vector<double> x, params(6, 1.0), context(2), cot;
  VjpJob job{&call, 4, params, x, context, cot};
  const std::size_t before = scratch_pool_kept_bytes();
  // A huge arena size: any take of it would fail or show in the pools.
  auto results = nn_vjp_parallel<float, 16>(job, u64{1} << 40);
  EXPECT_EQ(scratch_pool_kept_bytes(), before);
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results)
    for (double v : r.params) EXPECT_EQ(v, 0.0);
}

// The lane VJP of a program without records: the input cotangent is the output cotangent summed over
// the sets; every block count and lane width gives the same bits.
TEST(VjpBlocks, EveryBlockCountGivesTheSameMerge) {
  const u64 n = 37, sets = 3;
  const NetworkCall call = zero_record_call(n, 1, 2, 1, 2, 2, sets, 1);
  std::vector<double> x(n * 2), params(sets * 2), context(2), cot(sets * n * 2);
  for (std::size_t i = 0; i < cot.size(); ++i) cot[i] = corvane::math::sin(double(i)) * 1e3 + 1.0 / (i + 1);
  VjpJob job{&call, 1, params, x, context, cot};
  std::vector<double> first;
  for (u64 blocks : {1, 2, 5, 37, 64}) {
    job.blocks = blocks;
    auto results = nn_vjp_parallel<double, 4>(job, arena_elements(call.plan, true));
    ASSERT_EQ(results.size(), blocks);
    std::vector<double> gx(n * 2), gp(sets * 2, 9.0), gc(2, 9.0);
    merge_nn_vjp_blocks<double>(call, results, gx, gp, gc);
    for (double v : gp) EXPECT_EQ(v, 0.0);
    for (double v : gc) EXPECT_EQ(v, 0.0);
    for (u64 i = 0; i < n * 2; ++i) EXPECT_EQ(gx[i], (0.0 + cot[i]) + cot[n * 2 + i] + cot[2 * n * 2 + i]);
    if (first.empty()) first = gx;
    EXPECT_EQ(first, gx);
    auto wide = nn_vjp_parallel<float, 16>(job, arena_elements(call.plan, true));
    std::vector<float> fx(n * 2), fp(sets * 2), fc(2);
    merge_nn_vjp_blocks<float>(call, wide, fx, fp, fc);
    for (u64 i = 0; i < n * 2; ++i)
      EXPECT_EQ(fx[i], float((0.0 + double(float(cot[i]))) + double(float(cot[n * 2 + i])) +
                             double(float(cot[2 * n * 2 + i]))));
  }
}

// With no output entries every cotangent is zero and the blocks run no pass: 10^12 directions would
// otherwise keep the jet blocks busy for hours.
TEST(VjpBlocks, AnOutputOfNoEntriesGivesZeroCotangents) {
  NetworkCall call = zero_record_call(5, 1, 2, 1, 2, 1, 2, 5);
  call.plan.final_width = 0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> x(10, nan), params(2, nan), context(10, nan);
  VjpJob job{&call, 2, params, x, context, {}};
  const auto lanes = nn_vjp_parallel<double, 8>(job, arena_elements(call.plan, true));
  std::vector<double> gx(10, 7.0), gp(2, 7.0), gc(10, 7.0);
  merge_nn_vjp_blocks<double>(call, lanes, gx, gp, gc);
  for (const auto* v : {&gx, &gp, &gc})
    for (double e : *v) EXPECT_EQ(e, 0.0);
  JetJob<double> jet{&call, 1000000000000, 2, params, x, {}, context, {}};
  const auto jets = nn_jet_vjp_parallel<double>(jet, arena_elements(call.plan, true));
  std::fill(gx.begin(), gx.end(), 7.0);
  merge_nn_vjp_blocks<double>(call, jets, gx, gp, gc);
  for (double e : gx) EXPECT_EQ(e, 0.0);
}

TEST(VjpMerge, SumsParametersPairwiseInBlockOrderAndRoundsOnce) {
  const NetworkCall call = zero_record_call(4, 1, 1, 1, 1, 1, 2, 1);  // shared context: Wp = 2
  std::vector<VjpBlockResult> blocks(3);
  const double values[3][4] = {{1e16, 1.0, 0.25, 1.0}, {1.0, 2.0, 0.5, 2.0}, {-1e16, 3.0, 0.75, 4.0}};
  for (int b = 0; b < 3; ++b) {
    blocks[b].params.assign(values[b], values[b] + 4);
    const BlockRange range = block_range(4, 3, b);
    blocks[b].inputs.assign(range.end - range.start, double(b));
  }
  std::vector<double> gx(4), gp(2), gc(1);
  merge_nn_vjp_blocks<double>(call, blocks, gx, gp, gc);
  EXPECT_EQ(gp[0], (1e16 + 1.0) + -1e16);  // pairwise: (b0 + b1) + b2
  EXPECT_EQ(gp[1], 1.5);
  EXPECT_EQ(gc[0], 13.0);  // per set over the blocks (6 and 7), then the sets in order
  EXPECT_EQ(gx, (std::vector<double>{0, 0, 1, 1}));
  blocks[1].inputs.push_back(0.0);
  EXPECT_THROW(merge_nn_vjp_blocks<double>(call, blocks, gx, gp, gc), InternalFault);
}

}  // namespace
}  // namespace corvane::nn
