"""Physical fields and integrals: Green's-function superposition, ray integrals over a raster, Gaussian
mass over a polygon and the spectral random field, through the real XLA runtime."""

import bisect
import functools
import math
from decimal import Decimal
from fractions import Fraction

import numpy as np
import jax
import jax.numpy as jnp
import pytest
from scipy import integrate, special

from conftest import PHYSICS_RTOL as RTOL
from geometry_ref import decimal_stars, pairwise_sum, ulp_neighbours
from helpers import assert_same_bits_on_one_cpu, central_difference, kernel_error, run_kernel

DTYPES = [np.float64, np.float32]


def outs(*specs):
    return [(shape, dtype) for shape, dtype in specs]


def like(*arrays):
    return [(a.shape, a.dtype) for a in arrays]


# ---------------------------------------------------------------------------------------------------
# Green's-function superposition

def green_ref(rec, src, strength, params, config, xp=np):
    """Sum over sources of strength x G for every parameter row and receptor: [B, R]."""
    kind, vertical, images = (int(c) for c in config)
    rec = xp.asarray(rec)[None, :, None, :]       # [1, R, 1, 3]
    src = xp.asarray(src)[None, None, :, :]       # [1, 1, S, 3]
    p = [xp.asarray(params)[:, i][:, None, None] for i in range(11)]  # [B, 1, 1]
    c, s = xp.cos(p[0]), xp.sin(p[0])
    dx, dy = rec[..., 0] - src[..., 0], rec[..., 1] - src[..., 1]
    along, cross = c * dx + s * dy, c * dy - s * dx

    def phi(v, sig):
        return xp.exp(-v * v / (2 * sig * sig)) / (sig * np.sqrt(2 * np.pi))

    def vertical_factor(sz):
        zr, zs = rec[..., 2], src[..., 2]
        if vertical == 0:
            return 1.0
        if vertical == 1:
            return phi(zr - zs, sz)
        H = p[9]
        v = 0.0
        for j in range(-images, images + 1):
            o = 2 * j * H
            v = v + phi(zr - zs + o, sz) + phi(zr + zs + o, sz)
        return v

    if kind == 0:
        safe = xp.where(along > 0, along, 1.0)
        m = phi(cross, p[2] * safe ** p[3]) * vertical_factor(p[4] * safe ** p[5]) * xp.exp(-safe * p[8])
        g = xp.where(along > 0, m, 0.0)
    elif kind in (1, 2):
        L = p[1]
        sx, sy, sz = p[6] * L ** p[7], p[2] * L ** p[3], p[4] * L ** p[5]
        if kind == 1:
            cx = phi(along - L, sx)
        else:
            erfc = jax.scipy.special.erfc if xp is jnp else special.erfc
            cx = 0.5 * erfc((along - L) / (np.sqrt(2) * sx))
        g = phi(cross, sy) * cx * vertical_factor(sz) * xp.exp(-L * p[8])
    else:
        r2 = along * along + p[10] * cross * cross
        u = r2 / p[2]
        exp1 = jax.scipy.special.exp1 if xp is jnp else special.exp1
        g = exp1(u) * xp.exp(-xp.sqrt(r2) * p[8])
    return (g * xp.asarray(strength)[None, None, :]).sum(axis=-1)


def green_case(rng, kind, R=7, S=5, B=3):
    rec = np.column_stack([rng.uniform(2, 30, R), rng.uniform(-8, 8, R), rng.uniform(0, 6, R)])
    src = np.column_stack([rng.uniform(-5, 1, S), rng.uniform(-3, 3, S), rng.uniform(0.5, 4, S)])
    strength = rng.uniform(0.5, 2.0, S)
    params = np.column_stack([
        rng.uniform(-0.3, 0.3, B),   # wind angle
        rng.uniform(5, 20, B),       # travel distance
        rng.uniform(0.3, 1.5, B) if kind != 3 else rng.uniform(5, 40, B),
        rng.uniform(0.6, 1.0, B),
        rng.uniform(0.2, 0.8, B), rng.uniform(0.6, 1.0, B),
        rng.uniform(0.3, 1.0, B), rng.uniform(0.6, 1.0, B),
        rng.uniform(0.001, 0.05, B),
        rng.uniform(8, 15, B),       # lid height
        rng.uniform(0.5, 2.0, B),
    ])
    return rec, src, strength, params


GREEN_CONFIGS = [(0, 0, 0), (0, 1, 0), (0, 2, 3), (1, 0, 0), (1, 2, 2), (2, 1, 0), (2, 2, 1), (3, 0, 0)]


@pytest.mark.parametrize("config", GREEN_CONFIGS)
@pytest.mark.parametrize("dtype", DTYPES)
def test_green_matches_numpy_superposition(run, config, dtype):
    rng = np.random.default_rng(sum(config) + 10 * config[0])
    ops = [a.astype(dtype) for a in green_case(rng, config[0])]
    cfg = np.array(config, dtype)
    (out,) = run("corvane_green_fwd", outs(((3, 7), dtype)), *ops, cfg)
    ref = green_ref(*[a.astype(np.float64) for a in ops], config)
    np.testing.assert_allclose(out, ref, rtol=RTOL[dtype] * 10, atol=1e-300 if dtype == np.float64 else 1e-35)


@pytest.mark.sanitized
def test_green_edges():
    rng = np.random.default_rng(3)
    rec, src, strength, params = green_case(rng, 0, R=4, S=3, B=2)
    call = lambda r, s, st, p, c, n: run_kernel("corvane_green_fwd", outs((n, np.float64)), r, s, st, p,
                                                np.array(c, float))[0]
    # no sources: zeros; no receptors: empty
    assert np.array_equal(call(rec, np.zeros((0, 3)), np.zeros(0), params, (0, 1, 0), (2, 4)), np.zeros((2, 4)))
    assert call(np.zeros((0, 3)), src, strength, params, (0, 1, 0), (2, 0)).size == 0
    # kind 0 behind the source is exactly zero even with an infinite decay
    p = params.copy()
    p[:, 8] = np.inf
    behind = call(np.array([[-1.0, 0.0, 1.0]]), np.zeros((1, 3)), np.ones(1), p[:, :], (0, 2, 5), (2, 1))
    assert np.array_equal(behind, np.zeros((2, 1))) and not np.signbit(behind).any()
    # kind 3 at the source: +inf times the strength's sign
    p3 = params.copy()
    p3[:, 2] = 4.0
    at = call(np.array([[1.0, 2.0, 0.0]]), np.array([[1.0, 2.0, 5.0], [1.0, 2.0, 0.0]]), np.array([-2.0, 0.0]),
              p3, (3, 0, 7), (2, 1))
    assert np.isnan(at).all()  # -inf + 0 x inf
    at = call(np.array([[1.0, 2.0, 0.0]]), np.array([[1.0, 2.0, 5.0]]), np.array([-2.0]), p3, (3, 0, 7), (2, 1))
    assert np.all(at == -np.inf)
    # u = 1 takes the series, just above 1 the continued fraction: both agree with exp1
    for u in (1.0, np.nextafter(1.0, 2.0), 1e-300, 700.0):
        pp = params[:1].copy()
        pp[0, [0, 2, 8, 10]] = [0.0, 4.0 / u, 0.0, 1.0]
        g = call(np.array([[2.0, 0.0, 0.0]]), np.zeros((1, 3)), np.ones(1), pp, (3, 2, 0), (1, 1))
        np.testing.assert_allclose(g[0, 0], special.exp1(u), rtol=1e-14)
    # lid height at most 0: one image pair whatever the count; NaN lid: NaN
    pz = params.copy()
    pz[:, 9] = -1.0
    a = call(rec, src, strength, pz, (1, 2, 40), (2, 4))
    b = call(rec, src, strength, pz, (1, 2, 0), (2, 4))
    assert np.array_equal(a, b)
    pz[:, 9] = np.nan
    assert np.isnan(call(rec, src, strength, pz, (1, 2, 0), (2, 4))).all()


def test_green_huge_image_counts_stop_at_exact_zeros():
    """Saturated counts (2^32 - 1 images) give the bits of a count large enough to reach exact zeros."""
    rng = np.random.default_rng(4)
    rec, src, strength, params = green_case(rng, 1, R=6, S=4, B=3)
    call = lambda c: run_kernel("corvane_green_fwd", outs(((3, 6), np.float64)), rec, src, strength, params,
                                np.array(c, float))[0]
    moderate = call((1, 2, 60))  # beyond ~|j| = 10 every image underflows to an exact zero here
    for c in [(1, 2, 4294967295.0), (1, 2, 1000)]:
        assert call(c).tobytes() == moderate.tobytes()
    np.testing.assert_allclose(moderate, green_ref(rec, src, strength, params, (1, 2, 12)), rtol=1e-12)
    # a tiny lid keeps thousands of images alive: the bounded sum still equals the plain one
    p = params.copy()
    p[:, 9] = 0.05
    big = run_kernel("corvane_green_fwd", outs(((3, 6), np.float64)), rec, src, strength, p,
                     np.array([1.0, 2.0, 4294967295.0]))[0]
    np.testing.assert_allclose(big, green_ref(rec, src, strength, p, (1, 2, 8000)), rtol=1e-11)


@pytest.mark.parametrize("config", [(0, 0, 0), (0, 1, 0), (0, 2, 2), (1, 2, 32), (2, 1, 0), (3, 0, 0)])
@pytest.mark.parametrize("dtype", DTYPES)
def test_green_element_keeps_its_bits_among_neighbours(config, dtype):
    """Receptors run several to a register: each output element has the bits of its receptor alone, also
    beside receptors behind the source (kind 0 gives those +0 without evaluating them)."""
    rng = np.random.default_rng(70 + sum(config))
    rec, src, strength, params = green_case(rng, config[0], R=19, S=4, B=2)
    rec[[2, 5, 6, 11], 0] = -20.0  # behind every source along the wind
    rec, src, strength, params = (a.astype(dtype) for a in (rec, src, strength, params))
    call = lambda r: run_kernel("corvane_green_fwd", outs(((2, len(r)), dtype)), r, src, strength, params,
                                np.array(config, dtype))[0]
    together = call(rec)
    alone = np.concatenate([call(rec[k:k + 1]) for k in range(len(rec))], axis=1)
    assert together.tobytes() == alone.tobytes()


def test_green_short_image_sums_match_the_windowed_sum():
    """At most 32 images on each side are summed whole; above, only the images that can be non-zero. With
    a lid far above the spread every image but the first pair is an exact zero, so both give the same bits."""
    rng = np.random.default_rng(71)
    rec, src, strength, params = green_case(rng, 0, R=13, S=5, B=2)
    params[:, 9] = 1e4
    call = lambda J: run_kernel("corvane_green_fwd", outs(((2, 13), np.float64)), rec, src, strength, params,
                                np.array([0.0, 2.0, J]))[0]
    whole = call(2.0)
    assert whole.tobytes() == call(33.0).tobytes() == call(4294967295.0).tobytes()


# A lid of 1e-300 keeps every image alive: 2J + 1 pairs of one receptor-source pair, all alike.
TINY_LID = ([[100.0, 5.0, 3.0]], [[0.0, 0.0, 10.0]], [1.5], [[0.1, 0.0, 0.22, 0.9, 0.12, 0.95, 0.0, 0.0, 1e-3,
                                                              1e-300, 0.0]])


@pytest.mark.parametrize("target", ["corvane_green_fwd", "corvane_green_vjp"])
def test_green_image_pairs_within_budget_run_and_beyond_are_refused(target):
    rec, src, strength, params = (np.asarray(a, float) for a in TINY_LID)

    def call(images):
        ops = [rec, src, strength, params, np.array([0.0, 2.0, images])]
        if target == "corvane_green_fwd":
            return run_kernel(target, outs(((1, 1), np.float64)), *ops)
        return run_kernel(target, like(rec, src, strength, params), *ops, np.ones((1, 1)))

    got = call(2**19 - 1)  # 2^20 - 1 pairs: the largest sum a call may take
    if target == "corvane_green_fwd":
        zr, zs, along, cross = 3.0, 10.0, 100.0 * np.cos(0.1) + 5.0 * np.sin(0.1), 5.0 * np.cos(0.1) - 100.0 * np.sin(0.1)
        sy, sz = 0.22 * along**0.9, 0.12 * along**0.95
        phi = lambda v, s: np.exp(-v * v / (2 * s * s)) / (s * np.sqrt(2 * np.pi))
        pair = phi(zr - zs, sz) + phi(zr + zs, sz)
        want = 1.5 * phi(cross, sy) * (2**20 - 1) * pair * np.exp(-along * 1e-3)
        np.testing.assert_allclose(got[0], [[want]], rtol=1e-9)
    else:
        assert all(np.isfinite(g).all() for g in got)
    for images in (2**19, 4294967295):
        # The lid keeps every image alive: the refusal counts all 2 images + 1 pairs.
        message = (f"green: image count {images} leaves {2 * images + 1} image pairs of one evaluation that can be "
                   f"non-zero, more than the budget of 1048576")
        ops = [rec, src, strength, params, np.array([0.0, 2.0, images])]
        if target == "corvane_green_fwd":
            text = kernel_error(target, outs(((1, 1), np.float64)), *ops)
        else:
            text = kernel_error(target, like(rec, src, strength, params), *ops, np.ones((1, 1)))
        assert message in text and text.endswith("(the lid height is small against the vertical spread)")


@pytest.mark.parametrize("cfg, shapes, n_out, message", [
    ([0, 0], [(2, 3), (1, 3), (1,), (1, 11)], (1, 2), "expected a 3-element configuration buffer, got 2"),
    ([0, 0, 0, 0], [(2, 3), (1, 3), (1,), (1, 11)], (1, 2), "expected a 3-element configuration buffer, got 4"),
    ([4, 0, 0], [(2, 3), (1, 3), (1,), (1, 11)], (1, 2), "green: kind must be PLUME, PUFF, FRONT or WELL (0 to 3), got 4"),
    ([-1, 0, 0], [(2, 3), (1, 3), (1,), (1, 11)], (1, 2), "green: kind must be PLUME, PUFF, FRONT or WELL (0 to 3), got -1"),
    ([0, np.nan, 0], [(2, 3), (1, 3), (1,), (1, 11)], (1, 2), "green: vertical must be 0, 1 or 2, got NaN"),
    ([3, 3, 0], [(2, 3), (1, 3), (1,), (1, 11)], (1, 2), "green: vertical must be 0, 1 or 2, got 3"),
    ([0, 0, 0], [(7,), (1, 3), (1,), (1, 11)], (1, 2), "green: receptors must be [R, 3] and sources [S, 3] with S strengths"),
    ([0, 0, 0], [(2, 3), (2, 3), (1,), (1, 11)], (1, 2), "green: receptors must be [R, 3] and sources [S, 3] with S strengths"),
    ([0, 0, 0], [(2, 3), (1, 3), (1,), (0,)], (1, 2), "green: params must be [B, 11]"),
    ([0, 0, 0], [(2, 3), (1, 3), (1,), (12,)], (1, 2), "green: params must be [B, 11]"),
    ([0, 0, 0], [(2, 3), (1, 3), (1,), (2, 11)], (1, 2), "green: output length mismatch"),
])
@pytest.mark.sanitized
def test_green_errors(cfg, shapes, n_out, message):
    ops = [np.ones(s) for s in shapes] + [np.array(cfg, float)]
    assert kernel_error("corvane_green_fwd", outs((n_out, np.float64)), *ops).endswith(message)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_green_config_whole_numbers(dtype):
    # -0.0 is 0; a fraction, NaN or a negative entry is refused, not truncated, quoting the value given
    rng = np.random.default_rng(5)
    ops = [a.astype(dtype) for a in green_case(rng, 1, R=3, S=2, B=1)]
    call = lambda c: run_kernel("corvane_green_fwd", outs(((1, 3), dtype)), *ops, np.array(c, dtype))[0]
    assert call([1.0, 2.0, -0.0]).tobytes() == call([1.0, 2.0, 0.0]).tobytes()
    for cfg, message in [([1.9, 2.0, 0.0], "green: kind must be PLUME, PUFF, FRONT or WELL (0 to 3), got 1.9"),
                         ([1.0, 2.5, 0.0], "green: vertical must be 0, 1 or 2, got 2.5"),
                         ([1.0, 2.0, 2.5], "green: image count must be a whole number from 0 to 4294967295, got 2.5"),
                         ([1.0, 2.0, -1.0], "green: image count must be a whole number from 0 to 4294967295, got -1"),
                         ([1.0, 2.0, np.nan], "green: image count must be a whole number from 0 to 4294967295, got NaN"),
                         ([1.0, 2.0, np.inf], "green: image count must be a whole number from 0 to 4294967295, got inf")]:
        got = kernel_error("corvane_green_fwd", outs(((1, 3), dtype)), *ops, np.array(cfg, dtype))
        assert got.endswith(message), got


# ---------------------------------------------------------------------------------------------------
# Ray integrals over a raster

def ray_call(values, origin, cell, segs, threshold, mode, dtype=np.float64, run=run_kernel):
    values = np.asarray(values, dtype)
    segs = np.asarray(segs, dtype)
    B = values.size // (values.shape[-1] * (values.shape[-2] if values.ndim > 1 else 1))
    M = segs.size // 4
    return run("corvane_ray_integral_fwd", outs(((B, M), dtype)), values, np.asarray(origin, dtype),
               np.asarray(cell, dtype), segs, np.array([threshold], dtype), np.array([mode], dtype))[0]


def clip_interval(x0, y0, x1, y1, box):
    """Parameter interval of the segment inside an axis-aligned box (Liang-Barsky), or None."""
    lo, hi = 0.0, 1.0
    for p0, d, a, b in ((x0, x1 - x0, box[0], box[1]), (y0, y1 - y0, box[2], box[3])):
        if d == 0:
            if p0 < a or p0 > b:
                return None
            continue
        ta, tb = (a - p0) / d, (b - p0) / d
        lo, hi = max(lo, min(ta, tb)), min(hi, max(ta, tb))
    return (lo, hi) if hi > lo else None


def ray_ref(values, origin, cell, segs, threshold, mode):
    """Exact segment-cell intersection lengths; node mode integrates the bilinear patch by Gauss rules."""
    values = np.asarray(values, np.float64)
    ny, nx = values.shape[-2:]
    rasters = values.reshape(-1, ny, nx)
    segs = np.asarray(segs, np.float64).reshape(-1, 4)
    ncx, ncy = (nx - 1, ny - 1) if mode == 1 else (nx, ny)
    out = np.zeros((len(rasters), len(segs)))
    gx, gw = np.polynomial.legendre.leggauss(4)
    for m, (x0, y0, x1, y1) in enumerate(segs):
        L = np.hypot(x1 - x0, y1 - y0)
        for b, z in enumerate(rasters):
            acc, best = 0.0, -np.inf
            for j in range(ncy):
                for i in range(ncx):
                    box = (origin[0] + i * cell[0], origin[0] + (i + 1) * cell[0],
                           origin[1] + j * cell[1], origin[1] + (j + 1) * cell[1])
                    iv = clip_interval(x0, y0, x1, y1, box)
                    if iv is None:
                        continue
                    w = (iv[1] - iv[0]) * L
                    if mode == 0:
                        acc += w * z[j, i]
                    elif mode == 2:
                        best = max(best, z[j, i])
                    elif mode == 3:
                        acc += w * (z[j, i] > threshold)
                    else:
                        t = iv[0] + (iv[1] - iv[0]) * (gx + 1) / 2
                        fx = (x0 + t * (x1 - x0) - box[0]) / cell[0]
                        fy = (y0 + t * (y1 - y0) - box[2]) / cell[1]
                        f = (z[j, i] * (1 - fx) * (1 - fy) + z[j, i + 1] * fx * (1 - fy)
                             + z[j + 1, i] * (1 - fx) * fy + z[j + 1, i + 1] * fx * fy)
                        acc += w * np.sum(gw * f) / 2
            out[b, m] = (best if best > -np.inf else 0.0) if mode == 2 else acc
    return out


def random_segments(rng, M, origin, extent):
    lo = np.asarray(origin) - 0.3 * np.asarray(extent)
    hi = np.asarray(origin) + 1.3 * np.asarray(extent)
    return lo + rng.uniform(size=(M, 2, 2)) * (hi - lo)


@pytest.mark.parametrize("mode", [0, 1, 2, 3])
@pytest.mark.parametrize("dtype", DTYPES)
def test_ray_integral_matches_exact_intersections(run, mode, dtype):
    rng = np.random.default_rng(20 + mode)
    ny, nx = 5, 7
    origin, cell = np.array([-1.5, 0.25]), np.array([0.5, 0.75])
    values = rng.normal(size=(3, ny, nx))
    ncx, ncy = (nx - 1, ny - 1) if mode == 1 else (nx, ny)
    segs = random_segments(rng, 24, origin, cell * [ncx, ncy]).astype(dtype).astype(np.float64)
    values = values.astype(dtype).astype(np.float64)
    out = ray_call(values, origin, cell, segs, 0.2, mode, dtype, run)
    ref = ray_ref(values, origin, cell, segs, 0.2, mode)
    tol = 1e-12 if dtype == np.float64 else 1e-5
    np.testing.assert_allclose(out, ref, rtol=tol, atol=tol)


@pytest.mark.sanitized
def test_ray_integral_walk_edges():
    v = [[1.0, 2.0, 4.0]]
    seg = [[0.5, 0.5], [2.5, 0.5]]
    assert [ray_call(v, [0, 0], [1, 1], seg, 1.5, m)[0, 0] for m in (0, 2, 3)] == [4.5, 4.0, 1.5]
    assert ray_call([[1.0, 2.0], [3.0, 4.0]], [0, 0], [1, 1], [[0, 0.5], [1, 0.5]], 0, 1)[0, 0] == 2.5
    z = np.arange(1.0, 13.0).reshape(3, 4)
    call = lambda seg, mode, th=0.0: ray_call(z, [0, 0], [1, 1], seg, th, mode)[0, 0]
    # outside, or touching only a corner point
    for seg in ([[5, 5], [6, 7]], [[4, 3], [5, 4]], [[-1, 1], [0, 0]]):
        assert [call(seg, m) for m in range(4)] == [0, 0, 0, 0]
    # on the bottom and top edges: bottom row and (clamped) top row; likewise columns
    assert call([[0, 0], [4, 0]], 0) == z[0].sum() and call([[4, 3], [0, 3]], 0) == z[2].sum()
    assert call([[0, 0], [0, 3]], 0) == z[:, 0].sum() and call([[4, 3], [4, 0]], 0) == z[:, 3].sum()
    # interior grid lines walk the column / row on their higher side, in either direction
    assert call([[2, 0], [2, 3]], 0) == call([[2, 3], [2, 0]], 0) == z[:, 2].sum()
    assert call([[0, 1], [4, 1]], 0) == call([[4, 1], [0, 1]], 0) == z[1].sum()
    # a start on an interior line: leftwards starts in the cell on its left
    assert call([[2, 0.5], [1.5, 0.5]], 2) == z[0, 1] and call([[2, 0.5], [2.5, 0.5]], 2) == z[0, 2]
    # a diagonal through grid corners visits only the diagonal cells
    assert call([[0, 0], [3, 3]], 0) == pytest.approx(np.sqrt(2) * (z[0, 0] + z[1, 1] + z[2, 2]), rel=1e-15)
    assert call([[0, 0], [3, 3]], 2) == z[2, 2] and call([[3, 3], [0, 0]], 2) == z[2, 2]
    # zero length: no piece, so no cell, in any mode
    assert [call([[1.5, 1.5], [1.5, 1.5]], m) for m in (0, 2, 3)] == [0, 0, 0]
    assert call([[2, 1], [2, 1]], 2) == 0 and call([[4, 3], [4, 3]], 2) == 0
    # inside one cell
    assert call([[0.2, 0.3], [0.7, 0.9]], 0) == pytest.approx(z[0, 0] * np.hypot(0.5, 0.6), rel=1e-15)
    # a cell equal to the threshold does not count; NaN threshold counts nothing
    assert call([[0.5, 0.5], [2.5, 0.5]], 3, 2.0) == 0.5 and call([[0.5, 0.5], [2.5, 0.5]], 3, np.nan) == 0
    # mode 2 over NaN / -inf cells only gives 0; +inf wins
    w = np.array([[np.nan, -np.inf, np.inf]])
    assert ray_call(w, [0, 0], [1, 1], [[0.5, 0.5], [1.5, 0.5]], 0, 2)[0, 0] == 0
    assert ray_call(w, [0, 0], [1, 1], [[0.5, 0.5], [2.5, 0.5]], 0, 2)[0, 0] == np.inf
    # [ny, nx] values give one raster; no segments: empty output
    assert ray_call(z, [0, 0], [1, 1], np.zeros((0, 2, 2)), 0, 0).shape == (1, 0)


@pytest.mark.parametrize("shape, origin, cell, segs, thr, mode, n_out, message", [
    ((1, 3), [0, 0], [1, 1], (1, 2, 2), (0,), [0], (1, 1), "missing threshold"),
    ((1, 3), [0, 0], [1, 1], (1, 2, 2), (1,), np.zeros(0), (1, 1), "missing code argument"),
    ((1, 3), [0, 0, 0], [1, 1], (1, 2, 2), (1,), [0], (1, 1), "ray_integral: origin and cell must have 2 entries"),
    ((1, 3), [0, 0], [1], (1, 2, 2), (1,), [0], (1, 1), "ray_integral: origin and cell must have 2 entries"),
    ((1, 3), [0, 0], [1, 1], (1, 2, 2), (1,), [4], (1, 1),
     "ray_integral: mode must be CELL, NODE, MAX or ABOVE (0 to 3), got 4"),
    ((1, 3), [0, 0], [1, 1], (1, 2, 2), (1,), [-1], (1, 1),
     "ray_integral: mode must be CELL, NODE, MAX or ABOVE (0 to 3), got -1"),
    ((1, 5, 1), [0, 0], [1, 1], (1, 2, 2), (1,), [1], (1, 1),
     "ray_integral: values of 5x1 nodes hold no cell; mode NODE needs at least 2x2"),
    ((1, 3), [0, 0], [0, 1], (1, 2, 2), (1,), [0], (1, 1),
     "ray_integral: cell sizes must be greater than 0, got (0, 1)"),
    ((1, 3), [0, 0], [1, np.nan], (1, 2, 2), (1,), [0], (1, 1),
     "ray_integral: cell sizes must be greater than 0, got (1, NaN)"),
    ((1, 3), [0, 0], [-1e-300, 1e300], (1, 2, 2), (1,), [0], (1, 1),
     "ray_integral: cell sizes must be greater than 0, got (-1e-300, 1e+300)"),
    ((1, 3), [0, 0], [1, 1], (1, 2, 2), (1,), [1e300], (1, 1),
     "ray_integral: mode must be CELL, NODE, MAX or ABOVE (0 to 3), got 1e+300"),
    ((0, 2, 3), [0, 0], [1, 1], (1, 2, 2), (1,), [0], (1, 1), "ray_integral: values must be [B, ny, nx]"),
    ((0, 3), [0, 0], [1, 1], (1, 2, 2), (1,), [0], (1, 1), "ray_integral: values of 0x3 cells hold no cell"),
    ((2, 0), [0, 0], [1, 1], (1, 2, 2), (1,), [0], (1, 1), "ray_integral: values of 2x0 cells hold no cell"),
    ((1, 3), [0, 0], [1, 1], (7,), (1,), [0], (1, 1), "ray_integral: segments must be [M, 2, 2]"),
    ((2, 1, 3), [0, 0], [1, 1], (1, 2, 2), (1,), [0], (1, 1), "ray_integral: output length mismatch"),
])
@pytest.mark.sanitized
def test_ray_integral_errors(shape, origin, cell, segs, thr, mode, n_out, message):
    ops = [np.ones(shape), np.array(origin, float), np.array(cell, float), np.ones(segs), np.zeros(thr),
           np.array(mode, float)]
    assert kernel_error("corvane_ray_integral_fwd", outs((n_out, np.float64)), *ops).endswith(message)


def test_ray_integral_valid_single_column_in_cell_mode():
    assert ray_call(np.ones((1, 5, 1)), [0, 0], [1, 1], [[0.5, -1], [0.5, 9]], 0, 0)[0, 0] == 5.0


def exact(v):
    return v if isinstance(v, Fraction) else Fraction(float(v))


def exact_ray_pieces(origin, cell, ncx, ncy, seg):
    """Pieces (i, j, t0, t1) of the segment in each cell, in exact rationals of the given numbers."""
    ox, oy, cw, ch = (exact(v) for v in (*origin, *cell))
    x0, y0, x1, y1 = (exact(v) for v in seg)
    dx, dy = x1 - x0, y1 - y0
    lo, hi = Fraction(0), Fraction(1)
    axes = ((x0, dx, ox, cw, ncx), (y0, dy, oy, ch, ncy))
    for p, d, o, c, n in axes:
        if d == 0:
            if not o <= p <= o + n * c:
                return []
        else:
            ta, tb = (o - p) / d, (o + n * c - p) / d
            lo, hi = max(lo, min(ta, tb)), min(hi, max(ta, tb))
    if hi <= lo:
        return []
    ts = {lo, hi}
    for p, d, o, c, n in axes:
        if d != 0:  # the lines between the ends (found in floats, a line to spare on either side)
            ends = sorted(float((p + t * d - o) / c) for t in (lo, hi))
            ts |= {(o + k * c - p) / d for k in range(max(1, math.floor(ends[0])), min(n, math.ceil(ends[1]) + 1))}
    ts = sorted(t for t in ts if lo <= t <= hi)
    cell_of = lambda p, d, o, c, n, t: min(max(math.floor((p + t * d - o) / c), 0), n - 1)
    return [(cell_of(*axes[0], (a + b) / 2), cell_of(*axes[1], (a + b) / 2), a, b) for a, b in zip(ts, ts[1:])]


def exact_ray_values(rasters, origin, cell, seg, threshold, move=(0, 0)):
    """Bounds [lo, hi] of one segment's value over each raster (nested lists of exact numbers) of each mode,
    {mode: rasters}, from exact_ray_pieces: exact up to the rounding of the length (Simpson's rule
    integrates the bilinear patch along a line exactly). The segment moved by `move` decides which cell
    each stretch lies in (a tie), the segment itself what it contributes there."""
    shape = {mode: (len(zs[0][0]) - (mode == 1), len(zs[0]) - (mode == 1)) for mode, zs in rasters.items()}
    ox, oy, cw, ch = (exact(v) for v in (*origin, *cell))
    x0, y0, x1, y1 = (exact(v) for v in seg)
    length = math.sqrt((x1 - x0) ** 2 + (y1 - y0) ** 2)

    def simpson(z, i, j, a, b):
        def f(t):
            fx, fy = (x0 + t * (x1 - x0) - ox - i * cw) / cw, (y0 + t * (y1 - y0) - oy - j * ch) / ch
            return ((1 - fx) * (1 - fy) * z[j][i] + fx * (1 - fy) * z[j][i + 1] + (1 - fx) * fy * z[j + 1][i]
                    + fx * fy * z[j + 1][i + 1])
        return (b - a) * (f(a) + 4 * f((a + b) / 2) + f(b)) / 6

    moved = [x0 + move[0], y0 + move[1], x1 + move[0], y1 + move[1]]
    cells = exact_ray_pieces(origin, cell, *shape[min(set(rasters) - {1})], moved) if set(rasters) - {1} else []
    nodes = exact_ray_pieces(origin, cell, *shape[1], moved) if 1 in rasters else []
    # The largest value met jumps with a cell crossed for a stretch within rounding of a line: the least
    # the cells crossed for more than that can give, and the most all of them can.
    met = lambda z, least: float(max([z[j][i] for i, j, a, b in cells if (b - a) * length > least], default=0))
    rules = {0: lambda z: [float(sum((b - a) * z[j][i] for i, j, a, b in cells)) * length] * 2,
             1: lambda z: [float(sum(simpson(z, *p) for p in nodes)) * length] * 2,
             2: lambda z: [met(z, 1e-12), met(z, 0)],
             3: lambda z: [float(sum((b - a) * (z[j][i] > threshold) for i, j, a, b in cells)) * length] * 2}
    return {mode: [rules[mode](z) for z in zs] for mode, zs in rasters.items()}


def decimal_tie_segments(rng, origin, cell, shape, dtype, generic=20):
    """Segments along each grid line between two different ways of writing its decimal in dtype (as it
    is, or a sum or difference of two decimals), ends on or halfway between the lines across it (some a
    cell outside the raster); and `generic` segments between such decimals anywhere."""
    ds = [Decimal(v) for v in (*origin, *cell)]
    split = [Decimal(k) / 10 for k in range(1, 31)]

    def written(q):
        return sorted({dtype(str(q))} | {dtype(str(q - r)) + dtype(str(r)) for r in split}
                      | {dtype(str(q + r)) - dtype(str(r)) for r in split})

    def across(axis):
        return dtype(str(ds[axis] + ds[2 + axis] * Decimal(int(rng.integers(-2, 2 * shape[1 - axis] + 3))) / 2))

    segs = []
    for axis in (0, 1):
        for k in range(shape[1 - axis] + 1):
            ways = written(ds[axis] + k * ds[2 + axis])
            # each way to its neighbours either side (or itself): a start on the line, rounded either way
            for a, b in list(zip(ways, ways[1:])) + list(zip(ways[1:], ways)) + [(ways[0], ways[0])]:
                ends = [[a, across(1 - axis)], [b, across(1 - axis)]]
                if ends[0][1] == ends[1][1]:
                    ends[1][1] += dtype(ds[3 - axis])
                segs.append([end[::-1] if axis else end for end in ends])
    for _ in range(generic):
        ends = [[rng.choice(written(ds[a] + ds[2 + a] * Decimal(int(rng.integers(-2, 2 * shape[1 - a] + 3))) / 2))
                 for a in (0, 1)] for _ in range(2)]
        segs.append(ends)
    return np.array(segs, dtype)


# A walk that starts within rounding of a grid line and runs along it: whichever side a tie puts it on,
# its pieces add up to its length inside the raster, each in a cell it runs along.
@pytest.mark.parametrize("seed, origin, cell, shape", [
    (1, ("-0.1", "0.0"), ("0.1", "0.1"), (10, 10)),
    (2, ("0.7", "-1.1"), ("0.3", "0.1"), (7, 9)),
    (3, ("-1.1", "0.7"), ("0.1", "0.3"), (9, 7)),
])
@pytest.mark.parametrize("dtype", DTYPES)
def test_ray_integral_ties_along_grid_lines(seed, origin, cell, shape, dtype):
    rng = np.random.default_rng(seed)
    segs = decimal_tie_segments(rng, origin, cell, shape, dtype)
    origin, cell = (np.array([dtype(v) for v in a]) for a in (origin, cell))
    ny, nx = shape
    cols = np.tile(rng.integers(1, 10, nx), (ny, 1))
    rows = np.tile(rng.integers(1, 10, ny)[:, None], (1, nx))
    rasters = {0: [np.ones(shape, int), cols, rows], 1: [np.ones((ny + 1, nx + 1), int),
                                                        rng.integers(0, 10, (ny + 1, nx + 1))],
               2: [cols, rows], 3: [cols, rows]}
    got = {mode: ray_call(np.array(z, float), origin, cell, segs, 4.5, mode, dtype) for mode, z in rasters.items()}
    whole = {mode: [z.tolist() for z in zs] for mode, zs in rasters.items()}
    # A tie decides on which side of a line a stretch lies: the value lies between those with the stretch
    # on either side, as the segment moved a little across the line puts it (values along one axis only,
    # or a continuous field, and >= 0, so any split of the stretch between the two sides lies between them
    # too).
    d = Fraction(1, 10**12)
    tol = 1e-12 if dtype == np.float64 else 2e-6
    for m, seg in enumerate(segs):
        ends = [exact(v) for v in np.ravel(seg)]
        moves = [(0, 0)] + [(s * d, 0) for s in (-1, 1) if abs(ends[2] - ends[0]) < d] + [
            (0, s * d) for s in (-1, 1) if abs(ends[3] - ends[1]) < d]
        refs = [exact_ray_values(whole, origin, cell, ends, 4.5, move) for move in moves]
        for mode in rasters:
            each = np.array([ref[mode] for ref in refs])  # [moves, rasters, 2]
            lo, hi = each[..., 0].min(axis=0), each[..., 1].max(axis=0)
            slack = tol * np.maximum(1.0, hi)
            ok = (lo - slack <= got[mode][:, m]) & (got[mode][:, m] <= hi + slack)
            assert ok.all(), (mode, seg.tolist(), got[mode][:, m], lo, hi)


def exact_ray_slopes(rasters, origin, cell, seg, threshold, moves, h=Fraction(1, 2**16)):
    """One-sided derivatives of the exact walk's value, {mode: [[right, left] per move]}, along each move (a
    function (origin, cell, seg, step) -> (origin, cell, seg) of exact numbers), by Richardson's rule on
    steps h and 2h."""
    value = lambda o, c, s: {mode: v[0][0] for mode, v in exact_ray_values(rasters, o, c, s, threshold).items()}
    base = value(origin, cell, seg)
    out = {mode: [] for mode in rasters}
    for move in moves:
        q = {step: value(*move(origin, cell, seg, step)) for step in (h, 2 * h, -h, -2 * h)}
        for mode in rasters:
            d = {step: (q[step][mode] - base[mode]) / float(step) for step in q}
            out[mode].append([2 * d[h] - d[2 * h], 2 * d[-h] - d[-2 * h]])
    return out


def ray_move(group, k):
    """A move of one number: group 0 the origin, 1 the cell, 2 the segment's four coordinates."""
    def move(origin, cell, seg, step):
        parts = [list(origin), list(cell), list(seg)]
        parts[group][k] += step
        return parts
    return move


# Segments in grid units, each through grid corners it does not start or end at (the first of them, and
# whether it is the only one), or starting or ending at one or on a grid line (None): diagonals in all
# four directions, slopes of 2 and 1/2 both ways, a shallow slope.
CORNER_SEGMENTS = [
    ((0.5, 0.5), (2.5, 2.5), (1, 1), False), ((2.5, 0.5), (0.5, 2.5), (2, 1), False),
    ((3.5, 3.5), (1.5, 1.5), (3, 3), False), ((1.5, 3.5), (3.5, 1.5), (2, 3), False),
    ((3.5, 0.5), (0.5, 3.5), (3, 1), False), ((0.75, 0.5), (1.25, 1.5), (1, 1), True),
    ((1.25, 1.5), (0.75, 0.5), (1, 1), True), ((0.5, 0.75), (1.5, 1.25), (1, 1), True),
    ((3.5, 2.5), (0.5, 1.5), (2, 2), True), ((2.5, 0.5), (3.5, 1.5), (3, 1), True),
    ((1, 1), (2.5, 3.5), None, False), ((0.5, 0.5), (2, 2), None, False), ((3, 3), (1, 1), None, False),
    ((0, 0), (4, 4), None, False), ((2, 1), (0.5, 1.75), None, False),
    ((0.5, 1), (2.5, 2.5), None, False), ((0.5, 0.5), (1.5, 2), None, False), ((1, 0.5), (2.5, 3), None, False),
    ((3.5, 3), (1.5, 1), None, False), ((0.5, 3.5), (2, 2), None, False), ((0, 1), (3, 4), None, False),
]


# Through a grid corner the value is continuous but its derivative jumps: the gradient must be the
# derivative of the value from one side of the corner, the same side for every coordinate (and for the
# origin and cell, which move the corner instead), in CELL, NODE and ABOVE; the value is the exact one.
@pytest.mark.parametrize("origin", ["-0.1", "0.7", "1000.1"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_ray_integral_gradient_through_grid_corners(origin, dtype):
    from corvane import physics
    rng = np.random.default_rng(int(float(origin) * 10) % 97)
    # Numbers near 1 cannot hold -0.1 + k / 4 exactly: the origin is rounded to 2^-12 (f32) or 2^-40 (f64), so
    # that every corner and cell centre is a number of the dtype and the segments pass through the corners
    # exactly (one passing within a rounding of a corner takes its own side of it: the gradient is then the
    # exact one of the numbers given, test_ray_integral_through_the_rasters_corners).
    unit = 2.0**12 if dtype == np.float32 else 2.0**40
    origin = round(float(origin) * unit) / unit
    origin = np.array([dtype(origin), dtype(origin) - dtype(1)])
    cell = np.array([0.25, 0.5], dtype)
    ox, oy, cw, ch = (exact(v) for v in (*origin, *cell))
    rasters = {0: [rng.integers(1, 10, (4, 4)).tolist()], 1: [rng.integers(0, 10, (5, 5)).tolist()],
               3: [rng.integers(1, 10, (4, 4)).tolist()]}
    cells = np.array(rasters[0][0], dtype)
    segs = np.array([[[ox + Fraction(u) * cw, oy + Fraction(v) * ch] for u, v in ends[:2]]
                     for ends in CORNER_SEGMENTS], dtype)
    grad = {mode: jax.jit(jax.vmap(jax.grad(lambda o, c, s, z=np.array(zs[0], dtype), m=mode:
                                            physics.ray_integral(z, o, c, s[None], m, 4.5)[0, 0], argnums=(0, 1, 2)),
                                   in_axes=(None, None, 0)))(origin, cell, segs) for mode, zs in rasters.items()}
    # The values, MAX's included, are those of the exact walk.
    got = physics.ray_integral(cells, origin, cell, segs, physics.MAX)[0]
    tol = 1e-6 if dtype == np.float64 else 1e-5
    for m, (a, b, corner, alone) in enumerate(CORNER_SEGMENTS):
        seg = [exact(v) for v in segs[m].ravel()]
        want = exact_ray_values({2: [rasters[0][0]]}, origin, cell, seg, 4.5)[2][0]
        assert want[0] <= got[m] <= want[1], (a, b, got[m], want)
        moves = [ray_move(2, k) for k in range(4)] + [ray_move(0, k) for k in range(2)]
        moves += [ray_move(1, k) for k in range(2)] if alone else []
        slopes = exact_ray_slopes(rasters, origin, cell, seg, 4.5, moves)

        def side(step, move):
            # On which side of the corner the moved segment passes (0: through it).
            (qx, qy), (cx, cy), s = move((ox, oy), (cw, ch), seg, step)
            px, py = qx + corner[0] * cx, qy + corner[1] * cy
            return np.sign((s[2] - s[0]) * (py - s[1]) - (s[3] - s[1]) * (px - s[0]))

        for mode in rasters:
            g = np.concatenate([np.ravel(grad[mode][2][m]), grad[mode][0][m], grad[mode][1][m]])[:len(moves)]
            each = np.array(slopes[mode])                  # [moves, (right, left)]
            near = np.abs(g[:, None] - each) <= tol * np.maximum(1.0, np.abs(each))
            assert near.any(axis=1).all(), (mode, a, b, g, each)
            if corner is not None:  # one side for every move: the steps that put the segment on it agree
                sides = np.array([[side(Fraction(1, 2**16), mv), side(Fraction(-1, 2**16), mv)] for mv in moves])
                assert any((near | (sides != s)).all() for s in (-1, 1)), (mode, a, b, g, each, sides)


def long_segments(rng, box, spans):
    """Segments much longer than the box [x0, x1, y0, y1], in both directions: horizontal and vertical
    ones through it, shallow ones whose ends lie a box's height apart across it, and ones from a point
    inside it to a far point in any direction."""
    x0, x1, y0, y1 = box
    w, h = x1 - x0, y1 - y0
    inside = lambda: (x0 + w * rng.uniform(0.05, 0.95), y0 + h * rng.uniform(0.05, 0.95))
    segs = []
    for X in spans:
        (px, py), (qx, qy) = inside(), inside()
        angle = rng.uniform(0, 2 * np.pi)
        for seg in ([(-X, py), (X * rng.uniform(0.5, 2), py)], [(px, -X), (px, X * rng.uniform(0.5, 2))],
                    [(x0 - X, qy - h), (x1 + X * rng.uniform(0.5, 2), qy + h)],
                    [(px, py), (px + X * np.cos(angle), py + X * np.sin(angle))]):
            segs += [seg, seg[::-1]]
    return segs


# A segment far longer than the raster has the value and the derivatives of its piece inside the raster
# (a walk whose crossings are parameters of the whole segment gives, for (-X, 0.5) -> (X, 0.5) over
# [[1, 2, 4]], 7.00018 at X = 1e12, 13.32 at 1e16 and 0 at 1e17, where the value is 7).
@pytest.mark.parametrize("dtype", DTYPES)
def test_ray_integral_long_segments(dtype):
    rng = np.random.default_rng(7)
    origin, cell = np.array([0.7, -0.1], dtype), np.array([0.3, 0.2], dtype)
    box = [float(origin[0]), float(origin[0] + 4 * cell[0]), float(origin[1]), float(origin[1] + 3 * cell[1])]
    segs = np.array(long_segments(rng, box, [1e6, 1e9, 1e12, 1e15, 1e16, 1e17]), dtype)
    cells = rng.integers(1, 10, (3, 4))
    rasters = {0: [cells.tolist()], 1: [rng.integers(0, 10, (4, 5)).tolist()], 2: [cells.tolist()],
               3: [cells.tolist()]}
    tol = 1e-12 if dtype == np.float64 else 2e-6
    got = {mode: ray_call(np.array(z[0], float), origin, cell, segs, 4.5, mode, dtype)[0]
           for mode, z in rasters.items()}
    grads = {mode: ray_vjp_call(np.array(rasters[mode][0], float), origin, cell, segs, 4.5, mode,
                                np.ones((1, len(segs))), dtype)[1] for mode in (0, 1, 3)}
    for m, seg in enumerate(segs):
        ends = [exact(v) for v in seg.ravel()]
        want = exact_ray_values(rasters, origin, cell, ends, 4.5)
        for mode in rasters:
            lo, hi = want[mode][0]
            assert lo - tol * max(1, hi) <= got[mode][m] <= hi + tol * max(1, hi), (mode, seg.tolist(), got[mode][m], lo)
        slopes = exact_ray_slopes({k: rasters[k] for k in (0, 1, 3)}, origin, cell, ends, 4.5,
                                  [ray_move(2, k) for k in range(4)])
        for mode in (0, 1, 3):
            right = np.array(slopes[mode])[:, 0]
            np.testing.assert_allclose(grads[mode][m].ravel(), right, rtol=1e-6, atol=1e-6,
                                       err_msg=f"mode {mode}, segment {seg.tolist()}")


INF = np.inf


# An infinite end point stands for its limit as the coordinate grows: the value is that of the segment
# with the infinity replaced by 10^40 (exactly), and so are the derivatives (0 by an infinite coordinate;
# a level line's by its height split between its ends). Segments with no limit give NaN.
@pytest.mark.parametrize("seg, limit", [
    ([[-INF, 0.3], [INF, 0.3]], True),             # a line across
    ([[INF, 0.2], [-INF, 0.2]], True),
    ([[1.1, INF], [1.1, -INF]], True),             # a vertical line
    ([[-INF, 0.05], [1.3, 0.3]], True),            # a ray from the finite end: the far end's y drops out
    ([[1.9, 0.1], [INF, -5.0]], True),
    ([[1.6, 0.05], [1.9, INF]], True),
    ([[-INF, 0.2], [-INF, 0.3]], 0),               # beyond one edge
    ([[INF, INF], [5.0, 5.0]], 0),
    ([[-INF, 0.2], [1.0, INF]], 0),                # at infinity along different axes: ever farther away
    ([[-INF, 0.2], [1.0, 7.0]], 0),                # the ray from (1, 7) passes above the raster
    ([[-INF, 0.2], [INF, 0.3]], None),             # no limit: the line's height depends on the growth
    ([[-INF, -INF], [1.3, 0.2]], None),
    ([[1.0, 0.0], [INF, INF]], None),
])
@pytest.mark.parametrize("dtype", DTYPES)
def test_ray_integral_infinite_ends(seg, limit, dtype):
    from corvane import physics
    origin, cell = np.array([0.7, -0.1], dtype), np.array([0.5, 0.25], dtype)
    cells = np.array([[1, 2, 4], [8, 16, 32]])
    rasters = {0: [cells.tolist()], 1: [[[1, 3, 2, 5], [4, 0, 7, 1], [2, 6, 3, 8]]], 2: [cells.tolist()],
               3: [cells.tolist()]}
    seg = np.array([seg], dtype)
    far = [Fraction(10**40) * int(np.sign(v)) if np.isinf(v) else exact(v) for v in seg.ravel()]
    moves = [ray_move(2, k) for k in range(4)] + [ray_move(g, k) for g in (0, 1) for k in range(2)]
    slopes = exact_ray_slopes({k: rasters[k] for k in (0, 1, 3)}, origin, cell, far, 4.5, moves) if limit else {}
    for mode, zs in rasters.items():
        z = np.array(zs[0], dtype)
        f = lambda o, c, s: physics.ray_integral(z, o, c, s, mode, 4.5)[0, 0]
        got, grad = jax.value_and_grad(f, argnums=(0, 1, 2))(origin, cell, seg)
        g = np.concatenate([np.ravel(grad[2]), grad[0], grad[1]])
        if limit is None:
            assert np.isnan(got) and (mode == 2 or np.isnan(g).all()), (mode, got, g)
        elif limit == 0:
            assert got == 0 and not g.any(), (mode, got, g)
        else:
            lo, hi = exact_ray_values(rasters, origin, cell, far, 4.5)[mode][0]
            assert got == pytest.approx(lo, rel=1e-6), mode
            if mode != 2:
                np.testing.assert_allclose(g, np.array(slopes[mode])[:, 0], rtol=1e-5, atol=1e-6, err_msg=str(mode))
            else:
                assert not g.any()


# The issue's line (-X, 0.5) -> (X, 0.5) over [[1, 2, 4]]: 7, 4 and 2 however long, infinite too.
def test_ray_integral_of_a_line_over_a_small_raster():
    from corvane import physics
    segs = np.array([[[-X, 0.5], [X, 0.5]] for X in (1e6, 1e12, 1e16, 1e17, 1e300, INF)])
    got = [physics.ray_integral(np.array([[1.0, 2.0, 4.0]]), np.zeros(2), np.ones(2), segs, mode, 1.5)[0]
           for mode in (physics.CELL, physics.MAX, physics.ABOVE)]
    assert np.array_equal(got, [[7.0] * 6, [4.0] * 6, [2.0] * 6])
    # ends near the largest numbers, whose difference overflows: at the raster the line lies at y = 1.2
    big = np.array([[[-1.7e308, -0.6], [1.7e308, 3.0]]])
    assert physics.ray_integral(np.array([[1.0, 2.0, 4.0], [8.0, 16.0, 32.0]]), np.zeros(2), np.ones(2),
                                big)[0, 0] == 56.0


def kernel_lines(origin, cell, n):
    """The grid lines along one axis as the raster places them, exactly: k * cell + origin in f64."""
    return [Fraction(float(k) * float(cell) + float(origin)) for k in range(n + 1)]


def walk_pieces(xs, ys, seg):
    """Pieces (i, j, t0, t1) of positive length of the exact segment over the exact grid lines xs, ys: a
    stretch along a line lies in the cell on its higher side (the last cell on the far edge)."""
    x0, y0, x1, y1 = seg
    axes = ((x0, x1 - x0, xs), (y0, y1 - y0, ys))
    lo, hi = Fraction(0), Fraction(1)
    for p, d, lines in axes:
        if d == 0:
            if not lines[0] <= p <= lines[-1]:
                return []
        else:
            ta, tb = (lines[0] - p) / d, (lines[-1] - p) / d
            lo, hi = max(lo, min(ta, tb)), min(hi, max(ta, tb))
    ts = {lo, hi} | {(line - p) / d for p, d, lines in axes if d != 0 for line in lines}
    ts = sorted(t for t in ts if lo <= t <= hi)
    cell = lambda p, d, lines, t: min(max(bisect.bisect_right(lines, p + t * d) - 1, 0), len(lines) - 2)
    return [(cell(*axes[0], (a + b) / 2), cell(*axes[1], (a + b) / 2), a, b) for a, b in zip(ts, ts[1:])]


def walk_sums(rasters, origin, cell, seg, threshold):
    """{mode: value of the exact segment over the raster of that mode, divided by its length}, exact, on the
    raster's own grid lines; MAX: the largest values met by a piece longer than 1e-12 times the raster's
    largest coordinate (at least 1) and by any piece."""
    out = {}
    for mode, z in rasters.items():
        z = np.asarray(z)
        ncx, ncy = z.shape[1] - (mode == 1), z.shape[0] - (mode == 1)
        xs, ys = kernel_lines(origin[0], cell[0], ncx), kernel_lines(origin[1], cell[1], ncy)
        pieces = walk_pieces(xs, ys, seg)
        if mode == 2:
            length = math.hypot(float(seg[2] - seg[0]), float(seg[3] - seg[1]))
            met = lambda least: max([z[j, i] for i, j, a, b in pieces if (b - a) * length > least], default=0)
            out[mode] = (met(1e-12 * float(max(1, *map(abs, (xs[0], xs[-1], ys[0], ys[-1]))))), met(0))
            continue
        cw, ch = exact(cell[0]), exact(cell[1])

        def rate(i, j, a, b):
            if mode != 1:
                return int(z[j, i]) if mode == 0 else int(z[j, i] > threshold)

            def f(t):  # the bilinear patch of cell (i, j), at the point of parameter t
                fx = (seg[0] + t * (seg[2] - seg[0]) - xs[i]) / cw
                fy = (seg[1] + t * (seg[3] - seg[1]) - ys[j]) / ch
                return ((1 - fx) * (1 - fy) * int(z[j, i]) + fx * (1 - fy) * int(z[j, i + 1])
                        + (1 - fx) * fy * int(z[j + 1, i]) + fx * fy * int(z[j + 1, i + 1]))
            return (f(a) + 4 * f((a + b) / 2) + f(b)) / 6
        out[mode] = sum(((b - a) * rate(i, j, a, b) for i, j, a, b in pieces), Fraction(0))
    return out


def walk_end_slopes(rasters, origin, cell, seg, threshold, hs):
    """{mode: [[right, left] for x0, y0, x1, y1]}: one-sided derivatives of the exact walk's value (modes 0,
    1, 3) by the segment's end coordinates, from exact steps h and 2h (Richardson's rule; one h for every
    coordinate, or one each). The value is the length times an exact rational, so the steps lose nothing to
    rounding."""
    hs = hs if isinstance(hs, (list, tuple)) else [hs] * 4
    sq = lambda s: (s[2] - s[0]) ** 2 + (s[3] - s[1]) ** 2
    base, l0 = walk_sums(rasters, origin, cell, seg, threshold), math.sqrt(sq(seg))
    out = {mode: [] for mode in rasters}
    for k, h in enumerate(hs):
        d = {}
        for step in (h, 2 * h, -h, -2 * h):
            s = list(seg)
            s[k] += step
            sums, l1 = walk_sums(rasters, origin, cell, s, threshold), math.sqrt(sq(s))
            dl = float((sq(s) - sq(seg)) / step) / (l1 + l0)
            d[step] = {mode: l1 * float((sums[mode] - base[mode]) / step) + dl * float(base[mode]) for mode in rasters}
        for mode in rasters:
            out[mode].append([2 * d[h][mode] - d[2 * h][mode], 2 * d[-h][mode] - d[-2 * h][mode]])
    return out


def walk_kinks(xs, ys, seg, k):
    """The steps of end coordinate k (exact) at which the segment's line meets a grid corner, with whether
    that corner lies inside the box, or its end meets a grid line: where the derivative by k may jump."""
    cross = lambda s, x, y: (s[2] - s[0]) * (y - s[1]) - (s[3] - s[1]) * (x - s[0])
    moved = list(seg)
    moved[k] += 1
    kinks = []
    for x in xs:
        for y in ys:
            c0, rate = cross(seg, x, y), cross(moved, x, y) - cross(seg, x, y)
            if rate:
                kinks.append((-c0 / rate, x not in (xs[0], xs[-1]) and y not in (ys[0], ys[-1])))
    return kinks + [(line - seg[k], False) for line in (xs if k % 2 == 0 else ys)]


def corner_segments(origin, cell, shape):
    """Exact segments through each corner of the raster's box into it (slopes 1, 2, 1/2, 3, 2/3, lengths 2 to
    1e9, either way round), across a corner touching the box there alone, and along each edge the given
    numbers can hold; with their kinds."""
    xs, ys = kernel_lines(origin[0], cell[0], shape[1]), kernel_lines(origin[1], cell[1], shape[0])
    segs, kinds = [], []
    for cx, sx in ((xs[0], 1), (xs[-1], -1)):
        for cy, sy in ((ys[0], 1), (ys[-1], -1)):
            for q, p in ((1, 1), (1, 2), (2, 1), (3, 1), (2, 3)):
                for length in (2, 10**3, 10**6, 10**9):
                    a = Fraction(length, 2 * max(p, q))
                    ends = [cx - sx * q * a, cy - sy * p * a, cx + sx * q * a, cy + sy * p * a]
                    segs.append(ends if (length + p) % 2 else ends[2:] + ends[:2])
                    kinds.append(f"corner ({cx}, {cy}) slope {p}/{q} length {length}")
            for length in (2, 10**6):
                segs.append([cx - sx * length, cy + sy * length, cx + sx * length, cy - sy * length])
                kinds.append(f"touching corner ({cx}, {cy}) length {length}")
    for length in (2, 10**3, 10**9):
        segs += [[xs[0] - length, y, xs[-1] + length, y] for y in (ys[0], ys[-1])]
        segs += [[x, ys[-1] + length, x, ys[0] - length] for x in (xs[0], xs[-1])]
        kinds += [f"edge, length {length}"] * 4
    return segs, kinds


def inner_corner_segments(origin, cell, shape, dtype):
    """Exact segments through grid corners inside the raster (slopes 1, 1/2, -3 and -2/3; short, decimal and
    reaching far past the box) as the numbers of dtype round them, and each with its far end's y moved by
    1 and 2 units in the last place either way: on and within a few roundings of each side of the
    corner; with their kinds."""
    xs, ys = kernel_lines(origin[0], cell[0], shape[1]), kernel_lines(origin[1], cell[1], shape[0])
    cw, ch = exact(cell[0]), exact(cell[1])
    segs, kinds = [], []
    for (a, b), (p, q) in zip(((1, 1), (3, 2), (5, 4), (2, 3)), ((1, 1), (2, 1), (1, -3), (-3, 2))):
        for lo, hi in ((1, 2), (Fraction(7, 10), Fraction(13, 10)), (1000, 1000)):
            ends = [float(v) for v in (xs[a] - lo * p * cw, ys[b] - lo * q * ch, xs[a] + hi * p * cw,
                                       ys[b] + hi * q * ch)]
            for ulps in (0, 1, 2, -1, -2):
                e = np.array(ends, dtype)
                for _ in range(abs(ulps)):
                    e[3] = np.nextafter(e[3], dtype(math.copysign(np.inf, ulps)))
                segs.append(e)
                kinds.append(f"corner ({a}, {b}) slope {q}/{p} from {lo} to {hi}, far y {ulps:+d} ulp")
    return segs, kinds


@functools.lru_cache(maxsize=None)
def corner_cases(origin, dtype, scale=0, inner=False):
    """Segments, rasters and the exact walk's values and end-point slopes for one origin and dtype, the
    origin and the (square) cells scaled by 2^scale: through the corners of the raster's box and along its
    edges, or (inner) through and beside grid corners inside it."""
    origin = np.array([dtype(origin) * dtype(2.0**scale)] * 2)
    cell = np.full(2, 2.0**scale, dtype)
    rng = np.random.default_rng(int(float(origin[0]) * 10) % 89)
    cells = rng.integers(-9, 10, (5, 6))
    rasters = {0: cells, 1: rng.integers(-9, 10, (6, 7)), 2: cells, 3: cells}
    segs, kinds = (inner_corner_segments if inner else corner_segments)(origin, cell, (5, 6), *[dtype][:inner])
    segs = np.array([[float(v) for v in s] for s in segs], dtype).reshape(-1, 2, 2)
    keep = [m for m, s in enumerate(segs) if "edge" not in kinds[m] or np.all(segs[m, :, 0] == segs[m, 0, 0])
            or np.all(segs[m, :, 1] == segs[m, 0, 1])]  # an edge the numbers cannot hold is not one
    segs, kinds = segs[keep], [kinds[m] for m in keep]
    xs, ys = kernel_lines(origin[0], cell[0], 6), kernel_lines(origin[1], cell[1], 5)
    want, slopes = [], []
    for s in segs:
        ends = [exact(v) for v in s.ravel()]
        want.append(walk_sums(rasters, origin, cell, ends, 0.5))
        # Steps below the distance to the nearest jump of the derivative that the segment does not sit on,
        # so that each step's side is the segment's own, however near a grid corner it passes.
        kinks = [walk_kinks(xs, ys, ends, k) for k in range(4)]
        hs = [min([exact(cell[0]) / 2**16] + [abs(s) / 4 for s, _ in kk if s]) for kk in kinks]
        slopes.append(walk_end_slopes({m: rasters[m] for m in (0, 1, 3)}, origin, cell, ends, 0.5, hs))
    return origin, cell, rasters, segs, kinds, want, slopes


def check_corner_cases(run, cases, dtype):
    """Values, end-point gradients and the CELL values cotangent of corner_cases against the exact walk."""
    origin, cell, rasters, segs, kinds, want, slopes = cases
    got = {mode: ray_call(z, origin, cell, segs, 0.5, mode, dtype, run)[0] for mode, z in rasters.items()}
    cot = np.ones((1, len(segs)))
    grads = {mode: ray_vjp_call(rasters[mode], origin, cell, segs, 0.5, mode, cot, dtype, run) for mode in (0, 1, 3)}
    # within the rounding of the raster's own coordinates, by up to 9 on each piece
    tol = 1e-12 if dtype == np.float64 else 2e-6
    atol = 2.0**-48 * max(float(cell[0]), abs(float(origin[0]))) * 9 * 12
    gtol = 1e-6 if dtype == np.float64 else 4e-6
    xs, ys = kernel_lines(origin[0], cell[0], 6), kernel_lines(origin[1], cell[1], 5)
    for m, seg in enumerate(segs):
        ends = [exact(v) for v in seg.ravel()]
        length = math.hypot(float(ends[2] - ends[0]), float(ends[3] - ends[1]))
        for mode in (0, 1, 3):
            value = float(want[m][mode]) * length
            assert abs(got[mode][m] - value) <= tol * max(1.0, abs(value)) + atol, (kinds[m], mode, got[mode][m], value)
        lo, hi = want[m][2]
        assert min(lo, hi) <= got[2][m] <= max(lo, hi), (kinds[m], got[2][m], lo, hi)
        # The grid corners the segment passes through between its ends, which none of them lies on.
        dx, dy = ends[2] - ends[0], ends[3] - ends[1]
        on = {(x, y) for x in xs for y in ys if dy * (x - ends[0]) == dx * (y - ends[1])
              and 0 < ((x - ends[0]) / dx if dx else (y - ends[1]) / dy) < 1}
        free = (dx and dy and not {ends[0], ends[2]} & set(xs) and not {ends[1], ends[3]} & set(ys)
                and "touching" not in kinds[m])  # one touching the box at a corner misses it
        for mode in (0, 1, 3):
            # One of the one-sided derivatives; both are the segment's own where it passes beside every
            # corner, however near.
            g, each = grads[mode][1][m].ravel(), np.array(slopes[m][mode])
            near = np.abs(g[:, None] - each) <= gtol * np.maximum(1.0, np.abs(each))
            assert near.any(axis=1).all(), (kinds[m], mode, g, each)
            if on and free:  # one side of those corners for every coordinate: the walk's
                c = min(on)
                want_side = 1 if dx * dy > 0 else -1  # moved along x its way and against y: c on its left

                def side(k, step):
                    s = list(ends)
                    s[k] += step
                    return np.sign((s[2] - s[0]) * (c[1] - s[1]) - (s[3] - s[1]) * (c[0] - s[0]))
                picked = [each[k, 0 if side(k, Fraction(1, 2**60)) == want_side else 1] for k in range(4)]
                assert np.allclose(g, picked, rtol=gtol, atol=gtol), (kinds[m], mode, g, each)
    # the values cotangent of CELL: the pieces' lengths in each cell
    lengths = np.zeros((5, 6))
    for m, seg in enumerate(segs):
        ends = [exact(v) for v in seg.ravel()]
        length = math.hypot(float(ends[2] - ends[0]), float(ends[3] - ends[1]))
        for i, j, a, b in walk_pieces(xs, ys, ends):
            lengths[j, i] += float(b - a) * length
    np.testing.assert_allclose(grads[0][0], lengths, rtol=tol, atol=atol * len(segs))


# A segment that passes through a corner of the raster's box crosses the raster (the fault caught: one
# entering exactly through a corner dropped where both clip attempts round just outside the box, the
# diagonals over arange(1, 31) giving 0 for 106.066). Values and derivatives are those of the exact walk
# over the raster's lines, where a segment through a grid corner takes one side of it: that of the
# segment moved a little along x in its own x direction and against its y direction.
@pytest.mark.parametrize("origin", ["-0.3", pytest.param("-0.1", marks=pytest.mark.sanitized), "0.3", "0.7", "1000.1"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_ray_integral_through_the_rasters_corners(run, origin, dtype):
    check_corner_cases(run, corner_cases(origin, dtype), dtype)


# Within a few roundings of a grid corner inside the raster the walk takes the corner on the exact segment's
# side (on it, the side of the segment moved a little along x and against y), as it does far from one: the
# gradient is the derivative of the numbers given. Before, the rounded crossing parameters decided there,
# and a gradient could lie outside the one-sided derivatives.
@pytest.mark.parametrize("origin, scale", [
    ("-0.3", 0), pytest.param("-0.1", 0, marks=pytest.mark.sanitized), ("0.3", 20), ("0.7", -6),
    ("1000.1", 0), ("1000.1", -6), ("-3", 0), ("-3", 20)])
@pytest.mark.parametrize("dtype", DTYPES)
def test_ray_integral_beside_and_through_inner_corners(run, origin, scale, dtype):
    cases = corner_cases(origin, dtype, scale, inner=True)
    origin, cell, segs = cases[0], cases[1], cases[3]
    xs, ys = kernel_lines(origin[0], cell[0], 6), kernel_lines(origin[1], cell[1], 5)
    sides = set()
    for seg, kind in zip(segs, cases[4]):
        x0, y0, x1, y1 = (exact(v) for v in seg.ravel())
        a, b = (int(v) for v in kind[len("corner ("):kind.index(")")].split(", "))
        sides.add(np.sign((x1 - x0) * (ys[b] - y0) - (y1 - y0) * (xs[a] - x0)))
    assert sides == {-1, 0, 1}
    check_corner_cases(run, cases, dtype)


# Diagonals through the corner of the raster's box: each gives 75 sqrt 2 with a derivative of one side of
# the corners it passes (not 0, as a clip that drops the first two would give).
@pytest.mark.sanitized
def test_ray_integral_diagonals_through_the_corner():
    from corvane import physics
    values = np.arange(1.0, 31.0).reshape(5, 6)
    segs = np.array([[[-1.1, -1.1], [9.9, 9.9]], [[-1000.1, -1000.1], [999.9, 999.9]], [[-10.1, -10.1], [9.9, 9.9]]])
    origin = np.array([-0.1, -0.1])
    got, grad = jax.value_and_grad(lambda s: physics.ray_integral(values, origin, np.ones(2), s).sum())(segs)
    assert got == pytest.approx(3 * 75 * math.sqrt(2), rel=1e-14)
    for m, seg in enumerate(segs):
        each = np.array(walk_end_slopes({0: values.astype(int)}, origin, np.ones(2), [exact(v) for v in seg.ravel()],
                                        0.5, Fraction(1, 2**16))[0])
        near = np.abs(grad[m].ravel()[:, None] - each) <= 1e-9 * np.abs(each)
        assert near.any(axis=1).all(), (seg, grad[m], each)


# A segment of length zero meets no cell: 0 in every mode, MAX included (not the value of its cell),
# and nothing to the values cotangent; its derivative by each end coordinate is the one-sided one as that
# coordinate grows, the segment then running from its point into the cell on that side (not 0, which
# lies outside the two one-sided derivatives where cells of opposite signs meet).
@pytest.mark.sanitized
@pytest.mark.parametrize("dtype", DTYPES)
def test_ray_integral_zero_length_segments(run, dtype):
    origin, cell = np.array([-0.5, 0.25], dtype), np.array([0.5, 0.25], dtype)
    cells = np.array([[3, -4, 5], [-6, 7, -8]])
    rasters = {0: cells, 1: np.array([[1, -2, 3, -4], [5, 6, -7, 8], [-9, 1, 2, 3]]), 2: cells, 3: cells}
    # inside a cell, on a vertical and a horizontal line and on a grid corner, on each edge and corner of the
    # box, outside it
    points = [(-0.3, 0.35), (0, 0.3), (0.25, 0.5), (0.5, 0.5), (-0.5, 0.4), (1, 0.3), (0.2, 0.25), (0.3, 0.75),
              (-0.5, 0.25), (1, 0.75), (-0.5, 0.75), (1, 0.25), (0, 0.75), (1, 0.5), (2, 0.3)]
    segs = np.array([[p, p] for p in points], dtype)
    cot = np.arange(1.0, len(points) + 1)[None]
    for mode, z in rasters.items():
        assert not ray_call(z, origin, cell, segs, 0.5, mode, dtype, run).any(), mode
        dv, ds = ray_vjp_call(z, origin, cell, segs, 0.5, mode, cot, dtype, run)
        assert not dv.any(), mode
        if mode == 2:
            assert not ds.any()
            continue
        for m, seg in enumerate(segs):
            each = walk_end_slopes({mode: z}, origin, cell, [exact(v) for v in seg.ravel()], 0.5, Fraction(1, 2**20))
            np.testing.assert_allclose(ds[m].ravel(), cot[0, m] * np.array(each[mode])[:, 0], rtol=1e-6, atol=1e-6,
                                       err_msg=f"mode {mode}, point {points[m]}")
    # a cell that is not a number is met by no piece either
    assert ray_call(np.array([[np.nan, 1.0]]), [0, 0], [1, 1], [[[0.5, 0.5], [0.5, 0.5]]], 0, 0, dtype, run)[0, 0] == 0


# ---------------------------------------------------------------------------------------------------
# Gaussian probability mass over a polygon

def gauss_polygon_call(mean, factor, ring, dtype=np.float64, run=run_kernel):
    mean, factor, ring = (np.asarray(a, dtype) for a in (mean, factor, ring))
    B = max(mean.size // 2, factor.size // 3) if min(mean.size // 2, factor.size // 3) != 1 else \
        max(mean.size // 2, factor.size // 3)
    return run("corvane_gaussian_polygon_fwd", outs(((B,), dtype)), mean, factor, ring)[0]


def mass_dblquad(mean, factor, ring):
    """Mass of a convex ring by fan triangles and scipy.integrate.dblquad of the density."""
    l11, l21, l22 = factor
    cov = np.array([[l11 * l11, l11 * l21], [l11 * l21, l21 * l21 + l22 * l22]])
    inv, det = np.linalg.inv(cov), np.linalg.det(cov)
    dens = lambda y, x: np.exp(-0.5 * (np.array([x, y]) - mean) @ inv @ (np.array([x, y]) - mean)) / (
        2 * np.pi * np.sqrt(det))
    total = 0.0
    for k in range(1, len(ring) - 1):
        tri = np.array([ring[0], ring[k], ring[k + 1]])
        order = tri[np.argsort(tri[:, 0])]
        (xa, ya), (xb, yb), (xc, yc) = order
        line = lambda x, p, q: p[1] + (q[1] - p[1]) * (x - p[0]) / (q[0] - p[0]) if q[0] != p[0] else p[1]
        for lo_x, hi_x, e1, e2 in ((xa, xb, (order[0], order[1]), (order[0], order[2])),
                                   (xb, xc, (order[1], order[2]), (order[0], order[2]))):
            if hi_x <= lo_x:
                continue
            f1 = lambda x, e=e1: line(x, *e)
            f2 = lambda x, e=e2: line(x, *e)
            total += integrate.dblquad(dens, lo_x, hi_x, lambda x: min(f1(x), f2(x)),
                                       lambda x: max(f1(x), f2(x)), epsabs=1e-13, epsrel=1e-12)[0]
    return total


SQUARE = np.array([[-1.0, -1.0], [1.0, -1.0], [1.0, 1.0], [-1.0, 1.0]])


def test_gaussian_polygon_reference_values():
    phi = special.ndtr
    one = gauss_polygon_call([0, 0], [1, 0, 1], SQUARE)[0]
    assert one == pytest.approx((phi(1) - phi(-1)) ** 2, rel=1e-14)
    assert gauss_polygon_call([0, 0], [1, 0, 1], SQUARE[::-1])[0] == pytest.approx(one, rel=1e-14)
    half = gauss_polygon_call([0, 0], [1, 0, 1], [[-1, 0], [1, 0], [1, 2], [-1, 2]])[0]
    assert half == pytest.approx((phi(1) - phi(-1)) * (phi(2) - phi(0)), rel=1e-14)
    # a repeated closing vertex changes nothing
    closed = np.vstack([SQUARE, SQUARE[:1]])
    assert gauss_polygon_call([0, 0], [1, 0, 1], closed)[0] == one


@pytest.mark.parametrize("size", [1e-13, 1e-14, 1e-15, 3e-16])
@pytest.mark.parametrize("center", [(5.0, 5.0), (3.0, -4.0), (-6.5, 0.1)])
def test_gaussian_polygon_mass_of_a_small_far_ring_is_not_negative(center, size):
    # the orientation that signs the edges' sum is read about the ring's own vertex: about the mean its
    # terms cancel to rounding for a ring small compared with its distance, and a wrong orientation
    # turns the mass negative
    ring = np.asarray(center) + size * np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    for r in (ring, ring[::-1]):
        assert gauss_polygon_call([0, 0], [1, 0, 1], r)[0] >= 0


@pytest.mark.parametrize("h, a", [(0.5, 0.3), (1.2, 2.5), (3.0, 0.7), (0.05, 12.0), (6.0, 1.0)])
@pytest.mark.sanitized
def test_gaussian_polygon_owens_t_wedges(h, a):
    """{x > h, 0 < y < a x} in whitened space holds T(h, a); cut at x = 40 it is a quadrilateral."""
    mean, factor = np.array([0.3, -0.7]), np.array([1.7, 0.4, 0.6])
    L = np.array([[factor[0], 0.0], [factor[1], factor[2]]])
    quad = np.array([[h, 0.0], [40.0, 0.0], [40.0, 40.0 * a], [h, a * h]]) @ L.T + mean
    expect = special.owens_t(h, a) - special.owens_t(40.0, a)
    got = gauss_polygon_call(mean, factor, quad)[0]
    assert got == pytest.approx(expect, rel=1e-12, abs=1e-16)


@pytest.mark.parametrize("dtype", DTYPES)
def test_gaussian_polygon_matches_dblquad(run, dtype):
    rng = np.random.default_rng(30)
    ang = np.sort(rng.uniform(0, 2 * np.pi, 6))
    ring = np.column_stack([1.5 * np.cos(ang) + 0.4, 1.1 * np.sin(ang) - 0.2])
    means = np.array([[0.0, 0.0], [1.2, -0.5], [3.0, 2.0]])
    factors = np.array([[1.0, 0.0, 1.0], [0.8, -0.3, 0.5], [1.3, 0.6, 0.9]])
    got = gauss_polygon_call(means, factors, ring, dtype, run)
    for b in range(3):
        m, f, r = (np.asarray(a, dtype).astype(np.float64) for a in (means[b], factors[b], ring))
        ref = mass_dblquad(m, f, r)
        assert got[b] == pytest.approx(ref, rel=1e-9 if dtype == np.float64 else 1e-5, abs=1e-12)


@pytest.mark.sanitized
def test_gaussian_polygon_edges():
    call = gauss_polygon_call
    # broadcast counts: one mean with three factors, three means with one factor
    m3 = np.array([[0.0, 0.0], [0.5, 0.5], [-1.0, 2.0]])
    f3 = np.array([[1.0, 0.0, 1.0], [2.0, 0.5, 1.0], [0.5, 0.0, 0.5]])
    by_item = [call(m3[b], f3[b], SQUARE)[0] for b in range(3)]
    assert np.array_equal(call(m3, f3, SQUARE), by_item)
    assert np.array_equal(call(m3[:1], f3, SQUARE), [call(m3[0], f3[b], SQUARE)[0] for b in range(3)])
    assert np.array_equal(call(m3, f3[:1], SQUARE), [call(m3[b], f3[0], SQUARE)[0] for b in range(3)])
    # B = 0 needs an empty output
    assert run_kernel("corvane_gaussian_polygon_fwd", outs(((0,), np.float64)), np.zeros((0, 2)),
                      np.ones(3), SQUARE)[0].size == 0
    # zero or NaN factors and NaN means are not errors
    assert not np.isfinite(call([0, 0], [0, 0, 1], SQUARE)[0])
    assert np.isnan(call([np.nan, 0], [1, 0, 1], SQUARE)[0])
    assert np.isnan(call([0, 0], [1, 0, 1], [[np.nan, 0], [1, 0], [1, 1]])[0])
    # negative diagonal entries are used as given (the ring's orientation flips, the mass does not)
    assert call([0, 0], [-1, 0, 1], SQUARE)[0] == pytest.approx(call([0, 0], [1, 0, 1], SQUARE)[0], rel=1e-14)
    # a polygon far from the mean: nearly nothing; a line very close to the mean: half the plane
    assert 0 <= call([0, 0], [1, 0, 1], SQUARE + 12)[0] < 1e-30
    thin = call([0, 0], [1, 0, 1], [[-40, 1e-9], [40, 1e-9], [40, 40], [-40, 40]])[0]
    assert thin == pytest.approx(0.5 - 1e-9 / np.sqrt(2 * np.pi), rel=1e-12)



# The mean on the polygon's boundary: on an edge it counts as half inside, at a vertex by the interior
# angle over 2 pi, in either orientation and from any starting vertex. References: products of Phi for
# rectangles under an uncorrelated factor, scipy.integrate.dblquad otherwise.
def rect_mass(mean, factor, lo, hi):
    phi = special.ndtr
    return ((phi((hi[0] - mean[0]) / factor[0]) - phi((lo[0] - mean[0]) / factor[0])) *
            (phi((hi[1] - mean[1]) / factor[2]) - phi((lo[1] - mean[1]) / factor[2])))


L_SHAPE = [[0, 0], [2, 0], [2, 1], [1, 1], [1, 2], [0, 2]]
TRIANGLE = [[0, 0], [3, 1], [1, 3]]
SKEW = [[-1.2, 0.4], [2.1, -0.7], [0.5, 2.2]]
MEAN_ON_BOUNDARY = [
    pytest.param([[-1, 0], [1, 0], [1, 2], [-1, 2]], [0, 0], [1, 0, 1],
                 lambda m, f: rect_mass(m, f, (-1, 0), (1, 2)), id="edge"),
    pytest.param([[-1, 0], [1, 0], [1, 2], [-1, 2]], [0, 0], [1, -0.3, 1], None, id="edge-correlated"),
    pytest.param([[0, 0], [1, 0], [1, 1], [0, 1]], [0, 0], [1, 0, 1],
                 lambda m, f: rect_mass(m, f, (0, 0), (1, 1)), id="vertex"),
    pytest.param(L_SHAPE, [1, 1], [1, 0, 1],
                 lambda m, f: rect_mass(m, f, (0, 0), (2, 1)) + rect_mass(m, f, (0, 1), (1, 2)), id="reflex-vertex"),
    pytest.param(TRIANGLE, [0.3 * 3, 0.3 * 1], [0.8, 0.45, 1.3], None, id="edge-inexact"),
    pytest.param(SKEW, [-1.2 + 0.7 * 3.3, 0.4 - 0.7 * 1.1], [1.3, -0.4, 0.6], None, id="edge-inexact-skew"),
    pytest.param(TRIANGLE, [3, 1], [1.2, -0.6, 0.7], None, id="vertex-correlated"),
    pytest.param([[0.3, 0.3], [1.3, 0.3], [1.3, 1.3], [0.3, 1.3]], [0.1 + 0.2, 0.3], [1, 0, 1],
                 lambda m, f: rect_mass(m, f, (0.3, 0.3), (1.3, 1.3)), id="edge-next-to-vertex"),
    # next to a vertex, off the boundary: the two edges there must see the mean in the same place
    pytest.param(TRIANGLE, [3 * (1 + 2**-52), 1 - 2**-53], [1.2, -0.6, 0.7], None, id="vertex-within-rounding"),
    pytest.param(SKEW, [2.1 + 3e-10, -0.7 - 2e-10], [1.3, -0.4, 0.6], None, id="next-to-vertex"),
]


def every_start(ring):
    ring = np.asarray(ring, float)
    return [np.roll(r, s, axis=0) for r in (ring, ring[::-1]) for s in range(len(ring))]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("ring, mean, factor, exact", MEAN_ON_BOUNDARY)
def test_gaussian_polygon_mean_on_the_boundary(run, dtype, ring, mean, factor, exact):
    m, f = np.asarray(mean, dtype).astype(float), np.asarray(factor, dtype).astype(float)
    r = np.asarray(ring, dtype).astype(float)
    ref = exact(m, f) if exact else mass_dblquad(m, f, r)
    got = [gauss_polygon_call(m, f, v, dtype, run)[0] for v in every_start(r)]
    np.testing.assert_allclose(got, ref, rtol=1e-10 if dtype == np.float64 else 2e-6, atol=1e-14)


def mass_mean_gradient(mean, factor, ring):
    """d mass / d mean: minus the boundary integral of the density against the outward normal (quad along
    each edge)."""
    l11, l21, l22 = factor
    ring = np.asarray(ring, float)
    area = np.sum(ring[:, 0] * np.roll(ring[:, 1], -1) - ring[:, 1] * np.roll(ring[:, 0], -1))

    def density(p):
        z1 = (p[0] - mean[0]) / l11
        z2 = (p[1] - mean[1] - l21 * z1) / l22
        return np.exp(-0.5 * (z1 * z1 + z2 * z2)) / (2 * np.pi * abs(l11 * l22))

    grad = np.zeros(2)
    for a, b in zip(ring, np.roll(ring, -1, axis=0)):
        d = b - a
        along = integrate.quad(lambda t: density(a + t * d), 0, 1, epsabs=1e-15, epsrel=1e-13)[0]
        grad -= np.sign(area) * along * np.array([d[1], -d[0]])
    return grad


MEAN_ON_LINES = MEAN_ON_BOUNDARY + [
    pytest.param([[0, 0], [1, 0], [1, 1], [0, 1]], [2, 0], [1, 0, 1], None, id="on-an-edge-line"),
    pytest.param([[0, -1], [1, -1], [1, 3], [0, 3]], [2, 0], [1, 0, 1], None, id="end-at-45-degrees"),
]


@pytest.mark.sanitized
@pytest.mark.parametrize("ring, mean, factor, exact", MEAN_ON_LINES)
def test_gaussian_polygon_vjp_mean_on_the_boundary(ring, mean, factor, exact):
    """The gradient follows the mass where the whitened mean lies on an edge's line: against the boundary
    integral of the density (mean) and central differences (all inputs), from every starting vertex."""
    m, f = np.asarray(mean, float), np.asarray(factor, float)
    variants = every_start(ring)
    grads = [run_kernel("corvane_gaussian_polygon_vjp", like(m, f, v), m, f, v, np.ones(1)) for v in variants]
    n = len(ring)
    for k, g in enumerate(grads):
        np.testing.assert_allclose(g[0], mass_mean_gradient(m, f, variants[k]), rtol=1e-8, atol=1e-12)
        back = np.roll(g[2], -(k % n), axis=0)  # vertex order of the first variant of its orientation
        first = grads[0 if k < n else n]
        np.testing.assert_allclose(g[1], first[1], rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(back, np.roll(first[2], 0, axis=0), rtol=1e-12, atol=1e-15)
    for v, g in ((variants[0], grads[0]), (variants[n], grads[n])):
        ops = [m, f, v]
        for k in range(3):
            fd = central_difference(lambda *a: gauss_polygon_call(*a), ops, k, 1e-6)
            np.testing.assert_allclose(g[k], fd, rtol=1e-6, atol=1e-8)

@pytest.mark.parametrize("offset", [0.0, 1e3])
@pytest.mark.parametrize("factor", [[1.0, 0.0, 1.0], [0.3, 0.1, 0.7], [1e-3, 0.0, 1e-3]], ids=str)
def test_gaussian_polygon_mass_an_ulp_from_every_vertex(offset, factor):
    """The mass is continuous in the mean: its inside indicator and the edges' contributions read the
    mean's side from the same numbers, so a mean an ulp from a vertex gets the vertex's own mass (an
    indicator that disagreed would move it by 1). Decimal star rings, means in the 8 ulp directions."""
    for ring in decimal_stars(4, 7, seed=3):
        ring = ring + np.array([offset, 0.7 * offset]) + 0.05   # no zero coordinate: normal ulp steps
        q = ulp_neighbours(ring, np.float64)
        got = gauss_polygon_call(q, np.tile(factor, (len(q), 1)), ring)
        at = gauss_polygon_call(np.repeat(ring, 8, axis=0), np.tile(factor, (len(q), 1)), ring)
        np.testing.assert_allclose(got, at, rtol=0, atol=1e-9)


@pytest.mark.parametrize("mean, factor, ring, n_out, message", [
    ((3,), (3,), (3, 2), (1,), "buffer length 3 is not a multiple of inner size 2"),
    ((2,), (4,), (3, 2), (1,), "buffer length 4 is not a multiple of inner size 3"),
    ((2, 2), (3, 3), (3, 2), (2,), "incompatible batch counts: 2 vs 3"),
    ((2,), (3,), (2, 2), (1,), "gaussian_polygon: vertices must be [V, 2] with V >= 3"),
    ((2,), (3,), (7,), (1,), "gaussian_polygon: vertices must be [V, 2] with V >= 3"),
    ((2,), (3,), (3, 2), (2,), "gaussian_polygon: output length mismatch"),
])
@pytest.mark.sanitized
def test_gaussian_polygon_errors(mean, factor, ring, n_out, message):
    ops = [np.ones(mean), np.ones(factor), np.ones(ring)]
    assert kernel_error("corvane_gaussian_polygon_fwd", outs((n_out, np.float64)), *ops).endswith(message)


# ---------------------------------------------------------------------------------------------------
# Spectral random field

def spectral_ref(points, modes, phases, length, sigma, xp=np):
    d = modes.shape[-1]
    x = xp.reshape(points, (-1, d))
    w = xp.reshape(modes, (-1, d))
    n = w.shape[0]
    B = max(length.size, sigma.size)
    l = xp.broadcast_to(xp.reshape(length, (-1,)), (B,))
    s = xp.broadcast_to(xp.reshape(sigma, (-1,)), (B,))
    arg = (x @ w.T)[None, :, :] / l[:, None, None] + phases[None, None, :]
    return s[:, None] * np.sqrt(2.0 / n) * xp.cos(arg).sum(-1)


def spectral_case(rng, P=9, d=3, N=16, Lc=3, Sc=3):
    return (rng.normal(size=(P, d)), rng.normal(size=(N, d)), rng.uniform(0, 2 * np.pi, N),
            rng.uniform(0.5, 2.0, Lc), rng.uniform(0.5, 2.0, Sc))


@pytest.mark.parametrize("counts", [(3, 3), (1, 3), (3, 1), (1, 1)])
@pytest.mark.parametrize("dtype", DTYPES)
def test_spectral_forward(run, counts, dtype):
    ops = [a.astype(dtype) for a in spectral_case(np.random.default_rng(40), Lc=counts[0], Sc=counts[1])]
    B = max(counts)
    (out,) = run("corvane_spectral_fwd", outs(((B, 9), dtype)), *ops)
    ref = spectral_ref(*[a.astype(np.float64) for a in ops])
    np.testing.assert_allclose(out, ref, rtol=RTOL[dtype] * 10, atol=RTOL[dtype] * 10)


def test_spectral_shapes():
    call = lambda p, n_out, **k: run_kernel("corvane_spectral_fwd", outs((n_out, np.float64)), p, *k["rest"])[0]
    one_mode = [np.zeros((1, 2)), np.zeros(1), np.ones(1), np.array([2.0])]
    assert np.array_equal(call(np.ones((4, 2)), (1, 4), rest=one_mode), np.full((1, 4), 2.0 * np.sqrt(2.0)))
    # rank 0: one point of dimension 1; rank 1: one point of dimension d
    scalar = [np.array([[0.7]]), np.array([0.1]), np.ones(1), np.ones(1)]
    assert call(np.array(2.0), (1, 1), rest=scalar)[0, 0] == pytest.approx(np.sqrt(2) * np.cos(1.4 + 0.1))
    vec = [np.array([[0.7, -0.2]]), np.array([0.1]), np.ones(1), np.ones(1)]
    assert call(np.array([2.0, 1.0]), (1, 1), rest=vec)[0, 0] == pytest.approx(np.sqrt(2) * np.cos(1.2 + 0.1))
    assert call(np.zeros((0, 2)), (3, 0), rest=one_mode[:2] + [np.ones(3), np.ones(1)]).size == 0


@pytest.mark.parametrize("shapes, n_out, message", [
    ([(4, 2), (0, 2), (0,), (1,), (1,)], (1, 4), "spectral_field: points [P, d], modes [N, d] and phases [N] must agree"),
    ([(4, 0), (1, 0), (1,), (1,), (1,)], (1, 1), "spectral_field: points [P, d], modes [N, d] and phases [N] must agree"),
    ([(4, 2), (3, 2), (2,), (1,), (1,)], (1, 4), "spectral_field: points [P, d], modes [N, d] and phases [N] must agree"),
    ([(7,), (2, 2), (2,), (1,), (1,)], (1, 4), "spectral_field: points [P, d], modes [N, 1] and phases [N] must agree"),
    ([(4, 2), (2, 2), (2,), (0,), (1,)], (1, 4), "spectral_field: length and sigma must be non-empty"),
    ([(4, 2), (2, 2), (2,), (3,), (0,)], (3, 4), "spectral_field: length and sigma must be non-empty"),
    ([(4, 2), (2, 2), (2,), (2,), (3,)], (3, 4), "incompatible batch counts: 2 vs 3"),
    ([(4, 2), (2, 2), (2,), (2,), (1,)], (3, 4), "spectral_field: output length mismatch"),
])
@pytest.mark.sanitized
def test_spectral_errors(shapes, n_out, message):
    if "[N, 1]" in message:  # rank-1 points of 7 elements: d = 7, so the modes [2, 2] disagree
        message = message.replace("[N, 1]", "[N, d]")
    ops = [np.ones(s) for s in shapes]
    assert kernel_error("corvane_spectral_fwd", outs((n_out, np.float64)), *ops).endswith(message)


@pytest.mark.parametrize("counts", [(3, 3), (1, 3), (3, 1), (1, 1)])
def test_spectral_vjp_matches_jax_and_differences(run, counts):
    rng = np.random.default_rng(41)
    ops = spectral_case(rng, P=5, d=2, N=6, Lc=counts[0], Sc=counts[1])
    B = max(counts)
    cot = rng.normal(size=(B, 5))
    grads = run("corvane_spectral_vjp", like(*ops), *ops, cot)
    _, pull = jax.vjp(lambda *a: spectral_ref(*a, xp=jnp), *[jnp.asarray(a) for a in ops])
    for got, want in zip(grads, pull(jnp.asarray(cot))):
        np.testing.assert_allclose(got, want, rtol=1e-11, atol=1e-12)
    fwd = lambda *a: (run_kernel("corvane_spectral_fwd", outs(((B, 5), np.float64)), *a)[0] * cot)
    for k in range(5):
        np.testing.assert_allclose(grads[k], central_difference(fwd, ops, k, 1e-6), rtol=1e-6, atol=1e-7)


@pytest.mark.sanitized
def test_spectral_vjp_edges():
    rng = np.random.default_rng(42)
    pts, modes, ph, l, s = spectral_case(rng, P=0, d=2, N=4, Lc=3, Sc=1)
    g = run_kernel("corvane_spectral_vjp", like(pts, modes, ph, l, s), pts, modes, ph, l, s, np.zeros((3, 0)))
    assert all(np.array_equal(a, np.zeros_like(a)) for a in g)
    pts, modes, ph, l, s = spectral_case(rng, P=4, d=2, N=4, Lc=3, Sc=3)
    f32 = run_kernel("corvane_spectral_vjp", like(*[a.astype(np.float32) for a in (pts, modes, ph, l, s)]),
                     *[a.astype(np.float32) for a in (pts, modes, ph, l, s)], np.ones((3, 4), np.float32))
    f64 = run_kernel("corvane_spectral_vjp", like(pts, modes, ph, l, s),
                     *[a.astype(np.float32).astype(np.float64) for a in (pts, modes, ph, l, s)], np.ones((3, 4)))
    for a, b in zip(f32, f64):
        assert a.dtype == np.float32 and np.array_equal(a, b.astype(np.float32))
    errs = [
        ([(4, 2), (4, 2), (4,), (3,), (3,), (3, 5)], "spectral_field: cotangent or gradient length mismatch"),
    ]
    for shapes, message in errs:
        ops = [np.ones(sh) for sh in shapes]
        assert kernel_error("corvane_spectral_vjp", like(*ops[:5]), *ops).endswith(message)
    ops = [np.ones(sh) for sh in [(4, 2), (4, 2), (4,), (3,), (3,), (3, 4)]]
    bad = like(*ops[:5])
    bad[3] = ((1,), np.float64)
    assert kernel_error("corvane_spectral_vjp", bad, *ops).endswith(
        "spectral_field: cotangent or gradient length mismatch")


# ---------------------------------------------------------------------------------------------------
# Gradients: Green's functions

def green_vjp_call(rec, src, strength, params, config, cot, dtype=np.float64, run=run_kernel):
    ops = [np.asarray(a, dtype) for a in (rec, src, strength, params)]
    return run("corvane_green_vjp", like(*ops), *ops, np.asarray(config, dtype), np.asarray(cot, dtype))


@pytest.mark.parametrize("config", GREEN_CONFIGS)
def test_green_vjp_matches_jax_and_differences(run, config):
    rng = np.random.default_rng(60 + sum(config) + 10 * config[0])
    ops = green_case(rng, config[0], R=4, S=3, B=2)
    cot = rng.normal(size=(2, 4))
    grads = green_vjp_call(*ops, config, cot, run=run)
    _, pull = jax.vjp(lambda *a: green_ref(*a, config, xp=jnp), *[jnp.asarray(a) for a in ops])
    fwd = lambda *a: run_kernel("corvane_green_fwd", outs(((2, 4), np.float64)), *a,
                                np.array(config, float))[0] * cot
    for k, (got, want) in enumerate(zip(grads, pull(jnp.asarray(cot)))):
        scale = np.abs(want).max() + 1e-300
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-11 * scale)
        fd = central_difference(fwd, ops, k, 1e-6)
        np.testing.assert_allclose(got, fd, rtol=1e-5, atol=1e-6 * scale)


@pytest.mark.parametrize("R, B", [(5, 3), (64, 1), (35, 4)], ids=["no-block", "one-block", "blocks-and-rest"])
def test_green_vjp_sums_are_the_element_order_sums(R, B):
    """Element records run over the sources in order and source records are pairwise sums over the
    elements in order, however the elements are grouped for the work: rebuilt from one-element calls."""
    rng = np.random.default_rng(80 + R)
    rec, src, strength, params = green_case(rng, 1, R=R, S=3, B=B)
    cfg, cot = (1, 2, 2), rng.normal(size=(B, R))
    _, _, d_str, d_par = green_vjp_call(rec, src, strength, params, cfg, cot)
    for k in range(3):
        G = run_kernel("corvane_green_fwd", outs(((B, R), np.float64)), rec, src[k:k + 1], np.ones(1), params,
                       np.array(cfg, float))[0]
        assert d_str[k].tobytes() == pairwise_sum((G * cot).ravel()).tobytes()
    items = np.array([[green_vjp_call(rec[r:r + 1], src, strength, params[b:b + 1], cfg, cot[b:b + 1, r:r + 1])[3][0]
                       for r in range(R)] for b in range(B)])
    want = np.array([[pairwise_sum(items[b, :, j]) for j in range(11)] for b in range(B)])
    assert d_par.tobytes() == want.tobytes()


@pytest.mark.sanitized
def test_green_vjp_edges():
    rng = np.random.default_rng(61)
    rec, src, strength, params = green_case(rng, 0, R=3, S=2, B=2)
    cot = rng.normal(size=(2, 3))
    # kind 0: parameters the kind does not read get exact zeros; p9 also in vertical mode 1
    g = green_vjp_call(rec, src, strength, params, (0, 1, 0), cot)
    assert np.all(g[3][:, [1, 6, 7, 9, 10]] == 0) and np.all(g[3][:, [0, 2, 3, 4, 5, 8]] != 0)
    g = green_vjp_call(rec, src, strength, params, (3, 2, 9), cot)
    assert np.all(g[3][:, [1, 3, 4, 5, 6, 7, 9]] == 0)
    # lid at most 0 in vertical mode 2: one image pair, a zero lid cotangent
    p = params.copy()
    p[:, 9] = -2.0
    assert np.all(green_vjp_call(rec, src, strength, p, (1, 2, 50), cot)[3][:, 9] == 0)
    # behind the source along the wind: nothing at all
    behind = green_vjp_call([[-3.0, 0.0, 1.0]], [[0.0, 0.0, 1.0]], [2.0], params[:1], (0, 2, 3), [[1.5]])
    assert all(np.array_equal(a, np.zeros_like(a)) for a in behind)
    # the strength cotangent is the sum of cotangent x G
    G = run_kernel("corvane_green_fwd", outs(((2, 3), np.float64)), rec, src[:1], np.ones(1), params,
                   np.array([0.0, 1.0, 0.0]))[0]
    g = green_vjp_call(rec, src[:1], [5.0], params, (0, 1, 0), cot)
    assert g[2][0] == pytest.approx(np.sum(G * cot), rel=1e-13)
    # kind 3 at the source: an infinite strength cotangent, NaN elsewhere
    p3 = params.copy()
    p3[:, 2] = 4.0
    g = green_vjp_call([[1.0, 2.0, 0.0]], [[1.0, 2.0, 3.0]], [2.0], p3, (3, 0, 0), [[1.0], [1.0]])
    assert np.isinf(g[2][0]) and np.isnan(g[0]).all() and np.isnan(g[3]).all()
    # no receptors, no sources
    g = green_vjp_call(np.zeros((0, 3)), src, strength, params, (1, 1, 0), np.zeros((2, 0)))
    assert g[0].size == 0 and all(np.array_equal(a, np.zeros_like(a)) for a in g[1:])
    g = green_vjp_call(rec, np.zeros((0, 3)), np.zeros(0), params, (1, 1, 0), cot)
    assert np.array_equal(g[0], np.zeros_like(g[0])) and np.array_equal(g[3], np.zeros_like(g[3]))
    # f32 is the f64 result narrowed
    ops32 = [a.astype(np.float32) for a in (rec, src, strength, params)]
    g32 = green_vjp_call(*ops32, (1, 2, 2), cot, dtype=np.float32)
    g64 = green_vjp_call(*[a.astype(np.float64) for a in ops32], (1, 2, 2), cot.astype(np.float32))
    for a, b in zip(g32, g64):
        assert a.dtype == np.float32 and np.array_equal(a, b.astype(np.float32))


def test_green_vjp_huge_image_counts_stop_at_exact_zeros():
    rng = np.random.default_rng(62)
    ops = green_case(rng, 1, R=4, S=3, B=2)
    cot = rng.normal(size=(2, 4))
    moderate = green_vjp_call(*ops, (2, 2, 60), cot)
    for c in [(2, 2, 4294967295.0)]:
        assert all(a.tobytes() == b.tobytes() for a, b in zip(green_vjp_call(*ops, c, cot), moderate))
    # lid heights so large that the far images overflow: NaN partials, as the plain sum gives them
    p = ops[3].copy()
    p[:, 9] = 1e150
    g = green_vjp_call(ops[0], ops[1], ops[2], p, (1, 2, 4294967295.0), cot)
    assert np.isnan(g[0]).all() and np.isfinite(g[2]).all()


@pytest.mark.parametrize("config, message", [
    ((0, 0), "expected a 3-element configuration buffer, got 2"),
    ((0, 5, 0), "green: vertical must be 0, 1 or 2, got 5"),
])
@pytest.mark.sanitized
def test_green_vjp_errors(config, message):
    ops = [np.ones((2, 3)), np.ones((1, 3)), np.ones(1), np.ones((1, 11))]
    assert kernel_error("corvane_green_vjp", like(*ops), *ops, np.array(config, float),
                        np.ones((1, 2))).endswith(message)
    assert kernel_error("corvane_green_vjp", like(*ops), *ops, np.zeros(3), np.ones((1, 3))).endswith(
        "green: cotangent length mismatch")
    bad = like(*ops)
    bad[2] = ((2,), np.float64)
    assert kernel_error("corvane_green_vjp", bad, *ops, np.zeros(3), np.ones((1, 2))).endswith(
        "green: gradient output length mismatch")


# ---------------------------------------------------------------------------------------------------
# Gradients: ray integrals

def ray_ref_jax(values, segs, origin, cell, threshold, mode):
    """Modes 0, 1 and 3 in jax.numpy: every cell's clipped interval, differentiable in values and ends."""
    ny, nx = values.shape[-2:]
    ncx, ncy = (nx - 1, ny - 1) if mode == 1 else (nx, ny)
    x0, y0, x1, y1 = (segs.reshape(-1, 4)[:, k][:, None, None] for k in range(4))
    i = jnp.arange(ncx)[None, None, :]
    j = jnp.arange(ncy)[None, :, None]
    bx0, bx1 = origin[0] + i * cell[0], origin[0] + (i + 1) * cell[0]
    by0, by1 = origin[1] + j * cell[1], origin[1] + (j + 1) * cell[1]
    dx, dy = x1 - x0, y1 - y0
    tx0, tx1 = (bx0 - x0) / dx, (bx1 - x0) / dx
    ty0, ty1 = (by0 - y0) / dy, (by1 - y0) / dy
    lo = jnp.maximum(jnp.maximum(jnp.minimum(tx0, tx1), jnp.minimum(ty0, ty1)), 0.0)
    hi = jnp.minimum(jnp.minimum(jnp.maximum(tx0, tx1), jnp.maximum(ty0, ty1)), 1.0)
    span = jnp.maximum(hi - lo, 0.0)
    L = jnp.hypot(dx, dy)
    z = values.reshape(-1, ny, nx)
    if mode == 0:
        return jnp.einsum("mji,bji->bm", span * L, z)
    if mode == 3:
        return jnp.einsum("mji,bji->bm", span * L, (z > threshold).astype(z.dtype))
    gx, gw = np.polynomial.legendre.leggauss(3)
    total = 0.0
    for t_k, w_k in zip(gx, gw):
        t = lo + span * (t_k + 1) / 2
        fx = (x0 + t * dx - bx0) / cell[0]
        fy = (y0 + t * dy - by0) / cell[1]
        f = (z[:, None, :-1, :-1] * ((1 - fx) * (1 - fy))[None] + z[:, None, :-1, 1:] * (fx * (1 - fy))[None]
             + z[:, None, 1:, :-1] * ((1 - fx) * fy)[None] + z[:, None, 1:, 1:] * (fx * fy)[None])
        total = total + w_k / 2 * jnp.sum(f * (span * L)[None], axis=(-2, -1))
    return total


def ray_vjp_call(values, origin, cell, segs, threshold, mode, cot, dtype=np.float64, run=run_kernel):
    values, segs = np.asarray(values, dtype), np.asarray(segs, dtype)
    return run("corvane_ray_integral_vjp", like(values, segs), values, np.asarray(origin, dtype),
               np.asarray(cell, dtype), segs, np.array([threshold], dtype), np.array([mode], dtype),
               np.asarray(cot, dtype))


@pytest.mark.parametrize("mode", [0, 1, 3])
def test_ray_integral_vjp_matches_jax_and_differences(run, mode):
    rng = np.random.default_rng(70 + mode)
    ny, nx = 4, 6
    origin, cell = np.array([-1.0, 0.5]), np.array([0.5, 0.75])
    values = rng.normal(size=(3, ny, nx))
    ncx, ncy = (nx - 1, ny - 1) if mode == 1 else (nx, ny)
    segs = random_segments(rng, 10, origin, cell * [ncx, ncy])
    cot = rng.normal(size=(3, 10))
    dv, ds = ray_vjp_call(values, origin, cell, segs, 0.1, mode, cot, run=run)
    _, pull = jax.vjp(lambda v, s: ray_ref_jax(v, s, origin, cell, 0.1, mode), jnp.asarray(values), jnp.asarray(segs))
    want_v, want_s = pull(jnp.asarray(cot))
    np.testing.assert_allclose(dv, want_v, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(ds, want_s, rtol=1e-9, atol=1e-11)
    fwd = lambda v, s: ray_call(v, origin, cell, s, 0.1, mode) * cot
    np.testing.assert_allclose(ds, central_difference(fwd, [values, segs], 1, 1e-7), rtol=1e-5, atol=1e-6)
    if mode != 3:
        np.testing.assert_allclose(dv, central_difference(fwd, [values, segs], 0, 1e-6), rtol=1e-6, atol=1e-8)


# A segment leftwards from a grid line x = 0.2 (ox + 3 cw exactly) to one ulp left of it lies in column 2:
# each mode's value, and derivatives that agree with differences taken on that side.
@pytest.mark.parametrize("mode, values, want", [
    (0, np.ones((10, 10)), 0.8),
    (0, np.tile(np.arange(1.0, 11.0), (10, 1)), 2.4),   # column i holds i + 1: 3.2 in column 3
    (3, np.tile(np.arange(1.0, 11.0), (10, 1)), 0.8),   # above 2.5: columns 2 and 3 alike
    (1, np.tile(np.arange(1.0, 12.0), (11, 1)), 3.2),   # nodes rising along x: continuous across the line
    (2, np.tile(np.arange(1.0, 11.0), (10, 1)), 3.0),
])
def test_ray_integral_start_on_a_line(mode, values, want):
    from corvane import physics
    ops = [values, np.array([-0.1, 0.0]), np.array([0.1, 0.1]), np.array([[[0.2, 0.1], [0.3 - 0.1, 0.9]]])]
    f = lambda *a: physics.ray_integral(*a, mode, 2.5)
    assert f(*ops)[0, 0] == pytest.approx(want, rel=1e-15)
    grads = jax.jit(jax.grad(lambda *a: f(*a).sum(), argnums=(0, 1, 2, 3)))(*ops)
    if mode in (0, 1):  # linear in the values; no weight on column 3
        np.testing.assert_allclose(grads[0], central_difference(f, ops, 0, 0.5), rtol=1e-13, atol=1e-15)
    else:  # MAX: the first cell of the largest value met; ABOVE: none
        assert np.array_equal(grads[0], np.eye(1, 100, 12).reshape(10, 10) if mode == 2 else np.zeros((10, 10)))
    h = 1e-7
    for k, (g, x) in enumerate(zip(grads[1:], ops[1:])):
        central = central_difference(f, ops, k + 1, h)
        # Across the line the value jumps (a step of 3e-17 moves the segment into column 3): x derivatives
        # from the side the tie put it on, the segment's x ends to the left, the lines (origin, cell) right.
        step = -h if k == 2 else h
        side = np.zeros_like(x)
        for e in np.ndindex(x.shape):
            if e[-1] == 0:
                moved = [np.array(a, float) for a in ops]
                moved[k + 1][e] += step
                side[e] = (np.sum(f(*moved)) - np.sum(f(*ops))) / step
            else:
                side[e] = central[e]
        want_g = side if mode != 1 else central
        np.testing.assert_allclose(g, want_g, rtol=1e-6, atol=1e-6)


@pytest.mark.sanitized
def test_ray_integral_vjp_edges():
    dv, ds = ray_vjp_call([[1.0, 2.0, 4.0]], [0, 0], [1, 1], [[0.5, 0.5], [2.5, 0.5]], 0, 0, [[1.0]])
    assert np.array_equal(dv, [[0.5, 1.0, 0.5]]) and np.array_equal(ds, [[-1.0, 0.0], [4.0, 0.0]])
    dv, _ = ray_vjp_call([[1.0, 2.0], [3.0, 4.0]], [0, 0], [1, 1], [[0, 0.5], [1, 0.5]], 0, 1, [[1.0]])
    np.testing.assert_allclose(dv, np.full((2, 2), 0.25), rtol=1e-15)
    z = np.array([[1.0, 5.0, 5.0], [2.0, 0.0, 7.0]])
    segs = np.array([[[0.5, 0.5], [2.5, 0.5]], [[0.5, 1.5], [2.5, 1.5]], [[9, 9], [9, 10]], [[1.5, 1.5], [1.5, 1.5]]])
    cot = np.array([[2.0, 3.0, 4.0, 5.0]])
    dv, ds = ray_vjp_call(z, [0, 0], [1, 1], segs, 0, 2, cot)
    # the first of two equal maxima; a miss passes nothing, nor does a point (it meets no cell)
    assert np.array_equal(dv, [[0.0, 2.0, 0.0], [0.0, 0.0, 3.0]]) and np.array_equal(ds, np.zeros_like(ds))
    dv, ds = ray_vjp_call(z, [0, 0], [1, 1], segs, 1.5, 3, cot)
    assert np.array_equal(dv, np.zeros_like(dv)) and np.array_equal(ds[2:], np.zeros((2, 2, 2)))
    np.testing.assert_allclose(ds[0], [[-2 * 0.0, 0], [2 * 1.0, 0]], atol=0)  # ends in a cell above 1.5
    # zero length: nothing for the values; each end coordinate's derivative as it grows, the cell's value
    dv, ds = ray_vjp_call(z, [0, 0], [1, 1], [[[0.5, 1.5], [0.5, 1.5]]], 0, 0, cot[:, 3:])
    assert np.array_equal(ds, np.full((1, 2, 2), 5 * 2.0)) and np.array_equal(dv, np.zeros_like(dv))
    # three rasters: the end-point cotangent sums over rasters; M = 0: zero values cotangent
    zz = np.stack([z, 2 * z, -z])
    one = [ray_vjp_call(zz[b], [0, 0], [1, 1], segs[:2], 0, 0, [[1.0, 1.0]])[1] for b in range(3)]
    both = ray_vjp_call(zz, [0, 0], [1, 1], segs[:2], 0, 0, np.ones((3, 2)))[1]
    np.testing.assert_allclose(both, one[0] + one[1] + one[2], rtol=1e-15)
    dv, ds = ray_vjp_call(zz, [0, 0], [1, 1], np.zeros((0, 2, 2)), 0, 0, np.zeros((3, 0)))
    assert np.array_equal(dv, np.zeros_like(dv))


@pytest.mark.parametrize("n_cot, dv_shape, ds_shape, message", [
    (2, (1, 3), (1, 2, 2), "ray_integral: cotangent length mismatch"),
    (1, (1, 2), (1, 2, 2), "ray_integral: gradient output length mismatch"),
    (1, (1, 3), (1, 4), "ray_integral: gradient output length mismatch") if False else
    (1, (1, 3), (2, 4), "ray_integral: gradient output length mismatch"),
])
@pytest.mark.sanitized
def test_ray_integral_vjp_errors(n_cot, dv_shape, ds_shape, message):
    ops = [np.ones((1, 3)), np.zeros(2), np.ones(2), np.ones((1, 2, 2)), np.zeros(1), np.zeros(1), np.ones(n_cot)]
    err = kernel_error("corvane_ray_integral_vjp", outs((dv_shape, np.float64), (ds_shape, np.float64)), *ops)
    assert err.endswith(message)
    assert kernel_error("corvane_ray_integral_vjp", outs(((1, 3), np.float64), ((1, 2, 2), np.float64)),
                        *ops[:5], np.array([7.0]), ops[6]).endswith("mode must be CELL, NODE, MAX or ABOVE (0 to 3), "
                                                                   "got 7")


# ---------------------------------------------------------------------------------------------------
# Gradients: Gaussian polygon mass

def gauss_polygon_jax(mean, factor, ring):
    """The mass as edge wedges, each (1/2 pi) * integral of exp(-h^2 / (2 cos^2)) over its angle."""
    gx, gw = (jnp.asarray(a) for a in np.polynomial.legendre.leggauss(96))
    mean = jnp.reshape(mean, (-1, 2))
    factor = jnp.reshape(factor, (-1, 3))
    z1 = (ring[None, :, 0] - mean[:, :1]) / factor[:, :1]
    z2 = (ring[None, :, 1] - mean[:, 1:] - factor[:, 1:2] * z1) / factor[:, 2:]
    a1, a2 = z1, z2
    b1, b2 = jnp.roll(z1, -1, axis=1), jnp.roll(z2, -1, axis=1)
    area = jnp.sum(a1 * b2 - a2 * b1, axis=1)
    dx, dy = b1 - a1, b2 - a2
    L = jnp.hypot(dx, dy)
    s = (a1 * dy - a2 * dx) / L
    ta, tb = (a2 * dy + a1 * dx) / L, (b2 * dy + b1 * dx) / L
    h = jnp.abs(s)
    th0, th1 = jnp.arctan2(ta, h), jnp.arctan2(tb, h)   # signed angles from the perpendicular
    mid, half = (th0 + th1) / 2, (th1 - th0) / 2
    th = mid[..., None] + half[..., None] * gx
    wedge = half * jnp.sum(gw * jnp.exp(-(h[..., None] ** 2) / (2 * jnp.cos(th) ** 2)), axis=-1) / (2 * np.pi)
    S = jnp.sum(jnp.where(s >= 0, wedge, -wedge), axis=1)
    inside = 1.0  # the test rings contain every mean
    return jnp.where(area < 0, inside + S, inside - S)


@pytest.mark.parametrize("counts", [(3, 3), (1, 3), (3, 1), (1, 1)])
def test_gaussian_polygon_vjp_matches_jax_and_differences(run, counts):
    rng = np.random.default_rng(80)
    ang = np.sort(rng.uniform(0, 2 * np.pi, 7))
    ring = np.column_stack([2.5 * np.cos(ang), 2.0 * np.sin(ang)])
    means = rng.uniform(-0.4, 0.4, size=(counts[0], 2))
    factors = np.column_stack([rng.uniform(0.6, 1.4, counts[1]), rng.uniform(-0.4, 0.4, counts[1]),
                               rng.uniform(0.6, 1.4, counts[1])])
    B = max(counts)
    cot = rng.normal(size=B)
    ops = [means, factors, ring]
    grads = run("corvane_gaussian_polygon_vjp", like(*ops), *ops, cot)
    mass = gauss_polygon_call(means, factors, ring)
    np.testing.assert_allclose(mass, gauss_polygon_jax(*[jnp.asarray(a) for a in ops]), rtol=1e-11)
    _, pull = jax.vjp(gauss_polygon_jax, *[jnp.asarray(a) for a in ops])
    fwd = lambda *a: gauss_polygon_call(*a) * cot
    for k, (got, want) in enumerate(zip(grads, pull(jnp.asarray(cot)))):
        np.testing.assert_allclose(got, np.reshape(want, got.shape), rtol=1e-9, atol=1e-11)
        np.testing.assert_allclose(got, central_difference(fwd, ops, k, 1e-6), rtol=1e-6, atol=1e-8)


@pytest.mark.sanitized
def test_gaussian_polygon_vjp_edges():
    call = lambda mean, factor, ring, cot: run_kernel(
        "corvane_gaussian_polygon_vjp", like(*(np.asarray(a, float) for a in (mean, factor, ring))),
        *(np.asarray(a, float) for a in (mean, factor, ring, cot)))
    # B = 0: zero vertex cotangent, zero shared factor cotangent, empty mean cotangent
    g = call(np.zeros((0, 2)), [1.0, 0.0, 1.0], SQUARE, np.zeros(0))
    assert g[0].size == 0 and np.array_equal(g[1], np.zeros(3)) and np.array_equal(g[2], np.zeros((4, 2)))
    # a repeated vertex (zero-length edge) adds nothing but its own zero
    closed = np.vstack([SQUARE, SQUARE[:1]])
    g4, g5 = call([0.2, 0.1], [1, 0, 1], SQUARE, [1.0]), call([0.2, 0.1], [1, 0, 1], closed, [1.0])
    np.testing.assert_allclose(g5[2][1:4], g4[2][1:4], rtol=1e-14)
    np.testing.assert_allclose(g5[2][0] + g5[2][4], g4[2][0], rtol=1e-14)
    np.testing.assert_allclose(g5[0], g4[0], rtol=1e-14)
    # linear in the cotangent; f32 is the f64 result narrowed
    g = call([0.2, 0.1], [1, 0, 1], SQUARE, [-2.5])
    for a, b in zip(g, g4):
        np.testing.assert_allclose(a, -2.5 * b, rtol=1e-14)
    ops32 = [np.asarray(a, np.float32) for a in ([0.2, 0.1], [1.1, 0.2, 0.9], SQUARE)]
    g32 = run_kernel("corvane_gaussian_polygon_vjp", like(*ops32), *ops32, np.ones(1, np.float32))
    g64 = call(*[a.astype(np.float64) for a in ops32], [1.0])
    for a, b in zip(g32, g64):
        assert a.dtype == np.float32 and np.array_equal(a, b.astype(np.float32))
    errs = [(np.ones(2), "gaussian_polygon: cotangent length mismatch")]
    for cot, message in errs:
        assert kernel_error("corvane_gaussian_polygon_vjp", like(np.ones(2), np.ones(3), SQUARE), np.ones(2),
                            np.ones(3), SQUARE, cot).endswith(message)
    assert kernel_error("corvane_gaussian_polygon_vjp", like(np.ones(2), np.ones(3), SQUARE[:3]), np.ones(2),
                        np.ones(3), SQUARE, np.ones(1)).endswith("gaussian_polygon: gradient output length mismatch")


def polygon_vertex_gradient_mp(mean, factor, ring):
    """d mass / d vertex [V, 2] by mpmath: each vertex moves the two edges it ends, so its partials are the
    Gaussian density along them, weighted by the hat that is 1 at the vertex, times the edges' outward
    normals (a zero-length edge adds nothing)."""
    import mpmath

    with mpmath.workdps(40):
        m1, m2 = map(mpmath.mpf, mean)
        l11, l21, l22 = map(mpmath.mpf, factor)
        pts = [(mpmath.mpf(x), mpmath.mpf(y)) for x, y in ring]
        n = len(pts)
        area = sum(pts[k][0] * pts[(k + 1) % n][1] - pts[(k + 1) % n][0] * pts[k][1] for k in range(n))
        sign = 1 if area > 0 else -1

        def density(x, y):
            z1 = (x - m1) / l11
            z2 = ((y - m2) - l21 * z1) / l22
            return mpmath.exp(-(z1 * z1 + z2 * z2) / 2) / (2 * mpmath.pi * l11 * l22)

        grad = np.zeros((n, 2))
        for k in range(n):
            (ax, ay), (bx, by) = pts[k], pts[(k + 1) % n]
            if (ax, ay) == (bx, by):
                continue
            at = lambda t: density(ax + t * (bx - ax), ay + t * (by - ay))
            start = mpmath.quad(lambda t: at(t) * (1 - t), [0, 1])  # the hat of the edge's start
            end = mpmath.quad(lambda t: at(t) * t, [0, 1])
            normal = (sign * (by - ay), -sign * (bx - ax))
            for j, w in ((k, start), ((k + 1) % n, end)):
                grad[j] += [float(w * normal[0]), float(w * normal[1])]
        return grad


# A vertex repeated (a zero-length edge) at r within rounding of the mean: its edge's partials are the
# triangle's, -num (1 - exp(-r^2/2)) / (2 pi r^2), whose 1 - exp cancels, all of it below r ~ 1e-8 (off
# by about 0.15 r in the copies' partials). The edges ending there hold partials within about 0.03 r
# (first order in r), so the bound is 0.05 r; the ring as given and reversed, against the density along
# its edges.
_REPEATED = np.array([[-1.0, -0.5], [1.2, -0.7], [0.9, 1.1], [0.9, 1.1], [-0.8, 0.6]])


@pytest.mark.parametrize("r", [1e-11, 1e-9, 5e-9])
@pytest.mark.parametrize("direction", [0.3, 2.0])
@pytest.mark.parametrize("reverse", [False, True], ids=["as given", "reversed"])
@pytest.mark.sanitized
def test_gaussian_polygon_repeated_vertex_near_the_mean(r, direction, reverse):
    from corvane import physics

    ring = _REPEATED[::-1].copy() if reverse else _REPEATED
    factor = np.array([1.1, 0.3, 0.8])
    mean = _REPEATED[2] + r * np.array([np.cos(direction), np.sin(direction)])
    mass = lambda m, f, v: physics.gaussian_polygon_mass(m, f, v)[0]
    dm, df, dv = jax.grad(mass, argnums=(0, 1, 2))(jnp.asarray(mean), jnp.asarray(factor), jnp.asarray(ring))
    want = polygon_vertex_gradient_mp(mean, factor, ring)
    np.testing.assert_allclose(dv, want, rtol=0, atol=0.05 * r)
    # The zero-length edge adds nothing to the mean's and the factor's partials (both its ends move alike).
    np.testing.assert_allclose(dm, -want.sum(axis=0), rtol=0, atol=0.1 * r)  # moving the mean moves every vertex
    np.testing.assert_allclose(df, central_difference(lambda *a: np.asarray(mass(*a)), [mean, factor, ring], 1, 1e-5),
                               rtol=0, atol=1e-9)


# ---------------------------------------------------------------------------------------------------
# Results do not depend on the number of threads

def bits_case(call):
    """Calls large enough to be split over the pool, forward and VJP of every target built."""
    rng = np.random.default_rng(50)
    rec, src, strength, params = green_case(rng, 1, R=300, S=40, B=2)
    res = [call("corvane_green_fwd", outs(((2, 300), np.float64)), rec, src, strength, params,
                np.array([1.0, 2.0, 3.0]))[0]]
    values = rng.normal(size=(3, 20, 30))
    segs = random_segments(rng, 200, [0, 0], [30, 20])
    for mode in range(4):
        res.append(ray_call(values, [0, 0], [1, 1], segs, 0.1, mode, run=call))
    ang = np.sort(rng.uniform(0, 2 * np.pi, 9))
    ring = np.column_stack([2 * np.cos(ang), 1.5 * np.sin(ang)])
    res.append(gauss_polygon_call(rng.normal(size=(64, 2)), np.array([1.0, 0.2, 0.8]), ring, run=call))
    res += green_vjp_call(rec[:60], src[:10], strength[:10], params, (1, 2, 3), rng.normal(size=(2, 60)), run=call)
    for mode in range(4):
        res += ray_vjp_call(values, [0, 0], [1, 1], segs, 0.1, mode, rng.normal(size=(3, 200)), run=call)
    ops = (rng.normal(size=(64, 2)), np.array([1.0, 0.2, 0.8]), ring)
    res += call("corvane_gaussian_polygon_vjp", like(*ops), *ops, rng.normal(size=64))
    ops = spectral_case(rng, P=200, d=3, N=32, Lc=4, Sc=1)
    res.append(call("corvane_spectral_fwd", outs(((4, 200), np.float64)), *ops)[0])
    res += call("corvane_spectral_vjp", like(*ops), *ops, rng.normal(size=(4, 200)))
    return res


@pytest.mark.sanitized
def test_bits_do_not_depend_on_threads():
    assert_same_bits_on_one_cpu(bits_case)
# ---------------------------------------------------------------------------------------------------
# corvane.physics: the targets as JAX functions

def test_physics_functions_under_jit_grad_and_vmap():
    from corvane import physics
    rng = np.random.default_rng(90)
    rec, src, q, params = green_case(rng, 0, R=5, S=2, B=2)
    f = lambda q, p: physics.green(rec, src, q, p, physics.PLUME, 2, 3).sum()
    gq, gp = jax.jit(jax.grad(f, argnums=(0, 1)))(q, params)
    _, pull = jax.vjp(lambda *a: green_ref(*a, (0, 2, 3), xp=jnp), *(jnp.asarray(a) for a in (rec, src, q, params)))
    want = pull(jnp.ones((2, 5)))
    np.testing.assert_allclose(gq, want[2], rtol=1e-10)
    np.testing.assert_allclose(gp, want[3], rtol=1e-9, atol=1e-14)
    means = jnp.asarray(rng.normal(scale=0.3, size=(4, 2)))
    one = lambda m: physics.gaussian_polygon_mass(m, jnp.array([1.0, 0.2, 0.9]), SQUARE)[0]
    np.testing.assert_allclose(jax.vmap(jax.grad(one))(means), [jax.grad(one)(m) for m in means], rtol=1e-15)
    z = jnp.asarray(rng.normal(size=(2, 4, 5)))
    segs = jnp.asarray(random_segments(rng, 6, [0, 0], [5, 4]))
    r = lambda v, s: physics.ray_integral(v, jnp.zeros(2), jnp.ones(2), s, physics.NODE).sum()
    dv, ds = jax.grad(r, argnums=(0, 1))(z, segs)
    kv, ks = ray_vjp_call(np.asarray(z), [0, 0], [1, 1], np.asarray(segs), 0.0, 1, np.ones((2, 6)))
    assert np.array_equal(dv, kv) and np.array_equal(ds, ks)
    ops = spectral_case(rng, P=4, d=2, N=5, Lc=1, Sc=1)
    g = jax.grad(lambda x: physics.spectral_field(x, *ops[1:]).sum())(jnp.asarray(ops[0]))
    assert np.array_equal(g, run_kernel("corvane_spectral_vjp", like(*ops), *ops, np.ones((1, 4)))[0])
