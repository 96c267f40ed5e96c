"""Multivariate densities: multivariate normal, mixtures, kernel density estimates, histograms, the
correlation Cholesky factor, the Gaussian copula and von Mises sampling, through the real XLA runtime."""

import math
import time

import mpmath as mp
import numpy as np
import jax
import jax.numpy as jnp
import pytest
from scipy import special, stats

from helpers import assert_same_bits_on_one_cpu, central_difference, check_edge_value, kernel_error, run_kernel
import ours
from corvane import multivariate
from geometry_ref import pairwise_sum

LOG_SQRT_2PI = 0.9189385332046727


def outs(*specs):
    return [(shape, dtype) for shape, dtype in specs]


def f64(*arrays):
    return [np.asarray(a, np.float64) for a in arrays]


def assert_f32_is_narrowed_f64(run, target, shapes, *operands):
    """f32 operands are widened and computed in f64: the f32 results are the f64 results narrowed."""
    ops32 = [np.asarray(o, np.float32) for o in operands]
    got = run(target, [(s, np.float32) for s in shapes], *ops32)
    want = run(target, [(s, np.float64) for s in shapes], *[o.astype(np.float64) for o in ops32])
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w.astype(np.float32))


# ---------------------------------------------------------------------------------------------------
# Multivariate normal


def mvn_case(rng, n, d):
    x = rng.normal(size=(n, d))
    mu = rng.normal(size=d)
    L = np.tril(rng.normal(size=(d, d)) * 0.3) + np.diag(rng.uniform(0.7, 1.5, d) * rng.choice([-1, 1], d))
    return x, mu, L


def mvn_ref(x, mu, L, xp=jnp):
    """log N(x; mu, L L^T) from the lower triangle of L (jax.numpy)."""
    Lt = xp.tril(L)
    z = jax.scipy.linalg.solve_triangular(Lt, (x - mu).T, lower=True).T
    d = mu.shape[0]
    return -0.5 * xp.sum(z * z, axis=-1) - xp.sum(xp.log(xp.abs(xp.diag(Lt)))) - 0.5 * d * np.log(2 * np.pi)


@pytest.mark.parametrize("n,d", [(40, 1), (33, 3), (17, 8)])
def test_mvn_forward_matches_scipy(run, n, d):
    rng = np.random.default_rng(d)
    x, mu, L = mvn_case(rng, n, d)
    Lgarbage = L + np.triu(rng.normal(size=(d, d)), 1)  # never read
    (got,) = run("corvane_mvn_logp_fwd", outs(((n,), np.float64)), x, mu, Lgarbage)
    want = stats.multivariate_normal(mu, L @ L.T).logpdf(x)
    np.testing.assert_allclose(got, np.atleast_1d(want), rtol=1e-11, atol=1e-11)
    assert_f32_is_narrowed_f64(run, "corvane_mvn_logp_fwd", [(n,)], x, mu, L)


def test_mvn_vjp_matches_jax_and_differences(run):
    rng = np.random.default_rng(7)
    n, d = 23, 4
    x, mu, L = mvn_case(rng, n, d)
    L = L + np.triu(rng.normal(size=(d, d)), 1)
    cot = rng.normal(size=n)
    dx, dmu, dL = run("corvane_mvn_logp_vjp", outs(((n, d), np.float64), ((d,), np.float64), ((d, d), np.float64)),
                      x, mu, L, cot)
    _, pull = jax.vjp(mvn_ref, jnp.asarray(x), jnp.asarray(mu), jnp.asarray(L))
    rx, rmu, rL = pull(jnp.asarray(cot))
    np.testing.assert_allclose(dx, rx, rtol=1e-11, atol=1e-12)
    np.testing.assert_allclose(dmu, rmu, rtol=1e-11, atol=1e-12)
    np.testing.assert_allclose(dL, rL, rtol=1e-11, atol=1e-12)
    assert np.all(dL[np.triu_indices(d, 1)] == 0)
    fwd = lambda x, mu, L: cot * run("corvane_mvn_logp_fwd", outs(((n,), np.float64)), x, mu, L)[0]
    np.testing.assert_allclose(dL, central_difference(fwd, [x, mu, L], 2, 1e-6), rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(dmu, central_difference(fwd, [x, mu, L], 1, 1e-6), rtol=1e-6, atol=1e-6)
    assert_f32_is_narrowed_f64(run, "corvane_mvn_logp_vjp", [(n, d), (d,), (d, d)], x, mu, L, cot)


def mvn_vjp_in_order(x, mu, L, cot):
    """The VJP step by step in f64: each point's forward and back substitution, then every entry of dmu
    and dL as a pairwise sum over the points in order."""
    n, d = x.shape
    z, w = np.zeros((n, d)), np.zeros((n, d))
    for i in range(n):
        for j in range(d):
            r = x[i, j] - mu[j]
            for k in range(j):
                r = r - L[j, k] * z[i, k]
            z[i, j] = r / L[j, j]
        for a in reversed(range(d)):
            r = z[i, a]
            for b in range(a + 1, d):
                r = r - L[b, a] * w[i, b]
            w[i, a] = r / L[a, a]
    dmu = np.array([pairwise_sum(cot * w[:, j]) for j in range(d)])
    dL = np.zeros((d, d))
    for a in range(d):
        for b in range(a + 1):
            t = w[:, a] * z[:, b] + -1.0 / L[a, a] if a == b else w[:, a] * z[:, b]
            dL[a, b] = pairwise_sum(cot * t)
    return w * -cot[:, None], dmu, dL


# Dimensions on both sides of the register widths (2, 4 and 8 entries of a row at a time), point counts
# below and above a block of eight terms and several blocks of points with a short last one, and a factor
# with entries above its diagonal. Finite operands, where every entry's rounding shows the order of its
# sum; and a NaN coordinate with an infinite cotangent (the NaN reaches every w, so every entry).
@pytest.mark.parametrize("edge", [False, True], ids=["finite", "nan-inf"])
@pytest.mark.parametrize("n,d", [(1, 1), (21, 3), (9, 5), (37, 8), (19, 9), (70, 17), (530, 10)])
def test_mvn_vjp_bits_of_each_entrys_pairwise_sum(run, n, d, edge):
    rng = np.random.default_rng(n * 31 + d)
    x, mu, L = mvn_case(rng, n, d)
    cot = rng.normal(size=n)
    if edge and n > 8:
        x[3, d - 1], cot[5] = np.nan, np.inf
    Lg = L + np.triu(rng.normal(size=(d, d)), 1)
    got = run("corvane_mvn_logp_vjp", outs(((n, d), np.float64), ((d,), np.float64), ((d, d), np.float64)),
              x, mu, Lg, cot)
    for g, want in zip(got, mvn_vjp_in_order(x, mu, L, cot)):
        np.testing.assert_array_equal(g, want)
    # Points run a register at a time: each log-density is the one its point gives alone.
    (logp,) = run("corvane_mvn_logp_fwd", outs(((n,), np.float64)), x, mu, Lg)
    alone = [run("corvane_mvn_logp_fwd", outs(((1,), np.float64)), x[i:i + 1], mu, Lg)[0][0] for i in range(n)]
    np.testing.assert_array_equal(logp, alone)


def test_mvn_one_dimension_and_shapes(run):
    x = np.array([0.5, -2.0, 3.0])
    (got,) = run("corvane_mvn_logp_fwd", outs(((3,), np.float64)), x, np.array(0.25), np.array(-2.0))
    want = (-0.5 * ((x - 0.25) / -2.0) ** 2 - np.log(2.0)) - 0.5 * 1.8378770664093453
    np.testing.assert_array_equal(got, want)
    # n comes from the output, d from mu: any shape of x with n * d elements is accepted
    rng = np.random.default_rng(1)
    x, mu, L = mvn_case(rng, 6, 2)
    (a,) = run("corvane_mvn_logp_fwd", outs(((6,), np.float64)), x, mu, L)
    (b,) = run("corvane_mvn_logp_fwd", outs(((2, 3), np.float64)), x.reshape(3, 4), mu, L.reshape(-1))
    np.testing.assert_array_equal(a, b.reshape(-1))


@pytest.mark.sanitized
def test_mvn_empty_sets(run):
    # no points: nothing to write forward, zero gradients backward
    (out,) = run("corvane_mvn_logp_fwd", outs(((0,), np.float64)), np.zeros((0, 3)), np.zeros(3), np.eye(3))
    assert out.size == 0
    dx, dmu, dL = run("corvane_mvn_logp_vjp", outs(((0, 3), np.float64), ((3,), np.float64), ((3, 3), np.float64)),
                      np.zeros((0, 3)), np.ones(3), np.eye(3), np.zeros(0))
    assert dx.size == 0 and np.all(dmu == 0) and np.all(dL == 0)
    # no dimensions: every density is -0.0
    (out,) = run("corvane_mvn_logp_fwd", outs(((4,), np.float64)), np.zeros(0), np.zeros(0), np.zeros(0))
    np.testing.assert_array_equal(out, np.zeros(4))
    assert np.all(np.signbit(out))


MVN_ERRORS = [
    ("fwd", (6,), (3,), (9,), (3,), None, "mvn shape mismatch"),
    ("fwd", (6,), (2,), (3,), (3,), None, "mvn shape mismatch"),
    ("vjp", (6,), (2,), (4,), (3,), [(6,), (2,), (3,)], "mvn vjp shape mismatch"),
    ("vjp", (6,), (2,), (4,), (3,), [(5,), (2,), (4,)], "mvn vjp shape mismatch"),
    ("vjp", (6,), (2,), (4,), (2,), [(6,), (2,), (4,)], "mvn vjp shape mismatch"),
    # a factor shorter than d * d is refused, not read past its end
    ("vjp", (6,), (2,), (3,), (3,), [(6,), (2,), (4,)], "mvn vjp shape mismatch"),
    ("vjp", (6,), (2,), (5,), (3,), [(6,), (2,), (4,)], "mvn vjp shape mismatch"),
]


@pytest.mark.parametrize("pass_,xs,mus,Ls,ns,grads,message", MVN_ERRORS)
@pytest.mark.sanitized
def test_mvn_errors(pass_, xs, mus, Ls, ns, grads, message):
    ops = [np.ones(xs), np.ones(mus), np.ones(Ls)]
    if pass_ == "fwd":
        err = kernel_error("corvane_mvn_logp_fwd", outs((ns, np.float64)), *ops)
    else:
        err = kernel_error("corvane_mvn_logp_vjp", [(g, np.float64) for g in grads], *ops, np.ones(ns))
    assert err.endswith(message), err


INF, NAN = np.inf, np.nan
L_EYE = np.eye(3)
L_MIX = np.array([[1.0, 0.0, 0.0], [0.5, 2.0, 0.0], [0.0, -0.3, -1.0]])  # zeros below the diagonal too


def assert_limit_of(got, ref):
    """got at infinite coordinates against ref at +-1e300 in their place: the entries ref has beyond
    1e200 are infinite in got with ref's sign, the others equal."""
    got, ref = np.asarray(got, np.float64), np.asarray(ref, np.float64)
    far = np.isinf(got)
    np.testing.assert_array_equal(np.sign(got[far]), np.sign(ref[far]))
    assert np.all(np.abs(ref[far]) > 1e200) and not np.any(np.abs(ref[~far]) > 1e200), (got, ref)
    np.testing.assert_allclose(got[~far], ref[~far], rtol=1e-12, atol=1e-300)


# Points with infinite coordinates (mu 0) beside a finite one: the density vanishes (-inf), also where the
# substitution meets inf - inf; NaN only from NaN. The gradient is the limit of the derivative as the
# coordinates grow ("limit": against jax.grad of the jnp formula at +-1e300), NaN where the
# substitution meets inf - inf.
MVN_INFINITE = [
    pytest.param([INF, 0.0, 1.0], L_EYE, "limit", id="inf, identity"),
    pytest.param([INF, 0.0, 1.0], L_MIX, "limit", id="inf, factor with zeros"),
    pytest.param([0.0, -INF, 1.0], L_MIX, "limit", id="-inf in the middle"),
    pytest.param([1.0, 0.0, INF], L_MIX, "limit", id="inf last"),
    pytest.param([INF, -INF, 0.0], L_MIX, "limit", id="inf and -inf"),
    pytest.param([INF, INF, 0.0], L_MIX, "nan", id="inf - inf in the substitution"),
    pytest.param([NAN, INF, 0.0], L_MIX, "nan", id="NaN beside inf"),
]


@pytest.mark.sanitized
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("point,L,grad", MVN_INFINITE)
def test_mvn_infinite_coordinates(point, L, grad, dtype):
    x = np.array([point, [0.1, -0.2, 0.3]])
    mu, cot = np.zeros(3), np.array([1.0, -0.5])
    f = multivariate.mvn_logp
    g = jax.grad(lambda x, m, L: jnp.sum(f(x, m, L) * jnp.asarray(cot, dtype)), argnums=(0, 1, 2))
    args = [jnp.asarray(a, dtype) for a in (x, mu, L)]
    wide = [jnp.asarray(np.asarray(a), np.float64) for a in args]
    for ff, gg in ((f, g), (jax.jit(f), jax.jit(g))):
        value, grads = np.asarray(ff(*args)), gg(*args)
        assert value.dtype == dtype
        if np.isnan(point).any():
            assert np.isnan(value[0])
        else:
            assert value[0] == -np.inf
        np.testing.assert_allclose(value[1], mvn_ref(wide[0], wide[1], wide[2])[1], rtol=1e-6 if dtype == np.float32 else 1e-13)
        if dtype == np.float32:  # widened, computed in f64 and narrowed
            for a, b in zip(grads, g(*wide)):
                np.testing.assert_array_equal(a, np.asarray(b).astype(np.float32))
        elif grad == "nan":
            assert np.isnan(grads[0][0]).all() and np.isnan(grads[1]).all()
        else:
            stand_in = np.where(np.isinf(x), np.sign(x) * 1e300, x)
            ref = jax.grad(lambda x, m, L: jnp.sum(mvn_ref(x, m, L) * cot), argnums=(0, 1, 2))(stand_in, mu, L)
            for a, b in zip(grads, ref):
                assert_limit_of(a, b)
    # an infinite mean leaves every finite point outside the density
    assert np.all(np.asarray(f(jnp.zeros((2, 3)), jnp.array([0.0, -INF, 0.0]), jnp.eye(3))) == -np.inf)


# ---------------------------------------------------------------------------------------------------
# Mixture log-likelihood


def mixture_ref(loglik, logw, xp=jnp):
    logpi = logw - jax.scipy.special.logsumexp(logw)
    return jax.scipy.special.logsumexp(loglik + logpi, axis=-1)


@pytest.mark.parametrize("N,K", [(25, 1), (31, 4), (7, 9), (40, 9), (13, 14), (21, 17)])
def test_mixture_forward_and_vjp(run, N, K):
    rng = np.random.default_rng(K)
    loglik = rng.normal(size=(N, K)) * 3 - 700.0  # far below exp's range: the shifts keep it finite
    logw = rng.normal(size=K) + 5.0
    (got,) = run("corvane_mixture_fwd", outs(((N,), np.float64)), loglik, logw)
    want = special.logsumexp(loglik + logw - special.logsumexp(logw), axis=1)
    np.testing.assert_allclose(got, want, rtol=1e-13)
    cot = rng.normal(size=N)
    dl, dw = run("corvane_mixture_vjp", outs(((N, K), np.float64), ((K,), np.float64)), loglik, logw, cot)
    _, pull = jax.vjp(mixture_ref, jnp.asarray(loglik), jnp.asarray(logw))
    rl, rw = pull(jnp.asarray(cot))
    np.testing.assert_allclose(dl, rl, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(dw, rw, rtol=1e-10, atol=1e-13)
    fwd = lambda l, w: cot * run("corvane_mixture_fwd", outs(((N,), np.float64)), l, w)[0]
    np.testing.assert_allclose(dw, central_difference(fwd, [loglik, logw], 1, 1e-4), atol=1e-6)
    assert_f32_is_narrowed_f64(run, "corvane_mixture_vjp", [(N, K), (K,)], loglik + 700, logw, cot)


def test_mixture_special_values(run):
    # one component: the log-likelihood itself; its gradient passes the cotangent through
    ll = np.array([[-1.5], [2.0]])
    (got,) = run("corvane_mixture_fwd", outs(((2,), np.float64)), ll, np.array([0.3]))
    np.testing.assert_array_equal(got, (ll[:, 0] + 0.3) - 0.3)
    dl, dw = run("corvane_mixture_vjp", outs(((2, 1), np.float64), ((1,), np.float64)), ll, np.array([0.3]),
                 np.array([2.0, -1.0]))
    np.testing.assert_array_equal(dl[:, 0], [2.0, -1.0])
    np.testing.assert_array_equal(dw, [0.0])
    # no components: every row is -inf, and both gradients are empty
    (got,) = run("corvane_mixture_fwd", outs(((3,), np.float64)), np.zeros(0), np.zeros(0))
    np.testing.assert_array_equal(got, [-np.inf] * 3)
    dl, dw = run("corvane_mixture_vjp", outs(((3, 0), np.float64), ((0,), np.float64)), np.zeros((3, 0)),
                 np.zeros(0), np.ones(3))
    assert dl.size == 0 and dw.size == 0
    # no observations: zero weight gradients
    dl, dw = run("corvane_mixture_vjp", outs(((0, 3), np.float64), ((3,), np.float64)), np.zeros((0, 3)),
                 np.ones(3), np.zeros(0))
    np.testing.assert_array_equal(dw, np.zeros(3))


@pytest.mark.parametrize("dtype", [pytest.param(np.float64, marks=pytest.mark.sanitized), np.float32])
@pytest.mark.parametrize("w", [-0.0, 0.75])
def test_mixture_one_component_is_the_term_with_zeros_positive(run, dtype, w):
    """One component: each row's log-likelihood is its term (loglik + logw) - logw itself, as log(1) + term
    gives it: a -0 term is +0, infinities pass, NaN stays NaN; finite rows beside non-finite ones in a
    register of rows, and a short last register."""
    x = np.array([-0.0, 1.5, 0.0, -np.inf, -2.25, np.nan, 5e-324, np.inf, -1e30, -0.0, 3.0, -0.0, 7.0], dtype)
    ws = np.array([w], dtype)
    (got,) = run("corvane_mixture_fwd", outs(((x.size,), dtype)), x[:, None], ws)
    term = (x + ws[0]) - (ws[0] + dtype(0.0))  # the weights' log-normaliser of one weight is w + 0
    want = term + dtype(0.0)
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(np.signbit(got), np.signbit(want))


@pytest.mark.parametrize("K", [8, pytest.param(9, marks=pytest.mark.sanitized), 16, 33])
def test_mixture_f32_whole_registers_are_the_narrowed_f64(run, K):
    """f32 rows are read and their dloglik written a square at a time (eight rows by eight components with
    AVX-512, four by four with AVX; a short last register of rows and a short last slot of components
    the other way): every row and component is the f64 result narrowed, infinite, NaN and dominated
    terms included."""
    rng = np.random.default_rng(200 + K)
    N = 45
    loglik = rng.normal(size=(N, K)) * 4
    loglik[rng.integers(0, N, 5), rng.integers(0, K, 5)] = [-np.inf, np.inf, 800.0, -1e3, 60.0]
    loglik[11] = -np.inf
    with_nan = loglik.copy()
    with_nan[20, K // 2] = np.nan  # (every dlogw NaN: the finite case apart)
    logw, cot = rng.normal(size=K), rng.normal(size=N)
    for ll in (loglik, with_nan):
        assert_f32_is_narrowed_f64(run, "corvane_mixture_fwd", [(N,)], ll, logw)
        assert_f32_is_narrowed_f64(run, "corvane_mixture_vjp", [(N, K), (K,)], ll, logw, cot)


INF = np.inf
# Rows of component log-likelihoods with infinities and NaN: -inf and +inf as logsumexp gives them, NaN
# only from NaN.
MIXTURE_ROWS = [
    pytest.param([-INF, -INF, -INF], id="outside every support"),
    pytest.param([-INF, 0.5, -INF], id="one component"),
    pytest.param([INF, 0.5, -INF], id="+inf"),
    pytest.param([INF, INF, 0.0], id="two +inf"),
    pytest.param([np.nan, 0.5, 1.0], id="NaN"),
    pytest.param([np.nan, -INF, -INF], id="NaN among -inf"),
    pytest.param([np.nan, INF, 0.0], id="NaN beside +inf"),
    pytest.param([-700.0, 0.5, 1.0], id="finite"),
]


@pytest.mark.parametrize("dtype", [jnp.float64, jnp.float32])
@pytest.mark.parametrize("row", MIXTURE_ROWS)
def test_mixture_infinite_and_nan_components(row, dtype):
    logw = jnp.array([0.2, -0.4, 1.1], dtype)
    loglik = jnp.array([row, [0.1, 0.2, 0.3]], dtype)  # a finite row beside it
    want = np.asarray(mixture_ref(loglik.astype(jnp.float64), logw.astype(jnp.float64)))
    for f in (multivariate.mixture_logp, jax.jit(multivariate.mixture_logp)):
        got = np.asarray(f(loglik, logw))
        assert got.dtype == dtype
        np.testing.assert_allclose(got, want.astype(dtype), rtol=1e-6 if dtype == jnp.float32 else 1e-14)
    # a summed log-likelihood is -inf (or +inf) where one point is, NaN only where one is NaN
    total = np.float64(multivariate.mixture_logp(loglik, logw).sum())
    np.testing.assert_allclose(total, want.sum(), rtol=1e-5)
    # the responsibilities share each row's largest terms: an infinite row's gradient is finite, splitting
    # the cotangent over the terms at the row's value (all of a -inf row's, the +inf ones)
    dl, dw = jax.grad(lambda l, w: multivariate.mixture_logp(l, w).sum(), argnums=(0, 1))(loglik, logw)
    dl = np.asarray(dl, np.float64)
    if np.isnan(row).any():
        assert np.isnan(dl[0]).all() and np.isnan(dw).all()
    elif np.isinf(want[0]):
        top = np.asarray(row) == want[0]
        np.testing.assert_array_equal(dl[0], np.where(top, 1.0 / top.sum(), 0.0).astype(dtype))
        assert np.isfinite(dw).all()
    else:
        _, pull = jax.vjp(mixture_ref, loglik.astype(jnp.float64), logw.astype(jnp.float64))
        np.testing.assert_allclose(dl, pull(jnp.ones(2))[0], rtol=1e-6 if dtype == jnp.float32 else 1e-12, atol=1e-30)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("K", [1, 2, 3, 5, 7, 8, 13, 15, 16, 31])
def test_mixture_row_keeps_its_bits_in_any_company(K, dtype):
    """Rows run a register or two at a time and the weight gradient sums the rows in blocks: each row's
    value and responsibilities are the bits of the row alone, and dlogw is the pairwise sum over the rows
    in order of each row's own term (one row's dlogw; in f32, whose terms are rounded, to the sum's
    rounding). Infinite rows sit in the first and in the second register of a pair, with four lanes and
    with eight."""
    rng = np.random.default_rng(K)
    N = 530  # two blocks of 256 rows and a short one
    loglik = rng.normal(size=(N, K)) * 4
    loglik[5], loglik[13], loglik[1, 0], loglik[7, 0], loglik[9, -1] = -np.inf, -np.inf, np.inf, np.inf, np.nan
    logw, cot = rng.normal(size=K), rng.normal(size=N)
    loglik, logw, cot = loglik.astype(dtype), logw.astype(dtype), cot.astype(dtype)
    (logp,) = run_kernel("corvane_mixture_fwd", outs(((N,), dtype)), loglik, logw)
    dl, dw = run_kernel("corvane_mixture_vjp", outs(((N, K), dtype), ((K,), dtype)), loglik, logw, cot)
    terms = []
    for i in range(N):
        assert logp[i].tobytes() == run_kernel("corvane_mixture_fwd", outs(((1,), dtype)), loglik[i:i + 1],
                                               logw)[0].tobytes()
        one = run_kernel("corvane_mixture_vjp", outs(((1, K), dtype), ((K,), dtype)), loglik[i:i + 1],
                         logw, cot[i:i + 1])
        assert dl[i].tobytes() == one[0][0].tobytes()
        terms.append(one[1])
    assert np.isnan(dw).all()  # the NaN row's
    # dlogw again without the NaN (a NaN row makes every component's sum NaN)
    loglik[9, -1] = 0.5
    dw = run_kernel("corvane_mixture_vjp", outs(((N, K), dtype), ((K,), dtype)), loglik, logw, cot)[1]
    terms[9] = run_kernel("corvane_mixture_vjp", outs(((1, K), dtype), ((K,), dtype)), loglik[9:10], logw,
                          cot[9:10])[1]
    terms = np.array(terms, np.float64)
    want = np.array([pairwise_sum(terms[:, k]) for k in range(K)])
    assert np.isfinite(want).all()
    if dtype == np.float64:
        np.testing.assert_array_equal(dw, want)
    else:
        assert np.all(np.abs(dw - want) <= 1e-6 * np.abs(terms).sum(axis=0))


MIXTURE_ERRORS = [
    ("fwd", (3, 2), (3,), (3,), None, "mixture shape mismatch"),
    ("vjp", (3, 2), (2,), (3,), [(3, 2), (3,)], "mixture vjp shape mismatch"),
    ("vjp", (3, 2), (2,), (2,), [(3, 2), (2,)], "mixture vjp shape mismatch"),
    ("vjp", (3, 2), (2,), (3,), [(5,), (2,)], "mixture vjp shape mismatch"),
]


@pytest.mark.parametrize("pass_,ls,ws,ns,grads,message", MIXTURE_ERRORS)
@pytest.mark.sanitized
def test_mixture_errors(pass_, ls, ws, ns, grads, message):
    if pass_ == "fwd":
        err = kernel_error("corvane_mixture_fwd", outs((ns, np.float64)), np.zeros(ls), np.zeros(ws))
    else:
        err = kernel_error("corvane_mixture_vjp", [(g, np.float64) for g in grads], np.zeros(ls), np.zeros(ws),
                           np.ones(ns))
    assert err.endswith(message), err


# ---------------------------------------------------------------------------------------------------
# Kernel density estimate


def kde_ref(x, s, h):
    z = (x[:, None] - s[None, :]) / h
    return jax.scipy.special.logsumexp(-0.5 * z * z, axis=1) - jnp.log(s.shape[0] * h) - LOG_SQRT_2PI


def test_kde_forward_matches_scipy(run):
    rng = np.random.default_rng(3)
    s = rng.normal(size=300)
    x = np.concatenate([rng.normal(size=50) * 2, [40.0, -25.0]])
    h = 0.4
    (got,) = run("corvane_kde_fwd", outs(((x.size,), np.float64)), x, s, np.array(h))
    kde = stats.gaussian_kde(s, bw_method=h / np.std(s, ddof=1))
    np.testing.assert_allclose(got, kde.logpdf(x), rtol=1e-12)
    assert_f32_is_narrowed_f64(run, "corvane_kde_fwd", [(x.size,)], x, s, [h])


def test_kde_far_query_stays_finite(run):
    (got,) = run("corvane_kde_fwd", outs(((2,), np.float64)), np.array([100.0, 1e3]), np.zeros(1), np.ones(1))
    np.testing.assert_array_equal(got, [-5000.0 + -LOG_SQRT_2PI, -500000.0 + -LOG_SQRT_2PI])
    # a NaN sample spoils every value although the shift skips it
    (got,) = run("corvane_kde_fwd", outs(((2,), np.float64)), np.zeros(2), np.array([0.0, np.nan]), np.ones(1))
    assert np.all(np.isnan(got))


def test_kde_vjp_matches_jax_and_differences(run):
    rng = np.random.default_rng(4)
    s = rng.normal(size=37)
    x = rng.normal(size=29) * 1.5
    h = np.array([0.6])
    cot = rng.normal(size=29)
    dx, ds, dh = run("corvane_kde_vjp", outs(((29,), np.float64), ((37,), np.float64), ((1,), np.float64)),
                     x, s, h, cot)
    _, pull = jax.vjp(kde_ref, jnp.asarray(x), jnp.asarray(s), jnp.asarray(h[0]))
    rx, rs, rh = pull(jnp.asarray(cot))
    np.testing.assert_allclose(dx, rx, rtol=1e-11, atol=1e-13)
    np.testing.assert_allclose(ds, rs, rtol=1e-11, atol=1e-13)
    np.testing.assert_allclose(dh[0], rh, rtol=1e-11)
    fwd = lambda x, s, h: cot * run("corvane_kde_fwd", outs(((29,), np.float64)), x, s, h)[0]
    np.testing.assert_allclose(ds, central_difference(fwd, [x, s, h], 1, 1e-6), atol=1e-7)
    np.testing.assert_allclose(dh, central_difference(fwd, [x, s, h], 2, 1e-6), rtol=1e-7)
    assert_f32_is_narrowed_f64(run, "corvane_kde_vjp", [(29,), (37,), (1,)], x, s, h, cot)


def kde_vanishing_ref(x, s, h):
    """The jnp formula over the finite samples (an infinite one adds 0 to the density and its weight is
    0), and its gradient; the infinite samples' cotangent 0."""
    s = np.asarray(s, np.float64)
    keep = np.isfinite(s)
    f = lambda x, sf, h: kde_ref(x, sf, h) - jnp.log(s.size / keep.sum())
    value = f(jnp.array([x]), jnp.asarray(s[keep]), h)[0]
    dx, dsf, dh = jax.grad(lambda x, sf, h: f(x, sf, h).sum(), argnums=(0, 1, 2))(jnp.array([x]), jnp.asarray(s[keep]), h)
    ds = np.zeros(s.size)
    ds[keep] = dsf
    return value, (dx[0], ds, dh)


# Queries where the density vanishes and where it stays representable: -inf, NaN only from NaN (or an
# infinite query at an infinite sample, inf - inf). The gradient is the derivative's limit: the nearest
# samples share the weight (the largest ones at x = +inf); "ref" rows are jax.grad of the jnp formula.
KDE_INFINITE = [
    pytest.param(INF, [0.0, 1.0], -INF, (-INF, [0.0, INF], INF), id="+inf"),
    pytest.param(-INF, [0.0, 1.0, 0.0], -INF, (INF, [-INF, 0.0, -INF], INF), id="-inf, nearest twice"),
    pytest.param(1e200, [0.0, 3e199], -INF, (-7e199, [0.0, 7e199], INF), id="finite, z^2 overflows"),
    pytest.param(1e200, [0.0, 1.0], -INF, (-1e200, [0.0, 1e200], INF), id="finite, distances round alike"),
    pytest.param(1.5e154, [0.0, 1e140], "ref", "ref", id="z^2 overflows, z^2/2 does not"),
    pytest.param(0.5, [0.0, INF, -INF], "ref", "ref", id="infinite samples"),
    pytest.param(INF, [0.0, INF], NAN, (NAN, [NAN, NAN], NAN), id="inf at an infinite sample"),
    pytest.param(NAN, [0.0, 1.0], NAN, (NAN, [NAN, NAN], NAN), id="NaN"),
]


@pytest.mark.sanitized
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("x,samples,value,grads", KDE_INFINITE)
def test_kde_infinite_and_vanishing_queries(x, samples, value, grads, dtype):
    h = 1.0
    f = lambda x, s, h: multivariate.kde_logp(x, s, h)
    g = jax.grad(lambda x, s, h: f(x, s, h).sum(), argnums=(0, 1, 2))
    with np.errstate(over="ignore"):  # f32: the far finite queries become +inf
        args = tuple(jnp.asarray(np.asarray(a, dtype)) for a in ([x, 0.25], samples, h))  # a finite query beside
    wide = [jnp.asarray(np.asarray(a), np.float64) for a in args]
    if value == "ref":
        value, grads = kde_vanishing_ref(x, samples, h)
    for ff, gg in ((f, g), (jax.jit(f), jax.jit(g))):
        got, dgot = np.asarray(ff(*args)), gg(*args)
        assert got.dtype == dtype
        np.testing.assert_allclose(got[1], kde_vanishing_ref(0.25, np.asarray(args[1], np.float64), h)[0], rtol=1e-6)
        if dtype == np.float32:  # widened, computed in f64 and narrowed
            np.testing.assert_array_equal(got, np.asarray(ff(*wide)).astype(np.float32))
            for a, b in zip(dgot, gg(*wide)):
                np.testing.assert_array_equal(a, np.asarray(b).astype(np.float32))
            continue
        np.testing.assert_allclose(got[0], value, rtol=1e-14)
        # the query's own terms: its dx, and the other cotangents less the finite query's
        _, (fx, fs, fh) = kde_vanishing_ref(0.25, samples, h)
        np.testing.assert_allclose(dgot[0][0], grads[0], rtol=1e-14)
        with np.errstate(invalid="ignore"):
            np.testing.assert_allclose(np.asarray(dgot[1]) - np.where(np.isfinite(dgot[1]), fs, 0),
                                       np.where(np.isfinite(dgot[1]), grads[1], dgot[1]), rtol=1e-12, atol=1e-12)
            np.testing.assert_allclose(dgot[2] - (fh if np.isfinite(dgot[2]) else 0), grads[2], rtol=1e-12)


def kde_mpmath(x, samples, h, cot=1.0):
    """The log-density and its gradient (dx, dsamples, dh, times cot) at one query, in 2000-bit
    arithmetic."""
    import mpmath

    with mpmath.workprec(2000):
        x, h, c = mpmath.mpf(float(x)), mpmath.mpf(float(h)), mpmath.mpf(float(cot))
        s = [mpmath.mpf(float(v)) for v in samples]
        t = [-((x - v) / h) ** 2 / 2 for v in s]
        top = max(t)
        e = [mpmath.exp(v - top) for v in t]
        w = [v / sum(e) for v in e]
        value = top + mpmath.log(sum(e)) - mpmath.log(len(s) * h) - mpmath.log(2 * mpmath.pi) / 2
        ds = [wi * (x - v) / h**2 * c for wi, v in zip(w, s)]
        dh = (sum(wi * (x - v) ** 2 / h**3 for wi, v in zip(w, s)) - 1 / h) * c
        return float(value), (-float(sum(ds)), np.array([float(v) for v in ds]), float(dh))


# Queries far beyond the samples (|x - s| and the half squares round alike for every sample), or with
# samples whose distances round alike: the weight is the exact one, all of it on the nearest sample once
# the distances differ beyond rounding, split by the true ratios where they differ by little.
KDE_FAR = [
    pytest.param(1e20, [0.0, 1.0, 2.0], 1.0, id="far right"),
    pytest.param(-1e20, [2.0, 0.0, 1.0], 1.0, id="far left"),
    pytest.param(3e19, [1.0, 2.0, 0.0, 2.0], 1.0, id="far right, nearest twice"),
    pytest.param(1e300, [2.0, 1.0, 0.0], 1.0, id="density vanishes, right"),
    pytest.param(-1e300, [1.0, 0.0, 2.0], 1.0, id="density vanishes, left"),
    pytest.param(1e160, [2e-160, 0.0, 1e-160], 1.0, id="density vanishes, weights e^-1 apart"),
    pytest.param(1e10, [3e-10, 0.0, 1e-10], 1.0, id="weights e^-1 apart"),
    pytest.param(2.0**332 * (1 + 2**-52), [-(2.0**272), 2.0**332 * (2 + 2**-51)], 1e-60,
                 id="density vanishes, either side, distances round alike"),
    pytest.param(1e200, [-1e200, 3e200], 1.0, id="density vanishes, equally near either side"),
    # samples exactly as far on either side share the weight equally; one whose distance only rounds
    # alike to theirs is nearer and takes it all, whichever comes first
    pytest.param(0.5, [0.0, 1.0, 1.0, 0.0, 3.0], 0.7, id="midway between samples"),
    pytest.param(2.0**66, [0.0, 2.0**67], 1.0, id="far, equally near either side"),
    pytest.param(2.0**66, [0.0, 2.0**67, 1.0], 1.0, id="far, either side and a nearer one rounding alike"),
    pytest.param(2.0**66, [1.0, 2.0**67, 0.0], 1.0, id="far, the nearer one first"),
    pytest.param(2.0**66, [2.0**67, 1.0, 2.0**67, 0.0], 1.0, id="far, the nearer one between"),
]


@pytest.mark.sanitized
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("x,samples,h", KDE_FAR)
def test_kde_far_queries_weigh_the_nearest_samples(x, samples, h, dtype):
    with np.errstate(over="ignore"):
        args = [np.asarray(a, dtype) for a in ([x], samples, h)]
    if not np.all(np.isfinite(args[0])) or args[2] == 0:
        pytest.skip("beyond float32")
    value, (dx, ds, dh) = kde_mpmath(args[0][0], args[1], args[2])
    f = lambda x, s, h: multivariate.kde_logp(x, s, h).sum()
    for gg in (jax.grad(f, argnums=(0, 1, 2)), jax.jit(jax.grad(f, argnums=(0, 1, 2)))):
        gx, gs, gh = (np.asarray(g) for g in gg(*args))
        assert gs.dtype == dtype
        rtol = 1e-6 if dtype == np.float32 else 1e-12
        with np.errstate(over="ignore"):
            want = [np.asarray(v, dtype) for v in (dx, ds, dh)]
        np.testing.assert_allclose(gs, want[1], rtol=rtol, atol=0)
        np.testing.assert_allclose(gx[0], want[0], rtol=rtol)
        np.testing.assert_allclose(gh, want[2], rtol=rtol)
    with np.errstate(over="ignore"):
        want = np.asarray(value, dtype)
    np.testing.assert_allclose(np.asarray(multivariate.kde_logp(*args))[0], want, rtol=rtol)


@pytest.mark.sanitized
@pytest.mark.parametrize("h,scale,cot", [(1e-300, 1e-150, 1e-200), (1e300, 1e150, 1e300)],
                         ids=["h 1e-300", "h 1e300"])
@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
def test_kde_gradient_at_extreme_bandwidths(h, scale, cot, jit):
    """dx and the samples' cotangents where a quotient by h on the way would overflow (1e450 for a
    result of 1e250) or vanish (1e-450 for 1e-150): the results are the exact ones."""
    rng = np.random.default_rng(4)
    x, s = rng.normal(size=1) * scale, rng.normal(size=9) * scale
    _, (dx, ds, _) = kde_mpmath(x[0], s, h, cot)
    got = run_kernel("corvane_kde_vjp", outs(((1,), np.float64), ((9,), np.float64), ((1,), np.float64)), x, s,
                     np.array([h]), np.array([cot]), jit=jit)
    np.testing.assert_allclose(got[0], [dx], rtol=1e-12)
    np.testing.assert_allclose(got[1], ds, rtol=1e-12, atol=1e-12 * np.max(np.abs(ds)))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
def test_kde_midway_queries_match_jax(dtype, jit):
    """Queries exactly midway between samples on a grid (each equally near two of them, with duplicates),
    beside queries moved off the midpoints in the same registers: every gradient against jax.vjp of the
    formula in f64."""
    rng = np.random.default_rng(11)
    s = (rng.integers(0, 12, 300) * 0.25).astype(dtype)
    x = (rng.integers(0, 12, 61) * 0.25 + 0.125).astype(dtype)
    x[::5] += dtype(0.05)
    h, cot = dtype(0.2), rng.normal(size=61).astype(dtype)
    f = lambda x, s, h: multivariate.kde_logp(x, s, h)
    f = jax.jit(f) if jit else f
    got = jax.vjp(f, x, s, h)[1](cot)
    want = jax.vjp(kde_ref, *(jnp.asarray(a, np.float64) for a in (x, s, h)))[1](jnp.asarray(cot, np.float64))
    rtol = 1e-5 if dtype == np.float32 else 1e-11
    for g, w in zip(got, want):
        assert g.dtype == dtype
        np.testing.assert_allclose(g, w, rtol=rtol, atol=rtol * np.max(np.abs(w)))


@pytest.mark.parametrize("M", [37, 8200, 33000, 66000])
def test_kde_query_keeps_its_bits_in_any_company(M):
    """Queries run several to a register (and the distances kept for the sum up to 65536 samples, 32768
    in the gradient's own passes with AVX-512 registers, formed again beyond; the gradient's weights made
    of the sum's terms up to 32768 samples, formed again beyond, and for a query whose density vanishes
    or whose cotangent is infinite): each query's value and gradient are the bits of the query alone."""
    rng = np.random.default_rng(5)
    s, x, h = rng.normal(size=M), np.concatenate([rng.normal(size=10) * 2, [30.0, 1e300, 0.5]]), np.array([0.3])
    n = x.size
    (fwd,) = run_kernel("corvane_kde_fwd", outs(((n,), np.float64)), x, s, h)
    np.testing.assert_allclose(fwd[:-2], kde_ref(x[:-2], s, h[0]), rtol=1e-12)
    cot = rng.normal(size=n)
    cot[-1] = np.inf
    vjp = lambda q, c: run_kernel("corvane_kde_vjp", outs((q.shape, np.float64), ((M,), np.float64),
                                                            ((1,), np.float64)), q, s, h, c)
    dx = vjp(x, cot)[0]
    np.testing.assert_allclose(dx[:-2], jax.vjp(lambda x: kde_ref(x, s, h[0]), x[:-2])[1](cot[:-2])[0], rtol=1e-10)
    for i in range(n):
        assert fwd[i].tobytes() == run_kernel("corvane_kde_fwd", outs(((1,), np.float64)), x[i:i + 1], s, h)[0].tobytes()
        assert dx[i].tobytes() == vjp(x[i:i + 1], cot[i:i + 1])[0].tobytes()


def kde_repeated_values(kind):
    """Samples with few distinct values (the kernels form each value's terms once): a grid with signed
    zeros, a tiny and a far value, queried midway (mirror ties), where distances round alike (3e16), where
    the density vanishes and at +-inf and NaN; and integer draws."""
    rng = np.random.default_rng(11)
    if kind == "grid":
        s = rng.choice([-3.0, -1.0, 0.0, -0.0, 2.0, 2.5, 7.0, 40.0, 1e-300], 61)
        x = np.array([-2.0, 2.25, 1.0, 0.5, 21.0, 3e16, -3e16, 1e300, -INF, INF, 1e-300, NAN, 5.0, -40.0, 100.0,
                      0.0, 2.5])
        h = 0.3
    else:
        s = np.floor(rng.normal(0, 30, 600))
        x = np.concatenate([rng.normal(0, 40, 21), [200.0, -1e3]])
        h = 0.7
    return x, s, np.array([h]), rng.normal(size=x.size)


# sha256 (first 32 hex digits) of the f64 then f32 forward and VJP results' bytes, as the kernels give
# them without forming each distinct value's terms once (every sample in turn)
KDE_REPEATED_BITS = {"grid": "4c325c33c1d8f2908697c4c8f7ec89f6", "draws": "abebc0bc96a49cbeb2b9f1f96b1ea023"}


@pytest.mark.sanitized
@pytest.mark.parametrize("kind", ["grid", "draws"])
def test_kde_repeated_values_keep_their_bits(kind):
    import hashlib

    x, s, h, cot = kde_repeated_values(kind)
    got = []
    for dt in (np.float64, np.float32):
        with np.errstate(over="ignore"):  # 1e300 is +inf in f32
            args = [a.astype(dt) for a in (x, s, h)]
        got += run_kernel("corvane_kde_fwd", [((x.size,), dt)], *args)
        got += run_kernel("corvane_kde_vjp", [((x.size,), dt), ((s.size,), dt), ((1,), dt)], *args, cot.astype(dt))
    assert hashlib.sha256(b"".join(g.tobytes() for g in got)).hexdigest()[:32] == KDE_REPEATED_BITS[kind]
    if kind == "draws":  # every operand's gradient against the plain formula's
        _, pull = jax.vjp(kde_ref, jnp.asarray(x), jnp.asarray(s), jnp.asarray(h[0]))
        np.testing.assert_allclose(got[0], kde_ref(x, s, h[0]), rtol=1e-13)
        for g, want in zip(got[1:4], pull(jnp.asarray(cot))):
            np.testing.assert_allclose(g, np.reshape(want, g.shape), rtol=1e-10, atol=1e-12 * np.max(np.abs(want)))


# the same digest of the far terms' case below, as the kernels gave it with each register's exponentials
# one after another
KDE_FAR_TERMS_BITS = "bbfb221707216d26790681775d8739e5"


@pytest.mark.sanitized
def test_kde_far_terms_keep_their_bits():
    # distinct samples up to 80 bandwidths from the queries: terms in exp's normal range, in its subnormal
    # one and at +0 share registers (1 518, 47 and 1 074 of them), beside a NaN query
    import hashlib

    rng = np.random.default_rng(12)
    s = rng.uniform(-60.0, 60.0, 203)
    x = np.concatenate([rng.uniform(-20.0, 20.0, 12), [0.0, NAN]])
    h, cot = np.array([1.0]), rng.normal(size=x.size)
    got = []
    for dt in (np.float64, np.float32):
        args = [a.astype(dt) for a in (x, s, h)]
        got += run_kernel("corvane_kde_fwd", [((x.size,), dt)], *args)
        got += run_kernel("corvane_kde_vjp", [((x.size,), dt), ((s.size,), dt), ((1,), dt)], *args, cot.astype(dt))
    assert hashlib.sha256(b"".join(g.tobytes() for g in got)).hexdigest()[:32] == KDE_FAR_TERMS_BITS
    # without the NaN query, every operand's gradient against the plain formula's
    x, cot = x[:-1], cot[:-1]
    got = run_kernel("corvane_kde_vjp", [((x.size,), np.float64), ((s.size,), np.float64), ((1,), np.float64)],
                     x, s, h, cot)
    _, pull = jax.vjp(kde_ref, jnp.asarray(x), jnp.asarray(s), jnp.asarray(h[0]))
    for g, want in zip(got, pull(jnp.asarray(cot))):
        np.testing.assert_allclose(g, np.reshape(want, g.shape), rtol=1e-10, atol=1e-12 * np.max(np.abs(want)))
    np.testing.assert_allclose(run_kernel("corvane_kde_fwd", [((x.size,), np.float64)], x, s, h)[0],
                               kde_ref(x, s, h[0]), rtol=1e-13)


@pytest.mark.sanitized
def test_kde_empty_sets(run):
    # no samples: NaN densities; gradients -0/h * cot and a bandwidth term -1/h per query
    (got,) = run("corvane_kde_fwd", outs(((3,), np.float64)), np.zeros(3), np.zeros(0), np.ones(1))
    assert np.all(np.isnan(got))
    cot = np.array([1.0, 2.0, -0.5])
    dx, ds, dh = run("corvane_kde_vjp", outs(((3,), np.float64), ((0,), np.float64), (((), np.float64))),
                     np.zeros(3), np.zeros(0), np.array(2.0), cot)
    np.testing.assert_array_equal(dx, np.zeros(3))
    assert ds.size == 0 and dh == np.sum(cot * (-1.0 / 2.0))
    # no queries: zero sample and bandwidth gradients
    dx, ds, dh = run("corvane_kde_vjp", outs(((0,), np.float64), ((4,), np.float64), ((1,), np.float64)),
                     np.zeros(0), np.ones(4), np.ones(1), np.zeros(0))
    np.testing.assert_array_equal(ds, np.zeros(4))
    np.testing.assert_array_equal(dh, [0.0])


@pytest.mark.parametrize("h,nout,grads,message", [
    ((2,), 3, None, "kde shape mismatch"),
    ((1,), 2, None, "kde shape mismatch"),
    ((2,), 3, [(3,), (4,), (1,)], "kde vjp shape mismatch"),
    ((1,), 2, [(3,), (4,), (1,)], "kde vjp shape mismatch"),
    ((1,), 3, [(3,), (3,), (1,)], "kde vjp shape mismatch"),
    ((1,), 3, [(3,), (4,), (2,)], "kde vjp shape mismatch"),
])
@pytest.mark.sanitized
def test_kde_errors(h, nout, grads, message):
    x, s = np.zeros(3), np.zeros(4)
    if grads is None:
        err = kernel_error("corvane_kde_fwd", outs(((nout,), np.float64)), x, s, np.ones(h))
    else:
        err = kernel_error("corvane_kde_vjp", [(g, np.float64) for g in grads], x, s, np.ones(h), np.ones(nout))
    assert err.endswith(message), err


# ---------------------------------------------------------------------------------------------------
# Histogram density


def test_histogram_forward_matches_rv_histogram(run):
    rng = np.random.default_rng(5)
    edges = np.sort(rng.uniform(-3, 3, size=9))
    counts = rng.integers(1, 20, size=8).astype(np.float64)
    x = rng.uniform(edges[0], edges[-1], size=200)
    (got,) = run("corvane_histogram_fwd", outs(((200,), np.float64)), x, edges, counts)
    want = np.log(stats.rv_histogram((counts, edges), density=False).pdf(x) + 1e-300)
    np.testing.assert_allclose(got, want, rtol=1e-13)


@pytest.mark.sanitized
def test_histogram_bins_and_edges(run):
    edges = np.array([0.0, 1.0, 3.0, 4.0])
    counts = np.array([2.0, 0.0, 6.0])
    x = np.array([1.0, 3.0, 4.0, 99.0, -5.0, np.nan, 2.0])
    (got,) = run("corvane_histogram_fwd", outs(((7,), np.float64)), x, edges, counts)
    b0, b2 = np.log((2.0 / 8.0) / 1.0 + 1e-300), np.log((6.0 / 8.0) / 1.0 + 1e-300)
    empty = np.log(1e-300)
    assert empty == -690.7755278982137
    # inner edges go to the bin above; the top edge and beyond to the last bin; below and NaN to bin 0
    np.testing.assert_array_equal(got, [empty, b2, b2, b2, b0, b0, empty])
    # one bin: the same value everywhere
    (got,) = run("corvane_histogram_fwd", outs(((3,), np.float64)), np.array([-9.0, 0.5, np.nan]),
                 np.array([0.0, 4.0]), np.array([5.0]))
    np.testing.assert_array_equal(got, [np.log(0.25 + 1e-300)] * 3)


def test_histogram_vjp(run):
    edges = np.array([0.0, 1.0, 3.0, 4.0, 6.0])
    counts = np.array([2.0, 0.0, 6.0, 1.0])
    x = np.array([0.5, 3.5, 3.2, 0.1, 9.0])
    cot = np.array([1.0, -2.0, 0.5, 3.0, 0.25])
    (dc,) = run("corvane_histogram_vjp", outs(((4,), np.float64)), x, edges, counts, cot)
    f = cot.sum() / counts.sum()
    want = [(1.0 + 3.0) / 2.0 - f, 0.0 / 1e-300 - f, (-2.0 + 0.5) / 6.0 - f, 0.25 / 1.0 - f]
    np.testing.assert_allclose(dc, want, rtol=1e-15)
    # the partials of the log-density by the counts, away from empty bins
    fwd = lambda c: cot * run("corvane_histogram_fwd", outs(((5,), np.float64)), x, edges, c)[0]
    counts = counts + 1.0
    (dc,) = run("corvane_histogram_vjp", outs(((4,), np.float64)), x, edges, counts, cot)
    np.testing.assert_allclose(dc, central_difference(fwd, [counts], 0, 1e-5), rtol=1e-6)
    # no points: -0/total everywhere
    (dc,) = run("corvane_histogram_vjp", outs(((4,), np.float64)), np.zeros(0), edges, counts, np.zeros(0))
    np.testing.assert_array_equal(dc, np.zeros(4))


def histogram_formula(x, edges, counts, cot):
    """sum cot log(c_b / total / w_b + 1e-300) in jax.numpy, the bins by numpy (ascending edges)."""
    b = np.clip(np.searchsorted(edges, x, side="right") - 1, 0, counts.size - 1)
    width = jnp.asarray(np.diff(edges))[b]
    return lambda c: jnp.sum(cot * jnp.log(c[b] / c.sum() / width + 1e-300))


# The count gradient is the derivative of the documented formula everywhere: at a bin of count 0 the
# 1e-300 alone keeps the logarithm finite, so the derivative there is 1 / (1e-300 total w_b) per point,
# and such points add nothing to the other bins' (r / (r + 1e-300) = 0); a count whose ratio is near
# 1e-300 takes its share of both.
HISTOGRAM_COUNT_GRADIENT = [
    pytest.param([1.5, 0.5, 2.9, 3.5, 5.0, 1.0], [2.0, 0.0, 6.0, 1e-290], id="points in an empty bin"),
    pytest.param([1.5, 2.0], [2.0, 0.0, 6.0, 1.0], id="only the empty bin"),
    pytest.param([0.5, 3.5, 9.0], [2.0, 0.0, 6.0, 1.0], id="none in the empty bin"),
]


@pytest.mark.sanitized
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("x,counts", HISTOGRAM_COUNT_GRADIENT)
def test_histogram_count_gradient_is_the_formulas(x, counts, dtype):
    edges = np.array([0.0, 1.0, 3.0, 4.0, 6.0])
    x, counts = np.asarray(x), np.asarray(counts)
    cot = np.linspace(1.0, -0.5, x.size)
    args = [np.asarray(a, dtype) for a in (x, edges, counts, cot)]  # f32: the 1e-290 count is 0
    wide = [a.astype(np.float64) for a in args]
    want = jax.grad(histogram_formula(wide[0], wide[1], wide[2], wide[3]))(jnp.asarray(wide[2]))
    f = lambda c: jnp.sum(multivariate.histogram_logp(args[0], args[1], c) * args[3])
    for gg in (jax.grad(f), jax.jit(jax.grad(f))):
        got = np.asarray(gg(jnp.asarray(args[2])))
        assert got.dtype == dtype
        with np.errstate(over="ignore"):  # f32: 2.5e299 is +inf
            np.testing.assert_allclose(got, np.asarray(want).astype(dtype), rtol=1e-6 if dtype == np.float32 else 1e-13)
    if np.all((x >= 1.0) & (x < 3.0)):  # every point in the empty bin: the other bins' derivatives are 0
        assert np.all(got[[0, 2, 3]] == 0) and got[1] == (np.inf if dtype == np.float32 else 0.5 / (1e-300 * 9.0 * 2.0))


def histogram_bisect_bins(x, edges):
    """The bins as the bisection defines them, probe by probe, compared in the operands' type."""
    B = edges.size - 1

    def bisect(v):
        lo, hi = 0, B
        while hi - lo > 1:
            mid = (lo + hi) // 2
            lo, hi = (mid, hi) if v >= edges[mid] else (lo, mid)
        return lo

    return np.array([bisect(v) for v in x])


def check_histogram_bits(x, edges, counts, cot):
    """Both targets against the formulas on the bisection's bins: the forward's bin log-density (to the
    last place numpy's logarithm may differ in) and, bit for bit, the VJP's pairwise sums per bin in
    point order (f32 operands widened, the width formed in f32, the results rounded once), where a point
    in another bin moves a sum of random cotangents."""
    dtype = edges.dtype
    b = histogram_bisect_bins(x, edges)
    wide = lambda a: np.asarray(a, np.float64)
    total = pairwise_sum(wide(counts))
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        ratio = wide(counts) / total / wide(np.diff(edges))
        want = np.log(ratio + 1e-300)[b].astype(dtype)
        rho = np.where(ratio == np.inf, 1.0, ratio / (ratio + 1e-300))
    (got,) = run_kernel("corvane_histogram_fwd", outs(((x.size,), dtype)), x, edges, counts)
    np.testing.assert_allclose(got, want, rtol=2.5e-16 if dtype == np.float64 else 1.2e-7, atol=0)
    g = np.array([pairwise_sum(wide(cot[b == k])) for k in range(counts.size)])
    # a bin without points has no own term, whatever its width (NaN beside a NaN edge)
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        own = np.where(np.isin(np.arange(counts.size), b), g / wide(counts) * rho, 0.0)
        want = (own - pairwise_sum(rho[b] * wide(cot)) / total).astype(dtype)
    (got,) = run_kernel("corvane_histogram_vjp", outs(((counts.size,), dtype)), x, edges, counts, cot)
    np.testing.assert_array_equal(got, want)
    return b


@pytest.mark.sanitized
@pytest.mark.parametrize("B", [2, 3, 5, 33, 64, 100])
def test_histogram_bins_follow_the_bisection_for_any_edges(B):
    """The points are binned side by side with a fixed step count: for edges in any order (and NaN) each
    point takes the bin the bisection's own probes give, and the gradient's sums are the pairwise sums per
    bin in point order."""
    rng = np.random.default_rng(B)
    edges = rng.normal(size=B + 1)
    edges[rng.integers(0, B + 1)] = np.nan
    x = np.concatenate([rng.normal(size=300), edges[:5], [np.nan, -np.inf, np.inf]])
    counts = rng.integers(1, 9, size=B).astype(np.float64)
    cot = rng.normal(size=x.size)
    b = check_histogram_bits(x, edges, counts, cot)
    # the edge gradient's bins in jax.numpy: probe by probe (unrolled and as a loop), and from the probes'
    # tree
    for search in (multivariate._histogram_bisect, multivariate._histogram_bisect_loop, multivariate._histogram_tree):
        np.testing.assert_array_equal(jax.jit(search, static_argnums=(2, 3))(x, edges, B, jnp.int32), b)


# Bin counts on both sides of where counting the inner edges stops at each level (f64: 73 and 74 bins at
# baseline, 81 and 82 at x86-64-v3, 33 and 34 at x86-64-v4; f32: 57 and 58, 161 and 162, 65 and 66)
# and of the search's step counts.
HISTOGRAM_BINS = [2, 3, 17, 33, 34, 57, 58, 65, 66, 73, 74, 81, 82, 129, 161, 162, 1000, 4097]


def ascending_histograms(B, dtype, rng):
    """(kind, x, edges [B + 1], counts [B]) for ascending edges of three kinds: quantiles of discrete
    data (tied edges), distinct, and two infinite edges at each end. The points lie on every edge,
    between every two, around and beyond them, with NaN, +-inf and one just below the first edge; the
    counts are a distinct value per bin."""
    for kind in ("quantiles of discrete data", "distinct", "infinite ends"):
        if kind == "quantiles of discrete data":
            edges = np.quantile(rng.poisson(4.0, 500), np.linspace(0.0, 1.0, B + 1))
        else:
            edges = np.sort(rng.normal(size=B + 1))
            if kind == "infinite ends" and B >= 5:
                edges[:2], edges[-2:] = -np.inf, np.inf
        edges = edges.astype(dtype)
        finite = edges[np.isfinite(edges)]
        mid = (finite[:-1] + finite[1:]) / 2
        x = np.concatenate([rng.permutation(np.concatenate([edges, mid, rng.normal(size=300) * 3])),
                            [np.nan, -np.inf, np.inf, np.nextafter(finite[0], -np.inf)]]).astype(dtype)
        yield kind, x, edges, (rng.permutation(B) + 1.0).astype(dtype)


# Ascending edges are binned by counting the inner edges (a few) or by a search whose steps all points
# share (many), in lanes at x86-64-v4: both must give the bisection's bins, on ties, infinite edges,
# points on and between edges, NaN and infinite points, and point counts that leave partial lane
# vectors, tiles of four and blocks.
@pytest.mark.sanitized
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("B", HISTOGRAM_BINS)
def test_histogram_ascending_edges_give_the_bisections_bins(B, dtype):
    rng = np.random.default_rng(B)
    for kind, x, edges, counts in ascending_histograms(B, dtype, rng):
        cot = rng.normal(size=x.size).astype(dtype)
        for n in (x.size, 257, 17, 1):
            b = check_histogram_bits(x[:n], edges, counts, cot[:n])
            if n == x.size:
                # the edge gradient's bins in jax.numpy, on the same ties
                for search in (multivariate._histogram_bisect, multivariate._histogram_bisect_loop,
                               multivariate._histogram_tree):
                    np.testing.assert_array_equal(jax.jit(search, static_argnums=(2, 3))(x, edges, B, jnp.int32), b)


# With many points a bin the VJP counts and places the points in four quarters side by side (from 64
# points a bin up to 2^17 points): each bin's group must keep point order across the quarters' seams,
# the remainder in the last quarter.
@pytest.mark.sanitized
@pytest.mark.parametrize("n", [639, 640, 643, 2**17])
def test_histogram_vjp_quarters_keep_point_order(n):
    rng = np.random.default_rng(n)
    edges = np.sort(rng.normal(size=11))
    x = rng.normal(size=n) * 2
    x[::97] = np.nan
    counts = rng.integers(1, 9, 10).astype(np.float64)
    check_histogram_bits(x, edges, counts, rng.normal(size=n))


# Subnormal points beside an edge at 0 (and -0 against +0): XLA's CPU code reads subnormal numbers as
# 0, the kernels compare exactly; the edge gradient must take each point in the bin the forward and the
# count gradient took it in.
@pytest.mark.sanitized
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("bins", [3, 40])  # the unrolled bisection and every bin's slope; the loop and the points'
def test_histogram_edge_gradient_of_subnormal_points(dtype, bins):
    tiny = np.finfo(dtype).smallest_subnormal
    edges = np.concatenate([[-1.0, 0.0], np.linspace(0.5, 2.0, bins - 1)]).astype(dtype)  # bin 1 starts at 0
    x = np.array([-tiny, tiny, -0.0, 0.0, -2 * tiny, 0.25, 1.5], dtype)
    counts = np.arange(1.0, bins + 1.0).astype(dtype)
    cot = np.array([1.0, 2.0, -0.5, 0.75, 4.0, -3.0, 0.5], dtype)
    b = histogram_bisect_bins(x, edges)
    assert list(b[:5]) == [0, 1, 1, 1, 0]
    width = np.diff(edges.astype(np.float64))
    d = np.bincount(b, cot.astype(np.float64), bins) / width  # every ratio here is far above 1e-300
    want = np.concatenate([d, [0.0]]) - np.concatenate([[0.0], d])
    f = lambda e: jnp.sum(multivariate.histogram_logp(x, e, counts) * cot)
    for grad in (jax.grad(f), jax.jit(jax.grad(f))):
        np.testing.assert_allclose(grad(jnp.asarray(edges)), want.astype(dtype), rtol=1e-6 if dtype == np.float32 else 1e-13)


# rho = r / (r + 1e-300) is exactly 1 from r = 2^-943 on, and the VJP skips the division there: around
# that point (and through the range where it is not 1) the VJP keeps the formula's bits.
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_histogram_vjp_near_the_density_floor(dtype):
    edges = np.array([0.0, 1.0, 2.0, 3.0], dtype)
    x = np.array([0.5, 1.5, 2.5, 1.25], dtype)
    cot = np.array([1.0, -0.75, 0.5, 2.0], dtype)
    if dtype == np.float32:
        # f32 counts cannot come near the floor: the smallest positive count and a large total
        check_histogram_bits(x, edges, np.array([1e-45, 3e38, 1.0], dtype), cot)
        return
    for r in (2.0**-943, np.nextafter(2.0**-943, 0), np.nextafter(2.0**-943, 1), 1e-284, 1.2e-284, 1e-290,
              1e-300, 5e-324):
        counts = np.array([1.0, r, 1.0])  # total 2 + r = 2: the middle bin's ratio is r / 2
        check_histogram_bits(x, edges, counts * np.array([1.0, 2.0, 1.0]), cot)


# Edges in other orders, traced (so unchecked): the forward bins by the kernel's bisection, and the edge
# gradient must be that forward's derivative, in the same bins.
HISTOGRAM_EDGE_ORDERS = [
    pytest.param([0.0, 2.0, 1.0, 3.0, 4.0], id="two inner edges swapped"),
    pytest.param([1.0, 0.0, 2.0, 3.0, 5.0, 4.0], id="outer pairs swapped"),
    pytest.param([0.0, 3.0, 1.0, 4.0, 2.0, 5.0, 6.0], id="interleaved"),
    pytest.param([2.0, 4.0, 0.0, 1.0, 5.0, 3.0, 7.0, 6.0, 8.0], id="shuffled, eight bins"),
]


@pytest.mark.sanitized
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("edges", HISTOGRAM_EDGE_ORDERS)
def test_histogram_edge_gradient_of_unordered_edges_is_the_forwards(edges, dtype):
    edges = np.asarray(edges)
    B = edges.size - 1
    rng = np.random.default_rng(B)
    counts = rng.integers(1, 9, size=B).astype(np.float64)
    x = rng.uniform(edges.min() - 1, edges.max() + 1, 400)
    x = x[np.min(np.abs(x[:, None] - edges[None, :]), axis=1) > 0.05]  # no bin changes under the differences
    forward = jax.jit(multivariate.histogram_logp)
    # only points in bins of positive width: a negative one's value is NaN
    x = x[np.isfinite(np.asarray(forward(x, edges, counts)))][:40]
    cot = rng.normal(size=x.size)
    f = lambda e: np.asarray(forward(x, e, counts)) * cot
    want = central_difference(f, [edges], 0, 1e-3)
    grad = jax.jit(jax.grad(lambda e: jnp.sum(forward(x.astype(dtype), e, counts.astype(dtype)) * cot.astype(dtype))))
    got = np.asarray(grad(jnp.asarray(edges, dtype)))
    assert got.dtype == dtype
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def test_histogram_f32_width_is_single_precision(run):
    edges = np.array([1.0, 1.0 + 2**-20, 2.0], np.float32)
    (got,) = run("corvane_histogram_fwd", outs(((1,), np.float32)), np.array([1.0], np.float32), edges,
                 np.array([1.0, 1.0], np.float32))
    width = np.float64(np.float32(edges[1] - edges[0]))
    assert got[0] == np.float32(np.log((1.0 / 2.0) / width + 1e-300))


def test_histogram_without_bins(run):
    (out,) = run("corvane_histogram_fwd", outs(((0,), np.float64)), np.zeros(0), np.zeros(1), np.zeros(0))
    assert out.size == 0
    (out,) = run("corvane_histogram_vjp", outs(((0,), np.float64)), np.zeros(0), np.zeros(1), np.zeros(0),
                 np.zeros(0))
    assert out.size == 0
    err = kernel_error("corvane_histogram_fwd", outs(((2,), np.float64)), np.zeros(2), np.zeros(1), np.zeros(0))
    assert err.endswith("histogram: 2 points but no bins")


@pytest.mark.parametrize("target,ne,ncot,nout,message", [
    ("corvane_histogram_fwd", 4, None, 2, "histogram shape mismatch"),
    ("corvane_histogram_fwd", 3, None, 3, "histogram shape mismatch"),
    ("corvane_histogram_vjp", 4, 2, 3, "histogram vjp shape mismatch"),
    ("corvane_histogram_vjp", 3, 3, 3, "histogram vjp shape mismatch"),
    ("corvane_histogram_vjp", 4, 3, 2, "histogram vjp shape mismatch"),
])
@pytest.mark.sanitized
def test_histogram_errors(target, ne, ncot, nout, message):
    ops = [np.zeros(3), np.arange(ne, dtype=np.float64), np.ones(3)] + ([] if ncot is None else [np.ones(ncot)])
    err = kernel_error(target, outs(((nout,), np.float64)), *ops)
    assert err.endswith(message), err


# ---------------------------------------------------------------------------------------------------
# Correlation Cholesky factor and Gaussian copula


def corr_chol_ref(theta, h, xp=jnp):
    """The factor row by row in jax.numpy (or numpy)."""
    rows = [xp.eye(h)[0]]
    for i in range(1, h):
        w, row = 1.0, []
        for j in range(i):
            z = xp.tanh(theta[i * (i - 1) // 2 + j])
            row.append(z * xp.sqrt(w))
            w = w * (1 - z * z)
        row.append(xp.sqrt(xp.maximum(w, 1e-12)))
        rows.append(xp.concatenate([xp.stack(row), xp.zeros(h - i - 1)]))
    return xp.stack(rows)


def corr_chol(run, theta, h, dtype=np.float64, shape=None):
    return run("corvane_corr_chol_fwd", outs((shape or (h, h), dtype)), np.asarray(theta, dtype))[0]


@pytest.mark.parametrize("h", [2, 3, 6])
def test_corr_chol_forward(run, h):
    theta = np.random.default_rng(h).normal(size=h * (h - 1) // 2) * 1.5
    L = corr_chol(run, theta, h)
    np.testing.assert_allclose(L, corr_chol_ref(theta, h, np), rtol=1e-12, atol=1e-16)
    np.testing.assert_allclose(np.diag(L @ L.T), np.ones(h), rtol=1e-14)
    assert np.all(np.triu(L, 1) == 0) and np.all(np.diag(L) > 0)
    # [1, h, h] is the same factor; f32 is the narrowed f64
    np.testing.assert_array_equal(corr_chol(run, theta, h, shape=(1, h, h))[0], L)
    assert_f32_is_narrowed_f64(run, "corvane_corr_chol_fwd", [(h, h)], theta)


def module_sech2(t):
    """sech^2 t as the kernel forms it, with the module's exp."""
    e = ours.exp(-2.0 * abs(t))
    return (4.0 * e) / ((1.0 + e) * (1.0 + e))


def test_corr_chol_small_and_degenerate(run):
    t = 0.7
    L = corr_chol(run, [t], 2)
    z = ours.tanh(t)  # the module's tanh
    np.testing.assert_array_equal(L, [[1.0, 0.0], [z, math.sqrt(module_sech2(t))]])
    # rank 0: h = 1 (the output) or one value (theta, h = 2)
    assert corr_chol(run, np.zeros(0), 1, shape=())[()] == 1.0
    np.testing.assert_array_equal(corr_chol(run, np.array(t), 2), L)
    assert corr_chol(run, np.zeros(0), 0, shape=(0, 0)).size == 0
    # a NaN spoils the rest of its row, diagonal included; a saturated tanh leaves sech^2(40) of the
    # row's norm to the values after it and floors the diagonal
    L = corr_chol(run, [0.1, np.nan, 0.2, 0.3, 40.0, 0.5], 4)
    assert np.isnan(L[2, 0:3]).all() and not np.isnan(np.delete(L, 2, axis=0)).any()
    np.testing.assert_array_equal(jax.jit(multivariate.corr_cholesky)(jnp.array([0.1, np.nan, 0.2, 0.3, 40.0, 0.5])), L)
    w = module_sech2(0.3)
    assert L[3, 1] == math.sqrt(w) and L[3, 3] == 1e-6
    assert L[3, 2] == ours.tanh(0.5) * math.sqrt(w * module_sech2(40.0)) and 3e-18 < L[3, 2] < 4e-18
    np.testing.assert_array_equal(L[1], corr_chol(run, [0.1], 2)[1].tolist() + [0.0, 0.0])


# The diagonal is the square root of what the row leaves, prod sech^2(theta_j), floored at 1e-6: from
# |theta| = acosh(1e6) = 14.5087 for a row of one value, from sum log cosh(theta_j) = ln(1e6) = 13.8155
# for several; the row's norm then exceeds 1 by at most 1e-12 (else it is 1 to rounding).
@pytest.mark.parametrize("theta, floored", [([14.50], False), ([-14.51], True), ([40.0], True),
                                            ([0.0, 7.6, -7.6], False), ([0.0, 7.7, -7.7], True),
                                            ([0.0, 13.0, 2.0], False), ([0.0, 13.2, 2.0], True)])
def test_corr_chol_diagonal_floor(theta, floored):
    L = np.asarray(multivariate.corr_cholesky(jnp.array(theta)))
    h = L.shape[0]
    log_cosh = sum(math.log(math.cosh(t)) for t in theta[(h - 1) * (h - 2) // 2:])
    assert (L[-1, -1] == 1e-6) == floored == (log_cosh > math.log(1e6))
    assert L[-1, -1] >= 1e-6 and -4.5e-16 <= L[-1] @ L[-1] - 1.0 <= 1.0001e-12


def test_corr_chol_vjp_matches_jax_and_differences(run):
    h = 5
    rng = np.random.default_rng(9)
    theta = rng.normal(size=10)
    cot = rng.normal(size=(h, h))
    (dt,) = run("corvane_corr_chol_vjp", outs(((10,), np.float64)), theta, cot)
    _, pull = jax.vjp(lambda t: corr_chol_ref(t, h), jnp.asarray(theta))
    np.testing.assert_allclose(dt, pull(jnp.asarray(cot))[0], rtol=1e-12, atol=1e-14)
    fwd = lambda t: cot * corr_chol(run, t, h)
    np.testing.assert_allclose(dt, central_difference(fwd, [theta], 0, 1e-6), rtol=1e-7, atol=1e-9)
    # the cotangent above the diagonal has no effect
    (dt2,) = run("corvane_corr_chol_vjp", outs(((10,), np.float64)), theta, cot + np.triu(rng.normal(size=(h, h)), 1))
    np.testing.assert_array_equal(dt, dt2)
    assert_f32_is_narrowed_f64(run, "corvane_corr_chol_vjp", [(10,)], theta, cot)


# The floored diagonal is the constant 1e-6: its cotangent reaches no value (a saturated tanh included),
# while the entry beside it passes sech^2. Through the copula at the floor, theta's gradient is
# sech^2(theta) y_1 z_0 / 1e-6 with y_1 = (z_1 - tanh(theta) z_0) / 1e-6: -0.42 at theta = 14.64 and u =
# (0.3, 0.7) (its cotangent on the diagonal, about -1e18, meets a zero tangent).
@pytest.mark.sanitized
@pytest.mark.parametrize("t", [14.625, -15.5, 18.75, 40.0, np.inf])
def test_corr_chol_floored_diagonal_passes_no_cotangent(run, t):
    assert corr_chol(run, [t], 2)[1, 1] == 1e-6
    (dt,) = run("corvane_corr_chol_vjp", outs(((1,), np.float64)), np.array([t]), np.array([[5.0, 7.0], [0.0, 1e30]]))
    assert dt[0] == 0.0
    (dt,) = run("corvane_corr_chol_vjp", outs(((1,), np.float64)), np.array([t]), np.array([[0.0, 0.0], [1.0, 1e30]]))
    with mp.workdps(30):
        want = float(mp.sech(mp.mpf(t)) ** 2) if np.isfinite(t) else 0.0
    np.testing.assert_allclose(dt[0], want, rtol=6e-16)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_copula_theta_gradient_at_the_floor(dtype):
    u = np.array([[0.3, 0.7]], dtype)
    theta = np.array([14.640625], dtype)
    got = jax.grad(lambda t: multivariate.copula_logp(u, t).sum())(theta)
    with mp.workdps(30):
        z0, z1 = (mp.sqrt(2) * mp.erfinv(2 * mp.mpf(float(v)) - 1) for v in u[0])
        t = mp.mpf(float(theta[0]))
        want = float((z1 - mp.tanh(t) * z0) * z0 * mp.sech(t) ** 2 / mp.mpf(1e-12))
    assert -0.43 < want < -0.41
    np.testing.assert_allclose(got, [want], rtol=1e-13 if dtype == np.float64 else 1e-6)


@pytest.mark.parametrize("target,theta,shape,message", [
    ("corvane_corr_chol_fwd", 3, (9,), "corr_chol shape mismatch"),      # flat: h = 9
    ("corvane_corr_chol_fwd", 2, (3, 3), "corr_chol shape mismatch"),
    ("corvane_corr_chol_fwd", 3, (2, 3, 3), "corr_chol shape mismatch"),
    ("corvane_corr_chol_vjp", 2, (3, 3), "corr_chol vjp shape mismatch"),
    ("corvane_corr_chol_vjp", 3, (9,), "corr_chol vjp shape mismatch"),
])
@pytest.mark.sanitized
def test_corr_chol_errors(target, theta, shape, message):
    if target.endswith("fwd"):
        err = kernel_error(target, outs((shape, np.float64)), np.zeros(theta))
    else:
        err = kernel_error(target, outs(((theta,), np.float64)), np.zeros(theta), np.zeros(shape))
    assert err.endswith(message), err


def test_corr_chol_vjp_gradient_length_is_checked():
    err = kernel_error("corvane_corr_chol_vjp", outs(((2,), np.float64)), np.zeros(3), np.zeros((3, 3)))
    assert err.endswith("corr_chol vjp shape mismatch")


def copula_ref(u, theta, xp=jnp):
    d = u.shape[-1]
    L = corr_chol_ref(theta, d, xp)
    z = jax.scipy.special.ndtri(u)
    y = jax.scipy.linalg.solve_triangular(L, z.T, lower=True).T
    return -0.5 * (xp.sum(y * y, -1) - xp.sum(z * z, -1)) - xp.sum(xp.log(xp.diag(L)))


def copula_case(rng, n, d):
    return rng.uniform(0.01, 0.99, size=(n, d)), rng.normal(size=d * (d - 1) // 2)


@pytest.mark.parametrize("d", [2, 3, 5])
def test_copula_forward_matches_scipy(run, d):
    rng = np.random.default_rng(d + 20)
    n = 40
    u, theta = copula_case(rng, n, d)
    (got,) = run("corvane_copula_fwd", outs(((n,), np.float64)), u, theta)
    L = corr_chol_ref(theta, d, np)
    z = stats.norm.ppf(u)
    want = stats.multivariate_normal(np.zeros(d), L @ L.T).logpdf(z) - stats.norm.logpdf(z).sum(axis=1)
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-12)
    # n comes from the output, d from u's last dimension
    (got2,) = run("corvane_copula_fwd", outs(((4, 10), np.float64)), u.reshape(4, 10, d), theta)
    np.testing.assert_array_equal(got2.reshape(-1), got)
    assert_f32_is_narrowed_f64(run, "corvane_copula_fwd", [(n,)], u, theta)


def test_copula_vjp_matches_jax_and_differences(run):
    rng = np.random.default_rng(31)
    n, d = 30, 4
    u, theta = copula_case(rng, n, d)
    cot = rng.normal(size=n)
    du, dt = run("corvane_copula_vjp", outs(((n, d), np.float64), ((6,), np.float64)), u, theta, cot)
    _, pull = jax.vjp(copula_ref, jnp.asarray(u), jnp.asarray(theta))
    ru, rt = pull(jnp.asarray(cot))
    np.testing.assert_allclose(du, ru, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(dt, rt, rtol=1e-11, atol=1e-13)
    fwd = lambda u, t: cot * run("corvane_copula_fwd", outs(((n,), np.float64)), u, t)[0]
    np.testing.assert_allclose(dt, central_difference(fwd, [u, theta], 1, 1e-6), rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(du, central_difference(fwd, [u, theta], 0, 1e-7), rtol=1e-5, atol=1e-7)
    assert_f32_is_narrowed_f64(run, "corvane_copula_vjp", [(n, d), (6,)], u, theta, cot)


@pytest.mark.sanitized
def test_copula_edges(run):
    # one dimension: the copula is uniform (-0.0), its gradient +-0, no theta
    u = np.array([[0.2], [0.9], [np.nan]])
    (got,) = run("corvane_copula_fwd", outs(((3,), np.float64)), u, np.zeros(0))
    np.testing.assert_array_equal(got[:2], [0.0, 0.0])
    assert np.all(np.signbit(got[:2])) and np.isnan(got[2])
    du, dt = run("corvane_copula_vjp", outs(((2, 1), np.float64), ((0,), np.float64)), u[:2], np.zeros(0),
                 np.ones(2))
    np.testing.assert_array_equal(du, np.zeros((2, 1)))
    # no dimensions: -0.0 per point
    (got,) = run("corvane_copula_fwd", outs(((3,), np.float64)), np.zeros((3, 0)), np.zeros(0))
    np.testing.assert_array_equal(got, np.zeros(3))
    # clamped scores: 0 like 1e-300, 1 like 1 - 2^-53; 0.5 is z = 0
    theta = np.array([0.4])
    pts = np.array([[0.0, 0.3], [1e-300, 0.3], [1.0, 0.3], [1 - 2.0**-53, 0.3], [0.5, 0.5]])
    (got,) = run("corvane_copula_fwd", outs(((5,), np.float64)), pts, theta)
    assert got[0] == got[1] and got[2] == got[3]
    np.testing.assert_allclose(got[4], math.log(math.cosh(0.4)), rtol=1e-14)
    # no points: zero theta gradient
    du, dt = run("corvane_copula_vjp", outs(((0, 3), np.float64), ((3,), np.float64)), np.zeros((0, 3)),
                 np.ones(3), np.zeros(0))
    np.testing.assert_array_equal(dt, np.zeros(3))


def test_copula_identity_factor_gradient(run):
    # theta = 0: L = I, and the entry of L[a, b] gets sum cot z_a z_b
    rng = np.random.default_rng(3)
    u = rng.uniform(0.05, 0.95, size=(9, 3))
    cot = rng.normal(size=9)
    du, dt = run("corvane_copula_vjp", outs(((9, 3), np.float64), ((3,), np.float64)), u, np.zeros(3), cot)
    np.testing.assert_array_equal(np.abs(du), np.zeros((9, 3)))
    z = stats.norm.ppf(u)
    np.testing.assert_allclose(dt, [np.sum(cot * z[:, a] * z[:, b]) for a, b in [(1, 0), (2, 0), (2, 1)]],
                               rtol=1e-12)


@pytest.mark.parametrize("target,ushape,theta,ncot,grads,message", [
    ("corvane_copula_fwd", (4, 3), 2, None, [(4,)], "copula shape mismatch"),
    ("corvane_copula_fwd", (4, 3), 3, None, [(3,)], "copula shape mismatch"),
    ("corvane_copula_fwd", (12,), 3, None, [(4,)], "copula shape mismatch"),
    ("corvane_copula_vjp", (4, 3), 3, 3, [(4, 3), (3,)], "copula vjp shape mismatch"),
    ("corvane_copula_vjp", (4, 3), 3, 4, [(3, 3), (3,)], "copula vjp shape mismatch"),
    ("corvane_copula_vjp", (4, 3), 3, 4, [(4, 3), (2,)], "copula vjp shape mismatch"),
    ("corvane_copula_vjp", (4, 3), 2, 4, [(4, 3), (2,)], "copula vjp shape mismatch"),
])
@pytest.mark.sanitized
def test_copula_errors(target, ushape, theta, ncot, grads, message):
    ops = [np.full(ushape, 0.5), np.zeros(theta)] + ([] if ncot is None else [np.ones(ncot)])
    err = kernel_error(target, [(g, np.float64) for g in grads], *ops)
    assert err.endswith(message), err


# ---------------------------------------------------------------------------------------------------
# Von Mises sampling


def vonmises_sample(run, u, mu, kappa, n, dtype=np.float64):
    args = [np.asarray(a, dtype) for a in (u, np.atleast_1d(mu), np.atleast_1d(kappa))]
    return run("corvane_vonmises_sample", outs(((n,), dtype)), *args)[0]


@pytest.mark.parametrize("kappa", [1e-9, 0.5, 4.0, 60.0])
def test_vonmises_samples_pass_ks(kappa):
    n, T = 4000, 12
    u = np.random.default_rng(int(kappa * 10) + 1).uniform(size=(n, T, 3))
    x = vonmises_sample(run_kernel, u, 0.7, kappa, n)
    assert np.all(np.isfinite(x)) and np.all(x >= -np.pi) and np.all(x < np.pi)
    k = max(kappa, 1e-6)
    cdf = lambda v: stats.vonmises.cdf(v, k, loc=0.7) - stats.vonmises.cdf(-np.pi, k, loc=0.7)
    assert stats.kstest(x, cdf).pvalue > 1e-3


def test_vonmises_sampler_rules(run):
    # the first accepted attempt wins; U3 < 0.5 takes the negative branch
    u = np.array([[0.3, 0.0, 0.9, 0.6, 0.0, 0.1]])
    x_pos = vonmises_sample(run, u, 0.0, 2.0, 1)
    u_neg = u.copy()
    u_neg[0, 2] = 0.2
    x_neg = vonmises_sample(run, u_neg, 0.0, 2.0, 1)
    assert x_pos[0] > 0 and x_neg[0] == -x_pos[0]
    # no attempt, no sample; an infinite concentration rejects everything
    x = vonmises_sample(run, np.zeros(0), 0.0, 1.0, 3)
    assert np.all(np.isnan(x))
    x = vonmises_sample(run, np.full((2, 3), 0.5), 0.0, np.inf, 2)
    assert np.all(np.isnan(x))
    # per-sample parameters, and a location that wraps
    u = np.random.default_rng(2).uniform(size=(3, 4, 3))
    x = vonmises_sample(run, u, [0.0, 2 * np.pi, -np.pi], [3.0, 3.0, 3.0], 3)
    x0 = vonmises_sample(run, u, 0.0, 3.0, 3)
    np.testing.assert_allclose(x[:2], [x0[0], x0[1]], atol=1e-12)
    # f32 buffers compute in f64 and narrow
    assert_f32_is_narrowed_f64(run, "corvane_vonmises_sample", [(3,)], u, [0.5], [3.0])


@pytest.mark.sanitized
def test_vonmises_wrap_edges(run):
    # U1 = 0.5 gives z = 0 and (near) theta = pi/2 ... instead pin the wrap through the location:
    # theta + mu = +-pi both land on -pi
    u = np.array([[0.0, 0.0, 0.9]])  # z = 1, f = 1, theta = 0, accepted
    x = vonmises_sample(run, u, np.pi, 1.0, 1)
    assert x[0] == -np.pi
    x = vonmises_sample(run, u, -np.pi, 1.0, 1)
    assert x[0] == -np.pi


def vonmises_dx_dkappa(x, mu, k):
    """-(dF/dkappa)/p from the distribution function's Bessel series in mpmath."""
    import mpmath as mp

    mp.mp.dps = 30
    out = []
    for xi, mi, ki in np.broadcast(x, mu, k):
        w = mp.mpf(float(np.mod(xi - mi + np.pi, 2 * np.pi) - np.pi))
        terms = int(30 + 4 * np.sqrt(ki))
        F = lambda kk: (w + mp.pi) / (2 * mp.pi) + mp.fsum(
            mp.besseli(n, kk) / mp.besseli(0, kk) * mp.sin(n * w) / n for n in range(1, terms)) / mp.pi
        p = mp.exp(ki * mp.cos(w)) / (2 * mp.pi * mp.besseli(0, ki))
        out.append(float(-mp.diff(F, mp.mpf(float(ki))) / p))
    return np.array(out)


def test_vonmises_bwd_matches_implicit_gradient(run):
    rng = np.random.default_rng(8)
    n = 12
    x = rng.uniform(-np.pi, np.pi, n)
    kappa = rng.uniform(0.3, 8.0, n)
    mu = rng.uniform(-1, 1, n)
    cot = rng.normal(size=n)
    dmu, dk = run("corvane_vonmises_sample_bwd", outs(((n,), np.float64), ((n,), np.float64)), mu, kappa, x, cot)
    np.testing.assert_array_equal(dmu, cot)
    np.testing.assert_allclose(dk, cot * vonmises_dx_dkappa(x, mu, kappa), rtol=1e-10, atol=1e-12)
    # shared parameters: pairwise sums over the samples; a NaN sample adds a zero term
    xs = np.append(x, np.nan)
    cs = np.append(cot, 5.0)
    dmu1, dk1 = run("corvane_vonmises_sample_bwd", outs(((1,), np.float64), ((1,), np.float64)),
                    np.array([0.2]), np.array([3.0]), xs, cs)
    np.testing.assert_allclose(dmu1, [cs.sum()], rtol=1e-15)
    _, dk_each = run("corvane_vonmises_sample_bwd", outs(((n,), np.float64), ((n,), np.float64)),
                     np.full(n, 0.2), np.full(n, 3.0), x, cot)
    np.testing.assert_allclose(dk_each, cot * vonmises_dx_dkappa(x, 0.2, 3.0), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(dk1, [dk_each.sum()], rtol=1e-13)
    dmu0, dk0 = run("corvane_vonmises_sample_bwd", outs(((1,), np.float64), ((1,), np.float64)),
                    np.array([0.2]), np.array([3.0]), np.zeros(0), np.zeros(0))
    assert dmu0[0] == 0.0 and dk0[0] == 0.0
    assert_f32_is_narrowed_f64(run, "corvane_vonmises_sample_bwd", [(n,), (1,)], mu, [2.0], x, cot)


def wrap_angle(v):
    """The samples' centred angle as the target forms it: fmod(v + pi, 2 pi) into [-pi, pi)."""
    r = np.fmod(np.asarray(v, np.float64) + np.pi, 2 * np.pi)
    return np.where(r < 0, r + 2 * np.pi, r) - np.pi


def vonmises_dx_dkappa_quad(w, k):
    """-(dF/dkappa)/p at the centred angle w by 60-digit quadrature of the density's kappa-derivative
    (cos t - A) p(t), A = I1/I0. dF/dkappa = int_{-pi}^w of it = -int_w^pi of it (F(pi) = 1 for every
    kappa); the side where the integrand keeps one sign is taken, so nothing cancels."""
    import mpmath as mp

    if w == 0:
        return 0.0
    if w < 0:
        return -vonmises_dx_dkappa_quad(-w, k)
    with mp.workdps(60):
        w, k = mp.mpf(w), mp.mpf(k)
        with mp.workdps(70 + int(mp.log10(k + 1))):
            b = 1 - mp.besseli(1, k) / mp.besseli(0, k)  # 1 - A without cancellation at large kappa
        # cos t - A = b - 2 sin^2(t/2) and cos t - cos w = -2 sin((t + w)/2) sin((t - w)/2), exactly as
        # written; mpmath judges its error in absolute terms, so the integrands are scaled to order one.
        amp = b + 2 * mp.sin(w / 2) ** 2
        if 2 * mp.sin(w / 2) ** 2 <= b:  # cos w >= A: (cos t - A) > 0 on [0, w]
            f = lambda u: ((b - 2 * mp.sin(w * u / 2) ** 2) / amp
                           * mp.exp(-2 * k * mp.sin(w * (u + 1) / 2) * mp.sin(w * (u - 1) / 2)))
            return float(-w * amp * mp.quad(f, [0, 1]))
        h = min(1 / (k * mp.sin(w)), mp.sqrt(2 / k), mp.pi - w)  # the integrand's decay length at t = w
        f = lambda v: ((b - 2 * mp.sin((w + h * v) / 2) ** 2) / amp
                       * mp.exp(-2 * k * mp.sin(w + h * v / 2) * mp.sin(h * v / 2)))
        top = (mp.pi - w) / h
        return float(h * amp * mp.quad(f, [0] + [4.0 ** j for j in range(40) if 4.0 ** j < top] + [top]))


# (kappa, x) with mu = 0, each narrowed to f32 so that both element types share the reference.
VONMISES_DKAPPA_CASES = [
    # where the distribution function's series serves: accurate to about 1e-13
    (0.5, 2.0), (2.0, 0.7), (10.0, -0.4), (30.0, 0.25), (31.5, -0.3),
    # next to +-pi at small kappa, where dx/dkappa vanishes like pi - |w| (pi itself wraps to -pi)
    (0.5, 3.1415925), (0.9, np.pi), (1.4, -3.14), (0.01, 3.14159),
    # tails at moderate kappa, the density 1e-3 to 1e-26 of its peak
    (30.0, 2.0), (30.0, 2.5), (50.0, 1.0), (50.0, -3.0), (10.0, 3.0), (5.0, 2.5), (31.5, 1.5),
    # large kappa: w sqrt(kappa) from 0.5 (the core) to 6 (past the density's inflection), and far out
    (100.0, 0.05), (1e3, 0.03), (1e4, 0.02), (1e6, 5e-4), (1e6, 1e-3), (1e6, 2e-3), (1e6, 6e-3),
    (1e6, 2.0), (1e10, 1e-5), (1e12, 2e-6), (1e14, 1e-7), (1e14, 1.0), (1e20, 1e-10), (1e20, -3e-10),
    (1e20, 2.0), (1e20, -3.1), (1e30, 1e-15),
]
# f64 angles next to +-pi: the series' products n x round there (f32 angles times small n do not), and
# its absolute error of about 1e-17 became 1e-10 .. 1e-4 of a result that vanishes like pi - |w|; pi
# itself wraps to the double below -pi, where the result is (1 + A)(pi - 3.141592653589793).
VONMISES_DKAPPA_F64_CASES = [(0.3, -(np.pi - 1.1e-14)), (0.9, np.pi - 1.7e-10), (1.4, -(np.pi - 2.3e-7)),
                             (1e3, np.pi)]


@pytest.fixture(scope="module")
def vonmises_dkappa_table():
    k, x = np.array(VONMISES_DKAPPA_CASES, np.float32).astype(np.float64).T
    k64, x64 = np.array(VONMISES_DKAPPA_F64_CASES).T
    k, x = np.append(k, k64), np.append(x, x64)
    want = np.array([vonmises_dx_dkappa_quad(wi, ki) for wi, ki in zip(wrap_angle(x), k)])
    return k, x, want


@pytest.mark.parametrize("dtype,rtol", [(np.float64, 1e-12), (np.float32, 1.2e-7)])
def test_vonmises_bwd_dkappa_matches_quadrature(run, vonmises_dkappa_table, dtype, rtol):
    # In the tails the series' absolute error divided by a tiny density (kappa = 30, x = 2 gave -45.85
    # for -0.0536), and at large kappa the series lost everything (wrong by 1e9 and more above 1e12).
    k, x, want = vonmises_dkappa_table
    cases = VONMISES_DKAPPA_CASES + VONMISES_DKAPPA_F64_CASES
    if dtype == np.float32:
        n = len(VONMISES_DKAPPA_CASES)
        k, x, want, cases = k[:n], x[:n], want[:n], cases[:n]
    n = k.size
    _, dk = run("corvane_vonmises_sample_bwd", outs(((n,), dtype), ((n,), dtype)),
                *[a.astype(dtype) for a in (np.zeros(n), k, x, np.ones(n))])
    assert dk.dtype == dtype
    # f32 results are the f64 ones narrowed: within an f32 rounding of the narrowed reference (which
    # underflows to 0 at kappa = 1e30)
    for case, got, ref in zip(cases, dk.astype(np.float64), want.astype(dtype).astype(np.float64)):
        assert abs(got - ref) <= rtol * abs(ref), (case, got, ref)


@pytest.mark.sanitized
def test_vonmises_bwd_edge_operands(run):
    # kappa <= 1e-6 is taken as 1e-6, near the kappa -> 0 limit dx/dkappa = -sin x; a NaN kappa gives NaN;
    # kappa = inf, a NaN or infinite sample and the mode itself give zero, signed as the quotient -0/p gives it
    k = np.array([0.0, -1.0, np.nan, 1e-6, np.inf, np.inf, 5.0, 5.0, 5.0, 1e3, 1e20])
    x = np.array([0.5, 0.5, 0.5, 0.5, 0.5, 0.0, np.nan, np.inf, 0.0, 0.0, 0.0])
    n = k.size
    _, dk = run("corvane_vonmises_sample_bwd", outs(((n,), np.float64), ((n,), np.float64)), np.zeros(n), k, x,
                np.ones(n))
    for got in dk[:2]:
        check_edge_value(got, float(dk[3]))
    assert np.isnan(dk[2])
    np.testing.assert_allclose(dk[3], -np.sin(0.5), rtol=1e-5)
    for got in dk[4:]:
        check_edge_value(got, -0.0)


def test_vonmises_bwd_large_kappa_is_cheap_and_normal():
    # At kappa = 1e20 the distribution is the normal of variance 1/kappa to 1e-20, so dx/dkappa is
    # -w/(2 kappa) in the normal limit; the series there would cost most of a second a sample.
    kappa = 1e20
    rng = np.random.default_rng(20)
    w = wrap_angle(rng.normal(size=20000) * np.where(rng.uniform(size=20000) < 0.8, 1, 8) / np.sqrt(kappa))

    def call(x, nk):
        n = x.size
        ops = [np.zeros(1), np.full(nk, kappa), x, np.ones(n)]
        start = time.perf_counter()
        _, dk = run_kernel("corvane_vonmises_sample_bwd", outs(((1,), np.float64), ((nk,), np.float64)), *ops)
        return dk, time.perf_counter() - start

    call(w[:100], 1)  # compiles the call
    _, small = call(w[:100], 1)
    assert small < 0.25, small  # (the series at 100 samples would take over a minute)
    dk, t = min((call(w, w.size) for _ in range(3)), key=lambda r: r[1])
    assert t < 1.0, t
    np.testing.assert_allclose(dk, -w / (2 * kappa), rtol=1e-13)
    shared, _ = call(w, 1)
    np.testing.assert_allclose(shared, [np.sum(-w / (2 * kappa))], rtol=1e-12)


@pytest.mark.parametrize("target,ins,outs_,message", [
    ("corvane_vonmises_sample", [(7,), (1,), (1,)], [(2,)], "vonmises sampler uniform-buffer mismatch"),
    ("corvane_vonmises_sample", [(6,), (3,), (1,)], [(2,)], "vonmises sampler parameter length mismatch"),
    ("corvane_vonmises_sample", [(6,), (1,), (0,)], [(2,)], "vonmises sampler parameter length mismatch"),
    ("corvane_vonmises_sample_bwd", [(1,), (1,), (3,), (2,)], [(1,), (1,)],
     "vonmises_sample_bwd: cotangent length mismatch"),
    ("corvane_vonmises_sample_bwd", [(2,), (1,), (3,), (3,)], [(2,), (1,)],
     "vonmises_sample_bwd: parameter length mismatch"),
    ("corvane_vonmises_sample_bwd", [(3,), (1,), (3,), (3,)], [(1,), (1,)],
     "vonmises_sample_bwd: parameter length mismatch"),
])
@pytest.mark.sanitized
def test_vonmises_errors(target, ins, outs_, message):
    err = kernel_error(target, [(o, np.float64) for o in outs_], *[np.zeros(s) for s in ins])
    assert err.endswith(message), err


# ---------------------------------------------------------------------------------------------------
# Thread-count independence

def parallel_bits_case(call):
    """The pool-driven targets on inputs large enough to be split."""
    rng = np.random.default_rng(12)
    n, d = 3000, 5
    x, mu, L = mvn_case(rng, n, d)
    cot = rng.normal(size=n)
    res = call("corvane_mvn_logp_fwd", outs(((n,), np.float64)), x, mu, L)
    res += call("corvane_mvn_logp_vjp", outs(((n, d), np.float64), ((d,), np.float64), ((d, d), np.float64)),
                x, mu, L, cot)
    ll, lw = rng.normal(size=(n, 6)), rng.normal(size=6)
    res += call("corvane_mixture_fwd", outs(((n,), np.float64)), ll, lw)
    res += call("corvane_mixture_vjp", outs(((n, 6), np.float64), ((6,), np.float64)), ll, lw, cot)
    s, q = rng.normal(size=700), rng.normal(size=900)
    res += call("corvane_kde_fwd", outs(((900,), np.float64)), q, s, np.array([0.3]))
    res += call("corvane_kde_vjp", outs(((900,), np.float64), ((700,), np.float64), ((1,), np.float64)),
                q, s, np.array([0.3]), cot[:900])
    # samples up to 80 bandwidths away: many terms' exponentials are subnormal
    s, q = rng.uniform(-60.0, 60.0, 500), rng.uniform(-20.0, 20.0, 600)
    res += call("corvane_kde_fwd", outs(((600,), np.float64)), q, s, np.array([1.0]))
    res += call("corvane_kde_vjp", outs(((600,), np.float64), ((500,), np.float64), ((1,), np.float64)),
                q, s, np.array([1.0]), cot[:600])
    u, theta = copula_case(rng, n, 4)
    res += call("corvane_copula_fwd", outs(((n,), np.float64)), u, theta)
    res += call("corvane_copula_vjp", outs(((n, 4), np.float64), ((6,), np.float64)), u, theta, cot)
    # One factor pass per parameter: 435 passes for h = 30, spread over the pool.
    h = 30
    theta = rng.normal(size=h * (h - 1) // 2)
    res += call("corvane_corr_chol_vjp", outs(((theta.size,), np.float64)), theta, rng.normal(size=(h, h)))
    u, theta = copula_case(rng, 200, 12)
    res += call("corvane_copula_vjp", outs(((200, 12), np.float64), ((66,), np.float64)), u, theta, cot[:200])
    # the histogram's blocks of points: counted (20 bins; searched in f64 at baseline), searched (in lanes
    # at x86-64-v4) and bisected bins
    for dtype in (np.float64, np.float32):
        for edges in (np.sort(rng.normal(size=21)), np.sort(rng.normal(size=501)), rng.normal(size=501)):
            B = edges.size - 1
            x, c = rng.normal(size=n).astype(dtype), rng.integers(1, 9, B).astype(dtype)
            res += call("corvane_histogram_fwd", outs(((n,), dtype)), x, edges.astype(dtype), c)
            res += call("corvane_histogram_vjp", outs(((B,), dtype)), x, edges.astype(dtype), c, cot.astype(dtype))
    return res


@pytest.mark.sanitized
def test_bits_do_not_depend_on_threads():
    assert_same_bits_on_one_cpu(parallel_bits_case)


# ---------------------------------------------------------------------------------------------------
# corvane.multivariate


def test_python_functions_differentiate_and_vmap():
    from corvane import multivariate as mv

    rng = np.random.default_rng(40)
    x, mu, L = mvn_case(rng, 12, 3)
    g = jax.jit(jax.grad(lambda m, L: mv.mvn_logp(x, m, L).sum(), argnums=(0, 1)))(mu, L)
    r = jax.grad(lambda m, L: mvn_ref(x, m, L).sum(), argnums=(0, 1))(mu, L)
    np.testing.assert_allclose(g[0], r[0], rtol=1e-11)
    np.testing.assert_allclose(g[1], r[1], rtol=1e-11, atol=1e-13)
    mus = rng.normal(size=(4, 3))
    np.testing.assert_allclose(jax.vmap(lambda m: mv.mvn_logp(x, m, L))(mus),
                               np.stack([mvn_ref(x, m, L) for m in mus]), rtol=1e-12)
    u, theta = copula_case(rng, 9, 3)
    gt = jax.grad(lambda t: mv.copula_logp(u, t).sum())(theta)
    np.testing.assert_allclose(gt, jax.grad(lambda t: copula_ref(u, t).sum())(theta), rtol=1e-10)
    gL = jax.grad(lambda t: jnp.sum(mv.corr_cholesky(t) ** 2 * jnp.arange(9.0).reshape(3, 3)))(theta)
    rL = jax.grad(lambda t: jnp.sum(corr_chol_ref(t, 3) ** 2 * jnp.arange(9.0).reshape(3, 3)))(theta)
    np.testing.assert_allclose(gL, rL, rtol=1e-11, atol=1e-14)
    s = rng.normal(size=50)
    gk = jax.grad(lambda h: mv.kde_logp(x[:, 0], s, h).sum())(0.5)
    np.testing.assert_allclose(gk, jax.grad(lambda h: kde_ref(x[:, 0], s, h).sum())(0.5), rtol=1e-11)
    ll = rng.normal(size=(8, 3))
    gw = jax.grad(lambda w: mv.mixture_logp(ll, w).sum())(np.zeros(3))
    np.testing.assert_allclose(gw, jax.grad(lambda w: mixture_ref(ll, w).sum())(np.zeros(3)), atol=1e-14)
    edges, counts = np.array([0.0, 1.0, 2.0]), np.array([3.0, 1.0])
    gc = jax.grad(lambda c: mv.histogram_logp(np.array([0.5, 1.5, 0.2]), edges, c).sum())(counts)
    np.testing.assert_allclose(gc, [2 / 3 - 3 / 4, 1 - 3 / 4], rtol=1e-15)
    uu = rng.uniform(size=(20, 8, 3))
    xs = mv.vonmises_sample(uu, 0.3, 2.0)
    gk = jax.grad(lambda k: mv.vonmises_sample(uu, 0.3, k).sum())(2.0)
    np.testing.assert_allclose(gk, np.sum(vonmises_dx_dkappa(np.asarray(xs), 0.3, 2.0)), rtol=1e-9)


# Repeated edges (np.quantile and np.histogram_bin_edges of discrete data give them): a bin of width 0
# between them holds no point (an inner edge belongs to the bin above), so its count's derivative is
# -sum(cot) / total whatever its width, and the edges beside it move only the bins that hold points.
# Against jax.grad of the formula in jax.numpy with numpy's bins, and central differences of the traced
# forward where no point is within the step of an edge.
def _quantile_case():
    data = np.random.default_rng(7).integers(0, 4, 30).astype(float)
    edges = np.quantile(data, np.linspace(0, 1, 9))  # 0 0 1 1 2 2 3 3 3: zero widths at the start
    counts = np.histogram(data, edges)[0].astype(float)  # and in the middle, counts of 0 there
    return np.concatenate([data[data < 3], [0.5, 1.5, 2.5]]), edges[:-1], counts[:-1] + 1.0


HISTOGRAM_TIES = [
    pytest.param([0.5, 1.5, 2.5], [0.0, 1.0, 1.0, 2.0, 3.0], [3.0, 0.0, 2.0, 1.0], id="example, count 0",
                 marks=pytest.mark.sanitized),
    pytest.param([0.5, 1.5, 2.5], [0.0, 1.0, 1.0, 2.0, 3.0], [3.0, 1.0, 2.0, 1.0], id="middle, count > 0"),
    pytest.param([1.0, 1.0, 0.2, 2.0], [0.0, 1.0, 1.0, 1.0, 2.0, 3.0], [1.0, 0.0, 4.0, 2.0, 1.0],
                 id="points on a triple edge"),
    pytest.param([0.0, 0.5, 1.5], [0.0, 0.0, 1.0, 2.0], [2.0, 1.0, 3.0], id="start, count > 0"),
    pytest.param([0.0, 0.5, 1.5], [0.0, 0.0, 1.0, 2.0], [0.0, 1.0, 3.0], id="start, count 0"),
    pytest.param([0.5, 1.5, 1.99], [0.0, 1.0, 2.0, 2.0], [1.0, 2.0, 3.0], id="end, count > 0"),
    pytest.param([0.5, 1.0, 1.99], [0.0, 1.0, 2.0, 2.0], [1.0, 2.0, 0.0], id="end, count 0"),
    pytest.param(*_quantile_case(), id="np.quantile of integers"),
]


def histogram_reference(x, edges, counts, cot):
    """sum cot log(c_b / total / w_b + 1e-300) in jax.numpy, in numpy's bins (ascending edges)."""
    b = np.clip(np.searchsorted(edges, x, side="right") - 1, 0, counts.size - 1)
    return lambda e, c: jnp.sum(cot * jnp.log(c[b] / c.sum() / (e[1:] - e[:-1])[b] + 1e-300))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("x,edges,counts", HISTOGRAM_TIES)
def test_histogram_gradients_on_repeated_edges(x, edges, counts, dtype):
    x, edges, counts = (np.asarray(a, dtype) for a in (x, edges, counts))
    cot = np.linspace(1.0, -0.5, x.size).astype(dtype)
    loss = lambda e, c: jnp.sum(multivariate.histogram_logp(x, e, c) * cot)
    wide = [a.astype(np.float64) for a in (x, edges, counts, cot)]
    want = jax.grad(histogram_reference(*wide), argnums=(0, 1))(jnp.asarray(wide[1]), jnp.asarray(wide[2]))
    tol = dict(rtol=1e-5, atol=1e-5) if dtype == np.float32 else dict(rtol=1e-13, atol=1e-13)
    for g in (jax.grad(loss, argnums=(0, 1)), jax.jit(jax.grad(loss, argnums=(0, 1)))):
        got = [np.asarray(a) for a in g(jnp.asarray(edges), jnp.asarray(counts))]
        assert all(a.dtype == dtype and np.all(np.isfinite(a)) for a in got)
        np.testing.assert_allclose(got[0], want[0], **tol)
        np.testing.assert_allclose(got[1], want[1], **tol)
    # a count whose bin holds no point: -sum(cot rho) / total, rho 1 where the count is positive, else 0
    b = np.clip(np.searchsorted(edges, x, side="right") - 1, 0, counts.size - 1)
    empty = ~np.isin(np.arange(counts.size), b)
    np.testing.assert_allclose(got[1][empty], -np.sum(wide[3] * (wide[2][b] > 0)) / wide[2].sum(), **tol)
    if dtype == np.float64:
        forward = jax.jit(multivariate.histogram_logp)  # traced edges: unchecked, as differences need
        f = lambda e, c: np.asarray(forward(x, e, c)) * cot
        h = 1e-6
        if np.all(counts > h):
            np.testing.assert_allclose(got[1], central_difference(f, [edges, counts], 1, h), rtol=1e-6, atol=1e-6)
        if np.min(np.abs(x[:, None] - edges[None, :])) > h:
            np.testing.assert_allclose(got[0], central_difference(f, [edges, counts], 0, h), rtol=1e-6, atol=1e-6)


@pytest.mark.sanitized
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_histogram_points_in_a_bin_of_width_0(dtype):
    """Only the first bin (points below the first edge, NaN) and the last (points at or beyond the last
    inner edge) of width 0 hold points: the value is +inf for a positive count, the count gradient the
    limit as the width goes to 0 (cot / c_b - sum(cot) / total) and the edges beside it +-inf; the
    middle bin of width 0 holds none."""
    edges = np.array([0.0, 0.0, 1.0, 1.0, 2.0, 2.0], dtype)
    counts = np.array([1.0, 2.0, 3.0, 1.0, 2.0], dtype)
    x = np.array([-1.0, 0.5, 1.0, 2.0, 7.0], dtype)
    cot = np.array([1.0, 1.0, 1.0, 2.0, -1.0], dtype)
    loss = lambda e, c: jnp.sum(multivariate.histogram_logp(x, e, c) * cot)
    for f in (multivariate.histogram_logp, jax.jit(multivariate.histogram_logp)):
        v = np.asarray(f(x, edges, counts))
        assert v[0] == v[3] == v[4] == np.inf and np.all(np.isfinite(v[1:3]))
    for g in (jax.grad(loss, argnums=(0, 1)), jax.jit(jax.grad(loss, argnums=(0, 1)))):
        de, dc = (np.asarray(a) for a in g(jnp.asarray(edges), jnp.asarray(counts)))
        # bin 0: x = -1; bin 1: 0.5; bin 2 (the middle zero width): none; bin 3: 1.0 (an inner edge
        # belongs to the bin above); bin 4: 2.0 and 7.0
        np.testing.assert_allclose(dc, np.array([1.0, 1.0, 0.0, 1.0, 1.0]) / counts - cot.sum() / counts.sum(),
                                   rtol=1e-6)
        np.testing.assert_array_equal(de, [np.inf, -np.inf, -1.0, 1.0, np.inf, -np.inf])


HISTOGRAM_32_BIT = """
import jax, numpy as np
from corvane import multivariate as mv
e, c, x = np.array([0.0, 1.0, 1.0, 2.0, 3.0]), np.array([3.0, 0.0, 2.0, 1.0]), np.array([0.5, 1.5, 2.5])
loss = lambda c: mv.histogram_logp(x, e, c).sum()
for g in (jax.grad(loss), jax.jit(jax.grad(loss))):
    got = np.asarray(g(c))
    assert got.dtype == np.float32
    np.testing.assert_allclose(got, [-1 / 6, -1 / 2, 0, 1 / 2], rtol=1e-6, atol=1e-7)
    de = np.asarray(jax.grad(lambda e: mv.histogram_logp(x, e, c).sum())(e))
    np.testing.assert_array_equal(de, [1.0, -1.0, 1.0, 0.0, -1.0])
# indices for more bins than int32 holds need 64-bit mode: refused by name, nothing allocated
try:
    jax.eval_shape(lambda x, e: mv._histogram_bins(x, e, 2**31), x, jax.ShapeDtypeStruct((2**31 + 1,), np.float32))
except ValueError as err:
    assert "64-bit bin indices" in str(err), err
else:
    raise AssertionError("no refusal")
print("ok")
"""


def test_histogram_ties_in_32_bit_mode_and_index_widths():
    """numpy operands in jax's 32-bit mode (f32 throughout) give the tied example's true gradient; bin
    indices that would pass int32 take 64 bits in 64-bit mode and are refused by name in 32-bit mode
    (shapes only: nothing of that size is allocated)."""
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", HISTOGRAM_32_BIT], capture_output=True, text=True, env=env,
                         timeout=300)
    assert out.returncode == 0 and out.stdout.strip().endswith("ok"), out.stderr[-3000:]
    # the bisection's bounds reach B, the tree's nodes (points at least 16 B) 4 B
    for n, bins, index in ((3, 2**31 - 2, np.int32), (3, 2**31 - 1, np.int64), (2**33, 2**29 - 1, np.int32),
                           (2**33, 2**29, np.int64)):
        shape = jax.eval_shape(lambda x, e: multivariate._histogram_bins(x, e, bins),
                               jax.ShapeDtypeStruct((n,), np.float32), jax.ShapeDtypeStruct((bins + 1,), np.float32))
        assert shape.dtype == index and shape.shape == (n,)
