"""Physical fields and integrals as differentiable JAX functions: Green's-function superposition of
point sources, integrals along segments across a raster, the probability mass of bivariate normals
inside a polygon and spectral random fields. Gradients come from the native VJP kernels; under
``jax.vmap`` the kernels run once per mapped item.

>>> from corvane import physics
>>> c = physics.green(receptors, sources, q, params, kind=0, vertical=2, images=5)   # [B, R]
>>> jax.grad(lambda q: physics.green(receptors, sources, q, params).sum())(q)
"""

from __future__ import annotations

from functools import partial

import jax
import jax.numpy as jnp

from . import kernels

__all__ = ["green", "ray_integral", "gaussian_polygon_mass", "spectral_field",
           "PLUME", "PUFF", "FRONT", "WELL", "CELL", "NODE", "MAX", "ABOVE"]

# Green's-function kinds and ray-integral modes.
PLUME, PUFF, FRONT, WELL = 0, 1, 2, 3
CELL, NODE, MAX, ABOVE = 0, 1, 2, 3


_call = kernels.call


def _common(*arrays):
    dtype = kernels.float_dtype("physics", *arrays)
    return [jnp.asarray(a, dtype) for a in arrays], dtype


def _like(operands, dtype):
    return [jax.ShapeDtypeStruct(o.shape, dtype) for o in operands]


# ---- Green's functions ---------------------------------------------------------------------------

@kernels.vjp_pair("physics", "corvane_green_fwd", "corvane_green_vjp", n_diff=4)
def _green(receptors, sources, strengths, params, config):
    return (params.size // 11, receptors.size // 3)


def green(receptors, sources, strengths, params, kind=PLUME, vertical=0, images=0):
    """Field of S point sources at R receptors for each of B parameter rows: [B, R].

    receptors [R, 3], sources [S, 3], strengths [S], params [B, 11] (wind angle, travel distance,
    crosswind spread coefficient and exponent, vertical spread coefficient and exponent, along-wind
    spread coefficient and exponent, decay rate, lid height, crosswind weight of the well function).
    ``vertical``: 0 none, 1 one Gaussian of the height difference, 2 with ground and lid reflections
    (``images`` pairs on each side)."""
    return _green(receptors, sources, strengths, params, jnp.asarray([kind, vertical, images]))


# ---- Ray integrals -------------------------------------------------------------------------------

@partial(jax.custom_vjp, nondiff_argnums=(4, 5))
def ray_integral(values, origin, cell, segments, mode=CELL, threshold=0.0):
    """Value of each segment [M, 2, 2] over each raster of values [B?, ny, nx]: [B, M].

    ``mode``: CELL (line integral of cell values), NODE (of the bilinear interpolant of node values),
    MAX (largest cell value met) or ABOVE (length inside cells above ``threshold``)."""
    ops, dtype = _common(values, origin, cell, segments)
    ny, nx = ops[0].shape[-2:]
    shape = (ops[0].size // (ny * nx), ops[3].size // 4)
    extra = jnp.asarray([threshold], dtype), jnp.asarray([mode], dtype)
    (out,) = _call("corvane_ray_integral_fwd", [jax.ShapeDtypeStruct(shape, dtype)], *ops, *extra)
    return out


def _ray_fwd(values, origin, cell, segments, mode, threshold):
    ops = (values, origin, cell, segments)
    return ray_integral(*ops, mode, threshold), ops


def _ray_bwd(mode, threshold, ops, cot):
    wide, dtype = _common(*ops)
    extra = jnp.asarray([threshold], dtype), jnp.asarray([mode], dtype)
    dv, ds = _call("corvane_ray_integral_vjp", _like([wide[0], wide[3]], dtype), *wide, *extra,
                   jnp.asarray(cot, dtype))
    origin, cell = ops[1], ops[2]
    return (kernels.cotangent_like(dv, ops[0]), jnp.zeros_like(origin), jnp.zeros_like(cell),
            kernels.cotangent_like(ds, ops[3]))


ray_integral.defvjp(_ray_fwd, _ray_bwd)


# ---- Gaussian mass over a polygon ----------------------------------------------------------------

@kernels.vjp_pair("physics", "corvane_gaussian_polygon_fwd", "corvane_gaussian_polygon_vjp")
def gaussian_polygon_mass(mean, factor, vertices):
    """P(X in polygon) for X ~ N(mean, L L^T): mean [B?, 2], factor [B?, 3] = (l11, l21, l22) of the lower
    factor L, vertices [V, 2] (one ring shared by every item, either orientation): [B]."""
    bm, bf = mean.size // 2, factor.size // 3
    return (bf if bm == 1 else bm,)


# ---- Spectral random fields ----------------------------------------------------------------------

@kernels.vjp_pair("physics", "corvane_spectral_fwd", "corvane_spectral_vjp")
def spectral_field(points, modes, phases, length, sigma):
    """sigma * sqrt(2 / N) * sum_n cos(w_n . x / length + phi_n) at points [P, d] for each of the B pairs
    (length, sigma) (a single value serves every pair): [B, P]."""
    d = modes.shape[-1]
    return (max(length.size, sigma.size), points.size // d)
