"""Dynamics as differentiable JAX functions: the Kalman log-likelihood of state-space series and the
exact one-step propagation of affine systems. Batched operands carry a leading batch dimension; an
operand given once serves every batch item. Gradients come from the native VJP kernels; under
``jax.vmap`` the kernels run once per mapped item.

>>> from corvane import dynamics
>>> ll = dynamics.kalman_loglik(F, H, Q, R, x0, P0, y)      # y: [B?, T, m], NaN = missing
>>> jax.grad(lambda q: dynamics.kalman_loglik(F, H, q * Q, R, x0, P0, y).sum())(1.0)
"""

from __future__ import annotations

import functools

import jax.numpy as jnp
import numpy as np

from . import kernels

__all__ = ["kalman_loglik", "propagate"]


def _items(function, operand, x, inner, expected):
    """The batch count of an operand of shape [B?, *inner]: 1 without the batch dimension."""
    shape = np.shape(x)
    if len(shape) not in (len(inner), len(inner) + 1) or shape[len(shape) - len(inner):] != tuple(inner):
        raise kernels.shape_error(function, operand, expected, x)
    return 1 if len(shape) == len(inner) else shape[0]


_KALMAN_NAMES = ("F", "H", "Q", "R", "x0", "P0", "y")
_KALMAN = kernels.Kernel("kalman_loglik", _KALMAN_NAMES, "corvane_kalman_fwd", "corvane_kalman_vjp",
                         results=lambda *ops: [(_kalman_batch(*ops),)], grads=tuple(range(7)))


def _kalman_batch(F, H, Q, R, x0, P0, y):
    n, m, t = x0.shape[-1], y.shape[-1], y.shape[-2]
    inner = [(n, n), (m, n), (n, n), (m, m), (n,), (n, n), (t, m)]
    expected = ["[B?, n, n]", "[B?, m, n]", "[B?, n, n]", "[B?, m, m]", "[B?, n]", "[B?, n, n]", "[B?, T, m]"]
    counts = [_items("kalman_loglik", name, a, i, f"{e} (n = {n} from x0, m = {m} from y)")
              for name, a, i, e in zip(_KALMAN_NAMES, (F, H, Q, R, x0, P0, y), inner, expected)]
    return kernels.batch_count("kalman_loglik", _KALMAN_NAMES, counts)


@kernels.rectangular
def kalman_loglik(F, H, Q, R, x0, P0, y):
    """Log-likelihood of each series y [B?, T, m] (NaN marks a missing component) under
    x_{t+1} = F x_t + w (cov Q), y_t = H x_t + v (cov R), x_0 ~ N(x0, P0): shape [B]. F, Q, P0 are
    [B?, n, n], H [B?, m, n], R [B?, m, m], x0 [B?, n]; an operand without the batch dimension serves
    every series; n >= 1 and m >= 1. Differentiable in every operand. A series of no steps (T = 0) has
    log-likelihood 0, with zero gradients."""
    if np.ndim(x0) not in (1, 2) or np.shape(x0)[-1] == 0:
        raise kernels.shape_error("kalman_loglik", "x0", "[B?, n] with n >= 1 (at least one state)", x0)
    if np.ndim(y) not in (2, 3) or np.shape(y)[-1] == 0:
        raise kernels.shape_error("kalman_loglik", "y", "[B?, T, m] with m >= 1 (at least one observed component)", y)
    ops, dtype = kernels.floats("kalman_loglik", F, H, Q, R, x0, P0, y)
    batch = _kalman_batch(*ops)
    if np.shape(y)[-2] == 0:
        # The empty product of densities: nothing observed, whatever the model.
        kernels.result_fits("kalman_loglik", ops, (batch,), dtype)
        return jnp.zeros((batch,), dtype)
    return kernels.apply(_KALMAN, *ops)[0]


def _propagate_shape(A, dt, x, b):
    n = x.shape[-1]
    counts = [_items("propagate", "A", A, (n, n), f"[B?, {n}, {n}] (n = {n} from x)"),
              _items("propagate", "dt", dt, (), "() or [B]"), _items("propagate", "x", x, (n,), "[B?, n]"),
              _items("propagate", "b", b, (n,), f"[B?, {n}] (n = {n} from x)")]
    return [(kernels.batch_count("propagate", ("A", "dt", "x", "b"), counts), n)]


_PROPAGATE = kernels.Kernel("propagate", ("A", "dt", "x", "b"), "corvane_propagate_fwd", "corvane_propagate_vjp",
                            results=_propagate_shape, grads=(0, 1, 2, 3))


@kernels.rectangular
def propagate(A, dt, x, b):
    """State after one exact step of x' = A x + b over dt: A [B?, n, n], dt [B?], x [B?, n], b [B?, n]
    give [B, n]. Differentiable in every operand."""
    if np.ndim(x) not in (1, 2) or np.shape(x)[-1] == 0:
        raise kernels.shape_error("propagate", "x", "[B?, n] with n >= 1", x)
    ops, _ = kernels.floats("propagate", A, dt, x, b)
    _propagate_shape(*ops)
    return kernels.apply(_PROPAGATE, *ops)[0]


def _sweep_shape(pos, values, params, code):
    n = pos.shape[0]
    counts = [_items("sweep", "values", values, (n,), f"[B?, {n}] (n = {n} positions)"),
              _items("sweep", "params", params, (4,), "[B?, 4] (theta, A, s0, k)")]
    return [(kernels.batch_count("sweep", ("values", "params"), counts), n)]


_SWEEP = kernels.Kernel("sweep", ("positions", "values", "params", "mode"), "corvane_sweep_fwd", "corvane_sweep_vjp",
                        results=_sweep_shape, grads=(0, 1, 2), constant=(3,))


@kernels.rectangular
def sweep(positions, values, params, mode=0):
    """Causal sweep of points [n, 2] with values [B?, n] and rows (theta, A, s0, k) [B?, 4]: each output
    is its value minus the influence of the outputs of the points before it along (cos theta, sin theta),
    added (mode 0) or as a root-sum-square (mode 1); [B, n].

    Which of two points comes first, and so whether one influences the other, is one decision: the
    exact sign of cos theta (x_i - x_j) + sin theta (y_i - y_j), with cos and sin rounded to f64 and the
    coordinates as given (f32 widened). Numbering the points differently changes no decision, nor does
    moving the origin where the shifted coordinates keep their differences. Points exactly level (sign
    0) do not influence each other and keep their index order. In f64, cos(pi / 2) is 6.1e-17, not 0:
    along theta = pi / 2 the points of a row at one y are not level, the one of largest x comes last.

    Differentiable in the positions, values and params (the order held fixed). A NaN position or theta
    leaves the order undefined: every output of the row (of every row, for a position) and its
    derivatives are NaN."""
    if np.ndim(positions) != 2 or np.shape(positions)[-1] != 2 or np.shape(positions)[0] == 0:
        raise kernels.shape_error("sweep", "positions", "[n, 2] with n >= 1", positions)
    code = kernels.whole("sweep", "mode", mode)
    if code is not None and code > 1:
        raise ValueError(f"sweep: mode must be 0 (added) or 1 (root-sum-square), got {kernels.given(mode)}")
    (positions, values, params, mode), _ = kernels.floats(
        "sweep", positions, values, params, jnp.reshape(kernels.listed(mode), (1,)), exact={3: ("mode", 2)})
    _sweep_shape(positions, values, params, mode)
    return kernels.apply(_SWEEP, positions, values, params, mode)[0]


@functools.lru_cache(maxsize=None)
def _compound(K):
    def shape(params, pmf, code):
        counts = [_items("compound", "params", params, (2,), "[B?, 2]"),
                  _items("compound", "pmf", pmf, pmf.shape[-1:], "[B?, m]")]
        return [(kernels.batch_count("compound", ("params", "pmf"), counts), K + 1)]

    return kernels.Kernel("compound", ("params", "pmf", "family"), "corvane_compound_fwd", "corvane_compound_vjp",
                          results=shape, grads=(0, 1), constant=(2,))


@kernels.rectangular
def compound(params, pmf, family, K):
    """P(S = 0 .. K) of the aggregate S = X_1 + ... + X_N: N Poisson (family 0, params (lambda, -)),
    negative binomial (1, (r, beta)) or binomial (2, (n, q)), severities on 0 .. m-1 grid units with pmf
    [B?, m]; params [B?, 2]. Returns [B, K + 1]. Differentiable in params and pmf (the binomial n as the
    real number the recursion reads; the Poisson family's second parameter is not read and gets 0);
    ``family`` and ``K`` are whole numbers, and a K whose result would take more bytes than the
    machine's physical memory is refused before anything is built."""
    code = kernels.whole("compound", "family", family)
    if code is not None and code > 2:
        raise ValueError("compound: family must be 0 (Poisson), 1 (negative binomial) or 2 (binomial), "
                         f"got {kernels.given(family)}")
    given, K = K, kernels.whole("compound", "K", K)
    if K is None:
        raise ValueError("compound: K must be a concrete whole number (it sets the result's shape)")
    if np.ndim(pmf) not in (1, 2) or np.shape(pmf)[-1] == 0:
        raise kernels.shape_error("compound", "pmf", "[B?, m] with m >= 1", pmf)
    batch = max(np.shape(a)[0] if np.ndim(a) == 2 else 1 for a in (params, pmf))
    dtype = kernels.float_dtype("compound", params, pmf, family)
    kernels.buildable("compound", "K", kernels.given(given), (batch, K + 1), dtype)
    (params, pmf, family), _ = kernels.floats("compound", params, pmf, jnp.reshape(kernels.listed(family), (1,)),
                                                   exact={2: ("family", 3)})
    kernel = _compound(K)
    kernel.results(params, pmf, family)
    return kernels.apply(kernel, params, pmf, family)[0]


def _fatigue_shape(x, sn):
    n = x.shape[-1]
    counts = [_items("fatigue_damage", "x", x, (n,), "[B?, n]"),
              _items("fatigue_damage", "sn", sn, (3,), "[B?, 3] (m, C, S_u)")]
    return [(kernels.batch_count("fatigue_damage", ("x", "sn"), counts),)]


_FATIGUE = kernels.Kernel("fatigue_damage", ("x", "sn"), "corvane_fatigue_damage_fwd", "corvane_fatigue_damage_vjp",
                          results=_fatigue_shape, grads=(0, 1))


@kernels.rectangular
def fatigue_damage(x, sn):
    """Rainflow fatigue damage of load series x [B?, n] under S-N rows (m, C, S_u) [B?, 3] (Goodman mean
    correction when S_u > 0; a NaN S_u gives NaN): sum over counted cycles of w range^m / C; [B].
    Differentiable in x and sn
    (the counting is held fixed: points of no counted cycle get 0).

    Loads are not checked, and NaN does not propagate as in jax.numpy: a NaN load inside a series
    compares false in the turning-point and counting tests, so the cycles around it are counted
    differently and the damage comes out finite but changed (a NaN first or last load gives NaN). Check
    ``jnp.isfinite(x).all()`` first where loads may be missing."""
    if np.ndim(x) not in (1, 2) or np.shape(x)[-1] == 0:
        raise kernels.shape_error("fatigue_damage", "x", "[B?, n] with n >= 1", x)
    ops, _ = kernels.floats("fatigue_damage", x, sn)
    _fatigue_shape(*ops)
    return kernels.apply(_FATIGUE, *ops)[0]


__all__ += ["sweep", "compound", "fatigue_damage"]
