"""Physical fields and integrals as differentiable JAX functions: Green's-function superposition of
point sources, integrals along segments across a raster, the probability mass of bivariate normals
inside a polygon and spectral random fields. Gradients come from the native VJP kernels; under
``jax.vmap`` the kernels run once per mapped item.

>>> from corvane import physics
>>> c = physics.green(receptors, sources, q, params, kind=0, vertical=2, images=5)   # [B, R]
>>> jax.grad(lambda q: physics.green(receptors, sources, q, params).sum())(q)
"""

from __future__ import annotations

import jax
import jax.numpy as jnp
import numpy as np

from . import kernels

__all__ = ["green", "ray_integral", "gaussian_polygon_mass", "spectral_field",
           "PLUME", "PUFF", "FRONT", "WELL", "CELL", "NODE", "MAX", "ABOVE"]

# Green's-function kinds and ray-integral modes.
PLUME, PUFF, FRONT, WELL = 0, 1, 2, 3
CELL, NODE, MAX, ABOVE = 0, 1, 2, 3


def _rows(function, operand, x, width, expected):
    """x holds rows of `width` numbers: [width] (one row) or [n, width]."""
    if np.ndim(x) not in (1, 2) or np.shape(x)[-1] != width:
        raise kernels.shape_error(function, operand, expected, x)
    return 1 if np.ndim(x) == 1 else np.shape(x)[0]


# ---- Green's functions ---------------------------------------------------------------------------

_GREEN = kernels.Kernel(
    "green", ("receptors", "sources", "strengths", "params", "kind, vertical, images"), "corvane_green_fwd",
    "corvane_green_vjp", results=lambda rec, src, q, params, config: [(params.size // 11, rec.shape[0])],
    grads=(0, 1, 2, 3), constant=(4,))


@kernels.rectangular
def green(receptors, sources, strengths, params, kind=PLUME, vertical=0, images=0):
    """Field of S point sources at R receptors for each of B parameter rows: [B, R].

    receptors [R, 3], sources [S, 3], strengths [S], params [B, 11] or [11] (wind angle, travel distance,
    crosswind spread coefficient and exponent, vertical spread coefficient and exponent, along-wind
    spread coefficient and exponent, decay rate, lid height, crosswind weight of the well function).
    ``kind``: PLUME, PUFF, FRONT or WELL; ``vertical``: 0 none, 1 one Gaussian of the height difference,
    2 with ground and lid reflections (``images`` pairs on each side). Differentiable in the receptors,
    sources, strengths and params.

    NaN propagates except in one rule of PLUME: a receptor not strictly downwind of a source gets exactly
    G = 0 from it, and so does one whose along-wind offset is NaN (a NaN x or y of the receptor or the
    source, or a NaN wind angle), with zero derivatives."""
    if np.ndim(receptors) != 2 or np.shape(receptors)[-1] != 3:
        raise kernels.shape_error("green", "receptors", "[R, 3]", receptors)
    if np.ndim(sources) != 2 or np.shape(sources)[-1] != 3:
        raise kernels.shape_error("green", "sources", "[S, 3]", sources)
    if np.shape(strengths) != np.shape(sources)[:1]:
        raise kernels.shape_error("green", "strengths", f"[S] = ({np.shape(sources)[0]},) (one per source)", strengths)
    _rows("green", "params", params, 11, "[B, 11] or [11]")
    # Codes beyond their range are refused here as given (a Python integer in its own digits); traced
    # ones by the kernel, in the same words.
    for name, said, v, below, expected in (
            ("kind", "kind", kind, WELL + 1, "PLUME, PUFF, FRONT or WELL (0 to 3)"),
            ("vertical", "vertical", vertical, 3, "0, 1 or 2"),
            ("images", "image count", images, 2 ** 32, "a whole number from 0 to 4294967295")):
        code = kernels.whole("green", name, v)
        if code is not None and code >= below:
            raise ValueError(f"green: {said} must be {expected}, got {kernels.given(v)}")
    ops, dtype = kernels.floats("green", receptors, sources, strengths, params)
    config = jnp.stack([kernels.exactly("green", name, v, dtype, below=below).reshape(())
                        for name, v, below in (("kind", kind, WELL + 1), ("vertical", vertical, 3),
                                               ("images", images, 2 ** 32))])
    return kernels.apply(_GREEN, *ops, config)[0]


# ---- Ray integrals -------------------------------------------------------------------------------

def _ray_derived(ops, results, cots, grads):
    # The walk depends on a segment only through its position relative to the raster: moving the
    # origin moves every segment the other way; stretching a cell scales the segments' offsets from
    # the origin inversely, and a length-weighted mode scales each segment's value by how much its
    # direction stretches (d_k^2 / |d|^2 along axis k; MAX takes no length). An infinite end stands for
    # its limit: its direction is its infinite axis, and its coordinates, whose derivatives are 0, move
    # nothing (no 0 * inf); a segment with no value (a miss) stretches nothing.
    values, origin, cell, segments, threshold, mode = ops
    ds = grads[1]                                                   # [M, 2, 2]
    d = segments[:, 1] - segments[:, 0]                             # [M, 2]
    length2 = (d * d).sum(axis=-1, keepdims=True)
    stretch = jnp.where(length2 > 0, d * d / jnp.where(length2 > 0, length2, 1), 0)
    stretch = jnp.where(jnp.isinf(d).any(axis=-1, keepdims=True), jnp.isinf(d).astype(d.dtype), stretch)
    weighted = (cots[0] * results[0]).sum(axis=0)[:, None]         # [M, 1]
    scale = jnp.where(mode[0] == MAX, 0, 1).astype(values.dtype)
    moved = jnp.where(ds == 0, 0, ds * (segments - origin))
    dcell = (scale * jnp.where(weighted == 0, 0, weighted * stretch).sum(axis=0) - moved.sum(axis=(0, 1))) / cell
    return {1: -ds.sum(axis=(0, 1)), 2: dcell}


_RAY = kernels.Kernel(
    "ray_integral", ("values", "origin", "cell", "segments", "threshold", "mode"), "corvane_ray_integral_fwd",
    "corvane_ray_integral_vjp",
    results=lambda values, o, c, seg, thr, mode: [(values.size // (values.shape[-2] * values.shape[-1])
                                                   if values.shape[-2] * values.shape[-1] else 0, seg.shape[0])],
    grads=(0, 3), derived=_ray_derived, derived_of=(1, 2), constant=(4, 5))


@kernels.rectangular
def ray_integral(values, origin, cell, segments, mode=CELL, threshold=0.0):
    """Value of each segment [M, 2, 2] over each raster of values [ny, nx] or [B, ny, nx]: [B, M].

    The raster's node or cell (0, 0) lies at ``origin`` [2] with spacing ``cell`` [2] (x first).
    ``mode``: CELL (line integral of cell values), NODE (of the bilinear interpolant of node values),
    MAX (largest cell value met) or ABOVE (length inside cells above ``threshold``). Differentiable in
    the values, origin, cell and segments; ``threshold`` and ``mode`` may be traced (under jit and vmap)
    and have no derivative (the value is piecewise constant in the threshold).

    A NaN origin or segment coordinate gives NaN values and derivatives in every mode, and a NaN value of
    a cell (or node) the segment crosses gives NaN in CELL and NODE. The comparisons of the other modes
    read NaN as false: MAX never takes a NaN cell (0 when it meets no other) and ABOVE never counts one,
    and a NaN threshold gives 0. A cell size that is not greater than 0 (NaN included) is refused.

    An infinite segment coordinate stands for its limit as it grows: (-inf, y) -> (inf, y) is the line at
    height y; an end at infinity along one axis with a finite other end is the axis-parallel ray from the
    finite end; a segment whose ends lie beyond one edge of the raster, or at infinity along different
    axes, misses it (0 in every mode). Where there is no limit (an end infinite in both coordinates, a
    line (-inf, a) -> (inf, b) with a != b, an infinite origin) the value is NaN in every mode, as for a
    NaN coordinate. Derivatives by an infinite coordinate are 0; a level line's derivative by its
    height is split evenly between its two ends.

    Where a slanted segment passes through a grid corner, or starts or ends on a grid line, the value
    is continuous but its derivative jumps; the gradient is then the derivative from one side, the same
    everywhere along the segment: that of the segment moved a little along x in its own x direction and
    against its y direction (so it meets the vertical grid line of a corner first). This holds at the
    corners of the raster too; a segment that meets the raster only at a point misses it (value and
    gradient 0). A segment that passes beside a grid corner, however near, takes it on its own side.

    A cell counts only for a piece of the segment of positive length inside it, in every mode: a segment
    of length zero meets no cell, so its value is 0 in every mode (MAX included) and its values gradient
    is 0. Its derivative by each end coordinate is the one-sided one as that coordinate grows (the
    segment then runs from its point into the cell on that side, on a grid line the cell on the line's
    higher side): that cell's value in CELL, the interpolant at the point in NODE, 1 or 0 in ABOVE, and 0
    where that side lies beyond the raster's far edge."""
    if np.ndim(values) not in (2, 3):
        raise kernels.shape_error("ray_integral", "values", "[ny, nx] or [B, ny, nx]", values)
    for name, v in (("origin", origin), ("cell", cell)):
        if np.shape(v) != (2,):
            raise kernels.shape_error("ray_integral", name, "(2,)", v)
    if np.ndim(segments) != 3 or np.shape(segments)[1:] != (2, 2):
        raise kernels.shape_error("ray_integral", "segments", "[M, 2, 2]", segments)
    code = kernels.whole("ray_integral", "mode", mode)
    if code is not None and code > ABOVE:
        raise ValueError(f"ray_integral: mode must be CELL, NODE, MAX or ABOVE (0 to 3), got {kernels.given(mode)}")
    if code == NODE and min(np.shape(values)[-2:]) < 2:
        raise kernels.shape_error("ray_integral", "values", "[ny, nx] or [B, ny, nx] with ny, nx >= 2 nodes in mode "
                                  "NODE", values)
    if np.size(threshold) != 1:
        raise kernels.shape_error("ray_integral", "threshold", "() (a scalar)", threshold)
    ops, dtype = kernels.floats("ray_integral", values, origin, cell, segments, threshold, mode,
                                exact={5: ("mode", ABOVE + 1)})
    if not isinstance(cell, jax.core.Tracer) or jnp.issubdtype(cell.dtype, jnp.floating):
        ops[2] = kernels.widened(kernels.numeric(cell), dtype)  # an f32 subnormal size too, exactly
    if not isinstance(ops[2], jax.core.Tracer) and not (np.asarray(ops[2]) > 0).all():
        sizes = kernels.numeric(np.asarray(cell) if isinstance(cell, (list, tuple)) else cell)
        cells = ", ".join(map(kernels.given, sizes))
        # a size the call's dtype rounds to 0 (1e-50 in f32) is quoted as given too
        held = "" if not (np.asarray(sizes, np.float64) > 0).all() else f" in {dtype.name} (the call's dtype)"
        raise ValueError(f"ray_integral: cell sizes must be greater than 0{held}, got ({cells})")
    ops[4], ops[5] = ops[4].reshape(1), ops[5].reshape(1)
    return kernels.apply(_RAY, *ops)[0]


# ---- Gaussian mass over a polygon ----------------------------------------------------------------

_GAUSS_POLYGON = kernels.Kernel(
    "gaussian_polygon_mass", ("mean", "factor", "vertices"), "corvane_gaussian_polygon_fwd",
    "corvane_gaussian_polygon_vjp",
    results=lambda mean, factor, v: [(max(mean.size // 2, factor.size // 3) if mean.size and factor.size else 0,)],
    grads=(0, 1, 2))


@kernels.rectangular
def gaussian_polygon_mass(mean, factor, vertices):
    """P(X in polygon) for X ~ N(mean, L L^T): mean [B?, 2], factor [B?, 3] = (l11, l21, l22) of the lower
    factor L, vertices [V, 2] with V >= 3 (one ring shared by every item, either orientation; fewer
    vertices enclose nothing and raise a ValueError): [B]. Differentiable in every operand."""
    bm = _rows("gaussian_polygon_mass", "mean", mean, 2, "[2] or [B, 2]")
    bf = _rows("gaussian_polygon_mass", "factor", factor, 3, "[3] or [B, 3] (l11, l21, l22)")
    kernels.batch_count("gaussian_polygon_mass", ("mean", "factor"), (bm, bf))
    if np.ndim(vertices) != 2 or np.shape(vertices)[-1] != 2 or np.shape(vertices)[0] < 3:
        raise kernels.shape_error("gaussian_polygon_mass", "vertices", "[V, 2] with V >= 3", vertices)
    return kernels.apply(_GAUSS_POLYGON, *kernels.floats("gaussian_polygon_mass", mean, factor, vertices)[0])[0]


# ---- Spectral random fields ----------------------------------------------------------------------

_SPECTRAL = kernels.Kernel(
    "spectral_field", ("points", "modes", "phases", "length", "sigma"), "corvane_spectral_fwd",
    "corvane_spectral_vjp",
    results=lambda points, modes, phases, length, sigma: [(max(length.size, sigma.size), points.shape[0])],
    grads=(0, 1, 2, 3, 4))


@kernels.rectangular
def spectral_field(points, modes, phases, length, sigma):
    """sigma * sqrt(2 / N) * sum_n cos(w_n . x / length + phi_n) at points [P, d] with modes [N, d] and
    phases [N], for each of the B pairs (length, sigma) ([B] each; a single value serves every pair):
    [B, P]. Differentiable in every operand."""
    if np.ndim(points) != 2:
        raise kernels.shape_error("spectral_field", "points", "[P, d]", points)
    d = np.shape(points)[-1]
    if np.ndim(modes) != 2 or np.shape(modes)[-1] != d or np.shape(modes)[0] == 0:
        # sqrt(2 / N) has no value for N = 0.
        raise kernels.shape_error("spectral_field", "modes", f"[N, {d}] with N >= 1 (d = {d} from points)", modes)
    if np.shape(phases) != np.shape(modes)[:1]:
        raise kernels.shape_error("spectral_field", "phases", f"[N] = ({np.shape(modes)[0]},) (one per mode)", phases)
    for name, v in (("length", length), ("sigma", sigma)):
        if np.ndim(v) > 1:
            raise kernels.shape_error("spectral_field", name, "() or [B]", v)
    kernels.batch_count("spectral_field", ("length", "sigma"), (np.size(length), np.size(sigma)))
    (points, modes, phases, length, sigma), _ = kernels.floats("spectral_field", points, modes, phases, length, sigma)
    return kernels.apply(_SPECTRAL, points, modes, phases, jnp.atleast_1d(length), jnp.atleast_1d(sigma))[0]
