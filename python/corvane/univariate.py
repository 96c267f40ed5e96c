"""Univariate densities, distribution functions and quantiles as differentiable JAX functions.

Each function takes observations x (probabilities p for quantiles) and parameters that are scalars or
arrays with x's element count, and returns an array shaped like x. Gradients come from the native
vector-Jacobian-product kernels.

>>> from corvane import univariate
>>> logp = univariate.function("logp", "gaussian")
>>> jax.grad(lambda mu: logp(x, mu, 1.0).sum())(0.0)
"""

from __future__ import annotations

import functools

import jax
import jax.numpy as jnp

from . import kernels


@functools.lru_cache(maxsize=None)
def function(op: str, distribution: str):
    """The differentiable function of target corvane_{op}_{distribution}_fwd / _vjp."""
    fwd_target = f"corvane_{op}_{distribution}_fwd"
    vjp_target = f"corvane_{op}_{distribution}_vjp"

    def forward(x, *params):
        dtype = jnp.result_type(x, *params)
        x = jnp.asarray(x, dtype)
        params = [jnp.asarray(p, dtype) for p in params]
        (y,) = kernels.call(fwd_target, [jax.ShapeDtypeStruct(x.shape, dtype)], x, *params)
        return y

    @jax.custom_vjp
    def f(x, *params):
        return forward(x, *params)

    def f_fwd(x, *params):
        return forward(x, *params), (x, params)

    def f_bwd(residuals, cotangent):
        x, params = residuals
        dtype = jnp.result_type(x, *params)
        ops = [jnp.asarray(x, dtype)] + [jnp.asarray(p, dtype) for p in params]
        outs = [jax.ShapeDtypeStruct(jnp.shape(o), dtype) for o in ops]
        grads = kernels.call(vjp_target, outs, *ops, jnp.asarray(cotangent, dtype))
        return tuple(g.astype(jnp.result_type(o)) for g, o in zip(grads, [x, *params]))

    f.defvjp(f_fwd, f_bwd)
    f.__name__ = f"{op}_{distribution}"
    return f
