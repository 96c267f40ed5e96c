"""Univariate distribution targets: values against scipy, VJPs against jax.vjp of a jax.numpy version and
central differences, the edge values of each distribution and the operand errors."""

import math

import jax
import jax.numpy as jnp
import jax.scipy.special as jsp
import jax.scipy.stats as jst
import mpmath as mp
import numpy as np
import pytest
from scipy import stats
from scipy.special import logsumexp

from corvane import univariate
from helpers import assert_same_bits_on_one_cpu, check_edge_value, kernel_error, run_kernel, vjp_in_place

TWO_PI = 2 * math.pi


def _wrapped_logpdf_ref(x, mu, sigma):
    k = np.arange(-60, 61)[:, None]
    y = np.mod(x - mu + math.pi, TWO_PI) - math.pi + TWO_PI * k
    return logsumexp(-0.5 * (y / sigma) ** 2, axis=0) - np.log(sigma) - 0.5 * np.log(TWO_PI)


def _wrapped_logpdf_jnp(x, mu, sigma):
    k = jnp.arange(-60, 61)[:, None]
    y = jnp.mod(x - mu + math.pi, TWO_PI) - math.pi + TWO_PI * k
    return jax.nn.logsumexp(-0.5 * (y / sigma) ** 2, axis=0) - jnp.log(sigma) - 0.5 * jnp.log(TWO_PI)


def _vonmises_jnp(x, mu, k):
    return k * jnp.cos(x - mu) - jnp.log(TWO_PI * jsp.i0e(k)) - jnp.abs(k)


# name: (number of parameters, scipy reference, jax.numpy version, x sampler, parameter sampler)
# Samplers take a numpy Generator and n; parameters are returned per observation.
DISTS = {
    "logp_gaussian": (
        2,
        lambda x, m, s: stats.norm.logpdf(x, m, s),
        lambda x, m, s: -0.5 * ((x - m) / s) ** 2 - jnp.log(s) - 0.5 * jnp.log(2 * jnp.pi),
        lambda g, n: g.normal(0.3, 2.0, n),
        lambda g, n: (g.normal(0, 1, n), g.uniform(0.5, 3.0, n)),
    ),
    "cdf_gaussian": (
        2,
        lambda x, m, s: stats.norm.cdf(x, m, s),
        lambda x, m, s: jst.norm.cdf(x, m, s),
        lambda g, n: g.normal(0.3, 2.0, n),
        lambda g, n: (g.normal(0, 1, n), g.uniform(0.5, 3.0, n)),
    ),
    "q_gaussian": (
        2,
        lambda p, m, s: stats.norm.ppf(p, m, s),
        lambda p, m, s: m + s * jst.norm.ppf(p),
        lambda g, n: g.uniform(0.001, 0.999, n),
        lambda g, n: (g.normal(0, 1, n), g.uniform(0.5, 3.0, n)),
    ),
    "logp_lognormal": (
        2,
        lambda x, m, s: stats.lognorm.logpdf(x, s, scale=np.exp(m)),
        lambda x, m, s: jst.norm.logpdf(jnp.log(x), m, s) - jnp.log(x),
        lambda g, n: np.exp(g.normal(0.3, 2.0, n)),
        lambda g, n: (g.normal(0, 1, n), g.uniform(0.3, 2.0, n)),
    ),
    "cdf_lognormal": (
        2,
        lambda x, m, s: stats.lognorm.cdf(x, s, scale=np.exp(m)),
        lambda x, m, s: jsp.ndtr((jnp.log(x) - m) / s),
        lambda g, n: np.exp(g.normal(0.3, 3.0, n)),
        lambda g, n: (g.normal(0, 1, n), g.uniform(0.3, 2.0, n)),
    ),
    "q_lognormal": (
        2,
        lambda p, m, s: stats.lognorm.ppf(p, s, scale=np.exp(m)),
        lambda p, m, s: jnp.exp(m + s * jsp.ndtri(p)),
        lambda g, n: g.uniform(0.001, 0.999, n),
        lambda g, n: (g.normal(0, 1, n), g.uniform(0.3, 2.0, n)),
    ),
    "logp_exponential": (
        1,
        lambda x, r: stats.expon.logpdf(x, scale=1 / r),
        lambda x, r: jnp.log(r) - r * x,
        lambda g, n: g.exponential(2.0, n),
        lambda g, n: (g.uniform(0.2, 3.0, n),),
    ),
    "cdf_exponential": (
        1,
        lambda x, r: stats.expon.cdf(x, scale=1 / r),
        lambda x, r: -jnp.expm1(-r * x),
        lambda g, n: g.exponential(2.0, n),
        lambda g, n: (g.uniform(0.2, 3.0, n),),
    ),
    "q_exponential": (
        1,
        lambda p, r: stats.expon.ppf(p, scale=1 / r),
        lambda p, r: -jnp.log1p(-p) / r,
        lambda g, n: g.uniform(0.001, 0.999, n),
        lambda g, n: (g.uniform(0.2, 3.0, n),),
    ),
    "logp_uniform": (
        2,
        lambda x, a, b: stats.uniform.logpdf(x, a, b - a),
        lambda x, a, b: -jnp.log(b - a) + 0 * x,
        lambda g, n: g.uniform(-0.9, 0.9, n),
        lambda g, n: (g.uniform(-3, -1, n), g.uniform(1, 3, n)),
    ),
    "cdf_uniform": (
        2,
        lambda x, a, b: stats.uniform.cdf(x, a, b - a),
        lambda x, a, b: (x - a) / (b - a),
        lambda g, n: g.uniform(-0.9, 0.9, n),
        lambda g, n: (g.uniform(-3, -1, n), g.uniform(1, 3, n)),
    ),
    "q_uniform": (
        2,
        lambda p, a, b: stats.uniform.ppf(p, a, b - a),
        lambda p, a, b: p * (b - a) + a,
        lambda g, n: g.uniform(0.001, 0.999, n),
        lambda g, n: (g.uniform(-3, -1, n), g.uniform(1, 3, n)),
    ),
    "logp_weibull": (
        2,
        lambda x, lam, k: stats.weibull_min.logpdf(x, k, scale=lam),
        lambda x, lam, k: jnp.log(k / lam) + (k - 1) * jnp.log(x / lam) - (x / lam) ** k,
        lambda g, n: g.weibull(1.5, n) * 2.0,
        lambda g, n: (g.uniform(0.5, 3.0, n), g.uniform(0.5, 4.0, n)),
    ),
    "cdf_weibull": (
        2,
        lambda x, lam, k: stats.weibull_min.cdf(x, k, scale=lam),
        lambda x, lam, k: -jnp.expm1(-((x / lam) ** k)),
        lambda g, n: g.weibull(1.5, n) * 2.0,
        lambda g, n: (g.uniform(0.5, 3.0, n), g.uniform(0.5, 4.0, n)),
    ),
    "q_weibull": (
        2,
        lambda p, lam, k: stats.weibull_min.ppf(p, k, scale=lam),
        lambda p, lam, k: lam * (-jnp.log1p(-p)) ** (1 / k),
        lambda g, n: g.uniform(0.001, 0.999, n),
        lambda g, n: (g.uniform(0.5, 3.0, n), g.uniform(0.5, 4.0, n)),
    ),
    "logp_gumbel": (
        2,
        lambda x, m, b: stats.gumbel_r.logpdf(x, m, b),
        lambda x, m, b: -(x - m) / b - jnp.exp(-(x - m) / b) - jnp.log(b),
        lambda g, n: g.gumbel(0.0, 2.0, n),
        lambda g, n: (g.normal(0, 1, n), g.uniform(0.5, 3.0, n)),
    ),
    "cdf_gumbel": (
        2,
        lambda x, m, b: stats.gumbel_r.cdf(x, m, b),
        lambda x, m, b: jnp.exp(-jnp.exp(-(x - m) / b)),
        lambda g, n: g.gumbel(0.0, 2.0, n),
        lambda g, n: (g.normal(0, 1, n), g.uniform(0.5, 3.0, n)),
    ),
    "q_gumbel": (
        2,
        lambda p, m, b: stats.gumbel_r.ppf(p, m, b),
        lambda p, m, b: m - b * jnp.log(-jnp.log(p)),
        lambda g, n: g.uniform(0.001, 0.999, n),
        lambda g, n: (g.normal(0, 1, n), g.uniform(0.5, 3.0, n)),
    ),
    "logp_gamma": (
        2,
        lambda x, k, r: stats.gamma.logpdf(x, k, scale=1 / r),
        lambda x, k, r: jst.gamma.logpdf(x, k, scale=1 / r),
        lambda g, n: g.gamma(2.0, 1.5, n),
        lambda g, n: (g.uniform(0.3, 20.0, n), g.uniform(0.2, 3.0, n)),
    ),
    "logp_beta": (
        2,
        lambda x, a, b: stats.beta.logpdf(x, a, b),
        lambda x, a, b: (a - 1) * jnp.log(x) + (b - 1) * jnp.log1p(-x)
        - (jsp.gammaln(a) + jsp.gammaln(b) - jsp.gammaln(a + b)),
        lambda g, n: g.uniform(0.01, 0.99, n),
        lambda g, n: (g.uniform(0.3, 30.0, n), g.uniform(0.3, 30.0, n)),
    ),
    "logp_vonmises": (
        2,
        lambda x, m, k: stats.vonmises.logpdf(x, k, loc=m),
        _vonmises_jnp,
        lambda g, n: g.uniform(-3.1, 3.1, n),
        lambda g, n: (g.uniform(-0.5, 0.5, n), g.uniform(0.05, 50.0, n)),
    ),
    "logp_wrapped_gaussian": (
        2,
        _wrapped_logpdf_ref,
        _wrapped_logpdf_jnp,
        lambda g, n: g.uniform(-10, 10, n),
        lambda g, n: (g.uniform(-1, 1, n), np.exp(g.uniform(np.log(0.05), np.log(20.0), n))),
    ),
}

NAMES = list(DISTS)
DTYPES = [np.float64, np.float32]


def fwd(name, x, *params):
    x = np.asarray(x)
    return run_kernel(f"corvane_{name}_fwd", [(x.shape, x.dtype)], x, *params)[0]


def vjp(name, x, *params_and_cot, jit=False):
    x = np.asarray(x)
    params = params_and_cot[:-1]
    outs = [(x.shape, x.dtype)] + [(np.shape(p), x.dtype) for p in params]
    return run_kernel(f"corvane_{name}_vjp", outs, x, *params_and_cot, jit=jit)


def sample(name, n, seed=0):
    _, _, _, xs, ps = DISTS[name]
    g = np.random.default_rng(seed)
    return xs(g, n), ps(g, n)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name", NAMES)
def test_values_match_scipy(run, name, dtype):
    x, params = sample(name, 200)
    x = x.astype(dtype)
    params = [p.astype(dtype) for p in params]
    ref = DISTS[name][1](*(a.astype(np.float64) for a in [x, *params]))
    (y,) = run(f"corvane_{name}_fwd", [(x.shape, dtype)], x, *params)
    assert y.dtype == dtype
    # Log-densities cancel near 0, so they also get an absolute tolerance.
    rtol = 1e-12 if dtype == np.float64 else 2e-7
    atol = rtol * 10 if name.startswith("logp") else 0.0
    np.testing.assert_allclose(y, ref.astype(dtype), rtol=rtol, atol=atol)
    # A shared (length-1) parameter gives the same values as a repeated one.
    shared = [p[:1] for p in params]
    (y1,) = run(f"corvane_{name}_fwd", [(x.shape, dtype)], x, *shared)
    (yr,) = run(f"corvane_{name}_fwd", [(x.shape, dtype)], x, *[np.repeat(p, x.size) for p in shared])
    np.testing.assert_array_equal(y1, yr)


def _jnp_vjp(name, x, params, cot, shared):
    fn = DISTS[name][2]

    def f(x, *ps):
        return fn(x, *ps)

    _, pull = jax.vjp(f, jnp.asarray(x), *[jnp.asarray(p) for p in params])
    grads = pull(jnp.asarray(cot))
    return [np.asarray(g) for g in grads]


@pytest.mark.parametrize("shared", [False, True], ids=["per_obs", "shared"])
@pytest.mark.parametrize("name", NAMES)
def test_vjp_matches_jax_and_differences(name, shared):
    n = 9000 if shared else 300  # more than one reduction block when shared
    x, params = sample(name, n, seed=1)
    if shared:
        params = [p[:1] for p in params]
    cot = np.random.default_rng(2).normal(size=n)
    got = vjp(name, x, *params, cot)
    ref = _jnp_vjp(name, x, [np.broadcast_to(p, (n,)) if shared else p for p in params], cot, shared)
    if shared:
        ref = [ref[0]] + [np.array([math.fsum(r)]) for r in ref[1:]]
    for g, r in zip(got, ref):
        np.testing.assert_allclose(g, r, rtol=1e-9, atol=1e-9 * np.max(np.abs(r)))
    # Directional central difference of <cot, f> in a random direction through every input.
    f = lambda *a: np.dot(cot, fwd(name, *a))
    g = np.random.default_rng(3)
    dirs = [g.normal(size=np.shape(a)) * (0.1 * np.abs(a) + 1e-3) for a in [x, *params]]
    eps = 1e-6
    up = f(*[a + eps * d for a, d in zip([x, *params], dirs)])
    down = f(*[a - eps * d for a, d in zip([x, *params], dirs)])
    fd = (up - down) / (2 * eps)
    an = sum(float(np.dot(gg.ravel(), d.ravel())) for gg, d in zip(got, dirs))
    assert an == pytest.approx(fd, rel=1e-5, abs=1e-6 * np.sum(np.abs(cot)))


@pytest.mark.parametrize("name", NAMES)
def test_vjp_f32_is_f64_partials_narrowed_once(name):
    x, params = sample(name, 64, seed=4)
    x32 = x.astype(np.float32)
    p32 = [p.astype(np.float32) for p in params]
    cot = np.random.default_rng(5).normal(size=64).astype(np.float32)
    got = vjp(name, x32, *p32, cot)
    ref = vjp(name, x32.astype(np.float64), *[p.astype(np.float64) for p in p32], cot.astype(np.float64))
    for g, r in zip(got, ref):
        assert g.dtype == np.float32
        np.testing.assert_array_equal(g, r.astype(np.float32))


@pytest.mark.parametrize("name", NAMES)
def test_f32_is_the_widened_f64_result_narrowed_once(name):
    x, params = sample(name, 257, seed=8)
    x32, p32 = x.astype(np.float32), [p.astype(np.float32) for p in params]
    expected = fwd(name, x32.astype(np.float64), *[p.astype(np.float64) for p in p32]).astype(np.float32)
    got = fwd(name, x32, *p32)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got.view(np.uint32), expected.view(np.uint32))


# f32 operands a conversion must carry exactly: NaN, infinities, signed zeros, subnormals, the extremes.
F32_EDGES = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-45, -1e-45, 3e-39, 1.1754944e-38, -2e-38,
                      3.4028235e38, -3.4028235e38, 1e-30, 1e30, 0.5, 1.0, 2.0, -1.0], np.float32)


def f32_edge_operands(name, n, shared):
    """x and parameters of `name` at n observations (a full block and a short tail), f32, with the edge
    values at consecutive positions of every lane width in x and in each per-observation parameter."""
    x, params = sample(name, n, seed=12)
    x = x.astype(np.float32)
    params = [p.astype(np.float32) for p in params]
    for k, v in enumerate([x, *params]):
        if k == 0 or not shared:
            v[7 + 3 * k:7 + 3 * k + F32_EDGES.size] = F32_EDGES
            v[-F32_EDGES.size - 2 * k:n - 2 * k] = F32_EDGES[::-1]
    return x, [p[:1] if shared else p for p in params]


@pytest.mark.parametrize("shared", [True, False], ids=["shared", "per-observation"])
@pytest.mark.parametrize("name", NAMES)
def test_f32_edge_operands_are_widened_and_narrowed_exactly(name, shared):
    """Whole-register conversions (full runs) and lane-by-lane ones (tails) agree with widening each
    operand to f64, running the f64 target and narrowing each result once."""
    x, params = f32_edge_operands(name, 4096 + 29, shared)
    cot = np.random.default_rng(6).normal(size=x.size).astype(np.float32)
    cot[40:40 + F32_EDGES.size] = F32_EDGES
    wide = [a.astype(np.float64) for a in [x, *params]]
    with np.errstate(over="ignore", invalid="ignore"):
        np.testing.assert_array_equal(fwd(name, x, *params), fwd(name, *wide).astype(np.float32))
        for g, r in zip(vjp(name, x, *params, cot), vjp(name, *wide, cot.astype(np.float64))):
            assert g.dtype == np.float32
            np.testing.assert_array_equal(g, r.astype(np.float32))


def _edge(name, x, params, value, partials):
    return pytest.param(name, x, params, value, partials, id=f"{name}-{x}-{params}")


INF, NAN = math.inf, math.nan
ZERO = pytest.approx(0.0, abs=0.0)  # zero of either sign
E1 = math.exp(-1)
LN2 = math.log(2)

# (target, x, params, forward value, (d/dx, d/dp1[, d/dp2])); values compared bit for bit (signed zeros
# and NaN included) where given as exact floats, approximately where given as pytest.approx.
EDGES = [
    _edge("logp_gaussian", 0.0, (0.0, 1.0), -0.9189385332046727, (-0.0, ZERO, -1.0)),
    *[_edge("cdf_gaussian", 2.5, (2.5, s), 0.5, None) for s in (0.1, 1.0, 7.0)],
    _edge("cdf_gaussian", INF, (0.0, 1.0), 1.0, None),
    _edge("cdf_gaussian", -INF, (0.0, 1.0), ZERO, None),
    *[_edge("cdf_gaussian", z, (0.0, 1.0), pytest.approx(float(mp.ncdf(z)), rel=1e-12), None)
      for z in (-30.0, -3.0, -3.0000001, -37.5)],
    _edge("cdf_gaussian", -38.5, (0.0, 1.0), pytest.approx(float(mp.ncdf(-38.5)), rel=1e-6), None),  # subnormal
    _edge("cdf_gaussian", 0.0, (0.0, 1.0), 0.5, None),
    _edge("cdf_gaussian", 9.0, (0.0, 1.0), 1.0, None),
    _edge("q_gaussian", NAN, (0.0, 1.0), NAN, (NAN, 1.0, NAN)),
    _edge("logp_lognormal", 1.0, (0.0, 1.0), -0.9189385332046727, (-1.0, 0.0, -1.0)),
    _edge("logp_lognormal", 0.0, (0.0, 1.0), -INF, (0.0, 0.0, 0.0)),
    _edge("logp_lognormal", -0.0, (NAN, NAN), -INF, (0.0, 0.0, 0.0)),
    _edge("cdf_lognormal", 1.0, (0.0, 1.0), 0.5, (0.3989422804014327, -0.3989422804014327, -0.0)),
    _edge("cdf_lognormal", -0.0, (0.0, 1.0), 0.0, (0.0, 0.0, 0.0)),
    _edge("cdf_lognormal", math.exp(-30), (0.0, 1.0), pytest.approx(4.906713927148187e-198, rel=1e-13), None),
    _edge("cdf_lognormal", math.exp(-1.0), (0.0, 1e-12), 0.0, (0.0, -0.0, 0.0)),
    _edge("q_lognormal", 0.5, (0.0, 1.0), 1.0, (2.5066282746310002, 1.0, 0.0)),
    _edge("q_lognormal", NAN, (0.0, 1.0), NAN, (NAN, NAN, NAN)),
    _edge("logp_exponential", 1.0, (2.0,), -1.3068528194400546, (-2.0, -0.5)),
    _edge("logp_exponential", -0.0, (2.0,), LN2, (-2.0, 0.5)),
    _edge("logp_exponential", -1e-300, (2.0,), -INF, (0.0, 0.0)),
    _edge("logp_exponential", NAN, (2.0,), NAN, (-2.0, NAN)),
    _edge("cdf_exponential", 1.0, (2.0,), 0.8646647167633873, (0.2706705664732254, 0.1353352832366127)),
    _edge("cdf_exponential", 0.0, (2.0,), 0.0, (0.0, 0.0)),
    _edge("cdf_exponential", INF, (2.0,), 1.0, (0.0, NAN)),
    _edge("q_exponential", 0.5, (2.0,), 0.34657359027997264, (1.0, -0.17328679513998632)),
    _edge("q_exponential", 0.0, (1.0,), 2.2250738585072014e-308, (1.0, -2.2250738585072014e-308)),
    _edge("q_exponential", 2.0, (1.0,), pytest.approx(53 * LN2, rel=1e-15), (2.0**53, pytest.approx(-53 * LN2))),
    _edge("logp_uniform", 2.0, (1.0, 3.0), -0.6931471805599453, (0.0, 0.5, -0.5)),
    _edge("logp_uniform", 1.0, (1.0, 3.0), -LN2, (0.0, 0.5, -0.5)),
    _edge("logp_uniform", 3.5, (1.0, 3.0), -INF, (0.0, 0.0, 0.0)),
    _edge("logp_uniform", NAN, (1.0, 3.0), -LN2, (0.0, 0.5, -0.5)),
    _edge("logp_uniform", 1.0, (1.0, 1.0), INF, (0.0, INF, -INF)),
    _edge("cdf_uniform", 2.0, (1.0, 3.0), 0.5, (0.5, -0.25, -0.25)),
    _edge("cdf_uniform", 1.0, (1.0, 3.0), 0.0, (0.0, 0.0, 0.0)),
    _edge("cdf_uniform", 3.0, (1.0, 3.0), 1.0, (0.0, 0.0, 0.0)),
    _edge("cdf_uniform", NAN, (1.0, 3.0), NAN, (0.5, NAN, NAN)),
    _edge("cdf_uniform", 1.0, (1.0, 1.0), NAN, (0.0, 0.0, 0.0)),
    _edge("q_uniform", 0.25, (1.0, 3.0), 1.5, (2.0, 0.75, 0.25)),
    _edge("q_uniform", 1.5, (1.0, 3.0), 4.0, (2.0, -0.5, 1.5)),
    _edge("logp_weibull", 1.0, (1.0, 1.0), -1.0, (-1.0, 0.0, 1.0)),
    _edge("logp_weibull", -0.0, (NAN, NAN), -INF, (0.0, 0.0, 0.0)),
    _edge("cdf_weibull", 1.0, (1.0, 1.0), pytest.approx(1 - E1, rel=1e-15), (pytest.approx(E1), pytest.approx(-E1), 0.0)),
    _edge("cdf_weibull", NAN, (1.0, 0.0), pytest.approx(1 - E1, rel=1e-15), None),
    _edge("q_weibull", 0.5, (2.0, 1.0), pytest.approx(2 * LN2, rel=1e-15),
          (pytest.approx(4.0), pytest.approx(LN2), pytest.approx(0.50809479507994, rel=1e-12))),
    _edge("q_weibull", 0.0, (1.0, 1.0), 2.2250738585072014e-308, (1.0, 2.2250738585072014e-308, None)),
    _edge("logp_gumbel", 0.5, (0.5, 1.0), -1.0, (0.0, -0.0, -1.0)),
    _edge("logp_gumbel", -INF, (0.0, 1.0), NAN, None),
    _edge("logp_gumbel", -800.0, (0.0, 1.0), -INF, (INF, -INF, INF)),
    _edge("cdf_gumbel", 0.0, (0.0, 2.0), E1, (E1 / 2, -E1 / 2, -0.0)),
    _edge("cdf_gumbel", -100.0, (0.0, 1.0), 0.0, (0.0, -0.0, 0.0)),
    # exp(-z) overflows below z = -709.78: the partials stay 0 instead of 0 * inf = NaN.
    _edge("cdf_gumbel", -800.0, (0.0, 1.0), 0.0, (0.0, -0.0, 0.0)),
    _edge("cdf_gumbel", 1.0, (0.0, 0.0), 1.0, (NAN, NAN, NAN)),
    _edge("q_gumbel", 0.5, (0.0, 1.0), pytest.approx(0.36651292058166435, rel=1e-15), None),
    _edge("q_gumbel", 1.0, (0.0, 1.0), pytest.approx(36.7368005696771, rel=1e-13),
          (pytest.approx(9.007199254740994e15), 1.0, pytest.approx(36.7368005696771))),
    _edge("q_gumbel", NAN, (0.0, 1.0), NAN, (NAN, 1.0, NAN)),
    _edge("logp_gamma", 1.0, (1.0, 1.0), -1.0, (-1.0, pytest.approx(0.5772156649015329, rel=1e-14), 0.0)),
    _edge("logp_gamma", 2.0, (3.0, 0.5), pytest.approx(-2.38629436111989, rel=1e-13),
          (0.5, pytest.approx(-0.922784335098467, rel=1e-13), 4.0)),
    _edge("logp_gamma", -0.0, (1.0, 1.0), -INF, (0.0, 0.0, 0.0)),
    _edge("logp_gamma", NAN, (1.0, 1.0), NAN, (NAN, NAN, NAN)),
    _edge("logp_beta", 0.5, (2.0, 3.0), pytest.approx(math.log(1.5), rel=1e-14),
          (pytest.approx(-2.0), pytest.approx(0.390186152773388, rel=1e-12), pytest.approx(-0.109813847226612, rel=1e-12))),
    _edge("logp_beta", 1.0, (2.0, 3.0), -INF, (0.0, 0.0, 0.0)),
    _edge("logp_beta", NAN, (2.0, 3.0), NAN, (NAN, NAN, NAN)),
    _edge("logp_vonmises", 0.7, (0.7, 0.0), pytest.approx(-1.83787706640935, rel=1e-14), (-0.0, 0.0, 1.0)),
    _edge("logp_vonmises", 1.0, (0.0, 2.0), pytest.approx(-1.58126599615602, rel=1e-13),
          (pytest.approx(-1.68294196961579), pytest.approx(1.68294196961579), pytest.approx(-0.157472352095868, rel=1e-12))),
    _edge("logp_vonmises", 0.0, (0.0, 1e6), pytest.approx(5.98881662077740, rel=1e-13),
          (-0.0, 0.0, pytest.approx(5.0000012497e-7, rel=1e-9))),
    _edge("logp_vonmises", NAN, (0.0, 1.0), NAN, (NAN, NAN, NAN)),
    _edge("logp_wrapped_gaussian", 0.3, (0.1, 1.0), pytest.approx(-0.938938523043407, rel=1e-13),
          (pytest.approx(-0.199999945723076, rel=1e-12), pytest.approx(0.199999945723076, rel=1e-12),
           pytest.approx(-0.959999620560075, rel=1e-12))),
    _edge("logp_wrapped_gaussian", 0.3, (0.1, 2.5), pytest.approx(-1.75525697046711, rel=1e-13), None),
    _edge("logp_wrapped_gaussian", 0.3, (0.1, np.nextafter(2.5, 0)), pytest.approx(-1.75525697046711, rel=1e-13), None),
    _edge("logp_wrapped_gaussian", 0.3, (0.1, INF), -1.8378770664093453, (0.0, -0.0, 0.0)),
    _edge("logp_wrapped_gaussian", 0.3, (0.1, 0.0), NAN, (NAN, NAN, NAN)),
    _edge("logp_wrapped_gaussian", INF, (0.1, 1.0), NAN, (NAN, NAN, NAN)),
]


# jax.scipy's version of each target it has (parameters in this module's order).
JAX_SCIPY = {
    "logp_gaussian": jst.norm.logpdf, "cdf_gaussian": jst.norm.cdf, "q_gaussian": jst.norm.ppf,
    "logp_exponential": lambda x, r: jst.expon.logpdf(x, scale=1 / r),
    "cdf_exponential": lambda x, r: jst.expon.cdf(x, scale=1 / r),
    "q_exponential": lambda p, r: jst.expon.ppf(p, scale=1 / r),
    "logp_uniform": lambda x, a, b: jst.uniform.logpdf(x, a, b - a),
    "cdf_uniform": lambda x, a, b: jst.uniform.cdf(x, a, b - a),
    "q_uniform": lambda p, a, b: jst.uniform.ppf(p, a, b - a),
    "logp_gumbel": jst.gumbel_r.logpdf, "cdf_gumbel": jst.gumbel_r.cdf, "q_gumbel": jst.gumbel_r.ppf,
    "logp_gamma": lambda x, k, r: jst.gamma.logpdf(x, k, scale=1 / r),
    "logp_beta": jst.beta.logpdf,
    "logp_vonmises": lambda x, m, k: jst.vonmises.logpdf(x - m, k),
}
# (target, operand) pairs that drop a NaN, as their docstring states: the uniform log-density reads a NaN
# x as inside [a, b], as jax.scipy does.
DROPS_NAN = {("logp_uniform", 0)}
# Where jax.scipy drops a NaN as well: there too in the uniform log-density, and where this module keeps
# it (NaN in, NaN out) in the uniform distribution function (NaN reads as below the support) and the
# gamma log-density (a NaN x reads as outside the support).
JAX_SCIPY_DROPS = DROPS_NAN | {("cdf_uniform", 0), ("cdf_uniform", 1), ("cdf_uniform", 2), ("logp_gamma", 0)}


def _nan_rows():
    for name in DISTS:
        for i in range(DISTS[name][0] + 1):
            yield pytest.param(name, i, id=f"{name}-{('x', 'p1', 'p2')[i]}")


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("name, i", list(_nan_rows()))
def test_nan_in_each_operand(name, i, dtype):
    # NaN in, NaN out (as jax.scipy, where it has the function), except where the docstring says otherwise.
    n, _, _, xs, ps = DISTS[name]
    g = np.random.default_rng(7)
    args = [np.asarray(xs(g, 1)[0], dtype)] + [np.asarray(p[0], dtype) for p in ps(g, 1)]
    args[i] = dtype(np.nan)
    f = univariate.function(*name.split("_", 1))
    for run in (f, jax.jit(f)):
        got = float(run(*args))
        if (name, i) in DROPS_NAN:
            assert got == float(f(*[np.asarray(0.5 * (args[1] + args[2]), dtype)] + args[1:]))
        else:
            assert math.isnan(got), got
    if name in JAX_SCIPY:
        want = float(JAX_SCIPY[name](*[jnp.asarray(a, jnp.float64) for a in args]))
        assert math.isnan(want) == ((name, i) not in JAX_SCIPY_DROPS), (got, want)
    # The partials are NaN where those of the jax.numpy version are (a partial that does not read the NaN
    # operand stays finite, as d/dmu = 1 of a quantile); jax.scipy's gamma log-density, whose where()
    # keeps d/dk and d/drate finite at a NaN x, is the one exception: log x and x enter them.
    grads = jax.grad(lambda *a: f(*a).sum(), argnums=tuple(range(n + 1)))(*args)
    ref = jax.grad(lambda *a: DISTS[name][2](*a).sum(), argnums=tuple(range(n + 1)))(
        *[jnp.asarray(a, jnp.float64) for a in args])
    want = [bool(np.isnan(v)) for v in ref]
    if (name, i) == ("logp_gamma", 0):
        want = [True] * 3
    assert [bool(np.isnan(v)) for v in grads] == want, grads


@pytest.mark.parametrize("name, x, params, value, partials", EDGES)
@pytest.mark.sanitized
def test_edge_values(name, x, params, value, partials):
    xs = np.array([x])
    ps = [np.array([p]) for p in params]
    check_edge_value(float(fwd(name, xs, *ps)[0]), value)
    if partials is not None:
        got = vjp(name, xs, *ps, np.array([1.0]))
        for g, w in zip(got, partials):
            check_edge_value(float(g[0]), w)


def test_vonmises_negative_concentration_is_the_true_density():
    # kappa < 0 is the density of kappa' = -kappa about mu + pi; value and d/dkappa must agree with it.
    x, mu = np.array([0.5, 2.0, -1.0]), np.array([0.0])
    for k in (-1.0, -7.5):
        got = fwd("logp_vonmises", x, mu, np.array([k]))
        ref = [float(k * mp.cos(v) - mp.log(2 * mp.pi * mp.besseli(0, k))) for v in x]
        np.testing.assert_allclose(got, ref, rtol=1e-14)
        dk = vjp("logp_vonmises", x, mu, np.full(3, k), np.ones(3))[2]
        h = 1e-6
        fd = (fwd("logp_vonmises", x, mu, np.array([k + h])) - fwd("logp_vonmises", x, mu, np.array([k - h]))) / (2 * h)
        np.testing.assert_allclose(dk, fd, rtol=1e-7)


def test_gumbel_far_tail_keeps_shared_gradient_finite():
    x = np.array([-800.0, 0.0, 1.0])
    _, dmu, dbeta = vjp("cdf_gumbel", x, np.array([0.0]), np.array([1.0]), np.ones(3))
    assert np.isfinite(dmu).all() and np.isfinite(dbeta).all()


@pytest.mark.parametrize("name", ["q_lognormal", "q_exponential", "q_weibull", "q_gumbel"])
def test_quantile_clamps_probability(name):
    nparams = DISTS[name][0]
    params = [np.array([0.75]), np.array([1.25])][:nparams]
    lo = [0.0, -1.0, -INF, 1e-320, 2.2250738585072014e-308]
    hi = [1.0, 1.5, INF, 0.9999999999999999]
    for group in (lo, hi):
        vals = fwd(name, np.array(group), *params)
        assert np.all(vals == vals[-1]) and np.isfinite(vals[-1])
        grads = vjp(name, np.array(group), *[np.repeat(p, len(group)) for p in params], np.ones(len(group)))
        for g in grads:
            assert np.all(g == g[-1]) and np.isfinite(g[-1])
    # f32 p = 1 takes the same clamp as f64.
    v32 = fwd(name, np.array([1.0], np.float32), *[p.astype(np.float32) for p in params])
    v64 = fwd(name, np.array([1.0]), *params)
    assert v32[0] == np.float32(v64[0])


def test_cdf_lognormal_lower_tail_switch():
    # z = -3 exactly takes the erfc form, just below it the erfcx form; both agree with mpmath.
    zs = np.array([-3.0, np.nextafter(-3.0, -4), -10.0, -37.0])
    got = fwd("cdf_lognormal", np.exp(zs), np.array([0.0]), np.array([1.0]))
    ref = [float(mp.ncdf(mp.log(mp.exp(mp.mpf(z))))) for z in zs]
    np.testing.assert_allclose(got, ref, rtol=1e-13)


@pytest.mark.parametrize("name", ["logp_beta", "logp_gamma"])
def test_support_cut_on_f32(name):
    x = np.array([0.0, -0.0, 1.0, np.nextafter(np.float32(1), np.float32(0))], np.float32)
    y = fwd(name, x, np.array([2.0], np.float32), np.array([3.0], np.float32))
    assert y.dtype == np.float32
    assert np.all(np.isneginf(y[:2]))
    assert np.isfinite(y[3])
    assert np.isneginf(y[2]) == (name == "logp_beta")


# (target, operand shapes, output shapes, message); every operand and output is f64.
ERRORS = [
    ("logp_gaussian_fwd", [(5,), (1,), (1,)], [(4,)], "output length mismatch"),
    ("logp_gaussian_fwd", [(5,), (2,), (1,)], [(4,)], "output length mismatch"),
    ("logp_gaussian_fwd", [(5,), (1,), (2,)], [(5,)], "parameter length 2 incompatible with 5 observations"),
    ("q_gaussian_fwd", [(5,), (0,), (1,)], [(5,)], "parameter length 0 incompatible with 5 observations"),
    ("logp_gaussian_vjp", [(5,), (1,), (1,), (5,)], [(4,), (1,), (1,)], "cotangent length mismatch"),
    ("logp_gaussian_vjp", [(5,), (3,), (1,), (4,)], [(5,), (3,), (1,)], "cotangent length mismatch"),
    ("logp_gaussian_vjp", [(5,), (3,), (1,), (5,)], [(5,), (3,), (1,)],
     "parameter length 3 incompatible with 5 observations"),
    ("cdf_gaussian_vjp", [(5,), (1,), (1,), (5,)], [(5,), (5,), (1,)], "parameter cotangent length mismatch"),
    ("q_gaussian_vjp", [(5,), (1,), (5,), (5,)], [(5,), (1,), (1,)], "parameter cotangent length mismatch"),
    ("logp_exponential_fwd", [(5,), (2,)], [(5,)], "parameter length 2 incompatible with 5 observations"),
    ("cdf_exponential_fwd", [(5,), (2,)], [(4,)], "output length mismatch"),
    ("q_exponential_vjp", [(5,), (2,), (4,)], [(5,), (1,)], "cotangent length mismatch"),
    ("q_exponential_vjp", [(5,), (1,), (5,)], [(5,), (5,)], "parameter cotangent length mismatch"),
    ("logp_exponential_vjp", [(5,), (5,), (5,), (5,)], [(5,), (5,), (5,)],
     "corvane_logp_exponential_vjp: expected 3 inputs / 2 outputs, got 4 / 3"),
]


@pytest.mark.parametrize("target, shapes, out_shapes, message", ERRORS,
                         ids=[f"{row[0]}-{row[3]}" for row in ERRORS])
@pytest.mark.sanitized
def test_operand_errors(target, shapes, out_shapes, message):
    ops = [np.ones(s) for s in shapes]
    err = kernel_error("corvane_" + target, [(o, np.float64) for o in out_shapes], *ops)
    assert err.endswith(message), err


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.sanitized
def test_empty_observations(name):
    nparams = DISTS[name][0]
    x = np.zeros(0)
    params = [np.ones(1)] * nparams
    assert fwd(name, x, *params).shape == (0,)
    grads = vjp(name, x, *params, np.zeros(0))
    assert grads[0].shape == (0,)
    for g in grads[1:]:
        assert g.tolist() == [0.0]


@pytest.mark.parametrize("name", NAMES)
def test_shared_parameters_give_per_observation_bits(name):
    # Work hoisted out of the loop for shared parameters must not change a single bit.
    x, params = sample(name, 50, seed=6)
    shared = [p[:1] for p in params]
    cot = np.random.default_rng(7).normal(size=50)
    got = vjp(name, x, *shared, cot)
    ref = vjp(name, x, *[np.repeat(p, 50) for p in shared], cot)
    np.testing.assert_array_equal(got[0], ref[0])
    for g, r in zip(got[1:], ref[1:]):
        assert g[0] == pytest.approx(math.fsum(r), rel=1e-12)


@pytest.mark.parametrize("name", [n for n in NAMES if DISTS[n][0] == 2])
def test_one_shared_parameter_gives_per_observation_bits(name):
    # With one parameter shared and the other per observation (either way round), across a block
    # boundary and a short tail: the values, dx and the per-observation cotangent are the bits of the
    # all-per-observation call.
    n = 4096 + 37
    x, params = sample(name, n, seed=10)
    cot = np.random.default_rng(11).normal(size=n)
    for k in range(2):
        per_obs = [np.repeat(p[:1], n) if j == k else p for j, p in enumerate(params)]
        mixed = [p[:1] if j == k else p for j, p in enumerate(params)]
        for dtype in DTYPES:
            po, mx, c = [p.astype(dtype) for p in per_obs], [p.astype(dtype) for p in mixed], cot.astype(dtype)
            xs = x.astype(dtype)
            assert same_bits(fwd(name, xs, *mx), fwd(name, xs, *po)), (k, dtype)
            got, ref = vjp(name, xs, *mx, c), vjp(name, xs, *po, c)
            assert same_bits(got[0], ref[0]), (k, dtype)
            assert same_bits(got[2 - k], ref[2 - k]), (k, dtype)


def same_bits(a, b):
    """Equal bit for bit, signed zeros included (NaNs of any sign and payload count as equal)."""
    a, b = np.asarray(a), np.asarray(b)
    both_nan = np.isnan(a) & np.isnan(b)
    return a[~both_nan].tobytes() == b[~both_nan].tobytes()


@pytest.mark.parametrize("name", NAMES)
def test_shared_negative_zero_parameter_keeps_its_sign(name):
    # A shared parameter fills every lane of a register: -0.0 must stay -0.0 there, as it is where each
    # observation has its own parameter (and in the one-at-a-time loop).
    x, params = sample(name, 19, seed=8)
    x[:6] = [-0.0, 0.0, -0.0, 0.0, 1e-300, -1e-300]
    cot = np.random.default_rng(9).normal(size=19)
    for k in range(len(params)):
        shared = [p[:1].copy() for p in params]
        shared[k][0] = -0.0
        per_obs = [np.repeat(p, 19) for p in shared]
        for dtype in DTYPES:
            xs, sh, po = x.astype(dtype), [p.astype(dtype) for p in shared], [p.astype(dtype) for p in per_obs]
            assert same_bits(fwd(name, xs, *sh), fwd(name, xs, *po)), (k, dtype)
            assert same_bits(vjp(name, xs, *sh, cot.astype(dtype))[0], vjp(name, xs, *po, cot.astype(dtype))[0]), (k, dtype)


# Targets whose forward map and partials run several registers of observations at a time.
GROUPED = ["logp_weibull", "cdf_weibull", "q_weibull", "logp_gumbel", "cdf_gumbel", "q_gumbel", "cdf_exponential"]


@pytest.mark.parametrize("params", ["shared", "per_obs"])
@pytest.mark.parametrize("n", [33, 4097])
@pytest.mark.parametrize("name", GROUPED)
def test_grouped_targets_give_each_observation_its_own_result(name, n, params):
    # Across register, group and block boundaries (and the short tail), each observation's value, dx and
    # per-observation parameter cotangents are the ones it gets alone, edge operands included.
    x, ps = sample(name, n, seed=n)
    g = np.random.default_rng(n + 1)
    x[g.choice(n, 12, replace=False)] = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-300, 5e-324, -1.0, 1e300,
                                         1.0, 2.0, 1e-8]
    if params == "shared":
        ps = [p[:1] for p in ps]
    else:
        ps[-1][g.choice(n, 3, replace=False)] = [np.inf, 1e-300, np.nan]
    cot = g.normal(size=n)
    with np.errstate(all="ignore"):
        y = fwd(name, x, *ps)
        grads = vjp(name, x, *ps, cot)
    for i in sorted(set(range(min(n, 40))) | set(range(max(0, n - 40), n)) | set(g.choice(n, 40))):
        at = [p if params == "shared" else p[i:i + 1] for p in ps]
        with np.errstate(all="ignore"):
            one = fwd(name, x[i:i + 1], *at)
            one_grads = vjp(name, x[i:i + 1], *at, cot[i:i + 1])
        assert same_bits(y[i], one[0]), i
        assert same_bits(grads[0][i], one_grads[0][0]), i
        if params == "per_obs":
            for gk, ok in zip(grads[1:], one_grads[1:]):
                assert same_bits(gk[i], ok[0]), i


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("params", ["shared", "per_obs"])
@pytest.mark.parametrize("name", NAMES)
def test_vjp_written_into_the_cotangents_buffer_is_the_vjp(name, params, dtype):
    # The wrapper's VJP writes dx over the cotangent; every loop kind (lanes, register groups, lane by
    # lane, whole blocks) must read each cotangent before it writes that dx: the same bits as the VJP
    # target given a buffer of its own.
    n = 4097
    x, ps = sample(name, n, seed=7)
    g = np.random.default_rng(8)
    x[g.choice(n, 6, replace=False)] = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-8]
    ps = [p[:1] if params == "shared" else p for p in ps]
    x, ps = x.astype(dtype), [p.astype(dtype) for p in ps]
    cot = g.normal(size=n).astype(dtype)
    op, dist = name.split("_", 1)
    with np.errstate(all="ignore"):
        got = vjp_in_place(univariate.function(op, dist), x, ps, cot)
        want = vjp(name, x, *ps, cot)
    for a, b in zip(got, want):
        assert same_bits(a.ravel(), b.ravel())


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name", ["cdf_gaussian", "q_gaussian", "cdf_lognormal", "q_lognormal"])
def test_arms_sorted_by_block_keep_each_argument_in_its_place(name, dtype):
    # These targets sort each block's arguments by the arm they take (the quantile's low tail, Phi's
    # lower, near and far arms) and write the results back: over several blocks of mixed arms, with
    # short runs of one arm between, permuting the arguments permutes the results bit for bit, and
    # every result is scipy's to rounding.
    g = np.random.default_rng(11)
    n = 9001
    if name.startswith("q_"):
        x = np.concatenate([g.uniform(0, 1, 5000), g.uniform(0, 0.03, 2000), 1 - g.uniform(0, 0.03, 1000),
                            np.exp(-g.uniform(0, 690, n - 8000))])
    else:
        z = np.concatenate([g.normal(0, 0.5, 3000), g.uniform(-40, 8, 3000), g.uniform(-3.2, -2.8, n - 6000)])
        z = g.permutation(z)
        x = np.exp(z) if name == "cdf_lognormal" else z
    x[g.choice(n, 40, replace=False)] = np.tile([np.nan, 0.0, np.inf, -np.inf], 10)
    x[100:160] = x[100]  # a run of one arm
    x = x.astype(dtype)
    mu, sigma = np.array([0.3], dtype), np.array([1.4], dtype)
    perm = g.permutation(n)
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        y = np.asarray(fwd(name, x, mu, sigma))
        assert same_bits(np.asarray(fwd(name, x[perm], mu, sigma)), y[perm])
        ref = DISTS[name][1](x.astype(np.float64), np.float64(mu[0]), np.float64(sigma[0]))
    # (Far below 1e-30 scipy's lognormal tail loses digits.)
    fin = np.isfinite(ref) & (np.abs(ref) > 1e-30)
    np.testing.assert_allclose(y[fin], ref[fin], rtol=1e-11 if dtype == np.float64 else 2e-7, atol=1e-15)


# ---- the Gaussian's own cases

def test_gaussian_cdf_at_infinity():
    dx, _, dsigma = vjp("cdf_gaussian", np.array([np.inf, -np.inf]), np.array([0.0]), np.array([1.0]), np.ones(2))
    assert list(dx) == [0.0, 0.0] and np.all(np.isnan(dsigma))


@mp.workdps(400)
def test_gaussian_quantile_clamps_and_tails():
    p = np.array([0.0, -1.0, 1e-300, 2.0 ** -1022, 1e-200, 0.5, 1.0, 2.0, 1 - 2.0 ** -53, np.nan])
    q = fwd("q_gaussian", p, np.array(0.0), np.array(1.0))
    z300 = float(-mp.sqrt(2) * mp.erfinv(1 - 2 * mp.mpf("1e-300")))
    assert q[0] == q[1] == q[2] == q[3] == pytest.approx(z300, rel=1e-13)
    assert q[4] == pytest.approx(float(-mp.sqrt(2) * mp.erfinv(1 - 2 * mp.mpf("1e-200"))), rel=1e-13)
    assert q[5] == 0.0
    assert q[6] == q[7] == q[8] == pytest.approx(8.2095361516013856, rel=1e-12)
    assert np.isnan(q[9])
    dp, dmu, dsigma = vjp("q_gaussian", p, np.zeros(10), np.ones(10), np.ones(10))
    assert np.all(np.isfinite(dp[:9])) and dp[0] == dp[2]
    assert np.isnan(dp[9]) and dmu[9] == 1.0 and np.isnan(dsigma[9])


def numpy_pairwise(values):
    stack = []
    for v in values:
        s, c = v, 1
        while stack and stack[-1][0] == c:
            s = s + stack.pop()[1]
            c *= 2
        stack.append((c, s))
    if not stack:
        return 0.0
    r = stack[-1][1]
    for c, s in reversed(stack[:-1]):
        r = r + s
    return r


def test_gaussian_shared_parameter_sums_are_pairwise_in_index_order():
    rng = np.random.default_rng(20)
    n = 3 * 4096 + 1234
    x = rng.normal(size=n)
    cot = rng.normal(size=n)
    mu, sigma = 0.25, 1.5
    _, dmu, dsigma = vjp("logp_gaussian", x, np.array([mu]), np.array([sigma]), cot)
    z = (x - mu) / sigma
    assert dmu[0] == numpy_pairwise(cot * (z / sigma))
    assert dsigma[0] == numpy_pairwise(cot * ((z * z - 1.0) / sigma))


def test_gaussian_mixed_shared_and_per_observation_parameters():
    rng = np.random.default_rng(21)
    x, mu, cot = rng.normal(0.3, 2.0, 50), rng.normal(size=50), rng.normal(size=50)
    dx, dmu, dsigma = vjp("logp_gaussian", x, mu, np.array([2.0]), cot)
    assert dmu.shape == (50,) and dsigma.shape == (1,)
    z = (x - mu) / 2.0
    np.testing.assert_array_equal(dmu, cot * (z / 2.0))


@pytest.mark.sanitized
def test_gaussian_empty_observations_accept_empty_parameters():
    x = np.zeros((0,))
    for name in ("logp_gaussian", "cdf_gaussian", "q_gaussian"):
        assert fwd(name, x, np.zeros(0), np.array(1.0)).shape == (0,)
        dx, dmu, dsigma = vjp(name, x, np.array([1.0]), np.zeros(0), np.zeros(0))
        assert dx.shape == (0,) and dmu.tolist() == [0.0] and not np.signbit(dmu[0]) and dsigma.shape == (0,)


def test_gaussian_rank0_and_multidimensional_operands_are_flat():
    x, sigma = sample("logp_gaussian", 6, seed=22)[0], np.linspace(0.5, 3.0, 6)
    got = fwd("logp_gaussian", x.reshape(2, 3), np.array(0.5), sigma.reshape(6, 1))
    np.testing.assert_allclose(got.reshape(-1), stats.norm.logpdf(x, 0.5, sigma), rtol=1e-14)


def pooled_cases(call):
    """A VJP long enough to split its shared-parameter sums over the pool."""
    rng = np.random.default_rng(5)
    n = 1_000_003
    x, cot = rng.normal(size=n), rng.normal(size=n)
    outs = [((n,), np.float64), ((1,), np.float64), ((1,), np.float64)]
    return call("corvane_cdf_gaussian_vjp", outs, x, np.array([0.1]), np.array([1.7]), cot)


@pytest.mark.sanitized
def test_results_do_not_depend_on_thread_count():
    assert_same_bits_on_one_cpu(pooled_cases)
