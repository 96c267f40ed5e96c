#pragma once
// Binned polynomial table: K bins cut by K + 1 ascending breaks, a degree D - 1 polynomial per bin,
// an optional log input transform, bin-local coordinates and an optional exp output transform.
// Per-point work runs on the shared pool; every per-point computation is f64.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bucket_order.hpp"
#include "base/checked.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "math/elementary.hpp"
#include "math/pow.hpp"
#include "math/reduce.hpp"

namespace corvane::curves {

inline constexpr double kLn10 = 2.302585092994046;
struct PolyTableConfig {
  std::uint32_t input_transform;
  std::uint32_t output_transform;
  bool local;
};

struct PolyTableDims {
  std::size_t bins;    // K
  std::size_t degree;  // D, coefficients per bin
};

template <class T>
ErrorOr<PolyTableConfig> read_poly_table_config(std::span<const T> config) {
  if (config.size() != 3) {
    return kernel_error("expected a {}-element configuration buffer, got {}", 3, config.size());
  }
  // A fraction, NaN or negative value reads the refused code too (never another transform or flag than
  // the one given); the message quotes the value as given.
  const std::uint32_t input = read_whole_code(config[0]), flag = read_whole_code(config[1]),
                      output = read_whole_code(config[2]);
  if (input > 2) return refused_value("poly_table", "input transform", "0, 1 or 2", config[0]);
  if (flag > 1) return refused_value("poly_table", "local flag", "0 or 1", config[1]);
  if (output > 2) return refused_value("poly_table", "output transform", "0, 1 or 2", config[2]);
  return PolyTableConfig{input, output, flag == 1};
}

inline ErrorOr<PolyTableDims> poly_table_check_dims(std::size_t break_count, std::size_t coeff_count) {
  if (break_count < 2) return KernelError{"poly_table: need at least 2 breaks"};
  const std::size_t k = break_count - 1;
  if (coeff_count == 0 || coeff_count % k != 0) {
    return kernel_error("poly_table: coeffs must be [K, D] for K = {} bins", k);
  }
  return PolyTableDims{k, coeff_count / k};
}

// Last interior break not above x; breaks[0] and breaks[K] are never compared, so points beyond the
// ends extrapolate the end bins. NaN takes bin 0.
template <class T>
std::size_t poly_table_bin(std::span<const T> breaks, std::size_t bins, T x) {
  if (bins < 2 || std::isnan(x) || x < breaks[1]) return 0;
  std::size_t lo = 1, hi = bins - 1;
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (x >= breaks[mid]) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

inline double poly_input(std::uint32_t code, double x) {
  switch (code) {
    case 1: return math::log(x);
    case 2: return math::log10(x);
    default: return x;
  }
}

inline double poly_input_slope(std::uint32_t code, double x) {
  switch (code) {
    case 1: return 1.0 / x;
    case 2: return 1.0 / (x * kLn10);
    default: return 1.0;
  }
}

inline double poly_output(std::uint32_t code, double p) {
  switch (code) {
    case 1: return math::exp(p);
    case 2: return math::pow(10.0, p);
    default: return p;
  }
}

inline double poly_output_slope(std::uint32_t code, double p) {
  switch (code) {
    case 1: return math::exp(p);
    case 2: return math::pow(10.0, p) * kLn10;
    default: return 1.0;
  }
}

template <class T>
double poly_coordinate(const PolyTableConfig& config, std::span<const T> breaks, std::size_t bin,
                       double x) {
  if (!config.local) return poly_input(config.input_transform, x);
  const double b = static_cast<double>(breaks[bin]);
  if (config.input_transform == 0) return x - b;
  return poly_input(config.input_transform, x) - poly_input(config.input_transform, b);
}

template <class T>
double poly_table_point(std::span<const T> breaks, std::span<const T> coeffs,
                        const PolyTableConfig& config, const PolyTableDims& dims, T xt) {
  const std::size_t bin = poly_table_bin(breaks, dims.bins, xt);
  const double u = poly_coordinate(config, breaks, bin, static_cast<double>(xt));
  const T* c = coeffs.data() + bin * dims.degree;
  double p = 0.0;
  for (std::size_t d = dims.degree; d-- > 0;) p = p * u + static_cast<double>(c[d]);
  return poly_output(config.output_transform, p);
}

// Points per pool task: the per-point work is a few dozen flops, so single-point tasks would cost more
// in scheduling than in arithmetic. Every point is still computed alone, so results do not change.
inline constexpr std::size_t kPolyTableGrain = 2048;

// Points per chunk of a cotangent slot's sum in the VJP; a power of two.
inline constexpr std::size_t kPolyTableBlock = 4096;

template <class T>
void poly_table_fwd_points(std::span<const T> x, std::span<const T> breaks, std::span<const T> coeffs,
                           const PolyTableConfig& config, const PolyTableDims& dims, std::span<T> y) {
  parallel_for_ranges(x.size(), kPolyTableGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      y[i] = static_cast<T>(poly_table_point(breaks, coeffs, config, dims, x[i]));
    }
  });
}

template <class T>
Status poly_table_fwd(std::span<const T> x, std::span<const T> breaks, std::span<const T> coeffs,
                      std::span<const T> config_buf, std::span<T> y) {
  CORVANE_TRY_ASSIGN(config, read_poly_table_config(config_buf));
  CORVANE_TRY_ASSIGN(dims, poly_table_check_dims(breaks.size(), coeffs.size()));
  if (y.size() != x.size()) return KernelError{"poly_table: output length mismatch"};
  poly_table_fwd_points(x, breaks, coeffs, config, dims, y);
  return std::nullopt;
}

// One point's cotangents, already multiplied by its output cotangent. Partials go to a caller-owned
// row of D values.
template <class T>
void poly_table_vjp_point(std::span<const T> breaks, std::span<const T> coeffs,
                          const PolyTableConfig& config, const PolyTableDims& dims, T xt, double g,
                          std::size_t& bin, double& dx, double& dbreak, std::span<double> partials) {
  bin = poly_table_bin(breaks, dims.bins, xt);
  const double x = static_cast<double>(xt);
  const double u = poly_coordinate(config, breaks, bin, x);
  const T* c = coeffs.data() + bin * dims.degree;
  double p = 0.0, s = 0.0;
  for (std::size_t d = dims.degree; d-- > 0;) {
    s = s * u + p;
    p = u * p + static_cast<double>(c[d]);
  }
  const double gv = g * poly_output_slope(config.output_transform, p);
  double w = 1.0;
  for (std::size_t d = 0; d < dims.degree; ++d) {
    partials[d] = gv * w;
    w = w * u;
  }
  dbreak = config.local
               ? (-gv * s) * poly_input_slope(config.input_transform, static_cast<double>(breaks[bin]))
               : 0.0;
  dx = poly_input_slope(config.input_transform, x) * (s * gv);
}

template <class T>
Status poly_table_vjp(std::span<const T> x, std::span<const T> breaks, std::span<const T> coeffs,
                      std::span<const T> config_buf, std::span<const T> g, std::span<T> dx,
                      std::span<T> dbreaks, std::span<T> dcoeffs) {
  CORVANE_TRY_ASSIGN(config, read_poly_table_config(config_buf));
  CORVANE_TRY_ASSIGN(dims, poly_table_check_dims(breaks.size(), coeffs.size()));
  const std::size_t n = x.size();
  if (g.size() != n || dx.size() != n || dbreaks.size() != breaks.size() ||
      dcoeffs.size() != coeffs.size()) {
    return KernelError{"poly_table: cotangent or gradient length mismatch"};
  }
  const std::size_t K = dims.bins;
  const std::size_t D = dims.degree;
  // Each shared cotangent slot sums its bin's points in point order. The points are grouped by bin
  // (a stable counting sort), and each bin's sequence is cut into chunks of power-of-two length:
  // whole blocks of kPolyTableBlock, then the binary decomposition of the remainder. A chunk's
  // pairwise total is a complete subtree of the slot's pairwise sum, so the chunks run on the pool
  // and joining their totals in order reproduces the one-by-one sum bit for bit.
  std::vector<std::size_t> bin(n);
  parallel_for_ranges(n, kPolyTableGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) bin[i] = poly_table_bin(breaks, K, x[i]);
  });
  const BucketOrder grouped = bucket_order(std::span<const std::size_t>(bin), K);
  const std::vector<std::size_t>& start = grouped.offsets;
  const std::vector<std::size_t>& order = grouped.order;
  struct Chunk {
    std::size_t first;  // offset into `order`
    std::size_t count;  // a power of two
  };
  std::vector<Chunk> chunks;
  std::vector<std::size_t> bin_chunks(K + 1, 0);  // chunks of bin b: [bin_chunks[b], bin_chunks[b + 1])
  for (std::size_t b = 0; b < K; ++b) {
    std::size_t at = start[b];
    std::size_t left = start[b + 1] - start[b];
    for (; left >= kPolyTableBlock; left -= kPolyTableBlock, at += kPolyTableBlock) {
      chunks.push_back({at, kPolyTableBlock});
    }
    for (std::size_t p = kPolyTableBlock / 2; p > 0; p /= 2) {
      if (left & p) {
        chunks.push_back({at, p});
        at += p;
      }
    }
    bin_chunks[b + 1] = chunks.size();
  }
  const std::size_t stride = D + 1;  // break slot, then the D coefficient slots
  std::vector<double> chunk_totals(chunks.size() * stride);
  parallel_for(chunks.size(), [&](std::size_t c) {
    std::vector<PairwiseSum> sums(stride);
    std::vector<double> partials(D);
    const Chunk chunk = chunks[c];
    for (std::size_t j = chunk.first; j < chunk.first + chunk.count; ++j) {
      const std::size_t i = order[j];
      std::size_t b = 0;
      double dxi = 0.0, dbreak = 0.0;
      poly_table_vjp_point(breaks, coeffs, config, dims, x[i], static_cast<double>(g[i]), b, dxi, dbreak,
                           std::span<double>(partials));
      dx[i] = static_cast<T>(dxi);
      sums[0].add(dbreak);
      for (std::size_t d = 0; d < D; ++d) sums[d + 1].add(partials[d]);
    }
    for (std::size_t s = 0; s < stride; ++s) chunk_totals[c * stride + s] = sums[s].total();
  });
  for (std::size_t b = 0; b <= K; ++b) dbreaks[b] = T(0);
  for (std::size_t b = 0; b < K; ++b) {
    for (std::size_t s = 0; s < stride; ++s) {
      PairwiseSum total;
      for (std::size_t c = bin_chunks[b]; c < bin_chunks[b + 1]; ++c) {
        total.append_block(chunks[c].count, chunk_totals[c * stride + s]);
      }
      const T value = static_cast<T>(total.total());
      if (s == 0) {
        dbreaks[b] = value;
      } else {
        dcoeffs[b * D + (s - 1)] = value;
      }
    }
  }
  return std::nullopt;
}

}  // namespace corvane::curves
