"""Multivariate densities against what a user would otherwise call: the multivariate normal log-density
and the Gaussian kernel density estimate against jax.scipy.stats under jax.jit and against scipy.stats,
forward and gradient, on the same data in one process; the mixture log-likelihood, the histogram's
log-density and its count gradient (and its gradients by edges and counts and by the edges alone) against
their jax.numpy forms under jax.jit (each at the instruction-set level CORVANE_ISA picks); the von Mises
samples' gradient by kappa against the implicit gradient from scipy's distribution function by central
differences. bench/histogram_mixture_builds.py times the histogram and the mixture in several builds side
by side instead (against an older build).

Ratio > 1 means corvane is faster.
"""

import os
import sys

import jax
import jax.numpy as jnp
import numpy as np

jax.config.update("jax_enable_x64", True)
sys.path.insert(0, __file__.rsplit("/", 1)[0])

from common import best_time, quick, report  # noqa: E402
from corvane import kernels, multivariate  # noqa: E402
from scipy import stats  # noqa: E402


def bench_mvn():
    n, d = (10**4 if quick() else 10**5), 16
    rng = np.random.default_rng(0)
    A = rng.normal(size=(d, d))
    cov = A @ A.T / d + np.eye(d)
    L = np.linalg.cholesky(cov)
    mu = rng.normal(size=d)
    for dtype in (np.float64, np.float32):
        name = np.dtype(dtype).name
        x, m, Lj, cj = (jnp.asarray(a.astype(dtype)) for a in (rng.normal(size=(n, d)), mu, L, cov))
        ours = jax.jit(lambda x, m, L: kernels.call("corvane_mvn_logp_fwd", [((n,), dtype)], x, m, L)[0])
        theirs = jax.jit(jax.scipy.stats.multivariate_normal.logpdf)
        report(f"mvn logp fwd n={n} d={d} {name}", best_time(ours, x, m, Lj), best_time(theirs, x, m, cj),
               "jax.jit")
        if dtype == np.float64:
            frozen = stats.multivariate_normal(mu, cov)
            report(f"mvn logp fwd n={n} d={d} {name}", best_time(ours, x, m, Lj, repeat=3),
                   best_time(frozen.logpdf, np.asarray(x), repeat=3), "scipy")
        # gradient by mean and factor (jax: through its own Cholesky-based density with cov = L L^T)
        g_ours = jax.jit(jax.grad(lambda m, L: multivariate.mvn_logp(x, m, L).sum(), argnums=(0, 1)))
        g_theirs = jax.jit(jax.grad(
            lambda m, L: jax.scipy.stats.multivariate_normal.logpdf(x, m, L @ L.T).sum(), argnums=(0, 1)))
        report(f"mvn logp grad(mu, L) n={n} d={d} {name}", best_time(g_ours, m, Lj), best_time(g_theirs, m, Lj),
               "jax.jit")


def kde_jax(x, samples, h):
    z = (x[:, None] - samples[None, :]) / h
    return (jax.scipy.special.logsumexp(-0.5 * z * z, axis=1) - jnp.log(samples.shape[0] * h)
            - 0.9189385332046727)


def bench_kde():
    n = m = 2000 if quick() else 10**4
    rng = np.random.default_rng(1)
    h = 0.3
    for dtype in (np.float64, np.float32):
        name = np.dtype(dtype).name
        x = jnp.asarray(rng.normal(size=n).astype(dtype))
        s = jnp.asarray(rng.normal(size=m).astype(dtype))
        hh = jnp.asarray(np.array([h], dtype))
        ours = jax.jit(lambda x, s, h: kernels.call("corvane_kde_fwd", [((n,), dtype)], x, s, h)[0])
        theirs = jax.jit(lambda x, s, h: kde_jax(x, s, h[0]))
        report(f"kde logp fwd {n}x{m} {name}", best_time(ours, x, s, hh, repeat=3),
               best_time(theirs, x, s, hh, repeat=3), "jax.jit")
        if dtype == np.float64:
            kde = stats.gaussian_kde(np.asarray(s), bw_method=h / np.std(np.asarray(s), ddof=1))
            report(f"kde logp fwd {n}x{m} {name}", best_time(ours, x, s, hh, repeat=3, number=1),
                   best_time(kde.logpdf, np.asarray(x), repeat=3, number=1), "scipy")
        g_ours = jax.jit(jax.grad(lambda s, h: multivariate.kde_logp(x, s, h[0]).sum(), argnums=(0, 1)))
        g_theirs = jax.jit(jax.grad(lambda s, h: kde_jax(x, s, h[0]).sum(), argnums=(0, 1)))
        report(f"kde logp grad(samples, h) {n}x{m} {name}", best_time(g_ours, s, hh, repeat=3),
               best_time(g_theirs, s, hh, repeat=3), "jax.jit")
        # exact ties: integer samples and queries midway between them (each equally near two samples)
        xt = jnp.asarray((rng.integers(0, 50, n) + 0.5).astype(dtype))
        st = jnp.asarray(rng.integers(0, 50, m).astype(dtype))
        ht = jnp.asarray(np.array([0.7], dtype))
        g_ours = jax.jit(jax.grad(lambda x, s, h: multivariate.kde_logp(x, s, h[0]).sum(), argnums=(0, 1, 2)))
        g_theirs = jax.jit(jax.grad(lambda x, s, h: kde_jax(x, s, h[0]).sum(), argnums=(0, 1, 2)))
        report(f"kde logp grad(x, samples, h) {n}x{m} midway between integer samples {name}",
               best_time(g_ours, xt, st, ht, repeat=3), best_time(g_theirs, xt, st, ht, repeat=3), "jax.jit")
    # the sizes' range, spread and integer samples (spread queries: integer samples take the kernels'
    # route of one term a distinct value); forward and the gradient by every operand, f64 and f32 (the
    # kernels widen f32 to f64, jax.numpy runs it in f32). Pin the process to one core (taskset -c N) to
    # compare per core: the pool and XLA's threads follow the affinity mask; CORVANE_ISA picks the level.
    # XLA hands the log-sum-exp's exponentials and sums to YNNPACK, whose kernels follow the processor
    # whatever --xla_cpu_max_isa says; XLA_FLAGS='--xla_cpu_experimental_ynn_fusion_type=-reduce
    # --xla_cpu_max_isa=SSE4_2' keeps them in XLA's own loops, held near the baseline level's instructions.
    print(f"instruction-set level: {os.environ.get('CORVANE_ISA') or 'the widest this build runs here'}", flush=True)
    sizes = [(100, 100), (2000, 200), (10**4, 10**3)] if quick() else [
        (100, 100), (1000, 100), (100, 1000), (100, 10**4), (2000, 200), (10**4, 10**3), (2 * 10**4, 2000),
        (10**5, 100)]
    for n, m in sizes:
        for kind in ("spread", "integer"):
            if kind == "spread":
                x, s, h = rng.normal(size=n), rng.normal(size=m), 0.3
            else:
                x, s, h = rng.normal(0, 10, n), np.floor(rng.normal(0, 30, m)), 0.7
            for dtype in (np.float64, np.float32):
                name = np.dtype(dtype).name
                xd, sd, hh = (jnp.asarray(np.asarray(a, dtype)) for a in (x, s, h))
                ours = jax.jit(multivariate.kde_logp)
                theirs = jax.jit(kde_jax)
                report(f"kde logp fwd {n}x{m} {kind} {name}", best_time(ours, xd, sd, hh),
                       best_time(theirs, xd, sd, hh), "jax.jit")
                g_ours = jax.jit(jax.grad(lambda x, s, h: multivariate.kde_logp(x, s, h).sum(), argnums=(0, 1, 2)))
                g_theirs = jax.jit(jax.grad(lambda x, s, h: kde_jax(x, s, h).sum(), argnums=(0, 1, 2)))
                report(f"kde logp grad(x, samples, h) {n}x{m} {kind} {name}", best_time(g_ours, xd, sd, hh),
                       best_time(g_theirs, xd, sd, hh), "jax.jit")


def mixture_jax(loglik, logw):
    return jax.scipy.special.logsumexp(loglik + jax.nn.log_softmax(logw), axis=-1)


def bench_mixture():
    # every count of components from one to two registers' worth and past (a whole group of exponentials
    # is eight registers, half a group four: the rests below, at and above those), f64 and f32
    points = (10**4,) if quick() else (10**3, 10**4, 10**5)
    ks = (1, 4, 8, 12, 17, 33) if quick() else (*range(1, 18), 31, 32, 33, 64)
    print(f"instruction-set level: {os.environ.get('CORVANE_ISA') or 'the widest this build runs here'}", flush=True)
    rng = np.random.default_rng(3)
    grad = lambda f: jax.jit(jax.grad(lambda ll, w: f(ll, w).sum(), argnums=(0, 1)))
    for n, k in ((n, k) for n in points for k in ks):
        for dtype in (np.float64, np.float32):
            name = np.dtype(dtype).name
            ll = jnp.asarray((rng.normal(size=(n, k)) * 3).astype(dtype))
            w = jnp.asarray(rng.normal(size=k).astype(dtype))
            report(f"mixture logp fwd n={n} K={k} {name}", best_time(jax.jit(multivariate.mixture_logp), ll, w),
                   best_time(jax.jit(mixture_jax), ll, w), "jax.jit")
            report(f"mixture logp grad(loglik, logw) n={n} K={k} {name}",
                   best_time(grad(multivariate.mixture_logp), ll, w), best_time(grad(mixture_jax), ll, w), "jax.jit")


def histogram_jax(x, edges, counts):
    b = jnp.clip(jnp.searchsorted(edges[1:-1], x, side="right"), 0, counts.shape[0] - 1)
    return jnp.log(counts[b] / counts.sum() / (edges[1:] - edges[:-1])[b] + 1e-300)


def bench_histogram():
    # the forward and the count gradient from few points to many and few bins (counted) to many (searched)
    rng = np.random.default_rng(4)
    points = (10**3, 10**5) if quick() else (10**3, 10**4, 10**5, 10**6)
    for n in points:
        for bins in (10, 31, 50, 100, 1000, 4096, 65536):
            for dtype in (np.float64, np.float32):
                name = np.dtype(dtype).name
                edges = jnp.asarray(np.sort(rng.uniform(-3, 3, bins + 1)).astype(dtype))
                counts = jnp.asarray(rng.integers(1, 50, bins).astype(dtype))
                x = jnp.asarray(rng.normal(size=n).astype(dtype))
                report(f"histogram logp fwd n={n} B={bins} {name}",
                       best_time(jax.jit(multivariate.histogram_logp), x, edges, counts),
                       best_time(jax.jit(histogram_jax), x, edges, counts), "jax.jit")
                grad = lambda f: jax.jit(jax.grad(lambda c: f(x, edges, c).sum()))
                report(f"histogram logp grad(counts) n={n} B={bins} {name}",
                       best_time(grad(multivariate.histogram_logp), counts), best_time(grad(histogram_jax), counts),
                       "jax.jit")
    # the gradient by edges and counts, and by the edges alone, from few points to many and few bins to
    # many
    for n in points:
        for bins in (10, 31, 100, 1000, 4096, 65536):
            for dtype in (np.float64, np.float32):
                name = np.dtype(dtype).name
                edges = jnp.asarray(np.sort(rng.uniform(-3, 3, bins + 1)).astype(dtype))
                counts = jnp.asarray(rng.integers(1, 50, bins).astype(dtype))
                x = jnp.asarray(rng.normal(size=n).astype(dtype))
                # the points an argument, as a model passes them (closed over, XLA folds their keys while
                # compiling)
                grad = lambda f: jax.jit(jax.grad(lambda e, c, x: f(x, e, c).sum(), argnums=(0, 1)))
                report(f"histogram logp grad(edges, counts) n={n} B={bins} {name}",
                       best_time(grad(multivariate.histogram_logp), edges, counts, x),
                       best_time(grad(histogram_jax), edges, counts, x), "jax.jit")
                grad = lambda f: jax.jit(jax.grad(lambda e, c, x: f(x, e, c).sum()))
                report(f"histogram logp grad(edges) n={n} B={bins} {name}",
                       best_time(grad(multivariate.histogram_logp), edges, counts, x),
                       best_time(grad(histogram_jax), edges, counts, x), "jax.jit")


def bench_vonmises():
    # dx/dkappa of given samples, summed into the shared kappa's cotangent; angles uniform on the circle
    # at kappa = 2, otherwise normal with three times the distribution's spread
    n = 2000 if quick() else 20000
    rng = np.random.default_rng(2)
    for kappa in (2.0, 30.0, 1e3, 1e20):
        x = rng.uniform(-np.pi, np.pi, n) if kappa < 10 else rng.normal(size=n) * 3 / np.sqrt(kappa)
        ops = [jnp.zeros(1), jnp.full(1, kappa), jnp.asarray(x), jnp.ones(n)]
        ours = jax.jit(lambda *a: kernels.call("corvane_vonmises_sample_bwd", [((1,), np.float64)] * 2, *a)[1])
        h = 1e-6 * kappa

        def theirs():
            dcdf = (stats.vonmises.cdf(x, kappa + h) - stats.vonmises.cdf(x, kappa - h)) / (2 * h)
            return np.sum(-dcdf / stats.vonmises.pdf(x, kappa))

        report(f"vonmises sample grad(kappa) n={n} kappa={kappa:g}", best_time(ours, *ops, repeat=3),
               best_time(theirs, repeat=3), "scipy fd")


if __name__ == "__main__":
    kernels.register()
    bench_mvn()
    bench_kde()
    bench_mixture()
    bench_histogram()
    bench_vonmises()
