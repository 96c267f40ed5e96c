"""Point-to-point targets: pairwise distances, row reductions, soft and hard closest points."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from scipy.spatial.distance import cdist

from geometry_ref import DTYPES, RTOL, check_vjp_fd, item, items, pairwise_sum
from helpers import kernel_error, run_kernel

rng = np.random.default_rng(7)

# (A shape, P shape, batch count)
BATCH_CASES = [
    pytest.param((4, 2), (5, 2), 1, id="plain"),
    pytest.param((3, 2), (4, 5, 2), 4, id="broadcast-A"),
    pytest.param((2, 3, 2), (4, 2), 2, id="broadcast-P"),
    pytest.param((2, 3, 2), (2, 4, 2), 2, id="batched"),
    pytest.param((6,), (2,), 3, id="one-dimensional"),
]


def npts(shape):
    return shape[-2] if len(shape) >= 2 else 1


def batched(x, n, batch):
    """[batch, n, 2] view of a planar point operand (count-1 operands broadcast)."""
    blocks = items(x, 2 * n).reshape(-1, n, 2)
    return np.broadcast_to(blocks, (batch, n, 2)) if blocks.shape[0] == 1 else blocks


def jnp_batched(x, n, batch):
    blocks = jnp.reshape(x, (-1, n, 2))
    return jnp.broadcast_to(blocks, (batch, n, 2)) if blocks.shape[0] == 1 else blocks


def jnp_pair_offsets(a, p, na, np_, batch):
    A = jnp_batched(a, na, batch)
    P = jnp_batched(p, np_, batch)
    return A[:, :, None, :] - P[:, None, :, :]


# ---------------------------------------------------------------------------------------------------
# Pairwise distances


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("a_shape,p_shape,batch", BATCH_CASES)
def test_pairwise_matches_cdist(run, dtype, a_shape, p_shape, batch):
    a = rng.normal(size=a_shape).astype(dtype)
    p = rng.normal(size=p_shape).astype(dtype)
    na, np_ = npts(a_shape), npts(p_shape)
    (d,) = run("corvane_pairwise_fwd", [((batch, na, np_), dtype)], a, p)
    A = batched(a.astype(np.float64), na, batch)
    P = batched(p.astype(np.float64), np_, batch)
    expected = np.stack([cdist(A[b], P[b]) for b in range(batch)]).astype(dtype)
    np.testing.assert_allclose(d, expected, rtol=RTOL[dtype], atol=0)


def pairwise_vjp_sequential(a, p, c, na, np_, batch):
    """The gradient in its defining order: per-point running sums, per-slot pairwise sums."""
    A, P = items(a, 2 * na), items(p, 2 * np_)
    C = np.asarray(c, np.float64).reshape(batch, na, np_)
    da = np.zeros(A.size)
    slots = [[] for _ in range(P.size)]
    for b in range(batch):
        ai, pi = item(A, b), item(P, b)
        abase = 0 if A.shape[0] == 1 else b * 2 * na
        pbase = 0 if P.shape[0] == 1 else b * 2 * np_
        for i in range(na):
            sx = sy = np.float64(0.0)
            for j in range(np_):
                dx = np.float64(ai[2 * i]) - np.float64(pi[2 * j])
                dy = np.float64(ai[2 * i + 1]) - np.float64(pi[2 * j + 1])
                r = np.hypot(dx, dy)
                w = C[b, i, j] / (np.inf if r == 0 else r)
                sx, sy = sx + dx * w, sy + dy * w
                slots[pbase + 2 * j].append(-(dx * w))
                slots[pbase + 2 * j + 1].append(-(dy * w))
            da[abase + 2 * i] += sx
            da[abase + 2 * i + 1] += sy
    return da, np.array([pairwise_sum(s) for s in slots])


@pytest.mark.parametrize("a_shape,p_shape,batch", BATCH_CASES)
def test_pairwise_vjp_is_the_ordered_sum(a_shape, p_shape, batch):
    """Bit-identical to the sequential order whatever the thread schedule; coincident pairs add 0."""
    a = rng.normal(size=a_shape)
    p = rng.normal(size=p_shape)
    p.reshape(-1)[:2] = a.reshape(-1)[:2]  # one coincident pair
    na, np_ = npts(a_shape), npts(p_shape)
    c = rng.normal(size=(batch, na, np_))
    da, dp = run_kernel("corvane_pairwise_vjp", [(a_shape, np.float64), (p_shape, np.float64)], a, p, c)
    ra, rp = pairwise_vjp_sequential(a, p, c, na, np_, batch)
    assert np.array_equal(da.reshape(-1), ra) and np.array_equal(dp.reshape(-1), rp)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("a_shape,p_shape,batch", BATCH_CASES[1:4])
def test_pairwise_vjp_matches_jax(run, dtype, a_shape, p_shape, batch):
    a = rng.normal(size=a_shape).astype(dtype)
    p = rng.normal(size=p_shape).astype(dtype)
    na, np_ = npts(a_shape), npts(p_shape)
    c = rng.normal(size=(batch, na, np_)).astype(dtype)
    da, dp = run("corvane_pairwise_vjp", [(a_shape, dtype), (p_shape, dtype)], a, p, c)
    f = lambda a, p: jnp.linalg.norm(jnp_pair_offsets(a, p, na, np_, batch), axis=-1)
    _, vjp = jax.vjp(f, a.astype(np.float64), p.astype(np.float64))
    ea, ep = vjp(c.astype(np.float64))
    tol = 1e-5 if dtype == np.float32 else 1e-12
    np.testing.assert_allclose(da, ea, rtol=tol, atol=tol)
    np.testing.assert_allclose(dp, ep, rtol=tol, atol=tol)
    if dtype == np.float64:
        fwd = lambda a, p: run_kernel("corvane_pairwise_fwd", [((batch, na, np_), np.float64)], a, p)[0]
        check_vjp_fd(fwd, [a, p], 0, da, c)
        check_vjp_fd(fwd, [a, p], 1, dp, c)


def test_pairwise_nonfinite_rows():
    a = np.array([[0.0, 0.0], [np.nan, 1.0], [np.inf, np.nan]])
    p = np.array([[1.0, 1.0], [2.0, 0.0]])
    (d,) = run_kernel("corvane_pairwise_fwd", [((3, 2), np.float64)], a, p)
    assert np.allclose(d[0], [np.sqrt(2), 2.0])
    assert np.isnan(d[1]).all()
    assert np.isposinf(d[2]).all()


# ---------------------------------------------------------------------------------------------------
# Operand errors and the empty-query exit, shared by the point-shaped targets


def f64(*shape):
    return np.zeros(shape, np.float64)


ERROR_CASES = [
    pytest.param("corvane_pairwise_fwd", [((3,), np.float64)], (f64(3, 2), f64(0, 2)),
                 "inner block size must be positive", id="pairwise-empty-P"),
    pytest.param("corvane_pairwise_fwd", [((3, 3, 2), np.float64)], (f64(3, 3, 2), f64(2, 2, 2)),
                 "incompatible batch counts: 3 vs 2", id="pairwise-counts"),
    pytest.param("corvane_pairwise_fwd", [((1,), np.float64)], (f64(), f64(2)),
                 "buffer length 1 is not a multiple of inner size 2", id="pairwise-scalar"),
    pytest.param("corvane_pairwise_fwd", [((5,), np.float64)], (f64(2, 3, 2), f64(4, 2)),
                 "output length mismatch", id="pairwise-output"),
    pytest.param("corvane_pairwise_vjp", [((3, 2), np.float64), ((4, 2), np.float64)],
                 (f64(3, 2), f64(4, 2), f64(11)), "cotangent length mismatch", id="pairwise-cotangent"),
    pytest.param("corvane_pairwise_fwd", [((3,), np.float64), ((4,), np.float64)], (f64(3, 2), f64(4, 2)),
                 "corvane_pairwise_fwd: expected 2 inputs / 1 outputs, got 2 / 2", id="pairwise-arity"),
]


@pytest.mark.parametrize("target,outs,operands,message", ERROR_CASES)
def test_operand_errors(target, outs, operands, message):
    assert message in kernel_error(target, outs, *operands)


def test_pairwise_vjp_output_too_small_is_an_internal_error():
    msg = kernel_error("corvane_pairwise_vjp", [((2, 2), np.float64), ((4, 2), np.float64)],
                       f64(3, 2), f64(4, 2), f64(3, 4))
    assert "corvane_pairwise_vjp: internal error on invalid input (" in msg


@pytest.mark.parametrize("dtype", DTYPES)
def test_empty_query_zero_fills(run, dtype):
    bad_p = np.ones((3,), dtype)  # would fail its own checks
    (d,) = run("corvane_pairwise_fwd", [((4,), dtype)], np.zeros((0, 2), dtype), bad_p)
    da, dp = run("corvane_pairwise_vjp", [((2,), dtype), ((3,), dtype)], np.zeros((0, 2), dtype), bad_p,
                 np.ones((5,), dtype))
    assert not d.any() and not da.any() and not dp.any()


def test_zero_batch_count():
    (d,) = run_kernel("corvane_pairwise_fwd", [((0,), np.float64)], f64(0, 3, 2), f64(4, 2))
    da, dp = run_kernel("corvane_pairwise_vjp", [((0, 3, 2), np.float64), ((4, 2), np.float64)],
                        f64(0, 3, 2), f64(4, 2), f64(0))
    assert d.size == 0 and not dp.any()


# ---------------------------------------------------------------------------------------------------
# Hard closest point

from concurrent.futures import ThreadPoolExecutor  # noqa: E402

from scipy.spatial import cKDTree  # noqa: E402

from geometry_ref import safe_norm  # noqa: E402


def closest_hard(q, r, batch, n, dtype=np.float64):
    return run_kernel("corvane_points_closest_hard_fwd", [((batch, n), dtype)] * 2, q, r)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("q_shape,r_shape,batch", BATCH_CASES[:4] + [pytest.param((300, 2), (1000, 2), 1, id="large")])
def test_closest_hard_matches_kdtree(run, dtype, q_shape, r_shape, batch):
    q = rng.normal(size=q_shape).astype(dtype)
    r = rng.normal(size=r_shape).astype(dtype)
    n, m = npts(q_shape), npts(r_shape)
    dist, idx = run("corvane_points_closest_hard_fwd", [((batch, n), dtype)] * 2, q, r)
    Q = batched(q.astype(np.float64), n, batch)
    R = batched(r.astype(np.float64), m, batch)
    for b in range(batch):
        want_d, want_i = cKDTree(R[b]).query(Q[b])
        np.testing.assert_array_equal(idx[b], want_i)
        np.testing.assert_allclose(dist[b], want_d.astype(dtype), rtol=RTOL[dtype])


def test_closest_hard_ties_nan_and_coincidence():
    r = np.array([[1.0, 0.0], [0.0, 1.0], [-1.0, 0.0], [5.0, 5.0]] + [[9.0, 9.0]] * 10)
    r[5] = [np.nan, 0.0]
    q = np.array([[0.0, 0.0], [5.0, 5.0], [np.nan, 1.0], [0.0, 0.2]])
    dist, idx = closest_hard(q, r, 1, 4)
    np.testing.assert_array_equal(idx[0], [0, 3, 0, 1])
    assert dist[0, 0] == 1.0 and dist[0, 1] == 0.0 and np.isnan(dist[0, 2])
    dq, dr = run_kernel("corvane_points_closest_hard_vjp", [((4, 2), np.float64), ((14, 2), np.float64)],
                        q[:2], r, idx[0, :2], np.ones(2))
    assert not dq[1].any() and not dr[3].any()  # the coincident pair contributes nothing


def jnp_closest_hard(q, r, idx, n, m, batch):
    Q = jnp_batched(q, n, batch)
    R = jnp_batched(r, m, batch)
    near = jnp.take_along_axis(R, np.asarray(idx).reshape(batch, n, 1).astype(int), axis=1)
    return safe_norm(Q - near)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("q_shape,r_shape,batch", BATCH_CASES[:4])
def test_closest_hard_vjp(run, dtype, q_shape, r_shape, batch):
    q = rng.normal(size=q_shape).astype(dtype)
    r = rng.normal(size=r_shape).astype(dtype)
    n, m = npts(q_shape), npts(r_shape)
    _, idx = run("corvane_points_closest_hard_fwd", [((batch, n), dtype)] * 2, q, r)
    c = rng.normal(size=(batch, n)).astype(dtype)
    dq, dr = run("corvane_points_closest_hard_vjp", [(q_shape, dtype), (r_shape, dtype)], q, r, idx, c)
    _, vjp = jax.vjp(lambda q, r: jnp_closest_hard(q, r, idx, n, m, batch), q.astype(np.float64),
                     r.astype(np.float64))
    eq, er = vjp(c.astype(np.float64))
    tol = 1e-5 if dtype == np.float32 else 1e-12
    np.testing.assert_allclose(dq, eq, rtol=tol, atol=tol)
    np.testing.assert_allclose(dr, er, rtol=tol, atol=tol)
    if dtype == np.float64:
        fwd = lambda q, r: closest_hard(q, r, batch, n)[0]
        check_vjp_fd(fwd, [q, r], 0, dq, c)
        check_vjp_fd(fwd, [q, r], 1, dr, c)


@pytest.mark.parametrize("index,used", [(2.7, 2), (-1.0, 0), (np.nan, 0)])
def test_closest_hard_vjp_residual_index(index, used):
    q, r = np.array([[0.3, 0.1]]), rng.normal(size=(3, 2))
    outs = [((1, 2), np.float64), ((3, 2), np.float64)]
    got = run_kernel("corvane_points_closest_hard_vjp", outs, q, r, np.array([index]), np.ones(1))
    want = run_kernel("corvane_points_closest_hard_vjp", outs, q, r, np.array([float(used)]), np.ones(1))
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


HARD_ERRORS = [
    pytest.param("corvane_points_closest_hard_fwd", [((3,), np.float64)] * 2, (f64(3, 2), f64(2, 0, 2)),
                 "inner block size must be positive", id="fwd-empty-reference"),
    pytest.param("corvane_points_closest_hard_fwd", [((3,), np.float64), ((2,), np.float64)],
                 (f64(3, 2), f64(4, 2)), "output length mismatch", id="fwd-output"),
    pytest.param("corvane_points_closest_hard_vjp", [((3, 2), np.float64), ((4, 2), np.float64)],
                 (f64(3, 2), f64(4, 2), f64(2), f64(3)), "residual/cotangent length mismatch", id="vjp-index"),
    pytest.param("corvane_points_closest_hard_vjp", [((1, 2), np.float64), ((4, 2), np.float64)],
                 (f64(1, 2), f64(4, 2), np.array([4.0]), f64(1)), "residual nearest index 4 outside 0..4",
                 id="vjp-residual"),
]


@pytest.mark.parametrize("target,outs,operands,message", HARD_ERRORS)
def test_closest_hard_errors(target, outs, operands, message):
    assert message in kernel_error(target, outs, *operands)


def test_closest_hard_f32_rejects_indices_it_cannot_hold():
    r = np.zeros((2**24 + 1, 2), np.float32)
    msg = kernel_error("corvane_points_closest_hard_fwd", [((1,), np.float32)] * 2, np.zeros((1, 2), np.float32), r)
    assert "corvane_points_closest_hard_fwd: 16777217 items exceed the 2^24" in msg


def test_closest_hard_concurrent_calls_share_the_cache():
    """Threads query overlapping reference sets (more sets than the cache holds) at once."""
    sets = [rng.normal(size=(50 + k, 2)) for k in range(70)]
    queries = rng.normal(size=(200, 2))
    expected = [cKDTree(s).query(queries)[1] for s in sets]
    fn = jax.jit(lambda q, r: closest_hard_jax(q, r))

    def work(k):
        _, idx = fn(queries, sets[k % len(sets)])
        return k % len(sets), np.asarray(idx)

    with ThreadPoolExecutor(max_workers=6) as pool:
        for k, idx in pool.map(work, range(420)):
            np.testing.assert_array_equal(idx, expected[k])


def closest_hard_jax(q, r):
    from corvane import kernels

    n = q.shape[0]
    return kernels.call("corvane_points_closest_hard_fwd", [((n,), q.dtype)] * 2, q, r)
