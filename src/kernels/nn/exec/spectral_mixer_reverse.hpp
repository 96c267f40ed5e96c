#pragma once
// Reverse of the spectral mixer: the forward transform and the block network are recomputed from
// the input stage with the forward's own kernels (so the pre-activations are the taped pass's bits),
// then the output cotangent goes back through the skip connection, the transpose of the inverse
// transform, the block network and the transpose of the forward transform. Each transpose takes the
// forward's kept frequencies, angles, weights and scale term for term. Every element sums its terms
// in a fixed ascending order, so the loop nesting (chosen for locality) changes no result.

#include <cstdint>
#include <span>

#include "kernels/nn/exec/reverse_dense.hpp"
#include "kernels/nn/exec/reverse_frame.hpp"
#include "kernels/nn/exec/spectral_mixer.hpp"

namespace corvane::nn {

// ybar = transpose of the inverse transform applied to the output cotangent dy: F (work space,
// gx m2 E per plane) takes the pass along gy, ybar (m1 m2 E per plane) the pass along gx. The f32
// kinds round t = dy w and fuse t cs into F.
template <class E>
void spectral_idft_adjoint(const SpectralMixerRecord& r, std::span<const E> dy, std::span<E> f_buf,
                           std::span<E> ybar_buf) {
  namespace d = detail;
  using S = typename E::scalar;
  using A = d::Arith<E>;
  using V = typename A::V;
  const d::Sizes z = d::sizes(r);
  const u64 nf = z.along_gy();
  const u64 ny = z.kept();
  const auto F = d::zeroed_planes(f_buf, nf);
  const auto Y = d::zeroed_planes(ybar_buf, ny);
  if (z.gx == 0 || z.gy == 0) return;
  check_range(0, z.grid(), dy.size());
  const double k1 = z.scale();
  const S w_edge = static_cast<S>(k1), w_twice = static_cast<S>(k1 + k1);
  d::for_each_gy_term<S>(z, [&](u64 i, u64 n, u64 k, const d::Twiddle<S>& t, bool edge) {
    const S w = edge ? w_edge : w_twice;
    const E* o = dy.data() + (i * z.gy + n) * z.e;
    E* fr = F.re + (i * z.m2 + k) * z.e;
    E* fi = F.im + (i * z.m2 + k) * z.e;
    for (u64 ch = 0; ch < z.e; ++ch) {
      const V tv = w * A::load(o[ch]);
      A::store(fr[ch], A::mac(A::load(fr[ch]), tv, t.c));
      if (!edge) A::store(fi[ch], A::mac(A::load(fi[ch]), tv, -t.s));
    }
  });
  // Along gx by e(-theta), the forward transform's own pass.
  d::rotate_rows_in(F, Y, z.gx, z.m1, z.m2 * z.e);
}

// dx += transpose of the forward transform applied to zbar: F (work space) takes the pass along gx
// with the scale on every term, dx the pass along gy (no weight, no scale).
template <class E>
void spectral_dft_adjoint(const SpectralMixerRecord& r, std::span<const E> zbar_buf, std::span<E> f_buf,
                          std::span<E> dx) {
  namespace d = detail;
  using S = typename E::scalar;
  using A = d::Arith<E>;
  using V = typename A::V;
  const d::Sizes z = d::sizes(r);
  const u64 nf = z.along_gy();
  const u64 nz = z.kept();
  const auto Zb = d::planes(zbar_buf, nz);
  const auto F = d::zeroed_planes(f_buf, nf);
  if (z.gx == 0 || z.gy == 0) return;
  check_range(0, z.grid(), dx.size());
  const S s = static_cast<S>(z.scale());
  const u64 row = z.m2 * z.e;
  // Along gx by e(+theta), the scale on every term.
  d::for_each_gx_term<S>(z.gx, z.m1, [&](u64 h, u64 q, const d::Twiddle<S>& t) {
    E* fr = F.re + h * row;
    E* fi = F.im + h * row;
    const E* zr = Zb.re + q * row;
    const E* zi = Zb.im + q * row;
    for (u64 i = 0; i < row; ++i) {
      const V a = A::load(zr[i]), b = A::load(zi[i]);
      A::store(fr[i], A::load(fr[i]) + s * (t.c * a - t.s * b));
      A::store(fi[i], A::load(fi[i]) + s * (t.c * b + t.s * a));
    }
  });
  // Along gy into dx, no weight and no scale.
  d::for_each_gy_term<S>(z, [&](u64 i, u64 n, u64 k, const d::Twiddle<S>& t, bool edge) {
    E* o = dx.data() + (i * z.gy + n) * z.e;
    const E* fr = F.re + (i * z.m2 + k) * z.e;
    const E* fi = F.im + (i * z.m2 + k) * z.e;
    if (edge) {
      for (u64 ch = 0; ch < z.e; ++ch) A::store(o[ch], A::load(o[ch]) + t.c * A::load(fr[ch]));
    } else {
      for (u64 ch = 0; ch < z.e; ++ch)
        A::store(o[ch], A::load(o[ch]) + (t.c * A::load(fr[ch]) - t.s * A::load(fi[ch])));
    }
  });
}

// What the network reverse needs beyond the forward's arithmetic: the parameter cotangent of a
// product pair (lane groups: the lane-wise products; jets: entry 2 of the cotangent jet times the
// value jet, as for any constant factor), a bias cotangent, and the cotangent through an activation.
template <class E>
struct ReverseArith;
template <class S, std::size_t L>
struct ReverseArith<Lanes<S, L>> {
  using V = lane_vec_t<S, L>;
  using G = Lanes<S, L>;
  // a1 d1 + a2 d2 and a1 d1 - a2 d2, for values a and cotangents d.
  static V pair_sum(V a1, V d1, V a2, V d2) { return a1 * d1 + a2 * d2; }
  static V pair_diff(V a1, V d1, V a2, V d2) { return a1 * d1 - a2 * d2; }
  static V bias(V d) { return d; }
  static void add(G& g, V v) { store_vec(g, load_vec(g) + v); }
  static V through_activation(std::uint32_t code, V d, const Lanes<S, L>& x) {
    return d * load_vec(activation_derivative<S, L>(code, x));
  }
};
template <>
struct ReverseArith<Jet2> {
  using G = double;
  static double pair_sum(Jet2 a1, Jet2 d1, Jet2 a2, Jet2 d2) { return pairing(d1, a1) + pairing(d2, a2); }
  static double pair_diff(Jet2 a1, Jet2 d1, Jet2 a2, Jet2 d2) { return pairing(d1, a1) - pairing(d2, a2); }
  static double bias(Jet2 d) { return d.c2; }
  static void add(double& g, double v) { g += v; }
  static Jet2 through_activation(std::uint32_t code, Jet2 d, Jet2 x) {
    return d * activation_derivative(code, x);
  }
};

// Reverse of the per-mode block network: from ybar (the cotangent of Y), Z and the pre-activations H
// it assigns every element of zbar and adds the w1, b1, w2 and b2 cotangents into `grad`, one
// contribution per kept mode in ascending mode order. `act_buf` (2 nh) holds the recomputed
// activations of the block in hand, `dp_buf` (2 nh) the cotangents of its pre-activations. No step
// fuses, in any kind.
template <class E, class P, class G>
void spectral_mode_mlp_reverse(const SpectralMixerRecord& r, std::span<const P> params, std::span<G> grad,
                               std::span<const E> z_buf, std::span<const E> h_buf,
                               std::span<const E> ybar_buf, std::span<E> zbar_buf, std::span<E> act_buf,
                               std::span<E> dp_buf) {
  namespace d = detail;
  using S = typename E::scalar;
  using A = d::Arith<E>;
  using R = ReverseArith<E>;
  using V = typename A::V;
  if (r.blocks == 0) fault("attempt to divide by zero");
  const d::Sizes z = d::sizes(r);
  const u64 bs = z.e / r.blocks, nh = mul_or_fault(r.factor, bs);
  const u64 modes = mul_or_fault(z.m1, z.m2), nz = mul_or_fault(modes, z.e);
  const auto Z = d::planes(z_buf, nz);
  const auto H = d::planes(h_buf, mul_or_fault(nz, r.factor));
  const auto Yb = d::planes(ybar_buf, nz);
  const auto Zb = d::planes(zbar_buf, nz);
  const auto T = d::planes(act_buf, nh);
  const auto Pb = d::planes(dp_buf, nh);
  if (modes == 0 || z.e == 0) return;
  auto region = [&](u64 at, u64 n) {
    check_range(at, n, params.size());
    check_range(at, n, grad.size());
    return at;
  };
  const u64 w_plane = mul_or_fault(mul_or_fault(r.blocks, bs), nh);
  const u64 w1 = region(r.w1, mul_or_fault(2, w_plane));
  const u64 b1 = region(r.b1, mul_or_fault(2, mul_or_fault(r.blocks, nh)));
  const u64 w2 = region(r.w2, mul_or_fault(2, w_plane));
  const u64 b2 = region(r.b2, mul_or_fault(2, z.e));
  const u64 b1_im = r.blocks * nh, b2_im = z.e;
  const P* pw = params.data();
  G* g = grad.data();
  auto weight = [&](u64 at) { return static_cast<S>(static_cast<double>(pw[at])); };
  for (u64 p = 0; p < modes; ++p) {
    for (u64 k = 0; k < r.blocks; ++k) {
      const E* yr = Yb.re + p * z.e + k * bs;
      const E* yi = Yb.im + p * z.e + k * bs;
      for (u64 c = 0; c < bs; ++c) {
        R::add(g[b2 + k * bs + c], R::bias(A::load(yr[c])));
        R::add(g[b2 + b2_im + k * bs + c], R::bias(A::load(yi[c])));
      }
      const E* hr = H.re + (p * r.blocks + k) * nh;
      const E* hi = H.im + (p * r.blocks + k) * nh;
      d::activate_block(r.act, hr, hi, T, nh);
      for (u64 u = 0; u < nh; ++u) {
        const V tr = A::load(T.re[u]), ti = A::load(T.im[u]);
        const u64 at = w2 + (k * nh + u) * bs;
        V dr = A::zero(), di = dr;
        for (u64 c = 0; c < bs; ++c) {
          const V ar = A::load(yr[c]), ai = A::load(yi[c]);
          R::add(g[at + c], R::pair_sum(ti, ai, tr, ar));
          R::add(g[at + w_plane + c], R::pair_diff(tr, ai, ti, ar));
          const S wr = weight(at + c), wi = weight(at + w_plane + c);
          dr = (dr + wr * ar) + wi * ai;
          di = (di + wr * ai) - wi * ar;
        }
        const V pr = R::through_activation(r.act, dr, hr[u]);
        const V pi = R::through_activation(r.act, di, hi[u]);
        A::store(Pb.re[u], pr);
        A::store(Pb.im[u], pi);
        R::add(g[b1 + k * nh + u], R::bias(pr));
        R::add(g[b1 + b1_im + k * nh + u], R::bias(pi));
      }
      for (u64 c = 0; c < bs; ++c) {
        const u64 ch = p * z.e + k * bs + c;
        const V ar = A::load(Z.re[ch]), ai = A::load(Z.im[ch]);
        const u64 at = w1 + (k * bs + c) * nh;
        V dr = A::zero(), di = dr;
        for (u64 u = 0; u < nh; ++u) {
          const V pr = A::load(Pb.re[u]), pi = A::load(Pb.im[u]);
          R::add(g[at + u], R::pair_sum(ai, pi, ar, pr));
          R::add(g[at + w_plane + u], R::pair_diff(ar, pi, ai, pr));
          const S wr = weight(at + u), wi = weight(at + w_plane + u);
          dr = (dr + wr * pr) + wi * pi;
          di = (di + wr * pi) - wi * pr;
        }
        A::store(Zb.re[ch], dr);
        A::store(Zb.im[ch], di);
      }
    }
  }
}

// The reverse executors' case for op_spectral_mixer, lane kinds and jets alike. The scratch is
// carved as F, Z, Y, H (the forward's buffers), the cotangents of F, Y and Z, the block's
// pre-activation cotangents, then the forward's block temporary. A stage of no rows adds nothing.
template <class E, class P, class G>
void reverse_spectral_mixer(const ReverseFrame<E, P, G>& f) {
  const SpectralMixerRecord r = decode_spectral_mixer_record(f.program, f.start, f.ex);
  if (f.rx == 0 || r.gx == 0 || r.gy == 0) return;
  if (r.blocks == 0) fault("attempt to divide by zero");
  const auto z = detail::sizes(r);
  const u64 nf2 = mul_or_fault(2, z.along_gy());
  const u64 nz2 = mul_or_fault(2, z.kept());
  const u64 nh2 = mul_or_fault(2, mul_or_fault(r.factor, z.e / r.blocks));
  std::span<E> rest = f.scratch;
  const std::span<E> F = split_front(rest, nf2), Z = split_front(rest, nz2), Y = split_front(rest, nz2);
  const std::span<E> H = split_front(rest, mul_or_fault(r.factor, nz2));
  const std::span<E> Fb = split_front(rest, nf2), Yb = split_front(rest, nz2), Zb = split_front(rest, nz2);
  const std::span<E> Pb = split_front(rest, nh2);
  spectral_dft<E>(r, f.x, F, Z);
  if (nh2 > rest.size())
    fault(format_message("range end index {} out of range for slice of length {}", nh2, rest.size()));
  const std::span<E> T = rest.subspan(0, nh2);
  const std::span<const P> params = parameter_run(*f.params);
  spectral_mode_mlp<E, P>(r, params, Z, H, Y, T);
  // The skip connection.
  const u64 n = z.grid();
  check_range(0, n, f.dx.size());
  check_range(0, n, f.dy.size());
  for (u64 k = 0; k < n; ++k) f.dx[k] = f.dx[k] + f.dy[k];
  spectral_idft_adjoint<E>(r, f.dy, Fb, Yb);
  spectral_mode_mlp_reverse<E, P, G>(r, params, f.grad, Z, H, Yb, Zb, T, Pb);
  spectral_dft_adjoint<E>(r, Zb, Fb, f.dx);
}

}  // namespace corvane::nn
