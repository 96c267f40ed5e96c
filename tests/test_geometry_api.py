"""The differentiable Python functions of corvane.geometry over the planar kernels."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import shapely
from scipy.spatial import cKDTree
from scipy.spatial.distance import cdist

from corvane import geometry
from geometry_ref import safe_norm

pytestmark = pytest.mark.sanitized  # run again against the sanitized extension

rng = np.random.default_rng(21)
SQUARE = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])


def test_pairwise_values_and_grad():
    a, p = rng.normal(size=(3, 4, 2)), rng.normal(size=(5, 2))
    d = geometry.pairwise(a, p)
    assert d.shape == (3, 4, 5)
    np.testing.assert_allclose(d[1], cdist(a[1], p), rtol=1e-13)
    w = rng.normal(size=(3, 4, 5))
    loss = lambda f: lambda a, p: jnp.sum(w * f(a, p))
    got = jax.jit(jax.grad(loss(geometry.pairwise), argnums=(0, 1)))(a, p)
    want = jax.grad(loss(lambda a, p: safe_norm(a[..., :, None, :] - p[None, None])), argnums=(0, 1))(a, p)
    for g, e in zip(got, want):
        np.testing.assert_allclose(g, e, rtol=1e-12, atol=1e-12)


def test_closest_point_values_and_grad():
    q, r = rng.normal(size=(50, 2)), rng.normal(size=(30, 2))
    dist, index = jax.jit(geometry.closest_point)(q, r)
    want_d, want_i = cKDTree(r).query(q)
    np.testing.assert_array_equal(index, want_i)
    np.testing.assert_allclose(dist, want_d, rtol=1e-13)
    got = jax.grad(lambda q, r: jnp.sum(geometry.closest_point(q, r)[0] ** 2), argnums=(0, 1))(q, r)
    ref = lambda q, r: jnp.sum(safe_norm(q - r[want_i]) ** 2)
    for g, e in zip(got, jax.grad(ref, argnums=(0, 1))(q, r)):
        np.testing.assert_allclose(g, e, rtol=1e-12, atol=1e-12)


def test_polygon_sd_and_area_grad():
    q = rng.uniform(-0.5, 1.5, size=(40, 2))
    sd, edge, t = geometry.polygon_sd(q, SQUARE)
    poly = shapely.polygons(SQUARE)
    pts = shapely.points(q)
    want = np.where(shapely.contains(poly, pts), -1.0, 1.0) * shapely.distance(poly.exterior, pts)
    np.testing.assert_allclose(sd, want, rtol=1e-13, atol=1e-15)
    assert edge.dtype == jnp.int32
    # moving every query along the gradient of sd^2 brings it towards the boundary
    g = jax.jit(jax.grad(lambda q: jnp.sum(geometry.polygon_sd(q, SQUARE)[0] ** 2)))(q)
    sd_after, _, _ = geometry.polygon_sd(q - 0.25 * g, SQUARE)
    assert np.all(np.abs(sd_after) <= np.abs(sd) + 1e-12)
    ga = jax.grad(lambda r: geometry.polygon_area(r))(SQUARE)
    np.testing.assert_allclose(ga, [[-0.5, -0.5], [0.5, -0.5], [0.5, 0.5], [-0.5, 0.5]])


def test_batch_dimensions_must_agree():
    with pytest.raises(ValueError, match=r"pairwise: batch dimensions \(3,\) and \(2,\) differ"):
        geometry.pairwise(np.zeros((3, 4, 2)), np.zeros((2, 5, 2)))
