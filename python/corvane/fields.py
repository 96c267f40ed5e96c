"""Fields on grids, meshes and graphs as differentiable JAX functions.

- ``grid_interp(values, points, origin, cell)``: bilinear ([..., ny, nx] values, [..., n, 2] points) or
  trilinear ([..., nz, ny, nx] values, [..., n, 3] points) interpolation on a regular grid whose node
  (0, 0[, 0]) lies at ``origin`` with spacing ``cell`` (x first). Queries outside the grid are clamped
  to it. Differentiable in the values and the points.
- ``mesh_interp(vertices, triangles, f, points)``: piecewise-linear interpolation of vertex values on a
  planar triangle mesh; differentiable in ``f`` and the points.
- ``edge_lengths(positions, edges)``: length of every edge [E, 2] between positions [N, d].
- ``cascade(x, edges, weights, steps)``: x + A x + ... + A^steps x along weighted directed edges.
- ``laplacian_solve(edges, weights, injections, ground)``: node potentials of a resistor network with
  conductances ``weights`` [..., m], current ``injections`` [..., F] and the ``ground`` node at 0.

Index operands (edges, triangles) are arrays of whole numbers; they receive no gradient.

>>> from corvane import fields
>>> v = fields.grid_interp(values, points, jnp.array([0.0, 0.0]), jnp.array([0.1, 0.1]))
"""

from __future__ import annotations

import jax
import jax.numpy as jnp

from . import kernels

__all__ = ["grid_interp", "mesh_interp", "edge_lengths", "cascade", "laplacian_solve"]


def _floats(name, *arrays):
    dtype = kernels.float_dtype(name, *arrays)
    return [jnp.asarray(a, dtype) for a in arrays]


def _like(*arrays):
    return [jax.ShapeDtypeStruct(jnp.shape(a), a.dtype) for a in arrays]


def grid_interp(values, points, origin, cell):
    """Samples [..., n] of a grid field at query points (bilinear or trilinear by the points' last size)."""
    values, points, origin, cell = _floats("grid_interp", values, points, origin, cell)
    d = points.shape[-1] if points.ndim else 0
    if d not in (2, 3) or points.ndim < 2:
        raise ValueError(f"grid_interp: points must have shape [..., n, 2] or [..., n, 3], got {points.shape}")
    if values.ndim < d:
        raise ValueError(f"grid_interp: {d}-D points need values of shape [..., {'nz, ' if d == 3 else ''}ny, nx], "
                         f"got {values.shape}")
    if origin.shape != (d,) or cell.shape != (d,):
        raise ValueError(f"grid_interp: origin and cell must have shape ({d},), got {origin.shape} and {cell.shape}")
    lead = [s for s in (values.shape[:-d], points.shape[:-2]) if s not in ((), (1,))]
    if len(lead) == 2 and lead[0] != lead[1]:
        raise ValueError(f"grid_interp: batch dimensions {values.shape[:-d]} and {points.shape[:-2]} differ")
    shape = (lead[0] if lead else points.shape[:-2]) + points.shape[-2:-1]
    return _grid(values, points, origin, cell, "field" if d == 2 else "field3", shape)


def _grid(values, points, origin, cell, name, shape):
    @jax.custom_vjp
    def sample(values, points):
        (y,) = kernels.call(f"corvane_{name}_interp_fwd", [jax.ShapeDtypeStruct(shape, values.dtype)],
                            values, points, origin, cell)
        return y

    def fwd(values, points):
        return sample(values, points), (values, points)

    def bwd(res, g):
        v, p = res
        dv, dp = kernels.call(f"corvane_{name}_interp_vjp", _like(v, p), v, p, origin, cell, g)
        return kernels.cotangent_like(dv, v), kernels.cotangent_like(dp, p)

    sample.defvjp(fwd, bwd)
    return sample(values, points)


def mesh_interp(vertices, triangles, f, points):
    """Values [Q] at query points [Q, 2] of the piecewise-linear field f [V] on the mesh (vertices [V, 2],
    triangles [T, 3] of vertex indices); a query outside the mesh extrapolates from its nearest triangle."""
    vertices, triangles, f, points = _floats("mesh_interp", vertices, triangles, f, points)
    if vertices.ndim != 2 or vertices.shape[-1] != 2 or points.ndim != 2 or points.shape[-1] != 2:
        raise ValueError(f"mesh_interp: vertices and points must have shape [n, 2], got {vertices.shape} and "
                         f"{points.shape}")
    if triangles.ndim != 2 or triangles.shape[-1] != 3:
        raise ValueError(f"mesh_interp: triangles must have shape [T, 3], got {triangles.shape}")
    if f.shape != vertices.shape[:1]:
        raise ValueError(f"mesh_interp: f must hold one value per vertex ({vertices.shape[0]}), got shape {f.shape}")
    q = points.shape[0]

    @jax.custom_vjp
    def interp(f, points):
        return _mesh_fwd(f, points)[0]

    def _mesh_fwd(f, points):
        out = [jax.ShapeDtypeStruct((q,), f.dtype), jax.ShapeDtypeStruct((q,), f.dtype),
               jax.ShapeDtypeStruct((3, q), f.dtype)]
        return kernels.call("corvane_mesh_interp_fwd", out, vertices, triangles, f, points)

    def fwd(f, points):
        y, tri, w = _mesh_fwd(f, points)
        return y, (f, points, tri, w)

    def bwd(res, g):
        f, p, tri, w = res
        df, dp = kernels.call("corvane_mesh_interp_vjp", _like(f, p), vertices, triangles, f, tri, w, g)
        return kernels.cotangent_like(df, f), kernels.cotangent_like(dp, p)

    interp.defvjp(fwd, bwd)
    return interp(f, points)


def _edges(function, edges):
    if edges.ndim != 2 or edges.shape[-1] != 2:
        raise ValueError(f"{function}: edges must have shape [E, 2] of node indices, got {edges.shape}")
    return edges


def edge_lengths(positions, edges):
    """Euclidean length [E] of every edge between node positions [N, d]; differentiable in the positions."""
    positions, edges = _floats("edge_lengths", positions, edges)
    _edges("edge_lengths", edges)
    if positions.ndim != 2:
        raise ValueError(f"edge_lengths: positions must have shape [N, d], got {positions.shape}")

    @jax.custom_vjp
    def lengths(positions):
        return kernels.call("corvane_edge_lengths_fwd", [jax.ShapeDtypeStruct(edges.shape[:1], positions.dtype)],
                            positions, edges)[0]

    def fwd(positions):
        return lengths(positions), positions

    def bwd(positions, g):
        (dp,) = kernels.call("corvane_edge_lengths_vjp", _like(positions), positions, edges, g)
        return (kernels.cotangent_like(dp, positions),)

    lengths.defvjp(fwd, bwd)
    return lengths(positions)


def cascade(x, edges, weights, steps):
    """x + A x + ... + A^steps x for node values x [..., N], A[t, s] the summed weight of edges s -> t;
    differentiable in x and the weights [E]. ``steps`` is a whole number (static)."""
    x, edges, weights = _floats("cascade", x, edges, weights)
    _edges("cascade", edges)
    if weights.shape != edges.shape[:1]:
        raise ValueError(f"cascade: weights must hold one value per edge ({edges.shape[0]}), got {weights.shape}")
    s = jnp.asarray([steps], x.dtype)

    @jax.custom_vjp
    def run(x, weights):
        return kernels.call("corvane_cascade_fwd", _like(x), x, edges, weights, s)[0]

    def fwd(x, weights):
        return run(x, weights), (x, weights)

    def bwd(res, g):
        x, w = res
        dx, dw = kernels.call("corvane_cascade_vjp", _like(x, w), x, edges, w, s, g)
        return kernels.cotangent_like(dx, x), kernels.cotangent_like(dw, w)

    run.defvjp(fwd, bwd)
    return run(x, weights)


def laplacian_solve(edges, weights, injections, ground=0):
    """Potentials [B, F] of the grounded network: edge conductances weights [Bw?, m], node currents
    injections [Bi?, F], node ``ground`` held at 0; differentiable in the weights and the injections."""
    edges, weights, injections = _floats("laplacian_solve", edges, weights, injections)
    _edges("laplacian_solve", edges)
    if weights.shape[-1:] != edges.shape[:1] or weights.ndim > 2 or injections.ndim not in (1, 2):
        raise ValueError(f"laplacian_solve: weights must be [m] or [B, m] with m = {edges.shape[0]} edges and "
                         f"injections [F] or [B, F], got {weights.shape} and {injections.shape}")
    bw = weights.shape[0] if weights.ndim == 2 else 1
    bi = injections.shape[0] if injections.ndim == 2 else 1
    if bw != bi and 1 not in (bw, bi):
        raise ValueError(f"laplacian_solve: batch sizes {bw} and {bi} differ")
    shape = (max(bw, bi) if 0 not in (bw, bi) else 0, injections.shape[-1])
    g = jnp.asarray([ground], injections.dtype)

    @jax.custom_vjp
    def solve(weights, injections):
        return kernels.call("corvane_laplacian_fwd", [jax.ShapeDtypeStruct(shape, injections.dtype)],
                            edges, weights, injections, g)[0]

    def fwd(weights, injections):
        return solve(weights, injections), (weights, injections)

    def bwd(res, cot):
        w, i = res
        dw, di = kernels.call("corvane_laplacian_vjp", _like(w, i), edges, w, i, g, cot)
        return kernels.cotangent_like(dw, w), kernels.cotangent_like(di, i)

    solve.defvjp(fwd, bwd)
    return solve(weights, injections)
