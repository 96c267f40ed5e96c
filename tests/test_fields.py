"""Fields, meshes and graphs: grid and mesh interpolation, edge lengths, cascades and the grounded
Laplacian, through the real XLA runtime."""

import numpy as np
import jax
import jax.numpy as jnp
import pytest
from scipy import ndimage

from helpers import central_difference, kernel_error, run_kernel

DTYPES = [np.float64, np.float32]
RTOL = {np.float64: 1e-12, np.float32: 2e-6}


def outs(*specs):
    return [(shape, dtype) for shape, dtype in specs]


# ---------------------------------------------------------------------------------------------------
# Bilinear grid interpolation


def bilinear_ref(values, pts, origin, cell, xp=jnp):
    """The clamped bilinear rule (numpy or jax.numpy) for one grid [ny, nx] and points [n, 2]."""
    ny, nx = values.shape
    stop = jax.lax.stop_gradient if xp is jnp else (lambda u: u)

    def locate(p, o, h, m):
        u = xp.clip((p - o) / h, 0.0, m - 1.0)
        k = xp.minimum(xp.floor(stop(u)), m - 2).astype(np.int32)
        return k, u - k

    kx, fx = locate(pts[:, 0], origin[0], cell[0], nx)
    ky, fy = locate(pts[:, 1], origin[1], cell[1], ny)
    v = lambda dy, dx: values[ky + dy, kx + dx]
    return ((v(0, 0) * (1 - fy)) * (1 - fx) + (v(0, 1) * (1 - fy)) * fx + (v(1, 0) * fy) * (1 - fx)
            + (v(1, 1) * fy) * fx)


def field_case(rng, bv, bp, n=37, ny=6, nx=9, dtype=np.float64):
    vshape = (ny, nx) if bv is None else (bv, ny, nx)
    pshape = (n, 2) if bp is None else (bp, n, 2)
    values = rng.normal(size=vshape).astype(dtype)
    origin = np.array([-1.0, 0.5], dtype)
    cell = np.array([0.5, 0.25], dtype)
    # spans the grid and a margin on every side
    lo = origin - 0.7
    hi = origin + cell * (np.array([nx, ny]) - 1) + 0.7
    pts = (lo + rng.uniform(size=pshape) * (hi - lo)).astype(dtype)
    return values, pts, origin, cell


BATCHES = [(None, None), (3, 3), (1, 4), (4, 1), (None, 2)]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("bv,bp", BATCHES)
def test_field_forward_matches_map_coordinates(run, dtype, bv, bp):
    rng = np.random.default_rng(1)
    values, pts, origin, cell = field_case(rng, bv, bp, dtype=dtype)
    B = max(bv or 1, bp or 1)
    n = pts.shape[-2]
    (out,) = run("corvane_field_interp_fwd", outs(((B, n), dtype)), values, pts, origin, cell)
    v = values.reshape(-1, *values.shape[-2:]).astype(np.float64)
    p = pts.reshape(-1, n, 2).astype(np.float64)
    for b in range(B):
        vb, pb = v[b % v.shape[0]], p[b % p.shape[0]]
        rows = (pb[:, 1] - origin[1]) / cell[1]
        cols = (pb[:, 0] - origin[0]) / cell[0]
        ref = ndimage.map_coordinates(vb, [rows, cols], order=1, mode="nearest")
        np.testing.assert_allclose(out[b], ref, rtol=RTOL[dtype] * 10, atol=RTOL[dtype] * 10)


@pytest.mark.parametrize("bv,bp", BATCHES)
def test_field_vjp_matches_jax_and_differences(run, bv, bp):
    rng = np.random.default_rng(2)
    values, pts, origin, cell = field_case(rng, bv, bp)
    B = max(bv or 1, bp or 1)
    n = pts.shape[-2]
    cot = rng.normal(size=(B, n))
    dv, dp = run("corvane_field_interp_vjp", outs((values.shape, np.float64), (pts.shape, np.float64)),
                 values, pts, origin, cell, cot)

    def f(values, pts, xp=jnp):
        v = values.reshape(-1, *values.shape[-2:])
        p = pts.reshape(-1, n, 2)
        return xp.stack([bilinear_ref(v[b % v.shape[0]], p[b % p.shape[0]], origin, cell, xp)
                         for b in range(B)])

    _, pull = jax.vjp(f, jnp.asarray(values), jnp.asarray(pts))
    rv, rp = pull(jnp.asarray(cot))
    np.testing.assert_allclose(dv, rv, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(dp, rp, rtol=1e-12, atol=1e-12)
    fwd = lambda v, p: np.sum(cot * f(v, p, np))
    np.testing.assert_allclose(dv, central_difference(fwd, [values, pts], 0, 1e-6), atol=1e-7)
    np.testing.assert_allclose(dp, central_difference(fwd, [values, pts], 1, 1e-7), atol=1e-5)


def test_field_vjp_f32_is_the_narrowed_f64(run):
    rng = np.random.default_rng(3)
    values, pts, origin, cell = field_case(rng, 2, 2, dtype=np.float32)
    cot = rng.normal(size=(2, pts.shape[1])).astype(np.float32)
    shapes = outs((values.shape, np.float32), (pts.shape, np.float32))
    got = run("corvane_field_interp_vjp", shapes, values, pts, origin, cell, cot)
    want = run("corvane_field_interp_vjp", [(s, np.float64) for s, _ in shapes],
               *[a.astype(np.float64) for a in (values, pts, origin, cell, cot)])
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w.astype(np.float32))


def test_field_boundary_rules(run):
    # 3 x 4 grid, origin (0, 0), unit cells; V[iy, ix] = 10 iy + ix^2 (not linear in x)
    values = np.array([[10.0 * iy + ix * ix for ix in range(4)] for iy in range(3)])
    origin, cell = np.zeros(2), np.ones(2)
    pts = np.array([
        [3.0, 0.5],     # on the last column: fraction 1 of the last cell
        [5.0, 0.5],     # beyond the last column: clamped, x term 0
        [1.0, 1.0],     # on an interior node: the cell above it
        [np.nan, 0.5],  # NaN x: value NaN, x term that of cell 0
        [np.nan, 7.0],  # NaN x, y beyond the grid: y term 0
    ])
    (out,) = run("corvane_field_interp_fwd", outs(((5,), np.float64)), values, pts, origin, cell)
    np.testing.assert_array_equal(out[:3], [14.0, 14.0, 11.0])
    assert np.isnan(out[3]) and np.isnan(out[4])
    dv, dp = run("corvane_field_interp_vjp", outs((values.shape, np.float64), (pts.shape, np.float64)),
                 values, pts, origin, cell, np.ones(5))
    # x terms: last-cell slope 9 - 4 = 5; clamped 0; interior node (1, 1): cell 1 slope 3; NaN: cell 0 slope 1
    np.testing.assert_array_equal(dp[:, 0], [5.0, 0.0, 3.0, 1.0, 1.0])
    np.testing.assert_array_equal(dp[:3, 1], [10.0, 10.0, 10.0])
    assert np.isnan(dp[3, 1]) and dp[4, 1] == 0.0
    assert np.isnan(dv).any()  # the NaN queries spread NaN weights onto their corners


def test_field_broadcast_grid_sums_every_item(run):
    rng = np.random.default_rng(4)
    values, pts, origin, cell = field_case(rng, 1, 4, n=5)
    cot = rng.normal(size=(4, 5))
    dv, dp = run("corvane_field_interp_vjp", outs((values.shape, np.float64), (pts.shape, np.float64)),
                 values, pts, origin, cell, cot)
    parts = [run("corvane_field_interp_vjp", outs((values.shape, np.float64), ((1, 5, 2), np.float64)),
                 values, pts[b:b + 1], origin, cell, cot[b:b + 1])[0] for b in range(4)]
    np.testing.assert_allclose(dv, sum(parts), rtol=1e-13, atol=1e-15)


def test_field_empty_query_set_is_zero_filled(run):
    out = run("corvane_field_interp_vjp", outs(((7,), np.float64), ((3, 0, 2), np.float64)),
              np.ones(1), np.zeros((3, 0, 2)), np.zeros(0), np.ones(2), np.zeros(0))
    np.testing.assert_array_equal(out[0], np.zeros(7))


def test_field_zero_batch(run):
    dv, dp = run("corvane_field_interp_vjp", outs(((0, 2, 2), np.float64), ((3, 2), np.float64)),
                 np.zeros((0, 2, 2)), np.ones((3, 2)), np.zeros(2), np.ones(2), np.zeros(0))
    assert dv.size == 0 and np.all(dp == 0)


FIELD_ERRORS = [
    ("fwd", np.ones(5), np.zeros((2, 2)), 2, 2, 2, "field must be at least 2x2, got 1x5"),
    ("fwd", np.ones((4, 1)), np.zeros((2, 2)), 2, 2, 2, "field must be at least 2x2, got 4x1"),
    ("fwd", np.ones((3, 2, 2)), np.zeros((2, 2)), 2, 2, 5, "output length mismatch"),
    ("fwd", np.ones((2, 2, 2)), np.zeros((3, 2, 2)), 2, 2, 6,
     "incompatible batch counts: 2 vs 3"),
    ("fwd", np.ones((2, 2)), np.zeros((2, 2)), 2, 2, 3, "output length mismatch"),
    ("vjp", np.ones((2, 2)), np.zeros((2, 2)), 2, 2, 1, "cotangent length mismatch"),
    ("fwd", np.ones((2, 2)), np.zeros((2, 2)), 1, 2, 2, "origin and cell must each hold 2 values"),
    ("vjp", np.ones((2, 2)), np.zeros((2, 2)), 2, 1, 2, "origin and cell must each hold 2 values"),
    ("fwd", np.ones((2, 2)), np.zeros((3, 3)), 2, 2, 3, "buffer length 9 is not a multiple of inner size 6"),
]


@pytest.mark.parametrize("pass_,values,pts,no,nc,nout,message", FIELD_ERRORS)
def test_field_errors(pass_, values, pts, no, nc, nout, message):
    origin, cell = np.zeros(no), np.ones(nc)
    if pass_ == "fwd":
        err = kernel_error("corvane_field_interp_fwd", outs(((nout,), np.float64)), values, pts, origin, cell)
    else:
        err = kernel_error("corvane_field_interp_vjp", outs((values.shape, np.float64), (pts.shape, np.float64)),
                           values, pts, origin, cell, np.zeros(nout))
    assert message in err


def test_field_vjp_short_output_is_an_internal_error():
    err = kernel_error("corvane_field_interp_vjp", outs(((3,), np.float64), ((2, 2), np.float64)),
                       np.ones((2, 2)), np.full((2, 2), 0.5), np.zeros(2), np.ones(2), np.ones(2))
    assert "corvane_field_interp_vjp: internal error on invalid input (" in err


# ---------------------------------------------------------------------------------------------------
# Edge readers and graph edge lengths


def lengths_ref(pos, edges, xp=np):
    e = np.asarray(edges, dtype=np.int64).reshape(-1, 2)
    return xp.sqrt(xp.sum((pos[e[:, 1]] - pos[e[:, 0]]) ** 2, axis=-1))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("d", [1, 2, 3, 8])
def test_edge_lengths_match_numpy_and_jax(run, dtype, d):
    rng = np.random.default_rng(5)
    pos = rng.normal(size=(12, d)).astype(dtype)
    edges = rng.integers(0, 12, size=(30, 2)).astype(dtype)
    edges[3] = [4, 4]  # a self-loop
    edges[7] = edges[8]  # a repeated edge
    (out,) = run("corvane_edge_lengths_fwd", outs(((30,), dtype)), pos, edges)
    np.testing.assert_allclose(out, lengths_ref(pos.astype(np.float64), edges), rtol=RTOL[dtype])
    cot = rng.normal(size=30).astype(dtype)
    (dpos,) = run("corvane_edge_lengths_vjp", outs((pos.shape, dtype)), pos, edges, cot)
    e = edges.astype(np.int64)

    def safe_lengths(p):  # a zero length has the zero direction, as in the kernel
        q = jnp.sum((p[e[:, 1]] - p[e[:, 0]]) ** 2, axis=-1)
        return jnp.where(q > 0, jnp.sqrt(jnp.where(q > 0, q, 1.0)), 0.0)

    _, pull = jax.vjp(safe_lengths, jnp.asarray(pos, jnp.float64))
    (ref,) = pull(jnp.asarray(cot, jnp.float64))
    np.testing.assert_allclose(dpos, ref, rtol=RTOL[dtype] * 10, atol=RTOL[dtype] * 10)


def test_edge_lengths_exact_values(run):
    pos = np.array([[0.0, 0.0], [3.0, 4.0], [3.0, 0.0]])
    edges = np.array([[0, 1], [1, 2], [2, 2]], dtype=np.float64)
    (out,) = run("corvane_edge_lengths_fwd", outs(((3,), np.float64)), pos, edges)
    np.testing.assert_array_equal(out, [5.0, 4.0, 0.0])
    (dpos,) = run("corvane_edge_lengths_vjp", outs(((3, 2), np.float64)), pos, edges, np.ones(3))
    # the direction is 3 * (1/5), not 3/5
    np.testing.assert_array_equal(dpos, [[-0.6000000000000001, -0.8], [0.6000000000000001, 1.8], [0.0, -1.0]])
    fd = central_difference(lambda p: lengths_ref(p, edges), [pos], 0, 1e-6)
    np.testing.assert_allclose(dpos, fd, atol=1e-8)


def test_edge_lengths_nan_and_degenerate_shapes(run):
    pos = np.array([[0.0, 0.0], [np.nan, 1.0], [1.0, 1.0]])
    edges = np.array([[0, 1], [0, 2]], dtype=np.float64)
    (out,) = run("corvane_edge_lengths_fwd", outs(((2,), np.float64)), pos, edges)
    assert np.isnan(out[0]) and out[1] == np.sqrt(2.0)
    (dpos,) = run("corvane_edge_lengths_vjp", outs(((3, 2), np.float64)), pos, edges, np.ones(2))
    assert np.isnan(dpos[0]).all() and np.isnan(dpos[1]).all() and not np.isnan(dpos[2]).any()
    # d = 0: lengths 0, an empty gradient
    (out,) = run("corvane_edge_lengths_fwd", outs(((1,), np.float64)), np.zeros((3, 0)), np.array([[0.0, 2.0]]))
    assert out[0] == 0.0
    # no edges: an empty output, a zero gradient
    (dpos,) = run("corvane_edge_lengths_vjp", outs(((3, 2), np.float64)), pos, np.zeros((0, 2)), np.zeros(0))
    np.testing.assert_array_equal(dpos, np.zeros((3, 2)))
    # one-dimensional operands: a single node of d coordinates, a single edge
    (out,) = run("corvane_edge_lengths_fwd", outs(((1,), np.float64)), np.array([1.0, 2.0]), np.array([0.0, 0.0]))
    assert out[0] == 0.0
    # the VJP reads only the leading N*d positions of a larger operand
    big = np.stack([np.array([[0.0, 0.0], [3.0, 4.0]]), np.full((2, 2), np.nan)])
    (dpos,) = run("corvane_edge_lengths_vjp", outs(((2, 2), np.float64)), big, np.array([[0.0, 1.0]]), np.ones(1))
    np.testing.assert_array_equal(dpos, [[-0.6000000000000001, -0.8], [0.6000000000000001, 0.8]])


EDGE_ROWS = [
    ([2.7, 0.2], None),
    ([-0.5, 1.0], None),
    ([np.nan, 2.0], None),
    ([-1.0, 1.0], "edge 0 references node (-1, 1) outside 0..3"),
    ([1e300, 0.0], "edge 0 references node (9223372036854775807, 0) outside 0..3"),
    ([0.0, -np.inf], "edge 0 references node (0, -9223372036854775808) outside 0..3"),
    ([7.0, 9.0], "edge 0 references node (7, 9) outside 0..3"),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("row,message", EDGE_ROWS)
def test_edge_reader_conversion(row, message, dtype):
    pos = np.arange(6.0).reshape(3, 2).astype(dtype)
    with np.errstate(over="ignore"):  # 1e300 becomes inf in f32, which saturates the same way
        edges = np.array([row], dtype=dtype)
    if message is None:
        (out,) = run_kernel("corvane_edge_lengths_fwd", outs(((1,), dtype)), pos, edges)
        s, t = [0 if np.isnan(v) else int(v) for v in row]
        assert out[0] == np.float64(np.hypot(*(pos[t] - pos[s]).astype(np.float64))).astype(dtype)
    else:
        for target, shapes, extra in [("corvane_edge_lengths_fwd", outs(((1,), dtype)), []),
                                      ("corvane_edge_lengths_vjp", outs(((3, 2), dtype)), [np.ones(1, dtype)])]:
            assert message in kernel_error(target, shapes, pos, edges, *extra)


def test_edge_reader_reports_the_first_bad_row():
    edges = np.zeros((9, 2))
    edges[4] = [7, 9]
    edges[7] = [-1, 0]
    err = kernel_error("corvane_edge_lengths_fwd", outs(((9,), np.float64)), np.zeros((5, 2)), edges)
    assert "edge 4 references node (7, 9) outside 0..5" in err
    err = kernel_error("corvane_edge_lengths_fwd", outs(((1,), np.float64)), np.zeros((0, 2)), np.zeros((1, 2)))
    assert "edge 0 references node (0, 0) outside 0..0" in err


EDGE_LENGTH_ERRORS = [
    ("fwd", np.zeros((3, 9)), np.zeros((1, 2)), 1, "edge_lengths: buffer length mismatch"),
    ("vjp", np.zeros((3, 9)), np.zeros((1, 2)), 27, "edge_lengths_vjp: buffer length mismatch"),
    ("fwd", np.zeros((2, 3, 2)), np.zeros((1, 2)), 1, "edge_lengths: buffer length mismatch"),
    ("fwd", np.zeros((3, 2)), np.zeros((2, 3)), 2, "edge_lengths: buffer length mismatch"),
    ("fwd", np.zeros((3, 2)), np.zeros((2, 2)), 3, "edge_lengths: buffer length mismatch"),
    ("vjp", np.zeros((3, 2)), np.zeros((2, 2)), 5, "edge_lengths_vjp: buffer length mismatch"),
    ("fwd", np.zeros((3, 2)), np.full((1, 2), 3.0), 2, "edge_lengths: buffer length mismatch"),
]


@pytest.mark.parametrize("pass_,pos,edges,nout,message", EDGE_LENGTH_ERRORS)
def test_edge_lengths_errors(pass_, pos, edges, nout, message):
    if pass_ == "fwd":
        err = kernel_error("corvane_edge_lengths_fwd", outs(((nout,), np.float64)), pos, edges)
    else:
        err = kernel_error("corvane_edge_lengths_vjp", outs(((nout,), np.float64)), pos, edges,
                           np.zeros(edges.shape[0]))
    assert message in err


def test_edge_lengths_vjp_short_operands_are_internal_errors():
    # positions with no elements cannot hold the nodes an edge names; edges [0, 5, 2] hold no rows
    for pos, edges in [(np.zeros((0, 3, 2)), np.zeros((1, 2))), (np.zeros((3, 2)), np.zeros((0, 5, 2)))]:
        err = kernel_error("corvane_edge_lengths_vjp", outs(((6,), np.float64)), pos, edges,
                           np.zeros(edges.shape[-2]))
        assert "corvane_edge_lengths_vjp: internal error on invalid input (" in err
