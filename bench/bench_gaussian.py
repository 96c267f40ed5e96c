"""Gaussian log-density, distribution function and quantile against jax.scipy under jax.jit.

Ratio > 1 means corvane is faster.
"""

import sys

import jax
import jax.numpy as jnp
import jax.scipy.special as jsp
import jax.scipy.stats as jst
import numpy as np

jax.config.update("jax_enable_x64", True)
sys.path.insert(0, __file__.rsplit("/", 1)[0])

from common import best_time, quick, report  # noqa: E402
from corvane import univariate  # noqa: E402

logp = univariate.function("logp", "gaussian")
cdf = univariate.function("cdf", "gaussian")
quantile = univariate.function("q", "gaussian")


def main():
    sizes = [10**5] if quick() else [10**6, 10**7]
    for dtype in (np.float32, np.float64):
        for n in sizes:
            rng = np.random.default_rng(0)
            x = jnp.asarray(rng.normal(size=n).astype(dtype))
            mu, sigma = jnp.asarray(dtype(0.3)), jnp.asarray(dtype(1.4))
            name = np.dtype(dtype).name
            ours = jax.jit(lambda x, m, s: logp(x, m, s))
            theirs = jax.jit(lambda x, m, s: jst.norm.logpdf(x, m, s))
            report(f"logp fwd   n={n:.0e} {name}", best_time(ours, x, mu, sigma), best_time(theirs, x, mu, sigma),
                   "jax.jit")
            g_ours = jax.jit(jax.grad(lambda x, m, s: jnp.sum(logp(x, m, s)), argnums=(0, 1, 2)))
            g_theirs = jax.jit(jax.grad(lambda x, m, s: jnp.sum(jst.norm.logpdf(x, m, s)), argnums=(0, 1, 2)))
            report(f"logp grad  n={n:.0e} {name}", best_time(g_ours, x, mu, sigma),
                   best_time(g_theirs, x, mu, sigma), "jax.jit")
            c_ours = jax.jit(lambda x, m, s: cdf(x, m, s))
            c_theirs = jax.jit(lambda x, m, s: jst.norm.cdf(x, m, s))
            report(f"cdf fwd    n={n:.0e} {name}", best_time(c_ours, x, mu, sigma),
                   best_time(c_theirs, x, mu, sigma), "jax.jit")
            p = jnp.asarray(rng.uniform(size=n).astype(dtype))
            q_ours = jax.jit(lambda p, m, s: quantile(p, m, s))
            q_theirs = jax.jit(lambda p, m, s: m + s * jsp.ndtri(p))
            report(f"q fwd      n={n:.0e} {name}", best_time(q_ours, p, mu, sigma),
                   best_time(q_theirs, p, mu, sigma), "jax.jit")
            gq_ours = jax.jit(jax.grad(lambda p, m, s: jnp.sum(quantile(p, m, s)), argnums=(0, 1, 2)))
            gq_theirs = jax.jit(jax.grad(lambda p, m, s: jnp.sum(m + s * jsp.ndtri(p)), argnums=(0, 1, 2)))
            report(f"q grad     n={n:.0e} {name}", best_time(gq_ours, p, mu, sigma),
                   best_time(gq_theirs, p, mu, sigma), "jax.jit")


if __name__ == "__main__":
    main()
