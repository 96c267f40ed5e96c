"""Fields on grids, meshes and graphs as differentiable JAX functions.

- ``grid_interp(values, points, origin, cell)``: bilinear ([..., ny, nx] values, [..., n, 2] points) or
  trilinear ([..., nz, ny, nx] values, [..., n, 3] points) interpolation on a regular grid whose node
  (0, 0[, 0]) lies at ``origin`` with spacing ``cell`` (x first). Queries outside the grid are clamped
  to it. Differentiable in every operand.
- ``mesh_interp(vertices, triangles, f, points)``: piecewise-linear interpolation of vertex values on a
  planar triangle mesh; differentiable in the vertices, ``f`` and the points.
- ``edge_lengths(positions, edges)``: length of every edge [E, 2] between positions [N, d].
- ``cascade(x, edges, weights, steps)``: x + A x + ... + A^steps x along weighted directed edges.
- ``laplacian_solve(edges, weights, injections, ground)``: node potentials of a resistor network with
  conductances ``weights`` [..., m], current ``injections`` [..., F] and the ``ground`` node at 0.

Index operands (edges, triangles) are arrays of whole numbers; they receive no gradient. A NaN,
negative or fractional index raises a ValueError (a traced one, under ``jax.jit``, the kernel's error
naming the row), and an index beyond the nodes or vertices the kernel's error; none is truncated. Nor
is one rounded: an index or count that the call's float type cannot hold exactly (f32 beyond 2^24)
raises a ValueError, and a traced integer one reaches the kernel as NaN.

>>> from corvane import fields
>>> v = fields.grid_interp(values, points, jnp.array([0.0, 0.0]), jnp.array([0.1, 0.1]))
"""

from __future__ import annotations

import jax.numpy as jnp
import numpy as np

from . import kernels

__all__ = ["grid_interp", "mesh_interp", "edge_lengths", "cascade", "laplacian_solve"]


def _grid_derived(ops, results, cots, grads):
    # The grid is read at u = (p - origin) / cell, so moving the origin moves every query the other way
    # and stretching a cell by a factor scales each query's offset from the origin by its inverse.
    _, points, origin, cell = ops
    d = origin.shape[0]
    dp = grads[1].reshape(-1, d)
    offsets = points.reshape(-1, d) - origin
    return {2: -dp.sum(axis=0), 3: -(dp * offsets).sum(axis=0) / cell}


def _grid_kernel(name, target):
    return kernels.Kernel(name, ("values", "points", "origin", "cell"), f"{target}_fwd", f"{target}_vjp",
                          results=lambda v, p, o, c: [_grid_shape(v, p)], grads=(0, 1), derived=_grid_derived,
                          derived_of=(2, 3))


def _grid_shape(values, points):
    d = points.shape[-1]
    lead = [s for s in (values.shape[:-d], points.shape[:-2]) if s not in ((), (1,))]
    return (lead[0] if lead else points.shape[:-2]) + points.shape[-2:-1]


_GRID = {2: _grid_kernel("grid_interp", "corvane_field_interp"),
         3: _grid_kernel("grid_interp", "corvane_field3_interp")}


@kernels.rectangular
def grid_interp(values, points, origin, cell):
    """Samples [..., n] of a grid field at query points (bilinear or trilinear by the points' last size).

    values [..., ny, nx] with points [..., n, 2], or values [..., nz, ny, nx] with points [..., n, 3];
    origin and cell [d] (x first); the leading (batch) dimensions of values and points are equal, or
    one of them holds a single item. Differentiable in every operand."""
    d = np.shape(points)[-1] if np.ndim(points) >= 2 else 0
    if d not in (2, 3):
        raise kernels.shape_error("grid_interp", "points", "[..., n, 2] or [..., n, 3]", points)
    if np.ndim(values) < d or min(np.shape(values)[-d:]) < 2:
        raise kernels.shape_error("grid_interp", "values", f"[..., {'nz, ' if d == 3 else ''}ny, nx] with each of "
                                  f"them at least 2 for {d}-D points", values)
    for name, v in (("origin", origin), ("cell", cell)):
        if np.shape(v) != (d,):
            raise kernels.shape_error("grid_interp", name, f"({d},) for {d}-D points", v)
    (values, points, origin, cell), _ = kernels.floats("grid_interp", values, points, origin, cell)
    lead = [s for s in (values.shape[:-d], points.shape[:-2]) if s not in ((), (1,))]
    if len(lead) == 2 and lead[0] != lead[1]:
        raise ValueError(f"grid_interp: batch dimensions {values.shape[:-d]} of values and {points.shape[:-2]} of "
                         f"points differ (equal, or one of them a single item)")
    return kernels.apply(_GRID[d], values, points, origin, cell)[0]


def _mesh_derived(ops, results, cots, grads):
    # A query's barycentric weights w_j move with vertex j as -w_j times their move with the query, so
    # each corner of the query's triangle receives -w_j times the query's cotangent.
    vertices, triangles, _, _ = ops
    _, tri, w = results
    corners = triangles.astype(jnp.int32)[tri.astype(jnp.int32)]                  # [Q, 3]
    contributions = -w.T[:, :, None] * grads[1][:, None, :]                       # [Q, 3, 2]
    return {0: jnp.zeros_like(vertices).at[corners.reshape(-1)].add(contributions.reshape(-1, 2))}


_MESH = kernels.Kernel(
    "mesh_interp", ("vertices", "triangles", "f", "points"), "corvane_mesh_interp_fwd", "corvane_mesh_interp_vjp",
    results=lambda v, t, f, p: [(p.shape[0],), (p.shape[0],), (3, p.shape[0])], grads=(2, 3), derived=_mesh_derived,
    derived_of=(0,), constant=(1,),
    vjp_operands=lambda ops, results, cots: (ops[0], ops[1], ops[2], results[1], results[2], cots[0]))


# The kernel's text for a mesh of no usable triangle, after its function's name.
_NO_TRIANGLE = "triangles must hold a non-degenerate triangle (three vertices not on one line) for the queries"


@kernels.rectangular
def mesh_interp(vertices, triangles, f, points):
    """Values [Q] at query points [Q, 2] of the piecewise-linear field f [V] on the mesh (vertices [V, 2],
    triangles [T, 3] of vertex indices). A query takes the first triangle, in list order, whose three
    barycentric weights (computed in f64) are all >= 0, with no tolerance, so a query just inside a
    triangle is never extrapolated from a neighbour; a query outside every triangle (including one that
    rounding leaves outside both triangles of a shared edge) extrapolates linearly from the triangle with
    the largest smallest weight, the first of equals. Differentiable in the vertices, f and the points;
    the gradients use the triangle the value used. Queries need a triangle to read: with Q >= 1 the
    triangles must hold one of non-zero area (its three vertices not on one line), else a ValueError
    (the kernel's error where the vertices are traced or only degenerate triangles are given)."""
    if np.ndim(vertices) != 2 or np.shape(vertices)[-1] != 2:
        raise kernels.shape_error("mesh_interp", "vertices", "[V, 2]", vertices)
    if np.ndim(triangles) != 2 or np.shape(triangles)[-1] != 3:
        raise kernels.shape_error("mesh_interp", "triangles", "[T, 3] (vertex indices)", triangles)
    kernels.indices("mesh_interp", "triangles", triangles)
    if np.shape(triangles)[0] == 0 and np.ndim(points) == 2 and np.shape(points)[0] > 0:
        raise ValueError(f"mesh_interp: {_NO_TRIANGLE}, got none among 0 triangles")
    if np.shape(f) != np.shape(vertices)[:1]:
        raise kernels.shape_error("mesh_interp", "f", f"[V] = ({np.shape(vertices)[0]},), one value per vertex", f)
    if np.ndim(points) != 2 or np.shape(points)[-1] != 2:
        raise kernels.shape_error("mesh_interp", "points", "[Q, 2]", points)
    ops, _ = kernels.floats("mesh_interp", vertices, triangles, f, points,
                            exact={1: ("triangles", np.shape(vertices)[0])})
    _within("mesh_interp", "triangles", triangles, np.shape(vertices)[0], "vertex", "triangle")
    return kernels.apply(_MESH, *ops)[0]


def _edges(function, edges):
    if np.ndim(edges) != 2 or np.shape(edges)[-1] != 2:
        raise kernels.shape_error(function, "edges", "[E, 2] (node indices)", edges)
    kernels.indices(function, "edges", edges)


def _within(function, operand, value, count, what, row):
    """Concrete indices (whole, at least 0) below `count`: the first one beyond is refused in the kernels'
    words, quoted as given (a Python integer in its own digits, not as the float the kernel reads)."""
    v = kernels.indices(function, operand, value)
    beyond = np.argwhere(v >= count) if v is not None else ()
    if len(beyond):
        first = tuple(beyond[0])
        letter = "N" if what == "node" else "V"
        raise ValueError(f"{function}: {operand} must be {what} indices (whole numbers from 0 to {letter} - 1, "
                         f"{letter} = {count}), got {kernels.given(v[first])} ({row} {first[0]})")


_EDGE_LENGTHS = kernels.Kernel("edge_lengths", ("positions", "edges"), "corvane_edge_lengths_fwd",
                               "corvane_edge_lengths_vjp", results=lambda p, e: [e.shape[:1]], grads=(0,),
                               constant=(1,))


@kernels.rectangular
def edge_lengths(positions, edges):
    """Euclidean length [E] of every edge [E, 2] between node positions [N, d]; differentiable in the
    positions."""
    _edges("edge_lengths", edges)
    if np.ndim(positions) != 2:
        raise kernels.shape_error("edge_lengths", "positions", "[N, d]", positions)
    ops, _ = kernels.floats("edge_lengths", positions, edges, exact={1: ("edges", np.shape(positions)[0])})
    _within("edge_lengths", "edges", edges, np.shape(positions)[0], "node", "edge")
    return kernels.apply(_EDGE_LENGTHS, *ops)[0]


_CASCADE = kernels.Kernel("cascade", ("x", "edges", "weights", "steps"), "corvane_cascade_fwd", "corvane_cascade_vjp",
                          results=lambda x, e, w, s: [x.shape], grads=(0, 2), constant=(1, 3))


@kernels.rectangular
def cascade(x, edges, weights, steps):
    """x + A x + ... + A^steps x for node values x [..., N], A[t, s] the summed weight of edges [E, 2]
    s -> t; differentiable in x and the weights [E]. ``steps`` is a whole number (a traced value is
    read by the kernel, which refuses a fraction, NaN or a negative value as well)."""
    _edges("cascade", edges)
    if np.shape(weights) != np.shape(edges)[:1]:
        raise kernels.shape_error("cascade", "weights", f"[E] = ({np.shape(edges)[0]},), one value per edge", weights)
    if np.ndim(x) < 1:
        raise kernels.shape_error("cascade", "x", "[..., N]", x)
    kernels.whole("cascade", "steps", steps)
    # The count takes part in the call's type as jax would read it (a Python int, of any size, as a weak
    # number: 0.0 stands in, as float() overflows beyond 2^1024) but reaches the kernel as given, not as
    # jnp.asarray rounded it (f32 without x64).
    (x, indices, weights, _), dtype = kernels.floats(
        "cascade", x, edges, weights, jnp.reshape(0.0 if isinstance(steps, int) else kernels.listed(steps), (1,)),
        exact={1: ("edges", np.shape(x)[-1])})
    steps = kernels.exactly("cascade", "steps", steps, dtype).reshape(1)
    _within("cascade", "edges", edges, x.shape[-1], "node", "edge")
    return kernels.apply(_CASCADE, x, indices, weights, steps)[0]


def _laplacian_shape(edges, weights, injections, ground):
    bw = weights.shape[0] if weights.ndim == 2 else 1
    bi = injections.shape[0] if injections.ndim == 2 else 1
    return [(max(bw, bi) if 0 not in (bw, bi) else 0, injections.shape[-1])]


_LAPLACIAN = kernels.Kernel("laplacian_solve", ("edges", "weights", "injections", "ground"), "corvane_laplacian_fwd",
                            "corvane_laplacian_vjp", results=_laplacian_shape, grads=(1, 2), constant=(0, 3))


@kernels.rectangular
def laplacian_solve(edges, weights, injections, ground=0):
    """Potentials [B, F] of the grounded network: edges [m, 2] (m >= 1), edge conductances weights [m] or
    [B, m], node currents injections [F] or [B, F] (F >= 2), node ``ground`` (a whole number) held at 0;
    differentiable in the weights and the injections. A network of no edges connects no node to the
    ground and raises a ValueError."""
    _edges("laplacian_solve", edges)
    m = np.shape(edges)[0]
    if m == 0:
        raise kernels.shape_error("laplacian_solve", "edges", "[m, 2] with m >= 1 (node indices)", edges)
    if np.ndim(weights) not in (1, 2) or np.shape(weights)[-1] != m:
        raise kernels.shape_error("laplacian_solve", "weights", f"[m] or [B, m] with m = {m} edges", weights)
    if np.ndim(injections) not in (1, 2) or np.shape(injections)[-1] < 2:
        # One injection per node: a graph of fewer than 2 nodes has nothing to solve (and an empty
        # result would hide edges that name nodes beyond F).
        raise kernels.shape_error("laplacian_solve", "injections", "[F] or [B, F] (one per node, F >= 2)", injections)
    bw = np.shape(weights)[0] if np.ndim(weights) == 2 else 1
    bi = np.shape(injections)[0] if np.ndim(injections) == 2 else 1
    if bw != bi and 1 not in (bw, bi):
        raise ValueError(f"laplacian_solve: batch sizes {bw} of weights and {bi} of injections differ "
                         f"(equal, or one of them 1)")
    g, nodes = kernels.whole("laplacian_solve", "ground", ground), np.shape(injections)[-1]
    if g is not None and g >= nodes:
        raise ValueError(f"laplacian_solve: ground must be a node from 0 to {nodes - 1} (one of the {nodes} nodes), "
                         f"got {kernels.given(ground)}")
    ops, dtype = kernels.floats("laplacian_solve", edges, weights, injections,
                                jnp.reshape(kernels.listed(ground), (1,)), exact={0: ("edges", nodes)})
    _within("laplacian_solve", "edges", edges, nodes, "node", "edge")
    ops[3] = kernels.exactly("laplacian_solve", "ground", ground, dtype, below=nodes).reshape(1)
    return kernels.apply(_LAPLACIAN, *ops)[0]
