"""Shapley values against shap, the library a user would pick: corvane_shapley_exact at d = 16 against
shap.explainers.Exact, corvane_shapley_kernel at d = 32 against shap.KernelExplainer, on the same model
and data in one process. shap evaluates the model itself; so does our side (in jax.numpy, under
jax.jit), so both timings include building the masked inputs and evaluating the model on them.

Ratio > 1 means corvane is faster.
"""

import sys
import warnings

import jax
import jax.numpy as jnp
import numpy as np

jax.config.update("jax_enable_x64", True)
sys.path.insert(0, __file__.rsplit("/", 1)[0])

from common import best_time, quick, report  # noqa: E402
from corvane import kernels, shapley  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import shap  # noqa: E402


def tanh_model(d, seed):
    rng = np.random.default_rng(seed)
    W = rng.normal(size=(d, 8)) / np.sqrt(d)
    return (lambda X: np.tanh(X @ W).sum(1)), (lambda X: jnp.tanh(X @ W).sum(1))


def bench_exact():
    d = 12 if quick() else 16
    f_np, f_jnp = tanh_model(d, 0)
    rng = np.random.default_rng(1)
    background, x = rng.normal(size=(1, d)), rng.normal(size=(1, d))
    masks = shapley.coalition_masks(d)

    @jax.jit
    def ours(x, background):
        table = f_jnp(jnp.where(masks > 0, x, background))
        return shapley.exact(table)[0]

    explainer = shap.explainers.Exact(f_np, shap.maskers.Independent(background, max_samples=1))

    def theirs():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return explainer(x).values

    np.testing.assert_allclose(np.asarray(ours(x[0], background[0])), theirs()[0], rtol=1e-6, atol=1e-9)
    report(f"exact shapley d={d} (2^{d} coalitions) f64", best_time(ours, x[0], background[0], repeat=3, number=1),
           best_time(theirs, repeat=3, number=1), "shap.Exact")
    table = jnp.asarray(f_np(np.where(np.asarray(masks) > 0, x, background)))
    table_only = jax.jit(lambda t: shapley.exact(t)[0])
    print(f"  (the table reduction alone, values and interactions: {best_time(table_only, table) * 1e3:.3f} ms)")


def bench_kernel():
    d, M = (16, 512) if quick() else (32, 2048)
    f_np, f_jnp = tanh_model(d, 2)
    rng = np.random.default_rng(3)
    background, x = rng.normal(size=(1, d)), rng.normal(size=(1, d))
    explainer = shap.KernelExplainer(f_np, background)

    def theirs():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return explainer.shap_values(x, nsamples=M, silent=True, l1_reg=False)

    # The same budget of coalitions, drawn from the Shapley kernel (sizes by weight, members uniform),
    # so every sample counts once.
    sizes = np.arange(1, d)
    p = (d - 1) / (sizes * (d - sizes))
    s = rng.choice(sizes, size=M, p=p / p.sum())
    masks = (rng.random((M, d)).argsort(1) < s[:, None]).astype(np.float64)

    @jax.jit
    def ours(x, background, masks):
        values = f_jnp(jnp.where(masks > 0, x, background))
        ends = f_jnp(jnp.stack([background, x]))
        return shapley.kernel(masks, values, ends[0], ends[1], shapley_weights=False)

    got, ref = np.asarray(ours(x[0], background[0], masks)), np.asarray(theirs()).reshape(-1)
    assert abs(got.sum() - ref.sum()) < 1e-9  # both honour efficiency; the estimates agree roughly
    report(f"kernel shap d={d}, {M} coalitions f64", best_time(ours, x[0], background[0], masks, repeat=3, number=1),
           best_time(theirs, repeat=3, number=1), "shap.KernelExplainer")
    masks_j, values = jnp.asarray(masks), jnp.asarray(f_np(np.where(masks > 0, x, background)))
    ends = f_np(np.concatenate([background, x]))
    solve_only = jax.jit(lambda m, v: shapley.kernel(m, v, ends[0], ends[1], shapley_weights=False))
    print(f"  (the fit alone: {best_time(solve_only, masks_j, values) * 1e3:.3f} ms)")


if __name__ == "__main__":
    kernels.register()
    bench_exact()
    bench_kernel()
