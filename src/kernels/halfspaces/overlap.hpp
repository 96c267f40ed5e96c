#pragma once
// Overlap areas of a disk or a polygon with a polygon. The disk's is a sum over the polygon's edges of
// continuous terms (below). The polygons' is a signed sum over pairs of fan triangles about a common
// point, each pair's intersection measured by one routine on values and on dual numbers, with the same
// decisions (polygon_overlap.hpp). f32 operands are widened to f64.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "math/atan.hpp"
#include "math/compensated.hpp"
#include "math/dual.hpp"
#include "math/exact.hpp"

namespace corvane::halfspaces {

// A polygon of n vertices (x, y) read from an operand block, widened to f64 on access.
template <class T>
struct Ring {
  const T* p;
  std::uint64_t n;
  double x(std::uint64_t k) const { return static_cast<double>(p[2 * k]); }
  double y(std::uint64_t k) const { return static_cast<double>(p[2 * k + 1]); }
  std::uint64_t next(std::uint64_t k) const { return k + 1 == n ? 0 : k + 1; }
};

// ---------------------------------------------------------------------------------------------------
// Disk and polygon
//
// The overlap is sigma times the sum over the polygon's edges A -> B of the signed area of the disk's
// intersection with the triangle (centre, A, B): the polygon's winding number integrated over the disk,
// read in the polygon's own sense sigma. Each term is a continuous function of A, B and the disk, so a
// decision that rounding flips (does the line meet the circle, is an end inside) moves the area by
// rounding only. Along the edge's line, s is the distance from the foot of the perpendicular from the
// centre, which lies at the signed distance h (positive with the centre on the left); the circle meets
// the line at s = -w and s = w (w = 0 where it misses), and the edge [sa, sb] holds [s1, s2], [-w, w]
// clamped to the edge. The term is the triangle of that stretch with the centre, h (s2 - s1) / 2, plus
// the sectors of the circle between the spokes to A and to s1 and between those to s2 and to B,
// rho^2 / 2 times their angles. Nothing is measured from a fixed point of the circle, and no root is
// formed from A (an edge far longer than the radius keeps its digits near the disk).
//
// The item is measured in a frame relative to the disk: a point p maps to (p - c) k, with k a power of
// two (signed as r) near 1 / min(|r|, the polygon's extent about c). The disk is then centred at the
// origin with radius rho = r k, the smaller of rho and the polygon's extent is near 1, an offset shared
// by the polygon and the disk cancels before any product, and the area is the frame's area divided by
// k^2, exactly. A negative r measures the disk of radius |r| (the frame turns by half a turn).

struct Disk {
  double cx, cy, r;
};

// Frames whose vertices lie beyond this take the scaled products of far_disk_edge (products of four
// coordinates stay finite below it).
inline constexpr double kFarFrame = 0x1p240;

struct DiskFrame {
  double cx = 0.0, cy = 0.0;
  double k = 1.0;       // the scale, a signed power of two
  int exponent = 0;     // 1 / k = sign(r) 2^exponent
  double rho = 0.0;     // the radius in the frame
  double extent = 0.0;  // the polygon's extent about the centre in the frame
  bool finite = true;   // every vertex, the centre and the radius finite
};

inline double power_of_two(int e) { return std::ldexp(1.0, std::clamp(e, -1022, 1023)); }

template <class T>
DiskFrame disk_frame(const Ring<T>& ring, const Disk& d) {
  DiskFrame f;
  f.cx = d.cx, f.cy = d.cy;
  constexpr double kMax = 1.7976931348623157e308;
  bool finite = std::abs(d.cx) <= kMax && std::abs(d.cy) <= kMax && std::abs(d.r) <= kMax;
  double extent = 0.0;
  for (std::uint64_t k = 0; k < ring.n; ++k) {
    const double x = ring.x(k), y = ring.y(k);
    finite = finite & (std::abs(x) <= kMax) & (std::abs(y) <= kMax);
    extent = std::max(extent, std::max(std::abs(x - d.cx), std::abs(y - d.cy)));
  }
  f.finite = finite;
  if (!finite || d.r == 0.0) return f;
  const double ar = std::abs(d.r);
  // The larger of the two stays within 2^1001 of the smaller one's unit: a shape smaller still has an
  // area below the other's rounding, and the frame's coordinates stay finite.
  const int small = std::ilogb(extent > 0.0 && extent < ar ? extent : ar);
  const int large = std::ilogb(std::max(extent, ar));
  f.exponent = std::clamp(std::max(small, large - 1000), -1022, 1023);
  f.k = std::copysign(power_of_two(-f.exponent), d.r);
  f.rho = d.r * f.k;
  f.extent = extent * std::abs(f.k);
  return f;
}

// One edge A -> B (frame coordinates) against the circle of radius rho about the origin. The area and
// its gradient read the sectors' angles, as the angles of (cos, sin) pairs (a zero sine for none), the
// stretch's triangle and its flux. The unit forms also keep what these come from: the unit direction u
// and 1 / |B - A|, h = A x u, the ends sa <= sb, the stretch [s1, s2] inside the disk, and the lengths
// along the edge of the sector from A (ta), of the stretch (len) and of the sector to B (tb). A point
// (A = B) has no triangle: everything zero.
//
// A vertex enters the two triangles that share it, and where an edge misplaces it the triangle's area
// moves by about rho^2 / 2 times the angle its spoke turns; the two errors do not cancel. Measured from
// the foot ((h, sa) to (h, s1), (h, s2) to (h, sb)), a sector misplaces its vertex along the line by
// the rounding of sa or sb, a few ulps of the vertex's distance: fine for a long edge, whose terms are
// that large, but not for a polygon far smaller than the disk next to its circle. So an edge short
// beside its ends' distances from the centre measures its sectors from the vertices themselves (A to
// A + ta u, B - tb u to B, with ta + len + tb the edge's length): the rounding of sa and sb then only
// slides the ends of the stretch along the circle's chord, which moves the area to second order, and
// such a polygon keeps its area to a few ulps of r times its perimeter. A longer edge keeps the foot's
// form, where a far vertex's sector would cancel in the other.
struct DiskEdge {
  double ux = 0.0, uy = 0.0, length = 0.0, inv_len = 0.0;
  double h = 0.0, sa = 0.0, sb = 0.0, s1 = 0.0, s2 = 0.0;
  double ta = 0.0, len = 0.0, tb = 0.0;
  double x1 = 1.0, y1 = 0.0, x2 = 1.0, y2 = 0.0;
  // The stretch's triangle, h len, and its flux into A's and B's partials (below).
  double tri = 0.0, gax = 0.0, gay = 0.0, gbx = 0.0, gby = 0.0;
};

// An edge's ends as given, and the map of the frame it is measured in: p -> (p - c) k, k a power of two.
// The frame's coordinates are these differences rounded; what the rounding drops (the tails, exact)
// is formed only for the edges whose moment needs it.
struct EdgeSource {
  double xa, ya, xb, yb;
  double cx, cy, k;
};

// (x - c) k minus its rounded value, exactly.
inline double frame_tail(double x, double c, double k) {
  double e;
  math::two_sum(x, -c, e);
  return e * k;
}

// u x v for u = a - O and v = b - O in two parts each (math/compensated.hpp): the disk's far edges and
// the polygon overlap's fan triangles both take it.
using math::cross_about;
using math::Exact2;

// The moment (A + A') x (B + B') of an edge whose ends both lie far from the disk: A, B its ends in the
// frame, A', B' their tails. cross_about (where its two products nearly cancel, their difference is
// exact and this is Kahan's 2 x 2 determinant) is within a few ulps of the larger of itself and `reach`
// (rho |B - A|, given squared) when 2^-48 M <= that, M = |A_x B_y| + |A_y B_x| (what it leaves out is
// below 2^-100 M): an edge up to about 2^48 radii long. Past it, the exact sum of the sixteen products,
// rounded: a value, not a sign, so an expansion rather than the sign family (math/exact_sign.hpp).
// (Frame coordinates lie below 2^995, so every split is exact.)
inline double far_moment(double ax, double ay, double bx, double by, const EdgeSource& s, double reach2) {
  const double tax = frame_tail(s.xa, s.cx, s.k), tay = frame_tail(s.ya, s.cy, s.k);
  const double tbx = frame_tail(s.xb, s.cx, s.k), tby = frame_tail(s.yb, s.cy, s.k);
  const double m = cross_about(Exact2{ax, tax, ay, tay}, Exact2{bx, tbx, by, tby});
  const double bound = 0x1p-48 * (std::abs(ax * by) + std::abs(ay * bx));
  if (bound * bound <= std::max(m * m, reach2)) return m;
  math::ExpansionSum<16> sum;
  sum.add_product(ax, by), sum.add_product(ax, tby), sum.add_product(tax, by), sum.add_product(tax, tby);
  sum.add_product(-ay, bx), sum.add_product(-ay, tbx), sum.add_product(-tay, bx), sum.add_product(-tay, tbx);
  return sum.value();
}

// h |B - A| for the edge A -> B (frame coordinates, a2, b2 and l2 the squares of their distances from
// the centre and of the edge's length), the signed distance of its line from the centre times its
// length: A x (B - A) = B x (B - A). The rounded direction d = B - A, like the frame's rounding of the
// far end, turns the line about the vertex it is measured from, which moves h by a few ulps of that
// vertex's distance: so h is measured from the vertex nearer the disk, P. That is all the sectors need
// (a spoke to a point s from the foot turns by dh / s), but where P lies beyond two radii (rho2 the
// radius squared) a chord needs more: if the edge is longer than half P's distance and its line may
// cross the disk (|h| below rho plus 2^-46 |P|, far above those few ulps), h is the exact ends' own
// moment, whose error follows h and rho however far both ends lie (reach2 as in far_moment). A shorter
// edge stays beyond a radius.
[[gnu::always_inline]] inline double line_moment(double ax, double ay, double bx, double by, double a2, double b2,
                                                 double l2, double rho2, double reach2, const EdgeSource& s) {
  const double dx = bx - ax, dy = by - ay, near2 = std::min(a2, b2);
  const double m = a2 <= b2 ? ax * dy - ay * dx : bx * dy - by * dx;
  if (near2 > 4.0 * rho2 && near2 < 4.0 * l2 && m * m < 2.0 * l2 * (rho2 + 0x1p-92 * near2)) [[unlikely]]
    return far_moment(ax, ay, bx, by, s, reach2);
  return m;
}

// u, h, sa and sb of the edge A -> B (coordinates whose products stay finite; rho the radius in their
// units); false for a point. A direction whose square would over- or underflow is scaled by a power of
// two first (the quotients keep their values).
[[gnu::always_inline]] inline bool edge_line(double ax, double ay, double bx, double by, double rho,
                                             const EdgeSource& s, DiskEdge& e) {
  double dx = bx - ax, dy = by - ay, inv;
  const double l2 = dx * dx + dy * dy;
  if (l2 >= 0x1p-1000 && l2 <= 0x1p1000) [[likely]] {
    inv = 1.0 / std::sqrt(l2);
    e.inv_len = inv;
    e.length = l2 * inv;
  } else {
    const double m = std::max(std::abs(dx), std::abs(dy));
    if (!(m > 0.0)) return false;
    const int ex = std::ilogb(m);
    dx = std::ldexp(dx, -ex), dy = std::ldexp(dy, -ex);
    const double scaled = std::sqrt(dx * dx + dy * dy);
    inv = 1.0 / scaled;
    e.inv_len = std::ldexp(inv, -ex);
    e.length = std::ldexp(scaled, ex);
  }
  e.ux = dx * inv, e.uy = dy * inv;
  const double a2 = ax * ax + ay * ay, b2 = bx * bx + by * by;
  const double reach = rho * e.length;
  e.h = line_moment(ax, ay, bx, by, a2, b2, l2, rho * rho, reach * reach, s) * e.inv_len;
  e.sa = (ax * dx + ay * dy) * inv;
  e.sb = (bx * dx + by * dy) * inv;
  return true;
}

// The stretch inside the disk. sb is held at or above sa (they can cross by rounding only on an edge
// shorter than their rounding), so that s1 <= s2 and each sector's angle lies within a quarter turn:
// its cosine, h^2 + sa s1 or h^2 + s2 sb, is never negative.
[[gnu::always_inline]] inline void edge_stretch(double rho, DiskEdge& e) {
  e.sb = std::max(e.sb, e.sa);
  // Where the line meets the circle: w^2 = (rho - |h|)(rho + |h|), without cancellation.
  const double ah = std::abs(e.h), gap = rho - ah;
  const double w = gap > 0.0 ? std::sqrt(gap * (rho + ah)) : 0.0;
  e.s1 = std::min(std::max(-w, e.sa), e.sb);
  e.s2 = std::max(std::min(w, e.sb), e.sa);
}

// The two sectors of a frame within kFarFrame as one pair, the product of the two (their angles lie
// within a quarter turn each and share the sign of h, so the product's angle is their sum). A pair with
// a zero sine (a stretch that reaches that end) leaves the other as it is.
[[gnu::always_inline]] inline void sector_pair(double x1, double y1, double x2, double y2, DiskEdge& e) {
  if (y1 == 0.0) {
    e.x1 = x2, e.y1 = y2;
  } else if (y2 == 0.0) {
    e.x1 = x1, e.y1 = y1;
  } else {
    e.x1 = x1 * x2 - y1 * y2, e.y1 = x1 * y2 + x2 * y1;
  }
}

// The triangle's term and the flux of the stretch into A's and B's partials: the outward normal
// (u_y, -u_x) times the integrals over the stretch of (L - t) / L and t / L, t the distance from A.
inline void edge_terms(DiskEdge& e) {
  e.tri = e.h * e.len;
  if (!(e.len > 0.0)) return;
  // Each weight from the stretch's distance to its own end, so the far end's small share keeps its digits.
  const double wb = e.len * ((e.ta + 0.5 * e.len) * e.inv_len), wa = e.len * ((e.tb + 0.5 * e.len) * e.inv_len);
  e.gax = e.uy * wa, e.gay = -(e.ux * wa), e.gbx = e.uy * wb, e.gby = -(e.ux * wb);
}

// Frames within kFarFrame (products of four coordinates stay finite), in units of 1: the form of an edge
// whose squared length would over- or underflow.
inline DiskEdge unit_disk_edge(double ax, double ay, double bx, double by, double rho, const EdgeSource& s) {
  DiskEdge e;
  if (!edge_line(ax, ay, bx, by, rho, s, e)) return e;
  edge_stretch(rho, e);
  e.ta = e.s1 - e.sa, e.len = e.s2 - e.s1;
  const double a2 = ax * ax + ay * ay, b2 = bx * bx + by * by, twice = 2.0 * e.length;
  if (twice * twice <= std::min(a2, b2)) {
    // Short: from the vertices. The sectors span under a twelfth of a turn each, so A.X and B.Y do not
    // cancel. An end inside the disk ends the stretch there exactly (a stretch of no length stays so:
    // l - ta there is rounding of the far edge's own size, and h times it no area).
    if (e.s2 == e.sb && e.len > 0.0) {
      e.len = e.length - e.ta;
    } else {
      e.tb = (e.length - e.ta) - e.len;
    }
    sector_pair(a2 + e.ta * e.sa, e.ta * e.h, b2 - e.tb * e.sb, e.tb * e.h, e);
  } else {
    e.tb = e.sb - e.s2;
    const double hh = e.h * e.h;
    sector_pair(hh + e.sa * e.s1, e.ta * e.h, hh + e.s2 * e.sb, e.tb * e.h, e);
  }
  edge_terms(e);
  return e;
}

// The same for an edge whose squared length L^2 lies within 2^+-1000, with every distance along the
// line taken times L (no square root but the chord's), the pairs and terms scaled back by 1 / L^2. Here
// w L comes from (rho L)^2 - (h L)^2, which cancels next to a tangent, where the area hardly depends on
// w: a chord 2w cuts a cap of about w^3 / rho.
[[gnu::always_inline]] inline DiskEdge disk_edge(double ax, double ay, double bx, double by, double rho,
                                                 double rho2, const EdgeSource& s) {
  const double dx = bx - ax, dy = by - ay, l2 = dx * dx + dy * dy;
  if (!(l2 >= 0x1p-1000 && l2 <= 0x1p1000)) [[unlikely]] return unit_disk_edge(ax, ay, bx, by, rho, s);
  DiskEdge e;
  const double inv = 1.0 / l2;
  const double a2 = ax * ax + ay * ay, b2 = bx * bx + by * by;
  const double h = line_moment(ax, ay, bx, by, a2, b2, l2, rho2, rho2 * l2, s);
  const double sa = ax * dx + ay * dy, sb = std::max(bx * dx + by * dy, sa);
  const double w2 = rho2 * l2 - h * h;
  const double w = w2 > 0.0 ? std::sqrt(w2) : 0.0;
  const double s1 = std::min(std::max(-w, sa), sb), s2 = std::max(std::min(w, sb), sa);
  double ta = s1 - sa, len = s2 - s1, tb = 0.0, x1, x2;
  if (4.0 * l2 <= std::min(a2, b2)) {
    if (s2 == sb && len > 0.0) {
      len = l2 - ta;
    } else {
      tb = (l2 - ta) - len;
    }
    x1 = a2 * l2 + ta * sa, x2 = b2 * l2 - tb * sb;
  } else {
    tb = sb - s2;
    const double hh = h * h;
    x1 = hh + sa * s1, x2 = hh + s2 * sb;
  }
  sector_pair(x1 * inv, (ta * h) * inv, x2 * inv, (tb * h) * inv, e);
  e.tri = (h * len) * inv;
  // An edge wholly inside splits its normal evenly, exactly (a polygon inside the disk then gives the
  // centre's partials their exact zero where its edges' normals sum to zero). Otherwise each share
  // comes from the stretch's distance to its own end (as in edge_terms).
  const bool whole = ta == 0.0 && tb == 0.0;
  const double along = whole ? 1.0 : len * inv, fb = whole ? 0.5 : along * ((ta + 0.5 * len) * inv);
  const double fa = whole ? 0.5 : along * ((tb + 0.5 * len) * inv);
  e.gax = dy * fa, e.gay = -(dx * fa), e.gbx = dy * fb, e.gby = -(dx * fb);
  return e;
}

// 2^-(the exponent of p's larger coordinate) for a point beyond kFarFrame, 1 otherwise.
inline double far_point_scale(double x, double y) {
  const double m = std::max(std::abs(x), std::abs(y));
  return m > kFarFrame ? power_of_two(-std::ilogb(m)) : 1.0;
}

// Frames beyond kFarFrame (a polygon more than 2^240 radii across): the line from the edge scaled by a
// power of two that brings its larger end near 1, then the same quantities, each sector's (cos, sin)
// pair scaled by its far end's power of two.
inline DiskEdge far_disk_edge(double ax, double ay, double bx, double by, double rho, EdgeSource s) {
  DiskEdge e;
  const int ex = std::ilogb(std::max({std::abs(ax), std::abs(ay), std::abs(bx), std::abs(by)}));
  const double p = ex > 0 ? power_of_two(-ex) : 1.0, back = ex > 0 ? power_of_two(ex) : 1.0;
  s.k = s.k * p;
  if (!edge_line(ax * p, ay * p, bx * p, by * p, rho * p, s, e)) return e;
  e.inv_len = e.inv_len * p, e.h = e.h * back, e.sa = e.sa * back, e.sb = e.sb * back;
  edge_stretch(rho, e);
  e.ta = e.s1 - e.sa, e.len = e.s2 - e.s1, e.tb = e.sb - e.s2;
  const double pa = far_point_scale(ax, ay), pb = far_point_scale(bx, by);
  const double ha = e.h * pa, hb = e.h * pb;
  e.y1 = e.ta * ha, e.x1 = ha * e.h + (e.sa * pa) * e.s1;
  e.y2 = e.tb * hb, e.x2 = hb * e.h + e.s2 * (e.sb * pb);
  edge_terms(e);
  return e;
}

// The sum of the sectors' angles over a polygon's edges, in edge order. The pairs are gathered and
// their angles taken a register of lanes at a time (math::atan2 gives every lane the scalar's bits);
// a pair with a zero sine adds nothing.
class SectorAngles {
 public:
  void add(double x, double y) {
    if (y == 0.0) return;
    x_[count_] = x, y_[count_] = y;
    if (++count_ == kLanes) flush();
  }
  void add(const DiskEdge& e) { add(e.x1, e.y1), add(e.x2, e.y2); }
  SectorAngles() { std::fill_n(x_, kLanes, 1.0); }
  double total() {
    if (count_ != 0) flush();
    return sum_;
  }

 private:
  static constexpr std::size_t kLanes = math::kRegisterLanes;
  // Unused lanes hold (1, 0), whose angle is 0.
  void flush() {
    math::RegisterVec x, y;
    std::memcpy(&x, x_, sizeof x), std::memcpy(&y, y_, sizeof y);
    const math::RegisterVec a = math::atan2(y, x);
    for (std::size_t i = 0; i < count_; ++i) sum_ = sum_ + a[i], x_[i] = 1.0, y_[i] = 0.0;
    count_ = 0;
  }
  double x_[kLanes] = {}, y_[kLanes] = {};
  std::size_t count_ = 0;
  double sum_ = 0.0;
};

// The polygon in the frame, edge by edge: on_edge(k, j, edge) with j the vertex after k; returns sigma,
// the sign of twice the polygon's area about its first vertex (which keeps a small polygon's sign
// far from the centre).
template <class T, class F>
double for_each_disk_edge(const Ring<T>& ring, const DiskFrame& f, F&& on_edge) {
  const bool far = !(f.extent <= kFarFrame);
  // Far frames take the area's sign at the polygon's own scale.
  const double q = far ? power_of_two(-std::ilogb(f.extent)) : 1.0;
  const double k = f.k, rho2 = f.rho * f.rho;
  const double x0 = (ring.x(0) - f.cx) * k, y0 = (ring.y(0) - f.cy) * k;
  double ax = x0, ay = y0, S = 0.0;
  for (std::uint64_t i = 0; i < ring.n; ++i) {
    const std::uint64_t j = ring.next(i);
    const double bx = (ring.x(j) - f.cx) * k, by = (ring.y(j) - f.cy) * k;
    S = S + (((ax - x0) * q) * ((by - y0) * q) - ((ay - y0) * q) * ((bx - x0) * q));
    const EdgeSource s{ring.x(i), ring.y(i), ring.x(j), ring.y(j), f.cx, f.cy, k};
    on_edge(i, j, far ? far_disk_edge(ax, ay, bx, by, f.rho, s) : disk_edge(ax, ay, bx, by, f.rho, rho2, s));
    ax = bx, ay = by;
  }
  return S < 0.0 ? -1.0 : 1.0;
}

// The area: sigma (rho^2 / 2 (the sectors' angles) + (the stretches' triangles)), divided by k^2. The
// sectors' sum is zero where every edge lies inside the disk (then rho may be far larger than 1).
template <class T>
double disk_overlap_area(const Ring<T>& ring, const Disk& d) {
  const DiskFrame f = disk_frame(ring, d);
  if (!f.finite) return __builtin_nan("");
  if (f.rho == 0.0) return 0.0;
  SectorAngles angles;
  double triangles = 0.0;
  const double sigma = for_each_disk_edge(ring, f, [&](std::uint64_t, std::uint64_t, const DiskEdge& e) {
    angles.add(e);
    triangles = triangles + e.tri;
  });
  const double area = sigma * (0.5 * (f.rho * (f.rho * angles.total()) + triangles));
  return std::ldexp(area, 2 * f.exponent);
}

// The disk gradient record of one item: 2n polygon partials, then cx, cy, r. The area's derivative in
// a vertex is the flux of its motion through the stretches inside the disk of its two edges: on the
// stretch of A -> B, the outward normal (u_y, -u_x) times the integral of the weights (L - t) / L for A
// and t / L for B, t the distance from A. (The spokes of the triangles cancel between neighbours, and
// the ends of a stretch move along the circle, which adds nothing.) Its derivative in rho is rho times
// the sectors' angles (the arc inside the polygon), and the centre's partials are minus the sums of the
// vertices' (the area does not change when the polygon and the disk move together). The same stretches
// and angles as the area: a derivative is continuous where the area is smooth, and where it has a kink
// it is the derivative from the side that the stretch's clamps describe.
template <class T>
void disk_overlap_item_grad(const Ring<T>& ring, const Disk& d, double g, double* poly, double* disk) {
  const DiskFrame f = disk_frame(ring, d);
  if (!f.finite) {
    for (std::uint64_t i = 0; i < 2 * ring.n; ++i) poly[i] = __builtin_nan("");
    disk[0] = disk[1] = disk[2] = __builtin_nan("");
    return;
  }
  if (f.rho == 0.0) return;  // a point: no area near it either
  SectorAngles angles;
  const double sigma = for_each_disk_edge(ring, f, [&](std::uint64_t i, std::uint64_t j, const DiskEdge& e) {
    angles.add(e);
    poly[2 * i] += e.gax;
    poly[2 * i + 1] += e.gay;
    poly[2 * j] += e.gbx;
    poly[2 * j + 1] += e.gby;
  });
  // A partial in the frame times 1 / k is the partial in the input's units.
  const double factor = (sigma * g) * std::copysign(power_of_two(f.exponent), d.r);
  double dcx = 0.0, dcy = 0.0;
  for (std::uint64_t k = 0; k < ring.n; ++k) {
    poly[2 * k] = poly[2 * k] * factor, poly[2 * k + 1] = poly[2 * k + 1] * factor;
    dcx = dcx - poly[2 * k], dcy = dcy - poly[2 * k + 1];
  }
  disk[0] = dcx;
  disk[1] = dcy;
  disk[2] = (f.rho * angles.total()) * factor;
}

}  // namespace corvane::halfspaces
