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

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "base/error.hpp"
#include "kernels/buffers.hpp"
#include "kernels/physics/number.hpp"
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
inline bool ray_undefined(const RayRaster& g, double x0, double y0, double x1, double y1) {
  return std::isnan(g.ox) || std::isnan(g.oy) || std::isnan(x0) || std::isnan(y0) || std::isnan(x1) ||
         std::isnan(y1);
}

// The same for segment m of a segments operand (x0, y0, x1, y1 per row).
template <class T>
bool ray_undefined(const RayRaster& g, std::span<const T> seg, std::uint64_t m) {
  return ray_undefined(g, static_cast<double>(seg[4 * m]), static_cast<double>(seg[4 * m + 1]),
                       static_cast<double>(seg[4 * m + 2]), static_cast<double>(seg[4 * m + 3]));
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

// Grid line k along one axis, and the parameter at which the segment p0 + t*d crosses it: the one
// rounding of each that every decision of the walk reads.
inline double ray_line(std::uint64_t k, double size, double origin) {
  return static_cast<double>(k) * size + origin;
}

template <class Num>
Num ray_crossing(std::uint64_t k, double size, double origin, const Num& p0, const Num& d) {
  return (ray_line(k, size, origin) - p0) / d;
}

// The floor of a start's grid coordinate rounds differently from the walk's crossings, and near a line
// the two can disagree: a walk begun in a cell whose exit it has already passed would step back in t
// and count a stretch twice. So the start cell i of an axis the segment moves along is the one the
// crossings themselves give at ts: its entry line crossed (parameter <= ts), its exit line not
// (parameter > ts); a start on a line lies in the cell beyond it. The clip computed the box's lines the
// same way, so that cell lies within 0 .. n - 1. NaN crossings leave the estimate as it is.
template <class Crossing>
std::uint64_t ray_settle_cell(std::uint64_t i, bool up, std::uint64_t n, double ts, Crossing&& crossing) {
  const std::uint64_t entry = up ? 0 : 1, exit = up ? 1 : 0;
  auto back = [&] { return up ? i > 0 : i + 1 < n; };
  auto ahead = [&] { return up ? i + 1 < n : i > 0; };
  auto step = [&](bool forward) { i = (forward == up) ? i + 1 : i - 1; };
  while (back() && crossing(i + entry) > ts) step(false);
  while (ahead() && crossing(i + exit) <= ts) step(true);
  return i;
}

// Clips the segment x0 + t*dx (0 <= t <= 1) to the box and calls piece(i, j, t0, t1) for every piece of
// positive length in walk order. False when the segment misses the box.
template <class Num, class Piece>
bool ray_walk(const RayRaster& g, const Num& x0, const Num& y0, const Num& dx, const Num& dy, Piece&& piece) {
  auto v = [](const Num& a) { return value_of(a); };
  const double X0 = g.ox, X1 = g.x1(), Y0 = g.oy, Y1 = g.y1();
  Num t_start = constant<Num>(0.0), t_end = constant<Num>(1.0);
  if (v(dx) != 0.0) {
    const Num ta = (X0 - x0) / dx, tb = (X1 - x0) / dx;
    const Num& exit = v(dx) < 0.0 ? ta : tb;
    const Num& entry = v(dx) < 0.0 ? tb : ta;
    if (v(exit) < 1.0) t_end = exit;
    if (v(entry) > 0.0) t_start = entry;
    if (!(v(t_end) > v(t_start))) return false;
  } else if (v(x0) < X0 || X1 < v(x0)) {
    return false;
  }
  if (v(dy) != 0.0) {
    const Num ta = (Y0 - y0) / dy, tb = (Y1 - y0) / dy;
    const Num& exit = v(dy) < 0.0 ? ta : tb;
    const Num& entry = v(dy) < 0.0 ? tb : ta;
    if (v(exit) < v(t_end)) t_end = exit;
    if (v(entry) > v(t_start)) t_start = entry;
    if (!(v(t_end) > v(t_start))) return false;
  } else if (v(y0) < Y0 || Y1 < v(y0)) {
    return false;
  }

  const std::uint64_t ncx = g.ncx(), ncy = g.ncy();
  const double ts = v(t_start);
  std::uint64_t i = ray_start_cell(((v(dx) * ts + v(x0)) - X0) / g.cw, v(dx), ncx);
  std::uint64_t j = ray_start_cell(((v(dy) * ts + v(y0)) - Y0) / g.ch, v(dy), ncy);
  if (v(dx) != 0.0)
    i = ray_settle_cell(i, v(dx) > 0.0, ncx, ts,
                        [&](std::uint64_t k) { return ray_crossing(k, g.cw, X0, v(x0), v(dx)); });
  if (v(dy) != 0.0)
    j = ray_settle_cell(j, v(dy) > 0.0, ncy, ts,
                        [&](std::uint64_t k) { return ray_crossing(k, g.ch, Y0, v(y0), v(dy)); });
  const std::uint64_t sx = v(dx) > 0.0 ? 1 : 0, sy = v(dy) > 0.0 ? 1 : 0;
  std::uint64_t budget = ncx + ncy + 2;
  Num t = t_start;
  for (;;) {
    const Num t_prev = t;
    Num t_new = t_end, tx = constant<Num>(0.0);
    bool x_valid = false, move_x = false, move_y = false;
    if (v(dx) != 0.0) {
      // Recomputed from the cell index at every step, so no error builds up along the segment.
      tx = ray_crossing(i + sx, g.cw, X0, x0, dx);
      x_valid = v(tx) < v(t_end);
    }
    const double cx = x_valid ? v(tx) : v(t_end);
    if (v(dy) != 0.0) {
      const Num ty = ray_crossing(j + sy, g.ch, Y0, y0, dy);
      if (cx > v(ty)) {
        t_new = ty;
        move_y = true;
      } else if (x_valid) {
        t_new = tx;
        move_x = true;
        move_y = v(ty) == v(tx);  // through a grid corner: diagonally, past the two touching cells
      }
    } else if (x_valid) {
      t_new = tx;
      move_x = true;
    }
    // Crossings met in order never lie behind t once the start cell is settled; t only moves forward
    // with a piece, so the pieces add up to the clipped length whatever the roundings.
    if (v(t_new) > v(t_prev)) {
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
  return true;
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

// The ray value of one segment over one raster z (modes 0, 1 and 3; mode 2 is ray_max).
template <class Num, class T>
Num ray_sum(const RayRaster& g, const T* z, const Num& x0, const Num& y0, const Num& x1, const Num& y1,
            double threshold) {
  using math::hypot;
  const Num dx = x1 - x0, dy = y1 - y0;
  const Num length = hypot(dx, dy);
  Num sum = constant<Num>(0.0);
  ray_walk(g, x0, y0, dx, dy, [&](std::uint64_t i, std::uint64_t j, const Num& t0, const Num& t1) {
    const Num w = (t1 - t0) * length;
    if (g.mode == kRayCell) {
      sum = sum + w * static_cast<double>(z[j * g.nx + i]);
    } else if (g.mode == kRayThreshold) {
      if (static_cast<double>(z[j * g.nx + i]) > threshold) sum = sum + w;
    } else {
      const Num f0 = raster_bilinear(g, z, i, j, x0, y0, dx, dy, t0);
      const Num f1 = raster_bilinear(g, z, i, j, x0, y0, dx, dy, (t0 + t1) * 0.5);
      const Num f2 = raster_bilinear(g, z, i, j, x0, y0, dx, dy, t1);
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
  ray_walk(g, x0, y0, x1 - x0, y1 - y0, [&](std::uint64_t i, std::uint64_t j, double, double) {
    const std::uint64_t k = j * g.nx + i;
    const double v = static_cast<double>(z[k]);
    if (v > best.value) best = {v, k, true};
  });
  return best;
}

Status ray_integral_fwd(FrameOperands& ops, ElementType type);
Status ray_integral_vjp(FrameOperands& ops, ElementType type);

}  // namespace corvane::physics
