#pragma once
// A linear program in a few variables, max c . z over rows h . z <= g and the box |z_k| <= M, by
// Seidel's randomised incremental method (expected O(D! m) for m rows in D variables, the rows taken in
// the order given: the caller shuffles them). Written once over the number type: in doubles it is the
// fast program whose answer the caller then verifies exactly; over exact rationals (GMP's mpq_class)
// the same steps give the exact optimum value.
//
// The optimum so far is kept until a row cuts it off; the new optimum then lies on that row's plane
// (whether or not the optimum is unique: between an optimum of the larger program off the plane and
// the old one the segment crosses the plane at a point no worse), found by the same method one
// dimension down over the rows before it, the eliminated variable's two box sides first. So the value
// returned is the optimum whatever ties the rows hold, even where the point is one of a line of optima.

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

namespace corvane::halfspaces {

// A constraint h . z <= g of the program; id the row it came from, or -1 for a side of the box.
template <int D, class Num = double>
struct LpRow {
  std::array<Num, D> h;
  Num g;
  std::int32_t id;
};

// The rows the optimum lies on (one per variable, or two where a one-variable program's bounds
// crossed by rounding), ids as above.
struct LpBasis {
  std::array<std::int32_t, 8> id{};
  int size = 0;
  void add(std::int32_t i) {
    if (size < 8) id[static_cast<std::size_t>(size++)] = i;
  }
};

namespace lp_detail {

inline double magnitude(double x) { return std::fabs(x); }
template <class Num>
Num magnitude(const Num& x) {
  return x < 0 ? Num(-x) : x;
}

}  // namespace lp_detail

// max c . z over the rows and the box |z_k| <= M, into z; `basis` the rows the optimum lies on.
// Starts from the box's optimum (z_k = 0 where c_k = 0).
//
// In doubles: rows parallel to the plane to rounding (of their own largest coefficient) drop out of the
// smaller program (they bound nothing there that the plane's row does not, to that rounding), and a
// one-variable program whose bounds cross by rounding takes their midpoint: it never fails, and the
// caller checks what it found. Exactly: a row drops out only where it is exactly parallel, and every
// smaller program is feasible when the whole program is.
template <int D, class Num = double>
std::array<Num, D> seidel(std::span<const LpRow<D, Num>> rows, const std::array<Num, D>& c, const Num& M,
                          LpBasis& basis) {
  constexpr bool rounded = std::is_same_v<Num, double>;
  std::array<Num, D> z{};
  for (auto& v : z) v = 0;
  if constexpr (D == 1) {
    Num lo = -M, hi = M;
    std::int32_t lo_id = -1, hi_id = -1;
    for (const LpRow<1, Num>& r : rows) {
      if (r.h[0] > 0) {
        const Num v = r.g / r.h[0];
        if (v < hi) hi = v, hi_id = r.id;
      } else if (r.h[0] < 0) {
        const Num v = r.g / r.h[0];
        if (v > lo) lo = v, lo_id = r.id;
      }
    }
    if (lo > hi) {
      if constexpr (rounded) z[0] = lo * 0.5 + hi * 0.5;
      else z[0] = (lo + hi) / 2;
      basis.add(lo_id);
      basis.add(hi_id);
    } else if (c[0] > 0 || (c[0] == 0 && hi < 0)) {
      z[0] = hi;
      basis.add(hi_id);
    } else if (c[0] < 0 || lo > 0) {
      z[0] = lo;
      basis.add(lo_id);
    }
    return z;
  } else {
    for (int k = 0; k < D; ++k) z[k] = c[k] > 0 ? M : (c[k] < 0 ? Num(-M) : Num(0));
    basis = LpBasis{};
    // One store per thread and level, reused by every smaller program of that level (the level below
    // has its own), so that the expected O(m) work does not become O(m) allocations.
    thread_local std::vector<LpRow<D - 1, Num>> sub;
    std::array<Num, D - 1> q, cs;
    Num v, rr, t;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const LpRow<D, Num>& r = rows[i];
      v = 0;
      for (int k = 0; k < D; ++k) v += r.h[k] * z[k];
      if (v <= r.g) continue;
      int j = 0;
      for (int k = 1; k < D; ++k)
        if (lp_detail::magnitude(r.h[k]) > lp_detail::magnitude(r.h[j])) j = k;
      if (r.h[j] == 0) continue;  // 0 <= g < 0: only the box holds it, never a row of ours
      // z_j = rr - sum_k q_k z_k on the plane.
      rr = r.g / r.h[j];
      for (int k = 0, s = 0; k < D; ++k) {
        if (k == j) continue;
        q[s] = r.h[k] / r.h[j];
        cs[s] = c[k] - c[j] * q[s];
        ++s;
      }
      sub.clear();
      LpRow<D - 1, Num> side;
      for (int s = 0; s < D - 1; ++s) side.h[s] = -q[s];
      side.g = M - rr, side.id = -1;
      sub.push_back(side);
      for (int s = 0; s < D - 1; ++s) side.h[s] = q[s];
      side.g = M + rr;
      sub.push_back(side);
      for (std::size_t p = 0; p < i; ++p) {
        const LpRow<D, Num>& o = rows[p];
        LpRow<D - 1, Num> w;
        bool parallel = true;
        if constexpr (rounded) {
          double size = 0.0;
          for (int k = 0; k < D; ++k) size = std::fmax(size, std::fabs(o.h[k]));
          for (int k = 0, s = 0; k < D; ++k) {
            if (k == j) continue;
            const double tk = o.h[j] * q[s];
            w.h[s] = o.h[k] - tk;
            // Within the rounding of its own terms, or of the row's largest coefficient (a component
            // of the row itself far below the rest, 1e-323 beside 1, would else become a pivot and
            // send the smaller program's offsets to 1e305).
            if (std::fabs(w.h[s]) > 0x1p-50 * std::fmax(std::fabs(o.h[k]) + std::fabs(tk), size)) parallel = false;
            ++s;
          }
        } else {
          for (int k = 0, s = 0; k < D; ++k) {
            if (k == j) continue;
            t = o.h[j] * q[s];
            w.h[s] = o.h[k] - t;
            if (w.h[s] != 0) parallel = false;
            ++s;
          }
        }
        if (parallel) continue;
        w.g = o.g - o.h[j] * rr;
        w.id = o.id;
        sub.push_back(w);
      }
      LpBasis inner;
      const std::array<Num, D - 1> y = seidel<D - 1, Num>(sub, cs, M, inner);
      Num zj = rr;
      for (int k = 0, s = 0; k < D; ++k) {
        if (k == j) continue;
        z[k] = y[s];
        zj -= q[s] * y[s];
        ++s;
      }
      z[j] = zj;
      basis = inner;
      basis.add(r.id);
    }
    return z;
  }
}

}  // namespace corvane::halfspaces
