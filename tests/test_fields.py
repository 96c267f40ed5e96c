"""Fields, meshes and graphs: grid and mesh interpolation, edge lengths, cascades and the grounded
Laplacian, through the real XLA runtime."""

import pathlib

import numpy as np
import jax
import jax.numpy as jnp
import pytest
from scipy import ndimage

from conftest import RTOL
from helpers import (assert_bits_as_recorded, assert_same_bits_on_one_cpu, central_difference, kernel_error,
                     run_kernel)

DTYPES = [np.float64, np.float32]


def outs(*specs):
    return [(shape, dtype) for shape, dtype in specs]


# ---------------------------------------------------------------------------------------------------
# Grid interpolation, bilinear (D = 2) and trilinear (D = 3)

TARGET = {2: "corvane_field_interp", 3: "corvane_field3_interp"}


def grid_ref(values, pts, origin, cell, xp=jnp):
    """The clamped multilinear rule (numpy or jax.numpy) for one grid [(nz,) ny, nx] and points [n, D]."""
    D = values.ndim
    stop = jax.lax.stop_gradient if xp is jnp else (lambda u: u)

    def locate(p, o, h, m):
        u = xp.clip((p - o) / h, 0.0, m - 1.0)
        k = xp.minimum(xp.floor(stop(u)), m - 2).astype(np.int32)
        return k, u - k

    # axis a of the points is axis D - 1 - a of the grid
    cells = [locate(pts[:, a], origin[a], cell[a], values.shape[D - 1 - a]) for a in range(D)]
    out = 0.0
    for corner in range(2 ** D):
        bits = [(corner >> a) & 1 for a in range(D)]
        w = 1.0
        for (k, f), bit in zip(cells, bits):
            w = w * (f if bit else 1 - f)
        index = tuple(k + bit for (k, _), bit in reversed(list(zip(cells, bits))))
        out = out + w * values[index]
    return out


# per dimension: grid extents (slowest first), queries, origin, cell and the margin the queries span
GRIDS = {
    2: dict(dims=(6, 9), n=37, origin=[-1.0, 0.5], cell=[0.5, 0.25], margin=0.7),
    3: dict(dims=(4, 5, 3), n=23, origin=[0.5, -1.0, 2.0], cell=[0.5, 0.25, 1.5], margin=0.5),
}


def grid_case(rng, D, bv, bp, n=None, dtype=np.float64):
    spec = GRIDS[D]
    dims, n = spec["dims"], n or spec["n"]
    values = rng.normal(size=dims if bv is None else (bv, *dims)).astype(dtype)
    origin, cell = np.array(spec["origin"], dtype), np.array(spec["cell"], dtype)
    # spans the grid and a margin on every side
    lo = origin - spec["margin"]
    hi = origin + cell * (np.array(dims[::-1]) - 1) + spec["margin"]
    pts = (lo + rng.uniform(size=(n, D) if bp is None else (bp, n, D)) * (hi - lo)).astype(dtype)
    return values, pts, origin, cell


def batched_ref(values, pts, origin, cell, B, xp=jnp):
    """grid_ref over the call's items, a single grid or point set shared by every item."""
    D = pts.shape[-1]
    v = values.reshape(-1, *values.shape[-D:])
    p = pts.reshape(-1, pts.shape[-2], D)
    return xp.stack([grid_ref(v[b % v.shape[0]], p[b % p.shape[0]], origin, cell, xp) for b in range(B)])


def vjp_outs(values, pts, dtype=np.float64):
    return outs((values.shape, dtype), (pts.shape, dtype))


BATCHES = {2: [(None, None), (3, 3), (1, 4), (4, 1), (None, 2)], 3: [(None, None), (2, 2), (1, 3), (3, 1)]}
SEEDS = {2: 1, 3: 12}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("D,bv,bp", [(D, *b) for D in (2, 3) for b in BATCHES[D]])
def test_grid_forward_matches_map_coordinates(run, dtype, D, bv, bp):
    rng = np.random.default_rng(SEEDS[D])
    values, pts, origin, cell = grid_case(rng, D, bv, bp, dtype=dtype)
    B, n = max(bv or 1, bp or 1), pts.shape[-2]
    (out,) = run(TARGET[D] + "_fwd", outs(((B, n), dtype)), values, pts, origin, cell)
    v = values.reshape(-1, *values.shape[-D:]).astype(np.float64)
    p = pts.reshape(-1, n, D).astype(np.float64)
    for b in range(B):
        pb = p[b % p.shape[0]]
        coords = [(pb[:, a] - origin[a]) / cell[a] for a in reversed(range(D))]
        ref = ndimage.map_coordinates(v[b % v.shape[0]], coords, order=1, mode="nearest")
        np.testing.assert_allclose(out[b], ref, rtol=RTOL[dtype] * 10, atol=RTOL[dtype] * 10)


@pytest.mark.parametrize("D,bv,bp", [(2, *b) for b in BATCHES[2]] + [(3, None, None), (3, 1, 3), (3, 3, 1)])
def test_grid_vjp_matches_jax_and_differences(run, D, bv, bp):
    rng = np.random.default_rng({2: 2, 3: 13}[D])
    values, pts, origin, cell = grid_case(rng, D, bv, bp)
    B, n = max(bv or 1, bp or 1), pts.shape[-2]
    cot = rng.normal(size=(B, n))
    dv, dp = run(TARGET[D] + "_vjp", vjp_outs(values, pts), values, pts, origin, cell, cot)
    f = lambda v, p, xp=jnp: batched_ref(v, p, origin, cell, B, xp)
    _, pull = jax.vjp(f, jnp.asarray(values), jnp.asarray(pts))
    rv, rp = pull(jnp.asarray(cot))
    np.testing.assert_allclose(dv, rv, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(dp, rp, rtol=1e-12, atol=1e-12)
    total = lambda v, p: np.sum(cot * f(v, p, np))
    np.testing.assert_allclose(dv, central_difference(total, [values, pts], 0, 1e-6), atol=1e-7)
    np.testing.assert_allclose(dp, central_difference(total, [values, pts], 1, 1e-7), atol=1e-5)


@pytest.mark.parametrize("D", [2, 3])
def test_grid_vjp_f32_is_the_narrowed_f64(run, D):
    rng = np.random.default_rng(3)
    values, pts, origin, cell = grid_case(rng, D, 2, 2, dtype=np.float32)
    cot = rng.normal(size=(2, pts.shape[1])).astype(np.float32)
    got = run(TARGET[D] + "_vjp", vjp_outs(values, pts, np.float32), values, pts, origin, cell, cot)
    want = run(TARGET[D] + "_vjp", vjp_outs(values, pts), *[a.astype(np.float64) for a in (values, pts, origin, cell, cot)])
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
    dv, dp = run("corvane_field_interp_vjp", vjp_outs(values, pts), values, pts, origin, cell, np.ones(5))
    # x terms: last-cell slope 9 - 4 = 5; clamped 0; interior node (1, 1): cell 1 slope 3; NaN: cell 0 slope 1
    np.testing.assert_array_equal(dp[:, 0], [5.0, 0.0, 3.0, 1.0, 1.0])
    np.testing.assert_array_equal(dp[:3, 1], [10.0, 10.0, 10.0])
    assert np.isnan(dp[3, 1]) and dp[4, 1] == 0.0
    assert np.isnan(dv).any()  # the NaN queries spread NaN weights onto their corners


def test_field3_nodes_and_boundaries(run):
    nz, ny, nx = 3, 4, 5
    iz, iy, ix = np.meshgrid(np.arange(nz), np.arange(ny), np.arange(nx), indexing="ij")
    values = (2.0 + 3.0 * iz + 0 * iy + 0 * ix).astype(np.float64)  # varies only along z
    origin, cell = np.zeros(3), np.array([1.0, 1.0, 0.5])
    pts = np.array([
        [2.0, 1.0, 0.5],   # interior node (1, 1, 2): exact value
        [1.0, 2.0, 1.0],   # on the last layer in z: the last layer's slope
        [1.0, 2.0, 3.0],   # beyond the last layer: z term 0
        [1.5, 2.5, 0.25],  # inside a cell
    ])
    (out,) = run("corvane_field3_interp_fwd", outs(((4,), np.float64)), values, pts, origin, cell)
    np.testing.assert_array_equal(out, [5.0, 8.0, 8.0, 3.5])
    dv, dp = run("corvane_field3_interp_vjp", vjp_outs(values, pts), values, pts, origin, cell, np.full(4, 2.0))
    np.testing.assert_array_equal(dp[:, :2], np.zeros((4, 2)))
    np.testing.assert_array_equal(dp[:, 2], [12.0, 12.0, 0.0, 12.0])  # (3 * 2) / 0.5
    np.testing.assert_allclose(dv.sum(), 8.0)
    # an exact node with arbitrary neighbours
    rnd = np.random.default_rng(0).normal(size=(nz, ny, nx))
    (out,) = run("corvane_field3_interp_fwd", outs(((1,), np.float64)), rnd, pts[:1], origin, cell)
    assert out[0] == rnd[1, 1, 2]


@pytest.mark.parametrize("D", [2, 3])
def test_grid_broadcast_grid_sums_every_item(run, D):
    rng = np.random.default_rng(4)
    values, pts, origin, cell = grid_case(rng, D, 1, 4, n=5)
    cot = rng.normal(size=(4, 5))
    dv, dp = run(TARGET[D] + "_vjp", vjp_outs(values, pts), values, pts, origin, cell, cot)
    parts = [run(TARGET[D] + "_vjp", vjp_outs(values, pts[b:b + 1]), values, pts[b:b + 1], origin, cell,
                 cot[b:b + 1])[0] for b in range(4)]
    np.testing.assert_allclose(dv, sum(parts), rtol=1e-13, atol=1e-15)


# Empty query sets: every output zero-filled before the grid is even looked at.
EMPTY_QUERIES = {
    2: ([(7,), (3, 0, 2)], [np.ones(1), np.zeros((3, 0, 2)), np.zeros(0), np.ones(2), np.zeros(0)]),
    3: ([(16,), (2, 0, 3)], [np.ones((4, 4)), np.zeros((2, 0, 3)), np.zeros(3), np.ones(3), np.zeros(0)]),
}


@pytest.mark.parametrize("D", [2, 3])
@pytest.mark.sanitized
def test_grid_empty_query_set_and_zero_batch(run, D):
    shapes, operands = EMPTY_QUERIES[D]
    out = run(TARGET[D] + "_vjp", [(s, np.float64) for s in shapes], *operands)
    np.testing.assert_array_equal(out[0], np.zeros(shapes[0]))
    dv, dp = run(TARGET[D] + "_vjp", outs(((0,) + (2,) * D, np.float64), ((3, D), np.float64)),
                 np.zeros((0,) + (2,) * D), np.ones((3, D)), np.zeros(D), np.ones(D), np.zeros(0))
    assert dv.size == 0 and np.all(dp == 0)


# (D, passes, values, points, origin length, cell length, output or cotangent length, message); a
# message about the output reads "cotangent" on the VJP.
GRID_ERRORS = [
    (2, "fwd", np.ones(5), np.zeros((2, 2)), 2, 2, 2, "field must be at least 2x2, got 1x5"),
    (2, "fwd", np.ones((4, 1)), np.zeros((2, 2)), 2, 2, 2, "field must be at least 2x2, got 4x1"),
    (2, "fwd", np.ones((3, 2, 2)), np.zeros((2, 2)), 2, 2, 5, "output length mismatch"),
    (2, "fwd", np.ones((2, 2, 2)), np.zeros((3, 2, 2)), 2, 2, 6, "incompatible batch counts: 2 vs 3"),
    (2, "fwd", np.ones((2, 2)), np.zeros((2, 2)), 2, 2, 3, "output length mismatch"),
    (2, "vjp", np.ones((2, 2)), np.zeros((2, 2)), 2, 2, 1, "cotangent length mismatch"),
    (2, "fwd", np.ones((2, 2)), np.zeros((2, 2)), 1, 2, 2, "origin and cell must each hold 2 values"),
    (2, "vjp", np.ones((2, 2)), np.zeros((2, 2)), 2, 1, 2, "origin and cell must each hold 2 values"),
    (2, "fwd", np.ones((2, 2)), np.zeros((3, 3)), 2, 2, 3, "buffer length 9 is not a multiple of inner size 6"),
    (3, "both", np.ones((4, 4)), np.zeros((2, 3)), 3, 3, 2, "field3 values buffer must be at least rank 3"),
    (3, "both", np.ones((1, 4, 4)), np.zeros((2, 3)), 3, 3, 2, "field3 must be at least 2x2x2, got 1x4x4"),
    (3, "both", np.ones((2, 2, 2)), np.zeros((2, 3)), 3, 2, 2, "origin and cell must each hold 3 values"),
    (3, "both", np.ones((2, 2, 2, 2)), np.zeros((3, 2, 3)), 3, 3, 6, "incompatible batch counts: 2 vs 3"),
    (3, "both", np.ones((2, 2, 2)), np.zeros((2, 3)), 3, 3, 3, "output length mismatch"),
    (3, "both", np.ones((2, 2, 2)), np.zeros((2, 2)), 3, 3, 2, "buffer length 4 is not a multiple of inner size 6"),
]


@pytest.mark.parametrize("D,passes,values,pts,no,nc,nout,message", GRID_ERRORS)
@pytest.mark.sanitized
def test_grid_errors(D, passes, values, pts, no, nc, nout, message):
    origin, cell = np.zeros(no), np.ones(nc)
    if passes in ("fwd", "both"):
        err = kernel_error(TARGET[D] + "_fwd", outs(((nout,), np.float64)), values, pts, origin, cell)
        assert message in err
    if passes in ("vjp", "both"):
        err = kernel_error(TARGET[D] + "_vjp", vjp_outs(values, pts), values, pts, origin, cell, np.zeros(nout))
        assert message.replace("output", "cotangent") in err


@pytest.mark.parametrize("D", [2, 3])
@pytest.mark.parametrize("short", ["values", "points"])
def test_grid_vjp_outputs_are_measured(D, short):
    n = 2 ** D
    dv, dp = ((n - 1,), (2, D)) if short == "values" else ((n,), (2 * D - 1,))
    message = (f"values gradient output has {n - 1} elements, expected at least {n}" if short == "values"
               else f"points gradient output has {2 * D - 1} elements, expected at least {2 * D}")
    err = kernel_error(TARGET[D] + "_vjp", outs((dv, np.float64), (dp, np.float64)),
                       np.ones((2,) * D), np.full((2, D), 0.5), np.zeros(D), np.ones(D), np.ones(2))
    assert message in err


# ---------------------------------------------------------------------------------------------------
# Edge readers and graph edge lengths


def lengths_ref(pos, edges, xp=np):
    e = np.asarray(edges, dtype=np.int64).reshape(-1, 2)
    return xp.sqrt(xp.sum((pos[e[:, 1]] - pos[e[:, 0]]) ** 2, axis=-1))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("d", [1, 2, 3, 8])
@pytest.mark.sanitized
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


@pytest.mark.sanitized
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


@pytest.mark.sanitized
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
    ([2.0, -0.0], None),
    # an index is a whole number: the first index outside the nodes is refused, quoted as given in the
    # operands' own dtype (f64 text, f32 text), not truncated nor saturated to another integer
    ([2.5, 0.5], ("2.5", "2.5")),
    ([-0.5, 1.0], ("-0.5", "-0.5")),
    ([np.nan, 2.0], ("NaN", "NaN")),
    ([1.0, -1.0], ("-1", "-1")),
    ([1e300, 0.0], ("1e+300", "inf")),
    ([0.0, -np.inf], ("-inf", "-inf")),
    ([7.0, 9.0], ("7", "7")),
    ([0.1, 9.0], ("0.1", "0.1")),
    ([1e20, 0.0], ("1e+20", "1e+20")),
    ([123456792.0, 0.0], ("123456792", "123456792")),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("row,given", EDGE_ROWS)
@pytest.mark.sanitized
def test_edge_reader_conversion(row, given, dtype):
    pos = np.arange(6.0).reshape(3, 2).astype(dtype)
    with np.errstate(over="ignore"):  # 1e300 becomes inf in f32
        edges = np.array([row], dtype=dtype)
    if given is None:
        (out,) = run_kernel("corvane_edge_lengths_fwd", outs(((1,), dtype)), pos, edges)
        s, t = [int(v) for v in row]
        assert out[0] == np.float64(np.hypot(*(pos[t] - pos[s]).astype(np.float64))).astype(dtype)
    else:
        message = (f"edge_lengths: edges must be node indices (whole numbers from 0 to N - 1, N = 3), got "
                   f"{given[dtype == np.float32]} (edge 0)")
        for target, shapes, extra in [("corvane_edge_lengths_fwd", outs(((1,), dtype)), []),
                                      ("corvane_edge_lengths_vjp", outs(((3, 2), dtype)), [np.ones(1, dtype)])]:
            assert message in kernel_error(target, shapes, pos, edges, *extra)


@pytest.mark.sanitized
def test_edge_reader_reports_the_first_bad_row():
    edges = np.zeros((9, 2))
    edges[4] = [7, 9]
    edges[7] = [-1, 0]
    err = kernel_error("corvane_edge_lengths_fwd", outs(((9,), np.float64)), np.zeros((5, 2)), edges)
    assert "edge_lengths: edges must be node indices (whole numbers from 0 to N - 1, N = 5), got 7 (edge 4)" in err
    err = kernel_error("corvane_edge_lengths_fwd", outs(((1,), np.float64)), np.zeros((0, 2)), np.zeros((1, 2)))
    assert "edge_lengths: edges must be node indices (whole numbers from 0 to N - 1, N = 0), got 0 (edge 0)" in err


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
@pytest.mark.sanitized
def test_edge_lengths_errors(pass_, pos, edges, nout, message):
    if pass_ == "fwd":
        err = kernel_error("corvane_edge_lengths_fwd", outs(((nout,), np.float64)), pos, edges)
    else:
        err = kernel_error("corvane_edge_lengths_vjp", outs(((nout,), np.float64)), pos, edges,
                           np.zeros(edges.shape[0]))
    assert message in err


@pytest.mark.sanitized
def test_edge_lengths_vjp_short_operands_are_named():
    # positions with no elements cannot hold the nodes an edge names; edges [0, 5, 2] hold no rows
    for pos, edges, message in [(np.zeros((0, 3, 2)), np.zeros((1, 2)), "positions has 0 elements, expected at least 6"),
                                (np.zeros((3, 2)), np.zeros((0, 5, 2)), "edges has 0 elements, expected at least 10")]:
        err = kernel_error("corvane_edge_lengths_vjp", outs(((6,), np.float64)), pos, edges,
                           np.zeros(edges.shape[-2]))
        assert "edge_lengths_vjp: " + message in err


# ---------------------------------------------------------------------------------------------------
# Grounded Laplacian solve


def lap_fwd(run, edges, weights, inj, ground, dtype=np.float64):
    B = max(1 if weights.ndim == 1 else weights.shape[0], 1 if inj.ndim == 1 else inj.shape[0])
    if weights.size == 0 or inj.size == 0:
        B = 0
    F = inj.shape[-1]
    args = [np.asarray(a, dtype) for a in (edges, weights, inj, np.atleast_1d(ground))]
    return run("corvane_laplacian_fwd", outs(((B, F), dtype)), *args)[0]


def lap_vjp(run, edges, weights, inj, ground, cot, dtype=np.float64):
    args = [np.asarray(a, dtype) for a in (edges, weights, inj, np.atleast_1d(ground), cot)]
    return run("corvane_laplacian_vjp", outs((weights.shape, dtype), (inj.shape, dtype)), *args)


def grounded_ref(edges, w, inj, g, xp=np):
    """Potentials from the dense Laplacian with the ground row and column removed."""
    F = inj.shape[-1]
    e = np.asarray(edges, np.int64).reshape(-1, 2)
    L = xp.zeros((F, F))
    for j, (s, t) in enumerate(e):
        if xp is np:
            L[s, s] += w[j]; L[t, t] += w[j]; L[s, t] -= w[j]; L[t, s] -= w[j]
        else:
            L = L.at[s, s].add(w[j]).at[t, t].add(w[j]).at[s, t].add(-w[j]).at[t, s].add(-w[j])
    keep = np.array([i for i in range(F) if i != g])
    u = xp.linalg.solve(L[np.ix_(keep, keep)], inj[keep])
    full = xp.zeros(F)
    return full.at[keep].set(u) if xp is not np else np.put(full, keep, u) or full


def random_graph(rng, F, extra):
    """A spanning path plus random extra edges, positive weights: a connected, definite system."""
    order = rng.permutation(F)
    edges = [(order[i], order[i + 1]) for i in range(F - 1)]
    edges += [tuple(rng.integers(0, F, 2)) for _ in range(extra)]
    return np.array(edges, np.float64)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("F,ground", [(2, 0), (5, 4), (40, 17), (300, 0)])
def test_laplacian_matches_scipy(run, dtype, F, ground):
    from scipy.linalg import cho_factor, cho_solve
    rng = np.random.default_rng(F)
    edges = random_graph(rng, F, 2 * F)
    w = rng.uniform(0.5, 2.0, size=(3, len(edges)))
    inj = rng.normal(size=(3, F))
    out = lap_fwd(run, edges, w, inj, ground, dtype)
    keep = [i for i in range(F) if i != ground]
    for b in range(3):
        L = np.zeros((F, F))
        for (s, t), wj in zip(edges.astype(int), w[b].astype(dtype).astype(np.float64)):
            L[s, s] += wj; L[t, t] += wj; L[s, t] -= wj; L[t, s] -= wj
        sub = L[np.ix_(keep, keep)]
        ref = np.zeros(F)
        ref[keep] = cho_solve(cho_factor(sub), inj[b].astype(dtype).astype(np.float64)[keep])
        tol = 1e-9 if dtype == np.float64 else 1e-5
        np.testing.assert_allclose(out[b], ref, rtol=tol, atol=tol * np.abs(ref).max())
        assert out[b][ground] == 0.0


@pytest.mark.parametrize("bw,bi", [(None, None), (3, 3), (None, 3), (3, None)])
def test_laplacian_vjp_matches_jax_and_differences(run, bw, bi):
    rng = np.random.default_rng(7)
    F, g = 6, 2
    edges = random_graph(rng, F, 5)
    m = len(edges)
    w = rng.uniform(0.5, 2.0, size=(m,) if bw is None else (bw, m))
    inj = rng.normal(size=(F,) if bi is None else (bi, F))
    B = max(bw or 1, bi or 1)
    cot = rng.normal(size=(B, F))
    dw, di = lap_vjp(run, edges, w, inj, g, cot)

    def f(w, inj, xp=jnp):
        W = w.reshape(-1, m)
        I = inj.reshape(-1, F)
        return xp.stack([grounded_ref(edges, W[b % W.shape[0]], I[b % I.shape[0]], g, xp) for b in range(B)])

    _, pull = jax.vjp(f, jnp.asarray(w), jnp.asarray(inj))
    rw, ri = pull(jnp.asarray(cot))
    np.testing.assert_allclose(dw, rw, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(di, ri, rtol=1e-10, atol=1e-12)
    total = lambda w, inj: np.sum(cot * f(w, inj, np))
    np.testing.assert_allclose(dw, central_difference(total, [w, inj], 0, 1e-6), rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(di, central_difference(total, [w, inj], 1, 1e-6), rtol=1e-6, atol=1e-8)


def test_laplacian_exact_values(run):
    one = np.array([[0.0, 1.0]])
    out = lap_fwd(run, one, np.array([2.0]), np.array([0.0, 1.0]), 0)
    np.testing.assert_array_equal(out, [[0.0, 0.49999999999999994]])
    dw, di = lap_vjp(run, one, np.array([2.0]), np.array([0.0, 1.0]), 0, np.array([[0.0, 1.0]]))
    np.testing.assert_array_equal(dw, [-0.24999999999999994])
    np.testing.assert_array_equal(di, [0.0, 0.49999999999999994])
    path = np.array([[0.0, 1.0], [1.0, 2.0]])
    out = lap_fwd(run, path, np.ones(2), np.array([0.0, 0.0, 1.0]), 0)
    np.testing.assert_array_equal(out, [[0.0, 0.9999999999999997, 1.9999999999999998]])
    out = lap_fwd(run, path, np.ones(2), np.array([0.0, 0.0, 1.0]), 2)
    np.testing.assert_array_equal(out, [[0.0, 0.0, 0.0]])
    # a ground operand of several elements uses the first
    np.testing.assert_array_equal(lap_fwd(run, path, np.ones(2), np.array([0.0, 0.0, 1.0]), [2.0, 0.5]), out)


def test_laplacian_singular_and_indefinite_give_nan(run):
    # node 2 touches no edge: the second pivot is 0
    out = lap_fwd(run, np.array([[0.0, 1.0]]), np.ones(1), np.ones(3), 0)
    assert out[0, 0] == 0.0 and np.isnan(out[0, 1:]).all()
    dw, di = lap_vjp(run, np.array([[0.0, 1.0]]), np.ones(1), np.ones(3), 0, np.ones((1, 3)))
    assert np.isnan(dw).all() and di[0] == 0.0 and np.isnan(di[1:]).all()
    # two components, the second not connected to the ground: its block is singular
    two = np.array([[0.0, 1.0], [2.0, 3.0]])
    out = lap_fwd(run, two, np.ones(2), np.array([0.0, 1.0, 1.0, -1.0]), 0)
    assert out[0, 0] == 0.0 and np.isnan(out[0, 1:]).all()
    # a negative weight makes only the second element indefinite
    path = np.array([[0.0, 1.0], [1.0, 2.0]])
    out = lap_fwd(run, path, np.array([[1.0, 1.0], [1.0, -3.0]]), np.array([0.0, 1.0, 1.0]), 0)
    assert not np.isnan(out[0]).any() and np.isnan(out[1, 1:]).all() and out[1, 0] == 0.0


def test_laplacian_ground_self_loop_has_negative_zero_cotangent(run):
    edges = np.array([[0.0, 0.0], [0.0, 1.0]])
    dw, _ = lap_vjp(run, edges, np.array([5.0, 2.0]), np.array([0.0, 1.0]), 0, np.array([[0.0, 1.0]]))
    assert dw[0] == 0.0 and np.signbit(dw[0])
    out = lap_fwd(run, edges, np.array([5.0, 2.0]), np.array([0.0, 1.0]), 0)
    np.testing.assert_array_equal(out, [[0.0, 0.49999999999999994]])


def test_laplacian_shared_injections_sum_pairwise(run):
    edges = np.array([[0.0, 1.0], [1.0, 2.0]])
    w = np.array([[1.0, 2.0], [3.0, 0.5]])
    inj = np.array([0.0, 1.0, -1.0])
    cot = np.array([[0.0, 1.0, 2.0], [0.0, -1.0, 0.5]])
    dw, di = lap_vjp(run, edges, w, inj, 0, cot)
    parts = [lap_vjp(run, edges, w[b], inj, 0, cot[b:b + 1]) for b in range(2)]
    np.testing.assert_array_equal(dw, [parts[0][0], parts[1][0]])
    np.testing.assert_array_equal(di, parts[0][1] + parts[1][1])


def test_laplacian_zero_batch(run):
    out = lap_fwd(run, np.array([[0.0, 1.0]]), np.zeros((0, 1)), np.ones(2), 0)
    assert out.size == 0
    dw, di = lap_vjp(run, np.array([[0.0, 1.0]]), np.zeros((0, 1)), np.ones(2), 0, np.zeros((0, 2)))
    assert dw.size == 0
    np.testing.assert_array_equal(di, [0.0, 0.0])


@pytest.mark.sanitized
def test_laplacian_edges_read_as_consecutive_pairs(run):
    flat = np.array([0.0, 1.0, 1.0, 2.0, 2.0, 3.0])
    inj = np.array([1.0, 0.0, 0.0, -1.0])
    np.testing.assert_array_equal(lap_fwd(run, flat.reshape(2, 3), np.ones(3), inj, 0),
                                  lap_fwd(run, flat.reshape(3, 2), np.ones(3), inj, 0))


LAPLACIAN_ERRORS = [
    (np.array([[0.0, 1.0]]), np.ones(1), np.ones(2), np.zeros(0), 2, "missing code argument"),
    (np.array([[0.0, 1.0]]), np.ones(1), np.ones(1), np.zeros(1), 1, "laplacian_solve: need at least 2 nodes"),
    (np.array([[0.0, 1.0]]), np.ones(1), np.ones(4), np.array([-1.0]), 4,
     "laplacian_solve: ground must be a node from 0 to 3 (one of the 4 nodes), got -1"),
    (np.array([[0.0, 1.0]]), np.ones(1), np.ones(4), np.array([-0.5]), 4,
     "laplacian_solve: ground must be a node from 0 to 3 (one of the 4 nodes), got -0.5"),
    (np.array([[0.0, 1.0]]), np.ones(1), np.ones(4), np.array([np.nan]), 4,
     "laplacian_solve: ground must be a node from 0 to 3 (one of the 4 nodes), got NaN"),
    (np.array([[0.0, 1.0]]), np.ones(1), np.ones(4), np.array([4.0]), 4, "laplacian_solve: ground must be a node from 0 to 3 (one of the 4 nodes), got 4"),
    (np.array([0.0, 1.0, 2.0]), np.ones(1), np.ones(4), np.zeros(1), 4, "laplacian_solve: edges must be [m, 2]"),
    (np.zeros((0, 2)), np.ones(1), np.ones(4), np.zeros(1), 4, "laplacian_solve: need at least one edge"),
    (np.array([[0.0, 1.0], [1.0, 2.0]]), np.ones(3), np.ones(4), np.zeros(1), 4,
     "buffer length 3 is not a multiple of inner size 2"),
    (np.array([[0.0, 1.0]]), np.ones((3, 1)), np.ones((2, 4)), np.zeros(1), 8, "incompatible batch counts: 3 vs 2"),
    (np.array([[0.0, 5.0]]), np.ones(1), np.ones(4), np.zeros(1), 4,
     "laplacian_solve: edges must be node indices (whole numbers from 0 to N - 1, N = 4), got 5 (edge 0)"),
    (np.array([[0.0, 1.0]]), np.ones(1), np.ones(4), np.zeros(1), 5, "laplacian_solve: output length mismatch"),
]


@pytest.mark.parametrize("edges,w,inj,ground,nout,message", LAPLACIAN_ERRORS)
@pytest.mark.sanitized
def test_laplacian_errors(edges, w, inj, ground, nout, message):
    err = kernel_error("corvane_laplacian_fwd", outs(((nout,), np.float64)), edges, w, inj, ground)
    assert message in err
    if message != "laplacian_solve: output length mismatch":
        err = kernel_error("corvane_laplacian_vjp", outs((w.shape, np.float64), (inj.shape, np.float64)),
                           edges, w, inj, ground, np.zeros(nout))
        assert message in err


@pytest.mark.sanitized
def test_laplacian_vjp_length_errors():
    edges, w, inj, g = np.array([[0.0, 1.0]]), np.ones(1), np.ones(3), np.zeros(1)
    for dw_shape, di_shape, ncot in [((1,), (2,), 3), ((2,), (3,), 3), ((1,), (3,), 2)]:
        err = kernel_error("corvane_laplacian_vjp", outs((dw_shape, np.float64), (di_shape, np.float64)),
                           edges, w, inj, g, np.zeros(ncot))
        assert "laplacian_solve: cotangent or gradient length mismatch" in err


def laplacian_results():
    """{case: potentials or VJP bits} over graphs that the profile form serves (paths, bands, grids
    numbered row by row) and that the dense form serves (scattered numberings), with zero, negative,
    infinite and NaN weights and injections holding -0, infinities and NaN."""
    r = np.random.default_rng(9)
    s = 9
    grid = [(i * s + j, i * s + j + 1) for i in range(s) for j in range(s - 1)]
    grid += [(i * s + j, (i + 1) * s + j) for i in range(s - 1) for j in range(s)]
    graphs = {"path": np.array([(i, i + 1) for i in range(299)]), "grid": np.array(grid),
              "band": np.array([(i, j) for i in range(200) for j in range(i + 1, min(200, i + 5))]),
              "random": random_graph(r, 120, 240),
              "star": np.array([(0, i) for i in range(1, 150)] + [(5, 5), (149, 3)])}
    out = {}
    for graph, edges in graphs.items():
        edges = np.asarray(edges, np.float64)
        F, m = int(edges.max()) + 1, len(edges)
        for ground in (0, F // 2, F - 1):
            w = r.uniform(0.5, 2.0, size=(3, m))
            w[1, r.integers(m)] = -0.0
            w[2, r.integers(m)] = [np.nan, np.inf, -5.0][ground % 3]
            inj = r.normal(size=(3, F))
            inj[0, F // 3] = -0.0
            inj[1] = -0.0
            inj[1, F // 2 + ground % 2] = [np.inf, np.nan][ground % 2]
            inj[2, :F // 2] = 0.0
            inj[2, F // 2] = -1.0
            cot = r.normal(size=(3, F))
            cot[1, F // 2] = np.nan
            for dtype in DTYPES:
                case = f"{graph} ground {ground} {np.dtype(dtype).name}"
                out[f"{case} potentials"] = lap_fwd(run_kernel, edges, w, inj, ground, dtype)
                dw, dinj = lap_vjp(run_kernel, edges, w[0], inj, ground, cot, dtype)
                out[f"{case} dweights"], out[f"{case} dinjections"] = dw, dinj
    return out


# Written once by helpers.write_bits_table(laplacian_results(), LAPLACIAN_BITS).
LAPLACIAN_BITS = pathlib.Path(__file__).parent / "recorded" / "laplacian.json"


def test_laplacian_bits_as_recorded():
    # Recorded from the build that factored every system densely: the profile form keeps every bit.
    assert_bits_as_recorded(laplacian_results(), LAPLACIAN_BITS)


def test_laplacian_long_paths_and_grids(run):
    # Far beyond the size of a dense system: a path of 200 001 nodes, potentials in closed form
    # (node k carries every injection from k on through each of its k unit resistors). The system's
    # condition number grows with the square of the length: about 1e10 here.
    F = 200_001
    edges = np.stack([np.arange(F - 1), np.arange(1, F)], 1).astype(np.float64)
    inj = np.random.default_rng(1).uniform(-1.0, 1.0, F)
    u = lap_fwd(run, edges, np.ones(F - 1), inj, 0)[0]
    want = np.concatenate([[0.0], np.cumsum(np.cumsum(inj[::-1])[::-1][1:])])
    np.testing.assert_allclose(u, want, rtol=1e-5, atol=1e-5 * np.abs(want).max())
    # A 60 x 60 grid with random weights against scipy's sparse solve; the VJP against the adjoint.
    import scipy.sparse as sp
    from scipy.sparse.linalg import spsolve
    s, g = 60, 1234
    e = [(i * s + j, i * s + j + 1) for i in range(s) for j in range(s - 1)]
    e += [(i * s + j, (i + 1) * s + j) for i in range(s - 1) for j in range(s)]
    e = np.array(e)
    rng = np.random.default_rng(2)
    w, inj, cot = rng.uniform(0.5, 2.0, len(e)), rng.normal(size=s * s), rng.normal(size=(1, s * s))
    L = sp.coo_matrix((np.concatenate([w, w, -w, -w]), (np.concatenate([e[:, 0], e[:, 1], e[:, 0], e[:, 1]]),
                                                        np.concatenate([e[:, 0], e[:, 1], e[:, 1], e[:, 0]]))),
                      shape=(s * s, s * s)).tocsc()
    keep = np.arange(s * s) != g
    sub = L[keep][:, keep]
    want = np.zeros(s * s)
    want[keep] = spsolve(sub, inj[keep])
    u = lap_fwd(run, e.astype(np.float64), w, inj, g)[0]
    np.testing.assert_allclose(u, want, rtol=1e-10, atol=1e-12)
    dw, di = lap_vjp(run, e.astype(np.float64), w, inj, g, cot)
    lam = np.zeros(s * s)
    lam[keep] = spsolve(sub, cot[0][keep])
    np.testing.assert_allclose(di, lam, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(dw, -(lam[e[:, 0]] - lam[e[:, 1]]) * (want[e[:, 0]] - want[e[:, 1]]), rtol=1e-8,
                               atol=1e-12)


def star_work(F):
    """The per-item work the budget counts for the star of `star_case`: the profile's products and entries."""
    n = F - 1
    return (n - 1) * n * (n + 1) // 6 + n + n * (n - 1) // 2


def star_case(F, rng):
    """Node 0 joined to every other node by a unit resistor, the last node grounded: every row of the
    grounded system reaches column 0, the densest profile."""
    edges = np.stack([np.zeros(F - 1), np.arange(1, F)], 1)
    return edges, np.ones(F - 1), rng.normal(size=F), np.array([F - 1.0])


def test_laplacian_work_budget():
    import time
    budget = 2**34
    F = 2
    while star_work(F + 1) <= budget:
        F += 1
    rng = np.random.default_rng(4)
    # The largest star within the budget runs in seconds; its potentials in closed form: the centre
    # carries every injection but the ground's, each other node its own on top.
    edges, w, inj, g = star_case(F, rng)
    t0 = time.perf_counter()
    u = lap_fwd(run_kernel, edges, w, inj, g)[0]
    elapsed = time.perf_counter() - t0
    centre = inj[:-1].sum()
    np.testing.assert_allclose(u, np.concatenate([[centre], centre + inj[1:-1], [0.0]]), rtol=1e-8, atol=1e-8)
    assert elapsed < 60.0, elapsed
    # One node more is refused by both targets, as is a batch of two of the largest.
    edges, w, inj, g = star_case(F + 1, rng)
    message = (f"laplacian_solve: 1 items of {F + 1} nodes at {star_work(F + 1)} multiply-adds each exceed the "
               f"budget of {budget} multiply-adds")
    assert message in kernel_error("corvane_laplacian_fwd", outs(((1, F + 1), np.float64)), edges, w, inj, g)
    assert message in kernel_error("corvane_laplacian_vjp", outs((w.shape, np.float64), (inj.shape, np.float64)),
                                   edges, w, inj, g, np.ones((1, F + 1)))
    edges, w, inj, g = star_case(F, rng)
    err = kernel_error("corvane_laplacian_fwd", outs(((2, F), np.float64)), edges, w, np.stack([inj, inj]), g)
    assert f"laplacian_solve: 2 items of {F} nodes at {star_work(F)} multiply-adds each exceed the budget" in err


def test_laplacian_factor_size_limit():
    # Node k joined to node k - 100, ground 0: the rows of nodes 101 on reach 100 columns back. Within
    # the work budget, but 101 values a row over 2 700 000 nodes pass the 2^28 one task may keep.
    F = 2_700_000
    k = np.arange(100, F)
    edges = np.stack([k - 100, k], 1).astype(np.float64)
    entries = 100 + (F - 1 - 100) * 101
    err = kernel_error("corvane_laplacian_fwd", outs(((1, F), np.float64)), edges, np.ones(len(k)), np.zeros(F),
                       np.zeros(1))
    assert f"laplacian_solve: the factor of {F} nodes keeps {entries} values, more than the limit of 268435456" in err


def laplacian_bits_case(call):
    """One large solve (split inside the factorization) and a batched VJP (split over elements)."""
    rng = np.random.default_rng(11)
    F = 420
    edges = random_graph(rng, F, 3 * F)
    w = rng.uniform(0.5, 2.0, size=(4, len(edges)))
    inj = rng.normal(size=F)
    fwd = lambda *a: call("corvane_laplacian_fwd", outs(((1, F), np.float64)), *a)[0]
    out = fwd(edges, w[0], inj, np.array([3.0]))
    dw, di = call("corvane_laplacian_vjp", outs((w.shape, np.float64), (inj.shape, np.float64)),
                  edges, w, inj, np.array([3.0]), rng.normal(size=(4, F)))
    return [out, dw, di]


@pytest.mark.sanitized
def test_laplacian_bits_do_not_depend_on_threads():
    assert_same_bits_on_one_cpu(laplacian_bits_case)


# ---------------------------------------------------------------------------------------------------
# Cascade propagation


def cascade_ref(x, edges, w, steps, xp=np):
    """sum_k A^k x with A[t, s] the summed weight of the edges s -> t."""
    N = x.shape[-1]
    e = np.asarray(edges, np.int64).reshape(-1, 2)
    A = xp.zeros((N, N))
    A = A.at[e[:, 1], e[:, 0]].add(w) if xp is jnp else np.add.at(A, (e[:, 1], e[:, 0]), w) or A
    acc, cur = x, x
    for _ in range(steps):
        cur = cur @ A.T
        acc = acc + cur
    return acc


def cascade(run, x, edges, w, steps, dtype=np.float64):
    args = [np.asarray(a, dtype) for a in (x, edges, w, np.atleast_1d(steps))]
    return run("corvane_cascade_fwd", outs((np.shape(x), dtype)), *args)[0]


def cascade_grad(run, x, edges, w, steps, g, dtype=np.float64):
    args = [np.asarray(a, dtype) for a in (x, edges, w, np.atleast_1d(steps), g)]
    return run("corvane_cascade_vjp", outs((np.shape(x), dtype), (np.shape(w), dtype)), *args)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(7,), (3, 7), (2, 2, 7)])
def test_cascade_matches_the_matrix_powers(run, dtype, shape):
    rng = np.random.default_rng(8)
    edges = rng.integers(0, 7, size=(15, 2)).astype(np.float64)
    edges[0] = [3, 3]  # a self-loop
    edges[1] = edges[2]  # parallel edges
    w = rng.uniform(-0.4, 0.4, size=15)
    x = rng.normal(size=shape)
    y = cascade(run, x, edges, w, 4, dtype)
    xd, wd = x.astype(dtype).astype(np.float64), w.astype(dtype).astype(np.float64)
    np.testing.assert_allclose(y, cascade_ref(xd, edges, wd, 4), rtol=RTOL[dtype] * 10, atol=RTOL[dtype] * 10)


def test_cascade_vjp_matches_jax_and_differences(run):
    rng = np.random.default_rng(9)
    edges = rng.integers(0, 6, size=(12, 2)).astype(np.float64)
    w = rng.uniform(-0.5, 0.5, size=12)
    x = rng.normal(size=(3, 6))
    g = rng.normal(size=(3, 6))
    dx, dw = cascade_grad(run, x, edges, w, 3, g)
    _, pull = jax.vjp(lambda x, w: cascade_ref(x, edges, w, 3, jnp), jnp.asarray(x), jnp.asarray(w))
    rx, rw = pull(jnp.asarray(g))
    np.testing.assert_allclose(dx, rx, rtol=1e-12, atol=1e-13)
    np.testing.assert_allclose(dw, rw, rtol=1e-12, atol=1e-13)
    total = lambda w: np.sum(g * cascade_ref(x, edges, w, 3))
    np.testing.assert_allclose(dw, central_difference(total, [w], 0, 1e-6), rtol=1e-7, atol=1e-9)


def test_cascade_exact_values(run):
    chain = np.array([[0.0, 1.0], [1.0, 2.0]])
    np.testing.assert_array_equal(cascade(run, [1.0, 0.0, 0.0], chain, [2.0, 2.0], 2), [1.0, 2.0, 4.0])
    dx, dw = cascade_grad(run, [1.0, 0.0, 0.0], chain, [2.0, 2.0], 2, [0.0, 0.0, 1.0])
    np.testing.assert_array_equal(dx, [4.0, 2.0, 1.0])
    np.testing.assert_array_equal(dw, [2.0, 2.0])
    np.testing.assert_array_equal(cascade(run, [1.0, 0.0], [[0.0, 1.0]], [0.5], 2), [1.0, 0.5])
    np.testing.assert_array_equal(cascade(run, [1.0, 0.0, 0.0], chain, [2.0, 2.0], 2.0), [1.0, 2.0, 4.0])


@pytest.mark.parametrize("steps", [0.0, -0.0])
def test_cascade_zero_steps(run, steps):
    x = np.array([1.0, -0.0, 3.0])
    y = cascade(run, x, [[0.0, 1.0]], [2.0], steps)
    np.testing.assert_array_equal(y, x)
    assert np.signbit(y[1])
    dx, dw = cascade_grad(run, x, [[0.0, 1.0]], [2.0], steps, [1.0, 2.0, 3.0])
    np.testing.assert_array_equal(dx, [1.0, 2.0, 3.0])
    np.testing.assert_array_equal(dw, [0.0])


@pytest.mark.sanitized
def test_cascade_without_edges_and_items(run):
    x = np.array([1.0, -0.0])
    y = cascade(run, x, np.zeros((0, 2)), np.zeros(0), 3)
    np.testing.assert_array_equal(y, x)
    assert not np.signbit(y[1])  # 0 + (-0) once a step has run
    dx, dw = cascade_grad(run, x, np.zeros((0, 2)), np.zeros(0), 3, [5.0, 6.0])
    np.testing.assert_array_equal(dx, [5.0, 6.0])
    assert dw.size == 0
    assert cascade(run, np.zeros((0, 3)), [[0.0, 1.0]], [1.0], 2).size == 0
    dx, dw = cascade_grad(run, np.zeros((0, 3)), [[0.0, 1.0]], [1.0], 2, np.zeros((0, 3)))
    np.testing.assert_array_equal(dw, [0.0])
    # a step operand without dimensions is one value
    y = run_kernel("corvane_cascade_fwd", outs(((2,), np.float64)), np.array([1.0, 0.0]), np.array([[0.0, 1.0]]),
                   np.array([0.5]), np.float64(2.0))[0]
    np.testing.assert_array_equal(y, [1.0, 0.5])


CASCADE_ERRORS = [
    ("fwd", np.ones(3), np.zeros((1, 2)), np.ones(1), np.zeros(0), 3, None, "missing steps argument"),
    ("vjp", np.ones(3), np.zeros((1, 2)), np.ones(1), np.zeros(0), 3, np.ones(3), "missing steps argument"),
    ("fwd", np.ones(3), np.zeros((1, 3)), np.ones(1), np.ones(1), 3, None, "cascade: buffer length mismatch"),
    ("fwd", np.ones(3), np.zeros((1, 2)), np.ones(2), np.ones(1), 3, None, "cascade: buffer length mismatch"),
    ("vjp", np.ones(3), np.zeros((1, 3)), np.ones(1), np.ones(1), 3, np.ones(3), "cascade_vjp: buffer length mismatch"),
    ("fwd", np.ones((2, 0)), np.zeros((1, 2)), np.ones(1), np.ones(1), 1, None, "inner block size must be positive"),
    ("vjp", np.ones((2, 0)), np.zeros((1, 2)), np.ones(1), np.ones(1), 0, np.ones(0), "inner block size must be positive"),
    ("vjp", np.ones((3, 3)), np.zeros((1, 2)), np.ones(1), np.ones(1), 9, np.ones(3),
     "cascade_vjp: batch/output length mismatch"),
    ("vjp", np.ones(3), np.zeros((1, 2)), np.ones(1), np.ones(1), 3, np.ones((3, 3)),
     "cascade_vjp: batch/output length mismatch"),
    ("vjp", np.ones(3), np.zeros((1, 2)), np.ones(1), np.ones(1), 3, np.ones(4),
     "buffer length 4 is not a multiple of inner size 3"),
    ("fwd", np.ones(3), np.zeros((1, 2)), np.ones(1), np.ones(1), 4, None, "cascade: output length mismatch"),
    ("fwd", np.ones(3), np.array([[0.0, 3.0]]), np.ones(1), np.ones(1), 3, None,
     "cascade: edges must be node indices (whole numbers from 0 to N - 1, N = 3), got 3 (edge 0)"),
    ("fwd", np.ones((4, 3)), np.zeros((1, 2)), np.ones(1), np.array([1e18]), 12, None,
     "cascade: 1e+18 steps over 4 items of 3 nodes and 1 edges exceed the budget of 68719476736 updates"),
    ("vjp", np.ones((4, 3)), np.zeros((1, 2)), np.ones(1), np.array([1e8]), 12, np.ones((4, 3)),
     "cascade_vjp: 1e+08 steps over 4 items of 3 nodes keep more than the budget of 134217728 values"),
]


@pytest.mark.parametrize("pass_,x,edges,w,steps,nout,g,message", CASCADE_ERRORS)
@pytest.mark.sanitized
def test_cascade_errors(pass_, x, edges, w, steps, nout, g, message):
    if pass_ == "fwd":
        err = kernel_error("corvane_cascade_fwd", outs(((nout,), np.float64)), x, edges, w, steps)
    else:
        err = kernel_error("corvane_cascade_vjp", outs(((nout,), np.float64), (w.shape, np.float64)),
                           x, edges, w, steps, g)
    assert message in err


# ---------------------------------------------------------------------------------------------------
# Triangle-mesh interpolation


def mesh_fwd(run, verts, tris, f, q, dtype=np.float64):
    Q = len(q)
    args = [np.asarray(a, dtype) for a in (verts, tris, f, q)]
    return run("corvane_mesh_interp_fwd", outs(((Q,), dtype), ((Q,), dtype), ((3, Q), dtype)), *args)


def mesh_vjp(run, verts, tris, f, index, weights, g, dtype=np.float64):
    args = [np.asarray(a, dtype) for a in (verts, tris, f, index, weights, g)]
    return run("corvane_mesh_interp_vjp", outs(((len(f),), dtype), ((len(index), 2), dtype)), *args)


def mesh_locate_ref(verts, tris, p):
    """The list-order scan: the first triangle whose weights are all >= 0, else the largest smallest weight
    (earliest on ties)."""
    best = None
    for t, (a, b, c) in enumerate(tris.astype(int)):
        A, Bv, C = verts[a], verts[b], verts[c]
        det = (Bv[0] - A[0]) * (C[1] - A[1]) - (C[0] - A[0]) * (Bv[1] - A[1])
        if abs(det) < 1e-300:
            continue
        wb = ((p[0] - A[0]) * (C[1] - A[1]) - (p[1] - A[1]) * (C[0] - A[0])) / det
        wc = ((Bv[0] - A[0]) * (p[1] - A[1]) - (Bv[1] - A[1]) * (p[0] - A[0])) / det
        wa = (1 - wb) - wc
        m = min(wa, wb, wc)
        if m >= 0:
            return t, (wa, wb, wc)
        if best is None or m > best[0]:
            best = (m, t, (wa, wb, wc))
    return best[1], best[2]


UNIT = (np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]]), np.array([[0.0, 1.0, 2.0]]), np.array([1.0, 2.0, 3.0]))


@pytest.mark.parametrize("dtype", DTYPES)
def test_mesh_unit_triangle(run, dtype):
    verts, tris, f = UNIT
    val, idx, w = mesh_fwd(run, verts, tris, f, [[0.25, 0.25]], dtype)
    assert val[0] == 1.75 and idx[0] == 0
    np.testing.assert_array_equal(w[:, 0], [0.5, 0.25, 0.25])
    dv, dq = mesh_vjp(run, verts, tris, f, idx, w, [1.0], dtype)
    np.testing.assert_array_equal(dv, [0.5, 0.25, 0.25])
    np.testing.assert_array_equal(dq, [[1.0, 2.0]])


@pytest.mark.parametrize("dtype", DTYPES)
def test_mesh_matches_delaunay_interpolation_and_the_scan(run, dtype):
    from scipy.interpolate import LinearNDInterpolator
    from scipy.spatial import Delaunay
    rng = np.random.default_rng(14)
    verts = rng.uniform(size=(30, 2))
    tri = Delaunay(verts)
    tris = tri.simplices.astype(np.float64)
    f = rng.normal(size=30)
    q = rng.uniform(-0.3, 1.3, size=(200, 2))
    val, idx, w = mesh_fwd(run, verts, tris, f, q, dtype)
    vd, fd, qd = (a.astype(dtype).astype(np.float64) for a in (verts, f, q))
    inside = tri.find_simplex(qd) >= 0
    ref = LinearNDInterpolator(Delaunay(vd), fd)(qd)
    np.testing.assert_allclose(val[inside], ref[inside], rtol=1e-9 if dtype == np.float64 else 1e-5, atol=1e-6)
    for k in range(len(q)):
        t, ws = mesh_locate_ref(vd, tris, qd[k])
        assert idx[k] == t
        np.testing.assert_allclose(w[:, k], ws, rtol=RTOL[dtype], atol=RTOL[dtype])
    assert (~inside).sum() > 20  # extrapolated queries are covered too


def test_mesh_vjp_matches_jax_and_differences(run):
    rng = np.random.default_rng(15)
    verts = rng.uniform(size=(12, 2))
    from scipy.spatial import Delaunay
    tris = Delaunay(verts).simplices.astype(np.float64)
    f = rng.normal(size=12)
    q = rng.uniform(-0.2, 1.2, size=(25, 2))
    val, idx, w = mesh_fwd(run, verts, tris, f, q)
    g = rng.normal(size=25)
    dv, dq = mesh_vjp(run, verts, tris, f, idx, w, g)
    abc = tris.astype(int)[idx.astype(int)]

    def interp(f, q, xp=jnp):
        A, Bv, C = verts[abc[:, 0]], verts[abc[:, 1]], verts[abc[:, 2]]
        det = (Bv[:, 0] - A[:, 0]) * (C[:, 1] - A[:, 1]) - (C[:, 0] - A[:, 0]) * (Bv[:, 1] - A[:, 1])
        wb = ((q[:, 0] - A[:, 0]) * (C[:, 1] - A[:, 1]) - (q[:, 1] - A[:, 1]) * (C[:, 0] - A[:, 0])) / det
        wc = ((Bv[:, 0] - A[:, 0]) * (q[:, 1] - A[:, 1]) - (Bv[:, 1] - A[:, 1]) * (q[:, 0] - A[:, 0])) / det
        return f[abc[:, 0]] * (1 - wb - wc) + f[abc[:, 1]] * wb + f[abc[:, 2]] * wc

    np.testing.assert_allclose(val, interp(f, q, np), rtol=1e-12, atol=1e-12)
    _, pull = jax.vjp(interp, jnp.asarray(f), jnp.asarray(q))
    rf, rq = pull(jnp.asarray(g))
    np.testing.assert_allclose(dv, rf, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(dq, rq, rtol=1e-9, atol=1e-10)
    np.testing.assert_allclose(dq, central_difference(lambda q: g * interp(f, q, np), [q], 0, 1e-6),
                               rtol=1e-6, atol=1e-7)


def test_mesh_choice_rules(run):
    # two triangles sharing the edge (1, 0)-(0, 1); a degenerate one listed first
    verts = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0], [2.0, 2.0]])
    tris = np.array([[0.0, 0.0, 4.0], [0.0, 1.0, 2.0], [1.0, 3.0, 2.0]])
    f = np.array([0.0, 1.0, 2.0, 3.0, 99.0])
    q = np.array([
        [0.5, 0.5],            # on the shared edge: the first non-degenerate triangle
        [0.5, 0.5 + 1e-12],    # just across it: triangle 2, which holds it
        [0.5, 0.6],            # inside triangle 2
        [3.0, 3.0],            # outside: largest smallest weight
        [np.nan, 0.0],         # NaN: the first non-degenerate triangle, NaN outputs
    ])
    val, idx, w = mesh_fwd(run, verts, tris, f, q)
    np.testing.assert_array_equal(idx, [1, 2, 2, 2, 1])
    assert np.isnan(val[4]) and np.isnan(w[:, 4]).all()
    assert w[:, 3].min() < 0  # extrapolated
    np.testing.assert_allclose(val[3], 9.0)  # f = x + 2y continues linearly
    # equal smallest weights: the earlier triangle wins
    twins = np.array([[0.0, 1.0, 2.0], [0.0, 1.0, 2.0]])
    _, idx, _ = mesh_fwd(run, verts, twins, f, [[5.0, 5.0]])
    assert idx[0] == 0


def exact_mesh_value(verts, tris, f, p):
    """The value at p of the piecewise-linear field, its weights and the triangles that hold p (on a shared
    edge several do, with one value), in exact rationals."""
    from fractions import Fraction

    F = lambda v: Fraction(float(v))
    px, py = F(p[0]), F(p[1])
    found = []
    for t, (a, b, c) in enumerate(tris.astype(int)):
        (ax, ay), (bx, by), (cx, cy) = [(F(verts[i][0]), F(verts[i][1])) for i in (a, b, c)]
        det = (bx - ax) * (cy - ay) - (cx - ax) * (by - ay)
        wb = ((px - ax) * (cy - ay) - (py - ay) * (cx - ax)) / det
        wc = ((bx - ax) * (py - ay) - (by - ay) * (px - ax)) / det
        w = (1 - wb - wc, wb, wc)
        if min(w) >= 0:
            found.append((t, w, w[0] * F(f[a]) + w[1] * F(f[b]) + w[2] * F(f[c])))
    return found


def test_mesh_query_just_inside_the_second_triangle():
    verts = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
    tris = np.array([[0.0, 1.0, 2.0], [1.0, 3.0, 2.0]])
    val, idx, _ = mesh_fwd(run_kernel, verts, tris, [0.0, 0.0, 0.0, 1e6], [[0.5 + 5e-10, 0.5]])
    assert idx[0] == 1
    np.testing.assert_allclose(val, [5e-4], rtol=1e-6)


@pytest.mark.parametrize("dtype", DTYPES)
def test_mesh_queries_beside_shared_edges(run, dtype):
    # a decimal grid of cells, each cut along one diagonal or the other; queries on the interior edges and
    # a hair to either side of them, against the exact interpolant of the triangle that holds each one
    xs, ys = np.round(0.3 + 0.1 * np.arange(5), 12), np.round(-0.7 + 0.1 * np.arange(4), 12)
    verts = np.array([[x, y] for y in ys for x in xs])
    node = lambda i, j: j * len(xs) + i
    tris = []
    for j in range(len(ys) - 1):
        for i in range(len(xs) - 1):
            a, b, c, d = node(i, j), node(i + 1, j), node(i + 1, j + 1), node(i, j + 1)
            tris += [[a, b, c], [a, c, d]] if (i + j) % 2 else [[a, b, d], [b, c, d]]
    tris = np.array(tris, np.float64)
    f = np.random.default_rng(53).uniform(-1e6, 1e6, len(verts)).round(0)
    verts_d = verts.astype(dtype)
    hair = [1e-9, 5e-10, 0.0] if dtype == np.float64 else [float(np.finfo(np.float32).eps), 0.0]
    q = []
    for a, b, c in tris.astype(int):
        for u, v in ((a, b), (b, c), (c, a)):
            mid = (verts_d[u].astype(np.float64) + verts_d[v]) / 2
            n = np.array([verts_d[v][1] - verts_d[u][1], verts_d[u][0] - verts_d[v][0]], np.float64)
            n /= np.hypot(*n)
            q += [mid + s * h * n for h in hair for s in (1, -1)]
    q = np.array(q).astype(dtype)
    val, idx, w = mesh_fwd(run, verts_d, tris, f, q, dtype)
    dv, dq = mesh_vjp(run, verts_d, tris, f, idx, w, np.ones(len(q)), dtype)
    assert len(q) > 100
    for k, p in enumerate(q):
        found = exact_mesh_value(verts_d, tris, f, p)
        if not found:  # beyond the mesh's outer edge
            continue
        exact = float(found[0][2])
        np.testing.assert_allclose(val[k], exact, rtol=0, atol=4 * np.finfo(dtype).eps * 1e6)
        # the residual names a triangle that holds the query, so the VJP reads the same one
        held = {t: wt for t, wt, _ in found}
        assert int(idx[k]) in held, (k, p, idx[k], list(held))
        np.testing.assert_allclose(w[:, k], [float(x) for x in held[int(idx[k])]], rtol=0, atol=1e-12 + 4 * np.finfo(dtype).eps)


def test_mesh_gradient_takes_the_holding_triangle():
    from corvane import fields

    # f = 0 except 1e6 at (1, 1): the gradient just inside the upper triangle is (1e6, 1e6), zero below
    verts = jnp.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
    tris = jnp.array([[0.0, 1.0, 2.0], [1.0, 3.0, 2.0]])
    f = jnp.array([0.0, 0.0, 0.0, 1e6])
    q = jnp.array([[0.5 + 5e-10, 0.5], [0.5 - 5e-10, 0.5]])
    for jit in (False, True):
        grad = jax.grad(lambda f, q: jnp.sum(fields.mesh_interp(verts, tris, f, q)), argnums=(0, 1))
        gf, gq = (jax.jit(grad) if jit else grad)(f, q)
        np.testing.assert_allclose(gq, [[1e6, 1e6], [0.0, 0.0]], rtol=1e-12)
        np.testing.assert_allclose(gf, [5e-10, 1.0 - 5e-10, 1.0 - 5e-10, 5e-10], rtol=1e-6, atol=1e-15)


def test_mesh_degenerate_meshes(run):
    verts = np.array([[0.0, 0.0], [1.0, 1.0], [2.0, 2.0]])
    tris = np.array([[0.0, 1.0, 2.0], [0.0, 0.0, 1.0]])
    err = kernel_error("corvane_mesh_interp_fwd", outs(((1,), np.float64), ((1,), np.float64), ((3,), np.float64)),
                       verts, tris, np.ones(3), np.zeros((1, 2)))
    assert "mesh_interp: triangles must hold a non-degenerate triangle" in err
    err = kernel_error("corvane_mesh_interp_fwd", outs(((1,), np.float64), ((1,), np.float64), ((3,), np.float64)),
                       verts, np.zeros((0, 3)), np.ones(3), np.zeros((1, 2)))
    assert "mesh_interp: triangles must hold a non-degenerate triangle" in err
    # no queries: success with empty outputs, but the triangles are still read
    dv, dq = mesh_vjp(run, verts, tris, np.ones(3), np.zeros(0), np.zeros(0), np.zeros(0))
    np.testing.assert_array_equal(dv, np.zeros(3))
    bad = np.array([[0.0, 8.0, -2.0]])
    err = kernel_error("corvane_mesh_interp_vjp", outs(((3,), np.float64), ((0, 2), np.float64)),
                       verts, bad, np.ones(3), np.zeros(0), np.zeros(0), np.zeros(0))
    assert "mesh_interp: triangles must be vertex indices (whole numbers from 0 to V - 1, V = 3), got 8 " \
           "(triangle 0)" in err


@pytest.mark.parametrize("row,message", [
    (row, given and "mesh_interp: triangles must be vertex indices (whole numbers from 0 to V - 1, V = 4), "
                    f"got {given} (triangle 1)") for row, given in [
        ([0.0, 8.0, -2.0], "8"),
        ([0.0, 1.0, -2.0], "-2"),
        ([np.nan, 1.0, 2.0], "NaN"),
        ([0.0, 1.5, 2.0], "1.5"),
        ([0.0, 1e20, 2.0], "1e+20"),
        ([-0.0, 1.0, 3.0], None),
    ]
])
@pytest.mark.parametrize("dtype", DTYPES)
def test_triangle_reader(run, row, message, dtype):
    verts = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
    tris = np.array([[0.0, 1.0, 2.0], row, [5.0, 5.0, 5.0]])  # a later bad row is not reached first
    if message is None:
        tris = tris[:2]
        val, idx, _ = mesh_fwd(run, verts, tris, np.arange(4.0), [[0.2, 0.2]], dtype)
        assert idx[0] == 0
        return
    err = kernel_error("corvane_mesh_interp_fwd", outs(((1,), dtype), ((1,), dtype), ((3,), dtype)),
                       *[a.astype(dtype) for a in (verts, tris, np.arange(4.0), np.zeros((1, 2)))])
    assert message in err


def test_mesh_residual_index(run):
    verts, tris, f = UNIT
    w = np.array([[0.5], [0.25], [0.25]])
    np.testing.assert_array_equal(mesh_vjp(run, verts, tris, f, [-3.0], w, [1.0])[0], [0.5, 0.25, 0.25])
    err = kernel_error("corvane_mesh_interp_vjp", outs(((3,), np.float64), ((1, 2), np.float64)),
                       verts, tris, f, np.array([1e20]), w, np.ones(1))
    assert "residual triangle index 18446744073709551615 outside 0..1" in err


def test_mesh_shared_vertices_sum_pairwise(run):
    verts, tris, f = UNIT
    rng = np.random.default_rng(16)
    q = rng.uniform(0, 0.5, size=(9, 2))
    _, idx, w = mesh_fwd(run, verts, tris, f, q)
    g = rng.normal(size=9)
    dv, _ = mesh_vjp(run, verts, tris, f, idx, w, g)
    from math import fsum
    for k in range(3):
        np.testing.assert_allclose(dv[k], fsum(w[k] * g), rtol=1e-14)


MESH_ERRORS = [
    ("fwd", np.zeros((3, 3)), "mesh_interp: buffer length mismatch"),          # vertices [3, 3]
    ("fwd", "out", "mesh_interp: output length mismatch"),
    ("vjp", np.zeros((3, 3)), "mesh_interp_vjp: buffer length mismatch"),
    ("vjp", "out", "mesh_interp_vjp: output length mismatch"),
]


@pytest.mark.parametrize("pass_,bad,message", MESH_ERRORS)
@pytest.mark.sanitized
def test_mesh_errors(pass_, bad, message):
    verts, tris, f = UNIT
    v = bad if isinstance(bad, np.ndarray) else verts
    n = 2 if isinstance(bad, str) else 1
    if pass_ == "fwd":
        err = kernel_error("corvane_mesh_interp_fwd", outs(((n,), np.float64), ((1,), np.float64), ((3,), np.float64)),
                           v, tris, f, np.zeros((1, 2)))
    else:
        err = kernel_error("corvane_mesh_interp_vjp", outs(((3 * n,), np.float64), ((1, 2), np.float64)),
                           v, tris, f, np.zeros(1), np.zeros(3), np.zeros(1))
    assert message in err
