#pragma once
// Attention layers: the dense row kernel of the projections, multi-head scaled dot-product attention
// (self, cross, pooled and prefix), and slice attention with its working views. The taped pass calls
// these same functions, and the reverse pass recomputes its intermediates with them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "kernels/nn/exec/ops_dense.hpp"
#include "kernels/nn/exec/ops_norm.hpp"
#include "kernels/nn/exec/record_frame.hpp"
#include "kernels/nn/exec/records.hpp"
#include "kernels/nn/exec/scratch.hpp"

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
// scores (K[i] . Q[t]) sigma, then the softmax at scale 1, into score[0..nk).
template <class S, std::size_t L>
void attention_scores_row(std::span<const Lanes<S, L>> q, std::span<const Lanes<S, L>> k, u64 t, u64 c0,
                          u64 d, u64 width, u64 nk, S sigma, Lanes<S, L>* score) {
  using E = Lanes<S, L>;
  const E* qt = q.data() + t * width + c0;
  for (u64 i = 0; i < nk; ++i) {
    const E* ki = k.data() + i * width + c0;
    E acc = E::splat(S(0));
    for (u64 c = 0; c < d; ++c) acc = acc + ki[c] * qt[c];
    score[i] = acc * E::splat(sigma);
  }
  softmax_scaled<S, L>(score, nk, E::splat(S(1)));
}

// The projections Q, K, V and the attention result A (before the output projection) of nq query rows
// over nk key/value rows; `score` holds one row of nk probabilities. The reverse pass recomputes the
// forward's intermediates with this same function.
template <class S, std::size_t L>
void attention_core(const ParameterView<double>& params, const AttentionRecord& rec,
                    std::span<const Lanes<S, L>> xq, u64 nq, u64 xw, std::span<const Lanes<S, L>> kv, u64 nk,
                    u64 kvw, std::span<Lanes<S, L>> q, std::span<Lanes<S, L>> k, std::span<Lanes<S, L>> v,
                    std::span<Lanes<S, L>> a, std::span<Lanes<S, L>> score) {
  using E = Lanes<S, L>;
  const u64 width = rec.width;
  dense_rows<S, L>(params, xq, nq, xw, rec.wq, rec.bq, width, q);
  dense_rows<S, L>(params, kv, nk, kvw, rec.wk, rec.bk, width, k);
  dense_rows<S, L>(params, kv, nk, kvw, rec.wv, rec.bv, width, v);
  if (rec.heads == 0) fault("attention with zero heads (division by zero)");
  const u64 d = width / rec.heads;
  const S sigma = attention_scale<S>(d);
  if (nq == 0) return;
  if (nk == 0) fault("attention without key rows");
  check_range(0, mul_or_fault(nq, width), a.size());
  check_range(0, nk, score.size());
  // Columns beyond heads x d (a width the heads do not split) are never attended: keep them zero.
  for (u64 t = 0; t < nq; ++t)
    for (u64 c = rec.heads * d; c < width; ++c) a[t * width + c] = E::splat(S(0));
  const std::span<const E> qc(q), kc(k);
  for (u64 h = 0; h < rec.heads; ++h) {
    const u64 c0 = h * d;
    for (u64 t = 0; t < nq; ++t) {
      attention_scores_row<S, L>(qc, kc, t, c0, d, width, nk, sigma, score.data());
      E* at = a.data() + t * width + c0;
      for (u64 c = 0; c < d; ++c) {
        E acc = E::splat(S(0));
        for (u64 i = 0; i < nk; ++i) acc = acc + v[i * width + c0 + c] * score[i];
        at[c] = acc;
      }
    }
  }
}

// Multi-head attention of nq query rows over nk key/value rows, projected in and out.
template <class S, std::size_t L>
void attention_forward(const ParameterView<double>& params, const AttentionRecord& rec,
                       std::span<const Lanes<S, L>> xq, u64 nq, u64 xw, std::span<const Lanes<S, L>> kv,
                       u64 nk, u64 kvw, std::span<Lanes<S, L>> y, std::span<Lanes<S, L>> scratch) {
  using E = Lanes<S, L>;
  const u64 width = rec.width;
  auto rest = scratch;
  const auto q = split_front(rest, mul_or_fault(nq, width));
  const auto k = split_front(rest, mul_or_fault(nk, width));
  const auto v = split_front(rest, mul_or_fault(nk, width));
  const auto a = split_front(rest, mul_or_fault(nq, width));
  const auto score = split_front(rest, nk);
  attention_core<S, L>(params, rec, xq, nq, xw, kv, nk, kvw, q, k, v, a, score);
  if (nq == 0) return;
  dense_rows<S, L>(params, std::span<const E>(a), nq, width, rec.wo, rec.bo, width, y);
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
template <class S, std::size_t L>
void slice_attention_tape(const ParameterView<double>& params, const SliceAttentionRecord& rec,
                          std::span<const Lanes<S, L>> x, u64 rows,
                          const SliceAttentionViews<Lanes<S, L>>& v) {
  using E = Lanes<S, L>;
  const u64 nh = rec.heads, d = rec.head_width, m = rec.slices, hd = nh * d;
  std::span<const E> assign(v.assign_features), values(v.value_features);
  dense_rows<S, L>(params, x, rows, rec.width, rec.wfx, rec.bfx, hd, v.assign_features);
  dense_rows<S, L>(params, x, rows, rec.width, rec.wx, rec.bx, hd, v.value_features);
  // Slice weights: per row and head, logits from the head's D features, softmax at 1/T_h.
  for (u64 n = 0; n < rows; ++n)
    for (u64 h = 0; h < nh; ++h) {
      const auto w = v.slice_weights.subspan((n * nh + h) * m, m);
      dense_rows<S, L>(params, assign.subspan(n * hd + h * d, d), 1, d, rec.wslice, rec.bslice, m, w);
      const double t = params[add_or_fault(rec.temperature, h)];
      S s;
      if constexpr (std::is_same_v<S, float>)
        s = 1.0f / static_cast<float>(t);
      else
        s = 1.0 / t;
      softmax_scaled<S, L>(w.data(), m, E::splat(s));
    }
  const S eps = static_cast<S>(1e-5);
  const S c = attention_scale<S>(d);
  const E one = E::splat(S(1));
  for (u64 h = 0; h < nh; ++h) {
    for (u64 g = 0; g < m; ++g) {
      E mass = E::splat(S(0));
      for (u64 n = 0; n < rows; ++n) mass = mass + v.slice_weights[(n * nh + h) * m + g];
      mass = mass + E::splat(eps);
      v.slice_mass[h * m + g] = mass;
      const E r = one / mass;
      for (u64 j = 0; j < d; ++j) {
        E t = E::splat(S(0));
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
    dense_rows<S, L>(params, tokens, m, d, rec.wq, OptionalRef{}, d, qh);
    dense_rows<S, L>(params, tokens, m, d, rec.wk, OptionalRef{}, d, kh);
    dense_rows<S, L>(params, tokens, m, d, rec.wv, OptionalRef{}, d, vh);
    for (u64 i = 0; i < m; ++i) {
      E* sc = v.slice_scores.data() + (h * m + i) * m;
      for (u64 k = 0; k < m; ++k) {
        E acc = E::splat(S(0));
        for (u64 j = 0; j < d; ++j) acc = acc + qh[i * d + j] * kh[k * d + j];
        sc[k] = acc * E::splat(c);
      }
      softmax_scaled<S, L>(sc, m, one);
      for (u64 j = 0; j < d; ++j) {
        E acc = E::splat(S(0));
        for (u64 k = 0; k < m; ++k) acc = acc + sc[k] * vh[k * d + j];
        v.slice_outputs[(h * m + i) * d + j] = acc;
      }
    }
  }
  for (u64 n = 0; n < rows; ++n)
    for (u64 h = 0; h < nh; ++h)
      for (u64 j = 0; j < d; ++j) {
        E acc = E::splat(S(0));
        for (u64 g = 0; g < m; ++g)
          acc = acc + v.slice_weights[(n * nh + h) * m + g] * v.slice_outputs[(h * m + g) * d + j];
        v.row_outputs[n * hd + h * d + j] = acc;
      }
}

// ---- cases ---------------------------------------------------------------------------------------

template <class S, std::size_t L>
void op_slice_attention_case(const RecordFrame<Lanes<S, L>>& f) {
  using E = Lanes<S, L>;
  const SliceAttentionRecord rec = decode_slice_attention_record(f.program, f.start);
  const auto views = slice_attention_views<E>(f.scratch, f.rx, rec);
  slice_attention_tape<S, L>(*f.params, rec, f.x, f.rx, views);
  dense_rows<S, L>(*f.params, std::span<const E>(views.row_outputs), f.rx,
                   mul_or_fault(rec.heads, rec.head_width), rec.wout, rec.bout, rec.width, f.y);
}

// op_self_attention (18), op_cross_attention (19), op_attention_pool (21), op_prefix_attention (23).
template <class S, std::size_t L>
void op_attention_case(const RecordFrame<Lanes<S, L>>& f, u64 code) {
  using E = Lanes<S, L>;
  const bool extra = code == op_attention_pool || code == op_prefix_attention;
  const AttentionRecord rec = decode_attention_record(f.program, f.start, extra ? 3 : 2);
  if (code == op_self_attention) {
    attention_forward<S, L>(*f.params, rec, f.x, f.rx, f.ex, f.x, f.rx, f.ex, f.y, f.scratch);
  } else if (code == op_cross_attention) {
    const u64 rc = f.plan->context_rows, wc = f.plan->context_width;
    attention_forward<S, L>(*f.params, rec, f.x, f.rx, f.ex, f.context, rc, wc, f.y, f.scratch);
  } else if (code == op_attention_pool) {
    const u64 seed = f.field(4);
    auto rest = f.scratch;
    const auto row = split_front(rest, rec.width);
    for (u64 i = 0; i < rec.width; ++i) row[i] = E::splat(f.param(add_or_fault(seed, i)));
    attention_forward<S, L>(*f.params, rec, std::span<const E>(row), 1, rec.width, f.x, f.rx, f.ex, f.y,
                            rest);
  } else {
    const u64 k = f.field(4);
    const u64 n = mul_or_fault(k, f.ex);
    if (n > f.x.size()) fault(format_message("prefix of {} rows beyond {} input rows", k, f.rx));
    attention_forward<S, L>(*f.params, rec, f.x, f.rx, f.ex, f.x.subspan(0, n), k, f.ex, f.y, f.scratch);
  }
}

}  // namespace corvane::nn
