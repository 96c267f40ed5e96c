"""Halfspaces, rays, ellipses, volumes and overlaps as differentiable JAX functions. Leading (batch)
dimensions of the operands must be equal, or an operand must hold a single item that serves every batch
item. Gradients come from the native vector-Jacobian-product kernels.

>>> from corvane import halfspaces
>>> sd = halfspaces.ellipse_sd(points, centre, axes, angle)          # [..., n]
>>> area = halfspaces.polygon_overlap(p, q)                          # [...]
>>> jax.grad(lambda c: halfspaces.disk_overlap(ring, jnp.append(c, 1.0)))(centre)
"""

from __future__ import annotations

import jax.numpy as jnp
import numpy as np

from . import kernels
from .kernels import batch_dims

__all__ = ["halfspace_sd", "ray_distances", "ellipse_sd", "volume_mc", "polyhedron_volume", "disk_overlap",
           "polygon_overlap"]


def _need(function, operand, x, ndim, last=None, expected="", vertices=0):
    """x has at least `ndim` dimensions, where given the last size `last`, and at least `vertices` rows
    (a ring of fewer has no area to overlap)."""
    if np.ndim(x) < ndim or (last is not None and np.shape(x)[-1] != last) or (vertices and np.shape(x)[-2] < vertices):
        raise kernels.shape_error(function, operand, expected, x)


def _halfspace_kernel(scalar_tau):
    # A scalar tau takes its cotangent from the VJP target's fourth result (each point's entropy of its
    # soft weights, times its cotangent); a batched one has no derivative.
    return kernels.Kernel(
        "halfspace_sd", ("x", "a", "b", "tau"), "corvane_halfspace_sd_fwd", "corvane_halfspace_sd_vjp",
        results=lambda x, a, b, tau: [batch_dims("halfspace_sd", x.shape[:-2], a.shape[:-2], b.shape[:-1], tau.shape)
                                      + (x.shape[-2],)],
        grads=(0, 1, 2, 3) if scalar_tau else (0, 1, 2))


_HALFSPACE = {True: _halfspace_kernel(True), False: _halfspace_kernel(False)}


@kernels.rectangular
def halfspace_sd(x, a, b, tau=0.0):
    """Signed distance of points x [..., n, d] to {y : a_i . y <= b_i} (a [..., m, d], b [..., m]): the
    largest normalised residual (a_i . x - b_i) / |a_i|, or its log-sum-exp smoothing at temperature
    tau > 0 ([...] or a scalar). Differentiable in x, a and b, and in a scalar tau. A NaN residual makes
    the point's distance NaN, hard or soft, and every row's share of its gradient NaN.

    A zero row (a_i = 0) bounds nothing when b_i >= 0 and everything when b_i < 0: its residual is -inf or
    +inf (the padding rows a = 0, b = 0 of a batch of polytopes change nothing). With no rows (m = 0) the
    distance is -inf, as with d = 0 unless some b_i < 0 (+inf). An infinite distance is the same hard or
    soft, and its gradients are 0."""
    _need("halfspace_sd", "x", x, 2, expected="[..., n, d]")
    d = np.shape(x)[-1]
    _need("halfspace_sd", "a", a, 2, d, f"[..., m, {d}] (d = {d} from x)")
    m = np.shape(a)[-2]
    _need("halfspace_sd", "b", b, 1, m, f"[..., {m}] (m = {m} rows of a)")
    ops, _ = kernels.floats("halfspace_sd", x, a, b, tau)
    if m == 0 or d == 0:
        return _rowless_sd(*ops)
    return kernels.apply(_HALFSPACE[ops[3].ndim == 0], *ops)[0]


def _rowless_sd(x, a, b, tau):
    """halfspace_sd where every row is a zero row (d = 0) or there is none (m = 0): -inf, +inf where some
    b < 0, NaN where some b or tau is NaN; the same for every point, and constant in every operand."""
    lead = batch_dims("halfspace_sd", x.shape[:-2], a.shape[:-2], b.shape[:-1], tau.shape)
    item = lambda v: v.reshape(() if v.size == 1 else lead)
    r = jnp.where(b < 0, jnp.inf, jnp.where(b >= 0, -jnp.inf, jnp.nan)).max(axis=-1, initial=-jnp.inf)
    v = jnp.where(jnp.isnan(item(tau)), jnp.nan, item(r))
    kernels.result_fits("halfspace_sd", (x, a, b, tau), lead + x.shape[-2:-1], v.dtype)
    return jnp.broadcast_to(v[..., None], lead + (x.shape[-2],))


_RAYS = kernels.Kernel(
    "ray_distances", ("x", "origins", "directions"), "corvane_ray_matrix_fwd", "corvane_ray_matrix_vjp",
    results=lambda x, o, u: [batch_dims("ray_distances", x.shape[:-2], o.shape[:-2], u.shape[:-2])
                             + (x.shape[-2], o.shape[-2])], grads=(0, 1, 2))


@kernels.rectangular
def ray_distances(x, origins, directions):
    """Distances [..., n, R] from points x [..., n, d] to the rays o + t u, t >= 0 (origins and directions
    [..., R, d], d <= 8). Differentiable in every operand. A direction of any nonzero length is measured
    at its own power-of-two scale (no norm floor), so a direction scaled by 2^k, k from -1000 to 1000,
    gives the same distances and cotangents, its own scaled by 2^-k; a zero direction makes the ray its
    origin. With d = 0 every point and ray is the one point of R^0: every distance is 0."""
    _need("ray_distances", "x", x, 2, expected="[..., n, d] with d <= 8")
    d = np.shape(x)[-1]
    if d > 8:
        raise kernels.shape_error("ray_distances", "x", "[..., n, d] with d <= 8", x)
    _need("ray_distances", "origins", origins, 2, d, f"[..., R, {d}] (d = {d} from x)")
    r = np.shape(origins)[-2]
    _need("ray_distances", "directions", directions, 2, d, f"[..., {r}, {d}] (as origins)")
    if np.shape(directions)[-2] != r:
        raise kernels.shape_error("ray_distances", "directions", f"[..., {r}, {d}] (as origins)", directions)
    ops, dtype = kernels.floats("ray_distances", x, origins, directions)
    if d == 0:
        (shape,) = _RAYS.results(*ops)
        kernels.result_fits("ray_distances", ops, shape, dtype)
        return jnp.zeros(shape, dtype)
    return kernels.apply(_RAYS, *ops)[0]


_ELLIPSE = kernels.Kernel(
    "ellipse_sd", ("points", "centres", "axes", "angles"), "corvane_ellipse_sd_fwd", "corvane_ellipse_sd_vjp",
    results=lambda p, c, ax, th: [batch_dims("ellipse_sd", p.shape[:-2], c.shape[:-1], ax.shape[:-1], th.shape)
                                  + (p.shape[-2],)], grads=(0, 1, 2, 3))


@kernels.rectangular
def ellipse_sd(points, centres, axes, angles):
    """Signed distance (negative inside) of points [..., n, 2] to ellipses with centres [..., 2], semi-axes
    [..., 2] and rotation angles [...] (radians, from the x axis to the first semi-axis). Differentiable
    in every operand."""
    _need("ellipse_sd", "points", points, 2, 2, "[..., n, 2]")
    _need("ellipse_sd", "centres", centres, 1, 2, "[..., 2]")
    _need("ellipse_sd", "axes", axes, 1, 2, "[..., 2]")
    return kernels.apply(_ELLIPSE, *kernels.floats("ellipse_sd", points, centres, axes, angles)[0])[0]


_VOLUME_MC = kernels.Kernel("volume_mc", ("samples", "a", "half_width", "b"), "corvane_volume_mc",
                            "corvane_volume_mc_vjp", results=lambda *ops: [()], grads=(1, 3))


@kernels.rectangular
def volume_mc(samples, a, half_width, b):
    """Monte Carlo volume of {x : a x <= b} (a [m, d], b [m]) from samples [N, d] (N >= 1) uniform in
    [-1, 1]^d, scaled to the cube [-half_width, half_width]^d (half_width a scalar), with a logistic soft
    indicator (temperature 0.01). Differentiable in a and b; the samples and half_width have no derivative
    (differentiating them raises an error). A NaN in samples, a, half_width or b gives a NaN estimate
    and NaN gradients."""
    if np.ndim(samples) != 2 or np.shape(samples)[0] == 0:
        # no samples estimate no volume
        raise kernels.shape_error("volume_mc", "samples", "[N, d] with N >= 1", samples)
    d = np.shape(samples)[-1]
    if np.ndim(a) != 2 or np.shape(a)[-1] != d:
        raise kernels.shape_error("volume_mc", "a", f"[m, {d}] (d = {d} from samples)", a)
    if np.shape(b) != np.shape(a)[:1]:
        raise kernels.shape_error("volume_mc", "b", f"[m] = ({np.shape(a)[0]},) (one offset per row of a)", b)
    if np.size(half_width) != 1:
        raise kernels.shape_error("volume_mc", "half_width", "() (a scalar)", half_width)
    (samples, a, half_width, b), _ = kernels.floats("volume_mc", samples, a, half_width, b)
    return kernels.apply(_VOLUME_MC, samples, a, half_width.reshape(1), b)[0]


_POLYHEDRON = kernels.Kernel("polyhedron_volume", ("a", "b"), "corvane_polyhedron_volume_fwd",
                             "corvane_polyhedron_volume_vjp", results=lambda a, b: [()], grads=(0, 1))


@kernels.rectangular
def polyhedron_volume(a, b):
    """Exact volume of the polyhedron {x in R^3 : a x <= b} (a [m, 3], b [m]). Decided first, in this
    order: empty (no point satisfies every row) -> 0; flat (no interior: the rows pin the set to a
    plane, such as one plane written as two opposite rows, a line or a point) -> 0; unbounded (interior,
    and some y != 0 with a y <= 0 for every row, decided from the rows, not the set's size) -> +inf.
    Each decision is exact on the rows as given (no rounding or row order changes it); a bounded set
    reads +inf only where its volume overflows, and then has the gradient of its face areas (+inf where
    an area overflows too, never NaN). Where a gradient component overflows with its row's face
    (A_i / |a_i| times the set's reach on an axis), a centroid coordinate 0 to its rounding (2^-40 of
    that reach) gives 0, the exact component, not +-inf or NaN.
    A volume of 0 has zero gradients, an unbounded set's +inf NaN gradients. NaN in a or b gives NaN (value and gradient);
    a row with offset +inf bounds nothing (zero gradient). A bounded set gives its volume however long
    it is beside its planes' distances. Its gradient comes from the
    face areas and centroids. Its error follows the set's own extent on each side, not the set's
    distance from the origin, its longest side, nor the scale of the rows: long thin sets, along the
    axes or across them, keep their volume to a few ulps up to aspect ratios of 1e15; faces share their
    vertices, so nearly coincident faces keep the volume to rounding.

    Of parallel planes the tighter carries the face, in either order; rows whose normals are exactly
    parallel compare their offsets exactly. A row repeated, or a positive multiple of it, rounded, is one
    plane where the normalised normals agree to 2^-49 of each coordinate and the planes lie within 2^-47
    of the set's size of each other at the set (about the face centroids' mean by area; the size the
    farthest face centroid's distance from it): every copy cuts, so the volume is that of the rows as
    given, and the face's whole gradient goes to the lowest-index copy of those no exactly parallel copy
    is tighter than, whatever the mix of exact and rounded copies and their order, on every path (thin
    sets and exactly measured ones too); the other copies get zero. So each copy's db is its one-sided
    derivative at steps beyond the copies' rounding: the lowest copy's when its plane moves in (the set
    shrinks, the others bound nothing new), the later copies' when theirs moves out (nothing changes);
    moving every copy together gives their sum. Copies further apart at the set (most rounded multiples of
    a plane a thousand or more set sizes from the origin, rows nudged further, float32 multiples, turned
    by 1e-7) are planes of their own: the tighter across the set takes the face, each row's exact derivative. So
    is a set whose faces' normals lie in one plane to 2^-40 (a sliver closed only by copies that differ
    by their rounding): each row keeps its own face."""
    if np.ndim(a) != 2 or np.shape(a)[-1] != 3:
        raise kernels.shape_error("polyhedron_volume", "a", "[m, 3]", a)
    if np.shape(b) != np.shape(a)[:1]:
        raise kernels.shape_error("polyhedron_volume", "b", f"[m] = ({np.shape(a)[0]},) (one offset per row of a)", b)
    return kernels.apply(_POLYHEDRON, *kernels.floats("polyhedron_volume", a, b)[0])[0]


_DISK = kernels.Kernel("disk_overlap", ("polygons", "disks"), "corvane_disk_overlap_fwd", "corvane_disk_overlap_vjp",
                       results=lambda p, d: [batch_dims("disk_overlap", p.shape[:-2], d.shape[:-1])], grads=(0, 1))


@kernels.rectangular
def disk_overlap(polygons, disks):
    """Area of the intersection of each polygon [..., n, 2] (n >= 3, either orientation) with a disk
    (cx, cy, r) [..., 3]. Differentiable in both. A negative r measures the disk of radius |r|; a NaN or
    infinite coordinate or radius gives a NaN area and NaN gradients for its item. A self-intersecting
    polygon counts each part of the disk by its winding number, read in the polygon's own orientation."""
    _need("disk_overlap", "polygons", polygons, 2, 2, "[..., n, 2] with n >= 3", vertices=3)
    _need("disk_overlap", "disks", disks, 1, 3, "[..., 3] (cx, cy, r)")
    return kernels.apply(_DISK, *kernels.floats("disk_overlap", polygons, disks)[0])[0]


_POLYGONS = kernels.Kernel("polygon_overlap", ("p", "q"), "corvane_polygon_overlap_fwd",
                           "corvane_polygon_overlap_vjp",
                           results=lambda p, q: [batch_dims("polygon_overlap", p.shape[:-2], q.shape[:-2])],
                           grads=(0, 1))


@kernels.rectangular
def polygon_overlap(p, q):
    """Area of the intersection of polygons p [..., n, 2] and q [..., m, 2] (n, m >= 3; simple, either
    orientation). Differentiable in both. Rings that coincide, share edges or touch, or whose edges run
    along one line as decimals (turned rectangles slid along an edge, grid cells and parcels), are
    measured to rounding (a few ulps of their own extent squared), far from the origin and at any scale
    too; the result lies in [0, the smaller area] within that. A NaN or infinite coordinate makes the
    pair's area and its whole gradient NaN."""
    _need("polygon_overlap", "p", p, 2, 2, "[..., n, 2] with n >= 3", vertices=3)
    _need("polygon_overlap", "q", q, 2, 2, "[..., m, 2] with m >= 3", vertices=3)
    return kernels.apply(_POLYGONS, *kernels.floats("polygon_overlap", p, q)[0])[0]
