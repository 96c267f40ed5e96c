#pragma once
// Integrals along straight segments across a regular 2-D raster. Each segment is clipped to the raster's
// box and walked cell by cell in the order in which it crosses the grid lines; a mode says what each
// piece contributes. The walk is one template over the number type: plain f64 for the values, and
// forward-mode duals of the end points for their gradient, whose decisions look at values only and so
// visit the same pieces.
//
// This raster is not the interpolation grid of the fields family: there a point is clamped onto the
// nearest node and queries never leave the grid; here cells (or node cells) are visited by exact
// crossing parameters and anything outside the box contributes nothing.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include "base/error.hpp"
#include "kernels/buffers.hpp"
#include "kernels/physics/number.hpp"
#include "math/exact_sign.hpp"
#include "math/hypot.hpp"

namespace corvane::physics {

enum RayIntegralMode : std::uint32_t {
  kRayCell = 0,       // line integral of a piecewise-constant cell field
  kRayNode = 1,       // line integral of the bilinear interpolant of a node field (Simpson per cell)
  kRayMax = 2,        // largest cell value met, 0 when none
  kRayThreshold = 3,  // length inside cells whose value exceeds the threshold
};

struct RayRaster {
  double ox = 0, oy = 0, cw = 1, ch = 1;
  std::uint64_t nx = 1, ny = 1;  // last and second-to-last extent of the values
  std::uint32_t mode = 0;

  std::uint64_t ncx() const { return mode == kRayNode ? nx - 1 : nx; }
  std::uint64_t ncy() const { return mode == kRayNode ? ny - 1 : ny; }
  double x1() const { return static_cast<double>(ncx()) * cw + ox; }
  double y1() const { return static_cast<double>(ncy()) * ch + oy; }
};

// A NaN origin coordinate or segment end point leaves the segment's place on the raster undefined: the
// walk's comparisons would quietly drop or clip it, so its value (in every mode) and its derivatives are
// NaN instead.
inline bool ray_has_nan(const RayRaster& g, double x0, double y0, double x1, double y1) {
  return std::isnan(g.ox) || std::isnan(g.oy) || std::isnan(x0) || std::isnan(y0) || std::isnan(x1) ||
         std::isnan(y1);
}

// What a segment's end points make of it on the raster: a piece inside the box to walk, no piece, or no
// defined place (NaN in every mode).
enum class RayPlace { walk, miss, undefined };

// The piece of a segment that lies in the raster's box: start (x0, y0), direction (dx, dy) and end
// (x1, y1) as given or clipped (the start plus the direction may round elsewhere), each end inside the box
// (on its edge where the segment was clipped); and the segment's own ends (sx0, sy0) -> (sx1, sy1), on
// whose exact line the walk decides the order of crossings its rounded parameters cannot tell apart.
template <class Num>
struct RayPiece {
  Num x0, y0, dx, dy, x1, y1;
  double sx0 = 0, sy0 = 0, sx1 = 0, sy1 = 0;
};

// Grid line k along one axis: the one rounding of it that every decision of the clip and the walk reads.
inline double ray_line(std::uint64_t k, double size, double origin) {
  return static_cast<double>(k) * size + origin;
}

// The other coordinate of the segment a-b where its first coordinate equals u (between a's and b's),
// measured from the end nearer to u: |s| <= 1/2, so a segment much longer than the raster keeps the
// point's place to the rounding of the raster's own coordinates. Ends at infinity along this axis on both
// sides come level (ray_ends), and the line's other coordinate is the ends'.
template <class Num>
Num ray_at(double u, const Num& ua, const Num& va, const Num& ub, const Num& vb) {
  const bool a_nearer = std::abs(u - value_of(ua)) <= std::abs(u - value_of(ub));
  const Num& un = a_nearer ? ua : ub;
  const Num& vn = a_nearer ? va : vb;
  if (!std::isfinite(value_of(un))) return vn;
  // In halves, so that ends of opposite sign near the largest numbers do not overflow (exact otherwise).
  const Num s = (u * 0.5 - un * 0.5) / ((a_nearer ? ub : ua) * 0.5 - un * 0.5);
  return vn + (s * ((a_nearer ? vb : va) * 0.5 - vn * 0.5)) * 2.0;
}

// ray_at's value, vn + (u - un)(vf - vn) / (uf - un) with un, vn the end nearer to u, to about one rounding
// of the result: the differences are split exactly and the product and quotient carried in two parts, so
// a segment far longer than the raster is clipped where it lies, not within a rounding of its far ends.
// Numbers too large or too small to split keep ray_at's value.
inline double ray_at_value(double u, double ua, double va, double ub, double vb, double rounded) {
  const bool a_nearer = std::abs(u - ua) <= std::abs(u - ub);
  const double un = a_nearer ? ua : ub, vn = a_nearer ? va : vb, uf = a_nearer ? ub : ua, vf = a_nearer ? vb : va;
  for (const double x : {u, un, vn, uf, vf})
    if (!(x == 0.0 || (std::abs(x) < 0x1p400 && std::abs(x) > 0x1p-400))) return rounded;
  using math::two_product, math::two_sum, math::fast_two_sum;
  double al, bl, cl, pl, rl;
  const double ah = two_sum(u, -un, al), bh = two_sum(uf, -un, bl), ch = two_sum(vf, -vn, cl);
  if (bh == 0.0) return rounded;
  // (u - un)(vf - vn) in two parts
  const double ph = two_product(ah, ch, pl);
  double nl;
  const double nh = fast_two_sum(ph, pl + (ah * cl + al * ch), nl);
  // divided by (uf - un): a first quotient and the remainder's
  const double q1 = nh / bh;
  const double r1 = two_product(q1, bh, rl);
  const double q2 = ((((nh - r1) - rl) + nl) - q1 * bl) / bh;
  double e;
  const double s = two_sum(vn, q1, e);
  return s + (e + q2);
}

// Where the segment a-b meets the line whose first coordinate is u (between ua and ub), the sign of its
// other coordinate less V, in exact arithmetic; none where a difference of the numbers is not finite.
inline std::optional<int> ray_side_at(double u, double ua, double va, double ub, double vb, double V) {
  if (!(std::isfinite(ub - ua) && std::isfinite(vb - va) && std::isfinite(ua - u) && std::isfinite(va - V)))
    return std::nullopt;
  // v(u) - V = ((va - V)(ub - ua) + (u - ua)(vb - va)) / (ub - ua)
  const int cross = math::exact_cross_sign(ub, ua, vb, va, ua, u, va, V);
  return ub > ua ? cross : -cross;
}

inline void set_value(double& x, double v) { x = v; }

template <std::size_t N, class V>
void set_value(Dual<N, V>& x, double v) {
  x.v = v;
}

// Where the segment from p (beyond the box edge u) towards q crosses that edge: false when the exact
// crossing lies beside the box (its other coordinate outside the n cells from origin), else true with
// that coordinate in `at`, computed (ray_at) and then placed on the same side of the box's edges and of
// every grid line as the exact crossing: on a line where the exact crossing is, strictly between two
// where it is. So a segment through the box's corner is clipped there, not taken for a miss by a
// rounding, and the walk decides the cells at the clipped end as at the exact one.
template <class Num>
bool ray_clip_at(double u, const Num& up, const Num& vp, const Num& uq, const Num& vq, double origin, double size,
                 std::uint64_t n, Num& at) {
  at = ray_at(u, up, vp, uq, vq);
  const double pu = value_of(up), pv = value_of(vp), qu = value_of(uq), qv = value_of(vq);
  const double a = ray_at_value(u, pu, pv, qu, qv, value_of(at));
  set_value(at, a);
  auto line = [&](std::uint64_t k) { return k == 0 ? origin : ray_line(k, size, origin); };
  const double V0 = origin, V1 = line(n);
  double k_estimate = std::floor((a - V0) / size);
  if (!(k_estimate >= 0.0)) k_estimate = 0.0;
  std::uint64_t k = k_estimate > static_cast<double>(n - 1) ? n - 1 : static_cast<std::uint64_t>(k_estimate);
  // The computed crossing lies within a few roundings of the nearer end's coordinates from the exact one
  // (ray_at's own value; ray_at_value's is closer still): a line farther than that from it leaves no
  // doubt on which side the exact one lies.
  const double vn = std::abs(u - pu) <= std::abs(u - qu) ? pv : qv;
  auto normal = [](double x) { return x == 0.0 || (std::isfinite(x) && std::abs(x) >= 0x1p-960); };
  if (normal(u) && normal(pu) && normal(pv) && normal(qu) && normal(qv) && normal(a)) {
    const double bound = 0x1p-46 * (std::abs(vn) + std::abs(a - vn));
    if (a + bound < V0 || V1 < a - bound) return false;
    if (line(k) < a - bound && a + bound < line(k + 1)) return true;
  }
  auto side = [&](double V) { return ray_side_at(u, pu, pv, qu, qv, V); };
  const std::optional<int> s0 = side(V0), s1 = side(V1);
  if (!s0 || !s1) return V0 <= a && a <= V1;  // ends too far apart to subtract: the computed crossing
  if (*s0 < 0 || *s1 > 0) return false;
  auto at_or_above = [&](std::uint64_t m) { return side(line(m)).value_or(0) >= 0; };
  while (k > 0 && !at_or_above(k)) --k;
  while (k + 1 < n && at_or_above(k + 1)) ++k;
  const int lo = side(line(k)).value_or(0), hi = side(line(k + 1)).value_or(0);
  const double below = line(k), above = line(k + 1);
  const double inside_lo = std::nextafter(below, above), inside_hi = std::nextafter(above, below);
  if (lo == 0)
    set_value(at, below);
  else if (hi == 0)
    set_value(at, above);
  else if (inside_lo <= inside_hi)
    set_value(at, std::clamp(a, inside_lo, inside_hi));
  return true;
}

// The start of the segment's piece inside the box, going from end p towards end q: p itself when it lies
// in the box, else the point where the segment enters the box, on a box edge; false when it enters
// nowhere. The caller has ruled out ends both beyond one edge, so q lies across every edge p is beyond.
template <class Num>
bool ray_enter(const RayRaster& g, const Num& px, const Num& py, const Num& qx, const Num& qy, Num& x, Num& y,
               bool& clipped) {
  const double X0 = g.ox, X1 = g.x1(), Y0 = g.oy, Y1 = g.y1();
  const double u = value_of(px), w = value_of(py);
  const bool out_x = u < X0 || X1 < u, out_y = w < Y0 || Y1 < w;
  if (!out_x && !out_y) {
    x = px;
    y = py;
    return true;
  }
  clipped = true;
  Num at;
  if (out_x) {  // where it meets the x edge it faces; past that edge unless it is already beyond y's
    const double X = u < X0 ? X0 : X1;
    if (ray_clip_at(X, px, py, qx, qy, g.oy, g.ch, g.ncy(), at)) {
      x = constant<Num>(X);
      y = at;
      return true;
    }
    if (!out_y) return false;
  }
  const double Y = w < Y0 ? Y0 : Y1;
  if (!ray_clip_at(Y, py, px, qy, qx, g.ox, g.cw, g.ncx(), at)) return false;
  x = at;
  y = constant<Num>(Y);
  return true;
}

// An end point with an infinite coordinate stands for the limit as that coordinate grows without bound:
// - ends both beyond one edge of the box (at infinity or not) miss it;
// - one end at infinity along one axis, the other finite: the axis-parallel ray from the finite end (the
//   infinite end's other coordinate drops out of the limit);
// - both ends at infinity along one axis (on opposite sides) and level: that line, each end carrying half
//   of its derivative by height; not level: no limit (the line's height at the raster depends on how the
//   two ends grow);
// - ends at infinity along different axes: the segment runs ever farther from the raster, a miss;
// - an end infinite in both coordinates (its direction from the other end depends on how they grow), or
//   an infinite end with a raster not bounded: no limit.
// The derivatives by an infinite coordinate are 0. Replaces the ends by their limit form in place.
template <class Num>
RayPlace ray_ends(const RayRaster& g, Num& x0, Num& y0, Num& x1, Num& y1) {
  if (ray_has_nan(g, value_of(x0), value_of(y0), value_of(x1), value_of(y1))) return RayPlace::undefined;
  const double X0 = g.ox, X1 = g.x1(), Y0 = g.oy, Y1 = g.y1();
  auto beyond_one_edge = [&] {
    const double a = value_of(x0), b = value_of(y0), c = value_of(x1), d = value_of(y1);
    return (a < X0 && c < X0) || (a > X1 && c > X1) || (b < Y0 && d < Y0) || (b > Y1 && d > Y1);
  };
  if (beyond_one_edge()) return RayPlace::miss;
  const bool ia = std::isinf(value_of(x0)), ib = std::isinf(value_of(y0)), ic = std::isinf(value_of(x1)),
             id = std::isinf(value_of(y1));
  if (!(ia || ib || ic || id)) return RayPlace::walk;
  if ((ia && ib) || (ic && id)) return RayPlace::undefined;
  if (!(std::isfinite(X0) && std::isfinite(X1) && std::isfinite(Y0) && std::isfinite(Y1))) return RayPlace::undefined;
  if ((ia || ib) && (ic || id)) {
    if (ia != ic) return RayPlace::miss;
    Num& v0 = ia ? y0 : x0;
    Num& v1 = ia ? y1 : x1;
    if (value_of(v0) != value_of(v1)) return RayPlace::undefined;
    v0 = v0 + (v1 - v0) * 0.5;  // the same value; half of each end's partials
    v1 = v0;
    return RayPlace::walk;
  }
  if (ia) y0 = y1;
  if (ib) x0 = x1;
  if (ic) y1 = y0;
  if (id) x1 = x0;
  return beyond_one_edge() ? RayPlace::miss : RayPlace::walk;  // a ray beside the box
}

// Places segment x0, y0 -> x1, y1 on the raster: the piece of it inside the box (walk), clipped first so
// that the walk's crossings are parameters of that piece, not of a segment that may be far longer than
// the raster. A segment that meets the box only at a point it does not start and end at misses it.
template <class Num>
RayPlace ray_place(const RayRaster& g, Num x0, Num y0, Num x1, Num y1, RayPiece<Num>& piece) {
  const RayPlace place = ray_ends(g, x0, y0, x1, y1);
  if (place != RayPlace::walk) return place;
  bool clipped = false;
  Num ax, ay, bx, by;
  if (!ray_enter(g, x0, y0, x1, y1, ax, ay, clipped) || !ray_enter(g, x1, y1, x0, y0, bx, by, clipped))
    return RayPlace::miss;
  if (clipped) {
    // The clipped ends apart in the segment's order along its main axis (the signs of exact differences;
    // along the other axis a clip point's rounding may outweigh a shallow segment's rise).
    const double dx = value_of(x1) - value_of(x0), dy = value_of(y1) - value_of(y0);
    const bool along_x = std::abs(dx) >= std::abs(dy);
    const double e = along_x ? value_of(bx) - value_of(ax) : value_of(by) - value_of(ay);
    const double d = along_x ? dx : dy;
    if (!((e > 0.0 && d > 0.0) || (e < 0.0 && d < 0.0))) return RayPlace::miss;
  }
  piece = {ax, ay, bx - ax, by - ay, bx, by, value_of(x0), value_of(y0), value_of(x1), value_of(y1)};
  return RayPlace::walk;
}

// Whether segment m of a segments operand (x0, y0, x1, y1 per row) has no defined place on the raster.
template <class T>
bool ray_undefined(const RayRaster& g, std::span<const T> seg, std::uint64_t m) {
  double x0 = static_cast<double>(seg[4 * m]), y0 = static_cast<double>(seg[4 * m + 1]);
  double x1 = static_cast<double>(seg[4 * m + 2]), y1 = static_cast<double>(seg[4 * m + 3]);
  return ray_ends(g, x0, y0, x1, y1) == RayPlace::undefined;
}

// Start cell along one axis: floor of the grid coordinate, one less for a walk towards lower indices
// that starts on a grid line, clamped into 0 .. n - 1 (NaN gives 0).
inline std::uint64_t ray_start_cell(double u, double direction, std::uint64_t n) {
  double k = std::floor(u);
  if (direction < 0.0 && k == u) k = k - 1.0;
  if (!(k >= 0.0)) return 0;
  if (k > static_cast<double>(n - 1)) return n - 1;
  return static_cast<std::uint64_t>(k);
}

// The parameter at which the segment p0 + t*d crosses grid line k: the one rounding of it that every
// decision of the walk reads.
template <class Num>
Num ray_crossing(std::uint64_t k, double size, double origin, const Num& p0, const Num& d) {
  return (ray_line(k, size, origin) - p0) / d;
}

// The floor of a start's grid coordinate rounds differently from the walk's crossings, and near a line
// the two can disagree: a walk begun in a cell whose exit it has already passed would step back in t
// and count a stretch twice. So the start cell i of an axis the segment moves along is the one the
// crossings themselves give at ts: its entry line crossed, its exit line not. A start on a line lies in
// the cell beyond it along x (beyond = true) and in the cell before it along y, from which the walk
// crosses it at once for no length: the side of a grid corner the walk takes everywhere (ray_walk). The
// clip computed the box's lines the same way, so that cell lies within 0 .. n - 1. NaN crossings leave
// the estimate as it is.
template <class Crossing>
std::uint64_t ray_settle_cell(std::uint64_t i, bool up, std::uint64_t n, double ts, bool beyond,
                              Crossing&& crossing) {
  const std::uint64_t entry = up ? 0 : 1, exit = up ? 1 : 0;
  auto back = [&] { return up ? i > 0 : i + 1 < n; };
  auto ahead = [&] { return up ? i + 1 < n : i > 0; };
  auto step = [&](bool forward) { i = (forward == up) ? i + 1 : i - 1; };
  auto behind = [&](double t) { return beyond ? t <= ts : t < ts; };  // a line the start has passed
  while (back() && !behind(crossing(i + entry))) step(false);
  while (ahead() && behind(crossing(i + exit))) step(true);
  return i;
}

// The order in which the piece meets the vertical grid line X and the horizontal one Y, both ahead of it,
// where their rounded crossing parameters differ by d = tx - ty, no more than the most their roundings
// (and the clip points') can move them apart (ray_walk's slack): > 0 Y first, < 0 X first, 0 through
// their corner (X first too: the walk's side). The exact side of the corner (X, Y) of the segment's own
// line decides, so the walk passes every grid corner on the side of the exact segment and the gradient
// is that of one side of it.
template <class Num>
[[gnu::noinline, gnu::cold]] int ray_corner_order(const RayPiece<Num>& p, double X, double Y, double d) {
  const int rounded = d > 0.0 ? 1 : -1;
  const double ex = p.sx1 - p.sx0, ey = p.sy1 - p.sy0, dx = value_of(p.dx), dy = value_of(p.dy);
  // Ends too far apart to subtract, or a piece whose rounding turned it against the segment: the rounded
  // parameters.
  if (!(std::isfinite(ex) && std::isfinite(ey) && std::isfinite(X - p.sx0) && std::isfinite(Y - p.sy0)) ||
      (ex > 0.0) != (dx > 0.0) || (ey > 0.0) != (dy > 0.0) || ex == 0.0 || ey == 0.0)
    return rounded;
  // tx - ty = ((X - sx0) ey - (Y - sy0) ex) / (ex ey) on the segment's own parameter.
  const int cross = math::exact_cross_sign(X, p.sx0, Y, p.sy0, p.sx1, p.sx0, p.sy1, p.sy0);
  return (ex > 0.0) == (ey > 0.0) ? cross : -cross;
}

// Walks the piece x0 + t*dx (0 <= t <= 1) inside the box (ray_place) and calls piece(i, j, t0, t1) in
// walk order for every piece with t1 >= t0. Pieces of length zero are met where the walk passes a grid
// corner: it steps along x first and so passes through the side cell between for no length, whose ends
// carry the two crossings' derivatives; values skip such pieces, derivatives take them. A start or end
// on a grid line takes the same side (settle, before_end), so the derivatives are those of the segment
// moved a little to the side where it meets vertical lines first, at every corner alike. A corner the
// segment passes beside within rounding it passes on the segment's own side (ray_corner_order).
template <class Num, class Piece>
void ray_walk(const RayRaster& g, const RayPiece<Num>& p, Piece&& piece) {
  auto v = [](const Num& a) { return value_of(a); };
  const Num &x0 = p.x0, &y0 = p.y0, &dx = p.dx, &dy = p.dy;
  const double X0 = g.ox, Y0 = g.oy;
  const Num t_start = constant<Num>(0.0), t_end = constant<Num>(1.0);
  const std::uint64_t ncx = g.ncx(), ncy = g.ncy();
  const double ts = 0.0;
  std::uint64_t i = ray_start_cell((v(x0) - X0) / g.cw, v(dx), ncx);
  std::uint64_t j = ray_start_cell((v(y0) - Y0) / g.ch, v(dy), ncy);
  if (v(dx) != 0.0)
    i = ray_settle_cell(i, v(dx) > 0.0, ncx, ts, true,
                        [&](std::uint64_t k) { return ray_crossing(k, g.cw, X0, v(x0), v(dx)); });
  if (v(dy) != 0.0)
    j = ray_settle_cell(j, v(dy) > 0.0, ncy, ts, false,
                        [&](std::uint64_t k) { return ray_crossing(k, g.ch, Y0, v(y0), v(dy)); });
  const std::uint64_t sx = v(dx) > 0.0 ? 1 : 0, sy = v(dy) > 0.0 ? 1 : 0;
  // Whether the segment crosses a line before its end is read from the end's coordinate, exactly, as the
  // start cell is (a crossing parameter rounds). An end on a vertical line passes it, for no length, and
  // one on a horizontal line does not: the same side of a corner as the start and every corner between.
  auto before_end = [](double line, double d, double end, bool on_line) {
    return d > 0.0 ? (line < end || (on_line && line == end)) : (line > end || (on_line && line == end));
  };
  // How far the rounded tx - ty may lie from the exact segment's: the clip points within a few roundings of
  // the largest coordinates in play along each axis, those over the piece's extent along it, and a few
  // roundings of the parameters themselves (at most about 1). Below 2^-960 a rounding is absolute, as if
  // of that size.
  double slack = 0.0;
  if (v(dx) != 0.0 && v(dy) != 0.0) {
    const double mx = std::max({0x1p-960, std::abs(X0), std::abs(g.x1()), std::abs(p.sx0), std::abs(p.sx1)});
    const double my = std::max({0x1p-960, std::abs(Y0), std::abs(g.y1()), std::abs(p.sy0), std::abs(p.sy1)});
    const double ax = std::abs(v(dx)), ay = std::abs(v(dy));
    slack = 0x1p-42 * ((mx * ay + my * ax) / (ax * ay) + 1.0);  // NaN or inf out of range: always exact
  }
  std::uint64_t budget = ncx + ncy + 2;
  bool at_corner = false;
  Num t = t_start;
  // A start on the box's own horizontal edge has no row before it: the walk begins at that line's
  // crossing, as it would after a piece of length zero outside (which adds nothing).
  if (v(dy) != 0.0) {
    const Num entry = ray_crossing(v(dy) > 0.0 ? j : j + 1, g.ch, Y0, y0, dy);
    if (v(entry) == ts) t = entry;
  }
  for (;;) {
    const Num t_prev = t;
    Num t_new = t_end, tx = constant<Num>(0.0), ty = constant<Num>(0.0);
    bool move_x = false, move_y = false;
    // Recomputed from the cell index at every step, so no error builds up along the segment.
    const double X = ray_line(i + sx, g.cw, X0), Y = ray_line(j + sy, g.ch, Y0);
    const bool x_valid = v(dx) != 0.0 && before_end(X, v(dx), v(p.x1), true);
    const bool y_valid = v(dy) != 0.0 && before_end(Y, v(dy), v(p.y1), false);
    if (x_valid) tx = (X - x0) / dx;  // ray_crossing
    if (y_valid) ty = (Y - y0) / dy;
    // The rounded order decides the (often mispredicted) branch below as fast as it can; the slack's check
    // beside it almost never holds.
    bool y_first = v(tx) > v(ty), through = false;
    if (x_valid && y_valid && !(std::abs(v(tx) - v(ty)) > slack)) [[unlikely]] {
      const int order = ray_corner_order(p, X, Y, v(tx) - v(ty));
      y_first = order > 0;
      through = order == 0;
    }
    if (y_valid && (!x_valid || y_first)) {
      t_new = ty;
      move_y = true;
      // The second line of a corner the segment passes through: the side cell's piece has length zero
      // whatever the two crossings round to.
      if (at_corner) set_value(t_new, v(t_prev));
    } else if (x_valid) {  // a tie (a grid corner) steps along x first
      t_new = tx;
      move_x = true;
    }
    at_corner = through;  // stepped along x into the corner's side cell
    // Crossings met in order lie behind t only by a rounding: the second line of a corner passed on the
    // exact segment's side against the order of their rounded parameters, or a last line whose rounded
    // parameter passes the end. That piece has length zero, as at a corner itself, and carries both
    // crossings' derivatives; t never moves back, so the pieces add up to the clipped length.
    // (Values skip pieces of length zero: on plain numbers the piece behind t is left out.)
    if constexpr (std::is_same_v<Num, double>) {
      if (t_new >= t_prev) {
        piece(i, j, t_prev, t_new);
        t = t_new;
      }
    } else {
      if (v(t_new) < v(t_prev)) set_value(t_new, v(t_prev));
      piece(i, j, t_prev, t_new);
      t = t_new;
    }
    if (!move_x && !move_y) break;
    if (move_x) {
      if (v(dx) > 0.0) {
        if (++i == ncx) break;
      } else {
        if (i == 0) break;
        --i;
      }
    }
    if (move_y) {
      if (v(dy) > 0.0) {
        if (++j == ncy) break;
      } else {
        if (j == 0) break;
        --j;
      }
    }
    if (--budget == 0) break;
  }
}

// Bilinear interpolant of node cell (i, j) at parameter t; z points at the raster's first node.
template <class Num, class T>
Num raster_bilinear(const RayRaster& g, const T* z, std::uint64_t i, std::uint64_t j, const Num& x0,
                    const Num& y0, const Num& dx, const Num& dy, const Num& t) {
  const Num fx = ((dx * t + x0) - (static_cast<double>(i) * g.cw + g.ox)) / g.cw;
  const Num fy = ((dy * t + y0) - (static_cast<double>(j) * g.ch + g.oy)) / g.ch;
  const std::uint64_t k = j * g.nx + i;
  const double z00 = static_cast<double>(z[k]), z10 = static_cast<double>(z[k + 1]);
  const double z01 = static_cast<double>(z[k + g.nx]), z11 = static_cast<double>(z[k + g.nx + 1]);
  const Num one_x = 1.0 - fx, one_y = 1.0 - fy;
  return (((one_y * one_x) * z00 + (fx * one_y) * z10) + (fy * one_x) * z01) + (fy * fx) * z11;
}

// The cell along one axis that holds coordinate u of a point in the box: line k <= u < line k + 1, the
// last one for u on the far edge.
inline std::uint64_t ray_cell_of(double u, double size, double origin, std::uint64_t n) {
  std::uint64_t k = ray_start_cell((u - origin) / size, 1.0, n);
  while (k > 0 && u < ray_line(k, size, origin)) --k;
  while (k + 1 < n && ray_line(k + 1, size, origin) <= u) ++k;
  return k;
}

// A segment of length zero meets no cell: it has no piece of positive length, so its value is 0 in every
// mode. Its derivative by each end-point coordinate is the one-sided one as that coordinate grows (by
// x0 and x1 alike, the segment then runs from the point along +x for the step): the rule's rate in the
// cell it runs into, the one holding the point with a grid line's higher side (cell mode: the cell's
// value, threshold mode: 1 or 0, node mode: the interpolant at the point), 0 beyond the box's far edge.
template <class T>
double ray_point_rate(const RayRaster& g, const T* z, double x, double y, bool along_x, double threshold) {
  if (along_x ? !(x < g.x1()) : !(y < g.y1())) return 0.0;
  const std::uint64_t i = ray_cell_of(x, g.cw, g.ox, g.ncx()), j = ray_cell_of(y, g.ch, g.oy, g.ncy());
  if (g.mode == kRayNode) return raster_bilinear<double>(g, z, i, j, x, y, 0.0, 0.0, 0.0);
  const double v = static_cast<double>(z[j * g.nx + i]);
  return g.mode == kRayCell ? v : (v > threshold ? 1.0 : 0.0);
}

// The ray value of one segment over one raster z (modes 0, 1 and 3; mode 2 is ray_max) from its place
// (ray_place: walk or miss).
template <class Num, class T>
Num ray_sum(const RayRaster& g, const T* z, const Num& x0, const Num& y0, const Num& x1, const Num& y1,
            double threshold) {
  using math::hypot;
  Num sum = constant<Num>(0.0);
  RayPiece<Num> p;
  if (ray_place(g, x0, y0, x1, y1, p) != RayPlace::walk) return sum;
  if (value_of(p.dx) == 0.0 && value_of(p.dy) == 0.0) {  // length zero, never clipped (ray_point_rate)
    if constexpr (std::is_same_v<Num, double>) {
      return sum;
    } else {
      const double x = value_of(p.x0), y = value_of(p.y0);
      const Num sx = p.x0 + p.x1, sy = p.y0 + p.y1;  // value aside, the partials of both ends
      return (sx - value_of(sx)) * ray_point_rate(g, z, x, y, true, threshold) +
             (sy - value_of(sy)) * ray_point_rate(g, z, x, y, false, threshold);
    }
  }
  Num length = hypot(p.dx, p.dy);
  if constexpr (!std::is_same_v<Num, double>) {
    // The piece lies along the segment, so its length moves with its ends along the segment's direction,
    // read from the given ends: a piece clipped short (a sliver by a corner) has ends whose rounding may
    // tilt its own.
    const double ex = value_of(x1) - value_of(x0), ey = value_of(y1) - value_of(y0), e = math::hypot(ex, ey);
    if (std::isfinite(e) && e > 0.0) {
      const double v = value_of(length);
      length = p.dx * (ex / e) + p.dy * (ey / e);
      set_value(length, v);
    }
  }
  ray_walk(g, p, [&](std::uint64_t i, std::uint64_t j, const Num& t0, const Num& t1) {
    // A corner's piece of length zero moves no value (an infinite or NaN cell there included), only
    // derivatives.
    if constexpr (std::is_same_v<Num, double>)
      if (!(t1 > t0)) return;
    const Num w = (t1 - t0) * length;
    if (g.mode == kRayCell) {
      sum = sum + w * static_cast<double>(z[j * g.nx + i]);
    } else if (g.mode == kRayThreshold) {
      if (static_cast<double>(z[j * g.nx + i]) > threshold) sum = sum + w;
    } else {
      const Num f0 = raster_bilinear(g, z, i, j, p.x0, p.y0, p.dx, p.dy, t0);
      const Num f1 = raster_bilinear(g, z, i, j, p.x0, p.y0, p.dx, p.dy, (t0 + t1) * 0.5);
      const Num f2 = raster_bilinear(g, z, i, j, p.x0, p.y0, p.dx, p.dy, t1);
      sum = sum + (w * (f2 + (4.0 * f1 + f0))) / 6.0;
    }
  });
  return sum;
}

// Mode 2: the largest value of a cell met by a piece of positive length (the first on ties; NaN never
// wins), and its cell's index within the raster; -inf and no cell when none.
struct RayMax {
  double value = -std::numeric_limits<double>::infinity();
  std::uint64_t slot = 0;
  bool found = false;
};

template <class T>
RayMax ray_max(const RayRaster& g, const T* z, double x0, double y0, double x1, double y1) {
  RayMax best;
  RayPiece<double> p;
  // A segment of length zero meets no cell (ray_point_rate).
  if (ray_place(g, x0, y0, x1, y1, p) != RayPlace::walk || (p.dx == 0.0 && p.dy == 0.0)) return best;
  ray_walk(g, p, [&](std::uint64_t i, std::uint64_t j, double t0, double t1) {
    if (!(t1 > t0)) return;  // a corner's side cell, passed for no length
    const std::uint64_t k = j * g.nx + i;
    const double v = static_cast<double>(z[k]);
    if (v > best.value) best = {v, k, true};
  });
  return best;
}

Status ray_integral_fwd(FrameOperands& ops, ElementType type);
Status ray_integral_vjp(FrameOperands& ops, ElementType type);

}  // namespace corvane::physics
