"""Dynamics as differentiable JAX functions: the Kalman log-likelihood of state-space series and the
exact one-step propagation of affine systems. Batched operands carry a leading batch dimension; an
operand given once serves every batch item. Gradients come from the native VJP kernels; under
``jax.vmap`` the kernels run once per mapped item.

>>> from corvane import dynamics
>>> ll = dynamics.kalman_loglik(F, H, Q, R, x0, P0, y)      # y: [B?, T, m], NaN = missing
>>> jax.grad(lambda q: dynamics.kalman_loglik(F, H, q * Q, R, x0, P0, y).sum())(1.0)
"""

from __future__ import annotations

import jax
import jax.numpy as jnp

from . import kernels

__all__ = ["kalman_loglik", "propagate"]



def _kalman_batch(F, H, Q, R, x0, P0, y):
    n, m = x0.shape[-1], y.shape[-1]
    blocks = [n * n, n * m, n * n, m * m, n, n * n, y.shape[-2] * m]
    counts = {a.size // b for a, b in zip((F, H, Q, R, x0, P0, y), blocks)} - {1}
    if len(counts) > 1:
        raise ValueError(f"incompatible batch counts {sorted(counts)}")
    return counts.pop() if counts else 1


@kernels.vjp_pair("dynamics", "corvane_kalman_fwd", "corvane_kalman_vjp")
def kalman_loglik(F, H, Q, R, x0, P0, y):
    """Log-likelihood of each series y [B?, T, m] (NaN marks a missing component) under
    x_{t+1} = F x_t + w (cov Q), y_t = H x_t + v (cov R), x_0 ~ N(x0, P0): shape [B]."""
    return (_kalman_batch(F, H, Q, R, x0, P0, y),)


@kernels.vjp_pair("dynamics", "corvane_propagate_fwd", "corvane_propagate_vjp")
def propagate(A, dt, x, b):
    """State after one exact step of x' = A x + b over dt: A [B?, n, n], dt [B?], x [B?, n], b [B?, n]
    give [B, n]."""
    n = x.shape[-1] if x.ndim else 1
    counts = [A.size // (n * n), dt.size, x.size // n, b.size // n]
    return (max(counts) if counts[0] else 0, n)


def _rows(*counts):
    others = {c for c in counts if c != 1}
    return others.pop() if others else 1


@kernels.vjp_pair("dynamics", "corvane_sweep_fwd", "corvane_sweep_vjp", n_diff=3)
def _sweep(pos, values, params, code):
    return (_rows(values.size // (pos.size // 2), params.size // 4), pos.size // 2)


def sweep(positions, values, params, mode=0):
    """Causal sweep of points [n, 2] with values [B?, n] and rows (theta, A, s0, k) [B?, 4]: each output
    is its value minus the influence of the outputs of the points before it along (cos theta, sin theta),
    added (mode 0) or as a root-sum-square (mode 1); [B, n]. No gradient for the mode."""
    return _sweep(positions, values, params, jnp.asarray([mode], jnp.float32))


def _compound_fwd_shape(K):
    return lambda params, pmf, code: (_rows(params.size // 2, pmf.size // pmf.shape[-1]), K + 1)


def compound(params, pmf, family, K):
    """P(S = 0 .. K) of the aggregate S = X_1 + ... + X_N: N Poisson (family 0, params (lambda, -)),
    negative binomial (1, (r, beta)) or binomial (2, (n, q)), severities on 0 .. m-1 grid units with pmf
    [B?, m]; params [B?, 2]. Returns [B, K + 1]."""
    fn = kernels.vjp_pair("dynamics", "corvane_compound_fwd", "corvane_compound_vjp", n_diff=2)(
        _compound_fwd_shape(int(K)))
    return fn(params, pmf, jnp.asarray([family], jnp.float32))


@kernels.vjp_pair("dynamics", "corvane_fatigue_damage_fwd", "corvane_fatigue_damage_vjp")
def fatigue_damage(x, sn):
    """Rainflow fatigue damage of load series x [B?, n] under S-N rows (m, C, S_u) [B?, 3] (Goodman mean
    correction when S_u > 0): sum over counted cycles of w range^m / C; [B]."""
    return (_rows(x.size // x.shape[-1] if x.ndim else 1, sn.size // 3),)

__all__ += ["sweep", "compound", "fatigue_damage"]
