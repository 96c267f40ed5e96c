"""Multivariate densities and von Mises sampling as differentiable JAX functions. Gradients come from the
native vector-Jacobian-product kernels.

>>> from corvane import multivariate as mv
>>> logp = mv.mvn_logp(x, mu, L)                   # x [..., d], mu [d], L [d, d] lower triangular
>>> L = mv.corr_cholesky(theta)                    # theta [h(h-1)/2] -> correlation factor [h, h]
>>> jax.grad(lambda t: mv.copula_logp(u, t).sum())(theta)
"""

from __future__ import annotations

import math

import jax
import jax.numpy as jnp

from . import kernels

__all__ = ["mvn_logp", "mixture_logp", "kde_logp", "histogram_logp", "corr_cholesky", "copula_logp",
           "vonmises_sample"]


def _common(name, *arrays):
    """The operands in the call's float type (integers promoted; other types refused naming `name`)."""
    dtype = kernels.float_dtype(name, *arrays)
    return [jnp.asarray(a, dtype) for a in arrays], dtype


def _like(grads, originals):
    return tuple(kernels.cotangent_like(g.reshape(jnp.shape(o)), o) for g, o in zip(grads, originals))


def _out(shape, dtype):
    return jax.ShapeDtypeStruct(tuple(shape), dtype)


def _vjp_function(name, fwd_target, vjp_target, out_shape, grad_of=None):
    """A custom-VJP function of the operands; `grad_of` lists the inputs the VJP target returns
    cotangents for (the others get zeros)."""

    def forward(*ops):
        ops, dtype = _common(name, *ops)
        (y,) = kernels.call(fwd_target, [_out(out_shape(*ops), dtype)], *ops)
        return y

    @jax.custom_vjp
    def f(*ops):
        return forward(*ops)

    def f_fwd(*ops):
        return forward(*ops), ops

    def f_bwd(ops, cot):
        cast, dtype = _common(name, *ops)
        which = range(len(ops)) if grad_of is None else grad_of
        grads = kernels.call(vjp_target, [_out(cast[i].shape, dtype) for i in which], *cast,
                             jnp.asarray(cot, dtype))
        full = [jnp.zeros_like(o) for o in cast]
        for i, g in zip(which, grads):
            full[i] = g
        return _like(full, ops)

    f.defvjp(f_fwd, f_bwd)
    return f


_mvn = _vjp_function("mvn_logp", "corvane_mvn_logp_fwd", "corvane_mvn_logp_vjp", lambda x, mu, L: x.shape[:-1])
_mixture = _vjp_function("mixture_logp", "corvane_mixture_fwd", "corvane_mixture_vjp", lambda ll, w: ll.shape[:-1])
_kde = _vjp_function("kde_logp", "corvane_kde_fwd", "corvane_kde_vjp", lambda x, s, h: x.shape)
_histogram = _vjp_function("histogram_logp", "corvane_histogram_fwd", "corvane_histogram_vjp", lambda x, e, c: x.shape,
                           grad_of=[2])
_copula = _vjp_function("copula_logp", "corvane_copula_fwd", "corvane_copula_vjp", lambda u, t: u.shape[:-1])


def mvn_logp(x, mu, L):
    """log N(x; mu, L L^T) for points x [..., d]; only the lower triangle of L [d, d] is read."""
    return _mvn(x, mu, L)


def mixture_logp(loglik, logw):
    """ln sum_k softmax(logw)_k exp(loglik[..., k]) for component log-likelihoods [..., K]."""
    return _mixture(loglik, logw)


def kde_logp(x, samples, h):
    """Log-density of the Gaussian kernel density estimate of `samples` with bandwidth h, at x."""
    return _kde(x, samples, jnp.reshape(jnp.asarray(h), (1,)))


def histogram_logp(x, edges, counts):
    """Log-density of the histogram (B + 1 ascending edges, B counts) at x; differentiable in the counts."""
    return _histogram(x, edges, counts)


def _order(params: int) -> int:
    h = (1 + math.isqrt(1 + 8 * params)) // 2
    if h * (h - 1) // 2 != params:
        raise ValueError(f"{params} values do not fill a correlation factor (h(h-1)/2 values for order h)")
    return h


@jax.custom_vjp
def _corr_cholesky(theta):
    (theta,), dtype = _common("corr_cholesky", theta)
    h = _order(theta.size)
    (L,) = kernels.call("corvane_corr_chol_fwd", [_out((h, h), dtype)], theta)
    return L


def _corr_fwd(theta):
    return _corr_cholesky(theta), theta


def _corr_bwd(theta, cot):
    (t,), dtype = _common("corr_cholesky", theta)
    (dt,) = kernels.call("corvane_corr_chol_vjp", [_out(t.shape, dtype)], t, jnp.asarray(cot, dtype))
    return _like([dt], [theta])


_corr_cholesky.defvjp(_corr_fwd, _corr_bwd)


def corr_cholesky(theta):
    """The lower Cholesky factor [h, h] of a correlation matrix from h(h-1)/2 unconstrained values."""
    return _corr_cholesky(jnp.ravel(jnp.asarray(theta)))


def copula_logp(u, theta):
    """Log-density of the Gaussian copula with correlation factor corr_cholesky(theta) at u [..., d]."""
    return _copula(u, theta)


@jax.custom_vjp
def _vonmises(u, mu, kappa):
    (u, mu, kappa), dtype = _common("vonmises_sample", u, mu, kappa)
    (x,) = kernels.call("corvane_vonmises_sample", [_out(u.shape[:1], dtype)], u, mu, kappa)
    return x


def _vonmises_fwd(u, mu, kappa):
    x = _vonmises(u, mu, kappa)
    return x, (u, mu, kappa, x)


def _vonmises_bwd(res, cot):
    u, mu, kappa, x = res
    (m, k, xx), dtype = _common("vonmises_sample", mu, kappa, x)
    dmu, dk = kernels.call("corvane_vonmises_sample_bwd", [_out(m.shape, dtype), _out(k.shape, dtype)], m, k, xx,
                           jnp.asarray(cot, dtype))
    return (jnp.zeros_like(u),) + _like([dmu, dk], [mu, kappa])


_vonmises.defvjp(_vonmises_fwd, _vonmises_bwd)


def vonmises_sample(u, mu, kappa):
    """n von Mises angles in [-pi, pi) from uniforms u [n, attempts, 3]; mu and kappa hold 1 or n values.
    Differentiable in mu and kappa (implicit reparameterisation); NaN where no attempt was accepted."""
    u = jnp.asarray(u)
    return _vonmises(u, jnp.atleast_1d(mu), jnp.atleast_1d(kappa))
