"""NaN in the operands of the geometry, physics, dynamics and multivariate functions: NaN out, values and
gradients, as in jax.numpy, or the result the function's docstring states. One sweep puts NaN into each
float operand of every public function of these modules; one table pins the exact outcome where the
kernels once dropped a NaN (a skipped reference point, an undefined order, a clamped concentration)."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest

from api_cases import CASES, RING
from corvane import dynamics, geometry, multivariate, physics

MODULES = (dynamics, geometry, multivariate, physics)
NAN = np.nan


def _grads(f, args, argnums):
    return jax.grad(lambda *a: jnp.sum(f(*a)), argnums=argnums)(*args)


def _with_nan(args, i, at=0):
    args = [np.array(a, np.float64) for a in args]
    args[i].reshape(-1)[at] = NAN
    return args


def _replaced(args, i, at, value):
    args = [np.array(a, np.float64) for a in args]
    args[i].reshape(-1)[at] = value
    return args


# ---- every float operand of every function: NaN at its first element ----------------------------------

SWEPT = [name for name, c in CASES.items()
         if name.split()[0] in {f for m in MODULES for f in m.__all__ if f.islower()}]


def _documented(name):
    """What the docstrings state instead of NaN when the first element of operand i is NaN, by (case,
    operand): a function giving the values, "finite", or ValueError (refused). Absent: NaN propagates."""
    case = CASES[name]
    clean = lambda *changes: np.asarray(case.f(*[np.asarray(a) for a in _changed(case.args, changes)]))
    return {
        # PLUME: a NaN horizontal offset reads as not downwind, G = 0 (receptor 0; source 0; the wind angle).
        ("green", 0): lambda: np.where(np.arange(3) == 0, 0.0, clean()),
        ("green", 1): lambda: clean((2, 0, 0.0)),
        ("green", 3): lambda: np.zeros((1, 3)),
        # A NaN point is read in the first bin.
        ("histogram_logp", 0): lambda: clean((0, 0, case.args[1][0])),
        ("histogram_logp many bins", 0): lambda: clean((0, 0, case.args[1][0])),
        # A NaN component of y is missing.
        ("kalman_loglik", 6): "finite",
        # A cell size must be greater than 0.
        ("ray_integral cell", 2): ValueError, ("ray_integral node", 2): ValueError, ("ray_integral above", 2): ValueError,
        ("ray_integral max", 2): ValueError,
        # MAX compares: a NaN cell never holds the maximum.
        ("ray_integral max", 0): lambda: clean((0, 0, -np.inf)),
        # ABOVE compares: a NaN cell is never above, a NaN threshold counts nothing.
        ("ray_integral above", 0): lambda: clean((0, 0, -np.inf)),
        ("ray_integral above", 4): lambda: np.zeros((1, 2)),
    }


def _changed(args, changes):
    args = [np.array(a, np.float64) for a in args]
    for i, at, value in changes:
        args[i].reshape(-1)[at] = value
    return args


def _sweep_rows():
    for name in SWEPT:
        for i, a in enumerate(CASES[name].args):
            if np.issubdtype(np.asarray(a).dtype, np.floating):
                yield pytest.param(name, i, id=f"{name}-{i}")


@pytest.mark.parametrize("name, i", list(_sweep_rows()))
def test_a_nan_operand_gives_nan_or_the_documented_result(name, i):
    case = CASES[name]
    args = _with_nan(case.args, i)
    documented = _documented(name).get((name, i))
    if documented is ValueError:
        with pytest.raises(ValueError, match="cell sizes must be greater than 0"):
            case.f(*args)
        return
    out = np.asarray(case.f(*args))
    if documented == "finite":
        assert np.isfinite(out).all()
    elif documented is not None:
        np.testing.assert_allclose(out, documented(), rtol=1e-13, atol=0)
    else:
        assert np.isnan(out).any(), out
        if case.diff:
            grads = _grads(case.f, args, case.diff)
            # Some gradient holds NaN, as in jax.numpy, where a NaN enters a product with another operand:
            # not where the value is only a NaN term plus finite ones (the von Mises location's gradient is
            # the cotangent itself; the sweep's point 0 comes last along the direction, so its value
            # enters no other output).
            finite = name == "vonmises_sample" or (name.split()[0], i) == ("sweep", 1)
            assert any(np.isnan(np.asarray(g)).any() for g in grads) != finite, grads


# ---- the outcomes the kernels once got wrong -------------------------------------------------------------

def _norms(q, r):
    return np.linalg.norm(np.asarray(q)[:, None] - np.asarray(r)[None], axis=-1)


Q = np.array([[0.3, 0.2], [1.0, 0.9], [-0.5, 1.4]])
R = np.array([[0.0, 0.0], [1.0, 1.0], [0.5, -0.2], [2.0, 0.3]])
U = np.random.default_rng(3).uniform(size=(4, 5, 3))
U[0, 0] = [0.3, 0.0, 0.9]  # sample 0 takes its first attempt
VALUES = np.arange(1.0, 21.0).reshape(4, 5)
SEGMENTS = np.array([[[0.5, 0.5], [3.5, 2.5]], [[4.2, 0.3], [0.1, 3.6]]])
RECEPTORS = np.array([[100.0, 0.0, 2.0], [200.0, 10.0, 2.0], [300.0, -20.0, 2.0]])
SOURCES = np.array([[0.0, 0.0, 10.0], [0.0, 25.0, 15.0]])
GREEN_PARAMS = np.array([0.05, 150.0, 0.22, 0.9, 0.12, 0.95, 0.3, 0.9, 1e-3, 300.0, 0.5])
POSITIONS = np.array([[0.0, 0.0], [1.0, 0.2], [2.0, -0.1], [0.5, 1.0]])
SWEEP_PARAMS = np.array([[0.3, 0.5, 1.0, 0.7], [1.2, 0.4, 0.8, 0.5]])


def _ray(mode):
    return lambda v, o, c, s: physics.ray_integral(v, o, c, s, mode, 5.5)


def _green(kind):
    return lambda rec: physics.green(rec, SOURCES, np.array([3.0, 1.5]), GREEN_PARAMS, kind, 1, 0)


def _vm(u, kappa=2.0):
    return np.asarray(multivariate.vonmises_sample(u, 0.4, kappa))


def _u(*changes):
    u = U.copy()
    for at, value in changes:
        u[at] = value
    return u


RAY_ARGS = (VALUES, np.array([0.0, 0.0]), np.array([1.0, 1.0]), SEGMENTS)
RAY_NAN_ORIGIN = (VALUES, np.array([NAN, 0.0]), np.array([1.0, 1.0]), SEGMENTS)
NAN_RING = np.where(np.arange(8).reshape(4, 2) == 4, NAN, RING)           # vertex 2, x
NAN_R = np.where(np.arange(8).reshape(4, 2) == 5, NAN, R)                 # point 2, y

# name: (function, operands, expected values, {operand: entries of its gradient that are NaN (None: all)})
TABLE = {
    "closest_point NaN reference point": (lambda q, r: geometry.closest_point(q, r)[0], (Q, NAN_R),
                                          lambda: _norms(Q, NAN_R).min(axis=1), {0: None, 1: (2,)}),
    "closest_point index of a NaN point": (lambda q, r: geometry.closest_point(q, r)[1], (Q, NAN_R),
                                           lambda: _norms(Q, NAN_R).argmin(axis=1), {}),
    "closest_point NaN query": (lambda q, r: geometry.closest_point(q, r)[1], (np.where(Q == 1.0, NAN, Q), R),
                                lambda: _norms(np.where(Q == 1.0, NAN, Q), R).argmin(axis=1), {}),
    "polygon_sd NaN vertex": (lambda q, ring: geometry.polygon_sd(q, ring)[0], (Q, NAN_RING), lambda: np.full(3, NAN),
                              {0: None, 1: (2,)}),
    "polygon_sd edge at a NaN vertex": (lambda q, ring: geometry.polygon_sd(q, ring)[1], (Q, NAN_RING),
                                        lambda: np.full(3, 1), {}),
    "polygon_sd parameter at a NaN vertex": (lambda q, ring: geometry.polygon_sd(q, ring)[2], (Q, NAN_RING),
                                             lambda: np.full(3, NAN), {}),
    "sweep NaN theta": (dynamics.sweep, (POSITIONS, np.ones(4), np.where(SWEEP_PARAMS == 1.2, NAN, SWEEP_PARAMS)),
                        lambda: np.stack([dynamics.sweep(POSITIONS, np.ones(4), SWEEP_PARAMS[0])[0], np.full(4, NAN)]),
                        {0: None, 2: (1,)}),
    "sweep NaN position": (dynamics.sweep, (np.where(POSITIONS == 0.5, NAN, POSITIONS), np.ones(4), SWEEP_PARAMS),
                           lambda: np.full((2, 4), NAN), {0: None, 1: None, 2: None}),
    "fatigue_damage NaN S_u": (dynamics.fatigue_damage, (np.array([0.0, 2.1, -1.3, 3.2, 0.4]), np.array([3.0, 1e3, NAN])),
                               lambda: np.full(1, NAN), {0: None, 1: None}),
    "vonmises_sample NaN kappa": (lambda k: multivariate.vonmises_sample(U, 0.4, k), (np.float64(NAN),),
                                  lambda: np.full(4, NAN), {0: None}),
    "vonmises_sample NaN uniform read": (lambda u: multivariate.vonmises_sample(u, 0.4, 2.0), (_u(((1, 0, 0), NAN)),),
                                         lambda: np.where(np.arange(4) == 1, NAN, _vm(U)), {}),
    "vonmises_sample NaN sign uniform of the accepted attempt": (
        lambda u: multivariate.vonmises_sample(u, 0.4, 2.0), (_u(((0, 0, 2), NAN)),),
        lambda: np.where(np.arange(4) == 0, NAN, _vm(U)), {}),
    "vonmises_sample NaN uniforms after the accepted attempt": (
        lambda u: multivariate.vonmises_sample(u, 0.4, 2.0), (_u(((0, 1), NAN)),), lambda: _vm(U), {}),
    "ray_integral CELL NaN origin": (_ray(physics.CELL), RAY_NAN_ORIGIN, lambda: np.full((1, 2), NAN),
                                     {0: None, 1: None, 2: None, 3: None}),
    "ray_integral NODE NaN origin": (_ray(physics.NODE), RAY_NAN_ORIGIN, lambda: np.full((1, 2), NAN),
                                     {0: None, 1: None, 2: None, 3: None}),
    "ray_integral MAX NaN origin": (_ray(physics.MAX), RAY_NAN_ORIGIN, lambda: np.full((1, 2), NAN),
                                    {0: None, 1: None, 2: None, 3: None}),
    "ray_integral ABOVE NaN origin": (_ray(physics.ABOVE), RAY_NAN_ORIGIN, lambda: np.full((1, 2), NAN),
                                      {1: None, 2: None, 3: None}),
    "ray_integral NaN segment end": (_ray(physics.CELL), _replaced(RAY_ARGS, 3, 6, NAN),
                                     lambda: np.array([[_ray(physics.CELL)(*RAY_ARGS)[0, 0], NAN]]),
                                     {0: None, 3: (1,)}),
    "ray_integral MAX never takes a NaN cell": (_ray(physics.MAX), _replaced(RAY_ARGS, 0, 13, NAN),
                                                lambda: _ray(physics.MAX)(*_replaced(RAY_ARGS, 0, 13, -np.inf)), {}),
    "green PLUME NaN receptor x: G = 0": (_green(physics.PLUME), (np.where(RECEPTORS == 200.0, NAN, RECEPTORS),),
                                         lambda: np.where(np.arange(3) == 1, 0.0, _green(physics.PLUME)(RECEPTORS)), {}),
    "green PUFF NaN receptor x": (_green(physics.PUFF), (np.where(RECEPTORS == 200.0, NAN, RECEPTORS),),
                                  lambda: np.where(np.arange(3) == 1, NAN, _green(physics.PUFF)(RECEPTORS)), {0: (1,)}),
}


@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
@pytest.mark.parametrize("name", list(TABLE))
def test_nan_outcomes(name, jit):
    f, args, want, nan_grads = TABLE[name]
    g = jax.jit(f) if jit else f
    np.testing.assert_array_equal(np.asarray(g(*args)), np.asarray(want(), np.float64).reshape(np.shape(g(*args))))
    if not nan_grads:
        return
    argnums = tuple(nan_grads)
    grads = jax.jit(lambda *a: _grads(f, a, argnums))(*args) if jit else _grads(f, args, argnums)
    for k, g_k in zip(argnums, grads):
        g_k = np.asarray(g_k)
        rows = nan_grads[k]
        part = g_k if rows is None else g_k.reshape(len(g_k), -1)[list(rows)]
        assert np.isnan(part).all(), (k, g_k)


@pytest.mark.parametrize("name", ["closest_point NaN reference point", "polygon_sd NaN vertex", "sweep NaN position",
                                  "ray_integral CELL NaN origin", "sweep NaN theta"])
def test_nan_outcomes_in_f32(name):
    f, args, want, _ = TABLE[name]
    got = f(*[np.asarray(a, np.float32) for a in args])
    assert got.dtype == np.float32
    np.testing.assert_array_equal(np.isnan(np.asarray(got)), np.isnan(np.asarray(want(), np.float64)).reshape(got.shape))
