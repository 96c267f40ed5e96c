"""Parameters near the ends of their valid domain, beside the degenerate table (degenerate_cases.py):
probabilities near 0 and 1, shapes near 0 and large, scales from 1e-8 to 1e8, diffuse priors, long
grids, tails down to 1e-300.

A case names the function, builds its operands (f64) and gives an independent high-precision reference
for the values (mpmath, numpy longdouble, scipy) and, for the differentiated operands, for the gradient
of the weighted sum of the result (weights 1 .. 2, as in the degenerate table). An error is measured
against `atol` times the largest reference value plus `rtol` times the element's own: a probability
right to rounding of the largest one, or a tail right relative to itself. A precision left out of `tol`
is not run (f32 where the parameter lies outside f32's range).
"""

from __future__ import annotations

import dataclasses
from typing import Callable

import jax.numpy as jnp
import mpmath as mp
import numpy as np

from corvane import dynamics

from degenerate_cases import weighted, weights  # noqa: F401  (one cotangent convention for both tables)


@dataclasses.dataclass(frozen=True)
class Domain:
    name: str
    f: Callable                   # f(*args) -> one array
    args: tuple                   # numpy operands, f64
    ref: Callable                 # independent values, f(*args) -> array (f64 or longdouble)
    diff: tuple = ()              # differentiated operands
    dref: Callable | None = None  # independent gradient of weighted(f) for the operands in diff
    tol: dict = dataclasses.field(default_factory=lambda: {"f64": dict(rtol=1e-12, atol=1e-13),
                                                           "f32": dict(rtol=1e-5, atol=1e-6)})
    grad_tol: dict = dataclasses.field(default_factory=lambda: {"f64": dict(rtol=1e-9, atol=1e-10),
                                                                "f32": dict(rtol=1e-3, atol=1e-4)})
    small: bool = False           # also in the sanitized pass


# ---------------------------------------------------------------- dynamics: compound distributions
#
# References in mpmath: a whole binomial trial count as the power of the one-trial pmf by repeated
# multiplication (sums of non-negative terms), every other law by the Panjer recursion at enough digits
# to carry its cancellation (the binomial's J. C. P. Miller form, which needs P(N = 0) > 0). Gradients by
# the complex step (imaginary part of the weighted sum at operand + i h), so no difference is taken.

def _mp_power(p, n, K):
    out = [mp.mpf(1)] + [mp.mpf(0)] * K
    for _ in range(n):
        out = [mp.fsum(out[i] * p[k - i] for i in range(max(0, k - len(p) + 1), k + 1)) for k in range(K + 1)]
    return out


def _mp_compound(code, n, q, g, K):
    """P(S = 0 .. K) in mpmath (mpf or mpc operands)."""
    m = len(g)
    if code == 2:
        p = [(1 - q) + q * g[0]] + [q * x for x in g[1:]]
        if isinstance(n, int):
            return _mp_power(p, n, K)
        f = [p[0] ** n]  # Miller: k p_0 P_k = sum_j ((n + 1) j - k) p_j P_{k-j}
        for k in range(1, K + 1):
            f.append(mp.fsum(((n + 1) * j - k) * p[j] * f[k - j] for j in range(1, min(k, m - 1) + 1)) / (k * p[0]))
        return f
    if code == 0:
        f0, a, b = mp.exp(n * (g[0] - 1)), 0, n
    else:
        a = q / (1 + q)
        f0, b = (1 + (1 - g[0]) * q) ** (-n), (n - 1) * a
    c = 1 / (1 - a * g[0])
    f = [f0]
    for k in range(1, K + 1):
        f.append(c * mp.fsum((a + b * j / k) * g[j] * f[k - j] for j in range(1, min(k, m - 1) + 1)))
    return f


def _rows(params, pmf):
    params, pmf = np.atleast_2d(params), np.atleast_2d(pmf)
    B = max(len(params), len(pmf))
    return [(params[min(b, len(params) - 1)], pmf[min(b, len(pmf) - 1)]) for b in range(B)]


def _compound_ref(code, K, cut=slice(None), whole=True, dps=50):
    """(values, gradient of the weighted sum by params and pmf) of compound(params, pmf, code, K)[:, cut]."""
    def row(pr, g, step=None):
        n, q = pr
        digits = dps
        if code == 2 and step == "n":  # the Miller form's cancellation grows as d^k, d = q (1 - g0) / P(N = 0)^(1/n)
            if (1.0 - q) + q * g[0] == 0.0:
                raise ZeroDivisionError
            digits += int(K * np.log10(2.0 + q * (1.0 - g[0]) / ((1.0 - q) + q * g[0])))
        with mp.workdps(digits):
            n = int(n) if (code == 2 and whole and step != "n") else mp.mpf(n)
            q, g = mp.mpf(q), [mp.mpf(x) for x in g]
            h = mp.mpf(10) ** (-dps // 2)
            if step == "n":
                n = n + 1j * h
            elif step == "q":
                q = q + 1j * h
            elif step is not None:
                g[step] = g[step] + 1j * h
            return _mp_compound(code, n, q, g, K)[cut], h

    def values(params, pmf):
        return np.array([[float(mp.re(v)) for v in row(p, g)[0]] for p, g in _rows(params, pmf)])

    def grads(params, pmf):
        rows = _rows(params, pmf)
        w = weights((len(rows), len(range(K + 1)[cut])))
        dp, dg = np.zeros((len(rows), 2)), np.zeros((len(rows), len(rows[0][1])))
        for b, (p, g) in enumerate(rows):
            def d(step):
                try:
                    vals, h = row(p, g, step)
                except ZeroDivisionError:  # n's derivative where P(N = 0) = 0
                    return np.nan
                return float(mp.fsum(wk * mp.im(v) for wk, v in zip(w[b], vals)) / h)
            dp[b] = [d("n"), d("q") if code != 0 else 0.0]
            dg[b] = [d(j) for j in range(len(g))]
        return (dp.reshape(np.shape(params)) if np.ndim(params) == 2 else dp.sum(0),
                dg.reshape(np.shape(pmf)) if np.ndim(pmf) == 2 else dg.sum(0))
    return values, grads


def _compound_case(name, code, K, params, pmf, cut=slice(None), whole=True, dps=50, by_count=True, **kw):
    values, grads = _compound_ref(code, K, cut, whole, dps)
    if by_count:
        return Domain(name, lambda p, g: dynamics.compound(p, g, code, K)[:, cut],
                      (np.asarray(params), np.asarray(pmf)), values, (0, 1), grads, **kw)
    # The trial count held fixed: differentiated by q and the pmf only.
    n = params[0]
    both = lambda q: np.array([n, q])
    return Domain(name, lambda q, g: dynamics.compound(jnp.stack([jnp.asarray(n, q.dtype), q]), g, code, K)[:, cut],
                  (np.float64(params[1]), np.asarray(pmf)), lambda q, g: values(both(q), g), (0, 1),
                  lambda q, g: (lambda d: (d[0][1], d[1]))(grads(both(q), g)), **kw)


_RELATIVE = {"f64": dict(rtol=1e-12, atol=0.0), "f32": dict(rtol=1e-5, atol=0.0)}  # each entry to itself
_F64_RELATIVE = {"f64": _RELATIVE["f64"]}
_F64 = {"f64": dict(rtol=1e-12, atol=1e-13)}


def _binomial_sweep():
    """Claim probabilities toward 1 and at 1, whole trial counts, pmfs with and without g_0 = 0."""
    rng = np.random.default_rng(95)
    rows = []
    for q in (0.75, 0.875, 0.9375, 1 - 2.0**-6, 1 - 2.0**-20, 1.0):  # exact in f32, as are the pmfs
        for n, m in ((1, 4), (7, 3), (20, 6)):
            g = rng.dirichlet(np.ones(m))
            if len(rows) % 2 == 0:
                g[0] = 0.0
                g /= g.sum()
            rows.append((n, q, g.astype(np.float32).astype(np.float64)))
    return rows


def _binomial_sweep_case(n, m, K=60):
    """One trial count, a batch of q and pmfs: values and gradients by q and the pmf."""
    rows = [(q, g) for nn, q, g in _binomial_sweep() if nn == n]
    q = np.array([r[0] for r in rows])
    pmf = np.stack([r[1] for r in rows])
    ref_values, ref_grads = _compound_ref(2, K)

    def grads(q, pmf):
        dp, dg = ref_grads(np.column_stack([np.full_like(q, n), q]), pmf)
        return dp[:, 1], dg
    return Domain(f"compound binomial n = {n}, q 0.8 .. 1, K = {K}",
                  lambda q, g: dynamics.compound(jnp.stack([jnp.full_like(q, n), q], axis=1), g, 2, K), (q, pmf),
                  lambda q, g: ref_values(np.column_stack([np.full_like(q, n), q]), g), (0, 1), grads,
                  small=(n == 7))


def _compound():
    g4 = np.array([0.0, 0.5, 0.3, 0.2])
    return [
        # A high claim probability: the recursion's mixed signs would give probabilities of -7.5e7 and 2.4e7.
        # (f64 only: q = 0.99 rounded to f32 moves P(N = 9) by 1e-5 of itself.) The trial count's cotangent
        # past the support comes from the series of ln p and keeps fewer digits there (see the README): it
        # is checked where that series does not cancel.
        _compound_case("compound binomial n = 1, q = 0.95, g0 = 0", 2, 30, [1.0, 0.95], g4, tol=_F64, small=True,
                       by_count=False),
        _compound_case("compound binomial n = 10, q = 0.99, g0 = 0", 2, 30, [10.0, 0.99], g4, tol=_F64, by_count=False),
        _compound_case("compound binomial n = 6, q = 0.9375", 2, 40, [6.0, 0.9375], [0.25, 0.25, 0.25, 0.125, 0.125]),
        # Every trial a claim, with and without g0 = 0 (P(N = 0) = 0 leaves n's derivative undefined there).
        _compound_case("compound binomial n = 5, q = 1, g0 = 0.2", 2, 15, [5.0, 1.0], [0.2, 0.5, 0.3]),
        Domain("compound binomial n = 4, q = 1, g0 = 0", lambda g: dynamics.compound(np.array([4.0, 1.0]), g, 2, 20),
               (g4,), lambda g: _compound_ref(2, 20)[0](np.array([4.0, 1.0]), g), (0,),
               lambda g: _compound_ref(2, 20)[1](np.array([4.0, 1.0]), g)[1:]),
        *[_binomial_sweep_case(n, m) for n, m in ((1, 4), (7, 3), (20, 6))],
        # Far tails: probabilities between 1e-300 and 1e-128 behind exp(l0) < 1e-308.
        _compound_case("compound Poisson 800 tail from 1e-293", 0, 200, [800.0, 0.0], [0.0, 1.0], slice(30, None),
                       tol=_F64_RELATIVE, small=True),
        _compound_case("compound Poisson 800 thinned, P(S = 0) subnormal", 0, 300, [800.0, 0.0], [0.1, 0.5, 0.4],
                       slice(60, None), tol=_F64_RELATIVE),
        _compound_case("compound negative binomial r = 1500 tail", 1, 400, [1500.0, 1.0], [0.0, 1.0],
                       slice(130, None), tol=_F64_RELATIVE),
        # The negative binomial's coefficients at the ends of r, beta and g0.
        _compound_case("compound negative binomial r = 1e-8", 1, 15, [1e-8, 1.0], [0.1, 0.4, 0.3, 0.2], tol=_RELATIVE,
                       small=True),
        _compound_case("compound negative binomial r = 1e-8, beta = 1e8", 1, 15, [1e-8, 1e8], [0.1, 0.4, 0.3, 0.2],
                       tol=_RELATIVE),
        _compound_case("compound negative binomial r = 1e8, beta = 1e-8", 1, 10, [1e8, 1e-8], [0.3, 0.7], tol=_RELATIVE),
        _compound_case("compound negative binomial beta = 1e-8", 1, 8, [3.0, 1e-8], [0.2, 0.5, 0.3], tol=_RELATIVE),
        _compound_case("compound negative binomial g0 = 1 - 1e-9, beta = 1e8", 1, 12, [2.0, 1e8],
                       [1 - 1e-9, 6e-10, 4e-10], tol=_F64_RELATIVE),
    ]


# ---------------------------------------------------------------- dynamics: the Kalman filter

def _kalman():
    return []


# ---------------------------------------------------------------- statistics

def _statistics():
    return []


CASES = {c.name: c for c in _compound() + _kalman() + _statistics()}
