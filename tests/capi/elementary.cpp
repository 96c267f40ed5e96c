// The module's elementary functions with C linkage, for tests that form a kernel's expected bits in
// Python through ctypes (tests/ours.py). Built with the tests only, never shipped.

#include "math/atan.hpp"
#include "math/elementary.hpp"
#include "math/hypot.hpp"
#include "math/pow.hpp"
#include "math/trig.hpp"
#include "math/value.hpp"

#define CORVANE_UNARY(X) \
  X(exp) X(expm1) X(log) X(log1p) X(tanh) X(erf) X(erfc) X(sin) X(cos) X(tan) X(atan) X(acos) X(log2) X(log10) X(sqrt)
#define CORVANE_BINARY(X) X(pow) X(atan2) X(hypot)

extern "C" {
#define CORVANE_C1(name) \
  __attribute__((visibility("default"))) double corvane_##name(double x) { return corvane::math::name(x); }
#define CORVANE_C2(name)                                                    \
  __attribute__((visibility("default"))) double corvane_##name(double x, double y) { \
    return corvane::math::name(x, y);                                                \
  }
CORVANE_UNARY(CORVANE_C1)
CORVANE_BINARY(CORVANE_C2)
#undef CORVANE_C1
#undef CORVANE_C2
}
