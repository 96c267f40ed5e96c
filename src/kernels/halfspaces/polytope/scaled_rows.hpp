#pragma once
// The rows as read (in f64), then scaled by powers of two before anything else: each row as
// 2^-e (a_i, b_i), its normal of size near 1, so that no product of norms forms (rows of size 1e-300
// or 1e300 measure as rows of size 1), with the rows as given kept beside them for every exact
// decision. The cuts use the scaled rows as they are, not normalised ones, whose rounding would turn a
// plane by an ulp: a tilt that moves a long set's far end by more than its thickness.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "kernels/halfspaces/polytope/cut_polytope.hpp"
#include "math/compensated.hpp"

namespace corvane::halfspaces {

// The rows as read, in f64, and whether any coefficient or offset is NaN. a . x <= +inf holds
// everywhere: such a row is read as a zero row.
struct ReadRows {
  std::vector<Vec3> a;
  std::vector<double> b;
  bool nan = false;
};

template <class T>
ReadRows read_rows(std::span<const T> a_in, std::span<const T> b_in, std::uint64_t m) {
  ReadRows out{std::vector<Vec3>(m), std::vector<double>(m)};
  std::vector<Vec3>& a = out.a;
  std::vector<double>& b = out.b;
  for (std::uint64_t i = 0; i < m; ++i) {
    a[i] = {static_cast<double>(a_in[3 * i]), static_cast<double>(a_in[3 * i + 1]),
            static_cast<double>(a_in[3 * i + 2])};
    b[i] = static_cast<double>(b_in[i]);
    out.nan = out.nan || std::isnan(a[i][0]) || std::isnan(a[i][1]) || std::isnan(a[i][2]) || std::isnan(b[i]);
    if (b[i] == std::numeric_limits<double>::infinity()) {
      a[i] = {0.0, 0.0, 0.0};
      b[i] = 0.0;
    }
  }
  return out;
}

// x 2^e, as std::ldexp, with one multiplication where 2^e is a normal number.
inline double times_pow2(double x, int e) {
  if (e >= -1022 && e <= 1023) return x * std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
  return std::ldexp(x, e);
}

// The rows as 2^-e (a_i, b_i), 2^e the binade of the row's largest normal component: the same plane,
// with a normal of size near 1, so normalising it neither overflows nor underflows.
struct ScaledRows {
  std::vector<Vec3> a;                // scaled normals
  std::vector<double> b;              // scaled offsets
  std::vector<double> len;            // |scaled normal|
  std::vector<Vec3> n;                // unit normals
  std::vector<std::int32_t> active;   // the rows that bound something, in order
  // Rows whose plane lies beyond 2^1022 of the origin (the scaled offset overflows): part of every
  // decision, as given, but cut by no pass (below: `rejected` those with the origin outside).
  std::vector<std::int32_t> far;
  bool rejected = false;
  // The rows as given (a row with an infinite coefficient as its limit): every decision is made on
  // these, exactly, never on the scaled ones, whose tiny components and offsets may have rounded.
  std::vector<Vec3> ga;
  std::vector<double> gb;
};

// Scales the rows into R and sets the norms |a_i|. Returns false when a row alone has no solution: a
// zero row with a negative offset, or an offset of -inf. A finite offset that overflows once scaled is
// still a halfspace (1e-300 x <= -1e300 is x <= -1e600): its row joins `far`, with its scaled offset
// held at the largest double for the rounded program (a candidate only; decisions read the row as given).
inline bool scale_rows(const std::vector<Vec3>& a, const std::vector<double>& b, ScaledRows& R,
                       std::vector<double>& norms) {
  const std::size_t m = a.size();
  R.a.assign(m, Vec3{0, 0, 0});
  R.b.assign(m, 0.0);
  R.len.assign(m, 0.0);
  R.n.assign(m, Vec3{0, 0, 0});
  R.ga = a;
  R.gb = b;
  R.active.clear();
  R.far.clear();
  R.rejected = false;
  norms.assign(m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    const double s = std::fmax(std::fmax(std::fabs(a[i][0]), std::fabs(a[i][1])), std::fabs(a[i][2]));
    if (s == 0.0) {
      if (b[i] < 0.0) return false;
      continue;  // 0 . x <= b >= 0 holds everywhere
    }
    Vec3 as;
    double bs;
    if (std::isinf(s)) {
      // An infinite coefficient: the plane through the origin across the infinite components.
      for (int k = 0; k < 3; ++k) as[k] = std::isinf(a[i][k]) ? std::copysign(1.0, a[i][k]) : 0.0;
      bs = std::isfinite(b[i]) ? 0.0 : b[i];
      norms[i] = s;
      R.ga[i] = as;
      R.gb[i] = bs;
    } else {
      const int e = std::ilogb(s);
      for (int k = 0; k < 3; ++k) as[k] = times_pow2(a[i][k], -e);
      bs = times_pow2(b[i], -e);
      norms[i] = times_pow2(std::sqrt(dot3(as, as)), e);
    }
    const double len = std::sqrt(dot3(as, as));
    const double h = bs / len;
    const bool beyond = std::isinf(h) && std::isfinite(R.gb[i]);
    if (!beyond && h == -std::numeric_limits<double>::infinity()) return false;
    if (!beyond && h == std::numeric_limits<double>::infinity()) continue;  // a plane beyond any point
    R.a[i] = as;
    R.b[i] = beyond ? std::copysign(std::numeric_limits<double>::max(), bs) : bs;
    R.len[i] = len;
    R.n[i] = {as[0] / len, as[1] / len, as[2] / len};
    if (beyond) {
      R.far.push_back(static_cast<std::int32_t>(i));
      R.rejected = R.rejected || bs < 0.0;
    } else {
      R.active.push_back(static_cast<std::int32_t>(i));
    }
  }
  return true;
}

// b - a . c carried to twice the working precision and rounded once (math/compensated.hpp), so that the
// offset about c is as exact as if the set had been given about c; the plain form where the error
// terms leave the range of the split (huge or tiny operands).
inline double offset_about(const Vec3& a, double b, const Vec3& c) {
  const double r = math::dot2<3>({-a[0], -a[1], -a[2]}, c, b);
  return std::isfinite(r) ? r : b - dot3(a, c);
}

}  // namespace corvane::halfspaces
