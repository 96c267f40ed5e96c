"""Planar geometry as differentiable JAX functions: pairwise distances, the closest reference point and
the signed distance to a polygon. Points are [..., n, 2] arrays; the leading (batch) dimensions of two
operands must be equal, or one of them must hold a single item that serves every batch item. Gradients
come from the native vector-Jacobian-product kernels.

>>> from corvane import geometry
>>> sd, edge, t = geometry.polygon_sd(points, ring)
>>> jax.grad(lambda p: jnp.sum(geometry.polygon_sd(p, ring)[0] ** 2))(points)
"""

from __future__ import annotations

import jax
import jax.numpy as jnp
import numpy as np

from . import kernels
from .kernels import batch_dims

__all__ = ["pairwise", "closest_point", "polygon_sd", "polygon_area"]


def _points(function, name, x):
    """x as an array of planar points [..., n, 2]."""
    if np.ndim(x) < 2 or np.shape(x)[-1] != 2:
        raise kernels.shape_error(function, name, "[..., n, 2] (planar points)", x)
    return x


def _least(function, name, x, count, letter):
    """x as planar points [..., m, 2] with at least `count` of them (a reference set or ring)."""
    if np.ndim(x) < 2 or np.shape(x)[-1] != 2 or np.shape(x)[-2] < count:
        raise kernels.shape_error(function, name, f"[..., {letter}, 2] with {letter} >= {count}", x)


def _pair(function, names, a, b):
    (a, b), _ = kernels.floats(function, _points(function, names[0], a), _points(function, names[1], b))
    return a, b


# The most reference points or ring vertices an f32 call may have: the index it returns is an f32 number.
_F32_INDICES = 2 ** 24


def _indexable(function, name, x, dtype, letter):
    """Refuses, before any kernel runs, more points than the call's type can return indices of: a kernel's
    refusal reaches an eager caller only once the result is read, wrapped once more by every step that
    read it since."""
    if dtype == np.float32 and np.shape(x)[-2] > _F32_INDICES:
        raise kernels.shape_error(function, name, f"[..., {letter}, 2] with {letter} <= 2^24 = {_F32_INDICES} in "
                                  f"float32, whose returned indices are whole only that far (use float64)", x)


_PAIRWISE = kernels.Kernel(
    "pairwise", ("a", "p"), "corvane_pairwise_fwd", "corvane_pairwise_vjp",
    results=lambda a, p: [batch_dims("pairwise", a.shape[:-2], p.shape[:-2]) + (a.shape[-2], p.shape[-2])],
    grads=(0, 1))


@kernels.rectangular
def pairwise(a, p):
    """Distances between every point of a [..., n, 2] and every point of p [..., m, 2]: [..., n, m]."""
    return kernels.apply(_PAIRWISE, *_pair("pairwise", ("a", "p"), a, p))[0]


def _nearest(function, target):
    count = 2 if function == "closest_point" else 3

    def results(q, r):
        return [batch_dims(function, q.shape[:-2], r.shape[:-2]) + (q.shape[-2],)] * count

    return kernels.Kernel(function, ("q", "r" if function == "closest_point" else "ring"), f"{target}_fwd",
                          f"{target}_vjp", results=results, grads=(0, 1))


_CLOSEST = _nearest("closest_point", "corvane_points_closest_hard")
_POLYGON_SD = _nearest("polygon_sd", "corvane_polygon_sd")


@kernels.rectangular
def closest_point(q, r):
    """For each query of q [..., n, 2]: the distance to its nearest point of r [..., m, 2] (m >= 1) and that
    point's index (the smallest among equally near points). The distance is differentiable. As numpy's
    min and argmin over the distances, a reference point with a NaN coordinate gives every query of its
    item distance NaN and the first such point's index; a NaN query gets distance NaN and index 0. In
    f32 r holds at most 2^24 points (else a ValueError): the kernel's f32 index is whole only that far."""
    _least("closest_point", "r", r, 1, "m")
    q, r = _pair("closest_point", ("q", "r"), q, r)
    _indexable("closest_point", "r", r, r.dtype, "m")
    dist, index = kernels.apply(_CLOSEST, q, r)
    return dist, jax.lax.stop_gradient(index).astype(jnp.int32)


@kernels.rectangular
def polygon_sd(q, ring):
    """Signed distance from each query of q [..., n, 2] to the closed ring [..., v, 2] (negative inside by
    the even-odd rule), the nearest edge e (from vertex e to vertex e + 1, the last one closing the ring)
    and the parameter t of the nearest point along it (0 at its first vertex, 1 at its second). The
    distance and t are differentiable with respect to the queries and the vertices; where t is held at
    0 or 1 (the nearest point is a vertex) its derivative is 0, as is the derivative of a clamp. A vertex
    with a NaN coordinate gives every query of its ring distance NaN, the first edge that touches such a
    vertex and parameter NaN; a NaN query gets distance NaN and edge 0. A NaN t has NaN derivatives. On
    the boundary, where the distance is 0, its gradient with respect to the query is the outward unit
    normal of the returned edge (outward by the even-odd rule): on an edge's interior the derivative
    from either side, on a vertex the derivative along the returned edge. Inside and outside are those
    of the even-odd rule in exact arithmetic. Each edge is measured from its vertex nearer the query
    (the vertex itself where the nearest point is one), so the error follows the query's distance from
    that vertex, not the edge's length nor the coordinates, in f64 and f32 alike: the edge is a nearest
    one up to a tie within rounding, and the gradient points where the exact signed distance grows.
    Where the returned edge and an edge that meets it are equally near (outside in a notch, beside a
    reflex vertex; inside on the bisector of a convex one; the edges that meet at a vertex whatever
    their indices, also across a repeated vertex such as a ring closed by its first vertex again;
    equally near in exact arithmetic, so a query an ulp beside a bisector takes the nearer edge's
    gradient, whichever edge the rounding returned), the distance has a kink and the gradient, with
    respect to the queries and the vertices alike, is the mean of the equally near edges' gradients,
    each edge's own (its own nearest point and t, on its own two vertices): every component lies
    between the one-sided derivatives. Where the equally near edges do not meet (midway between two
    arms of the ring) the gradient is the returned edge's, for the queries and the vertices alike,
    along which the other edge's distance may fall. In f32
    the ring holds at most 2^24 vertices (else a ValueError), as its edge index is an f32 number."""
    _least("polygon_sd", "ring", ring, 3, "v")
    q, ring = _pair("polygon_sd", ("q", "ring"), q, ring)
    _indexable("polygon_sd", "ring", ring, ring.dtype, "v")
    sd, edge, t = kernels.apply(_POLYGON_SD, q, ring)
    edge = jax.lax.stop_gradient(edge)
    return sd, edge.astype(jnp.int32), _edge_parameter(q, ring, edge, jax.lax.stop_gradient(t))


@jax.custom_jvp
def _edge_parameter(q, ring, edge, t):
    """The kernel's t, as it is; its tangent is that of t = dot(q - p0, p1 - p0) / |p1 - p0|^2 on the
    nearest edge (p0, p1) where t lies strictly inside the edge, 0 where it is clamped."""
    return t


@_edge_parameter.defjvp
def _edge_parameter_jvp(primals, tangents):
    q, ring, edge, t = primals
    dq, dring = tangents[:2]
    batch, v = t.shape[:-1], ring.shape[-2]

    def items(x):
        # [..., k, 2] -> batch + (k, 2): a single item serves every batch item.
        inner = x.shape[-2:]
        if x.shape[:-2] != batch:
            x = jnp.broadcast_to(jnp.reshape(x, inner), batch + inner)
        return x

    e = jnp.where(jnp.isfinite(edge), edge, 0).astype(jnp.int32)[..., None]
    ends = kernels.placed("polygon_sd", lambda ring, dring, e: [
        jnp.take_along_axis(items(r), i, axis=-2, mode="clip") for r in (ring, dring) for i in (e, (e + 1) % v)],
        ring, dring, e)
    p0, p1, dp0, dp1 = ends
    d, dd, rel = p1 - p0, dp1 - dp0, items(q) - p0
    length2 = jnp.sum(d * d, axis=-1)
    inside = (t > 0) & (t < 1) & (length2 > 0)
    safe = jnp.where(inside, length2, 1.0)
    # Where t is free it is the projection itself, formed wide by the kernel: no need to form it again.
    dfree = (jnp.sum((items(dq) - dp0) * d, axis=-1) + jnp.sum(rel * dd, axis=-1)
             - 2.0 * t * jnp.sum(d * dd, axis=-1)) / safe
    # Scaling keeps the tangent linear: 1 inside the edge, 0 where t is clamped, NaN where t is NaN.
    scale = jnp.where(inside, 1.0, jnp.where(jnp.isnan(t), jnp.nan, 0.0))
    return t, (dfree * scale).astype(t.dtype)


_AREA = kernels.Kernel("polygon_area", ("ring",), "corvane_polygon_area_fwd", "corvane_polygon_area_vjp",
                       results=lambda ring: [ring.shape[:-2]], grads=(0,))


@kernels.rectangular
def polygon_area(ring):
    """Enclosed area of each closed ring [..., v, 2] (either orientation): [...]."""
    _least("polygon_area", "ring", ring, 1, "v")
    (ring,), _ = kernels.floats("polygon_area", _points("polygon_area", "ring", ring))
    return kernels.apply(_AREA, ring)[0]
