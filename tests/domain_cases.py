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
import decimal
from typing import Callable

import jax.numpy as jnp
import mpmath as mp
import numpy as np

from corvane import dynamics, kernels, multivariate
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

def binomial_power(n, q, g, K, number=mp.mpf):
    """P(S = 0 .. K) of the binomial with a whole n: ((1 - q) + q g)^n by repeated multiplication of
    truncated polynomials (sums of non-negative terms), in the arithmetic of `number` (mpmath's mpf or
    mpc, numpy's longdouble), q and g converted by it unless they are of it already."""
    q, g = number(q) if isinstance(q, float) else q, [number(x) if isinstance(x, float) else x for x in g]
    p = [(1 - q) + q * g[0]] + [q * x for x in g[1:]]
    out = [number(1)] + [number(0)] * K
    for _ in range(int(n)):
        out = [sum((out[i] * p[k - i] for i in range(max(0, k - len(p) + 1), k + 1)), number(0))
               for k in range(K + 1)]
    return out


def miller_digits(q, g0, K):
    """Digits the Miller form loses to cancellation over K steps: it grows as d^k, d = q (1 - g0) / P(N = 0)^(1/n)."""
    return int(K * np.log10(2.0 + q * (1.0 - g0) / ((1.0 - q) + q * g0)))


def binomial_count_partial(n, q, g, K, c, dps=40):
    """sum_k c_k dP(S = k)/dn of the binomial's real extension at a whole or real n, by the complex step of
    the Miller form (P(N = 0) > 0)."""
    with mp.workdps(dps + miller_digits(q, g[0], K)):
        h = mp.mpf(10) ** (-dps // 2)
        vals = _mp_compound(2, mp.mpf(n) + 1j * h, mp.mpf(q), [mp.mpf(x) for x in g], K)
        return mp.fsum(mp.mpf(float(ck)) * mp.im(v) for ck, v in zip(c, vals)) / h


def _mp_compound(code, n, q, g, K):
    """P(S = 0 .. K) in mpmath (mpf or mpc operands)."""
    m = len(g)
    if code == 2:
        if isinstance(n, int):
            return binomial_power(n, q, g, K)
        p = [(1 - q) + q * g[0]] + [q * x for x in g[1:]]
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
        if code == 2 and step == "n":  # the Miller form's cancellation
            if (1.0 - q) + q * g[0] == 0.0:
                raise ZeroDivisionError
            digits += miller_digits(q, g[0], K)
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


def binomial_sweep(seed, shapes):
    """Binomial rows (n, q, pmf) for shapes (n, q, m): pmfs of m entries, with g_0 = 0 on every other row,
    exact in f32."""
    rng = np.random.default_rng(seed)
    rows = []
    for i, (n, q, m) in enumerate(shapes):
        g = rng.dirichlet(np.ones(m))
        if i % 2 == 0:
            g[0] = 0.0
            g /= g.sum()
        rows.append((n, q, g.astype(np.float32).astype(np.float64)))
    return rows


def _binomial_sweep():
    """Claim probabilities toward 1 and at 1, whole trial counts, pmfs with and without g_0 = 0."""
    return binomial_sweep(95, [(n, q, m) for q in (0.75, 0.875, 0.9375, 1 - 2.0**-6, 1 - 2.0**-20, 1.0)  # exact in f32
                               for n, m in ((1, 4), (7, 3), (20, 6))])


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
        # is the real extension's, 3e24 and -1.27e22 here, and -1.27479902e22 read -1.27479588e22 when it
        # came from the series of ln p.
        _compound_case("compound binomial n = 1, q = 0.95, g0 = 0", 2, 30, [1.0, 0.95], g4, tol=_F64, small=True),
        _compound_case("compound binomial n = 10, q = 0.99, g0 = 0", 2, 30, [10.0, 0.99], g4, tol=_F64),
        # g0 > 0: the expansion's terms past n alternate and cancel by six digits and more.
        _compound_case("compound binomial n = 20, q = 0.999, g0 = 0.1", 2, 50, [20.0, 0.999], [0.1, 0.5, 0.4],
                       tol=_F64),
        _compound_case("compound binomial n = 3, q = 0.9, g0 = 0.05", 2, 25, [3.0, 0.9], [0.05, 0.3, 0.3, 0.35],
                       tol=_F64),
        _compound_case("compound binomial n = 6, q = 0.9375", 2, 40, [6.0, 0.9375], [0.25, 0.25, 0.25, 0.125, 0.125]),
        # Every trial a claim, with and without g0 = 0 (P(N = 0) = 0 leaves n's derivative undefined there).
        _compound_case("compound binomial n = 5, q = 1, g0 = 0.2", 2, 15, [5.0, 1.0], [0.2, 0.5, 0.3]),
        Domain("compound binomial n = 4, q = 1, g0 = 0", lambda g: dynamics.compound(np.array([4.0, 1.0]), g, 2, 20),
               (g4,), lambda g: _compound_ref(2, 20)[0](np.array([4.0, 1.0]), g), (0,),
               lambda g: _compound_ref(2, 20)[1](np.array([4.0, 1.0]), g)[1:]),
        *[_binomial_sweep_case(n, m) for n, m in ((1, 4), (7, 3), (20, 6))],
        # A trial count that is not whole: every term non-negative below k = n + 1 (the recursion, no NaN);
        # past it the signs mix and the bound judges.
        _compound_case("compound binomial n = 1000.5, q = 0.05", 2, 200, [1000.5, 0.05], g4, whole=False,
                       small=True),
        _compound_case("compound binomial n = 100.5, q = 0.3", 2, 100, [100.5, 0.3], [0.0, 0.6, 0.3, 0.1],
                       whole=False),
        # An ordinary portfolio: 10 000 policies, claim probability 0.01, sizes 1-10 (the recursion's terms
        # are non-negative up to k = 10 001; the Miller form in mpmath is the reference).
        _compound_case("compound binomial n = 1e4, q = 0.01, K = 1500", 2, 1500, [1e4, 0.01],
                       np.r_[0.0, np.full(10, 0.1)], whole=False, dps=30, tol=_F64),
        # n's cotangent past the support n (m - 1), where the expansion's terms reach 1e30 of the result.
        _compound_case("compound binomial n = 1, q = 0.868, K = 117", 2, 117, [1.0, 0.868],
                       [0.0, 0.3, 0.2, 0.2, 0.1, 0.1, 0.1], tol=_F64, small=True),
        _compound_case("compound binomial n = 2, q = 0.9, K = 60", 2, 60, [2.0, 0.9], g4, tol=_F64),
        _compound_case("compound binomial n = 4, q = 0.8, g0 = 0.1, K = 80", 2, 80, [4.0, 0.8], [0.1, 0.5, 0.4],
                       tol=_F64),
        # ln P(S = 0) = n log1p(-q (1 - g0)): every entry right to itself where n q is about 1.
        _compound_case("compound binomial n = 1e6, q = 1e-6", 2, 8, [1e6, 1e-6], [0.2, 0.5, 0.3], whole=False,
                       tol=_F64_RELATIVE),
        _compound_case("compound binomial n = 1e10, q = 1e-10", 2, 8, [1e10, 1e-10], [0.2, 0.5, 0.3], whole=False,
                       tol=_F64_RELATIVE),
        # q within 1e-10 of 1 with g0 > 0: the partials by q, n and g0 without a's and b's 1 / (1 - q)^2.
        _compound_case("compound binomial n = 100, q = 1 - 1e-10, g0 = 0.3", 2, 20, [100.0, 1 - 1e-10], [0.3, 0.7],
                       tol=_F64_RELATIVE),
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

# The reference filter runs in 50-digit decimal arithmetic: P+ = P - K M^T loses about as many digits
# as P0 / R has (16 at most here), which leaves 30. Its gradient takes central differences (steps of
# 1e-20 of each operand's scale) for the model's operands; x0 and y, on which neither the covariances
# nor the gains depend, take the adjoint of the state recursion x+ = x + K v, x' = F x+ with the step
# term -v^T S^-1 v / 2. The covariances move symmetrically (their off-diagonal entries in pairs): off
# the symmetric matrices the derivative depends on how the update is written, so the cases call the
# filter on the symmetric parts of Q, R and P0.

_DEC = decimal.Context(prec=50)
_LN_2PI = (2 * decimal.Decimal("3.14159265358979323846264338327950288419716939937510582")).ln(_DEC)


def _dec(a):
    if isinstance(a, np.ndarray) and a.dtype == object:
        return a
    a = np.asarray(a, np.float64)
    return np.array([decimal.Decimal(float(v)) for v in a.ravel()], dtype=object).reshape(a.shape)


def _dec_inverse_logdet(S):
    """S^-1 and ln det S by Gauss-Jordan elimination with partial pivoting (S positive definite)."""
    k = S.shape[0]
    rows = [list(S[i]) + [decimal.Decimal(int(i == j)) for j in range(k)] for i in range(k)]
    det = decimal.Decimal(1)
    for c in range(k):
        p = max(range(c, k), key=lambda r: abs(rows[r][c]))
        rows[c], rows[p] = rows[p], rows[c]
        det = det * rows[c][c] * (1 if p == c else -1)
        rows[c] = [v / rows[c][c] for v in rows[c]]
        for r in range(k):
            if r != c:
                f = rows[r][c]
                rows[r] = [a - f * b for a, b in zip(rows[r], rows[c])]
    return np.array([row[k:] for row in rows], dtype=object), det.ln()


def kalman_reference(F, H, Q, R, x0, P0, y, steps=None):
    """The log-likelihood of one series (Decimal); `steps` collects each step's (t, observed, H_o, K, S^-1 v)."""
    with decimal.localcontext(_DEC):
        F, H, Q, R, x, P = (_dec(a) for a in (F, H, Q, R, x0, P0))
        y = np.asarray(y, np.float64)
        total = decimal.Decimal(0)
        for t in range(y.shape[0]):
            o = ~np.isnan(y[t])
            if o.any():
                Ho = H[o]
                v = _dec(y[t, o]) - Ho.dot(x)
                M = P.dot(Ho.T)
                S = Ho.dot(M) + R[np.ix_(o, o)]
                Si, logdet = _dec_inverse_logdet((S + S.T) / 2)
                alpha = Si.dot(v)
                total -= (int(o.sum()) * _LN_2PI + logdet + alpha.dot(v)) / 2
                K = M.dot(Si)
                x = x + K.dot(v)
                P = P - K.dot(M.T)
                if steps is not None:
                    steps.append((t, o, Ho, K, alpha))
            x = F.dot(x)
            P = F.dot(P).dot(F.T) + Q
        return total


def kalman_reference_grad(F, H, Q, R, x0, P0, y):
    """The gradient of kalman_reference for all seven operands (f64)."""
    ops = [np.asarray(a, np.float64) for a in (F, H, Q, R, x0, P0, y)]
    grads = {}
    with decimal.localcontext(_DEC):
        for i in (0, 1, 2, 3, 5):
            a, base = ops[i], _dec(ops[i])
            h = decimal.Decimal("1e-20") * decimal.Decimal(float(np.abs(a).max() or 1.0))
            g = np.zeros(a.shape)
            for idx in np.ndindex(a.shape):
                pair = {idx, idx[::-1]} if i in (2, 3, 5) else {idx}
                ends = []
                for sign in (1, -1):
                    moved = base.copy()
                    for e in pair:
                        moved[e] += sign * h / len(pair)
                    ends.append(kalman_reference(*[moved if j == i else ops[j] for j in range(7)]))
                g[idx] = float((ends[0] - ends[1]) / (2 * h))
            grads[i] = g
        steps = []
        kalman_reference(*ops, steps=steps)
        Fd = _dec(ops[0])
        xbar = _dec(np.zeros(ops[4].size))
        dy = np.zeros(ops[6].shape)
        t_next = ops[6].shape[0]
        for t, o, Ho, K, alpha in reversed(steps):
            for _ in range(t_next - t):          # x' = F x+ of this step and of the unobserved ones after it
                xbar = Fd.T.dot(xbar)
            t_next = t
            vbar = K.T.dot(xbar) - alpha         # x+ = x + K v, and the term's -v^T S^-1 v / 2
            dy[t, o] = [float(v) for v in vbar]
            xbar = xbar - Ho.T.dot(vbar)         # v = y_o - H_o x
        for _ in range(t_next):
            xbar = Fd.T.dot(xbar)
        grads[4] = np.array([float(v) for v in xbar])
        grads[6] = dy
    return tuple(grads[i] for i in range(7))


def _once(f):
    """f of one case's fixed operands, computed on the first call only."""
    memo = {}
    return lambda *a: memo[0] if 0 in memo else memo.setdefault(0, f(*a))


def _sym(a):
    return (a + jnp.swapaxes(a, -1, -2)) / 2


def kalman_symmetric(F, H, Q, R, x0, P0, y):
    return dynamics.kalman_loglik(F, H, _sym(Q), _sym(R), x0, _sym(P0), y)


def _f32_exact(*arrays):
    return tuple(np.asarray(np.asarray(a, np.float32), np.float64) for a in arrays)


ALL, NO_X0 = tuple(range(7)), (0, 1, 2, 3, 5, 6)


def _kalman_case(name, args, diff=ALL, rtol=1e-12, grad_rtol=1e-9, f32=True, small=False):
    """A Kalman case: the value within rtol of the reference, each gradient within grad_rtol of its
    operand's largest entry (f32: the f64 result narrowed, on operands exact in f32). NO_X0 leaves out
    x0, whose gradient under a diffuse prior (about 1e-8) lies below the rounding of the terms it is
    formed from: the textbook filter's is 1e-6 off there as well (test_dynamics compares the two)."""
    tol = {"f64": dict(rtol=rtol, atol=0.0)}
    grad_tol = {"f64": dict(rtol=0.0, atol=grad_rtol)}
    if f32:
        tol["f32"] = dict(rtol=max(rtol, 1e-6), atol=0.0)
        grad_tol["f32"] = dict(rtol=0.0, atol=max(grad_rtol, 1e-5))
    return Domain(name, kalman_symmetric, args, _once(lambda *a: np.array([float(kalman_reference(*a))])),
                  diff=diff, dref=_once(lambda *a: [kalman_reference_grad(*a)[i] for i in diff]) if diff else None,
                  tol=tol, grad_tol=grad_tol, small=small)


def _trend(P0, R, Q=(1e-10, 1e-12), T=200, seed=0):
    """A local linear trend observed with noise of variance R, under the diffuse prior P0 I."""
    t = np.arange(T)
    y = (0.5 + 0.01 * t + np.sqrt(R) * np.random.default_rng(seed).normal(size=T))[:, None]
    return _f32_exact(np.array([[1.0, 1.0], [0.0, 1.0]]), np.array([[1.0, 0.0]]), np.diag(Q), R * np.eye(1),
                      np.zeros(2), P0 * np.eye(2), y)


def _level(P0, R, Q=1e-4, T=100, seed=1):
    """A local level (random walk) observed with noise of variance R, under the diffuse prior P0."""
    rng = np.random.default_rng(seed)
    y = (1.0 + np.cumsum(np.sqrt(Q) * rng.normal(size=T)) + np.sqrt(R) * rng.normal(size=T))[:, None]
    one = np.ones((1, 1))
    return _f32_exact(one, one, Q * one, R * one, np.zeros(1), P0 * one, y)


def _missing(seed, n=3, m=2, T=40, P0=1e8):
    """A random model (noise variances near 1e-3) with one observation in ten missing, prior P0 I."""
    rng = np.random.default_rng(seed)
    F = 0.9 * np.eye(n) + 0.1 * rng.normal(size=(n, n))
    H = rng.normal(size=(m, n))
    a, b = rng.normal(size=(n, n)), rng.normal(size=(m, m))
    Q, R = 1e-3 * (a @ a.T / n + np.eye(n)), 1e-3 * (b @ b.T / m + np.eye(m))
    x, ys = rng.normal(size=n), []
    for _ in range(T):
        ys.append(H @ x + rng.multivariate_normal(np.zeros(m), R))
        x = F @ x + rng.multivariate_normal(np.zeros(n), Q)
    y = np.array(ys)
    y[rng.uniform(size=y.shape) < 0.1] = np.nan
    return _f32_exact(F, H, Q, R, np.zeros(n), P0 * np.eye(n), y)


def _near_singular_r(P0=1e6, rho=1 - 1e-7, T=60):
    """Two sensors of one level whose noises are correlated to 1 - 1e-7 (R's condition number 2e7)."""
    rng = np.random.default_rng(2)
    R = 1e-2 * np.array([[1.0, rho], [rho, 1.0]])
    level = 1.0 + np.cumsum(1e-2 * rng.normal(size=T))
    y = level[:, None] + rng.multivariate_normal(np.zeros(2), R, size=T)
    F = np.array([[1.0, 1.0], [0.0, 1.0]])
    H = np.array([[1.0, 0.0], [1.0, 0.5]])
    return _f32_exact(F, H, np.diag([1e-4, 1e-6]), R, np.zeros(2), P0 * np.eye(2), y)


def _sensors(n, m, P0, R=1e-6, T=30):
    """m > n noisy sensors (random rows of H) of an n-state chain of drifts (x_i += x_{i+1} / 2), under
    the diffuse prior P0 I: S's condition reaches P0 / R."""
    rng = np.random.default_rng(10 * n + m)
    F = np.eye(n) + 0.5 * np.eye(n, k=1)
    H = rng.normal(size=(m, n))
    Q = np.diag(1e-6 * 10.0 ** -np.arange(n))
    x, ys = np.r_[1.0, 0.01 * rng.normal(size=n - 1)], []
    for _ in range(T):
        ys.append(H @ x + np.sqrt(R) * rng.normal(size=m))
        x = F @ x + np.sqrt(np.diag(Q)) * rng.normal(size=n)
    return _f32_exact(F, H, Q, R * np.eye(m), np.zeros(n), P0 * np.eye(n), np.array(ys))


def _three_sensors():
    """A local linear trend read by three sensors (two states) under P0 = 1e6 I, R = 1e-6 I."""
    rng = np.random.default_rng(1)
    T = 60
    level = 1 + 0.01 * np.arange(T) + np.cumsum(1e-3 * rng.normal(size=T))
    H = np.array([[1.0, 0.0], [1.0, 0.5], [1.0, -0.5]])
    y = level[:, None] * H[:, 0] + 1e-3 * rng.normal(size=(T, 3))
    return (np.array([[1.0, 1.0], [0.0, 1.0]]), H, np.diag([1e-6, 1e-8]), 1e-6 * np.eye(3), np.zeros(2),
            1e6 * np.eye(2), y)


def _kalman():
    t = np.arange(100.0)
    issue = (np.array([[1.0, 1.0], [0.0, 1.0]]), np.array([[1.0, 0.0]]), np.diag([1e-10, 1e-12]), 1e-6 * np.eye(1),
             np.zeros(2), 1e6 * np.eye(2), (0.5 + 0.01 * t + 1e-3 * np.sin(t))[:, None])
    return [
        # The local linear trend of the README's diffuse-prior example (538.1734092; the update P - K M^T
        # gave 538.14161 and a gradient in R of -2.3880e7 for -2.3905e7).
        _kalman_case("kalman trend P0 = 1e6, R = 1e-6", issue, rtol=2e-7, grad_rtol=3e-4, f32=False),
        # What f64 keeps of the log-likelihood falls with P0 / R (the textbook filter's error, from 1e-14
        # at 1e8 to 1e-6 at 1e14); the gradients under the most diffuse prior.
        *[_kalman_case(f"kalman trend P0 = {P0:g}, R = {R:g}", _trend(P0, R),
                       diff=ALL if P0 == 1e8 else (), rtol=max(1e-12, 1e-15 * (P0 / R) ** 0.7),
                       grad_rtol={1e-6: 5e-3, 1e-3: 1e-5, 1.0: 5e-8}[R])
          for P0 in (1e2, 1e4, 1e6, 1e8) for R in (1e-6, 1e-3, 1.0)],
        # P - K M^T kept a level's variance to about 1e-16 P0 / R: 1.4e-3 off in the log-likelihood.
        *[_kalman_case(f"kalman level P0 = {P0:g}, R = {R:g}", _level(P0, R), diff=NO_X0, rtol=1e-13,
                       grad_rtol=1e-12, small=P0 == 1e6)
          for P0, R in ((1e6, 1e-6), (1e8, 1e-6), (1e8, 1e-8))],
        # With P - K M^T the innovation variance of some step lost its positive definiteness: NaN. Two
        # observations of one diffuse direction make S ill-conditioned: products with its explicit
        # inverse on both sides of S's cotangent left F's and H's gradients 1e-3 off, x0's 2 (the
        # textbook filter's x0 as well).
        _kalman_case("kalman missing values, P0 = 1e8", _missing(3), rtol=5e-7, grad_rtol=1e-5, small=True),
        _kalman_case("kalman near-singular R", _near_singular_r(), diff=NO_X0, rtol=1e-12, grad_rtol=1e-10),
        # More observed series than states: S's condition is P0 / R, and a gain taken from its explicit
        # inverse left the covariance apart from the one the mean implies (8 nats off on the first, up
        # to 25 on the others). What f64 keeps falls with P0 / R, as the textbook filter's does.
        _kalman_case("kalman three sensors of a trend, P0 = 1e6", _three_sensors(), rtol=5e-6, grad_rtol=1e-3,
                     f32=False),
        # At P0 = 1e8 P0's gradient (about 4e-9) lies below the rounding of its terms, the textbook's too.
        *[_kalman_case(f"kalman {m} sensors of {n} states, P0 = {P0:g}", _sensors(n, m, P0),
                       diff=ALL if P0 < 1e8 else (0, 1, 2, 3, 4, 6), rtol={1e4: 1e-8, 1e6: 1e-6, 1e8: 3e-4}[P0],
                       grad_rtol={1e4: 1e-4, 1e6: 1e-3, 1e8: 0.1}[P0], small=(n, P0) == (1, 1e8))
          for (n, m) in ((1, 2), (2, 3), (3, 4)) for P0 in (1e4, 1e6, 1e8)],
    ]


# ---------------------------------------------------------------- statistics

def _quantile_error(x, q):
    return kernels.call("corvane_stats_quantile_error", [((3,), x.dtype)], x, q)[0]


def _maritz_jarrett(x, q):
    """[quantile, Maritz-Jarrett standard error, n] of the finite draws: order statistic i weighs
    I_{i/n}(qn, (1-q)n + 1) - I_{(i-1)/n}(...) (mpmath, 40 digits); at q = 0 the limit a -> 0 of I_x(a, b),
    1 for every x > 0, which puts the whole weight on the smallest draw."""
    xs = np.sort(x[np.isfinite(x)])
    n, q = xs.size, float(q[0])
    with mp.workdps(40):
        if q == 0.0:
            cdf = [mp.mpf(0)] + [mp.mpf(1)] * n
        else:
            a, b = mp.mpf(q) * n, (1 - mp.mpf(q)) * n + 1
            cdf = [mp.betainc(a, b, 0, mp.mpf(i) / n, regularized=True) for i in range(n + 1)]
        w = [cdf[i + 1] - cdf[i] for i in range(n)]
        c = mp.fsum(wi * mp.mpf(float(v)) for wi, v in zip(w, xs))
        se = mp.sqrt(mp.fsum(wi * (mp.mpf(float(v)) - c) ** 2 for wi, v in zip(w, xs)))
    return np.array([np.quantile(xs, q), float(se), n])


_CHAINS = {
    "two draws": np.array([2.0, 5.0]),
    "tied": np.array([2.0, 5.0, 2.0, 7.0]),
    "constant": np.full(7, 0.5),
    "lognormal with NaN and inf": np.concatenate([np.random.default_rng(16).lognormal(size=250), [np.nan, -np.inf]]),
    "rounded": np.round(np.random.default_rng(17).normal(3.0, 1.0, 1000), 1),
}


def _statistics():
    # q exact in f32 as in f64, so both precisions meet the same weights. At q = 1e-9 the weights past the
    # smallest draw (about 1e-9) are differences of the upper tails, which keep their digits.
    return [Domain(f"quantile_error {chain}, q = {q:g}", _quantile_error, (*_f32_exact(x), np.array([q])),
                   _maritz_jarrett, tol={"f64": dict(rtol=1e-9, atol=0.0),
                                         "f32": dict(rtol=2e-6, atol=0.0)},
                   small=q == 0.0)
            for chain, x in _CHAINS.items() for q in (0.0, float(np.float32(1e-9)), 1.0)]


# ---------------------------------------------------------------- multivariate: correlation factors
#
# The factor in mpmath (40 digits): row by row z = tanh(theta), the entry z sqrt(w) with w the product
# of the row's sech^2 so far, the diagonal sqrt(w) floored at 1e-6, a constant. Gradients of the
# weighted sum by mp.diff, one value at a time; no value lies near the floor's edge. Values in
# |theta| 3 .. 20, where 1 - tanh^2 loses its digits, exact in f32 as in f64.

_MP_FLOOR = mp.mpf(1e-12)


def _mp_factor(theta, h):
    L = [[mp.mpf(0)] * h for _ in range(h)]
    L[0][0] = mp.mpf(1)
    for i in range(1, h):
        w = mp.mpf(1)
        for j in range(i):
            t = theta[i * (i - 1) // 2 + j]
            L[i][j] = mp.tanh(t) * mp.sqrt(w)
            w = w * mp.sech(t) ** 2
        L[i][i] = mp.sqrt(w if w > _MP_FLOOR else _MP_FLOOR)
    return L


def _mp_score(u):
    return mp.sqrt(2) * mp.erfinv(2 * mp.mpf(u) - 1)


def _mp_solve(L, b):
    y = []
    for i in range(len(b)):
        y.append((b[i] - mp.fsum(L[i][j] * y[j] for j in range(i))) / L[i][i])
    return y


def _mp_order(theta):
    return int(round((1 + (1 + 8 * len(theta)) ** 0.5) / 2))


def _mp_corr(theta):
    """The factors of each row of theta [K, h(h-1)/2], [K, h, h]."""
    return [_mp_factor(list(t), _mp_order(t)) for t in theta]


def _mp_copula(u, theta):
    d = len(u[0])
    L = _mp_factor(list(theta), d)
    out = []
    for row in u:
        z = [_mp_score(v) for v in row]
        y = _mp_solve(L, z)
        logdet = mp.fsum(mp.log(L[i][i]) for i in range(d))
        out.append(-(mp.fsum(v * v for v in y) - mp.fsum(v * v for v in z)) / 2 - logdet)
    return out


def _mp_mvn(x, theta):
    d = len(x[0])
    L = _mp_factor(list(theta), d)
    logdet = mp.fsum(mp.log(L[i][i]) for i in range(d))
    return [-mp.fsum(v * v for v in _mp_solve(L, row)) / 2 - logdet - d * mp.log(2 * mp.pi) / 2 for row in x]


def _mp_case(f, shape):
    """(values, gradient of the weighted sum) of f(*operands as nested lists of mpf) -> nested list of the
    result's shape; each operand's gradient by mp.diff, one element at a time."""
    def as_mp(a):
        return np.vectorize(mp.mpf, otypes=[object])(np.asarray(a, np.float64)).tolist()

    def values(*args):
        with mp.workdps(40):
            return np.array(f(*map(as_mp, args)), dtype=object).astype(np.float64).reshape(shape(*args))

    def grads(*args):
        with mp.workdps(40):
            ops = [np.asarray(as_mp(a), dtype=object) for a in args]
            w = weights(shape(*args)).reshape(-1)
            out = []
            for k, op in enumerate(ops):
                g = np.zeros(op.shape)
                for e in np.ndindex(op.shape):
                    def moved(t):
                        o = [a.copy() for a in ops]
                        o[k][e] = t
                        flat = np.array(f(*[a.tolist() for a in o]), dtype=object).reshape(-1)
                        return mp.fsum(wi * v for wi, v in zip(w, flat))
                    g[e] = float(mp.diff(moved, op[e]))
                out.append(g)
            return tuple(out)
    return values, grads


# One value a row (h = 2, each value its own factor): the diagonal sech theta, floored from 14.51 on.
_ONE_ROW = np.array([3.0, -4.5, 6.0, 8.0, -10.0, 12.5, 13.875, 14.5, -14.625, 16.0, 18.75, 20.0])
# Rows of several values (h = 6): saturated columns early and late in a row, and rows whose sum of
# ln cosh lies below ln 1e6 = 13.82 (8.3 + 5.3 + 0.1, 7.0 + 0.3 + 0.4) and beyond it (floored).
_SEVERAL = np.array([3.5,
                     -8.0, 0.25,
                     0.5, 9.0, -6.0,
                     12.0, -3.0, 0.75, 2.0,
                     -20.0, 3.0, 1.0, 0.5, 4.0])
_THETA_SEVERAL = np.array([7.75, -0.75, 0.875])  # d = 3, unfloored
_ENTRY_TOL = {"f64": dict(rtol=1e-14, atol=0.0), "f32": dict(rtol=1.2e-7, atol=0.0)}  # each entry to itself
_ENTRY_GRAD_TOL = {"f64": dict(rtol=1e-13, atol=0.0), "f32": dict(rtol=1e-6, atol=0.0)}


def _corr_rows(theta):
    return jnp.stack([multivariate.corr_cholesky(theta[k:k + 1]) for k in range(theta.shape[0])])


def _multivariate():
    one = _mp_case(lambda t: [_mp_factor([v], 2) for v in t], lambda t: (len(t), 2, 2))
    several = _mp_case(lambda t: _mp_factor(t, 6), lambda t: (6, 6))
    u_floor = np.array([[0.3, 0.7], [0.25, 0.75], [0.9, 0.2], [0.625, 0.5]])
    u3 = np.array([[0.3, 0.7, 0.5], [0.875, 0.125, 0.6], [0.05, 0.4, 0.97]])
    x3 = np.array([[0.5, -1.0, 2.0], [1.5, 0.25, -0.75], [-2.0, 1.0, 0.125]])
    copula = _mp_case(_mp_copula, lambda u, t: (len(u),))
    mvn = _mp_case(_mp_mvn, lambda x, t: (len(x),))
    mvn_corr = lambda x, t: multivariate.mvn_logp(x, jnp.zeros(x.shape[-1], x.dtype), multivariate.corr_cholesky(t))
    return [
        Domain("corr_cholesky one value a row, |theta| 3 .. 20", _corr_rows, _f32_exact(_ONE_ROW), one[0], (0,),
               one[1], tol=_ENTRY_TOL, grad_tol=_ENTRY_GRAD_TOL, small=True),
        Domain("corr_cholesky rows of several values, |theta| up to 20", multivariate.corr_cholesky,
               _f32_exact(_SEVERAL), several[0], (0,), several[1], tol=_ENTRY_TOL, grad_tol=_ENTRY_GRAD_TOL),
        # At the floor (d = 2, theta 14.64: the diagonal 1e-6) the copula's theta gradient is
        # sech^2(theta) y_1 z_0 / 1e-6, -0.42 at u = (0.3, 0.7); the u gradients are about 1e12.
        Domain("copula_logp at the floored diagonal", multivariate.copula_logp,
               _f32_exact(u_floor, [14.640625]), copula[0], (0, 1), copula[1], tol=_F64_RELATIVE_TOL,
               grad_tol=_GRAD_TOL, small=True),
        Domain("copula_logp d = 3, theta 7.75", multivariate.copula_logp, _f32_exact(u3, _THETA_SEVERAL),
               copula[0], (0, 1), copula[1], tol=_F64_RELATIVE_TOL, grad_tol=_GRAD_TOL),
        Domain("mvn_logp of corr_cholesky, one row floored", mvn_corr, _f32_exact(x3, [9.0, -1.0, 15.5]),
               mvn[0], (0, 1), mvn[1], tol=_F64_RELATIVE_TOL, grad_tol=_GRAD_TOL),
    ]


_F64_RELATIVE_TOL = {"f64": dict(rtol=1e-13, atol=0.0), "f32": dict(rtol=1e-6, atol=0.0)}
_GRAD_TOL = {"f64": dict(rtol=1e-12, atol=0.0), "f32": dict(rtol=1e-5, atol=0.0)}


CASES = {c.name: c for c in _compound() + _kalman() + _statistics() + _multivariate()}
