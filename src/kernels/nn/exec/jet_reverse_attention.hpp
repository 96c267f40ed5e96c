/*
 * Pulls output cotangents back through attention layers, adding the results to the stage's input
 * cotangents and to the parameter gradients. jet_reverse_attention chooses the query and key/value
 * rows for the operation code and hands them to attention_vjp_jet, which does the shared
 * multi-head work; jet_reverse_slice_attention does the same for its own layer. Both paths first
 * rerun the forward computation into scratch, then undo its steps from last to first. Intermediate
 * cotangents gather contributions from several consumers, so a step may run only after every later
 * forward step has added its share.
 */
#pragma once
// Jet reverse of the attention layers and of slice attention: the plain reverse rules of the lane
// kinds evaluated in jet arithmetic, every intermediate recomputed with the jet forward's kernels.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "kernels/nn/exec/jet_ops.hpp"
#include "kernels/nn/exec/jet_reverse.hpp"

namespace corvane::nn {

// The reverse of multi-head attention of nq query rows X over nk key/value rows C: adds into dX, dC
// (distinct buffers) and the parameter cotangents.
template <class P>
void attention_vjp_jet(const ParameterView<P>& params, std::span<double> grad, const AttentionRecord& rec,
                       std::span<const Jet2> xq, u64 nq, u64 xw, std::span<const Jet2> kv, u64 nk, u64 kvw,
                       std::span<const Jet2> dy, std::span<Jet2> dxq, std::span<Jet2> dkv,
                       std::span<Jet2> scratch) {
  if (rec.heads == 0) fault("attention with zero heads (division by zero)");
  // Head h owns columns h * d to h * d + d - 1 of each row: width 8 with 2 heads gives d = 4, and
  // head 1 takes columns 4 to 7.
  const u64 width = rec.width, d = width / rec.heads;
  const u64 nqe = mul_or_fault(nq, width), nke = mul_or_fault(nk, width);
  // The pieces come off the front in turn and need 4 nq width + 4 nk width + 2 nk jets in all: nq
  // = 2, nk = 3, width = 4 takes 32 + 48 + 6 = 86.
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
  // Leaves q, k, v and the joined head outputs a for the reverse. prob has room for one row of nk
  // probabilities only, so the loop below computes it again for each head and query.
  attention_core<Jet2, P>(params, rec, xq, nq, xw, kv, nk, kvw, q, k, v, a, prob);
  // These four are only added to, so they must start at zero; prob and gsum are overwritten before
  // they are read.
  for (auto* s : {&dq, &dk, &dv, &da}) std::fill(s->begin(), s->end(), Jet2{});
  // The output projection comes last in the forward pass, so da has to be complete before the head
  // loop reads it.
  dense_rows_vjp_jet<P>(params, grad, a, nq, width, rec.wo, rec.bo, width, dy, da);
  if (nq > 0) {
    if (nk == 0) fault("attention without key rows");
    const double sigma = 1.0 / std::sqrt(static_cast<double>(d));
    for (u64 h = 0; h < rec.heads; ++h) {
      const u64 c0 = h * d;
      for (u64 t = 0; t < nq; ++t) {
        attention_scores_row<Jet2>(q, k, t, c0, d, width, nk, sigma, prob.data());
        const Jet2* dat = da.data() + t * width + c0;
        // m becomes the probability-weighted mean of the gsum entries. It is final only after all
        // keys, which is why the score cotangents need a second loop.
        Jet2 m{};
        for (u64 j = 0; j < nk; ++j) {
          const Jet2* vj = v.data() + j * width + c0;
          Jet2* dvj = dv.data() + j * width + c0;
          Jet2 gj{};
          for (u64 c = 0; c < d; ++c) {
            gj += dat[c] * vj[c];
            dvj[c] += dat[c] * prob[j];
          }
          gsum[j] = gj;
          m += gj * prob[j];
        }
        const Jet2* qt = q.data() + t * width + c0;
        Jet2* dqt = dq.data() + t * width + c0;
        for (u64 j = 0; j < nk; ++j) {
          // Softmax reverse, times the score scale. With prob = (0.25, 0.75), gsum = (2, 6) and
          // sigma = 0.5 on plain values, m = 5 and z = (-0.375, 0.375); the entries sum to zero
          // because shifting all scores equally changes nothing.
          const Jet2 z = sigma * ((gsum[j] - m) * prob[j]);
          const Jet2* kj = k.data() + j * width + c0;
          Jet2* dkj = dk.data() + j * width + c0;
          for (u64 c = 0; c < d; ++c) {
            dqt[c] += z * kj[c];
            dkj[c] += z * qt[c];
          }
        }
      }
    }
  }
  dense_rows_vjp_jet<P>(params, grad, xq, nq, xw, rec.wq, rec.bq, width, dq, dxq);
  // Keys and values are two projections of the same rows, so both calls add into dkv.
  dense_rows_vjp_jet<P>(params, grad, kv, nk, kvw, rec.wk, rec.bk, width, dk, dkv);
  dense_rows_vjp_jet<P>(params, grad, kv, nk, kvw, rec.wv, rec.bv, width, dv, dkv);
}

// op_self_attention (18), op_cross_attention (19), op_attention_pool (21), op_prefix_attention (23).
template <class P>
void jet_reverse_attention(const JetReverseFrame<P>& f, u64 code) {
  const bool extra = code == op_attention_pool || code == op_prefix_attention;
  const AttentionRecord rec = decode_attention_record(f.program, f.start, extra ? 3 : 2);
  const u64 n = f.x.size();
  if (code == op_cross_attention) {
    // Queries and keys live in different stages here, so the cotangents can go straight to f.dx
    // and f.dctx without temporary buffers.
    attention_vjp_jet<P>(*f.params, f.grad, rec, f.x, f.rx, f.ex, f.context, f.plan->context_rows,
                         f.plan->context_width, f.dy, f.dx, f.dctx, f.scratch);
    return;
  }
  auto rest = f.scratch;
  if (code == op_attention_pool) {
    // The single query row is itself a block of parameters, so its cotangent t ends up in the
    // gradient, while the input rows act as keys and values.
    const u64 seed = f.field(4), width = rec.width;
    const auto row = split_front(rest, width);
    const auto t = split_front(rest, width);
    for (u64 i = 0; i < width; ++i) {
      row[i] = jet_const(f.param64(add_or_fault(seed, i)));
      t[i] = Jet2{};
    }
    double* gs = f.g_block(seed, width);
    attention_vjp_jet<P>(*f.params, f.grad, rec, std::span<const Jet2>(row), 1, width, f.x, f.rx, f.ex, f.dy, t,
                         f.dx, rest);
    // The query entries are constant jets, so only the c2 coefficient of each cotangent counts.
    for (u64 i = 0; i < width; ++i) gs[i] += t[i].c2;
    return;
  }
  // Queries and keys come from the same stage: the two paths go to separate buffers first.
  const auto t1 = split_front(rest, n);
  const auto t2 = split_front(rest, n);
  // Both buffers are cleared in full: the prefix case fills only the front of t2, yet the final
  // loop adds all n entries.
  std::fill(t1.begin(), t1.end(), Jet2{});
  std::fill(t2.begin(), t2.end(), Jet2{});
  if (code == op_self_attention) {
    attention_vjp_jet<P>(*f.params, f.grad, rec, f.x, f.rx, f.ex, f.x, f.rx, f.ex, f.dy, t1, t2, rest);
  } else {
    // All rows are queries but only the first k are keys and values: k = 2 at width 3 uses the
    // first 6 jets. The check must precede the subspan calls; k equal to the row count is allowed.
    const u64 k = f.field(4);
    const u64 nk = mul_or_fault(k, f.ex);
    if (nk > n) fault(format_message("prefix of {} rows beyond {} input rows", k, f.rx));
    attention_vjp_jet<P>(*f.params, f.grad, rec, f.x, f.rx, f.ex, f.x.subspan(0, nk), k, f.ex, f.dy, t1,
                         t2.subspan(0, nk), rest);
  }
  check_range(0, n, f.dx.size());
  // The parentheses fix the order of the additions, query path before key path; regrouping them
  // could change the rounded bits.
  for (u64 i = 0; i < n; ++i) f.dx[i] = (f.dx[i] + t1[i]) + t2[i];
}

// Forward, each row spreads its value features over m slices per head by softmax weights, the
// slice tokens attend to one another, and the same weights spread the results back to the rows.
// The reverse therefore meets the weights twice and sums both shares in d_weights before undoing
// their softmax.
template <class P>
void jet_reverse_slice_attention(const JetReverseFrame<P>& f) {
  const SliceAttentionRecord rec = decode_slice_attention_record(f.program, f.start);
  const u64 rows = f.rx, nh = rec.heads, d = rec.head_width, m = rec.slices;
  const auto v = slice_attention_views<Jet2>(f.scratch, rows, rec);
  slice_attention_tape<Jet2, P>(*f.params, rec, f.x, rows, v);
  const u64 hd = mul_or_fault(nh, d), hm = mul_or_fault(nh, m), hmd = mul_or_fault(hm, d);
  const u64 nhd = mul_or_fault(rows, hd);
  // Continues behind the forward views, whose contents are still read throughout the reverse.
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
  // d_prob and d_mass are left out because each entry is assigned before it is read.
  for (auto* s : {&d_rows, &d_weights, &d_out, &d_q, &d_k, &d_v, &d_tok, &d_assign, &d_value})
    std::fill(s->begin(), s->end(), Jet2{});
  const ParameterView<P>& params = *f.params;
  const double c = 1.0 / std::sqrt(static_cast<double>(d));
  dense_rows_vjp_jet<P>(params, f.grad, v.row_outputs, rows, hd, rec.wout, rec.bout, rec.width, f.dy, d_rows);
  for (u64 r = 0; r < rows; ++r)
    for (u64 h = 0; h < nh; ++h)
      for (u64 g = 0; g < m; ++g) {
        // Weights are indexed by row, head, slice and slice data by head, slice, column: with nh =
        // 2, m = 3, d = 4, the entry r = 1, h = 1, g = 2 is weight 11 and starts at output 20.
        const Jet2 w = v.slice_weights[(r * nh + h) * m + g];
        Jet2 acc{};
        for (u64 j = 0; j < d; ++j) {
          const Jet2 dyr = d_rows[r * hd + h * d + j];
          acc += dyr * v.slice_outputs[(h * m + g) * d + j];
          d_out[(h * m + g) * d + j] += dyr * w;
        }
        d_weights[(r * nh + h) * m + g] += acc;
      }
  for (u64 h = 0; h < nh; ++h) {
    for (u64 i = 0; i < m; ++i) {
      const Jet2* dai = d_out.data() + (h * m + i) * d;
      const Jet2* pi = v.slice_scores.data() + (h * m + i) * m;
      Jet2* dpi = d_prob.data() + (h * m + i) * m;
      for (u64 k = 0; k < m; ++k) {
        const Jet2* vk = v.slice_values.data() + (h * m + k) * d;
        Jet2* dvk = d_v.data() + (h * m + k) * d;
        Jet2 acc{};
        for (u64 j = 0; j < d; ++j) {
          acc += dai[j] * vk[j];
          dvk[j] += dai[j] * pi[k];
        }
        dpi[k] = acc;
      }
      Jet2 mu{};
      for (u64 k = 0; k < m; ++k) mu += dpi[k] * pi[k];
      const Jet2* qi = v.slice_queries.data() + (h * m + i) * d;
      Jet2* dqi = d_q.data() + (h * m + i) * d;
      for (u64 k = 0; k < m; ++k) {
        // The same softmax reverse as in attention_vjp_jet, here between the slices of one head.
        const Jet2 g = c * ((dpi[k] - mu) * pi[k]);
        const Jet2* kk = v.slice_keys.data() + (h * m + k) * d;
        Jet2* dkk = d_k.data() + (h * m + k) * d;
        for (u64 j = 0; j < d; ++j) {
          dqi[j] += g * kk[j];
          dkk[j] += g * qi[j];
        }
      }
    }
    const std::span<const Jet2> tokens = std::span<const Jet2>(v.slice_tokens).subspan(h * m * d, m * d);
    const auto dtok = d_tok.subspan(h * m * d, m * d);
    // The three projections share one weight block each across all heads and have no bias; dtok
    // must hold all three contributions before the division below.
    dense_rows_vjp_jet<P>(params, f.grad, tokens, m, d, rec.wq, OptionalRef{}, d,
                          std::span<const Jet2>(d_q).subspan(h * m * d, m * d), dtok);
    dense_rows_vjp_jet<P>(params, f.grad, tokens, m, d, rec.wk, OptionalRef{}, d,
                          std::span<const Jet2>(d_k).subspan(h * m * d, m * d), dtok);
    dense_rows_vjp_jet<P>(params, f.grad, tokens, m, d, rec.wv, OptionalRef{}, d,
                          std::span<const Jet2>(d_v).subspan(h * m * d, m * d), dtok);
    // tokens = sums / mass: the sums get dtok / mass, the mass -(dtok . tokens) / mass.
    for (u64 g = 0; g < m; ++g) {
      const Jet2 inv = reciprocal_jet(v.slice_mass[h * m + g]);
      // sigma needs dtok before it is scaled in place. For sum 6, mass 2, token 3 and dtok 4, the
      // sum gets 4 / 2 = 2 and the mass -(4 * 3) / 2 = -6.
      Jet2 sigma{};
      for (u64 j = 0; j < d; ++j) sigma += dtok[g * d + j] * tokens[g * d + j];
      for (u64 j = 0; j < d; ++j) dtok[g * d + j] = dtok[g * d + j] * inv;
      d_mass[h * m + g] = sigma * (-inv);
    }
    for (u64 r = 0; r < rows; ++r)
      for (u64 g = 0; g < m; ++g) {
        const Jet2 w = v.slice_weights[(r * nh + h) * m + g];
        // A slice's mass adds up its weights over the rows, so every row's weight receives the
        // whole mass cotangent.
        Jet2 acc = d_mass[h * m + g];
        for (u64 j = 0; j < d; ++j) {
          const Jet2 dt = dtok[g * d + j];
          acc += dt * v.value_features[r * hd + h * d + j];
          d_value[r * hd + h * d + j] += dt * w;
        }
        d_weights[(r * nh + h) * m + g] += acc;
      }
  }
  // Slice softmax at 1/T_h, the temperatures and the slice logits.
  const P* wsl = m > 0 && d > 0 ? f.param_block(rec.wslice, mul_or_fault(m, d)) : nullptr;
  const P* bsl = rec.bslice.present ? f.param_block(rec.bslice.offset, m) : nullptr;
  for (u64 r = 0; r < rows; ++r)
    for (u64 h = 0; h < nh; ++h) {
      const u64 th = add_or_fault(rec.temperature, h);
      const double a = 1.0 / params[th];
      Jet2* dl = d_weights.data() + (r * nh + h) * m;
      const Jet2* w = v.slice_weights.data() + (r * nh + h) * m;
      Jet2 mu{};
      for (u64 g = 0; g < m; ++g) mu += dl[g] * w[g];
      // From here dl holds the cotangent of the logits before temperature scaling; mu had to be
      // taken from the old values first.
      for (u64 g = 0; g < m; ++g) dl[g] = a * ((dl[g] - mu) * w[g]);
      const Jet2* fr = v.assign_features.data() + r * hd + h * d;
      double t = 0.0;
      for (u64 g = 0; g < m; ++g) {
        Jet2 lm = jet_const(bsl ? static_cast<double>(bsl[g]) : 0.0);
        for (u64 j = 0; j < d; ++j) lm += static_cast<double>(wsl[g * d + j]) * fr[j];
        // The derivative of lm / T by T is -lm / T^2. dl already carries one factor a = 1 / T, so
        // one more completes it: T = 2 gives 0.5 * 0.5 = 0.25.
        t = t - pairing(dl[g], lm) * a;
      }
      f.g(th) += t;
      dense_rows_vjp_jet<P>(params, f.grad, std::span<const Jet2>(v.assign_features).subspan(r * hd + h * d, d),
                            1, d, rec.wslice, rec.bslice, m, std::span<const Jet2>(dl, m),
                            d_assign.subspan(r * hd + h * d, d));
    }
  // Both feature projections read the same input rows, so both add into f.dx; d_assign is complete
  // only after the loop over all rows and heads.
  dense_rows_vjp_jet<P>(params, f.grad, f.x, rows, rec.width, rec.wfx, rec.bfx, hd, d_assign, f.dx);
  dense_rows_vjp_jet<P>(params, f.grad, f.x, rows, rec.width, rec.wx, rec.bx, hd, d_value, f.dx);
}

}  // namespace corvane::nn
