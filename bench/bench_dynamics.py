"""Dynamics: the Kalman likelihood and its gradient against a jax.lax.scan filter under jax.jit (and its
jax.grad); rainflow fatigue damage against the `rainflow` package plus Miner's rule in numpy; the
compound binomial and its gradient against the pmf's power by FFT in jax.numpy.

The Kalman rows over sizes (n = 1, 2, 8, 20 states, B = 1 to 64 series, f64 and f32) compare with the
textbook Joseph filter in lax.scan; run them pinned to one core (taskset -c N) for a per-core ratio.
`python bench_dynamics.py kalman-sizes [--times]` runs only those rows (--times: our times alone, as
JSON, to compare builds in separate processes).

Ratio > 1 means corvane is faster.
"""

import sys

import jax
import jax.numpy as jnp
import numpy as np

jax.config.update("jax_enable_x64", True)
sys.path.insert(0, __file__.rsplit("/", 1)[0])
sys.path.insert(0, __file__.rsplit("/", 1)[0] + "/../tests")

from common import best_time, quick, report  # noqa: E402
from kalman_reference import textbook_kalman  # noqa: E402
from corvane import dynamics  # noqa: E402

LN2PI = 1.8378770664093456


def scan_kalman(F, H, Q, R, x0, P0, y):
    """The same filter (update on the observed components, then predict) as a user would write it."""
    mask = ~jnp.isnan(y)
    yz = jnp.where(mask, y, 0.0)

    def step(carry, inputs):
        x, P = carry
        yt, w = inputs
        wf = w.astype(y.dtype)
        Ho = H * wf[:, None]
        Ro = R * wf[:, None] * wf[None, :] + jnp.diag(1.0 - wf)
        v = jnp.where(w, yt - Ho @ x, 0.0)
        M = P @ Ho.T
        S = Ho @ M + Ro
        L = jnp.linalg.cholesky(S)
        alpha = jax.scipy.linalg.cho_solve((L, True), v)
        K = jax.scipy.linalg.cho_solve((L, True), M.T).T
        term = -0.5 * (jnp.sum(wf) * LN2PI + 2 * jnp.sum(jnp.log(jnp.diag(L))) + v @ alpha)
        return (F @ (x + M @ alpha), F @ (P - K @ M.T) @ F.T + Q), term

    _, terms = jax.lax.scan(step, (x0, P0), (yz, mask))
    return jnp.sum(terms)


def bench_kalman(rng):
    n, m, T, B = (8, 4, 200, 32) if quick() else (8, 4, 1000, 256)
    F = 0.95 * np.eye(n) + 0.02 * rng.normal(size=(n, n))
    H = rng.normal(size=(m, n))
    a = rng.normal(size=(n, n))
    Q = 0.1 * (a @ a.T / n + np.eye(n))
    R = 0.5 * np.eye(m)
    x0, P0 = np.zeros(n), np.eye(n)
    y = rng.normal(size=(B, T, m))
    y[rng.uniform(size=y.shape) < 0.05] = np.nan
    ops = [jnp.asarray(o) for o in (F, H, Q, R, x0, P0, y)]
    label = f"kalman n={n} m={m} T={T} B={B} f64"

    ours = jax.jit(lambda *o: dynamics.kalman_loglik(*o))
    theirs = jax.jit(jax.vmap(scan_kalman, (None,) * 6 + (0,)))
    np.testing.assert_allclose(ours(*ops), theirs(*ops), rtol=1e-8)
    report(label + " value", best_time(ours, *ops, repeat=3), best_time(theirs, *ops, repeat=3), "jax scan")

    ours_g = jax.jit(jax.grad(lambda *o: dynamics.kalman_loglik(*o).sum(), argnums=(0, 1, 2, 3)))
    theirs_g = jax.jit(jax.grad(lambda *o: theirs(*o).sum(), argnums=(0, 1, 2, 3)))
    report(label + " grad", best_time(ours_g, *ops, repeat=3, number=1), best_time(theirs_g, *ops, repeat=3, number=1),
           "jax scan grad")


def scan_joseph(F, H, Q, R, x0, P0, y):
    """The textbook filter with the covariance in Joseph form: the gain solved with S's Cholesky factor,
    (I - K H) P (I - K H)^T + K R K^T."""
    return textbook_kalman(F, H, Q, R, x0, P0, y, solve=True)


KALMAN_SIZES = [(n, B, dtype) for n in (1, 2, 8, 20) for B in (1, 8, 64) for dtype in ("f64", "f32")]


def kalman_size_ops(n, B, dtype, T=200, seed=0):
    """n states (a chain of drifts), m = max(1, n // 2) series, T steps, B series, 5% missing."""
    rng = np.random.default_rng(seed)
    m = max(1, n // 2)
    F = 0.98 * np.eye(n) + 0.1 * np.eye(n, k=1)
    H = rng.normal(size=(m, n))
    a = rng.normal(size=(n, n))
    Q = 0.01 * (a @ a.T / n + np.eye(n))
    y = rng.normal(size=(B, T, m))
    y[rng.uniform(size=y.shape) < 0.05] = np.nan
    ops = [F, H, Q, 0.5 * np.eye(m), np.zeros(n), 10.0 * np.eye(n), y]
    return [jnp.asarray(np.asarray(o, {"f64": np.float64, "f32": np.float32}[dtype])) for o in ops], f"kalman n={n} m={m} T={T} B={B} {dtype}"


def kalman_size_fns():
    ours = jax.jit(lambda *o: dynamics.kalman_loglik(*o))
    ours_g = jax.jit(jax.grad(lambda *o: dynamics.kalman_loglik(*o).sum(), argnums=tuple(range(6))))
    return ours, ours_g


def bench_kalman_sizes(times_only=False):
    ours, ours_g = kalman_size_fns()
    theirs = jax.jit(jax.vmap(scan_joseph, (None,) * 6 + (0,)))
    theirs_g = jax.jit(jax.grad(lambda *o: theirs(*o).sum(), argnums=tuple(range(6))))
    times = {}
    for n, B, dtype in KALMAN_SIZES:
        ops, label = kalman_size_ops(n, B, dtype)
        if times_only:
            times[label + " value"] = best_time(ours, *ops)
            times[label + " grad"] = best_time(ours_g, *ops)
            continue
        np.testing.assert_allclose(ours(*ops), theirs(*ops), rtol=1e-9 if dtype == "f64" else 1e-3)
        report(label + " value", best_time(ours, *ops), best_time(theirs, *ops), "jax Joseph")
        report(label + " grad", best_time(ours_g, *ops), best_time(theirs_g, *ops), "jax Joseph grad")
    if times_only:
        import json
        print(json.dumps(times))


def bench_fatigue(rng):
    import rainflow
    n, B = (10**5, 2) if quick() else (10**6, 4)
    x = np.cumsum(rng.normal(size=(B, n)), axis=1)
    m, C = 3.0, 1e6
    sn = jnp.asarray([m, C, 0.0])
    xs = jnp.asarray(x)
    ours = jax.jit(dynamics.fatigue_damage)

    def theirs():
        out = []
        for row in x:
            cyc = np.array([(r, c) for r, _, c, _, _ in rainflow.extract_cycles(row)])
            out.append(np.sum(cyc[:, 1] * cyc[:, 0] ** m) / C)
        return np.array(out)

    np.testing.assert_allclose(ours(xs, sn), theirs(), rtol=1e-9)
    report(f"fatigue damage {B} x {n:.0e} points f64", best_time(ours, xs, sn, repeat=3),
           best_time(theirs, repeat=2, number=1), "rainflow+numpy")


# Compound binomial portfolios: (trial count, claim probability, claim sizes of positive mass, K). K is
# about the mean plus 8 standard deviations where not given by the row's point.
def _portfolio(n, q, sizes, K=None):
    g = np.zeros(max(sizes) + 1)
    g[list(sizes)] = 1.0 / len(sizes)
    if K is None:
        j = np.arange(len(g))
        mean, second = (g * j).sum(), (g * j * j).sum()
        K = int(n * q * mean + 8 * np.sqrt(n * q * second - n * q * q * mean * mean)) + 1
    return n, q, g, K


COMPOUND_ROWS = [
    _portfolio(100, 0.05, range(1, 11)),
    _portfolio(100, 0.3, range(1, 11)),      # signs mix past k = 101: the bound judges the rest
    _portfolio(1000, 0.01, range(1, 4), K=30),
    _portfolio(1000, 0.5, range(1, 6)),
    _portfolio(10**4, 0.01, range(1, 11), K=1500),
    _portfolio(10**5, 0.001, range(2, 9, 3)),
    _portfolio(10**6, 0.001, range(1, 6), K=5000),
    _portfolio(100, 0.99, range(1, 4), K=300),  # the power path
]


def fft_power(params, pmf, K):
    """P(S = 0 .. K) of the binomial with a whole n, ((1 - q) + q g)^n, as a user would write it: an FFT
    long enough that the mass past it is below rounding."""
    n, q = params[0], params[1]
    one = (q * pmf).at[0].add(1 - q)
    L = 1 << int(np.ceil(np.log2(4 * (K + 1))))
    return jnp.fft.irfft(jnp.fft.rfft(one, L) ** n, L)[:K + 1]


def bench_compound(dtype):
    kind = "f64" if dtype == np.float64 else "f32"
    for n, q, g, K in COMPOUND_ROWS[:3] if quick() else COMPOUND_ROWS:
        params, pmf = jnp.asarray([float(n), q], dtype), jnp.asarray(g, dtype)
        w = jnp.asarray(np.linspace(1.0, 2.0, K + 1), dtype)
        label = f"compound binomial n={n:.0e} q={q} m={len(g)} K={K} {kind}"
        ours = jax.jit(lambda p, s: dynamics.compound(p, s, 2, K)[0])
        theirs = jax.jit(lambda p, s: fft_power(p, s, K))
        # Checked against the f64 FFT: in f32 the n-th powers of its terms keep about n 2^-24 of the largest.
        check = np.asarray(fft_power(jnp.asarray(params, jnp.float64), jnp.asarray(pmf, jnp.float64), K))
        if not np.allclose(ours(params, pmf), check, rtol=0,
                           atol=(1e-10 if dtype == np.float64 else 1e-5) * check.max()):
            label += " (values off)"
        report(label, best_time(ours, params, pmf), best_time(theirs, params, pmf), "jnp fft power")
        ours_g = jax.jit(jax.grad(lambda p, s: ours(p, s) @ w, argnums=(0, 1)))
        theirs_g = jax.jit(jax.grad(lambda p, s: theirs(p, s) @ w, argnums=(0, 1)))
        report(label + " grad", best_time(ours_g, params, pmf), best_time(theirs_g, params, pmf),
               "jnp fft power grad")


if __name__ == "__main__":
    if "kalman-sizes" in sys.argv:
        bench_kalman_sizes(times_only="--times" in sys.argv)
        sys.exit()
    rng = np.random.default_rng(0)
    only = sys.argv[1:]  # section names (kalman, fatigue, compound); all by default
    if not only or "kalman" in only:
        bench_kalman(rng)
        bench_kalman_sizes()
    if not only or "fatigue" in only:
        bench_fatigue(rng)
    for dtype in (np.float64, np.float32):
        if not only or "compound" in only:
            bench_compound(dtype)
