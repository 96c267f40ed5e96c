// Squares of lanes turned in registers, against the index map they stand for, and the f32 square of the
// mixture against the widening loads and narrowing stores it stands in for.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/multivariate/f32_square.hpp"
#include "math/sorted_lanes.hpp"
#include "math/transpose.hpp"
#include "native/bits.hpp"

namespace corvane {
namespace {

template <class S, std::size_t L>
struct Vec {
  typedef S type __attribute__((vector_size(sizeof(S) * L)));
};

// An N x N square of entries i N + j held L / N rows to a register, turned: every lane must hold the
// entry of the mirrored place.
template <class S, std::size_t L, std::size_t N>
void expect_packed_transposed() {
  SCOPED_TRACE(testing::Message() << "lanes " << L << " of " << sizeof(S) << " bytes, square " << N);
  using V = typename Vec<S, L>::type;
  constexpr std::size_t R = L / N, M = N / R;
  V v[M];
  for (std::size_t k = 0; k < M; ++k)
    for (std::size_t q = 0; q < L; ++q) v[k][q] = static_cast<S>((R * k + q / N) * N + q % N);
  math::transpose_packed<N>(v);
  for (std::size_t k = 0; k < M; ++k)
    for (std::size_t q = 0; q < L; ++q)
      EXPECT_EQ(v[k][q], static_cast<S>((q % N) * N + R * k + q / N)) << "register " << k << " lane " << q;
}

TEST(Transpose, PackedSquaresMirrorEveryEntry) {
  expect_packed_transposed<float, 16, 8>();          // two rows to a 512-bit register
  expect_packed_transposed<float, 64, 16>();         // four rows to a register, two rounds
  expect_packed_transposed<float, 16, 4>();          // the whole square in one register
  expect_packed_transposed<float, 16, 16>();         // a row to a register
  expect_packed_transposed<float, 4, 2>();           // two rows to a 128-bit register
  expect_packed_transposed<double, 8, 8>();          // f64 rows
  expect_packed_transposed<std::int32_t, 8, 4>();    // integer lanes
}

#if defined(__AVX512F__)
// Entries whose bits a slip would show: signed zeros, subnormals, infinities, NaN payloads, and values
// that round when narrowed.
float f32_entry(std::size_t i) {
  constexpr float table[] = {-0.0f, 0.0f, 1.0e-45f, -3.0e-39f, std::numeric_limits<float>::infinity(),
                             std::bit_cast<float>(0x7fc12345u), std::bit_cast<float>(0xffa00001u), 1.0f / 3.0f};
  return i % 11 < 8 ? table[i % 11] : static_cast<float>(i) * 0.37f - 9.0f;
}
double f64_entry(std::size_t i) {
  constexpr double table[] = {-0.0, 1.0 / 3.0, 1.0e300, -1.0e-40, 1.0e-320,
                              std::bit_cast<double>(0x7ff8000123456789ull),
                              -std::numeric_limits<double>::infinity(), 0.1};
  return i % 13 < 8 ? table[i % 13] : static_cast<double>(i) * -1.37 + 5.0;
}
#endif

TEST(Transpose, F32SquareHasTheBitsOfLoadColumnsAndStoreLanes) {
#if !defined(__AVX512F__)
  GTEST_SKIP() << "no AVX-512 in this build";
#else
  {
    using V = math::f64v<8>;
    constexpr std::size_t stride = 11;  // rows longer than the square: the entries beside it stay
    std::vector<float> rows(8 * stride);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = f32_entry(i);
    for (std::size_t k0 : {std::size_t{0}, std::size_t{3}}) {
      V got[8], want[8];
      multivariate::load_f32_square(rows.data() + k0, stride, got);
      math::load_columns(rows.data(), stride, k0, 8, want);
      for (std::size_t c = 0; c < 8; ++c)
        for (std::size_t l = 0; l < 8; ++l)
          EXPECT_TRUE(test_bits::same_bits(got[c][l], want[c][l]))
              << "k0 " << k0 << " column " << c << " row " << l;

      V cols[8];
      for (std::size_t c = 0; c < 8; ++c)
        for (std::size_t l = 0; l < 8; ++l) cols[c][l] = f64_entry(8 * c + l + k0);
      std::vector<float> out(rows), ref(rows);
      multivariate::store_f32_square(out.data() + k0, stride, cols);
      math::transpose_lanes(cols);
      for (std::size_t l = 0; l < 8; ++l) math::store_lanes(ref.data() + l * stride, k0, 8, cols[l]);
      for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(ref[i]))
            << "k0 " << k0 << " entry " << i;
    }
  }
#endif
}

}  // namespace
}  // namespace corvane
