/*
 * Takes the cotangent of an attention layer's output and adds the resulting cotangents to those of
 * its parameters, its input and, for cross attention, the context. The reverse functions decode
 * the record, rerun the forward into scratch to get the intermediate values back, then undo the
 * steps from the output projection to the input projections. The linear maps all go through
 * dense_rows_vjp, which adds to its destinations, so a scratch buffer has to be zeroed before it
 * collects anything. Scratch is carved front to back with split_front, and each callee gets only
 * what is left.
 */
#pragma once
// Reverse of the attention layers: the dense-rows VJP of the projections, the attention VJP (the
// forward recomputed through its own kernels, then the softmax and projections reversed head by head)
// and the four attention records' cases, and the reverse of slice attention; one rule each for lane
// groups and jets.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "kernels/nn/exec/cotangent.hpp"
#include "kernels/nn/exec/jet_kernels.hpp"
#include "kernels/nn/exec/ops_attention.hpp"
#include "kernels/nn/exec/reverse_frame.hpp"

namespace corvane::nn {

// For y[r] = b + W x[r]: db += dy, dW += dy x^T, dx += W^T dy, rows and units ascending, every
// product rounded before its sum.
template <class E, class P, class G>
void dense_rows_vjp(const ParameterView<P>& params, std::span<G> grad, std::type_identity_t<std::span<const E>> x,
                    u64 rows, u64 in, u64 w, OptionalRef b, u64 out, std::type_identity_t<std::span<const E>> dy,
                    std::span<E> dx) {
  // The ranges are checked once as whole blocks from here on, since the loops below index raw
  // pointers.
  if (rows == 0 || out == 0) return;
  check_range(0, mul_or_fault(rows, out), dy.size());
  G* gb = nullptr;
  if (b.present) {
    check_range(b.offset, out, grad.size());
    gb = grad.data() + b.offset;
  }
  // With no inputs the layer's output is just its bias, so only db can receive anything and x, dx
  // and the weights are left alone.
  if (in == 0) {
    if (gb)
      for (u64 r = 0; r < rows; ++r)
        for (u64 o = 0; o < out; ++o) add_term(gb[o], dy[r * out + o]);
    return;
  }
  check_range(0, mul_or_fault(rows, in), x.size());
  check_range(0, mul_or_fault(rows, in), dx.size());
  const P* wt = param_run(params, w, mul_or_fault(out, in));
  check_range(w, mul_or_fault(out, in), grad.size());
  G* gw = grad.data() + w;
  for (u64 r = 0; r < rows; ++r) {
    const E* xr = x.data() + r * in;
    E* dxr = dx.data() + r * in;
    for (u64 o = 0; o < out; ++o) {
      // For x = (3, 4), W = (5, 6) and an output cotangent of 2, this adds 2 to db, (6, 8) to dW
      // and (10, 12) to dx.
      const E g = dy[r * out + o];
      if (gb) add_term(gb[o], g);
      G* gwo = gw + o * in;
      for (u64 i = 0; i < in; ++i) add_factor(gwo[i], g, xr[i]);
      const P* wo = wt + o * in;
      for (u64 i = 0; i < in; ++i) dxr[i] += scaled(g, static_cast<double>(wo[i]));
    }
  }
}

// The reverse of multi-head attention of nq query rows X over nk key/value rows C. Adds into dX, dC
// (distinct buffers) and the parameter cotangents; recomputes Q, K, V, the attention result and each
// softmax row with the forward's kernels.
template <class E, class P, class G>
void attention_vjp(const ParameterView<P>& params, std::span<G> grad, const AttentionRecord& rec,
                   std::type_identity_t<std::span<const E>> xq, u64 nq, u64 xw,
                   std::type_identity_t<std::span<const E>> kv, u64 nk, u64 kvw,
                   std::type_identity_t<std::span<const E>> dy, std::span<E> dxq, std::span<E> dkv,
                   std::span<E> scratch) {
  if (rec.heads == 0) fault("attention with zero heads (division by zero)");
  const u64 width = rec.width, d = width / rec.heads;
  const u64 nqe = mul_or_fault(nq, width), nke = mul_or_fault(nk, width);
  // Four buffers of query size (q, a, dq, da), four of key size (k, v, dk, dv) and two rows of nk.
  // With nq = 2, nk = 3 and width = 4 that is 4 * (8 + 12) + 6 = 86 elements.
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
  attention_core<E, P>(params, rec, xq, nq, xw, kv, nk, kvw, q, k, v, a, prob);
  // Only these four are accumulated into. prob and gsum are written for each head and query before
  // they are read, so they need no clearing.
  for (auto* s : {&dq, &dk, &dv, &da}) std::fill(s->begin(), s->end(), E{});
  dense_rows_vjp<E>(params, grad, a, nq, width, rec.wo, rec.bo, width, dy, da);
  if (nq > 0) {
    if (nk == 0) fault("attention without key rows");
    // The same factor goes into the recomputed scores and into their cotangents below, so the two
    // uses have to agree. A head width of 4 gives 0.5.
    const double sigma = 1.0 / std::sqrt(static_cast<double>(d));
    for (u64 h = 0; h < rec.heads; ++h) {
      const u64 c0 = h * d;
      for (u64 t = 0; t < nq; ++t) {
        // prob has room for a single row, so the row for this head and query is rebuilt here, just
        // before its use.
        attention_scores_row<E>(q, k, t, c0, d, width, nk, sigma, prob.data());
        const E* dat = da.data() + t * width + c0;
        // Mean of gsum weighted by prob. It is complete only after the last key, so gsum keeps the
        // per-key values for a second loop.
        E m{};
        for (u64 j = 0; j < nk; ++j) {
          const E* vj = v.data() + j * width + c0;
          E* dvj = dv.data() + j * width + c0;
          E gj{};
          for (u64 c = 0; c < d; ++c) {
            gj += dat[c] * vj[c];
            dvj[c] += dat[c] * prob[j];
          }
          gsum[j] = gj;
          m += gj * prob[j];
        }
        const E* qt = q.data() + t * width + c0;
        E* dqt = dq.data() + t * width + c0;
        for (u64 j = 0; j < nk; ++j) {
          // Softmax reverse: with prob = (0.25, 0.75) and gsum = (4, 0), m is 1 and the score
          // cotangents before scaling are 0.75 and -0.75. They sum to zero because shifting all
          // scores equally leaves the softmax unchanged.
          const E z = scaled((gsum[j] - m) * prob[j], sigma);
          const E* kj = k.data() + j * width + c0;
          E* dkj = dk.data() + j * width + c0;
          for (u64 c = 0; c < d; ++c) {
            dqt[c] += z * kj[c];
            dkj[c] += z * qt[c];
          }
        }
      }
    }
  }
  // The input projections come last because dq, dk and dv are complete only after every head and
  // query. Keys and values come from the same rows, so both add into dkv.
  dense_rows_vjp<E>(params, grad, xq, nq, xw, rec.wq, rec.bq, width, dq, dxq);
  dense_rows_vjp<E>(params, grad, kv, nk, kvw, rec.wk, rec.bk, width, dk, dkv);
  dense_rows_vjp<E>(params, grad, kv, nk, kvw, rec.wv, rec.bv, width, dv, dkv);
}

// op_self_attention (18), op_cross_attention (19), op_attention_pool (21), op_prefix_attention (23).
template <class E, class P, class G>
void reverse_attention(const ReverseFrame<E, P, G>& f, u64 code) {
  const bool extra = code == op_attention_pool || code == op_prefix_attention;
  const AttentionRecord rec = decode_attention_record(f.program, f.start, extra ? 3 : 2);
  const u64 n = f.x.size();
  if (code == op_cross_attention) {
    const u64 rc = f.plan->context_rows, wc = f.plan->context_width;
    // Queries and keys have separate destinations here, the stage and the context, so no temporary
    // buffers are needed.
    attention_vjp<E>(*f.params, f.grad, rec, f.x, f.rx, f.ex, f.context, rc, wc, f.dy, f.dx, f.dctx, f.scratch);
    return;
  }
  auto rest = f.scratch;
  if (code == op_attention_pool) {
    // Pooling has one query row, and it is a parameter block starting at `seed`. It is lifted into
    // elements for the call, its cotangent gathers in t, and t is then added to the seed's
    // parameter cotangents. The stage supplies the keys and values, so its cotangent goes straight
    // to dx.
    const u64 seed = f.field(4), width = rec.width;
    const auto row = split_front(rest, width);
    const auto t = split_front(rest, width);
    for (u64 i = 0; i < width; ++i) {
      row[i] = constant<E>(f.param64(add_or_fault(seed, i)));
      t[i] = E{};
    }
    G* gs = f.g_block(seed, width);
    attention_vjp<E>(*f.params, f.grad, rec, std::span<const E>(row), 1, width, f.x, f.rx, f.ex, f.dy, t, f.dx,
                     rest);
    for (u64 i = 0; i < width; ++i) add_term(gs[i], t[i]);
    return;
  }
  // Queries and keys come from the same stage: the two paths go to separate buffers first.
  const auto t1 = split_front(rest, n);
  const auto t2 = split_front(rest, n);
  std::fill(t1.begin(), t1.end(), E{});
  std::fill(t2.begin(), t2.end(), E{});
  if (code == op_self_attention) {
    attention_vjp<E>(*f.params, f.grad, rec, f.x, f.rx, f.ex, f.x, f.rx, f.ex, f.dy, t1, t2, rest);
  } else {
    const u64 k = f.field(4);
    // Element count of the key rows: a prefix of 2 rows of width 8 is 16 elements. All rows act as
    // queries, but only the first k serve as keys and values.
    const u64 nk = mul_or_fault(k, f.ex);
    if (nk > n) fault(format_message("prefix of {} rows beyond {} input rows", k, f.rx));
    // Only the prefix part of t2 is written. The rest keeps its zeros from the fill, which lets
    // the final sum run over all n elements.
    attention_vjp<E>(*f.params, f.grad, rec, f.x, f.rx, f.ex, f.x.subspan(0, nk), k, f.ex, f.dy, t1,
                     t2.subspan(0, nk), rest);
  }
  check_range(0, n, f.dx.size());
  // dx may already hold contributions, so it is added to. The grouping fixes the rounding;
  // regrouping the sum can change the last bits.
  for (u64 i = 0; i < n; ++i) f.dx[i] = (f.dx[i] + t1[i]) + t2[i];
}

// ---- slice attention -----------------------------------------------------------------------------

template <class E, class P, class G>
void reverse_slice_attention(const ReverseFrame<E, P, G>& f) {
  // Three layouts recur below: row features at r * hd + h * d + j, slice weights at (r * nh + h) *
  // m + g, and token data at (h * m + g) * d + j. With m = 4 and d = 3, head 1, slice 2, component
  // 1 of the token data is (4 + 2) * 3 + 1 = 19.
  const SliceAttentionRecord rec = decode_slice_attention_record(f.program, f.start);
  const u64 rows = f.rx, nh = rec.heads, d = rec.head_width, m = rec.slices;
  const auto v = slice_attention_views<E>(f.scratch, rows, rec);
  slice_attention_tape<E, P>(*f.params, rec, f.x, rows, v);
  const u64 hd = mul_or_fault(nh, d), hm = mul_or_fault(nh, m), hmd = mul_or_fault(hm, d);
  const u64 nhd = mul_or_fault(rows, hd);
  // The cotangent buffers start after the forward's views, so filling them leaves the recomputed
  // values intact.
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
  // d_prob and d_mass are left out because they are assigned, not added to, before their first
  // read.
  for (auto* s : {&d_rows, &d_weights, &d_out, &d_q, &d_k, &d_v, &d_tok, &d_assign, &d_value})
    std::fill(s->begin(), s->end(), E{});
  const ParameterView<P>& params = *f.params;
  const double c = 1.0 / std::sqrt(static_cast<double>(d));
  // Output projection.
  dense_rows_vjp<E>(params, f.grad, v.row_outputs, rows, hd, rec.wout, rec.bout, rec.width, f.dy, d_rows);
  // De-slicing.
  for (u64 r = 0; r < rows; ++r)
    for (u64 h = 0; h < nh; ++h)
      for (u64 g = 0; g < m; ++g) {
        // A row's output is the weighted sum of the slice outputs, so each factor of the product
        // receives dyr times the other one.
        const E w = v.slice_weights[(r * nh + h) * m + g];
        E acc{};
        for (u64 j = 0; j < d; ++j) {
          const E dyr = d_rows[r * hd + h * d + j];
          acc += dyr * v.slice_outputs[(h * m + g) * d + j];
          d_out[(h * m + g) * d + j] += dyr * w;
        }
        // First of two contributions to the weights; the other comes from the token sums. The
        // softmax over slices can be reversed only once both are in.
        d_weights[(r * nh + h) * m + g] += acc;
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
          acc += dai[j] * vk[j];
          dvk[j] += dai[j] * pi[k];
        }
        dpi[k] = acc;
      }
      E mu{};
      // Same softmax rule as in attention_vjp: the weighted mean must be finished before any score
      // cotangent is formed.
      for (u64 k = 0; k < m; ++k) mu += dpi[k] * pi[k];
      const E* qi = v.slice_queries.data() + (h * m + i) * d;
      E* dqi = d_q.data() + (h * m + i) * d;
      for (u64 k = 0; k < m; ++k) {
        const E g = scaled((dpi[k] - mu) * pi[k], c);
        const E* kk = v.slice_keys.data() + (h * m + k) * d;
        E* dkk = d_k.data() + (h * m + k) * d;
        for (u64 j = 0; j < d; ++j) {
          dqi[j] += g * kk[j];
          dkk[j] += g * qi[j];
        }
      }
    }
    // Token projections.
    const std::span<const E> tokens = std::span<const E>(v.slice_tokens).subspan(h * m * d, m * d);
    const auto dtok = d_tok.subspan(h * m * d, m * d);
    // wq, wk and wv are d by d blocks used by every head, so their parameter cotangents add up
    // over h. All three calls also add into the same dtok, which must be complete before the
    // division by the mass is reversed.
    dense_rows_vjp<E>(params, f.grad, tokens, m, d, rec.wq, OptionalRef{}, d,
                      std::span<const E>(d_q).subspan(h * m * d, m * d), dtok);
    dense_rows_vjp<E>(params, f.grad, tokens, m, d, rec.wk, OptionalRef{}, d,
                      std::span<const E>(d_k).subspan(h * m * d, m * d), dtok);
    dense_rows_vjp<E>(params, f.grad, tokens, m, d, rec.wv, OptionalRef{}, d,
                      std::span<const E>(d_v).subspan(h * m * d, m * d), dtok);
    // tokens = sums / mass: the sums get dtok / mass, the mass -(dtok . tokens) / mass.
    for (u64 g = 0; g < m; ++g) {
      const E inv = reciprocal(v.slice_mass[h * m + g]);
      E sigma{};
      // sigma needs dtok as the tokens' cotangent, so it is taken before the next loop turns dtok
      // into the cotangent of the sums. For mass 4, token 3 and dtok 2, the sum gets 0.5 and the
      // mass gets -(2 * 3) / 4 = -1.5.
      for (u64 j = 0; j < d; ++j) sigma += dtok[g * d + j] * tokens[g * d + j];
      for (u64 j = 0; j < d; ++j) dtok[g * d + j] = dtok[g * d + j] * inv;
      d_mass[h * m + g] = sigma * (-inv);
    }
    // Token sums: the mass is the plain sum of the weights plus a constant.
    for (u64 r = 0; r < rows; ++r)
      for (u64 g = 0; g < m; ++g) {
        const E w = v.slice_weights[(r * nh + h) * m + g];
        // A weight enters the mass with factor 1, so the mass cotangent passes to each row
        // unchanged and the value term is added on top.
        E acc = d_mass[h * m + g];
        for (u64 j = 0; j < d; ++j) {
          const E dt = dtok[g * d + j];
          acc += dt * v.value_features[r * hd + h * d + j];
          d_value[r * hd + h * d + j] += dt * w;
        }
        d_weights[(r * nh + h) * m + g] += acc;
      }
  }
  // Slice softmax at 1/T_h (the forward's reciprocal of the temperature), the temperatures and the
  // slice logits.
  const P* wsl = m > 0 && d > 0 ? f.param_block(rec.wslice, mul_or_fault(m, d)) : nullptr;
  const P* bsl = rec.bslice.present ? f.param_block(rec.bslice.offset, m) : nullptr;
  for (u64 r = 0; r < rows; ++r)
    for (u64 h = 0; h < nh; ++h) {
      const u64 th = add_or_fault(rec.temperature, h);
      const E a = reciprocal(constant<E>(params[th]));
      E* dl = d_weights.data() + (r * nh + h) * m;
      const E* w = v.slice_weights.data() + (r * nh + h) * m;
      E mu{};
      for (u64 g = 0; g < m; ++g) mu += dl[g] * w[g];
      // Overwrites the weight cotangents in place with those of the logits before the temperature,
      // the factor 1/T included. mu therefore has to be summed first, and the code below relies on
      // the new meaning of dl.
      for (u64 g = 0; g < m; ++g) dl[g] = times_constant((dl[g] - mu) * w[g], a);
      const E* fr = v.assign_features.data() + r * hd + h * d;
      ParamCotangent<E> t{};
      for (u64 g = 0; g < m; ++g) {
        // Rebuilds the logit before the temperature from the features and weights; a missing bias
        // counts as 0.
        E lm = constant<E>(bsl ? static_cast<double>(bsl[g]) : 0.0);
        for (u64 j = 0; j < d; ++j) lm += scaled(fr[j], static_cast<double>(wsl[g * d + j]));
        // The derivative of lm / T by T is -lm / T^2, and dl already carries one factor 1/T, so
        // one more is applied here. With T = 2, lm = 6 and a softmax input cotangent of 4, dl is 2
        // and the term is -(2 * 6) * 0.5 = -6.
        t = t - times_constant(factor_cotangent(dl[g], lm), a);
      }
      G& gt = f.g(th);
      gt = gt + t;
      // Handled as a layer with one row, d inputs and m outputs. It has to follow the in-place
      // update, since it reads dl as the logits' cotangent.
      dense_rows_vjp<E>(params, f.grad, std::span<const E>(v.assign_features).subspan(r * hd + h * d, d), 1, d,
                        rec.wslice, rec.bslice, m, std::span<const E>(dl, m), d_assign.subspan(r * hd + h * d, d));
    }
  // Input projections.
  dense_rows_vjp<E>(params, f.grad, f.x, rows, rec.width, rec.wfx, rec.bfx, hd, d_assign, f.dx);
  // Both projections read the same input rows, so their contributions add up in dx.
  dense_rows_vjp<E>(params, f.grad, f.x, rows, rec.width, rec.wx, rec.bx, hd, d_value, f.dx);
}

}  // namespace corvane::nn
