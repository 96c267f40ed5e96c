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

import functools

import jax
import jax.numpy as jnp
import numpy as np

from . import _core, kernels

__all__ = ["shape", "make_spec", "forward", "leaves", "cover", "shap", "project", "violation",
           "from_sklearn"]


def shape(spec):
    """(T, D, F, O, soft, G) of a spec; raises ValueError for an invalid one."""
    return _core.trees_shape(kernels.real_vector("shape", "spec", spec).ravel())


def make_spec(trees, depth, features, outputs, node_words, soft=False):
    """A spec vector from its counts and the T (2^D - 1) node words (tree-major, heap order)."""
    counts = []
    for name, value in (("trees", trees), ("depth", depth), ("features", features), ("outputs", outputs)):
        kernels.concrete("make_spec", name, value)  # a spec is read on the host
        count = kernels.whole("make_spec", name, value)
        if count >= 2 ** 1024:
            raise ValueError(f"make_spec: {name} must be a whole number that float64 holds, got {count}")
        counts.append(count)
    soft = kernels.flag("make_spec", "soft", soft, "it chooses feature logits at the nodes")
    kernels.ragged("make_spec", "node_words", node_words)
    words = kernels.real_vector("make_spec", "node_words", node_words).ravel()
    return np.concatenate([[1.0, *map(float, counts), 1.0 if soft else 0.0], words])


def _spec(function, spec):
    spec = kernels.real_vector(function, "spec", spec)
    if spec.ndim != 1:
        raise kernels.shape_error(function, "spec", "[6 + node words] (a flat vector)", spec)
    return spec, shape(spec)


def _check_params(function, params, g):
    """The element count of parameters [E G] (sets back to back) or [E, G]; a matrix must hold one set
    per row: [G, E] of the same count would read other words as each set's."""
    shape = np.shape(params)
    size = int(np.prod(shape))
    if len(shape) > 2 or size == 0 or size % g or (len(shape) == 2 and shape[1] != g):
        raise kernels.shape_error(function, "params", f"[{g}] or [E, {g}] (G = {g} words per set, E sets back to "
                                  f"back)", params)
    return size


def _prepare(function, x, params, spec):
    """Rows [B, F], parameters [sets G] and the spec in the call's float type, after the shape checks."""
    spec, (t, d, f, o, soft, g) = _spec(function, spec)
    if np.ndim(x) < 1 or np.shape(x)[-1] != f:
        raise kernels.shape_error(function, "x", f"[..., {f}] (F = {f} features of the spec)", x)
    _check_params(function, params, g)
    (x, params), dtype = kernels.floats(function, x, params)
    return (x.reshape(-1, f), params.reshape(-1), kernels.exactly(function, "spec", spec, dtype), x.shape[:-1],
            (t, d, f, o, soft, g))


@functools.lru_cache(maxsize=64)
def _forward_kernel(dims):
    t, depth, f, o, soft, g = dims
    nodes = t * (2 ** depth - 1)
    logit_at = 2 * nodes + t * 2 ** depth * o + o

    def tau(ops, results, cots, grads):
        # A soft split reads exp(log-scale) / tau and a soft-feature node softmax(logits / tau), so the
        # output depends on tau only through log-scale - log tau and logits / tau:
        # tau dy/dtau = -(sum of dy/dlog-scale + sum of logits dy/dlogits). Hard routing reads no tau
        # (both gradients are 0 there).
        params, control = ops[1], ops[3]
        words, dwords = params.reshape(-1, g), grads[1].reshape(-1, g)
        total = dwords[:, nodes:2 * nodes].sum()
        if soft:
            total = total + (words[:, logit_at:] * dwords[:, logit_at:]).sum()
        return {3: jnp.stack([-total / control[0], jnp.zeros((), control.dtype)])}

    return kernels.Kernel("forward", ("x", "params", "spec", "tau, hard"), "corvane_trees_fwd", "corvane_trees_vjp",
                          results=lambda rows, params, spec, control: [(params.shape[0] // g, rows.shape[0], o)],
                          grads=(0, 1), derived=tau, derived_of=(3,), constant=(2,))


@kernels.rectangular
def forward(x, params, spec, tau=1.0, hard=False):
    """Outputs [..., O] of rows x [..., F]; with E parameter sets back to back (params [E G] or [E, G]),
    [E, ..., O]. Soft routing (hard=False) is differentiable in x, in every parameter and in tau; hard
    routing follows one path per tree and passes gradient only to the leaf values and the bias."""
    rows, params, spec, lead, dims = _prepare("forward", x, params, spec)
    hard = kernels.flag("forward", "hard", hard, "it chooses the routing")
    if isinstance(tau, int) and abs(tau) >= 2 ** 1024:
        raise ValueError(f"forward: tau must be a number greater than 0 that float64 holds, got {kernels.given(tau)}")
    kernels.float_dtype("forward", tau)
    if not isinstance(tau, jax.core.Tracer) and not (np.size(tau) == 1 and np.asarray(tau).reshape(()) > 0):
        raise ValueError(f"forward: tau must be a number greater than 0, got {kernels.given(tau)}")
    sets, o = params.shape[0] // dims[5], dims[3]
    # A traced f32 tau in an f64 call reaches the kernel as its exact f64 value, which the kernel quotes.
    if not isinstance(tau, jax.core.Tracer):
        with np.errstate(over="ignore"):
            held = np.asarray(kernels.numeric(tau)).astype(rows.dtype) > 0
    if not isinstance(tau, jax.core.Tracer) and not held:
        # one the call's dtype rounds to 0 (1e-50 in f32), quoted as given
        raise ValueError(f"forward: tau must be a number greater than 0 that {rows.dtype.name} (the call's dtype) "
                         f"holds, got {kernels.given(kernels.numeric(tau))}")
    control = jnp.stack([kernels.widened(tau, rows.dtype).reshape(()), jnp.asarray(1.0 if hard else 0.0, rows.dtype)])
    (y,) = kernels.apply(_forward_kernel(dims), rows, params, spec, control)
    return y.reshape(((sets,) if sets > 1 else ()) + lead + (o,))


@functools.lru_cache(maxsize=256)
def _fixed(function, target, operands, out):
    """A tree target without a gradient (result shape `out`): differentiating any operand raises an
    error naming it."""
    return kernels.Kernel(function, operands, target, results=lambda *ops: [out])


@kernels.rectangular
def leaves(x, params, spec):
    """Leaf index [..., T] that each row reaches in each tree (hard routing, first parameter set)."""
    rows, params, spec, lead, (t, d, f, o, soft, g) = _prepare("leaves", x, params, spec)
    kernel = _fixed("leaves", "corvane_trees_leaves", ("x", "params", "spec"), (rows.shape[0], t))
    (idx,) = kernels.apply(kernel, rows, params, spec)
    return idx.reshape(lead + (t,)).astype(jnp.int32)


@kernels.rectangular
def cover(x, params, spec):
    """Node weights [T, 2^(D+1) - 1]: how many rows of x pass through each node (hard routing)."""
    rows, params, spec, lead, (t, d, f, o, soft, g) = _prepare("cover", x, params, spec)
    kernel = _fixed("cover", "corvane_trees_cover", ("x", "params", "spec"), (t, 2 ** (d + 1) - 1))
    return kernels.apply(kernel, rows, params, spec)[0]


@kernels.rectangular
def shap(x, params, spec, weights):
    """TreeSHAP [..., O, F + 1] of the hard prediction: F attributions per output, then the base value
    (the expectation under the node weights [T, 2^(D+1) - 1], e.g. ``cover``); attributions plus base
    give the prediction. No derivative."""
    rows, params, spec, lead, (t, d, f, o, soft, g) = _prepare("shap", x, params, spec)
    if np.shape(weights) != (t, 2 ** (d + 1) - 1):
        raise kernels.shape_error("shap", "weights", f"({t}, {2 ** (d + 1) - 1}) (T, 2^(D+1) - 1 of the spec)", weights)
    (weights,), _ = kernels.floats("shap", weights)
    kernel = _fixed("shap", "corvane_tree_shap", ("x", "params", "spec", "weights"), (rows.shape[0], o, f + 1))
    (phi,) = kernels.apply(kernel, rows, params, spec, weights.astype(rows.dtype).ravel())
    return phi.reshape(lead + (o, f + 1))


# The kernels' text refusing a constraint (a traced one reaches them), after the function's name.
_MONO = "mono must hold -1 (decreasing), 0 (free) or +1 (increasing) for each feature"


def _mono(function, params, spec, mono):
    spec, (t, d, f, o, soft, g) = _spec(function, spec)
    size = _check_params(function, params, g)
    if np.shape(mono) != (f,):
        raise kernels.shape_error(function, "mono", f"({f},) (one of -1, 0, +1 per feature)", mono)
    if not isinstance(mono, jax.core.Tracer):
        m = np.asarray(mono)
        bad = np.flatnonzero(~np.isin(m, (-1, 0, 1)))  # NaN and infinities too
        if bad.size:
            raise ValueError(f"{function}: {_MONO}, got {kernels.given(m[bad[0]])} (feature {bad[0]})")
    (params, wide), dtype = kernels.floats(function, params, mono)
    # a traced f32 constraint in an f64 call as its exact f64 value, which the kernel quotes
    floating = isinstance(mono, jax.core.Tracer) and jnp.issubdtype(mono.dtype, jnp.floating)
    mono = kernels.widened(mono, dtype) if floating else wide
    return params.reshape(-1), kernels.exactly(function, "spec", spec, dtype), mono, size // g


@kernels.rectangular
def project(params, spec, mono):
    """Parameters with output-0 leaf values adjusted so that every split on a feature with
    mono[f] = +1 (increasing) or -1 (decreasing) is respected (0: free; any other value raises a
    ValueError, or the kernel's error under ``jax.jit``). No derivative."""
    flat, spec_, mono_, sets = _mono("project", params, spec, mono)
    kernel = _fixed("project", "corvane_trees_project", ("params", "spec", "mono"), flat.shape)
    return kernels.apply(kernel, flat, spec_, mono_)[0].reshape(np.shape(params))


@kernels.rectangular
def violation(params, spec, mono):
    """Largest violation of the monotone constraints mono [F] (-1, 0 or +1 each, as for ``project``) per
    parameter set (0 when all hold). No derivative."""
    flat, spec_, mono_, sets = _mono("violation", params, spec, mono)
    kernel = _fixed("violation", "corvane_trees_violation", ("params", "spec", "mono"), (sets,))
    return kernels.apply(kernel, flat, spec_, mono_)[0]


def _right_of(t):
    """The least f64 numbers x whose float32 rounding exceeds the thresholds t: scikit-learn rounds a
    row to float32 and goes right where it exceeds t, and this format goes right at x >= threshold.
    Rounded to float32 these are the least float32 numbers above t, so parameters rounded to float32
    (jax's default) route float32 rows as scikit-learn does too."""
    t = np.asarray(t, np.float64)
    with np.errstate(over="ignore"):
        up = t.astype(np.float32)
    up = np.where(up.astype(np.float64) > t, up, np.nextafter(up, np.float32(np.inf)))
    below = np.nextafter(up, np.float32(-np.inf))
    # The midpoint of two neighbouring float32 numbers is exact in f64; a float32 row rounds up to `up`
    # from there on, or from the next f64 number where the tie goes to `below` (the even one).
    finite = np.isfinite(up)
    mid = np.where(finite, below.astype(np.float64) / 2 + np.where(finite, up, 0).astype(np.float64) / 2,
                   float(np.finfo(np.float32).max) + 2.0 ** 103)
    with np.errstate(over="ignore"):
        ties_up = mid.astype(np.float32) == up
    return np.where(ties_up, mid, np.nextafter(mid, np.inf))


# The deepest trees a spec holds (its reader refuses deeper ones).
_MAX_DEPTH = 12


def _sklearn_kind(model):
    """Why `from_sklearn` cannot convert the model (naming its kind), or None: only regression trees and
    forests of one output predict the mean of leaf values that the spec holds."""
    from sklearn.ensemble import ExtraTreesRegressor, RandomForestRegressor
    from sklearn.tree import DecisionTreeRegressor

    kind = type(model).__name__
    if not isinstance(model, (DecisionTreeRegressor, RandomForestRegressor, ExtraTreesRegressor)):
        return f"got {kind}"
    outputs = getattr(model, "n_outputs_", 1)
    return None if outputs == 1 else f"got {kind} of {outputs} outputs"


def from_sklearn(model, depth=None):
    """(spec, params, weights) of a fitted scikit-learn regression tree or forest of one output
    (DecisionTreeRegressor, ExtraTreeRegressor, RandomForestRegressor or ExtraTreesRegressor; any other
    model, a classifier or a regressor of several outputs among them, raises a ValueError naming its
    kind; an unfitted one a ValueError too), padded to complete trees of `depth` (the model's largest
    depth by default; at least that depth and from 1 to 12, as a spec holds, or a ValueError) with
    featureless nodes. scikit-learn rounds each row to float32 and goes left
    where it is at most the threshold t; the threshold here is the least number whose float32 rounding is
    above t (within half a float32 spacing above t), so float32 and float64 rows route as in
    scikit-learn's ``predict``. Rounded to float32 (jax's default precision) it is the least float32
    above t, and float32 rows route the same way. A row with NaN in a split's feature goes left on the
    hard path (and makes a soft prediction NaN), whatever the model learned: scikit-learn sends it to the
    side its fit chose for missing values, else to the side that held more samples, so such rows can
    predict differently. Forest leaf values are divided by the tree count (its prediction is the mean);
    the weights are the fitted node sample weights, for `shap`."""
    refused = _sklearn_kind(model)
    if refused is not None:
        raise ValueError(f"from_sklearn: model must be a scikit-learn regression tree or forest of one output, "
                         f"{refused}")
    estimators = getattr(model, "estimators_", None)
    if estimators is None and not hasattr(model, "tree_"):
        raise ValueError(f"from_sklearn: model must be fitted, got a {type(model).__name__} that is not (call its "
                         f"fit first)")
    fitted = [e.tree_ for e in estimators] if estimators is not None else [model.tree_]
    deepest = max(max(t.max_depth for t in fitted), 1)
    own = depth is None
    if own:
        depth = deepest
    given, depth = depth, kernels.whole("from_sklearn", "depth", depth, low=1)
    kernels.buildable("from_sklearn", "depth", kernels.given(given), (len(fitted), 2 ** (min(depth, 64) + 1) - 1),
                      np.float64, at_least=depth > 64)
    if depth > _MAX_DEPTH:
        # Refused before the padded trees are built (2^depth nodes each): no spec holds them.
        whose = " (the model's largest depth)" if own else ""
        raise ValueError(f"from_sklearn: depth must be a whole number from 1 to {_MAX_DEPTH} (the depths a spec "
                         f"holds), got {kernels.given(given)}{whose}")
    if depth < deepest:
        raise ValueError(f"from_sklearn: depth must be at least the model's largest depth {deepest} (the padded "
                         f"trees hold the model's), got {kernels.given(given)}")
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
                if tree.children_left[node] != -1:  # never: depth is at least every tree's
                    raise ValueError(f"from_sklearn: tree {ti} is deeper than its max_depth")
                leaf_values[ti, heap - n_int] = tree.value[node].ravel()[0] * scale
            elif tree.children_left[node] == -1:
                stack.append((node, 2 * heap + 2))  # featureless: the leaf continues on the right
            else:
                words[ti, heap] = tree.feature[node]
                thresholds[ti, heap] = tree.threshold[node]
                stack.append((tree.children_left[node], 2 * heap + 1))
                stack.append((tree.children_right[node], 2 * heap + 2))
    spec = make_spec(T, depth, n_features, 1, words)
    thresholds = np.where(words >= 0, _right_of(thresholds), 0.0)
    params = np.concatenate([thresholds.ravel(), np.zeros(T * n_int), leaf_values.ravel(), [0.0]])
    return spec, params, weights
