"""Dynamics: the Kalman likelihood and its gradient against a jax.lax.scan filter under jax.jit (and its
jax.grad); rainflow fatigue damage against the `rainflow` package plus Miner's rule in numpy.

Ratio > 1 means corvane is faster.
"""

import sys

import jax
import jax.numpy as jnp
import numpy as np

jax.config.update("jax_enable_x64", True)
sys.path.insert(0, __file__.rsplit("/", 1)[0])

from common import best_time, quick, report  # noqa: E402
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


if __name__ == "__main__":
    rng = np.random.default_rng(0)
    bench_kalman(rng)
    bench_fatigue(rng)
