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


SPECIAL_KINDS = ("erf", "erfc", "erfcx", "normal_cdf", "normal_log_cdf", "expint_e1", "i0e", "i1e", "k0e",
                 "k1e", "owens_t")


@functools.lru_cache(maxsize=None)
def special(kind: str):
    """The differentiable special function `kind` of (x, a) through corvane_special_fwd / _vjp; the second
    argument a is used by owens_t only (pass 0 otherwise)."""
    code = SPECIAL_KINDS.index(kind)

    def operands(x, a):
        dtype = jnp.result_type(x, a)
        return jnp.asarray(x, dtype), jnp.asarray(a, dtype), jnp.asarray([code], dtype)

    def forward(x, a):
        x, a, c = operands(x, a)
        (y,) = kernels.call("corvane_special_fwd", [jax.ShapeDtypeStruct(x.shape, x.dtype)], x, a, c)
        return y

    @jax.custom_vjp
    def f(x, a):
        return forward(x, a)

    def f_fwd(x, a):
        return forward(x, a), (x, a)

    def f_bwd(residuals, cotangent):
        x0, a0 = residuals
        x, a, c = operands(x0, a0)
        outs = [jax.ShapeDtypeStruct(x.shape, x.dtype), jax.ShapeDtypeStruct(a.shape, a.dtype)]
        dx, da = kernels.call("corvane_special_vjp", outs, x, a, c, jnp.asarray(cotangent, x.dtype))
        return dx.astype(jnp.result_type(x0)), da.astype(jnp.result_type(a0))

    f.defvjp(f_fwd, f_bwd)
    f.__name__ = kind
    return f
