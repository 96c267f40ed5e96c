"""Segment targets: total lengths, point-to-segment matrices and the closest segment."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import shapely

from geometry_ref import (DTYPES, LADDER_RINGS, RTOL, check_vjp_fd, decimal_stars, exact_distance_float,
                          ladder_queries, ulp_neighbours, unit)
from helpers import kernel_error, run_kernel



@pytest.fixture
def rng():
    """A generator seeded for each test, so that no test's data depends on which tests ran before it."""
    return np.random.default_rng(11)


def f64(*shape):
    return np.zeros(shape, np.float64)


# ---------------------------------------------------------------------------------------------------
# Segment lengths


def jnp_lengths(s):
    s = jnp.reshape(s, (-1, s.shape[-3], 4))
    return jnp.sum(jnp.hypot(s[..., 2] - s[..., 0], s[..., 3] - s[..., 1]), axis=-1)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(5, 2, 2), (2, 3, 2, 2), (2, 2, 1, 2, 2)], ids=str)
def test_segments_length(run, dtype, shape, rng):
    s = rng.normal(size=shape).astype(dtype)
    batch = int(np.prod(shape[:-3]))
    (length,) = run("corvane_segments_length_fwd", [((batch,), dtype)], s)
    w = s.astype(np.float64).reshape(batch, -1, 4)
    expected = np.hypot(w[..., 2] - w[..., 0], w[..., 3] - w[..., 1]).sum(axis=-1)
    np.testing.assert_allclose(length, expected.astype(dtype), rtol=RTOL[dtype])
    c = rng.normal(size=batch).astype(dtype)
    (ds,) = run("corvane_segments_length_vjp", [(shape, dtype)], s, c)
    _, vjp = jax.vjp(jnp_lengths, s.astype(np.float64))
    np.testing.assert_allclose(ds, vjp(c.astype(np.float64))[0], rtol=1e-5 if dtype == np.float32 else 1e-13)
    if dtype == np.float64:
        fwd = lambda s: run_kernel("corvane_segments_length_fwd", [((batch,), np.float64)], s)[0]
        check_vjp_fd(fwd, [s], 0, ds, c)


def test_segments_length_degenerate_and_nonfinite():
    s = np.array([[[1.0, 1.0], [1.0, 1.0]], [[0.0, 0.0], [3.0, 4.0]]])
    (length,) = run_kernel("corvane_segments_length_fwd", [((1,), np.float64)], s)
    (ds,) = run_kernel("corvane_segments_length_vjp", [((2, 2, 2), np.float64)], s, np.array([2.0]))
    assert length[0] == 5.0
    np.testing.assert_array_equal(ds.reshape(-1), [0, 0, 0, 0, -1.2, -1.6, 1.2, 1.6])
    s2 = np.array([[[[0.0, np.nan], [1.0, 1.0]]], [[[0.0, 0.0], [np.inf, np.nan]]]])
    (length,) = run_kernel("corvane_segments_length_fwd", [((2,), np.float64)], s2)
    assert np.isnan(length[0]) and np.isposinf(length[1])


ERROR_CASES = [
    pytest.param("corvane_segments_length_fwd", [((1,), np.float64)], (f64(3, 2),),
                 "segments must be [B?, m, 2, 2], got dims [3, 2]", id="length-rank"),
    pytest.param("corvane_segments_length_fwd", [((1,), np.float64)], (f64(4, 2, 3),),
                 "segments must be [B?, m, 2, 2], got dims [4, 2, 3]", id="length-last-dims"),
    pytest.param("corvane_segments_length_fwd", [((1,), np.float64)], (f64(),),
                 "segments must be [B?, m, 2, 2], got dims []", id="length-scalar"),
    pytest.param("corvane_segments_length_fwd", [((1,), np.float64)], (f64(0, 2, 2),),
                 "inner block size must be positive", id="length-empty"),
    pytest.param("corvane_segments_length_fwd", [((5,), np.float64)], (f64(5, 2, 2),),
                 "output length mismatch", id="length-output"),
    pytest.param("corvane_segments_length_vjp", [((5, 2, 2), np.float64)], (f64(5, 2, 2), f64(2)),
                 "cotangent length mismatch", id="length-cotangent"),
]


@pytest.mark.parametrize("target,outs,operands,message", ERROR_CASES)
@pytest.mark.sanitized
def test_operand_errors(target, outs, operands, message):
    assert message in kernel_error(target, outs, *operands)


# ---------------------------------------------------------------------------------------------------
# Point-to-segment matrix and closest segment

from geometry_ref import item, items, pairwise_sum, safe_norm  # noqa: E402
import shapely  # noqa: E402

# (points shape, segments shape, batch count)
BATCH_CASES = [
    pytest.param((6, 2), (5, 2, 2), 1, id="plain"),
    pytest.param((3, 2), (4, 5, 2, 2), 4, id="broadcast-points"),
    pytest.param((2, 3, 2), (4, 2, 2), 2, id="broadcast-segments"),
    pytest.param((2, 3, 2), (2, 4, 2, 2), 2, id="batched"),
]


def npts(shape):
    return shape[-2] if len(shape) >= 2 else 1


def batched(x, inner_shape, batch):
    blocks = np.asarray(x).reshape((-1,) + inner_shape)
    return np.broadcast_to(blocks, (batch,) + inner_shape) if blocks.shape[0] == 1 else blocks


def random_segments(rng, shape, dtype=np.float64):
    s = rng.normal(size=shape) * 3
    return s.astype(dtype)


def shapely_distances(P, S):
    """[n, m] distances from points to segments by shapely."""
    lines = shapely.linestrings(S.reshape(-1, 2, 2))
    return shapely.distance(shapely.points(P)[:, None], lines[None, :])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("p_shape,s_shape,batch", BATCH_CASES)
def test_matrix_and_closest_match_shapely(run, dtype, p_shape, s_shape, batch, rng):
    p = rng.normal(size=p_shape).astype(dtype) * 3
    s = random_segments(rng, s_shape, dtype)
    n, m = npts(p_shape), s_shape[-3]
    (d,) = run("corvane_segments_matrix_fwd", [((batch, n, m), dtype)], p, s)
    dist, idx, t = run("corvane_segments_closest_fwd", [((batch, n), dtype)] * 3, p, s)
    P = batched(p.astype(np.float64), (n, 2), batch)
    S = batched(s.astype(np.float64), (m, 2, 2), batch)
    tol = 1e-6 if dtype == np.float32 else 1e-12
    for b in range(batch):
        ref = shapely_distances(P[b], S[b])
        np.testing.assert_allclose(d[b], ref, rtol=tol, atol=tol)
        j = np.argmin(ref, axis=1)
        np.testing.assert_array_equal(idx[b], j)
        np.testing.assert_allclose(dist[b], ref.min(axis=1), rtol=tol, atol=tol)
        lines = shapely.linestrings(S[b][j])
        np.testing.assert_allclose(t[b], shapely.line_locate_point(lines, shapely.points(P[b]), normalized=True),
                                   rtol=tol, atol=tol)
    # the closest distance is the row minimum of the matrix, up to rounding (the closest segment measures
    # from the segment's nearer end, the matrix from its first)
    np.testing.assert_allclose(dist, d.min(axis=-1), rtol=64 * np.finfo(dtype).eps, atol=0)


def matrix_vjp_sequential(p, s, c, n, m, batch):
    """Segment-matrix gradient in its defining order (running point sums, pairwise slot sums)."""
    P, S = items(p, 2 * n), items(s, 4 * m)
    C = np.asarray(c, np.float64).reshape(batch, n, m)
    dp = np.zeros(P.size)
    slots = [[] for _ in range(S.size)]
    for b in range(batch):
        pi, si = item(P, b), item(S, b)
        pbase = 0 if P.shape[0] == 1 else b * 2 * n
        sbase = 0 if S.shape[0] == 1 else b * 4 * m
        for i in range(n):
            gx = gy = np.float64(0)
            px, py = np.float64(pi[2 * i]), np.float64(pi[2 * i + 1])
            for j in range(m):
                ax, ay, ex, ey = (np.float64(v) for v in si[4 * j:4 * j + 4])
                ux, uy = ex - ax, ey - ay
                q = ux * ux + uy * uy
                t = ((px - ax) * ux + (py - ay) * uy) / (np.inf if q == 0 else q)
                t = np.float64(0) if t < 0 else (np.float64(1) if t > 1 else t)
                dx, dy = px - (ax + t * ux), py - (ay + t * uy)
                r = np.hypot(dx, dy)
                w = C[b, i, j] / (np.inf if r == 0 else r)
                vx, vy = dx * -w, dy * -w
                for k, val in enumerate([(1 - t) * vx, (1 - t) * vy, vx * t, t * vy]):
                    slots[sbase + 4 * j + k].append(val)
                gx, gy = gx + dx * w, gy + dy * w
            dp[pbase + 2 * i] += gx
            dp[pbase + 2 * i + 1] += gy
    return dp, np.array([pairwise_sum(v) for v in slots])


def jnp_segment_offsets(p, s, n, m, batch, t=None):
    P = jnp.reshape(p, (-1, n, 2))
    S = jnp.reshape(s, (-1, m, 2, 2))
    P = jnp.broadcast_to(P, (batch, n, 2))
    S = jnp.broadcast_to(S, (batch, m, 2, 2))
    a, e = S[:, None, :, 0, :], S[:, None, :, 1, :]
    u = e - a
    if t is None:
        q = jnp.sum(u * u, -1)
        t = jnp.sum((P[:, :, None, :] - a) * u, -1) / jnp.where(q == 0, jnp.inf, q)
        t = jax.lax.stop_gradient(jnp.clip(t, 0, 1))
    return P[:, :, None, :] - (a + t[..., None] * u)


@pytest.mark.parametrize("p_shape,s_shape,batch", BATCH_CASES)
def test_matrix_vjp(p_shape, s_shape, batch, rng):
    p = rng.normal(size=p_shape) * 3
    s = random_segments(rng, s_shape)
    s.reshape(-1)[4:8] = [1.0, 1.0, 1.0, 1.0]  # a zero-length segment
    # a point exactly on a segment (its midpoint, exact in binary): distance 0
    s.reshape(-1)[:4] = [-1.0, 2.0, 3.0, -2.0]
    p.reshape(-1)[:2] = [1.0, 0.0]
    n, m = npts(p_shape), s_shape[-3]
    c = rng.normal(size=(batch, n, m))
    dp, ds = run_kernel("corvane_segments_matrix_vjp", [(p_shape, np.float64), (s_shape, np.float64)], p, s, c)
    rp, rs = matrix_vjp_sequential(p, s, c, n, m, batch)
    assert np.array_equal(dp.reshape(-1), rp) and np.array_equal(ds.reshape(-1), rs)
    f = lambda p, s: safe_norm(jnp_segment_offsets(p, s, n, m, batch))
    _, vjp = jax.vjp(f, p, s)
    ep, es = vjp(c)
    np.testing.assert_allclose(dp, ep, rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(ds, es, rtol=1e-10, atol=1e-10)
    # away from the non-differentiable configurations above, against finite differences
    p, s = rng.normal(size=p_shape) * 3, random_segments(rng, s_shape)
    dp, ds = run_kernel("corvane_segments_matrix_vjp", [(p_shape, np.float64), (s_shape, np.float64)], p, s, c)
    fwd = lambda p, s: run_kernel("corvane_segments_matrix_fwd", [((batch, n, m), np.float64)], p, s)[0]
    check_vjp_fd(fwd, [p, s], 0, dp, c, rtol=1e-5, atol=1e-7)
    check_vjp_fd(fwd, [p, s], 1, ds, c, rtol=1e-5, atol=1e-7)


def test_matrix_overflowing_square_and_f32():
    s = np.zeros((1, 2, 2))
    (d,) = run_kernel("corvane_segments_matrix_fwd", [((1, 1), np.float64)], np.array([[1e200, 0.0]]), s)
    dp, ds = run_kernel("corvane_segments_matrix_vjp", [((1, 2), np.float64), ((1, 2, 2), np.float64)],
                        np.array([[1e200, 0.0]]), s, np.ones(1))
    assert np.isposinf(d[0]) and np.isfinite(dp).all() and dp[0, 0] == 1.0 and ds[0, 0, 0] == -1.0
    p32 = np.array([[0.1, 0.7]], np.float32)
    s32 = np.array([[[0.3, -0.2], [1.1, 0.9]]], np.float32)
    (d32,) = run_kernel("corvane_segments_matrix_fwd", [((1, 1), np.float32)], p32, s32)
    (d64,) = run_kernel("corvane_segments_matrix_fwd", [((1, 1), np.float64)], p32.astype(np.float64),
                        s32.astype(np.float64))
    assert d32[0, 0] == np.float32(d64[0, 0])


@pytest.mark.sanitized
def test_closest_edge_cases():
    segs = np.array([[[0.0, 0.0], [2.0, 0.0]],    # 0
                     [[0.0, 2.0], [2.0, 2.0]],    # 1: as near as 0 from (1, 1)
                     [[5.0, 5.0], [5.0, 5.0]]])   # 2: zero length
    q = np.array([[1.0, 0.0], [3.0, 0.0], [1.0, 1.0], [5.0, 6.0], [np.nan, 0.0], [-1.0, 0.0]])
    dist, idx, t = run_kernel("corvane_segments_closest_fwd", [((6,), np.float64)] * 3, q, segs)
    np.testing.assert_array_equal(dist[:4], [0.0, 1.0, 1.0, 1.0])
    np.testing.assert_array_equal(idx, [0, 0, 0, 2, 0, 0])
    np.testing.assert_array_equal(t[[0, 1, 2, 3, 5]], [0.5, 1.0, 0.5, 0.0, 0.0])
    assert np.isnan(dist[4]) and np.isnan(t[4])
    # on the segment: zero gradient; beyond the end: all to the end point; zero length: all to its start
    c = np.ones(6)
    c[4] = 0.0
    dq, ds = run_kernel("corvane_segments_closest_vjp", [((6, 2), np.float64), ((3, 2, 2), np.float64)],
                        q[[0, 1, 2, 3, 0, 0]], segs, idx, t, c)
    np.testing.assert_array_equal(dq[0], [0, 0])
    np.testing.assert_array_equal(dq[1], [1, 0])
    np.testing.assert_array_equal(ds[2], [[0, -1], [0, 0]])


def jnp_closest(q, s, idx, t, n, m, batch):
    """Distance to segment idx at the given (fixed) parameter t."""
    Q = jnp.broadcast_to(jnp.reshape(q, (-1, n, 2)), (batch, n, 2))
    S = jnp.broadcast_to(jnp.reshape(s, (-1, m, 2, 2)), (batch, m, 2, 2))
    seg = jnp.take_along_axis(S, idx.reshape(batch, n, 1, 1).astype(int), axis=1)
    pt = (seg[:, :, 1] - seg[:, :, 0]) * t.reshape(batch, n, 1) + seg[:, :, 0]
    return safe_norm(Q - pt)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("p_shape,s_shape,batch", BATCH_CASES)
def test_closest_vjp(run, dtype, p_shape, s_shape, batch, rng):
    q = (rng.normal(size=p_shape) * 3).astype(dtype)
    s = random_segments(rng, s_shape, dtype)
    n, m = npts(p_shape), s_shape[-3]
    dist, idx, t = run("corvane_segments_closest_fwd", [((batch, n), dtype)] * 3, q, s)
    c = rng.normal(size=(batch, n)).astype(dtype)
    dq, ds = run("corvane_segments_closest_vjp", [(p_shape, dtype), (s_shape, dtype)], q, s, idx, t, c)
    f = lambda q, s: jnp_closest(q, s, idx, t.astype(np.float64), n, m, batch)
    _, vjp = jax.vjp(f, q.astype(np.float64), s.astype(np.float64))
    eq, es = vjp(c.astype(np.float64))
    tol = 1e-5 if dtype == np.float32 else 1e-12
    np.testing.assert_allclose(dq, eq, rtol=tol, atol=tol)
    np.testing.assert_allclose(ds, es, rtol=tol, atol=tol)
    if dtype == np.float64:
        fwd = lambda q, s: run_kernel("corvane_segments_closest_fwd", [((batch, n), np.float64)] * 3, q, s)[0]
        check_vjp_fd(fwd, [q, s], 0, dq, c, rtol=1e-5, atol=1e-7)
        check_vjp_fd(fwd, [q, s], 1, ds, c, rtol=1e-5, atol=1e-7)


@pytest.mark.parametrize("index,used", [(2.7, 2), (-1.0, 0), (np.nan, 0)])
def test_closest_vjp_residual_index(index, used, rng):
    q = np.array([[0.0, 3.0]])
    segs = rng.normal(size=(3, 2, 2))
    t = np.array([0.25])
    got = run_kernel("corvane_segments_closest_vjp", [((1, 2), np.float64), ((3, 2, 2), np.float64)],
                     q, segs, np.array([index]), t, np.ones(1))
    want = run_kernel("corvane_segments_closest_vjp", [((1, 2), np.float64), ((3, 2, 2), np.float64)],
                      q, segs, np.array([float(used)]), t, np.ones(1))
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


CLOSEST_ERRORS = [
    pytest.param("corvane_segments_closest_fwd", [((3,), np.float64)] * 3, (f64(3, 2), f64(2, 0, 2, 2)),
                 "inner block size must be positive", id="closest-empty-segments"),
    pytest.param("corvane_segments_closest_fwd", [((3,), np.float64)] * 3, (f64(3, 2), f64(4, 2, 3)),
                 "segments must be [B?, m, 2, 2], got dims [4, 2, 3]", id="closest-shape"),
    pytest.param("corvane_segments_closest_fwd", [((4,), np.float64)] + [((3,), np.float64)] * 2,
                 (f64(3, 2), f64(4, 2, 2)), "output length mismatch", id="closest-output"),
    pytest.param("corvane_segments_closest_fwd", [((3, 3), np.float64)] * 3, (f64(3, 3, 2), f64(2, 4, 2, 2)),
                 "incompatible batch counts: 3 vs 2", id="closest-counts"),
    pytest.param("corvane_segments_closest_vjp", [((3, 2), np.float64), ((4, 2, 2), np.float64)],
                 (f64(3, 2), f64(4, 2, 2), f64(3), f64(3), f64(2)), "cotangent length mismatch", id="closest-cot"),
    pytest.param("corvane_segments_closest_vjp", [((1, 2), np.float64), ((4, 2, 2), np.float64)],
                 (f64(1, 2), f64(4, 2, 2), np.array([4.0]), f64(1), f64(1)),
                 "residual segment index 4 outside 0..4", id="closest-residual"),
    pytest.param("corvane_segments_matrix_fwd", [((1,), np.float64)], (f64(3, 2), f64(3, 2)),
                 "segments must be [B?, m, 2, 2], got dims [3, 2]", id="matrix-shape"),
    pytest.param("corvane_segments_matrix_fwd", [((1,), np.float64)], (f64(3, 2), f64(0, 2, 2)),
                 "inner block size must be positive", id="matrix-empty"),
    pytest.param("corvane_segments_matrix_fwd", [((5,), np.float64)], (f64(3, 2), f64(2, 2, 2)),
                 "output length mismatch", id="matrix-output"),
    pytest.param("corvane_segments_matrix_vjp", [((3, 2), np.float64), ((2, 2, 2), np.float64)],
                 (f64(3, 2), f64(2, 2, 2), f64(5)), "cotangent length mismatch", id="matrix-cot"),
]


@pytest.mark.parametrize("target,outs,operands,message", CLOSEST_ERRORS)
@pytest.mark.sanitized
def test_closest_and_matrix_errors(target, outs, operands, message):
    assert message in kernel_error(target, outs, *operands)


@pytest.mark.parametrize("target,outs,operands,message", [
    pytest.param("corvane_segments_closest_fwd", [((3,), np.float64), ((2,), np.float64), ((3,), np.float64)],
                 (f64(3, 2), f64(4, 2, 2)), "segment index output has 2 elements, expected 3", id="fwd-index-output"),
    pytest.param("corvane_segments_closest_fwd", [((3,), np.float64), ((3,), np.float64), ((5,), np.float64)],
                 (f64(3, 2), f64(4, 2, 2)), "segment parameter output has 5 elements, expected 3",
                 id="fwd-parameter-output-long"),
    pytest.param("corvane_segments_closest_vjp", [((3, 2), np.float64), ((4, 2, 2), np.float64)],
                 (f64(3, 2), f64(4, 2, 2), f64(3), f64(2), f64(3)),
                 "segment parameter residual has 2 elements, expected at least 3", id="vjp-parameter-input"),
    pytest.param("corvane_segments_matrix_vjp", [((3, 2), np.float64), ((1, 2, 2), np.float64)],
                 (f64(3, 2), f64(2, 2, 2), f64(6)), "segment gradient output has 4 elements, expected at least 8",
                 id="matrix-segment-output"),
    pytest.param("corvane_segments_length_vjp", [((5, 2, 2), np.float64)], (f64(4, 2, 2), f64(1)),
                 "segment gradient output has 20 elements, expected 16", id="length-output-long"),
])
def test_buffers_the_operands_size_are_measured(target, outs, operands, message):
    assert message in kernel_error(target, outs, *operands)


@pytest.mark.parametrize("target,outs", [
    ("corvane_segments_closest_fwd", [((3,), np.float64)] * 3),
    ("corvane_segments_closest_vjp", [((2,), np.float64), ((5,), np.float64)]),
    ("corvane_segments_matrix_fwd", [((3,), np.float64)]),
])
@pytest.mark.sanitized
def test_empty_query_ignores_segments(target, outs):
    ops = [np.zeros((0, 2)), np.ones((3, 2))] + [np.ones(2)] * (3 if target.endswith("vjp") else 0)
    for r in run_kernel(target, outs, *ops):
        assert not r.any()


# ---------------------------------------------------------------------------------------------------
# Queries an ulp from a shared end, against exact rationals


def decimal_polylines(count, m, seed):
    """Segment lists of one-decimal vertices whose segments meet end to end: closed star rings and open
    simple walks, their segments shuffled and some reversed, so that the segments meeting at a vertex
    are neither neighbours in the list nor alike in which of their ends lies there."""
    gen, out = np.random.default_rng(seed), []
    for ring in decimal_stars(count // 2, m, seed):
        out.append(np.stack([ring, np.roll(ring, -1, axis=0)], axis=1))
    while len(out) < count:
        walk = np.round(np.cumsum(gen.uniform(-1.5, 1.5, (m + 1, 2)), axis=0), 1)
        segs = np.stack([walk[:-1], walk[1:]], axis=1)
        # no vertex on another segment: there the nearest segment is measured inside its length
        clear = all(shapely.distance(shapely.LineString(g), shapely.points(np.delete(walk, [k, k + 1], 0))).min() > 0.05
                    for k, g in enumerate(segs))
        if clear and shapely.LineString(walk).is_simple:
            out.append(segs)
    for segs in out:
        gen.shuffle(segs)
        flip = gen.random(m) < 0.5
        segs[flip] = segs[flip][:, ::-1]
    return np.stack(out)


def exact_segment_offsets(q, segs):
    """Per segment, in exact rationals: the squared distance from q and q minus its nearest point."""
    from fractions import Fraction

    qx, qy = Fraction(float(q[0])), Fraction(float(q[1]))
    out = []
    for (x0, y0), (x1, y1) in ((tuple(map(Fraction, map(float, a))), tuple(map(Fraction, map(float, b))))
                               for a, b in segs):
        dx, dy = x1 - x0, y1 - y0
        t = min(max(((qx - x0) * dx + (qy - y0) * dy) / (dx * dx + dy * dy), Fraction(0)), Fraction(1))
        vx, vy = qx - (x0 + t * dx), qy - (y0 + t * dy)
        out.append((vx * vx + vy * vy, (vx, vy)))
    return out


def exact_sqrt(f):
    """The square root of a nonnegative rational in f64, also where f itself underflows."""
    import math
    from fractions import Fraction

    if f == 0:
        return 0.0
    j = (f.denominator.bit_length() - f.numerator.bit_length()) // 2
    return math.ldexp(math.sqrt(float(f * Fraction(4) ** j)), -j)


@pytest.mark.parametrize("dtype,offset", [(np.float64, 0.0), (np.float64, 1e3), (np.float64, 1e6),
                                          (np.float64, 1e12), (np.float32, 0.0), (np.float32, 1e3)],
                         ids=lambda x: x.__name__ if isinstance(x, type) else f"{x:g}")
def test_closest_an_ulp_from_every_shared_end(run, dtype, offset):
    from fractions import Fraction

    segs = (decimal_polylines(10, 7, seed=int(np.log10(offset + 1))) + np.array([offset, 0.7 * offset]))
    segs = segs.astype(dtype)
    batch = len(segs)
    q = np.stack([ulp_neighbours(s.reshape(-1, 2), dtype) for s in segs])   # every end, shared or not
    n = q.shape[1]
    dist, idx, t = run("corvane_segments_closest_fwd", [((batch, n), dtype)] * 3, q, segs)
    c = np.ones((batch, n), dtype)
    dq, ds = run("corvane_segments_closest_vjp", [(q.shape, dtype), (segs.shape, dtype)], q, segs, idx, t, c)
    # f32 queries lie farther from their vertex than the f64 arithmetic's rounding
    tol = 4 * np.finfo(dtype).eps
    gtol = 1e-6 if dtype == np.float32 else 1e-12
    grad_s = np.zeros(segs.shape, np.float64)
    for b in range(batch):
        for i, p in enumerate(q[b]):
            offsets = exact_segment_offsets(p, segs[b])
            k = int(idx[b, i])
            dk, (vx, vy) = offsets[k]
            case = f"polyline {b}, query {p.tolist()}, segment {k}"
            # the returned segment is a nearest one, up to a tie within rounding
            near = min(d for d, _ in offsets)
            assert exact_sqrt(dk) <= exact_sqrt(near) * (1 + 2 * tol) + 5e-324, case
            # its distance to a few ulps of itself (one below the smallest subnormal rounds to 0 or to it)
            exact = exact_sqrt(dk)
            assert abs(float(dist[b, i]) - exact) <= tol * exact + np.finfo(dtype).smallest_subnormal, case
            # its gradient: the unit vector from the nearest point to q; nothing on the segment
            want = unit(vx, vy) if dk else np.zeros(2)
            np.testing.assert_allclose(dq[b, i], want, rtol=0, atol=gtol, err_msg=case)
            grad_s[b, k] -= np.outer([1 - float(t[b, i]), float(t[b, i])], dq[b, i])
    np.testing.assert_allclose(ds, grad_s, rtol=0, atol=gtol * n)


# Queries on and an ulp beside points inside decimal segments: the gradient is the exact unit normal
# towards q's side, nothing on the segment (q minus a nearest point formed from the first end is rounded
# to a few ulps of the coordinates, and its direction any: 4702 of 5040 wrong). The
# distance there is the hierarchy's, to the rounding of the coordinates.
@pytest.mark.parametrize("dtype,offset", [(np.float64, 0.0), (np.float64, 1e3), (np.float64, 1e12),
                                          (np.float32, 0.0), (np.float32, 1e3)],
                         ids=lambda x: x.__name__ if isinstance(x, type) else f"{x:g}")
def test_closest_gradient_an_ulp_beside_a_segment(run, dtype, offset):
    segs = (decimal_polylines(4, 7, seed=5) + np.array([offset, 0.7 * offset])).astype(dtype)
    step = lambda c, s: np.nextafter(c, dtype(s * np.inf)) if s else c
    q = np.stack([[(step(p[0], sx), step(p[1], sy)) for a, b in s.astype(np.float64) for f in (0.3, 0.5)
                   for p in [(a + f * (b - a)).astype(dtype)] for sx in (-1, 0, 1) for sy in (-1, 0, 1)]
                  for s in segs]).astype(dtype)
    batch, n = q.shape[:2]
    dist, idx, t = run("corvane_segments_closest_fwd", [((batch, n), dtype)] * 3, q, segs)
    dq, _ = run("corvane_segments_closest_vjp", [(q.shape, dtype), (segs.shape, dtype)], q, segs, idx, t,
                np.ones((batch, n), dtype))
    reach = 8 * np.finfo(dtype).eps * (np.abs(segs).max() + 1)
    for b in range(batch):
        for i, p in enumerate(q[b]):
            offsets = exact_segment_offsets(p, segs[b])
            dk, (vx, vy) = offsets[int(idx[b, i])]
            case = f"polyline {b}, query {p.tolist()}"
            assert abs(float(dist[b, i]) - exact_sqrt(dk)) <= reach, case
            want = unit(vx, vy) if dk else np.zeros(2)
            np.testing.assert_allclose(dq[b, i], want, rtol=0, atol=1e-6 if dtype == np.float32 else 1e-12,
                                       err_msg=case)


def check_closest_exact(q, segs, dist, idx, dq, rtol, gtol):
    """Distance, segment and gradient of each query against exact rationals: the returned segment is a
    nearest one up to a tie within rounding, its distance is returned, and the gradient is the unit
    vector from its nearest point to q (nothing on the segment)."""
    for b in range(len(segs)):
        for i, p in enumerate(q[b]):
            offsets = exact_segment_offsets(p, segs[b])
            k = int(idx[b, i])
            dk, (vx, vy) = offsets[k]
            case = f"item {b}, query {p.tolist()}, segment {k}"
            near = exact_distance_float(min(d for d, _ in offsets))
            assert exact_distance_float(dk) <= near * (1 + rtol), case
            assert abs(float(dist[b, i]) - near) <= rtol * near, case
            np.testing.assert_allclose(dq[b, i], unit(vx, vy) if dk else np.zeros(2), rtol=0, atol=gtol, err_msg=case)


def short_segments(offset):
    """f32 segments a few units of f32 rounding long at (offset, offset / 2), and f32 queries a few of
    their lengths beside and beyond both ends, in eight directions."""
    ulp = float(np.spacing(np.float32(offset)))
    a0 = np.array([offset, offset / 2])
    segs, q = [], []
    for j, (length, angle) in enumerate((l, a) for l in (3, 12, 48) for a in (0, 45, 100)):
        a = a0 + np.array([300.0 * ulp * j, 0.0])
        b = a + length * ulp * np.array([np.cos(np.radians(angle)), np.sin(np.radians(angle))])
        segs.append([a, b])
        for end in (a, b):
            for r in (2, 9):
                for d in range(8):
                    q.append(end + r * length * ulp * np.array([np.cos(d * np.pi / 4 + 0.3), np.sin(d * np.pi / 4 + 0.3)]))
    return np.array(segs, np.float32), np.array(q, np.float32)


# f32 queries beside segments shorter than the former reach within rounding of an end (about 9 units at
# 1e6, where f32 rounds to 0.0625): they were measured to the segment's line past its far end (29 of
# 18426 f32 queries at 1e6 wrong, by up to 1.27 on distances of 7.6).
@pytest.mark.parametrize("offsets", [pytest.param([1e3, 1e4, 1e5, 1e6, 1e7], id="1e3..1e7"),
                                     pytest.param([1e6], id="1e6", marks=pytest.mark.sanitized)])
def test_closest_f32_beside_short_segments(run, offsets):
    built = [short_segments(o) for o in offsets]
    segs, q = np.stack([s for s, _ in built]), np.stack([p for _, p in built])
    at = offsets.index(1e6)   # the segment and query, in place of the first ones at 1e6
    segs[at, 0], q[at, 0] = [[1e6, 5e5], [1e6 + 0.75, 5e5 + 0.75]], [1e6 + 3, 5e5 - 0.5]
    batch, n = q.shape[:2]
    dist, idx, t = run("corvane_segments_closest_fwd", [((batch, n), np.float32)] * 3, q, segs)
    dq, _ = run("corvane_segments_closest_vjp", [(q.shape, np.float32), (segs.shape, np.float32)], q, segs, idx, t,
                np.ones((batch, n), np.float32))
    assert dist[at, 0] == np.float32(2.5739075)   # not 2.4748738, the distance to the line past the far end
    check_closest_exact(q, segs, dist, idx, dq, 2.0**-23, 1e-6)


# Queries along a ladder of offsets from a vertex at (0.3, 0) whose segments reach to -1e12: measured
# from the segment's nearer end (see the signed distance's ladder).
@pytest.mark.parametrize("dtype", DTYPES)
def test_closest_along_a_ladder_from_a_vertex(run, dtype):
    rings = np.array(LADDER_RINGS, dtype)
    segs = np.stack([rings, np.roll(rings, -1, axis=1)], axis=2)
    q = np.stack([ladder_queries(dtype)] * len(rings))
    batch, n = q.shape[:2]
    dist, idx, t = run("corvane_segments_closest_fwd", [((batch, n), dtype)] * 3, q, segs)
    dq, _ = run("corvane_segments_closest_vjp", [(q.shape, dtype), (segs.shape, dtype)], q, segs, idx, t,
                np.ones((batch, n), dtype))
    check_closest_exact(q, segs, dist, idx, dq, 4 * np.finfo(dtype).eps, 1e-6 if dtype == np.float32 else 1e-12)
