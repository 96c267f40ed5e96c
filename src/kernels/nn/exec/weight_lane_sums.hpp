#pragma once
// The weight cotangents of a dense record over a block's only run, straight to their lane sums:
// sums[o in + k] = sum over lanes l (lane 0 first, in f64) of sum over the run's rows s (in order,
// from zero, product then sum in the lane scalar) of x[s][k].v[l] g[s][o].v[l].
//
// The sums run lane by lane: for one lane, a register holds consecutive weights (a row of units or
// of inputs), so each lane's finished partial sums join the f64 sums with a widening and one add,
// where holding a weight's lanes in one register would need a transpose per tile. The rows are first
// repacked lane-major ([lane][row][entry]), the operand along the registers in panels, the broadcast
// operand in tiles of U entries.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/checked.hpp"
#include "kernels/nn/exec/program.hpp"
#include "kernels/nn/lanes/lane_vec.hpp"
#include "kernels/nn/lanes/lanes.hpp"
#include "math/transpose.hpp"

namespace corvane::nn::detail {

template <class S>
struct LaneSumShape {
  static constexpr std::size_t VW = kRegisterBytes / sizeof(S);  // scalars per register
  static constexpr std::size_t DW = kRegisterBytes / sizeof(double);
  static constexpr std::size_t H = VW / DW;  // f64 registers per register of S
  static constexpr std::size_t KV = 2;       // registers along the panel
  static constexpr std::size_t KW = KV * VW;
  // Broadcast entries per tile: accumulators U KV, their f64 sums U KV H, the panel's KV registers and
  // a broadcast within the target's 32 (AVX-512) or 16 registers.
  static constexpr std::size_t U = kRegisterBytes == 64 ? (H == 2 ? 4 : 6) : (H == 2 ? 2 : 3);
  using V = lane_vec_t<S, VW>;
  using D = lane_vec_t<double, DW>;
};

// Part H0 of a register of S as f64 (the whole register for f64).
template <class S, std::size_t H0>
inline typename LaneSumShape<S>::D widen_part(typename LaneSumShape<S>::V v) {
  using Sh = LaneSumShape<S>;
  if constexpr (std::is_same_v<S, double>) {
    return v;
  } else {
    const lane_vec_t<float, Sh::DW> part = [v]<std::size_t... J>(std::index_sequence<J...>) {
      return __builtin_shufflevector(v, v, (H0 * Sh::DW + J)...);
    }(std::make_index_sequence<Sh::DW>{});
#if defined(__AVX512F__)
    if constexpr (Sh::DW == 8)
      // Every lane kept by the mask: the unmasked intrinsic's undefined pass-through reads as
      // uninitialised to g++ 12 once inlined.
      return (typename Sh::D)_mm512_maskz_cvtps_pd(static_cast<__mmask8>(0xff), (__m256)part);
#endif
    return __builtin_convertvector(part, typename Sh::D);
  }
}

// Entries a0 .. a0 + n - 1 of every row, lane-major: entry j of row s in lane l at
// dst[(l count + s) W + j], zeros from n up to W (a multiple of L, at least n).
template <class S, std::size_t L>
inline void pack_lane_major(const Lanes<S, L>* const* rows, u64 count, u64 a0, u64 n, u64 W, S* dst) {
  using V = lane_vec_t<S, L>;
  for (u64 s = 0; s < count; ++s) {
    const Lanes<S, L>* r = rows[s] + a0;
    for (u64 j0 = 0; j0 < W; j0 += L) {
      V c[L];
      for (std::size_t j = 0; j < L; ++j) c[j] = j0 + j < n ? load_vec(r[j0 + j]) : V{};
      // Row l then holds entries j0 .. j0 + L - 1 of lane l.
      math::transpose_lanes(c);
      for (std::size_t l = 0; l < L; ++l) std::memcpy(dst + (l * count + s) * W + j0, &c[l], sizeof(V));
    }
  }
}

// One tile: U broadcast entries by KW panel entries, the panel's rows ap + (l count + s) aw and the
// broadcast rows bp + (l count + s) bw; lane l takes `count` rows below `used`, `full` from there.
// The sum of broadcast entry u and panel entry j goes to out[u sb + j sa] for u < nb, j < na.
// `x_on_panel` says which operand is x (the product is x g either way).
template <class S, std::size_t L, bool x_on_panel>
inline void lane_sums_tile(const S* ap, u64 aw, const S* bp, u64 bw, u64 count, u64 full, std::size_t used,
                           double* out, u64 sa, u64 sb, u64 na, u64 nb) {
  using Sh = LaneSumShape<S>;
  using V = typename Sh::V;
  using D = typename Sh::D;
  constexpr std::size_t U = Sh::U, KV = Sh::KV, H = Sh::H, VW = Sh::VW, KW = Sh::KW;
  D t[U][KV * H];
  for (std::size_t u = 0; u < U; ++u)
    for (std::size_t j = 0; j < KV * H; ++j) t[u][j] = D{};
  for (std::size_t l = 0; l < L; ++l) {
    const u64 rows = l < used ? count : full;
    const S* a = ap + l * count * aw;
    const S* b = bp + l * count * bw;
    V acc[U][KV];
    for (std::size_t u = 0; u < U; ++u)
      for (std::size_t j = 0; j < KV; ++j) acc[u][j] = V{};
    for (u64 s = 0; s < rows; ++s) {
      V av[KV];
      for (std::size_t j = 0; j < KV; ++j) std::memcpy(&av[j], a + s * aw + j * VW, sizeof(V));
      for (std::size_t u = 0; u < U; ++u) {
        const V bv = splat_vec<S, VW>(b[s * bw + u]);
        for (std::size_t j = 0; j < KV; ++j) {
          if constexpr (x_on_panel)
            acc[u][j] = acc[u][j] + av[j] * bv;
          else
            acc[u][j] = acc[u][j] + bv * av[j];
        }
      }
    }
    for (std::size_t u = 0; u < U; ++u)
      for (std::size_t j = 0; j < KV; ++j)
        [&]<std::size_t... P>(std::index_sequence<P...>) {
          ((t[u][j * H + P] = t[u][j * H + P] + widen_part<S, P>(acc[u][j])), ...);
        }(std::make_index_sequence<H>{});
  }
  if (sa == 1 && na == KW) {
    for (u64 u = 0; u < nb; ++u)
      for (std::size_t j = 0; j < KV * H; ++j) {
        const D v = t[u][j];
        std::memcpy(out + u * sb + j * Sh::DW, &v, sizeof v);
      }
    return;
  }
  double row[U][KW];
  for (std::size_t u = 0; u < U; ++u)
    for (std::size_t j = 0; j < KV * H; ++j) {
      const D v = t[u][j];
      std::memcpy(&row[u][j * Sh::DW], &v, sizeof v);
    }
  for (u64 u = 0; u < nb; ++u)
    for (u64 j = 0; j < na; ++j) out[u * sb + j * sa] = row[u][j];
}

// A thread's repacking memory: `scalars` values of kind S from a 64-byte boundary, with a register's
// worth past them, grown when a run needs more and kept (a run is bounded, so is this). Raw storage
// rather than a std::vector of registers, whose out-of-line members would carry one ISA level's code
// under a name every level shares.
template <class S>
struct PackStore {
  static constexpr u64 kPad = 64 / sizeof(S);
  std::unique_ptr<S[]> memory;
  u64 held = 0;

  S* take(u64 scalars) {
    if (held < scalars) {
      memory.reset();
      memory.reset(new S[add_or_fault(scalars, 2 * kPad)]);
      held = scalars;
    }
    const auto at = reinterpret_cast<std::uintptr_t>(memory.get());
    return memory.get() + (64 - at % 64) % 64 / sizeof(S);
  }
};

// Every weight cotangent sum of an out x in record over the rows x (in entries) and g (out entries);
// rows from `full` on count only in lanes below `used`. The longer side lies along the registers.
template <class S, std::size_t L>
void weight_lane_sums(const Lanes<S, L>* const* x, const Lanes<S, L>* const* g, u64 count, u64 full,
                      std::size_t used, u64 in, u64 out, double* sums) {
  using Sh = LaneSumShape<S>;
  constexpr std::size_t U = Sh::U, KW = Sh::KW;
  // A panel of PW entries (a multiple of the lanes and of KW) is packed at once.
  constexpr std::size_t PW = KW > L ? KW : L;
  static_assert(PW % L == 0 && PW % KW == 0);
  if (count == 0 || in == 0 || out == 0) return;
  const bool x_on_panel = in >= out;
  const auto* pa = x_on_panel ? x : g;
  const auto* pb = x_on_panel ? g : x;
  const u64 na = x_on_panel ? in : out, nb = x_on_panel ? out : in;
  const u64 sa = x_on_panel ? 1 : in, sb = x_on_panel ? in : 1;
  // The broadcast rows padded to whole tiles, and to whole lane transposes.
  const u64 tiles = nb / U + (nb % U != 0 ? 1 : 0);
  const u64 bw = (tiles * U + L - 1) / L * L;
  // Thread-local: every block repacks its run's rows, so the memory is reused.
  thread_local PackStore<S> tile_store, panel_store;
  S* bp = tile_store.take(mul_or_fault(mul_or_fault(L, count), bw));
  S* ap = panel_store.take(mul_or_fault(mul_or_fault(L, count), PW));
  pack_lane_major<S, L>(pb, count, 0, nb, bw, bp);
  for (u64 p0 = 0; p0 < na; p0 += PW) {
    pack_lane_major<S, L>(pa, count, p0, std::min<u64>(PW, na - p0), PW, ap);
    for (u64 a0 = p0; a0 < std::min<u64>(p0 + PW, na); a0 += KW) {
      const u64 n = std::min<u64>(KW, na - a0);
      for (u64 t = 0; t < tiles; ++t) {
        const u64 nbt = std::min<u64>(U, nb - t * U);
        double* o = sums + a0 * sa + t * U * sb;
        const S* a = ap + (a0 - p0);
        if (x_on_panel)
          lane_sums_tile<S, L, true>(a, PW, bp + t * U, bw, count, full, used, o, sa, sb, n, nbt);
        else
          lane_sums_tile<S, L, false>(a, PW, bp + t * U, bw, count, full, used, o, sa, sb, n, nbt);
      }
    }
  }
}

}  // namespace corvane::nn::detail
