"""Dynamics: Kalman likelihood, exact propagation, causal sweep, compound distributions, fatigue damage."""

import functools

import numpy as np
import pytest
import jax
import jax.numpy as jnp
import scipy.linalg

import domain_cases
from domain_cases import CASES as DOMAIN
from kalman_reference import LN2PI, textbook_kalman
from helpers import assert_same_bits_on_one_cpu, central_difference, kernel_error, run_kernel

DTYPES = [np.float64, np.float32]


@pytest.fixture(params=DTYPES, ids=["f64", "f32"])
def dtype(request):
    return request.param


def outs(dtype, *shapes):
    return [(tuple(s), dtype) for s in shapes]


def like(dtype, *arrays):
    return [(np.shape(a), dtype) for a in arrays]


def cast(dtype, *arrays):
    return [np.asarray(a, dtype) for a in arrays]


def narrowed(dtype, values):
    """The f64 results each narrowed once, as the f32 path must give them."""
    return np.asarray(values, np.float64).astype(dtype)


def vjp_reference(fn, args, g):
    """Cotangents of every argument of fn(*args) for the cotangent g (f64)."""
    args = [jnp.asarray(np.asarray(a, np.float64)) for a in args]
    _, pull = jax.vjp(fn, *args)
    return [np.asarray(c) for c in pull(jnp.asarray(np.asarray(g, np.float64)))]


# ---------------------------------------------------------------------------------------------------
# Kalman likelihood

KALMAN_FWD = "corvane_kalman_fwd"
KALMAN_VJP = "corvane_kalman_vjp"


def jnp_kalman(F, H, Q, R, x0, P0, y):
    """The textbook filter with S's explicit inverse."""
    return textbook_kalman(F, H, Q, R, x0, P0, y, solve=False)


def jnp_kalman_solving(F, H, Q, R, x0, P0, y):
    """The textbook filter as it is usually written: the gain and S^-1 v solved with S's Cholesky factor."""
    return textbook_kalman(F, H, Q, R, x0, P0, y, solve=True)


def spd(rng, k, scale=1.0):
    a = rng.normal(size=(k, k))
    return scale * (a @ a.T / k + np.eye(k))


def kalman_model(rng, n=3, m=2, T=6, missing=0.2):
    F = 0.9 * np.eye(n) + 0.1 * rng.normal(size=(n, n))
    H = rng.normal(size=(m, n))
    Q, R, P0 = spd(rng, n, 0.3), spd(rng, m, 0.5), spd(rng, n)
    x0 = rng.normal(size=n)
    y = rng.normal(size=(T, m))
    y[rng.uniform(size=y.shape) < missing] = np.nan
    return [F, H, Q, R, x0, P0, y]


def test_kalman_matches_jax_filter(run, dtype):
    rng = np.random.default_rng(0)
    ops = kalman_model(rng)
    (ll,) = run(KALMAN_FWD, outs(dtype, (1,)), *cast(dtype, *ops))
    wide = [np.asarray(o, dtype).astype(np.float64) for o in ops]
    ref = float(jnp_kalman(*[jnp.asarray(o) for o in wide]))
    if dtype == np.float64:
        np.testing.assert_allclose(ll[0], ref, rtol=1e-12)
    else:
        (ll64,) = run(KALMAN_FWD, outs(np.float64, (1,)), *wide)
        assert ll[0] == narrowed(dtype, ll64[0])
        np.testing.assert_allclose(ll64[0], ref, rtol=1e-12)


def test_kalman_matches_statsmodels():
    from statsmodels.tsa.statespace.kalman_filter import KalmanFilter
    rng = np.random.default_rng(3)
    F, H, Q, R, x0, P0, y = kalman_model(rng, n=4, m=3, T=25, missing=0.15)
    kf = KalmanFilter(k_endog=3, k_states=4, design=H, transition=F, selection=np.eye(4), state_cov=Q,
                      obs_cov=R)
    kf.bind(y.copy())
    kf.initialize_known(x0, P0)
    (ll,) = run_kernel(KALMAN_FWD, outs(np.float64, (1,)), F, H, Q, R, x0, P0, y)
    np.testing.assert_allclose(ll[0], kf.loglike(), rtol=1e-10)


def test_kalman_scalar_closed_form(run):
    mu, p, r, y0 = 0.4, 1.5, 0.7, 2.0
    ones = np.ones((1, 1))
    (ll,) = run(KALMAN_FWD, outs(np.float64, (1,)), ones, ones, 0 * ones, r * ones, np.array([mu]), p * ones,
                np.array([[y0]]))
    s = p + r
    np.testing.assert_allclose(ll[0], -0.5 * (LN2PI + np.log(s) + (y0 - mu) ** 2 / s), rtol=1e-15)


def test_kalman_batches_and_special_series(run):
    rng = np.random.default_rng(5)
    F, H, Q, R, x0, P0, y = kalman_model(rng, T=5)
    ys = np.stack([y, np.full_like(y, np.nan), rng.normal(size=y.shape)])
    ys[2, 1, 0] = np.nan
    # Only y carries a batch: one model for three series, the all-missing one gives 0.
    (ll,) = run(KALMAN_FWD, outs(np.float64, (3,)), F, H, Q, R, x0, P0, ys)
    refs = [float(jnp_kalman(F, H, Q, R, x0, P0, yy)) for yy in ys]
    np.testing.assert_allclose(ll, refs, rtol=1e-12)
    assert ll[1] == 0.0
    # An indefinite observation noise makes that item NaN and leaves the others alone.
    Rs = np.stack([R, -np.eye(2), R])
    (ll2,) = run(KALMAN_FWD, outs(np.float64, (3,)), F, H, Q, Rs, x0, P0, ys[[0, 0, 2]])
    assert np.isnan(ll2[1]) and ll2[0] == ll[0] and ll2[2] == ll[2]


@pytest.mark.sanitized
def test_kalman_singular_innovation_is_nan():
    # A noiseless sensor of a state that no process noise reaches: after its first reading the state's
    # variance is 0, so the next step's S is singular. That item reads NaN, value and gradients (the
    # textbook filter's Cholesky factor as well), and the other item of the batch is untouched.
    rng = np.random.default_rng(11)
    F, H, P0 = np.eye(2), np.eye(2), np.array([[1.0, 0.5], [0.5, 1.0]])
    Q, R = np.stack([np.diag([0.0, 1e-2]), np.diag([1e-2, 1e-2])]), np.diag([0.0, 1e-2])
    y = rng.normal(size=(2, 4, 2))
    ops = [F, H, Q, R, np.zeros(2), P0, y]
    (ll,) = run_kernel(KALMAN_FWD, outs(np.float64, (2,)), *ops)
    assert np.isnan(ll[0]) and np.isfinite(ll[1])
    assert np.isnan(float(jnp_kalman_solving(*[jnp.asarray(o) for o in ops[:2]], Q[0], R, ops[4], P0, y[0])))
    np.testing.assert_allclose(ll[1], jnp_kalman_solving(F, H, Q[1], R, np.zeros(2), P0, y[1]), rtol=1e-13)
    grads = kalman_vjp_call(run_kernel, ops, np.ones(2))
    assert np.isnan(grads[2][0]).all() and np.isfinite(grads[2][1]).all()
    assert all(np.isnan(g).any() for g in grads)


@pytest.mark.parametrize("shapes, message", [
    (dict(x0=(0,)), "kalman: dimensions must be positive"),
    (dict(F=(9,)), "kalman: input 0 has length 9 not a multiple of 4"),
    (dict(Q=(0,)), "kalman: input 2 has length 0 not a multiple of 4"),
    (dict(F=(3, 2, 2), y=(2, 4, 1)), "incompatible batch counts: 3 vs 2"),
    (dict(out=(2,)), "kalman: output length mismatch"),
])
@pytest.mark.sanitized
def test_kalman_errors(shapes, message):
    base = dict(F=(2, 2), H=(1, 2), Q=(2, 2), R=(1, 1), x0=(2,), P0=(2, 2), y=(4, 1), out=(1,))
    base.update(shapes)
    ops = [np.ones(base[k]) for k in ["F", "H", "Q", "R", "x0", "P0", "y"]]
    assert message in kernel_error(KALMAN_FWD, outs(np.float64, base["out"]), *ops)


def test_kalman_dimensions_from_ranks(run):
    # x0 of rank 0 means n = 1; y of rank 1 is one step of m components.
    (ll,) = run(KALMAN_FWD, outs(np.float64, (1,)), np.ones(1), np.array([1.0, 2.0]), np.ones(1), np.eye(2),
                np.array(0.5), np.ones(1), np.array([0.3, -0.2]))
    ref = jnp_kalman(jnp.ones((1, 1)), jnp.array([[1.0], [2.0]]), jnp.ones((1, 1)), jnp.eye(2),
                     jnp.array([0.5]), jnp.ones((1, 1)), jnp.array([[0.3, -0.2]]))
    np.testing.assert_allclose(ll[0], ref, rtol=1e-13)


def test_kalman_vjp_work_area_is_checked():
    # The reverse sweep keeps every step's prior: 2^16 steps of a 64-state model need 2^28 values.
    n, T = 64, 1 << 16
    ops = [np.eye(n), np.ones((1, n)), np.eye(n), np.ones((1, 1)), np.zeros(n), np.eye(n), np.ones((T, 1))]
    err = kernel_error(KALMAN_VJP, like(np.float64, *ops), *ops, np.ones(1))
    assert "kalman: work area of more than 134217728 values per task needed" in err


KALMAN_DOMAIN = [name for name in DOMAIN if name.startswith("kalman")]


@functools.lru_cache(maxsize=None)
def kalman_domain_grad(name):
    return domain_cases.kalman_reference_grad(*DOMAIN[name].args)


@pytest.mark.parametrize("name", KALMAN_DOMAIN)
def test_kalman_within_ten_joseph_errors(name):
    # Under diffuse priors (P0 up to 1e8 times the data's variance, R down to 1e-8) f64 itself keeps only
    # some digits: the log-likelihood and each operand's gradient stay within 10 times the error of the
    # textbook Joseph filter that solves with S's factor (jax.numpy, reverse mode), both against the
    # 50-digit filter of the domain table, on the symmetric parts of the covariances. That error is a
    # draw of the roundings, which on one input may land near the truth by chance (three sensors of a
    # trend: the textbook's value 3.4e-6 off, 1.3e-4 with P0 and y moved by 3e-16 and 1e-15; its F
    # gradient 4e-14 of its scale off, 7e-7 so moved): the textbook's is taken as the largest over P0
    # and y moved by 0 to 3 times those, each against its own truth (the gradients' truths move far
    # less than their errors).
    case = DOMAIN[name]
    args = [jnp.asarray(a) for a in case.args]
    sym = lambda a: (a + a.T) / 2
    joseph = lambda F, H, Q, R, x0, P0, y: jnp_kalman_solving(F, H, sym(Q), sym(R), x0, sym(P0), y)
    moved = [list(case.args[:5]) + [case.args[5] * (1 + k * 3e-16), case.args[6] * (1 + k * 1e-15)] for k in range(4)]
    want = float(case.ref(*case.args)[0])
    err = abs(float(case.f(*args)[0]) - want)
    err_joseph = max(abs(float(joseph(*map(jnp.asarray, a))) - float(domain_cases.kalman_reference(*a))) for a in moved)
    eps = np.finfo(np.float64).eps
    assert err <= 10 * err_joseph + 4 * eps * abs(want), (err, err_joseph)
    if case.diff:
        every = tuple(range(7))
        got = jax.grad(lambda *a: case.f(*a)[0], argnums=every)(*args)
        textbook = [jax.grad(joseph, argnums=every)(*map(jnp.asarray, a)) for a in moved]
        for i, (operand, g, r) in enumerate(zip("F H Q R x0 P0 y".split(), got, kalman_domain_grad(name))):
            err, err_joseph = np.abs(g - r).max(), max(np.abs(t[i] - r).max() for t in textbook)
            assert err <= 10 * err_joseph + 16 * eps * np.abs(r).max(), (operand, err, err_joseph)


def kalman_vjp_call(call, ops, g, dtype=np.float64):
    return call(KALMAN_VJP, like(dtype, *ops), *cast(dtype, *ops, g))


def test_kalman_vjp_matches_jax_grad(run):
    # The two filters agree on symmetric covariances, so the gradients of Q, R and P0 agree in their
    # symmetric parts (along a skew direction each follows its own way of writing the update).
    rng = np.random.default_rng(7)
    ops = kalman_model(rng, n=3, m=2, T=7)
    g = np.array([1.7])
    got = kalman_vjp_call(run, ops, g)
    ref = vjp_reference(lambda *a: jnp_kalman(*a)[None], ops, g)
    mask = np.isnan(ops[6])
    ref[6] = np.where(mask, 0.0, ref[6])
    for i, (a, b) in enumerate(zip(got, ref)):
        if i in (2, 3, 5):
            a, b = (a + a.T) / 2, (b + b.T) / 2
        np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-11)
    assert np.all(got[6][mask] == 0.0)


def test_kalman_vjp_matches_differences():
    rng = np.random.default_rng(8)
    ops = kalman_model(rng, n=2, m=2, T=4, missing=0.25)
    g = np.array([0.6])
    got = kalman_vjp_call(run_kernel, ops, g)
    f = lambda *a: 0.6 * run_kernel(KALMAN_FWD, outs(np.float64, (1,)), *a)[0]
    for i in range(6):
        np.testing.assert_allclose(got[i], central_difference(f, ops, i, 1e-6), rtol=1e-6, atol=1e-7)
    dy = central_difference(f, [np.nan_to_num(o) if k < 6 else o for k, o in enumerate(ops)], 6, 1e-6)
    observed = ~np.isnan(ops[6])
    np.testing.assert_allclose(got[6][observed], dy[observed], rtol=1e-6, atol=1e-7)


def test_kalman_vjp_scalar_closed_form():
    mu, p, r, y0, h = 0.4, 1.5, 0.7, 2.0, 1.3
    ones = np.ones((1, 1))
    ops = [ones, h * ones, 0.2 * ones, r * ones, np.array([mu]), p * ones, np.array([[y0]])]
    dF, dH, dQ, dR, dx0, dP0, dy = kalman_vjp_call(run_kernel, ops, np.array([1.0]))
    s = h * p * h + r
    e = y0 - h * mu
    np.testing.assert_allclose(dy[0, 0], -e / s, rtol=1e-14)
    np.testing.assert_allclose(dx0[0], h * e / s, rtol=1e-14)
    np.testing.assert_allclose(dR[0, 0], -0.5 * (1 / s - e * e / s / s), rtol=1e-14)
    np.testing.assert_allclose(dP0[0, 0], h * h * dR[0, 0], rtol=1e-14)
    np.testing.assert_allclose(dH[0, 0], 2 * h * p * dR[0, 0] + mu * e / s, rtol=1e-14)
    assert dF[0, 0] == 0.0 and dQ[0, 0] == 0.0  # T = 1: the last time update reaches nothing


def test_kalman_vjp_shared_and_batched_operands(dtype):
    rng = np.random.default_rng(9)
    F, H, Q, R, x0, P0, y = kalman_model(rng, T=4)
    Fs = np.stack([F, 0.8 * F, F.T])
    ys = np.stack([y, np.full_like(y, np.nan), rng.normal(size=y.shape)])
    g = np.array([1.0, 2.0, -0.5])
    ops = [Fs, H, Q, R, x0, P0, ys]
    got = kalman_vjp_call(run_kernel, ops, g, dtype)
    wide = [np.asarray(o, dtype).astype(np.float64) for o in ops]
    per_item = [kalman_vjp_call(run_kernel, [wide[0][b], *wide[1:6], wide[6][b]], np.asarray(g, dtype)[b:b + 1])
                for b in range(3)]
    for i in range(7):
        if i in (0, 6):
            want = np.stack([per_item[b][i] for b in range(3)])
        else:
            want = (per_item[0][i] + per_item[1][i]) + per_item[2][i]  # pairwise order for three items
        np.testing.assert_array_equal(got[i], narrowed(dtype, want))
    # The all-missing series contributes nothing; a zero cotangent gives zero gradients.
    assert np.all(got[6][1] == 0) and np.all(per_item[1][0] == 0)
    zero = kalman_vjp_call(run_kernel, ops, np.zeros(3), dtype)
    assert all(np.all(z == 0) for z in zero)


@pytest.mark.sanitized
def test_kalman_vjp_length_errors():
    ops = [np.eye(2), np.ones((1, 2)), np.eye(2), np.eye(1), np.zeros(2), np.eye(2), np.ones((3, 1))]
    err = kernel_error(KALMAN_VJP, like(np.float64, *ops), *ops, np.ones(2))
    assert "kalman: cotangent or gradient length mismatch" in err
    bad = like(np.float64, *ops)
    bad[3] = ((2,), np.float64)
    assert "kalman: cotangent or gradient length mismatch" in kernel_error(KALMAN_VJP, bad, *ops, np.ones(1))


def kalman_bits_case(call):
    rng = np.random.default_rng(21)
    F, H, Q, R, x0, P0, _ = kalman_model(rng, n=3, m=2)
    ys = rng.normal(size=(37, 9, 2))
    ys[rng.uniform(size=ys.shape) < 0.1] = np.nan
    g = rng.normal(size=37)
    (ll,) = call(KALMAN_FWD, outs(np.float64, (37,)), F, H, Q, R, x0, P0, ys)
    return [ll, *call(KALMAN_VJP, like(np.float64, F, H, Q, R, x0, P0, ys), F, H, Q, R, x0, P0, ys, g)]


@pytest.mark.sanitized
def test_kalman_bits_do_not_depend_on_threads():
    assert_same_bits_on_one_cpu(kalman_bits_case)


# ---------------------------------------------------------------------------------------------------
# Exact propagation

PROP_FWD = "corvane_propagate_fwd"
PROP_VJP = "corvane_propagate_vjp"


def affine_step(A, dt, x, b):
    n = x.shape[-1]
    M = jnp.zeros((n + 1, n + 1)).at[:n, :n].set(A * dt).at[:n, n].set(b * dt)
    E = jax.scipy.linalg.expm(M)
    return E[:n, :n] @ x + E[:n, n]


def test_propagate_scalar_closed_form_and_dt_zero(run, dtype):
    x = np.array([1.5, -2.0, 0.25])
    A = np.array([[-0.7]] * 3)
    dt = np.array([0.0, 0.3, 2.0])
    b = np.array([[0.4]] * 3)
    (out,) = run(PROP_FWD, outs(dtype, (3, 1)), *cast(dtype, A, dt, x[:, None], b))
    a, beta, t = -0.7, 0.4, np.asarray(dt, dtype).astype(np.float64)
    a32, b32, x32 = [np.asarray(v, dtype).astype(np.float64) for v in (a, beta, x)]
    ref = np.exp(a32 * t) * x32 + (np.exp(a32 * t) - 1) / a32 * b32
    np.testing.assert_allclose(out[:, 0], ref, rtol=1e-14 if dtype == np.float64 else 1e-6)
    assert out[0, 0] == np.asarray(1.5, dtype)  # dt = 0 returns x exactly


@pytest.mark.parametrize("n, scale", [(1, 0.005), (2, 0.1), (3, 0.4), (4, 0.8), (5, 3.0), (3, 200.0)])
def test_propagate_matches_scipy_expm(n, scale):
    # The scales walk the Pade degrees 3, 5, 7, 9 and 13 with and without squaring.
    rng = np.random.default_rng(n)
    A = rng.normal(size=(n, n))
    A *= scale / np.abs(A).sum(axis=0).max()
    x, b = rng.normal(size=n), rng.normal(size=n)
    (out,) = run_kernel(PROP_FWD, outs(np.float64, (1, n)), A, np.array([1.0]), x, b)
    M = np.zeros((n + 1, n + 1))
    M[:n, :n], M[:n, n] = A, b
    E = scipy.linalg.expm(M)
    ref = E[:n, :n] @ x + E[:n, n]
    np.testing.assert_allclose(out[0], ref, rtol=1e-12 * max(1.0, scale), atol=1e-13 * max(1.0, scale))


@pytest.mark.sanitized
def test_propagate_exact_cases(run):
    # exp of a nilpotent step is exact: x + dt (A x + b) when A^2 = 0 and A b = 0.
    A = np.array([[0.0, 1.0], [0.0, 0.0]])
    (out,) = run(PROP_FWD, outs(np.float64, (2,)), A, np.array([1.0]), np.array([2.0, 3.0]), np.zeros(2))
    assert list(out) == [5.0, 3.0]
    # A zero system leaves the state as it is; A = 0 adds dt b.
    (out,) = run(PROP_FWD, outs(np.float64, (2,)), np.zeros((2, 2)), np.array([0.5]), np.array([2.0, 3.0]),
                 np.array([1.0, -4.0]))
    np.testing.assert_allclose(out, [2.5, 1.0], rtol=1e-15)


def test_propagate_vjp_matches_frechet_and_jax(dtype):
    rng = np.random.default_rng(4)
    n = 3
    A = rng.normal(size=(n, n))
    dt = np.array([0.7, 1.3, 2.5, 0.0])
    x = rng.normal(size=(4, n))
    b = rng.normal(size=n)
    g = rng.normal(size=(4, n))
    got = run_kernel(PROP_VJP, like(dtype, A, dt, x, b), *cast(dtype, A, dt, x, b, g))
    wide = [np.asarray(v, dtype).astype(np.float64) for v in (A, dt, x, b, g)]
    fn = lambda A, dt, x, b: jax.vmap(affine_step, (None, 0, 0, None))(A, dt, x, b)
    ref = vjp_reference(fn, wide[:4], wide[4])
    if dtype == np.float64:
        for a, r in zip(got, ref):
            np.testing.assert_allclose(a, r, rtol=1e-10, atol=1e-12)
        # The A cotangent is dt times the adjoint Frechet derivative of expm at M in the direction G.
        M = np.zeros((n + 1, n + 1))
        M[:n, :n], M[:n, n] = A * dt[1], b * dt[1]
        G = np.zeros((n + 1, n + 1))
        G[:n] = np.outer(g[1], np.append(x[1], 1.0))
        _, L = scipy.linalg.expm_frechet(M.T, G)
        single = run_kernel(PROP_VJP, like(np.float64, A, dt[1:2], x[1], b), A, dt[1:2], x[1], b, g[1])
        np.testing.assert_allclose(single[0], L[:n, :n] * dt[1], rtol=1e-12)
        np.testing.assert_allclose(single[3], L[:n, n] * dt[1], rtol=1e-12)
        # dt = 0: dx = g, dA = db = 0.
        zero = run_kernel(PROP_VJP, like(np.float64, A, dt[3:], x[3], b), A, dt[3:], x[3], b, g[3])
        np.testing.assert_array_equal(zero[2], g[3])
        assert np.all(zero[0] == 0) and np.all(zero[3] == 0)
        np.testing.assert_allclose(zero[1][0], (A @ x[3] + b) @ g[3], rtol=1e-14)
    else:
        want = run_kernel(PROP_VJP, like(np.float64, A, dt, x, b), *wide)
        for a, w in zip(got, want):
            np.testing.assert_array_equal(a, narrowed(dtype, w))


def test_propagate_vjp_matches_differences():
    rng = np.random.default_rng(6)
    A, dt, x, b = rng.normal(size=(2, 2)), np.array([0.9]), rng.normal(size=2), rng.normal(size=2)
    g = rng.normal(size=2)
    got = run_kernel(PROP_VJP, like(np.float64, A, dt, x, b), A, dt, x, b, g)
    f = lambda *a: run_kernel(PROP_FWD, outs(np.float64, (2,)), *a)[0] @ g
    for i, op in enumerate([A, dt, x, b]):
        np.testing.assert_allclose(got[i], central_difference(f, [A, dt, x, b], i, 1e-6), rtol=1e-7, atol=1e-9)


@pytest.mark.sanitized
def test_propagate_shared_operands_and_empty_batch(run):
    rng = np.random.default_rng(2)
    A, b = rng.normal(size=(2, 2)), rng.normal(size=2)
    dt, x, g = rng.uniform(0.1, 1, 4), rng.normal(size=(4, 2)), rng.normal(size=(4, 2))
    dA, ddt, dx, db = run(PROP_VJP, like(np.float64, A, dt, x, b), A, dt, x, b, g)
    rows = [run(PROP_VJP, like(np.float64, A, dt[:1], x[0], b), A, dt[r:r + 1], x[r], b, g[r]) for r in range(4)]
    np.testing.assert_array_equal(dA, (rows[0][0] + rows[1][0]) + (rows[2][0] + rows[3][0]))
    np.testing.assert_array_equal(db, (rows[0][3] + rows[1][3]) + (rows[2][3] + rows[3][3]))
    np.testing.assert_array_equal(ddt, np.concatenate([r[1] for r in rows]))
    np.testing.assert_array_equal(dx, np.stack([r[2] for r in rows]))
    # An empty A gives B = 0: nothing forward, zeros for the shared operands' cotangents.
    (out,) = run(PROP_FWD, outs(np.float64, (0,)), np.zeros(0), np.ones(1), np.ones(2), np.ones(2))
    assert out.size == 0
    dA, ddt, dx, db = run(PROP_VJP, outs(np.float64, (0,), (1,), (2,), (2,)), np.zeros(0), np.ones(1), np.ones(2),
                          np.ones(2), np.zeros(0))
    assert dA.size == 0 and ddt[0] == 0 and np.all(dx == 0) and np.all(db == 0)


@pytest.mark.parametrize("lengths, n, out, message", [
    ((1, 1, 0, 1), 0, 1, "propagate: state dimension must be positive"),
    ((10, 1, 3, 3), 3, 3, "buffer length 10 is not a multiple of inner size 9"),
    ((4, 1, 2, 5), 2, 2, "buffer length 5 is not a multiple of inner size 2"),
    ((12, 2, 2, 2), 2, 6, "incompatible batch counts: 3 vs 2"),
    ((4, 2, 6, 2), 2, 6, "incompatible batch counts: 2 vs 3"),
    ((4, 1, 2, 2), 2, 3, "propagate: output length mismatch"),
])
@pytest.mark.sanitized
def test_propagate_errors(lengths, n, out, message):
    la, ldt, lx, lb = lengths
    x = np.ones((lx // n, n)) if n else np.ones((1, 0))
    err = kernel_error(PROP_FWD, outs(np.float64, (out,)), np.ones(la), np.ones(ldt), x, np.ones(lb))
    assert message in err


@pytest.mark.sanitized
def test_propagate_vjp_length_errors():
    A, dt, x, b = np.eye(2), np.ones(1), np.ones(2), np.ones(2)
    assert "propagate: cotangent length mismatch" in kernel_error(
        PROP_VJP, outs(np.float64, (3,), (1,), (2,), (2,)), A, dt, x, b, np.ones(3))
    assert "propagate: gradient output length mismatch" in kernel_error(
        PROP_VJP, outs(np.float64, (4,), (2,), (2,), (2,)), A, dt, x, b, np.ones(2))


@pytest.mark.sanitized
def test_propagate_nonfinite_is_no_error(run):
    (out,) = run(PROP_FWD, outs(np.float64, (2, 2)), np.array([[[np.nan, 0], [0, 0]], [[0, 0], [0, 0]]]),
                 np.ones(1), np.ones(2), np.ones(2))
    assert np.isnan(out[0]).any() and np.all(out[1] == 2.0)


def propagate_bits_case(call):
    rng = np.random.default_rng(12)
    A, b = rng.normal(size=(3, 3)), rng.normal(size=3)
    dt, x, g = rng.uniform(0.1, 3, 41), rng.normal(size=(41, 3)), rng.normal(size=(41, 3))
    (out,) = call(PROP_FWD, outs(np.float64, (41, 3)), A, dt, x, b)
    return [out, *call(PROP_VJP, like(np.float64, A, dt, x, b), A, dt, x, b, g)]


@pytest.mark.sanitized
def test_propagate_bits_do_not_depend_on_threads():
    assert_same_bits_on_one_cpu(propagate_bits_case)


# ---------------------------------------------------------------------------------------------------
# JAX functions

def test_dynamics_functions_grad_jit_vmap():
    from corvane import dynamics
    rng = np.random.default_rng(31)
    F, H, Q, R, x0, P0, y = kalman_model(rng, T=5)
    ys = np.stack([y, rng.normal(size=y.shape)])
    loss = lambda q: dynamics.kalman_loglik(F, H, q * Q, R, x0, P0, ys).sum()
    ref = lambda q: sum(jnp_kalman(F, H, q * Q, R, x0, P0, yy) for yy in ys)
    np.testing.assert_allclose(jax.jit(jax.grad(loss))(1.3), jax.grad(ref)(1.3), rtol=1e-9)
    per_item = jax.vmap(lambda yy: dynamics.kalman_loglik(F, H, Q, R, x0, P0, yy))(ys)
    np.testing.assert_allclose(per_item[:, 0], [jnp_kalman(F, H, Q, R, x0, P0, yy) for yy in ys], rtol=1e-12)
    A, b, x = rng.normal(size=(2, 2)), rng.normal(size=2), rng.normal(size=(3, 2))
    dt = np.array([0.1, 0.5, 1.0])
    got = jax.grad(lambda A: dynamics.propagate(A, dt, x, b).sum())(A)
    want = jax.grad(lambda A: jax.vmap(affine_step, (None, 0, 0, None))(A, dt, x, b).sum())(A)
    np.testing.assert_allclose(got, want, rtol=1e-10)
    steps = jax.vmap(lambda t: dynamics.propagate(A, t, x[0], b))(jnp.asarray(dt))
    np.testing.assert_allclose(steps[:, 0], jax.vmap(affine_step, (None, 0, None, None))(A, dt, x[0], b),
                               rtol=1e-12)


# ---------------------------------------------------------------------------------------------------
# Causal sweep

SWEEP_FWD = "corvane_sweep_fwd"
SWEEP_VJP = "corvane_sweep_vjp"


def sweep_order(pos, theta):
    proj = pos[:, 0] * np.cos(theta) + pos[:, 1] * np.sin(theta)
    return np.argsort(proj, kind="stable")


def jnp_sweep_row(pos, values, params, mode, order, ahead=None):
    """One row with the order fixed (the order is piecewise constant in the operands); ahead[i][j], where
    given, says whether target i is strictly ahead of source j (else the rounded d > 0 does)."""
    theta, A, s0, k = params[0], params[1], params[2], params[3]
    c, s = jnp.cos(theta), jnp.sin(theta)
    out = {}
    for p, i in enumerate(order):
        acc = 0.0
        for j in order[:p]:
            dx, dy = pos[i, 0] - pos[j, 0], pos[i, 1] - pos[j, 1]
            d = c * dx + s * dy
            w = d * k + s0
            h = c * dy - s * dx
            interacts = (d > 0) if ahead is None else bool(ahead[i][j])
            term = jnp.where(interacts, A * (s0 / w) ** 2 * jnp.exp(-h * h / (2 * w * w)), 0.0) * out[j]
            acc = acc + (term if mode == 0 else term * term)
        out[i] = values[i] - (acc if mode == 0 else jnp.sqrt(acc))
    return jnp.stack([out[i] for i in range(len(order))])


def sweep_case(rng, n=6, rows=3):
    pos = rng.uniform(-2, 2, size=(n, 2))
    values = rng.uniform(1, 3, size=(rows, n))
    params = np.column_stack([rng.uniform(-np.pi, np.pi, rows), rng.uniform(0.2, 0.6, rows),
                              rng.uniform(0.5, 1.5, rows), rng.uniform(0.1, 0.5, rows)])
    return pos, values, params


@pytest.mark.parametrize("mode", [0, 1])
def test_sweep_matches_reference(run, dtype, mode):
    rng = np.random.default_rng(40 + mode)
    pos, values, params = sweep_case(rng)
    (out,) = run(SWEEP_FWD, outs(dtype, values.shape), *cast(dtype, pos, values, params), np.array([mode], dtype))
    wide = [np.asarray(a, dtype).astype(np.float64) for a in (pos, values, params)]
    ref = np.stack([jnp_sweep_row(wide[0], wide[1][r], wide[2][r], mode, sweep_order(wide[0], wide[2][r, 0]))
                    for r in range(3)])
    if dtype == np.float64:
        np.testing.assert_allclose(out, ref, rtol=1e-13)
    else:
        (out64,) = run(SWEEP_FWD, outs(np.float64, values.shape), *wide, np.array([float(mode)]))
        np.testing.assert_array_equal(out, narrowed(dtype, out64))


def test_sweep_worked_examples(run):
    pos = np.array([[0.0, 0.0], [1.0, 0.0]])
    params = np.array([0.0, 0.5, 1.0, 1.0])
    for mode in (0.0, 1.0):
        (out,) = run(SWEEP_FWD, outs(np.float64, (2,)), pos, np.array([8.0, 10.0]), params, np.array([mode]))
        assert list(out) == [8.0, 9.0]
    (out,) = run(SWEEP_FWD, outs(np.float64, (2,)), pos, np.array([8.0, 10.0]),
                 np.array([np.pi, 0.5, 1.0, 1.0]), np.array([0.0]))
    np.testing.assert_allclose(out, [6.75, 10.0], rtol=1e-15)
    # n = 1, equal projections in index order with a zero term, a NaN at the head of the order.
    (out,) = run(SWEEP_FWD, outs(np.float64, (1,)), np.array([[1.0, 2.0]]), np.array([4.0]), params, np.zeros(1))
    assert out[0] == 4.0
    (out,) = run(SWEEP_FWD, outs(np.float64, (2,)), np.array([[0.0, 0.0], [0.0, 1.0]]), np.array([3.0, 5.0]),
                 params, np.zeros(1))
    assert list(out) == [3.0, 5.0]
    (out,) = run(SWEEP_FWD, outs(np.float64, (3,)), np.array([[0.0, 0.0], [1.0, 0.0], [2.0, 5.0]]),
                 np.array([np.nan, 1.0, 2.0]), params, np.zeros(1))
    assert np.all(np.isnan(out))


@pytest.mark.sanitized
def test_sweep_shared_operands_and_empty_batch(run):
    rng = np.random.default_rng(44)
    pos, values, params = sweep_case(rng, n=4, rows=3)
    (shared_v,) = run(SWEEP_FWD, outs(np.float64, (3, 4)), pos, values[0], params, np.zeros(1))
    (shared_p,) = run(SWEEP_FWD, outs(np.float64, (3, 4)), pos, values, params[0], np.zeros(1))
    for r in range(3):
        (a,) = run(SWEEP_FWD, outs(np.float64, (4,)), pos, values[0], params[r], np.zeros(1))
        (b,) = run(SWEEP_FWD, outs(np.float64, (4,)), pos, values[r], params[0], np.zeros(1))
        np.testing.assert_array_equal(shared_v[r], a)
        np.testing.assert_array_equal(shared_p[r], b)
    # Values of no rows give B = 0: empty output; the VJP gives zero position and shared-param cotangents.
    dpos, dv, dp = run(SWEEP_VJP, outs(np.float64, (4, 2), (0,), (4,)), pos, np.zeros((0, 4)), params[0],
                       np.zeros(1), np.zeros(0))
    assert np.all(dpos == 0) and dv.size == 0 and np.all(dp == 0)


@pytest.mark.parametrize("positions, values, params, code, out, message", [
    (4, 2, 4, [], 2, "missing code argument"),
    (4, 2, 4, [2.0], 2, "sweep: mode must be 0 (added) or 1 (root-sum-square), got 2"),
    (4, 2, 4, [-0.5], 2, "sweep: mode must be 0 (added) or 1 (root-sum-square), got -0.5"),
    (4, 2, 4, [np.nan], 2, "sweep: mode must be 0 (added) or 1 (root-sum-square), got NaN"),
    (5, 2, 4, [0.0], 2, "causal_sweep: positions must be [n, 2]"),
    (0, 2, 4, [0.0], 2, "causal_sweep: positions must be [n, 2]"),
    (6, 7, 4, [0.0], 3, "buffer length 7 is not a multiple of inner size 3"),
    (6, 3, 6, [0.0], 3, "buffer length 6 is not a multiple of inner size 4"),
    (6, 6, 12, [0.0], 6, "incompatible batch counts: 2 vs 3"),
    (6, 0, 8, [0.0], 6, "incompatible batch counts: 0 vs 2"),
    (6, 3, 4, [0.0], 4, "causal_sweep: output length mismatch"),
])
@pytest.mark.sanitized
def test_sweep_errors(positions, values, params, code, out, message):
    err = kernel_error(SWEEP_FWD, outs(np.float64, (out,)), np.ones(positions), np.ones(values), np.ones(params),
                       np.array(code, np.float64))
    assert message in err


def test_sweep_vjp_worked_example():
    pos = np.array([[0.0, 0.0], [1.0, 0.0]])
    for mode in (0.0, 1.0):
        dpos, dv, dp = run_kernel(SWEEP_VJP, like(np.float64, pos, np.zeros(2), np.zeros(4)), pos,
                                  np.array([8.0, 10.0]), np.array([0.0, 0.5, 1.0, 1.0]), np.array([mode]),
                                  np.ones(2))
        np.testing.assert_allclose(dpos.ravel(), [-1.0, 0.0, 1.0, 0.0], atol=1e-15)
        np.testing.assert_allclose(dv, [0.875, 1.0], rtol=1e-15)
        np.testing.assert_allclose(dp, [0.0, -2.0, -1.0, 1.0], atol=1e-15)


@pytest.mark.parametrize("mode", [0, 1])
def test_sweep_vjp_matches_jax_and_differences(mode):
    rng = np.random.default_rng(50 + mode)
    pos, values, params = sweep_case(rng, n=5, rows=3)
    g = rng.normal(size=values.shape)
    code = np.array([float(mode)])
    dpos, dv, dp = run_kernel(SWEEP_VJP, like(np.float64, pos, values, params), pos, values, params, code, g)
    orders = [sweep_order(pos, params[r, 0]) for r in range(3)]
    fn = lambda P, V, Q: jnp.stack([jnp_sweep_row(P, V[r], Q[r], mode, orders[r]) for r in range(3)])
    ref = vjp_reference(fn, [pos, values, params], g)
    for a, b in zip([dpos, dv, dp], ref):
        np.testing.assert_allclose(a, b, rtol=1e-10, atol=1e-12)
    f = lambda *a: np.sum(run_kernel(SWEEP_FWD, outs(np.float64, values.shape), *a, code)[0] * g)
    for i, got in enumerate([dpos, dv, dp]):
        np.testing.assert_allclose(got, central_difference(f, [pos, values, params], i, 1e-6), rtol=1e-6,
                                   atol=1e-7)


def test_sweep_vjp_shared_rows_and_f32(dtype):
    rng = np.random.default_rng(55)
    pos, values, params = sweep_case(rng, n=4, rows=3)
    g = rng.normal(size=values.shape)
    got = run_kernel(SWEEP_VJP, like(dtype, pos, values[0], params), *cast(dtype, pos, values[0], params),
                     np.zeros(1, dtype), np.asarray(g, dtype))
    wide = [np.asarray(a, dtype).astype(np.float64) for a in (pos, values[0], params, g)]
    rows = [run_kernel(SWEEP_VJP, like(np.float64, pos, values[0], params[0]), wide[0], wide[1], wide[2][r],
                       np.zeros(1), wide[3][r]) for r in range(3)]
    np.testing.assert_array_equal(got[0], narrowed(dtype, (rows[0][0] + rows[1][0]) + rows[2][0]))
    np.testing.assert_array_equal(got[1], narrowed(dtype, (rows[0][1] + rows[1][1]) + rows[2][1]))
    np.testing.assert_array_equal(got[2], narrowed(dtype, np.stack([r[2] for r in rows])))


@pytest.mark.sanitized
def test_sweep_vjp_length_errors():
    pos, v, p = np.ones((3, 2)), np.ones(3), np.ones(4)
    for shapes, ncot in [(((3, 2), (3,), (4,)), 4), (((3, 2), (2,), (4,)), 3), (((2, 2), (3,), (4,)), 3),
                         (((3, 2), (3,), (3,)), 3)]:
        err = kernel_error(SWEEP_VJP, outs(np.float64, *shapes), pos, v, p, np.zeros(1), np.ones(ncot))
        assert "causal_sweep: cotangent or gradient length mismatch" in err


def sweep_bits_case(call):
    rng = np.random.default_rng(56)
    pos, values, params = sweep_case(rng, n=12, rows=29)
    g = rng.normal(size=values.shape)
    res = []
    for mode in (0.0, 1.0):
        res += call(SWEEP_FWD, outs(np.float64, values.shape), pos, values, params, np.array([mode]))
        res += call(SWEEP_VJP, like(np.float64, pos, values[0], params), pos, values[0], params,
                    np.array([mode]), g)
    return res


@pytest.mark.sanitized
def test_sweep_bits_do_not_depend_on_threads():
    assert_same_bits_on_one_cpu(sweep_bits_case)


def exact_sweep_order(pos, theta):
    """The order along the direction decided exactly on the f64 inputs, with cos and sin rounded to f64 as
    the kernel's are: (order, ahead) with ahead[i][j] when i is strictly ahead of j; level points keep
    their index order."""
    import mpmath
    from fractions import Fraction

    with mpmath.workprec(200):
        c, s = (Fraction(float(f(mpmath.mpf(float(theta))))) for f in (mpmath.cos, mpmath.sin))
    proj = [c * Fraction(float(x)) + s * Fraction(float(y)) for x, y in np.asarray(pos, np.float64)]
    order = sorted(range(len(proj)), key=lambda i: (proj[i], i))
    return order, [[proj[i] > proj[j] for j in range(len(proj))] for i in range(len(proj))]


def exact_sweep(pos, values, params, mode):
    """Rows of the sweep with the exact order and the pair terms evaluated in f64."""
    pos, values, params = (np.asarray(a, np.float64) for a in (pos, values, params))
    values, params = np.atleast_2d(values), np.atleast_2d(params)
    rows = []
    for r in range(max(len(values), len(params))):
        prm = params[r if len(params) > 1 else 0]
        order, ahead = exact_sweep_order(pos, prm[0])
        rows.append(np.asarray(jnp_sweep_row(pos, values[r if len(values) > 1 else 0], prm, mode, order, ahead)))
    return np.stack(rows)


def decimal_grid(nx, ny, step=0.1):
    return np.array([[i * step, j * step] for j in range(ny) for i in range(nx)])


# P and Q differ along (1, 1) by 0.3 (cos - sin) at pi / 4: their rounded projections are equal.
SWEEP_P, SWEEP_Q = [1.0, 0.7], [0.7, 1.0]
SWEEP_TIES = {
    "reproducer": (np.array([SWEEP_P, SWEEP_Q]), [np.pi / 4]),
    "decimal grid": (decimal_grid(6, 5), [np.pi / 2, np.pi / 4, 0.0, np.pi, 3 * np.pi / 4]),
    "row across": (decimal_grid(12, 1, 0.3) + [0.0, 0.7], [np.pi / 2, -np.pi / 2]),
    "integer grid": (decimal_grid(5, 5, 1.0) - 2.0, [np.pi / 4, np.pi / 2, np.pi / 3]),
}


@pytest.mark.parametrize("mode", [0, 1])
@pytest.mark.parametrize("case", list(SWEEP_TIES))
def test_sweep_order_is_exact_under_relabelling_and_translation(case, mode):
    from corvane import dynamics

    pos, thetas = SWEEP_TIES[case]
    n = len(pos)
    rng = np.random.default_rng(57)
    values = rng.uniform(1.0, 2.0, (len(thetas), n))
    params = np.array([[t, 0.5, 1.0, 1.0] for t in thetas])
    perm = rng.permutation(n) if n > 2 else np.array([1, 0])
    fn = jax.jit(lambda p, v, q: dynamics.sweep(p, v, q, mode))
    base = np.asarray(dynamics.sweep(pos, values, params, mode))
    np.testing.assert_allclose(base, exact_sweep(pos, values, params, mode), rtol=1e-12, atol=1e-13)
    relabelled = np.asarray(fn(pos[perm], values[:, perm], params))
    np.testing.assert_allclose(relabelled, exact_sweep(pos[perm], values[:, perm], params, mode), rtol=1e-12,
                               atol=1e-13)
    np.testing.assert_allclose(relabelled[:, np.argsort(perm)], base, rtol=1e-12, atol=1e-13)
    # A decimal shift rounds the coordinates and may tip points that are level or nearly so, so the exact
    # reference speaks for it; where the shift keeps every decision (a whole-number shift of whole
    # numbers, a row across the direction, the reproducer's pair) the outputs stay too.
    for shift in ([-0.7, -0.7], [0.3, -1.9], [3.0, -5.0]):
        moved = pos + np.array(shift)
        got = np.asarray(fn(moved, values, params))
        np.testing.assert_allclose(got, exact_sweep(moved, values, params, mode), rtol=1e-12, atol=1e-13)
        if case in ("reproducer", "row across") or case == "integer grid" and shift == [3.0, -5.0]:
            np.testing.assert_allclose(got, base, rtol=1e-12, atol=1e-13)
    if case == "reproducer":
        # Q lies behind P along the f64 direction (cos pi/4 is above sin pi/4), however they are numbered.
        assert base[0, 1] == values[0, 1] and base[0, 0] < values[0, 0] - 0.4


def test_sweep_ties_f32_are_the_narrowed_f64():
    from corvane import dynamics

    # In f32, cos(pi / 2) is -4.4e-8: the points of a row at y = 1e9 have one rounded projection.
    pos = np.concatenate([decimal_grid(6, 5), decimal_grid(6, 1, 1.0) + [0.0, 1e9]])
    params = np.array([[np.pi / 2, 0.5, 1.0, 1.0], [np.pi / 4, 0.5, 1.0, 1.0]])
    values = np.random.default_rng(58).uniform(1.0, 2.0, (2, len(pos)))
    got = dynamics.sweep(*(np.asarray(a, np.float32) for a in (pos, values, params)))
    wide = [np.asarray(a, np.float32).astype(np.float64) for a in (pos, values, params)]
    want = exact_sweep(*wide, 0)
    np.testing.assert_array_equal(got, narrowed(np.float32, dynamics.sweep(*wide)))
    np.testing.assert_allclose(got, want, rtol=1e-6)


@pytest.mark.parametrize("mode", [0, 1])
def test_sweep_vjp_takes_the_exact_order(mode):
    from corvane import dynamics

    pos = np.concatenate([decimal_grid(4, 3), [SWEEP_P, SWEEP_Q]])
    params = np.array([[np.pi / 2, 0.5, 1.0, 0.7], [np.pi / 4, 0.4, 1.2, 1.0]])
    rng = np.random.default_rng(59)
    values = rng.uniform(1.0, 2.0, (2, len(pos)))
    g = rng.normal(size=values.shape)
    _, pull = jax.vjp(lambda *a: dynamics.sweep(*a, mode), *(jnp.asarray(a) for a in (pos, values, params)))
    got = pull(jnp.asarray(g))
    exact = [exact_sweep_order(pos, params[r, 0]) for r in range(2)]
    fn = lambda P, V, Q: jnp.stack([jnp_sweep_row(P, V[r], Q[r], mode, *exact[r]) for r in range(2)])
    for a, b in zip(got, vjp_reference(fn, [pos, values, params], g)):
        np.testing.assert_allclose(a, b, rtol=1e-10, atol=1e-12)


# ---------------------------------------------------------------------------------------------------
# Compound distributions

COMP_FWD = "corvane_compound_fwd"
COMP_VJP = "corvane_compound_vjp"


def compound_call(call, params, pmf, code, K, dtype=np.float64):
    rows = max(np.size(params) // 2, np.shape(pmf)[0] if np.ndim(pmf) == 2 else 1)
    shape = (rows, K + 1) if np.ndim(params) == 2 or np.ndim(pmf) == 2 else (K + 1,)
    (out,) = call(COMP_FWD, outs(dtype, shape), *cast(dtype, params, pmf, [code]))
    return out


def brute_compound(freq, pmf, K):
    """sum over N of P(N) g^{*N}(k), truncated where P(N) is negligible."""
    out, conv = np.zeros(K + 1), np.zeros(K + 1)
    conv[0] = 1.0
    for count, p in enumerate(freq):
        out += p * conv
        conv = np.convolve(conv, pmf)[:K + 1]
    return out


def test_compound_frequency_families_match_scipy(run):
    from scipy import stats
    k = np.arange(31)
    one = np.array([0.0, 1.0])
    np.testing.assert_allclose(compound_call(run, [3.5, 0.0], one, 0, 30), stats.poisson.pmf(k, 3.5), rtol=1e-12)
    np.testing.assert_allclose(compound_call(run, [2.5, 0.7], one, 1, 30), stats.nbinom.pmf(k, 2.5, 1 / 1.7),
                               rtol=1e-12)
    np.testing.assert_allclose(compound_call(run, [7.0, 0.3], one, 2, 30), stats.binom.pmf(k, 7, 0.3),
                               rtol=1e-12, atol=1e-300)


def test_compound_general_pmf_matches_convolution(dtype):
    from scipy import stats
    pmf = np.array([0.2, 0.3, 0.25, 0.15, 0.1])
    N = np.arange(80)
    cases = [([3.0, 0.0], 0, stats.poisson.pmf(N, 3.0)), ([2.5, 0.7], 1, stats.nbinom.pmf(N, 2.5, 1 / 1.7)),
             ([6.0, 0.4], 2, stats.binom.pmf(N, 6, 0.4))]
    for params, code, freq in cases:
        out = compound_call(run_kernel, params, pmf, code, 12, dtype)
        if dtype == np.float64:
            np.testing.assert_allclose(out, brute_compound(freq, pmf, 12), rtol=1e-12)
        else:
            wide = compound_call(run_kernel, np.asarray(params, dtype), np.asarray(pmf, dtype), code, 12)
            np.testing.assert_array_equal(out, narrowed(dtype, wide))


def test_compound_worked_examples(run):
    # Binomial(3, 0.5) thinned by pmf [0.5, 0.5] is Binomial(3, 0.25), exact to the last bit.
    binom = compound_call(run, [3.0, 0.5], [0.5, 0.5], 2, 4)
    np.testing.assert_allclose(binom, [0.421875, 0.421875, 0.140625, 0.015625, 0.0], rtol=1e-15, atol=0)
    # K + 1 = 1, a pmf of one entry.
    assert compound_call(run, [2.0, 0.0], [0.25, 0.75], 0, 0)[0] == np.exp(-1.5)
    out = compound_call(run, [2.0, 0.0], [0.25], 0, 3)
    assert out[0] == np.exp((0.25 - 1) * 2.0) and np.all(out[1:] == 0)


def test_compound_long_recursion_rescales():
    from scipy import stats
    out = compound_call(run_kernel, [800.0, 0.0], [0.0, 1.0], 0, 1000)
    # exp(-800) underflows, and so would u_k exp(s) before the scaled values pass 2^600 (k = 163): the
    # probabilities in the f64 range keep their digits all the same, those below it read 0.
    want = stats.poisson.pmf(np.arange(1001), 800.0)
    inside = want > 1e-300
    assert inside[30] and not inside[20] and np.all(out[:20] < 1e-300)
    np.testing.assert_allclose(out[inside], want[inside], rtol=1e-11)
    np.testing.assert_allclose(out[162], 5.959e-167, rtol=1e-4)
    np.testing.assert_allclose(out[800], 0.0141033, rtol=1e-5)


def power_ref(n, q, pmf, K):
    """P(S = 0 .. K) of the binomial with a whole n in longdouble."""
    return np.array(domain_cases.binomial_power(n, np.longdouble(q), np.asarray(pmf, np.longdouble), K, np.longdouble))


def binomial_sweep(seed, count):
    """(n, q, pmf, K): whole trial counts 1-50, claim probabilities 0.3 to 1, pmfs of 3-11 entries, K 20-100."""
    rng = np.random.default_rng(seed)
    shapes = [(float(rng.integers(1, 51)), [0.3, 0.5, 0.8, 0.9, 0.95, 0.99, 1 - 1e-9, 1.0][i % 8], int(rng.integers(3, 12)))
              for i in range(count)]
    Ks = rng.integers(20, 101, size=count)
    return [(n, q, g, int(K)) for (n, q, g), K in zip(domain_cases.binomial_sweep(seed, shapes), Ks)]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_compound_binomial_high_claim_probability(dtype):
    # Whole trial counts, claim probabilities up to 1, pmfs with and without g0 = 0: within 1e-13 of the
    # largest probability (1e-6 in f32), and never outside [0, 1] beyond that.
    pmfs, params, Ks = [], [], []
    for n, q, g, K in binomial_sweep(95, 40):
        want = power_ref(n, dtype(q), np.asarray(g, dtype), K).astype(np.float64)
        out = compound_call(run_kernel, [n, q], g, 2, K, dtype).astype(np.float64)
        tol = 1e-13 if dtype == np.float64 else 1e-6
        assert np.all(np.abs(out - want) <= tol * want.max()), (n, q, K, np.abs(out - want).max() / want.max())
        assert np.all(out >= -tol * want.max()) and np.all(out <= 1 + 4 * np.finfo(dtype).eps)
    # The worked examples of a high claim probability: one trial with claims of 1 to 3 units puts nothing
    # past S = 3 (the recursion read -7.5e7 there).
    out = compound_call(run_kernel, [1.0, 0.95], [0.0, 0.5, 0.3, 0.2], 2, 30)
    assert np.all(out[4:] == 0) and out[0] == 1 - 0.95
    np.testing.assert_allclose(compound_call(run_kernel, [10.0, 0.99], [0.0, 0.5, 0.3, 0.2], 2, 30)[30],
                               float(power_ref(10, 0.99, [0.0, 0.5, 0.3, 0.2], 30)[30]), rtol=1e-12)


def test_compound_binomial_vjp_high_claim_probability():
    # The power path's gradients by q and the pmf against jax.vjp of the power in plain jax.
    def jnp_power(P, G, n, K):
        one = jnp.concatenate([G[:1] * P[1] + (1 - P[1]), G[1:] * P[1]])
        out = jnp.zeros(K + 1).at[0].set(1.0)
        for _ in range(n):
            out = jnp.convolve(out, one)[:K + 1]
        return out
    for n, q, g, K in binomial_sweep(96, 16):
        n = int(n) % 12 + 1
        params, pmf = np.array([float(n), q]), np.asarray(g)
        c = np.random.default_rng(n).normal(size=K + 1)
        dp, dg = run_kernel(COMP_VJP, like(np.float64, params, pmf), params, pmf, np.array([2.0]), c)
        ref = vjp_reference(lambda P, G: jnp_power(P, G, n, K), [params, pmf], c)
        scale = n * np.abs(c).sum()  # the gradients' scale: n sum_k |c_k| [p^(n-1)]_{k-j}, each term below 1
        np.testing.assert_allclose(dp[1], ref[0][1], atol=1e-12 * scale, rtol=1e-10)
        np.testing.assert_allclose(dg, ref[1], atol=1e-12 * scale, rtol=1e-10)


@pytest.mark.parametrize("n, q, g, K, scale", [
    (10, 0.99, [0.0, 0.5, 0.3, 0.2], 30, 1.0),    # -1.27e22; the series of ln p kept 5 digits
    (20, 0.999, [0.1, 0.5, 0.4], 50, 1.0),        # terms past n cancel by 6 digits (g0 > 0)
    (3, 0.9, [0.05, 0.3, 0.3, 0.35], 25, 1.0),
    (40, 0.97, [0.0, 0.2, 0.8], 60, 1e-300),      # a cotangent near the bottom of the range
    (6, 1.0, [0.25, 0.5, 0.25], 20, 1e300),       # q = 1 with g0 > 0; a cotangent near the top
    (0, 0.95, [0.0, 0.5, 0.3, 0.2], 12, 1.0),     # no trials: the partial is sum_k c_k [ln p]_k
    (300, 0.999, [0.01, 0.6, 0.39], 40, 1.0),     # c^n = 1e-600 against d^i: carried in exponents
])
def test_compound_binomial_vjp_trial_count(n, q, g, K, scale):
    # The trial count's partial on the power path against the real extension's derivative in mpmath,
    # right to rounding of itself; the other partials are those of the power (checked above).
    c = scale * np.random.default_rng(n).normal(size=K + 1)
    params = np.array([float(n), q])
    dp, _ = run_kernel(COMP_VJP, like(np.float64, params, np.asarray(g)), params, np.asarray(g), np.array([2.0]), c)
    want = domain_cases.binomial_count_partial(n, q, g, K, c)
    assert abs(dp[0] - float(want)) <= 1e-13 * abs(float(want)), (dp[0], want)


@pytest.mark.sanitized
def test_compound_binomial_vjp_trial_count_every_claim_no_zero():
    # q = 1, g0 = 0: P(N = 0) = 0 and the real extension's partial by n is the limit from q below 1 at
    # each entry: 0 below n claims' reach, -inf where the n-th convolution is the last to reach, and
    # (-1)^(i - n - 1) inf where the i-th (i > n) is. A one-hot cotangent picks each; mixed signs give NaN.
    n, g, K = 2, np.array([0.0, 0.0, 1.0]), 9  # h^i sits at 2 i only
    want = [0, 0, 0, 0, -np.inf, 0, np.inf, 0, -np.inf, 0]
    for k in range(K + 1):
        c = np.zeros(K + 1)
        c[k] = 1.0
        dp, _ = run_kernel(COMP_VJP, like(np.float64, np.ones(2), g), np.array([2.0, 1.0]), g, np.array([2.0]), c)
        assert dp[0] == want[k], (k, dp[0])
        # the derivative just below q = 1 has that sign and grows (as ln(1 - q) at k = 4, as (1 - q)^(n - i) past)
        if want[k] != 0:
            near = domain_cases.binomial_count_partial(n, 1 - 1e-12, g, K, c)
            assert np.sign(float(near)) == np.sign(want[k]) and abs(float(near)) > 20
    c = np.zeros(K + 1)
    c[[6, 8]] = 1.0
    dp, _ = run_kernel(COMP_VJP, like(np.float64, np.ones(2), g), np.array([2.0, 1.0]), g, np.array([2.0]), c)
    assert np.isnan(dp[0])


def test_compound_binomial_trial_count_not_whole():
    # A trial count that is not whole has no stable form where the recursion's bound fails: the entries
    # from there on read NaN, those before it are the recursion's; a cotangent on a NaN entry gives NaN.
    pmf = np.array([0.0, 0.5, 0.3, 0.2])
    out = compound_call(run_kernel, [2.5, 0.95], pmf, 2, 30)
    held = int(np.argmax(np.isnan(out)))
    assert 1 <= held < 30 and np.all(np.isnan(out[held:]))
    want = np.asarray(jnp_compound(jnp.array([2.5, 0.95]), jnp.asarray(pmf), 2, held - 1))
    np.testing.assert_allclose(out[:held], want, rtol=1e-13, atol=1e-15)
    c = np.zeros(31)
    c[:held] = np.linspace(1.0, 2.0, held)
    dp, dg = run_kernel(COMP_VJP, like(np.float64, np.ones(2), pmf), np.array([2.5, 0.95]), pmf, np.array([2.0]), c)
    ref = vjp_reference(lambda P, G: jnp_compound(P, G, 2, held - 1), [np.array([2.5, 0.95]), pmf], c[:held])
    np.testing.assert_allclose(dp, ref[0], rtol=1e-10)
    np.testing.assert_allclose(dg, ref[1], rtol=1e-10, atol=1e-13)
    c[held] = 1.0
    dp, dg = run_kernel(COMP_VJP, like(np.float64, np.ones(2), pmf), np.array([2.5, 0.95]), pmf, np.array([2.0]), c)
    assert np.all(np.isnan(dp)) and np.all(np.isnan(dg))
    # Where the bound holds for every entry the non-whole count is the recursion's throughout.
    out = compound_call(run_kernel, [2.5, 0.2], pmf, 2, 12)
    np.testing.assert_allclose(out, np.asarray(jnp_compound(jnp.array([2.5, 0.2]), jnp.asarray(pmf), 2, 12)),
                               rtol=1e-13, atol=1e-16)


def test_compound_batches(run):
    params = np.array([[2.0, 0.0], [3.0, 0.0]])
    pmfs = np.array([[0.1, 0.6, 0.3], [0.0, 0.5, 0.5], [0.2, 0.2, 0.6]])
    (shared,) = run(COMP_FWD, outs(np.float64, (3, 6)), params[0], pmfs, np.zeros(1))
    for y in range(3):
        np.testing.assert_array_equal(shared[y], compound_call(run, params[0], pmfs[y], 0, 5))
    (out,) = run(COMP_FWD, outs(np.float64, (2, 6)), params, pmfs[0], np.zeros(1))
    np.testing.assert_array_equal(out[1], compound_call(run, params[1], pmfs[0], 0, 5))


@pytest.mark.parametrize("params, pmf, code, out, message", [
    ((2,), (3,), [], (4,), "missing code argument"),
    ((2,), (3,), [3.0], (4,), "compound: family must be 0 (Poisson), 1 (negative binomial) or 2 (binomial), got 3"),
    ((2,), (3,), [-1.0], (4,), "compound: family must be 0 (Poisson), 1 (negative binomial) or 2 (binomial), got -1"),
    ((2,), (0,), [0.0], (4,), "compound: severity pmf must be non-empty"),
    ((3,), (3,), [0.0], (4,), "buffer length 3 is not a multiple of inner size 2"),
    ((2, 2), (3, 3), [0.0], (2, 4), "incompatible batch counts: 2 vs 3"),
    ((2,), (2, 3), [0.0], (3, 4), "compound: output must be [B, K + 1]"),
])
@pytest.mark.sanitized
def test_compound_errors(params, pmf, code, out, message):
    err = kernel_error(COMP_FWD, outs(np.float64, out), np.ones(params), np.full(pmf, 0.5),
                       np.array(code, np.float64))
    assert message in err


@pytest.mark.sanitized
def test_compound_empty_batch_succeeds(run):
    (out,) = run(COMP_FWD, outs(np.float64, (0, 3)), np.zeros(0), np.ones(2), np.zeros(1))
    assert out.size == 0


def jnp_compound(params, pmf, code, K):
    """Unscaled Panjer recursion in jax.numpy."""
    p0, p1, g0 = params[0], params[1], pmf[0]
    if code == 0:
        l0, a, b = (g0 - 1) * p0, 0.0, p0
    elif code == 1:
        a = p1 / (p1 + 1)
        l0, b = jnp.log((1 - g0) * p1 + 1) * -p0, (p0 - 1) * a
    else:
        c = p1 / (1 - p1)
        l0, a, b = jnp.log((g0 - 1) * p1 + 1) * p0, -c, (p0 + 1) * c
    C = 1 / (1 - g0 * a)
    out = [jnp.exp(l0)]
    for k in range(1, K + 1):
        out.append(C * sum((b * j / k + a) * pmf[j] * out[k - j] for j in range(1, min(k, pmf.shape[0] - 1) + 1)))
    return jnp.stack(out)


@pytest.mark.parametrize("code, params", [(0, [3.0, 0.0]), (1, [2.5, 0.7]), (2, [6.0, 0.3])])
def test_compound_vjp_matches_jax_and_differences(code, params):
    pmf = np.array([0.2, 0.3, 0.25, 0.15, 0.1])
    K = 12
    g = np.random.default_rng(60 + code).normal(size=K + 1)
    params = np.array(params)
    dp, dg = run_kernel(COMP_VJP, like(np.float64, params, pmf), params, pmf, np.array([float(code)]), g)
    ref = vjp_reference(lambda P, G: jnp_compound(P, G, code, K), [params, pmf], g)
    np.testing.assert_allclose(dp, ref[0], rtol=1e-10, atol=1e-13)
    np.testing.assert_allclose(dg, ref[1], rtol=1e-10, atol=1e-13)
    f = lambda P, G: compound_call(run_kernel, P, G, code, K) @ g
    np.testing.assert_allclose(dg, central_difference(f, [params, pmf], 1, 1e-6), rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(dp, central_difference(f, [params, pmf], 0, 1e-6), rtol=1e-6, atol=1e-8)


def test_compound_vjp_worked_examples():
    e2 = np.exp(-2.0)
    dp, dg = run_kernel(COMP_VJP, outs(np.float64, (2,), (2,)), np.array([2.0, 0.0]), np.array([0.0, 1.0]),
                        np.zeros(1), np.array([1.0, 0.0, 0.0]))
    np.testing.assert_allclose(dp, [-e2, 0.0], rtol=1e-15)
    np.testing.assert_allclose(dg, [2 * e2, 0.0], rtol=1e-15)
    # K + 1 = 1: only the log-probability of no claim.
    dp, dg = run_kernel(COMP_VJP, outs(np.float64, (2,), (3,)), np.array([2.0, 0.0]), np.array([0.2, 0.5, 0.3]),
                        np.zeros(1), np.array([1.0]))
    np.testing.assert_allclose(dg, [2.0 * np.exp(-1.6), 0.0, 0.0], rtol=1e-15)
    # Zero cotangent, shared parameters over pmf rows, no rows at all.
    pmfs = np.array([[0.1, 0.6, 0.3], [0.0, 0.5, 0.5], [0.2, 0.2, 0.6]])
    zero = run_kernel(COMP_VJP, like(np.float64, np.ones(2), pmfs), np.array([2.0, 0.0]), pmfs, np.zeros(1),
                      np.zeros((3, 6)))
    assert all(np.all(z == 0) for z in zero)
    cot = np.random.default_rng(61).normal(size=(3, 6))
    dp, dg = run_kernel(COMP_VJP, like(np.float64, np.ones(2), pmfs), np.array([3.0, 0.4]), pmfs,
                        np.array([2.0]), cot)
    rows = [run_kernel(COMP_VJP, like(np.float64, np.ones(2), pmfs[0]), np.array([3.0, 0.4]), pmfs[y],
                       np.array([2.0]), cot[y]) for y in range(3)]
    np.testing.assert_array_equal(dp, (rows[0][0] + rows[1][0]) + rows[2][0])
    np.testing.assert_array_equal(dg, np.stack([r[1] for r in rows]))
    dp, dg = run_kernel(COMP_VJP, outs(np.float64, (2,), (0, 3)), np.array([2.0, 0.0]), np.zeros((0, 3)),
                        np.zeros(1), np.zeros((0, 4)))
    assert list(dp) == [0.0, 0.0]


def test_compound_vjp_long_recursions():
    # Rescaling in both passes still agrees with the exact gradients of the thinned Poisson law.
    from scipy import stats
    lam, g0, g1, K = 500.0, 0.1, 0.9, 1000
    c = np.random.default_rng(62).normal(size=K + 1)
    dp, dg = run_kernel(COMP_VJP, outs(np.float64, (2,), (2,)), np.array([lam, 0.0]), np.array([g0, g1]),
                        np.zeros(1), c)
    k = np.arange(K + 1)
    P = stats.poisson.pmf(k, lam * g1) * np.exp(lam * (g0 + g1 - 1))
    np.testing.assert_allclose(dp[0], np.sum(c * P * (g0 - 1 + k / lam)), rtol=1e-8)
    np.testing.assert_allclose(dg, [lam * np.sum(c * P), np.sum(c * P * k / g1)], rtol=1e-8)
    # Three-point pmf: finite differences.
    pmf = np.array([0.1, 0.5, 0.4])
    c = np.random.default_rng(63).normal(size=K + 1)
    dp, dg = run_kernel(COMP_VJP, outs(np.float64, (2,), (3,)), np.array([lam, 0.0]), pmf, np.zeros(1), c)
    f = lambda P, G: compound_call(run_kernel, P, G, 0, K) @ c
    np.testing.assert_allclose(dg, central_difference(f, [np.array([lam, 0.0]), pmf], 1, 1e-7), rtol=1e-6)


def test_compound_vjp_overflowing_product_stays_finite():
    # lambda = 800, pmf [0.1, 0.9]: the scaled probability times the scaled adjoint leaves the f64 range
    # although the cotangents are finite; the scales are combined instead.
    from scipy import stats
    lam, g0, g1, K = 800.0, 0.1, 0.9, 1500
    c = np.ones(K + 1)
    dp, dg = run_kernel(COMP_VJP, outs(np.float64, (2,), (2,)), np.array([lam, 0.0]), np.array([g0, g1]),
                        np.zeros(1), c)
    k = np.arange(K + 1)
    P = stats.poisson.pmf(k, lam * g1)
    assert np.all(np.isfinite(dp)) and np.all(np.isfinite(dg))
    np.testing.assert_allclose(dp[0], np.sum(P * (g0 - 1 + k / lam)), rtol=1e-7, atol=1e-12)
    np.testing.assert_allclose(dg, [lam * np.sum(P), np.sum(P * k / g1)], rtol=1e-7)


@pytest.mark.sanitized
def test_compound_vjp_length_errors():
    p, g = np.array([2.0, 0.0]), np.array([0.2, 0.8])
    for shapes, cot in [(((2,), (2,)), np.zeros((1, 0))), (((2,), (2,)), np.zeros((2, 3))), (((3,), (2,)), np.zeros(4)),
                        (((2,), (3,)), np.zeros(4))]:
        err = kernel_error(COMP_VJP, outs(np.float64, *shapes), p, g, np.zeros(1), cot)
        assert "compound: cotangent or gradient length mismatch" in err
    assert "compound: family must be 0 (Poisson), 1 (negative binomial) or 2 (binomial), got 7" in kernel_error(COMP_VJP, outs(np.float64, (3,), (2,)), p, g,
                                                                  np.array([7.0]), np.zeros(4))


def compound_bits_case(call):
    rng = np.random.default_rng(64)
    params = np.column_stack([rng.uniform(1, 30, 33), np.zeros(33)])
    pmf = rng.dirichlet(np.ones(6))
    cot = rng.normal(size=(33, 60))
    (out,) = call(COMP_FWD, outs(np.float64, (33, 60)), params, pmf, np.zeros(1))
    return [out, *call(COMP_VJP, like(np.float64, params, pmf), params, pmf, np.zeros(1), cot)]


@pytest.mark.sanitized
def test_compound_bits_do_not_depend_on_threads():
    assert_same_bits_on_one_cpu(compound_bits_case)


# ---------------------------------------------------------------------------------------------------
# Rainflow fatigue damage

FAT_FWD = "corvane_fatigue_damage_fwd"
FAT_VJP = "corvane_fatigue_damage_vjp"


def damage(call, x, sn, dtype=np.float64):
    x, sn = np.asarray(x, np.float64), np.asarray(sn, np.float64)
    rows = max(x.shape[0] if x.ndim == 2 else 1, sn.size // 3)
    (out,) = call(FAT_FWD, outs(dtype, (rows,)), *cast(dtype, x, sn))
    return out


@pytest.mark.parametrize("x, sn, want", [
    ([0.0, 2.0], [3, 8, 0], 0.5),
    ([0.0, 2.0, 0.0, 2.0, 0.0], [3, 8, 0], 2.0),
    ([0.0, 5.0, 1.0, 4.0, 0.0], [1, 1, 0], 8.0),
    ([2.0, 4.0], [1, 1, 10], 1.0 / 0.7),
    ([7.0], [3, 8, 0], 0.0),
    ([1.5, 1.5, 1.5], [3, 8, 0], 0.0),
])
def test_fatigue_worked_examples(run, x, sn, want):
    (out,) = run(FAT_FWD, outs(np.float64, (1,)), np.array(x), np.array(sn, np.float64))
    np.testing.assert_allclose(out[0], want, rtol=1e-15)


def test_fatigue_matches_rainflow_package(dtype):
    import rainflow
    rng = np.random.default_rng(70)
    x = np.cumsum(rng.normal(size=(5, 400)), axis=1)
    m, C = 3.0, 1e4
    got = damage(run_kernel, x, [m, C, 0.0], dtype)
    wide = np.asarray(x, dtype).astype(np.float64)
    # Random walks have no plateaus, where the packages' turning-point rules would differ.
    ref = [sum(count * rng_ ** m / C for rng_, mean, count, i0, i1 in rainflow.extract_cycles(row)) for row in wide]
    if dtype == np.float64:
        np.testing.assert_allclose(got, ref, rtol=1e-12)
    else:
        np.testing.assert_array_equal(got, narrowed(dtype, damage(run_kernel, wide, [m, C, 0.0])))
    # With the Goodman correction each cycle's range is divided by 1 - mean / S_u.
    su = 200.0
    got = damage(run_kernel, wide, [m, C, su])
    ref = [sum(count * (r / (1 - mean / su)) ** m / C for r, mean, count, i0, i1 in rainflow.extract_cycles(row))
           for row in wide]
    np.testing.assert_allclose(got, ref, rtol=1e-12)


def test_fatigue_batches(run):
    rng = np.random.default_rng(71)
    x = rng.normal(size=12)
    sn = np.array([[2.0, 5.0, 0.0], [3.0, 7.0, 20.0], [2.5, 1.0, 0.0], [1.0, 2.0, 30.0]])
    got = damage(run, x[None, :], sn)
    np.testing.assert_array_equal(got, [damage(run, x, s)[0] for s in sn])
    xs = rng.normal(size=(3, 12))
    np.testing.assert_array_equal(damage(run, xs, sn[1]), [damage(run, r, sn[1])[0] for r in xs])


@pytest.mark.parametrize("series, params, out, message", [
    ((2, 0), (3,), (2,), "fatigue_damage: series must be non-empty"),
    ((5,), (4,), (1,), "buffer length 4 is not a multiple of inner size 3"),
    ((2, 5), (3, 3), (2,), "incompatible batch counts: 2 vs 3"),
    ((2, 5), (3,), (3,), "fatigue_damage: output length mismatch"),
])
@pytest.mark.sanitized
def test_fatigue_errors(series, params, out, message):
    assert message in kernel_error(FAT_FWD, outs(np.float64, out), np.ones(series), np.ones(params))


def jnp_damage(x, sn, cycles):
    m, C, su = sn[0], sn[1], sn[2]
    total = 0.0
    for i, j, w in cycles:
        r = jnp.abs(x[i] - x[j])
        if su > 0:
            r = r / (1 - (x[i] + x[j]) * 0.5 / su)
        total = total + w * r ** m / C
    return total


def rainflow_reference_cycles(x):
    """Turning points and three-point counting as the kernel defines them (plateaus by their first point)."""
    pts = [0]
    if len(x) > 1:
        last, d = 1, x[1] - x[0]
        for j in range(2, len(x)):
            if x[j] == x[last]:
                continue
            dn = x[j] - x[last]
            if d * dn < 0:
                pts.append(last)
            d, last = dn, j
        pts.append(last)
    stack, cycles = [], []
    for p in pts:
        stack.append(p)
        while len(stack) >= 3:
            X, Y, Z = stack[-3:]
            if abs(x[X] - x[Y]) > abs(x[Y] - x[Z]):
                break
            if len(stack) == 3:
                cycles.append((X, Y, 0.5))
                stack.pop(0)
                break
            cycles.append((X, Y, 1.0))
            del stack[-3:-1]
    cycles += [(a, b, 0.5) for a, b in zip(stack, stack[1:])]
    return cycles


def test_fatigue_vjp_worked_examples():
    dx, dsn = run_kernel(FAT_VJP, outs(np.float64, (2,), (3,)), np.array([0.0, 2.0]), np.array([3.0, 8.0, 0.0]),
                         np.ones(1))
    np.testing.assert_allclose(dx, [-0.75, 0.75], rtol=1e-15)
    np.testing.assert_allclose(dsn, [0.5 * np.log(2.0), -0.0625, 0.0], rtol=1e-15)
    # A plateau point and a point of no counted cycle get 0; n = 1 and a constant series give zeros.
    for x in ([0.0, 2.0, 2.0, 0.0], [0.0, 0.0, 1.0, 0.0]):
        dx, _ = run_kernel(FAT_VJP, outs(np.float64, (4,), (3,)), np.array(x), np.array([3.0, 8.0, 0.0]),
                           np.ones(1))
        assert dx[2 if x[1] == 2.0 else 1] == 0.0
    for x in ([4.0], [1.0, 1.0, 1.0]):
        dx, dsn = run_kernel(FAT_VJP, outs(np.float64, (len(x),), (3,)), np.array(x), np.array([3.0, 8.0, 0.0]),
                             np.ones(1))
        assert np.all(dx == 0) and np.all(dsn == 0)


def test_fatigue_vjp_matches_jax_and_differences(dtype):
    rng = np.random.default_rng(72)
    x = rng.normal(size=(3, 12)) * 3
    sn = np.array([2.5, 7.0, 20.0])
    g = np.array([1.0, -0.5, 2.0])
    dx, dsn = run_kernel(FAT_VJP, like(dtype, x, sn), *cast(dtype, x, sn, g))
    wide = [np.asarray(a, dtype).astype(np.float64) for a in (x, sn, g)]
    if dtype == np.float32:
        want = run_kernel(FAT_VJP, like(np.float64, x, sn), *wide)
        np.testing.assert_array_equal(dx, narrowed(dtype, want[0]))
        np.testing.assert_array_equal(dsn, narrowed(dtype, want[1]))
        return
    cycles = [rainflow_reference_cycles(list(r)) for r in x]
    fn = lambda X, S: jnp.stack([jnp_damage(X[b], S, cycles[b]) for b in range(3)])
    ref = vjp_reference(fn, [x, sn], g)
    np.testing.assert_allclose(dx, ref[0], rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(dsn, ref[1], rtol=1e-12)
    f = lambda X, S: damage(run_kernel, X, S) @ g
    np.testing.assert_allclose(dx, central_difference(f, [x, sn], 0, 1e-6), rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(dsn, central_difference(f, [x, sn], 1, 1e-6), rtol=1e-6)


@pytest.mark.sanitized
def test_fatigue_vjp_shared_series_and_errors():
    rng = np.random.default_rng(73)
    x = rng.normal(size=(1, 10))
    sn = np.array([[2.0, 5.0, 0.0], [3.0, 7.0, 20.0], [2.5, 1.0, 0.0], [1.0, 2.0, 30.0]])
    g = rng.normal(size=4)
    dx, dsn = run_kernel(FAT_VJP, like(np.float64, x, sn), x, sn, g)
    rows = [run_kernel(FAT_VJP, like(np.float64, x, sn[0]), x, sn[b], g[b:b + 1]) for b in range(4)]
    np.testing.assert_array_equal(dx, (rows[0][0] + rows[1][0]) + (rows[2][0] + rows[3][0]))
    np.testing.assert_array_equal(dsn, np.stack([r[1] for r in rows]))
    for shapes, ncot in [(((1, 10), (4, 3)), 3), (((10,), (3, 3)), 4), (((9,), (4, 3)), 4)]:
        err = kernel_error(FAT_VJP, outs(np.float64, *shapes), x, sn, np.ones(ncot))
        assert "fatigue_damage: cotangent or gradient length mismatch" in err


def fatigue_bits_case(call):
    rng = np.random.default_rng(74)
    x = np.cumsum(rng.normal(size=(37, 300)), axis=1)
    sn = np.array([3.0, 1e3, 0.0])
    g = rng.normal(size=37)
    sns = np.column_stack([rng.uniform(2, 4, 37), np.full(37, 1e3), np.zeros(37)])
    return [damage(call, x, sn), *call(FAT_VJP, like(np.float64, x, sn), x, sn, g),
            *call(FAT_VJP, like(np.float64, x[0], sns), x[0], sns, g)]


@pytest.mark.sanitized
def test_fatigue_bits_do_not_depend_on_threads():
    assert_same_bits_on_one_cpu(fatigue_bits_case)


def test_dynamics_sweep_compound_fatigue_functions():
    from corvane import dynamics
    rng = np.random.default_rng(80)
    pos, values, params = sweep_case(rng, n=4, rows=2)
    got = jax.grad(lambda p: dynamics.sweep(pos, values, p, 1).sum())(params)
    orders = [sweep_order(pos, params[r, 0]) for r in range(2)]
    want = jax.grad(lambda p: sum(jnp_sweep_row(pos, values[r], p[r], 1, orders[r]).sum() for r in range(2)))(
        jnp.asarray(params))
    np.testing.assert_allclose(got, want, rtol=1e-10)
    pmf = jnp.array([0.2, 0.3, 0.5])
    f = jax.jit(lambda lam: dynamics.compound(jnp.stack([lam, 0.0]), pmf, 0, 8)[0, 5])
    np.testing.assert_allclose(jax.grad(f)(2.0), jax.grad(lambda l: jnp_compound(jnp.stack([l, 0.0]), pmf, 0, 8)[5])(2.0),
                               rtol=1e-10)
    x = jnp.asarray(np.cumsum(rng.normal(size=(3, 20)), axis=1))
    sn = jnp.array([3.0, 100.0, 0.0])
    d = jax.vmap(lambda row: dynamics.fatigue_damage(row, sn))(x)
    np.testing.assert_array_equal(d[:, 0], dynamics.fatigue_damage(x, sn))
    dm = jax.grad(lambda s: dynamics.fatigue_damage(x, s).sum())(sn)
    np.testing.assert_array_equal(dm, run_kernel(FAT_VJP, like(np.float64, x, sn), x, sn, np.ones(3))[1])


def test_gradient_records_are_limited():
    # 1024 S-N rows on one series of 2^20 points would keep 2^30 + 3072 record values for the sums.
    x, sn = np.zeros((1, 1 << 20)), np.ones((1024, 3))
    err = kernel_error(FAT_VJP, like(np.float64, x, sn), x, sn, np.ones(1024))
    assert "fatigue_damage: 1024 gradient records of 1048579 values exceed the limit of 1073741824 values" in err


def test_compound_vjp_f32_is_the_narrowed_f64():
    params = np.array([[2.5, 0.7], [1.5, 0.3]])
    pmf = np.array([0.2, 0.3, 0.25, 0.15, 0.1])
    cot = np.random.default_rng(65).normal(size=(2, 9))
    got = run_kernel(COMP_VJP, like(np.float32, params, pmf), *cast(np.float32, params, pmf, [1.0], cot))
    wide = [np.asarray(a, np.float32).astype(np.float64) for a in (params, pmf, cot)]
    want = run_kernel(COMP_VJP, like(np.float64, params, pmf), wide[0], wide[1], np.array([1.0]), wide[2])
    for a, w in zip(got, want):
        np.testing.assert_array_equal(a, narrowed(np.float32, w))
