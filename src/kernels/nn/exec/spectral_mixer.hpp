#pragma once
// The spectral mixer (op_spectral_mixer): a grid stage of gx x gy points with E channels (gy fastest)
// goes through a truncated 2-D discrete Fourier transform, a complex two-layer network per block of
// channels that every kept mode shares, and the inverse transform, added to the input:
//
//   out = x + inverse(block network(forward(x)))
//
// Both transforms are direct sums with the orthonormal scale 1/sqrt(gx gy); only the frequencies
// 0..m1-1 along gx and 0..m2-1 along gy (the non-negative half of a real transform) are kept. Complex
// buffers and parameter arrays are a real plane followed by an imaginary plane. The kernels serve the
// lane kinds and the jets (every step but the activation is linear, so a jet's three coefficients go
// through it alike and biases touch only the value). The f64 kinds and jets round every product and
// sum; the f32 kinds take twiddles and scales from f64, rounded to f32 once, and fuse the steps the
// comments name. Each element accumulates over its own terms in a fixed ascending order,
// so the loop nesting below changes no result.

#include <cmath>
#include <cstdint>
#include <span>
#include <type_traits>

#include "kernels/nn/exec/jet_kernels.hpp"
#include "kernels/nn/exec/record_frame.hpp"
#include "kernels/nn/exec/records.hpp"
#include "kernels/nn/exec/scratch.hpp"
#include "kernels/nn/lanes/lane_act.hpp"
#include "kernels/nn/lanes/lane_vec.hpp"
#include "math/trig.hpp"

namespace corvane::nn {

namespace detail {

// cos and sin of 2 pi ((f p) mod n) / n: the remainder exact (the product in 128 bits), then
// (r 2pi) / n in f64; equal remainders give equal bits. For the f32 kinds each is rounded once.
template <class S>
struct Twiddle {
  S c, s;
};
template <class S>
inline Twiddle<S> twiddle(u64 f, u64 p, u64 n) {
  const u64 r = static_cast<u64>((static_cast<unsigned __int128>(f) * p) % n);
  const double theta = (static_cast<double>(r) * 6.283185307179586) / static_cast<double>(n);
  return {static_cast<S>(math::cos(theta)), static_cast<S>(math::sin(theta))};
}

// How the kernels compute on an element. A lane group is a compiler vector whose lanes are
// independent samples; a Jet2 carries its three Taylor coefficients, which every step here treats
// alike (the transforms and weight layers are linear), with biases entering the value only.
template <class E>
struct Arith;
template <class S, std::size_t L>
struct Arith<Lanes<S, L>> {
  using V = lane_vec_t<S, L>;
  static V load(const Lanes<S, L>& e) { return load_vec(e); }
  static void store(Lanes<S, L>& e, V v) { store_vec(e, v); }
  static V zero() { return splat_vec<S, L>(S(0)); }
  static Lanes<S, L> constant(S c) { return Lanes<S, L>::splat(c); }
  // a + v w, fused (rounded once) in f32 and two roundings in f64.
  static V mac(V a, V v, S w) {
    if constexpr (std::is_same_v<S, float>)
      return fused_step<L>(a, v, w);
    else
      return a + v * w;
  }
  static void activate(std::uint32_t code, std::span<Lanes<S, L>> v) { apply_activation<S, L>(code, v); }
};
template <class P>
struct Arith<JetOf<P>> {
  using J = JetOf<P>;
  using V = J;
  static J load(const J& e) { return e; }
  static void store(J& e, J v) { e = v; }
  static J zero() { return J{}; }
  static J constant(double c) { return jet_const<J>(c); }
  static J mac(J a, J v, double w) { return a + w * v; }
  static void activate(std::uint32_t code, std::span<J> v) {
    for (J& e : v) e = activation_jet(code, e);
  }
};

// The real and imaginary planes of a complex buffer of `half` elements per plane.
template <class E>
struct Planes {
  E* re;
  E* im;
};
template <class E>
inline Planes<E> planes(std::span<E> buf, u64 half) {
  if (half > buf.size()) fault("mid > len");
  if (buf.size() - half < half)
    fault(format_message("index out of bounds: the len is {} but the index is {}", buf.size() - half,
                         buf.size() - half));
  return {buf.data(), buf.data() + half};
}
// The planes of a work buffer that its pass accumulates into, both cleared first.
template <class E>
inline Planes<E> zeroed_planes(std::span<E> buf, u64 half) {
  const Planes<E> p = planes(buf, half);
  for (u64 i = 0; i < half; ++i) p.re[i] = p.im[i] = Arith<E>::constant(typename E::scalar(0));
  return p;
}

struct Sizes {
  u64 gx, gy, e, m1, m2;
  // Elements per plane after the pass along gy (gx m2 E), of the kept modes (m1 m2 E), of the grid.
  u64 along_gy() const { return mul_or_fault(mul_or_fault(gx, m2), e); }
  u64 kept() const { return mul_or_fault(mul_or_fault(m1, m2), e); }
  u64 grid() const { return mul_or_fault(mul_or_fault(gx, gy), e); }
  // The orthonormal scale 1/sqrt(gx gy), in f64 (a grid of rows only).
  double scale() const { return 1.0 / std::sqrt(static_cast<double>(gx * gy)); }
};
inline Sizes sizes(const SpectralMixerRecord& r) {
  const u64 m2 = r.gy / 2 + 1 < r.modes ? r.gy / 2 + 1 : r.modes;
  const u64 m1 = r.gx < r.modes ? r.gx : r.modes;
  return {r.gx, r.gy, r.width, m1, m2};
}

// T = act(H) part by part, for the n pre-activations of one block (the block network's activations,
// which the reverse recomputes the same way).
template <class E>
inline void activate_block(std::uint32_t act, const E* hr, const E* hi, Planes<E> T, u64 n) {
  for (u64 u = 0; u < n; ++u) {
    T.re[u] = hr[u];
    T.im[u] = hi[u];
  }
  Arith<E>::activate(act, std::span<E>(T.re, n));
  Arith<E>::activate(act, std::span<E>(T.im, n));
}

// Grid rows per block of the passes along gy.
inline constexpr u64 kRowBlock = 8;

// Frequency k along gy counts once (real part only) at 0 and, for even gy, at gy/2.
inline bool edge_frequency(u64 k, u64 gy) { return k == 0 || (gy % 2 == 0 && k == gy / 2); }

// The passes along gy: body(j, n, k, t, edge) for every grid row j, column n and kept frequency k,
// with t the twiddle of n k and `edge` whether k counts once. Rows j go in blocks of kRowBlock, so
// that a block's part of the frequency buffer stays in cache while the grid is read once; every
// element still takes its terms in ascending n (a frequency element) or ascending k (a grid element).
template <class S, class Body>
inline void for_each_gy_term(const Sizes& z, Body&& body) {
  for (u64 j0 = 0; j0 < z.gx; j0 += kRowBlock) {
    const u64 j1 = z.gx - j0 < kRowBlock ? z.gx : j0 + kRowBlock;
    for (u64 n = 0; n < z.gy; ++n) {
      for (u64 k = 0; k < z.m2; ++k) {
        const auto t = twiddle<S>(n, k, z.gy);
        const bool edge = edge_frequency(k, z.gy);
        for (u64 j = j0; j < j1; ++j) body(j, n, k, t, edge);
      }
    }
  }
}

// The passes along gx: body(a, b, t) for a < gx outer and b < m1 inner, both ascending, with t the
// twiddle of a b; each pass adds row b (or a) of one buffer into row a (or b) of another, so every
// element takes its terms in ascending order.
template <class S, class Body>
inline void for_each_gx_term(u64 gx, u64 m1, Body&& body) {
  for (u64 a = 0; a < gx; ++a)
    for (u64 b = 0; b < m1; ++b) body(a, b, twiddle<S>(a, b, gx));
}

// out[q] += e(-theta_qj) F[j] over the gx rows j in ascending order, for the m1 kept q; a row is row
// elements per plane. Rows j outer, so each F row is read once. The forward transform's pass along gx
// and the inverse transform's transpose are this one pass.
template <class E>
void rotate_rows_in(Planes<E> F, Planes<E> out, u64 gx, u64 m1, u64 row) {
  using S = typename E::scalar;
  using A = Arith<E>;
  using V = typename A::V;
  for_each_gx_term<S>(gx, m1, [&](u64 j, u64 q, const Twiddle<S>& t) {
    E* zr = out.re + q * row;
    E* zi = out.im + q * row;
    const E* fr = F.re + j * row;
    const E* fi = F.im + j * row;
    for (u64 i = 0; i < row; ++i) {
      const V a = A::load(fr[i]), b = A::load(fi[i]);
      A::store(zr[i], (A::load(zr[i]) + t.c * a) + t.s * b);
      A::store(zi[i], (A::load(zi[i]) + t.c * b) - t.s * a);
    }
  });
}

}  // namespace detail

// The parameters of the current set, from the view's base on.
template <class P>
std::span<const P> parameter_run(const ParameterView<P>& v) {
  return v.base <= v.data.size() ? v.data.subspan(v.base) : std::span<const P>();
}

// Forward truncated transform: F (gx m2 E per plane, unscaled, along gy) and Z (m1 m2 E per plane,
// along gx and scaled). The first pass is fused in f32; the second is plain in every kind.
template <class E>
void spectral_dft(const SpectralMixerRecord& r, std::span<const E> x, std::span<E> f_buf,
                  std::span<E> z_buf) {
  namespace d = detail;
  using S = typename E::scalar;
  using A = d::Arith<E>;
  using V = typename A::V;
  const d::Sizes z = d::sizes(r);
  const auto F = d::zeroed_planes(f_buf, z.along_gy());
  check_range(0, z.grid(), x.size());
  d::for_each_gy_term<S>(z, [&](u64 j, u64 n, u64 k, const d::Twiddle<S>& t, bool edge) {
    const E* xr = x.data() + (j * z.gy + n) * z.e;
    const u64 o = (j * z.m2 + k) * z.e;
    for (u64 ch = 0; ch < z.e; ++ch) {
      const V xv = A::load(xr[ch]);
      A::store(F.re[o + ch], A::mac(A::load(F.re[o + ch]), xv, t.c));
      if (!edge) A::store(F.im[o + ch], A::mac(A::load(F.im[o + ch]), xv, -t.s));
    }
  });
  const u64 nz = z.kept();
  const auto Z = d::zeroed_planes(z_buf, nz);
  d::rotate_rows_in(F, Z, z.gx, z.m1, z.m2 * z.e);
  if (z.gx == 0 || z.gy == 0) return;  // no rows: the caller never gets here
  const S sigma = static_cast<S>(z.scale());
  for (u64 i = 0; i < nz; ++i) {
    A::store(Z.re[i], sigma * A::load(Z.re[i]));
    A::store(Z.im[i], sigma * A::load(Z.im[i]));
  }
}

// The per-mode block network: H = b1 + w1 z (pre-activations, kept), T = act(H) part by part,
// Y = b2 + w2 T, for every kept mode and block; `params` is the parameter set.
template <class E, class P>
void spectral_mode_mlp(const SpectralMixerRecord& r, std::span<const P> params, std::span<const E> z_buf,
                       std::span<E> h_buf, std::span<E> y_buf, std::span<E> t_buf) {
  namespace d = detail;
  using S = typename E::scalar;
  using A = d::Arith<E>;
  using V = typename A::V;
  if (r.blocks == 0) fault("attempt to divide by zero");
  const d::Sizes z = d::sizes(r);
  const u64 bs = z.e / r.blocks, fb = mul_or_fault(r.factor, bs);
  const u64 modes = mul_or_fault(z.m1, z.m2), nz = mul_or_fault(modes, z.e);
  const auto Z = d::planes(z_buf, nz);
  const auto H = d::planes(h_buf, mul_or_fault(nz, r.factor));
  const auto Y = d::planes(y_buf, nz);
  const auto T = d::planes(t_buf, fb);
  if (modes == 0 || z.e == 0) return;
  // Every parameter region checked once; the reads below stay inside them.
  auto region = [&](u64 at, u64 n) {
    check_range(at, n, params.size());
    return params.data() + at;
  };
  const u64 w_plane = mul_or_fault(mul_or_fault(r.blocks, bs), fb);
  const P* w1 = region(r.w1, mul_or_fault(2, w_plane));
  const P* b1 = region(r.b1, mul_or_fault(2, mul_or_fault(r.blocks, fb)));
  const P* w2 = region(r.w2, mul_or_fault(2, w_plane));
  const P* b2 = region(r.b2, mul_or_fault(2, z.e));
  const u64 b1_im = r.blocks * fb, b2_im = r.blocks * bs;
  for (u64 p = 0; p < modes; ++p) {
    for (u64 j = 0; j < r.blocks; ++j) {
      E* hr = H.re + (p * r.blocks + j) * fb;
      E* hi = H.im + (p * r.blocks + j) * fb;
      for (u64 u = 0; u < fb; ++u) {
        hr[u] = A::constant(static_cast<S>(static_cast<double>(b1[j * fb + u])));
        hi[u] = A::constant(static_cast<S>(static_cast<double>(b1[b1_im + j * fb + u])));
      }
      for (u64 c = 0; c < bs; ++c) {
        const V zr = A::load(Z.re[p * z.e + j * bs + c]), zi = A::load(Z.im[p * z.e + j * bs + c]);
        const P* wr = w1 + (j * bs + c) * fb;
        const P* wi = wr + w_plane;
        for (u64 u = 0; u < fb; ++u) {
          const S a = static_cast<S>(static_cast<double>(wr[u])), b = static_cast<S>(static_cast<double>(wi[u]));
          A::store(hr[u], A::mac(A::mac(A::load(hr[u]), zr, a), zi, -b));
          A::store(hi[u], A::mac(A::mac(A::load(hi[u]), zi, a), zr, b));
        }
      }
      d::activate_block(r.act, hr, hi, T, fb);
      E* yr = Y.re + p * z.e + j * bs;
      E* yi = Y.im + p * z.e + j * bs;
      for (u64 c = 0; c < bs; ++c) {
        yr[c] = A::constant(static_cast<S>(static_cast<double>(b2[j * bs + c])));
        yi[c] = A::constant(static_cast<S>(static_cast<double>(b2[b2_im + j * bs + c])));
      }
      for (u64 u = 0; u < fb; ++u) {
        const V tr = A::load(T.re[u]), ti = A::load(T.im[u]);
        const P* wr = w2 + (j * fb + u) * bs;
        const P* wi = wr + w_plane;
        for (u64 c = 0; c < bs; ++c) {
          const S a = static_cast<S>(static_cast<double>(wr[c])), b = static_cast<S>(static_cast<double>(wi[c]));
          A::store(yr[c], A::mac(A::mac(A::load(yr[c]), tr, a), ti, -b));
          A::store(yi[c], A::mac(A::mac(A::load(yi[c]), ti, a), tr, b));
        }
      }
    }
  }
}

// Inverse truncated transform plus the residual: out = x + K sum_k w_k Re(F[j][k] e^{+i theta}),
// F[j][k] = sum_{q < m1} Y[q][k] e^{+i theta'}; F is work space. The f32 kinds fuse the accumulation
// into out.
template <class E>
void spectral_idft(const SpectralMixerRecord& r, std::span<const E> y_buf, std::span<const E> x,
                   std::span<E> f_buf, std::span<E> out) {
  namespace d = detail;
  using S = typename E::scalar;
  using A = d::Arith<E>;
  using V = typename A::V;
  const d::Sizes z = d::sizes(r);
  const u64 ny = z.kept();
  const u64 nf = z.along_gy();
  const auto Y = d::planes(y_buf, ny);
  const auto F = d::zeroed_planes(f_buf, nf);
  const u64 row = z.m2 * z.e;
  // Each F row sums over q in ascending order.
  d::for_each_gx_term<S>(z.gx, z.m1, [&](u64 j, u64 q, const d::Twiddle<S>& t) {
    const E* yr = Y.re + q * row;
    const E* yi = Y.im + q * row;
    E* fr = F.re + j * row;
    E* fi = F.im + j * row;
    for (u64 i = 0; i < row; ++i) {
      const V a = A::load(yr[i]), b = A::load(yi[i]);
      A::store(fr[i], (A::load(fr[i]) + t.c * a) - t.s * b);
      A::store(fi[i], (A::load(fi[i]) + t.s * a) + t.c * b);
    }
  });
  if (z.gx == 0 || z.gy == 0) return;
  const u64 n_out = z.grid();
  check_range(0, n_out, out.size());
  check_range(0, n_out, x.size());
  const double k1 = z.scale();
  const S w_edge = static_cast<S>(k1), w_twice = static_cast<S>(k1 + k1);
  for (u64 i = 0; i < n_out; ++i) out[i] = A::constant(S(0));
  d::for_each_gy_term<S>(z, [&](u64 j, u64 n, u64 k, const d::Twiddle<S>& t, bool edge) {
    E* o = out.data() + (j * z.gy + n) * z.e;
    const E* fr = F.re + (j * z.m2 + k) * z.e;
    const E* fi = F.im + (j * z.m2 + k) * z.e;
    if (edge) {
      for (u64 ch = 0; ch < z.e; ++ch) A::store(o[ch], A::mac(A::load(o[ch]), t.c * A::load(fr[ch]), w_edge));
    } else {
      for (u64 ch = 0; ch < z.e; ++ch) {
        const V v = t.c * A::load(fr[ch]) - t.s * A::load(fi[ch]);
        A::store(o[ch], A::mac(A::load(o[ch]), v, w_twice));
      }
    }
  });
  for (u64 i = 0; i < n_out; ++i) A::store(out[i], A::load(out[i]) + A::load(x[i]));
}

// The executors' case for op_spectral_mixer: the record decoded, F, Z, Y, H and T carved from the
// front of the scratch, then the three kernels. A stage of no rows (gy = 0) leaves everything as it is,
// so the scale 1/sqrt(gx gy) is never formed.
template <class E, class P>
void op_spectral_mixer_case(const RecordFrame<E, P>& f) {
  const SpectralMixerRecord r = decode_spectral_mixer_record(f.program, f.start, f.ex);
  if (f.rx == 0 || r.gx == 0 || r.gy == 0) return;
  const auto z = detail::sizes(r);
  const u64 nz2 = mul_or_fault(2, z.kept());
  std::span<E> rest = f.scratch;
  const std::span<E> F = split_front(rest, mul_or_fault(2, z.along_gy()));
  const std::span<E> Z = split_front(rest, nz2);
  const std::span<E> Y = split_front(rest, nz2);
  const std::span<E> H = split_front(rest, mul_or_fault(r.factor, nz2));
  spectral_dft<E>(r, f.x, F, Z);
  if (r.blocks == 0) fault("attempt to divide by zero");
  const u64 nt = mul_or_fault(2, mul_or_fault(r.factor, z.e / r.blocks));
  if (nt > rest.size())
    fault(format_message("range end index {} out of range for slice of length {}", nt, rest.size()));
  spectral_mode_mlp<E, P>(r, parameter_run(*f.params), Z, H, Y, rest.subspan(0, nt));
  spectral_idft<E>(r, Y, f.x, F, f.y);
}

}  // namespace corvane::nn
