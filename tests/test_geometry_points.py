"""Point-to-point targets: pairwise distances, row reductions, soft and hard closest points."""

import math
import jax
import jax.numpy as jnp
import numpy as np
import pytest
from scipy.spatial.distance import cdist

from geometry_ref import DTYPES, RTOL, check_vjp_fd, item, items, pairwise_sum
from helpers import kernel_error, run_kernel
import ours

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
@pytest.mark.sanitized
def test_operand_errors(target, outs, operands, message):
    assert message in kernel_error(target, outs, *operands)


def test_pairwise_vjp_output_of_another_size_is_refused():
    msg = kernel_error("corvane_pairwise_vjp", [((2, 2), np.float64), ((4, 2), np.float64)],
                       f64(3, 2), f64(4, 2), f64(3, 4))
    assert "point gradient output has 4 elements, expected at least 6" in msg


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.sanitized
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
@pytest.mark.sanitized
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


# ---------------------------------------------------------------------------------------------------
# Row reductions and the soft closest point

from scipy.special import expit, logsumexp  # noqa: E402


def row_reduce_ref(D, kind, p):
    """Reduction of each row of distances D [n, m] (finite values)."""
    if kind == 0 or (kind == 1 and p <= 0):
        return D.max(axis=1)
    if kind == 1:
        return p * logsumexp(D / p, axis=1)
    if kind == 2:
        return D.mean(axis=1)
    if kind == 3:
        return (D <= p).sum(axis=1).astype(float)
    w = max(p / 20, 1e-9)
    return expit((p - D) / w).sum(axis=1)


def jnp_row_reduce(a, q, params, kind, n, m, batch):
    D = safe_norm(jnp_pair_offsets(a, q, n, m, batch))
    p = jnp.broadcast_to(jnp.reshape(params, (-1, 1, 1)), (batch, 1, 1))
    if kind == 0 or (kind == 1 and float(np.min(params)) <= 0):
        return jnp.max(D, axis=-1)
    if kind == 1:
        return p[..., 0] * jax.nn.logsumexp(D / p, axis=-1)
    if kind == 2:
        return jnp.mean(D, axis=-1)
    if kind == 3:
        return jnp.sum(D * 0, axis=-1)
    w = jnp.maximum(p / 20, 1e-9)
    return jnp.sum(jax.nn.sigmoid((p - D) / w), axis=-1)


REDUCE_CASES = [
    pytest.param(0, [0.0], id="max"),
    pytest.param(1, [0.7], id="softmax"),
    pytest.param(1, [-1.0], id="softmax-cold"),
    pytest.param(2, [0.0], id="mean"),
    pytest.param(3, [1.2], id="count"),
    pytest.param(4, [1.2, 0.8], id="softcount"),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind,params", REDUCE_CASES)
def test_row_reduce_values_and_vjp(run, dtype, kind, params):
    batch = len(params)
    a = rng.normal(size=(batch, 5, 2)).astype(dtype)
    q = rng.normal(size=(7, 2)).astype(dtype)
    p = np.array(params, dtype)
    k = np.array([kind], dtype)
    (r,) = run("corvane_row_reduce_fwd", [((batch, 5), dtype)], a, q, p, k)
    for b in range(batch):
        D = cdist(a[b].astype(np.float64), q.astype(np.float64))
        np.testing.assert_allclose(r[b], row_reduce_ref(D, kind, params[b]), rtol=RTOL[dtype] * 10)
    c = rng.normal(size=(batch, 5)).astype(dtype)
    da, dq = run("corvane_row_reduce_vjp", [(a.shape, dtype), (q.shape, dtype)], a, q, p, k, c)
    _, vjp = jax.vjp(lambda a, q: jnp_row_reduce(a, q, p.astype(np.float64), kind, 5, 7, batch),
                     a.astype(np.float64), q.astype(np.float64))
    ea, eq = vjp(c.astype(np.float64))
    tol = 1e-5 if dtype == np.float32 else 1e-12
    np.testing.assert_allclose(da, ea, rtol=tol, atol=tol)
    np.testing.assert_allclose(dq, eq, rtol=tol, atol=tol)
    if dtype == np.float64 and kind != 3:
        fwd = lambda a, q: run_kernel("corvane_row_reduce_fwd", [((batch, 5), np.float64)], a, q, p, k)[0]
        check_vjp_fd(fwd, [a, q], 0, da, c, rtol=1e-5, atol=1e-7)
        check_vjp_fd(fwd, [a, q], 1, dq, c, rtol=1e-5, atol=1e-7)


def row_reduce_vjp_sequential(a, q, p, kind, c, n, m, batch):
    """Softmax-kind gradient in its defining order: running point sums, pairwise reference slots."""
    A, Q = items(a, 2 * n), items(q, 2 * m)
    da = np.zeros(A.size)
    slots = [[] for _ in range(Q.size)]
    for b in range(batch):
        ai, qi = item(A, b), item(Q, b)
        t = np.float64(p[0 if len(p) == 1 else b])
        for i in range(n):
            off = [(np.float64(ai[2 * i]) - qi[2 * j], np.float64(ai[2 * i + 1]) - qi[2 * j + 1]) for j in range(m)]
            d = [np.hypot(dx, dy) for dx, dy in off]
            big = max(d)
            z = np.float64(0)
            for dj in d:
                z = z + np.float64(ours.exp((dj - big) / t))  # the module's exp, as the kernel
            sx = sy = np.float64(0)
            for j, (dx, dy) in enumerate(off):
                f = ((np.float64(ours.exp((d[j] - big) / t)) / z) * np.float64(c[b * n + i])) / d[j]
                sx, sy = sx + dx * f, sy + dy * f
                qb = 0 if Q.shape[0] == 1 else b * 2 * m
                slots[qb + 2 * j].append(-(dx * f))
                slots[qb + 2 * j + 1].append(-(dy * f))
            ab = 0 if A.shape[0] == 1 else b * 2 * n
            da[ab + 2 * i] += sx
            da[ab + 2 * i + 1] += sy
    return da, np.array([pairwise_sum(s) for s in slots])


def test_row_reduce_vjp_is_the_ordered_sum():
    a, q = rng.normal(size=(3, 2)), rng.normal(size=(4, 6, 2))
    p, c = np.array([0.5]), rng.normal(size=12)
    da, dq = run_kernel("corvane_row_reduce_vjp", [((3, 2), np.float64), ((4, 6, 2), np.float64)],
                        a, q, p, np.array([1.0]), c)
    ra, rq = row_reduce_vjp_sequential(a, q, p, 1, c, 3, 6, 4)
    assert np.array_equal(da.reshape(-1), ra) and np.array_equal(dq.reshape(-1), rq)


@pytest.mark.parametrize("raw,kind", [(-0.0, 0), (4.0, 4), (2.0, 2)])
def test_row_reduce_kind_reads_the_first_element(raw, kind):
    a, q, p = rng.normal(size=(4, 2)), rng.normal(size=(5, 2)), np.array([0.9])
    got = run_kernel("corvane_row_reduce_fwd", [((4,), np.float64)], a, q, p, np.array([raw, 7.0]))
    want = run_kernel("corvane_row_reduce_fwd", [((4,), np.float64)], a, q, p, np.array([float(kind)]))
    np.testing.assert_array_equal(got[0], want[0])


@pytest.mark.sanitized
def test_row_reduce_edges():
    a = np.array([[0.0, 0.0]])
    q = np.array([[3.0, 0.0], [0.0, 3.0], [0.0, 0.0], [np.nan, 1.0]])
    val = lambda kind, p, q=q: run_kernel("corvane_row_reduce_fwd", [((1,), np.float64)], a, q, np.array([p]),
                                          np.array([float(kind)]))[0][0]
    assert val(0, 0.0) == 3.0  # NaN distances are skipped by the maximum
    assert val(3, 3.0) == 3.0  # points at exactly the radius count; NaN never
    assert np.isnan(val(2, 0.0)) and np.isnan(val(4, 1.0))
    assert val(4, 0.0, q[:3]) == 0.5  # width 1e-9: the coincident point counts one half, the others 0
    # two points tied for the maximum: the whole gradient goes to the lower index
    da, dq = run_kernel("corvane_row_reduce_vjp", [((1, 2), np.float64), ((3, 2), np.float64)],
                        a, q[:3], np.array([0.0]), np.array([0.0]), np.ones(1))
    np.testing.assert_array_equal(dq, [[1, 0], [0, 0], [0, 0]])


REDUCE_ERRORS = [
    pytest.param((f64(3, 2), f64(4, 2), f64(1), f64(0)), "missing kind argument", id="no-kind"),
    pytest.param((f64(3, 2), f64(4, 2), f64(1), np.array([5.0])), "unknown row-reduce kind 5", id="kind-5"),
    pytest.param((f64(3, 2), f64(4, 2), f64(1), np.array([-1.0])), "unknown row-reduce kind -1", id="kind-neg"),
    # a fraction or NaN is refused as given, never truncated to a known kind
    pytest.param((f64(3, 2), f64(4, 2), f64(1), np.array([4.9])), "unknown row-reduce kind 4.9", id="kind-fraction"),
    pytest.param((f64(3, 2), f64(4, 2), f64(1), np.array([-0.5])), "unknown row-reduce kind -0.5", id="kind-neg-fraction"),
    pytest.param((f64(3, 2), f64(4, 2), f64(1), np.array([np.nan])), "unknown row-reduce kind NaN", id="kind-nan"),
    # quoted as given, not as the largest integer it saturates to
    pytest.param((f64(3, 2), f64(4, 2), f64(1), np.array([1e300])), "unknown row-reduce kind 1e+300", id="kind-1e300"),
    pytest.param((f64(3, 2), f64(4, 2), f64(1), np.array([-np.inf])), "unknown row-reduce kind -inf", id="kind-inf"),
    pytest.param((f64(3, 2), f64(0, 2), f64(1), f64(1)), "inner block size must be positive", id="empty-B"),
    pytest.param((f64(2, 3, 2), f64(4, 2), f64(3), f64(1)), "incompatible batch counts: 2 vs 3", id="params"),
]


@pytest.mark.parametrize("operands,message", REDUCE_ERRORS)
@pytest.mark.sanitized
def test_row_reduce_errors(operands, message):
    assert message in kernel_error("corvane_row_reduce_fwd", [((6,), np.float64)], *operands)


@pytest.mark.sanitized
def test_row_reduce_empty_query_ignores_kind():
    (r,) = run_kernel("corvane_row_reduce_fwd", [((3,), np.float64)], f64(0, 2), f64(4, 2), f64(1), f64(0))
    assert not r.any()


def jnp_soft_min(a, q, temps, n, m, batch):
    D = safe_norm(jnp_pair_offsets(a, q, n, m, batch))
    t = jnp.broadcast_to(jnp.reshape(temps, (-1, 1, 1)), (batch, 1, 1))
    if float(np.min(temps)) <= 0:
        return jnp.min(D, axis=-1)
    return -t[..., 0] * jax.nn.logsumexp(-D / t, axis=-1)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("temps", [[0.3], [0.2, 1.5], [0.0]], ids=str)
def test_soft_closest(run, dtype, temps):
    batch = len(temps)
    a = rng.normal(size=(4, 2)).astype(dtype)
    q = rng.normal(size=(batch, 6, 2)).astype(dtype)
    t = np.array(temps, dtype)
    (r,) = run("corvane_points_closest_soft_fwd", [((batch, 4), dtype)], a, q, t)
    for b in range(batch):
        D = cdist(a.astype(np.float64), q[b].astype(np.float64))
        want = D.min(axis=1) if temps[b] <= 0 else -temps[b] * logsumexp(-D / temps[b], axis=1)
        np.testing.assert_allclose(r[b], want, rtol=RTOL[dtype] * 10)
    if temps == [0.0]:  # zero temperature is the hard minimum, up to the last bit: the hard target
        # takes the square root of the squared distance, the soft one the C library's hypot
        hard, _ = run("corvane_points_closest_hard_fwd", [((1, 4), dtype)] * 2, a, q)
        np.testing.assert_allclose(r, hard, rtol=4 * np.finfo(dtype).eps, atol=0)
    c = rng.normal(size=(batch, 4)).astype(dtype)
    da, dq = run("corvane_points_closest_soft_vjp", [(a.shape, dtype), (q.shape, dtype)], a, q, t, c)
    _, vjp = jax.vjp(lambda a, q: jnp_soft_min(a, q, t.astype(np.float64), 4, 6, batch), a.astype(np.float64),
                     q.astype(np.float64))
    ea, eq = vjp(c.astype(np.float64))
    tol = 1e-5 if dtype == np.float32 else 1e-12
    np.testing.assert_allclose(da, ea, rtol=tol, atol=tol)
    np.testing.assert_allclose(dq, eq, rtol=tol, atol=tol)
    if dtype == np.float64:
        fwd = lambda a, q: run_kernel("corvane_points_closest_soft_fwd", [((batch, 4), np.float64)], a, q, t)[0]
        check_vjp_fd(fwd, [a, q], 0, da, c, rtol=1e-5, atol=1e-7)


def test_soft_closest_ties_and_nan():
    a = np.array([[0.0, 0.0]])
    q = np.array([[1.0, 0.0], [0.0, -1.0]])
    (r,) = run_kernel("corvane_points_closest_soft_fwd", [((1,), np.float64)], a, q, np.array([0.5]))
    assert r[0] == 1.0 - 0.5 * np.log(2.0)
    da, dq = run_kernel("corvane_points_closest_soft_vjp", [((1, 2), np.float64), ((2, 2), np.float64)],
                        a, q, np.array([0.5]), np.ones(1))
    np.testing.assert_array_equal(dq, [[0.5, 0.0], [0.0, -0.5]])
    q_nan = np.array([[1.0, 0.0], [np.nan, 1.0]])
    (r,) = run_kernel("corvane_points_closest_soft_fwd", [((1,), np.float64)], a, q_nan, np.array([0.0]))
    assert r[0] == 1.0
    (r,) = run_kernel("corvane_points_closest_soft_fwd", [((1,), np.float64)], a, q_nan, np.array([0.5]))
    assert np.isnan(r[0])


@pytest.mark.sanitized
def test_soft_closest_errors():
    msg = kernel_error("corvane_points_closest_soft_fwd", [((6,), np.float64)], f64(2, 3, 2), f64(4, 2), f64(3))
    assert "incompatible batch counts: 2 vs 3" in msg
    msg = kernel_error("corvane_points_closest_soft_vjp", [((3, 2), np.float64), ((4, 2), np.float64)],
                       f64(3, 2), f64(4, 2), f64(1), f64(2))
    assert "cotangent length mismatch" in msg
