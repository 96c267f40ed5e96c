"""Univariate densities, distribution functions and quantiles as differentiable JAX functions.

``function(op, distribution)`` returns f(x, *params) for op "logp" (log-density), "cdf" (distribution
function) or "q" (quantile: x holds probabilities). x and the parameters broadcast against each other
as in jax.numpy; the result has the broadcast shape. Gradients come from the native
vector-Jacobian-product kernels.

Parameters, in order (the names of scipy.stats where they differ):

=================  ==========================  ==========================================
distribution       parameters                  convention
=================  ==========================  ==========================================
gaussian           mu, sigma                   mean, standard deviation
lognormal          mu, sigma                   of log x (scipy: s=sigma, scale=exp(mu))
exponential        rate                        scipy: scale = 1 / rate
uniform            a, b                        support [a, b] (scipy: loc=a, scale=b-a)
weibull            scale, shape                scipy weibull_min(c=shape, scale=scale)
gumbel             mu, beta                    location, scale (scipy gumbel_r)
gamma              shape, rate                 scipy: a=shape, scale = 1 / rate  (logp only)
beta               a, b                        (logp only)
vonmises           mu, kappa                   location, concentration  (logp only)
wrapped_gaussian   mu, sigma                   on the circle  (logp only)
=================  ==========================  ==========================================

Quantiles clamp p into [2^-1022, 1 - 2^-53] before inverting (the Gaussian and lognormal quantiles
raise p further to 1e-300), so q(0) and q(1) are finite: the standard normal q(0) is -37.047..., where
jax.scipy gives -inf. cdf and q are inverse pairs only inside that range.

Integer and boolean inputs are promoted to jax's default float type; f32 and f64 run natively; other
dtypes are refused. Under ``jax.vmap`` the kernels batch natively (one call for the whole batch).

>>> from corvane import univariate
>>> logp = univariate.function("logp", "gaussian")
>>> jax.grad(lambda mu: logp(x, mu, 1.0).sum())(0.0)
"""

from __future__ import annotations

import functools

import jax
import jax.numpy as jnp
from jax.custom_batching import custom_vmap

from . import kernels

PARAMETERS = {
    "gaussian": ("mu", "sigma"),
    "lognormal": ("mu", "sigma"),
    "exponential": ("rate",),
    "uniform": ("a", "b"),
    "weibull": ("scale", "shape"),
    "gumbel": ("mu", "beta"),
    "gamma": ("shape", "rate"),
    "beta": ("a", "b"),
    "vonmises": ("mu", "kappa"),
    "wrapped_gaussian": ("mu", "sigma"),
}
OPS = {"logp": tuple(PARAMETERS), "cdf": ("gaussian", "lognormal", "exponential", "uniform", "weibull", "gumbel"),
       "q": ("gaussian", "lognormal", "exponential", "uniform", "weibull", "gumbel")}


def _elementwise(target: str, n_grads: int):
    """A kernel call on x and parameters that are either shared scalars or arrays of x's shape, batched
    natively under vmap: batched parameters are broadcast to the batched x's shape, so the kernel sees
    one flat problem of batch x n elements."""

    def call(x, *params):
        dtype = x.dtype
        outs = [jax.ShapeDtypeStruct(x.shape, dtype)] if n_grads == 0 else \
               [jax.ShapeDtypeStruct(jnp.shape(o), dtype) for o in (x, *params[:n_grads - 1])]
        return tuple(kernels.call(target, outs, x, *params))

    batched_call = custom_vmap(call)

    @batched_call.def_vmap
    def _rule(axis_size, in_batched, x, *params):
        full = (axis_size,) + (x.shape[1:] if in_batched[0] else x.shape)
        shared = [not b and jnp.ndim(p) == 0 for p, b in zip(params, in_batched[1:])]
        x_full = x if in_batched[0] else jnp.broadcast_to(x, full)
        # A forward call keeps shared scalars shared; a VJP needs each batch item's own parameter sum.
        keep = [s and (n_grads == 0 or i >= n_grads - 1) for i, s in enumerate(shared)]
        ops = [p if k else jnp.broadcast_to(p.reshape(p.shape + (1,) * (len(full) - p.ndim)) if b else p, full)
               for p, b, k in zip(params, in_batched[1:], keep)]
        results = call(x_full, *ops)
        if n_grads:
            results = (results[0],) + tuple(
                g.reshape(axis_size, -1).sum(axis=1) if jnp.ndim(p) == (1 if b else 0) and g.ndim > 1 else g
                for g, p, b in zip(results[1:], params, in_batched[1:]))
        return results, (True,) * len(results)

    return batched_call


@functools.lru_cache(maxsize=None)
def function(op: str, distribution: str):
    """The differentiable function of target corvane_{op}_{distribution}_fwd / _vjp."""
    if op not in OPS:
        raise ValueError(f"unknown operation {op!r}: one of {', '.join(OPS)}")
    if distribution not in OPS[op]:
        raise ValueError(f"no {op} for distribution {distribution!r}: one of {', '.join(OPS[op])}")
    name = f"{op}_{distribution}"
    arity = len(PARAMETERS[distribution])
    forward = _elementwise(f"corvane_{name}_fwd", 0)
    backward = _elementwise(f"corvane_{name}_vjp", 1 + arity)

    @jax.custom_vjp
    def core(x, *params):
        return forward(x, *params)[0]

    def core_fwd(x, *params):
        return core(x, *params), (x, params)

    def core_bwd(residuals, cotangent):
        x, params = residuals
        grads = backward(x, *params, jnp.asarray(cotangent, x.dtype))
        return tuple(kernels.cotangent_like(g, o) for g, o in zip(grads, [x, *params]))

    core.defvjp(core_fwd, core_bwd)

    def f(x, *params):
        if len(params) != arity:
            raise TypeError(f"{name} takes x and {arity} parameters ({', '.join(PARAMETERS[distribution])}), "
                            f"got {len(params)}")
        dtype = kernels.float_dtype(name, x, *params)
        x, *params = (jnp.asarray(a, dtype) for a in (x, *params))
        try:
            shape = jnp.broadcast_shapes(x.shape, *(p.shape for p in params))
        except ValueError:
            raise ValueError(f"{name}: shapes {[x.shape] + [p.shape for p in params]} do not broadcast") from None
        x = jnp.broadcast_to(x, shape)
        # Parameters of one element stay shared scalars (the kernels hoist their work once per call).
        params = [p.reshape(()) if p.size == 1 else jnp.broadcast_to(p, shape) for p in params]
        return core(x, *params)

    f.__name__ = name
    f.__doc__ = f"{name}(x, {', '.join(PARAMETERS[distribution])}) through corvane_{name}_fwd / _vjp."
    return f


SPECIAL_KINDS = ("erf", "erfc", "erfcx", "normal_cdf", "normal_log_cdf", "expint_e1", "i0e", "i1e", "k0e",
                 "k1e", "owens_t")


@functools.lru_cache(maxsize=None)
def special(kind: str):
    """The differentiable special function `kind` of (x, a) through corvane_special_fwd / _vjp; the second
    argument a is used by owens_t only (pass 0 otherwise). x and a broadcast against each other."""
    if kind not in SPECIAL_KINDS:
        raise ValueError(f"unknown special function {kind!r}: one of {', '.join(SPECIAL_KINDS)}")
    code = SPECIAL_KINDS.index(kind)

    def operands(x, a):
        dtype = kernels.float_dtype(kind, x, a)
        x, a = jnp.asarray(x, dtype), jnp.asarray(a, dtype)
        shape = jnp.broadcast_shapes(x.shape, a.shape)
        # An a of one element stays one shared value: the kernels read it once and sum its cotangent
        # themselves, so no array of n copies is written and read.
        a = a.reshape(()) if a.size == 1 else jnp.broadcast_to(a, shape)
        return jnp.broadcast_to(x, shape), a, jnp.asarray([code], dtype)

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
        # Broadcast operands: the cotangent of the original shape is the sum over broadcast dimensions.
        return tuple(kernels.cotangent_like(_unbroadcast(g, jnp.shape(o)), o) for g, o in ((dx, x0), (da, a0)))

    f.defvjp(f_fwd, f_bwd)
    f.__name__ = kind
    return f


def _unbroadcast(g, shape):
    if g.size == 1:
        return g.reshape(shape)
    extra = g.ndim - len(shape)
    axes = tuple(range(extra)) + tuple(i + extra for i, s in enumerate(shape) if s == 1 and g.shape[i + extra] != 1)
    return g.sum(axis=axes).reshape(shape) if axes else g
