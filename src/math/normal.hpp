#pragma once
// The normal family with tails kept accurate: wherever exp(-x^2/2) or exp(x^2) multiplies a tail value
// the square is formed exactly (value plus its rounding error).

#include <cmath>

#include "math/constants.hpp"

namespace corvane {

// Rounding error e of s = t*t (s + e = t^2 exactly), by Dekker's split; valid for |t| < 1e100.
inline double square_error(double t, double s) {
  const double k = 134217729.0 * t;
  const double hi = k - (k - t);
  const double lo = t - hi;
  return lo * lo + ((hi + hi) * lo + (hi * hi - s));
}

// exp(-t^2/2) with the rounding error of the square compensated.
inline double exp_neg_half_square(double t) {
  const double s = t * t;
  const double c = (std::isnan(t) || std::fabs(t) >= 1e100) ? -0.0 : square_error(t, s) * (-0.5);
  const double e = std::exp(s * (-0.5));
  if (e == 0.0) return 0.0;
  return std::exp(c) * e;
}

// exp(x^2) erfc(x).
inline double erfcx(double x) {
  if (std::isnan(x)) return x;
  if (x < -26.7) return INFINITY;
  if (x < 26.0) {
    const double s = x * x;
    const double e = square_error(x, s);
    return std::erfc(x) * (std::exp(e) * std::exp(s));
  }
  // Asymptotic series with eight correction terms.
  const double c = 1.0 / ((x + x) * x);
  double term = -c;
  double sum = 1.0 - c;
  for (int k = 2; k <= 8; ++k) {
    term = ((-(2.0 * k - 1.0)) * c) * term;
    sum = sum + term;
  }
  return sum / (x * kSqrtPi);
}

// Standard normal distribution function; below -3 as a product of exp and erfcx.
inline double normal_cdf(double x) {
  if (x < -3.0) return erfcx(x * (-kInvSqrt2)) * (exp_neg_half_square(x) * 0.5);
  return std::erfc(x * (-kInvSqrt2)) * 0.5;
}

// Standard normal quantile for 0 < p <= 0.5: Acklam's rational approximation and one Halley step.
inline double normal_quantile(double p) {
  double x;
  if (p < 0.02425) {
    const double q = std::sqrt(std::log(p) * (-2.0));
    const double num =
        ((((-0.007784894002430293 * q + -0.3223964580411365) * q + -2.400758277161838) * q +
          -2.549732539343734) * q + 4.374664141464968) * q + 2.938163982698783;
    const double den =
        (((0.007784695709041462 * q + 0.3224671290700398) * q + 2.445134137142996) * q +
         3.754408661907416) * q + 1.0;
    x = num / den;
  } else {
    const double q = p - 0.5;
    const double r = q * q;
    const double a = ((((-39.69683028665376 * r + 220.9460984245205) * r + -275.9285104469687) * r +
                       138.3577518672690) * r + -30.66479806614716) * r + 2.506628277459239;
    const double b = ((((-54.47609879822406 * r + 161.5858368580409) * r + -155.6989798598866) * r +
                       66.80131188771972) * r + -13.28068155288572) * r + 1.0;
    x = (a * q) / b;
  }
  const double e = normal_cdf(x) - p;
  const double u = std::exp(x * (0.5 * x)) * (std::sqrt(kTwoPi) * e);
  return x - u / ((0.5 * x) * u + 1.0);
}

}  // namespace corvane
