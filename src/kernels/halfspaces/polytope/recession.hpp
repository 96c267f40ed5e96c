#pragma once
// Whether a set {x : a_i . x <= b_i} with interior is unbounded: whether its recession cone
// {y : a_i . y <= 0} holds some y != 0. It does exactly when one of the six squares y_k = +-1,
// |y_j| <= 1 meets it; each is clipped by the rows as lines in the square's plane with every vertex
// kept as the two lines through it and every side decided by an exact determinant sign, so a cone
// pinned to a line (a prism) or a plane keeps its one direction. Four rows whose normals surround the
// origin prove at once that it holds none.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/halfspaces/polytope/farkas.hpp"
#include "math/exact_sign.hpp"

namespace corvane::halfspaces {

// Whether the four normals are about the origin (four_row_weights_sign not 0): then sum l_i a_i = 0
// with every l_i > 0 and the normals span space, and a_i . y <= 0 for all four leaves only y = 0
// (sum l_i a_i . y = 0 makes each term 0), exactly.
inline bool about_origin(const std::array<std::array<double, 3>, 4>& a) { return four_row_weights_sign(a) != 0; }

// A quick proof that no y != 0 has a_i . y <= 0 for every row: four rows about the origin among those
// whose unit normals n reach farthest along the four directions of a regular tetrahedron, else along
// the six axis directions. False proves nothing (has_recession then decides).
inline bool bounded_by_four(std::span<const std::array<double, 3>> a, std::span<const std::array<double, 3>> n,
                            std::span<const std::int32_t> order) {
  static constexpr double kDir[10][3] = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}, {1, 0, 0},
                                         {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  std::array<std::int32_t, 10> pick;
  std::array<double, 10> best;
  pick.fill(-1);
  best.fill(-1.0);
  for (std::int32_t i : order) {
    const auto& ni = n[static_cast<std::size_t>(i)];
    for (int d = 0; d < 10; ++d) {
      const double v = (kDir[d][0] * ni[0] + kDir[d][1] * ni[1]) + kDir[d][2] * ni[2];
      if (v > best[static_cast<std::size_t>(d)]) best[static_cast<std::size_t>(d)] = v, pick[static_cast<std::size_t>(d)] = i;
    }
  }
  auto test = [&](int p, int q, int r, int s) {
    const int at[4] = {p, q, r, s};
    std::array<std::array<double, 3>, 4> rows;
    for (int k = 0; k < 4; ++k) {
      const std::int32_t id = pick[static_cast<std::size_t>(at[k])];
      if (id < 0) return false;
      rows[static_cast<std::size_t>(k)] = a[static_cast<std::size_t>(id)];
    }
    return about_origin(rows);
  };
  if (test(0, 1, 2, 3)) return true;
  for (int p = 4; p < 10; ++p)
    for (int q = p + 1; q < 10; ++q)
      for (int r = q + 1; r < 10; ++r)
        for (int s = r + 1; s < 10; ++s)
          if (test(p, q, r, s)) return true;
  return false;
}

// Whether some y != 0 has a_i . y <= 0 for every row in `order`, exactly (see the opening comment).
inline bool has_recession(std::span<const std::array<double, 3>> a, std::span<const std::int32_t> order) {
  struct Line {
    double al, be, ga;  // al u + be v <= ga
  };
  struct Corner {
    std::int32_t l1, l2, edge;  // the lines through it, and the side that follows it
    int d;                      // the sign of the lines' determinant al1 be2 - al2 be1
  };
  std::vector<Line> lines;
  std::vector<Corner> poly, next;
  std::vector<int> side;
  auto det2 = [&](std::int32_t i, std::int32_t k) {
    const Line &x = lines[static_cast<std::size_t>(i)], &y = lines[static_cast<std::size_t>(k)];
    return math::product_difference_sign(x.al, y.be, y.al, x.be);
  };
  // Sign of line h's al u + be v - ga at the corner: -det[l1; l2; h] / (al1 be2 - al2 be1).
  auto sign_at = [&](const Corner& p, std::int32_t h) {
    const Line &x = lines[static_cast<std::size_t>(p.l1)], &y = lines[static_cast<std::size_t>(p.l2)],
               &w = lines[static_cast<std::size_t>(h)];
    return -p.d * math::exact_det3_sign({x.al, x.be, x.ga}, {y.al, y.be, y.ga}, {w.al, w.be, w.ga});
  };
  for (int k = 0; k < 3; ++k) {
    const int p = (k + 1) % 3, q = (k + 2) % 3;
    for (double s : {1.0, -1.0}) {
      // The square: bottom, right, top, left, counter-clockwise.
      lines = {{0.0, -1.0, 1.0}, {1.0, 0.0, 1.0}, {0.0, 1.0, 1.0}, {-1.0, 0.0, 1.0}};
      poly.clear();
      for (std::int32_t j = 0; j < 4; ++j) {
        Corner c{(j + 3) % 4, j, j, 0};
        c.d = det2(c.l1, c.l2);
        poly.push_back(c);
      }
      bool empty = false;
      for (std::int32_t i : order) {
        const auto& ai = a[static_cast<std::size_t>(i)];
        const Line l{ai[p], ai[q], -s * ai[k]};
        if (l.al == 0.0 && l.be == 0.0) {
          if (l.ga < 0.0) {
            empty = true;
            break;
          }
          continue;
        }
        const auto h = static_cast<std::int32_t>(lines.size());
        lines.push_back(l);
        side.resize(poly.size());
        bool any_out = false, any_in = false;
        for (std::size_t j = 0; j < poly.size(); ++j) {
          side[j] = sign_at(poly[j], h);
          any_out = any_out || side[j] > 0;
          any_in = any_in || side[j] <= 0;
        }
        if (!any_out) {
          lines.pop_back();
          continue;
        }
        if (!any_in) {
          empty = true;
          break;
        }
        next.clear();
        for (std::size_t j = 0; j < poly.size(); ++j) {
          const std::size_t jn = j + 1 == poly.size() ? 0 : j + 1;
          const Corner& P = poly[j];
          const int sp = side[j], sq = side[jn];
          if (sp <= 0) next.push_back({P.l1, P.l2, sq > 0 && sp == 0 ? h : P.edge, P.d});
          if (sp * sq < 0) {
            Corner x{P.edge, h, sp < 0 ? h : P.edge, 0};
            x.d = det2(x.l1, x.l2);
            next.push_back(x);
          }
        }
        poly.swap(next);
      }
      if (!empty) return true;
    }
  }
  return false;
}

}  // namespace corvane::halfspaces
