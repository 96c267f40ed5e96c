#!/usr/bin/env python3
"""Bit-for-bit differential runs between two builds of corvane (a developer tool).

Record each build in a process of its own (two builds of the extension cannot share one), from this
checkout (its tests/ make the inputs, so both records get the same ones), then compare:

    PYTHONPATH=<build A>/python python tools/differential.py record --family geometry,halfspaces,nn --out /tmp/a.npz
    PYTHONPATH=<build B>/python python tools/differential.py record --family geometry,halfspaces,nn --out /tmp/b.npz
    python tools/differential.py compare /tmp/a.npz /tmp/b.npz

`record` sends each family's inputs (fixed seeds: the generated families of the test files in several
row orders, random and degenerate inputs, f32 and f64) through the public Python API eagerly, and a
sample of them under jax.jit too, and keeps every result and the gradient of every differentiable
operand (jax.vjp, or the target's VJP for targets called through kernels.call, with a cotangent drawn
from the case's name), or the error's text where a call raises. The family `api` calls every public
function with the small operands of tests/api_cases.py: it reaches the kernels no other family does. `--jobs N` spreads the cases over N
processes (3 by default), `--isa LEVEL` runs the kernels of one instruction-set level of a portable
build (CORVANE_ISA; `--isa all`: each level the build runs here, recorded apart), `--only TEXT` keeps
the cases whose target or name holds TEXT. Compiled programs are kept in jax's compilation cache
(`--cache DIR`, /tmp/corvane-differential-xla by default): later records compile less.

`compare` prints per family the inputs, the outputs compared and the outputs that differ, naming the
first few (target, case, operand, distance in ulps); every NaN counts as one value (which NaN an
operation passes on follows the compiler's operand order), a zero's sign counts. It exits 1 when an
output differs or is missing on one side, 2 when the two records were made from different inputs.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import time
import types
import zlib
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
TESTS = ROOT / "tests"
sys.path.insert(0, str(TESTS))
from ulps import canonical, ulps_apart  # noqa: E402  (numpy only)

FAMILIES = ("halfspaces", "geometry", "nn", "multivariate", "api")
F32, F64 = np.float32, np.float64
DTYPES = (F64, F32)


# ---- cases ------------------------------------------------------------------------------------------


class Case:
    """One call: `fn(*ops)` and the gradients of the operands `wrt` through jax.vjp; or, for a target
    called through kernels.call, `raw(ops, results, cotangents)` with cotangents for the results
    `cot_of`. `jit`: run it under jax.jit as well."""

    __slots__ = ("target", "name", "fn", "ops", "names", "wrt", "raw", "cot_of", "jit")

    def __init__(self, target, name, fn, ops, names=None, wrt=(), raw=None, cot_of=(0,), jit=False):
        self.target, self.name, self.fn = target, name.replace("|", "/"), fn
        self.ops = [np.asarray(o) for o in ops]
        self.names = tuple(names) if names else tuple(f"op{k}" for k in range(len(ops)))
        self.wrt, self.raw, self.cot_of, self.jit = tuple(wrt), raw, tuple(cot_of), jit


def seed_of(text):
    return zlib.crc32(text.encode())


def orders(n, count, key):
    """Up to `count` distinct orders of n rows: as given, reversed, then permutations seeded by `key`."""
    r = np.random.default_rng(seed_of(key))
    out, seen = [], set()
    for p in [np.arange(n), np.arange(n)[::-1]] + [r.permutation(n) for _ in range(4 * count)]:
        if tuple(p) not in seen:
            seen.add(tuple(p))
            out.append(p)
        if len(out) == count:
            break
    return out


def ring_forms(ring, count, key):
    """Up to `count` writings of a closed ring: from other start vertices, and reversed."""
    ring = np.asarray(ring)
    v = len(ring)
    forms = [(s, rev) for rev in (False, True) for s in range(v)]
    r = np.random.default_rng(seed_of(key))
    chosen = [forms[0], forms[v]] + [forms[k] for k in r.permutation(len(forms)) if k not in (0, v)]
    out = []
    for s, rev in chosen[:count]:
        x = ring[::-1] if rev else ring
        out.append((f"start {s}{' reversed' if rev else ''}", np.ascontiguousarray(np.roll(x, s, axis=0))))
    return out


def dname(dtype):
    return np.dtype(dtype).name


def values_of(p):
    """A pytest.param's values, or the tuple itself."""
    return tuple(p.values) if hasattr(p, "values") else tuple(p)


def import_tests():
    """The test files' generators, importable without this checkout's build: `ours` (the module's
    elementary functions through ctypes, which no generator calls) loads a library from build/."""
    if str(TESTS) not in sys.path:
        sys.path.insert(0, str(TESTS))
    try:
        import ours  # noqa: F401
    except OSError:
        sys.modules["ours"] = types.ModuleType("ours")
    import conftest  # noqa: F401  (64-bit mode, as in the tests)


# ---- halfspaces -------------------------------------------------------------------------------------


def halfspaces_cases():
    import_tests()
    import test_halfspaces as th
    from corvane import halfspaces as hs

    yield from polyhedron_cases(th, hs)
    yield from polygon_overlap_cases(th, hs)
    yield from disk_overlap_cases(th, hs)
    yield from halfspace_sd_cases(th, hs)
    yield from ray_cases(hs)
    yield from ellipse_cases(hs)
    yield from volume_mc_cases(th, hs)
    yield from nan_cases(th)


def polyhedron_sets(th):
    """(name, a, b, dtype) of the test file's generated families and random rows."""
    for dtype in DTYPES:
        d = dname(dtype)
        for name, a, b, _ in th.decision_cases(dtype, 14):
            yield f"decisions: {name} {d}", a, b, dtype
        for name, a, b, *_ in th.capped_prism_cases(dtype, 21, needles=True):
            yield f"{name} {d}", a, b, dtype
        for name, a, b, _ in th.pencil_cases(12):
            yield f"{name} {d}", a, b, dtype
        for name, a, b, _ in th.twice_written_plane_cases(12):
            yield f"{name} {d}", a, b, dtype
        for name, a, b, _ in th.slab_cases():
            yield f"{name} {d}", a, b, dtype
        for k, (a, b) in enumerate(th.ISSUE_SETS):
            yield f"reported set {k} {d}", a, b, dtype
        for name, a, b in th.sliver_cases(12):
            yield f"{name} {d}", a, b, dtype
        for name, a, b, _ in th.far_row_cases():
            yield f"{name} {d}", a, b, dtype
        for frame in th.FRAMES:
            for shape, (lo, hi) in {"needle": ([-1e6, -1e-3, -1e-3], [1e6, 1e-3, 1e-3]),
                                    "slab": ([-1e3, -1e3, -1e-9], [1e3, 1e3, 1e-9]),
                                    "box": ([-0.3, -1.1, 0.2], [0.7, 0.4, 2.5])}.items():
                a, b, _ = th.framed_box(frame, lo, hi, dtype)
                yield f"{shape} framed {frame} {d}", a, b, dtype
        for kind in ("from the origin", "beside the origin"):
            for dd in (2.0 ** -47, 2.0 ** -50, 2.0 ** -20):
                a, b = th.wedge(2.0 ** -10, dd, kind)
                yield f"wedge {kind} {dd:g} {d}", a, b, dtype
        for seed in range(3):
            a, b = th.exact_grid_polytope(seed)
            for t in (0.0, 1e3, 1e6, 1e8):
                shift = t * np.array([1.0, -1.0, 0.5])
                yield f"grid polytope {seed} at {t:g} {d}", a, b + a @ shift, dtype
        for base_name, (a, b) in {"cube": th.CUBE, "random": th.random_polytope(10, 3)}.items():
            for rows, factors in (([0], [1.0]), ([0, 2], [2.0, 3.0]), ([1, 1], [1.0, 0.1])):
                yield f"{base_name} rows {rows} repeated {factors} {d}", *th.repeated(np.asarray(a), np.asarray(b),
                                                                                    rows, factors), dtype
        for gap in (1e-9, -1e-9, 1e-15, 0.0, 1.0, -1.0):
            a, b = th.CUBE
            yield f"cube parallel planes gap {gap:g} {d}", np.vstack([a, a[:1]]), np.r_[b, b[0] + gap], dtype
        for factor in (1e-300, 1e-160, 2.0 ** -600, 1e52, 1e300):
            a, b = th.random_polytope(8, 11)
            yield f"random rows scaled {factor:g} {d}", a * factor, b * factor, dtype
        r = np.random.default_rng(77 + (dtype == F32))
        for k in range(40):
            m = int(r.integers(1, 16))
            if k % 4 == 0:   # integer rows: ties, repeated planes, flat and empty sets
                a, b = r.integers(-3, 4, (m, 3)).astype(float), r.integers(-3, 4, m).astype(float)
            elif k % 4 == 1:  # random unit-ish rows about the origin, bounded or not
                a, b = r.normal(size=(m, 3)), r.uniform(-0.2, 1.5, m)
            elif k % 4 == 2:  # a bounded body with random extra rows, some repeated, some +inf, some zero
                a, b = th.unit_halfspaces(20, k)
                extra = r.normal(size=(m, 3))
                extra[r.random(m) < 0.2] = 0.0
                a, b = np.vstack([a, extra, a[:2]]), np.r_[b, r.uniform(-0.5, 2, m), b[:2]]
                b[r.integers(len(b))] = np.inf
            else:             # a tetrahedron with vertices on a coarse grid, and a plane through a vertex
                a = np.array([[-1.0, 0, 0], [0, -1, 0], [0, 0, -1], [1, 1, 1]]) * r.integers(1, 5, (4, 1))
                b = np.r_[0.0, 0.0, 0.0, float(r.integers(1, 6))] * a[:, :1].max()
                a, b = np.vstack([a, r.integers(-2, 3, (1, 3))]), np.r_[b, 0.0]
            yield f"random rows {k} {d}", a, b, dtype
    for m, seed in ((99, 2), (600, 7)):
        a, b, _ = th.thin_interior(m, seed)
        yield f"thin interior m={m} seed={seed} float64", a, b, F64
    yield "no rows float64", np.zeros((0, 3)), np.zeros(0), F64
    yield "cube with NaN offset float64", th.CUBE[0], np.r_[th.CUBE[1][:5], np.nan], F64


def polyhedron_cases(th, hs):
    for k, (name, a, b, dtype) in enumerate(polyhedron_sets(th)):
        a, b = np.asarray(a, dtype), np.asarray(b, dtype)
        for j, p in enumerate(orders(len(b), 10, name)):
            yield Case("polyhedron_volume", f"{name} order {j}", hs.polyhedron_volume, (a[p], b[p]), ("a", "b"),
                       wrt=(0, 1), jit=j == 0 and k % 4 == 0)


def overlap_pairs(th):
    """(name, p, q) ring pairs of the test file's families and random ones."""
    for name, p, q in th.TIE_CASES + th.ALONG_ONE_LINE:
        yield name, p, q
    for length in (1e3, 1e8, 1e12, 1e15):
        for angle, along in ((0.3, 0.0), (1e-3, 0.5), (2.0, -0.4)):
            yield f"crossing planks {length:g} {angle} {along}", *th.crossing_planks(length, angle, along)
    for ratio in (1e3, 1e9, 1e15):
        for place, offset in th.PLACES.items():
            big = th.large_triangle(ratio, offset if offset is not None else -ratio * 0.1, 0.3)
            yield f"small ring and a {ratio:g} larger one, {place}", th.SMALL_RING, big
    for k, tie in enumerate(th.BOW_TIES):
        yield f"bow tie {k}", tie, np.array([[-0.3, -0.5], [0.6, -0.5], [0.6, 0.6], [-0.3, 0.6]]) + 0.1 * k
    sq, tri = th.square_in_triangle()
    for e in th.LADDER:
        yield f"square in a triangle at 2^{e}", sq * 2.0 ** e, tri * 2.0 ** e
        yield f"squares at 2^{e}", th.square(0, 0, 2) * 2.0 ** e, th.square(1, 0.5, 2) * 2.0 ** e
    yield "issue rectangles", th.ISSUE_P, np.array([(0.6, 0.4), (3.6, 2.4), (3.4, 2.7), (0.4, 0.7)])
    yield "combs", th.comb(6), th.comb(5, 7.0, (0.25, 0.5))
    for reach in (1e154, 1.7e308):
        yield f"rings reaching {reach:g}", th.square(0, 0, 2) * (reach / 2), th.square(0.5, 0.5, 2) * (reach / 2)
    r = np.random.default_rng(31)
    for k in range(16):
        p = th.convex_ring(r, int(r.integers(3, 12)), r.uniform(-0.5, 0.5, 2))
        q = th.star(int(r.integers(3, 14)), center=r.uniform(-0.5, 0.5, 2), seed=100 + k)
        yield f"random convex against star {k}", p, q
        p2 = th.decimal_ring(r, int(r.integers(4, 9)))
        yield f"random decimal stars {k}", p2, th.decimal_ring(r, int(r.integers(4, 9)), offset=(0.1 * k, -0.2))
    # degenerate writings: a repeated vertex, a collinear vertex, the same ring, a ring of no area
    p = th.square(0.5, 0.5, 1)
    yield "square with a repeated vertex", np.insert(p, 2, p[2], axis=0), th.square(1, 1, 1)
    yield "square with a collinear vertex", np.insert(p, 1, (p[0] + p[1]) / 2, axis=0), th.square(0.75, 0.5, 1)
    yield "square on itself", p, p.copy()
    yield "segment ring", np.array([[0.0, 0.0], [1.0, 1.0], [0.5, 0.5]]), p


def polygon_overlap_cases(th, hs):
    k = 0
    for name, p, q in overlap_pairs(th):
        for dtype in DTYPES:
            p_, q_ = np.asarray(p, dtype), np.asarray(q, dtype)
            fp, fq = ring_forms(p_, 10, name + "p"), ring_forms(q_, 10, name + "q")
            forms = [(fp[i % len(fp)], fq[(3 * i) % len(fq)]) for i in range(10)]
            # the ten writings as one batch, in both argument orders
            P = np.stack([a for (_, a), _ in forms])
            Q = np.stack([b for _, (_, b) in forms])
            label = f"{name} {dname(dtype)} [{'; '.join(f'p {a}, q {b}' for (a, _), (b, _) in forms)}]"
            for swap in (False, True):
                ops = (Q, P) if swap else (P, Q)
                yield Case("polygon_overlap", f"{label}{' swapped' if swap else ''}", hs.polygon_overlap, ops,
                           ("p", "q"), wrt=(0, 1), jit=k % 5 == 0 and not swap)
            k += 1
    for th_ in (0.0, 0.3, 2.2, math.atan2(3, 4)):
        grid, parcels = th.grid_and_parcels(th_)
        for dtype in DTYPES:
            for j, parcel in enumerate(parcels):
                yield Case("polygon_overlap", f"grid cells against parcel {j}, turned {th_:.3f} {dname(dtype)}",
                           hs.polygon_overlap, (grid.astype(dtype), parcel.astype(dtype)), ("p", "q"), wrt=(0, 1))
    pieces, whole = th.decimal_tiling()
    for dtype in DTYPES:
        yield Case("polygon_overlap", f"decimal tiling {dname(dtype)}", hs.polygon_overlap,
                   (pieces.astype(dtype), whole.astype(dtype)), ("p", "q"), wrt=(0, 1), jit=True)


def disk_sets(th):
    """(name, rings [N, v, 2], disks [N, 3]) of the test file's families."""
    yield ("random stars", *th.disk_cases())
    yield ("decimal boxes", *th.decimal_boxes(55, 8))
    for spread in (0.0, 1e-8):
        yield (f"corner boxes {spread:g}", *th.corner_boxes(int(spread == 0) + 7, 20, spread))
    for size in (1e-8, 1e-6):
        yield (f"slivers {size:g}", *th.slivers(3, 20, size))
    for length in th.LENGTHS:
        yield (f"wedges {length:g}", *th.wedges(length, F64))
    for length in (1e3, 1e9, 1e15, 1e20, 1e30):
        yield (f"far planks {length:g}", *th.far_planks(length, F64))
    for length in (1e3, 1e9, 1e15):
        yield (f"thin planks {length:g}", *th.thin_planks(length, F64))
    for group in (th.DISK_ON_CIRCLE, th.GOLDEN_POINT):
        for p in group:
            ring, disk, _ = values_of(p)
            pid = getattr(p, "id", None) or "case"
            yield f"{pid}", np.asarray(ring, float)[None], np.asarray(disk, float)[None]
    for e in (-500, -100, 0, 100, 500):
        s = 2.0 ** e
        yield f"pentagon at 2^{e}", np.asarray(th.PENTAGON)[None] * s, np.array([[0.1 * s, -0.2 * s, 1.1 * s]])
    r = np.random.default_rng(41)
    sq = th.square(0.5, 0.5, 1)
    yield ("degenerate rings", np.stack([np.insert(sq, 2, sq[2], axis=0), np.insert(sq, 1, (sq[0] + sq[1]) / 2, axis=0),
                                         np.array([[0.0, 0.0], [1.0, 1.0], [0.5, 0.5], [0.25, 0.25], [2.0, 2.0]])]),
           np.array([[0.5, 0.5, 0.6], [1.0, 0.5, 0.5], [0.5, 0.5, 0.3]]))
    yield ("radius signs", np.stack([sq] * 4), np.array([[0.5, 0.5, 0.4], [0.5, 0.5, -0.4], [0.5, 0.5, 0.0], [2.0, 2.0, 1.5]]))
    yield ("random", r.normal(size=(12, 7, 2)), np.c_[r.normal(size=(12, 2)) * 0.5, r.uniform(0.1, 2.0, 12)])


def disk_overlap_cases(th, hs):
    for k, (name, rings, disks) in enumerate(disk_sets(th)):
        for dtype in DTYPES:
            R, D = np.asarray(rings, dtype), np.asarray(disks, dtype)
            for j, (form, _) in enumerate(ring_forms(R[0], 10, name)):
                s, rev = int(form.split()[1]), form.endswith("reversed")
                ring = np.roll(R[:, ::-1] if rev else R, s, axis=1)
                yield Case("disk_overlap", f"{name} {dname(dtype)} {form}", hs.disk_overlap,
                           (np.ascontiguousarray(ring), D), ("polygons", "disks"), wrt=(0, 1),
                           jit=j == 0 and k % 3 == 0)


def halfspace_sd_cases(th, hs):
    r = np.random.default_rng(61)
    sets = []
    for B, n, m, d in ((3, 5, 6, 3), (1, 17, 1, 2), (2, 9, 9, 9), (1, 33, 4100, 3), (4, 3, 17, 1)):
        x = r.normal(size=(B, n, d))
        a = r.normal(size=(B, m, d))
        b = r.uniform(0.5, 1.5, size=(B, m))
        sets.append((f"random B={B} n={n} m={m} d={d}", x, a, b))
    box_a, box_b = th.BOX_A, th.BOX_B
    for p in th.EXTRA_ROWS:
        extra_a, extra_b, _ = values_of(p)
        sets.append((f"box with {getattr(p, 'id', '')}", th.BOX_X, *th._box_with(extra_a, np.asarray(extra_b, float))))
    x, a, b = r.normal(size=(7, 3)), r.normal(size=(9, 3)), r.uniform(0.2, 1.0, 9)
    for dtype, scales in th.ROW_SCALES.items():
        for s in scales:
            sets.append((f"rows scaled {s:g} {dname(dtype)} only", x, a * s, b * s))
    sets.append(("box at the corners and edges", np.array([[1.0, 1.0], [1.0, 0.0], [0.0, 0.0], [-1.0, 1.0]]), box_a, box_b))
    for k, (name, x, a, b) in enumerate(sets):
        for dtype in DTYPES:
            if name.endswith("only") and dname(dtype) not in name:
                continue
            x_, a_, b_ = (np.asarray(v, dtype) for v in (x, a, b))
            m = a_.shape[-2]
            for tau in (0.0, 0.3, 1e-3):
                for j, p in enumerate(orders(m, 10 if m < 100 else 2, name)):
                    yield Case("halfspace_sd", f"{name} tau={tau:g} {dname(dtype)} order {j}", hs.halfspace_sd,
                               (x_, a_[..., p, :], b_[..., p], np.asarray(tau, dtype)), ("x", "a", "b", "tau"),
                               wrt=(0, 1, 2, 3), jit=j == 0 and k % 3 == 0)


def ray_cases(hs):
    r = np.random.default_rng(62)
    for d in (1, 2, 3, 5, 8):
        for dtype in DTYPES:
            x = r.normal(size=(11, d)).astype(dtype)
            o = r.normal(size=(6, d)).astype(dtype)
            u = r.normal(size=(6, d))
            u[1] = 0.0                       # a zero direction: the ray is its origin
            u[2] = u[3] * 2.0 ** 40           # directions of very different lengths
            u[4] *= 2.0 ** -30
            x[0] = o[0]                      # a point at an origin, one on a ray
            x[1] = o[2] + 0.5 * u[2]
            u = u.astype(dtype)
            for j, p in enumerate(orders(6, 3, f"rays {d}")):
                yield Case("ray_distances", f"d={d} {dname(dtype)} order {j}", hs.ray_distances, (x, o[p], u[p]),
                           ("x", "origins", "directions"), wrt=(0, 1, 2), jit=j == 0)
    for k in (-1000, -300, 0, 300, 1000):
        x, o, u = r.normal(size=(5, 3)), r.normal(size=(2, 3)), r.normal(size=(2, 3)) * 2.0 ** k
        yield Case("ray_distances", f"directions at 2^{k}", hs.ray_distances, (x, o, u), ("x", "origins", "directions"),
                   wrt=(0, 1, 2))


def ellipse_cases(hs):
    r = np.random.default_rng(63)
    for dtype in DTYPES:
        p = r.normal(size=(3, 40, 2)) * 2
        c = r.normal(size=(3, 2)) * 0.3
        ax = np.array([[2.0, 1.0], [1.0, 1.0], [3.0, 1e-3]])
        th_ = np.array([0.3, 0.0, -1.2])
        p[0, :3] = [[0.0, 0.0], c[0], c[0] + [2.0, 0.0]]   # centre and axis ends
        yield Case("ellipse_sd", f"random {dname(dtype)}", hs.ellipse_sd, tuple(np.asarray(v, dtype) for v in (p, c, ax, th_)),
                   ("points", "centres", "axes", "angles"), wrt=(0, 1, 2, 3), jit=True)
        q = np.array([[0.0, 0.0], [0.0, 0.5], [1.0, 0.0], [0.0, 2.0], [5.0, 5.0]])
        for axes in ([1.0, 1.0], [2.0, 0.0], [0.0, 0.0], [1e-300, 1.0]):
            yield Case("ellipse_sd", f"axes {axes} {dname(dtype)}", hs.ellipse_sd,
                       tuple(np.asarray(v, dtype) for v in (q, [0.0, 0.0], axes, 0.0)),
                       ("points", "centres", "axes", "angles"), wrt=(0, 1, 2, 3))


def volume_mc_cases(th, hs):
    r = np.random.default_rng(64)
    for dtype in DTYPES:
        u = r.uniform(-1, 1, size=(500, 3))
        for name, (a, b) in {"cube": th.CUBE, "random": th.random_polytope(6, 5),
                             "unbounded": (np.array([[1.0, 0, 0]]), np.array([0.2]))}.items():
            yield Case("volume_mc", f"{name} {dname(dtype)}", hs.volume_mc,
                       tuple(np.asarray(v, dtype) for v in (u, a, 1.5, b)), ("samples", "a", "half_width", "b"),
                       wrt=(1, 3), jit=name == "cube")


def nan_cases(th):
    """The test file's NaN family: each operand in turn with a NaN."""
    for name, fn, operands, wrt, _ in th._family_nan_cases():
        target = name.split()[0]
        for dtype in DTYPES:
            ops = [np.asarray(o, dtype) for o in operands]
            yield Case(target, f"nan family: {name} {dname(dtype)}", fn, ops, wrt=wrt)
            for k in range(len(ops)):
                bad = [o.copy() for o in ops]
                bad[k].reshape(-1)[0] = np.nan
                yield Case(target, f"nan family: {name} {dname(dtype)} NaN in operand {k}", fn, bad, wrt=wrt)


# ---- geometry ---------------------------------------------------------------------------------------


def geometry_sets():
    """(name, ring [v, 2], queries [n, 2], dtype) of the polygon test file's generated families, random
    rings and degenerate ones."""
    import_tests()
    import test_geometry_polygon as tg
    from geometry_ref import LADDER_RINGS, decimal_stars, ladder_queries, ulp_neighbours

    r = np.random.default_rng(71)
    for dtype in DTYPES:
        d = dname(dtype)
        for name, ring in tg.FAR_RINGS.items():
            for off in ((0.0, 0.0), (1e3, -1e3), (1e5, 0.7e5), (5e6, 5e6), (-3e7, 1e8)):
                ring_ = np.asarray(ring) + off
                q = np.concatenate([ring_ + 1e-3, ring_.mean(0, keepdims=True), ring_ - [0.05, 0.0]])
                yield f"far ring {name} at {off} {d}", ring_, q, dtype
        for name, ring in tg.BOUNDARY_RINGS.items():
            ring = np.asarray(ring, dtype)
            q = [p for p, _, _ in tg.boundary_queries(ring, dtype)]
            yield f"boundary queries of {name} {d}", ring, np.array(q), dtype
        rings = [tg.SHARP_RING, tg.SLANT_RING] + decimal_stars(4, 7, seed=3)
        for k, ring in enumerate(rings):
            for off in ((0.0, 1e3, 1e12) if dtype == F64 else (0.0, 1e3)):
                ring_ = (np.asarray(ring) + np.array([off, 0.7 * off])).astype(dtype)
                yield f"ulp neighbours of ring {k} at {off:g} {d}", ring_, ulp_neighbours(ring_, dtype), dtype
        for k, ring in enumerate(LADDER_RINGS):
            yield f"ladder ring {k} {d}", np.asarray(ring), ladder_queries(dtype), dtype
        for k, ring in enumerate(tg.NOTCH_RINGS):
            yield f"notch ring {k} {d}", np.asarray(ring), tg.notch_queries(ring, dtype), dtype
        for name in tg.RECTILINEAR_RINGS:
            for clockwise, roll in ((False, 0), (True, 3)):
                for repeat in (None, "closed", "doubled"):
                    ring, q = tg.rectilinear_case(name, clockwise, roll, repeat)
                    beside = [np.nextafter(q[:, 0], np.inf), np.nextafter(q[:, 1], -np.inf)]
                    q = np.concatenate([q, np.stack([beside[0], q[:, 1]], -1), np.stack([q[:, 0], beside[1]], -1)])
                    yield f"rectilinear {name} cw={clockwise} roll={roll} {repeat} {d}", ring, q, dtype
        for seed in (3, 4):
            for k, (ring, q) in enumerate(tg.inside_bisector_cases(seed)):
                yield f"inside bisectors {seed}/{k} {d}", ring, q, dtype
        for k, (ring, q) in enumerate(tg.decimal_star_near_ties(4, seed=1)):
            yield f"decimal star near ties {k} {d}", ring, q, dtype
        for v in (64, 65, 130):
            base = tg.star_ring(v)
            heights = np.concatenate([base[:, 1], base[:, 1] + r.uniform(-0.01, 0.01, v)])
            q = np.stack([r.uniform(-2.2, 2.2, len(heights)), heights], axis=-1)
            yield f"count blocks v={v} {d}", base, q, dtype
        yield f"unit square cases {d}", tg.SQUARE, np.array([c[0] for c in tg.SQUARE_CASES]), dtype
        for k in range(12):
            v = int(r.integers(3, 40))
            ring = tg.star_ring(v, center=r.normal(size=2), clockwise=bool(k % 2))
            q = r.normal(size=(int(r.integers(1, 60)), 2)) * 1.5
            q[0] = ring[0]                       # a vertex, an edge's midpoint
            if len(q) > 1:
                q[1] = (ring[1] + ring[2]) / 2
            yield f"random star {k} v={v} {d}", ring, q, dtype
        # degenerate rings: repeated vertices, collinear runs, a ring of no area, ties between edges
        sq = tg.SQUARE
        q = np.array([[0.5, 0.5], [0.5, 0.0], [0.0, 0.0], [2.0, 0.5], [0.5, -1.0], [0.25, 0.25], [0.5, 0.75],
                      [-1.0, 2.0], [0.5, 0.5 + 2.0 ** -40]])
        yield f"square, vertex repeated {d}", np.insert(sq, 2, sq[2], axis=0), q, dtype
        yield f"square, all repeated {d}", np.repeat(sq, 2, axis=0), q, dtype
        yield f"square, collinear vertices {d}", np.array([[0, 0], [0.5, 0], [1, 0], [1, 0.5], [1, 1], [0, 1]], float), q, dtype
        yield f"segment ring {d}", np.array([[0.0, 0.0], [1.0, 1.0], [0.5, 0.5]]), q, dtype
        yield f"point ring {d}", np.array([[0.5, 0.5]] * 3), q, dtype
        yield f"bow tie {d}", np.array([[0.0, 0.0], [2.0, 2.0], [2.0, 0.0], [0.0, 2.0]]), q * 2, dtype
        yield f"square with NaN vertex {d}", np.insert(sq, 1, [np.nan, 0.2], axis=0), q, dtype
        yield f"square, NaN and inf queries {d}", sq, np.array([[np.nan, 0.5], [np.inf, 0.5], [0.5, -np.inf], [0.5, 0.5]]), dtype


def geometry_cases():
    from corvane import geometry, kernels

    def call(target, outs, *ops):
        return kernels.call(target, outs, *ops)

    for k, (name, ring, q, dtype) in enumerate(geometry_sets()):
        ring, q = np.asarray(ring, dtype), np.asarray(q, dtype)
        if len(q) == 0:
            continue
        v, n = len(ring), len(q)
        forms = ring_forms(ring, 4, name)
        for j, (form, rg) in enumerate(forms):
            label, jit = f"{name} {form}", j == 0 and k % 6 == 0
            yield Case("polygon_sd", label, geometry.polygon_sd, (q, rg), ("q", "ring"), wrt=(0, 1), jit=jit)
            yield Case("polygon_area", label, geometry.polygon_area, (rg,), ("ring",), wrt=(0,))
            yield Case("polygon_perimeter", label, lambda rg: call("corvane_polygon_perimeter_fwd", [((1,), rg.dtype)], rg),
                       (rg,), ("ring",),
                       raw=lambda ops, res, c: call("corvane_polygon_perimeter_vjp", [(ops[0].shape, ops[0].dtype)], ops[0], *c))
            segs = np.ascontiguousarray(np.stack([rg, np.roll(rg, -1, axis=0)], axis=1))
            yield Case("segments_closest", label,
                       lambda q, s: call("corvane_segments_closest_fwd", [((1, len(q)), q.dtype)] * 3, q, s), (q, segs),
                       ("q", "segments"), cot_of=(0,), jit=jit,
                       raw=lambda ops, res, c: call("corvane_segments_closest_vjp", [(o.shape, o.dtype) for o in ops],
                                                    *ops, res[1], res[2], *c))
            if j < 2:
                yield Case("segments_matrix", label,
                           lambda q, s: call("corvane_segments_matrix_fwd", [((1, len(q), len(s)), q.dtype)], q, s),
                           (q, segs), ("q", "segments"),
                           raw=lambda ops, res, c: call("corvane_segments_matrix_vjp", [(o.shape, o.dtype) for o in ops],
                                                        *ops, *c))
                yield Case("segments_length", label, lambda s: call("corvane_segments_length_fwd", [((1,), s.dtype)], s),
                           (segs,), ("segments",),
                           raw=lambda ops, res, c: call("corvane_segments_length_vjp", [(ops[0].shape, ops[0].dtype)],
                                                        ops[0], *c))
                yield Case("pairwise", label, geometry.pairwise, (q, rg), ("a", "p"), wrt=(0, 1))
                yield Case("closest_point", label, geometry.closest_point, (q, rg), ("q", "r"), wrt=(0, 1))
            if j == 0:   # the targets that read the ring as a point set or a polyline: one writing
                for temp in (0.0, 0.3):
                    yield Case("points_closest_soft", f"{label} temperature {temp}",
                               lambda a, r, t: call("corvane_points_closest_soft_fwd", [((1, len(a)), a.dtype)], a, r, t),
                               (q, rg, np.array([temp], dtype)), ("a", "q", "t"),
                               raw=lambda ops, res, c: call("corvane_points_closest_soft_vjp",
                                                            [(o.shape, o.dtype) for o in ops[:2]], *ops, *c))
                for kind, params in ((0, [0.0]), (1, [0.7]), (2, [0.0]), (3, [1.2]), (4, [1.2])):
                    yield Case("row_reduce", f"{label} kind {kind}",
                               lambda a, r, p, kd: call("corvane_row_reduce_fwd", [((1, len(a)), a.dtype)], a, r, p, kd),
                               (q, rg, np.array(params, dtype), np.array([kind], dtype)), ("a", "q", "p", "k"),
                               raw=lambda ops, res, c: call("corvane_row_reduce_vjp",
                                                            [(o.shape, o.dtype) for o in ops[:2]], *ops, *c))
                fr = np.concatenate([np.linspace(-0.1, 1.1, 13), [0.0, 1.0, 0.5]]).astype(dtype)
                for closed in (0.0, 1.0):
                    yield Case("boundary_point_at", f"{label} closed={closed:g}",
                               lambda vv, f, cl: call("corvane_boundary_point_at_fwd",
                                                      [((len(f), 2), vv.dtype), ((len(f),), vv.dtype), ((len(f),), vv.dtype)],
                                                      vv, f, cl),
                               (rg, fr, np.array([closed], dtype)), ("vertices", "fractions", "closed"), cot_of=(0,),
                               raw=lambda ops, res, c: call("corvane_boundary_point_at_vjp",
                                                            [(o.shape, o.dtype) for o in ops[:2]], *ops, res[1], res[2], *c))


# ---- nn ---------------------------------------------------------------------------------------------


def nn_network_case(target, name, prog, x, params, context, jit=False):
    from corvane import nn

    # The network is made at the call: a program the build refuses raises there, as the call's outcome.
    if context is None:
        return Case(target, name, lambda x, p: nn.network(prog)(x, p), (x, params), ("x", "params"), wrt=(0, 1),
                    jit=jit)
    return Case(target, name, lambda x, p, c: nn.network(prog)(x, p, c), (x, params, context),
                ("x", "params", "context"), wrt=(0, 1, 2), jit=jit)


def nn_program_cases():
    """The network test programs, in both lane kinds (the 4-lane kinds reached by a large context) and
    at batch sizes on either side of a group of lanes."""
    import_tests()
    import test_nn_exec as tx
    from nn_programs import program
    import test_nn_vjp as tv

    configs = [(7, False), (7, True), (1, False), (203, False), (203, True)]
    k = 0
    for name in tx.CASE_NAMES:
        for dtype in DTYPES:
            for n, narrow in configs:
                prog, x, params, context = tx.operands(name, dtype, n=n, sets=2, narrow=narrow, seed=3)
                rc, wc = int(prog[4]), int(prog[5])
                ctx = None if rc * wc == 0 else context.reshape(-1, rc, wc)[0]
                yield nn_network_case("program", f"{name} {dname(dtype)} n={n}{' narrow' if narrow else ''}",
                                      prog, x, params, ctx, jit=k % 7 == 0)
                k += 1
    for name in ("dense_blocks", "slot_statistics", "prefix_every_row"):
        recs, (r0, w0), p = tv.extra_program(name)
        for dtype in DTYPES:
            r = np.random.default_rng(21)
            prog = np.array(program(recs, r0=r0, w0=w0, p=max(p, 1)), dtype)
            x = r.normal(size=(6, r0 * w0)).astype(dtype)
            params = (r.normal(size=(2, max(p, 1))) * 0.5).astype(dtype)
            yield nn_network_case("program", f"{name} {dname(dtype)}", prog, x, params, None)
    for dtype in DTYPES:
        prog, x, params, context = tx.operands("cross_attention", dtype, n=9, context_batch=9, seed=2)
        yield nn_network_case("program", f"cross attention, context per sample {dname(dtype)}", prog, x, params,
                              context.reshape(9, int(prog[4]), int(prog[5])))


def nn_planned_cases():
    """The planner tests' valid programs, the optional references as neutral blocks and as absent, the
    missing weights (their errors) and mutated programs (the VJP fuzz test's), at small batches."""
    import random

    import_tests()
    import nn_programs as npg
    import test_nn_plan as tp

    def operands(name, prog, n, seed):
        """Operands shaped by the program's header as written (not by a build's planner, so that every
        build gets the same inputs); a header past these sizes or not whole gets small ones."""
        head = np.asarray(prog[2:7] if len(prog) >= 8 else [], np.float64)
        whole = head.size == 5 and np.all(np.isfinite(head)) and np.all(head >= 0) and np.all(head == np.round(head))
        r0, w0, rc, wc, p = (int(v) for v in head) if whole else (1, 1, 0, 0, 1)
        if r0 * w0 > 10_000 or rc * wc > 10_000 or p > 1_000_000:
            r0, w0, rc, wc, p = 1, 1, 0, 0, 1
        r = np.random.default_rng(seed)
        x = r.normal(size=(n, r0 * w0))
        params = r.normal(size=(2, p)) * 0.5
        if name.startswith("optional"):
            params[:, npg.ZEROS_AT:npg.ONES_AT] = 0.0
            params[:, npg.ONES_AT:] = 1.0
        ctx = r.normal(size=(rc, wc)) if rc * wc else None
        return x, params, ctx

    programs = [(f"valid: {name}", prog) for name, prog, _ in tp.VALID]
    programs += [(f"optional {name} {form}", build(*at)) for name, build in npg.OPTIONAL_ABSENT
                 for form, at in (("as neutral blocks", (npg.ZEROS_AT, npg.ONES_AT)), ("absent", (-1, -1)))]
    programs += [(f"missing: {name}", prog) for name, prog, _, _ in npg.MISSING_WEIGHTS]
    rng = random.Random(13)
    seeds = [p for _, p, _ in tp.VALID] + [p for _, p, _, _ in tp.INVALID]
    programs += [(f"mutated {k}", tp.mutate(rng, rng.choice(seeds))) for k in range(300)]
    for k, (name, prog) in enumerate(programs):
        for dtype in DTYPES:
            x, params, ctx = (None if v is None else np.asarray(v, dtype) for v in operands(name, prog, 3, k))
            yield nn_network_case("planned program", f"{name} {dname(dtype)}", np.asarray(prog, np.float64).astype(dtype),
                                  x, params, ctx)


def dense_stack(widths, acts, biases, rows, narrow, behind):
    """A dense stack's program and parameter count: dense records (weights, optional bias, activation)
    over `rows` rows, optionally behind a standardisation of its input (its shift and scale last)."""
    from nn_programs import program
    from test_nn_exec import NARROW_CONTEXT

    recs, at = [], 0
    for (i, o), act, bias in zip(zip(widths, widths[1:]), acts, biases):
        recs.append((1, i, o, at, at + i * o if bias else -1, act))
        at += i * o + (o if bias else 0)
    p = at
    if behind:
        recs.insert(0, (15, widths[0], at, at + widths[0], 1))
        p += 2 * widths[0]
    rc, wc = (1, NARROW_CONTEXT) if narrow else (0, 0)
    return program(recs, r0=rows, w0=widths[0], rc=rc, wc=wc, p=max(p, 1)), at, p


def nn_dense_cases():
    """Random dense stacks of widths 1 to 300, every activation, with and without biases, both lane
    kinds, at batches 1, 3, 17, 203 and 1000 (and 2100, where the forward takes its widest groups)."""
    import_tests()
    r = np.random.default_rng(81)
    stacks = [((8, 32, 32, 4), (3, 3, 0)), ((8, 256, 256, 4), (3, 3, 0)), ((1, 1), (3,)), ((300, 300), (3,)),
              ((3, 300, 1), (1, 0)), ((16, 16, 16, 16, 16), (3, 3, 3, 3))]
    for _ in range(26):
        depth = int(r.integers(1, 5))
        widths = tuple(int(w) for w in np.where(r.random(depth + 1) < 0.15, r.choice([1, 300], depth + 1),
                                                r.integers(1, 301, depth + 1)))
        stacks.append((widths, tuple(int(a) for a in r.integers(0, 10, depth))))
    k = 0
    for widths, acts in stacks:
        for dtype in DTYPES:
            biases = tuple(bool(b) for b in r.random(len(acts)) < 0.7)
            narrow, behind = k % 4 == 3, k % 5 == 4
            rows = 1 if k % 6 else 3
            prog, dense_p, p = dense_stack(widths, acts, biases, rows, narrow, behind)
            prog = np.asarray(prog, dtype)
            sets = 1 if k % 2 else 2
            params = (r.normal(size=(sets, max(p, 1))) / np.sqrt(max(widths))).astype(dtype)
            if behind:
                params[:, dense_p:dense_p + widths[0]] = 0.0
                params[:, dense_p + widths[0]:] = 1.0
            ctx = np.zeros((1, 33000), dtype) if narrow else None
            label = (f"widths {'-'.join(map(str, widths))} acts {acts} biases {''.join('b' if b else '-' for b in biases)} "
                     f"{dname(dtype)} rows={rows} sets={sets}{' narrow' if narrow else ''}"
                     f"{' behind a standardisation' if behind else ''}")
            for j, n in enumerate((1, 3, 17, 203, 1000) + ((2100,) if k % 3 == 0 and not narrow else ())):
                x = r.normal(size=(n, rows * widths[0])).astype(dtype)
                yield nn_network_case("dense stack", f"{label} n={n}", prog, x, params, ctx, jit=j == 2 and k % 4 == 0)
            k += 1


def nn_bench_cases():
    """The benchmarks' networks (the MLP surrogates of widths 32 to 256 and the attention model) at the
    benchmarks' batch of 1e4, and at 1000."""
    sys.path.insert(0, str(ROOT / "bench"))
    import bench_nn_forward as bf

    builds = {f"mlp 8-{w}-{w}-4 tanh": (lambda w=w: bf.mlp(w)) for w in (32, 64, 128, 256)}
    builds["attention 16x4, e16 h4"] = bf.attention
    for name, build in builds.items():
        prog, p_count, (r0, w0), _, _ = build()
        for dtype in DTYPES:
            for n in (1000, 10 ** 4):
                r = np.random.default_rng(seed_of(name) + n)
                x = r.normal(size=(n, r0 * w0)).astype(dtype)
                p = (r.normal(size=(1, p_count)) * 0.2).astype(dtype)
                yield nn_network_case("bench network", f"{name} {dname(dtype)} n={n}", np.asarray(prog, dtype), x, p,
                                      None, jit=n == 1000)


def nn_jet_cases():
    """A sample of the jet targets (first and second directional derivatives) on the test programs and
    dense stacks, with their gradients: they share the network executors."""
    import_tests()
    import test_nn_exec as tx
    from corvane import nn

    for name in ("mlp3", "mlp6", "norms", "stages", "self_attention", "lowrank", "physics"):
        for dtype in DTYPES:
            for n, narrow in ((5, False), (37, False), (5, True)):
                prog, x, params, context = tx.operands(name, dtype, n=n, sets=2, narrow=narrow, seed=5)
                rc, wc = int(prog[4]), int(prog[5])
                d = np.random.default_rng(6).normal(size=(3, x.shape[1])).astype(dtype)
                j = nn.jet(prog)
                label = f"{name} {dname(dtype)} n={n}{' narrow' if narrow else ''}"
                if rc * wc == 0:
                    yield Case("jet", label, lambda x, p, j=j, d=d: j(x, d, p), (x, params), ("x", "params"), wrt=(0, 1))
                else:
                    ctx = context.reshape(-1, rc, wc)[0]
                    yield Case("jet", label, lambda x, p, c, j=j, d=d: j(x, d, p, c), (x, params, ctx),
                               ("x", "params", "context"), wrt=(0, 1, 2))


def nn_cases():
    yield from nn_program_cases()
    yield from nn_planned_cases()
    yield from nn_dense_cases()
    yield from nn_bench_cases()
    yield from nn_jet_cases()


# ---- multivariate -----------------------------------------------------------------------------------


def mixture_sets():
    """(name, loglik [N, K], logw [K]) over component counts on each side of a register's lanes and of
    the exponentials' groups, row counts that leave a short last register or block, and rows with
    infinite, NaN, dominating, far-apart and huge terms."""
    r = np.random.default_rng(71)
    for k in (1, 2, 3, 7, 8, 9, 16, 33):
        for n in (1, 5, 8, 13, 100, 257, 1000):
            ll = r.normal(size=(n, k)) * 3
            yield f"K={k} N={n} random", ll, r.normal(size=k)
        n = 300
        ll = r.normal(size=(n, k)) * 3
        w = r.normal(size=k)
        special = ll.copy()
        rows = r.permutation(n)
        special[rows[0:10]] = -np.inf                            # outside every component
        special[rows[10:20], r.integers(0, k, 10)] = np.inf      # one component +inf
        special[rows[20:30], r.integers(0, k, 10)] = np.nan
        special[rows[30:40], r.integers(0, k, 10)] = -np.inf
        special[rows[40:50], r.integers(0, k, 10)] += 800.0      # one term dominates: the others underflow
        special[rows[50:60]] *= 300.0                            # terms 1e3 apart: subnormal and zero exps
        special[rows[60:70], r.integers(0, k, 10)] = 1e300
        special[rows[70:80], r.integers(0, k, 10)] = -1e300
        special[rows[80:90]] = 0.0                               # ties at the maximum
        special[rows[90:100]] += -707.5 + r.uniform(-40, 40, size=(10, 1))
        yield f"K={k} special rows", special, w
        for name, wk in (("-inf weight", np.where(np.arange(k) == k // 2, -np.inf, w)),
                         ("NaN weight", np.where(np.arange(k) == 0, np.nan, w)),
                         ("huge weights", w * 1e300), ("weights far apart", w * 500.0),
                         ("all -inf weights", np.full(k, -np.inf))):
            yield f"K={k} {name}", ll, wk


def kde_sets():
    """(name, x, samples, h): sample counts on each side of a block of eight and of the counts whose
    terms are kept (per vector of queries and for the gradient), integer samples (their table of
    distinct values), far terms (zero and subnormal exponentials), queries midway between samples and
    far beyond them (ties at the shift), vanished densities, and NaN and infinite coordinates."""
    r = np.random.default_rng(79)
    for m in (1, 7, 8, 9, 100, 1000):
        for n in (1, 5, 8, 13, 100):
            yield f"M={m} N={n} spread", r.normal(size=n), r.normal(size=m), 0.3
    for m, n in ((40000, 9), (70000, 5)):
        yield f"M={m} N={n} spread", r.normal(size=n), r.normal(size=m), 0.3
        yield f"M={m} N={n} integer", r.normal(0, 10, n), np.floor(r.normal(0, 300, m)), 0.7
    for h in (0.7, 0.05):
        yield f"integer h={h}", r.normal(0, 10, 100), np.floor(r.normal(0, 30, 1000)), h
    yield "midway", r.integers(0, 50, 100) + 0.5, r.integers(0, 50, 300).astype(np.float64), 0.7
    yield "far beyond", np.concatenate([1e8 + r.normal(size=20), -1e9 + r.normal(size=20)]), r.normal(size=200), 0.01
    yield "vanished", r.normal(size=30) * 10, r.normal(size=50), 1e-160
    yield "h 1e300", r.normal(size=30), r.normal(size=50), 1e300
    x, s = r.normal(size=40), r.normal(size=60)
    x[[3, 17]], s[[5, 40]] = (np.nan, np.inf), (-np.inf, 2.5)
    yield "infinite query and sample", x, s, 0.4
    x, s = r.normal(size=40), r.normal(size=60)
    x[7], s[11] = np.nan, np.nan
    yield "NaN query and sample", x, s, 0.4


def histogram_sets():
    """(name, x, edges [B + 1], counts [B]) on each side of where each level stops counting the inner
    edges and of the search's step counts: the tests' ascending edges (distinct, tied, infinite ends)
    and edges with a NaN (a NaN inner edge is bisected); points on and between edges, NaN and
    infinite points."""
    import_tests()
    import test_multivariate as tm

    for bins in tm.HISTOGRAM_BINS:
        r = np.random.default_rng(73 + bins)
        for kind, x, edges, counts in tm.ascending_histograms(bins, np.float64, r):
            yield f"B={bins} {kind}", x, edges, counts
        edges = np.sort(r.normal(size=bins + 1))
        edges[r.integers(1, bins + 1)] = np.nan
        finite = edges[np.isfinite(edges)]
        x = np.concatenate([edges, (finite[:-1] + finite[1:]) / 2, r.normal(size=600) * 3, [np.nan, -np.inf, np.inf]])
        yield f"B={bins} NaN edge", r.permutation(x), edges, r.integers(1, 50, bins).astype(np.float64)


def multivariate_cases():
    from corvane import multivariate as mv

    for name, x, edges, counts in histogram_sets():
        for dtype in DTYPES:
            yield Case("histogram_logp", f"{name} {dname(dtype)}", mv.histogram_logp,
                       (x.astype(dtype), edges.astype(dtype), counts.astype(dtype)), ("x", "edges", "counts"),
                       wrt=(1, 2), jit=True)

    for name, x, s, h in kde_sets():
        for dtype in DTYPES:
            for j, p in enumerate(orders(len(x), 2 if len(x) > 1 else 1, name)):
                yield Case("kde_logp", f"{name} {dname(dtype)} order {j}", mv.kde_logp,
                           (x[p].astype(dtype), s.astype(dtype), np.asarray(h, dtype)), ("x", "samples", "h"),
                           wrt=(0, 1, 2), jit=j == 0)

    for name, ll, w in mixture_sets():
        for dtype in DTYPES:
            for j, p in enumerate(orders(len(ll), 3 if len(ll) > 1 else 1, name)):
                yield Case("mixture_logp", f"{name} {dname(dtype)} order {j}", mv.mixture_logp,
                           (ll[p].astype(dtype), w.astype(dtype)), ("loglik", "logw"), wrt=(0, 1), jit=j == 0)


# ---- every public function ---------------------------------------------------------------------------


def api_cases():
    """Every public function of the package with the small operands of the tests' transformation table
    (tests/api_cases.py), f64 and f32, eagerly and under jax.jit, the gradients of its differentiated
    operands: each family of kernels, those with no family of their own here included."""
    import_tests()
    import api_cases as api

    for name, c in api.CASES.items():
        for dtype in DTYPES:
            ops = [np.asarray(a, dtype) if np.asarray(a).dtype.kind == "f" else a for a in c.args]
            yield Case(c.function, f"{name} {dname(dtype)}", c.f, ops, wrt=c.diff, jit=True)


CASES = {"halfspaces": halfspaces_cases, "geometry": geometry_cases, "nn": nn_cases, "multivariate": multivariate_cases,
         "api": api_cases}


# ---- recording --------------------------------------------------------------------------------------


def error_text(e):
    """An error's type and message, without addresses or the traceback XLA may append."""
    text = f"{type(e).__name__}: {e}"
    text = re.sub(r"0x[0-9a-fA-F]+", "0x?", text)
    return text.split("\n\n", 1)[0][:2000]


def digest(arrays):
    h = hashlib.sha256()
    for a in arrays:
        a = np.ascontiguousarray(a)
        h.update(f"{a.dtype.str}{a.shape}".encode())
        h.update(a.tobytes())
    return h.hexdigest()[:24]


def cotangents(results, key):
    import jax

    r = np.random.default_rng(seed_of(key))
    out = []
    for x in results:
        if np.dtype(x.dtype).kind == "f":
            out.append(r.standard_normal(x.shape).astype(x.dtype))
        else:
            out.append(np.zeros(x.shape, jax.dtypes.float0))
    return out


# Arrays larger than this are kept as a digest of their bits and a strided sample of their elements (the
# networks' results at large batches would take gigabytes): a changed bit still shows, its size in ulps
# is read from the sample.
WHOLE_BYTES = 1 << 19
SAMPLE = 1 << 14


def keep(out, key, v):
    v = canonical(v)
    if v.nbytes <= WHOLE_BYTES:
        out[key] = v
        return
    out[key] = f"#digest {hashlib.sha256(v.tobytes()).hexdigest()[:32]} {v.dtype}{list(v.shape)}"
    out[f"{key}#sample"] = v.reshape(-1)[:: -(-v.size // SAMPLE)]


def as_list(res):
    return list(res) if isinstance(res, (list, tuple)) else [res]


def record_case(case, out, jit):
    import jax

    key = f"{case.target}|{case.name}"
    tag = "jit " if jit else ""
    out[f"in|{key}"] = digest(case.ops)
    fn = jax.jit(case.fn) if jit else case.fn
    results = None
    try:
        results = [np.asarray(v) for v in as_list(fn(*case.ops))]
        for i, v in enumerate(results):
            keep(out, f"{key}|{tag}value {i}", v)
    except Exception as e:  # noqa: BLE001 (every failure is a recorded outcome)
        out[f"{key}|{tag}value"] = error_text(e)
    try:
        if case.raw is not None:
            if results is None:
                return
            cots = [cotangents([results[i]], f"{key}|{i}")[0] for i in case.cot_of]
            raw = jax.jit(case.raw) if jit else case.raw
            grads = as_list(raw(case.ops, results, cots))
            names = case.names
        elif case.wrt:
            def pulled(*w):
                ops = list(case.ops)
                for i, x in zip(case.wrt, w):
                    ops[i] = x
                return case.fn(*ops)

            def pull(*args):
                primal, back = jax.vjp(pulled, *args[:len(case.wrt)])
                return back(args[len(case.wrt)])

            primal = jax.eval_shape(pulled, *[case.ops[i] for i in case.wrt])
            cots = cotangents(as_list(primal), key)
            cots = cots if isinstance(primal, (list, tuple)) else cots[0]
            if isinstance(primal, tuple):
                cots = tuple(cots)
            run = jax.jit(pull) if jit else pull
            grads = as_list(run(*[case.ops[i] for i in case.wrt], cots))
            names = [case.names[i] for i in case.wrt]
        else:
            return
        for name, g in zip(names, grads):
            keep(out, f"{key}|{tag}d{name}", np.asarray(g))
    except Exception as e:  # noqa: BLE001
        out[f"{key}|{tag}gradient"] = error_text(e)


def save(entries, meta, path):
    """Entries {key: array or text} in one .npz: arrays as a0, a1, ..., an index of keys in JSON."""
    index, arrays = {}, {}
    for key, v in entries.items():
        if isinstance(v, str):
            index[key] = ["text", v]
        else:
            name = f"a{len(arrays)}"
            arrays[name] = v
            index[key] = ["array", name]
    np.savez_compressed(path, __index__=np.array(json.dumps(index)), __meta__=np.array(json.dumps(meta)), **arrays)


def load(path):
    with np.load(path, allow_pickle=False) as z:
        index = json.loads(str(z["__index__"]))
        meta = json.loads(str(z["__meta__"]))
        entries = {key: (v if kind == "text" else z[v]) for key, (kind, v) in index.items()}
    return entries, meta


def named_apart(cases):
    """The cases, a name given twice (a generator's repeated label) numbered in order."""
    seen = {}
    for case in cases:
        key = f"{case.target}|{case.name}"
        seen[key] = seen.get(key, 0) + 1
        if seen[key] > 1:
            case.name += f" ({seen[key]})"
        yield case


def record_family(family, shard=0, shards=1, only="", progress=""):
    """Records the family's cases of this shard whose target or name holds `only`: (entries, cases)."""
    import warnings

    import jax

    entries, count = {}, 0
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")  # the inputs overflow to inf in f32 on purpose
        for i, case in enumerate(named_apart(CASES[family]())):
            if i % shards != shard:
                continue
            if only and only not in case.target and only not in case.name:
                continue
            if progress:
                Path(progress).write_text(f"{case.target}|{case.name}")
            record_case(case, entries, jit=False)
            if case.jit:
                record_case(case, entries, jit=True)
            count += 1
            if count % 1000 == 0:
                jax.clear_caches()  # the compiled programs of every shape seen so far add up
    return entries, count


def worker(args):
    import jax

    jax.config.update("jax_enable_x64", True)
    jax.config.update("jax_platforms", "cpu")
    if args.cache:
        # Compiling each shape's programs is most of a record's time. A kernel is looked up by its
        # target name in the process that runs it, so a cached program calls this build's kernels.
        jax.config.update("jax_compilation_cache_dir", args.cache)
        jax.config.update("jax_persistent_cache_min_compile_time_secs", 0)
        jax.config.update("jax_persistent_cache_min_entry_size_bytes", 0)
    t0 = time.time()
    entries, count = record_family(args.family, args.shard, args.shards, args.only, args.progress)
    save(entries, {"cases": count, "seconds": time.time() - t0}, args.out)


def under_family(family, part, prefix=""):
    """A worker's entries under their family's keys in a record (`prefix` names an instruction-set level)."""
    return {(f"in|{family}|{prefix}{key[3:]}" if key.startswith("in|") else f"{family}|{prefix}{key}"): v
            for key, v in part.items()}


def isa_levels(env):
    """The instruction-set levels the build runs here (its refusal of an unknown one names them)."""
    probe = subprocess.run([sys.executable, "-c", "from corvane import _core; _core.handlers()"], capture_output=True,
                           text=True, env=dict(env, CORVANE_ISA="none"))
    m = re.search(r"runs these levels here: (.*)", probe.stderr)
    if not m:
        raise SystemExit(f"cannot read the build's levels: {probe.stderr[-500:]}")
    return [s.strip() for s in m.group(1).split(",") if s.strip()]


def build_meta():
    import corvane
    from corvane import _core

    so = Path(_core.__file__)
    h = hashlib.sha256(so.read_bytes()).hexdigest()[:16]
    git = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    return {"corvane": str(Path(corvane.__file__).parent), "extension": str(so), "extension_sha256": h,
            "extension_mtime": time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(so.stat().st_mtime)),
            "inputs_from": f"{ROOT} at {git.stdout.strip()}", "recorded": time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())}


def record(args):
    families = [f for f in args.family.split(",") if f]
    for f in families:
        if f not in CASES:
            raise SystemExit(f"unknown family {f!r}: one of {', '.join(FAMILIES)}")
    env = dict(os.environ)
    levels = [None]
    if args.isa == "all":
        levels = isa_levels(env)
    elif args.isa:
        # A level the build does not run fails every call with the same refusal: a record of it would
        # compare equal to another such record without having run a kernel.
        known = isa_levels(env)
        if args.isa not in known:
            raise SystemExit(f"--isa {args.isa}: this build runs these levels here: {', '.join(known)}")
        levels = [args.isa]
    meta = {"build": build_meta(), "families": {}, "levels": [lv or "default" for lv in levels]}
    entries = {}
    with tempfile.TemporaryDirectory() as tmp:
        for level in levels:
            run_env = dict(env, CORVANE_ISA=level) if level else env
            prefix = f"@{level} " if args.isa == "all" else ""
            for family in families:
                t0 = time.time()
                procs = []
                for shard in range(args.jobs):
                    out = Path(tmp) / f"{family}-{level}-{shard}.npz"
                    cmd = [sys.executable, __file__, "_worker", "--family", family, "--shard", str(shard),
                           "--shards", str(args.jobs), "--out", str(out), "--cache", args.cache,
                           "--progress", str(out.with_suffix(".case"))]
                    cmd += ["--only", args.only] if args.only else []
                    procs.append((subprocess.Popen(cmd, env=run_env), out))
                cases = 0
                for p, out in procs:
                    if p.wait() != 0:
                        progress = out.with_suffix(".case")
                        case = progress.read_text() if progress.exists() else "?"
                        raise SystemExit(f"{family}: a worker failed (exit {p.returncode}) in the case {case}")
                    part, part_meta = load(out)
                    cases += part_meta["cases"]
                    entries.update(under_family(family, part, prefix))
                seconds = time.time() - t0
                meta["families"][f"{prefix}{family}"] = {"cases": cases, "seconds": round(seconds, 1)}
                print(f"{prefix}{family}: {cases} cases in {seconds:.0f} s", file=sys.stderr)
    save(entries, meta, args.out)
    print(f"recorded {sum(not k.startswith('in|') for k in entries)} outputs to {args.out}", file=sys.stderr)


# ---- comparing --------------------------------------------------------------------------------------


def difference(a, b, sample_a=None, sample_b=None):
    """None where a and b hold the same bits (every NaN one value), else (the largest distance in ulps,
    a short description). A large array is held as a digest and a sample of its elements."""
    if isinstance(a, str) and isinstance(b, str) and a.startswith("#digest") and b.startswith("#digest"):
        if a == b:
            return None
        if a.split()[2] != b.split()[2] or sample_a is None or sample_b is None:
            return math.inf, f"{a.split()[2]} vs {b.split()[2]}"
        d = difference(sample_a, sample_b)
        return (0.0, "the bits differ outside the strided sample of their elements") if d is None else \
            (d[0], f"the bits differ; in a strided sample: {d[1]}")
    if isinstance(a, str) or isinstance(b, str):
        if isinstance(a, str) and isinstance(b, str):
            return None if a == b else (math.inf, f"error text differs: {a[:150]!r} vs {b[:150]!r}")
        text = a if isinstance(a, str) else b
        return math.inf, f"an error on one side only: {text[:150]!r}"
    if a.dtype != b.dtype or a.shape != b.shape:
        return math.inf, f"{a.dtype}{list(a.shape)} vs {b.dtype}{list(b.shape)}"
    a, b = np.atleast_1d(canonical(a)), np.atleast_1d(canonical(b))
    if a.tobytes() == b.tobytes():
        return None
    if a.dtype.kind != "f":
        bad = a != b
        return math.inf, f"{int(bad.sum())} of {a.size} elements differ"
    bad = (a.view(np.uint8).reshape(a.shape + (-1,)) != b.view(np.uint8).reshape(b.shape + (-1,))).any(-1)
    ulps = ulps_apart(a, b)
    worst = float(ulps.max())
    at = np.unravel_index(int(np.argmax(np.where(bad, ulps, -1))), a.shape)
    what = "the sign of a zero" if worst == 0 else f"{worst:.0f} ulps" if math.isfinite(worst) else "NaN or inf on one side"
    return worst, f"{int(bad.sum())} of {a.size} elements, at most {what} (at {list(map(int, at))}: {a[at]!r} vs {b[at]!r})"


def stage(key):
    """The call an output came from: "value" or "gradient", eager or "jit"."""
    what = key.rsplit("|", 1)[1]
    jit = "jit " if what.startswith("jit ") else ""
    what = what[len(jit):]
    return jit + ("value" if what.startswith("value") else "gradient")


def compare(args):
    a, meta_a = load(args.a)
    b, meta_b = load(args.b)
    for label, meta in (("A", meta_a), ("B", meta_b)):
        m = meta["build"]
        print(f"{label}: {m['extension']} (sha256 {m['extension_sha256']}, built {m['extension_mtime']}), "
              f"inputs from {m['inputs_from']}, levels {', '.join(meta['levels'])}")
    recorded = [{k.split("|", 1)[0] for k in side if not k.startswith("in|")} for side in (a, b)]
    for label, only in (("A", recorded[0] - recorded[1]), ("B", recorded[1] - recorded[0])):
        if only:
            print(f"recorded in {label} only, not compared: {', '.join(sorted(only))}")
    families = sorted(recorded[0] & recorded[1])
    status = 0
    for family in families:
        inputs = sorted({k for k in list(a) + list(b) if k.startswith(f"in|{family}|")})
        changed_inputs = [k for k in inputs if a.get(k) != b.get(k)]
        keys = sorted({k for k in list(a) + list(b) if k.startswith(f"{family}|") and not k.endswith("#sample")})
        both = [k for k in keys if k in a and k in b]
        calls = [{(k.rsplit("|", 1)[0], stage(k)) for k in keys if k in side} for side in (a, b)]
        diffs, missing, paired = [], [], set()
        for k in keys:
            if k in a and k in b:
                d = difference(a[k], b[k], a.get(k + "#sample"), b.get(k + "#sample"))
                if d is not None:
                    diffs.append((k, *d))
                continue
            call = (k.rsplit("|", 1)[0], stage(k))
            if call not in calls[0] or call not in calls[1]:
                missing.append(k)
            elif call not in paired:   # a call that failed on one side only
                paired.add(call)
                error = "|".join(call)
                text = a.get(error) if isinstance(a.get(error), str) else b.get(error)
                diffs.append((error, math.inf, f"an error on one side only: {text[:150]!r}" if isinstance(text, str)
                              else "results of other counts"))
        targets = {}
        for k, _, _ in diffs:
            t = k.split("|")[1]
            targets[t] = targets.get(t, 0) + 1
        cases = {k.rsplit("|", 1)[0] for k, _, _ in diffs}
        print(f"\n{family}: {len(inputs)} inputs, {len(both)} outputs compared, {len(diffs)} differ"
              + (f" in {len(cases)} cases" if diffs else "")
              + (f" ({', '.join(f'{t} {n}' for t, n in sorted(targets.items()))})" if targets else "")
              + (f", {len(missing)} on one side only" if missing else "")
              + (f", {len(changed_inputs)} INPUTS DIFFER (records from different generators)" if changed_inputs else ""))
        by_stage = {}
        for k, _, _ in diffs:
            by_stage[stage(k)] = by_stage.get(stage(k), 0) + 1
        if by_stage:
            print("  by call: " + ", ".join(f"{st} {n}" for st, n in sorted(by_stage.items())))
        # the worst first, one per family of cases (a case's row orders and writings are one)
        groups = set()
        for k, _, text in sorted(diffs, key=lambda d: -d[1]):
            _, target, case, operand = k.split("|", 3)
            group = (target, re.sub(r" (order|start) \d.*$", "", case))
            if group in groups:
                continue
            groups.add(group)
            print(f"  {target} | {case} | {operand}: {text}")
            if len(groups) == args.show:
                break
        for k in missing[:args.show]:
            print(f"  only in {'A' if k in a else 'B'}: {k}")
        if changed_inputs:
            status = 2
        elif (diffs or missing) and status == 0:
            status = 1
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    rec = sub.add_parser("record", help="run the families' cases on the build on PYTHONPATH")
    rec.add_argument("--family", default=",".join(FAMILIES), help=f"comma-separated: {', '.join(FAMILIES)}")
    rec.add_argument("--out", required=True)
    rec.add_argument("--jobs", type=int, default=3)
    rec.add_argument("--isa", default="", help="an instruction-set level, or 'all'")
    rec.add_argument("--only", default="", help="only cases whose target or name holds this text")
    rec.add_argument("--cache", default=os.environ.get("JAX_COMPILATION_CACHE_DIR", "/tmp/corvane-differential-xla"),
                     help="jax's compilation cache, shared by the records ('' for none)")
    cmp_ = sub.add_parser("compare", help="compare two records")
    cmp_.add_argument("a")
    cmp_.add_argument("b")
    cmp_.add_argument("--show", type=int, default=12, help="differing outputs to name per family")
    w = sub.add_parser("_worker")
    w.add_argument("--family", required=True)
    w.add_argument("--shard", type=int, required=True)
    w.add_argument("--shards", type=int, required=True)
    w.add_argument("--out", required=True)
    w.add_argument("--only", default="")
    w.add_argument("--cache", default="")
    w.add_argument("--progress", default="", help="a file that names the case being run")
    args = parser.parse_args()
    if args.command == "record":
        record(args)
    elif args.command == "compare":
        sys.exit(compare(args))
    else:
        worker(args)


if __name__ == "__main__":
    main()
