#pragma once
// Compound (aggregate) distributions on an integer grid by the Panjer recursion: S = X_1 + ... + X_N
// with N Poisson, negative binomial or binomial and the X_i i.i.d. on 0 .. m-1 grid units. The
// recursion is carried in a scaled form with a running log scale (windows rescaled by 2^±600), so long
// recursions neither overflow nor underflow. The VJP reruns it and runs the adjoint recursion
// backwards with its own scale; the coefficients' dependence on the parameters and g_0 is carried by
// dual numbers.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "kernels/dynamics/item_grads.hpp"
#include "math/dual.hpp"
#include "math/elementary.hpp"

namespace corvane::dynamics {

inline constexpr double kLn2 = 0.6931471805599453;
inline constexpr double kTwoTo600 = 4.149515568880993e180;
inline constexpr double kTwoToMinus600 = 2.409919865102884e-181;

struct CompoundDims {
  std::uint64_t params = 0;  // P: batch count of the frequency parameters
  std::uint64_t pmfs = 0;    // S: batch count of the severity pmfs
  std::uint64_t batch = 0;
};

inline ErrorOr<CompoundDims> compound_check_dims(std::uint64_t params_len, std::uint64_t pmf_len,
                                                std::uint64_t m) {
  CompoundDims out;
  if (m == 0) return KernelError{"compound: severity pmf must be non-empty"};
  if (params_len % 2 != 0) return kernel_error("buffer length {} is not a multiple of inner size {}", params_len, 2);
  if (pmf_len % m != 0) return kernel_error("buffer length {} is not a multiple of inner size {}", pmf_len, m);
  out.params = params_len / 2;
  out.pmfs = pmf_len / m;
  if (out.params == 1)
    out.batch = out.pmfs;
  else if (out.pmfs == 1 || out.pmfs == out.params)
    out.batch = out.params;
  else
    return kernel_error("incompatible batch counts: {} vs {}", out.params, out.pmfs);
  return out;
}

// (ln P(S = 0), a, b) of the family at the pmf's zero mass g0; one formula for doubles and duals.
template <class V>
std::array<V, 3> panjer_coefficients(std::uint32_t code, const V& p0, const V& p1, const V& g0) {
  using math::log;
  if (code == 0) return {(g0 + (-1.0)) * p0, V{}, p0};
  if (code == 1) {
    const V a = p1 / (p1 + 1.0);
    return {log((1.0 - g0) * p1 + 1.0) * (-p0), a, (p0 + (-1.0)) * a};
  }
  const V c = p1 / (1.0 - p1);
  return {log((g0 + (-1.0)) * p1 + 1.0) * p0, -c, (p0 + 1.0) * c};
}

// The binomial family at q = 1 (every trial a claim: N = n): a and b are infinite and the recursion's
// factor 1 / (1 - g0 a) is 0, but their products stay finite. This returns (ln P(S = 0), a c, b c),
// a c = -q / (1 - q + q g0) and b c = (n + 1) q / (1 - q + q g0), for the recursion with the factor 1.
inline bool binomial_at_one(std::uint32_t code, double q) { return code == 2 && q == 1.0; }

template <class V>
std::array<V, 3> panjer_coefficients_at_one(const V& p0, const V& p1, const V& g0) {
  using math::log;
  const V d = (1.0 - p1) + p1 * g0;
  return {log((g0 + (-1.0)) * p1 + 1.0) * p0, -(p1 / d), ((p0 + 1.0) * p1) / d};
}

// The scale exponent for a window whose largest magnitude is W (NaN skipped): -600 above 2^600,
// +600 below 2^-600 (but above 0), else 0; the window is multiplied by 2^e exactly.
inline int rescale_window(double* values, std::size_t count) {
  double w = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double a = std::fabs(values[i]);
    if (a > w) w = a;
  }
  double factor;
  int e;
  if (w > kTwoTo600) {
    factor = kTwoToMinus600;
    e = -600;
  } else if (w > 0.0 && w < kTwoToMinus600) {
    factor = kTwoTo600;
    e = 600;
  } else {
    return 0;
  }
  for (std::size_t i = 0; i < count; ++i) values[i] = values[i] * factor;
  return e;
}

// The recursion's factor 1 / (1 - g0 a); 1 where the coefficients already hold it (binomial at q = 1).
inline double panjer_factor(bool at_one, double a, double g0) { return at_one ? 1.0 : 1.0 / (1.0 - g0 * a); }

// The scaled recursion of one row: out[0 .. K]; u (K + 1 values) is work. When `first` and `scales` are
// given they receive u_k as first computed and the log scale in force at that moment.
inline void panjer_recursion(double l0, double a, double b, double c, std::span<const double> g, std::size_t K,
                             double* u, double* out, double* first = nullptr, double* scales = nullptr) {
  const std::size_t m = g.size();
  u[0] = 1.0;
  out[0] = math::exp(l0);
  double s = l0;
  if (first) {
    first[0] = 1.0;
    scales[0] = l0;
  }
  for (std::size_t k = 1; k <= K; ++k) {
    const std::size_t top = std::min(k, m - 1);
    const double kf = static_cast<double>(k);
    double t = 0.0;
    for (std::size_t j = 1; j <= top; ++j)
      t = t + (((static_cast<double>(j) * b) / kf + a) * g[j]) * u[k - j];
    u[k] = t * c;
    out[k] = u[k] * math::exp(s);
    if (first) {
      first[k] = u[k];
      scales[k] = s;
    }
    if (m >= 2) {
      const std::size_t w = std::min(m - 1, k + 1);
      const int e = rescale_window(u + (k + 1 - w), w);
      if (k < K) s = s + static_cast<double>(e) * (-kLn2);
    }
  }
}

template <class T>
struct CompoundInputs {
  std::span<const T> params, pmf;
  std::uint64_t m = 0;
  std::uint32_t code = 0;
  CompoundDims dims;

  void row(std::size_t y, double& p0, double& p1, std::vector<double>& g) const {
    const std::size_t pr = dims.params == 1 ? 0 : y;
    p0 = static_cast<double>(params[2 * pr]);
    p1 = static_cast<double>(params[2 * pr + 1]);
    const std::size_t sr = dims.pmfs == 1 ? 0 : y;
    g.resize(m);
    for (std::size_t j = 0; j < m; ++j) g[j] = static_cast<double>(pmf[sr * m + j]);
  }
};

template <class T>
void compound_fwd_rows(const CompoundInputs<T>& in, std::size_t K, std::span<T> out) {
  parallel_for_ranges(in.dims.batch, 1, [&](std::size_t begin, std::size_t end) {
    std::vector<double> u(K + 1, 0.0), row(K + 1, 0.0), g;
    for (std::size_t y = begin; y < end; ++y) {
      double p0, p1;
      in.row(y, p0, p1, g);
      const bool at_one = binomial_at_one(in.code, p1);
      const auto co = at_one ? panjer_coefficients_at_one<double>(p0, p1, g[0])
                             : panjer_coefficients<double>(in.code, p0, p1, g[0]);
      panjer_recursion(co[0], co[1], co[2], panjer_factor(at_one, co[1], g[0]), g, K, u.data(), row.data());
      for (std::size_t k = 0; k <= K; ++k) out[y * (K + 1) + k] = static_cast<T>(row[k]);
    }
  });
}

// h x D x exp(s + E). Where the product overflows although h, D and the scale are finite, the true
// value may still be finite: the binary exponents of h and D then join the log scale instead.
inline double scaled_product(double h, double d, double scale) {
  const double r = (h * d) * math::exp(scale);
  if (std::isfinite(r) || !std::isfinite(h) || !std::isfinite(d) || !std::isfinite(scale)) return r;
  int eh, ed;
  const double mh = std::frexp(h, &eh), md = std::frexp(d, &ed);
  return (mh * md) * math::exp(scale + static_cast<double>(eh + ed) * kLn2);
}

struct CompoundWork {
  std::vector<double> u, h, s, D, out, g;
  explicit CompoundWork(std::size_t K) : u(K + 1, 0.0), h(K + 1, 0.0), s(K + 1, 0.0), D(K + 1, 0.0), out(K + 1, 0.0) {}
};

using CompoundDual = Dual<3>;  // partials: parameter 0, parameter 1, g_0

// Record of row y: dp_0, dp_1, dg (m values), from the cotangent row c_0 .. c_K.
template <class T>
void compound_vjp_item(const CompoundInputs<T>& in, std::span<const T> cot, std::size_t K, std::size_t y,
                       std::span<double> rec, CompoundWork& w) {
  const std::size_t m = in.m;
  double p0, p1;
  in.row(y, p0, p1, w.g);
  const std::vector<double>& g = w.g;
  const bool at_one = binomial_at_one(in.code, p1);
  const CompoundDual d0 = CompoundDual::seeded(p0, 0), d1 = CompoundDual::seeded(p1, 1),
                     dg0 = CompoundDual::seeded(g[0], 2);
  const auto co = at_one ? panjer_coefficients_at_one<CompoundDual>(d0, d1, dg0)
                         : panjer_coefficients<CompoundDual>(in.code, d0, d1, dg0);
  const double l0 = co[0].v, a = co[1].v, b = co[2].v;
  const double C = panjer_factor(at_one, a, g[0]);
  panjer_recursion(l0, a, b, C, g, K, w.u.data(), w.out.data(), w.h.data(), w.s.data());
  const T* c = cot.data() + y * (K + 1);
  double* dg = rec.data() + 2;
  double* D = w.D.data();
  for (std::size_t k = 0; k <= K; ++k) D[k] = 0.0;
  double E = 0.0, Ga = 0.0, F0 = 0.0, F1 = 0.0;
  for (std::size_t i = K; i >= 1; --i) {
    D[i] = D[i] + static_cast<double>(c[i]) * math::exp(-E);
    const std::size_t top = std::min(i, m - 1);
    const double fi = static_cast<double>(i);
    for (std::size_t j = 1; j <= top; ++j) {
      const double H = D[i];
      const double lv = scaled_product(w.h[i - j], H, w.s[i - j] + E);
      const double I = static_cast<double>(j) / fi;
      const double J = b * I + a;
      const double kc = C * J;
      dg[j] = dg[j] + kc * lv;
      Ga = Ga + (C * g[j]) * lv;
      F0 = F0 + (J * g[j]) * lv;
      F1 = F1 + ((I * C) * g[j]) * lv;
      D[i - j] = D[i - j] + H * (kc * g[j]);
    }
    int e = 0;
    if (m >= 2) e = rescale_window(D + (i - top), top);
    E = E + static_cast<double>(e) * (-kLn2);
  }
  D[0] = static_cast<double>(c[0]) * math::exp(-E) + D[0];
  const double gl0 = D[0] * math::exp(E + w.s[0]);
  // The factor's own partials (by a and g0); at q = 1 the coefficients' duals hold them.
  if (!at_one) Ga = Ga + ((g[0] * C) * C) * F0;
  const double gb = F1;
  auto adjoint = [&](std::size_t k) {
    return (co[1].d[k] * Ga + co[0].d[k] * gl0) + co[2].d[k] * gb;
  };
  dg[0] = at_one ? adjoint(2) : adjoint(2) + ((a * C) * C) * F0;
  // The recursion is smooth in the binomial trial count as a real number (L0 and b are linear in it),
  // so it gets its derivative like every other parameter.
  rec[0] = adjoint(0);
  rec[1] = adjoint(1);
}

template <class T>
void compound_vjp(const CompoundInputs<T>& in, std::span<const T> cot, std::size_t K, std::span<T> dparams,
                  std::span<T> dpmf) {
  const std::size_t width = in.m + 2;
  auto records = collect_item_records(
      in.dims.batch, width, [&] { return CompoundWork(K); },
      [&](std::size_t y, std::span<double> rec, CompoundWork& w) { compound_vjp_item(in, cot, K, y, rec, w); });
  auto at = [&](std::size_t offset) {
    return [&records, width, offset](std::size_t y) { return records.data() + y * width + offset; };
  };
  write_item_gradients(dparams, in.dims.params, in.dims.batch, 2, at(0));
  write_item_gradients(dpmf, in.dims.pmfs, in.dims.batch, in.m, at(2));
}

}  // namespace corvane::dynamics
