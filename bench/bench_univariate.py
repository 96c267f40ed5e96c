"""Univariate targets other than the Gaussian, forward and gradient, against the same maths in
jax.scipy / jax.numpy under jax.jit. Ratio > 1 means corvane is faster.

Usage: ./dev bench bench/bench_univariate.py [name-substring ...]
"""

import math
import sys

import jax
import jax.numpy as jnp
import jax.scipy.special as jsp
import jax.scipy.stats as jst
import numpy as np
import scipy.special

jax.config.update("jax_enable_x64", True)
sys.path.insert(0, __file__.rsplit("/", 1)[0])

from common import best_time, quick, report  # noqa: E402
from corvane import univariate  # noqa: E402

TWO_PI = 2 * math.pi


def wrapped_jnp(x, mu, sigma):
    # The same truncated winding sum the kernel uses below sigma = 2.5 (K = 3 at sigma = 1: 9 terms).
    r = jnp.mod(x - mu + math.pi, TWO_PI) - math.pi
    k = jnp.arange(-4, 5, dtype=x.dtype)[:, None]
    y = r + TWO_PI * k
    return jax.nn.logsumexp(-0.5 * (y / sigma) ** 2, axis=0) - jnp.log(sigma) - 0.5 * jnp.log(TWO_PI)


# (op, distribution, jax version, x sampler, parameters)
CASES = [
    ("logp", "lognormal", lambda x, m, s: jst.norm.logpdf(jnp.log(x), m, s) - jnp.log(x),
     lambda g, n: np.exp(g.normal(0, 1, n)), (0.2, 1.1)),
    ("cdf", "lognormal", lambda x, m, s: jst.norm.cdf(jnp.log(x), m, s),
     lambda g, n: np.exp(g.normal(0, 1, n)), (0.2, 1.1)),
    ("q", "lognormal", lambda p, m, s: jnp.exp(m + s * jsp.ndtri(p)), lambda g, n: g.uniform(0, 1, n), (0.2, 1.1)),
    ("logp", "exponential", lambda x, r: jst.expon.logpdf(x, scale=1 / r), lambda g, n: g.exponential(1, n), (1.5,)),
    ("cdf", "exponential", lambda x, r: jst.expon.cdf(x, scale=1 / r), lambda g, n: g.exponential(1, n), (1.5,)),
    ("q", "exponential", lambda p, r: -jnp.log1p(-p) / r, lambda g, n: g.uniform(0, 1, n), (1.5,)),
    ("logp", "uniform", lambda x, a, b: jst.uniform.logpdf(x, a, b - a), lambda g, n: g.uniform(-1, 2, n), (0.0, 1.0)),
    ("cdf", "uniform", lambda x, a, b: jst.uniform.cdf(x, a, b - a), lambda g, n: g.uniform(-1, 2, n), (0.0, 1.0)),
    ("q", "uniform", lambda p, a, b: jst.uniform.ppf(p, a, b - a), lambda g, n: g.uniform(0, 1, n), (0.0, 1.0)),
    ("logp", "weibull",
     lambda x, lam, k: jnp.log(k / lam) + (k - 1) * jnp.log(x / lam) - (x / lam) ** k,
     lambda g, n: g.weibull(1.5, n), (1.2, 1.5)),
    ("cdf", "weibull", lambda x, lam, k: -jnp.expm1(-((x / lam) ** k)), lambda g, n: g.weibull(1.5, n), (1.2, 1.5)),
    ("q", "weibull", lambda p, lam, k: lam * (-jnp.log1p(-p)) ** (1 / k), lambda g, n: g.uniform(0, 1, n), (1.2, 1.5)),
    ("logp", "gumbel", lambda x, m, b: -(x - m) / b - jnp.exp(-(x - m) / b) - jnp.log(b), lambda g, n: g.gumbel(0, 1, n), (0.3, 1.4)),
    ("cdf", "gumbel", lambda x, m, b: jnp.exp(-jnp.exp(-(x - m) / b)), lambda g, n: g.gumbel(0, 1, n), (0.3, 1.4)),
    ("q", "gumbel", lambda p, m, b: m - b * jnp.log(-jnp.log(p)), lambda g, n: g.uniform(0, 1, n), (0.3, 1.4)),
    ("logp", "gamma", lambda x, k, r: jst.gamma.logpdf(x, k, scale=1 / r), lambda g, n: g.gamma(2, 1, n), (2.5, 1.3)),
    ("logp", "beta", lambda x, a, b: jst.beta.logpdf(x, a, b), lambda g, n: g.beta(2, 3, n), (2.0, 3.0)),
    ("logp", "vonmises", lambda x, m, k: jst.vonmises.logpdf(x - m, k),
     lambda g, n: g.vonmises(0, 2, n), (0.1, 2.0)),
    ("logp", "wrapped_gaussian", wrapped_jnp, lambda g, n: g.uniform(-3, 3, n), (0.1, 1.0)),
]

# jax.scipy.special.exp1's forward runs a per-element loop that takes seconds per 10^5 arguments under
# jit (its gradient does not run it): the forward is compared with scipy.special.exp1 instead.
SPECIALS = [
    ("erfcx", jsp.erfcx, lambda g, n: g.uniform(-5, 30, n)),
    ("normal_log_cdf", jsp.log_ndtr, lambda g, n: g.uniform(-30, 5, n)),
    ("expint_e1", jsp.exp1, lambda g, n: g.uniform(0.01, 10, n)),
    ("i0e", jsp.i0e, lambda g, n: g.uniform(-20, 20, n)),
    ("owens_t", jsp.owens_t, lambda g, n: g.uniform(-3, 3, n)),
]


def run(label, ours, theirs, args, argnums, host_forward=None):
    if host_forward is None:
        report(f"{label} fwd", best_time(jax.jit(ours), *args), best_time(jax.jit(theirs), *args), "jax.jit")
    else:
        host = [np.asarray(a) for a in args]
        report(f"{label} fwd", best_time(jax.jit(ours), *args), best_time(host_forward, *host), "scipy")
    g_ours = jax.jit(jax.grad(lambda *a: jnp.sum(ours(*a)), argnums=argnums))
    g_theirs = jax.jit(jax.grad(lambda *a: jnp.sum(theirs(*a)), argnums=argnums))
    report(f"{label} grad", best_time(g_ours, *args), best_time(g_theirs, *args), "jax.jit")


def main(filters):
    sizes = [10**5] if quick() else [10**6, 10**7]
    for dtype in (np.float32, np.float64):
        name = np.dtype(dtype).name
        for n in sizes:
            for op, dist, theirs, sampler, params in CASES:
                label = f"{op}_{dist} n={n:.0e} {name}"
                if filters and not any(f in label for f in filters):
                    continue
                x = jnp.asarray(sampler(np.random.default_rng(0), n).astype(dtype))
                ps = [jnp.asarray(dtype(p)) for p in params]
                run(label, univariate.function(op, dist), theirs, (x, *ps), tuple(range(1 + len(ps))))
            for kind, theirs, sampler in SPECIALS:
                label = f"special_{kind} n={n:.0e} {name}"
                if filters and not any(f in label for f in filters):
                    continue
                x = jnp.asarray(sampler(np.random.default_rng(0), n).astype(dtype))
                a = jnp.asarray(dtype(0.7))
                run(label, univariate.special(kind), lambda x, a, f=theirs, k=kind: f(x, a) if k == "owens_t" else f(x),
                    (x, a), (0,), (lambda x, a: scipy.special.exp1(x)) if kind == "expint_e1" else None)


if __name__ == "__main__":
    main(sys.argv[1:])
