#pragma once
// Distance matrix from points to rays (half-lines o + t u, t >= 0) in 1 to 8 dimensions, with its
// gradient at the clamped parameter. f32 operands are widened to f64.

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/halfspaces/halfspace.hpp"
#include "kernels/halfspaces/operands.hpp"

namespace corvane::halfspaces {

// The clamped parameter t* = along 2^-scale, kept as the two (t* itself leaves the range where the
// direction is near the ends of it and the point far from the origin, though no cotangent does).
struct RayProjection {
  double along;
  int scale;
  double e[kMaxGradientDim];
  double dist2;
};

// The offsets e_j = x_j - (u_j 2^-eu along + o_j) of x from the point at parameter t* = along 2^-eu.
template <class T>
void ray_offsets(const T* x, const T* o, const T* u, std::uint64_t d, double along, int eu, RayProjection& pr) {
  pr.along = along;
  pr.scale = eu;
  pr.dist2 = 0.0;
  for (std::uint64_t j = 0; j < d; ++j) {
    const double uj = std::scalbn(static_cast<double>(u[j]), -eu);
    pr.e[j] = static_cast<double>(x[j]) - (uj * along + static_cast<double>(o[j]));
    pr.dist2 = pr.dist2 + pr.e[j] * pr.e[j];
  }
}

// The projection where |u|^2 overflows or falls short of the normal range (below 2^-600, so that no
// square or product that matters loses digits), or the dot product overflows or falls below 2^-900
// (where a product of the sum may have lost its digits: a point 2^-800 along a direction 2^-290 read
// as lying at t = 0, off the ray, when it lies on it): the direction is scaled
// by a power of two to a largest component near 1, and so is x - o (no digit changes), and the scales
// are put back in the quotient. The point along the ray is formed from the scaled direction, so that
// t's own overflow does not reach it. Where the plain form neither over- nor underflows this gives its
// bits. A zero direction makes the ray its origin (t = 0); an infinite coordinate keeps the plain
// quotient `plain`.
template <class T>
[[gnu::noinline]] void project_on_scaled_ray(const T* x, const T* o, const T* u, std::uint64_t d, double plain,
                                            RayProjection& pr) {
  double umax = 0.0, vmax = 0.0;
  for (std::uint64_t j = 0; j < d; ++j) {
    umax = std::fmax(umax, std::fabs(static_cast<double>(u[j])));
    vmax = std::fmax(vmax, std::fabs(static_cast<double>(x[j]) - static_cast<double>(o[j])));
  }
  if (!std::isfinite(umax) || !std::isfinite(vmax)) return ray_offsets(x, o, u, d, plain < 0.0 ? 0.0 : plain, 0, pr);
  if (umax == 0.0 || vmax == 0.0) return ray_offsets(x, o, u, d, 0.0, 0, pr);
  const int eu = std::ilogb(umax), ev = std::ilogb(vmax);
  double uu = 0.0, tn = 0.0;
  for (std::uint64_t j = 0; j < d; ++j) {
    const double uj = std::scalbn(static_cast<double>(u[j]), -eu);
    uu = uu + uj * uj;
    tn = tn + std::scalbn(static_cast<double>(x[j]) - static_cast<double>(o[j]), -ev) * uj;
  }
  // The plain form's operations on scaled operands, so a scaled direction gives the same bits.
  const double root = std::sqrt(uu);
  const double along = std::scalbn(tn / (root * root), ev);
  ray_offsets(x, o, u, d, along < 0.0 ? 0.0 : along, eu, pr);
}

// The plain projection, and whether it holds: false where the scaled one is needed (the plain quotient
// is then in `plain`). Inlined into the loops over points and rays, where one projection costs a few
// nanoseconds; it fills every field either way, so that a loop may test a run of pairs at once.
template <class T>
[[gnu::always_inline]] inline bool project_plain(const T* x, const T* o, const T* u, std::uint64_t d,
                                                 RayProjection& pr, double& plain) {
  double uu = 0.0, tn = 0.0;
  for (std::uint64_t j = 0; j < d; ++j) {
    const double uj = static_cast<double>(u[j]);
    uu = uu + uj * uj;
    tn = tn + (static_cast<double>(x[j]) - static_cast<double>(o[j])) * uj;
  }
  const double root = std::sqrt(uu);
  const double t = tn / (root * root);
  plain = t;
  const bool holds = !(uu < 0x1p-600 || std::isinf(uu) || std::isinf(tn) || std::fabs(tn) < 0x1p-900);
  pr.along = t < 0.0 ? 0.0 : t;
  pr.scale = 0;
  pr.dist2 = 0.0;
  for (std::uint64_t j = 0; j < d; ++j) {
    pr.e[j] = static_cast<double>(x[j]) -
              (static_cast<double>(u[j]) * pr.along + static_cast<double>(o[j]));
    pr.dist2 = pr.dist2 + pr.e[j] * pr.e[j];
  }
  return holds;
}

template <class T>
[[gnu::always_inline]] inline RayProjection project_on_ray(const T* x, const T* o, const T* u, std::uint64_t d) {
  RayProjection pr;
  double plain;
  if (!project_plain(x, o, u, d, pr, plain)) [[unlikely]] project_on_scaled_ray(x, o, u, d, plain, pr);
  return pr;
}

// |e|: the sum of squares, or where that overflows or falls below the normal range (offsets under
// 1e-154 squared read 0, a point off the ray at distance 0), the offsets scaled by a power of two first.
inline double ray_distance(const RayProjection& pr, std::uint64_t d) {
  if (!std::isinf(pr.dist2) && !(pr.dist2 < 0x1p-960)) return std::sqrt(pr.dist2);
  double emax = 0.0;
  for (std::uint64_t j = 0; j < d; ++j) emax = std::fmax(emax, std::fabs(pr.e[j]));
  if (std::isinf(emax) || emax == 0.0) return emax;
  const int k = std::ilogb(emax);
  double s2 = 0.0;
  for (std::uint64_t j = 0; j < d; ++j) {
    const double ej = std::scalbn(pr.e[j], -k);
    s2 = s2 + ej * ej;
  }
  return std::scalbn(std::sqrt(s2), k);
}

struct RayOperands {
  std::uint64_t n, d, rays, batch;
};

template <class T>
struct RayViews {
  BatchView<T> x, o, u;
};

template <class T>
void ray_matrix_forward(const RayViews<T>& v, const RayOperands& s, std::span<T> out) {
  parallel_for(s.batch * s.n, [&](std::size_t pos) {
    const std::uint64_t b = pos / s.n, p = pos % s.n;
    const T* xp = v.x.item(b).data() + p * s.d;
    const T* o = v.o.item(b).data();
    const T* u = v.u.item(b).data();
    for (std::uint64_t r = 0; r < s.rays; ++r) {
      const RayProjection pr = project_on_ray(xp, o + r * s.d, u + r * s.d, s.d);
      out[pos * s.rays + r] = static_cast<T>(ray_distance(pr, s.d));
    }
  }, 64);
}

// Where c / D overflows (a point within a subnormal distance of the ray), the offsets become e / D,
// a unit vector, and the weight c itself, so every term e k is formed without the overflow.
[[gnu::noinline]] inline double ray_unit_scale(RayProjection& pr, std::uint64_t d, double D, double c) {
  for (std::uint64_t j = 0; j < d; ++j) pr.e[j] = pr.e[j] / D;
  return c;
}

// The cotangent over the distance, the weight of the offsets e in every term: 0 for a point on the
// ray (its distance is replaced by +inf).
inline double ray_scale(RayProjection& pr, std::uint64_t d, double c) {
  double D = ray_distance(pr, d);
  if (D == 0.0) D = std::numeric_limits<double>::infinity();
  const double k = c / D;
  if (std::isinf(k) && std::isfinite(c) && std::isfinite(D)) [[unlikely]] return ray_unit_scale(pr, d, D, c);
  return k;
}

// The direction's cotangent terms -t* e_j k, t* = along 2^-scale, where t* is not along itself or
// along k overflows: formed at the direction's own scale and then put back (t* k alone overflows where
// the point lies near a ray of a small direction: t* 3 2^990, k 1e10), and where even along k
// overflows (a point 1e-300 from a ray of direction 2^-299, 1 along it) from e k, at most the
// cotangent.
template <class Sum>
[[gnu::noinline]] void add_scaled_direction_terms(const RayProjection& pr, std::uint64_t d, double k, double ak,
                                                  Sum* sums) {
  const bool split = std::isinf(ak) && std::isfinite(k) && std::isfinite(pr.along);
  for (std::uint64_t j = 0; j < d; ++j) {
    const double term = split ? ((-pr.e[j]) * k) * pr.along : (-pr.e[j]) * ak;
    sums[j].add(std::scalbn(term, -pr.scale));
  }
}

// One (point, ray) pair's terms in full, where the gradient's loops find that their plain forms do
// not hold for a pair of a run: a scaled projection, or a weight c / D or t* c / D that is not finite.
// The plain forms are these same operations, so every pair has the bits it has here.
template <class T>
[[gnu::noinline]] void ray_point_terms(const T* x, const T* o, const T* u, std::uint64_t d, double c, double* gx) {
  RayProjection pr = project_on_ray(x, o, u, d);
  const double k = ray_scale(pr, d, c);
  for (std::uint64_t j = 0; j < d; ++j) gx[j] = gx[j] + pr.e[j] * k;
}

template <bool Directions, class T, class Sum>
[[gnu::noinline]] void ray_ray_terms(const T* x, const T* o, const T* u, std::uint64_t d, double c, Sum* sums) {
  RayProjection pr = project_on_ray(x, o, u, d);
  const double k = ray_scale(pr, d, c);
  if (!Directions) {
    for (std::uint64_t j = 0; j < d; ++j) sums[j].add(k * (-pr.e[j]));
    return;
  }
  const double ak = pr.along * k;
  if (pr.scale == 0 && !std::isinf(ak)) {
    for (std::uint64_t j = 0; j < d; ++j) sums[j].add((-pr.e[j]) * ak);
  } else {
    add_scaled_direction_terms(pr, d, k, ak, sums);
  }
}

// The plain form's weight of a pair (c / D, and t* c / D for the directions) and whether the plain
// form holds for it.
template <class T>
[[gnu::always_inline]] inline bool plain_ray_pair(const T* x, const T* o, const T* u, std::uint64_t d, double c,
                                                  RayProjection& pr, double& k) {
  double plain;
  const bool holds = project_plain(x, o, u, d, pr, plain);
  double D = ray_distance(pr, d);
  if (D == 0.0) D = std::numeric_limits<double>::infinity();
  k = c / D;
  return holds && std::fabs(pr.along * k) < std::numeric_limits<double>::infinity();
}

struct RayGradients {
  std::vector<double> dx, dorigins, ddirections;
};

// The origins' or directions' slots of ray r over item b's points, in point order: eight points at a
// time once the sums' sequence reaches a multiple of eight (add_eight leaves the bits of adding them one
// by one), each run in its plain form where that holds for all eight, else pair by pair in full.
template <bool Directions, class T>
void ray_slot_terms(const T* x, const T* o, const T* u, const T* cot, std::uint64_t n, std::uint64_t d,
                    std::uint64_t R, PairwiseSum* sums) {
  std::uint64_t p = 0;
  auto full = [&](std::uint64_t q) {
    ray_ray_terms<Directions>(x + q * d, o, u, d, static_cast<double>(cot[q * R]), sums);
  };
  for (const std::uint64_t lead = (8 - sums[0].count() % 8) % 8; p < n && p < lead; ++p) full(p);
  for (; p + 8 <= n; p += 8) {
    double terms[kMaxGradientDim][8];
    bool holds = true;
    for (std::uint64_t q = 0; q < 8; ++q) {
      RayProjection pr;
      double k;
      holds = plain_ray_pair(x + (p + q) * d, o, u, d, static_cast<double>(cot[(p + q) * R]), pr, k) && holds;
      const double w = Directions ? pr.along * k : k;
      for (std::uint64_t j = 0; j < d; ++j) terms[j][q] = Directions ? (-pr.e[j]) * w : k * (-pr.e[j]);
    }
    if (holds) [[likely]] {
      for (std::uint64_t j = 0; j < d; ++j) sums[j].add_eight(terms[j]);
    } else {
      for (std::uint64_t q = p; q < p + 8; ++q) full(q);
    }
  }
  for (; p < n; ++p) full(p);
}

template <class T>
RayGradients ray_matrix_gradients(const RayViews<T>& v, const RayOperands& s, std::span<const T> cot) {
  const std::uint64_t n = s.n, d = s.d, R = s.rays;
  RayGradients g;
  g.dx.assign(v.x.elements.size(), 0.0);
  if (s.batch > 0) {
    parallel_for(v.x.count * n, [&](std::size_t pos) {
      const std::uint64_t blk = pos / n, p = pos % n;
      const auto items = items_of_block(v.x.count, s.batch, blk);
      for (std::uint64_t b = items.begin; b < items.end; ++b) {
        const T* xp = v.x.item(b).data() + p * d;
        const T* o = v.o.item(b).data();
        const T* u = v.u.item(b).data();
        const T* c = cot.data() + (b * n + p) * R;
        // every ray in its plain form, and again in full where that does not hold for one of them
        double gx[kMaxGradientDim] = {};
        bool holds = true;
        for (std::uint64_t r = 0; r < R; ++r) {
          RayProjection pr;
          double k;
          holds = plain_ray_pair(xp, o + r * d, u + r * d, d, static_cast<double>(c[r]), pr, k) && holds;
          for (std::uint64_t j = 0; j < d; ++j) gx[j] = gx[j] + pr.e[j] * k;
        }
        if (!holds) [[unlikely]] {
          for (std::uint64_t j = 0; j < d; ++j) gx[j] = 0.0;
          for (std::uint64_t r = 0; r < R; ++r)
            ray_point_terms(xp, o + r * d, u + r * d, d, static_cast<double>(c[r]), gx);
        }
        for (std::uint64_t j = 0; j < d; ++j) g.dx[pos * d + j] += gx[j];
      }
    });
  }
  // Slot (ray r, coordinate j) of origins and directions: contributions in (item, point) order.
  auto ray_slots = [&](const BatchView<T>& operand, bool directions) {
    return streamed_slots(operand.count, s.batch, R, d, [&](std::uint64_t b, std::uint64_t r, PairwiseSum* sums) {
      const T* x = v.x.item(b).data();
      const T* o = v.o.item(b).data() + r * d;
      const T* u = v.u.item(b).data() + r * d;
      const T* c = cot.data() + b * n * R + r;
      if (directions)
        ray_slot_terms<true>(x, o, u, c, n, d, R, sums);
      else
        ray_slot_terms<false>(x, o, u, c, n, d, R, sums);
    });
  };
  g.dorigins = ray_slots(v.o, false);
  g.ddirections = ray_slots(v.u, true);
  return g;
}

}  // namespace corvane::halfspaces
