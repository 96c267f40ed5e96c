#pragma once
// The field of point sources at receptors: every value is the sum over the sources of strength times a
// Green's function of the receptor-source offset, for B rows of physical parameters at once.
//
// One evaluation, written once over the number type: plain f64 for the field, f64 lanes for several
// receptors at once with the same bits, and forward-mode duals (value and partials) for its gradient,
// so the gradient's value is the field's value to the last bit.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/error.hpp"
#include "kernels/buffers.hpp"
#include "kernels/physics/image_window.hpp"
#include "kernels/physics/number.hpp"
#include "math/elementary.hpp"
#include "math/expint.hpp"
#include "math/normal.hpp"
#include "math/pow.hpp"
#include "math/trig.hpp"

namespace corvane::physics {

// Kinds of Green's function.
enum GreenKind : std::uint32_t {
  kGreenPlume = 0,  // steady Gaussian plume
  kGreenPuff = 1,   // Gaussian puff centred at the travel distance
  kGreenFront = 2,  // puff front: complementary error function along the wind
  kGreenWell = 3,   // well function E1 of the weighted squared distance
};

// Vertical factor of kinds 0 to 2: none, one Gaussian of the height difference, or that Gaussian and
// its ground image repeated at multiples of twice the lid height.
enum VerticalMode : std::uint32_t { kVerticalNone = 0, kVerticalGaussian = 1, kVerticalImages = 2 };

struct GreenConfig {
  std::uint32_t kind = 0, vertical = 0, images = 0;
  // The largest count of image pairs that an evaluation found it would visit beyond kImagePairBudget
  // (it then visits none), 0 while none has; the call fails once its loop ends.
  std::atomic<std::uint64_t>* over_budget = nullptr;

  void refuse(std::uint64_t pairs) const {
    if (!over_budget) return;
    std::uint64_t seen = over_budget->load(std::memory_order_relaxed);
    while (seen < pairs && !over_budget->compare_exchange_weak(seen, pairs, std::memory_order_relaxed)) {
    }
  }
  bool refused() const { return over_budget && over_budget->load(std::memory_order_relaxed) != 0; }
};

// The image pairs one evaluation of vertical mode 2 may visit: those that can be non-zero, roughly 40 to
// 80 x (vertical spread) / (lid height) of them (image_window.hpp). A lid height far below the spread
// keeps every one of up to 2^33 pairs alive, hours of work for one receptor-source pair.
inline constexpr std::uint64_t kImagePairBudget = std::uint64_t{1} << 20;

// Parameter row: p0 wind angle, p1 travel distance, p2/p3 crosswind spread coefficient and exponent
// (p2 also the well function's divisor), p4/p5 vertical spread, p6/p7 along-wind spread, p8 decay rate,
// p9 lid height, p10 crosswind weight of the well function.
inline constexpr std::uint64_t kGreenParams = 11;

// Gaussian density exp(-v^2 / (2 s^2)) / (s sqrt(2 pi)).
template <math::F64Value V>
V gauss_factor(V v, V s) {
  return (math::exp_tested((-v * v) / (s * s + s * s)) * kInvSqrt2Pi) / s;
}

template <math::F64Value V>
V spread_pow(V a, V b) {
  return math::pow(a, b);
}

// a^b and a^c, one logarithm of a for both.
template <math::F64Value V>
std::pair<V, V> spread_pows(V a, V b, V c) {
  const math::PowBase<V> base = math::pow_base(a);
  return {math::pow(base, b), math::pow(base, c)};
}

// Along-wind factor of the front: 1 behind it, 0 ahead.
template <math::F64Value V>
V front_factor(V z) {
  return 0.5 * math::erfc(z);
}

inline double well_function(double u) { return expint_e1(u); }

// The same four factors on duals; each value is formed exactly as above.

// m' = (-(2 x x') - (4 s s') m) / q and r' = ((m' o) / sqrt(2 pi) - s' r) / s with q = 2 s^2, m = -x^2 / q,
// o = exp(m) and r the density.
template <std::size_t N, class V>
Dual<N, V> gauss_factor(const Dual<N, V>& x, const Dual<N, V>& s) {
  const V q = s.v * s.v + s.v * s.v;
  const V m = (-x.v * x.v) / q;
  const V o = math::exp_tested(m);
  const V r = (o * kInvSqrt2Pi) / s.v;
  return dual_from<N>(r, [&](std::size_t k) {
    const V dm = (-((2.0 * x.v) * x.d[k]) - ((4.0 * s.v) * s.d[k]) * m) / q;
    return ((dm * o) * kInvSqrt2Pi - s.d[k] * r) / s.v;
  });
}

template <std::size_t N, class V>
Dual<N, V> spread_pow(const Dual<N, V>& a, const Dual<N, V>& b) {
  return pow(a, b);
}

// (Each dual pow forms its base's logarithm itself: the gradient's pair evaluation is not its hot spot.)
template <std::size_t N, class V>
std::pair<Dual<N, V>, Dual<N, V>> spread_pows(const Dual<N, V>& a, const Dual<N, V>& b, const Dual<N, V>& c) {
  return {pow(a, b), pow(a, c)};
}

// d/dz of erfc(z) / 2 is -exp(-z^2) / sqrt(pi), with z^2 formed exactly (the product and its rounding
// error) so that the factor keeps its relative accuracy deep in the tail.
template <std::size_t N, class V>
Dual<N, V> front_factor(const Dual<N, V>& z) {
  const V zv = z.v;
  const auto square_error = [](V t) {
    const V hi = (t * 134217729.0) - ((t * 134217729.0) - t);
    const V lo = t - hi;
    return ((hi * hi - t * t) + (hi + hi) * lo) + lo * lo;
  };
  V err;
  if constexpr (math::is_scalar_v<V>) {
    err = 0.0;
    if (!std::isnan(zv) && std::fabs(zv) < 1e100) err = square_error(zv);
  } else {
    const auto exact = math::abs(zv) < 1e100;  // false for NaN
    err = math::select(exact, square_error(math::select(exact, zv, V{})), V{});
  }
  const V d = (math::exp(-err) * math::exp(-(zv * zv))) * (-1.1283791670955126);
  return dual_from<N>(front_factor(zv), [&](std::size_t k) { return (z.d[k] * d) * 0.5; });
}

// E1'(u) = -exp(-u) / u in every branch of E1.
template <std::size_t N>
Dual<N> well_function(const Dual<N>& u) {
  const double f = -math::exp(-u.v) / u.v;
  return dual_from<N>(expint_e1(u.v), [&](std::size_t k) { return u.d[k] * f; });
}

// The image count a row's sums take: the configured one under a positive lid height, else none.
inline std::int64_t image_count(double lid, const GreenConfig& cfg) {
  return lid > 0.0 ? std::int64_t{cfg.images} : 0;
}

template <class Num>
Num vertical_factor(const Num& zr, const Num& zs, const Num& sz, const Num& lid, const GreenConfig& cfg) {
  if (cfg.vertical == kVerticalNone) return constant<Num>(1.0);
  if (cfg.vertical == kVerticalGaussian) return gauss_factor(zr - zs, sz);
  const std::int64_t J = image_count(shared_value(lid), cfg);
  const Num direct = zr - zs, mirrored = zr + zs;
  Num v = constant<Num>(0.0);
  const auto add_pair = [&](std::int64_t j) {
    const double o = static_cast<double>(2 * j);
    v = v + gauss_factor(direct + lid * o, sz);
    v = v + gauss_factor(mirrored + lid * o, sz);
  };
  if constexpr (on_lanes_v<Num>) {
    // Lanes take only rows whose sums are visited whole (J <= kWholeImageSum), as live_images does.
    for (std::int64_t j = -J; j <= J; ++j) add_pair(j);
  } else {
    const ImageRuns runs = live_images(value_of(direct), value_of(mirrored), value_of(sz), value_of(lid), J);
    if (runs.count > kImagePairBudget) {
      cfg.refuse(runs.count);
      return constant<Num>(0.0);
    }
    for_each_image(runs, add_pair);
  }
  return v;
}

// What one parameter row fixes for every receptor-source pair: the wind frame and, for the puff kinds,
// the spreads at the travel distance and the decay factor. Formed once per row, with the very operations
// the per-pair evaluation would use, so the values are the same bits.
template <class Num>
struct GreenRow {
  Num cos_t, sin_t, sx, sy, sz, decay;
};

template <class Num>
GreenRow<Num> green_row(const Num* p, const GreenConfig& cfg) {
  using math::cos, math::exp, math::sin;
  GreenRow<Num> row{cos(p[0]), sin(p[0]), constant<Num>(0.0), constant<Num>(0.0), constant<Num>(0.0),
                    constant<Num>(0.0)};
  if (cfg.kind == kGreenPuff || cfg.kind == kGreenFront) {
    const Num& travel = p[1];
    row.sx = p[6] * spread_pow(travel, p[7]);
    row.sy = p[2] * spread_pow(travel, p[3]);
    row.sz = p[4] * spread_pow(travel, p[5]);
    row.decay = exp(-(travel * p[8]));
  }
  return row;
}

// G for one receptor r (x, y, z), one source s (x, y, z) and one parameter row p.
template <class Num>
Num green_eval(const Num* r, const Num* s, const Num* p, const GreenRow<Num>& row, const GreenConfig& cfg) {
  using math::exp, std::sqrt;
  const Num& c = row.cos_t;
  const Num& sn = row.sin_t;
  const Num dx = r[0] - s[0], dy = r[1] - s[1];
  const Num along = c * dx + sn * dy;  // positive downwind
  const Num cross = c * dy - sn * dx;
  switch (cfg.kind) {
    case kGreenPlume: {
      // Behind the source +0, nothing else evaluated; lanes evaluate every lane and keep +0 there.
      const auto downwind = value_of(along) > 0.0;
      if (!any_lane(downwind)) return constant<Num>(0.0);
      const auto [pow_y, pow_z] = spread_pows(along, p[3], p[5]);
      const Num sy = p[2] * pow_y;
      const Num sz = p[4] * pow_z;
      Num m = gauss_factor(cross, sy);
      m = m * vertical_factor(r[2], s[2], sz, p[9], cfg);
      const Num g = m * exp(-(along * p[8]));
      if constexpr (on_lanes_v<Num>)
        return select_lanes(downwind, g, constant<Num>(0.0));
      else
        return g;
    }
    case kGreenPuff:
    case kGreenFront: {
      const Num& travel = p[1];
      const Num cx = cfg.kind == kGreenPuff ? gauss_factor(along - travel, row.sx)
                                            : front_factor(((along - travel) * kInvSqrt2) / row.sx);
      Num m = gauss_factor(cross, row.sy) * cx;
      m = m * vertical_factor(r[2], s[2], row.sz, p[9], cfg);
      return m * row.decay;
    }
    default: {
      if constexpr (on_lanes_v<Num>) {
        return constant<Num>(NAN);  // the well function runs one pair at a time (runs_on_lanes)
      } else {
        const Num r2 = along * along + (cross * p[10]) * cross;
        const Num w = well_function(r2 / p[2]);
        return w * exp(-(sqrt(r2) * p[8]));
      }
    }
  }
}

template <class Num>
Num green_eval(const Num* r, const Num* s, const Num* p, const GreenConfig& cfg) {
  return green_eval(r, s, p, green_row(p, cfg), cfg);
}

Status green_fwd(FrameOperands& ops, ElementType type);
Status green_vjp(FrameOperands& ops, ElementType type);

}  // namespace corvane::physics
