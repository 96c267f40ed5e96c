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

The quantiles other than the uniform's clamp p into [2^-1022, 1 - 2^-53] before inverting (the Gaussian
and lognormal quantiles raise p further to 1e-300), so q(0) and q(1) are finite: the standard normal
q(0) is -37.047..., where jax.scipy gives -inf. cdf and q are inverse pairs only inside that range.
The uniform quantile is the line a + p (b - a) for every p, unclamped: p outside [0, 1] extends it
(q(-0.5) = a - (b - a) / 2, derivative b - a), where jax.scipy gives NaN.

NaN in any operand gives NaN, as in jax.scipy, with two exceptions as there: an x outside the support
gives -inf (logp) whatever the parameters, and the uniform log-density reads a NaN x as inside [a, b]:
-log(b - a), with the gradient of an inside point.

Integer and boolean inputs are promoted to jax's default float type; f32 and f64 run natively; other
dtypes are refused. Under ``jax.vmap`` the kernels batch natively (one call for the whole batch).

>>> from corvane import univariate
>>> logp = univariate.function("logp", "gaussian")
>>> jax.grad(lambda mu: logp(x, mu, 1.0).sum())(0.0)
"""

from __future__ import annotations

import functools
import math

import jax
import jax.numpy as jnp
import numpy as np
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


def _cotangent_to_dx(operand: int) -> dict[int, int]:
    """dx takes the buffer of the cotangent (the VJP target's operand ``operand``): the VJP loops read
    each register of the cotangent just before they write that register of dx, and read it nowhere
    else. A gradient of a sum then needs no second buffer of x's size for the ones it broadcasts,
    whose page faults on every call cost more on one core than the loop itself."""
    return {operand: 0}


def _elementwise(name: str, target: str, n_grads: int):
    """A kernel call on x and parameters that are either shared scalars or arrays of x's shape, batched
    natively under vmap: batched operands are broadcast to the batched x's shape, so the kernel sees one
    flat problem of batch x n elements. ``n_grads`` > 0 makes it the VJP call: operands x, the
    parameters and the cotangent, results the cotangents of x and of the first n_grads - 1 parameters."""

    def call(x, *params):
        x, *params = map(kernels.canonical, (x, *params))
        dtype = x.dtype
        outs = [jax.ShapeDtypeStruct(x.shape, dtype)] if n_grads == 0 else \
               [jax.ShapeDtypeStruct(np.shape(o), dtype) for o in (x, *params[:n_grads - 1])]
        return tuple(kernels.call(target, outs, x, *params, input_output_aliases=_cotangent_to_dx(len(params))
                                  if n_grads else None, vmap_method=None))

    batched_call = custom_vmap(call)

    @batched_call.def_vmap
    def _rule(axis_size, in_batched, x, *params):
        # jax hands a rule the values it was given: numpy float64 data is float32 in 32-bit mode.
        x, *params = map(kernels.canonical, (x, *params))
        full = (axis_size,) + (x.shape[1:] if in_batched[0] else x.shape)
        kernels.result_fits(name, (x, *params), full, x.dtype)
        x_full = x if in_batched[0] else jnp.broadcast_to(x, full)
        # A forward call keeps unbatched scalar parameters shared. A VJP call broadcasts every parameter
        # (each batch item needs its own sum of a scalar's cotangent) and the cotangent (of x's shape
        # in every item, even where the item is a scalar that one shared value would serve).
        ops = []
        for i, (p, b) in enumerate(zip(params, in_batched[1:])):
            if not b and np.ndim(p) == 0 and n_grads == 0:
                ops.append(p)
            else:
                item = p.shape[1:] if b else p.shape
                ops.append(jnp.broadcast_to(p.reshape((axis_size if b else 1,) + item + (1,) * (len(full) - 1
                                                                                             - len(item))), full))
        results = batched_call(x_full, *ops)  # an enclosing vmap batches it natively too
        if n_grads:
            # A parameter that is a scalar in each item gets the item's sum of its elementwise cotangents.
            results = (results[0],) + tuple(
                g.reshape(axis_size, math.prod(g.shape[1:])).sum(axis=1) if np.ndim(p) == (1 if b else 0) else g
                for g, p, b in zip(results[1:], params, in_batched[1:]))
        return kernels.batch_sharded(results, (x, *params), in_batched), (True,) * len(results)

    return batched_call


def _kernel(name, operands, forward_target, vjp_target):
    forward = _elementwise(name, forward_target, 0)
    backward = _elementwise(name, vjp_target, len(operands))
    return kernels.Kernel(
        name, operands, forward_target, vjp_target, grads=tuple(range(len(operands))),
        run_forward=lambda *ops: forward(*ops),
        run_vjp=lambda ops, results, cots: backward(*ops, cots[0]))


def _operands(name, x, params):
    """x and the parameters in one float type, broadcast to one shape; a parameter of one element stays
    one shared scalar (the kernels hoist its work once per call and sum its cotangent themselves)."""
    x, *params = kernels.floats(name, x, *params)[0]
    try:
        shape = jnp.broadcast_shapes(x.shape, *(p.shape for p in params))
    except ValueError:
        raise ValueError(f"{name}: shapes {[x.shape] + [p.shape for p in params]} do not broadcast") from None
    kernels.result_fits(name, (x, *params), shape, x.dtype)
    return jnp.broadcast_to(x, shape), [p.reshape(()) if p.size == 1 else jnp.broadcast_to(p, shape) for p in params]


@functools.lru_cache(maxsize=None)
def function(op: str, distribution: str):
    """The differentiable function f(x, *params) of target corvane_{op}_{distribution}_fwd / _vjp: op
    "logp", "cdf" or "q" (x holds probabilities), parameters in the order of ``PARAMETERS``."""
    if op not in OPS:
        raise ValueError(f"unknown operation {op!r}: one of {', '.join(OPS)}")
    if distribution not in OPS[op]:
        raise ValueError(f"no {op} for distribution {distribution!r}: one of {', '.join(OPS[op])}")
    name = f"{op}_{distribution}"
    names = PARAMETERS[distribution]
    kernel = _kernel(name, ("x",) + names, f"corvane_{name}_fwd", f"corvane_{name}_vjp")

    def f(x, *params):
        if len(params) != len(names):
            raise TypeError(f"{name} takes x and {len(names)} parameters ({', '.join(names)}), got {len(params)}")
        x, *params = (kernels.operand(name, operand, value) for operand, value in zip(("x",) + names, (x, *params)))
        x, params = _operands(name, x, params)
        return kernels.apply(kernel, x, *params)[0]

    f.__name__ = name
    f.__doc__ = (f"{name}(x, {', '.join(names)}) through corvane_{name}_fwd / _vjp: x and the parameters "
                 f"broadcast against each other; differentiable in each.")
    return f


SPECIAL_KINDS = ("erf", "erfc", "erfcx", "normal_cdf", "normal_log_cdf", "expint_e1", "i0e", "i1e", "k0e",
                 "k1e", "owens_t")


@functools.lru_cache(maxsize=None)
def special(kind: str):
    """The special function ``kind`` as a differentiable JAX function (corvane_special_fwd / _vjp).

    Kinds: erf, erfc, erfcx (exp(x^2) erfc(x)), normal_cdf, normal_log_cdf, expint_e1 (E1), i0e, i1e
    (exponentially scaled modified Bessel functions of the first kind), k0e, k1e (of the second kind)
    take one argument: ``f(x)``. owens_t takes two: ``f(h, a)``, h and a broadcast against each other
    and both differentiable. The one-argument kinds accept and ignore a second argument (its
    derivative is 0), so one call form serves every kind.

    >>> univariate.special("erfcx")(x)
    >>> univariate.special("owens_t")(h, 0.5)
    """
    if kind not in SPECIAL_KINDS:
        raise ValueError(f"unknown special function {kind!r}: one of {', '.join(SPECIAL_KINDS)}")
    code = float(SPECIAL_KINDS.index(kind))
    second = kind == "owens_t"
    kernel = kernels.Kernel(kind, ("h", "a", "kind") if second else ("x", "a", "kind"), "corvane_special_fwd",
                            "corvane_special_vjp", results=lambda x, a, c: [x.shape], grads=(0, 1), constant=(2,),
                            vjp_aliases=_cotangent_to_dx(3))

    def f(x, a=None):
        if a is None:
            if second:
                raise TypeError("owens_t takes h and a, got h alone")
            a = 0.0
        x, a = kernels.operand(kind, "h" if second else "x", x), kernels.operand(kind, "a", a)
        x, (a,) = _operands(kind, x, (a,))
        return kernels.apply(kernel, x, a, jnp.asarray([code], x.dtype))[0]

    f.__name__ = kind
    f.__doc__ = f"{kind}({'h, a' if second else 'x'}) through corvane_special_fwd / _vjp."
    return f
