#pragma once
// The standard normal distribution function and quantile of many arguments at once, each argument
// through only the arms it takes. Phi's arguments are sorted by the arm normal_cdf selects (lower tail,
// the near or far arm of erfc); the quantile's first by the arm of the rational start (low tail or
// central), then by Phi's arm in the Halley step, whose remaining steps run on contiguous lanes. Each
// list runs on lane vectors. The select forms pick one arm per lane, so this gives their bits at every
// argument (NaN included) while computing a fraction of them.

#include <algorithm>
#include <cstddef>

#include "math/normal.hpp"
#include "math/sorted_lanes.hpp"
#include "math/value.hpp"

namespace corvane {

namespace normal_block_detail {

using Lanes = math::RegisterVec;
// Arguments sorted at a time: the scratch below lives on the stack (48 KiB).
inline constexpr std::size_t kChunk = 2048;

// Phi at x[0 .. count) into out (out may be x) by normal_cdf's arms; the lists are scratch.
inline void cdf_chunk(math::BranchLists<4, kChunk>& lists, std::size_t count, const double* x, double* out) {
  lists.sort(count, [&](std::size_t i) { return normal_range::cdf_arm(x[i]); });
  lists.map<Lanes>(0, x, out, [](Lanes v) { return normal_range::cdf_lower(v); });
  lists.map<Lanes>(1, x, out, [](Lanes v) { return normal_range::cdf_near(v * -kInvSqrt2); });
  lists.map<Lanes>(2, x, out, [](Lanes v) { return normal_range::cdf_far(v * -kInvSqrt2); });
  lists.map<Lanes>(3, x, out, [](Lanes v) { return normal_cdf(v); });
}

inline void quantile_chunk(std::size_t count, const double* p, double* x) {
  // Every start[i] below count is written by one of the two lists; GCC cannot see that.
  double start[kChunk] = {}, cdf[kChunk];
  math::BranchLists<4, kChunk> lists;
  lists.sort(count, [&](std::size_t i) { return std::size_t{!(p[i] < 0.02425)}; });  // NaN: central
  lists.map<Lanes>(0, p, start, [](Lanes v) { return normal_range::quantile_start_low(v); });
  lists.map<Lanes>(1, p, start, [](Lanes v) { return normal_range::quantile_start_central(v); });
  cdf_chunk(lists, count, start, cdf);
  math::for_each_run<Lanes>(count, [&](std::size_t i, std::size_t m) {
    const Lanes s = math::load_lanes<Lanes>(start, i, m);
    const Lanes c = math::load_lanes<Lanes>(cdf, i, m);
    math::store_lanes(x, i, m, normal_range::quantile_step(s, c, math::load_lanes<Lanes>(p, i, m)));
  });
}

}  // namespace normal_block_detail

// out[i] = normal_cdf(x[i]) for i < count, bit for bit; out may be x.
inline void normal_cdf_block(std::size_t count, const double* x, double* out) {
  constexpr std::size_t chunk = normal_block_detail::kChunk;
  math::BranchLists<4, chunk> lists;
  for (std::size_t b = 0; b < count; b += chunk)
    normal_block_detail::cdf_chunk(lists, std::min(chunk, count - b), x + b, out + b);
}

// x[i] = normal_quantile(p[i]) for i < count, bit for bit; x may be p.
inline void normal_quantile_block(std::size_t count, const double* p, double* x) {
  constexpr std::size_t chunk = normal_block_detail::kChunk;
  for (std::size_t b = 0; b < count; b += chunk)
    normal_block_detail::quantile_chunk(std::min(chunk, count - b), p + b, x + b);
}

}  // namespace corvane
