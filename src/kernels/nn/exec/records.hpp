#pragma once
// Decoders of the three long records (the attention family, slice attention, the spectral mixer)
// into small records of unsigned counts and parameter offsets. They trust the planner for every range
// and check only that each entry they read lies inside the program.

#include <cstdint>
#include <span>

namespace corvane::nn {

// The offset conversion of record entries: 2^64 and above (and +inf) give 2^64 - 1, negative and NaN
// give 0, anything else its integer part.
std::uint64_t entry_offset(double v);

// An optional reference: present when the entry is not below 0 (NaN counts as present).
struct OptionalRef {
  bool present = false;
  std::uint64_t offset = 0;
};

struct AttentionRecord {
  std::uint64_t width = 0;
  std::uint64_t heads = 0;
  std::uint64_t wq = 0;
  OptionalRef bq;
  std::uint64_t wk = 0;
  OptionalRef bk;
  std::uint64_t wv = 0;
  OptionalRef bv;
  std::uint64_t wo = 0;
  OptionalRef bo;
};

struct SliceAttentionRecord {
  std::uint64_t width = 0;       // E
  std::uint64_t heads = 0;       // H
  std::uint64_t head_width = 0;  // D
  std::uint64_t slices = 0;      // M
  std::uint64_t wfx = 0;
  OptionalRef bfx;
  std::uint64_t wx = 0;
  OptionalRef bx;
  std::uint64_t wslice = 0;
  OptionalRef bslice;
  std::uint64_t temperature = 0;
  std::uint64_t wq = 0;
  std::uint64_t wk = 0;
  std::uint64_t wv = 0;
  std::uint64_t wout = 0;
  OptionalRef bout;
};

struct SpectralMixerRecord {
  std::uint64_t gx = 0;
  std::uint64_t gy = 0;
  std::uint64_t width = 0;
  std::uint64_t blocks = 0;
  std::uint64_t modes = 0;
  std::uint64_t factor = 0;
  std::uint32_t act = 0;
  std::uint64_t w1 = 0;
  std::uint64_t b1 = 0;
  std::uint64_t w2 = 0;
  std::uint64_t b2 = 0;
};

// `shift` is 2 for op_self_attention and op_cross_attention (Wq at entry 4) and 3 for
// op_attention_pool and op_prefix_attention (Wq at entry 5, after the seed or the prefix count).
AttentionRecord decode_attention_record(std::span<const double> program, std::uint64_t start,
                                        std::uint64_t shift);
SliceAttentionRecord decode_slice_attention_record(std::span<const double> program,
                                                   std::uint64_t start);
// `width` is the current stage's width, kept as given.
SpectralMixerRecord decode_spectral_mixer_record(std::span<const double> program,
                                                 std::uint64_t start, std::uint64_t width);

}  // namespace corvane::nn
