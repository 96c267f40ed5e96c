/*
 * Unpacks one record of the flat program into a struct of counts and parameter offsets. Each
 * decoder first has require_entries cover the span of entries it will touch, then reads them
 * through Reader, whose accessors index the program without a check of their own. An entry added
 * to a decoder therefore has to be added to its checked span as well.
 */
#include "kernels/nn/exec/records.hpp"

#include "base/checked.hpp"
#include "base/error.hpp"

namespace corvane::nn {
namespace {

// Faults unless entries start+first .. start+last lie inside the program.
void require_entries(std::span<const double> program, std::uint64_t start, std::uint64_t first,
                     std::uint64_t last) {
  for (std::uint64_t k = first; k <= last; ++k) {
    // The sum is checked because a start near 2^64 would otherwise wrap round to a small index and
    // pass the bound.
    const auto at = checked_add(start, k);
    if (!at || *at >= program.size())
      fault(format_message("record entry {} past the end of a program of {} entries", start + k,
                           program.size()));
  }
}

struct Reader {
  std::span<const double> p;
  std::uint64_t start;
  std::uint64_t count(std::uint64_t k) const { return entry_offset(p[start + k]); }
  OptionalRef optional(std::uint64_t k) const {
    const double v = p[start + k];
    // An entry of -1 gives {false, 0} and an entry of 0 gives {true, 0}. The offset is 0 in both,
    // so callers have to test `present` before using it.
    return OptionalRef{!(v < 0.0), entry_offset(v)};
  }
};

}  // namespace

std::uint64_t entry_offset(double v) { return saturating_uint64(v); }

AttentionRecord decode_attention_record(std::span<const double> program, std::uint64_t start,
                                        std::uint64_t shift) {
  // Index of the Wq entry: shift 2 reads entries 4..11 and shift 3 reads 5..12. With shift 3,
  // entry 4 is neither checked nor read here, which is why the spans are checked separately.
  const std::uint64_t f = shift + 2;
  require_entries(program, start, 2, 3);
  require_entries(program, start, f, f + 7);
  const Reader r{program, start};
  AttentionRecord a;
  a.width = r.count(2);
  a.heads = r.count(3);
  a.wq = r.count(f);
  a.bq = r.optional(f + 1);
  a.wk = r.count(f + 2);
  a.bk = r.optional(f + 3);
  a.wv = r.count(f + 4);
  a.bv = r.optional(f + 5);
  a.wo = r.count(f + 6);
  a.bo = r.optional(f + 7);
  return a;
}

SliceAttentionRecord decode_slice_attention_record(std::span<const double> program,
                                                   std::uint64_t start) {
  require_entries(program, start, 2, 17);
  const Reader r{program, start};
  SliceAttentionRecord s;
  s.width = r.count(2);
  s.heads = r.count(3);
  s.head_width = r.count(4);
  s.slices = r.count(5);
  s.wfx = r.count(6);
  s.bfx = r.optional(7);
  s.wx = r.count(8);
  s.bx = r.optional(9);
  s.wslice = r.count(10);
  s.bslice = r.optional(11);
  s.temperature = r.count(12);
  s.wq = r.count(13);
  s.wk = r.count(14);
  s.wv = r.count(15);
  s.wout = r.count(16);
  s.bout = r.optional(17);
  return s;
}

SpectralMixerRecord decode_spectral_mixer_record(std::span<const double> program,
                                                 std::uint64_t start, std::uint64_t width) {
  require_entries(program, start, 2, 11);
  const Reader r{program, start};
  SpectralMixerRecord m;
  m.gx = r.count(2);
  m.gy = r.count(3);
  m.width = width;
  m.blocks = r.count(4);
  m.modes = r.count(5);
  m.factor = r.count(6);
  m.act = read_code(program[start + 7]);
  m.w1 = r.count(8);
  m.b1 = r.count(9);
  m.w2 = r.count(10);
  m.b2 = r.count(11);
  return m;
}

}  // namespace corvane::nn
