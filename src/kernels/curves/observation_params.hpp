#pragma once
// Per-observation curve parameters: a buffer of 1 value shared by every observation or n values, one
// each; and the shaping of a parameter's cotangent by its own output length.

#include <cstddef>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "math/reduce.hpp"

namespace corvane::curves {

template <class T>
struct ObservationParam {
  std::span<const T> values;
  double operator[](std::size_t i) const {
    return static_cast<double>(values[values.size() == 1 ? 0 : i]);
  }
};

inline Status check_observation_param(std::size_t count, std::size_t n) {
  if (count == 1 || count == n) return std::nullopt;
  return kernel_error("parameter length {} incompatible with {} observations", count, n);
}

// A parameter cotangent is either the total over observations (length 1) or one entry per
// observation (length n). Any other length would leave entries unwritten or read past the
// per-observation terms, so it is refused before the kernel writes anything.
inline Status check_param_cotangent(std::size_t count, std::size_t n) {
  if (count == 1 || count == n) return std::nullopt;
  return kernel_error("gradient output length {} incompatible with {} observations", count, n);
}

// terms holds one f64 contribution per observation; out was checked by check_param_cotangent.
template <class T>
void write_param_cotangent(std::span<T> out, std::span<const double> terms) {
  if (out.size() == 1) {
    out[0] = static_cast<T>(pairwise_sum(terms));
    return;
  }
  require(out.size() == terms.size(), "parameter cotangent length was checked");
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<T>(terms[i]);
}

}  // namespace corvane::curves
