"""Tree ensembles against the tools a user would otherwise call, on the same trees: corvane_tree_shap
against shap.TreeExplainer (path-dependent), the hard forward against scikit-learn's predict, and the
soft forward and its VJP against the same soft trees in jax.numpy under jax.jit.

Ratio > 1 means corvane is faster.
"""

import sys

import jax
import jax.numpy as jnp
import numpy as np

jax.config.update("jax_enable_x64", True)
sys.path.insert(0, __file__.rsplit("/", 1)[0])

from common import best_time, quick, report  # noqa: E402
from corvane import kernels  # noqa: E402
from corvane import trees as tr  # noqa: E402


def forest(n_trees, depth, features, rows):
    from sklearn.ensemble import RandomForestRegressor

    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, features))
    y = X[:, 0] * 2 + np.sin(3 * X[:, 1]) + X[:, 2] * X[:, 3] + 0.3 * rng.normal(size=rows)
    model = RandomForestRegressor(n_estimators=n_trees, max_depth=depth, random_state=0).fit(X, y)
    return model, rng


def bench_tree_shap():
    import shap

    n_trees, depth, features = 100, 8, 10
    rows = 1000 if quick() else 10**4
    model, rng = forest(n_trees, depth, features, 5000)
    spec, params, weights = tr.from_sklearn(model, depth)
    X = rng.normal(size=(rows, features)).astype(np.float32).astype(np.float64)  # what sklearn reads
    explainer = shap.TreeExplainer(model, feature_perturbation="tree_path_dependent")
    outs = [((rows * (features + 1),), np.float64)]
    ops = [jnp.asarray(a) for a in (X.ravel(), params, spec, weights.ravel())]
    ours = jax.jit(lambda *a: kernels.call("corvane_tree_shap", outs, *a)[0])
    phi = np.asarray(ours(*ops)).reshape(rows, features + 1)
    assert np.allclose(phi[:100, :features], explainer.shap_values(X[:100]), atol=1e-9)
    report(f"tree_shap {n_trees} trees depth {depth} rows {rows} f64", best_time(ours, *ops, repeat=3, number=1),
           best_time(explainer.shap_values, X, repeat=1, number=1), "shap.TreeExplainer")


def bench_forward_hard():
    n_trees, depth, features = 100, 8, 10
    rows = 10**4 if quick() else 10**5
    model, rng = forest(n_trees, depth, features, 5000)
    spec, params, _ = tr.from_sklearn(model, depth)
    X = rng.normal(size=(rows, features)).astype(np.float32).astype(np.float64)  # what sklearn reads
    control = np.array([1.0, 1.0])
    ops = [jnp.asarray(a) for a in (X.ravel(), params, spec, control)]
    ours = jax.jit(lambda *a: kernels.call("corvane_trees_fwd", [((rows,), np.float64)], *a)[0])
    assert np.allclose(np.asarray(ours(*ops)), model.predict(X), atol=1e-12)
    report(f"trees_fwd hard {n_trees}x{depth} rows {rows} f64", best_time(ours, *ops, repeat=3),
           best_time(model.predict, X, repeat=3), "sklearn predict")


def soft_jnp(x, p, words, T, D, F, tau, soft_features=False):
    """Soft trees in jax.numpy, level by level over all trees at once."""
    I, L = 2 ** D - 1, 2 ** D
    N = T * I
    th, ls = p[:N].reshape(T, I), p[N:2 * N].reshape(T, I)
    lv = p[2 * N:2 * N + T * L].reshape(T, L)
    bias = p[2 * N + T * L]
    live = jnp.asarray(words.reshape(T, I) >= 0)
    if soft_features:
        prob = jax.nn.softmax(p[2 * N + T * L + 1:].reshape(T, I, F) / tau, axis=-1)
        v = jnp.einsum("bf,tif->bti", x, prob)
    else:
        feat = jnp.asarray(np.maximum(words, 0).astype(np.int32).reshape(T, I))
        v = x[:, feat]                                    # [B, T, I]
    a = (v - th) * jnp.exp(ls) / tau
    r = jnp.where(live, 0.5 * (a / (jnp.abs(a) + 1) + 1), 1.0)
    mass = jnp.ones((x.shape[0], T, 1))
    for d in range(D):
        rd = r[:, :, 2 ** d - 1:2 ** (d + 1) - 1]
        mass = jnp.stack([mass * (1 - rd), mass * rd], axis=-1).reshape(x.shape[0], T, -1)
    return bias + jnp.einsum("btl,tl->b", mass, lv)


def bench_soft(soft_features):
    T, D, F = 50, 6, 8
    rows = 2000 if quick() else 20000
    rng = np.random.default_rng(2)
    words = rng.integers(0, F, size=T * (2 ** D - 1)).astype(np.float64)
    spec = tr.make_spec(T, D, F, 1, words, soft=soft_features)
    G = tr.shape(spec)[5]
    p = rng.normal(size=G) * 0.5
    X = rng.normal(size=(rows, F))
    control = np.array([0.5, 0.0])
    ops = [jnp.asarray(a) for a in (X.ravel(), p, spec, control)]
    ours = jax.jit(lambda *a: kernels.call("corvane_trees_fwd", [((rows,), np.float64)], *a)[0])
    model = lambda x, pp: soft_jnp(x, pp, words, T, D, F, 0.5, soft_features)
    theirs = jax.jit(model)
    xj, pj = jnp.asarray(X), jnp.asarray(p)
    assert np.allclose(ours(*ops), theirs(xj, pj), rtol=1e-10)
    kind = "soft features" if soft_features else "soft"
    report(f"trees_fwd {kind} {T}x{D} F={F} rows {rows} f64", best_time(ours, *ops, repeat=3),
           best_time(theirs, xj, pj, repeat=3), "jax.jit")
    cot = jnp.ones(rows)
    outs = [((rows * F,), np.float64), ((G,), np.float64)]
    v_ours = jax.jit(lambda *a: kernels.call("corvane_trees_vjp", outs, *a, cot))
    v_theirs = jax.jit(lambda x, pp: jax.vjp(model, x, pp)[1](cot))
    report(f"trees_vjp {kind} {T}x{D} F={F} rows {rows} f64", best_time(v_ours, *ops, repeat=3),
           best_time(v_theirs, xj, pj, repeat=3), "jax.jit")


def main():
    bench_tree_shap()
    bench_forward_hard()
    bench_soft(False)
    bench_soft(True)


if __name__ == "__main__":
    main()
