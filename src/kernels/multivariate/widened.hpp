#pragma once
// An operand in f64 for kernels that compute in f64 whatever the element type.

#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

namespace corvane::multivariate {

// v itself for f64; f32 values widened into `store`, which the result views (keep it alive). The copy
// is a loop of ours, not vector's range constructor or assign: those are std's templates, one body
// for every instruction-set level, which a wider level's object may be the only one to emit.
template <class T>
std::span<const double> widened(std::span<const T> v, std::vector<double>& store) {
  if constexpr (std::is_same_v<T, double>) {
    return v;
  } else {
    store.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) store[i] = static_cast<double>(v[i]);
    return store;
  }
}

}  // namespace corvane::multivariate
