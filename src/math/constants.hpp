#pragma once
// Constants shared by the special functions, the univariate family and the network routines: each is
// the double nearest the exact value.

namespace corvane {

inline constexpr double kInvSqrt2 = 0.7071067811865476;     // 1/sqrt(2)
inline constexpr double kInvSqrt2Pi = 0.3989422804014327;   // 1/sqrt(2 pi)
inline constexpr double kLogSqrt2Pi = 0.9189385332046727;   // log(sqrt(2 pi))
inline constexpr double kSqrtPi = 1.772453850905516;        // sqrt(pi)
inline constexpr double kTwoPi = 6.283185307179586;         // 2 pi

}  // namespace corvane
