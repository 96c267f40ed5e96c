#pragma once
// The value types the elementary functions are written over: one f64 number, or a compiler vector of
// f64 lanes. Every helper acts lane by lane with the same rounded operations as on one number, so a
// routine written once over V gives the same bits for a scalar and for every lane width (the build
// forbids contraction). Branches become selects: both arms are computed, each lane keeps one.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <concepts>
#include <type_traits>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvane::math {

#if defined(__AVX512F__)
// The 512-bit forms with every lane selected: the same instruction, without the unmasked intrinsics'
// undefined source register, which GCC 12 reports as maybe uninitialized.
inline constexpr __mmask8 kAllLanes = 0xff;
#endif

// L lanes of E (f64 numbers, or the f32 numbers and integers of a kernel's lanes) as one compiler vector.
// (A typedef inside a class: GCC drops vector_size from a dependent alias template.)
template <class E, std::size_t L>
struct VecOf {
  typedef E type __attribute__((vector_size(sizeof(E) * L)));
};
template <class E, std::size_t L>
using vec_t = typename VecOf<E, L>::type;
template <std::size_t L>
using f64v = vec_t<double, L>;

template <class V>
inline constexpr bool is_scalar_v = std::is_same_v<V, double>;

#if defined(__x86_64__)
// V's bits as the intrinsics' type of a register of its size (f64 lanes, or integer lanes for a mask),
// and back, so that each intrinsic wrapper below is one line. (The intrinsics' types carry attributes
// a template argument would drop, hence the branches.)
template <class V>
inline auto to_native(V x) {
  constexpr bool lanes_f64 = std::is_floating_point_v<std::remove_cvref_t<decltype(x[0])>>;
  const auto copy = [&x](auto n) {
    static_assert(sizeof n == sizeof x);
    __builtin_memcpy(&n, &x, sizeof n);
    return n;
  };
  if constexpr (sizeof(V) == 64 && lanes_f64) return copy(_mm512_setzero_pd());
  else if constexpr (sizeof(V) == 64) return copy(_mm512_setzero_si512());
  else if constexpr (sizeof(V) == 32 && lanes_f64) return copy(_mm256_setzero_pd());
  else if constexpr (sizeof(V) == 32) return copy(_mm256_setzero_si256());
  else if constexpr (lanes_f64) return copy(_mm_setzero_pd());
  else return copy(_mm_setzero_si128());
}

template <class V, class N>
inline V from_native(N n) {
  static_assert(sizeof(N) == sizeof(V));
  V x;
  __builtin_memcpy(&x, &n, sizeof x);
  return x;
}
#endif

// The f64 lanes of one vector register at the instruction-set level this file is compiled for. Lane
// loops take one register at a time: a wider vector type splits into registers for its arithmetic, but
// GCC lowers its comparisons and selects lane by lane, through general registers and the stack.
#if defined(__AVX512F__)
inline constexpr std::size_t kRegisterLanes = 8;
#elif defined(__AVX__)
inline constexpr std::size_t kRegisterLanes = 4;
#else
inline constexpr std::size_t kRegisterLanes = 2;
#endif
using RegisterVec = f64v<kRegisterLanes>;

// K registers of lanes E (f64 values, or their masks and integer twins) as one value: every operation
// acts register by register with E's own operations, so a routine written over the value type gives
// the same bits on a group as on each register alone. A long dependent chain (a recurrence, a
// polynomial) then runs as K interleaved chains, and the core works on one while waiting on another.
// (A wider compiler vector does this for arithmetic, but GCC lowers its comparisons and selects lane
// by lane.)
template <class E, std::size_t K>
struct RegisterGroup {
  E r[K];
  // Lane k of the whole group (read only: a lane is written through its register, r[k / L][k % L]).
  auto operator[](std::size_t k) const {
    constexpr std::size_t L = sizeof(E) / sizeof(r[0][0]);
    return r[k / L][k % L];
  }
  // The same bits as another lane type of E's size, register by register (a mask read as unsigned).
  template <class F>
    requires(sizeof(F) == sizeof(E))
  explicit operator RegisterGroup<F, K>() const {
    RegisterGroup<F, K> g;
    for (std::size_t j = 0; j < K; ++j) g.r[j] = F(r[j]);
    return g;
  }
};

// The registers of arguments a long dependent chain (a recurrence with a division, then exp) takes at a
// time as a group: the core interleaves the chains instead of waiting on each step of one. Four are
// enough to hide a step's latency at every level without running out of registers.
#if defined(CORVANE_ONE_REGISTER_CHAINS)
// The sanitized build takes one register at a time: instrumenting the four-register loops takes its
// compiler many minutes, and the grouping changes only how the work is scheduled, not what it computes.
inline constexpr std::size_t kChainRegisters = 1;
#else
inline constexpr std::size_t kChainRegisters = 4;
#endif

// K registers of E as a value: E itself for one, else a group.
template <class E, std::size_t K>
using RegistersOf = std::conditional_t<K == 1, E, RegisterGroup<E, K>>;

// The even (Odd = 0) or odd (Odd = 1) lanes of a followed by those of b: (a0, a2, ..., b0, b2, ...) or
// (a1, a3, ..., b1, b3, ...). One shuffle; filled lane by lane, a register is assembled from pieces
// through the stack.
template <std::size_t Odd, class V>
inline V alternate_lanes(V a, V b) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return V(__builtin_shufflevector(a, b, (2 * I + Odd)...));
  }(std::make_index_sequence<sizeof(V) / sizeof(double)>{});
}

template <class V>
inline constexpr std::size_t group_size_v = 0;  // 0: not a group
template <class E, std::size_t K>
inline constexpr std::size_t group_size_v<RegisterGroup<E, K>> = K;
template <class V>
inline constexpr bool is_group_v = group_size_v<V> > 0;

// The register or number j of an operand of a group operation (a number stands for every register).
template <class A>
inline decltype(auto) register_of(const A& a, std::size_t j) {
  if constexpr (is_group_v<A>)
    return (a.r[j]);
  else
    return (a);
}

// f applied to register j of each operand, for every j, as a group (the group operands share K). Always
// inlined, like horner: out of line, a group goes through memory both ways.
template <class F, class... A>
[[gnu::always_inline]] inline auto each_register(F f, const A&... a) {
  constexpr std::size_t K = std::max({group_size_v<A>...});
  const auto at = [&](std::size_t j) __attribute__((always_inline)) { return f(register_of(a, j)...); };
  return [&]<std::size_t... J>(std::index_sequence<J...>) __attribute__((always_inline)) {
    return RegisterGroup<decltype(at(0)), K>{{at(J)...}};
  }(std::make_index_sequence<K>{});
}

template <class A, class B>
concept GroupOperands = (is_group_v<A> || is_group_v<B>) && (is_group_v<A> || std::is_arithmetic_v<A>) &&
                        (is_group_v<B> || std::is_arithmetic_v<B>);

#define CORVANE_GROUP_BINARY(op)                                                        \
  template <class A, class B>                                                          \
    requires GroupOperands<A, B>                                                       \
  inline auto operator op(const A& a, const B& b) {                                    \
    return each_register([](const auto& u, const auto& v) { return u op v; }, a, b);   \
  }
CORVANE_GROUP_BINARY(+)
CORVANE_GROUP_BINARY(-)
CORVANE_GROUP_BINARY(*)
CORVANE_GROUP_BINARY(/)
CORVANE_GROUP_BINARY(&)
CORVANE_GROUP_BINARY(|)
CORVANE_GROUP_BINARY(^)
CORVANE_GROUP_BINARY(<<)
CORVANE_GROUP_BINARY(>>)
CORVANE_GROUP_BINARY(<)
CORVANE_GROUP_BINARY(<=)
CORVANE_GROUP_BINARY(>)
CORVANE_GROUP_BINARY(>=)
CORVANE_GROUP_BINARY(==)
CORVANE_GROUP_BINARY(!=)
#undef CORVANE_GROUP_BINARY

template <class E, std::size_t K>
inline RegisterGroup<E, K> operator-(const RegisterGroup<E, K>& a) {
  return each_register([](const auto& u) { return -u; }, a);
}
template <class E, std::size_t K>
inline RegisterGroup<E, K> operator~(const RegisterGroup<E, K>& a) {
  return each_register([](const auto& u) { return ~u; }, a);
}
template <class E, std::size_t K>
inline auto operator!(const RegisterGroup<E, K>& a) {
  return each_register([](const auto& u) { return !u; }, a);
}

// The register type of a group, or V itself.
template <class V>
struct RegisterOf {
  using type = V;
};
template <class E, std::size_t K>
struct RegisterOf<RegisterGroup<E, K>> {
  using type = E;
};
template <class V>
using register_t = typename RegisterOf<V>::type;

// One double, or a compiler vector of doubles (a float argument is refused, not widened in passing).
template <class V>
concept F64Value = is_scalar_v<V> || requires(V v) {
  { v[0] } -> std::convertible_to<double>;
  requires sizeof(V) % sizeof(double) == 0 && std::is_same_v<std::remove_cvref_t<decltype(v[0])>, double>;
};

// The integer type with V's lane layout (what a comparison of two V gives for vectors), and its
// unsigned twin.
template <class V>
using int_of = std::conditional_t<is_scalar_v<V>, std::int64_t, decltype(V{} < V{})>;

template <class V>
struct UintOf {
  typedef std::uint64_t type __attribute__((vector_size(sizeof(V))));
};
template <>
struct UintOf<double> {
  using type = std::uint64_t;
};
template <class E, std::size_t K>
struct UintOf<RegisterGroup<E, K>> {
  using type = RegisterGroup<typename UintOf<E>::type, K>;
};
template <class V>
using uint_of = typename UintOf<V>::type;

// c in every lane, bit for bit (a sum with a zero vector would turn -0 into +0), as a list of equal
// lanes, which GCC forms as one broadcast (a loop over the lanes goes through memory). Vectors of f32
// lanes take c as f32 (exact for an f32 value).
template <class V>
inline V splat(double c) {
  if constexpr (is_scalar_v<V>)
    return c;
  else if constexpr (is_group_v<V>) {
    V g;
    for (auto& r : g.r) r = splat<std::remove_cvref_t<decltype(r)>>(c);
    return g;
  }
  else {
    using E = std::remove_cvref_t<decltype(V{}[0])>;
    return [c]<std::size_t... I>(std::index_sequence<I...>) {
      return V{(static_cast<void>(I), static_cast<E>(c))...};
    }(std::make_index_sequence<sizeof(V) / sizeof(E)>{});
  }
}

// m ? a : b per lane; m is a bool, or a lane mask (all bits set where true).
template <class V, class M>
inline V select(M m, V a, V b) {
  if constexpr (is_group_v<V>)
    return each_register([](const auto& n, const auto& u, const auto& v) { return select(n, u, v); }, m, a, b);
  else
    return m ? a : b;  // a number's condition, or GCC's lane-wise vector condition
}

// Whether every lane of a lane mask is set: one mask test where the target has it (a lane-by-lane
// reduction moves each lane through a general register).
template <class M>
inline bool all_lanes(M m) {
  constexpr std::size_t L = sizeof(M) / sizeof(std::int64_t);
#if defined(__AVX512F__)
  if constexpr (L == 8) {
    const __m512i v = to_native(m);
    return _mm512_test_epi64_mask(v, v) == 0xff;
  }
#endif
#if defined(__AVX2__)
  if constexpr (L == 4) return _mm256_movemask_pd(_mm256_castsi256_pd(to_native(m))) == 15;
  if constexpr (L == 8) {
    __m256i half[2];
    __builtin_memcpy(half, &m, sizeof half);
    return _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_and_si256(half[0], half[1]))) == 15;
  }
#endif
#if defined(__SSE2__)
  if constexpr (L == 2) return _mm_movemask_pd(_mm_castsi128_pd(to_native(m))) == 3;
#endif
  bool all = true;
  for (std::size_t j = 0; j < L; ++j) all &= m[j] != 0;
  return all;
}

// (the registers' masks joined first: one test and one branch for the group)
template <class E, std::size_t K>
inline bool all_lanes(const RegisterGroup<E, K>& m) {
  E joined = m.r[0];
  for (std::size_t j = 1; j < K; ++j) joined &= m.r[j];
  return all_lanes(joined);
}

#if defined(__AVX512F__)
// The lanes of a 512-bit register at least lo as a mask (NaN lanes fail).
template <class V>
inline __mmask8 at_least_mask(V x, double lo) {
  return _mm512_cmp_pd_mask(to_native(x), _mm512_set1_pd(lo), _CMP_GE_OQ);
}

// The lanes of a 512-bit register within [lo, hi] as a mask: two compares, the second masked by the
// first (NaN lanes fail both).
template <class V>
inline __mmask8 within_mask(V x, double lo, double hi) {
  return _mm512_mask_cmp_pd_mask(at_least_mask(x, lo), to_native(x), _mm512_set1_pd(hi), _CMP_LE_OQ);
}
#endif

#if defined(__SSE2__) && !defined(__AVX__)
// The baseline level's test of every lane of x (a register or a group) against [lo, hi] (Upper) or
// [lo, inf): the compares, their AND and one mask test as SSE2 instructions. (GCC lowers a group's
// joined lane masks there through general registers, a dozen instructions a group.)
template <bool Upper, class V>
inline bool sse2_lanes_within(const V& x, double lo, double hi) {
  const __m128d low = _mm_set1_pd(lo), high = _mm_set1_pd(hi);
  const auto test = [&](const auto& r) {
    const __m128d v = to_native(r);
    if constexpr (Upper)
      return _mm_and_pd(_mm_cmpge_pd(v, low), _mm_cmple_pd(v, high));
    else
      return _mm_cmpge_pd(v, low);
  };
  __m128d all;
  if constexpr (is_group_v<V>) {
    all = test(x.r[0]);
    for (std::size_t j = 1; j < group_size_v<V>; ++j) all = _mm_and_pd(all, test(x.r[j]));
  } else {
    all = test(x);
  }
  return _mm_movemask_pd(all) == 3;
}

// V (two-lane registers, or a group of them) with every lane read from the two equal doubles at p
// (16-byte aligned).
template <class V>
inline V splat_pair(const double* p) {
  const __m128d v = _mm_load_pd(p);
  if constexpr (is_group_v<V>) {
    V g;
    for (auto& r : g.r) r = from_native<register_t<V>>(v);
    return g;
  } else {
    return from_native<V>(v);
  }
}
#endif

// Whether every lane of x is at least lo (false for NaN): lanes_within's test with one compare.
template <class V>
inline bool lanes_at_least(V x, double lo) {
  if constexpr (is_scalar_v<V>) {
    return x >= lo;
  } else {
#if defined(__AVX512F__)
    if constexpr (sizeof(register_t<V>) == 64) {
      if constexpr (is_group_v<V>) {
        return [&]<std::size_t... J>(std::index_sequence<J...>) {
          return (at_least_mask(x.r[J], lo) & ...) == 0xff;
        }(std::make_index_sequence<group_size_v<V>>{});
      } else {
        return at_least_mask(x, lo) == 0xff;
      }
    }
#endif
#if defined(__SSE2__) && !defined(__AVX__)
    if constexpr (sizeof(register_t<V>) == 16) return sse2_lanes_within<false>(x, lo, lo);
#endif
    return all_lanes(x >= lo);
  }
}

// Whether every lane of x lies in [lo, hi] (false for NaN): one test for a whole group (the registers'
// masks joined first), where a test per register would branch on each.
template <class V>
inline bool lanes_within(V x, double lo, double hi) {
  if constexpr (is_scalar_v<V>) {
    return (x >= lo) & (x <= hi);
  } else {
#if defined(__AVX512F__)
    if constexpr (sizeof(register_t<V>) == 64) {
      if constexpr (is_group_v<V>) {
        return [&]<std::size_t... J>(std::index_sequence<J...>) {
          return (within_mask(x.r[J], lo, hi) & ...) == 0xff;
        }(std::make_index_sequence<group_size_v<V>>{});
      } else {
        return within_mask(x, lo, hi) == 0xff;
      }
    }
#endif
#if defined(__SSE2__) && !defined(__AVX__)
    if constexpr (sizeof(register_t<V>) == 16) return sse2_lanes_within<true>(x, lo, hi);
#endif
    return all_lanes((x >= lo) & (x <= hi));
  }
}

// The lanes of a whole-number V (|k| < 2^62) as integers.
template <class V>
inline int_of<V> to_int(V k) {
  if constexpr (is_group_v<V>)
    return each_register([](const auto& u) { return to_int(u); }, k);
  else if constexpr (is_scalar_v<V>)
    return static_cast<std::int64_t>(k);
  else
    return __builtin_convertvector(k, int_of<V>);
}

template <class V>
inline V to_float(int_of<V> n) {
  if constexpr (is_group_v<V>)
    return each_register([](const auto& u) { return to_float<register_t<V>>(u); }, n);
  else if constexpr (is_scalar_v<V>)
    return static_cast<double>(n);
  else
    return __builtin_convertvector(n, V);
}

template <class V>
inline int_of<V> bits_of(V x) {
  if constexpr (is_group_v<V>)
    return each_register([](const auto& u) { return bits_of(u); }, x);
  else if constexpr (is_scalar_v<V>)
    return std::bit_cast<std::int64_t>(x);
  else
    return (int_of<V>)x;
}

template <class V>
inline V from_bits(int_of<V> b) {
  if constexpr (is_group_v<V>)
    return each_register([](const auto& u) { return from_bits<register_t<V>>(u); }, b);
  else if constexpr (is_scalar_v<V>)
    return std::bit_cast<double>(b);
  else
    return (V)b;
}

// floor(t / 2^52) as a whole-number double, for t >= -2^62 (an exponent field less a bias). Neither a
// vector arithmetic shift of 64-bit lanes nor a 64-bit integer conversion exists below AVX-512, so: the
// offset 2^62 makes t nonnegative, the logical shift leaves a whole number below 2^12, which placed in
// the mantissa of 2^52 reads back exactly.
template <class V>
inline V floor_shift52(int_of<V> t) {
  if constexpr (is_group_v<V>)
    return each_register([](const auto& u) { return floor_shift52<register_t<V>>(u); }, t);
  else {
    using U = uint_of<V>;
    const U e = (U(t) + (U{} + 0x4000000000000000ull)) >> 52;
    return from_bits<V>(int_of<V>(e | 0x4330000000000000ull)) - (0x1p52 + 1024.0);
  }
}

// 2^k for whole-number lanes k in [-1022, 1023], from the bits of k + 1.5 * 2^52 (k in their low
// bits, exact while |k| < 2^51): the same pattern as from_bits((int64(k) + 1023) << 52), since the shift
// drops the high bits, without the 64-bit integer conversion the vector units lack below AVX-512.
template <class V>
inline V pow2_whole(V k) {
  return from_bits<V>((bits_of(k + 6755399441055744.0) + 1023) << 52);
}

// p 2^k for whole-number lanes k in [-1075, 1024] and p in [0.5, 2), rounded once: the bits of
// pow2_whole(k - h) * (pow2_whole(h) * p) with h the rounded half of k (the inner product is exact, so
// only the outer one rounds, to a subnormal or to inf at the ends). AVX-512 scales in one instruction,
// which rounds the exact p 2^k once too.
template <class V>
inline V scale_pow2(V p, V k) {
  if constexpr (is_group_v<V>) {
    return each_register([](const auto& u, const auto& v) { return scale_pow2(u, v); }, p, k);
  } else {
#if defined(__AVX512F__)
    if constexpr (sizeof(V) == 64)
      return from_native<V>(_mm512_maskz_scalef_pd(kAllLanes, to_native(p), to_native(k)));
#endif
#if defined(__AVX512VL__)
    if constexpr (sizeof(V) == 32 && !is_scalar_v<V>)
      return from_native<V>(_mm256_scalef_pd(to_native(p), to_native(k)));
#endif
    const V h = (k * 0.5 + 6755399441055744.0) - 6755399441055744.0;
    return pow2_whole(k - h) * (pow2_whole(h) * p);
  }
}

// scale_pow2's bits without a multiply whose product is subnormal: Intel cores run such a multiply
// through a microcode assist, about 60 cycles a lane (27 for AVX-512's scaling instruction; measured on
// a Xeon of the Sapphire Rapids class). Where k <= -1022, v = p 2^(k + 1074) is exact; below 2^52,
// v + 2^52 rounds it to a whole number n (ties to even), and n is the subnormal's bit pattern: the same
// grid of 2^-1074 and the same rounding as p 2^k's. The other lanes scale by scale_pow2. A few more
// operations than scale_pow2, for loops that meet many subnormal results.
template <class V>
[[gnu::always_inline]] inline V scale_pow2_gradual(V p, V k) {
  constexpr double two52 = 4503599627370496.0;
  const auto tiny = k < -1021.5;  // k in [-1075, -1022]: k + 1074 in [-1, 52]
  const V v = pow2_whole(select(tiny, k + 1074.0, splat<V>(0.0))) * p;
  const auto whole = tiny & (v < two52);
  const V n = from_bits<V>(bits_of(v + two52) - std::int64_t{0x4330000000000000});  // (the bits of 2^52)
  return select(whole, n, scale_pow2(p, select(whole, splat<V>(0.0), k)));
}

// Whether scale_pow2 takes one instruction for V's registers.
template <class V>
inline constexpr bool scales_in_one_step_v = [] {
  using R = register_t<V>;
  if constexpr (is_scalar_v<R>) {
    return false;
  } else {
#if defined(__AVX512F__)
    if (sizeof(R) == 64) return true;
#endif
#if defined(__AVX512VL__)
    if (sizeof(R) == 32) return true;
#endif
    return false;
  }
}();

// p 2^k for whole-number lanes k in [-1022, 1023] where the product is a normal number (so exact), with
// y = k + 1.5 * 2^52 (k in its low bits) as the reduction formed it: one scaling instruction where the
// target has it, else 2^k from y's bits (pow2_whole(k) without adding the offset back).
template <class V>
inline V scale_pow2_normal(V p, V k, V y) {
  if constexpr (scales_in_one_step_v<V>) {
    return scale_pow2(p, k);
  } else {
    (void)k;
    return from_bits<V>((bits_of(y) + 1023) << 52) * p;
  }
}

// a b + c where the product a b is exact (the factors' significant bits fit in 53): one fused
// multiply-add where the target has it, which gives the same bits, as only the sum rounds either way.
template <class V>
inline V add_exact_product(V a, double b, V c) {
  if constexpr (is_group_v<V>) {
    return each_register([b](const auto& u, const auto& w) { return add_exact_product(u, b, w); }, a, c);
  } else {
#if defined(__AVX512F__)
    if constexpr (sizeof(V) == 64)
      return from_native<V>(_mm512_maskz_fmadd_pd(kAllLanes, to_native(a), _mm512_set1_pd(b), to_native(c)));
#endif
#if defined(__FMA__)
    if constexpr (is_scalar_v<V>)
      return __builtin_fma(a, b, c);
    else if constexpr (sizeof(V) == 32)
      return from_native<V>(_mm256_fmadd_pd(to_native(a), _mm256_set1_pd(b), to_native(c)));
    else if constexpr (sizeof(V) == 16)
      return from_native<V>(_mm_fmadd_pd(to_native(a), _mm_set1_pd(b), to_native(c)));
#endif
    return a * b + c;
  }
}

// |x| by clearing the sign bit (NaN stays NaN).
template <class V>
inline V abs(V x) {
  return from_bits<V>(bits_of(x) & (int_of<V>{} + 0x7fffffffffffffff));
}

// x with the sign of s.
template <class V>
inline V copysign(V x, V s) {
  const auto sign = int_of<V>{} + static_cast<std::int64_t>(0x8000000000000000ull);
  return from_bits<V>((bits_of(x) & ~sign) | (bits_of(s) & sign));
}

// Square root per lane (correctly rounded, so the same bits everywhere). A register is one packed
// instruction of its width: GCC 12 turns the lane loop into two half-width ones at AVX-512, joined
// through the stack.
template <class V>
inline V sqrt(V x) {
  if constexpr (is_group_v<V>) {
    return each_register([](const auto& u) { return sqrt(u); }, x);
  } else if constexpr (is_scalar_v<V>) {
    return __builtin_sqrt(x);
  } else {
#if defined(__AVX512F__)
    if constexpr (sizeof(V) == 64) return from_native<V>(_mm512_maskz_sqrt_pd(kAllLanes, to_native(x)));
#endif
#if defined(__AVX2__)
    if constexpr (sizeof(V) == 32) return from_native<V>(_mm256_sqrt_pd(to_native(x)));
#endif
    // (the build's -fno-math-errno lets the loop become the packed instruction)
    for (std::size_t j = 0; j < sizeof(V) / sizeof(double); ++j) x[j] = __builtin_sqrt(x[j]);
    return x;
  }
}

// Horner's scheme, highest coefficient first: ((c[0] t + c[1]) t + ...) + c[N-1]. Always inlined: out
// of line (where GCC's inliner drops it once a caller grows), a group of registers goes to it and back
// through memory.
template <class V, std::size_t N>
[[gnu::always_inline]] inline V horner(V t, const double (&c)[N]) {
  V p = splat<V>(c[0]);
  for (std::size_t i = 1; i < N; ++i) p = p * t + c[i];
  return p;
}

}  // namespace corvane::math
