#pragma once
// Per-observation value and partials of the Gaussian log-density, distribution function and quantile.

#include "kernels/univariate/probability_clamp.hpp"
#include "kernels/univariate/univariate.hpp"
#include "math/elementary.hpp"
#include "math/normal.hpp"
#include "math/normal_block.hpp"
#include "math/sorted_lanes.hpp"

namespace corvane::univariate {

// Quantile probabilities are clamped to [2^-1022, 1 - 2^-53] and raised to at least 1e-300 (NaN
// becomes 1e-300 here and is restored by score_sign).
template <class V>
inline V score_probability(V p) {
  const V clamped = clamp_probability(p);
  return math::select(clamped > 1e-300, clamped, math::splat<V>(1e-300));
}

// The quantile is taken of the smaller tail, q or 1 - q, and its sign restored; NaN stays NaN.
template <class V>
inline V score_tail(V q) {
  return math::select(q > 0.5, 1.0 - q, q);
}

template <class V>
inline V score_sign(V p, V q, V z) {
  return math::select(p != p, p, math::select(q > 0.5, -z, z));
}

template <class V>
inline V clamped_normal_score(V p) {
  const V q = score_probability(p);
  return score_sign(p, q, normal_quantile(score_tail(q)));
}

// clamped_normal_score of p[0 .. count) into z (not p: p is read again), the quantile by arm (the same
// bits).
template <class T>
inline void clamped_normal_scores(std::size_t count, const T* p, double* z) {
  math::for_each_run<LaneVec>(count, [&](std::size_t i, std::size_t m) {
    math::store_lanes(z, i, m, score_tail(score_probability(math::load_lanes<LaneVec>(p, i, m))));
  });
  normal_quantile_block(count, z, z);
  math::for_each_run<LaneVec>(count, [&](std::size_t i, std::size_t m) {
    const LaneVec pv = math::load_lanes<LaneVec>(p, i, m);
    math::store_lanes(z, i, m, score_sign(pv, score_probability(pv), math::load_lanes<LaneVec>(z, i, m)));
  });
}

// Quantiles whose value and partials are functions of the normal score z = clamped_normal_score(p) and
// the two parameters (D::at_score, D::partials_at_score): whole blocks take the scores by arm.
template <class D>
struct NormalScoreQuantile {
  static constexpr int params = 2;
  template <class V>
  static V value(V p, V mu, V sigma) {
    return D::at_score(clamped_normal_score(p), mu, sigma);
  }
  template <class V>
  static Partials<2, V> partials(V p, V mu, V sigma) {
    return D::partials_at_score(clamped_normal_score(p), mu, sigma);
  }
  template <class T>
  static void value_block(std::size_t count, const T* p, const std::array<const double*, 2>& q, T* y, double* z) {
    clamped_normal_scores(count, p, z);
    math::for_each_run<LaneVec>(count, [&](std::size_t i, std::size_t m) {
      math::store_lanes(y, i, m,
                        D::at_score(math::load_lanes<LaneVec>(z, i, m), math::load_lanes<LaneVec>(q[0], i, m),
                                    math::load_lanes<LaneVec>(q[1], i, m)));
    });
  }
  template <class T>
  static void partials_block(std::size_t count, const T* p, const std::array<const double*, 2>& q,
                             const std::array<double*, 3>& out) {
    clamped_normal_scores(count, p, out[0]);
    math::for_each_run<LaneVec>(count, [&](std::size_t i, std::size_t m) {
      const LaneVec z = math::load_lanes<LaneVec>(out[0], i, m);
      const Partials<2, LaneVec> r =
          D::partials_at_score(z, math::load_lanes<LaneVec>(q[0], i, m), math::load_lanes<LaneVec>(q[1], i, m));
      for (int k = 0; k < 3; ++k) math::store_lanes(out[k], i, m, r[k]);
    });
  }
};

struct LogpGaussian {
  static constexpr int params = 2;
  static auto bind(double mu, double sigma) {
    const double log_sigma = math::log(sigma);
    return [=](auto x) {
      const auto z = (x - mu) / sigma;
      return (((z * (-0.5)) * z) - log_sigma) - kLogSqrt2Pi;
    };
  }
  template <class V>
  static V value(V x, V mu, V sigma) {
    const V z = (x - mu) / sigma;
    return (((z * (-0.5)) * z) - math::log(sigma)) - kLogSqrt2Pi;
  }
  template <class V>
  static Partials<2, V> partials(V x, V mu, V sigma) {
    const V z = (x - mu) / sigma;
    return {(-z) / sigma, z / sigma, (z * z - 1.0) / sigma};
  }
};

struct CdfGaussian {
  static constexpr int params = 2;
  template <class V>
  static V standard(V x, V mu, V sigma) {
    return (x - mu) / sigma;
  }
  template <class V>
  static V value(V x, V mu, V sigma) {
    return normal_cdf(standard(x, mu, sigma));
  }
  // Whole blocks: Phi by arm.
  template <class T>
  static void value_block(std::size_t count, const T* x, const std::array<const double*, 2>& q, T* y, double* z) {
    math::for_each_run<LaneVec>(count, [&](std::size_t i, std::size_t m) {
      math::store_lanes(z, i, m,
                        standard(math::load_lanes<LaneVec>(x, i, m), math::load_lanes<LaneVec>(q[0], i, m),
                                 math::load_lanes<LaneVec>(q[1], i, m)));
    });
    normal_cdf_block(count, z, y);
  }
  template <class V>
  static Partials<2, V> partials(V x, V mu, V sigma) {
    const V z = standard(x, mu, sigma);
    const V g = (exp_neg_half_square(z) * kInvSqrt2Pi) / sigma;
    return {g, -g, z * (-g)};
  }
};

struct QGaussian : NormalScoreQuantile<QGaussian> {
  template <class V>
  static V at_score(V z, V mu, V sigma) {
    return mu + sigma * z;
  }
  template <class V>
  static Partials<2, V> partials_at_score(V z, V /*mu*/, V sigma) {
    const V phi = exp_neg_half_square(z) * kInvSqrt2Pi;
    return {sigma / phi, math::splat<V>(1.0), z};
  }
};

}  // namespace corvane::univariate
