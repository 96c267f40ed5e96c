// The register-blocked small products against the textbook triple loop: every entry's bits, at every
// shape's edge (row blocks of four, one- and two-register column blocks and their tails), for p read
// as itself and transposed, with and without a minuend.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "math/matmul.hpp"

namespace corvane {
namespace {

// Sums each entry in plain order of l to get a reference, which both tests compare byte for byte
// with the library's result on the same operands. The strides decide how p is read: (s, 1) takes
// it as r rows of s, (1, r) as the transpose of an s by r array. The first test writes to a
// separate output over a grid of shapes; the second lets the output overlay the minuend.
void textbook(const std::vector<double>& p, std::size_t row, std::size_t col, const std::vector<double>& q,
              const double* a, std::vector<double>& c, std::size_t r, std::size_t s, std::size_t u) {
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t j = 0; j < u; ++j) {
      double acc = 0.0;
      for (std::size_t l = 0; l < s; ++l) acc = acc + p[i * row + l * col] * q[l * u + j];
      // The sum is finished before the one subtraction; taking products off a one by one would
      // round differently.
      c[i * u + j] = a ? a[i * u + j] - acc : acc;
    }
}

TEST(Matmul, EveryShapeMatchesTheTextbookLoopBitForBit) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> value(-3.0, 3.0);
  for (std::size_t r = 1; r <= 21; ++r)
    for (std::size_t s = 1; s <= 9; s += 4)
      for (std::size_t u = 1; u <= 21; ++u)
        for (int form = 0; form < 4; ++form) {
          // Bit 0 transposes and bit 1 subtracts, so form 3 does both.
          const bool transposed = form & 1, subtract = form & 2;
          // The -7.0 fill makes an entry the kernel leaves unwritten show up as a mismatch.
          std::vector<double> p(r * s), q(s * u), a(r * u), want(r * u), got(r * u, -7.0);
          // About one number in five is scaled to near 1e-300; a product of two such numbers
          // underflows to a signed zero.
          for (auto* v : {&p, &q, &a})
            for (double& x : *v) x = value(gen) * (gen() % 5 == 0 ? 1e-300 : 1.0);
          const std::size_t row = transposed ? 1 : s, col = transposed ? r : 1;
          textbook(p, row, col, q, subtract ? a.data() : nullptr, want, r, s, u);
          math::matmul_strided(p.data(), row, col, q.data(), got.data(), r, s, u, subtract ? a.data() : nullptr);
          // Comparing bytes also tells -0 from +0, which == would not.
          ASSERT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(double)))
              << "r " << r << " s " << s << " u " << u << " form " << form;
        }
}

TEST(Matmul, SubtractInPlaceReadsEachEntryBeforeWritingIt) {
  const std::size_t r = 7, s = 3, u = 10;
  std::vector<double> p(r * s), q(s * u), c(r * u), want(r * u);
  for (std::size_t e = 0; e < p.size(); ++e) p[e] = 0.5 + e;
  for (std::size_t e = 0; e < q.size(); ++e) q[e] = 1.0 / (1.0 + e);
  for (std::size_t e = 0; e < c.size(); ++e) c[e] = 3.0 * e;
  // The call overwrites c, so the reference needs this copy of the original minuend.
  const std::vector<double> a = c;
  textbook(p, s, 1, q, a.data(), want, r, s, u);
  math::matmul_subtract(c.data(), p.data(), q.data(), c.data(), r, s, u);
  EXPECT_EQ(0, std::memcmp(want.data(), c.data(), want.size() * sizeof(double)));
}

}  // namespace
}  // namespace corvane
