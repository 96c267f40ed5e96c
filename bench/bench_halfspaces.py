"""Halfspace family: polygon-polygon overlap areas against shapely's vectorised intersection, the
halfspace signed distance and the ray distances' gradient against the same maths in jax.numpy under
jax.jit, and exact polyhedron volumes against scipy's HalfspaceIntersection with a ConvexHull of its
vertices.

Ratio > 1 means corvane is faster.
"""

import sys

import jax
import jax.numpy as jnp
import numpy as np
import shapely

jax.config.update("jax_enable_x64", True)
sys.path.insert(0, __file__.rsplit("/", 1)[0])

from common import best_time, quick, report  # noqa: E402
from corvane import halfspaces, kernels  # noqa: E402


def call(target, outs):
    return jax.jit(lambda *ops: kernels.call(target, outs, *ops)[0])


def stars(rng, count, v, spread):
    ang = np.sort(rng.uniform(0, 2 * np.pi, size=(count, v)), axis=1)
    rad = rng.uniform(0.6, 1.4, size=(count, v))
    centre = rng.normal(scale=spread, size=(count, 1, 2))
    return np.stack([rad * np.cos(ang), rad * np.sin(ang)], -1) + centre


def bench_polygon_overlap(rng):
    pairs = 10**3 if quick() else 10**4
    P, Q = stars(rng, pairs, 32, 0.5), stars(rng, pairs, 32, 0.5)
    ours = call("corvane_polygon_overlap_fwd", [((pairs,), np.float64)])
    jp, jq = jnp.asarray(P), jnp.asarray(Q)
    gp, gq = shapely.polygons(P), shapely.polygons(Q)
    theirs = lambda a, b: shapely.area(shapely.intersection(a, b))
    np.testing.assert_allclose(np.asarray(ours(jp, jq)), theirs(gp, gq), rtol=1e-9, atol=1e-12)
    report(f"polygon overlap {pairs:.0e} pairs of 32-gons f64", best_time(ours, jp, jq, repeat=3),
           best_time(theirs, gp, gq, repeat=3), "shapely")


def convex_rings(rng, count, v):
    """Random convex v-gons about the origin: sorted random angles on ellipses of random axes and turns,
    each moved a little."""
    ang = np.sort(rng.uniform(0, 2 * np.pi, size=(count, v)), axis=1)
    ax = rng.uniform(0.7, 1.3, size=(count, 1, 2))
    turn = rng.uniform(0, np.pi, size=(count, 1))
    x, y = ax[..., 0] * np.cos(ang), ax[..., 1] * np.sin(ang)
    c, s = np.cos(turn), np.sin(turn)
    return np.stack([c * x - s * y, s * x + c * y], -1) + rng.normal(scale=0.2, size=(count, 1, 2))


def comb(teeth, height=10.0, shift=(0.0, 0.0)):
    """A comb of 4 teeth + 2 vertices: a base [0, teeth] x [0, 1] with teeth [t + 1/2, t + 1] x [1, height]."""
    ring = [(0.0, 0.0), (float(teeth), 0.0)]
    for t in range(teeth - 1, -1, -1):
        ring += [(t + 1.0, height), (t + 0.5, height), (t + 0.5, 1.0), (float(t), 1.0)]
    return np.array(ring[:-1]) + np.array(shift)


def bench_polygon_overlap_large(rng):
    """Convex rings of 128 to 8192 vertices and combs (each tooth across its neighbour's), per pair."""
    theirs = lambda a, b: shapely.area(shapely.intersection(a, b))
    for v in (128, 512, 1024, 2048, 8192):
        pairs = max(2, (2**17 if quick() else 2**19) // v // 8)
        P, Q = convex_rings(rng, pairs, v), convex_rings(rng, pairs, v)
        ours = call("corvane_polygon_overlap_fwd", [((pairs,), np.float64)])
        jp, jq = jnp.asarray(P), jnp.asarray(Q)
        gp, gq = shapely.polygons(P), shapely.polygons(Q)
        np.testing.assert_allclose(np.asarray(ours(jp, jq)), theirs(gp, gq), rtol=1e-9, atol=1e-12)
        report(f"polygon overlap {pairs} pairs of convex {v}-gons f64", best_time(ours, jp, jq, repeat=3),
               best_time(theirs, gp, gq, repeat=3), "shapely")
    for teeth in (250, 2500):
        P, Q = comb(teeth), comb(teeth, shift=(0.25, 0.5))
        v = len(P)
        ours = call("corvane_polygon_overlap_fwd", [((1,), np.float64)])
        grad = call("corvane_polygon_overlap_vjp", [((v, 2), np.float64), ((v, 2), np.float64)])
        jp, jq = jnp.asarray(P), jnp.asarray(Q)
        gp, gq = shapely.polygons(P), shapely.polygons(Q)
        np.testing.assert_allclose(float(ours(jp, jq)[0]), float(theirs(gp, gq)), rtol=1e-9)
        their_time = best_time(theirs, gp, gq, repeat=3)
        # one call a round: the fans of two combs meet pair by pair (n m / c of them), seconds at 10^4
        report(f"polygon overlap comb against comb, {v} vertices f64", best_time(ours, jp, jq, repeat=2, number=1),
               their_time, "shapely")
        report(f"polygon overlap vjp comb against comb, {v} vertices",
               best_time(grad, jp, jq, jnp.ones(1), repeat=2, number=1), their_time, "shapely value")


def bench_disk_overlap(rng):
    items = 10**3 if quick() else 10**4
    P = stars(rng, items, 32, 0.5)
    D = np.c_[rng.normal(scale=0.5, size=(items, 2)), rng.uniform(0.3, 1.2, size=items)]
    ours = call("corvane_disk_overlap_fwd", [((items,), np.float64)])
    gp = shapely.polygons(P)
    circles = shapely.buffer(shapely.points(D[:, :2]), D[:, 2], quad_segs=64)  # a 256-gon for each disk
    theirs = lambda a, b: shapely.area(shapely.intersection(a, b))
    report(f"disk overlap {items:.0e} 32-gons f64 (shapely: 256-gons)", best_time(ours, jnp.asarray(P), jnp.asarray(D),
                                                                             repeat=3),
           best_time(theirs, gp, circles, repeat=3), "shapely")


def jnp_halfspace_sd(x, a, b, tau):
    norm = jnp.maximum(jnp.sqrt(jnp.sum(a * a, axis=-1)), 1e-12)
    r = (x @ a.T - b) / norm
    M = jnp.max(r, axis=-1)
    if tau > 0:
        return M + tau * jnp.log(jnp.sum(jnp.exp((r - M[:, None]) / tau), axis=-1))
    return M


def bench_halfspace_sd(rng):
    n, m, d = (10**5 if quick() else 10**6), 16, 3
    x, a, b = rng.normal(size=(n, d)), rng.normal(size=(m, d)), rng.uniform(0.5, 1.5, size=m)
    jx, ja, jb = jnp.asarray(x), jnp.asarray(a), jnp.asarray(b)
    ours = call("corvane_halfspace_sd_fwd", [((n,), np.float64)])
    for tau in (0.0, 0.05):
        theirs = jax.jit(lambda x, a, b, tau=tau: jnp_halfspace_sd(x, a, b, tau))
        jt = jnp.array([tau])
        np.testing.assert_allclose(np.asarray(ours(jx, ja, jb, jt)), np.asarray(theirs(jx, ja, jb)), rtol=1e-12,
                                   atol=1e-12)
        report(f"halfspace sd {n:.0e} points, 16 planes, tau {tau} f64", best_time(ours, jx, ja, jb, jt),
               best_time(theirs, jx, ja, jb), "jax.jit")
    # the gradient of every operand, here, at 64 planes and at 4096 (the rows' slot sums in two blocks),
    # f64 and f32 (widened by the kernel)
    for n, m in ((n, 16), (10**4, 64), (10**3, 4096)):
        for dtype in (np.float64, np.float32):
            x, a = rng.normal(size=(n, d)).astype(dtype), rng.normal(size=(m, d)).astype(dtype)
            b = rng.uniform(0.5, 1.5, size=m).astype(dtype)
            for tau in (0.0, 0.05):
                grad = lambda f: jax.jit(jax.grad(lambda x, a, b: f(x, a, b).sum(), argnums=(0, 1, 2)))
                ours = grad(lambda x, a, b, tau=tau: halfspaces.halfspace_sd(x, a, b, tau))
                theirs = grad(lambda x, a, b, tau=tau: jnp_halfspace_sd(x, a, b, tau))
                for g, h in zip(ours(x, a, b), theirs(x, a, b)):
                    np.testing.assert_allclose(np.asarray(g), np.asarray(h), rtol=1e-4, atol=1e-4 * n)
                report(f"halfspace sd vjp {n:.0e} points, {m} planes, tau {tau} {np.dtype(dtype).name}",
                       best_time(ours, x, a, b), best_time(theirs, x, a, b), "jax.jit")


def jnp_ray_distances(x, o, u):
    t = jnp.maximum(jnp.einsum("nd,rd->nr", x, u) - jnp.sum(o * u, -1), 0.0) / jnp.sum(u * u, -1)
    e = x[:, None, :] - (o[None] + t[..., None] * u[None])
    return jnp.sqrt(jnp.sum(e * e, -1))


def bench_ray_distances_vjp(rng):
    n, rays, d = (1000 if quick() else 4000), 64, 3
    x, o, u = (jnp.asarray(rng.normal(size=s)) for s in ((n, d), (rays, d), (rays, d)))
    cot = jnp.asarray(rng.normal(size=(n, rays)))
    grads = lambda f: jax.jit(jax.grad(lambda x, o, u: jnp.sum(f(x, o, u) * cot), argnums=(0, 1, 2)))
    ours, theirs = grads(halfspaces.ray_distances), grads(jnp_ray_distances)
    for g, h in zip(ours(x, o, u), theirs(x, o, u)):
        np.testing.assert_allclose(np.asarray(g), np.asarray(h), rtol=1e-9, atol=1e-9)
    report(f"ray distances vjp {n} points x {rays} rays d {d} f64", best_time(ours, x, o, u),
           best_time(theirs, x, o, u), "jax.jit")


def polyhedron_row(name, a, b, centre, rtol=1e-9):
    """One volume row against scipy's HalfspaceIntersection + ConvexHull, which is handed `centre`."""
    from scipy.spatial import ConvexHull, HalfspaceIntersection

    ja, jb = jnp.asarray(a), jnp.asarray(b)
    ours = call("corvane_polyhedron_volume_fwd", [((1,), np.float64)])
    stacked = np.c_[a, -b]
    theirs = lambda: ConvexHull(HalfspaceIntersection(stacked, centre).intersections).volume
    np.testing.assert_allclose(float(ours(ja, jb)[0]), theirs(), rtol=rtol)
    report(f"polyhedron volume {name} f64", best_time(ours, ja, jb, repeat=3), best_time(theirs, repeat=3), "scipy")


def bench_polyhedron_volume(rng):
    from scipy.spatial import ConvexHull, HalfspaceIntersection

    for m in (12, 60, 250):
        a = rng.normal(size=(m, 3))
        a /= np.linalg.norm(a, axis=1, keepdims=True)
        b = rng.uniform(0.8, 1.2, size=m)
        ja, jb = jnp.asarray(a), jnp.asarray(b)
        ours = call("corvane_polyhedron_volume_fwd", [((1,), np.float64)])
        grad = call("corvane_polyhedron_volume_vjp", [((m, 3), np.float64), ((m,), np.float64)])
        stacked = np.c_[a, -b]
        theirs = lambda: ConvexHull(HalfspaceIntersection(stacked, np.zeros(3)).intersections).volume
        np.testing.assert_allclose(float(ours(ja, jb)[0]), theirs(), rtol=1e-9)
        their_time = best_time(theirs, repeat=3)
        report(f"polyhedron volume {m} halfspaces f64", best_time(ours, ja, jb, repeat=3), their_time, "scipy")
        report(f"polyhedron volume vjp {m} halfspaces f64", best_time(grad, ja, jb, jnp.ones(1), repeat=3),
               their_time, "scipy value")
    # Bounded sets away from the origin (some offsets negative: the origin is outside, so the interior
    # is found by the program rather than read off the offsets).
    shift = np.array([5.0, -3.0, 4.0])
    for m in (250, 2048):
        a = rng.normal(size=(m, 3))
        a /= np.linalg.norm(a, axis=1, keepdims=True)
        b = rng.uniform(0.8, 1.2, size=m) + a @ shift
        polyhedron_row(f"{m} halfspaces away from the origin", a, b, shift)
    # Every row a face: planes tangent to the unit sphere about c, c at the origin or 1e3 and 1e6 away
    # (the set's own extent is 2 however far it lies), and a box; scipy is handed c.
    for m in (250, 2048):
        a = rng.normal(size=(m, 3))
        a /= np.linalg.norm(a, axis=1, keepdims=True)
        for off in (0.0, 1e3, 1e6):
            c = np.array([1.0, -1.0, 0.5]) * off
            polyhedron_row(f"{m} tangent planes {off:.0e} away", a, a @ c + 1.0, c)
    a = np.vstack([np.eye(3), -np.eye(3)])
    polyhedron_row("box of 6 halfspaces", a, np.array([1.0, 3.0, 2.0, 1.0, 2.0, 0.5]), np.zeros(3), rtol=1e-12)
    # Interiors a few ulps wide: integer rows through a dyadic point p, each loosened by 1 to 4 ulps of
    # its offset, so no double lies inside. scipy is handed the set moved to p and scaled by 2^52 (exact
    # here), which it needs to see the set at all.
    for m in (99, 2048):
        r = np.random.default_rng(2)  # fixed sets, comparable from run to run
        p = np.array([3.0, 0.5, -0.25]) + r.integers(-2**10, 2**10, 3) / 2**10
        a = r.integers(-2**20, 2**20, (m, 3)).astype(float)
        gap = r.integers(1, 5, m) * np.spacing(np.abs(a @ p))
        b = a @ p + gap
        ja, jb = jnp.asarray(a), jnp.asarray(b)
        ours = call("corvane_polyhedron_volume_fwd", [((1,), np.float64)])
        stacked = np.c_[a, -gap * 2.0**52]
        theirs = lambda: ConvexHull(HalfspaceIntersection(stacked, np.zeros(3)).intersections).volume * 2.0**-156
        np.testing.assert_allclose(float(ours(ja, jb)[0]), theirs(), rtol=1e-9)
        report(f"polyhedron volume {m} halfspaces, interior a few ulps wide f64", best_time(ours, ja, jb, repeat=3),
               best_time(theirs, repeat=3), "scipy (set moved and scaled)")
    bench_polyhedron_slivers()
    bench_polyhedron_thin_among_many_rows()
    # An empty set of 2048 rows whose contradicting pair comes last, against linprog's feasibility check.
    from scipy.optimize import linprog
    m = 2048
    a = rng.normal(size=(m - 2, 3))
    a = np.vstack([a / np.linalg.norm(a, axis=1, keepdims=True), [[0.36, 0.48, 0.8], [-0.36, -0.48, -0.8]]])
    b = np.r_[rng.uniform(0.8, 1.2, size=m - 2), 0.1, -0.2]
    ja, jb = jnp.asarray(a), jnp.asarray(b)
    ours = call("corvane_polyhedron_volume_fwd", [((1,), np.float64)])
    assert float(ours(ja, jb)[0]) == 0.0
    theirs = lambda: linprog(np.zeros(3), A_ub=a, b_ub=b, bounds=[(None, None)] * 3, method="highs").status
    assert theirs() == 2
    report("polyhedron volume empty 2048 halfspaces f64", best_time(ours, ja, jb, repeat=3), best_time(theirs, repeat=3),
           "linprog feasibility")


def thin_prism(sides, thickness, seed):
    """A prism over a random polygon with unit apothem, `thickness` thick, turned at random (its rows
    rounded), its exact volume from the polygon, and the same prism 1 thick for scipy."""
    r = np.random.default_rng(seed)
    ang = np.sort(r.uniform(0, 2 * np.pi, sides))
    q, rr = np.linalg.qr(r.normal(size=(3, 3)))
    turn = q * np.sign(np.diag(rr))
    a = np.vstack([np.c_[np.cos(ang), np.sin(ang), np.zeros(sides)], [[0, 0, 1], [0, 0, -1]]]) @ turn.T
    want = np.sum(np.tan(np.diff(np.r_[ang, ang[0] + 2 * np.pi]) / 2)) * 2 * thickness
    return a, np.r_[np.ones(sides), thickness, thickness], want, np.r_[np.ones(sides), 1.0, 1.0]


def bench_polyhedron_slivers():
    # Slivers bounded by 32 and 64 rows (prisms across the axes 1e-20 and 1e-300 thick) and a 60-row
    # slab 4 ulps thick along an axis. scipy is handed the prism 1 thick (its volume times the
    # thickness is the sliver's): it cannot see the sliver itself. The 1e-20 prisms keep the cuts'
    # measure, whose error is proven below 2^-30 of the volume; the 1e-300 ones are measured exactly.
    from scipy.spatial import ConvexHull, HalfspaceIntersection

    ours = call("corvane_polyhedron_volume_fwd", [((1,), np.float64)])
    for rows in (32, 64):
        for thickness in (1e-20, 1e-300):
            a, b, want, thick = thin_prism(rows - 2, thickness, rows)
            ja, jb = jnp.asarray(a), jnp.asarray(b)
            np.testing.assert_allclose(float(ours(ja, jb)[0]), want, rtol=1e-9)
            stacked = np.c_[a, -thick]
            theirs = lambda: ConvexHull(HalfspaceIntersection(stacked, np.zeros(3)).intersections).volume * thickness
            report(f"polyhedron volume sliver {rows} rows {thickness:.0e} thick f64", best_time(ours, ja, jb, repeat=3),
                   best_time(theirs, repeat=3), "scipy (prism 1 thick)")
    r = np.random.default_rng(60)
    ang = np.sort(r.uniform(0, 2 * np.pi, 58))
    a = np.vstack([np.c_[np.cos(ang), np.sin(ang), np.zeros(58)], [[0, 0, 1], [0, 0, -1]]])
    top = 1.0 + 4 * np.spacing(1.0)
    b = np.r_[np.ones(58), top, -1.0]
    want = np.sum(np.tan(np.diff(np.r_[ang, ang[0] + 2 * np.pi]) / 2)) * (top - 1.0)
    ja, jb = jnp.asarray(a), jnp.asarray(b)
    np.testing.assert_allclose(float(ours(ja, jb)[0]), want, rtol=1e-9)
    stacked = np.c_[a, -np.r_[np.ones(58), 1.0, 0.0]]
    theirs = lambda: ConvexHull(HalfspaceIntersection(stacked, np.array([0.0, 0.0, 0.5])).intersections).volume
    report("polyhedron volume slab 60 rows 4 ulps thick f64", best_time(ours, ja, jb, repeat=3), best_time(theirs, repeat=3),
           "scipy (slab 1 thick)")


def bench_polyhedron_thin_among_many_rows():
    # Thin sets beyond the 64 rows the exact measure takes: turned prisms over regular 100- and 150-gons
    # 1e-24 thick (faces on every row: the cuts' measure), and a wedge |y| <= 1e-24 x, 0 <= x <= 1,
    # |z| <= 1 among 120 unit planes 50-100 away (measured exactly from the cuts' five faces). scipy is
    # handed the sets stretched by 1e24 across (their volume over 1e24 is the thin set's).
    from scipy.spatial import ConvexHull, HalfspaceIntersection

    ours = call("corvane_polyhedron_volume_fwd", [((1,), np.float64)])
    thickness = 1e-24
    k = np.array([1.0, 2.0, 3.0]) / np.sqrt(14.0)
    K = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    turn = np.eye(3) + np.sin(0.7) * K + (1 - np.cos(0.7)) * K @ K
    for sides in (100, 150):
        ang = 2 * np.pi * np.arange(sides) / sides
        flat = np.vstack([np.c_[np.cos(ang), np.sin(ang), np.zeros(sides)], [[0, 0, 1], [0, 0, -1]]])
        a, b = flat @ turn.T, np.r_[np.ones(sides), thickness, thickness]
        want = sides * np.tan(np.pi / sides) * 2 * thickness
        ja, jb = jnp.asarray(a), jnp.asarray(b)
        np.testing.assert_allclose(float(ours(ja, jb)[0]), want, rtol=1e-6)
        stacked = np.c_[flat, -np.r_[np.ones(sides), 1.0, 1.0]]
        theirs = lambda: ConvexHull(HalfspaceIntersection(stacked, np.zeros(3)).intersections).volume * thickness
        report(f"polyhedron volume {sides}-gon prism 1e-24 thick f64", best_time(ours, ja, jb, repeat=3),
               best_time(theirs, repeat=3), "scipy (prism 1 thick)")
    # A prism over a random 98-gon 1e-40 thick (100 rows): below 2^-90 of its size, bounded by more rows
    # than the exact measure takes, it reads 0; beside its twin 1e-3 thick, which the cuts measure.
    for thickness in (1e-40, 1e-3):
        a, b, want, thick = thin_prism(98, thickness, 100)
        ja, jb = jnp.asarray(a), jnp.asarray(b)
        got = float(ours(ja, jb)[0])
        assert got == 0.0 if thickness < 1e-27 else abs(got - want) <= 1e-9 * want, (thickness, got, want)
        stacked = np.c_[a, -thick]
        theirs = lambda: ConvexHull(HalfspaceIntersection(stacked, np.zeros(3)).intersections).volume * thickness
        report(f"polyhedron volume prism 100 rows {thickness:.0e} thick f64", best_time(ours, ja, jb, repeat=9),
               best_time(theirs, repeat=3), "scipy (prism 1 thick)")
    r = np.random.default_rng(120)
    far = r.normal(size=(120, 3))
    far /= np.linalg.norm(far, axis=1, keepdims=True)
    a = np.vstack([[[-thickness, 1, 0], [-thickness, -1, 0], [1, 0, 0], [0, 0, 1], [0, 0, -1]], far])
    b = np.r_[0.0, 0.0, 1.0, 1.0, 1.0, r.uniform(50, 100, 120)]
    ja, jb = jnp.asarray(a), jnp.asarray(b)
    np.testing.assert_allclose(float(ours(ja, jb)[0]), 2 * thickness, rtol=1e-12)
    stretched = np.c_[a * [1.0, thickness, 1.0], -b]
    theirs = lambda: ConvexHull(HalfspaceIntersection(stretched, np.array([0.5, 0.0, 0.0])).intersections).volume * thickness
    report("polyhedron volume wedge 1e-24 among 120 far planes f64", best_time(ours, ja, jb, repeat=3),
           best_time(theirs, repeat=3), "scipy (wedge 1 wide)")


if __name__ == "__main__":
    rng = np.random.default_rng(0)
    bench_polygon_overlap(rng)
    bench_polygon_overlap_large(rng)
    bench_disk_overlap(rng)
    bench_halfspace_sd(rng)
    bench_ray_distances_vjp(rng)
    bench_polyhedron_volume(rng)
