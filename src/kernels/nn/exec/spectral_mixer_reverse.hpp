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
template <class S, std::size_t L>
void spectral_idft_adjoint(const SpectralMixerRecord& r, std::span<const Lanes<S, L>> dy,
                           std::span<Lanes<S, L>> f_buf, std::span<Lanes<S, L>> ybar_buf) {
  namespace d = spectral_mixer_detail;
  using E = Lanes<S, L>;
  using V = lane_vec_t<S, L>;
  const d::Sizes z = d::sizes(r);
  const u64 nf = mul_or_fault(mul_or_fault(z.gx, z.m2), z.e);
  const u64 ny = mul_or_fault(mul_or_fault(z.m1, z.m2), z.e);
  const auto F = d::planes(f_buf, nf);
  const auto Y = d::planes(ybar_buf, ny);
  for (u64 i = 0; i < nf; ++i) F.re[i] = F.im[i] = E::splat(S(0));
  for (u64 i = 0; i < ny; ++i) Y.re[i] = Y.im[i] = E::splat(S(0));
  if (z.gx == 0 || z.gy == 0) return;
  check_range(0, mul_or_fault(mul_or_fault(z.gx, z.gy), z.e), dy.size());
  const double k1 = 1.0 / std::sqrt(static_cast<double>(z.gx * z.gy));
  const S w_edge = static_cast<S>(k1), w_twice = static_cast<S>(k1 + k1);
  // Rows in blocks, columns n ascending: every F element sums over n in ascending order.
  for (u64 i0 = 0; i0 < z.gx; i0 += d::kRowBlock) {
    const u64 i1 = z.gx - i0 < d::kRowBlock ? z.gx : i0 + d::kRowBlock;
    for (u64 n = 0; n < z.gy; ++n) {
      for (u64 k = 0; k < z.m2; ++k) {
        const auto t = d::twiddle<S>(n, k, z.gy);
        const bool edge = d::edge_frequency(k, z.gy);
        const S w = edge ? w_edge : w_twice;
        for (u64 i = i0; i < i1; ++i) {
          const E* o = dy.data() + (i * z.gy + n) * z.e;
          E* fr = F.re + (i * z.m2 + k) * z.e;
          E* fi = F.im + (i * z.m2 + k) * z.e;
          for (u64 ch = 0; ch < z.e; ++ch) {
            const V tv = load_vec(o[ch]) * w;
            store_vec(fr[ch], d::mac<S, L>(load_vec(fr[ch]), tv, t.c));
            if (!edge) store_vec(fi[ch], d::mac<S, L>(load_vec(fi[ch]), tv, -t.s));
          }
        }
      }
    }
  }
  // Along gx by e(-theta); rows h outer so each F row is read once, every ybar element still sums
  // over h in ascending order.
  const u64 row = z.m2 * z.e;
  for (u64 h = 0; h < z.gx; ++h) {
    for (u64 q = 0; q < z.m1; ++q) {
      const auto t = d::twiddle<S>(h, q, z.gx);
      E* yr = Y.re + q * row;
      E* yi = Y.im + q * row;
      const E* fr = F.re + h * row;
      const E* fi = F.im + h * row;
      for (u64 i = 0; i < row; ++i) {
        const V a = load_vec(fr[i]), b = load_vec(fi[i]);
        store_vec(yr[i], (load_vec(yr[i]) + a * t.c) + b * t.s);
        store_vec(yi[i], (load_vec(yi[i]) + b * t.c) - a * t.s);
      }
    }
  }
}

// dx += transpose of the forward transform applied to zbar: F (work space) takes the pass along gx
// with the scale on every term, dx the pass along gy (no weight, no scale).
template <class S, std::size_t L>
void spectral_dft_adjoint(const SpectralMixerRecord& r, std::span<const Lanes<S, L>> zbar_buf,
                          std::span<Lanes<S, L>> f_buf, std::span<Lanes<S, L>> dx) {
  namespace d = spectral_mixer_detail;
  using E = Lanes<S, L>;
  using V = lane_vec_t<S, L>;
  const d::Sizes z = d::sizes(r);
  const u64 nf = mul_or_fault(mul_or_fault(z.gx, z.m2), z.e);
  const u64 nz = mul_or_fault(mul_or_fault(z.m1, z.m2), z.e);
  const auto Zb = d::planes(zbar_buf, nz);
  const auto F = d::planes(f_buf, nf);
  for (u64 i = 0; i < nf; ++i) F.re[i] = F.im[i] = E::splat(S(0));
  if (z.gx == 0 || z.gy == 0) return;
  check_range(0, mul_or_fault(mul_or_fault(z.gx, z.gy), z.e), dx.size());
  const S s = static_cast<S>(1.0 / std::sqrt(static_cast<double>(z.gx * z.gy)));
  const u64 row = z.m2 * z.e;
  // Along gx by e(+theta): every F element sums over q in ascending order.
  for (u64 h = 0; h < z.gx; ++h) {
    E* fr = F.re + h * row;
    E* fi = F.im + h * row;
    for (u64 q = 0; q < z.m1; ++q) {
      const auto t = d::twiddle<S>(h, q, z.gx);
      const E* zr = Zb.re + q * row;
      const E* zi = Zb.im + q * row;
      for (u64 i = 0; i < row; ++i) {
        const V a = load_vec(zr[i]), b = load_vec(zi[i]);
        store_vec(fr[i], load_vec(fr[i]) + (a * t.c - b * t.s) * s);
        store_vec(fi[i], load_vec(fi[i]) + (b * t.c + a * t.s) * s);
      }
    }
  }
  // Along gy into dx: each dx element takes its terms in ascending k.
  for (u64 i0 = 0; i0 < z.gx; i0 += d::kRowBlock) {
    const u64 i1 = z.gx - i0 < d::kRowBlock ? z.gx : i0 + d::kRowBlock;
    for (u64 n = 0; n < z.gy; ++n) {
      for (u64 k = 0; k < z.m2; ++k) {
        const auto t = d::twiddle<S>(n, k, z.gy);
        const bool edge = d::edge_frequency(k, z.gy);
        for (u64 i = i0; i < i1; ++i) {
          E* o = dx.data() + (i * z.gy + n) * z.e;
          const E* fr = F.re + (i * z.m2 + k) * z.e;
          const E* fi = F.im + (i * z.m2 + k) * z.e;
          if (edge) {
            for (u64 ch = 0; ch < z.e; ++ch) store_vec(o[ch], load_vec(o[ch]) + load_vec(fr[ch]) * t.c);
          } else {
            for (u64 ch = 0; ch < z.e; ++ch)
              store_vec(o[ch], load_vec(o[ch]) + (load_vec(fr[ch]) * t.c - load_vec(fi[ch]) * t.s));
          }
        }
      }
    }
  }
}

// Reverse of the per-mode block network: from ybar (the cotangent of Y), Z and the pre-activations H
// it assigns every element of zbar and adds the w1, b1, w2 and b2 cotangents into `grad`, one
// contribution per kept mode in ascending mode order. `act_buf` (2 nh) holds the recomputed
// activations of the block in hand, `dp_buf` (2 nh) the cotangents of its pre-activations. No step
// fuses, in any kind.
template <class S, std::size_t L>
void spectral_mode_mlp_reverse(const SpectralMixerRecord& r, std::span<const double> params,
                               std::span<Lanes<S, L>> grad, std::span<const Lanes<S, L>> z_buf,
                               std::span<const Lanes<S, L>> h_buf, std::span<const Lanes<S, L>> ybar_buf,
                               std::span<Lanes<S, L>> zbar_buf, std::span<Lanes<S, L>> act_buf,
                               std::span<Lanes<S, L>> dp_buf) {
  namespace d = spectral_mixer_detail;
  using E = Lanes<S, L>;
  using V = lane_vec_t<S, L>;
  if (r.blocks == 0) fault("attempt to divide by zero");
  const d::Sizes z = d::sizes(r);
  const u64 bs = z.e / r.blocks, nh = mul_or_fault(r.factor, bs);
  const u64 modes = mul_or_fault(z.m1, z.m2), nz = mul_or_fault(modes, z.e);
  const auto Z = d::planes(z_buf, nz);
  const auto H = d::planes(h_buf, mul_or_fault(nz, r.factor));
  const auto Yb = d::planes(ybar_buf, nz);
  const auto Zb = d::planes(zbar_buf, nz);
  const auto T = d::planes(act_buf, nh);
  const auto P = d::planes(dp_buf, nh);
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
  const double* pw = params.data();
  E* g = grad.data();
  auto add = [](E& acc, V v) { store_vec(acc, load_vec(acc) + v); };
  for (u64 p = 0; p < modes; ++p) {
    for (u64 k = 0; k < r.blocks; ++k) {
      const E* yr = Yb.re + p * z.e + k * bs;
      const E* yi = Yb.im + p * z.e + k * bs;
      for (u64 c = 0; c < bs; ++c) {
        add(g[b2 + k * bs + c], load_vec(yr[c]));
        add(g[b2 + b2_im + k * bs + c], load_vec(yi[c]));
      }
      const E* hr = H.re + (p * r.blocks + k) * nh;
      const E* hi = H.im + (p * r.blocks + k) * nh;
      for (u64 u = 0; u < nh; ++u) {
        T.re[u] = hr[u];
        T.im[u] = hi[u];
      }
      apply_activation<S, L>(r.act, std::span<E>(T.re, nh));
      apply_activation<S, L>(r.act, std::span<E>(T.im, nh));
      for (u64 u = 0; u < nh; ++u) {
        const V tr = load_vec(T.re[u]), ti = load_vec(T.im[u]);
        const u64 at = w2 + (k * nh + u) * bs;
        V dr = splat_vec<S, L>(S(0)), di = dr;
        for (u64 c = 0; c < bs; ++c) {
          const V ar = load_vec(yr[c]), ai = load_vec(yi[c]);
          add(g[at + c], ti * ai + tr * ar);
          add(g[at + w_plane + c], tr * ai - ti * ar);
          const S wr = static_cast<S>(pw[at + c]), wi = static_cast<S>(pw[at + w_plane + c]);
          dr = (dr + ar * wr) + ai * wi;
          di = (di + ai * wr) - ar * wi;
        }
        const V pr = dr * load_vec(activation_derivative<S, L>(r.act, hr[u]));
        const V pi = di * load_vec(activation_derivative<S, L>(r.act, hi[u]));
        store_vec(P.re[u], pr);
        store_vec(P.im[u], pi);
        add(g[b1 + k * nh + u], pr);
        add(g[b1 + b1_im + k * nh + u], pi);
      }
      for (u64 c = 0; c < bs; ++c) {
        const u64 ch = p * z.e + k * bs + c;
        const V ar = load_vec(Z.re[ch]), ai = load_vec(Z.im[ch]);
        const u64 at = w1 + (k * bs + c) * nh;
        V dr = splat_vec<S, L>(S(0)), di = dr;
        for (u64 u = 0; u < nh; ++u) {
          const V pr = load_vec(P.re[u]), pi = load_vec(P.im[u]);
          add(g[at + u], ai * pi + ar * pr);
          add(g[at + w_plane + u], ar * pi - ai * pr);
          const S wr = static_cast<S>(pw[at + u]), wi = static_cast<S>(pw[at + w_plane + u]);
          dr = (dr + pr * wr) + pi * wi;
          di = (di + pi * wr) - pr * wi;
        }
        store_vec(Zb.re[ch], dr);
        store_vec(Zb.im[ch], di);
      }
    }
  }
}

// The reverse executors' case for op_spectral_mixer. The scratch is carved as F, Z, Y, H (the
// forward's buffers), the cotangents of F, Y and Z, the block's pre-activation cotangents, then the
// forward's block temporary. A stage of no rows adds nothing anywhere.
template <class S, std::size_t L>
void reverse_spectral_mixer(const ReverseFrame<Lanes<S, L>>& f) {
  using E = Lanes<S, L>;
  const SpectralMixerRecord r = decode_spectral_mixer_record(f.program, f.start, f.ex);
  if (f.rx == 0 || r.gx == 0 || r.gy == 0) return;
  if (r.blocks == 0) fault("attempt to divide by zero");
  const auto z = spectral_mixer_detail::sizes(r);
  const u64 nf2 = mul_or_fault(2, mul_or_fault(mul_or_fault(z.gx, z.m2), z.e));
  const u64 nz2 = mul_or_fault(2, mul_or_fault(mul_or_fault(z.m1, z.m2), z.e));
  const u64 nh2 = mul_or_fault(2, mul_or_fault(r.factor, z.e / r.blocks));
  std::span<E> rest = f.scratch;
  auto carve = [&](u64 n) {
    if (n > rest.size()) fault("mid > len");
    std::span<E> s = rest.subspan(0, n);
    rest = rest.subspan(n);
    return s;
  };
  const std::span<E> F = carve(nf2), Z = carve(nz2), Y = carve(nz2), H = carve(mul_or_fault(r.factor, nz2));
  const std::span<E> Fb = carve(nf2), Yb = carve(nz2), Zb = carve(nz2), Pb = carve(nh2);
  spectral_dft<S, L>(r, f.x, F, Z);
  if (nh2 > rest.size())
    fault(format_message("range end index {} out of range for slice of length {}", nh2, rest.size()));
  const std::span<E> T = rest.subspan(0, nh2);
  const std::span<const double> all = f.params->data;
  const std::span<const double> params =
      f.params->base <= all.size() ? all.subspan(f.params->base) : std::span<const double>();
  spectral_mode_mlp<S, L>(r, params, Z, H, Y, T);
  // The skip connection.
  const u64 n = mul_or_fault(mul_or_fault(z.gx, z.gy), z.e);
  check_range(0, n, f.dx.size());
  check_range(0, n, f.dy.size());
  for (u64 k = 0; k < n; ++k) f.dx[k] = f.dx[k] + f.dy[k];
  spectral_idft_adjoint<S, L>(r, f.dy, Fb, Yb);
  spectral_mode_mlp_reverse<S, L>(r, params, f.grad, Z, H, Yb, Zb, T, Pb);
  spectral_dft_adjoint<S, L>(r, Zb, Fb, f.dx);
}

}  // namespace corvane::nn
