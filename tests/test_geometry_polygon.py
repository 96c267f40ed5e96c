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
def test_operand_errors(target, outs, operands, message):
    assert message in kernel_error(target, outs, *operands)


@pytest.mark.parametrize("which", ["area", "perimeter"])
def test_vjp_output_too_small_is_an_internal_error(which):
    target = f"corvane_polygon_{which}_vjp"
    msg = kernel_error(target, [((7,), np.float64)], f64(4, 2), f64(1))
    assert f"{target}: internal error on invalid input (" in msg
