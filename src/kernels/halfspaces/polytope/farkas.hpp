#pragma once
// Certificates that a set {x : a_i . x <= b_i} has no interior: weights l_i >= 0, not all 0, on two,
// three or four rows with sum l_i a_i = 0 and sum l_i b_i <= 0. Then
// sum l_i a_i . x <= sum l_i b_i <= 0 = sum l_i a_i . x leaves every such row tight on the whole set.
// Exact (math/exact_sign.hpp): no rounded number decides.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/halfspaces/polytope/small_lp.hpp"
#include "math/exact_sign.hpp"

namespace corvane::halfspaces {

// The sign the weights l_i = (-1)^i det(the other three rows) of four rows share, 0 where one of them
// is 0 or their signs differ. With them sum l_i a_i = 0 (Cramer's rule), and with one sign and none 0
// the normals surround the origin and span space.
inline int four_row_weights_sign(std::span<const std::array<double, 3>, 4> a) {
  int s0 = 0;
  for (int i = 0; i < 4; ++i) {
    std::array<double, 3> r[3];
    for (int k = 0, t = 0; k < 4; ++k)
      if (k != i) r[t++] = a[static_cast<std::size_t>(k)];
    const int s = (i % 2 ? -1 : 1) * math::exact_det3_sign(r[0], r[1], r[2]);
    if (s == 0 || (i > 0 && s != s0)) return 0;
    s0 = s;
  }
  return s0;
}

// Whether rows l_i >= 0, not all 0, with sum l_i a_i = 0 exist among `rows` (two, three or four of
// them, sharing no smaller such set): then sign_out is the sign of sum l_i b_i. Exact.
inline bool farkas_sign(std::span<const std::array<double, 3>> a, std::span<const double> b, int& sign_out) {
  using math::exact_dot_sign;
  const std::size_t n = a.size();
  auto cross_c = [&](std::size_t i, std::size_t k, int c) {
    const int p = (c + 1) % 3, q = (c + 2) % 3;
    return math::product_difference_sign(a[i][p], a[k][q], a[i][q], a[k][p]);
  };
  if (n == 2) {
    // exactly opposite: a_1 = -mu a_0, mu > 0; l = (|a_1[j]|, |a_0[j]|)
    for (int c = 0; c < 3; ++c)
      if (cross_c(0, 1, c) != 0) return false;
    if (exact_dot_sign<3>(a[0], a[1]) >= 0) return false;
    const int j = a[0][0] != 0.0 ? 0 : (a[0][1] != 0.0 ? 1 : 2);
    sign_out = exact_dot_sign<2>({b[0], b[1]}, {std::fabs(a[1][j]), std::fabs(a[0][j])});
    return true;
  }
  if (n == 3) {
    if (math::exact_det3_sign(a[0], a[1], a[2]) != 0) return false;
    // Coplanar: l_i = (a_j x a_k)_c for (i, j, k) cyclic and a coordinate c the plane's normal has.
    for (int c = 0; c < 3; ++c) {
      const int s0 = cross_c(1, 2, c), s1 = cross_c(2, 0, c), s2 = cross_c(0, 1, c);
      if (s0 == 0 && s1 == 0 && s2 == 0) continue;
      if (!(s0 == s1 && s1 == s2)) return false;
      const int p = (c + 1) % 3, q = (c + 2) % 3;
      const std::array<double, 3> terms[6] = {
          {b[0], a[1][p], a[2][q]}, {-b[0], a[1][q], a[2][p]}, {b[1], a[2][p], a[0][q]},
          {-b[1], a[2][q], a[0][p]}, {b[2], a[0][p], a[1][q]}, {-b[2], a[0][q], a[1][p]}};
      sign_out = s0 * math::exact_products_sign<3>(terms, 6);
      return true;
    }
    return false;
  }
  if (n == 4) {
    const int s0 = four_row_weights_sign(a.first<4>());
    if (s0 == 0) return false;
    // sum_i l_i b_i, each l_i a determinant of three rows multiplied out: 24 products of four factors.
    std::array<double, 4> terms[24];
    int count = 0;
    static constexpr int kPerm[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {1, 0, 2}, {2, 1, 0}};
    for (int i = 0; i < 4; ++i) {
      int rows[3];
      for (int k = 0, t = 0; k < 4; ++k)
        if (k != i) rows[t++] = k;
      for (int p = 0; p < 6; ++p) {
        const double sign = (p < 3 ? 1.0 : -1.0) * (i % 2 ? -1.0 : 1.0);
        terms[count++] = {sign * b[static_cast<std::size_t>(i)], a[static_cast<std::size_t>(rows[0])][kPerm[p][0]],
                          a[static_cast<std::size_t>(rows[1])][kPerm[p][1]],
                          a[static_cast<std::size_t>(rows[2])][kPerm[p][2]]};
      }
    }
    sign_out = s0 * math::exact_products_sign<4>(terms, 24);
    return true;
  }
  return false;
}

// Whether rows of the basis (two, three or four of them, box sides left out) carry a Farkas
// certificate with sum l_i b_i <= 0 (farkas_sign): then the set has no interior, exactly.
inline bool basis_refutes(std::span<const std::array<double, 3>> a, std::span<const double> b, const LpBasis& basis) {
  std::array<std::array<double, 3>, 8> ba;
  std::array<double, 8> bb;
  int n = 0;
  for (int k = 0; k < basis.size; ++k) {
    const std::int32_t id = basis.id[static_cast<std::size_t>(k)];
    if (id < 0) continue;
    ba[static_cast<std::size_t>(n)] = a[static_cast<std::size_t>(id)];
    bb[static_cast<std::size_t>(n)] = b[static_cast<std::size_t>(id)];
    ++n;
  }
  for (unsigned mask = 1; mask < (1u << n); ++mask) {
    const int count = __builtin_popcount(mask);
    if (count < 2 || count > 4) continue;
    std::array<std::array<double, 3>, 4> sa4;
    std::array<double, 4> sb4;
    int t = 0;
    for (int k = 0; k < n; ++k)
      if (mask & (1u << k)) sa4[static_cast<std::size_t>(t)] = ba[static_cast<std::size_t>(k)], sb4[static_cast<std::size_t>(t++)] = bb[static_cast<std::size_t>(k)];
    int sign = 0;
    if (farkas_sign(std::span(sa4.data(), static_cast<std::size_t>(count)), std::span(sb4.data(), static_cast<std::size_t>(count)), sign) &&
        sign <= 0)
      return true;
  }
  return false;
}

}  // namespace corvane::halfspaces
