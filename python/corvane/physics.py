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


def _back(grads, originals):
    return tuple(kernels.cotangent_like(g, o) for g, o in zip(grads, originals))


# ---- Green's functions ---------------------------------------------------------------------------

@partial(jax.custom_vjp, nondiff_argnums=(4, 5, 6))
def green(receptors, sources, strengths, params, kind=PLUME, vertical=0, images=0):
    """Field of S point sources at R receptors for each of B parameter rows: [B, R].

    receptors [R, 3], sources [S, 3], strengths [S], params [B, 11] (wind angle, travel distance,
    crosswind spread coefficient and exponent, vertical spread coefficient and exponent, along-wind
    spread coefficient and exponent, decay rate, lid height, crosswind weight of the well function).
    ``vertical``: 0 none, 1 one Gaussian of the height difference, 2 with ground and lid reflections
    (``images`` pairs on each side)."""
    ops, dtype = _common(receptors, sources, strengths, params)
    config = jnp.asarray([kind, vertical, images], dtype)
    shape = (ops[3].size // 11, ops[0].size // 3)
    (out,) = _call("corvane_green_fwd", [jax.ShapeDtypeStruct(shape, dtype)], *ops, config)
    return out


def _green_fwd(receptors, sources, strengths, params, kind, vertical, images):
    ops = (receptors, sources, strengths, params)
    return green(*ops, kind, vertical, images), ops


def _green_bwd(kind, vertical, images, ops, cot):
    wide, dtype = _common(*ops)
    config = jnp.asarray([kind, vertical, images], dtype)
    grads = _call("corvane_green_vjp", _like(wide, dtype), *wide, config, jnp.asarray(cot, dtype))
    return _back(grads, ops)


green.defvjp(_green_fwd, _green_bwd)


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

@jax.custom_vjp
def gaussian_polygon_mass(mean, factor, vertices):
    """P(X in polygon) for X ~ N(mean, L L^T): mean [B?, 2], factor [B?, 3] = (l11, l21, l22) of the lower
    factor L, vertices [V, 2] (one ring shared by every item, either orientation): [B]."""
    ops, dtype = _common(mean, factor, vertices)
    bm, bf = ops[0].size // 2, ops[1].size // 3
    batch = bf if bm == 1 else bm
    (out,) = _call("corvane_gaussian_polygon_fwd", [jax.ShapeDtypeStruct((batch,), dtype)], *ops)
    return out


def _gp_fwd(*ops):
    return gaussian_polygon_mass(*ops), ops


def _gp_bwd(ops, cot):
    wide, dtype = _common(*ops)
    grads = _call("corvane_gaussian_polygon_vjp", _like(wide, dtype), *wide, jnp.asarray(cot, dtype))
    return _back(grads, ops)


gaussian_polygon_mass.defvjp(_gp_fwd, _gp_bwd)


# ---- Spectral random fields ----------------------------------------------------------------------

@jax.custom_vjp
def spectral_field(points, modes, phases, length, sigma):
    """sigma * sqrt(2 / N) * sum_n cos(w_n . x / length + phi_n) at points [P, d] for each of the B pairs
    (length, sigma) (a single value serves every pair): [B, P]."""
    ops, dtype = _common(points, modes, phases, length, sigma)
    d = ops[1].shape[-1]
    shape = (max(ops[3].size, ops[4].size), ops[0].size // d)
    (out,) = _call("corvane_spectral_fwd", [jax.ShapeDtypeStruct(shape, dtype)], *ops)
    return out


def _sp_fwd(*ops):
    return spectral_field(*ops), ops


def _sp_bwd(ops, cot):
    wide, dtype = _common(*ops)
    grads = _call("corvane_spectral_vjp", _like(wide, dtype), *wide, jnp.asarray(cot, dtype))
    return _back(grads, ops)


spectral_field.defvjp(_sp_fwd, _sp_bwd)
