#pragma once
// Attention layers: the dense row kernel of the projections, multi-head scaled dot-product attention
// (self, cross, pooled and prefix), and slice attention with its working views. The taped pass calls
// these same functions, and the reverse pass recomputes its intermediates with them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "kernels/nn/exec/jet_kernels.hpp"
#include "kernels/nn/exec/ops_dense.hpp"
#include "kernels/nn/exec/ops_norm.hpp"
#include "kernels/nn/exec/record_frame.hpp"
#include "kernels/nn/exec/records.hpp"
#include "kernels/nn/exec/scratch.hpp"
#include "kernels/nn/lanes/element.hpp"

namespace corvane::nn {

// y[r][o] = b[o] + sum_i W[o][i] x[r][i]: products rounded before the sum in every lane kind.
template <class S, std::size_t L>
void dense_rows(const ParameterView<double>& params, std::span<const Lanes<S, L>> x, u64 rows,
                u64 in, u64 w, OptionalRef b, u64 out, std::span<Lanes<S, L>> y) {
  using E = Lanes<S, L>;
  if (rows == 0) return;
  check_range(0, mul_or_fault(rows, in), x.size());
  if (out == 0) return;
  check_range(0, mul_or_fault(rows, out), y.size());
  const u64 p = params.data.size() - params.base;
  const double* base = params.data.data() + params.base;
  if (in > 0) check_range(w, mul_or_fault(out, in), p);
  if (b.present) check_range(b.offset, out, p);
  const double* wt = in > 0 ? base + w : base;  // never read when in = 0
  const double* bias = b.present ? base + b.offset : nullptr;
  for (u64 r = 0; r < rows; ++r) {
    const E* xr = x.data() + r * in;
    E* yr = y.data() + r * out;
    u64 o = 0;
    for (; o + 4 <= out; o += 4)
      detail::dense_units<4, S, L, false>(xr, in, wt + o * in, bias ? bias + o : nullptr, yr + o);
    for (; o < out; ++o)
      detail::dense_units<1, S, L, false>(xr, in, wt + o * in, bias ? bias + o : nullptr, yr + o);
  }
}

// 1/sqrt(d), formed in f64 and rounded once to the lane scalar.
template <class S>
inline S attention_scale(u64 d) {
  return static_cast<S>(1.0 / std::sqrt(static_cast<double>(d)));
}

// The attention probabilities of query row t over the nk keys in the head whose columns start at c0:
// scores (K[i] . Q[t]) sigma (sigma rounded once to the lane scalar), then the softmax at scale 1,
// into score[0..nk).
template <class E>
void attention_scores_row(std::type_identity_t<std::span<const E>> q, std::type_identity_t<std::span<const E>> k,
                          u64 t, u64 c0, u64 d, u64 width, u64 nk, double sigma, E* score) {
  const E* qt = q.data() + t * width + c0;
  for (u64 i = 0; i < nk; ++i) {
    const E* ki = k.data() + i * width + c0;
    E acc = constant<E>(0.0);
    for (u64 c = 0; c < d; ++c) acc = acc + ki[c] * qt[c];
    score[i] = scaled(acc, sigma);
  }
  softmax_scaled(score, nk, constant<E>(1.0));
}

// The projections Q, K, V and the attention result A (before the output projection) of nq query rows
// over nk key/value rows; `score` holds one row of nk probabilities. The reverse pass recomputes the
// forward's intermediates with this same function.
template <class E, class P>
void attention_core(const ParameterView<P>& params, const AttentionRecord& rec,
                    std::type_identity_t<std::span<const E>> xq, u64 nq, u64 xw,
                    std::type_identity_t<std::span<const E>> kv, u64 nk, u64 kvw, std::span<E> q, std::span<E> k,
                    std::span<E> v, std::span<E> a, std::span<E> score) {
  const u64 width = rec.width;
  dense_rows(params, xq, nq, xw, rec.wq, rec.bq, width, q);
  dense_rows(params, kv, nk, kvw, rec.wk, rec.bk, width, k);
  dense_rows(params, kv, nk, kvw, rec.wv, rec.bv, width, v);
  if (rec.heads == 0) fault("attention with zero heads (division by zero)");
  const u64 d = width / rec.heads;
  const double sigma = attention_scale<double>(d);
  if (nq == 0) return;
  if (nk == 0) fault("attention without key rows");
  check_range(0, mul_or_fault(nq, width), a.size());
  check_range(0, nk, score.size());
  // Columns beyond heads x d (a width the heads do not split) are never attended: keep them zero.
  for (u64 t = 0; t < nq; ++t)
    for (u64 c = rec.heads * d; c < width; ++c) a[t * width + c] = constant<E>(0.0);
  for (u64 h = 0; h < rec.heads; ++h) {
    const u64 c0 = h * d;
    for (u64 t = 0; t < nq; ++t) {
      attention_scores_row<E>(q, k, t, c0, d, width, nk, sigma, score.data());
      // Each column sums its nk terms in key order; the keys run outside, so each value row is read
      // once and in order.
      E* at = a.data() + t * width + c0;
      for (u64 c = 0; c < d; ++c) at[c] = constant<E>(0.0);
      for (u64 i = 0; i < nk; ++i) {
        const E* vi = v.data() + i * width + c0;
        const E p = score[i];
        for (u64 c = 0; c < d; ++c) at[c] = at[c] + vi[c] * p;
      }
    }
  }
}

// Multi-head attention of nq query rows over nk key/value rows, projected in and out.
template <class E, class P>
void attention_forward(const ParameterView<P>& params, const AttentionRecord& rec,
                       std::type_identity_t<std::span<const E>> xq, u64 nq, u64 xw,
                       std::type_identity_t<std::span<const E>> kv, u64 nk, u64 kvw, std::span<E> y,
                       std::span<E> scratch) {
  const u64 width = rec.width;
  auto rest = scratch;
  const auto q = split_front(rest, mul_or_fault(nq, width));
  const auto k = split_front(rest, mul_or_fault(nk, width));
  const auto v = split_front(rest, mul_or_fault(nk, width));
  const auto a = split_front(rest, mul_or_fault(nq, width));
  const auto score = split_front(rest, nk);
  attention_core<E, P>(params, rec, xq, nq, xw, kv, nk, kvw, q, k, v, a, score);
  if (nq == 0) return;
  dense_rows(params, std::span<const E>(a), nq, width, rec.wo, rec.bo, width, y);
}

// ---- slice attention -----------------------------------------------------------------------------

// The working arrays of one slice-attention record, carved from the front of the scratch; `rest` is
// what remains (the reverse pass carves its cotangents from it).
template <class E>
struct SliceAttentionViews {
  std::span<E> assign_features, value_features, slice_weights, token_sums, slice_mass, slice_tokens,
      slice_queries, slice_keys, slice_values, slice_scores, slice_outputs, row_outputs, rest;
};

template <class E>
SliceAttentionViews<E> slice_attention_views(std::span<E> scratch, u64 rows, const SliceAttentionRecord& rec) {
  const u64 h = rec.heads, d = rec.head_width, m = rec.slices;
  const u64 hd = mul_or_fault(h, d), hm = mul_or_fault(h, m), hmd = mul_or_fault(hm, d);
  const u64 nhd = mul_or_fault(rows, hd);
  SliceAttentionViews<E> v;
  auto rest = scratch;
  v.assign_features = split_front(rest, nhd);
  v.value_features = split_front(rest, nhd);
  v.slice_weights = split_front(rest, mul_or_fault(rows, hm));
  v.token_sums = split_front(rest, hmd);
  v.slice_mass = split_front(rest, hm);
  v.slice_tokens = split_front(rest, hmd);
  v.slice_queries = split_front(rest, hmd);
  v.slice_keys = split_front(rest, hmd);
  v.slice_values = split_front(rest, hmd);
  v.slice_scores = split_front(rest, mul_or_fault(hm, m));
  v.slice_outputs = split_front(rest, hmd);
  v.row_outputs = split_front(rest, nhd);
  v.rest = rest;
  return v;
}

// Every step of slice attention before the output projection, leaving each intermediate in its view.
template <class E, class P>
void slice_attention_tape(const ParameterView<P>& params, const SliceAttentionRecord& rec,
                          std::type_identity_t<std::span<const E>> x, u64 rows, const SliceAttentionViews<E>& v) {
  const u64 nh = rec.heads, d = rec.head_width, m = rec.slices, hd = nh * d;
  std::span<const E> assign(v.assign_features), values(v.value_features);
  dense_rows(params, x, rows, rec.width, rec.wfx, rec.bfx, hd, v.assign_features);
  dense_rows(params, x, rows, rec.width, rec.wx, rec.bx, hd, v.value_features);
  // Slice weights: per row and head, logits from the head's D features, softmax at 1/T_h (the
  // reciprocal of T_h as the lane scalar).
  for (u64 n = 0; n < rows; ++n)
    for (u64 h = 0; h < nh; ++h) {
      const auto w = v.slice_weights.subspan((n * nh + h) * m, m);
      dense_rows(params, assign.subspan(n * hd + h * d, d), 1, d, rec.wslice, rec.bslice, m, w);
      softmax_scaled(w.data(), m, reciprocal(constant<E>(params[add_or_fault(rec.temperature, h)])));
    }
  const double c = attention_scale<double>(d);
  for (u64 h = 0; h < nh; ++h) {
    for (u64 g = 0; g < m; ++g) {
      E mass = constant<E>(0.0);
      for (u64 n = 0; n < rows; ++n) mass = mass + v.slice_weights[(n * nh + h) * m + g];
      mass = shifted(mass, 1e-5);
      v.slice_mass[h * m + g] = mass;
      const E r = reciprocal(mass);
      for (u64 j = 0; j < d; ++j) {
        E t = constant<E>(0.0);
        for (u64 n = 0; n < rows; ++n)
          t = t + v.slice_weights[(n * nh + h) * m + g] * values[n * hd + h * d + j];
        v.token_sums[(h * m + g) * d + j] = t;
        v.slice_tokens[(h * m + g) * d + j] = r * t;
      }
    }
    const std::span<const E> tokens = std::span<const E>(v.slice_tokens).subspan(h * m * d, m * d);
    const auto qh = v.slice_queries.subspan(h * m * d, m * d);
    const auto kh = v.slice_keys.subspan(h * m * d, m * d);
    const auto vh = v.slice_values.subspan(h * m * d, m * d);
    dense_rows(params, tokens, m, d, rec.wq, OptionalRef{}, d, qh);
    dense_rows(params, tokens, m, d, rec.wk, OptionalRef{}, d, kh);
    dense_rows(params, tokens, m, d, rec.wv, OptionalRef{}, d, vh);
    for (u64 i = 0; i < m; ++i) {
      E* sc = v.slice_scores.data() + (h * m + i) * m;
      for (u64 k = 0; k < m; ++k) {
        E acc = constant<E>(0.0);
        for (u64 j = 0; j < d; ++j) acc = acc + qh[i * d + j] * kh[k * d + j];
        sc[k] = scaled(acc, c);
      }
      softmax_scaled(sc, m, constant<E>(1.0));
      for (u64 j = 0; j < d; ++j) {
        E acc = constant<E>(0.0);
        for (u64 k = 0; k < m; ++k) acc = acc + sc[k] * vh[k * d + j];
        v.slice_outputs[(h * m + i) * d + j] = acc;
      }
    }
  }
  for (u64 n = 0; n < rows; ++n)
    for (u64 h = 0; h < nh; ++h)
      for (u64 j = 0; j < d; ++j) {
        E acc = constant<E>(0.0);
        for (u64 g = 0; g < m; ++g)
          acc = acc + v.slice_weights[(n * nh + h) * m + g] * v.slice_outputs[(h * m + g) * d + j];
        v.row_outputs[n * hd + h * d + j] = acc;
      }
}

// ---- cases ---------------------------------------------------------------------------------------

template <class E, class P>
void op_slice_attention_case(const RecordFrame<E, P>& f) {
  const SliceAttentionRecord rec = decode_slice_attention_record(f.program, f.start);
  const auto views = slice_attention_views<E>(f.scratch, f.rx, rec);
  slice_attention_tape<E, P>(*f.params, rec, f.x, f.rx, views);
  dense_rows(*f.params, std::span<const E>(views.row_outputs), f.rx, mul_or_fault(rec.heads, rec.head_width),
             rec.wout, rec.bout, rec.width, f.y);
}

// op_self_attention (18), op_cross_attention (19), op_attention_pool (21), op_prefix_attention (23):
// the query rows and the key/value rows each reads (the pooled seed row carved from the scratch).
template <class E, class P>
void op_attention_case(const RecordFrame<E, P>& f, u64 code) {
  const bool extra = code == op_attention_pool || code == op_prefix_attention;
  const AttentionRecord rec = decode_attention_record(f.program, f.start, extra ? 3 : 2);
  std::span<const E> xq = f.x, kv = f.x;
  u64 nq = f.rx, xw = f.ex, nk = f.rx, kvw = f.ex;
  std::span<E> scratch = f.scratch;
  if (code == op_cross_attention) {
    kv = f.context;
    nk = f.plan->context_rows;
    kvw = f.plan->context_width;
  } else if (code == op_attention_pool) {
    const u64 seed = f.field(4);
    const auto row = split_front(scratch, rec.width);
    for (u64 i = 0; i < rec.width; ++i) row[i] = constant<E>(f.param64(add_or_fault(seed, i)));
    xq = row;
    nq = 1;
    xw = rec.width;
  } else if (code == op_prefix_attention) {
    const u64 k = f.field(4);
    const u64 n = mul_or_fault(k, f.ex);
    if (n > f.x.size()) fault(format_message("prefix of {} rows beyond {} input rows", k, f.rx));
    kv = f.x.subspan(0, n);
    nk = k;
  }
  attention_forward<E, P>(*f.params, rec, xq, nq, xw, kv, nk, kvw, f.y, scratch);
}

}  // namespace corvane::nn
