"""Degenerate data through every public function and statistics target: ties, constant and single-valued
inputs, repeated vertices, edges and knots (degenerate_cases.py). Values and gradients are finite and
those of an independent reference, in f64 and f32, eagerly and under jax.jit."""

import functools

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.special

from degenerate_cases import CASES, weighted

# Each case's operands are exact in f32: its f32 call meets the same ties. f32 results against the f64
# reference: a few f32 ulps of the terms, more for a gradient formed from several of them.
TOL = {"f64": dict(value=1e-10, grad=1e-7), "f32": dict(value=2e-5, grad=2e-4)}


def _ops(case, dtype):
    return [np.asarray(a, dtype) if np.ndim(a) else dtype(a) for a in case.args]


def _gradient(case, jit=False):
    g = jax.grad(lambda *a: weighted(case, *a), argnums=case.diff)
    return jax.jit(g) if jit else g


@functools.lru_cache(maxsize=None)
def _reference_gradient(name):
    """The case's independent gradient: its own formula, else central differences of the f64 function
    (each element moved by 1e-6 of its size: the tie's side is kept)."""
    case = CASES[name]
    args = [np.asarray(a, np.float64) for a in case.args]
    if case.dref is not None:
        try:
            return [np.asarray(g) for g in case.dref(*args, diff=case.diff)]
        except TypeError:
            return [np.asarray(g) for g in case.dref(*args)]
    f = jax.jit(lambda *a: weighted(case, *a))
    out = []
    for i in case.diff:
        x = args[i]
        g = np.zeros_like(x)
        for k in np.ndindex(x.shape):
            step = np.zeros_like(x)
            step[k] = 1e-6 * max(1.0, abs(x[k]))
            up, down = list(args), list(args)
            up[i], down[i] = x + step, x - step
            g[k] = (float(f(*up)) - float(f(*down))) / (2 * step[k])
        out.append(g)
    return out


def _close(got, want, rtol, floor=0.0):
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    scale = np.abs(want).max() if want.size else 0.0
    np.testing.assert_allclose(got, want, rtol=rtol, atol=rtol * max(scale, 1e-3) + floor)


@pytest.mark.parametrize("precision", ["f64", "f32"])
@pytest.mark.parametrize("name", list(CASES))
def test_degenerate(name, precision):
    case = CASES[name]
    dtype = np.float64 if precision == "f64" else np.float32
    args = _ops(case, dtype)
    tol = TOL[precision]
    value = np.asarray(case.f(*args))
    assert np.all(np.isfinite(value)), value
    assert np.array_equal(np.asarray(jax.jit(case.f)(*args)), value, equal_nan=True)
    if case.ref is not None:
        _close(value, case.ref(*[np.asarray(a, np.float64) for a in case.args]), max(case.rtol, tol["value"]))
    if not case.diff:
        return
    grads = _gradient(case)(*args)
    for g, jitted, want in zip(grads, _gradient(case, jit=True)(*args), _reference_gradient(name)):
        assert np.all(np.isfinite(g)), g
        np.testing.assert_allclose(np.asarray(jitted), np.asarray(g), rtol=1e-12 if precision == "f64" else 1e-6,
                                   atol=0)
        if case.dref is not None:
            _close(g, want, tol["grad"])
        else:  # central differences: their truncation and rounding
            _close(g, want, max(tol["grad"], 1e-5), 1e-8)


# A small version for the sanitized build: f64 and eager, every case with its formula's gradient or none,
# and the repeated vertex of the Gaussian polygon mass (its zero-length edge's partials).
SMALL = [n for n, c in CASES.items() if c.dref is not None or not c.diff or n == "gaussian_polygon_mass repeated vertex"]


@pytest.mark.parametrize("name", SMALL)
@pytest.mark.sanitized
def test_degenerate_small(name):
    case = CASES[name]
    args = [np.asarray(a, np.float64) for a in case.args]
    value = np.asarray(case.f(*args))
    assert np.all(np.isfinite(value))
    if case.ref is not None:
        _close(value, case.ref(*args), max(case.rtol, 1e-10))
    if case.diff:
        for g, want in zip(_gradient(case)(*args), _reference_gradient(name)):
            assert np.all(np.isfinite(g))
            _close(g, want, 1e-7)


# ---------------------------------------------------------------- statistics targets

def _maritz_jarrett(x, q):
    xs = np.sort(x)
    n = xs.size
    w = np.diff(scipy.special.betainc(q * n, (1 - q) * n + 1, np.arange(n + 1) / n))
    c = np.sum(w * xs)
    return [np.quantile(xs, q), np.sqrt(np.sum(w * (xs - c) ** 2)), n]


def _arviz_k(ll):
    import warnings

    import arviz as az
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return az.psislw(-ll.T)[1]


TIES = np.repeat([1.0, 2.0, 3.0, 4.0], 5)           # discrete draws: every quantile sits on a tie
ROUNDED = np.round(np.random.default_rng(1).normal(-1.0, 0.3, (100, 3)), 1)   # log-likelihoods rounded to 0.1

# name, target, result shapes, operands, check(results) -> None (the results as f64 arrays)
STATS = [
    ("mean_error constant chain", "corvane_stats_mean_error", [(5,)], [np.full(12, 0.375), []],
     lambda r, dt: np.testing.assert_array_equal(r[0], [0.375, 0, 1, 12, 12])),
    ("mean_error single draw", "corvane_stats_mean_error", [(5,)], [[2.5], []],
     lambda r, dt: np.testing.assert_array_equal(r[0], [2.5, 0, 1, 1, 1])),
    *[(f"quantile_error tied draws q = {q}", "corvane_stats_quantile_error", [(3,)], [TIES, [q]],
       lambda r, dt, q=q: _close(r[0], _maritz_jarrett(TIES, q), 1e-9 if dt == np.float64 else 1e-5))
      for q in (0.25, 0.5, 0.75, 1.0)],
    ("quantile_error constant", "corvane_stats_quantile_error", [(3,)], [np.full(7, 0.5), [0.3]],
     lambda r, dt: np.testing.assert_array_equal(r[0], [0.5, 0, 7])),
    *[(f"cvar_error tied draws alpha = {a}", "corvane_stats_cvar_error", [(5,)], [TIES, [a]],
       lambda r, dt, a=a, want=want: (_close(r[0][[0, 1, 4]], [np.quantile(TIES, a), want, 20], 1e-12),
                           np.testing.assert_array_less(-1e-300, r[0][2] + 1e-300)))
      for a, want in ((0.5, 3.5), (0.75, 4.0))],
    ("cvar_error constant", "corvane_stats_cvar_error", [(5,)], [np.full(10, 0.25), [0.9]],
     lambda r, dt: np.testing.assert_array_equal(r[0][[0, 1, 2, 4]], [0.25, 0.25, 0, 10])),
    ("crps members tied with the observation", "corvane_stats_crps", [(2,)], [[[1.5] * 3, [1.5] * 3], [1.5, 2.0], [0.0]],
     lambda r, dt: np.testing.assert_array_equal(r[0], [0.0, 0.5])),
    ("crps tied members, fair", "corvane_stats_crps", [(1,)], [[[1.0, 1.0, 3.0, 3.0]], [2.0], [1.0]],
     # E|X - y| - sum |X_i - X_j| / (2 m (m - 1)) = 1 - 16 / 24
     lambda r, dt: _close(r[0], [1.0 / 3.0], 1e-7)),
    ("ensemble_ranks tied members", "corvane_stats_ensemble_ranks", [(3,)],
     [[[1.0, 1.0, 1.0], [1.0, 2.0, 2.0], [2.0, 2.0, 2.0]], [1.0, 2.0, 1.0], [0.5, 0.5, 0.5]],
     # (members below + tie fraction x members equal) / members
     lambda r, dt: _close(r[0], [0.5, 2.0 / 3.0, 0.0], 1e-7)),
    ("rank_histogram values on bin edges", "corvane_stats_rank_histogram", [(4,)], [[0.0, 0.25, 0.5, 0.5, 1.0], [0] * 4],
     lambda r, dt: np.testing.assert_array_equal(r[0], np.histogram([0.0, 0.25, 0.5, 0.5, 1.0], 4, (0, 1))[0])),
    ("uniformity constant PIT values", "corvane_stats_uniformity", [(6,)], [np.full(1000, 1.0 / 3.0)],
     lambda r, dt: (np.testing.assert_array_equal(r[0][[4, 5]], [0.0, 1000]),
                    _close(r[0][3], dt(1.0 / 3.0), 1e-14 if dt == np.float64 else 1e-6))),
    ("waic constant columns", "corvane_stats_waic", [(5,), (3,)], [np.full((1000, 3), -0.7)],
     lambda r, dt: (np.testing.assert_array_equal(r[0][[1, 2, 4]], [0, 0, 3]),
                    _close(r[1], np.full(3, dt(-0.7)), 1e-15))),
    ("psis_loo constant columns", "corvane_stats_psis_loo", [(5,), (3,), (3,)], [np.full((100, 3), -0.75)],
     lambda r, dt: (np.testing.assert_array_equal(r[1], [-0.75] * 3), np.testing.assert_array_equal(r[0][[1, 2, 4]],
                                                                                                    [0, 0, 3]))),
    ("psis_loo rounded log-likelihoods", "corvane_stats_psis_loo", [(5,), (3,), (3,)], [ROUNDED],
     lambda r, dt: (np.testing.assert_allclose(r[2], _arviz_k(ROUNDED.astype(dt).astype(np.float64)), atol=0.05),
                    np.testing.assert_array_equal(np.isfinite(r[1]), True))),
    ("spd_inverse 1 x 1", "corvane_stats_spd_inverse", [(1, 1)], [[[4.0]]],
     lambda r, dt: np.testing.assert_array_equal(r[0], [[0.25]])),
    ("delta_method zero Jacobian", "corvane_stats_delta_method", [(1, 1)], [[[0.0, 0.0]], np.eye(2)],
     lambda r, dt: np.testing.assert_array_equal(r[0], [[0.0]])),
]


def _stats_rows():
    for row in STATS:
        for dtype, precision in ((np.float64, "f64"), (np.float32, "f32")):
            yield pytest.param(*row, dtype, id=f"{row[0]}-{precision}", marks=pytest.mark.sanitized)


@pytest.mark.parametrize("name, target, outs, operands, check, dtype", list(_stats_rows()))
def test_statistics(run, name, target, outs, operands, check, dtype):
    ops = [np.asarray(o, dtype) for o in operands]
    results = run(target, [(s, dtype) for s in outs], *ops)
    check([np.asarray(r, np.float64) for r in results], dtype)


# ---------------------------------------------------------------- curve targets on repeated knots

def _vjp(fn, args, cot):
    args = [jnp.asarray(a, jnp.float64) for a in args]
    return [np.asarray(g) for g in jax.vjp(fn, *args)[1](jnp.asarray(cot, jnp.float64))]


def _table2d(x, y, xs, ys, table):
    """Bilinear on lines with repeats: the cell that starts at the last line at or below the point."""
    def axis(v, lines):
        i = jnp.clip(jnp.searchsorted(lines, v, side="right") - 1, 0, lines.size - 2)
        return i, (v - lines[i]) / (lines[i + 1] - lines[i])
    ix, fx = axis(x, xs)
    iy, fy = axis(y, ys)
    return ((table[iy, ix] * (1 - fy)) * (1 - fx) + (table[iy, ix + 1] * (1 - fy)) * fx
            + (table[iy + 1, ix] * fy) * (1 - fx) + (table[iy + 1, ix + 1] * fy) * fx)


def _pwl(x, knots, values):
    i = jnp.clip(jnp.searchsorted(knots, x, side="right") - 1, 0, knots.size - 2)
    return values[i] + (values[i + 1] - values[i]) * ((x - knots[i]) / (knots[i + 1] - knots[i]))


def _poly(x, breaks, coeffs):
    b = jnp.clip(jnp.searchsorted(breaks[1:-1], x, side="right"), 0, breaks.size - 2)
    u = x - breaks[b]
    return coeffs[b, 0] + u * (coeffs[b, 1] + u * coeffs[b, 2])


QUANTILE_KNOTS = np.quantile([0, 1, 1, 1, 2, 2, 3, 3, 3, 3, 4, 5], [0.0, 0.2, 0.25, 0.5, 0.75, 1.0])  # 1 repeated
# name, forward and VJP targets, operands (points first), the operands the VJP returns, the reference
CURVES = [
    ("pwl quantile knots", "corvane_pwl", [np.array([0.5, 1.0, 1.75, 2.5, 4.0]), QUANTILE_KNOTS,
                                           np.array([2.0, -1.0, 0.5, 4.0, 3.5, 1.0])], 3, _pwl),
    ("table2d repeated grid line", "corvane_table2d",
     [np.array([0.5, 1.0, 1.5, 1.0]), np.array([0.25, 0.5, 0.75, 0.75]), np.array([0.0, 1.0, 1.0, 2.0]),
      np.array([0.0, 0.5, 1.0]), np.arange(12.0).reshape(3, 4) ** 2 / 8], (0, 1, 4), _table2d),
    ("poly_table repeated break", "corvane_poly_table",
     [np.array([0.75, 1.0, 1.5, 3.0]), np.array([0.5, 1.0, 1.0, 2.0, 4.0]),
      np.array([[0.25, 1.0, -0.5], [1.0, -0.5, 0.125], [0.5, 0.25, 0.0625], [-1.0, 0.75, -0.03125]])], 3, _poly),
]


@pytest.mark.parametrize("name, target, operands, grads, ref", [pytest.param(*c, id=c[0]) for c in CURVES])
@pytest.mark.sanitized
def test_curve_on_repeated_knots(run, name, target, operands, grads, ref):
    """Points midway between knots, on a repeated knot (the piece that starts there) and beside it:
    the value and every operand's cotangent of the formula, f64 and f32."""
    grads = tuple(range(grads)) if isinstance(grads, int) else grads
    extra = [np.array([0.0, 1.0, 0.0])] if target == "corvane_poly_table" else []   # offsets from each bin's break
    for dtype in (np.float64, np.float32):
        ops = [np.asarray(o, dtype) for o in operands + extra]
        x = ops[0]
        (y,) = run(f"{target}_fwd", [(x.shape, dtype)], *ops)
        want = np.asarray(ref(*[jnp.asarray(o, jnp.float64) for o in operands]))
        _close(y, want, 1e-12 if dtype == np.float64 else 2e-6)
        cot = np.linspace(1.0, 2.0, x.size).astype(dtype)
        got = run(f"{target}_vjp", [(np.shape(ops[i]), dtype) for i in grads], *ops, cot)
        want = _vjp(lambda *a: ref(*[a[grads.index(i)] if i in grads else jnp.asarray(o, jnp.float64)
                                     for i, o in enumerate(operands)]), [operands[i] for i in grads], cot)
        for g, w in zip(got, want):
            assert np.all(np.isfinite(g))
            _close(g, w, 1e-11 if dtype == np.float64 else 2e-5)
