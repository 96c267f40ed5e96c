"""Polygon targets: area, perimeter and signed distance over closed rings."""

import math

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import shapely

from geometry_ref import (DTYPES, LADDER_RINGS, RTOL, check_vjp_fd, decimal_stars, exact_distance_float,
                          ladder_queries, ulp_neighbours, unit)
from helpers import central_difference, kernel_error, run_kernel

from corvane import geometry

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


def exact_twice_area(ring):
    """Twice the signed area of the ring as stored, in exact rationals."""
    from fractions import Fraction

    pts = [(Fraction(float(x)), Fraction(float(y))) for x, y in np.asarray(ring)]
    return sum(x0 * y1 - y0 * x1 for (x0, y0), (x1, y1) in zip(pts, pts[1:] + pts[:1]))


# rings on decimal grids, either orientation, translated far from the origin below
FAR_RINGS = {
    "unit square": [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]],
    "0.3 x 0.2": [[0.0, 0.0], [0.3, 0.0], [0.3, 0.2], [0.0, 0.2]],
    "decimal L, clockwise": [[0.1, 0.2], [0.1, 0.9], [0.4, 0.9], [0.4, 0.5], [0.7, 0.5], [0.7, 0.2]],
    "triangle": [[0.1, 0.2], [0.9, 0.35], [0.45, 0.8]],
    "thin sliver": [[0.0, 0.0], [0.7, 0.1], [1.4, 0.2000001]],
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("offset", [(0.0, 0.0), (1e3, -1e3), (1e5, 0.7e5), (5e6, 5e6), (-3e7, 1e8), (1e8, 1e8)],
                         ids=str)
def test_area_far_from_the_origin(run, dtype, offset):
    names = list(FAR_RINGS)
    for name in names:
        ring = (np.asarray(FAR_RINGS[name]) + np.asarray(offset)).astype(dtype)
        (area,) = run("corvane_polygon_area_fwd", [((), dtype)], ring)
        twice = exact_twice_area(ring)
        exact = float(abs(twice) / 2)
        # rounding of the result, plus f64 rounding on the scale of the ring's own extent (not its offset)
        extent = np.ptp(ring.astype(np.float64), axis=0).max()
        tol = 2 * np.finfo(dtype).eps * exact + 8 * np.finfo(np.float64).eps * extent**2
        assert abs(float(area) - exact) <= tol, (name, area, exact)
        # the gradient of |A|: the half differences of the neighbours, signed by the exact orientation
        (g,) = run("corvane_polygon_area_vjp", [(ring.shape, dtype)], ring, np.array(1.0, dtype))
        half = 0.5 if twice >= 0 else -0.5
        r = ring.astype(np.float64)
        want = half * np.stack([np.roll(r[:, 1], -1) - np.roll(r[:, 1], 1), np.roll(r[:, 0], 1) - np.roll(r[:, 0], -1)],
                               axis=-1)
        np.testing.assert_array_equal(g, want.astype(dtype), err_msg=name)


def test_area_of_a_rectangle_at_a_projected_northing():
    ring = np.array([[0.0, 0.0], [0.3, 0.0], [0.3, 0.2], [0.0, 0.2]]) + np.array([4e5, 5e6])
    (area,) = run_kernel("corvane_polygon_area_fwd", [((), np.float64)], ring)
    assert abs(area - float(exact_twice_area(ring) / 2)) <= 1e-16 and abs(area - 0.06) < 1e-10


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


def test_signed_distance_vjp_on_the_boundary_is_the_outward_normal():
    # the query on the left edge (edge 3, t = 0.5): the distance grows by moving out, -x; the edge's two
    # ends share the opposite of it
    dq, dr = run_kernel("corvane_polygon_sd_vjp", [((1, 2), np.float64), ((4, 2), np.float64)],
                        np.array([[0.0, 0.5]]), SQUARE, np.array([3.0]), np.array([0.5]), np.array([1.0]))
    np.testing.assert_array_equal(dq, [[-1.0, 0.0]])
    np.testing.assert_array_equal(dr, [[0.5, 0.0], [0.0, 0.0], [0.0, 0.0], [0.5, 0.0]])


def exactly_on_edges(q, ring):
    """The edges whose closed segment holds q, in exact rationals."""
    from fractions import Fraction

    F = lambda p: (Fraction(float(p[0])), Fraction(float(p[1])))
    (qx, qy), pts = F(q), [F(p) for p in ring]
    on = []
    for k, ((ax, ay), (bx, by)) in enumerate(zip(pts, pts[1:] + pts[:1])):
        dot = (qx - ax) * (bx - ax) + (qy - ay) * (by - ay)
        if (bx - ax) * (qy - ay) == (by - ay) * (qx - ax) and 0 <= dot <= (bx - ax) ** 2 + (by - ay) ** 2:
            on.append(k)
    return on


BOUNDARY_RINGS = {
    "decimal L": [[0.1, 0.2], [0.7, 0.2], [0.7, 0.5], [0.4, 0.5], [0.4, 0.9], [0.1, 0.9]],
    "decimal L, clockwise": [[0.1, 0.9], [0.4, 0.9], [0.4, 0.5], [0.7, 0.5], [0.7, 0.2], [0.1, 0.2]],
    "kite": [[0.0, 0.0], [1.0, 0.5], [0.0, 1.0], [-0.5, 0.5]],
    "bow-tie": [[0.0, 0.0], [2.0, 2.0], [2.0, 0.0], [0.0, 2.0]],  # even-odd: both lobes inside
    "far decimal square": [[1e5 + 0.1, 0.3], [1e5 + 0.3, 0.3], [1e5 + 0.3, 0.6], [1e5 + 0.1, 0.6]],
}


def boundary_queries(ring, dtype):
    """Points of the ring's edges at t = 1/4, 1/2, 3/4 (formed in dtype) that lie exactly on one edge, with
    that edge and t."""
    out = []
    for k in range(len(ring)):
        a, b = ring[k], ring[(k + 1) % len(ring)]
        for t in (0.25, 0.5, 0.75):
            q = (a + (b - a) * dtype(t)).astype(dtype)
            if exactly_on_edges(q, ring) == [k]:
                out.append((q, k, t))
    return out


def sd_gradients(q, ring, jit):
    grad = jax.grad(lambda q, r: jnp.sum(geometry.polygon_sd(q, r)[0]), argnums=(0, 1))
    return [np.asarray(g) for g in (jax.jit(grad) if jit else grad)(q, ring)]


@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name", list(BOUNDARY_RINGS))
def test_signed_distance_gradient_on_edges(name, dtype, jit):
    ring = np.asarray(BOUNDARY_RINGS[name]).astype(dtype)
    found = boundary_queries(ring, dtype)
    assert len(found) >= len(ring)
    q = np.stack([p for p, _, _ in found])
    dq, dr = sd_gradients(q, ring, jit)
    # the signed distance is smooth across an edge's interior: central differences of the f64 kernel
    fwd = lambda q, r: run_kernel("corvane_polygon_sd_fwd", [((len(q),), np.float64)] * 3, q, r)[0]
    h = 1e-5   # well inside every edge's linear stretch; f64 rounding of the differences on top
    tol = (1e-6 if dtype == np.float32 else 1e-9) + 4e-16 * np.abs(ring).max() / h
    want_q = central_difference(fwd, [q, ring], 0, h)
    np.testing.assert_allclose(dq, want_q, rtol=0, atol=tol)
    assert np.allclose(np.hypot(dq[:, 0], dq[:, 1]), 1.0, atol=1e-6)
    want_r = central_difference(fwd, [q, ring], 1, h)
    np.testing.assert_allclose(dr, want_r, rtol=0, atol=tol)
    # each vertex reads the outward normal of the edge the kernel returns, as on that edge's interior next
    # to it (a quarter of the way along; the bow-tie's edges change sides at their crossing)
    edge_normal = {(k, t): dq[i] for i, (_, k, t) in enumerate(found)}
    _, edges, t = geometry.polygon_sd(ring, ring)
    dv, _ = sd_gradients(ring, ring, jit)
    for k in range(len(ring)):
        assert t[k] in (0.0, 1.0)
        near = edge_normal[int(edges[k]), 0.25 if t[k] == 0 else 0.75]
        np.testing.assert_allclose(dv[k], near, rtol=0, atol=1e-6)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("offset", [1e-9, -1e-9, 3e-8, -3e-8, 1e-7])
def test_signed_distance_gradient_beside_an_edge(dtype, offset):
    # bottom edge from 0.1 to 0.7: t is not a float of the query's precision; a kite edge, off its line
    square = np.array([[0.1, 0.0], [0.7, 0.0], [0.7, 0.6], [0.1, 0.6]], dtype)
    q = np.array([[0.4, offset], [0.23, offset], [0.6999, offset]], dtype)
    dq, _ = sd_gradients(q, square, False)
    np.testing.assert_allclose(dq, np.tile([0.0, -1.0], (3, 1)), rtol=0, atol=1e-6)
    kite = np.asarray(BOUNDARY_RINGS["kite"], dtype)
    n = np.array([0.5, -1.0]) / np.hypot(0.5, 1.0)   # outward normal of the edge (0, 0) - (1, 0.5)
    q = (np.array([[0.25, 0.125], [0.7, 0.35]]) + offset * n).astype(dtype)
    dq, _ = sd_gradients(q, kite, False)
    np.testing.assert_allclose(dq, np.tile(n, (2, 1)), rtol=0, atol=1e-6)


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


# ---------------------------------------------------------------------------------------------------
# Queries an ulp from a vertex, against exact rationals

# The 7-gon: one ulp below vertex 0 the query lies outside, beside edge 6.
SHARP_RING = [[2.0, 1.4], [0.6, 1.0], [0.1, 1.7], [-1.8, 0.8], [-1.8, 0.2], [-1.9, -1.1], [0.8, -2.3]]
# Near y = 21 an f32 ulp step from vertex 0 along (1, 1) lies 8.6e-13 from edge 0's line: measured with
# f64's rounding unit, not f32's, it would not be taken from the vertex and would err by ulps of the
# coordinates.
SLANT_RING = [[20.5, 21.0], [23.5, 24 + 2**-19], [22, 25.5], [19, 25], [17.5, 22], [18, 19.5], [21, 19]]


def exact_signed_distance(q, ring):
    """In exact rationals: whether q is inside by the even-odd rule, and per edge the squared distance
    from q and the nearest point."""
    from fractions import Fraction

    qx, qy = (c if isinstance(c, Fraction) else Fraction(float(c)) for c in q)
    pts = [(Fraction(float(x)), Fraction(float(y))) for x, y in ring]
    inside, edges = False, []
    for (x0, y0), (x1, y1) in zip(pts, pts[1:] + pts[:1]):
        if (qy < y0) != (qy < y1) and qx < (x1 - x0) * (qy - y0) / (y1 - y0) + x0:
            inside = not inside
        dx, dy = x1 - x0, y1 - y0
        t = min(max(((qx - x0) * dx + (qy - y0) * dy) / (dx * dx + dy * dy), Fraction(0)), Fraction(1))
        nx, ny = x0 + t * dx, y0 + t * dy
        edges.append(((qx - nx) ** 2 + (qy - ny) ** 2, (qx - nx, qy - ny)))
    return inside, edges


def assert_exact_sign_and_gradient(p, ring, d, k, grad, tol, case):
    """Asserts that the sign of distance d at query p is the exact even-odd rule's (also for a distance of
    zero) and that the gradient is the exact one of the exactly nearest edge's signed distance (edge k,
    or one an ulp nearer that meets it): the unit vector from its nearest point towards p, turned by p's
    sign, so it points where the distance grows; where edges with other nearest points tie exactly (p on
    a vertex's bisector), the mean of theirs; on edge k, its outward normal. Returns the exact edges
    (exact_signed_distance)."""
    inside, edges = exact_signed_distance(p, ring)
    assert np.signbit(d) == inside, case
    if edges[k][0] != 0:
        nearest = min(dist for dist, _ in edges)
        want = np.mean([unit(*v) for v in {v for dist, v in edges if dist == nearest}], axis=0)
        want = want * (-1 if inside else 1)
    else:
        r = ring.astype(np.float64) - ring[0]   # about a vertex: far from the origin the terms cancel
        ccw = np.sum(r[:, 0] * np.roll(r[:, 1], -1) - r[:, 1] * np.roll(r[:, 0], -1)) > 0
        a, c = ring[k].astype(np.float64), ring[(k + 1) % len(ring)].astype(np.float64)
        want = np.array([c[1] - a[1], a[0] - c[0]]) * (1 if ccw else -1) / np.hypot(*(c - a))
    np.testing.assert_allclose(grad, want, rtol=0, atol=tol, err_msg=case)
    return edges


@pytest.mark.parametrize("dtype,offset", [(np.float64, 0.0), (np.float64, 1e3), (np.float64, 1e6),
                                          (np.float64, 1e12), (np.float32, 0.0), (np.float32, 1e3)],
                         ids=lambda x: x.__name__ if isinstance(x, type) else f"{x:g}")
def test_signed_distance_an_ulp_from_every_vertex(dtype, offset):
    rings = np.stack([SHARP_RING] + decimal_stars(9, 7, seed=int(np.log10(offset + 1))))
    rings = np.concatenate([(rings + np.array([offset, 0.7 * offset])), [SLANT_RING]]).astype(dtype)
    q = np.stack([ulp_neighbours(r, dtype) for r in rings])
    d, e, _ = (np.asarray(a) for a in geometry.polygon_sd(q, rings))
    dq, _ = sd_gradients(q, rings, False)
    np.testing.assert_array_equal(sd_gradients(q, rings, True)[0], dq)
    # a distance below the smallest subnormal rounds to it; f32 queries are measured from their vertex
    # with f32's own rounding unit (SLANT_RING)
    wide = np.finfo(dtype).smallest_subnormal
    tol = 1e-6 if dtype == np.float32 else 1e-12
    for b, ring in enumerate(rings):
        for i, p in enumerate(q[b]):
            k = int(e[b, i])
            case = f"ring {b}, vertex {i // 8}, query {p.tolist()}"
            edges = assert_exact_sign_and_gradient(p, ring, d[b, i], k, dq[b, i], tol, case)
            # the returned edge is a nearest one, within rounding of a tie, and its distance is returned
            near = float(min(dist for dist, _ in edges)) ** 0.5
            assert float(edges[k][0]) ** 0.5 <= near * (1 + tol) + wide, case
            assert abs(abs(float(d[b, i])) - float(edges[k][0]) ** 0.5) <= tol * near + wide, case


def test_signed_distance_an_ulp_below_a_sharp_vertex():
    ring, q = np.array(SHARP_RING), np.array([[2.0, 1.3999999999999997]])
    d, e, _ = geometry.polygon_sd(q, ring)
    assert d[0] > 0 and e[0] == 6   # outside, beside edge 6 (edge 0 lies farther, on the inner side)
    n = np.array([3.7, -1.2]) / np.hypot(3.7, 1.2)   # edge 6's outward normal, where the distance grows
    np.testing.assert_allclose(sd_gradients(q, ring, False)[0], [n], rtol=0, atol=1e-12)


# Queries on and an ulp beside points of decimal edges (horizontal ones included): the gradient is the
# exact one of the signed distance (the fault caught: an ulp above or below a horizontal edge, within
# rounding of its line, taking the inward normal where the ring's count at q reads q's own side as the
# edge's left).
@pytest.mark.parametrize("dtype,offset", [(np.float64, 0.0), (np.float64, 1e3), (np.float64, 1e12),
                                          (np.float32, 0.0), (np.float32, 1e3)],
                         ids=lambda x: x.__name__ if isinstance(x, type) else f"{x:g}")
def test_signed_distance_an_ulp_beside_decimal_edges(dtype, offset):
    rings = np.stack([[[0.3, -1.1], [1.9, -1.1], [1.9, 1.1], [0.4, 1.1], [-0.7, 1.1], [-1.3, 0.2], [-0.6, -0.4]]]
                     + decimal_stars(4, 7, seed=3))
    rings = (rings + np.array([offset, 0.7 * offset])).astype(dtype)
    steps = [(sx, sy) for sx in (-1, 0, 1) for sy in (-1, 0, 1)]
    step = lambda c, s: np.nextafter(c, dtype(s * np.inf)) if s else c
    q = np.stack([[(step(p[0], sx), step(p[1], sy)) for k in range(len(r))
                   for p in (r[k] + np.array([0.3, 0.5])[:, None] * (np.roll(r, -1, axis=0)[k] - r[k])).astype(dtype)
                   for sx, sy in steps] for r in rings]).astype(dtype)
    d, e, _ = (np.asarray(a) for a in geometry.polygon_sd(q, rings))
    dq, _ = sd_gradients(q, rings, False)
    tol = 1e-6 if dtype == np.float32 else 1e-12
    for b, ring in enumerate(rings):
        for i, p in enumerate(q[b]):
            case = f"ring {b}, query {p.tolist()}"
            assert_exact_sign_and_gradient(p, ring, d[b, i], int(e[b, i]), dq[b, i], tol, case)


# Queries along a ladder of offsets from a vertex at (0.3, 0) whose edges reach to -1e12: the distance
# is measured from the edge's nearer end, so its error follows the offset, not the edge's length (a
# nearest point formed as a + (b - a) t even at t = 1 errs by ulps of 1e12: at 2e-3 beside the vertex
# the value reads 1.2 % low), and its gradient is that of the same measure.
@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_signed_distance_along_a_ladder_from_a_vertex(dtype, jit):
    rings = np.array(LADDER_RINGS, dtype)
    q = np.stack([ladder_queries(dtype)] * len(rings))
    fwd = jax.jit(geometry.polygon_sd) if jit else geometry.polygon_sd
    d, e, _ = (np.asarray(a) for a in fwd(q, rings))
    dq, _ = sd_gradients(q, rings, jit)
    eps = np.finfo(dtype).eps
    for b, ring in enumerate(rings):
        for i, p in enumerate(q[b]):
            k, case = int(e[b, i]), f"ring {b}, query {p.tolist()}"
            gtol = 1e-6 if dtype == np.float32 else 1e-12
            edges = assert_exact_sign_and_gradient(p, ring, d[b, i], k, dq[b, i], gtol, case)
            near = exact_distance_float(min(dist for dist, _ in edges))
            assert abs(abs(float(d[b, i])) - near) <= 4 * eps * near, case


# Outside a ring, where two edges tie (a notch: the query on the bisector of a reflex vertex, or an ulp
# from it), the gradient is a direction along which the signed distance grows, not one edge's normal,
# along which the other edge's distance falls (the notch below, an ulp above its vertex: exact
# derivative -0.60 along that normal). Checked by exact one-sided steps far below the query's offset, along the
# gradient (the distance grows) and against it (it does not grow), at every query an ulp from a vertex too.
NOTCH_RINGS = [[[0, 0], [2, 0], [2, 2], [1, 0.001], [0, 2]],
               [[0.0, 0.0], [3.0, 0.0], [3.0, 1.0], [1.7, 0.4], [1.2, 2.9], [0.9, 0.3], [0.0, 1.0]],
               [[-1.1, -0.3], [2.3, -0.7], [0.1, 0.2], [2.6, 1.9], [-1.4, 1.6]]]


def notch_queries(ring, dtype):
    """An ulp from every vertex, and on the outer bisector of every reflex vertex at several distances."""
    r = np.asarray(ring, np.float64)
    ccw = np.sum(r[:, 0] * np.roll(r[:, 1], -1) - r[:, 1] * np.roll(r[:, 0], -1)) > 0
    out = list(ulp_neighbours(np.asarray(ring, dtype), dtype))
    for k in range(len(r)):
        a, v, c = r[k - 1], r[k], r[(k + 1) % len(r)]
        u0, u1 = (a - v) / np.hypot(*(a - v)), (c - v) / np.hypot(*(c - v))
        turn = (v - a)[0] * (c - v)[1] - (v - a)[1] * (c - v)[0]
        if (turn > 0) != ccw:   # reflex: the notch opens between the two edges
            bis = (u0 + u1) / np.hypot(*(u0 + u1))
            out += [v + h * bis for h in (1e-9, 1e-4, 0.05)]
    return np.array(out, dtype)


def exact_sd2(q, ring):
    """The signed squared distance from q to the ring in exact rationals (negative inside)."""
    inside, edges = exact_signed_distance(q, ring)
    m = min(dist for dist, _ in edges)
    return -m if inside else m


@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
@pytest.mark.parametrize("dtype", [pytest.param(np.float64, marks=pytest.mark.sanitized), np.float32])
@pytest.mark.parametrize("ring", range(len(NOTCH_RINGS)))
def test_signed_distance_gradient_grows_in_notches(ring, dtype, jit):
    from fractions import Fraction

    ring = np.array(NOTCH_RINGS[ring], dtype)
    q = notch_queries(ring, dtype)
    d, _, _ = (np.asarray(a) for a in geometry.polygon_sd(q, ring))
    dq, _ = sd_gradients(q, ring, jit)
    for p, dist, g in zip(q, d, dq):
        if dist == 0:
            continue
        case = f"query {p.tolist()}, gradient {g.tolist()}"
        h = Fraction(abs(float(dist))) * Fraction(1, 2**100)   # far below the offset and any near tie
        step = [Fraction(float(g[0])) * h, Fraction(float(g[1])) * h]
        at = exact_sd2(p, ring)
        ahead = exact_sd2([Fraction(float(p[0])) + step[0], Fraction(float(p[1])) + step[1]], ring)
        behind = exact_sd2([Fraction(float(p[0])) - step[0], Fraction(float(p[1])) - step[1]], ring)
        assert ahead > at >= behind, case   # inside, at a tie (a max of two) it may not fall


# Rectilinear rings with reflex vertices: a query on a notch's bisector, s = 0.25, 0.5, 0.75 from its
# vertex along both edges, ties the vertex's two edges (in the comb's unit gaps at 0.5 the far wall
# too, an edge that is no neighbour of the first). There the gradient must be one derivative for every
# operand. The fault caught: the query's mean of the tied edges' gradients put onto the returned edge's
# two vertices with that edge's t, and nothing onto the other edge's far vertex (the L below, q (1.5,
# 1.5): vertex 2 would get (-0.25, -0.25) where both one-sided x derivatives are 0). Every component of the query's
# and the vertices' gradients is checked against the exact one-sided derivatives.
RECTILINEAR_RINGS = {
    "L": [[0, 0], [2, 0], [2, 1], [1, 1], [1, 2], [0, 2]],
    "L mirrored": [[0, 0], [2, 0], [2, 2], [1, 2], [1, 1], [0, 1]],
    "comb": [[0, 0], [5, 0], [5, 2], [4, 2], [4, 1], [3, 1], [3, 2], [2, 2], [2, 1], [1, 1], [1, 2], [0, 2]],
    "stair": [[0, 0], [3, 0], [3, 1], [2, 1], [2, 2], [1, 2], [1, 3], [0, 3]],
}


def rectilinear_case(name, clockwise, roll, repeat=None):
    """The ring (reversed for clockwise, its rows rolled) and its queries on every notch's bisector; with
    `repeat`, the ring closed GeoJSON-style by its first vertex again ("closed") or with every reflex
    vertex written twice ("doubled")."""
    ring = np.array(RECTILINEAR_RINGS[name], np.float64)
    ring = np.roll(ring[::-1] if clockwise else ring, roll, axis=0)
    ccw = np.sum(ring[:, 0] * np.roll(ring[:, 1], -1) - ring[:, 1] * np.roll(ring[:, 0], -1)) > 0
    q, reflex = [], []
    for k in range(len(ring)):
        a, v, c = ring[k - 1], ring[k], ring[(k + 1) % len(ring)]
        if (((v - a)[0] * (c - v)[1] - (v - a)[1] * (c - v)[0]) > 0) != ccw:   # reflex
            step = (a - v) / np.abs(a - v).sum() + (c - v) / np.abs(c - v).sum()
            q += [v + s * step for s in (0.25, 0.5, 0.75)]
            reflex.append(k)
    if repeat == "closed":
        ring = np.concatenate([ring, ring[:1]])
    elif repeat == "doubled":
        ring = np.repeat(ring, [2 if k in reflex else 1 for k in range(len(ring))], axis=0)
    return ring, np.array(q)


def exact_signed_sd2_rational(q, pts):
    """The signed squared distance (negative inside by the even-odd rule) from the rational query q to
    the ring of rational vertices pts."""
    from fractions import Fraction

    qx, qy = q
    inside, best = False, None
    for (x0, y0), (x1, y1) in zip(pts, pts[1:] + pts[:1]):
        if (qy < y0) != (qy < y1) and qx < (x1 - x0) * (qy - y0) / (y1 - y0) + x0:
            inside = not inside
        dx, dy = x1 - x0, y1 - y0
        len2 = dx * dx + dy * dy
        t = min(max(((qx - x0) * dx + (qy - y0) * dy) / len2, Fraction(0)), Fraction(1)) if len2 else 0
        m = (qx - x0 - t * dx) ** 2 + (qy - y0 - t * dy) ** 2
        best = m if best is None else min(best, m)
    return -best if inside else best


_ONE_SIDED = {}


def exact_one_sided(q, ring, step=2**-40):
    """Per operand component (the query's two, then each vertex's two): the one-sided derivatives of the
    exact signed distance, (forward, backward), from steps (2^-40, far below the kinks' spacing on these
    rings; queries an ulp beside a kink need one far below that ulp) of its square over twice the
    distance (a rational here: the queries lie at a coordinate's distance from their nearest edges)."""
    from fractions import Fraction

    key = (tuple(map(float, q)), tuple(map(float, ring.ravel())), step)
    if key not in _ONE_SIDED:
        coords = [[Fraction(float(c)) for c in p] for p in [q, *ring]]
        base = exact_signed_sd2_rational(coords[0], [tuple(p) for p in coords[1:]])
        # the distance itself rational where the nearest point is beside an edge (a coordinate's
        # difference here), else its rounding, far within the tolerances
        d = Fraction(math.sqrt(abs(base)))
        h = Fraction(step)
        out = []
        for i in range(len(coords)):
            for j in range(2):
                def at(step):
                    c = [list(p) for p in coords]
                    c[i][j] += step
                    return exact_signed_sd2_rational(c[0], [tuple(p) for p in c[1:]])
                out.append((float((at(h) - base) / h / (2 * d)), float((base - at(-h)) / h / (2 * d))))
        _ONE_SIDED[key] = out
    return _ONE_SIDED[key]


@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name,clockwise,roll", [
    pytest.param("L", False, 0, marks=pytest.mark.sanitized), ("L", True, 0), ("L", False, 3),
    ("L mirrored", False, 0), ("L mirrored", True, 0), ("comb", False, 0), ("comb", True, 0), ("comb", True, 5),
    ("stair", False, 0), ("stair", True, 0)])
def test_signed_distance_gradient_at_notch_ties(name, clockwise, roll, dtype, jit):
    ring, q = rectilinear_case(name, clockwise, roll)
    ties = assert_gradients_within_one_sided(name, ring, q, dtype, jit)
    assert ties >= len(q) - len(q) // 3   # the 0.75 queries of the comb's gaps are nearer the far wall


def assert_gradients_within_one_sided(name, ring, q, dtype, jit, step=2**-40):
    """Every component of each query's gradient and of its ring's lies within the exact one-sided
    derivatives; returns how many queries sit at a kink."""
    grad = jax.grad(lambda p, r: jnp.sum(geometry.polygon_sd(p, r)[0]), argnums=(0, 1))
    ties = 0
    for p in q:
        # one query at a time: the ring's gradient is that query's own
        dq, dr = (np.asarray(g, np.float64)
                  for g in (jax.jit(grad) if jit else grad)(p[None].astype(dtype), ring.astype(dtype)))
        sides = exact_one_sided(p, ring, step)
        ties += any(f != b for f, b in sides)
        tol = 1e-6 if dtype == np.float32 else 1e-9
        for c, (g, (fwd, bwd)) in enumerate(zip(np.concatenate([dq.ravel(), dr.ravel()]), sides)):
            where = "query" if c < 2 else f"vertex {c // 2 - 1}"
            case = f"{name}, q {p.tolist()}, {where} {'xy'[c % 2]}: {g} outside [{fwd}, {bwd}]"
            assert min(fwd, bwd) - tol <= g <= max(fwd, bwd) + tol, case
    return ties


# Queries one and two ulps beside a notch's bisector, on either side and along either axis: no tie, so
# the gradient is the nearer edge's alone. The tie was taken within 2^-48 of the distance, and such a
# query took the mean of both edges' gradients (the L's (1.5, 1.5 + 2^-52): (0.5, 0.5) for (1, 0)). Nor
# does the forward's rounding choose: where it returns the edge an ulp farther, the nearer one's stands.
@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name,clockwise,roll", [
    pytest.param("L", False, 0, marks=pytest.mark.sanitized), ("L", True, 3), ("comb", False, 0), ("comb", True, 5),
    ("stair", True, 0), ("L mirrored", False, 2)])
def test_signed_distance_gradient_beside_notch_ties(name, clockwise, roll, dtype, jit):
    ring, q = rectilinear_case(name, clockwise, roll)
    q = q.astype(dtype)
    beside = []
    for p in q[::2] if len(q) > 6 else q:
        for axis in (0, 1):
            for ulps in (-2, -1, 1, 2):
                b = p.copy()
                for _ in range(abs(ulps)):
                    b[axis] = np.nextafter(b[axis], dtype(np.inf) if ulps > 0 else dtype(-np.inf))
                beside.append(b)
    # (the comb's gaps keep their tie with the far wall along the gap)
    assert_gradients_within_one_sided(name, ring, np.array(beside, np.float64), dtype, jit, 2**-120)


# A ring closed GeoJSON-style (its first vertex repeated) or with a vertex written twice: the edges that
# meet at a notch's vertex are no index neighbours there (a zero-length edge lies between them). The tie
# is still among them (the closed L's (1.5, 1.5) took one edge's gradient, (1, 0), and its vertex
# (-0.5, 0)), and an ulp beside it the exactly nearer one's gradient goes on its own copy of the vertex.
@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name,clockwise,roll,repeat", [
    pytest.param("L", False, 3, "closed", marks=pytest.mark.sanitized), ("L", True, 0, "closed"),
    ("L", False, 0, "doubled"), ("comb", True, 5, "closed"), ("comb", False, 0, "doubled"),
    ("stair", True, 0, "doubled"), ("L mirrored", False, 4, "closed")])
def test_signed_distance_gradient_at_repeated_vertices(name, clockwise, roll, repeat, dtype, jit):
    ring, q = rectilinear_case(name, clockwise, roll, repeat)
    ties = assert_gradients_within_one_sided(name, ring, q, dtype, jit)
    assert ties >= len(q) - len(q) // 3
    # one derivative whatever the ring's writing: the ring without repeats gives the same query
    # gradients, and its vertices the sums over their copies
    plain, _ = rectilinear_case(name, clockwise, roll)
    dq, dr = sd_gradients(q.astype(dtype), ring.astype(dtype), jit)
    pq, pr = sd_gradients(q.astype(dtype), plain.astype(dtype), jit)
    np.testing.assert_array_equal(dq, pq)
    copy_of = [int(np.flatnonzero((plain == v).all(axis=1))[0]) for v in ring]
    np.testing.assert_allclose(np.stack([dr[np.equal(copy_of, k)].sum(0) for k in range(len(plain))]), pr,
                               rtol=0, atol=1e-15)
    beside = []
    for p in q[1::3].astype(dtype):   # the notch's midpoints
        for axis, up in ((0, True), (1, False)):
            b = p.copy()
            b[axis] = np.nextafter(b[axis], dtype(np.inf if up else -np.inf))
            beside.append(b)
    assert_gradients_within_one_sided(name, ring, np.array(beside, np.float64), dtype, jit, 2**-120)


# Inside a ring the signed distance is the largest of the edges' negated distances: on the inner
# bisector of a convex vertex two edges tie, and an ulp beside it the exactly nearer edge alone gives
# the derivative (where the rounded distances chose the farther one, its gradient was outside the
# one-sided derivatives: at 90 degrees and sharper the distance falls along it). Decimal triangles and
# squares turned by decimal steps, queries on each vertex's rounded bisector and an ulp beside it.
def inside_bisector_cases(seed):
    r = np.random.default_rng(seed)
    rings = [np.round(r.uniform(-2, 2, (3, 2)), 1) for _ in range(3)]
    for turn in (0.3, 0.7):
        c, s = np.cos(turn), np.sin(turn)
        square = np.array([[1, 1], [-1, 1], [-1, -1], [1, -1]]) @ np.array([[c, s], [-s, c]])
        rings.append(np.round(square * r.uniform(0.5, 3), 2))
    for ring in rings:
        q = []
        for k in range(len(ring)):
            a, b, c = ring[k - 1], ring[k], ring[(k + 1) % len(ring)]
            bis = (a - b) / np.linalg.norm(a - b) + (c - b) / np.linalg.norm(c - b)
            for h in (0.05, 0.2):
                p = b + h * bis / np.linalg.norm(bis)
                q += [p, [np.nextafter(p[0], np.inf), p[1]], [p[0], np.nextafter(p[1], -np.inf)]]
        yield ring, np.array(q)


@pytest.mark.parametrize("jit", [False, pytest.param(True, marks=pytest.mark.sanitized)], ids=["eager", "jit"])
def test_signed_distance_gradient_near_inside_ties(jit):
    for ring, q in inside_bisector_cases(3 if jit else 4):
        inside = np.asarray(geometry.polygon_sd(q, ring)[0]) < 0
        assert inside.sum() > len(q) // 2
        assert_gradients_within_one_sided("inside", ring, q[inside], np.float64, jit, 2**-120)


def decimal_star_near_ties(trials, seed=1):
    """Stars of 8 one-decimal vertices (in both orientations, rows rolled) and queries on the bisector of
    every vertex, its rounding and an ulp either side: equally near two edges to within rounding, on
    either side of the tie."""
    r = np.random.default_rng(seed)
    for trial in range(trials):
        v = 8
        ang = np.linspace(0, 2 * np.pi, v, endpoint=False) + r.uniform(0, 0.3)
        radius = np.where(np.arange(v) % 2 == 0, 2.0, 0.7) * r.uniform(0.8, 1.2, v)
        ring = np.round(np.stack([radius * np.cos(ang), radius * np.sin(ang)], 1), 1)
        ring = np.roll(ring[::-1] if trial % 2 else ring, trial % v, 0)
        q = []
        for k in range(v):
            a, b, c = ring[k - 1], ring[k], ring[(k + 1) % v]
            bis = (a - b) / np.linalg.norm(a - b) + (c - b) / np.linalg.norm(c - b)
            for s in (0.1, -0.1):
                p = b - s * bis / np.linalg.norm(bis)
                q += [p, [np.nextafter(p[0], np.inf), p[1]], [np.nextafter(p[0], -np.inf), p[1]]]
        yield ring, np.array(q)


# Decimal stars, queries on and an ulp beside the bisectors: the tie of two neighbouring edges is decided
# on the exact distances, so every component is within the exact one-sided derivatives (with the tie
# taken within 2^-48 of the distance, half of such queries were outside: 1 440 of 2 880).
@pytest.mark.parametrize("jit", [False, pytest.param(True, marks=pytest.mark.sanitized)], ids=["eager", "jit"])
def test_signed_distance_gradient_near_ties_of_decimal_stars(jit):
    for ring, q in decimal_star_near_ties(4, seed=2 if jit else 1):
        outside = np.asarray(geometry.polygon_sd(q, ring)[0]) > 0
        assert_gradients_within_one_sided("star", ring, q[outside], np.float64, jit, 2**-120)


# The even-odd count takes the ring's vertices 64 at a time: rings of 64 to 130 vertices, in several
# row orders (rolled, reversed), queries at every vertex's height (the count's ties) and between them,
# the forward's sign and the gradient's against the exact rule.
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("v", [64, 65, 130])
def test_signed_distance_sign_across_count_blocks(dtype, v):
    base = star_ring(v)
    rings = np.stack([base, np.roll(base, 1, axis=0), base[::-1], np.roll(base[::-1], 64, axis=0)]).astype(dtype)
    heights = np.concatenate([base[:, 1], base[:, 1] + rng.uniform(-0.01, 0.01, v)])
    q = np.stack([rng.uniform(-2.2, 2.2, len(heights)), heights], axis=-1).astype(dtype)
    d, e, _ = (np.asarray(a) for a in geometry.polygon_sd(q, rings))
    dq, _ = sd_gradients(q[None].repeat(len(rings), 0), rings, False)
    tol = 1e-5 if dtype == np.float32 else 1e-12
    for b, ring in enumerate(rings):
        for i in range(b, len(q), 5):   # a fifth of them: the exact rule costs v rational edges per query
            assert_exact_sign_and_gradient(q[i], ring, d[b, i], int(e[b, i]), dq[b, i], tol,
                                           f"ring {b}, query {q[i].tolist()}")
