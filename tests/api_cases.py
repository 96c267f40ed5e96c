"""Every public function of the package with small operands, for the transformation table of test_api.py
(and its shard_map pass, run in a subprocess with four forced CPU devices).

A case names the function, builds its operands (f64), says which operands are differentiated and, where
one is cheap, gives an independent reference for the values. Gradients are checked against central
differences of the function, so every operand a case differentiates (derivatives formed in the wrapper
included) meets an independent reference. Every other operand of a case says why it is not: the value
is piecewise constant in it (its cotangent is 0), differentiating it raises the error naming it, or
another test checks a derivative that differences cannot give.
"""

from __future__ import annotations

import contextlib
import dataclasses
from typing import Callable

import jax
import jax.numpy as jnp
import numpy as np
import scipy.special as sp
import scipy.stats as st

from corvane import dynamics, fields, geometry, halfspaces, multivariate, nn, physics, shapley, trees, univariate
from nn_programs import program


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    f: Callable                  # f(*args) -> one array
    args: tuple                  # numpy operands
    diff: tuple = ()             # differentiated operands
    ref: Callable | None = None  # independent values, f(*args) -> array
    vary: int | None = None      # the operand vmap and shard_map batch over (default: the first differentiated)
    rtol: float = 1e-10
    constant: dict = dataclasses.field(default_factory=dict)   # operand -> why the value is piecewise constant in it
    refused: dict = dataclasses.field(default_factory=dict)    # operand -> its name in the no-derivative error
    elsewhere: dict = dataclasses.field(default_factory=dict)  # operand -> the test that checks its derivative

    @property
    def batched(self):
        return self.vary if self.vary is not None else (self.diff[0] if self.diff else 0)

    @property
    def function(self):
        """The function's name as its messages give it."""
        return self.name.split()[0].split(".")[-1]


def _rng(seed):
    return np.random.default_rng(seed)


SCIPY = {"gaussian": st.norm, "lognormal": lambda mu, s: st.lognorm(s, scale=np.exp(mu)),
         "exponential": lambda rate: st.expon(scale=1 / rate), "uniform": lambda a, b: st.uniform(a, b - a),
         "weibull": lambda scale, shape: st.weibull_min(shape, scale=scale), "gumbel": st.gumbel_r,
         "gamma": lambda shape, rate: st.gamma(shape, scale=1 / rate), "beta": st.beta,
         "vonmises": lambda mu, kappa: st.vonmises(kappa, loc=mu)}
PARAMS = {"gaussian": (0.3, 1.4), "lognormal": (0.2, 0.7), "exponential": (1.3,), "uniform": (-1.0, 2.5),
          "weibull": (1.2, 1.7), "gumbel": (0.1, 0.8), "gamma": (2.5, 1.5), "beta": (2.0, 3.0),
          "vonmises": (0.4, 2.0), "wrapped_gaussian": (0.2, 0.9)}
SUPPORT = {"lognormal": (0.3, 3.0), "exponential": (0.1, 3.0), "uniform": (-0.8, 2.2), "weibull": (0.2, 2.5),
           "gamma": (0.3, 3.0), "beta": (0.1, 0.9), "vonmises": (-2.5, 2.5), "wrapped_gaussian": (-2.5, 2.5)}


def _univariate_cases():
    cases = []
    for op, dists in univariate.OPS.items():
        for dist in dists:
            params = PARAMS[dist]
            lo, hi = (0.05, 0.95) if op == "q" else SUPPORT.get(dist, (-2.0, 2.0))
            x = np.linspace(lo, hi, 5)
            method = {"logp": "logpdf", "cdf": "cdf", "q": "ppf"}[op]
            ref = None if dist not in SCIPY else \
                (lambda x, *p, d=dist, m=method: getattr(SCIPY[d](*p), m)(np.asarray(x)))
            cases.append(Case(f"{op}_{dist}", univariate.function(op, dist), (x, *map(np.float64, params)),
                              diff=tuple(range(1 + len(params))), ref=ref, rtol=1e-8))
    # 0-d operands: the usual way to an elementwise derivative is vmap(grad(f)) over scalars.
    cases.append(Case("logp_gaussian 0-d", univariate.function("logp", "gaussian"),
                      (np.float64(0.4), np.float64(0.3), np.float64(1.4)), diff=(0, 1, 2),
                      ref=lambda x, m, s: st.norm(m, s).logpdf(x)))
    refs = {"erf": sp.erf, "erfc": sp.erfc, "erfcx": sp.erfcx, "normal_cdf": sp.ndtr, "normal_log_cdf": sp.log_ndtr,
            "expint_e1": sp.exp1, "i0e": sp.i0e, "i1e": sp.i1e, "k0e": sp.k0e, "k1e": sp.k1e}
    for kind in univariate.SPECIAL_KINDS:
        positive = kind in ("expint_e1", "k0e", "k1e")
        x = np.linspace(0.3, 2.0, 5) if positive else np.linspace(-1.5, 1.5, 4)  # i0e, i1e: a kink at 0
        if kind == "owens_t":
            cases.append(Case(kind, univariate.special(kind), (x, np.float64(0.6)), diff=(0, 1),
                              ref=lambda h, a: sp.owens_t(h, a)))
        else:
            cases.append(Case(kind, univariate.special(kind), (x,), diff=(0,),
                              ref=lambda x, r=refs[kind]: r(np.asarray(x))))
    return cases


RING = np.array([[0.0, 0.0], [2.0, 0.1], [1.8, 1.9], [-0.2, 1.5]])
INDICES = "indices: the value is piecewise constant in them"


def _geometry_cases():
    r = _rng(1)
    a, p = r.normal(size=(3, 2)), r.normal(size=(4, 2))
    # Inside, beside edge 0 (t inside the edge) and beyond vertex 2 (t held at 1).
    q = np.concatenate([r.uniform(0.2, 1.6, size=(3, 2)), [[1.0, -0.5], [2.5, 2.5]]])
    norm = lambda u, v: np.linalg.norm(np.asarray(u)[:, None] - np.asarray(v)[None], axis=-1)
    def shoelace(ring):
        return 0.5 * abs(np.sum(ring[:, 0] * np.roll(ring[:, 1], -1) - np.roll(ring[:, 0], -1) * ring[:, 1]))
    return [
        Case("pairwise", geometry.pairwise, (a, p), (0, 1), norm),
        Case("closest_point", lambda q, r: geometry.closest_point(q, r)[0], (a, p), (0, 1),
             lambda q, r: norm(q, r).min(axis=1)),
        Case("polygon_sd", lambda q, ring: jnp.stack(geometry.polygon_sd(q, ring)[::2]), (q, RING), (0, 1)),
        Case("polygon_area", geometry.polygon_area, (RING,), (0,), lambda ring: shoelace(np.asarray(ring))),
    ]


MESH_VERTICES = np.array([[0.0, 0.0], [1.0, 0.1], [1.1, 1.0], [-0.1, 0.9]])
MESH_TRIANGLES = np.array([[0, 1, 2], [0, 2, 3]], np.float64)
GRAPH_EDGES = np.array([[0, 1], [1, 2], [2, 3], [3, 0]], np.float64)


def _fields_cases():
    r = _rng(2)
    values = r.normal(size=(3, 4))
    points = np.column_stack([r.uniform(0.2, 1.5, 5), r.uniform(-0.1, 1.1, 5)])
    origin, cell = np.array([0.1, -0.2]), np.array([0.5, 0.7])
    mesh_points = np.array([[0.6, 0.3], [0.3, 0.6], [0.8, 0.7]])
    points3 = np.column_stack([r.uniform(0.2, 1.5, 4), r.uniform(0.1, 1.1, 4), r.uniform(0.1, 0.8, 4)])
    lin = lambda v: 2.0 * v[:, 0] - v[:, 1]
    return [
        Case("grid_interp", fields.grid_interp, (values, points, origin, cell), (0, 1, 2, 3)),
        Case("grid_interp 3-D", fields.grid_interp, (r.normal(size=(3, 3, 4)), points3, np.array([0.1, -0.2, 0.0]),
                                                     np.array([0.5, 0.7, 0.4])), (0, 1, 2, 3)),
        Case("mesh_interp", fields.mesh_interp, (MESH_VERTICES, MESH_TRIANGLES, r.normal(size=4), mesh_points),
             (0, 2, 3), constant={1: INDICES}),
        Case("mesh_interp linear", fields.mesh_interp, (MESH_VERTICES, MESH_TRIANGLES, lin(MESH_VERTICES), mesh_points),
             (0, 2, 3), lambda v, t, f, p: lin(np.asarray(p)), constant={1: INDICES}),
        Case("edge_lengths", fields.edge_lengths, (r.normal(size=(4, 3)), GRAPH_EDGES), (0,),
             lambda pos, e: np.linalg.norm(pos[e[:, 0].astype(int)] - pos[e[:, 1].astype(int)], axis=-1),
             constant={1: INDICES}),
        Case("cascade", lambda x, e, w: fields.cascade(x, e, w, 3), (r.normal(size=(2, 4)), GRAPH_EDGES,
                                                                       r.uniform(0.1, 0.5, 4)), (0, 2),
             constant={1: INDICES}),
        Case("laplacian_solve", fields.laplacian_solve, (GRAPH_EDGES, r.uniform(0.5, 2.0, 4),
                                                          np.array([0.0, 1.0, -0.5, 0.2])), (1, 2),
             constant={0: INDICES}),
    ]


BOX_A = np.concatenate([np.eye(3), -np.eye(3)])


def _halfspaces_cases():
    r = _rng(3)
    x = r.uniform(-1.5, 1.5, (5, 3))
    b = np.array([1.0, 1.2, 0.8, 0.9, 1.1, 0.7])
    a = BOX_A + 0.1 * r.normal(size=(6, 3))
    samples = r.uniform(-1, 1, (64, 2))
    square = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    return [
        Case("halfspace_sd", halfspaces.halfspace_sd, (x, a, b, np.float64(0.3)), (0, 1, 2, 3)),
        Case("ray_distances", halfspaces.ray_distances, (x, r.normal(size=(2, 3)), r.normal(size=(2, 3))), (0, 1, 2)),
        Case("ellipse_sd", halfspaces.ellipse_sd, (r.normal(size=(4, 2)), np.array([0.2, -0.1]), np.array([1.5, 0.7]),
                                                   np.float64(0.4)), (0, 1, 2, 3)),
        Case("volume_mc", halfspaces.volume_mc, (samples, a[:3, :2], np.float64(1.5), b[:3]), (1, 3), rtol=1e-6,
             refused={0: "samples", 2: "half_width"}),
        Case("polyhedron_volume", halfspaces.polyhedron_volume, (a, b), (0, 1)),
        # At the box the computed volume moves by about 1e-10 under a tilt of 1e-6 (differences of that
        # step are noise); the case above differentiates a generic a.
        Case("polyhedron_volume box", halfspaces.polyhedron_volume, (BOX_A, b), (1,),
             lambda a, b: np.prod(b[:3] + b[3:]), elsewhere={0: "the 'polyhedron_volume' case"}),
        Case("disk_overlap", halfspaces.disk_overlap, (square, np.array([0.6, 0.4, 0.5])), (0, 1)),
        Case("polygon_overlap", halfspaces.polygon_overlap, (square, square + np.array([0.3, 0.2])), (0, 1),
             lambda p, q: 0.7 * 0.8),
    ]


def _mvn_ref(x, mu, L):
    L = np.tril(L)
    return st.multivariate_normal(mu, L @ L.T).logpdf(x)


def _multivariate_cases():
    r = _rng(4)
    L = np.tril(r.normal(size=(3, 3)) * 0.3) + np.diag([1.0, 1.2, 0.8])
    samples = r.normal(size=6)
    edges, counts = np.array([-1.0, -0.2, 0.5, 1.4]), np.array([2.0, 5.0, 3.0])
    return [
        Case("mvn_logp", multivariate.mvn_logp, (r.normal(size=(4, 3)), r.normal(size=3) * 0.2, L), (0, 1, 2),
             _mvn_ref),
        Case("mixture_logp", multivariate.mixture_logp, (r.normal(size=(4, 3)), r.normal(size=3)), (0, 1),
             lambda ll, w: sp.logsumexp(ll + w - sp.logsumexp(w), axis=-1)),
        Case("kde_logp", multivariate.kde_logp, (r.normal(size=4), samples, np.float64(0.6)), (0, 1, 2),
             lambda x, s, h: sp.logsumexp(st.norm.logpdf((x[:, None] - s) / h), axis=-1) - np.log(len(s) * h)),
        Case("histogram_logp", multivariate.histogram_logp, (np.array([-0.7, 0.1, 0.3, 1.0, 1.2]), edges, counts),
             (1, 2), lambda x, e, c: np.log(c / c.sum() / np.diff(e))[np.clip(np.searchsorted(e, x, "right") - 1, 0,
                                                                               2)],
             vary=1, constant={0: "the value is constant in x between edges"}),
        # bins that outnumber the points: the edge gradient finds their bins in a loop
        Case("histogram_logp many bins", multivariate.histogram_logp,
             (np.array([-0.98, 0.1, 0.3, 1.0, 1.2]), np.linspace(-0.99, 1.41, 65), np.arange(1.0, 65.0)), (1, 2),
             lambda x, e, c: np.log(c / c.sum() / np.diff(e))[np.clip(np.searchsorted(e, x, "right") - 1, 0, 63)],
             vary=1, constant={0: "the value is constant in x between edges"}),
        Case("corr_cholesky", multivariate.corr_cholesky, (np.array([0.3, -0.2, 0.5]),), (0,)),
        Case("copula_logp", multivariate.copula_logp, (r.uniform(0.1, 0.9, (4, 3)), np.array([0.3, -0.2, 0.5])),
             (0, 1)),
        # The von Mises draw moves with mu by translation; its kappa derivative is the implicit one, which
        # differences of a rejection sampler at fixed uniforms do not give (test_multivariate checks it).
        Case("vonmises_sample", multivariate.vonmises_sample, (r.uniform(size=(4, 6, 3)), np.float64(0.4),
                                                               np.float64(2.0)), (1,),
             refused={0: "u"}, elsewhere={2: "test_multivariate, against the distribution function"}),
    ]


def _physics_cases():
    r = _rng(5)
    receptors = np.array([[100.0, 0.0, 2.0], [200.0, 10.0, 2.0], [300.0, -20.0, 2.0]])
    sources = np.array([[0.0, 0.0, 10.0], [0.0, 25.0, 15.0]])
    params = np.array([[0.05, 0.0, 0.22, 0.9, 0.12, 0.95, 0.0, 0.0, 1e-3, 300.0, 0.0]])
    # A puff or front 150 units downwind with along-wind spread, a lid at 30; the well's own spread.
    moving = np.array([[0.05, 150.0, 0.22, 0.9, 0.12, 0.95, 0.3, 0.9, 1e-3, 30.0, 0.8]])
    well = np.array([[0.05, 0.0, 2e4, 0.9, 0.12, 0.95, 0.3, 0.9, 1e-3, 30.0, 0.8]])
    values = r.uniform(0.5, 2.0, (4, 5))
    segments = np.array([[[0.13, 0.21], [3.47, 2.83]], [[3.6, 0.4], [0.35, 2.6]]])
    fence = np.array([[-10.0, -10.0], [30.0, -5.0], [25.0, 30.0], [-15.0, 20.0]])
    return [
        Case("green", lambda *a: physics.green(*a, physics.PLUME, 2, 2),
             (receptors, sources, np.array([3.0, 1.5]), params), (0, 1, 2, 3), rtol=1e-7),
        Case("green puff", lambda *a: physics.green(*a, physics.PUFF, 2, 2),
             (receptors, sources, np.array([3.0, 1.5]), moving), (0, 1, 2, 3)),
        Case("green front", lambda *a: physics.green(*a, physics.FRONT, 1),
             (receptors, sources, np.array([3.0, 1.5]), moving), (0, 1, 2, 3)),
        Case("green well", lambda *a: physics.green(*a, physics.WELL),
             (receptors, sources, np.array([3.0, 1.5]), well), (0, 1, 2, 3)),
        Case("ray_integral cell", lambda v, o, c, s: physics.ray_integral(v, o, c, s, physics.CELL),
             (values, np.array([0.05, -0.1]), np.array([0.9, 0.8]), segments), (0, 1, 2, 3)),
        Case("ray_integral node", lambda v, o, c, s: physics.ray_integral(v, o, c, s, physics.NODE),
             (values, np.array([0.05, -0.1]), np.array([0.9, 0.8]), segments), (0, 1, 2, 3)),
        # A traced threshold (jit, vmap over it): the operand the value is piecewise constant in.
        Case("ray_integral above", lambda v, o, c, s, t: physics.ray_integral(v, o, c, s, physics.ABOVE, t),
             (values, np.array([0.05, -0.1]), np.array([0.9, 0.8]), segments, np.float64(1.2)), (0, 1, 2, 3), vary=4,
             constant={4: "the length above the threshold is piecewise constant in it"}),
        Case("ray_integral max", lambda v, o, c, s: physics.ray_integral(v, o, c, s, physics.MAX),
             (values, np.array([0.05, -0.1]), np.array([0.9, 0.8]), segments), (0,),
             constant={i: "the largest value met is piecewise constant in where the raster and segments lie"
                       for i in (1, 2, 3)}),
        Case("gaussian_polygon_mass", physics.gaussian_polygon_mass,
             (np.array([5.0, 5.0]), np.array([12.0, 3.0, 9.0]), fence), (0, 1, 2)),
        Case("spectral_field", physics.spectral_field,
             (r.normal(size=(3, 2)), r.normal(size=(8, 2)), r.uniform(0, 6, 8), np.array([2.0]), np.array([1.3])),
             (0, 1, 2, 3, 4),
             lambda x, w, ph, ell, s: s * np.sqrt(2 / 8) * np.cos(x @ w.T / ell + ph).sum(-1)[None]),
    ]


def _propagate_ref(A, dt, x, b):
    n = len(x)
    aug = np.zeros((n + 1, n + 1))
    aug[:n, :n], aug[:n, n] = A * dt, b * dt
    from scipy.linalg import expm
    return (expm(aug) @ np.append(x, 1.0))[:n][None]


def _dynamics_cases():
    r = _rng(6)
    F = np.array([[0.9, 0.1], [0.0, 0.8]])
    H = np.array([[1.0, 0.5]])
    y = r.normal(size=(4, 1))
    A = np.array([[-0.5, 0.3], [-0.2, -0.4]])
    load = np.array([0.0, 2.1, -1.3, 3.2, 0.4, 2.6, -0.8, 1.7])
    return [
        Case("kalman_loglik", dynamics.kalman_loglik,
             (F, H, 0.1 * np.eye(2), np.array([[0.2]]), np.zeros(2), np.eye(2), y), tuple(range(7)), vary=6),
        Case("propagate", dynamics.propagate, (A, np.float64(0.3), np.array([1.0, -0.5]), np.array([0.2, 0.1])),
             (0, 1, 2, 3), _propagate_ref, vary=2),
        Case("sweep", dynamics.sweep, (r.normal(size=(4, 2)), r.uniform(1, 2, 4), np.array([0.3, 0.5, 1.0, 0.7])),
             (0, 1, 2), vary=1),
        Case("sweep root-sum-square", lambda *a: dynamics.sweep(*a, 1),
             (r.normal(size=(4, 2)), r.uniform(1, 2, 4), np.array([0.3, 0.5, 1.0, 0.7])), (0, 1, 2), vary=1),
        Case("compound", lambda p, pmf: dynamics.compound(p, pmf, 0, 5), (np.array([1.2, 0.0]),
                                                                            np.array([0.0, 0.6, 0.4])), (0, 1),
             lambda p, pmf: _compound_ref(p[0], pmf, 5)[None]),
        Case("compound negative binomial", lambda p, pmf: dynamics.compound(p, pmf, 1, 5),
             (np.array([2.5, 0.7]), np.array([0.1, 0.5, 0.4])), (0, 1),
             lambda p, pmf: _aggregate_ref(st.nbinom.pmf(np.arange(60), p[0], 1 / (1 + p[1])), pmf, 5)[None]),
        # A trial count between integers: the recursion is smooth in it.
        Case("compound binomial", lambda p, pmf: dynamics.compound(p, pmf, 2, 5),
             (np.array([4.3, 0.3]), np.array([0.1, 0.5, 0.4])), (0, 1)),
        Case("fatigue_damage", dynamics.fatigue_damage, (load, np.array([3.0, 1e3, 50.0])), (0, 1)),
    ]


def _compound_ref(lam, pmf, K):
    # Panjer's recursion for the Poisson family.
    g = np.zeros(K + 1)
    g[:len(pmf)] = pmf[:K + 1]
    f = np.zeros(K + 1)
    f[0] = np.exp(lam * (g[0] - 1))
    for k in range(1, K + 1):
        f[k] = lam / k * sum(j * g[j] * f[k - j] for j in range(1, k + 1))
    return f


def _aggregate_ref(freq, pmf, K):
    # P(S = k) = sum over N of P(N) P(X_1 + ... + X_N = k), by repeated convolution.
    out, conv = np.zeros(K + 1), np.eye(K + 1)[0]
    for p in freq:
        out += p * conv
        conv = np.convolve(conv, pmf)[:K + 1]
    return out


PROGRAM = [1, 2, 1, 3, 0, 0, 21, 0, 1, 7, 3, 4, 0, 12, 3, 1, 7, 4, 1, 16, 20, 0]   # 3-4-1 tanh network
SPEC = trees.make_spec(2, 2, 2, 1, [0, 1, -1, 1, 0, 0], soft=True)
HARD_SPEC = trees.make_spec(2, 2, 2, 1, [0, 1, -1, 1, 0, 0])
# Two-head cross attention of 5 tokens of width 4 over a context of 3 tokens of width 5 (88 parameters).
CROSS = program([(19, 4, 2, 0, 16, 20, 40, 44, 64, 68, 84)], r0=5, w0=4, rc=3, wc=5, p=88)


def _network_ref(x, p):
    h = np.tanh(x.reshape(-1, 3) @ p[:12].reshape(4, 3).T + p[12:16])
    return (h @ p[16:20].reshape(1, 4).T + p[20]).reshape(-1, 1, 1)


def _nn_trees_cases():
    r = _rng(7)
    x = r.uniform(-1, 1, (4, 1, 3))
    params = r.normal(size=21) * 0.5
    directions = np.eye(3)[:2, None, :]
    g = trees.shape(SPEC)[5]
    tparams = r.normal(size=g) * 0.5
    hparams = r.normal(size=trees.shape(HARD_SPEC)[5]) * 0.5
    rows = r.uniform(-1, 1, (5, 2))
    net, jet = nn.network(PROGRAM), nn.jet(PROGRAM)
    cross, cross_jet = nn.network(CROSS), nn.jet(CROSS)
    context = r.normal(size=(3, 5))
    weights = np.asarray(trees.cover(rows, tparams, SPEC))
    mono = np.array([1.0, 0.0])
    return [
        Case("network", net, (x, params), (0, 1), _network_ref),
        Case("jet", lambda x, d, p: jnp.stack(jet(x, d, p)), (x, directions, params), (0, 2), refused={1: "d"}),
        Case("network context", cross, (r.normal(size=(3, 5, 4)), r.normal(size=88) * 0.5, context), (0, 1, 2)),
        Case("jet context", lambda x, d, p, c: jnp.stack(cross_jet(x, d, p, c)),
             (r.normal(size=(2, 5, 4)), r.normal(size=(2, 5, 4)), r.normal(size=88) * 0.5, context), (0, 2, 3),
             refused={1: "d"}),
        Case("trees.forward", lambda x, p, tau: trees.forward(x, p, SPEC, tau), (rows, tparams, np.float64(0.7)),
             (0, 1, 2)),
        Case("trees.forward hard", lambda x, p: trees.forward(x, p, SPEC, hard=True), (rows, tparams), (1,),
             constant={0: "hard routing is piecewise constant in the rows"}),
        Case("trees.leaves", lambda x, p: trees.leaves(x, p, SPEC), (rows, tparams), refused={0: "x", 1: "params"}),
        Case("trees.cover", lambda x, p: trees.cover(x, p, SPEC), (rows, tparams), refused={0: "x", 1: "params"}),
        Case("trees.shap", lambda x, p, w: trees.shap(x, p, SPEC, w), (rows, tparams, weights),
             refused={0: "x", 1: "params", 2: "weights"}),
        Case("trees.project", lambda p, m: trees.project(p, HARD_SPEC, m), (hparams, mono),
             refused={0: "params", 1: "mono"}),
        Case("trees.violation", lambda p, m: trees.violation(p, HARD_SPEC, m), (hparams, mono),
             refused={0: "params", 1: "mono"}),
    ]


def _shapley_cases():
    r = _rng(8)
    table = r.normal(size=8)
    masks = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [0, 1, 1], [1, 0, 1]], np.float64)
    perms = np.array([[0, 1, 2], [2, 1, 0], [1, 2, 0]], np.float64)
    return [
        Case("shapley.exact", lambda t: shapley.exact(t)[0], (table,), refused={0: "table"}),
        Case("shapley.kernel", shapley.kernel, (masks, r.normal(size=6), np.float64(0.1), np.float64(1.3)), vary=1,
             refused={0: "masks", 1: "values", 2: "base", 3: "full"}),
        Case("shapley.permutation", lambda p, c: shapley.permutation(p, c)[0], (perms, r.normal(size=(3, 4))), vary=1,
             refused={0: "perms", 1: "chain"}),
    ]


CASES = {c.name: c for c in (_univariate_cases() + _geometry_cases() + _fields_cases() + _halfspaces_cases()
                             + _multivariate_cases() + _physics_cases() + _dynamics_cases() + _nn_trees_cases()
                             + _shapley_cases())}


def loss(case, *args):
    return jnp.sum(jnp.sin(case.f(*args)))


def grad(case):
    return jax.grad(lambda *a: loss(case, *a), argnums=case.diff)


def variant(case, k):
    """The case's operands with the batched one moved by item k (a small, smooth perturbation)."""
    args = list(case.args)
    i = case.batched
    args[i] = np.asarray(args[i]) * (1.0 + 0.01 * k)
    return args


def _tolerance():
    """Gradients summed in another order (over devices, over items): f64 or f32 rounding."""
    return dict(rtol=1e-9, atol=1e-11) if jnp.asarray(0.0).dtype == jnp.float64 else dict(rtol=2e-4, atol=2e-5)


def _ulps():
    """A few units in the last place of the mode's float: jax's sums rounded in another order."""
    return 1e-13 if jnp.asarray(0.0).dtype == jnp.float64 else 1e-6


def _same(got, want):
    return all(np.array_equal(np.asarray(g), np.asarray(w), equal_nan=True)
               for g, w in zip(jax.tree.leaves(got), jax.tree.leaves(want)))


def _meshes():
    """jax.make_mesh's default mesh (Explicit axes) and one of Auto axes, over four devices."""
    return {"Explicit": jax.make_mesh((4,), ("d",)),
            "Auto": jax.make_mesh((4,), ("d",), axis_types=(jax.sharding.AxisType.Auto,))}


def _stacked(case, count):
    """The case's operands with the batched one stacked over `count` variants (numpy)."""
    i = case.batched
    return [np.stack([variant(case, k)[j] for k in range(count)]) if j == i else np.asarray(a)
            for j, a in enumerate(case.args)]


def _split(a, mesh):
    """a on the mesh, split over its first dimension of a multiple of 4 entries (else whole on each device)."""
    from jax.sharding import NamedSharding
    from jax.sharding import PartitionSpec as P

    a = np.asarray(a)
    k = next((k for k, n in enumerate(a.shape) if n and n % 4 == 0), None)
    return jax.device_put(a, NamedSharding(mesh, P() if k is None else P(*(None,) * k, "d")))


def shard_check(names, meshes=("Explicit", "Auto"), split=True):
    """Every case on both meshes (four devices): gradients through jax.shard_map with the default checks
    (the batched operand split, one variant per device, the others shared; the sum over devices must
    equal the sum of the variants' gradients), plain jit with the operands split over the devices, and
    jit of vmap, of vmap of grad and (under jax.set_mesh) of grad of vmap over a batch split over the
    Explicit axes (`split`): the bits of the unsplit call, the batched results and the batched operand's
    gradient with the batch's sharding. Over Auto axes (the group's first case) vmap's results come back
    whole on every device, as the README says."""
    from jax.sharding import NamedSharding
    from jax.sharding import PartitionSpec as P

    failures = []
    for kind in meshes:
        mesh = _meshes()[kind]
        for name in names:
            case = CASES[name]
            i = case.batched
            stacked = _stacked(case, 4)
            axes = tuple(0 if j == i else None for j in range(len(stacked)))
            batch = [jax.device_put(a, NamedSharding(mesh, P("d") if j == i else P())) for j, a in enumerate(stacked)]
            # run, operands, unsplit operands, under jax.set_mesh, the results that hold the batch
            runs = {"sharded jit": (jax.jit(case.f), [_split(a, mesh) for a in case.args], case.args, False, None)}
            if kind == "Explicit" or name == names[0]:  # over Auto axes jax's own loop takes a split batch
                runs["vmap over a split batch"] = (jax.jit(jax.vmap(case.f, axes)), batch, stacked, False,
                                                   jax.tree.leaves)
            if case.diff and kind == "Explicit":
                runs["vmap of grad over a split batch"] = (jax.jit(jax.vmap(grad(case), axes)), batch, stacked,
                                                           False, jax.tree.leaves)
                runs["grad of vmap over a split batch"] = (jax.jit(jax.grad(
                    lambda *a, case=case: jnp.sum(jax.vmap(lambda *b: loss(case, *b), axes)(*a)),
                    argnums=case.diff)), batch, stacked, True,
                    lambda out: [out[case.diff.index(i)]] if i in case.diff else [])
            for how, (fn, parts, whole, in_mesh, batched) in (runs if split else {}).items():
                try:
                    with jax.set_mesh(mesh) if in_mesh else contextlib.nullcontext():
                        got = fn(*parts)
                    want = fn(*whole)
                    # values are the kernels' own bits; a gradient may hold jax's sums, which a split
                    # program may round otherwise
                    if not (_same(got, want) if "grad" not in how else all(
                            np.allclose(g, w, rtol=_ulps(), atol=0, equal_nan=True)
                            for g, w in zip(jax.tree.leaves(got), jax.tree.leaves(want)))):
                        failures.append(f"{name}, {how}, {kind} mesh: {got} vs {want}")
                    specs = [tuple(r.sharding.spec) for r in (batched(got) if batched else [])]
                    if not all(s[:1] == ("d",) if kind == "Explicit" else not any(s) for s in specs):
                        failures.append(f"{name}, {how}, {kind} mesh: result sharding {specs}")
                except Exception as e:  # noqa: BLE001 - reported with the case's name
                    failures.append(f"{name}, {how}, {kind} mesh: {type(e).__name__}: {str(e)[:300]}")
            if not case.diff:
                continue

            def local(*ops):
                ops = [o[0] if j == i else o for j, o in enumerate(ops)]
                return jax.lax.psum(loss(case, *ops), "d")

            specs = tuple(P("d") if j == i else P() for j in range(len(stacked)))
            total = lambda *ops: jax.shard_map(local, mesh=mesh, in_specs=specs, out_specs=P())(*ops)
            shards = [jax.device_put(a, NamedSharding(mesh, s)) for a, s in zip(stacked, specs)]
            try:
                got = jax.jit(jax.grad(total, argnums=case.diff))(*shards)
            except Exception as e:  # noqa: BLE001 - reported with the case's name
                failures.append(f"{name}, shard_map, {kind} mesh: {type(e).__name__}: {str(e)[:300]}")
                continue
            want = [sum(np.asarray(g[n]) for g in [grad(case)(*variant(case, k)) for k in range(4)])
                    for n in range(len(case.diff))]
            for n, j in enumerate(case.diff):
                g = np.asarray(got[n])
                g = g.sum(axis=0) if j == i else g
                if not np.allclose(g, want[n], **_tolerance()):
                    failures.append(f"{name}, shard_map, {kind} mesh: gradient of operand {j} differs: {g} vs "
                                    f"{want[n]}")
    return failures


def _first_replaced(items, t):
    """Nested lists with their first number replaced by t."""
    return [_first_replaced(items[0], t) if isinstance(items[0], list) else t] + items[1:]


# The batched operand as a list of traced rows, or as nested lists of Python numbers with its first number
# traced; `traced` gives the value a transformation traces and the list holding it.
TRACED_LISTS = {
    "traced rows": (lambda a: a, lambda a, t: [t[k] for k in range(len(a))]),
    "traced beside numbers": (lambda a: a.flat[0], lambda a, t: _first_replaced(a.tolist(), t)),
}


def traced_list_applies(case, kind) -> bool:
    """Whether the case's batched operand can be given as such a list: rows need a dimension, a number
    beside numbers at least two of them."""
    a = np.asarray(case.args[case.batched])
    return a.ndim >= 1 and (kind == "traced rows" or a.size >= 2)


def traced_list_check(case, kind):
    """The case with its batched operand as a list holding traced values (TRACED_LISTS[kind]) under
    jax.jit, jax.grad (to the traced values) and jax.vmap (over them), compiled in one program (eager
    jax.grad runs a wrapper op by op, seconds a case): the bits of the same calls with the operand as one
    array (the gradient: jax's sums may round otherwise)."""
    i = case.batched
    a = np.asarray(case.args[i])
    traced, listed = TRACED_LISTS[kind]
    with_array = lambda x: case.f(*[x if j == i else o for j, o in enumerate(case.args)])
    with_list = lambda t: case.f(*[listed(a, t) if j == i else o for j, o in enumerate(case.args)])
    # the array that holds what the list holds, for a traced value t
    same_array = (lambda t: t) if kind == "traced rows" else (lambda t: jnp.asarray(a).at[(0,) * a.ndim].set(t))
    ts = np.stack([traced(np.asarray(variant(case, k)[i])) for k in range(3)])

    def runs(call):
        """One program: the call, its gradient to the traced values (if differentiated), and the batch."""
        grad_of = jax.grad(lambda t: jnp.sum(jnp.sin(call(t)))) if i in case.diff else lambda t: t
        return jax.jit(lambda t, ts: (call(t), grad_of(t), jax.vmap(call)(ts)))(traced(a), ts)

    failures = []
    try:
        (value, g, batch), (value_want, g_want, batch_want) = runs(with_list), runs(lambda t: with_array(same_array(t)))
        if not _same(value, value_want):
            failures.append("jit: other bits")
        if not np.allclose(g, g_want, rtol=_ulps(), atol=0):
            failures.append(f"grad: {g} vs {g_want}")
        if not _same(batch, batch_want):
            failures.append("vmap: other bits")
    except Exception as e:  # noqa: BLE001 - reported with the case's name
        failures.append(f"{type(e).__name__}: {str(e)[:300]}")
    return [f"{case.name}, {kind}, {f}" for f in failures]


# What jax's precision mode changes: numpy float64 operands are float32 in 32-bit mode, as jax.numpy reads them.
NUMPY_DATA = ["eager", "jit", "vmap", "vmap of grad", "grad in scan", "grad in checkpoint"]


def numpy_data_check(transforms):
    """Every case under each transformation with its numpy operands (float64) and with them as jax.numpy
    arrays (the mode's float): the same bits. Run in either precision mode; in 32-bit mode the numpy
    data is wider than the call."""
    failures = []
    for name, case in CASES.items():
        i = case.batched
        axes = tuple(0 if j == i else None for j in range(len(case.args)))
        runs = {"eager": (case.f, case.args), "jit": (jax.jit(case.f), case.args),
                "vmap": (jax.vmap(case.f, axes), _stacked(case, 3))}
        if case.diff:
            def scanned(*args, case=case):
                def body(carry, _):
                    return carry, grad(case)(*args)
                return jax.lax.scan(body, 0, None, length=2)[1]
            runs.update({"vmap of grad": (jax.vmap(grad(case), axes), _stacked(case, 3)),
                         "grad in scan": (scanned, case.args),
                         "grad in checkpoint": (jax.grad(jax.checkpoint(lambda *a, case=case: loss(case, *a)),
                                                         argnums=case.diff), case.args)})
        for how in transforms:
            if how in TRACED_LISTS:
                failures += traced_list_check(case, how) if traced_list_applies(case, how) else []
                continue
            if how not in runs:
                continue
            fn, args = runs[how]
            # A scan holds the numpy operands it closes over as constants, which XLA folds otherwise than
            # arguments (a last bit of jax's own sums may differ): there, numpy data of the mode's float.
            same_kind = (lambda a: np.asarray(a, jnp.asarray(0.0).dtype)) if how == "grad in scan" else jnp.asarray
            try:
                got, want = fn(*args), fn(*map(same_kind, args))
                if not _same(got, want):
                    failures.append(f"{name}, {how}: {got} vs {want}")
            except Exception as e:  # noqa: BLE001 - reported with the case's name
                failures.append(f"{name}, {how}: {type(e).__name__}: {str(e)[:300]}")
    return failures


def _nested(a, kind):
    """a as nested Python lists, tuples or an object array of Python numbers (a number for a 0-d a)."""
    items = np.asarray(a).tolist()
    if kind == "tuples":
        def tuples(x):
            return tuple(map(tuples, x)) if isinstance(x, list) else x
        return tuples(items)
    return np.array(items, dtype=object) if kind == "object array" else items


ARRAY_LIKES = ["lists", "tuples", "object array"]


def array_like_check(kind):
    """Every operand of every case, one at a time, as an array-like of `kind`: the result of the numpy call."""
    failures = []
    for name, case in CASES.items():
        want = case.f(*case.args)
        for j in range(len(case.args)):
            args = list(case.args)
            args[j] = _nested(args[j], kind)
            try:
                got = case.f(*args)
                if not _same(got, want):
                    failures.append(f"{name}, operand {j}: {got} vs {want}")
            except Exception as e:  # noqa: BLE001 - reported with the case's name
                failures.append(f"{name}, operand {j}: {type(e).__name__}: {str(e)[:300]}")
    return failures
