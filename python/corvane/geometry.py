"""Planar geometry as differentiable JAX functions: pairwise distances, the closest reference point and
the signed distance to a polygon. Points are [..., n, 2] arrays; the leading (batch) dimensions of two
operands must be equal, or one of them must hold a single item that serves every batch item. Gradients
come from the native vector-Jacobian-product kernels.

>>> from corvane import geometry
>>> sd, edge, t = geometry.polygon_sd(points, ring)
>>> jax.grad(lambda p: jnp.sum(geometry.polygon_sd(p, ring)[0] ** 2))(points)
"""

from __future__ import annotations

import math

import jax
import jax.numpy as jnp

from . import kernels

__all__ = ["pairwise", "closest_point", "polygon_sd", "polygon_area"]


def _batch(*leading):
    """The result's batch dimensions: equal leading shapes, or one operand of a single item."""
    shapes = [tuple(s) for s in leading if math.prod(s) != 1]
    if any(s != shapes[0] for s in shapes[1:]):
        raise ValueError(f"geometry: incompatible batch dimensions {leading}")
    return shapes[0] if shapes else max(leading, key=len)


def _common(*arrays):
    dtype = kernels.float_dtype("geometry", *arrays)
    return [jnp.asarray(a, dtype) for a in arrays], dtype


def _points(function, name, x):
    """x as an array of planar points [..., n, 2]."""
    x = jnp.asarray(x)
    if x.ndim < 2 or x.shape[-1] != 2:
        raise ValueError(f"{function}: {name} must be planar points of shape [..., n, 2], got shape {x.shape}")
    return x


def _vjp_outputs(operands, dtype):
    return [jax.ShapeDtypeStruct(o.shape, dtype) for o in operands]


def pairwise(a, p):
    """Distances between every point of a [..., n, 2] and every point of p [..., m, 2]: [..., n, m]."""
    return _pairwise(_points("pairwise", "a", a), _points("pairwise", "p", p))


@jax.custom_vjp
def _pairwise(a, p):
    (a, p), dtype = _common(a, p)
    shape = _batch(a.shape[:-2], p.shape[:-2]) + (a.shape[-2], p.shape[-2])
    (d,) = kernels.call("corvane_pairwise_fwd", [jax.ShapeDtypeStruct(shape, dtype)], a, p)
    return d


def _pairwise_fwd(a, p):
    return _pairwise(a, p), (a, p)


def _pairwise_bwd(res, cot):
    (a, p), dtype = _common(*res)
    da, dp = kernels.call("corvane_pairwise_vjp", _vjp_outputs([a, p], dtype), a, p, jnp.asarray(cot, dtype))
    return kernels.cotangent_like(da, res[0]), kernels.cotangent_like(dp, res[1])


_pairwise.defvjp(_pairwise_fwd, _pairwise_bwd)


def _closest_point_raw(q, r):
    (q, r), dtype = _common(q, r)
    shape = _batch(q.shape[:-2], r.shape[:-2]) + (q.shape[-2],)
    return kernels.call("corvane_points_closest_hard_fwd", [jax.ShapeDtypeStruct(shape, dtype)] * 2, q, r)


@jax.custom_vjp
def _closest_point(q, r):
    return tuple(_closest_point_raw(q, r))


def _closest_fwd(q, r):
    out = _closest_point(q, r)
    return out, (q, r, out[1])


def _closest_bwd(res, cots):
    q, r, index = res
    (qq, rr), dtype = _common(q, r)
    dq, dr = kernels.call("corvane_points_closest_hard_vjp", _vjp_outputs([qq, rr], dtype), qq, rr, index,
                          jnp.asarray(cots[0], dtype))
    return kernels.cotangent_like(dq, q), kernels.cotangent_like(dr, r)


_closest_point.defvjp(_closest_fwd, _closest_bwd)


def closest_point(q, r):
    """For each query of q [..., n, 2]: the distance to its nearest point of r [..., m, 2] and that point's
    index (the smallest among equally near points). The distance is differentiable."""
    dist, index = _closest_point(_points("closest_point", "q", q), _points("closest_point", "r", r))
    return dist, jax.lax.stop_gradient(index).astype(jnp.int32)


def _polygon_sd_raw(q, ring):
    (q, ring), dtype = _common(q, ring)
    shape = _batch(q.shape[:-2], ring.shape[:-2]) + (q.shape[-2],)
    return kernels.call("corvane_polygon_sd_fwd", [jax.ShapeDtypeStruct(shape, dtype)] * 3, q, ring)


@jax.custom_vjp
def _polygon_sd(q, ring):
    return tuple(_polygon_sd_raw(q, ring))


def _sd_fwd(q, ring):
    out = _polygon_sd(q, ring)
    return out, (q, ring, out[1], out[2])


def _sd_bwd(res, cots):
    q, ring, edge, t = res
    (qq, rr), dtype = _common(q, ring)
    dq, dr = kernels.call("corvane_polygon_sd_vjp", _vjp_outputs([qq, rr], dtype), qq, rr, edge, t,
                          jnp.asarray(cots[0], dtype))
    return kernels.cotangent_like(dq, q), kernels.cotangent_like(dr, ring)


_polygon_sd.defvjp(_sd_fwd, _sd_bwd)


def polygon_sd(q, ring):
    """Signed distance from each query of q [..., n, 2] to the closed ring [..., v, 2] (negative inside by
    the even-odd rule), the nearest edge and the parameter along it. The distance is differentiable with
    respect to the queries and the vertices."""
    sd, edge, t = _polygon_sd(_points("polygon_sd", "q", q), _points("polygon_sd", "ring", ring))
    return sd, jax.lax.stop_gradient(edge).astype(jnp.int32), jax.lax.stop_gradient(t)


def polygon_area(ring):
    """Enclosed area of each closed ring [..., v, 2] (either orientation): [...]."""
    ring = _points("polygon_area", "ring", ring)
    return _polygon_area(jnp.asarray(ring, kernels.float_dtype("polygon_area", ring)))


@jax.custom_vjp
def _polygon_area(ring):
    (area,) = kernels.call("corvane_polygon_area_fwd", [jax.ShapeDtypeStruct(ring.shape[:-2], ring.dtype)], ring)
    return area


def _area_fwd(ring):
    return _polygon_area(ring), ring


def _area_bwd(ring, cot):
    (g,) = kernels.call("corvane_polygon_area_vjp", [jax.ShapeDtypeStruct(ring.shape, ring.dtype)], ring,
                        jnp.asarray(cot, ring.dtype))
    return (kernels.cotangent_like(g, ring),)


_polygon_area.defvjp(_area_fwd, _area_bwd)
