"""The wrappers under JAX's transformations: vmap, jacrev and vmap of grad agree with jax.numpy."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from jax.scipy import stats

from corvane import geometry, kernels, univariate

RNG = np.random.default_rng(11)


def test_raw_call_under_vmap():
    x = jnp.asarray(RNG.normal(size=(4, 7)))
    f = lambda row: kernels.call("corvane_logp_gaussian_fwd", [(row.shape, row.dtype)], row, 0.5, 2.0)[0]
    np.testing.assert_allclose(jax.vmap(f)(x), stats.norm.logpdf(x, 0.5, 2.0), rtol=1e-14)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_univariate_vmap_jacrev_and_vmap_of_grad(dtype):
    logp = univariate.function("logp", "gaussian")
    x = jnp.asarray(RNG.normal(size=(3, 5)), dtype)
    mu = jnp.asarray(RNG.normal(size=3), dtype)
    ref = lambda x, m: stats.norm.logpdf(x, m, 1.5)
    tol = 1e-5 if dtype == np.float32 else 1e-13
    np.testing.assert_allclose(jax.vmap(lambda r, m: logp(r, m, 1.5))(x, mu), ref(x, mu[:, None]), rtol=tol)
    jac = jax.jacrev(lambda r: logp(r, 0.3, 1.5))(x[0])
    np.testing.assert_allclose(jac, jax.jacrev(lambda r: ref(r, 0.3))(x[0]), rtol=tol, atol=tol)
    g = jax.vmap(jax.grad(lambda m, r: logp(r, m, 1.5).sum()))(mu, x)
    np.testing.assert_allclose(g, jax.vmap(jax.grad(lambda m, r: ref(r, m).sum()))(mu, x), rtol=tol)


def test_geometry_vmap():
    a = jnp.asarray(RNG.normal(size=(3, 4, 2)))
    p = jnp.asarray(RNG.normal(size=(3, 5, 2)))
    ref = jnp.linalg.norm(a[:, :, None, :] - p[:, None, :, :], axis=-1)
    np.testing.assert_allclose(jax.vmap(geometry.pairwise)(a, p), ref, rtol=1e-14)
    g = jax.vmap(jax.grad(lambda a, p: geometry.pairwise(a, p).sum()))(a, p)
    g_ref = jax.vmap(jax.grad(lambda a, p: jnp.linalg.norm(a[:, None] - p[None], axis=-1).sum()))(a, p)
    np.testing.assert_allclose(g, g_ref, rtol=1e-12)
