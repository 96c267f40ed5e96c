#pragma once
// ln |Gamma(x)|, the C library's lgamma, through its reentrant form: lgamma itself writes the global
// signgam, a data race once kernels call it from several pool threads.

#include <math.h>

namespace corvane {

inline double log_gamma(double x) {
  int sign = 0;
  return ::lgamma_r(x, &sign);
}

}  // namespace corvane
