#pragma once
// Which terms of the image sum of a Gaussian between a ground and a lid can be non-zero.
//
// The vertical factor adds, for j = -J .. J in order, phi(b1 + 2jH; s) and phi(b2 + 2jH; s), the direct
// term and the ground image (b1 = zr - zs, b2 = zr + zs). Far from the receptor every image is exactly
// zero, and adding an exact zero changes no sum, so only the j whose terms can be non-zero are visited:
// the count may be as large as 2^32 - 1 without the loop running for hours, unless the lid is so low
// against the spread that the terms stay non-zero (the caller bounds how many it visits).
//
// A term is exactly zero wherever (-x*x)/(2 s^2) < -746 (its exp underflows). With H > 0, x_j = b + (2j)H
// rises with j in floating point too, so that test fails on one interval of j around the sign change of
// x_j and holds outside it. The interval is found by bisection with the very operations the term uses.
// The end terms j = -J and j = J are always visited: where the arithmetic overflows far out (huge lid
// heights) their derivative parts are NaN, and NaN is absorbing, so they bring whatever the skipped
// terms beyond the interval would have brought.

#include <algorithm>
#include <utility>
#include <array>
#include <cmath>
#include <cstdint>

namespace corvane::physics {

// Sums of at most 2 x 32 + 1 pairs are visited whole, without looking for their zeros.
inline constexpr std::int64_t kWholeImageSum = 32;

struct ImageRange {
  std::int64_t lo, hi;  // inclusive; empty when lo > hi
};

// Terms of one image (offset b) that may be non-zero, within [-J, J]; q = 2 s^2 as the term forms it.
inline ImageRange image_window(double b, double h, double q, std::int64_t J) {
  auto x_at = [&](std::int64_t j) { return b + h * static_cast<double>(2 * j); };
  auto live = [&](std::int64_t j) {
    const double x = x_at(j);
    return !((-x * x) / q < -746.0);
  };
  // First j with x_j >= 0 (J + 1 when none).
  std::int64_t lo = -J, hi = J + 1;
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (x_at(mid) >= 0.0) hi = mid; else lo = mid + 1;
  }
  // The smallest |x_j| is at the crossing or just below it.
  std::int64_t centre = lo;
  if (centre > J || (centre > -J && live(centre - 1))) centre -= 1;
  if (centre < -J || !live(centre)) return {1, 0};
  // Bisect outwards for the ends of the live interval.
  std::int64_t a = -J, c = centre;
  while (a < c) {
    const std::int64_t mid = a + (c - a) / 2;
    if (live(mid)) c = mid; else a = mid + 1;
  }
  std::int64_t d = centre, e = J;
  while (d < e) {
    const std::int64_t mid = d + (e - d + 1) / 2;
    if (live(mid)) d = mid; else e = mid - 1;
  }
  return {a, d};
}

// The j an image sum visits: at most five runs, ascending and disjoint, and how many j they hold.
struct ImageRuns {
  std::array<ImageRange, 5> run{};
  int size = 0;
  std::uint64_t count = 0;
};

// Every j in [-J, J] whose pair of image terms may differ from an exact zero, each once, in ascending
// order. Short sums are visited whole.
inline ImageRuns live_images(double b1, double b2, double s, double h, std::int64_t J) {
  ImageRuns out;
  if (J <= kWholeImageSum) {
    out.run[0] = {-J, J};
    out.size = 1;
    out.count = static_cast<std::uint64_t>(2 * J + 1);
    return out;
  }
  std::array<ImageRange, 5> runs{};
  int n = 0;
  runs[n++] = {-J, -J};
  runs[n++] = {J, J};
  if (std::isfinite(s) && s != 0.0 && std::isfinite(h)) {
    const double q = s * s + s * s;
    for (double b : {b1, b2}) {
      // An infinite or NaN offset makes every term of that image alike (a NaN, or a zero value with NaN
      // derivative parts): the end terms bring them.
      if (!std::isfinite(b)) continue;
      const ImageRange r = image_window(b, h, q, J);
      if (r.lo <= r.hi) runs[n++] = r;
    }
  } else {
    // A zero, infinite or NaN spread, or an infinite lid height: every term is NaN, or its value is zero
    // with NaN derivative parts, except at j = 0 where an infinite lid meets the offset 0 x H.
    runs[n++] = {0, 0};
  }
  for (int k = 1; k < n; ++k)  // at most five runs: insertion by start
    for (int m = k; m > 0 && runs[m].lo < runs[m - 1].lo; --m) std::swap(runs[m], runs[m - 1]);
  std::int64_t next = -J;  // first j not yet taken
  for (int k = 0; k < n; ++k) {
    const std::int64_t lo = std::max(runs[k].lo, next);
    if (lo > runs[k].hi) continue;
    out.run[out.size++] = {lo, runs[k].hi};
    out.count += static_cast<std::uint64_t>(runs[k].hi - lo) + 1;
    next = runs[k].hi + 1;
  }
  return out;
}

template <class F>
void for_each_image(const ImageRuns& runs, F&& visit) {
  for (int k = 0; k < runs.size; ++k)
    for (std::int64_t j = runs.run[k].lo; j <= runs.run[k].hi; ++j) visit(j);
}

}  // namespace corvane::physics
