"""Boundary point at arc length: points along open or closed polylines in 1 to 3 dimensions."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import shapely

from geometry_ref import DTYPES, check_vjp_fd
from helpers import kernel_error, run_kernel

rng = np.random.default_rng(13)


def f64(*shape):
    return np.zeros(shape, np.float64)


def boundary_point(v, fr, closed, dtype=np.float64):
    k, d = len(fr), v.shape[-1] if v.ndim else 1
    outs = [((k, d), dtype), ((k,), dtype), ((k,), dtype)]
    return run_kernel("corvane_boundary_point_at_fwd", outs, v.astype(dtype), fr.astype(dtype),
                      np.array([closed], dtype))


def boundary_vjp(v, fr, closed, j, t, g):
    outs = [(v.shape, v.dtype), (fr.shape, v.dtype)]
    return run_kernel("corvane_boundary_point_at_vjp", outs, v, fr, np.array([closed], v.dtype), j, t, g)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("closed", [0.0, 1.0])
def test_matches_shapely_interpolate(dtype, closed):
    v = rng.normal(size=(7, 2))
    fr = np.concatenate([rng.uniform(0, 1, 20), [0.0, 1.0]])
    pt, j, t = boundary_point(v, fr, closed, dtype)
    line = shapely.LineString(np.vstack([v, v[:1]]) if closed else v)
    want = shapely.get_coordinates(shapely.line_interpolate_point(line, fr.astype(dtype).astype(np.float64),
                                                                  normalized=True))
    np.testing.assert_allclose(pt, want, rtol=1e-6 if dtype == np.float32 else 1e-12, atol=1e-6 if dtype == np.float32 else 1e-12)
    assert ((0 <= t) & (t <= 1)).all() and (j < (7 if closed else 6)).all()


def jnp_boundary(v, fr, closed, j, t_fixed=None):
    n = v.shape[0]
    e = (np.arange(n) + 1) % n if closed else np.arange(1, n)
    start = v if closed else v[:-1]
    l = jnp.sqrt(jnp.sum((v[e] - start) ** 2, axis=-1))
    c = jnp.concatenate([jnp.zeros(1), jnp.cumsum(l)])
    s = jnp.clip(fr, 0, 1) * c[-1]
    t = (s - c[j]) / l[j]
    return start[j] + t[:, None] * (v[e[j]] - start[j])


@pytest.mark.parametrize("dim", [1, 2, 3])
@pytest.mark.parametrize("closed", [0.0, 1.0])
def test_vjp_matches_jax(dim, closed):
    v = rng.normal(size=(6, dim))
    fr = np.concatenate([rng.uniform(0.05, 0.95, 9), [-0.3, 1.4]])
    pt, j, t = boundary_point(v, fr, closed)
    g = rng.normal(size=pt.shape)
    dv, dfr = boundary_vjp(v, fr, closed, j, t, g)
    _, vjp = jax.vjp(lambda v, f: jnp_boundary(v, f, bool(closed), j.astype(int)), v, fr)
    ev, ef = vjp(g)
    np.testing.assert_allclose(dv, ev, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(dfr, ef, rtol=1e-10, atol=1e-12)
    fwd = lambda v, f: boundary_point(v, f, closed)[0]
    check_vjp_fd(fwd, [v, fr], 0, dv, g, rtol=1e-5, atol=1e-7)
    check_vjp_fd(fwd, [v, fr], 1, dfr, g, rtol=1e-5, atol=1e-7)


@pytest.mark.sanitized
def test_arc_length_edge_cases():
    v = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 0.0], [1.0, 1.0]])  # lengths 1, 0, 1
    pt, j, t = boundary_point(v, np.array([0.0, 0.5, 1.0, -2.0, 3.0]), 0.0)
    np.testing.assert_array_equal(j, [0, 0, 2, 0, 2])  # s at a vertex picks the earlier segment
    np.testing.assert_array_equal(t, [0, 1, 1, 0, 1])
    np.testing.assert_array_equal(pt, [[0, 0], [1, 0], [1, 1], [0, 0], [1, 1]])
    square = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    pt, j, t = boundary_point(square, np.array([1.0, 0.875]), np.nan)  # NaN counts as closed
    np.testing.assert_array_equal(pt, [[0, 0], [0, 0.5]])
    np.testing.assert_array_equal(j, [3, 3])
    pt, j, _ = boundary_point(square, np.array([1.0]), -0.0)  # -0.0 is open
    np.testing.assert_array_equal(pt, [[0, 1]])


def test_degenerate_polylines():
    same = np.ones((3, 2))
    pt, j, t = boundary_point(same, np.array([0.3, 0.9]), 0.0)
    np.testing.assert_array_equal(pt, np.ones((2, 2)))
    assert not j.any() and not t.any()
    dv, dfr = boundary_vjp(same, np.array([0.3, 0.9]), 0.0, j, t, np.array([[1.0, 2.0], [3.0, 4.0]]))
    np.testing.assert_array_equal(dv, [[4, 6], [0, 0], [0, 0]])
    assert not dfr.any()
    pt, j, t = boundary_point(np.array([[2.0, 5.0, 1.0]]), np.array([0.4]), 1.0)  # one closed 3-D vertex
    np.testing.assert_array_equal(pt, [[2, 5, 1]])
    pt, j, t = boundary_point(np.array([[0.0], [2.0]]), np.array([np.nan]), 0.0)
    assert np.isnan(pt).all() and j[0] == 0 and np.isnan(t[0])


@pytest.mark.parametrize("index,used", [(2.7, 2), (-1.0, 0), (np.nan, 0)])
def test_vjp_residual_index(index, used):
    v = rng.normal(size=(5, 2))
    fr, t, g = np.array([0.5]), np.array([0.3]), np.array([[1.0, -1.0]])
    got = boundary_vjp(v, fr, 0.0, np.array([index]), t, g)
    want = boundary_vjp(v, fr, 0.0, np.array([float(used)]), t, g)
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)


def fwd_outs(k, d):
    return [((k, d), np.float64), ((k,), np.float64), ((k,), np.float64)]


ERRORS = [
    pytest.param("corvane_boundary_point_at_fwd", fwd_outs(1, 4), (f64(4, 4), f64(1), f64(1)),
                 "boundary_point_at: dim must be 1, 2 or 3, got 4", id="fwd-dim"),
    pytest.param("corvane_boundary_point_at_fwd", fwd_outs(1, 5), (f64(5), f64(1), f64(1)),
                 "boundary_point_at: dim must be 1, 2 or 3, got 5", id="fwd-one-vertex-5d"),
    pytest.param("corvane_boundary_point_at_fwd", fwd_outs(1, 2), (f64(2, 3, 2), f64(1), f64(1)),
                 "boundary_point_at: vertices buffer length mismatch", id="fwd-leading-dims"),
    pytest.param("corvane_boundary_point_at_fwd", fwd_outs(1, 2), (f64(3, 2), f64(1), f64(0)),
                 "missing closed argument", id="fwd-missing-closed"),
    pytest.param("corvane_boundary_point_at_fwd", fwd_outs(2, 2), (f64(3, 2), f64(1), f64(1)),
                 "boundary_point_at: buffer length mismatch", id="fwd-outputs"),
    pytest.param("corvane_boundary_point_at_fwd", fwd_outs(1, 3), (f64(1, 3), f64(1), f64(1)),
                 "boundary_point_at: need at least one segment", id="fwd-open-single"),
    pytest.param("corvane_boundary_point_at_vjp", [((2, 3, 2), np.float64), ((1,), np.float64)],
                 (f64(2, 3, 2), f64(1), f64(1), f64(1), f64(1), f64(1, 2)),
                 "boundary_point_at_vjp: output length mismatch", id="vjp-leading-dims"),
    pytest.param("corvane_boundary_point_at_vjp", [((3, 2), np.float64), ((1,), np.float64)],
                 (f64(3, 2), f64(1), f64(1), f64(1), f64(1), f64(1, 3)),
                 "boundary_point_at_vjp: buffer length mismatch", id="vjp-cotangent"),
    pytest.param("corvane_boundary_point_at_vjp", [((3, 2), np.float64), ((1,), np.float64)],
                 (f64(3, 2), f64(1), f64(1), np.array([3.0]), f64(1), f64(1, 2)),
                 "boundary_point_at_vjp: residual segment index out of range", id="vjp-residual"),
    pytest.param("corvane_boundary_point_at_vjp", [((1, 2), np.float64), ((1,), np.float64)],
                 (f64(1, 2), f64(1), f64(1), f64(1), f64(1), f64(1, 2)),
                 "boundary_point_at_vjp: need at least one segment", id="vjp-open-single"),
]


@pytest.mark.parametrize("target,outs,operands,message", ERRORS)
@pytest.mark.sanitized
def test_errors(target, outs, operands, message):
    assert message in kernel_error(target, outs, *operands)


def test_no_fractions():
    outs = run_kernel("corvane_boundary_point_at_fwd", fwd_outs(0, 2), f64(3, 2), f64(0), np.ones(1))
    assert all(o.size == 0 for o in outs)
    dv, dfr = run_kernel("corvane_boundary_point_at_vjp", [((3, 2), np.float64), ((0,), np.float64)],
                         np.ones((3, 2)), f64(0), np.ones(1), f64(0), f64(0), f64(0, 2))
    assert not dv.any() and dfr.size == 0
