#pragma once
// Standard normal quantiles of many probabilities at once, each argument through only the arms it
// takes: the block is sorted by the arm of the rational start (low tail or central), then by the arm
// of Phi in the Halley step (lower tail, the near or far arm of erfc), and each list runs on lane
// vectors; the step itself runs on contiguous lanes. normal_quantile picks one arm per lane with a
// select, so this gives its bits at every argument (NaN included) while computing a fraction of it.

#include <algorithm>
#include <cstddef>

#include "math/normal.hpp"
#include "math/sorted_lanes.hpp"
#include "math/value.hpp"

namespace corvane {

namespace normal_block_detail {

using Lanes = math::f64v<8>;
// Arguments sorted at a time: the scratch below lives on the stack (48 KiB).
inline constexpr std::size_t kChunk = 2048;

inline void quantile_chunk(std::size_t count, const double* p, double* x) {
  double start[kChunk], cdf[kChunk];
  math::BranchLists<4, kChunk> lists;
  lists.sort(count, [&](std::size_t i) { return std::size_t{!(p[i] < 0.02425)}; });  // NaN: central
  lists.map<Lanes>(0, p, start, [](Lanes v) { return normal_range::quantile_start_low(v); });
  lists.map<Lanes>(1, p, start, [](Lanes v) { return normal_range::quantile_start_central(v); });
  // Phi's arms as normal_cdf selects them; NaN goes through the select form.
  lists.sort(count, [&](std::size_t i) {
    const double w = start[i] * -kInvSqrt2;
    const bool lower = start[i] < -3.0, near = math::abs(w) < 0.5, nan = w != w;
    return std::size_t{!lower} * (1 + std::size_t{!near} * (1 + std::size_t{nan}));
  });
  lists.map<Lanes>(0, start, cdf, [](Lanes v) { return normal_range::cdf_lower(v); });
  lists.map<Lanes>(1, start, cdf, [](Lanes v) { return normal_range::cdf_near(v * -kInvSqrt2); });
  lists.map<Lanes>(2, start, cdf, [](Lanes v) { return normal_range::cdf_far(v * -kInvSqrt2); });
  lists.map<Lanes>(3, start, cdf, [](Lanes v) { return normal_cdf(v); });
  math::for_each_run<Lanes>(count, [&](std::size_t i, std::size_t m) {
    const Lanes s = math::load_lanes<Lanes>(start, i, m);
    const Lanes c = math::load_lanes<Lanes>(cdf, i, m);
    math::store_lanes(x, i, m, normal_range::quantile_step(s, c, math::load_lanes<Lanes>(p, i, m)));
  });
}

}  // namespace normal_block_detail

// x[i] = normal_quantile(p[i]) for i < count, bit for bit; x may be p.
inline void normal_quantile_block(std::size_t count, const double* p, double* x) {
  constexpr std::size_t chunk = normal_block_detail::kChunk;
  for (std::size_t b = 0; b < count; b += chunk)
    normal_block_detail::quantile_chunk(std::min(chunk, count - b), p + b, x + b);
}

}  // namespace corvane
