"""Planar geometry: pairwise distances against scipy's cdist and a jitted jax broadcast, closest point
against cKDTree (all workers), polygon signed distance and closest segment against shapely.

Ratio > 1 means corvane is faster.
"""

import sys

import jax
import jax.numpy as jnp
import numpy as np
import shapely
from scipy.spatial import cKDTree
from scipy.spatial.distance import cdist

jax.config.update("jax_enable_x64", True)
sys.path.insert(0, __file__.rsplit("/", 1)[0])

from common import best_time, quick, report  # noqa: E402
from corvane import kernels  # noqa: E402


def call(target, outs):
    return jax.jit(lambda *ops: kernels.call(target, outs, *ops))


def bench_pairwise(rng):
    na, np_ = (300, 3000) if quick() else (10**3, 10**4)
    a, p = rng.normal(size=(na, 2)), rng.normal(size=(np_, 2))
    ja, jp = jnp.asarray(a), jnp.asarray(p)
    ours = call("corvane_pairwise_fwd", [((na, np_), np.float64)])
    label = f"pairwise {na:.0e} x {np_:.0e} f64"
    report(label, best_time(ours, ja, jp), best_time(cdist, a, p), "cdist")
    broadcast = jax.jit(lambda a, p: jnp.sqrt(jnp.sum((a[:, None, :] - p[None, :, :]) ** 2, axis=-1)))
    report(label, best_time(ours, ja, jp), best_time(broadcast, ja, jp), "jax.jit")


def bench_closest(rng):
    nq, nr = (10**5, 10**4) if quick() else (10**6, 10**5)
    q, r = rng.uniform(size=(nq, 2)), rng.uniform(size=(nr, 2))
    jq, jr = jnp.asarray(q), jnp.asarray(r)
    ours = call("corvane_points_closest_hard_fwd", [((nq,), np.float64)] * 2)
    tree = cKDTree(r)
    label = f"closest point {nq:.0e} q, {nr:.0e} refs"
    report(label + " (cached)", best_time(ours, jq, jr), best_time(lambda: tree.query(q, workers=-1)),
           "cKDTree.query")
    # A new reference set every call: hierarchy built each time, against tree build plus query.
    sets = [jnp.asarray(rng.uniform(size=(nr, 2))) for _ in range(4)]
    counter = iter(range(10**9))
    fresh = lambda: ours(jq, sets[next(counter) % 4] + next(counter) * 1e-9)
    report(label + " (built)", best_time(fresh), best_time(lambda: cKDTree(r).query(q, workers=-1)),
           "cKDTree+query")


def bench_polygon(rng):
    nq, v = (10**4, 10**3) if quick() else (10**5, 10**3)
    ang = np.sort(rng.uniform(0, 2 * np.pi, v))
    rad = rng.uniform(0.5, 1.0, v)
    ring = np.stack([rad * np.cos(ang), rad * np.sin(ang)], axis=-1)
    q = rng.uniform(-1.2, 1.2, size=(nq, 2))
    ours = call("corvane_polygon_sd_fwd", [((nq,), np.float64)] * 3)
    poly = shapely.polygons(ring)
    boundary = poly.exterior
    shapely.prepare(poly)
    shapely.prepare(boundary)
    pts = shapely.points(q)

    def theirs():
        sign = np.where(shapely.contains(poly, pts), -1.0, 1.0)
        return sign * shapely.distance(boundary, pts)

    report(f"polygon sd {nq:.0e} q, {v} vertices", best_time(ours, jnp.asarray(q), jnp.asarray(ring)),
           best_time(theirs, repeat=3, number=1), "shapely")


def bench_segments(rng):
    nq, m = (10**4, 10**3) if quick() else (10**5, 10**4)
    # A random walk as a segment list: consecutive segments share their ends.
    path = np.cumsum(rng.normal(size=(m + 1, 2)), axis=0)
    segs = np.stack([path[:-1], path[1:]], axis=1)
    lo, hi = path.min(axis=0), path.max(axis=0)
    q = rng.uniform(lo, hi, size=(nq, 2))
    # Queries one ulp from the shared ends, where each is measured from its end.
    at = path[rng.integers(1, m, nq)]
    near = np.nextafter(at, at + rng.choice([-1.0, 1.0], size=at.shape))
    ours = call("corvane_segments_closest_fwd", [((nq,), np.float64)] * 3)
    tree = shapely.STRtree(shapely.linestrings(segs))
    for label, pts in (("random", q), ("an ulp from ends", near)):
        geoms = shapely.points(pts)
        report(f"closest segment {nq:.0e} q {label}, {m:.0e} segs",
               best_time(ours, jnp.asarray(pts), jnp.asarray(segs)),
               best_time(lambda: tree.query_nearest(geoms, return_distance=True), repeat=3, number=1),
               "STRtree.query_nearest")


def main():
    rng = np.random.default_rng(0)
    bench_pairwise(rng)
    bench_closest(rng)
    bench_polygon(rng)
    bench_segments(rng)


if __name__ == "__main__":
    main()
