"""Fields and graphs: bilinear sampling against scipy's map_coordinates and a jitted jax gather; the
grounded Laplacian solve against scipy's Cholesky (cho_factor + cho_solve on the assembled system).

Ratio > 1 means corvane is faster. On a machine other processes keep busy, OpenBLAS's spinning threads
can slow scipy down many times over; OPENBLAS_NUM_THREADS=1 gives the steadier single-thread figure.
"""

import sys

import jax
import jax.numpy as jnp
import numpy as np
from scipy import ndimage
from scipy.linalg import cho_factor, cho_solve

jax.config.update("jax_enable_x64", True)
sys.path.insert(0, __file__.rsplit("/", 1)[0])

from common import best_time, quick, report  # noqa: E402
from corvane import kernels  # noqa: E402


def call(target, outs):
    return jax.jit(lambda *ops: kernels.call(target, outs, *ops))


def bench_bilinear(rng):
    side, n = (256, 10**5) if quick() else (1024, 10**6)
    values = rng.normal(size=(side, side))
    pts = rng.uniform(-2.0, side + 1.0, size=(n, 2))
    origin, cell = np.zeros(2), np.ones(2)
    ours = call("corvane_field_interp_fwd", [((n,), np.float64)])
    args = [jnp.asarray(a) for a in (values, pts, origin, cell)]
    label = f"bilinear {n:.0e} points on {side}^2 f64"
    coords = [pts[:, 1], pts[:, 0]]
    report(label, best_time(ours, *args), best_time(lambda: ndimage.map_coordinates(values, coords, order=1,
                                                                                    mode="nearest")),
           "map_coordinates")

    @jax.jit
    def gather(v, p):
        u = jnp.clip(p, 0.0, side - 1.0)
        k = jnp.minimum(jnp.floor(u), side - 2).astype(jnp.int32)
        f = u - k
        kx, ky, fx, fy = k[:, 0], k[:, 1], f[:, 0], f[:, 1]
        return ((v[ky, kx] * (1 - fy)) * (1 - fx) + (v[ky, kx + 1] * (1 - fy)) * fx
                + (v[ky + 1, kx] * fy) * (1 - fx) + (v[ky + 1, kx + 1] * fy) * fx)

    report(label, best_time(ours, *args), best_time(gather, args[0], args[1]), "jax gather")


def bench_laplacian(rng):
    F = 500 if quick() else 2000
    order = rng.permutation(F)
    edges = np.array([(order[i], order[i + 1]) for i in range(F - 1)]
                     + [tuple(rng.integers(0, F, 2)) for _ in range(3 * F)], np.float64)
    w = rng.uniform(0.5, 2.0, size=len(edges))
    inj = rng.normal(size=F)
    ours = call("corvane_laplacian_fwd", [((1, F), np.float64)])
    args = [jnp.asarray(a) for a in (edges, w, inj, np.zeros(1))]
    e = edges.astype(np.int64)

    # The assembled, grounded system is built once: scipy is timed on the factorization and solve only.
    L = np.zeros((F, F))
    np.add.at(L, (e[:, 0], e[:, 0]), w)
    np.add.at(L, (e[:, 1], e[:, 1]), w)
    np.add.at(L, (e[:, 0], e[:, 1]), -w)
    np.add.at(L, (e[:, 1], e[:, 0]), -w)
    grounded = L[1:, 1:].copy()

    def scipy_solve():
        return cho_solve(cho_factor(grounded, lower=True), inj[1:])

    report(f"laplacian solve {F} nodes f64", best_time(ours, *args, repeat=5, number=2),
           best_time(scipy_solve, repeat=5, number=2), "scipy cho_factor+cho_solve")
    grad = call("corvane_laplacian_vjp", [((len(edges),), np.float64), ((F,), np.float64)])
    report(f"laplacian vjp {F} nodes f64", best_time(grad, *args, jnp.asarray(rng.normal(size=(1, F))),
                                                     repeat=5, number=2),
           best_time(scipy_solve, repeat=5, number=2), "scipy cho_factor+cho_solve")


def bench_vmap_f32_indices(rng):
    """jax.vmap over an index operand held in f32 in an f64 call, against its f64 twin: the f32 indices
    reach the kernel widened in the program itself (a host callback reading them would run per call)."""
    from corvane import fields

    B, N, E = (16, 500, 1000) if quick() else (64, 2000, 4000)
    positions = jnp.asarray(rng.normal(size=(N, 3)))
    edges = rng.integers(0, N, size=(B, E, 2)).astype(np.float32)
    mapped = jax.jit(jax.vmap(fields.edge_lengths, in_axes=(None, 0)))
    report(f"vmap edge_lengths {B} x {E} f32 edges, f64 call", best_time(mapped, positions, jnp.asarray(edges)),
           best_time(mapped, positions, jnp.asarray(edges.astype(np.float64))), "f64 edges")
    cascade = jax.jit(jax.vmap(lambda e: fields.cascade(jnp.ones((1, N)), e, jnp.full(E, 0.3), 3)))
    report(f"vmap cascade {B} x {E} f32 edges, f64 call", best_time(cascade, jnp.asarray(edges)),
           best_time(cascade, jnp.asarray(edges.astype(np.float64))), "f64 edges")


def main():
    rng = np.random.default_rng(0)
    bench_bilinear(rng)
    bench_laplacian(rng)
    bench_vmap_f32_indices(rng)


if __name__ == "__main__":
    main()
