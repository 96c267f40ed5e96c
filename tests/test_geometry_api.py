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


def _edge_parameter_ref(q, ring, edge):
    """t on the given nearest edges: the clamped projection of each query, in jax.numpy."""
    ring = jnp.broadcast_to(ring, edge.shape[:-1] + ring.shape[-2:])
    p0 = jnp.take_along_axis(ring, edge[..., None], axis=-2)
    p1 = jnp.take_along_axis(ring, (edge[..., None] + 1) % ring.shape[-2], axis=-2)
    d = p1 - p0
    return jnp.clip(jnp.sum((q - p0) * d, axis=-1) / jnp.sum(d * d, axis=-1), 0.0, 1.0)


RING = np.array([[0.0, 0.0], [2.0, 0.1], [1.8, 1.9], [-0.2, 1.5]])


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("q_lead, ring_lead", [((), ()), ((2,), ()), ((), (2,)), ((2,), (2,))])
def test_polygon_sd_edge_parameter_grad(dtype, q_lead, ring_lead):
    # Queries beside an edge (t inside it, its derivative (p1 - p0) / |p1 - p0|^2 for the first one) and
    # beyond a vertex (t held at 0 or 1: derivative 0); the ring's leading item serves every query item.
    q = np.array([[1.0, -0.5], [1.0, 0.7], [2.5, 2.5], [-1.0, -1.0], [0.3, 1.2]])
    q = (q + 0.05 * np.arange(2)[:, None, None])[:1 if not q_lead else 2].reshape(q_lead + q.shape).astype(dtype)
    ring = (RING + np.array([0.0, 0.02])[:, None, None] * np.arange(4)[:, None])[:1 if not ring_lead else 2]
    ring = ring.reshape(ring_lead + RING.shape).astype(dtype)
    _, edge, t = geometry.polygon_sd(q, ring)
    np.testing.assert_allclose(t, _edge_parameter_ref(q, ring, edge), rtol=1e-6 if dtype == np.float32 else 1e-14)
    w = jnp.asarray(rng.normal(size=t.shape), dtype)
    loss = lambda f: lambda q, r: jnp.sum(w * f(q, r))
    got = jax.jit(jax.grad(loss(lambda q, r: geometry.polygon_sd(q, r)[2]), argnums=(0, 1)))(q, ring)
    want = jax.grad(loss(lambda q, r: _edge_parameter_ref(q, r, edge)), argnums=(0, 1))(q, ring)
    tol = 1e-5 if dtype == np.float32 else 1e-12
    for g, e in zip(got, want):
        assert g.dtype == dtype and g.shape == e.shape
        np.testing.assert_allclose(g, e, rtol=tol, atol=tol)
    if not q_lead and not ring_lead:
        dq = jax.jacrev(lambda q: geometry.polygon_sd(q, ring)[2])(q)
        np.testing.assert_allclose(dq[0, 0], [0.49875312, 0.02493766], rtol=1e-6)
        assert np.all(dq[2:4] == 0)   # nearest point at a vertex
    total = jax.grad(lambda q: jnp.sum(geometry.polygon_sd(q, RING)[2]))
    np.testing.assert_allclose(jax.vmap(total)(q.reshape(-1, 1, 2)).reshape(q.shape), total(q), rtol=tol, atol=tol)


def test_polygon_sd_edge_parameter_on_a_repeated_vertex():
    # A zero-length edge has t = 0 and no derivative; the query on the ring gets its edge's derivative.
    ring = np.array([[0.0, 0.0], [0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    q = np.array([[0.4, 0.0], [-0.5, -0.5], [0.25, -0.3]])
    edge = geometry.polygon_sd(q, ring)[1]
    g = jax.jacrev(lambda q: geometry.polygon_sd(q, ring)[2])(q)
    assert np.all(np.isfinite(g))
    np.testing.assert_allclose(g[0, 0], [1.0, 0.0], rtol=1e-14)
    np.testing.assert_array_equal(g[1], 0)
    want = jax.grad(lambda r: _edge_parameter_ref(q[2:], r, edge[2:])[0])(ring)
    np.testing.assert_allclose(jax.grad(lambda r: geometry.polygon_sd(q, r)[2][2])(ring), want, rtol=1e-14, atol=1e-15)


def test_batch_dimensions_must_agree():
    with pytest.raises(ValueError, match=r"pairwise: batch dimensions \(3,\) and \(2,\) differ"):
        geometry.pairwise(np.zeros((3, 4, 2)), np.zeros((2, 5, 2)))
