"""Dynamics: Kalman likelihood, exact propagation, causal sweep, compound distributions, fatigue damage."""

import numpy as np
import pytest
import jax
import jax.numpy as jnp
import scipy.linalg

from helpers import central_difference, kernel_error, run_kernel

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


BIT_SCRIPT = """
import os, sys
os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
sys.path.insert(0, sys.argv[1])
import numpy as np
import conftest
from helpers import run_kernel
from test_dynamics import {case}
for r in {case}(run_kernel):
    sys.stdout.write(np.ascontiguousarray(r).tobytes().hex() + chr(10))
"""


def assert_bits_do_not_depend_on_threads(case):
    import os, pathlib, subprocess, sys
    here = pathlib.Path(__file__).parent
    mine = [np.ascontiguousarray(r).tobytes().hex() for r in globals()[case](run_kernel)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(here.parent / "python"), str(here)]))
    single = subprocess.run([sys.executable, "-c", BIT_SCRIPT.format(case=case), str(here)], capture_output=True,
                            text=True, check=True, env=env, cwd=here).stdout.split()
    assert single == mine


# ---------------------------------------------------------------------------------------------------
# Kalman likelihood

KALMAN_FWD = "corvane_kalman_fwd"
KALMAN_VJP = "corvane_kalman_vjp"
LN2PI = 1.8378770664093456


def jnp_kalman(F, H, Q, R, x0, P0, y):
    """One series: update on the observed components of y_t, then predict (lax.scan)."""
    m = y.shape[-1]
    mask = ~jnp.isnan(y)
    yz = jnp.where(mask, y, 0.0)

    def step(carry, inputs):
        x, P = carry
        yt, w = inputs
        wf = w.astype(y.dtype)
        Ho = H * wf[:, None]
        Ro = R * wf[:, None] * wf[None, :] + jnp.diag(1.0 - wf)
        v = jnp.where(w, yt - Ho @ x, 0.0)
        S0 = Ho @ P @ Ho.T + Ro
        S = (S0 + S0.T) * 0.5
        Sinv = jnp.linalg.inv(S)
        _, logdet = jnp.linalg.slogdet(S)
        alpha = Sinv @ v
        M = P @ Ho.T
        xp = x + M @ alpha
        Pp = P - M @ Sinv @ M.T
        term = -0.5 * (jnp.sum(wf) * LN2PI + logdet + v @ alpha)
        return (F @ xp, F @ Pp @ F.T + Q), term

    _, terms = jax.lax.scan(step, (x0, P0), (yz, mask))
    return jnp.sum(terms)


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


@pytest.mark.parametrize("shapes, message", [
    (dict(x0=(0,)), "kalman: dimensions must be positive"),
    (dict(F=(9,)), "kalman: input 0 has length 9 not a multiple of 4"),
    (dict(Q=(0,)), "kalman: input 2 has length 0 not a multiple of 4"),
    (dict(F=(3, 2, 2), y=(2, 4, 1)), "incompatible batch counts: 3 vs 2"),
    (dict(out=(2,)), "kalman: output length mismatch"),
])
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


def kalman_vjp_call(call, ops, g, dtype=np.float64):
    return call(KALMAN_VJP, like(dtype, *ops), *cast(dtype, *ops, g))


def test_kalman_vjp_matches_jax_grad(run):
    rng = np.random.default_rng(7)
    ops = kalman_model(rng, n=3, m=2, T=7)
    g = np.array([1.7])
    got = kalman_vjp_call(run, ops, g)
    ref = vjp_reference(lambda *a: jnp_kalman(*a)[None], ops, g)
    mask = np.isnan(ops[6])
    ref[6] = np.where(mask, 0.0, ref[6])
    for a, b in zip(got, ref):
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


def test_kalman_bits_do_not_depend_on_threads():
    assert_bits_do_not_depend_on_threads("kalman_bits_case")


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
def test_propagate_errors(lengths, n, out, message):
    la, ldt, lx, lb = lengths
    x = np.ones((lx // n, n)) if n else np.ones((1, 0))
    err = kernel_error(PROP_FWD, outs(np.float64, (out,)), np.ones(la), np.ones(ldt), x, np.ones(lb))
    assert message in err


def test_propagate_vjp_length_errors():
    A, dt, x, b = np.eye(2), np.ones(1), np.ones(2), np.ones(2)
    assert "propagate: cotangent length mismatch" in kernel_error(
        PROP_VJP, outs(np.float64, (3,), (1,), (2,), (2,)), A, dt, x, b, np.ones(3))
    assert "propagate: gradient output length mismatch" in kernel_error(
        PROP_VJP, outs(np.float64, (4,), (2,), (2,), (2,)), A, dt, x, b, np.ones(2))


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


def test_propagate_bits_do_not_depend_on_threads():
    assert_bits_do_not_depend_on_threads("propagate_bits_case")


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
