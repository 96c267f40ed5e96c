"""Polygon targets: area, perimeter and signed distance over closed rings."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import shapely

from geometry_ref import DTYPES, RTOL, check_vjp_fd
from helpers import kernel_error, run_kernel

rng = np.random.default_rng(5)


def f64(*shape):
    return np.zeros(shape, np.float64)


def star_ring(v, center=(0.0, 0.0), clockwise=False):
    """A simple (non-self-intersecting) star-shaped ring of v vertices."""
    ang = np.sort(rng.uniform(0, 2 * np.pi, v))
    rad = rng.uniform(0.5, 2.0, v)
    ring = np.stack([center[0] + rad * np.cos(ang), center[1] + rad * np.sin(ang)], axis=-1)
    return ring[::-1].copy() if clockwise else ring


def rings_batch(batch, v):
    return np.stack([star_ring(v, clockwise=bool(b % 2)) for b in range(batch)])


# ---------------------------------------------------------------------------------------------------
# Area and perimeter


def jnp_area(r):
    x, y = r[..., 0], r[..., 1]
    s = jnp.sum(x * jnp.roll(y, -1, axis=-1) - y * jnp.roll(x, -1, axis=-1), axis=-1)
    return jnp.abs(0.5 * s)


def jnp_perimeter(r):
    d = jnp.roll(r, -1, axis=-2) - r
    return jnp.sum(jnp.hypot(d[..., 0], d[..., 1]), axis=-1)


@pytest.mark.parametrize("dtype", DTYPES)
def test_area_and_perimeter_match_shapely(run, dtype):
    rings = rings_batch(4, 7).astype(dtype)
    (area,) = run("corvane_polygon_area_fwd", [((4,), dtype)], rings)
    (perim,) = run("corvane_polygon_perimeter_fwd", [((4,), dtype)], rings)
    polys = shapely.polygons(rings.astype(np.float64))
    np.testing.assert_allclose(area, shapely.area(polys), rtol=1e-6 if dtype == np.float32 else 1e-13)
    np.testing.assert_allclose(perim, shapely.length(polys), rtol=1e-6 if dtype == np.float32 else 1e-13)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("which", ["area", "perimeter"])
def test_area_and_perimeter_vjp(run, dtype, which):
    rings = rings_batch(3, 6).astype(dtype)
    c = rng.normal(size=3).astype(dtype)
    (g,) = run(f"corvane_polygon_{which}_vjp", [(rings.shape, dtype)], rings, c)
    f = jnp_area if which == "area" else jnp_perimeter
    _, vjp = jax.vjp(f, rings.astype(np.float64))
    tol = 1e-5 if dtype == np.float32 else 1e-12
    np.testing.assert_allclose(g, vjp(c.astype(np.float64))[0], rtol=tol, atol=tol)
    if dtype == np.float64:
        fwd = lambda r: run_kernel(f"corvane_polygon_{which}_fwd", [((3,), np.float64)], r)[0]
        check_vjp_fd(fwd, [rings], 0, g, c)


def polygon_values(rings, batch):
    (area,) = run_kernel("corvane_polygon_area_fwd", [((batch,), np.float64)], rings)
    (perim,) = run_kernel("corvane_polygon_perimeter_fwd", [((batch,), np.float64)], rings)
    return area, perim


def test_degenerate_rings():
    # one vertex, two vertices, a collinear ring, a repeated vertex
    area, perim = polygon_values(np.array([[1.0, 2.0]]), 1)
    assert area[0] == 0 and perim[0] == 0
    area, perim = polygon_values(np.array([[0.0, 0.0], [3.0, 4.0]]), 1)
    assert area[0] == 0 and perim[0] == 10
    line = np.array([[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]])
    (g,) = run_kernel("corvane_polygon_area_vjp", [((3, 2), np.float64)], line, np.array([2.0]))
    np.testing.assert_array_equal(g, [[0, 1], [0, -2], [0, 1]])  # h = +0.5 c for a zero sum
    square = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    area, perim = polygon_values(square, 1)
    assert area[0] == 1 and perim[0] == 4
    (g,) = run_kernel("corvane_polygon_perimeter_vjp", [((5, 2), np.float64)], square, np.array([1.0]))
    np.testing.assert_array_equal(g, [[-1, -1], [1, 0], [0, -1], [1, 1], [-1, 1]])


def test_orientation_and_nan():
    square = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    holed = square.copy()
    holed[2] = np.nan
    both = np.stack([square, square[::-1], holed])
    area, _ = polygon_values(both, 3)
    assert area[0] == area[1] == 1 and np.isnan(area[2])
    (g,) = run_kernel("corvane_polygon_area_vjp", [((3, 4, 2), np.float64)], both, np.ones(3))
    # h flips with the orientation and so do next and prev: the same gradient per vertex
    np.testing.assert_array_equal(g[0], g[1][::-1])
    # a NaN sum takes the negative branch: vertex 0 gets (y1 - y3, x3 - x1) * -0.5
    np.testing.assert_array_equal(g[2][0], [0.5, 0.5])


@pytest.mark.parametrize("shape,batch", [((2, 3, 4), 4), ((6,), 3), ((0, 5, 2), 0)], ids=str)
def test_ring_layouts(shape, batch):
    rings = rng.normal(size=shape)
    area, perim = polygon_values(rings, batch)
    v = shape[-2] if len(shape) >= 2 else 1
    flat = rings.reshape(batch, v, 2)
    np.testing.assert_allclose(area, np.asarray(jnp_area(flat)), rtol=1e-13)
    np.testing.assert_allclose(perim, np.asarray(jnp_perimeter(flat)), rtol=1e-13)


def test_perimeter_vjp_zeroes_extra_output():
    ring = star_ring(4)
    (g,) = run_kernel("corvane_polygon_perimeter_vjp", [((10,), np.float64)], ring, np.array([1.0]))
    assert not g[8:].any() and g[:8].any()


ERROR_CASES = [
    pytest.param("corvane_polygon_area_fwd", [((3,), np.float64)], (f64(3, 0, 2),),
                 "inner block size must be positive", id="area-empty"),
    pytest.param("corvane_polygon_perimeter_fwd", [((1,), np.float64)], (f64(),),
                 "buffer length 1 is not a multiple of inner size 2", id="perimeter-scalar"),
    pytest.param("corvane_polygon_area_fwd", [((2,), np.float64)], (f64(3, 4, 2),),
                 "output length mismatch", id="area-output"),
    pytest.param("corvane_polygon_area_vjp", [((3, 4, 2), np.float64)], (f64(3, 4, 2), f64(1)),
                 "cotangent length mismatch", id="area-cotangent"),
    pytest.param("corvane_polygon_perimeter_vjp", [((3, 4, 2), np.float64)], (f64(3, 4, 2), f64(2)),
                 "cotangent length mismatch", id="perimeter-cotangent"),
]


@pytest.mark.parametrize("target,outs,operands,message", ERROR_CASES)
@pytest.mark.sanitized
def test_operand_errors(target, outs, operands, message):
    assert message in kernel_error(target, outs, *operands)


@pytest.mark.parametrize("which,size,message", [
    ("area", 7, "has 7 elements, expected 8"),
    ("area", 9, "has 9 elements, expected 8"),  # its tail once came back unwritten (stale memory)
    ("perimeter", 7, "has 7 elements, expected at least 8"),
])
def test_vjp_output_of_another_size_is_refused(which, size, message):
    target = f"corvane_polygon_{which}_vjp"
    msg = kernel_error(target, [((size,), np.float64)], f64(4, 2), f64(1))
    assert "ring gradient output " + message in msg


# ---------------------------------------------------------------------------------------------------
# Signed distance

from geometry_ref import safe_norm  # noqa: E402

SQUARE = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])

# query, signed distance, edge, t
SQUARE_CASES = [
    ((0.5, 0.5), -0.5, 0, 0.5),
    ((2.0, 0.5), 1.0, 1, 0.5),
    ((0.0, 0.5), -0.0, 3, 0.5),
    ((1.0, 0.5), 0.0, 1, 0.5),
    ((-1.0, -1.0), np.sqrt(2.0), 0, 0.0),
    ((2.0, 2.0), np.sqrt(2.0), 1, 1.0),
]


def polygon_sd(q, rings, batch, n, dtype=np.float64):
    return run_kernel("corvane_polygon_sd_fwd", [((batch, n), dtype)] * 3, q, rings)


@pytest.mark.sanitized
def test_unit_square_cases():
    q = np.array([c[0] for c in SQUARE_CASES])
    d, e, t = polygon_sd(q, SQUARE, 1, len(q))
    for k, (_, sd, edge, param) in enumerate(SQUARE_CASES):
        assert d[0, k] == sd and np.signbit(d[0, k]) == np.signbit(sd)
        assert e[0, k] == edge and t[0, k] == param


@pytest.mark.parametrize("dtype", DTYPES)
def test_signed_distance_matches_shapely(run, dtype):
    rings = rings_batch(3, 40).astype(dtype)
    q = (rng.uniform(-2.5, 2.5, size=(3, 200, 2))).astype(dtype)
    d, e, t = run("corvane_polygon_sd_fwd", [((3, 200), dtype)] * 3, q, rings)
    tol = 1e-6 if dtype == np.float32 else 1e-12
    for b in range(3):
        R, Q = rings[b].astype(np.float64), q[b].astype(np.float64)
        poly = shapely.polygons(R)
        pts = shapely.points(Q)
        sign = np.where(shapely.contains(poly, pts), -1.0, 1.0)
        np.testing.assert_allclose(d[b], sign * shapely.distance(poly.exterior, pts), rtol=tol, atol=tol)
        edges = shapely.linestrings(np.stack([R, np.roll(R, -1, axis=0)], axis=1))
        per_edge = shapely.distance(pts[:, None], edges[None, :])
        # at a shared vertex both edges are nearest up to rounding: the chosen edge attains the minimum
        chosen = per_edge[np.arange(len(Q)), e[b].astype(int)]
        np.testing.assert_allclose(chosen, per_edge.min(axis=1), rtol=tol, atol=tol)
        locate = shapely.line_locate_point(edges[e[b].astype(int)], pts, normalized=True)
        np.testing.assert_allclose(t[b], locate, rtol=tol, atol=tol)
    # the distance is the closest-segment distance to the ring's edges given as a segment list
    segs = np.stack([rings, np.roll(rings, -1, axis=1)], axis=2)
    dist, idx, _ = run("corvane_segments_closest_fwd", [((3, 200), dtype)] * 3, q, segs)
    np.testing.assert_array_equal(np.abs(d), dist)
    np.testing.assert_array_equal(e, idx)


def test_self_intersecting_star_is_even_odd():
    ang = np.pi / 2 + 2 * np.pi * np.arange(5) * 2 / 5  # every second tip of a pentagram
    star = np.stack([np.cos(ang), np.sin(ang)], axis=-1)
    d, _, _ = polygon_sd(np.array([[0.0, 0.0], [0.0, 0.6]]), star, 1, 2)
    assert d[0, 0] > 0 and d[0, 1] < 0  # the centre is covered twice: outside; a tip is inside


def test_repeated_vertices_and_nan_query():
    ring = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    d, e, t = polygon_sd(np.array([[1.5, 0.0], [np.nan, 0.5]]), ring, 1, 2)
    assert d[0, 0] == 0.5 and e[0, 0] == 0 and t[0, 0] == 1.0  # three edges tie: the smallest index
    assert np.isnan(d[0, 1]) and e[0, 1] == 0 and np.isnan(t[0, 1])
    dq, dr = run_kernel("corvane_polygon_sd_vjp", [((1, 2), np.float64), ((5, 2), np.float64)],
                        np.array([[1.5, 0.0]]), ring, np.array([1.0]), np.array([0.0]), np.array([2.0]))
    # the zero-length edge 1 with t = 0: its start takes the whole gradient, the repeated vertex none
    np.testing.assert_array_equal(dq, [[2.0, 0.0]])
    np.testing.assert_array_equal(dr, [[0, 0], [-2, 0], [0, 0], [0, 0], [0, 0]])


def jnp_polygon_sd(q, rings, e, t, n, v, batch):
    Q = jnp.broadcast_to(jnp.reshape(q, (-1, n, 2)), (batch, n, 2))
    R = jnp.broadcast_to(jnp.reshape(rings, (-1, v, 2)), (batch, v, 2))
    e = np.asarray(e).reshape(batch, n).astype(int)
    p0 = jnp.take_along_axis(R, e[..., None], axis=1)
    p1 = jnp.take_along_axis(R, ((e + 1) % v)[..., None], axis=1)
    pt = (p1 - p0) * np.asarray(t).reshape(batch, n, 1) + p0
    return safe_norm(Q - pt)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("q_shape,r_batch,batch", [((1, 5, 2), 4, 4), ((3, 5, 2), 1, 3), ((5, 2), 1, 1)], ids=str)
def test_signed_distance_vjp(run, dtype, q_shape, r_batch, batch):
    rings = rings_batch(r_batch, 9).astype(dtype)
    if r_batch == 1:
        rings = rings[0]
    q = rng.uniform(-2, 2, size=q_shape).astype(dtype)
    n = q_shape[-2]
    d, e, t = run("corvane_polygon_sd_fwd", [((batch, n), dtype)] * 3, q, rings)
    c = rng.normal(size=(batch, n)).astype(dtype)
    dq, dr = run("corvane_polygon_sd_vjp", [(q_shape, dtype), (rings.shape, dtype)], q, rings, e, t, c)
    sign = np.where(d < 0, -1.0, 1.0)
    f = lambda q, r: sign * jnp_polygon_sd(q, r, e, t, n, 9, batch)
    _, vjp = jax.vjp(f, q.astype(np.float64), rings.astype(np.float64))
    eq, er = vjp(c.astype(np.float64))
    tol = 1e-5 if dtype == np.float32 else 1e-12
    np.testing.assert_allclose(dq, eq, rtol=tol, atol=tol)
    np.testing.assert_allclose(dr, er, rtol=tol, atol=tol)
    if dtype == np.float64:
        fwd = lambda q, r: run_kernel("corvane_polygon_sd_fwd", [((batch, n), np.float64)] * 3, q, r)[0]
        check_vjp_fd(fwd, [q, rings], 0, dq, c, rtol=1e-5, atol=1e-7)
        check_vjp_fd(fwd, [q, rings], 1, dr, c, rtol=1e-5, atol=1e-7)


def test_signed_distance_vjp_on_the_boundary_is_zero():
    dq, dr = run_kernel("corvane_polygon_sd_vjp", [((1, 2), np.float64), ((4, 2), np.float64)],
                        np.array([[0.0, 0.5]]), SQUARE, np.array([3.0]), np.array([0.5]), np.array([1.0]))
    assert not dq.any() and not dr.any()


@pytest.mark.parametrize("index,used", [(-3.0, 0), (np.nan, 0), (2.9, 2)])
def test_signed_distance_vjp_residual_index(index, used):
    q = np.array([[0.3, 2.0]])
    args = lambda e: (q, SQUARE, np.array([e]), np.array([0.4]), np.array([1.0]))
    outs = [((1, 2), np.float64), ((4, 2), np.float64)]
    got = run_kernel("corvane_polygon_sd_vjp", outs, *args(index))
    want = run_kernel("corvane_polygon_sd_vjp", outs, *args(float(used)))
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


SD_ERRORS = [
    pytest.param("corvane_polygon_sd_fwd", [((3,), np.float64)] * 3, (f64(3, 2), f64(2, 2)),
                 "polygon needs >= 3 vertices, got 2", id="fwd-two-vertices"),
    pytest.param("corvane_polygon_sd_fwd", [((3, 5), np.float64)] * 3, (f64(3, 5, 2), f64(2, 6, 2)),
                 "incompatible batch counts: 3 vs 2", id="fwd-counts"),
    pytest.param("corvane_polygon_sd_fwd", [((4,), np.float64)] * 3, (f64(3, 2), f64(4, 2)),
                 "output length mismatch", id="fwd-output"),
    pytest.param("corvane_polygon_sd_vjp", [((1, 2), np.float64), ((4, 2), np.float64)],
                 (f64(1, 2), f64(4, 2), np.array([4.0]), f64(1), f64(1)),
                 "residual edge index 4 outside 0..4", id="vjp-residual"),
    pytest.param("corvane_polygon_sd_vjp", [((1, 2), np.float64), ((4, 2), np.float64)],
                 (f64(1, 2), f64(4, 2), f64(1), f64(1), f64(2)), "cotangent length mismatch", id="vjp-cot"),
    pytest.param("corvane_polygon_sd_vjp", [((1, 2), np.float64), ((0, 2), np.float64)],
                 (f64(1, 2), f64(0, 2), f64(1), f64(1), f64(1)), "inner block size must be positive",
                 id="vjp-no-vertices"),
]


@pytest.mark.parametrize("target,outs,operands,message", SD_ERRORS)
@pytest.mark.sanitized
def test_signed_distance_errors(target, outs, operands, message):
    assert message in kernel_error(target, outs, *operands)


@pytest.mark.sanitized
def test_signed_distance_vjp_accepts_two_vertices_and_empty_queries():
    dq, dr = run_kernel("corvane_polygon_sd_vjp", [((1, 2), np.float64), ((2, 2), np.float64)],
                        np.array([[0.5, 1.0]]), np.array([[0.0, 0.0], [1.0, 0.0]]), f64(1), np.array([0.5]),
                        np.ones(1))
    np.testing.assert_array_equal(dq, [[0.0, 1.0]])
    outs = run_kernel("corvane_polygon_sd_fwd", [((3,), np.float64)] * 3, f64(0, 2), np.ones((2, 2)))
    assert not any(o.any() for o in outs)


@pytest.mark.parametrize("edge,param,message", [
    (5, 6, "edge index output has 5 elements, expected 6"),
    (6, 8, "edge parameter output has 8 elements, expected 6"),
    (9, 6, "edge index output has 9 elements, expected 6"),
])
def test_signed_distance_index_outputs_are_measured(edge, param, message):
    msg = kernel_error("corvane_polygon_sd_fwd", [((2, 3), np.float64), ((edge,), np.float64),
                                                  ((param,), np.float64)], f64(2, 3, 2), SQUARE)
    assert message in msg
