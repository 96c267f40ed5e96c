"""Tree ensembles as JAX functions: soft (differentiable) or hard evaluation, leaf indices, node
cover, TreeSHAP attributions and monotone constraints, all through the native kernels.

An ensemble is T complete binary trees of depth D over F features with O outputs. Its structure is a
spec vector ``[1, T, D, F, O, soft, node words...]`` (a node word is a split feature, or -1 for a
featureless node, which sends everything right); its numbers are a parameter vector of G =
``shape(spec)[5]`` words: thresholds, log-scales, leaf values, bias and (soft features) feature logits.
A row goes right at a split when its feature is at least the threshold. Specs are concrete (numpy)
values; rows and parameters may be traced.

>>> from corvane import trees
>>> y = trees.forward(x, params, spec, tau=0.5)        # soft routing, differentiable in x and params
>>> w = trees.cover(background, params, spec)
>>> phi = trees.shap(x, params, spec, w)               # [..., O, F + 1]: attributions, then the base
"""

from __future__ import annotations

from functools import partial

import jax
import jax.numpy as jnp
import numpy as np

from . import _core, kernels

__all__ = ["shape", "make_spec", "forward", "leaves", "cover", "shap", "project", "violation",
           "from_sklearn"]


def shape(spec):
    """(T, D, F, O, soft, G) of a spec; raises ValueError for an invalid one."""
    return _core.trees_shape(np.asarray(spec, np.float64).ravel())


def make_spec(trees, depth, features, outputs, node_words, soft=False):
    """A spec vector from its counts and the T (2^D - 1) node words (tree-major, heap order)."""
    words = np.asarray(node_words, np.float64).ravel()
    return np.concatenate([[1.0, trees, depth, features, outputs, 1.0 if soft else 0.0], words])


def _call(target, outs, *operands):
    kernels.register()
    return jax.ffi.ffi_call(target, outs, vmap_method="sequential")(*operands)


def _prepare(x, params, spec):
    spec = np.asarray(spec, np.float64).ravel()
    t, d, f, o, soft, g = shape(spec)
    x, params = jnp.asarray(x), jnp.asarray(params)
    dtype = jnp.result_type(x, params)
    if not jnp.issubdtype(dtype, jnp.floating):
        dtype = jnp.float32
    rows = x.astype(dtype).reshape(-1, f)
    return rows, params.astype(dtype).ravel(), jnp.asarray(spec, dtype), x.shape[:-1], (t, d, f, o, g)


@partial(jax.custom_vjp, nondiff_argnums=(4, 5))
def _ensemble(rows, params, spec, control, sets, outputs):
    (y,) = _call("corvane_trees_fwd", [jax.ShapeDtypeStruct((sets, rows.shape[0], outputs), rows.dtype)],
                 rows, params, spec, control)
    return y


def _ensemble_fwd(rows, params, spec, control, sets, outputs):
    return _ensemble(rows, params, spec, control, sets, outputs), (rows, params, spec, control)


def _ensemble_bwd(sets, outputs, res, cot):
    rows, params, spec, control = res
    outs = [jax.ShapeDtypeStruct(rows.shape, rows.dtype), jax.ShapeDtypeStruct(params.shape, params.dtype)]
    drows, dparams = _call("corvane_trees_vjp", outs, rows, params, spec, control, cot.astype(rows.dtype))
    return drows, dparams, jnp.zeros_like(spec), jnp.zeros_like(control)


_ensemble.defvjp(_ensemble_fwd, _ensemble_bwd)


def forward(x, params, spec, tau=1.0, hard=False):
    """Outputs [..., O] of rows x [..., F]; with E parameter sets back to back, [E, ..., O].
    Soft routing (hard=False) is differentiable in x and in every parameter; hard routing follows
    one path per tree and passes gradient only to the leaf values and the bias."""
    rows, params, spec, lead, (t, d, f, o, g) = _prepare(x, params, spec)
    sets = max(params.shape[0] // g, 1)
    control = jnp.asarray([tau, 1.0 if hard else 0.0], rows.dtype)
    y = _ensemble(rows, params, spec, control, sets, o)
    return y.reshape(((sets,) if sets > 1 else ()) + lead + (o,))


def leaves(x, params, spec):
    """Leaf index [..., T] that each row reaches in each tree (hard routing, first parameter set)."""
    rows, params, spec, lead, (t, d, f, o, g) = _prepare(x, params, spec)
    (idx,) = _call("corvane_trees_leaves", [jax.ShapeDtypeStruct((rows.shape[0], t), rows.dtype)],
                   rows, params, spec)
    return idx.reshape(lead + (t,)).astype(jnp.int32)


def cover(x, params, spec):
    """Node weights [T, 2^(D+1) - 1]: how many rows of x pass through each node (hard routing)."""
    rows, params, spec, lead, (t, d, f, o, g) = _prepare(x, params, spec)
    (w,) = _call("corvane_trees_cover", [jax.ShapeDtypeStruct((t, 2 ** (d + 1) - 1), rows.dtype)],
                 rows, params, spec)
    return w


def shap(x, params, spec, weights):
    """TreeSHAP [..., O, F + 1] of the hard prediction: F attributions per output, then the base value
    (the expectation under the node weights); attributions plus base give the prediction."""
    rows, params, spec, lead, (t, d, f, o, g) = _prepare(x, params, spec)
    weights = jnp.asarray(weights, rows.dtype).ravel()
    (phi,) = _call("corvane_tree_shap", [jax.ShapeDtypeStruct((rows.shape[0], o, f + 1), rows.dtype)],
                   rows, params, spec, weights)
    return phi.reshape(lead + (o, f + 1))


def _mono_call(target, params, spec, mono, out_shape):
    spec_np = np.asarray(spec, np.float64).ravel()
    params = jnp.asarray(params)
    dtype = params.dtype if jnp.issubdtype(params.dtype, jnp.floating) else jnp.float32
    (r,) = _call(target, [jax.ShapeDtypeStruct(out_shape, dtype)], params.astype(dtype).ravel(),
                 jnp.asarray(spec_np, dtype), jnp.asarray(mono, dtype).ravel())
    return r


def project(params, spec, mono):
    """Parameters with output-0 leaf values adjusted so that every split on a feature with
    mono[f] = +1 (increasing) or -1 (decreasing) is respected."""
    return _mono_call("corvane_trees_project", params, spec, mono, (np.size(params),)).reshape(jnp.shape(params))


def violation(params, spec, mono):
    """Largest violation of the monotone constraints per parameter set (0 when all hold)."""
    g = shape(spec)[5]
    return _mono_call("corvane_trees_violation", params, spec, mono, (max(np.size(params) // g, 1),))


def from_sklearn(model, depth=None):
    """(spec, params, weights) of a fitted scikit-learn regression tree or forest (one output),
    padded to complete trees of `depth` (the model's largest depth by default) with featureless
    nodes. scikit-learn goes left on x <= t; the threshold becomes the next number above t, where
    this format goes right. Forest leaf values are divided by the tree count (its prediction is the
    mean); the weights are the fitted node sample weights, for `shap`. scikit-learn rounds inputs to
    float32 before it compares them, so rows of float32 values route identically in both."""
    estimators = getattr(model, "estimators_", None)
    fitted = [e.tree_ for e in estimators] if estimators is not None else [model.tree_]
    if depth is None:
        depth = max(max(t.max_depth for t in fitted), 1)
    scale = 1.0 / len(fitted) if estimators is not None else 1.0
    n_int, n_leaf = 2 ** depth - 1, 2 ** depth
    n_features = int(model.n_features_in_)
    T = len(fitted)
    words = np.full((T, n_int), -1.0)
    thresholds = np.zeros((T, n_int))
    leaf_values = np.zeros((T, n_leaf))
    weights = np.zeros((T, 2 * n_leaf - 1))
    for ti, tree in enumerate(fitted):
        stack = [(0, 0)]
        while stack:
            node, heap = stack.pop()
            weights[ti, heap] = tree.weighted_n_node_samples[node]
            if heap >= n_int:
                if tree.children_left[node] != -1:
                    raise ValueError(f"tree {ti} is deeper than {depth}")
                leaf_values[ti, heap - n_int] = tree.value[node].ravel()[0] * scale
            elif tree.children_left[node] == -1:
                stack.append((node, 2 * heap + 2))  # featureless: the leaf continues on the right
            else:
                words[ti, heap] = tree.feature[node]
                thresholds[ti, heap] = np.nextafter(tree.threshold[node], np.inf)
                stack.append((tree.children_left[node], 2 * heap + 1))
                stack.append((tree.children_right[node], 2 * heap + 2))
    spec = make_spec(T, depth, n_features, 1, words)
    params = np.concatenate([thresholds.ravel(), np.zeros(T * n_int), leaf_values.ravel(), [0.0]])
    return spec, params, weights
