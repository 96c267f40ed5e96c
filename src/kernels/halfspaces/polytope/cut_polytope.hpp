#pragma once
// A convex polytope kept as a closed surface while halfspaces cut it one after another. Each vertex is
// stored once and every face through it reads that one copy, so the faces close up whatever the
// rounding: a cut decides each vertex's side once (by the sign of n . p - h), and where an edge
// crosses the cutting plane it forms one new vertex, from the edge's two ends and their values, which
// the two faces along the edge and the cut's new face all use. Two faces that meet at a grazing angle
// therefore share their common edge, however badly the edge's position is determined, and the volume
// enclosed moves only by rounding when a decision rounding could flip.
//
// A vertex is kept to about twice the working precision (a high and a low part), and a plane's side is
// decided from the plane's value carried that far wherever the plain value is within its rounding of
// 0. A crossing is placed from the nearer end of its edge; when the polytope is `precise` it is formed
// in two parts and then moved once along the edge onto the plane by its residual, so it lies on the
// plane to rounding of the polytope's own size whatever the length of the edge: a long thin set keeps
// its thickness however it lies among the axes. Otherwise it is one double, to rounding of the nearer
// end's distance from the plane (enough where the box fits the set).
//
// Faces are cycles of vertex indices, counter-clockwise seen from outside, labelled with their plane
// (a plane may label several faces when rounding splits its face). Every vertex lies on three faces:
// a box corner on three box faces; a crossing on the two faces along its edge and the cut's face.
//
// A vertex records its three faces in their order about it: the edge along which faces[i] leaves the
// vertex is the edge faces[i + 1] (mod 3) arrives by. Its three edges are so named by the face that
// leaves along them, and a face crossing the cut on an edge names that edge from the removed end
// without asking which vertex is at the other end. Rounding can make the surface fold where planes
// meet at angles near the working precision (two faces that wrap a needle of rounding's width share
// two edges; a cut through the needle then removes a part held by those two edges alone, and its new
// face has two vertices, joined by two edges); an edge named by its ends would take the two edges
// between those vertices for one, and the faces' records would part from their cycles. Named so, every
// crossing is found by both faces along its edge and lies on the faces it records, whatever the sides
// the cut decides: the surface stays closed for any set of vertices removed.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/reserved_array.hpp"
#include "kernels/halfspaces/polytope/live_vertices.hpp"
#include "math/compensated.hpp"
#include "math/exact.hpp"
#include "math/exact_sign.hpp"
#include "math/value.hpp"

namespace corvane::halfspaces {

using Vec3 = std::array<double, 3>;

inline double dot3(const Vec3& a, const Vec3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
inline Vec3 cross3(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

struct CutVertex {
  Vec3 p;                                 // the position: p + the polytope's low part of it
  double value = 0.0;                     // n . p - h of the current cut
  std::array<std::int32_t, 3> faces{};    // the faces through the vertex, in their order about it
  // While the current cut removes the vertex: the crossing formed on edge k (the edge faces[k] leaves
  // along), -1 until formed.
  std::array<std::int32_t, 3> crossing{};
  std::int32_t next_on_cut = -1;          // on the cut's new face, the vertex after this one
  bool out = false;
};

// A face's cycle is cycles[begin, begin + size); size 0 once cut away. A cut writes the cycles it
// changes anew at the end of the store.
struct CutFace {
  std::int32_t plane;
  std::uint32_t begin, size;
};

// The records grow in room each cut makes before its loops (base/reserved_array.hpp).
struct CutPolytope {
  ReservedArray<CutVertex> vertices;
  ReservedArray<Vec3> lows;                       // per vertex, the low part of its position: precise cuts only
  LiveVertices live;                      // the vertices on the surface (live_vertices.hpp)
  ReservedArray<CutFace> faces;
  ReservedArray<std::int32_t> cycles;
  // Scratch of the cuts.
  ReservedArray<std::int32_t> removed, touched, made, spare;
  ReservedArray<std::uint32_t> face_mark;
  std::uint32_t cuts = 0;
  Vec3 reach{0.0, 0.0, 0.0};              // |coordinate k| <= reach[k] on the surface (the box's)
  // Crossings moved onto their plane by their residual (a long thin set across the axes needs it);
  // else placed from their ends' values alone, to rounding of the nearer end's distance, as one double.
  bool precise = false;
};

// The low part of vertex q's position (0 unless the cuts are precise).
inline const Vec3& low_part(const CutPolytope& P, std::int32_t q) {
  static constexpr Vec3 kZero = {0.0, 0.0, 0.0};
  return P.precise ? P.lows[static_cast<std::size_t>(q)] : kZero;
}

// a . (p + lo) - g, carried to about twice the working precision and rounded once
// (math/compensated.hpp): the products by error-free transformations, the low parts' products (small
// beside them) plainly.
inline double plane_value(const Vec3& a, const Vec3& p, const Vec3& lo, double g) {
  return math::dot2<3>(a, p, -g, (a[0] * lo[0] + a[1] * lo[1]) + a[2] * lo[2]);
}

// The box [lo, hi], its faces labelled first_plane + 0 ... 5 (-x, +x, -y, +y, -z, +z).
inline void start_box(CutPolytope& P, const Vec3& lo, const Vec3& hi, std::int32_t first_plane) {
  P.vertices.assign(8, CutVertex{});
  P.lows.assign(8, Vec3{0.0, 0.0, 0.0});
  P.live.clear();
  P.live.reserve_more(8, 8);
  for (std::int32_t k = 0; k < 8; ++k) {
    const int ix = k & 1, iy = (k >> 1) & 1, iz = (k >> 2) & 1;
    CutVertex& v = P.vertices[k];
    v.p = {ix ? hi[0] : lo[0], iy ? hi[1] : lo[1], iz ? hi[2] : lo[2]};
    // About a corner with an even count of high coordinates the faces run -x/+x, -y/+y, -z/+z in
    // that order, about the others the other way.
    v.faces = (ix + iy + iz) % 2 == 0 ? std::array<std::int32_t, 3>{ix, 2 + iy, 4 + iz}
                                      : std::array<std::int32_t, 3>{ix, 4 + iz, 2 + iy};
    P.live.add(k, v.p);
  }
  static constexpr std::int32_t kCycles[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                                                 {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
  P.faces.clear();
  P.cycles.clear();
  P.faces.reserve_more(6);
  P.cycles.reserve_more(24);
  for (std::int32_t f = 0; f < 6; ++f) {
    P.faces.push({first_plane + f, static_cast<std::uint32_t>(P.cycles.size()), 4});
    for (std::int32_t q : kCycles[f]) P.cycles.push(q);
  }
  P.face_mark.assign(6, 0);
  P.cuts = 0;
  for (int c = 0; c < 3; ++c) P.reach[c] = std::fmax(std::fabs(lo[c]), std::fabs(hi[c]));
}

namespace detail {

// plane_value kept out of the cut's loop over the vertices, which rarely needs it.
[[gnu::noinline]] inline double refined_value(const Vec3& a, const Vec3& p, const Vec3& lo, double g) {
  return plane_value(a, p, lo, g);
}

// Vertex q's value n . p - h as a cut decides its side: plain, and carried to twice the working
// precision where the plain value is within `near` (its rounding) of 0.
inline double side_value(const CutPolytope& P, std::int32_t q, const Vec3& n, double h, double near) {
  const Vec3& p = P.vertices[static_cast<std::size_t>(q)].p;
  const double value = dot3(n, p) - h;
  if (std::fabs(value) <= near) [[unlikely]]
    return refined_value(n, p, low_part(P, q), h);
  return value;
}

// The live vertices the cut n . x <= h removes (a value not <= 0: NaN too), into P.removed in the
// packed order, each with its value and no crossing yet. The packed coordinates give the plain values
// in blocks: a block whose every value lies below -near keeps all its vertices, and only the others
// are looked at one by one (side_value's values, the same bits as the block's where it has them).
inline void find_removed(CutPolytope& P, const Vec3& n, double h, double near) {
  const std::size_t count = P.live.size();
  P.removed.reserve_more(count);
  const LiveBlock* blocks = P.live.blocks();
  const double n0 = n[0], n1 = n[1], n2 = n[2], below = -near;
  const auto visit = [&](const LiveBlock& b, std::size_t entries) {
    for (std::size_t j = 0; j < entries; ++j) {
      if ((n0 * b.x[j] + n1 * b.y[j]) + n2 * b.z[j] - h < below) continue;
      const std::int32_t q = b.id[j];
      const double value = side_value(P, q, n, h, near);
      if (!(value <= 0.0)) {
        CutVertex& v = P.vertices[static_cast<std::size_t>(q)];
        v.value = value;
        v.crossing = {-1, -1, -1};
        P.removed.push(q);
      }
    }
  };
  // A register of lanes at a time; a block with any value not below -near (NaN included) is looked
  // at vertex by vertex. At most 256-bit registers: 512-bit arithmetic lowers the core's clock for the
  // work after this short scan too, which costs more than the wider scan saves.
  constexpr std::size_t L = std::min<std::size_t>(math::kRegisterLanes, 4);
  using Lanes = math::f64v<L>;
  const Lanes m0 = math::splat<Lanes>(n0), m1 = math::splat<Lanes>(n1), m2 = math::splat<Lanes>(n2);
  const Lanes offset = math::splat<Lanes>(h), low = math::splat<Lanes>(below);
  const std::size_t full = count / LiveBlock::kSize;
  for (std::size_t k = 0; k < full; ++k) {
    const LiveBlock& b = blocks[k];
    math::int_of<Lanes> kept = low == low;
    for (std::size_t j = 0; j < LiveBlock::kSize; j += L) {
      Lanes x, y, z;
      std::memcpy(&x, b.x + j, sizeof x);
      std::memcpy(&y, b.y + j, sizeof y);
      std::memcpy(&z, b.z + j, sizeof z);
      kept &= (m0 * x + m1 * y) + m2 * z - offset < low;
    }
    if (!math::all_lanes(kept)) [[unlikely]]
      visit(b, LiveBlock::kSize);
  }
  if (count % LiveBlock::kSize != 0) visit(blocks[full], count % LiveBlock::kSize);
}

// The crossing of the edge from kept vertex i to removed vertex o (positions p + low part) with the
// plane a . x = g, in two parts: from the nearer end, then once along the edge onto the plane by its
// residual. Out of line: only the precise cuts ask for it.
[[gnu::noinline]] inline void precise_crossing(const CutVertex& i, const Vec3& il, const CutVertex& o,
                                               const Vec3& ol, const Vec3& a, double g, Vec3& x, Vec3& xl) {
  const double vi = plane_value(a, i.p, il, g), vo = plane_value(a, o.p, ol, g);
  const bool from_in = -vi <= vo;  // value(in) <= 0 < value(out)
  const Vec3 &s = from_in ? i.p : o.p, &e = from_in ? o.p : i.p;
  const Vec3 &sl = from_in ? il : ol, &el = from_in ? ol : il;
  const double vs = from_in ? vi : vo, ve = from_in ? vo : vi;
  const double k = vs / (vs - ve);  // in [0, 1/2]
  Vec3 d;
  for (int c = 0; c < 3; ++c) {
    double de, pe, se;
    d[c] = math::two_sum(e[c], -s[c], de);
    const double dl = de + (el[c] - sl[c]);
    const double kd = math::two_product(k, d[c], pe);
    const double hi = math::two_sum(s[c], kd, se);
    x[c] = math::two_sum(hi, ((se + pe) + k * dl) + sl[c], xl[c]);  // hi may cancel to below its tail
  }
  // Where the ends' values differ by no more than their rounding (the edge lies in the plane to it:
  // a plane cut twice, or through a line of the surface), every point of the edge is on the plane to
  // that rounding, and a step formed from noise would move the crossing off its edge.
  double size = 2.0 * std::fabs(g);
  for (int c = 0; c < 3; ++c) size += std::fabs(a[c]) * (std::fabs(s[c]) + std::fabs(e[c]));
  if (!(std::fabs(ve - vs) > 0x1p-100 * size)) return;
  const double step = plane_value(a, x, xl, g) / (ve - vs);
  for (int c = 0; c < 3; ++c) x[c] = math::two_sum(x[c], xl[c] - step * d[c], xl[c]);
}

// Which of vertex v's faces f is (f is one of them).
inline int face_slot(const CutVertex& v, std::int32_t f) { return v.faces[0] == f ? 0 : (v.faces[1] == f ? 1 : 2); }

// The vertex where edge k of removed vertex `out` (to kept vertex `in`) crosses the cut, formed the
// first time either face along the edge asks for it. It lies on the edge's two faces, in the order
// that keeps the record's rule: faces[k] of `out` leaves the crossing towards `in`, which faces[k + 1]
// arrives by; the cut's face comes third, once chained.
[[gnu::always_inline]] inline std::int32_t crossing_vertex(CutPolytope& P, std::int32_t in, std::int32_t out, int k,
                                                           const Vec3& a, double g, double near) {
  CutVertex& o = P.vertices[static_cast<std::size_t>(out)];
  if (o.crossing[k] >= 0) return o.crossing[k];
  const auto index = static_cast<std::int32_t>(P.vertices.size());
  o.crossing[k] = index;
  // In room made before the cut's walk: `o` stays in place.
  CutVertex& x = P.vertices.append();
  x = CutVertex{};
  x.faces = {o.faces[k], o.faces[k == 2 ? 0 : k + 1], -1};
  if (P.precise) {
    Vec3& xl = P.lows.append();
    xl = {0.0, 0.0, 0.0};
    precise_crossing(P.vertices[static_cast<std::size_t>(in)], P.lows[static_cast<std::size_t>(in)], o,
                     P.lows[static_cast<std::size_t>(out)], a, g, x.p, xl);
  } else {
    // From the nearer end s towards the other end e (the kept end's value as the scan takes it).
    const CutVertex& i = P.vertices[static_cast<std::size_t>(in)];
    const double vi = side_value(P, in, a, g, near);
    const bool from_in = -vi <= o.value;  // value(in) <= 0 < value(out)
    const Vec3& s = from_in ? i.p : o.p;
    const Vec3& e = from_in ? o.p : i.p;
    const double vs = from_in ? vi : o.value, ve = from_in ? o.value : vi;
    const double t = vs / (vs - ve);  // in [0, 1/2]
    for (int c = 0; c < 3; ++c) x.p[c] = s[c] + t * (e[c] - s[c]);
  }
  P.made.push(index);
  return index;
}

}  // namespace detail

enum class CutResult { kUntouched, kCut, kEmpty };

// Cuts P down to {x : n . x <= h} (a NaN value counts as outside); the new face is labelled `plane`.
// n need not be a unit vector.
// kUntouched: every vertex inside, nothing changed. kEmpty: every vertex outside, P left as it was.
inline CutResult cut(CutPolytope& P, const Vec3& n, double h, std::int32_t plane) {
  P.removed.clear();
  // A plane beyond every point of the box's range (its offset overflowed in the box's unit) keeps or
  // removes everything.
  if (std::isinf(h)) return h > 0.0 || P.live.empty() ? CutResult::kUntouched : CutResult::kEmpty;
  // The plain value n . x - h takes six roundings: its error (the low parts' included) is within the
  // exact signs' margin for them; nearer 0 it is carried further.
  const double near = math::rounding_margin(6) * (((std::fabs(n[0]) * P.reach[0] + std::fabs(n[1]) * P.reach[1]) +
                                  std::fabs(n[2]) * P.reach[2]) + std::fabs(h));
  detail::find_removed(P, n, h, near);
  if (P.removed.empty()) return CutResult::kUntouched;
  if (P.removed.size() == P.live.size()) return CutResult::kEmpty;
  // Everything below runs in the order of the removed vertices' indices, whatever the packed order, so
  // the surface (its new vertices' indices, its cycles) follows the cuts alone.
  if (P.removed.size() > 8) {
    std::sort(P.removed.begin(), P.removed.end());
  } else {
    for (std::size_t i = 1; i < P.removed.size(); ++i)
      for (std::size_t j = i; j > 0 && P.removed[j - 1] > P.removed[j]; --j) std::swap(P.removed[j - 1], P.removed[j]);
  }
  for (std::int32_t q : P.removed) P.vertices[q].out = true;

  ++P.cuts;
  P.touched.clear();
  P.touched.reserve_more(3 * P.removed.size());
  // The touched faces' vertices: no face has more crossings than vertices, nor a new cycle more than
  // twice as many entries; the room for what the cut writes follows from them.
  std::size_t around = 0;
  for (std::int32_t q : P.removed) {
    for (std::int32_t f : P.vertices[q].faces) {
      if (P.face_mark[f] != P.cuts) {
        P.face_mark[f] = P.cuts;
        P.touched.push(f);
        around += P.faces[f].size;
      }
    }
  }
  P.vertices.reserve_more(around);
  if (P.precise) P.lows.reserve_more(around);
  P.made.clear();
  P.made.reserve_more(around);
  P.cycles.reserve_more(3 * around);
  CutVertex* V = P.vertices.data();
  for (std::int32_t f : P.touched) {
    const std::uint32_t begin = P.faces[f].begin, S = P.faces[f].size;
    const auto start = static_cast<std::uint32_t>(P.cycles.size());
    std::int32_t exit = -1, first_entry = -1;
    for (std::uint32_t j = 0; j < S; ++j) {
      const std::int32_t a = P.cycles[begin + j], b = P.cycles[begin + (j + 1 == S ? 0 : j + 1)];
      const bool a_out = V[a].out, b_out = V[b].out;
      if (!a_out) P.cycles.push(a);
      if (a_out == b_out) continue;
      // f leaves a removed a along the edge, which is a's edge of f; it arrives at a removed b by the
      // edge the face before f about b leaves along.
      const std::int32_t x = a_out ? detail::crossing_vertex(P, b, a, detail::face_slot(V[a], f), n, h, near)
                                   : detail::crossing_vertex(P, a, b, (detail::face_slot(V[b], f) + 2) % 3, n, h, near);
      P.cycles.push(x);
      if (!a_out) {
        exit = x;  // the face leaves the kept part at x and comes back at the next crossing
      } else if (exit >= 0) {
        V[x].next_on_cut = exit;  // the cut's face runs the closing edge the other way
        exit = -1;
      } else {
        first_entry = x;
      }
    }
    if (first_entry >= 0 && exit >= 0) V[first_entry].next_on_cut = exit;
    P.faces[f].begin = start;
    P.faces[f].size = static_cast<std::uint32_t>(P.cycles.size()) - start;
  }

  // The cut's face: the closing edges chained into cycles, one where the cut meets a convex surface.
  // Each crossing is entered on one face along its edge and left on the other, so the chains close.
  P.faces.reserve_more(P.made.size());
  P.face_mark.reserve_more(P.made.size());
  for (std::int32_t x : P.made) {
    if (V[x].faces[2] != -1) continue;
    const auto face = static_cast<std::int32_t>(P.faces.size());
    const auto start = static_cast<std::uint32_t>(P.cycles.size());
    std::int32_t c = x;
    while (c >= 0 && V[c].faces[2] == -1) {
      V[c].faces[2] = face;
      P.cycles.push(c);
      c = V[c].next_on_cut;
    }
    P.faces.push({plane, start, static_cast<std::uint32_t>(P.cycles.size()) - start});
    P.face_mark.push(0);
  }

  for (std::int32_t q : P.removed) P.live.remove(q);
  P.live.reserve_more(P.made.size(), P.vertices.size());
  for (std::int32_t q : P.made) P.live.add(q, V[q].p);
  // The store keeps the cycles replaced: past a few times the surface's own, they are dropped.
  if (P.cycles.size() > 16 * P.live.size() + 1024) {
    P.spare.clear();
    P.spare.reserve_more(P.cycles.size());
    for (CutFace& face : P.faces) {
      const auto start = static_cast<std::uint32_t>(P.spare.size());
      for (std::uint32_t j = 0; j < face.size; ++j) P.spare.push(P.cycles[face.begin + j]);
      face.begin = start;
    }
    P.cycles.swap(P.spare);
  }
  return CutResult::kCut;
}

}  // namespace corvane::halfspaces
