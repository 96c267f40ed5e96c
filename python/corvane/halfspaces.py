"""Halfspaces, rays, ellipses, volumes and overlaps as differentiable JAX functions. Leading (batch)
dimensions of the operands must be equal, or an operand must hold a single item that serves every batch
item. Gradients come from the native vector-Jacobian-product kernels.

>>> from corvane import halfspaces
>>> sd = halfspaces.ellipse_sd(points, centre, axes, angle)          # [..., n]
>>> area = halfspaces.polygon_overlap(p, q)                          # [...]
>>> jax.grad(lambda c: halfspaces.disk_overlap(ring, jnp.append(c, 1.0)))(centre)
"""

from __future__ import annotations

import math

import jax
import jax.numpy as jnp

from . import kernels

__all__ = ["halfspace_sd", "ray_distances", "ellipse_sd", "volume_mc", "polyhedron_volume", "disk_overlap",
           "polygon_overlap"]


def _batch(*leading):
    shapes = [tuple(s) for s in leading if math.prod(s) != 1]
    if any(s != shapes[0] for s in shapes[1:]):
        raise ValueError(f"incompatible batch dimensions {leading}")
    return shapes[0] if shapes else max(leading, key=len)


def _differentiable(fwd, vjp, out_shape, grad_of):
    """A JAX function of the operands through target `fwd`, whose gradient target `vjp` returns the
    cotangents of the operands listed in `grad_of` (the others get zeros)."""

    def raw(*ops):
        dtype = jnp.result_type(*ops)
        ops = [jnp.asarray(o, dtype) for o in ops]
        (out,) = kernels.call(fwd, [jax.ShapeDtypeStruct(out_shape(*ops), dtype)], *ops)
        return out

    @jax.custom_vjp
    def f(*ops):
        return raw(*ops)

    def f_fwd(*ops):
        return raw(*ops), ops

    def f_bwd(ops, cot):
        dtype = jnp.result_type(*ops)
        cast = [jnp.asarray(o, dtype) for o in ops]
        grads = kernels.call(vjp, [jax.ShapeDtypeStruct(cast[i].shape, dtype) for i in grad_of], *cast,
                             jnp.asarray(cot, dtype))
        out = [jnp.zeros_like(o) for o in ops]
        for i, g in zip(grad_of, grads):
            out[i] = kernels.cotangent_like(g, ops[i])
        return tuple(out)

    f.defvjp(f_fwd, f_bwd)
    return f


_halfspace_sd = _differentiable(
    "corvane_halfspace_sd_fwd", "corvane_halfspace_sd_vjp",
    lambda x, a, b, tau: _batch(x.shape[:-2], a.shape[:-2], b.shape[:-1], tau.shape) + (x.shape[-2],), (0, 1, 2))


def halfspace_sd(x, a, b, tau=0.0):
    """Signed distance of points x [..., n, d] to {y : a_i . y <= b_i} (a [..., m, d], b [..., m]): the
    largest normalised residual (a_i . x - b_i) / |a_i|, or its log-sum-exp smoothing at temperature
    tau > 0 ([...] or a scalar). Differentiable in x, a and b."""
    return _halfspace_sd(x, a, b, jnp.asarray(tau))


_ray_distances = _differentiable(
    "corvane_ray_matrix_fwd", "corvane_ray_matrix_vjp",
    lambda x, o, u: _batch(x.shape[:-2], o.shape[:-2], u.shape[:-2]) + (x.shape[-2], o.shape[-2]), (0, 1, 2))


def ray_distances(x, origins, directions):
    """Distances [..., n, R] from points x [..., n, d] to the rays o + t u, t >= 0 (origins and directions
    [..., R, d], d <= 8)."""
    return _ray_distances(x, origins, directions)


_ellipse_sd = _differentiable(
    "corvane_ellipse_sd_fwd", "corvane_ellipse_sd_vjp",
    lambda p, c, ax, th: _batch(p.shape[:-2], c.shape[:-1], ax.shape[:-1], th.shape) + (p.shape[-2],),
    (0, 1, 2, 3))


def ellipse_sd(points, centres, axes, angles):
    """Signed distance (negative inside) of points [..., n, 2] to ellipses with centres [..., 2], semi-axes
    [..., 2] and rotation angles [...] (radians, from the x axis to the first semi-axis)."""
    return _ellipse_sd(points, centres, axes, jnp.asarray(angles))


_volume_mc = _differentiable("corvane_volume_mc", "corvane_volume_mc_vjp", lambda *ops: (), (1, 3))


def volume_mc(samples, a, half_width, b):
    """Monte Carlo volume of {x : a x <= b} (a [m, d], b [m]) from samples [N, d] uniform in [-1, 1]^d,
    scaled to the cube [-half_width, half_width]^d, with a logistic soft indicator (temperature 0.01);
    differentiable in a and b."""
    return _volume_mc(samples, a, jnp.reshape(jnp.asarray(half_width), (1,)), b)


_polyhedron_volume = _differentiable("corvane_polyhedron_volume_fwd", "corvane_polyhedron_volume_vjp",
                                     lambda *ops: (), (0, 1))


def polyhedron_volume(a, b):
    """Exact volume of the polyhedron {x in R^3 : a x <= b} (a [m, 3], b [m]): +inf when unbounded, 0
    when empty. Its gradient comes from the face areas and centroids."""
    return _polyhedron_volume(a, b)


_disk_overlap = _differentiable("corvane_disk_overlap_fwd", "corvane_disk_overlap_vjp",
                                lambda p, d: _batch(p.shape[:-2], d.shape[:-1]), (0, 1))


def disk_overlap(polygons, disks):
    """Area of the intersection of each polygon [..., n, 2] (n >= 3, either orientation) with a disk
    (cx, cy, r) [..., 3]."""
    return _disk_overlap(polygons, disks)


_polygon_overlap = _differentiable("corvane_polygon_overlap_fwd", "corvane_polygon_overlap_vjp",
                                   lambda p, q: _batch(p.shape[:-2], q.shape[:-2]), (0, 1))


def polygon_overlap(p, q):
    """Area of the intersection of polygons p [..., n, 2] and q [..., m, 2] (simple, either orientation)."""
    return _polygon_overlap(p, q)
