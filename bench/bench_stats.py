"""Statistics and the binned polynomial table against the tools a user would otherwise call:
corvane_stats_crps against properscoring.crps_ensemble, corvane_stats_psis_loo against arviz.loo,
corvane_stats_waic against arviz.waic and its formula in jax.numpy under jax.jit, and
corvane_poly_table_fwd / _vjp against the same table written in jax.numpy under jax.jit.

Ratio > 1 means corvane is faster.
"""

import sys
import warnings

import jax
import jax.numpy as jnp
import numpy as np

jax.config.update("jax_enable_x64", True)
sys.path.insert(0, __file__.rsplit("/", 1)[0])

from common import best_time, quick, report  # noqa: E402
from corvane import kernels  # noqa: E402


def bench_crps():
    import properscoring

    n_obs, m = (1000, 1000) if quick() else (10**4, 1000)
    rng = np.random.default_rng(0)
    ens = rng.normal(size=(n_obs, m))
    obs = rng.normal(size=n_obs)
    ours = jax.jit(lambda e, o, f: kernels.call("corvane_stats_crps", [((n_obs,), np.float64)], e, o, f)[0])
    args = (jnp.asarray(ens), jnp.asarray(obs), jnp.zeros(1))
    report(f"crps {n_obs}x{m} f64", best_time(ours, *args, repeat=3, number=1),
           best_time(properscoring.crps_ensemble, obs, ens, repeat=3, number=1), "properscoring")


def bench_psis_loo():
    import arviz as az

    S, N = (4000, 100) if quick() else (4000, 1000)
    rng = np.random.default_rng(1)
    mu = rng.normal(0.0, 0.3, size=(S, 1))
    y = rng.normal(size=N)
    ll = -0.5 * (y[None, :] - mu) ** 2 - 0.9189385332046727
    outs = [((5,), np.float64), ((N,), np.float64), ((N,), np.float64)]
    ours = jax.jit(lambda a: kernels.call("corvane_stats_psis_loo", outs, a))
    idata = az.from_dict(log_likelihood={"y": ll[None]})

    def theirs():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return az.loo(idata, pointwise=True, reff=1.0).elpd_loo

    report(f"psis_loo {S}x{N} f64", best_time(ours, jnp.asarray(ll), repeat=3, number=1),
           best_time(theirs, repeat=3, number=1), "arviz.loo")


def jnp_waic(ll):
    """The pointwise elpd and p_waic as a jax user writes them (variance with divisor S - 1, as ours)."""
    var = jnp.var(ll, axis=0, ddof=1)
    pointwise = jax.scipy.special.logsumexp(ll, axis=0) - jnp.log(ll.shape[0]) - var
    return pointwise.sum(), var.sum(), pointwise


def bench_waic():
    import arviz as az

    S, N = (1000, 400) if quick() else (4000, 400)
    rng = np.random.default_rng(4)
    mu = rng.normal(0.0, 0.3, size=(S, 1))
    ll = -0.5 * (rng.normal(size=N)[None, :] - mu) ** 2 - 0.9189385332046727
    for dtype in (np.float32, np.float64):
        outs = [((5,), dtype), ((N,), dtype)]
        ours = jax.jit(lambda a: kernels.call("corvane_stats_waic", outs, a))
        x = jnp.asarray(ll.astype(dtype))
        t_ours = best_time(ours, x, repeat=5)
        report(f"waic {S}x{N} {np.dtype(dtype).name}", t_ours, best_time(jax.jit(jnp_waic), x, repeat=5), "jax.jit")
    idata = az.from_dict(log_likelihood={"y": ll[None]})

    def theirs():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return az.waic(idata, pointwise=True).elpd_waic

    report(f"waic {S}x{N} float64", t_ours, best_time(theirs, repeat=3, number=1), "arviz.waic")


BREAKS = np.array([0.5, 1.0, 2.0, 4.0, 8.0, 16.0])
COEFFS = np.random.default_rng(2).normal(size=(5, 4)) * 0.1


def jnp_table(x, breaks, coeffs):
    K = breaks.size - 1
    b = jnp.clip(jnp.searchsorted(breaks[1:K], x, side="right"), 0, K - 1)
    u = jnp.log(x) - jnp.log(breaks[b])
    p = jnp.zeros_like(x)
    for d in range(coeffs.shape[1] - 1, -1, -1):
        p = p * u + coeffs[b, d]
    return jnp.exp(p)


def bench_poly_table():
    n = 10**6 if quick() else 10**7
    for dtype in (np.float32, np.float64):
        name = np.dtype(dtype).name
        x = jnp.asarray(np.random.default_rng(3).uniform(0.3, 20.0, n).astype(dtype))
        br, co = jnp.asarray(BREAKS.astype(dtype)), jnp.asarray(COEFFS.astype(dtype))
        cfg = jnp.asarray(np.array([1, 1, 1], dtype))
        ours = jax.jit(lambda x, b, c: kernels.call("corvane_poly_table_fwd", [((n,), dtype)], x, b, c, cfg)[0])
        theirs = jax.jit(jnp_table)
        report(f"poly_table fwd n={n:.0e} {name}", best_time(ours, x, br, co), best_time(theirs, x, br, co),
               "jax.jit")
        g = jnp.ones_like(x)
        outs = [((n,), dtype), (br.shape, dtype), (co.shape, dtype)]
        v_ours = jax.jit(lambda x, b, c: kernels.call("corvane_poly_table_vjp", outs, x, b, c, cfg, g))
        v_theirs = jax.jit(lambda x, b, c: jax.vjp(jnp_table, x, b, c)[1](g))
        report(f"poly_table vjp n={n:.0e} {name}", best_time(v_ours, x, br, co, repeat=3),
               best_time(v_theirs, x, br, co, repeat=3), "jax.jit")


def main():
    bench_crps()
    bench_psis_loo()
    bench_waic()
    bench_poly_table()


if __name__ == "__main__":
    main()
