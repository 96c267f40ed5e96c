"""Gaussian log-density, distribution function and quantile targets through the XLA runtime."""

import os
import subprocess
import sys

import jax
import jax.numpy as jnp
import jax.scipy.stats as jst
import mpmath
import numpy as np
import pytest
import scipy.stats as st

from helpers import central_difference, kernel_error, run_kernel

rng = np.random.default_rng(20261212)
N = 257
X = rng.normal(0.3, 2.0, N)
MU = rng.normal(0.0, 1.0, N)
SIGMA = rng.uniform(0.5, 3.0, N)
P = rng.uniform(0.001, 0.999, N)

# op -> (first operand, scipy reference, jax.numpy version)
OPS = {
    "logp": (X, lambda x, m, s: st.norm.logpdf(x, m, s),
             lambda x, m, s: -0.5 * ((x - m) / s) ** 2 - jnp.log(s) - 0.5 * jnp.log(2 * jnp.pi)),
    "cdf": (X, lambda x, m, s: st.norm.cdf(x, m, s), lambda x, m, s: jst.norm.cdf(x, m, s)),
    "q": (P, lambda p, m, s: st.norm.ppf(p, m, s), lambda p, m, s: m + s * jst.norm.ppf(p)),
}


def fwd(op, x, mu, sigma, jit=False, dtype=np.float64):
    x, mu, sigma = (np.asarray(a, dtype) for a in (x, mu, sigma))
    return run_kernel(f"corvane_{op}_gaussian_fwd", [(x.shape, dtype)], x, mu, sigma, jit=jit)[0]


def vjp(op, x, mu, sigma, cot, dtype=np.float64):
    x, mu, sigma, cot = (np.asarray(a, dtype) for a in (x, mu, sigma, cot))
    outs = [(x.shape, dtype), (mu.shape, dtype), (sigma.shape, dtype)]
    return run_kernel(f"corvane_{op}_gaussian_vjp", outs, x, mu, sigma, cot)


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("shared", [True, False])
@pytest.mark.parametrize("jit", [False, True])
def test_values_match_scipy(op, shared, jit):
    x, ref, _ = OPS[op]
    mu, sigma = (np.array(0.7), np.array(1.9)) if shared else (MU, SIGMA)
    np.testing.assert_allclose(fwd(op, x, mu, sigma, jit), ref(x, mu, sigma), rtol=1e-13, atol=1e-300)


@pytest.mark.parametrize("op", OPS)
def test_f32_is_the_widened_f64_result_narrowed_once(op):
    x32 = OPS[op][0].astype(np.float32)
    mu32, s32 = MU.astype(np.float32), SIGMA.astype(np.float32)
    expected = fwd(op, x32.astype(np.float64), mu32, s32).astype(np.float32)
    got = fwd(op, x32, mu32, s32, dtype=np.float32)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got.view(np.uint32), expected.view(np.uint32))


def mp_cdf(z):
    return float(mpmath.ncdf(z))


@pytest.mark.parametrize(
    "x, expected",
    [
        (-30.0, mp_cdf(-30)),
        (-3.0, mp_cdf(-3)),
        (-3.0000001, mp_cdf(-3.0000001)),
        (-37.5, mp_cdf(-37.5)),
        (-38.5, mp_cdf(-38.5)),  # subnormal
        (-np.inf, 0.0),
        (0.0, 0.5),
        (9.0, 1.0),
        (np.inf, 1.0),
    ],
)
def test_cdf_tails(x, expected):
    got = fwd("cdf", np.array([x]), np.array(0.0), np.array(1.0))[0]
    if expected == 0 or expected == 1 or expected == 0.5:
        assert got == expected
    else:
        assert got == pytest.approx(expected, rel=1e-12 if expected > 1e-307 else 1e-6)


@mpmath.workdps(400)
def test_quantile_clamps_and_tails():
    p = np.array([0.0, -1.0, 1e-300, 2.0 ** -1022, 1e-200, 0.5, 1.0, 2.0, 1 - 2.0 ** -53, np.nan])
    q = fwd("q", p, np.array(0.0), np.array(1.0))
    z300 = float(-mpmath.sqrt(2) * mpmath.erfinv(1 - 2 * mpmath.mpf("1e-300")))
    assert q[0] == q[1] == q[2] == q[3] == pytest.approx(z300, rel=1e-13)
    assert q[4] == pytest.approx(float(-mpmath.sqrt(2) * mpmath.erfinv(1 - 2 * mpmath.mpf("1e-200"))), rel=1e-13)
    assert q[5] == 0.0
    assert q[6] == q[7] == q[8] == pytest.approx(8.2095361516013856, rel=1e-12)
    assert np.isnan(q[9])
    dp, dmu, dsigma = vjp("q", p, np.zeros(10), np.ones(10), np.ones(10))
    assert np.all(np.isfinite(dp[:9])) and dp[0] == dp[2]
    assert np.isnan(dp[9]) and dmu[9] == 1.0 and np.isnan(dsigma[9])


def test_exact_points():
    assert fwd("logp", [0.0], 0.0, 1.0)[0] == -0.9189385332046727
    dx, dmu, dsigma = vjp("logp", [0.0], [0.0], [1.0], [1.0])
    assert (dx[0], dmu[0], dsigma[0]) == (0.0, 0.0, -1.0) and np.signbit(dx[0])
    for s in (0.1, 1.0, 7.0):
        assert fwd("cdf", [2.5], 2.5, s)[0] == 0.5
    dx, _, dsigma = vjp("cdf", [np.inf, -np.inf], [0.0], [1.0], [1.0, 1.0])
    assert list(dx) == [0.0, 0.0] and np.all(np.isnan(dsigma))


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("shared", [True, False])
def test_vjp_matches_jax_and_finite_differences(op, shared):
    x, _, jfn = OPS[op]
    x = x[:40]
    mu, sigma = (np.array([0.4]), np.array([1.3])) if shared else (MU[:40], SIGMA[:40])
    cot = rng.normal(size=40)
    got = vjp(op, x, mu, sigma, cot)
    _, pullback = jax.vjp(jfn, jnp.asarray(x), jnp.asarray(mu), jnp.asarray(sigma))
    for g, e in zip(got, pullback(jnp.asarray(cot))):
        np.testing.assert_allclose(g, np.asarray(e).reshape(g.shape), rtol=1e-9, atol=1e-12)
    f = lambda *a: cot * OPS[op][1](*a)
    eps = 1e-7 if op == "q" else 1e-6
    for k, g in enumerate(got):
        np.testing.assert_allclose(g, central_difference(f, [x, mu, sigma], k, eps), rtol=2e-5, atol=1e-6)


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


def test_shared_parameter_sums_are_pairwise_in_index_order():
    n = 3 * 4096 + 1234
    x = rng.normal(size=n)
    cot = rng.normal(size=n)
    mu, sigma = 0.25, 1.5
    _, dmu, dsigma = vjp("logp", x, [mu], [sigma], cot)
    z = (x - mu) / sigma
    assert dmu[0] == numpy_pairwise(cot * (z / sigma))
    assert dsigma[0] == numpy_pairwise(cot * ((z * z - 1.0) / sigma))


def test_mixed_shared_and_per_observation_parameters():
    x, cot = X[:50], rng.normal(size=50)
    dx, dmu, dsigma = vjp("logp", x, MU[:50], [2.0], cot)
    assert dmu.shape == (50,) and dsigma.shape == (1,)
    z = (x - MU[:50]) / 2.0
    np.testing.assert_array_equal(dmu, cot * (z / 2.0))


BIG = 1_000_003
SCRIPT = """
import sys, numpy as np, jax
jax.config.update("jax_enable_x64", True)
sys.path.insert(0, {tests!r})
from helpers import run_kernel
rng = np.random.default_rng(5)
x = rng.normal(size={n}); cot = rng.normal(size={n})
outs = [(({n},), np.float64), ((1,), np.float64), ((1,), np.float64)]
r = run_kernel("corvane_cdf_gaussian_vjp", outs, x, np.array([0.1]), np.array([1.7]), cot)
sys.stdout.write(b"".join(a.tobytes() for a in r).hex()[-200:] + " " + r[1].tobytes().hex() + r[2].tobytes().hex())
"""


def test_results_do_not_depend_on_thread_count():
    code = SCRIPT.format(tests=os.path.dirname(__file__), n=BIG)
    env = dict(os.environ)
    many = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    one = subprocess.run([sys.executable, "-c", "import os; os.sched_setaffinity(0, {0}); " + code],
                         capture_output=True, text=True, env=env, check=True)
    assert many.stdout == one.stdout and many.stdout


@pytest.mark.parametrize(
    "target, shapes, outs, message",
    [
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
    ],
)
def test_operand_messages(target, shapes, outs, message):
    ops = [np.zeros(s) for s in shapes]
    err = kernel_error("corvane_" + target, [(o, np.float64) for o in outs], *ops)
    assert err.endswith(message), err


@pytest.mark.parametrize("op", OPS)
def test_empty_observations(op):
    x = np.zeros((0,))
    assert fwd(op, x, np.zeros(0), np.array(1.0)).shape == (0,)
    dx, dmu, dsigma = vjp(op, x, np.array([1.0]), np.zeros(0), np.zeros(0))
    assert dx.shape == (0,) and dmu.tolist() == [0.0] and not np.signbit(dmu[0]) and dsigma.shape == (0,)


def test_rank0_and_multidimensional_operands_are_flat():
    x = X[:6].reshape(2, 3)
    got = fwd("logp", x, np.array(0.5), SIGMA[:6].reshape(6, 1))
    np.testing.assert_allclose(got.reshape(-1), st.norm.logpdf(X[:6], 0.5, SIGMA[:6]), rtol=1e-14)
