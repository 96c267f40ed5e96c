"""Parameters near the ends of their valid domain (domain_cases.py): values and gradients against
independent high-precision references, in f64 and f32, eagerly and under jax.jit."""

import jax
import numpy as np
import pytest

from domain_cases import CASES, weighted

PRECISIONS = {"f64": np.float64, "f32": np.float32}


def _ops(case, dtype):
    return [np.asarray(a, dtype) if np.ndim(a) else dtype(a) for a in case.args]


def _within(got, want, rtol, atol):
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    scale = np.abs(want).max() if want.size else 0.0
    err = np.abs(got - want)
    bad = ~(err <= atol * scale + rtol * np.abs(want))
    assert not bad.any(), (f"{bad.sum()} of {bad.size} off; worst at {np.argmax(np.where(bad, err, 0))}: "
                           f"got {got[bad][:4]}, want {want[bad][:4]}")


def _check(case, precision, jit):
    dtype = PRECISIONS[precision]
    args = _ops(case, dtype)
    f = jax.jit(case.f) if jit else case.f
    value = np.asarray(f(*args))
    _within(value, case.ref(*case.args), **case.tol[precision])
    if case.diff and case.dref is not None:
        g = jax.grad(lambda *a: weighted(case, *a), argnums=case.diff)
        grads = (jax.jit(g) if jit else g)(*args)
        for got, want in zip(grads, case.dref(*case.args)):
            _within(got, want, **case.grad_tol[precision])


@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
@pytest.mark.parametrize("precision", list(PRECISIONS))
@pytest.mark.parametrize("name", list(CASES))
def test_domain(name, precision, jit):
    case = CASES[name]
    if precision not in case.tol:
        pytest.skip(f"{name} lies outside {precision}'s range")
    _check(case, precision, jit)


@pytest.mark.sanitized
@pytest.mark.parametrize("name", [n for n, c in CASES.items() if c.small])
def test_domain_small(name):
    _check(CASES[name], "f64", jit=False)
