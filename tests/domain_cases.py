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
import mpmath
import numpy as np

from corvane import dynamics, kernels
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

def _compound():
    return []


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


def _kalman():
    t = np.arange(100.0)
    issue = (np.array([[1.0, 1.0], [0.0, 1.0]]), np.array([[1.0, 0.0]]), np.diag([1e-10, 1e-12]), 1e-6 * np.eye(1),
             np.zeros(2), 1e6 * np.eye(2), (0.5 + 0.01 * t + 1e-3 * np.sin(t))[:, None])
    return [
        # The local linear trend of the README's diffuse-prior example (538.17341; the update P - K M^T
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
        # With P - K M^T the innovation variance of some step lost its positive definiteness: NaN. The
        # gradients of F, H (and x0) are left to test_dynamics: the kernel's are 1e-3 off there.
        _kalman_case("kalman missing values, P0 = 1e8", _missing(3), diff=(2, 3, 5, 6), rtol=5e-7, grad_rtol=1e-5),
        _kalman_case("kalman near-singular R", _near_singular_r(), diff=NO_X0, rtol=1e-12, grad_rtol=1e-10),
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
    with mpmath.workdps(40):
        if q == 0.0:
            cdf = [mpmath.mpf(0)] + [mpmath.mpf(1)] * n
        else:
            a, b = mpmath.mpf(q) * n, (1 - mpmath.mpf(q)) * n + 1
            cdf = [mpmath.betainc(a, b, 0, mpmath.mpf(i) / n, regularized=True) for i in range(n + 1)]
        w = [cdf[i + 1] - cdf[i] for i in range(n)]
        c = mpmath.fsum(wi * mpmath.mpf(float(v)) for wi, v in zip(w, xs))
        se = mpmath.sqrt(mpmath.fsum(wi * (mpmath.mpf(float(v)) - c) ** 2 for wi, v in zip(w, xs)))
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
    # smallest draw (about 1e-9) are differences of incomplete beta values next to 1: they keep about 1e-6
    # of themselves (four tied draws: 1.2e-6 off).
    return [Domain(f"quantile_error {chain}, q = {q:g}", _quantile_error, (*_f32_exact(x), np.array([q])),
                   _maritz_jarrett, tol={"f64": dict(rtol=1e-5 if 0 < q < 1 else 1e-9, atol=0.0),
                                         "f32": dict(rtol=2e-6, atol=0.0)},
                   small=q == 0.0)
            for chain, x in _CHAINS.items() for q in (0.0, float(np.float32(1e-9)), 1.0)]


CASES = {c.name: c for c in _compound() + _kalman() + _statistics()}
