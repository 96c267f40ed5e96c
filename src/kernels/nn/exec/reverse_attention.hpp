#pragma once
// Reverse of the attention layers: the dense-rows VJP of the projections, the attention VJP (the
// forward recomputed through its own kernels, then the softmax and projections reversed head by head)
// and the four attention records' cases, and the reverse of slice attention.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "kernels/nn/exec/ops_attention.hpp"
#include "kernels/nn/exec/reverse_frame.hpp"

namespace corvane::nn {

// For y[r] = b + W x[r]: db += dy, dW += dy x^T, dx += W^T dy, rows and units ascending, every
// product rounded before its sum.
template <class S, std::size_t L>
void dense_rows_vjp(const ParameterView<double>& params, std::span<Lanes<S, L>> grad,
                    std::span<const Lanes<S, L>> x, u64 rows, u64 in, u64 w, OptionalRef b, u64 out,
                    std::span<const Lanes<S, L>> dy, std::span<Lanes<S, L>> dx) {
  using E = Lanes<S, L>;
  using V = lane_vec_t<S, L>;
  if (rows == 0 || out == 0) return;
  check_range(0, mul_or_fault(rows, out), dy.size());
  const u64 p = params.data.size() - params.base;
  const double* base = params.data.data() + params.base;
  E* gb = nullptr;
  if (b.present) {
    check_range(b.offset, out, grad.size());
    gb = grad.data() + b.offset;
  }
  if (in == 0) {
    if (gb)
      for (u64 r = 0; r < rows; ++r)
        for (u64 o = 0; o < out; ++o) gb[o] = gb[o] + dy[r * out + o];
    return;
  }
  check_range(0, mul_or_fault(rows, in), x.size());
  check_range(0, mul_or_fault(rows, in), dx.size());
  check_range(w, mul_or_fault(out, in), p);
  check_range(w, mul_or_fault(out, in), grad.size());
  const double* wt = base + w;
  E* gw = grad.data() + w;
  for (u64 r = 0; r < rows; ++r) {
    const E* xr = x.data() + r * in;
    E* dxr = dx.data() + r * in;
    for (u64 o = 0; o < out; ++o) {
      const E g = dy[r * out + o];
      if (gb) gb[o] = gb[o] + g;
      const V gv = load_vec(g);
      E* gwo = gw + o * in;
      for (u64 i = 0; i < in; ++i) store_vec(gwo[i], load_vec(gwo[i]) + load_vec(xr[i]) * gv);
      const double* wo = wt + o * in;
      for (u64 i = 0; i < in; ++i) store_vec(dxr[i], load_vec(dxr[i]) + gv * static_cast<S>(wo[i]));
    }
  }
}

// The reverse of multi-head attention of nq query rows X over nk key/value rows C. Adds into dX, dC
// (distinct buffers) and the parameter cotangents; recomputes Q, K, V, the attention result and each
// softmax row with the forward's kernels.
template <class S, std::size_t L>
void attention_vjp(const ParameterView<double>& params, std::span<Lanes<S, L>> grad,
                   const AttentionRecord& rec, std::span<const Lanes<S, L>> xq, u64 nq, u64 xw,
                   std::span<const Lanes<S, L>> kv, u64 nk, u64 kvw, std::span<const Lanes<S, L>> dy,
                   std::span<Lanes<S, L>> dxq, std::span<Lanes<S, L>> dkv, std::span<Lanes<S, L>> scratch) {
  using E = Lanes<S, L>;
  if (rec.heads == 0) fault("attention with zero heads (division by zero)");
  const u64 width = rec.width, d = width / rec.heads;
  const u64 nqe = mul_or_fault(nq, width), nke = mul_or_fault(nk, width);
  check_range(0, add_or_fault(mul_or_fault(add_or_fault(nqe, nke), 4), mul_or_fault(nk, 2)), scratch.size());
  auto rest = scratch;
  const auto q = split_front(rest, nqe);
  const auto k = split_front(rest, nke);
  const auto v = split_front(rest, nke);
  const auto a = split_front(rest, nqe);
  const auto dq = split_front(rest, nqe);
  const auto dk = split_front(rest, nke);
  const auto dv = split_front(rest, nke);
  const auto da = split_front(rest, nqe);
  const auto prob = split_front(rest, nk);
  const auto gsum = split_front(rest, nk);
  attention_core<E, double>(params, rec, xq, nq, xw, kv, nk, kvw, q, k, v, a, prob);
  for (auto* s : {&dq, &dk, &dv, &da}) std::fill(s->begin(), s->end(), E{});
  dense_rows_vjp<S, L>(params, grad, a, nq, width, rec.wo, rec.bo, width, dy, da);
  if (nq > 0) {
    if (nk == 0) fault("attention without key rows");
    const S sigma = attention_scale<S>(d);
    for (u64 h = 0; h < rec.heads; ++h) {
      const u64 c0 = h * d;
      for (u64 t = 0; t < nq; ++t) {
        attention_scores_row<E>(q, k, t, c0, d, width, nk, sigma, prob.data());
        const E* dat = da.data() + t * width + c0;
        E m{};
        for (u64 j = 0; j < nk; ++j) {
          const E* vj = v.data() + j * width + c0;
          E* dvj = dv.data() + j * width + c0;
          E gj{};
          for (u64 c = 0; c < d; ++c) {
            gj = gj + vj[c] * dat[c];
            dvj[c] = dvj[c] + prob[j] * dat[c];
          }
          gsum[j] = gj;
          m = m + prob[j] * gj;
        }
        const E* qt = q.data() + t * width + c0;
        E* dqt = dq.data() + t * width + c0;
        for (u64 j = 0; j < nk; ++j) {
          const E z = (prob[j] * (gsum[j] - m)) * E::splat(sigma);
          const E* kj = k.data() + j * width + c0;
          E* dkj = dk.data() + j * width + c0;
          for (u64 c = 0; c < d; ++c) {
            dqt[c] = dqt[c] + kj[c] * z;
            dkj[c] = dkj[c] + qt[c] * z;
          }
        }
      }
    }
  }
  dense_rows_vjp<S, L>(params, grad, xq, nq, xw, rec.wq, rec.bq, width, dq, dxq);
  dense_rows_vjp<S, L>(params, grad, kv, nk, kvw, rec.wk, rec.bk, width, dk, dkv);
  dense_rows_vjp<S, L>(params, grad, kv, nk, kvw, rec.wv, rec.bv, width, dv, dkv);
}

// op_self_attention (18), op_cross_attention (19), op_attention_pool (21), op_prefix_attention (23).
template <class S, std::size_t L>
void reverse_attention(const ReverseFrame<Lanes<S, L>>& f, u64 code) {
  using E = Lanes<S, L>;
  const bool extra = code == op_attention_pool || code == op_prefix_attention;
  const AttentionRecord rec = decode_attention_record(f.program, f.start, extra ? 3 : 2);
  const u64 n = f.x.size();
  if (code == op_cross_attention) {
    const u64 rc = f.plan->context_rows, wc = f.plan->context_width;
    attention_vjp<S, L>(*f.params, f.grad, rec, f.x, f.rx, f.ex, f.context, rc, wc, f.dy, f.dx, f.dctx,
                        f.scratch);
    return;
  }
  auto rest = f.scratch;
  if (code == op_attention_pool) {
    const u64 seed = f.field(4), width = rec.width;
    const auto row = split_front(rest, width);
    const auto t = split_front(rest, width);
    for (u64 i = 0; i < width; ++i) {
      row[i] = E::splat(f.param(add_or_fault(seed, i)));
      t[i] = E{};
    }
    E* gs = f.g_block(seed, width);
    attention_vjp<S, L>(*f.params, f.grad, rec, std::span<const E>(row), 1, width, f.x, f.rx, f.ex, f.dy, t,
                        f.dx, rest);
    for (u64 i = 0; i < width; ++i) gs[i] = gs[i] + t[i];
    return;
  }
  // Queries and keys come from the same stage: the two paths go to separate buffers first.
  const auto t1 = split_front(rest, n);
  const auto t2 = split_front(rest, n);
  std::fill(t1.begin(), t1.end(), E{});
  std::fill(t2.begin(), t2.end(), E{});
  if (code == op_self_attention) {
    attention_vjp<S, L>(*f.params, f.grad, rec, f.x, f.rx, f.ex, f.x, f.rx, f.ex, f.dy, t1, t2, rest);
  } else {
    const u64 k = f.field(4);
    const u64 nk = mul_or_fault(k, f.ex);
    if (nk > n) fault(format_message("prefix of {} rows beyond {} input rows", k, f.rx));
    attention_vjp<S, L>(*f.params, f.grad, rec, f.x, f.rx, f.ex, f.x.subspan(0, nk), k, f.ex, f.dy, t1,
                        t2.subspan(0, nk), rest);
  }
  for (u64 i = 0; i < n; ++i) f.dx[i] = (f.dx[i] + t1[i]) + t2[i];
}

// ---- slice attention -----------------------------------------------------------------------------

template <class S, std::size_t L>
void reverse_slice_attention(const ReverseFrame<Lanes<S, L>>& f) {
  using E = Lanes<S, L>;
  const SliceAttentionRecord rec = decode_slice_attention_record(f.program, f.start);
  const u64 rows = f.rx, nh = rec.heads, d = rec.head_width, m = rec.slices;
  const auto v = slice_attention_views<E>(f.scratch, rows, rec);
  slice_attention_tape<E, double>(*f.params, rec, f.x, rows, v);
  const u64 hd = mul_or_fault(nh, d), hm = mul_or_fault(nh, m), hmd = mul_or_fault(hm, d);
  const u64 nhd = mul_or_fault(rows, hd);
  auto rest = v.rest;
  const auto d_rows = split_front(rest, nhd);
  const auto d_weights = split_front(rest, mul_or_fault(rows, hm));
  const auto d_out = split_front(rest, hmd);
  const auto d_prob = split_front(rest, mul_or_fault(hm, m));
  const auto d_q = split_front(rest, hmd);
  const auto d_k = split_front(rest, hmd);
  const auto d_v = split_front(rest, hmd);
  const auto d_tok = split_front(rest, hmd);
  const auto d_mass = split_front(rest, hm);
  const auto d_assign = split_front(rest, nhd);
  const auto d_value = split_front(rest, nhd);
  for (auto* s : {&d_rows, &d_weights, &d_out, &d_q, &d_k, &d_v, &d_tok, &d_assign, &d_value})
    std::fill(s->begin(), s->end(), E{});
  const ParameterView<double>& params = *f.params;
  const S c = attention_scale<S>(d);
  // Output projection.
  dense_rows_vjp<S, L>(params, f.grad, v.row_outputs, rows, hd, rec.wout, rec.bout, rec.width, f.dy,
                       d_rows);
  // De-slicing.
  for (u64 r = 0; r < rows; ++r)
    for (u64 h = 0; h < nh; ++h)
      for (u64 g = 0; g < m; ++g) {
        const E w = v.slice_weights[(r * nh + h) * m + g];
        E acc{};
        for (u64 j = 0; j < d; ++j) {
          const E dyr = d_rows[r * hd + h * d + j];
          acc = acc + dyr * v.slice_outputs[(h * m + g) * d + j];
          d_out[(h * m + g) * d + j] = d_out[(h * m + g) * d + j] + w * dyr;
        }
        d_weights[(r * nh + h) * m + g] = d_weights[(r * nh + h) * m + g] + acc;
      }
  for (u64 h = 0; h < nh; ++h) {
    // Attention among the slice tokens.
    for (u64 i = 0; i < m; ++i) {
      const E* dai = d_out.data() + (h * m + i) * d;
      const E* pi = v.slice_scores.data() + (h * m + i) * m;
      E* dpi = d_prob.data() + (h * m + i) * m;
      for (u64 k = 0; k < m; ++k) {
        const E* vk = v.slice_values.data() + (h * m + k) * d;
        E* dvk = d_v.data() + (h * m + k) * d;
        E acc{};
        for (u64 j = 0; j < d; ++j) {
          acc = acc + dai[j] * vk[j];
          dvk[j] = dvk[j] + pi[k] * dai[j];
        }
        dpi[k] = acc;
      }
      E mu{};
      for (u64 k = 0; k < m; ++k) mu = mu + dpi[k] * pi[k];
      const E* qi = v.slice_queries.data() + (h * m + i) * d;
      E* dqi = d_q.data() + (h * m + i) * d;
      for (u64 k = 0; k < m; ++k) {
        const E g = ((dpi[k] - mu) * pi[k]) * E::splat(c);
        const E* kk = v.slice_keys.data() + (h * m + k) * d;
        E* dkk = d_k.data() + (h * m + k) * d;
        for (u64 j = 0; j < d; ++j) {
          dqi[j] = dqi[j] + g * kk[j];
          dkk[j] = dkk[j] + g * qi[j];
        }
      }
    }
    // Token projections.
    const std::span<const E> tokens = std::span<const E>(v.slice_tokens).subspan(h * m * d, m * d);
    const auto dtok = d_tok.subspan(h * m * d, m * d);
    dense_rows_vjp<S, L>(params, f.grad, tokens, m, d, rec.wq, OptionalRef{}, d,
                         std::span<const E>(d_q).subspan(h * m * d, m * d), dtok);
    dense_rows_vjp<S, L>(params, f.grad, tokens, m, d, rec.wk, OptionalRef{}, d,
                         std::span<const E>(d_k).subspan(h * m * d, m * d), dtok);
    dense_rows_vjp<S, L>(params, f.grad, tokens, m, d, rec.wv, OptionalRef{}, d,
                         std::span<const E>(d_v).subspan(h * m * d, m * d), dtok);
    // Normalisation of the tokens: dZ becomes dT, the slice masses get their cotangent.
    for (u64 g = 0; g < m; ++g) {
      const E inv = E::splat(S(1)) / v.slice_mass[h * m + g];
      E sigma{};
      for (u64 j = 0; j < d; ++j) sigma = sigma + dtok[g * d + j] * tokens[g * d + j];
      for (u64 j = 0; j < d; ++j) dtok[g * d + j] = inv * dtok[g * d + j];
      d_mass[h * m + g] = sigma * (-inv);
    }
    // Token sums: the mass is the plain sum of the weights plus a constant.
    for (u64 r = 0; r < rows; ++r)
      for (u64 g = 0; g < m; ++g) {
        const E w = v.slice_weights[(r * nh + h) * m + g];
        E acc = d_mass[h * m + g];
        for (u64 j = 0; j < d; ++j) {
          const E dt = dtok[g * d + j];
          acc = acc + dt * v.value_features[r * hd + h * d + j];
          d_value[r * hd + h * d + j] = d_value[r * hd + h * d + j] + w * dt;
        }
        d_weights[(r * nh + h) * m + g] = d_weights[(r * nh + h) * m + g] + acc;
      }
  }
  // Slice softmax, temperatures and slice logits.
  const double* wsl = m > 0 && d > 0 ? f.param_block(rec.wslice, mul_or_fault(m, d)) : nullptr;
  const double* bsl = rec.bslice.present ? f.param_block(rec.bslice.offset, m) : nullptr;
  for (u64 r = 0; r < rows; ++r)
    for (u64 h = 0; h < nh; ++h) {
      const u64 th = add_or_fault(rec.temperature, h);
      const double tau = params[th];
      S a;
      if constexpr (std::is_same_v<S, float>)
        a = 1.0f / static_cast<float>(tau);
      else
        a = 1.0 / tau;
      const E av = E::splat(a);
      E* dl = d_weights.data() + (r * nh + h) * m;
      const E* w = v.slice_weights.data() + (r * nh + h) * m;
      E mu{};
      for (u64 g = 0; g < m; ++g) mu = mu + dl[g] * w[g];
      for (u64 g = 0; g < m; ++g) dl[g] = ((dl[g] - mu) * w[g]) * av;
      const E* fr = v.assign_features.data() + r * hd + h * d;
      E t{};
      for (u64 g = 0; g < m; ++g) {
        E lm = E::splat(bsl ? static_cast<S>(bsl[g]) : S(0));
        for (u64 j = 0; j < d; ++j) lm = lm + fr[j] * E::splat(static_cast<S>(wsl[g * d + j]));
        t = t - (lm * dl[g]) * av;
      }
      E& gt = f.g(th);
      gt = gt + t;
      dense_rows_vjp<S, L>(params, f.grad, std::span<const E>(v.assign_features).subspan(r * hd + h * d, d), 1,
                           d, rec.wslice, rec.bslice, m, std::span<const E>(dl, m),
                           d_assign.subspan(r * hd + h * d, d));
    }
  // Input projections.
  dense_rows_vjp<S, L>(params, f.grad, f.x, rows, rec.width, rec.wfx, rec.bfx, hd, d_assign, f.dx);
  dense_rows_vjp<S, L>(params, f.grad, f.x, rows, rec.width, rec.wx, rec.bx, hd, d_value, f.dx);
}

}  // namespace corvane::nn
