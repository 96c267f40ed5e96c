// One fan pair of the polygon overlap, (O, a, b) ∩ (O, c, d), measured by its one routine on plain
// numbers (a tie taken again on duals that carry the perturbation) and on the gradient's duals, against
// a plain clip of the triangle by the other's three half-planes in long double: random pairs, pairs
// on an integer grid (vertices on each other's rays and edge lines, edges along one line, shared
// vertices), and pairs whose edges run along one line within rounding. Both numbers take the same
// decisions, so the gradient's value is the value's, bit for bit.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernels/halfspaces/polygon_overlap.hpp"

namespace corvane::halfspaces {
namespace {

using P2 = Point2<long double>;

long double cross_ld(const P2& u, const P2& v) { return u.x * v.y - u.y * v.x; }

// The part of a convex polygon where h >= 0.
std::vector<P2> clip(const std::vector<P2>& in, auto h) {
  std::vector<P2> out;
  for (std::size_t k = 0; k < in.size(); ++k) {
    const P2 &p = in[k], &q = in[(k + 1) % in.size()];
    const long double hp = h(p), hq = h(q);
    if (hp >= 0) out.push_back(p);
    if ((hp > 0 && hq < 0) || (hp < 0 && hq > 0)) {
      const long double t = hp / (hp - hq);
      out.push_back({p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t});
    }
  }
  return out;
}

long double reference_area(const P2& a, const P2& b, const P2& c, const P2& d) {
  std::vector<P2> poly{{0, 0}, a, b};
  poly = clip(poly, [&](const P2& x) { return cross_ld(c, x); });
  poly = clip(poly, [&](const P2& x) { return -cross_ld(d, x); });
  const P2 e{d.x - c.x, d.y - c.y};
  poly = clip(poly, [&](const P2& x) { return cross_ld(e, P2{x.x - c.x, x.y - c.y}); });
  long double s = 0;
  for (std::size_t k = 0; k < poly.size(); ++k) s += cross_ld(poly[k], poly[(k + 1) % poly.size()]);
  return s / 2;
}

template <class N>
N pair_of(const Point2<double> (&v)[4], bool cut_c, bool cut_d, bool& tie) {
  PairVertex<N> w[4];
  for (int k = 0; k < 4; ++k) {
    if constexpr (std::is_same_v<N, double>) {
      w[k] = {{v[k].x, v[k].y}, v[k].x, v[k].y};
    } else {
      if constexpr (N::size > 8) {
        w[k] = {{N::seeded(v[k].x, 2 * k), N::seeded(v[k].y, 2 * k + 1)}, v[k].x, v[k].y};
      } else {
        w[k] = {{N::constant(v[k].x), N::constant(v[k].y)}, v[k].x, v[k].y};
      }
      if (k < 2) {  // the perturbation moves P's vertices
        const Point2<double> p = perturbation(v[k].x, v[k].y);
        w[k].at.x.d[N::size - 1] = p.x, w[k].at.y.d[N::size - 1] = p.y;
      }
    }
  }
  auto line = [](const PairVertex<N>& u, const PairVertex<N>& x) {
    Line<N> l{{x.at.x - u.at.x, x.at.y - u.at.y}, N{}};
    l.k = cross(l.e, u.at);
    return l;
  };
  return pair_area(w[0], w[1], w[2], w[3], line(w[0], w[1]), line(w[2], w[3]), cut_c, cut_d, tie, nullptr);
}

// The pair as the pair loop sees it: false where it is apart.
bool check_pair(const Point2<double> (&v)[4], double tol) {
  const auto &a = v[0], &b = v[1], &c = v[2], &d = v[3];
  if (!(cross(a, b) > 0.0 && cross(c, d) > 0.0)) return false;
  const int ca = ray_sign(c.x * a.y - c.y * a.x, c.x, c.y, a.x, a.y);
  const int cb = ray_sign(c.x * b.y - c.y * b.x, c.x, c.y, b.x, b.y);
  const int da = ray_sign(d.x * a.y - d.y * a.x, d.x, d.y, a.x, a.y);
  const int db = ray_sign(d.x * b.y - d.y * b.x, d.x, d.y, b.x, b.y);
  if ((ca <= 0 && cb <= 0) || (da >= 0 && db >= 0) || (ca >= 0 && da >= 0) || (cb <= 0 && db <= 0)) return false;
  bool tie = false;
  double value = pair_of<double>(v, ca < 0, db > 0, tie);
  if (tie) value = pair_of<Dual<1>>(v, ca < 0, db > 0, tie).v;
  bool unused = false;
  const Dual<9> dual = pair_of<Dual<9>>(v, ca < 0, db > 0, unused);
  auto ld = [](const Point2<double>& p) { return P2{p.x, p.y}; };
  const long double want = reference_area(ld(a), ld(b), ld(c), ld(d));
  EXPECT_NEAR(value, static_cast<double>(want), tol) << a.x << " " << a.y << " " << b.x << " " << b.y << " | " << c.x
                                                     << " " << c.y << " " << d.x << " " << d.y;
  EXPECT_EQ(value, dual.v);
  for (std::size_t k = 0; k < 8; ++k) EXPECT_TRUE(std::isfinite(dual.d[k]));
  return true;
}

TEST(PolygonOverlapPair, RandomPairsMatchAPlainClip) {
  std::mt19937_64 gen(1);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  int seen = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    const Point2<double> v[4] = {{u(gen), u(gen)}, {u(gen), u(gen)}, {u(gen), u(gen)}, {u(gen), u(gen)}};
    seen += check_pair(v, 1e-13);
  }
  EXPECT_GT(seen, 2000);
}

TEST(PolygonOverlapPair, IntegerGridPairsWithTiesMatchAPlainClip) {
  std::mt19937_64 gen(2);
  std::uniform_int_distribution<int> u(-3, 3);
  int seen = 0;
  for (int trial = 0; trial < 40000; ++trial) {
    Point2<double> v[4];
    for (auto& p : v) p = {static_cast<double>(u(gen)), static_cast<double>(u(gen))};
    if (trial % 3 == 0) v[2] = v[trial % 2];  // a shared vertex
    seen += check_pair(v, 1e-14);
  }
  EXPECT_GT(seen, 4000);
}

TEST(PolygonOverlapPair, EdgesAlongOneLineWithinRounding) {
  // The edge c -> d on the line of a -> b as decimals (a turned unit direction, slid along itself),
  // its ends a few ulps off it, its apex O on the same side.
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(0.0, 6.283185307179586), s(-0.6, 0.6);
  int seen = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    const double th = u(gen), dx = std::cos(th), dy = std::sin(th), off = 0.3 + 0.1 * s(gen);
    const Point2<double> base{dy * off, -dx * off};  // O lies off the line, on its left
    const double t0 = s(gen), t1 = t0 + 0.1 + std::abs(s(gen)), t2 = s(gen) * 0.5, t3 = t2 + 0.2 + std::abs(s(gen));
    const Point2<double> v[4] = {{base.x + t0 * dx, base.y + t0 * dy}, {base.x + t1 * dx, base.y + t1 * dy},
                                 {base.x + t2 * dx, base.y + t2 * dy}, {base.x + t3 * dx, base.y + t3 * dy}};
    seen += check_pair(v, 1e-15);
  }
  EXPECT_GT(seen, 5000);
}

}  // namespace
}  // namespace corvane::halfspaces
