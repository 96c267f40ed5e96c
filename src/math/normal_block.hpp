#pragma once
// The standard normal distribution function and quantile of many arguments at once, each argument
// through only the arms it takes. Phi's arguments are sorted by the arm normal_cdf selects (lower tail,
// the near or far arm of erfc), each list run on lane vectors. The quantile's rational start takes the
// central arm on every lane and then the low tail's own arm on the few arguments there; Phi's arm in
// the Halley step is sorted as above, and the remaining steps run on contiguous lanes. The select forms
// pick one arm per lane, so this gives their bits at every argument (NaN included) while computing a
// fraction of them. The arms with a long dependent chain (erfc's recurrence, exp) take several
// registers at a time, so that the chains interleave.

#include <algorithm>
#include <cstddef>

#include "math/normal.hpp"
#include "math/sorted_lanes.hpp"
#include "math/value.hpp"

namespace corvane {

namespace normal_block_detail {

using Lanes = math::RegisterVec;
using Chains = math::RegistersOf<Lanes, math::kChainRegisters>;
// Arguments sorted at a time: the scratch below lives on the stack (about 60 KiB).
inline constexpr std::size_t kChunk = 2048;

// Phi at x[0 .. count) into out (out may be x) by normal_cdf's arms; the lists are scratch.
template <class T>
inline void cdf_chunk(math::BranchLists<4, kChunk>& lists, std::size_t count, const double* x, T* out) {
  lists.sort(count, [&](std::size_t i) { return normal_range::cdf_arm(x[i]); });
  lists.map<Chains>(0, x, out, [](Chains v) { return normal_range::cdf_lower(v); });
  lists.map<Lanes>(1, x, out, [](Lanes v) { return normal_range::cdf_near(v * -kInvSqrt2); });
  lists.map<Chains>(2, x, out, [](Chains v) { return normal_range::cdf_far(v * -kInvSqrt2); });
  lists.map<Lanes>(3, x, out, [](Lanes v) { return normal_cdf(v); });
}

inline void quantile_chunk(math::BranchLists<4, kChunk>& lists, std::size_t count, const double* p, double* x) {
  double start[kChunk], cdf[kChunk];
  math::for_each_run<Lanes>(count, [&](std::size_t i, std::size_t m) {
    math::store_lanes(start, i, m, normal_range::quantile_start_central(math::load_lanes<Lanes>(p, i, m)));
  });
  math::BranchLists<2, kChunk> low;  // list 0: the low tail (NaN takes the central arm)
  low.sort(count, [&](std::size_t i) { return std::size_t{!(p[i] < 0.02425)}; });
  low.map<Lanes>(0, p, start, [](Lanes v) { return normal_range::quantile_start_low(v); });
  cdf_chunk(lists, count, start, cdf);
  math::for_each_run<Chains>(count, [&](std::size_t i, std::size_t m) {
    math::store_lanes(x, i, m,
                      normal_range::quantile_step(math::load_lanes<Chains>(start, i, m), math::load_lanes<Chains>(cdf, i, m),
                                                  math::load_lanes<Chains>(p, i, m)));
  });
}

}  // namespace normal_block_detail

// out[i] = normal_cdf(x[i]) for i < count, bit for bit (f32 out: rounded as its cast does); out may be x.
template <class T>
inline void normal_cdf_block(std::size_t count, const double* x, T* out) {
  constexpr std::size_t chunk = normal_block_detail::kChunk;
  math::BranchLists<4, chunk> lists;
  for (std::size_t b = 0; b < count; b += chunk)
    normal_block_detail::cdf_chunk(lists, std::min(chunk, count - b), x + b, out + b);
}

// x[i] = normal_quantile(p[i]) for i < count, bit for bit; x may be p.
inline void normal_quantile_block(std::size_t count, const double* p, double* x) {
  constexpr std::size_t chunk = normal_block_detail::kChunk;
  math::BranchLists<4, chunk> lists;
  for (std::size_t b = 0; b < count; b += chunk)
    normal_block_detail::quantile_chunk(lists, std::min(chunk, count - b), p + b, x + b);
}

}  // namespace corvane
