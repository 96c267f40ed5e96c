#pragma once
// Lane vectors over rows of f64 numbers: contiguous runs, and blocks sorted by branch into index lists so
// that each branch runs a lane vector at a time and no lane computes another branch. A short run or list
// tail fills the spare lanes with zeros (contiguous) or with the list's first argument (lists), so every
// lane holds an argument its branch accepts; spare lanes are never stored.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace corvane::math {

template <class V>
inline constexpr std::size_t lanes_of = sizeof(V) / sizeof(double);

// The f32 vector with V's lane count.
template <class V>
struct F32Of {
  typedef float type __attribute__((vector_size(sizeof(V) / 2)));
};

// row[i .. i + count) widened to f64 (count <= the lane count).
template <class V, class T>
inline V load_lanes(const T* row, std::size_t i, std::size_t count) {
  V v{};
  if (count == lanes_of<V>) {
    if constexpr (std::is_same_v<T, double>) {
      std::memcpy(&v, row + i, sizeof v);
      return v;
    } else if constexpr (std::is_same_v<T, float> && !std::is_same_v<V, double>) {
      // One widening conversion of the register (exact), instead of a lane at a time.
      typename F32Of<V>::type f;
      std::memcpy(&f, row + i, sizeof f);
      return __builtin_convertvector(f, V);
    }
  }
  for (std::size_t j = 0; j < count; ++j) v[j] = static_cast<double>(row[i + j]);
  return v;
}

template <class V, class T>
inline void store_lanes(T* row, std::size_t i, std::size_t count, V v) {
  if (count == lanes_of<V>) {
    if constexpr (std::is_same_v<T, double>) {
      std::memcpy(row + i, &v, sizeof v);
      return;
    } else if constexpr (std::is_same_v<T, float> && !std::is_same_v<V, double>) {
      // One narrowing conversion (round to nearest, as each lane's cast).
      const auto f = __builtin_convertvector(v, typename F32Of<V>::type);
      std::memcpy(row + i, &f, sizeof f);
      return;
    }
  }
  for (std::size_t j = 0; j < count; ++j) row[i + j] = static_cast<T>(v[j]);
}

// f(i, m) for the runs [i, i + m) of [0, count), a lane vector each: the full runs in a loop of their
// own (m a constant there, so loads and stores are whole registers), then the short last run.
template <class V, class F>
inline void for_each_run(std::size_t count, F&& f) {
  std::size_t i = 0;
  for (; i + lanes_of<V> <= count; i += lanes_of<V>) f(i, lanes_of<V>);
  if (i < count) f(i, count - i);
}

// Indices 0 .. count - 1 (count <= Capacity) sorted into Branches lists, ascending within each.
template <std::size_t Branches, std::size_t Capacity>
struct BranchLists {
  static_assert(Capacity <= 65536, "indices are 16 bits");
  std::uint16_t index[Branches][Capacity];
  std::size_t size[Branches];

  // branch(i) in [0, Branches) for each i < count. Without a jump: i is written at every list's end
  // and only its own list grows (branches taken at random would mispredict half the time).
  template <class F>
  void sort(std::size_t count, F&& branch) {
    std::size_t n[Branches] = {};
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t b = branch(i);
      for (std::size_t k = 0; k < Branches; ++k) {
        index[k][n[k]] = static_cast<std::uint16_t>(i);
        n[k] += k == b;
      }
    }
    std::copy(n, n + Branches, size);
  }

  // The lanes of row at list b's entries j .. j + m (m <= the lane count).
  template <class V>
  V gather(std::size_t b, std::size_t j, std::size_t m, const double* row) const {
    V v;
    for (std::size_t k = 0; k < lanes_of<V>; ++k) v[k] = row[index[b][j + (k < m ? k : 0)]];
    return v;
  }

  template <class V>
  void scatter(std::size_t b, std::size_t j, std::size_t m, V v, double* row) const {
    for (std::size_t k = 0; k < m; ++k) row[index[b][j + k]] = v[k];
  }

  // f(j, m) for list b's entries j .. j + m, a lane vector each (full runs first, as above).
  template <class V, class F>
  void for_each_run(std::size_t b, F&& f) const {
    math::for_each_run<V>(size[b], f);
  }

  // out[i] = f(in[i]) for the entries i of list b, on lane vectors.
  template <class V, class F>
  void map(std::size_t b, const double* in, double* out, F&& f) const {
    for_each_run<V>(b, [&](std::size_t j, std::size_t m) { scatter(b, j, m, V(f(gather<V>(b, j, m, in))), out); });
  }
};

}  // namespace corvane::math
