#pragma once
// ln |Gamma(x)| of f64, the module's own (the host's lgamma writes the global signgam, and its bits
// differ between C libraries).
//
// Method: on [0.75, 2.5) one of three polynomials: around the zero at 1, ln Gamma(1 + t) = t P1(t) for
// |t| <= 1/4; around the minimum tc = 1.4616..., ln Gamma(tc + t) = Q(t) for t in [-0.212, 0.289];
// around the zero at 2, ln Gamma(2 + t) = t P2(t) for t in [-1/4, 1/2]. Every t is formed exactly
// (Sterbenz), so the zeros at 1 and 2 keep their relative accuracy. Below 0.75, ln Gamma(x) =
// ln Gamma(x + 1) - ln x with x + 1 never rounded (t = x, or t = x - (tc - 1)); from 2.5 to 10 the
// recurrence down to [1.5, 2.5) with the factors multiplied; from 10 on, Stirling's series
// (z - 1/2)(ln z - 1) + (ln(2 pi) - 1)/2 + sum B_2k / (2k (2k - 1) z^(2k - 1)), eight terms. Negative x
// by the reflection ln|Gamma(x)| = ln pi - ln|x sin(pi x)| - ln Gamma(-x).
//
// Coefficients: Chebyshev interpolants from mpmath.chebyfit at 50 digits, P1 of degree 18 (error
// 1.2e-18), Q of degree 16 (7e-20), P2 of degree 16 (9e-20). Accuracy: within 2 ulp for x > 0 (measured
// against mpmath, tests/test_elementary.py); for x < 0 within 2 ulp away from the zeros of the
// function, and within a few ulp of 1 in absolute terms near them (the reflection cancels there).
// Poles (0, the negative integers, and every x <= -2^52) give +inf; ln Gamma(+-inf) = +inf; NaN stays NaN.

#include <cmath>

#include "math/elementary.hpp"
#include "math/trig.hpp"
#include "math/value.hpp"

namespace corvane {

namespace detail {

inline constexpr double kGammaMinimum = 1.4616321449683622;  // tc, where Gamma has its minimum on x > 0

// ln Gamma(1 + t) / t for |t| <= 1/4.
inline constexpr double kLogGammaP1[] = {
    -0.06928380249485716, 0.07302784334409541,  -0.05663245272474891, 0.06020201298139458,
    -0.06682232999260808, 0.07159408341567752,  -0.07692618365330123, 0.08334719848486703,
    -0.09095417407951806, 0.10009962210510019,  -0.11133426359238932, 0.12550966713649744,
    -0.14404989678670604, 0.16955717701613895,  -0.20738555102861042, 0.27058080842771787,
    -0.4006856343865315,  0.8224670334241133,   -0.5772156649015329};
// ln Gamma(tc + t) for t in [1.25 - tc, 1.75 - tc].
inline constexpr double kLogGammaQ[] = {
    0.00010582129400058809, -0.00023417471856033143, 0.00035976137410416415, -0.0005542819318894867,
    0.0008776454245838924,  -0.001402204397519025,   0.0022597872291294863,  -0.0036845720188300895,
    0.0061005355471723454,  -0.010314222982053282,   0.01797067512070884,    -0.032788541089074016,
    0.06462494023888057,    -0.147587722994528,      0.4838361227238107,     -9.599975626867256e-17,
    -0.12148629053584961};
// ln Gamma(2 + t) / t for t in [-1/4, 1/2].
inline constexpr double kLogGammaP2[] = {
    -1.9137481138931194e-07, 8.146857411328497e-07,  -2.033222002556283e-06, 4.401747176774683e-06,
    -9.448239980847604e-06,  2.050603909075447e-05,  -4.4925295495177624e-05, 9.945747595707572e-05,
    -0.00022315480179108306, 0.000509669529008515,   -0.0011927539107169025, 0.0028905103306234585,
    -0.0073855510286848,     0.020580808427785754,   -0.06735230105319805,   0.3224670334241132,
    0.42278433509846713};
// B_2k / (2k (2k - 1)), k = 8 .. 1.
inline constexpr double kStirling[] = {-0.029550653594771242, 0.00641025641025641,   -0.0019175269175269176,
                                       0.0008417508417508417, -0.0005952380952380953, 0.0007936507936507937,
                                       -0.002777777777777778, 0.08333333333333333};

// ln Gamma(z) for z in [0.75, 2.5).
inline double log_gamma_core(double z) {
  if (z < 1.25) {
    const double t = z - 1.0;
    if (t == 0.0) return 0.0;  // +0, where t P1(t) would give -0
    return t * math::horner(t, kLogGammaP1);
  }
  if (z < 1.75) return math::horner(z - kGammaMinimum, kLogGammaQ);
  const double t = z - 2.0;
  return t * math::horner(t, kLogGammaP2);
}

// ln Gamma(z) for z > 0 (z finite).
inline double log_gamma_positive(double z) {
  if (z < 0.25) return z * math::horner(z, kLogGammaP1) - math::log(z);
  if (z < 0.75) return math::horner(z - (kGammaMinimum - 1.0), kLogGammaQ) - math::log(z);
  if (z < 2.5) return log_gamma_core(z);
  if (z < 10.0) {
    double product = 1.0;
    while (z >= 2.5) {
      z = z - 1.0;
      product = product * z;
    }
    return log_gamma_core(z) + math::log(product);
  }
  const double r = 1.0 / z;
  const double series = math::horner(r * r, kStirling) * r;
  return (z - 0.5) * (math::log(z) - 1.0) + (0.4189385332046727 + series);
}

// |sin(pi y)| for y > 0 below 2^52 (f = y - floor y is exact).
inline double abs_sin_pi(double y) {
  const double f = y - std::floor(y);
  const double g = f <= 0.5 ? f : 1.0 - f;
  if (g <= 0.25) return math::sin(3.141592653589793 * g);
  return math::cos(3.141592653589793 * (0.5 - g));
}

}  // namespace detail

inline double log_gamma(double x) {
  if (x != x) return x;
  const double a = std::fabs(x);
  if (a == INFINITY) return INFINITY;
  if (a < 0x1p-56) return a == 0.0 ? INFINITY : -math::log(a);  // ln Gamma(x) = -ln|x| - gamma x + ...
  if (x > 0.0) return detail::log_gamma_positive(x);
  if (a >= 0x1p52) return INFINITY;  // every such double is a negative integer
  const double s = detail::abs_sin_pi(a);
  if (s == 0.0) return INFINITY;
  return math::log(3.141592653589793 / (a * s)) - detail::log_gamma_positive(a);
}

}  // namespace corvane
