"""Degenerate operands for every public function, beside the ordinary ones of api_cases.py: ties
(repeated edges and knots as np.quantile gives them on discrete data, queries midway between samples,
points on grid lines and shared edges), constant and single-valued inputs, coincident points and
zero-length pieces in geometry, single-element batches.

A case names the function, builds its operands (f64; each one also exact in f32, so the f32 call meets
the same ties), says which operands are differentiated and gives an independent reference for the
values and, where central differences cannot reach the derivative (they would cross the tie), for the
gradient: the formula's derivative written out in numpy or plain jax.numpy. Every other differentiated
operand is checked against central differences taken on the side the tie keeps.
"""

from __future__ import annotations

import dataclasses
from typing import Callable

import jax
import jax.numpy as jnp
import numpy as np
import scipy.special as sp
import scipy.stats as st

from api_cases import PARAMS, PROGRAM, SCIPY, _mvn_ref, _network_ref
from corvane import dynamics, fields, geometry, halfspaces, multivariate, nn, physics, shapley, trees, univariate


@dataclasses.dataclass(frozen=True)
class Degenerate:
    name: str
    f: Callable                  # f(*args) -> one array
    args: tuple                  # numpy operands (f64, exact in f32)
    diff: tuple = ()             # differentiated operands
    ref: Callable | None = None  # independent values, f(*args) -> array
    dref: Callable | None = None  # independent gradient of weighted(f) for the operands in diff, f(*args) -> tuple
    rtol: float = 1e-10


def weights(shape):
    """Fixed cotangent weights 1 .. 2 for a result's elements (a plain sum would hide sign errors)."""
    n = int(np.prod(shape))
    return np.linspace(1.0, 2.0, n).reshape(shape) if n > 1 else np.ones(shape)


def weighted(case, *args):
    out = case.f(*args)
    return jnp.sum(out * weights(np.shape(out)))


# ---------------------------------------------------------------- univariate

SPECIAL_AT = {"erf": 0.0, "erfc": 0.0, "erfcx": 0.0, "normal_cdf": 0.0, "normal_log_cdf": 0.0,
              "expint_e1": 1.0, "i0e": 0.5, "i1e": 0.5, "k0e": 1.0, "k1e": 1.0}
SPECIAL_REF = {"erf": sp.erf, "erfc": sp.erfc, "erfcx": sp.erfcx, "normal_cdf": sp.ndtr, "normal_log_cdf": sp.log_ndtr,
               "expint_e1": sp.exp1, "i0e": sp.i0e, "i1e": sp.i1e, "k0e": sp.k0e, "k1e": sp.k1e}
# Where the value sits inside the support (logp, cdf) or the probability (q) for a constant operand.
INSIDE = {"lognormal": 1.25, "exponential": 0.5, "uniform": 0.5, "weibull": 1.0, "gamma": 1.5, "beta": 0.5,
          "vonmises": 0.5, "wrapped_gaussian": 0.5}



def _univariate():
    cases = []
    for op, dists in univariate.OPS.items():
        for dist in dists:
            params = tuple(map(np.float64, PARAMS[dist]))
            at = 0.25 if op == "q" else INSIDE.get(dist, params[0])   # the gaussian and gumbel at their mode
            method = {"logp": "logpdf", "cdf": "cdf", "q": "ppf"}[op]
            ref = None if dist not in SCIPY else (lambda x, *p, d=dist, m=method: getattr(SCIPY[d](*p), m)(x))
            f = univariate.function(op, dist)
            n = 1 + len(params)
            cases.append(Degenerate(f"{op}_{dist} constant x", f, (np.full(4, at), *params), tuple(range(n)), ref,
                                    rtol=1e-8))
            cases.append(Degenerate(f"{op}_{dist} single x", f, (np.full(1, at), *params), tuple(range(n)), ref,
                                    rtol=1e-8))
    for kind in univariate.SPECIAL_KINDS:
        if kind == "owens_t":
            # a = 0: T(h, 0) = 0, dT/dh = 0, dT/da = exp(-h^2 / 2) / (2 pi)
            cases.append(Degenerate("owens_t a = 0", univariate.special(kind), (np.full(3, 0.5), np.float64(0.0)),
                                    (0, 1), lambda h, a: sp.owens_t(h, a),
                                    lambda h, a: (np.zeros(3), np.sum(weights(3) * np.exp(-h * h / 2) / (2 * np.pi)))))
        else:
            cases.append(Degenerate(f"{kind} constant x", univariate.special(kind), (np.full(3, SPECIAL_AT[kind]),),
                                    (0,), lambda x, r=SPECIAL_REF[kind]: r(x)))
    return cases


# ---------------------------------------------------------------- multivariate

def _kde_ref(x, s, h):
    return sp.logsumexp(st.norm.logpdf((x[:, None] - s) / h), axis=-1) - np.log(len(s) * h)


def _kde_jnp(x, s, h):
    z = (x[:, None] - s) / h
    return jax.nn.logsumexp(-0.5 * z * z, axis=-1) - 0.5 * jnp.log(2 * jnp.pi) - jnp.log(s.shape[0] * h)


def _hist_ref(x, e, c):
    b = np.clip(np.searchsorted(e, x, "right") - 1, 0, len(c) - 1)
    with np.errstate(divide="ignore", invalid="ignore"):  # bins of no count or no width hold no point
        return np.log(c / c.sum() / np.diff(e))[b]


def _hist_dref(x, e, c):
    """The formula's derivative, log(c_b / total / width_b) at each point's bin b: by the counts
    w_i (1/c_b [i = b] - 1/total) (a bin of no point, of any width, gets -sum(w) / total), by the edges
    w_i (1/width_b) at its left edge and -(1/width_b) at its right one."""
    w = weights(len(x))
    b = np.clip(np.searchsorted(e, x, "right") - 1, 0, len(c) - 1)
    dc = np.full(len(c), -w.sum() / c.sum())
    de = np.zeros(len(e))
    for wi, bi in zip(w, b):
        dc[bi] += wi / c[bi]
        width = e[bi + 1] - e[bi]
        de[bi] += wi / width
        de[bi + 1] -= wi / width
    return de, dc


def _jnp_jax(fn):
    """A plain jax.numpy formula's gradient of the weighted sum, as the reference gradient."""
    def dref(*args, diff):
        out_shape = np.shape(fn(*args))
        g = jax.jit(jax.grad(lambda *a: jnp.sum(fn(*a) * weights(out_shape)), argnums=diff))(*map(jnp.asarray, args))
        return tuple(np.asarray(v) for v in g)
    return dref


def _multivariate():
    # Integer data: np.quantile repeats an edge, np.histogram gives the zero-width bin no count.
    data = np.array([0, 1, 1, 1, 2, 2, 3, 3, 3, 3, 4, 5], np.float64)
    q_edges = np.quantile(data, [0.0, 0.2, 0.25, 0.5, 0.75, 1.0])     # [0, 1, 1, 2.5, 3, 5]
    q_counts = np.histogram(data, q_edges)[0].astype(np.float64)
    x_mid = np.array([0.5, 1.0, 2.0, 4.0])     # midway, on the repeated edge (the bin above), beyond it
    int_samples = np.array([0.0, 1.0, 1.0, 2.0, 2.0, 2.0, 4.0])
    L = np.array([[1.0, 0.0], [0.5, 1.0]])
    return [
        Degenerate("histogram_logp repeated inner edge", multivariate.histogram_logp,
                   (np.array([0.5, 1.5, 2.5]), np.array([0.0, 1.0, 1.0, 2.0, 3.0]), np.array([3.0, 0.0, 2.0, 1.0])),
                   (1, 2), _hist_ref, lambda x, e, c: _hist_dref(x, e, c)),
        Degenerate("histogram_logp quantile edges", multivariate.histogram_logp, (x_mid, q_edges, q_counts), (1, 2),
                   _hist_ref, lambda x, e, c: _hist_dref(x, e, c)),
        # No repeated edge, one count 0 and every point in a bin of its own.
        Degenerate("histogram_logp empty bin", multivariate.histogram_logp,
                   (np.array([0.5, 2.5]), np.array([0.0, 1.0, 2.0, 3.0]), np.array([2.0, 0.0, 1.0])), (1, 2),
                   _hist_ref, lambda x, e, c: _hist_dref(x, e, c)),
        Degenerate("histogram_logp one bin, constant x", multivariate.histogram_logp,
                   (np.full(3, 0.5), np.array([0.0, 1.0]), np.array([4.0])), (1, 2), _hist_ref,
                   lambda x, e, c: _hist_dref(x, e, c)),
        Degenerate("kde_logp queries midway between integer samples", multivariate.kde_logp,
                   (np.array([0.5, 1.5, 2.5, 3.0]), int_samples, np.float64(0.75)), (0, 1, 2), _kde_ref,
                   _jnp_jax(_kde_jnp)),
        Degenerate("kde_logp constant samples", multivariate.kde_logp,
                   (np.array([-1.0, 0.0, 0.5]), np.full(5, 0.25), np.float64(0.5)), (0, 1, 2), _kde_ref,
                   _jnp_jax(_kde_jnp)),
        Degenerate("kde_logp single sample, query on it", multivariate.kde_logp,
                   (np.array([0.25, 0.25]), np.array([0.25]), np.float64(0.5)), (0, 1, 2), _kde_ref,
                   _jnp_jax(_kde_jnp)),
        Degenerate("mvn_logp x at mu, repeated rows", multivariate.mvn_logp, (np.tile([0.5, -0.25], (3, 1)),
                                                                               np.array([0.5, -0.25]), L),
                   (0, 1, 2), _mvn_ref),
        Degenerate("mvn_logp 1-D single row", multivariate.mvn_logp, (np.array([[0.5]]), np.array([0.5]),
                                                                       np.array([[2.0]])), (0, 1, 2), _mvn_ref),
        Degenerate("mixture_logp tied components", multivariate.mixture_logp, (np.full((3, 4), -1.5), np.zeros(4)),
                   (0, 1), lambda ll, w: sp.logsumexp(ll + w - sp.logsumexp(w), axis=-1),
                   lambda ll, w: (np.repeat(weights(3)[:, None] / 4, 4, 1), np.zeros(4))),
        Degenerate("mixture_logp one component", multivariate.mixture_logp, (np.array([[-0.5], [-2.0]]),
                                                                             np.array([0.75])),
                   (0, 1), lambda ll, w: ll[:, 0], lambda ll, w: (weights(2)[:, None], np.zeros(1))),
        Degenerate("corr_cholesky zero angles", multivariate.corr_cholesky, (np.zeros(3),), (0,),
                   lambda t: np.eye(3)),
        Degenerate("copula_logp u = 0.5, zero correlation", multivariate.copula_logp,
                   (np.full((3, 3), 0.5), np.zeros(3)), (0, 1), lambda u, t: np.zeros(3)),
        Degenerate("copula_logp tied u", multivariate.copula_logp,
                   (np.full((2, 2), 0.75), np.array([0.5])), (0, 1)),
    ]


# ---------------------------------------------------------------- geometry

def _norm(u, v):
    return np.linalg.norm(np.asarray(u)[:, None] - np.asarray(v)[None], axis=-1)


def _geometry():
    dup = np.array([[0.0, 0.0], [1.0, 0.5], [1.0, 0.5], [2.0, 2.0]])     # a repeated point
    q = np.array([[0.25, 1.5], [3.0, 3.0], [1.5, -0.5]])
    square = np.array([[0.0, 0.0], [2.0, 0.0], [2.0, 2.0], [0.0, 2.0]])
    rep = np.array([[0.0, 0.0], [2.0, 0.0], [2.0, 0.0], [2.0, 2.0], [0.0, 2.0]])   # a zero-length edge
    closed = np.array([[0.0, 0.0], [2.0, 0.0], [2.0, 2.0], [0.0, 2.0], [0.0, 0.0]])  # first vertex repeated
    qs = np.array([[0.5, 0.25], [2.5, -0.75], [3.0, 1.0], [1.0, -1.0]])
    sd = lambda q, r: jnp.stack(geometry.polygon_sd(q, r)[::2])

    def square_sd(q, r):
        # against the square without the repeated vertex (the same polygon)
        return np.asarray(sd(q, square))
    return [
        Degenerate("pairwise repeated points", geometry.pairwise, (q, dup), (0, 1), _norm),
        Degenerate("closest_point repeated points", lambda q, r: geometry.closest_point(q, r)[0], (q, dup), (0,),
                   lambda q, r: _norm(q, r).min(axis=1)),
        Degenerate("polygon_sd zero-length edge", sd, (qs, rep), (0,), square_sd),
        Degenerate("polygon_sd closed ring", sd, (qs, closed), (0,), square_sd),
        Degenerate("polygon_area zero-length edge", geometry.polygon_area, (rep,), (0,), lambda r: np.float64(4.0)),
        Degenerate("polygon_area all points equal", geometry.polygon_area, (np.full((4, 2), 0.5),), (),
                   lambda r: np.float64(0.0)),
    ]


# ---------------------------------------------------------------- fields

def _bilinear(values, points, origin, cell):
    """jax.numpy bilinear interpolation with the cell index of floor (a point on a grid line belongs to
    the cell above), clamped to the grid."""
    u = (points - origin) / cell
    ny, nx = values.shape
    i = jnp.clip(jnp.floor(u[:, 0]), 0, nx - 2).astype(int)
    j = jnp.clip(jnp.floor(u[:, 1]), 0, ny - 2).astype(int)
    tx, ty = u[:, 0] - i, u[:, 1] - j
    v00, v01, v10, v11 = values[j, i], values[j, i + 1], values[j + 1, i], values[j + 1, i + 1]
    return (1 - ty) * ((1 - tx) * v00 + tx * v01) + ty * ((1 - tx) * v10 + tx * v11)


def _fields():
    r = np.random.default_rng(2)
    values = np.round(r.normal(size=(3, 4)) * 8) / 8
    origin, cell = np.array([0.25, -0.5]), np.array([0.5, 0.75])
    on_lines = origin + cell * np.array([[1.0, 1.0], [2.0, 0.5], [0.5, 1.0], [1.5, 1.5]])  # nodes and lines
    const = np.full((3, 4), 1.5)
    verts = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    tris = np.array([[0, 1, 2], [0, 2, 3]], np.float64)
    on_shared = np.array([[0.5, 0.5], [0.25, 0.25], [1.0, 1.0]])           # on the diagonal both triangles share
    lin = lambda v: 2.0 * v[:, 0] - v[:, 1]
    edges = np.array([[0, 1], [0, 1], [1, 2], [2, 0]], np.float64)          # a repeated (parallel) edge
    return [
        Degenerate("grid_interp points on grid lines and nodes", fields.grid_interp,
                   (values, on_lines, origin, cell), (0, 1, 2, 3), lambda v, p, o, c: np.asarray(_bilinear(v, p, o, c)),
                   _jnp_jax(_bilinear)),
        Degenerate("grid_interp constant field", fields.grid_interp, (const, on_lines, origin, cell), (0, 1, 2, 3),
                   lambda *a: np.full(4, 1.5), _jnp_jax(_bilinear)),
        Degenerate("mesh_interp on a shared edge, linear f", fields.mesh_interp, (verts, tris, lin(verts), on_shared),
                   (0, 2, 3), lambda v, t, f, p: lin(p)),
        Degenerate("mesh_interp constant f", fields.mesh_interp, (verts, tris, np.full(4, 0.75), on_shared),
                   (0, 2, 3), lambda v, t, f, p: np.full(3, 0.75)),
        Degenerate("edge_lengths repeated edge", fields.edge_lengths, (r.normal(size=(3, 2)).round(3), edges), (0,),
                   lambda p, e: np.linalg.norm(p[e[:, 0].astype(int)] - p[e[:, 1].astype(int)], axis=-1)),
        Degenerate("cascade repeated edge", lambda x, e, w: fields.cascade(x, e, w, 2),
                   (np.array([[1.0, 0.5, 0.25]]), edges, np.array([0.25, 0.25, 0.5, 0.125])), (0, 2)),
        Degenerate("laplacian_solve parallel edges", fields.laplacian_solve,
                   (edges, np.array([0.5, 0.5, 2.0, 1.0]), np.array([0.0, 1.0, -1.0])), (1, 2),
                   lambda e, w, i: _laplacian_ref(e, w, i)),
        Degenerate("laplacian_solve constant weights, zero injections", fields.laplacian_solve,
                   (edges, np.ones(4), np.zeros(3)), (1, 2), lambda e, w, i: np.zeros((1, 3))),
    ]


def _laplacian_ref(e, w, inj):
    n = len(inj)
    Lp = np.zeros((n, n))
    for (a, b), wk in zip(e.astype(int), w):
        Lp[a, a] += wk
        Lp[b, b] += wk
        Lp[a, b] -= wk
        Lp[b, a] -= wk
    v = np.zeros(n)
    v[1:] = np.linalg.solve(Lp[1:, 1:], inj[1:])
    return v[None]


# ---------------------------------------------------------------- halfspaces

BOX_A = np.concatenate([np.eye(3), -np.eye(3)])


def _halfspaces():
    b = np.ones(6)
    # a point equidistant from three faces (a corner's diagonal) and the centre (all six tie)
    x = np.array([[2.0, 2.0, 2.0], [0.0, 0.0, 0.0], [0.5, 0.5, 0.5]])
    square = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    return [
        Degenerate("halfspace_sd repeated row, soft", halfspaces.halfspace_sd,
                   (x, np.concatenate([BOX_A, BOX_A[:1]]), np.append(b, 1.0), np.float64(0.25)), (0, 1, 2, 3)),
        Degenerate("polyhedron_volume repeated row", halfspaces.polyhedron_volume,
                   (np.concatenate([BOX_A, BOX_A[:1]]), np.append(b, 1.0)), (), lambda a, b: np.float64(8.0)),
        Degenerate("ellipse_sd circle", halfspaces.ellipse_sd,
                   (np.array([[1.5, 0.0], [0.0, -0.5]]), np.zeros(2), np.array([1.0, 1.0]), np.float64(0.0)),
                   (0, 1, 2), lambda p, c, a, t: np.linalg.norm(p - c, axis=-1) - 1.0),
        Degenerate("polygon_overlap identical squares", halfspaces.polygon_overlap, (square, square), (),
                   lambda p, q: np.float64(1.0)),
        Degenerate("polygon_overlap shared edge", halfspaces.polygon_overlap, (square, square + [1.0, 0.0]), (),
                   lambda p, q: np.float64(0.0)),
        Degenerate("disk_overlap disk centred on a vertex", halfspaces.disk_overlap,
                   (square, np.array([0.0, 0.0, 0.5])), (0, 1), lambda p, d: np.float64(np.pi * 0.25 / 4)),
    ]


# ---------------------------------------------------------------- physics, dynamics

def _physics():
    values = np.full((4, 5), 1.25)
    segments = np.array([[[0.0, 0.5], [2.0, 0.5]], [[0.5, 0.0], [0.5, 2.0]], [[1.0, 1.0], [1.0, 1.0]]])
    fence = np.array([[-1.0, -1.0], [1.0, -1.0], [1.0, -1.0], [1.0, 1.0], [-1.0, 1.0]])   # a repeated vertex
    return [
        # Segments along grid lines and one of length zero over a constant raster.
        Degenerate("ray_integral cell constant raster, on grid lines", lambda v, o, c, s: physics.ray_integral(
            v, o, c, s, physics.CELL), (values, np.zeros(2), np.array([0.5, 0.5]), segments), (0,),
            lambda v, o, c, s: np.array([[2.0 * 1.25, 2.0 * 1.25, 0.0]])),
        Degenerate("gaussian_polygon_mass repeated vertex", physics.gaussian_polygon_mass,
                   (np.zeros(2), np.array([1.0, 0.0, 1.0]), fence), (0, 1, 2),
                   lambda m, f, v: np.float64((sp.ndtr(1.0) - sp.ndtr(-1.0)) ** 2)),
        # Correlated, off the mean, a vertex taken three times; and a mean on an edge's line (where the
        # edges add their angles' partials).
        Degenerate("gaussian_polygon_mass vertex three times", physics.gaussian_polygon_mass,
                   (np.array([0.25, -0.5]), np.array([1.5, 0.5, 0.75]),
                    np.array([[-1.0, -1.0], [2.0, -1.0], [2.0, -1.0], [2.0, -1.0], [0.5, 1.5]])), (0, 1, 2)),
        Degenerate("gaussian_polygon_mass repeated vertex, mean on an edge's line", physics.gaussian_polygon_mass,
                   (np.array([0.0, -1.0]), np.array([1.0, 0.25, 1.5]), fence), (0, 1, 2)),
    ]


def _dynamics():
    return [
        Degenerate("fatigue_damage constant series", dynamics.fatigue_damage, (np.full(5, 1.5), np.array([3.0, 8.0, 0.0])),
                   (0, 1), lambda x, sn: np.zeros(1)),
        Degenerate("propagate dt = 0", dynamics.propagate, (np.array([[-0.5, 0.25], [0.0, -1.0]]), np.float64(0.0),
                                                           np.array([1.0, -0.5]), np.array([0.25, 0.5])),
                   (0, 1, 2, 3), lambda A, dt, x, b: x[None]),
        Degenerate("sweep coincident points", dynamics.sweep,
                   (np.array([[0.0, 0.0], [0.0, 0.0], [1.0, 0.5]]), np.array([1.0, 2.0, 0.5]),
                    np.array([0.25, 0.5, 1.0, 0.75])), (1, 2)),
        Degenerate("compound severity at one point", lambda p, pmf: dynamics.compound(p, pmf, 0, 4),
                   (np.array([1.5, 0.0]), np.array([0.0, 1.0])), (0, 1),
                   lambda p, pmf: st.poisson.pmf(np.arange(5), 1.5)[None]),
    ]


def _more():
    r = np.random.default_rng(9)
    square = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    x3 = np.array([[0.5, 0.5, 0.5], [2.0, 0.0, 0.0], [-1.0, 1.0, 0.25]])
    receptors = np.array([[100.0, 0.0, 2.0], [100.0, 0.0, 2.0], [200.0, 10.0, 2.0]])   # a repeated receptor
    sources = np.array([[0.0, 0.0, 10.0], [0.0, 0.0, 10.0]])                           # a repeated source
    params = np.array([[0.0, 0.0, 0.22, 0.9, 0.12, 0.95, 0.0, 0.0, 1e-3, 300.0, 0.0]])
    rows = np.array([[0.5, 0.5], [0.5, 0.5], [0.25, 0.75]])
    tparams = np.round(r.normal(size=trees.shape(_SPEC)[5]) * 4) / 8
    return [
        Degenerate("ray_distances zero direction, points on the ray", halfspaces.ray_distances,
                   (x3, np.zeros((2, 3)), np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]])), (0, 1),
                   lambda x, o, u: np.stack([np.linalg.norm(x, axis=-1),
                                             np.linalg.norm(x - np.maximum(x[:, :1], 0) * [1, 0, 0], axis=-1)], -1)),
        Degenerate("volume_mc constant samples", halfspaces.volume_mc,
                   (np.full((8, 2), 0.25), np.array([[1.0, 0.0], [0.0, 1.0]]), np.float64(1.0), np.array([0.5, 0.5])),
                   (), lambda s, a, h, b: np.float64(4.0)),
        Degenerate("disk_overlap zero radius", halfspaces.disk_overlap, (square, np.array([0.5, 0.5, 0.0])), (0, 1),
                   lambda p, d: np.float64(0.0), lambda p, d: (np.zeros((4, 2)), np.zeros(3))),
        Degenerate("green repeated receptor and source", lambda *a: physics.green(*a, physics.PLUME, 2, 2),
                   (receptors, sources, np.array([1.5, 0.5]), params), (0, 1, 2, 3), rtol=1e-7),
        Degenerate("spectral_field one mode, zero phase", physics.spectral_field,
                   (np.zeros((2, 2)), np.array([[1.0, 0.5]]), np.zeros(1), np.array([2.0]), np.array([1.5])),
                   (0, 1, 2, 3, 4), lambda x, w, ph, ell, s: np.full((1, 2), 1.5 * np.sqrt(2.0))),
        Degenerate("trees.forward rows tied, soft", lambda x, p, tau: trees.forward(x, p, _SPEC, tau),
                   (rows, tparams, np.float64(0.5)), (0, 1, 2)),
        Degenerate("shapley.kernel constant values", shapley.kernel,
                   (np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [0, 1, 1], [1, 0, 1]], np.float64),
                    np.full(6, 0.5), np.float64(0.5), np.float64(0.5)), (), lambda *a: np.zeros(3)),
        Degenerate("shapley.permutation chains that never move", lambda p, c: jnp.stack(shapley.permutation(p, c)),
                   (np.array([[0, 1, 2], [2, 1, 0]], np.float64), np.full((2, 4), 1.25)), (),
                   lambda p, c: np.zeros((2, 3))),
        Degenerate("shapley.exact constant table", lambda t: shapley.exact(t)[0], (np.full(8, 0.75),), (),
                   lambda t: np.zeros(3)),
        Degenerate("polygon_overlap repeated vertex", halfspaces.polygon_overlap,
                   (np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]),
                    np.array([[0.5, 0.25], [1.5, 0.25], [1.5, 1.5], [0.5, 1.5]])), (0, 1), lambda p, q: np.float64(0.375)),
        Degenerate("disk_overlap repeated vertex", halfspaces.disk_overlap,
                   (np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]), np.array([0.75, 0.25, 0.5])),
                   (0, 1)),
        Degenerate("gaussian_polygon_mass closed ring", physics.gaussian_polygon_mass,
                   (np.array([0.25, 0.0]), np.array([1.0, 0.5, 1.0]),
                    np.array([[-1.0, -1.0], [1.0, -1.0], [1.0, 1.0], [-1.0, 1.0], [-1.0, -1.0]])), (0, 1, 2)),
        Degenerate("mesh_interp degenerate triangle first", fields.mesh_interp,
                   (np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]),
                    np.array([[0, 1, 1], [0, 1, 2], [0, 2, 3]], np.float64), np.array([0.0, 2.0, 1.0, -1.0]),
                    np.array([[0.5, 0.25], [0.75, 0.5], [0.25, 0.75]])), (0, 2, 3), lambda v, t, f, p: 2 * p[:, 0] - p[:, 1]),
        Degenerate("edge_lengths coincident ends", fields.edge_lengths,
                   (np.array([[0.0, 0.0], [0.0, 0.0], [1.0, 1.0]]), np.array([[0, 1], [1, 2]], np.float64)), (0,),
                   lambda p, e: np.array([0.0, np.sqrt(2.0)])),
        Degenerate("laplacian_solve self-loop edge", fields.laplacian_solve,
                   (np.array([[0, 1], [1, 1], [1, 2]], np.float64), np.array([1.0, 4.0, 2.0]), np.array([0.0, 1.0, -1.0])),
                   (1, 2), lambda e, w, i: np.array([[0.0, 0.0, -0.5]])),
        Degenerate("compound Poisson lambda = 0", lambda p, pmf: dynamics.compound(p, pmf, 0, 3),
                   (np.array([0.0, 0.0]), np.array([0.5, 0.25, 0.25])), (0, 1), lambda p, pmf: np.eye(4)[:1]),
        Degenerate("compound negative binomial beta = 0", lambda p, pmf: dynamics.compound(p, pmf, 1, 3),
                   (np.array([2.0, 0.0]), np.array([0.5, 0.25, 0.25])), (0, 1), lambda p, pmf: np.eye(4)[:1]),
        Degenerate("compound binomial q = 0", lambda p, pmf: dynamics.compound(p, pmf, 2, 3),
                   (np.array([3.0, 0.0]), np.array([0.5, 0.25, 0.25])), (0, 1), lambda p, pmf: np.eye(4)[:1]),
        # Every trial a claim (N = n): the recursion's coefficients are infinite, their products are not.
        *[Degenerate(f"compound binomial q = 1, pmf {pmf}", lambda p, pmf: dynamics.compound(p, pmf, 2, 5),
                     (np.array([3.0, 1.0]), np.array(pmf)), (0, 1), lambda p, pmf: _binomial_sum(p, pmf)[None],
                     _binomial_at_one) for pmf in ([0.5, 0.5], [0.25, 0.0, 0.75])],
        Degenerate("network identical rows, zero parameters", nn.network(PROGRAM), (np.full((3, 1, 3), 0.5), np.zeros(21)),
                   (0, 1), _network_ref),
        Degenerate("network identical rows", nn.network(PROGRAM), (np.full((3, 1, 3), 0.5),
                                                                   np.round(r.normal(size=21) * 4) / 8), (0, 1),
                   _network_ref),
        Degenerate("jet identical rows and directions", lambda x, d, p: jnp.stack(nn.jet(PROGRAM)(x, d, p)),
                   (np.full((2, 1, 3), 0.5), np.tile(np.eye(3)[:1, None, :], (2, 1, 1)), np.round(r.normal(size=21) * 4) / 8),
                   (0, 2)),
        Degenerate("trees.forward hard, rows on the thresholds", lambda x, p: trees.forward(x, p, _HARD, hard=True),
                   (np.zeros((3, 2)), _hard_params), (1,)),
        Degenerate("trees.leaves rows on the thresholds", lambda x, p: trees.leaves(x, p, _HARD),
                   (np.zeros((3, 2)), _hard_params)),
        Degenerate("trees.cover identical rows", lambda x, p: trees.cover(x, p, _HARD), (np.zeros((3, 2)), _hard_params),
                   ref=lambda x, p: np.asarray(trees.cover(np.zeros((1, 2)), p, _HARD)) * 3),
        Degenerate("trees.shap rows on the thresholds", lambda x, p, w: trees.shap(x, p, _HARD, w),
                   (np.zeros((2, 2)), _hard_params, np.asarray(trees.cover(np.zeros((3, 2)), _hard_params, _HARD)))),
        # Every leaf value equal: no monotone constraint is violated and the projection keeps them.
        Degenerate("trees.violation constant leaves", lambda p, m: trees.violation(p, _HARD, m),
                   (_flat_params, np.array([1.0, -1.0])), ref=lambda p, m: np.zeros(1)),
        Degenerate("trees.project constant leaves", lambda p, m: trees.project(p, _HARD, m),
                   (_flat_params, np.array([1.0, -1.0])), ref=lambda p, m: p),
        Degenerate("vonmises_sample identical uniforms", multivariate.vonmises_sample,
                   (np.full((3, 4, 3), 0.5), np.float64(0.25), np.float64(2.0)), (1,),
                   dref=lambda u, mu, k: (np.float64(weights(3).sum()),)),
        Degenerate("kalman_loglik constant observations", dynamics.kalman_loglik,
                   (np.eye(2), np.array([[1.0, 0.0]]), 0.0 * np.eye(2), np.array([[0.25]]), np.zeros(2), np.eye(2),
                    np.full((3, 1), 0.5)), (0, 1, 3, 4, 5, 6)),
    ]


def _binomial_sum(p, pmf, K=5):
    """P(S = 0 .. K) for N binomial (n = 3, q = p[1]): sum over N of P(N) times the N-fold convolution."""
    g = jnp.zeros(K + 1).at[:pmf.shape[0]].set(pmf)
    conv = lambda a, b: jnp.stack([jnp.sum(a[:k + 1] * b[k::-1]) for k in range(K + 1)])
    q, out, power = p[1], jnp.zeros(K + 1), jnp.eye(K + 1)[0]
    for n in range(4):
        out = out + sp.comb(3, n) * q ** n * (1 - q) ** (3 - n) * power
        power = conv(power, g)
    return out


def _binomial_at_one(p, pmf, K=5):
    """Gradients at q = 1: by q and the pmf from the sum over N; by the trial count n, which that sum holds
    whole, as the derivative of the real extension p^n = exp(n ln p) (p = pmf at q = 1): the coefficients
    of p^n ln p, ln p from the series p (ln p)' = p'."""
    w = weights((1, K + 1))
    loss = lambda p, pmf: jnp.sum(_binomial_sum(p, pmf)[None] * w)
    dp, dpmf = jax.jit(jax.grad(loss, argnums=(0, 1)))(jnp.asarray(p), jnp.asarray(pmf))
    g = np.zeros(K + 1)
    g[:len(pmf)] = pmf
    logs = np.zeros(K + 1)
    logs[0] = np.log(g[0])
    for i in range(1, K + 1):
        logs[i] = (g[i] - sum(j / i * logs[j] * g[i - j] for j in range(1, i))) / g[0]
    power = np.eye(K + 1)[0]
    for _ in range(int(p[0])):
        power = np.convolve(power, g)[:K + 1]
    dn = np.sum(w[0] * np.convolve(power, logs)[:K + 1])
    return np.array([dn, dp[1]]), np.asarray(dpmf)


_HARD = trees.make_spec(2, 2, 2, 1, [0, 1, -1, 1, 0, 0])
_hard_params = np.round(np.random.default_rng(10).normal(size=trees.shape(_HARD)[5]) * 4) / 8
_flat_params = np.full(_hard_params.size, 0.625)  # every threshold and leaf value alike


_SPEC = trees.make_spec(2, 2, 2, 1, [0, 1, -1, 1, 0, 0], soft=True)

CASES = {c.name: c for c in (_univariate() + _multivariate() + _geometry() + _fields() + _halfspaces() + _physics()
                             + _dynamics() + _more())}
