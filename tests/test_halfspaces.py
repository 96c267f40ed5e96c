"""Halfspace family: signed distances to halfspace intersections, rays and ellipses, Monte Carlo and exact
polyhedron volumes, disk-polygon and polygon-polygon overlap areas, with their gradients."""

import functools
import hashlib
import itertools
import math
from fractions import Fraction

import jax
import jax.numpy as jnp
import mpmath
import numpy as np
import pytest

from conftest import RTOL
from geometry_ref import DTYPES, check_vjp_fd, pairwise_sum
from helpers import assert_same_bits_on_one_cpu, kernel_error, result_bits, run_kernel
import ours
import polyhedron_bits
from corvane import halfspaces

rng = np.random.default_rng(18)


def outs(*pairs):
    return list(pairs)


def call1(target, shape, *ops, dtype=np.float64):
    return run_kernel(target, [(shape, dtype)], *ops)[0]


class SlotAccumulator:
    """(slot, value) pushes summed pairwise per slot in push order: the specified gradient reduction."""

    def __init__(self, n):
        self.values = [[] for _ in range(n)]

    def push(self, slot, v):
        self.values[slot].append(v)

    def finish(self):
        return np.array([pairwise_sum(v) for v in self.values])


# ---------------------------------------------------------------------------------------------------
# Halfspace signed distance


def jnp_halfspace_sd(x, a, b, tau):
    """[B, n, d], [B, m, d], [B, m], [B] -> [B, n]."""
    norm = jnp.maximum(jnp.sqrt(jnp.sum(a * a, axis=-1)), 1e-12)
    r = (jnp.einsum("bnd,bmd->bnm", x, a) - b[:, None, :]) / norm[:, None, :]
    M = jnp.max(r, axis=-1)
    t = jnp.where(tau > 0, tau, 1.0)
    soft = M + t[:, None] * jnp.log(jnp.sum(jnp.exp((r - M[..., None]) / t[:, None, None]), axis=-1))
    return jnp.where(tau[:, None] > 0, soft, M)


def halfspace_case(B=3, n=5, m=6, d=3, dtype=np.float64):
    x = rng.normal(size=(B, n, d)).astype(dtype)
    a = rng.normal(size=(B, m, d)).astype(dtype)
    b = rng.uniform(0.5, 1.5, size=(B, m)).astype(dtype)
    return x, a, b


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("tau", [0.0, 0.3])
def test_halfspace_sd_values_and_vjp(run, dtype, tau):
    B, n = 3, 5
    x, a, b = halfspace_case(B, n, dtype=dtype)
    t = np.full(B, tau, dtype)
    (sd,) = run("corvane_halfspace_sd_fwd", [((B, n), dtype)], x, a, b, t)
    f64 = lambda v: np.asarray(v, np.float64)
    ref = jnp_halfspace_sd(*map(f64, (x, a, b, t)))
    np.testing.assert_allclose(sd, ref, rtol=RTOL[dtype], atol=RTOL[dtype])
    c = rng.normal(size=(B, n)).astype(dtype)
    dx, da, db = run("corvane_halfspace_sd_vjp", outs((x.shape, dtype), (a.shape, dtype), (b.shape, dtype)),
                     x, a, b, t, c)
    _, vjp = jax.vjp(lambda *v: jnp_halfspace_sd(*v, f64(t)), f64(x), f64(a), f64(b))
    for got, want in zip((dx, da, db), vjp(f64(c))):
        np.testing.assert_allclose(got, want, rtol=1e-5 if dtype == np.float32 else 1e-11, atol=1e-5)
    if dtype == np.float64:
        fwd = lambda x, a, b: call1("corvane_halfspace_sd_fwd", (B, n), x, a, b, t)
        for i, g in enumerate((dx, da, db)):
            check_vjp_fd(fwd, [x, a, b], i, g, c)


@pytest.mark.parametrize("m", [16, 4100])
def test_halfspace_sd_points_keep_their_bits_in_any_company(m):
    """Points run several to a register, the soft sum over residuals kept from the maximum (formed again
    beyond 4096 rows): each point has the bits of the same point alone, and the reference's values."""
    x, a, b = halfspace_case(2, 13, m, 3)
    t = np.array([0.05, 0.0])
    (together,) = run_kernel("corvane_halfspace_sd_fwd", [((2, 13), np.float64)], x, a, b, t)
    np.testing.assert_allclose(together, jnp_halfspace_sd(x, a, b, t), rtol=1e-12, atol=1e-12)
    alone = [run_kernel("corvane_halfspace_sd_fwd", [((2, 1), np.float64)], x[:, p:p + 1], a, b, t)[0]
             for p in range(13)]
    assert together.tobytes() == np.concatenate(alone, axis=1).tobytes()



@pytest.mark.parametrize("tau", [0.05, 1e-3])
@pytest.mark.parametrize("m", [1, 3, 4, 5, 8, 9, 17])
@pytest.mark.parametrize("n", [*range(1, 20), 200, 333])
def test_halfspace_sd_soft_rows_in_blocks_and_tails(n, m, tau):
    """The soft sum takes rows several at a time and works on the next group of points while it runs:
    every row count (whole blocks and leftover rows) and point count (whole and partial lane groups,
    tiles) gives each point the bits it has alone, and the reference's values. tau 1e-3 sends most
    rows' exponentials below exp's normal range."""
    x, a, b = halfspace_case(1, n, m, 3)
    x = x[0]
    t = np.array([tau])
    (together,) = run_kernel("corvane_halfspace_sd_fwd", [((n,), np.float64)], x, a[0], b[0], t)
    np.testing.assert_allclose(together, jnp_halfspace_sd(x[None], a, b, t)[0], rtol=1e-12, atol=1e-12)
    # a batch of one-point items: every point in a tile of its own
    (alone,) = run_kernel("corvane_halfspace_sd_fwd", [((n, 1), np.float64)], x[:, None, :], a[0], b[0], t)
    assert together.tobytes() == alone[:, 0].tobytes()


def nan_as_one(v):
    """The bytes of v with every NaN the same NaN (which NaN a sum of two keeps may differ)."""
    v = np.asarray(v, np.float64)
    return np.where(np.isnan(v), np.nan, v).tobytes()


# The gradients of the cases below as the kernel gave them while it formed every residual and weight
# again for each of dx, da and db, a point at a time (sha256 of their bytes, every NaN the same NaN).
HALFSPACE_VJP_COMPANY_BITS = {
    ("plain", 0.0): "81787be118a75d0d", ("plain", 0.3): "c837ac9a37c84c7f", ("plain", 1e-3): "bdda4109d8afacf4",
    ("degenerate", 0.0): "59498bd3a5b9c3d6", ("degenerate", 0.3): "3cc102bc143d4c29",
    ("degenerate", 1e-3): "2dcbc9722412e02d", ("excluding", 0.0): "54d1f4f9cf58ae13",
    ("excluding", 0.3): "54d1f4f9cf58ae13", ("excluding", 1e-3): "54d1f4f9cf58ae13",
}
NAN_TAU_BITS = "29bb9c3cbcc42b8c"  # every gradient NaN


@pytest.mark.sanitized
@pytest.mark.parametrize("tau", [0.0, 0.3, 1e-3, np.nan])
@pytest.mark.parametrize("rows", ["plain", "degenerate", "excluding"])
def test_halfspace_sd_vjp_points_keep_their_bits_in_any_company(rows, tau):
    """The gradient takes eight points of an item as one lane value: every point's dx, and da and db summed
    over the points in order, have the bits of the same points one to an item (each alone, the sums
    carried across items), signed zeros included, and the bits the kernel gave when it formed everything
    a point at a time; NaN, infinite and -0 coordinates, a zero row bounding nothing (residual -inf) or
    everything (+inf), and tied rows among them."""
    r = np.random.default_rng(7)
    n, m, d = 37, 9, 3
    x, a, b = r.normal(size=(n, d)), r.normal(size=(m, d)), r.uniform(0.5, 1.5, size=m)
    a[4] = a[1]
    b[4] = b[1]  # tied rows: the first one takes the hard gradient
    if rows != "plain":
        x[3, 1], x[10, 0], x[11] = np.nan, np.inf, -0.0
        x[20, 2] = -np.inf
        a[6] = 0.0
        b[6] = -1.0 if rows == "excluding" else 2.0
    c = r.normal(size=n)
    c[::5] = 0.0
    c[7] = -0.0
    t = np.array([tau])
    together = run_kernel("corvane_halfspace_sd_vjp", outs(((n, d), np.float64), ((m, d), np.float64),
                                                           ((m,), np.float64)), x, a, b, t, c)
    apart = run_kernel("corvane_halfspace_sd_vjp", outs(((n, 1, d), np.float64), ((m, d), np.float64),
                                                        ((m,), np.float64)), x[:, None, :], a, b, t, c[:, None])
    for got, want in zip(together, apart):
        assert nan_as_one(got) == nan_as_one(np.reshape(want, np.shape(got)))
    digest = hashlib.sha256(b"".join(nan_as_one(g) for g in together)).hexdigest()[:16]
    assert digest == (NAN_TAU_BITS if np.isnan(tau) else HALFSPACE_VJP_COMPANY_BITS[rows, tau])
    # a fourth result takes tau's cotangent and leaves the other three their bits
    with_tau = run_kernel("corvane_halfspace_sd_vjp", outs(((n, d), np.float64), ((m, d), np.float64),
                                                           ((m,), np.float64), ((1,), np.float64)), x, a, b, t, c)
    apart_tau = run_kernel("corvane_halfspace_sd_vjp", outs(((n, 1, d), np.float64), ((m, d), np.float64),
                                                            ((m,), np.float64), ((1,), np.float64)),
                           x[:, None, :], a, b, t, c[:, None])
    for got, want in zip(with_tau[:3], together):
        assert nan_as_one(got) == nan_as_one(want)
    assert nan_as_one(with_tau[3]) == nan_as_one(apart_tau[3])
    if tau == 0:
        assert with_tau[3] == 0
    elif rows == "plain":
        np.testing.assert_allclose(with_tau[3], soft_max_tau_slope(x, a, b, tau) @ c, rtol=1e-12)
    if rows == "plain" and not np.isnan(tau):
        _, vjp = jax.vjp(lambda *v: jnp_halfspace_sd(*v, t), x[None], a[None], b[None])
        for got, want in zip(together, vjp(c[None])):
            np.testing.assert_allclose(got, np.asarray(want)[0], rtol=1e-11, atol=1e-12)


BOX_ROWS = np.concatenate([np.eye(3), -np.eye(3)]), np.array([1.0, 2.0, 0.5, 1.0, 1.0, 1.0])
TIE_POINTS = np.array([[1.0, 2.0, 0.0],      # on the edge x = 1, y = 2: ln 2 at small tau
                       [1.0, 2.0, 0.5],      # a corner: ln 3
                       [-1.0, -1.0, -1.0],   # the opposite corner
                       [0.0, 2.0, -1.0],     # the edge y = 2, z = -1
                       [1.0, 0.5, 0.0],      # on one face
                       [0.25, -0.5, 0.125],  # inside
                       [2.0, 3.0, 0.25]])    # outside, two rows tied at distance 1


def soft_max_tau_slope(x, a, b, tau):
    """d sd / d tau of the jax.numpy soft maximum M + tau lse((r - M) / tau) of each point, from jax.grad
    with the temperature written tau s at s = 1 (the derivative of a quotient by tau itself squares tau,
    0 below 1e-154): d/ds of s lse(u / s), u = (r - M) / tau (clipped at -1e4, where exp is 0 anyway)."""
    r = (x @ a.T - b) / np.linalg.norm(a, axis=-1)
    u = jnp.maximum(jnp.asarray(r - r.max(axis=-1, keepdims=True)) / tau, -1e4)
    return np.array([jax.grad(lambda s: s * jax.nn.logsumexp(up / s))(1.0) for up in u])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("tau", [1.0, 0.3, 1e-3, 1e-6, 1e-8, 1e-12, 1e-16, 1e-30, "tiny"])
def test_halfspace_sd_tau_gradient_at_ties(dtype, tau):
    """tau's derivative is the entropy of the soft weights, ln k where k rows tie: on the edges and corners
    of a box, at every tau down to the smallest normal, as jax.numpy's soft maximum gives it."""
    tau = np.finfo(dtype).tiny if tau == "tiny" else dtype(tau)
    a, b = (v.astype(dtype) for v in BOX_ROWS)
    want = soft_max_tau_slope(TIE_POINTS, *BOX_ROWS, np.float64(tau))
    got = np.array([jax.grad(lambda t: halfspaces.halfspace_sd(p[None].astype(dtype), a, b, t)[0])(tau)
                    for p in TIE_POINTS])
    assert got.dtype == dtype
    np.testing.assert_allclose(got, want.astype(dtype), rtol=4 * np.finfo(dtype).eps, atol=0)
    if tau < 1e-3:
        np.testing.assert_allclose(want[:4], np.log([2, 3, 3, 2]), rtol=1e-15)
    # several points at once, under jit: each point's term times its cotangent, summed
    c = np.linspace(-1.0, 2.0, len(TIE_POINTS)).astype(dtype)
    total = jax.jit(jax.grad(lambda t: halfspaces.halfspace_sd(TIE_POINTS.astype(dtype), a, b, t) @ c))(tau)
    np.testing.assert_allclose(total, want @ c, rtol=0, atol=8 * np.finfo(dtype).eps * (np.abs(c) @ want))


def spec_halfspace_vjp(x, a, b, tau, cot):
    """The gradient as a sequential loop that pushes every contribution onto slot lists (pure Python)."""
    n, d, m = x.shape[-2], x.shape[-1], a.shape[-2]
    xb, ab, bb, tb = [np.asarray(v, np.float64).reshape(-1, k) for v, k in ((x, n * d), (a, m * d), (b, m), (tau, 1))]
    B = max(len(xb), len(ab), len(bb), len(tb))
    pick = lambda arr, i: arr[0 if len(arr) == 1 else i]
    dx = np.zeros(xb.size)
    da, dbs = SlotAccumulator(ab.size), SlotAccumulator(bb.size)
    for beta in range(B):
        xi, ai, bi, t = pick(xb, beta), pick(ab, beta), pick(bb, beta), float(pick(tb, beta)[0])
        norms = []
        for i in range(m):
            s = 0.0
            for j in range(d):
                s = s + float(ai[i * d + j]) * float(ai[i * d + j])
            nrm = math.sqrt(s)
            norms.append(nrm if nrm > 1e-12 else 1e-12)

        def res(p, i):
            dot = 0.0
            for j in range(d):
                dot = dot + float(xi[p * d + j]) * float(ai[i * d + j])
            return (dot - float(bi[i])) / norms[i]

        xoff = 0 if len(xb) == 1 else beta * n * d
        aoff = 0 if len(ab) == 1 else beta * m * d
        boff = 0 if len(bb) == 1 else beta * m
        for p in range(n):
            M, k = -math.inf, 0
            for i in range(m):
                if res(p, i) > M:
                    M, k = res(p, i), i
            s = 1.0
            if t > 0:
                s = 0.0
                for i in range(m):
                    s = s + ours.exp((res(p, i) - M) / t)
            c = float(cot.reshape(-1)[beta * n + p])
            gx = [0.0] * d
            for i in range(m):
                r = res(p, i)
                w = (1.0 if i == k else 0.0) if t <= 0 else ours.exp((r - M) / t) / s
                g = w * c
                for j in range(d):
                    gx[j] = (g * float(ai[i * d + j])) / norms[i] + gx[j]
                    da.push(aoff + i * d + j, ((float(xi[p * d + j]) - (float(ai[i * d + j]) * r) / norms[i])
                                               / norms[i]) * g)
                dbs.push(boff + i, ((-w) * c) / norms[i])
            for j in range(d):
                dx[xoff + p * d + j] += gx[j]
    return dx, da.finish(), dbs.finish()


@pytest.mark.parametrize("shared, B, n, m", [
    ("a_b", 4, 7, 5), ("x", 4, 7, 5), ("none", 4, 7, 5),
    # items across the kept residuals' chunks (5041 points at 13 rows: not a multiple of eight), with
    # a and b shared apart (their sums aligned differently)
    ("b", 2, 2600, 13), ("x", 2, 2600, 13), ("a", 3, 1700, 13),
    # more rows than the kept slot sums take: the rows' slots in blocks (two, three), each forming its
    # residuals and weights again from the points' maxima and soft sums
    ("a_b", 2, 3, 2100), ("none", 2, 3, 2100), ("x", 3, 19, 4500)])
def test_halfspace_vjp_streamed_slots_are_the_push_order_sums(shared, B, n, m):
    """Each gradient slot summed as it streams equals the slot lists in push order, bit for bit."""
    d = 3
    x, a, b = halfspace_case(B, n, m, d)
    if "a" in shared.split("_"):
        a = a[:1]
    if "b" in shared.split("_"):
        b = b[:1]
    if shared == "x":
        x = x[:1]
    tau = np.array([0.2, 0.0, 0.5, -1.0])[:B]
    c = rng.normal(size=(B, n))
    got = run_kernel("corvane_halfspace_sd_vjp", outs((x.shape, np.float64), (a.shape, np.float64),
                                                      (b.shape, np.float64)), x, a, b, tau, c)
    for g, w in zip(got, spec_halfspace_vjp(x, a, b, tau, c)):
        assert g.reshape(-1).tobytes() == w.tobytes()


@pytest.mark.sanitized
def test_halfspace_sd_edge_cases():
    # all residuals equal: soft value is M + tau*log(m); the hard VJP gives everything to the first row
    a = np.array([[1.0, 0.0], [0.0, 1.0]])
    b = np.array([1.0, 1.0])
    x = np.array([[0.0, 0.0]])
    soft = call1("corvane_halfspace_sd_fwd", (1,), x, a, b, np.array([0.5]))
    assert soft[0] == pytest.approx(-1.0 + 0.5 * math.log(2), rel=1e-15)
    dx, da, db = run_kernel("corvane_halfspace_sd_vjp", outs(((1, 2), np.float64), ((2, 2), np.float64),
                                                             ((2,), np.float64)), x, a, b, np.array([0.0]),
                            np.array([1.0]))
    assert dx.tolist() == [[1.0, 0.0]] and db.tolist() == [-1.0, 0.0]
    # tau NaN gives NaN values; -0.0 is hard
    nan = call1("corvane_halfspace_sd_fwd", (1,), x, a, b, np.array([np.nan]))
    assert np.isnan(nan[0])
    hard = call1("corvane_halfspace_sd_fwd", (1,), x, a, b, np.array([-0.0]))
    assert hard[0] == -1.0
    zero = call1("corvane_halfspace_sd_fwd", (1,), x, np.zeros((1, 2)), np.array([-1.0]), np.array([0.0]))
    assert zero[0] == np.inf  # a zero row with b < 0 excludes every point
    # x with no dimensions is one point in one dimension; a [m, 2d] against x [n, d] is two items
    assert call1("corvane_halfspace_sd_fwd", (1,), np.float64(3.0), np.array([[2.0]]), np.array([1.0]),
                 np.array([0.0]))[0] == 2.5
    two = call1("corvane_halfspace_sd_fwd", (2,), np.array([[1.0, 1.0]]), np.array([[1.0, 0.0, 0.0, 1.0]]),
                np.array([[0.0], [0.5]]), np.array([0.0]))
    assert two.tolist() == [1.0, 0.5]


BOX_A, BOX_B = np.array([[1.0, 0.0], [-1.0, 0.0], [0.0, 1.0], [0.0, -1.0]]), np.ones(4)
BOX_X = np.array([[-0.7, 0.0], [0.2, 0.3], [3.0, 0.0]])
ZERO_ROW = np.zeros((1, 2))


def _box_with(a, b):
    return np.concatenate([BOX_A, a]), np.concatenate([BOX_B, b])


# Rows added to the box [-1, 1]^2: (a rows, b) and what the distance becomes ("box": the box's own).
EXTRA_ROWS = [
    pytest.param(ZERO_ROW, [0.0], "box", id="zero row b=0 (padding)"),
    pytest.param(ZERO_ROW, [-0.0], "box", id="zero row b=-0"),
    pytest.param(ZERO_ROW, [2.5], "box", id="zero row b>0"),
    pytest.param(np.array([[0.0, 3.0]]), [np.inf], "box", id="offset +inf"),
    pytest.param(ZERO_ROW, [-1.0], np.inf, id="zero row b<0"),
    pytest.param(np.array([[0.0, 3.0]]), [-np.inf], np.inf, id="offset -inf"),
    pytest.param(ZERO_ROW, [np.nan], np.nan, id="zero row b=NaN"),
]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("tau", [0.0, 0.25])
@pytest.mark.parametrize("extra_a, extra_b, want", EXTRA_ROWS)
def test_halfspace_sd_zero_rows_and_infinite_residuals(extra_a, extra_b, want, tau, dtype):
    # A zero row bounds nothing when b >= 0 and everything when b < 0; an infinite distance is the same
    # hard or soft, with zero gradients.
    a, b = (v.astype(dtype) for v in _box_with(extra_a, np.array(extra_b)))
    x = BOX_X.astype(dtype)
    f = lambda x, a, b, t: halfspaces.halfspace_sd(x, a, b, t)
    grads = jax.grad(lambda *o: f(*o).sum(), argnums=(0, 1, 2, 3))
    box = f(x, BOX_A.astype(dtype), BOX_B.astype(dtype), dtype(tau))
    for run in (f, jax.jit(f)):
        got = np.asarray(run(x, a, b, dtype(tau)))
        np.testing.assert_array_equal(got, box if isinstance(want, str) else np.full(3, want, dtype))
    g = grads(x, a, b, dtype(tau))
    if isinstance(want, str):
        gb = grads(x, BOX_A.astype(dtype), BOX_B.astype(dtype), dtype(tau))
        np.testing.assert_array_equal(g[0], gb[0])
        np.testing.assert_array_equal(g[1], np.concatenate([gb[1], np.zeros_like(extra_a, dtype)]))
        np.testing.assert_array_equal(g[2], np.concatenate([gb[2], np.zeros(1, dtype)]))
        np.testing.assert_allclose(g[3], gb[3], rtol=1e-5 if dtype == np.float32 else 1e-12, atol=1e-12)
    elif np.isnan(want):
        assert all(np.isnan(np.asarray(v)).any() for v in g[:3])
    else:
        for v in g:
            np.testing.assert_array_equal(v, np.zeros_like(v))


# Factors for the rows and offsets of one item each, and all of them in a last item, row by row: powers
# of two change no digit, decimal factors round each coefficient once.
ROW_SCALES = {np.float64: [2.0 ** -1000, 1e-300, 1e-160, 2.0 ** -60, 1e52, 1e160, 1e200, 2.0 ** 1000, 1e300],
              np.float32: [2.0 ** -100, 1e-30, 1e30, 2.0 ** 100]}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("tau", [0.0, 0.3])
@pytest.mark.parametrize("d", [3, 9])
def test_halfspace_sd_rows_of_any_scale(d, tau, dtype):
    """Rows and offsets times 1e-300 .. 1e300 bound the same set: the distances of the unscaled rows (their
    bits for powers of two), the same x cotangent, and a and b cotangents divided by the row's factor. (A
    row's square overflowed from 1.3e154, reading the distance 0, and underflowed below 1e-154 to the norm
    floor 1e-12.) d = 9 takes the scalar path, forward only."""
    scales = ROW_SCALES[dtype]
    B, n, m = len(scales) + 1, 4, len(scales)
    x, a, b = halfspace_case(B, n, m, d, dtype)
    f = np.array([[v] * m for v in scales] + [scales])
    a2, b2 = (a * f[..., None]).astype(dtype), (b * f).astype(dtype)
    t = np.full(B, tau, dtype)
    fwd = lambda a, b: call1("corvane_halfspace_sd_fwd", (B, n), x, a, b, t, dtype=dtype)
    unit, scaled = fwd(a, b), fwd(a2, b2)
    tol = 1e-6 if dtype == np.float32 else 1e-14
    np.testing.assert_allclose(scaled, unit, rtol=tol, atol=tol)
    exact = np.log2(f).round() == np.log2(f)
    same = exact.all(axis=1)
    np.testing.assert_array_equal(scaled[same], unit[same])
    if d > 8:
        return
    c = rng.normal(size=(B, n)).astype(dtype)
    vjp = lambda a, b: run_kernel("corvane_halfspace_sd_vjp",
                                  outs((x.shape, dtype), (a.shape, dtype), (b.shape, dtype)), x, a, b, t, c)
    (dx1, da1, db1), (dx2, da2, db2) = vjp(a, b), vjp(a2, b2)
    np.testing.assert_allclose(dx2, dx1, rtol=tol, atol=tol)
    np.testing.assert_allclose(da2 * f[..., None], da1, rtol=tol, atol=tol)
    np.testing.assert_allclose(db2 * f, db1, rtol=tol, atol=tol)


@pytest.mark.parametrize("m, d, b, want", [
    pytest.param(0, 2, [], -np.inf, id="no rows"),
    pytest.param(0, 0, [], -np.inf, id="no rows, d=0"),
    pytest.param(2, 0, [0.5, 0.0], -np.inf, id="d=0"),
    pytest.param(2, 0, [0.5, -1.0], np.inf, id="d=0, b<0"),
    pytest.param(2, 0, [np.nan, -1.0], np.nan, id="d=0, NaN"),
])
@pytest.mark.parametrize("tau", [0.0, 0.5])
def test_halfspace_sd_empty_operands(m, d, b, want, tau):
    x, a, b = np.ones((3, d)), np.ones((m, d)), np.array(b, np.float64)
    for run in (halfspaces.halfspace_sd, jax.jit(halfspaces.halfspace_sd)):
        np.testing.assert_array_equal(run(x, a, b, tau), np.full(3, want))
        # batched: two items of points against one set of rows
        np.testing.assert_array_equal(run(np.stack([x, x]), a, b, tau), np.full((2, 3), want))
    g = jax.grad(lambda x, b: halfspaces.halfspace_sd(x, a, b, tau).sum(), argnums=(0, 1))(x, b)
    assert not np.asarray(g[0]).any() and not np.asarray(g[1]).any()


@pytest.mark.sanitized
def test_halfspace_sd_messages_and_empty_query():
    x, a, b = np.zeros((4, 9)), np.ones((3, 9)), np.zeros(3)
    tau = np.zeros(1)
    # the forward target has no limit on d; the VJP has
    assert call1("corvane_halfspace_sd_fwd", (4,), x, a, b, tau).shape == (4,)
    err = kernel_error("corvane_halfspace_sd_vjp", outs((x.shape, np.float64), (a.shape, np.float64),
                                                        (b.shape, np.float64)), x, a, b, tau, np.zeros(4))
    assert "halfspace_sd: dim must be at most 8, got 9" in err
    err = kernel_error("corvane_halfspace_sd_fwd", [((4,), np.float64)], np.zeros((4, 0)), a, b, tau)
    assert "inner block size must be positive" in err
    err = kernel_error("corvane_halfspace_sd_fwd", [((4,), np.float64)], x, np.ones((2, 9)), b, tau)
    assert "incompatible batch counts: 1 vs 2" not in err and "buffer length 3 is not a multiple of inner size 2" in err
    err = kernel_error("corvane_halfspace_sd_fwd", [((5,), np.float64)], x, a, b, tau)
    assert "output length mismatch" in err
    err = kernel_error("corvane_halfspace_sd_vjp", outs((x.shape, np.float64), (a.shape, np.float64),
                                                        (b.shape, np.float64)), x, a, b, tau, np.zeros(3))
    assert "cotangent length mismatch" in err
    # an empty query zero-fills every result, whatever the other operands are
    dx, da = run_kernel("corvane_halfspace_sd_vjp", outs(((2, 0, 3), np.float64), ((5,), np.float64),
                                                         ((2,), np.float64)), np.zeros((2, 0, 3)), np.ones(7),
                        np.ones(2), tau, np.zeros(0))[:2]
    assert dx.size == 0 and not da.any()
    # tau with no elements gives B = 0
    x, a = np.zeros((4, 2)), np.ones((3, 2))
    assert call1("corvane_halfspace_sd_fwd", (0,), x, a, b, np.zeros(0)).size == 0
    g = run_kernel("corvane_halfspace_sd_vjp", outs((x.shape, np.float64), (a.shape, np.float64),
                                                    (b.shape, np.float64)), x, a, b, np.zeros(0), np.zeros(0))
    assert not any(v.any() for v in g)


def test_gradient_results_longer_than_operands_are_zero_padded_and_shorter_ones_fail():
    x, a, b = np.ones((2, 2)), np.eye(2), np.ones(2)
    tau, c = np.zeros(1), np.ones(2)
    dx, da, db = run_kernel("corvane_halfspace_sd_vjp", outs(((6,), np.float64), ((4,), np.float64),
                                                             ((2,), np.float64)), x, a, b, tau, c)
    assert not dx[4:].any() and dx[:4].any()
    err = kernel_error("corvane_halfspace_sd_vjp", outs(((3,), np.float64), ((4,), np.float64),
                                                        ((2,), np.float64)), x, a, b, tau, c)
    assert "the x cotangent has 3 elements, expected at least 4" in err


@pytest.mark.parametrize("target, operands, n_out", [
    ("corvane_halfspace_sd_fwd", 4, 1), ("corvane_halfspace_sd_vjp", 5, 3),
    ("corvane_ray_matrix_fwd", 3, 1), ("corvane_ray_matrix_vjp", 4, 3),
    ("corvane_ellipse_sd_fwd", 4, 1), ("corvane_ellipse_sd_vjp", 5, 4),
])
@pytest.mark.sanitized
def test_empty_query_zero_fills_every_result(target, operands, n_out):
    """An x (points) of shape [B, 0, d] short-cuts before any check: the other operands may be anything."""
    ops = [np.zeros((2, 0, 3))] + [np.ones(5)] * (operands - 1)
    res = run_kernel(target, [((4,), np.float64)] * n_out, *ops)
    assert all(r.tolist() == [0.0] * 4 for r in res)


# ---------------------------------------------------------------------------------------------------
# Point-to-ray distance matrix


def jnp_ray_matrix(x, o, u):
    """[B, n, d], [B, R, d], [B, R, d] -> [B, n, R], the clamped parameter held fixed in the gradient."""
    uu = jnp.sum(u * u, axis=-1)
    diff = x[:, :, None, :] - o[:, None, :, :]
    t = jnp.sum(diff * u[:, None], axis=-1) / jnp.where(uu == 0, 1.0, uu)[:, None]
    t = jax.lax.stop_gradient(jnp.maximum(t, 0.0))
    e = x[:, :, None, :] - (u[:, None] * t[..., None] + o[:, None])
    d2 = jnp.sum(e * e, axis=-1)
    return jnp.sqrt(d2)


@pytest.mark.parametrize("dtype", DTYPES)
def test_ray_matrix_values_and_vjp(run, dtype):
    B, n, R, d = 2, 6, 4, 3
    x = rng.normal(size=(B, n, d)).astype(dtype)
    o = rng.normal(size=(B, R, d)).astype(dtype)
    u = rng.normal(size=(B, R, d)).astype(dtype)
    (dist,) = run("corvane_ray_matrix_fwd", [((B, n, R), dtype)], x, o, u)
    f64 = lambda v: np.asarray(v, np.float64)
    # numpy: distance to the closest point of the half-line
    X, O, U = f64(x)[:, :, None], f64(o)[:, None], f64(u)[:, None]
    t = np.maximum(np.sum((X - O) * U, -1) / np.sum(U * U, -1), 0)
    ref = np.linalg.norm(X - (O + t[..., None] * U), axis=-1)
    np.testing.assert_allclose(dist, ref, rtol=RTOL[dtype], atol=RTOL[dtype])
    c = rng.normal(size=(B, n, R)).astype(dtype)
    got = run("corvane_ray_matrix_vjp", outs((x.shape, dtype), (o.shape, dtype), (u.shape, dtype)), x, o, u, c)
    _, vjp = jax.vjp(jnp_ray_matrix, f64(x), f64(o), f64(u))
    for g, w in zip(got, vjp(f64(c))):
        np.testing.assert_allclose(g, w, rtol=1e-5 if dtype == np.float32 else 1e-11, atol=1e-5)
    if dtype == np.float64:
        fwd = lambda x, o, u: call1("corvane_ray_matrix_fwd", (B, n, R), x, o, u)
        for i, g in enumerate(got):
            check_vjp_fd(fwd, [x, o, u], i, g, c)


@pytest.mark.parametrize("k", [0, 300, 520, 700, 1000])
def test_ray_matrix_directions_of_any_scale(k):
    """A direction scaled by 2^k moves no digit of the distance (|u|^2 overflowed from about 1.3e154 and
    the distance was measured from the origin), and its cotangent scales by 2^-k."""
    x = rng.normal(size=(1, 7, 3))
    o = rng.normal(size=(1, 4, 3))
    u = rng.normal(size=(1, 4, 3)) * 0.7
    c = rng.normal(size=(1, 7, 4))
    shapes = outs((x.shape, np.float64), (o.shape, np.float64), (u.shape, np.float64))
    base = call1("corvane_ray_matrix_fwd", (1, 7, 4), x, o, u)
    _, _, du0 = run_kernel("corvane_ray_matrix_vjp", shapes, x, o, u, c)
    uk = np.ldexp(u, k)
    assert call1("corvane_ray_matrix_fwd", (1, 7, 4), x, o, uk).tolist() == base.tolist()
    dx, do, du = run_kernel("corvane_ray_matrix_vjp", shapes, x, o, uk, c)
    _, vjp = jax.vjp(jnp_ray_matrix, x, o, u)
    want = vjp(c)
    np.testing.assert_allclose(dx, want[0], rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(do, want[1], rtol=1e-12, atol=1e-12)
    assert np.ldexp(du, k).tolist() == du0.tolist()


def test_ray_matrix_far_points():
    """(x - o) . u overflowed (t read inf, the distance inf) and so did |e|^2 beyond 1.3e154 (the
    distance read inf, its gradient 0): a point 3 from the ray, one 1e300 behind its origin."""
    x, o, u = np.array([[1e300, 3.0], [-1e300, 3.0]]), np.array([[0.0, 0.0]]), np.array([[1e10, 0.0]])
    assert call1("corvane_ray_matrix_fwd", (2, 1), x, o, u).ravel().tolist() == [3.0, 1e300]
    dx, do, du = run_kernel("corvane_ray_matrix_vjp", outs((x.shape, np.float64), (o.shape, np.float64),
                                                           (u.shape, np.float64)), x, o, u, np.ones((2, 1)))
    assert dx.tolist() == [[0.0, 1.0], [-1.0, 3e-300]]
    assert do.tolist() == [[1.0, -1.0]]
    np.testing.assert_allclose(du.ravel(), [0.0, -1e290], rtol=1e-15)


@pytest.mark.parametrize("k", [520, 900])
def test_ray_matrix_near_points(k):
    """Points and origins scaled by 2^-k about rays of ordinary directions: the distances scale by 2^-k
    bit for bit and the point's cotangent not at all (|e|^2 underflowed below about 1e-154: the distance
    read 0 or lost its digits to subnormals, the gradient 0)."""
    x = rng.normal(size=(1, 7, 3))
    o = rng.normal(size=(1, 4, 3))
    u = rng.normal(size=(1, 4, 3))
    c = rng.normal(size=(1, 7, 4))
    shapes = outs((x.shape, np.float64), (o.shape, np.float64), (u.shape, np.float64))
    base = call1("corvane_ray_matrix_fwd", (1, 7, 4), x, o, u)
    dx0, _, _ = run_kernel("corvane_ray_matrix_vjp", shapes, x, o, u, c)
    xk, ok = np.ldexp(x, -k), np.ldexp(o, -k)
    assert call1("corvane_ray_matrix_fwd", (1, 7, 4), xk, ok, u).tolist() == np.ldexp(base, -k).tolist()
    dx, _, _ = run_kernel("corvane_ray_matrix_vjp", shapes, xk, ok, u, c)
    np.testing.assert_allclose(dx, dx0, rtol=1e-14)


@pytest.mark.sanitized
def test_ray_matrix_cases():
    o, u = np.array([[0.0, 0.0]]), np.array([[2.0, 0.0]])
    x = np.array([[-3.0, 4.0], [5.0, -1.0], [3.0, 0.0]])
    dist = call1("corvane_ray_matrix_fwd", (3, 1), x, o, u)
    assert dist.ravel().tolist() == [5.0, 1.0, 0.0]  # behind the origin, beside the ray, on it
    dx, do, du = run_kernel("corvane_ray_matrix_vjp", outs((x.shape, np.float64), (o.shape, np.float64),
                                                           (u.shape, np.float64)), x, o, u, np.array([0.0, 0.0, 1.0]))
    assert not dx.any() and not do.any() and not du.any()  # a point on the ray contributes nothing
    # a zero direction measures to the origin and gets a zero gradient
    dx, do, du = run_kernel("corvane_ray_matrix_vjp", outs((x.shape, np.float64), (o.shape, np.float64),
                                                           (u.shape, np.float64)), x, o, 0 * u, np.ones(3))
    assert not du.any()
    # directions of another shape with the right element count: [2R, d] read as two items
    two = call1("corvane_ray_matrix_fwd", (2, 1, 1), np.array([[1.0, 1.0]]), o, np.array([[1.0, 0.0], [0.0, 1.0]]))
    assert two.ravel().tolist() == [1.0, 1.0]
    for target, n_out in [("corvane_ray_matrix_fwd", 1), ("corvane_ray_matrix_vjp", 3)]:
        x9 = np.zeros((2, 9))
        args = [x9, np.zeros((1, 9)), np.zeros((1, 9))] + ([np.zeros(2)] if n_out == 3 else [])
        shapes = [((2, 1), np.float64)] if n_out == 1 else outs((x9.shape, np.float64), ((9,), np.float64),
                                                                ((9,), np.float64))
        assert "ray_matrix: dim must be at most 8, got 9" in kernel_error(target, shapes, *args)
    assert "inner block size must be positive" in kernel_error(
        "corvane_ray_matrix_fwd", [((3, 1), np.float64)], x, np.zeros((0, 2)), u)


def exact_ray_offset(x, o, u):
    """In exact rationals: x minus its nearest point on the ray o + t u, t >= 0 (the origin for u = 0)."""
    v = [Fraction(float(a)) - Fraction(float(b)) for a, b in zip(x, o)]
    uf = [Fraction(float(a)) for a in u]
    uu, vu = sum(a * a for a in uf), sum(a * b for a, b in zip(v, uf))
    t = vu / uu if uu and vu > 0 else Fraction(0)
    return [a - t * b for a, b in zip(v, uf)]


# Directions of every length, each measured at its own power-of-two scale: below a norm of 1e-12 they
# were floored, so that every direction shorter than about 2^-38 gave a wrong distance ((1, 1) from the
# ray along (1e-13, 0) read 1.40716026 for 1). One batch item per scale 2^k of the same directions.
@pytest.mark.parametrize("dtype,ks", [
    pytest.param(np.float64, list(range(-1000, 1001, 25)), id="f64"),
    pytest.param(np.float32, list(range(-140, 121, 10)), id="f32"),
    pytest.param(np.float64, [-1000, -38, 0, 1000], marks=pytest.mark.sanitized, id="f64-small"),
])
def test_ray_matrix_directions_at_every_scale(run, dtype, ks):
    x = np.array([[1.0, 1.0, 0.0], [-0.3, 2.5, 1.1], [4.0, -0.7, 0.2], [0.1, 0.1, 0.1], [-2.2, -1.5, 3.0]])
    o = np.array([[0.0, 0.0, 0.0], [0.5, -0.25, 1.0], [-1.0, 2.0, 0.5], [0.3, 0.3, 0.3]])
    u = np.array([[1.0, 0.0, 0.0], [0.7, -1.3, 0.2], [-0.1, 0.3, 1.7], [0.0, 0.0, 0.0]])   # the last: a zero direction
    x, o = x.astype(dtype), o.astype(dtype)
    uk = np.stack([np.ldexp(u, k) for k in ks]).astype(dtype)
    B, n, R = len(ks), len(x), len(o)
    (dist,) = run("corvane_ray_matrix_fwd", [((B, n, R), dtype)], x, o, uk)
    c = np.ones((B, n, R), dtype)
    dx, do, du = run("corvane_ray_matrix_vjp", outs(((B, n, 3), dtype), (o.shape, dtype), (uk.shape, dtype)),
                     x[None].repeat(B, 0), o, uk, c)
    for b in range(B):
        for p in range(n):
            want_dx = np.zeros(3)
            for r in range(R):
                e = exact_ray_offset(x[p], o[r], uk[b, r])
                d = math.sqrt(float(sum(a * a for a in e)))
                case = f"scale 2^{ks[b]}, point {p}, ray {r}"
                assert abs(float(dist[b, p, r]) - d) <= 4 * np.finfo(dtype).eps * d, case
                if d:
                    want_dx += np.array([float(a) for a in e]) / d
            np.testing.assert_allclose(dx[b, p], want_dx, rtol=0, atol=1e-5 if dtype == np.float32 else 1e-12,
                                       err_msg=f"scale 2^{ks[b]}, point {p}")
    if dtype == np.float64:
        # a power of two moves no digit: the same distances, point cotangents, and direction cotangents
        # scaled by 2^-k (summed over the items for the shared origins)
        np.testing.assert_array_equal(dist, np.broadcast_to(dist[ks.index(0)] if 0 in ks else dist[0], dist.shape))
        np.testing.assert_array_equal(dx, np.broadcast_to(dx[0], dx.shape))
        np.testing.assert_array_equal(np.ldexp(du, np.array(ks)[:, None, None]),
                                      np.broadcast_to(np.ldexp(du[0], ks[0]), du.shape))


@pytest.mark.sanitized
def test_ray_matrix_short_direction():
    got = call1("corvane_ray_matrix_fwd", (1, 1), np.array([[1.0, 1.0]]), np.zeros((1, 2)), np.array([[1e-13, 0.0]]))
    assert got.tolist() == [[1.0]]


def exact_ray_gradient(x, o, u, c):
    """In exact arithmetic (mpmath at 60 digits for the square root): the distance from x to the ray
    o + t u, t >= 0, and the cotangents c e / D, -c e / D and -c t e / D of x, o and u."""
    v = [Fraction(float(a)) - Fraction(float(b)) for a, b in zip(x, o)]
    uf = [Fraction(float(a)) for a in u]
    uu, vu = sum(a * a for a in uf), sum(a * b for a, b in zip(v, uf))
    t = vu / uu if uu and vu > 0 else Fraction(0)
    e = [a - t * b for a, b in zip(v, uf)]
    with mpmath.workdps(60):
        mp = lambda f: mpmath.mpf(f.numerator) / f.denominator
        dist = mpmath.sqrt(mp(sum(a * a for a in e)))
        unit = [mp(a) / dist if dist else mpmath.mpf(0) for a in e]
        c = mpmath.mpf(float(c))
        return (float(dist), [float(c * a) for a in unit], [float(-c * a) for a in unit],
                [float(-c * mp(t) * a) for a in unit])


def assert_near_exact(got, want, dtype, case):
    """Within a few units of the dtype's rounding of the exact value; an exact zero exactly."""
    eps = np.finfo(dtype).eps
    for g, w in zip(np.ravel(got), np.ravel(want)):
        assert abs(float(g) - w) <= 8 * eps * abs(w), f"{case}: {float(g)!r} for {w!r}"


# Directions 2^k at the ends of the promised range, points 1e-10 from the ray (ahead of its origin, on
# either side) and one behind it; in one dimension points on it (3 and 3e10 along) and behind it. t* k,
# formed before the product with the offset, overflowed for a small direction (2^-990: [nan, -inf] for
# [0, -3 2^990]; 3e10 along 2^-1000 on the ray: nan for 0). Distance and every cotangent against exact
# values; the direction's cotangent is the 2^0 one's times 2^-k bit for bit.
@pytest.mark.parametrize("dtype,ks", [
    pytest.param(np.float64, [-1000, -990, -290, 0, 990, 1000], id="f64"),
    pytest.param(np.float32, [-126, -100, -60, 0, 60, 100, 127], id="f32"),
    pytest.param(np.float64, [-1000, 0, 1000], marks=pytest.mark.sanitized, id="f64-small"),
])
@pytest.mark.parametrize("d", [2, 1])
def test_ray_matrix_ladder_near_the_ray(run, dtype, ks, d):
    points = [[3.0, 1e-10], [3.0, -1e-10], [-2.0, 1e-10]] if d == 2 else [[3.0], [-1e-10], [3e10]]
    # one batch item per scale and point, so that every cotangent is that point's own
    x = np.array([[p] for _ in ks for p in points], dtype)
    u = np.array([[np.ldexp(np.eye(1, d)[0], k)] for k in ks for _ in points], dtype)
    o, c = np.zeros_like(x), np.full((len(x), 1, 1), 0.75, dtype)
    (dist,) = run("corvane_ray_matrix_fwd", [((len(x), 1, 1), dtype)], x, o, u)
    dx, do, du = run("corvane_ray_matrix_vjp", outs((x.shape, dtype), (o.shape, dtype), (u.shape, dtype)),
                     x, o, u, c)
    for b in range(len(x)):
        want = exact_ray_gradient(x[b, 0], o[b, 0], u[b, 0], c[b, 0, 0])
        case = f"2^{ks[b // len(points)]}, point {x[b, 0].tolist()}"
        for got, w, what in zip((dist[b], dx[b], do[b], du[b]), want, ("distance", "dx", "do", "du")):
            assert_near_exact(got, np.ravel(w), dtype, f"{case} {what}")
    scale = np.repeat(ks, len(points))[:, None, None]
    base = np.tile(np.arange(len(points)), len(ks)) + ks.index(0) * len(points)
    np.testing.assert_array_equal(np.ldexp(du.astype(np.float64), scale), du[base])
    for got in (dist, dx, do):
        np.testing.assert_array_equal(got, got[base])


# (x - o) . u underflowed in the plain projection: a point 2^-800 along a direction 2^-290 read t = 0
# and lay 1.5e-241 from the ray it lies on. Points on the ray, beside it and behind its origin there;
# and points 1e-300 and 1e-250 from a ray of direction 2^-299, where t* k overflows (the direction's
# cotangent read -inf for -2^299).
@pytest.mark.sanitized
@pytest.mark.parametrize("point,direction", [
    ([2.0**-800, 0.0], 2.0**-290), ([2.0**-800, 2.0**-801], 2.0**-290), ([-(2.0**-800), 2.0**-801], 2.0**-290),
    ([2.0**-800, 1e-300], 2.0**-290), ([3.0 * 2.0**-1000, -(2.0**-1020)], 2.0**-290),
    ([1.0, 1e-300], 2.0**-299), ([1.0, -1e-250], 2.0**-299)])
def test_ray_matrix_point_near_origin_of_short_direction(run, point, direction):
    x, o, u = np.array([point]), np.zeros((1, 2)), np.array([[direction, 0.0]])
    (dist,) = run("corvane_ray_matrix_fwd", [((1, 1), np.float64)], x, o, u)
    dx, do, du = run("corvane_ray_matrix_vjp", outs((x.shape, np.float64), (o.shape, np.float64),
                                                    (u.shape, np.float64)), x, o, u, np.ones((1, 1)))
    want = exact_ray_gradient(x[0], o[0], u[0], 1.0)
    for got, w, what in zip((dist, dx, do, du), want, ("distance", "dx", "do", "du")):
        assert_near_exact(got, np.ravel(w), np.float64, f"{point} {what}")


# A point within a subnormal distance of a ray: the cotangent over the distance, c / D, overflowed (every
# cotangent inf or NaN for a point 1e-310 from the ray); the offsets over D form a unit vector instead.
@pytest.mark.sanitized
@pytest.mark.parametrize("point,direction", [
    ([3.0, 1e-310], [1.0, 0.0]), ([3.0, -5e-324], [1.0, 0.0]), ([3.0, 1e-308], [2.0**-20, 0.0]),
    ([-0.5, 2e-320], [-(2.0**20), 0.0]), ([1e-300, 2e-310], [1.0, 0.0]), ([2e-310, 3.0], [0.0, 2.0**30])])
def test_ray_matrix_point_at_a_subnormal_distance(run, point, direction):
    x, o, u = np.array([point]), np.zeros((1, 2)), np.array([direction])
    (dist,) = run("corvane_ray_matrix_fwd", [((1, 1), np.float64)], x, o, u)
    dx, do, du = run("corvane_ray_matrix_vjp", outs((x.shape, np.float64), (o.shape, np.float64),
                                                    (u.shape, np.float64)), x, o, u, np.full((1, 1), 2.5))
    want = exact_ray_gradient(x[0], o[0], u[0], 2.5)
    for got, w, what in zip((dist, dx, do, du), want, ("distance", "dx", "do", "du")):
        assert_near_exact(got, np.ravel(w), np.float64, f"{point} {what}")


# The origins' and directions' cotangents take each ray's points eight at a time (one balanced block:
# the bits of adding them one by one) where the plain forms hold for all eight, else pair by pair in
# full: the bits of the per-pair terms summed pairwise in (item, point) order, where an item's points
# start off a multiple of eight in the sums too, and around a point 1e-310 from a ray or a direction
# of 2^-310.
@pytest.mark.sanitized
def test_ray_matrix_vjp_runs_of_eight_keep_the_pairwise_bits(run):
    r = np.random.default_rng(7)
    x, o, u, c = r.normal(size=(2, 21, 3)), r.normal(size=(3, 3)), r.normal(size=(3, 3)), r.normal(size=(2, 21, 3))
    u[2] *= 2.0**-310
    x[0, 10] = o[0] + 1.5 * u[0] + np.array([0.0, 1e-310, 0.0])
    shapes = outs((x.shape, np.float64), (o.shape, np.float64), (u.shape, np.float64))
    _, do, du = run("corvane_ray_matrix_vjp", shapes, x, o, u, c)
    pairs = [run("corvane_ray_matrix_vjp", outs(((1, 3), np.float64), (o.shape, np.float64), (u.shape, np.float64)),
                 x[b, p][None], o, u, c[b, p][None])[1:] for b in range(2) for p in range(21)]
    for got, which in ((do, 0), (du, 1)):
        want = [[pairwise_sum([terms[which][k, j] for terms in pairs]) for j in range(3)] for k in range(3)]
        assert result_bits(np.asarray(got)) == result_bits(np.array(want))


# ---------------------------------------------------------------------------------------------------
# Ellipse signed distance


def mp_ellipse_sd(px, py, cx, cy, a, b, theta):
    """Signed distance by high-precision minimisation over the ellipse's angle parameter."""
    mpmath.mp.dps = 40
    c, s = mpmath.cos(theta), mpmath.sin(theta)
    dx, dy = mpmath.mpf(px) - cx, mpmath.mpf(py) - cy
    x, y = c * dx + s * dy, c * dy - s * dx
    f = lambda t: (a * mpmath.cos(t) - x) ** 2 + (b * mpmath.sin(t) - y) ** 2
    df = lambda t: mpmath.diff(f, t)
    grid = [2 * mpmath.pi * k / 720 for k in range(720)]
    t0 = min(grid, key=f)
    t = mpmath.findroot(df, t0)
    dist = mpmath.sqrt(f(t))
    inside = (x / a) ** 2 + (y / b) ** 2 < 1
    return float(-dist if inside else dist)


@pytest.mark.parametrize("dtype", DTYPES)
def test_ellipse_sd_against_high_precision_roots(dtype):
    n = 24
    pts = rng.normal(scale=2.0, size=(n, 2))
    params = [(0.3, -0.2, 2.0, 0.7, 0.4), (0.0, 0.0, 0.8, 1.9, -1.1)]
    for cx, cy, a, b, th in params:
        p = pts.astype(dtype)
        sd = call1("corvane_ellipse_sd_fwd", (n,), p, np.array([cx, cy], dtype), np.array([a, b], dtype),
                   np.array([th], dtype), dtype=dtype)
        ref = [mp_ellipse_sd(float(x), float(y), cx, cy, a, b, th) for x, y in p.astype(np.float64)]
        np.testing.assert_allclose(sd, ref, rtol=1e-6 if dtype == np.float32 else 1e-12, atol=1e-6 if dtype == np.float32 else 1e-13)


def test_ellipse_special_points():
    sd = lambda p, a, b: call1("corvane_ellipse_sd_fwd", (1,), np.array([p]), np.zeros(2), np.array([a, b]),
                               np.zeros(1))[0]
    assert sd([0.0, 0.0], 3.0, 1.0) == -1.0  # centre: the minor vertex
    assert sd([0.0, 0.0], 2.0, 2.0) == -2.0  # centre of a circle
    assert sd([0.0, 0.0], 1.0, 3.0) == -1.0  # a < b: exchanged axes
    assert math.copysign(1.0, sd([3.0, 0.0], 3.0, 1.0)) == 1.0  # the vertex: on the axis, not inside
    on = sd([3.0, 4.0], 5.0, 5.0)
    assert on == 0.0 and math.copysign(1.0, on) == -1.0  # on the ellipse (g = 0): -0.0
    assert sd([5.0, 0.0], 3.0, 1.0) == 2.0  # beyond the vertex
    # inside on the major axis with x*a < a^2 - b^2: off-axis closest point, distance < a - x
    assert sd([1.0, 0.0], 3.0, 1.0) > -1.0
    g = run_kernel("corvane_ellipse_sd_vjp", outs(((1, 2), np.float64), ((2,), np.float64), ((2,), np.float64),
                                                  ((1,), np.float64)), np.array([[3.0, 4.0]]), np.zeros(2),
                   np.array([5.0, 5.0]), np.zeros(1), np.ones(1))
    assert not any(v.any() for v in g)  # a point on the ellipse has zero partials


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shared", [False, True])
def test_ellipse_sd_vjp_against_finite_differences(dtype, shared):
    B, n = 3, 5
    pts = rng.normal(scale=1.5, size=(B, n, 2))
    cen = rng.normal(scale=0.3, size=(1 if shared else B, 2))
    ax = rng.uniform(0.6, 2.0, size=(1 if shared else B, 2))
    ang = rng.uniform(-1, 1, size=(1 if shared else B,))
    c = rng.normal(size=(B, n))
    args = [v.astype(dtype) for v in (pts, cen, ax, ang)]
    got = run_kernel("corvane_ellipse_sd_vjp", outs(*[(v.shape, dtype) for v in args]), *args, c.astype(dtype))
    fwd = lambda *v: call1("corvane_ellipse_sd_fwd", (B, n), *v)
    for i, g in enumerate(got):
        check_vjp_fd(fwd, [pts, cen, ax, ang], i, g.astype(np.float64), c, eps=1e-6,
                     rtol=1e-4 if dtype == np.float32 else 1e-6, atol=1e-4 if dtype == np.float32 else 1e-7)


def test_ellipse_vjp_matches_jax_autodiff_of_the_parametric_distance():
    """jax.vjp of the distance to the closest point found by a jax Newton solve in the angle parameter."""
    B, n = 2, 6
    pts = rng.normal(scale=2.0, size=(B, n, 2))
    cen, ax, ang = np.array([[0.1, -0.3], [0.0, 0.2]]), np.array([[2.0, 0.9], [1.0, 1.6]]), np.array([0.5, -0.7])

    def sd(p, c, a, t):
        co, si = jnp.cos(t)[:, None], jnp.sin(t)[:, None]
        dx, dy = p[..., 0] - c[:, None, 0], p[..., 1] - c[:, None, 1]
        x, y = co * dx + si * dy, co * dy - si * dx
        A, Bb = a[:, None, 0], a[:, None, 1]
        grid = jnp.linspace(0, 2 * jnp.pi, 2048, endpoint=False)  # start at the closest grid angle
        f = (A[..., None] * jnp.cos(grid) - x[..., None]) ** 2 + (Bb[..., None] * jnp.sin(grid) - y[..., None]) ** 2
        phi = grid[jnp.argmin(f, axis=-1)]  # then Newton on f'(phi) = 0
        for _ in range(40):
            cp, sp = jnp.cos(phi), jnp.sin(phi)
            f1 = (A * A - Bb * Bb) * sp * cp - x * A * sp + y * Bb * cp
            f2 = (A * A - Bb * Bb) * (cp * cp - sp * sp) - x * A * cp - y * Bb * sp
            phi = phi - f1 / f2
        phi = jax.lax.stop_gradient(phi)  # the distance is stationary in phi
        dist = jnp.hypot(A * jnp.cos(phi) - x, Bb * jnp.sin(phi) - y)
        inside = (x / A) ** 2 + (y / Bb) ** 2 < 1
        return jnp.where(inside, -dist, dist)

    c = rng.normal(size=(B, n))
    np.testing.assert_allclose(call1("corvane_ellipse_sd_fwd", (B, n), pts, cen, ax, ang), sd(pts, cen, ax, ang),
                               rtol=1e-10, atol=1e-10)
    got = run_kernel("corvane_ellipse_sd_vjp", outs((pts.shape, np.float64), (cen.shape, np.float64),
                                                    (ax.shape, np.float64), (ang.shape, np.float64)),
                     pts, cen, ax, ang, c)
    _, vjp = jax.vjp(sd, pts, cen, ax, ang)
    for g, w in zip(got, vjp(c)):
        np.testing.assert_allclose(g, w, rtol=1e-8, atol=1e-9)


@pytest.mark.sanitized
def test_ellipse_messages():
    p = np.zeros((2, 2))
    err = kernel_error("corvane_ellipse_sd_fwd", [((2,), np.float64)], p, np.zeros(3), np.ones(2), np.zeros(1))
    assert "buffer length 3 is not a multiple of inner size 2" in err
    err = kernel_error("corvane_ellipse_sd_fwd", [((3,), np.float64)], p, np.zeros(2), np.ones(2), np.zeros(1))
    assert "output length mismatch" in err
    err = kernel_error("corvane_ellipse_sd_vjp", outs((p.shape, np.float64), ((2,), np.float64), ((2,), np.float64),
                                                      ((1,), np.float64)), p, np.zeros(2), np.ones(2), np.zeros(1),
                       np.zeros(3))
    assert "cotangent length mismatch" in err
    (z,) = run_kernel("corvane_ellipse_sd_fwd", [((0,), np.float64)], np.zeros((0, 2)), np.zeros(3), np.ones(5),
                      np.zeros(1))
    assert z.size == 0
    assert call1("corvane_ellipse_sd_fwd", (0,), p, np.zeros(2), np.ones(2), np.zeros(0)).size == 0


# ---------------------------------------------------------------------------------------------------
# Results do not depend on the number of threads

def bits_case(call):
    """Calls large enough to be split over the pool, with shared operands summed across items."""
    r = np.random.default_rng(3)
    f = np.float64
    B, n, m, d = 6, 300, 7, 3
    x, a, b = r.normal(size=(B, n, d)), r.normal(size=(1, m, d)), r.uniform(0.5, 1, size=(1, m))
    tau, c = np.array([0.1, 0.0, 0.3, 0.2, 0.0, 1.0]), r.normal(size=(B, n))
    res = call("corvane_halfspace_sd_fwd", [((B, n), f)], x, a, b, tau)
    res += call("corvane_halfspace_sd_vjp", [(x.shape, f), (a.shape, f), (b.shape, f)], x, a, b, tau, c)
    # more points than the gradient keeps residuals for at once, items across the chunks
    x2, a2, b2, c2 = r.normal(size=(B, 1000, d)), r.normal(size=(B, 13, d)), r.uniform(0.5, 1, size=(1, 13)), r.normal(size=(B, 1000))
    res += call("corvane_halfspace_sd_vjp", [(x2.shape, f), (a2.shape, f), (b2.shape, f)], x2, a2, b2, tau, c2)
    o, u, cr = r.normal(size=(1, 5, d)), r.normal(size=(1, 5, d)), r.normal(size=(B, n, 5))
    res += call("corvane_ray_matrix_fwd", [((B, n, 5), f)], x, o, u)
    res += call("corvane_ray_matrix_vjp", [(x.shape, f), (o.shape, f), (u.shape, f)], x, o, u, cr)
    p, cen, ax, ang = r.normal(size=(B, n, 2)), r.normal(size=2), np.array([1.5, 0.7]), np.array([0.3])
    res += call("corvane_ellipse_sd_vjp", [(p.shape, f), ((2,), f), ((2,), f), ((1,), f)], p, cen, ax, ang, c)
    ua, ub = r.normal(size=(8, 3)), r.uniform(0.5, 1, size=8)
    us = r.uniform(-1, 1, size=(5000, 3))
    res += call("corvane_volume_mc", [((1,), f)], us, ua, np.array([1.5]), ub)
    res += call("corvane_volume_mc_vjp", [(ua.shape, f), (ub.shape, f)], us, ua, np.array([1.5]), ub, np.ones(1))
    ring = np.stack([np.cos(np.linspace(0, 6, 12)), np.sin(np.linspace(0, 6, 12))], -1) * 1.3
    disks = np.c_[r.normal(size=(400, 2)), r.uniform(0.2, 1.0, size=400)]
    q = ring[None] * r.uniform(0.5, 1.2, size=(400, 1, 1)) + r.normal(scale=0.5, size=(400, 1, 2))
    cb = r.normal(size=400)
    res += call("corvane_disk_overlap_vjp", [(ring.shape, f), (disks.shape, f)], ring, disks, cb)
    res += call("corvane_polygon_overlap_vjp", [(ring.shape, f), (q.shape, f)], ring, q, cb)
    return res


@pytest.mark.sanitized
def test_bits_do_not_depend_on_threads():
    assert_same_bits_on_one_cpu(bits_case)
# ---------------------------------------------------------------------------------------------------
# Monte Carlo volume


def box_halfspaces(lo, hi):
    """Axis-aligned box lo <= x <= hi as (a, b)."""
    d = len(lo)
    a = np.concatenate([np.eye(d), -np.eye(d)])
    b = np.concatenate([np.asarray(hi, float), -np.asarray(lo, float)])
    return a, b


def random_polytope(m, seed):
    """A bounded polytope around the origin: m random unit normals with offsets in [0.5, 1]."""
    r = np.random.default_rng(seed)
    a = r.normal(size=(m, 3))
    a /= np.linalg.norm(a, axis=1, keepdims=True)
    a = np.concatenate([a, box_halfspaces([-1.2] * 3, [1.2] * 3)[0]])
    b = np.concatenate([r.uniform(0.5, 1.0, size=m), np.full(6, 1.2)])
    scale = r.uniform(0.5, 2.0, size=len(a))  # rows of different norms, same set
    return a * scale[:, None], b * scale


def exact_volume(a, b):
    from scipy.spatial import ConvexHull, HalfspaceIntersection
    hs = HalfspaceIntersection(np.hstack([a, -b[:, None]]), np.zeros(a.shape[1]))
    return ConvexHull(hs.intersections).volume


def face_gradient(a, b):
    """dV/da_i = -(A_i / |a_i|) c_i and dV/db_i = A_i / |a_i| from scipy's vertices of each face."""
    from scipy.spatial import HalfspaceIntersection
    P = HalfspaceIntersection(np.hstack([a, -b[:, None]]), np.zeros(3)).intersections
    da, db = np.zeros_like(a), np.zeros_like(b)
    for i, (ai, bi) in enumerate(zip(a, b)):
        na = np.linalg.norm(ai)
        n = ai / na
        on = P[np.abs(P @ n - bi / na) < 1e-9]
        if len(on) < 3:
            continue
        u = np.cross(n, [0.3, 0.5, 0.7])
        u /= np.linalg.norm(u)
        v = np.cross(n, u)
        q = np.c_[on @ u, on @ v]
        q = q[np.argsort(np.arctan2(*(q - q.mean(0)).T[::-1]))]
        x, y = q[:, 0], q[:, 1]
        k = x * np.roll(y, -1) - y * np.roll(x, -1)
        A = k.sum() / 2
        c = n * bi / na + u * ((x + np.roll(x, -1)) * k).sum() / (6 * A) + v * ((y + np.roll(y, -1)) * k).sum() / (6 * A)
        db[i] = abs(A) / na
        da[i] = -db[i] * c
    return da, db


def jnp_volume_mc(u, a, L, b):
    norm = jnp.maximum(jnp.sqrt(jnp.sum(a * a, axis=-1)), 1e-12)
    r = ((u * L) @ a.T - b) / norm
    R = jnp.max(r, axis=-1)
    return jnp.mean(1.0 / (jnp.exp(R / 0.01) + 1.0)) * (2 * L) ** u.shape[-1]


def test_volume_mc_against_the_exact_volume():
    a, b = random_polytope(9, 4)
    u = np.random.default_rng(7).uniform(-1, 1, size=(200000, 3))
    L = np.array([1.3])
    vol = call1("corvane_volume_mc", (1,), u, a, L, b)[0]
    exact = exact_volume(a, b)
    p = exact / (2 * 1.3) ** 3
    sigma = (2 * 1.3) ** 3 * math.sqrt(p * (1 - p) / len(u))
    assert abs(vol - exact) < 4 * sigma + 0.01 * exact
    np.testing.assert_allclose(vol, jnp_volume_mc(u, a, L[0], b), rtol=1e-12)


@pytest.mark.parametrize("dtype", DTYPES)
def test_volume_mc_vjp(dtype):
    a, b = random_polytope(5, 9)
    u = np.random.default_rng(1).uniform(-1, 1, size=(3000, 3))
    L, c = np.array([1.3]), np.array([0.7])
    args = [v.astype(dtype) for v in (u, a, L, b)]
    da, db = run_kernel("corvane_volume_mc_vjp", outs((a.shape, dtype), (b.shape, dtype)), *args, c.astype(dtype))
    _, vjp = jax.vjp(lambda a, b: jnp_volume_mc(u, a, 1.3, b), a, b)
    wa, wb = vjp(0.7)
    tol = 2e-3 if dtype == np.float32 else 1e-10
    np.testing.assert_allclose(da, wa, rtol=tol, atol=tol * np.abs(wa).max())
    np.testing.assert_allclose(db, wb, rtol=tol, atol=tol * np.abs(wb).max())
    if dtype == np.float64:
        fwd = lambda a, b: call1("corvane_volume_mc", (1,), u, a, L, b)
        check_vjp_fd(fwd, [a, b], 0, da, c, eps=1e-7, rtol=1e-4, atol=1e-6)
        check_vjp_fd(fwd, [a, b], 1, db, c, eps=1e-7, rtol=1e-4, atol=1e-6)


def volume_mc_f32_reference(u, a, L, b):
    """The estimate with every operation in float32, in the kernel's order (numpy float32 scalars)."""
    f = np.float32
    norms = []
    for row in a:
        s = f(0)
        for v in row:
            s = f(s + f(v) * f(v))
        n = np.sqrt(s)
        norms.append(n if n > f(1e-12) else f(1e-12))
    S = f(0)
    for us in u:
        R = f(-np.inf)
        for row, bi, n in zip(a, b, norms):
            dot = f(0)
            for x, v in zip(us, row):
                dot = f(dot + f(f(x) * f(L)) * f(v))
            r = f(f(dot - f(bi)) / n)
            R = r if r > R else R
        S = f(S + f(1) / f(np.exp(f(R / f(0.01))) + f(1)))
    return f(f(S / f(len(u))) * f(f(2) * f(L)) ** 3)


def test_volume_mc_f32_computes_in_single_precision():
    a, b = box_halfspaces([-0.5] * 3, [0.6] * 3)
    u = np.random.default_rng(2).uniform(-1, 1, size=(64, 3)).astype(np.float32)
    got = call1("corvane_volume_mc", (1,), u, a.astype(np.float32), np.array([0.9], np.float32),
                b.astype(np.float32), dtype=np.float32)[0]
    ref = volume_mc_f32_reference(u, a, 0.9, b)
    assert abs(got - ref) <= 4 * np.spacing(ref)


@pytest.mark.sanitized
def test_volume_mc_edge_cases():
    u = np.array([[0.0, 0.0], [0.5, 0.0]])
    a, b = np.array([[1.0, 0.0]]), np.array([0.0])
    # one sample on the face (R = 0) counts 1/2; one at R = 0.05 counts 1/(1 + e^5)
    v = call1("corvane_volume_mc", (1,), u, a, np.array([0.1]), b)[0]
    assert v == pytest.approx((0.5 + 1 / (1 + math.exp(5))) / 2 * 0.2 ** 2, rel=1e-12)
    assert np.isnan(call1("corvane_volume_mc", (1,), np.zeros((0, 2)), a, np.array([1.0]), b)[0])
    da, db = run_kernel("corvane_volume_mc_vjp", outs(((1, 2), np.float64), ((1,), np.float64)), np.zeros((0, 2)),
                        a, np.array([1.0]), b, np.ones(1))
    assert not da.any() and not db.any()
    # no halfspace: every sample is inside, the value is (2L)^d and the gradient is empty
    assert call1("corvane_volume_mc", (1,), u, np.zeros((0, 2)), np.array([1.5]), np.zeros(0))[0] == 9.0
    da, db = run_kernel("corvane_volume_mc_vjp", outs(((0, 2), np.float64), ((0,), np.float64)), u,
                        np.zeros((0, 2)), np.array([1.5]), np.zeros(0), np.ones(1))
    assert da.size == 0 and db.size == 0
    assert call1("corvane_volume_mc", (1,), u, a, np.array([0.0]), b)[0] == 0.0


@pytest.mark.parametrize("case, message", [
    ("a_stride", "volume_mc: a has 3 elements, expected 2"),
    ("samples_leading", "volume_mc: samples has 8 elements, expected 4"),
    ("half_width", "volume_mc: half_width has 2 elements, expected 1"),
    ("b", "volume_mc: b has 2 elements, expected 1"),
    ("volume", "volume_mc: volume has 2 elements, expected 1"),
    ("cot", "volume_mc: cot has 0 elements, expected 1"),
    ("da", "volume_mc: da has 3 elements, expected 2"),
])
def test_volume_mc_checks_operand_sizes_up_front(case, message):
    u, a, L, b, cot = np.zeros((2, 2)), np.ones((1, 2)), np.ones(1), np.zeros(1), np.ones(1)
    vjp = case in ("cot", "da")
    outs_ = [((1,), np.float64)]
    if case == "a_stride":
        a = np.ones((1, 3))
    elif case == "samples_leading":
        u = np.zeros((2, 2, 2))
    elif case == "half_width":
        L = np.ones(2)
    elif case == "b":
        b = np.zeros(2)
    elif case == "volume":
        outs_ = [((2,), np.float64)]
    elif case == "cot":
        cot = np.zeros(0)
    if vjp:
        outs_ = [((3 if case == "da" else 2,), np.float64), ((1,), np.float64)]
        assert message in kernel_error("corvane_volume_mc_vjp", outs_, u, a, L, b, cot)
    else:
        assert message in kernel_error("corvane_volume_mc", outs_, u, a, L, b)


# ---------------------------------------------------------------------------------------------------
# Polyhedron volume


def polyhedron(a, b, dtype=np.float64):
    return call1("corvane_polyhedron_volume_fwd", (1,), a.astype(dtype), b.astype(dtype), dtype=dtype)[0]


def polyhedron_vjp(a, b, g=1.0, dtype=np.float64):
    return run_kernel("corvane_polyhedron_volume_vjp", outs((a.shape, dtype), (b.shape, dtype)), a.astype(dtype),
                      b.astype(dtype), np.array([g], dtype))


def test_polyhedron_unit_cube():
    a, b = box_halfspaces([-1] * 3, [1] * 3)
    assert polyhedron(a, b) == pytest.approx(8.0, rel=1e-14)
    da, db = polyhedron_vjp(a, b)
    np.testing.assert_allclose(db, [4.0] * 6, rtol=1e-14)
    np.testing.assert_allclose(da, -4 * np.concatenate([np.eye(3), -np.eye(3)]), atol=1e-14)
    # scaling a row leaves the volume and divides the row's cotangents
    a2, b2 = a.copy(), b.copy()
    a2[0] *= 4
    b2[0] *= 4
    assert polyhedron(a2, b2) == pytest.approx(8.0, rel=1e-14)
    da2, db2 = polyhedron_vjp(a2, b2)
    np.testing.assert_allclose(db2[0], 1.0, rtol=1e-14)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_polyhedron_volume_against_scipy_and_finite_differences(dtype, seed):
    a, b = random_polytope(10, seed)
    v = polyhedron(a, b, dtype)
    np.testing.assert_allclose(v, exact_volume(a, b), rtol=1e-6 if dtype == np.float32 else 1e-11)
    if dtype == np.float64:
        da, db = polyhedron_vjp(a, b, 0.8)
        wa, wb = face_gradient(a, b)
        np.testing.assert_allclose(da, 0.8 * wa, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(db, 0.8 * wb, rtol=1e-9, atol=1e-12)
        # The faces carry rounding of the set's own size (not of the farthest crossing of any three
        # planes), so narrow differences hold.
        fwd = lambda a, b: np.array([polyhedron(a, b)])
        check_vjp_fd(fwd, [a, b], 0, da, np.array([0.8]), eps=1e-6, rtol=1e-6, atol=1e-8)
        check_vjp_fd(fwd, [a, b], 1, db, np.array([0.8]), eps=1e-6, rtol=1e-6, atol=1e-8)
        # a redundant halfspace far outside gets no face and zero cotangents
        a3, b3 = np.vstack([a, [[0.0, 0.0, 1.0]]]), np.append(b, 50.0)
        assert polyhedron(a3, b3) == pytest.approx(v, rel=1e-12)
        da3, db3 = polyhedron_vjp(a3, b3)
        assert db3[-1] == 0 and not da3[-1].any()


@pytest.mark.parametrize("a, b, volume", [
    (np.zeros((0, 3)), np.zeros(0), math.inf),                      # no halfspace
    (np.eye(3), np.ones(3), math.inf),                              # an octant
    (np.array([1.0, 0.0, 0.0]), np.ones(1), math.inf),             # [3]: one halfspace
    (box_halfspaces([-1] * 3, [1] * 3)[0][:5], np.ones(5), math.inf),  # cube without a face
    (np.array([[1.0, 0, 0], [0, 1, 0], [-1, -1, 0], [1, 1, 0]]), np.array([1.0, 1, 1, 1]), math.inf),  # prism
    # empty sets: 0, also where they bound no volume
    (np.vstack([box_halfspaces([-1] * 3, [1] * 3)[0], [[0, 0, 0]]]), np.append(np.ones(6), -1.0), 0.0),
    (np.array([[0.0, 0, 0]]), np.array([-1.0]), 0.0),
    (np.array([[1.0, 0, 0], [-1, 0, 0]]), np.array([-1.0, -1.0]), 0.0),
    (np.array([[1.0, 0, 0], [0, 1, 0], [-1, -1, 0]]), np.array([0.0, 0.0, -1.0]), 0.0),
    (np.array([[2.0, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 1, 1]]), np.array([-2.0, -1, 1, 1, 3]), 0.0),
])
@pytest.mark.sanitized
def test_polyhedron_unbounded_and_empty_sets(a, b, volume):
    assert polyhedron(a, b) == volume
    da, db = polyhedron_vjp(a, b)
    if volume == math.inf:
        assert np.isnan(da).all() and np.isnan(db).all()
    else:
        assert not da.any() and not db.any()


@pytest.mark.sanitized
def test_polyhedron_messages():
    err = kernel_error("corvane_polyhedron_volume_fwd", [((1,), np.float64)], np.ones((2, 4)), np.ones(2))
    assert "polyhedron_volume: a must have shape [m, 3]" in err
    err = kernel_error("corvane_polyhedron_volume_fwd", [((1,), np.float64)], np.ones((2, 2, 3)), np.ones(2))
    assert "polyhedron_volume: expected a [m, 3] and b [m]" in err
    err = kernel_error("corvane_polyhedron_volume_vjp", outs(((6,), np.float64), ((2,), np.float64)),
                       np.ones((2, 4)), np.ones(2), np.ones(1))
    assert "polyhedron_volume: expected a [m, 3] and b [m]" in err
    err = kernel_error("corvane_polyhedron_volume_vjp", outs(((6,), np.float64), ((3,), np.float64)),
                       np.ones((2, 3)), np.ones(2), np.ones(1))
    assert "polyhedron_volume_vjp: output length mismatch" in err


def polyhedron_bits_cases():
    """(name, a, b, dtype): a broad set of calls whose volume and VJP bits are recorded: random,
    unit-normal and shifted polytopes, zero, NaN and infinite rows, huge and tiny scales, coplanar and
    nearly parallel normals."""
    r = np.random.default_rng(3)
    out = []
    for m in (4, 7, 12, 30, 120):
        a = r.normal(size=(m, 3))
        unit = a / np.linalg.norm(a, axis=1, keepdims=True)
        b = r.uniform(0.1, 2.0, m)
        zero, nan, inf = a.copy(), a.copy(), b.copy()
        zero[m // 2] = 0.0
        nan[m // 3, 1] = np.nan
        inf[m - 1] = np.inf
        flat = a.copy()
        flat[:, 2] = 0.0
        cases = [("random", a, b), ("unit normals", unit, np.ones(m)), ("offsets of both signs", a, r.normal(size=m)),
                 ("a zero row", zero, b), ("a NaN coefficient", nan, b), ("an infinite offset", a, inf),
                 ("normals x 1e200, offsets x 1e-100", a * 1e200, b * 1e-100), ("normals x 1e-200", a * 1e-200, b),
                 ("normals in one plane", flat, b),
                 ("unit normals and copies x (1 + 1e-13)", np.vstack([unit, unit * (1 + 1e-13)]), np.ones(2 * m))]
        for dtype in DTYPES:
            for kind, ca, cb in cases:
                if dtype == np.float32 and np.abs(ca).max(initial=0.0) > 1e30:
                    continue  # beyond f32
                out.append((f"{m} rows, {kind}, {np.dtype(dtype).name}", ca, cb, dtype))
    return out


def large_polyhedron_bits_cases():
    """(name, a, b, dtype): sets whose every row is a face, in several row orders."""
    out = []
    for m, offset, orders in [(2048, 0.0, 1), (2048, 1e3, 2), (2048, 1e6, 1), (250, 1e3, 3), (1000, 5.0, 1)]:
        a, b = tangent_planes(m, offset, seed=m)
        r = np.random.default_rng(m)
        for k in range(orders):
            q = np.arange(m)[::-1] if k == 1 else (r.permutation(m) if k else np.arange(m))
            order = ["in order", "reversed", "shuffled"][min(k, 2)] + (f" {k}" if k > 2 else "")
            out.append((f"{m} tangent planes {offset:g} away, {order}", a[q], b[q], np.float64))
    return out


def rotated(a, q):
    """a @ q.T for three columns, each element summed in the order of its three products (matmul's order
    is that of the BLAS kernel the processor picks)."""
    return ((a[:, 0:1] * q[:, 0]) + (a[:, 1:2] * q[:, 1])) + (a[:, 2:3] * q[:, 2])


def prism_normals(ang, r):
    """The rows of a prism over the polygon whose sides face the angles `ang` (unit apothem), with its
    two caps, turned by a random rotation drawn from r."""
    sides = ang.size
    return rotated(np.vstack([np.c_[np.cos(ang), np.sin(ang), np.zeros(sides)], [[0, 0, 1], [0, 0, -1]]]),
                   random_rotation(r))


def thin_prism_with_copies(sides, copies, kind, seed, thickness=1e-40):
    """A prism over a random polygon of `sides` sides with unit apothem, `thickness` thick, turned at
    random, with `copies` of its rows again (as they are, times 2, or times 1 +- 1e-13: rounded, a copy
    of a cap is a plane tilted across the thin set), shuffled; and the prism's own volume."""
    r = np.random.default_rng(seed)
    ang = np.sort(r.uniform(0, 2 * np.pi, sides))
    a = prism_normals(ang, r)
    b = np.r_[np.ones(sides), thickness, thickness]
    pick = r.choice(sides + 2, copies, replace=copies > sides + 2)
    factor = {"as they are": np.ones(copies), "times 2": np.full(copies, 2.0),
              "times 1 +- 1e-13": 1.0 + 1e-13 * r.choice([-1.0, 1.0], copies)}[kind]
    q = r.permutation(sides + 2 + copies)
    a, b = np.vstack([a, a[pick] * factor[:, None]])[q], np.r_[b, b[pick] * factor][q]
    return a, b, np.sum(np.tan(np.diff(np.r_[ang, ang[0] + 2 * np.pi]) / 2)) * 2 * thickness


# Thin sets (1e-40) bounded by more than the 64 rows the exact measure takes: prisms of 66-300 rows
# with copies of their rows, measured exactly from the cuts' faces alone or with the extremes' rows
# (the starting rows each attempt is skipped for where it would certainly refuse), and prisms whose
# every row is a face, which read 0.
THIN_POLYHEDRA = [(32, 32, "as they are"), (32, 32, "times 2"), (32, 32, "times 1 +- 1e-13"), (38, 30, "as they are"),
                  (38, 30, "times 1 +- 1e-13"), (48, 50, "times 1 +- 1e-13"), (98, 50, "times 1 +- 1e-13"),
                  (148, 150, "times 1 +- 1e-13"), (64, 0, "as they are"), (98, 0, "as they are")]


def thin_polyhedron_bits_cases():
    """(name, a, b, dtype): the THIN_POLYHEDRA prisms."""
    out = []
    for sides, copies, kind in THIN_POLYHEDRA:
        a, b, _ = thin_prism_with_copies(sides, copies, kind, seed=sides + copies)
        out.append((f"{sides + 2}-row prism 1e-40 thick, {copies} rows again {kind}", a, b, np.float64))
    return out


def polyhedron_bits_row(a, b, dtype):
    """The volume and VJP (cotangent 0.7) of one call as a table row: the volume as a hex float, each
    gradient as the SHA-256 of its bits, its NaN count and the hex floats of its other elements' largest
    magnitude and magnitudes' exact sum."""
    import hashlib
    row = [float(np.asarray(polyhedron(a, b, dtype)).reshape(())).hex()]
    for part in polyhedron_vjp(a, b, 0.7, dtype):
        mag = np.abs(np.asarray(part, np.float64).ravel())
        nan = np.isnan(mag)
        mag = mag[~nan]
        total = math.inf if np.isinf(mag).any() else math.fsum(mag)
        digest = hashlib.sha256(result_bits(part)).hexdigest()[:24]
        row.append((digest, int(nan.sum()), float(mag.max(initial=0.0)).hex(), total.hex()))
    return tuple(row)


def _ulps(got, want, dtype):
    """The ulps (of `dtype`) between two values given as hex floats; None where only one is a NaN."""
    x, y = (np.asarray(float.fromhex(v), dtype) for v in (got, want))
    if np.isnan(x) or np.isnan(y):
        return 0 if np.isnan(x) and np.isnan(y) else None
    bits = np.int32 if np.dtype(dtype) == np.float32 else np.int64

    def ordered(v):
        i = int(v.view(bits))
        return i if i >= 0 else -(i & int(np.iinfo(bits).max))
    return abs(ordered(x) - ordered(y))


def check_polyhedron_bits(cases, table):
    """Every case's row against the recorded one (polyhedron_bits.py, written by running it); a failure
    names each case that moved and by how many ulps: its volume, and each gradient's largest magnitude
    and magnitudes' sum and its NaN count (bits that differ with all three level moved between elements)."""
    assert [name for name, *_ in cases] == list(table)
    moved = []
    for name, a, b, dtype in cases:
        got, want = polyhedron_bits_row(a, b, dtype), table[name]
        if got == want:
            continue
        notes = [f"volume {want[0]} -> {got[0]} ({_ulps(got[0], want[0], dtype)} ulps)"] if got[0] != want[0] else []
        for label, g, w in zip(("da", "db"), got[1:], want[1:]):
            if g != w:
                notes.append(f"{label} bits differ, its NaNs {w[1]} -> {g[1]}, its largest magnitude moved "
                             f"{_ulps(g[2], w[2], dtype)} ulps and its magnitudes' sum {_ulps(g[3], w[3], dtype)}")
        moved.append(f"{name}: " + "; ".join(notes))
    assert not moved, "\n".join(moved)


def test_polyhedron_bits_as_recorded():
    # Every volume and gradient of the generated cases, f64 and f32, keeps the bits recorded in
    # tests/polyhedron_bits.py: a change meant to keep the bits (an order of work, a packing, a faster
    # scan) shows here, case by case, if it moves one. A change that may move them records the table
    # anew (python tests/polyhedron_bits.py) and says in its commit message which results moved.
    check_polyhedron_bits(polyhedron_bits_cases(), polyhedron_bits.SMALL)


def tangent_planes(m, offset, seed=0):
    """m random unit normals tangent to the unit sphere about c = (1, -1, 1/2) offset: every row a face."""
    r = np.random.default_rng(seed)
    a = r.normal(size=(m, 3))
    a /= np.linalg.norm(a, axis=1, keepdims=True)
    return a, rotated(a, (np.array([1.0, -1.0, 0.5]) * offset)[None, :])[:, 0] + 1.0


@pytest.mark.parametrize("m, offset", [pytest.param(60, 1e3, marks=pytest.mark.sanitized), (60, 0.0), (250, 0.0),
                                       (250, 1e3)])
def test_polyhedron_every_row_a_face(m, offset):
    # Planes tangent to a sphere: the surface grows to 2m - 4 vertices, so the cuts find the removed
    # ones among many blocks of live vertices, which leave by swap and come back in index order.
    # Against scipy's volume and faces (of the set moved back to the origin, exactly: b - a . c = 1),
    # in two row orders.
    a, b = tangent_planes(m, offset)
    c = np.array([1.0, -1.0, 0.5]) * offset
    ones = np.ones(m)
    want = exact_volume(a, ones)
    wa, wb = face_gradient(a, ones)
    wa = wa - wb[:, None] * c
    for q in (np.arange(m), np.random.default_rng(m).permutation(m)):
        assert float(polyhedron(a[q], b[q])) == pytest.approx(want, rel=1e-11)
        da, db = polyhedron_vjp(a[q], b[q])
        np.testing.assert_allclose(db, wb[q], rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(da, wa[q], rtol=1e-9, atol=1e-12 * (1 + offset))


def test_polyhedron_large_sets_bits_as_recorded():
    # Sets whose every row is a face (planes tangent to a sphere, up to 4 092 vertices on the surface,
    # about the origin and 1e3 and 1e6 away), in several row orders, keep the bits recorded in
    # tests/polyhedron_bits.py: a change to how the cuts keep or scan their vertices that keeps every
    # step in the vertices' index order keeps them.
    check_polyhedron_bits(large_polyhedron_bits_cases(), polyhedron_bits.LARGE)


def test_polyhedron_thin_sets_among_many_rows_bits_as_recorded():
    # Where the exact measure succeeds from either start it keeps the bits recorded in
    # tests/polyhedron_bits.py, gradients too; where it would refuse, 0. The copies as they are or
    # times 2 state the prism itself: its own volume, to the measure's rounding.
    check_polyhedron_bits(thin_polyhedron_bits_cases(), polyhedron_bits.THIN)
    for sides, copies, kind in THIN_POLYHEDRA:
        a, b, want = thin_prism_with_copies(sides, copies, kind, seed=sides + copies)
        v = float(polyhedron(a, b))
        if kind != "times 1 +- 1e-13":
            assert v == (pytest.approx(want, rel=1e-12) if copies else 0.0), (sides, copies, kind, v, want)


@pytest.mark.sanitized
def test_polyhedron_thin_set_with_copies_sanitized():
    a, b, want = thin_prism_with_copies(32, 32, "times 2", seed=64)
    assert float(polyhedron(a, b)) == pytest.approx(want, rel=1e-12)
    da, db = polyhedron_vjp(a, b)
    assert np.isfinite(da).all() and np.isfinite(db).all()


def test_polyhedron_halfspace_limit():
    # The largest accepted call (2048 halfspaces) runs in seconds and matches scipy; one more is refused.
    import time
    a, b = random_polytope(2042, 4)
    t0 = time.perf_counter()
    v = polyhedron(a, b)
    elapsed = time.perf_counter() - t0
    np.testing.assert_allclose(v, exact_volume(a, b), rtol=1e-9)
    assert elapsed < 60.0, elapsed
    a, b = random_polytope(2043, 4)
    message = "polyhedron_volume: 2049 halfspaces exceed the limit of 2048"
    assert message in kernel_error("corvane_polyhedron_volume_fwd", [((1,), np.float64)], a, b)
    assert message in kernel_error("corvane_polyhedron_volume_vjp", outs((a.shape, np.float64), (b.shape, np.float64)),
                                   a, b, np.ones(1))


# ---------------------------------------------------------------------------------------------------
# Polyhedron volume: repeated, parallel and infinite halfspaces


def unit_halfspaces(m, seed):
    """m random unit normals with offsets in [0.8, 1.2]: a bounded polytope around the origin for m >= 20."""
    r = np.random.default_rng(seed)
    a = r.normal(size=(m, 3))
    return a / np.linalg.norm(a, axis=1, keepdims=True), r.uniform(0.8, 1.2, m)


def repeated(a, b, rows, factors):
    """(a, b) with the given rows appended again, each scaled by its positive factor."""
    f = np.asarray(factors, float)
    return np.vstack([a, a[rows] * f[:, None]]), np.append(b, b[rows] * f)


CUBE = box_halfspaces([-1] * 3, [1] * 3)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("base, rows, factors", [
    (CUBE, [0], [1.0]),                                  # one face twice
    (CUBE, list(range(6)), [1.0] * 6),                   # every face twice
    (CUBE, [0, 0, 0], [2.0, 1.0, 3.7]),                  # a face four times, scaled
    (unit_halfspaces(20, 11), [3], [1.0]),
    (unit_halfspaces(20, 11), list(range(20)), np.linspace(0.3, 7.1, 20)),
    (unit_halfspaces(40, 5), [7, 2, 7], [1e-3, 1e3, 0.1 + 0.2]),
])
def test_polyhedron_repeated_halfspaces_count_their_face_once(dtype, base, rows, factors):
    a, b = base
    a2, b2 = repeated(a, b, rows, factors)
    tol = 1e-6 if dtype == np.float32 else 1e-12
    v = exact_volume(a, b)
    assert polyhedron(a2, b2, dtype) == pytest.approx(v, rel=tol)
    assert polyhedron(a2[::-1], b2[::-1], dtype) == pytest.approx(v, rel=tol)   # the copy comes first
    if dtype == np.float32 and not np.all(np.log2(factors) == np.round(np.log2(factors))):
        return  # f32 rounds the scaled copies to planes of their own, tilted by 1e-7
    # The face goes to the lowest-index copy; the other copies get no cotangent.
    da, db = polyhedron_vjp(a, b, 0.7, dtype)
    da2, db2 = polyhedron_vjp(a2, b2, 0.7, dtype)
    m = len(b)
    np.testing.assert_allclose(db2[:m], db, rtol=tol, atol=tol)
    np.testing.assert_allclose(da2[:m], da, rtol=tol, atol=tol)
    assert not db2[m:].any() and not da2[m:].any()


def test_polyhedron_repeated_halfspace_gradient_matches_one_sided_differences():
    # The cube with face x <= 1 three times (rows 0, 6 and 7, the last two scaled). The face's cotangent
    # goes to row 0: its difference when its plane moves in (the others then do nothing), while the
    # later copies get 0, their difference when their plane moves out. Moving every copy together
    # gives the sum of the three, the face's own derivative.
    a, b = repeated(*CUBE, [0, 0], [2.0, 0.5])
    da, db = polyhedron_vjp(a, b)
    np.testing.assert_allclose(db[[0, 6, 7]], [4.0, 0.0, 0.0], rtol=1e-14, atol=0)
    h = 1e-6
    v0 = polyhedron(a, b)
    for i in (0, 6, 7):
        e = np.zeros(len(b))
        e[i] = h * np.linalg.norm(a[i])
        inward = (v0 - polyhedron(a, b - e)) / h
        outward = (polyhedron(a, b + e) - v0) / h
        assert inward == pytest.approx(4.0, rel=1e-6) and outward == pytest.approx(0.0, abs=1e-7)
        assert db[i] * np.linalg.norm(a[i]) == pytest.approx(4.0 if i == 0 else 0.0, rel=1e-14)
    together = b * (1 + h * np.isin(np.arange(len(b)), [0, 6, 7]))
    assert (polyhedron(a, together) - v0) / h == pytest.approx(db[[0, 6, 7]] @ b[[0, 6, 7]], rel=1e-5)
    # da: tilting row 0's plane about the face's centre changes the volume at second order only;
    # scaling the normal moves the plane in, as -b_i db_i says.
    np.testing.assert_allclose(da[0], [-4.0, 0.0, 0.0], atol=1e-14)
    scaled = a.copy()
    scaled[0] *= 1 + h
    assert (polyhedron(scaled, b) - v0) / h == pytest.approx(da[0] @ a[0], rel=1e-5)


@pytest.mark.parametrize("gap", [1e-9, -1e-9, 1e-15, 0.0])
def test_polyhedron_parallel_planes_close_together(gap):
    # A second plane parallel to face x <= 1 at 1 + gap: the tighter of the two bounds the set and has
    # the whole face; offsets within a few rounding errors of each other are one plane.
    a, b = CUBE
    a2, b2 = np.vstack([a, 3 * a[:1]]), np.append(b, 3 * (1 + gap))
    v = polyhedron(a2, b2)
    assert v == pytest.approx(4 * (2 + min(gap, 0.0)), rel=1e-14)
    _, db = polyhedron_vjp(a2, b2)
    carrier = 6 if gap < -1e-12 else 0
    assert db[carrier] * np.linalg.norm(a2[carrier]) == pytest.approx(4.0, rel=1e-12)
    assert db[6 - carrier] == 0.0


@pytest.mark.parametrize("dtype", DTYPES)
def test_polyhedron_row_with_infinite_offset_bounds_nothing(dtype):
    a, b = random_polytope(12, 7)
    extra = np.array([[0.3, -1.0, 2.0], [1.0, 0.0, 0.0]])
    v = exact_volume(a, b)
    tol = 1e-6 if dtype == np.float32 else 1e-12
    assert polyhedron(np.vstack([a, extra]), np.append(b, [np.inf, np.inf]), dtype) == pytest.approx(v, rel=tol)
    da, db = polyhedron_vjp(np.vstack([a, extra]), np.append(b, [np.inf, np.inf]), 1.0, dtype)
    np.testing.assert_allclose(db[:-2], polyhedron_vjp(a, b, 1.0, dtype)[1], rtol=tol, atol=tol)
    assert not db[-2:].any() and not da[-2:].any()
    # with the infinite row as one of four, the other three bound nothing: unbounded
    assert polyhedron(np.vstack([a[:3], extra[:1]]), np.append(b[:3], np.inf), dtype) == np.inf


# ---------------------------------------------------------------------------------------------------
# Polyhedron volume: nearly coincident faces, scaled rows, empty sets


def fraction_volume(a, b):
    """The exact volume of a bounded, non-empty {x : a x <= b}, its rows read as exact binary fractions:
    the vertices from every row triple in rational arithmetic, each face's fan of tetrahedra, the face's
    vertices ordered exactly (by angle about their mean, in the plane of the two coordinates its normal
    leans on least), so long thin faces are ordered right too."""
    return _fraction_volume_exact([[float(x) for x in row] for row in np.asarray(a, float)],
                                  [float(x) for x in np.asarray(b, float)])


UNIT_CUBE = box_halfspaces([0.0] * 3, [1.0] * 3)


def random_rotation(r):
    """The orthogonal factor of normal draws with R's diagonal positive (a uniformly random rotation or
    reflection), by Gram-Schmidt in numpy's elementwise operations, whose bits do not depend on the
    processor: LAPACK's and BLAS's kernels are picked by it (an AVX-512 one rounds otherwise than an
    AVX2 one), and the thin prisms' results are recorded bit for bit."""
    g = r.normal(size=(3, 3))
    cols = []
    for j in range(3):
        v = g[:, j].copy()
        for q in cols:
            v = v - (((q[0] * v[0]) + (q[1] * v[1])) + (q[2] * v[2])) * q
        cols.append(v / np.sqrt(((v[0] * v[0]) + (v[1] * v[1])) + (v[2] * v[2])))
    return np.stack(cols, axis=1)


def test_polyhedron_nearly_coincident_faces_reported():
    # The unit cube with z + 1.1e-12 x <= 1 + 5.5e-13: each face cut on its own placed the common edge
    # of the two top faces 1e-4 apart (0.99951, 0.99994 in reverse order).
    a = np.vstack([UNIT_CUBE[0], [1.1e-12, 0.0, 1.0]])
    b = np.append(UNIT_CUBE[1], 1 + 5.5e-13)
    exact = float(fraction_volume(a, b))
    assert exact == pytest.approx(0.99999999999986, abs=5e-15)
    assert polyhedron(a, b) == pytest.approx(exact, abs=2e-16)
    assert polyhedron(a[::-1], b[::-1]) == pytest.approx(exact, abs=2e-16)


@pytest.mark.parametrize("tilt", 10.0 ** np.arange(-15, -4))
def test_polyhedron_face_tilted_against_its_neighbour(tilt):
    # The unit cube and its top face tilted by `tilt` about a random line across it, as it is and
    # rotated and moved, rows in both orders: the volume to rounding, against the exact volume of the
    # rows as given. The two top faces share their edge however poorly its position is determined.
    r = np.random.default_rng(int(-np.log10(tilt)))
    for case in range(4):
        angle = r.uniform(0, 2 * np.pi)
        w = np.array([np.cos(angle), np.sin(angle)])
        c = w @ [0.5, 0.5] + r.uniform(-0.3, 0.3)
        a = np.vstack([UNIT_CUBE[0], [tilt * w[0], tilt * w[1], 1.0]])
        b = np.append(UNIT_CUBE[1], 1 + tilt * c)
        if case % 2:
            a = a @ random_rotation(r).T
            b = b + a @ r.normal(size=3)
        for order in (slice(None), slice(None, None, -1)):
            exact = float(fraction_volume(a[order], b[order]))
            assert polyhedron(a[order], b[order]) == pytest.approx(exact, abs=1e-15)
        # db_i |a_i| is face i's area: 1 for the other faces (less a sliver of the tilt's size); the
        # two top faces (rows 2 and 6) share the top's area, as their edge is placed.
        _, db = polyhedron_vjp(a, b)
        area = db * np.linalg.norm(a, axis=1)
        np.testing.assert_allclose(area[[0, 1, 3, 4, 5]], 1.0, rtol=1e-12 + tilt)
        assert area[2] + area[6] == pytest.approx(1.0, rel=1e-12 + tilt)


@pytest.mark.parametrize("tilt", [1e-13, 1e-9])
def test_polyhedron_random_face_tilted(tilt):
    # A random polytope with one face's plane copied and tilted about a random line through the face.
    r = np.random.default_rng(55)
    a, b = unit_halfspaces(20, 3)
    axis = np.cross(a[0], r.normal(size=3))
    n = a[0] + tilt * np.cross(axis / np.linalg.norm(axis), a[0])
    a2, b2 = np.vstack([a, n]), np.append(b, n @ (a[0] * b[0]))
    for order in (slice(None), slice(None, None, -1)):
        exact = float(fraction_volume(a2[order], b2[order]))
        assert polyhedron(a2[order], b2[order]) == pytest.approx(exact, rel=4e-15)


@pytest.mark.parametrize("factor", [1e-300, 1e-160, 2.0**-600, 1e52, 1e100, 1e300, "mixed"])
def test_polyhedron_rows_scaled(factor):
    # Scaling a row changes neither its plane nor the volume, and divides its cotangents by the factor;
    # rows far from 1 once overflowed or underflowed a product of squared norms (inf).
    a, b = random_polytope(12, 5)
    f = 10.0 ** np.random.default_rng(9).uniform(-300, 300, len(b)) if factor == "mixed" else np.full(len(b), factor)
    v = polyhedron(a, b)
    da, db = polyhedron_vjp(a, b, 0.6)
    assert polyhedron(a * f[:, None], b * f) == pytest.approx(v, rel=1e-14)
    da_s, db_s = polyhedron_vjp(a * f[:, None], b * f, 0.6)
    np.testing.assert_allclose(db_s * f, db, rtol=1e-13, atol=1e-14 * np.abs(db).max())
    np.testing.assert_allclose(da_s * f[:, None], da, rtol=1e-13, atol=1e-14 * np.abs(da).max())
    assert polyhedron(UNIT_CUBE[0] * factor if factor != "mixed" else UNIT_CUBE[0],
                      UNIT_CUBE[1] * factor if factor != "mixed" else UNIT_CUBE[1]) == 1.0


@pytest.mark.parametrize("a, b", [
    (np.eye(3), np.array([1.0, 1.0, -np.inf])),                                     # three rows
    (UNIT_CUBE[0], np.append(UNIT_CUBE[1][:5], -np.inf)),                          # the cube's top at -inf
    (np.vstack([UNIT_CUBE[0], [0, 0, 0]]), np.append(UNIT_CUBE[1], -np.inf)),     # a zero row at -inf
    (np.array([[0.0, 0, 0], [1, 0, 0]]), np.array([-1e-300, 1.0])),                # a zero row below 0
    (np.array([[1e-300, 0, 0], [-1, 0, 0], [0, 1, 0]]), np.array([-1.0, 0.0, 1.0])),  # x <= -1e300, x >= 0
])
@pytest.mark.parametrize("dtype", DTYPES)
def test_polyhedron_empty_whatever_the_row_count(a, b, dtype):
    values = np.r_[np.ravel(a), b]
    if dtype == np.float32 and np.any((np.abs(values) < 1e-30) & (values != 0)):
        return  # beyond f32
    assert polyhedron(a, b, dtype) == 0.0
    da, db = polyhedron_vjp(a, b, 1.0, dtype)
    assert not da.any() and not db.any()


def test_polyhedron_row_with_infinite_coefficient_is_its_limit():
    # inf x <= 0.5 holds where x < 0: the half x <= 0 of the cube (the set came out empty, 0).
    a, b = np.vstack([CUBE[0], [np.inf, 0.0, 0.0]]), np.append(CUBE[1], 0.5)
    assert polyhedron(a, b) == 4.0
    assert polyhedron(a[::-1], b[::-1]) == 4.0
    _, db = polyhedron_vjp(a, b)
    np.testing.assert_array_equal(db, [0.0, 2.0, 2.0, 4.0, 2.0, 2.0, 0.0])


# ---------------------------------------------------------------------------------------------------
# Polyhedron volume far from the origin


def exact_grid_polytope(seed):
    """A random polytope around the origin whose normals and offsets lie on coarse binary grids, so that
    translating it by an integer multiple of a power of ten up to 1e8 is exact in f64."""
    a, b = random_polytope(12, seed)
    return np.round(a * 1024) / 1024, np.round(b * 2**20) / 2**20


@pytest.mark.parametrize("t", [1e3, 1e5, 1e6, 1e7, 1e8])
@pytest.mark.parametrize("jit", [False, True])
def test_polyhedron_far_from_the_origin(t, jit):
    from corvane import halfspaces
    f = jax.value_and_grad(halfspaces.polyhedron_volume, argnums=(0, 1))
    if jit:
        f = jax.jit(f)
    # The tetrahedron {x >= t, y >= t, z >= t, x + y + z <= 3t + 1}: volume 1/6, each db 1/2; also
    # scaled by powers of two, where the moments about the origin would overflow or lose every bit.
    a = np.array([[-1.0, 0, 0], [0, -1, 0], [0, 0, -1], [1, 1, 1]])
    corner = np.array([[0, 1, 1], [1, 0, 1], [1, 1, 0], [1, 1, 1]]) / 3
    for shift, scale in [(t, 1.0), (-t, 1.0), (t, 2.0**-330), (-t, 2.0**330)]:
        b = np.array([-shift, -shift, -shift, 3 * shift + 1]) * scale
        v, (da, db) = f(a, b)
        assert float(v) / scale**3 == pytest.approx(1 / 6, rel=1e-14)
        np.testing.assert_allclose(np.asarray(db) / scale**2, 0.5, rtol=1e-14)
        # dV/da_i = -db_i c_i, c_i the face centroid: t plus the corner tetrahedron's own.
        np.testing.assert_allclose(np.asarray(da) / scale**3, -0.5 * (shift + corner), rtol=1e-14)
    # A random polytope and its exact translate: the same volume and db; da moves by -db T.
    a, b = exact_grid_polytope(int(np.log10(t)))
    T = t * np.array([3.0, -1.0, 2.0])
    bt = b + a @ T
    assert np.array_equal(bt - a @ T, b)  # the translate is exact
    v0, (da0, db0) = f(a, b)
    v, (da, db) = f(a, bt)
    assert float(v0) == pytest.approx(exact_volume(a, b), rel=1e-12)
    assert float(v) == pytest.approx(float(v0), rel=1e-12)
    np.testing.assert_allclose(db, db0, rtol=1e-11, atol=1e-12 * np.abs(db0).max())
    np.testing.assert_allclose(da, np.asarray(da0) - np.outer(db0, T), rtol=1e-11, atol=1e-11 * t)


@pytest.mark.parametrize("t", [1e3, 1e6])
def test_polyhedron_far_from_the_origin_f32(t):
    # f32 holds these offsets exactly; the measure runs in f64 and narrows the volume once.
    a = np.array([[-1.0, 0, 0], [0, -1, 0], [0, 0, -1], [1, 1, 1]])
    b = np.array([-t, -t, -t, 3 * t + 1])
    assert polyhedron(a, b, np.float32) == np.float32(1 / 6)
    _, db = polyhedron_vjp(a, b, 1.0, np.float32)
    np.testing.assert_array_equal(db, np.float32(0.5))


# ---------------------------------------------------------------------------------------------------
# NaN operands: NaN values and NaN gradients in every target


def _family_nan_cases():
    from corvane import halfspaces
    r = np.random.default_rng(46)
    x3, cube_a, cube_b = r.normal(size=(4, 3)), *CUBE
    u = r.uniform(-1, 1, size=(300, 3))
    sq = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    # (name, function, operands, the operands it differentiates, whether a NaN in each operand reaches
    # every value ("all") or only the values of its own point or ray ("some"))
    return [
        ("halfspace_sd hard", lambda x, a, b: halfspaces.halfspace_sd(x, a, b), (x3, cube_a, cube_b), (0, 1, 2),
         ("some", "all", "all")),
        ("halfspace_sd soft", halfspaces.halfspace_sd, (x3, cube_a, cube_b, 0.1), (0, 1, 2, 3),
         ("some", "all", "all", "all")),
        ("ray_distances", halfspaces.ray_distances, (x3, r.normal(size=(2, 3)), r.normal(size=(2, 3))), (0, 1, 2),
         ("some", "some", "some")),
        ("ellipse_sd", halfspaces.ellipse_sd, (r.normal(size=(4, 2)), np.zeros(2), np.array([2.0, 1.0]), 0.3),
         (0, 1, 2, 3), ("some", "all", "all", "all")),
        ("polygon_overlap", halfspaces.polygon_overlap, (sq, sq + 0.4), (0, 1), ("all", "all")),
        ("polygon_overlap apart", halfspaces.polygon_overlap, (sq, sq + 3.0), (0, 1), ("all", "all")),
        ("volume_mc", lambda s, a, w, b: halfspaces.volume_mc(s, a, w, b), (u, cube_a, 1.5, cube_b), (1, 3),
         ("all", "all", "all", "all")),
        ("disk_overlap", halfspaces.disk_overlap, (sq, np.array([0.5, 0.5, 0.6])), (0, 1), ("all", "all")),
        ("polyhedron_volume", halfspaces.polyhedron_volume, (cube_a, cube_b), (0, 1), ("all", "all")),
        ("polyhedron_volume tetrahedron", halfspaces.polyhedron_volume,
         (np.array([[-1.0, 0, 0], [0, -1, 0], [0, 0, -1], [1, 1, 1]]), np.array([0.0, 0, 0, 1])), (0, 1),
         ("all", "all")),
    ]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("case", range(len(_family_nan_cases())), ids=[c[0] for c in _family_nan_cases()])
def test_nan_operands_give_nan_values_and_gradients(case, jit, dtype):
    name, fn, operands, wrt, reach = _family_nan_cases()[case]
    for k, operand in enumerate(operands):
        ops = [jnp.asarray(o, dtype) for o in operands]
        bad = np.array(operand, dtype)
        bad.reshape(-1)[bad.size // 2] = np.nan  # a middle element: a later row, vertex or coordinate
        ops[k] = jnp.asarray(bad)

        def value_and_grads(*d):
            value, pullback = jax.vjp(lambda *d: fn(*[d[wrt.index(i)] if i in wrt else ops[i]
                                                       for i in range(len(ops))]), *d)
            return value, pullback(jnp.ones_like(value))

        value, grads = (jax.jit(value_and_grads) if jit else value_and_grads)(*[ops[i] for i in wrt])
        nan = np.isnan(np.asarray(value))
        assert nan.all() if reach[k] == "all" else nan.any() and not nan.all(), (name, k, value)
        for i, g in zip(wrt, grads):
            g = np.asarray(g)
            # A scalar result depends on every operand element, so all of its gradient is NaN.
            want = np.isnan(g).all() if np.ndim(value) == 0 else np.isnan(g).any()
            assert want, (name, k, i, g)


# ---------------------------------------------------------------------------------------------------
# Disk-polygon and polygon-polygon overlaps

import shapely  # noqa: E402


def star(v, center=(0.0, 0.0), scale=1.0, clockwise=False, seed=None):
    r = np.random.default_rng(seed)
    ang = np.sort(r.uniform(0, 2 * np.pi, v))
    rad = r.uniform(0.5, 1.5, v) * scale
    ring = np.stack([center[0] + rad * np.cos(ang), center[1] + rad * np.sin(ang)], axis=-1)
    return ring[::-1].copy() if clockwise else ring


def shapely_disk_area(ring, disk):
    circle = shapely.Point(disk[0], disk[1]).buffer(disk[2], quad_segs=4096)
    return shapely.Polygon(ring).intersection(circle).area


def jnp_disk_overlap(ring, disk):
    """The boundary formula in jax.numpy, with every decision (crossings, clamps, flags) taken on values."""
    g = 2.399963229728653
    sg = jax.lax.stop_gradient
    A, B = ring, jnp.roll(ring, -1, axis=0)
    cx, cy, r = disk[0], disk[1], disk[2]
    Av, Bv, dv = sg(A), sg(B), sg(disk)
    S = jnp.sum(Av[:, 0] * Bv[:, 1] - Av[:, 1] * Bv[:, 0])
    sigma = jnp.where(S < 0, -1.0, 1.0)
    px, py = jnp.cos(g) * dv[2] + dv[0], jnp.sin(g) * dv[2] + dv[1]
    cross = ((Av[:, 1] > py) != (Bv[:, 1] > py)) & (
        (Bv[:, 0] - Av[:, 0]) * ((py - Av[:, 1]) / (Bv[:, 1] - Av[:, 1])) + Av[:, 0] > px)
    inside = jnp.sum(cross) % 2 == 1
    V, W = B - A, A - jnp.stack([cx, cy])
    a = jnp.sum(V * V, -1)
    h = jnp.sum(W * V, -1)
    q = jnp.sum(W * W, -1) - r * r
    d = h * h - q * a
    meets = (a != 0) & (d > 0)
    s = jnp.sqrt(jnp.where(meets, d, 1.0))
    aa = jnp.where(meets, a, 1.0)
    t_lo, t_hi = (-h - s) / aa, (s - h) / aa
    ell = jnp.where(meets, jnp.maximum(jnp.minimum(t_hi, 1.0) - jnp.maximum(t_lo, 0.0), 0.0), 0.0)
    F = lambda th: ((jnp.sin(th) * cx - jnp.cos(th) * cy) * r + r * r * th) * 0.5
    F_end = r * r * np.pi + F(g)
    arc = jnp.where(inside, np.pi * r * r, 0.0 * r)
    for t in (t_lo, t_hi):
        ok = meets & (t >= 0) & (t < 1)
        th = jnp.arctan2(W[:, 1] + t * V[:, 1], W[:, 0] + t * V[:, 0])
        th = th + jnp.where(th < g, 2 * np.pi, 0.0)
        thv, Vv = sg(th), sg(V)
        sgn = jnp.where(sigma * (jnp.cos(thv) * Vv[:, 0] + jnp.sin(thv) * Vv[:, 1]) > 0, 1.0, -1.0)
        arc = arc + jnp.sum(jnp.where(ok, sgn * (F_end - F(th)), 0.0))
    chord = jnp.sum(0.5 * (A[:, 0] * B[:, 1] - A[:, 1] * B[:, 0]) * ell)
    return sigma * chord + arc


def disk_cases():
    r = np.random.default_rng(21)
    rings = np.stack([star(9, seed=s, clockwise=bool(s % 2)) for s in range(6)])
    disks = np.c_[r.uniform(-0.8, 0.8, size=(6, 2)), r.uniform(0.3, 1.2, size=6)]
    return rings, disks


@pytest.mark.parametrize("dtype", DTYPES)
def test_disk_overlap_against_shapely(run, dtype):
    rings, disks = disk_cases()
    (area,) = run("corvane_disk_overlap_fwd", [((6,), dtype)], rings.astype(dtype), disks.astype(dtype))
    ref = [shapely_disk_area(p, d) for p, d in zip(rings.astype(dtype).astype(float), disks.astype(dtype).astype(float))]
    np.testing.assert_allclose(area, ref, rtol=1e-6 if dtype == np.float32 else 2e-7)
    np.testing.assert_allclose(area, [jnp_disk_overlap(p, d) for p, d in zip(rings.astype(dtype).astype(float),
                                                                              disks.astype(dtype).astype(float))],
                               rtol=RTOL[dtype], atol=RTOL[dtype])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shared", ["none", "polygon", "disk"])
def test_disk_overlap_vjp(dtype, shared):
    rings, disks = disk_cases()
    if shared == "polygon":
        rings = rings[:1]
    elif shared == "disk":
        disks = disks[:1]
    B = 6
    c = np.random.default_rng(4).normal(size=B)
    gp, gd = run_kernel("corvane_disk_overlap_vjp", outs((rings.shape, dtype), (disks.shape, dtype)),
                        rings.astype(dtype), disks.astype(dtype), c.astype(dtype))
    rings64, disks64 = rings.astype(dtype).astype(float), disks.astype(dtype).astype(float)
    item = lambda x, b: x[0 if len(x) == 1 else b]
    grads = [jax.grad(jnp_disk_overlap, argnums=(0, 1))(item(rings64, b), item(disks64, b)) for b in range(B)]
    want_p = [c[b] * grads[b][0] for b in range(B)]
    want_d = [c[b] * grads[b][1] for b in range(B)]
    if shared == "polygon":
        want_p = [np.stack([pairwise_sum([w[i, j] for w in want_p]) for i in range(9) for j in range(2)]).reshape(9, 2)]
    if shared == "disk":
        want_d = [np.array([pairwise_sum([w[j] for w in want_d]) for j in range(3)])]
    tol = 1e-5 if dtype == np.float32 else 1e-10
    np.testing.assert_allclose(gp, np.stack(want_p), rtol=tol, atol=tol)
    np.testing.assert_allclose(gd, np.stack(want_d), rtol=tol, atol=tol)
    if dtype == np.float64:
        fwd = lambda p, d: call1("corvane_disk_overlap_fwd", (B,), p, d)
        check_vjp_fd(fwd, [rings, disks], 0, gp, c)
        check_vjp_fd(fwd, [rings, disks], 1, gd, c)


@pytest.mark.sanitized
def test_disk_overlap_special_cases():
    sq = np.array([[-1.0, -1.0], [1.0, -1.0], [1.0, 1.0], [-1.0, 1.0]])
    area = lambda ring, disk: call1("corvane_disk_overlap_fwd", (1,), ring, np.array(disk, float))[0]
    assert area(sq * 0.1, [0, 0, 1]) == pytest.approx(0.04, rel=1e-14)  # polygon inside the disk
    assert area(sq * 5, [0, 0, 1]) == pytest.approx(math.pi, rel=1e-14)  # disk inside the polygon
    assert area(sq, [10, 0, 1]) == 0.0
    assert area(sq[::-1], [0.5, 0.2, 0.9]) == pytest.approx(area(sq, [0.5, 0.2, 0.9]), rel=1e-14)
    gp, gd = run_kernel("corvane_disk_overlap_vjp", outs((sq.shape, np.float64), ((3,), np.float64)), sq * 5,
                        np.array([0.0, 0, 1.5]), np.array([2.0]))
    assert not gp.any() and gd == pytest.approx([0, 0, 2 * math.pi * 1.5 * 2], rel=1e-14)
    gp, gd = run_kernel("corvane_disk_overlap_vjp", outs((sq.shape, np.float64), ((3,), np.float64)), sq * 0.1,
                        np.array([0.0, 0, 1.5]), np.array([2.0]))
    assert not gd.any()
    np.testing.assert_allclose(gp, 2 * 0.5 * 0.2 * np.array([[-1, -1], [1, -1], [1, 1], [-1, 1]]), rtol=1e-14)



# Vertices exactly on the circle and edges tangent to it: (ring, disk, exact area, or None for shapely's
# intersection with a 16384-gon, whose area is within 3e-8 relative).
HEXAGON = [[math.cos(k * math.pi / 3), math.sin(k * math.pi / 3)] for k in range(6)]
DISK_ON_CIRCLE = [
    pytest.param([[0, 0], [2, 0], [2, 2], [0, 2]], [0, 0, 2], math.pi, id="quarter-disk"),  # far edges tangent
    pytest.param(HEXAGON, [0, 0, 1], 3 * math.sqrt(3) / 2, id="hexagon"),  # on the circle up to rounding
    pytest.param([[5, 0], [0, 5], [-5, 0], [0, -5]], [0, 0, 5], 50.0, id="inscribed"),
    pytest.param([[5, 0], [7, 1], [7, -1]], [0, 0, 5], 0.0, id="touching-outside"),
    pytest.param([[-5, 5], [5, 5], [5, 7], [-5, 7]], [0, 0, 5], 0.0, id="tangent-edge"),
    pytest.param([[3, 4], [4, -3], [9, 0]], [0, 0, 5], None, id="chord"),
    pytest.param([[3, 4], [-3, 4], [0, 9]], [0, 0, 5], None, id="chord-and-cap"),
    pytest.param([[-4, 3], [0, -1], [4, 3], [0, 8]], [0, 0, 5], None, id="crossing-at-vertices"),
    pytest.param([[0, 0], [5, 0], [5, 5]], [0, 0, 5], None, id="leaving-along-tangent"),
    pytest.param([[1, 1], [1, 3], [0, 2]], [1, 1, 1], None, id="vertex-at-centre"),
]


def every_start(ring):
    """The ring from every starting vertex, in both orientations: [2n, n, 2]."""
    ring = np.asarray(ring, float)
    return np.stack([np.roll(r, s, axis=0) for r in (ring, ring[::-1]) for s in range(len(ring))])


def shapely_disk_area_fine(ring, disk):
    return shapely.Polygon(ring).intersection(shapely.Point(disk[0], disk[1]).buffer(disk[2], quad_segs=4096)).area


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("ring, disk, exact", DISK_ON_CIRCLE)
def test_disk_overlap_vertices_on_the_circle(run, dtype, ring, disk, exact):
    rings = every_start(ring).astype(dtype)
    disks = np.tile(np.asarray(disk, dtype), (len(rings), 1))
    (area,) = run("corvane_disk_overlap_fwd", [((len(rings),), dtype)], rings, disks)
    ref = shapely_disk_area_fine(rings[0].astype(float), disks[0].astype(float))
    if exact is not None and dtype == np.float64:
        np.testing.assert_allclose(area, exact, rtol=1e-14, atol=1e-14)
    np.testing.assert_allclose(area, ref, rtol=1e-7 if dtype == np.float64 else 1e-6, atol=1e-12)


def one_sided_differences(rings, disks, h=1e-9):
    """(left, right) differences of every item's area in each polygon and disk coordinate: [2, B, 2n + 3]."""
    B, n = rings.shape[0], rings.shape[1]
    steps = np.eye(2 * n + 3)
    shifted = lambda sign: [np.concatenate([rings.reshape(B, 1, -1) + sign * h * steps[:, :2 * n],
                                            disks[:, None, :] + sign * h * steps[:, 2 * n:]], axis=-1)]
    area = lambda x: call1("corvane_disk_overlap_fwd", (x.shape[0] * x.shape[1],),
                           x[..., :2 * n].reshape(-1, n, 2), x[..., 2 * n:].reshape(-1, 3)).reshape(x.shape[:2])
    base = call1("corvane_disk_overlap_fwd", (B,), rings, disks)[:, None]
    up, down = area(shifted(1)[0]), area(shifted(-1)[0])
    return np.stack([(base - down) / h, (up - base) / h])


@pytest.mark.sanitized
@pytest.mark.parametrize("ring, disk, exact", DISK_ON_CIRCLE)
def test_disk_overlap_vjp_vertices_on_the_circle(ring, disk, exact):
    """The area's derivative, one-sided where the area has a kink: each cotangent equals the left or the
    right difference quotient."""
    rings = every_start(ring)
    B, n = rings.shape[0], rings.shape[1]
    disks = np.tile(np.asarray(disk, float), (B, 1))
    gp, gd = run_kernel("corvane_disk_overlap_vjp", outs((rings.shape, np.float64), (disks.shape, np.float64)),
                        rings, disks, np.ones(B))
    got = np.concatenate([gp.reshape(B, -1), gd], axis=1)
    left, right = one_sided_differences(rings, disks)
    assert np.all(np.minimum(abs(got - left), abs(got - right)) < 1e-4 * np.maximum(1, abs(got))), (got, left, right)
    if exact == math.pi:  # the quarter disk grows with the radius as pi r / 2
        np.testing.assert_allclose(gd[:, 2], math.pi, rtol=1e-13)
    g32 = run_kernel("corvane_disk_overlap_vjp", outs((rings.shape, np.float32), (disks.shape, np.float32)),
                     rings.astype(np.float32), disks.astype(np.float32), np.ones(B, np.float32))
    g64 = run_kernel("corvane_disk_overlap_vjp", outs((rings.shape, np.float64), (disks.shape, np.float64)),
                     rings.astype(np.float32).astype(float), disks.astype(np.float32).astype(float), np.ones(B))
    for a, b in zip(g32, g64):
        assert np.array_equal(a, b.astype(np.float32))


def star_disk_area(ring, disk):
    """Area inside the disk of a ring star-shaped around its centre: the integral over the angle of
    min(R, r)^2 / 2, R the ring's distance from the centre in that direction (quad per edge)."""
    from scipy import integrate
    c, r = np.asarray(disk[:2]), disk[2]
    total = 0.0
    for P, Q in zip(ring - c, np.roll(ring, -1, axis=0) - c):
        E = Q - P
        a0 = math.atan2(P[1], P[0])
        da = (math.atan2(Q[1], Q[0]) - a0 + math.pi) % (2 * math.pi) - math.pi
        R = lambda t: (P[0] * E[1] - P[1] * E[0]) / (math.cos(t) * E[1] - math.sin(t) * E[0])
        total += integrate.quad(lambda t: 0.5 * min(R(t), r) ** 2, a0, a0 + da, epsabs=1e-14, epsrel=1e-13)[0]
    return abs(total)


def test_disk_overlap_vertices_next_to_the_circle():
    """Vertices a few ulps inside or outside the circle (or on it): every edge must agree with its
    neighbours about which side its shared vertex lies on."""
    r = np.random.default_rng(32)
    B, n = 60, 6
    centres, radii = r.normal(size=(B, 2)), r.uniform(0.3, 2.0, B)
    ang = np.sort(r.uniform(0, 2 * np.pi, (B, n)), axis=1)
    scale = np.where(r.random((B, n)) < 0.6, 1 + r.integers(-4, 5, (B, n)) * 2.0**-52, r.uniform(0.5, 1.5, (B, n)))
    rings = centres[:, None, :] + (radii[:, None] * scale)[..., None] * np.stack([np.cos(ang), np.sin(ang)], -1)
    rings = np.concatenate([rings, rings[:, ::-1]])
    disks = np.tile(np.c_[centres, radii], (2, 1))
    area = call1("corvane_disk_overlap_fwd", (2 * B,), rings, disks)
    ref = [star_disk_area(p, d) for p, d in zip(rings, disks)]
    np.testing.assert_allclose(area, ref, rtol=1e-11, atol=1e-13)
    gp, gd = run_kernel("corvane_disk_overlap_vjp", outs((rings.shape, np.float64), (disks.shape, np.float64)),
                        rings, disks, np.ones(2 * B))
    left, right = one_sided_differences(rings, disks)
    got = np.concatenate([gp.reshape(2 * B, -1), gd], axis=1)
    assert np.all(np.minimum(abs(got - left), abs(got - right)) < 1e-4 * np.maximum(1, abs(got)))


# ---------------------------------------------------------------------------------------------------
# Disk overlap: the boundary through the circle at the golden angle, extreme scales and offsets,
# non-finite operands

G = 2.399963229728653  # the golden angle, pi (3 - sqrt 5): a point of the circle no layout favours


def on_circle(angle, disk=(0.0, 0.0, 1.0)):
    return [disk[0] + disk[2] * math.cos(angle), disk[1] + disk[2] * math.sin(angle)]


def sunflower_hull(m, scale=1.0):
    """The convex hull of the points (cos kG, sin kG), k = 1..m, times scale: inscribed in the unit circle
    at scale 1, with a vertex at the angle G."""
    pts = [on_circle(k * G) for k in range(1, m + 1)]
    return np.array(shapely.MultiPoint(pts).convex_hull.exterior.coords)[:-1] * scale


def shoelace(ring):
    ring = np.asarray(ring, float)
    return 0.5 * abs(np.sum(ring[:, 0] * np.roll(ring[:, 1], -1) - ring[:, 1] * np.roll(ring[:, 0], -1)))


# The point of the unit circle at G (rounded) and the tangent there.
P_G, T_G = np.array([-0.7373688780783196, 0.6754902942615238]), np.array([-0.6754902942615238, -0.7373688780783196])
X3, Y3 = 3 * P_G


def cap_area(p, b):
    """The area of the unit disk on the far side of the chord from p (on the circle) towards b, with
    mpmath: (alpha - sin alpha) / 2 for the chord's central angle alpha."""
    with mpmath.workdps(40):
        p, b = [mpmath.mpf(float(v)) for v in p], [mpmath.mpf(float(v)) for v in b]
        u = [b[0] - p[0], b[1] - p[1]]
        norm = mpmath.sqrt(u[0] ** 2 + u[1] ** 2)
        chord = -2 * (p[0] * u[0] + p[1] * u[1]) / norm
        alpha = 2 * mpmath.asin(chord / 2)
        return float((alpha - mpmath.sin(alpha)) / 2)
# The polygon's boundary through the point of the circle at the angle G: (ring, disk, exact area or
# None for shapely's, with a 16384-gon).
GOLDEN_POINT = [
    pytest.param([P_G, [-3.0, 0.2], [-2.0, 3.0]], [0, 0, 1], 0.0, id="vertex-touching-outside"),
    pytest.param([P_G, [-2.0, -0.5], [0.5, 2.0]], [0, 0, 1], cap_area(P_G, [0.5, 2.0]), id="vertex-crossing-cap"),
    pytest.param([P_G, [1.5, -0.2], [-1.5, 2.0]], [0, 0, 1], None, id="vertex-crossing"),
    pytest.param([P_G, 0.3 * P_G + T_G, 0.2 * P_G - T_G], [0, 0, 1], None, id="vertex-touching-inside"),
    pytest.param([[X3 - 3, Y3], [X3 + 3, Y3], [X3 + 3, Y3 + 9], [X3 - 3, Y3 + 9]], [0, 0, 3], None, id="edge-crossing"),
    pytest.param([P_G + 2 * T_G, P_G - 2 * T_G, -2 * P_G - 2 * T_G, -2 * P_G + 2 * T_G], [0, 0, 1], math.pi,
                 id="edge-tangent-inside"),
    pytest.param([P_G + 2 * T_G, P_G - 2 * T_G, 4 * P_G - 2 * T_G, 4 * P_G + 2 * T_G], [0, 0, 1], 0.0,
                 id="edge-tangent-outside"),
    pytest.param(sunflower_hull(39), [0, 0, 1], shoelace(sunflower_hull(39)), id="sunflower-inscribed"),
    pytest.param(sunflower_hull(12, 1.2), [0, 0, 1], None, id="sunflower-around"),
    # A spike through the disk and back (zero area): its crossings cancel whatever their order.
    pytest.param([[-1, -3], [2, 1], [-2, 2], [2, 1]], [0, -2, 1], 0.0, id="spike-through"),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("ring, disk, exact", GOLDEN_POINT)
def test_disk_overlap_boundary_through_a_point_of_the_circle(run, dtype, ring, disk, exact):
    """Where the boundary passes through a point of the circle (a vertex on it, an edge crossing or
    touching it there), every start and both orientations give the true area."""
    rings = every_start(ring).astype(dtype)
    disks = np.tile(np.asarray(disk, dtype), (len(rings), 1))
    (area,) = run("corvane_disk_overlap_fwd", [((len(rings),), dtype)], rings, disks)
    if exact is not None and dtype == np.float64:
        np.testing.assert_allclose(area, exact, rtol=1e-9 if exact < 1e-3 else 1e-14, atol=1e-14)
    if exact is None or exact > 1e-3:
        ref = shapely_disk_area_fine(rings[0].astype(float), disks[0].astype(float))
        np.testing.assert_allclose(area, ref, rtol=1e-7 if dtype == np.float64 else 1e-6, atol=1e-12)
    else:  # nothing or a sliver (rounded to f32, the vertex leaves the circle by ~1e-8)
        np.testing.assert_allclose(area, exact, atol=1e-12 if dtype == np.float64 else 1e-8)


@pytest.mark.parametrize("ring, disk, exact", GOLDEN_POINT)
def test_disk_overlap_vjp_boundary_through_a_point_of_the_circle(run, ring, disk, exact):
    """Each cotangent is the left or the right difference quotient of the area (one-sided where the area
    has a kink: a vertex or an edge on the circle)."""
    rings = every_start(ring)
    B = rings.shape[0]
    disks = np.tile(np.asarray(disk, float), (B, 1))
    gp, gd = run("corvane_disk_overlap_vjp", outs((rings.shape, np.float64), (disks.shape, np.float64)), rings, disks,
                 np.ones(B))
    got = np.concatenate([gp.reshape(B, -1), gd], axis=1)
    left, right = one_sided_differences(rings, disks)
    assert np.all(np.minimum(abs(got - left), abs(got - right)) < 1e-4 * np.maximum(1, abs(got))), (got, left, right)
    if exact == math.pi:  # the disk inside the polygon (the tangent edge cuts off a cap of ~1e-16 at most)
        np.testing.assert_allclose(gd, np.tile([0, 0, 2 * math.pi], (B, 1)), atol=1e-7)
        np.testing.assert_allclose(gp, 0.0, atol=1e-7)


@pytest.mark.parametrize("dtype", DTYPES)
def test_disk_overlap_sunflower_layouts(run, dtype):
    """Convex hulls of golden-angle point sets, whose first point lies at the angle G: inscribed in
    the unit circle (the overlap is the hull itself) and enlarged around it, in both orientations."""
    hulls = [sunflower_hull(m, s) for m in range(4, 61) for s in (1.0, 1.15)]
    hulls += [h[::-1] for h in hulls]
    n = max(len(h) for h in hulls)
    rings = np.stack([np.vstack([h, np.repeat(h[-1:], n - len(h), 0)]) for h in hulls]).astype(dtype)  # padded
    disks = np.tile(np.array([0.0, 0.0, 1.0], dtype), (len(hulls), 1))
    (area,) = run("corvane_disk_overlap_fwd", [((len(hulls),), dtype)], rings, disks)
    ref = [shapely_disk_area_fine(h.astype(dtype).astype(float), [0.0, 0.0, 1.0]) for h in hulls]
    np.testing.assert_allclose(area, ref, rtol=1e-7 if dtype == np.float64 else 1e-6)
    if dtype == np.float64:
        inscribed = np.array([i % 2 == 0 for i in range(len(hulls))])
        np.testing.assert_allclose(area[inscribed], [shoelace(h) for h, k in zip(hulls, inscribed) if k], rtol=1e-13)


PENTAGON = [[1.3 * math.cos(2 * math.pi * k / 5 + 0.3) + 0.2, 1.1 * math.sin(2 * math.pi * k / 5 + 0.3)] for k in range(5)]


def scaled_cases():
    """The pentagon and the random stars against their disks, all 9-gons (the pentagon with repeated
    vertices)."""
    rings, disks = disk_cases()
    pent = np.array(PENTAGON + [PENTAGON[-1]] * 4)
    return np.concatenate([pent[None], rings]), np.concatenate([[[0.1, -0.2, 1.0]], disks])


@pytest.mark.sanitized
@pytest.mark.parametrize("dtype, scales", [
    (np.float64, [1e-150, 1e-120, 1e-90, 1e-78, 1e-40, 1e40, 1e78, 1e90, 1e120, 1e150]),
    (np.float32, [1e-15, 1e-8, 1e8, 1e15]),
])
def test_disk_overlap_at_extreme_scales(run, dtype, scales):
    """Scaling the polygon and the disk by s scales the area by s^2 and the gradients by s."""
    rings, disks = scaled_cases()
    B = len(rings)
    (base,) = run("corvane_disk_overlap_fwd", [((B,), np.float64)], rings, disks)
    gp0, gd0 = run("corvane_disk_overlap_vjp", outs((rings.shape, np.float64), (disks.shape, np.float64)), rings,
                   disks, np.ones(B))
    tol = 1e-13 if dtype == np.float64 else 1e-5
    for s in scales:
        r, d = (rings * s).astype(dtype), (disks * s).astype(dtype)
        (area,) = run("corvane_disk_overlap_fwd", [((B,), dtype)], r, d)
        np.testing.assert_allclose(area.astype(float) / s**2, base, rtol=tol, atol=tol, err_msg=f"s = {s}")
        gp, gd = run("corvane_disk_overlap_vjp", outs((r.shape, dtype), (d.shape, dtype)), r, d, np.ones(B, dtype))
        np.testing.assert_allclose(gp.astype(float) / s, gp0, rtol=tol, atol=tol * 10, err_msg=f"s = {s}")
        np.testing.assert_allclose(gd.astype(float) / s, gd0, rtol=tol, atol=tol * 10, err_msg=f"s = {s}")


@pytest.mark.parametrize("r", [1e-30, 1e-100, 1e-150])
def test_disk_overlap_disk_and_polygon_of_far_apart_sizes(run, r):
    """A tiny disk inside a unit square and a tiny square inside a unit disk (next to its centre): exact
    areas."""
    sq = np.array([[-1.0, -1.0], [1.0, -1.0], [1.0, 1.0], [-1.0, 1.0]])
    rings, disks = np.stack([sq, sq * r]), np.array([[0.1, 0.2, r], [0.5 * r, 0.25 * r, 1.0]])
    (area,) = run("corvane_disk_overlap_fwd", [((2,), np.float64)], rings, disks)
    np.testing.assert_allclose(area, [math.pi * r * r, 4 * r * r], rtol=1e-14)
    gp, gd = run("corvane_disk_overlap_vjp", outs((rings.shape, np.float64), (disks.shape, np.float64)), rings, disks,
                 np.ones(2))
    np.testing.assert_allclose(gd, [[0, 0, 2 * math.pi * r], [0, 0, 0]], rtol=1e-14, atol=0)
    np.testing.assert_allclose(gp[0], 0.0, atol=0)
    np.testing.assert_allclose(gp[1], r * np.array([[-1, -1], [1, -1], [1, 1], [-1, 1]]), rtol=1e-14)


@pytest.mark.parametrize("offset", [1e3, 1e6, 1e8])
def test_disk_overlap_far_from_the_origin(run, offset):
    """Moving the polygon and the disk together (by an exact shift) changes neither the area nor the
    gradients: the walk measures everything relative to the disk."""
    rings, disks = scaled_cases()
    rings, disks = np.round(rings * 2**20) / 2**20, np.round(disks * 2**20) / 2**20  # exact after the shift
    B, o = len(rings), np.array([offset, -0.7 * offset])
    moved_rings, moved_disks = rings + o, np.c_[disks[:, :2] + o, disks[:, 2]]
    assert np.array_equal(moved_rings - o, rings) and np.array_equal(moved_disks[:, :2] - o, disks[:, :2])
    (area,), (moved,) = (run("corvane_disk_overlap_fwd", [((B,), np.float64)], r, d)
                         for r, d in ((rings, disks), (moved_rings, moved_disks)))
    np.testing.assert_allclose(area, [shapely_disk_area_fine(r, d) for r, d in zip(rings, disks)], rtol=1e-7)
    np.testing.assert_array_equal(moved, area)
    grads = [run("corvane_disk_overlap_vjp", outs((r.shape, np.float64), (d.shape, np.float64)), r, d, np.ones(B))
             for r, d in ((rings, disks), (moved_rings, moved_disks))]
    for g, h in zip(*grads):
        np.testing.assert_array_equal(g, h)


@pytest.mark.sanitized
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("where", ["cx", "cy", "r", "x", "y"])
def test_disk_overlap_non_finite_operands(run, where, value):
    """A NaN or infinite coordinate or radius gives a NaN area and NaN gradients for its item only."""
    rings, disks = disk_cases()
    rings, disks = rings[:2].copy(), disks[:2].copy()
    if where in ("x", "y"):
        rings[0, 3, "xy".index(where)] = value
    else:
        disks[0, ["cx", "cy", "r"].index(where)] = value
    good = rings[1:], disks[1:]
    (area,) = run("corvane_disk_overlap_fwd", [((2,), np.float64)], rings, disks)
    assert np.isnan(area[0]) and area[1] == call1("corvane_disk_overlap_fwd", (1,), *good)[0]
    gp, gd = run("corvane_disk_overlap_vjp", outs((rings.shape, np.float64), (disks.shape, np.float64)), rings, disks,
                 np.ones(2))
    assert np.isnan(gp[0]).all() and np.isnan(gd[0]).all()
    want = run_kernel("corvane_disk_overlap_vjp", outs((good[0].shape, np.float64), (good[1].shape, np.float64)), *good,
                      np.ones(1))
    np.testing.assert_array_equal(gp[1:], want[0])
    np.testing.assert_array_equal(gd[1:], want[1])


def test_disk_overlap_nan_through_the_module():
    from corvane import halfspaces
    ring = jnp.asarray(disk_cases()[0][0])
    for dtype in (jnp.float32, jnp.float64):
        disk = jnp.array([jnp.nan, 0.0, 1.0], dtype)
        assert np.isnan(halfspaces.disk_overlap(ring.astype(dtype), disk))
        gp, gd = jax.jit(jax.grad(halfspaces.disk_overlap, argnums=(0, 1)))(ring.astype(dtype), disk)
        assert np.isnan(gp).all() and np.isnan(gd).all()


def test_disk_overlap_radius_sign_and_zero(run):
    """A negative radius measures the disk of radius |r| (its gradient in r changes sign); a zero radius
    has no area and zero gradients."""
    rings, disks = disk_cases()
    B = len(rings)
    flipped, zero = disks * [1, 1, -1], disks * [1, 1, 0]
    areas = [run("corvane_disk_overlap_fwd", [((B,), np.float64)], rings, d)[0] for d in (disks, flipped, zero)]
    np.testing.assert_allclose(areas[1], areas[0], rtol=1e-13)
    np.testing.assert_array_equal(areas[2], 0.0)
    grads = [run("corvane_disk_overlap_vjp", outs((rings.shape, np.float64), (disks.shape, np.float64)), rings, d,
                 np.ones(B)) for d in (disks, flipped, zero)]
    np.testing.assert_allclose(grads[1][0], grads[0][0], rtol=1e-12, atol=1e-13)
    np.testing.assert_allclose(grads[1][1], grads[0][1] * [1, 1, -1], rtol=1e-12, atol=1e-13)
    assert not grads[2][0].any() and not grads[2][1].any()


# ---------------------------------------------------------------------------------------------------
# Disk overlap at ties: the sum over edges of the disk's intersection with the triangle (centre, edge),
# against the exact area of the f64 (or f32) inputs in mpmath


def mp_disk_area(ring, disk, dps=60, as_mpf=False):
    """The exact overlap of the inputs' binary values: each edge split at its exact crossings with the
    circle; a piece inside the disk adds its triangle with the centre, one outside its sector. (mpf
    inputs are taken as they are; as_mpf returns the mpf.)"""
    with mpmath.workdps(dps):
        mpf = lambda v: v if isinstance(v, mpmath.mpf) else mpmath.mpf(float(v))
        cx, cy, r = (mpf(v) for v in disk)
        pts = [(mpf(x) - cx, mpf(y) - cy) for x, y in ring]
        total = mpmath.mpf(0)
        for A, B in zip(pts, pts[1:] + pts[:1]):
            V = (B[0] - A[0], B[1] - A[1])
            a = V[0] ** 2 + V[1] ** 2
            if a == 0:
                continue
            h = A[0] * V[0] + A[1] * V[1]
            d = h * h - (A[0] ** 2 + A[1] ** 2 - r * r) * a
            roots = [(-h - mpmath.sqrt(d)) / a, (-h + mpmath.sqrt(d)) / a] if d > 0 else []
            ts = [mpmath.mpf(0)] + [t for t in roots if 0 < t < 1] + [mpmath.mpf(1)]
            for t0, t1 in zip(ts, ts[1:]):
                P, Q, M = ((A[0] + t * V[0], A[1] + t * V[1]) for t in (t0, t1, (t0 + t1) / 2))
                cross = P[0] * Q[1] - P[1] * Q[0]
                if M[0] ** 2 + M[1] ** 2 < r * r:
                    total += cross / 2
                else:
                    total += r * r / 2 * mpmath.atan2(cross, P[0] * Q[0] + P[1] * Q[1])
        return abs(total) if as_mpf else float(abs(total))


def check_disk_areas(rings, disks, dtype, tol, dps=60):
    """Every start and both orientations of each ring (rings [B, n, 2], disks [B, 3]) against the exact
    area (mpmath at dps digits), within tol r^2 (plus f32's rounding of the result), and within
    [0, min(pi r^2, polygon)] as closely. (f32 operands are widened: the same tol holds.)"""
    rings, disks = np.asarray(rings, dtype), np.asarray(disks, dtype)
    every = np.concatenate([every_start(p) for p in rings]).astype(dtype)
    count = every.shape[0] // rings.shape[0]
    tiled = np.repeat(disks, count, axis=0)
    area = call1("corvane_disk_overlap_fwd", (len(every),), every, tiled, dtype=dtype).astype(float)
    exact = np.repeat([mp_disk_area(p, d, dps) for p, d in zip(rings, disks)], count)
    r2 = tiled[:, 2].astype(float) ** 2
    slack = tol * r2 + (exact * 2.0**-23 if dtype == np.float32 else 0.0)
    np.testing.assert_array_less(abs(area - exact), slack + 1e-300)
    own = [abs(float(sum(Fraction(x) * Fraction(y2) - Fraction(y) * Fraction(x2)
                             for (x, y), (x2, y2) in zip(p.tolist(), np.roll(p, -1, 0).tolist())) / 2))
           for p in rings.astype(float)]
    cap = np.minimum(np.pi * r2, np.repeat(own, count))
    assert np.all(area >= -tol * r2) and np.all(area <= cap + slack)
    return area, exact


BOX, BOX_DISK = [[0.3, -1.0], [2.0, -1.0], [2.0, 1.0], [0.3, 1.0]], [0.1 + 0.2, 0.0, 1.0]
SLIVER = [[-0.7373687922131417, 0.6754903879931473], [-0.737370143192443, 0.6754889132542119],
          [-0.7373694669654228, 0.6754896499481899]]
LONG_SQUARE = [[-1e8, -1e8], [1e8, -1e8], [1e8, 1e8], [-1e8, 1e8]]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("ring, disk", [
    pytest.param(BOX, BOX_DISK, id="corners-at-touching-points"),  # y = +-1 tangent, x = 0.3 through the centre
    pytest.param(SLIVER, [0.0, 0.0, 1.0], id="sliver-across-the-circle"),  # true area 1.0e-15
    pytest.param(LONG_SQUARE, [1e8, 0.3e8, 1.0], id="small-disk-on-a-long-edge"),  # pi / 2
])
def test_disk_overlap_reported_ties(dtype, ring, disk):
    area, exact = check_disk_areas([ring], [disk], dtype, 1e-14)
    if ring is not SLIVER:
        np.testing.assert_allclose(area, np.pi / 2, rtol=1e-15 if dtype == np.float64 else 1e-7)
    elif dtype == np.float64:
        np.testing.assert_allclose(area, exact, rtol=1e-6)  # 1.0e-15, within 1e-21


def decimal_boxes(seed, count):
    """Boxes of decimal corners (k / 10, sums such as 0.1 + 0.2) with inscribed disks, disks centred on
    an edge or on a corner, and disks tangent to an edge."""
    r = np.random.default_rng(seed)
    rings, disks = [], []
    for _ in range(count):
        x0, y0 = r.integers(-30, 30, 2) / 10 + r.integers(1, 4) / 10  # a sum, a few ulps off k / 10
        half = r.integers(1, 20) / 10
        x1, y1 = x0 + 2 * half, y0 + 2 * half
        box = [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]
        mx, my = x0 + half, y0 + half
        for c in ([mx, my], [x0, my], [mx, y1], [x1, y0], [mx, y1 + half]):
            rings.append(box)
            disks.append(c + [half])
    return np.array(rings), np.array(disks)


@pytest.mark.parametrize("dtype", DTYPES)
def test_disk_overlap_decimal_boxes(dtype):
    rings, disks = decimal_boxes(55, 24)
    area, _ = check_disk_areas(rings, disks, dtype, 1e-14)
    if dtype == np.float64:  # inscribed pi r^2, on an edge pi r^2 / 2, on a corner pi r^2 / 4, tangent 0
        parts = np.repeat(np.tile([1, 0.5, 0.5, 0.25, 0], 24), 8)
        np.testing.assert_allclose(area, parts * np.pi * np.repeat(disks[:, 2], 8) ** 2, rtol=1e-6, atol=1e-12)


def corner_boxes(seed, count, spread):
    """Boxes with a corner at, or within spread r of, a point where an edge's line touches the circle."""
    r = np.random.default_rng(seed)
    rings, disks = [], []
    for _ in range(count):
        c, rad = np.round(r.uniform(-2, 2, 2), 1), np.round(r.uniform(0.2, 2), 1)
        dx, dy = spread * rad * r.choice([0.0, 1.0, -1.0], 2) * r.uniform(0.1, 1, 2)
        w, h = np.round(r.uniform(0.1, 3, 2), 1)
        # The top left corner near the top touching point, the box to the right and below it.
        box = np.array([[dx, dy - h * rad], [dx + w * rad, dy - h * rad], [dx + w * rad, dy], [dx, dy]])
        box[:, 1] += rad
        flip = r.choice([1.0, -1.0], 2)
        box = box * flip if flip[0] * flip[1] > 0 else (box * flip)[::-1]
        if r.random() < 0.5:
            box = box[::-1, ::-1]  # the transpose, still a simple ring
        rings.append(box + c)
        disks.append([c[0], c[1], rad])
    return np.array(rings), np.array(disks)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("spread", [0.0, 1e-8])
def test_disk_overlap_corners_at_touching_points(dtype, spread):
    rings, disks = corner_boxes(int(spread == 0) + 7, 40, spread)
    check_disk_areas(rings, disks, dtype, 1e-14)


def slivers(seed, count, size):
    """Triangles `size` r across straddling the circle at random angles."""
    r = np.random.default_rng(seed)
    disks = np.c_[np.round(r.uniform(-2, 2, (count, 2)), 1), np.round(r.uniform(0.2, 2, count), 1)]
    t = r.uniform(0, 2 * np.pi, count)
    on = disks[:, :2] + disks[:, 2:] * np.c_[np.cos(t), np.sin(t)]
    rings = on[:, None, :] + (size * disks[:, 2])[:, None, None] * r.uniform(-1, 1, (count, 3, 2))
    return rings, disks


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("size", [1e-8, 1e-6])
def test_disk_overlap_small_triangles_across_the_circle(dtype, size):
    rings, disks = slivers(int(size * 1e8), 100, size)
    area, exact = check_disk_areas(rings, disks, dtype, size * 1e-14)


@pytest.mark.parametrize("dtype", DTYPES)
def test_disk_overlap_small_disks_on_long_edges(dtype):
    """A square of half-size 1e8 (f64) or 1e4 (f32) and unit disks centred on its edges or within a radius
    of them: the edges are 1e8 (1e4) radii long."""
    s = 1e8 if dtype == np.float64 else 1e4
    r = np.random.default_rng(3)
    square = np.array(LONG_SQUARE) / 1e8 * s
    along, off = np.round(r.uniform(-0.9, 0.9, 24) * s), r.choice([0.0, 0.0, 0.5, -0.3, 0.999], 24)
    disks = np.c_[s - off, along, np.ones(24)]
    disks[::3, :2] = disks[::3, 1::-1]  # on the top edge
    check_disk_areas(np.repeat(square[None], 24, 0), disks, dtype, 1e-14)


def disk_tie_cases():
    """The reported box, boxes with a corner at a touching point and decimal boxes with inscribed,
    edge-centred and corner-centred disks, every start and both orientations: (rings, disks)."""
    corner_rings, corner_disks = corner_boxes(5, 6, 0.0)
    box_rings, box_disks = decimal_boxes(8, 2)
    rings = np.concatenate([[BOX], corner_rings, box_rings[:4]])
    disks = np.concatenate([[BOX_DISK], corner_disks, box_disks[:4]])
    every = np.concatenate([every_start(p) for p in rings])
    return every, np.repeat(disks, 8, axis=0)


def test_disk_overlap_vjp_at_ties():
    """Each cotangent is the left or the right difference quotient of the area (the area is smooth
    there, but steep: the one-sided quotients bracket the derivative), and d/dr of the reported box is
    the half circle inside it, pi r."""
    rings, disks = disk_tie_cases()
    B = len(rings)
    gp, gd = run_kernel("corvane_disk_overlap_vjp", outs((rings.shape, np.float64), (disks.shape, np.float64)),
                        rings, disks, np.ones(B))
    got = np.concatenate([gp.reshape(B, -1), gd], axis=1)
    left, right = one_sided_differences(rings, disks)
    assert np.all(np.minimum(abs(got - left), abs(got - right)) < 1e-4 * np.maximum(1, abs(got))), (got, left, right)
    np.testing.assert_allclose(gd[:8], np.tile([2.0, 0.0, np.pi], (8, 1)), rtol=1e-13, atol=1e-13)


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("dtype", [jnp.float32, jnp.float64])
def test_disk_overlap_reported_box_through_the_module(jit, dtype):
    from corvane import halfspaces
    area = jax.jit(halfspaces.disk_overlap) if jit else halfspaces.disk_overlap
    grad = jax.grad(halfspaces.disk_overlap, argnums=(0, 1))
    grad = jax.jit(grad) if jit else grad
    tol = 1e-15 if dtype == jnp.float64 else 1e-7
    for ring in (jnp.array(BOX, dtype), jnp.array(BOX, dtype)[::-1]):
        disk = jnp.array(BOX_DISK, dtype)
        assert float(area(ring, disk)) == pytest.approx(np.pi / 2, rel=tol)
        gp, gd = grad(ring, disk)
        np.testing.assert_allclose(np.asarray(gd, float), [2.0, 0.0, np.pi], rtol=tol * 10, atol=tol * 10)
        np.testing.assert_allclose(np.asarray(gp, float).sum(0), [-2.0, 0.0], rtol=tol * 10, atol=tol * 10)
    sliver = area(jnp.array(SLIVER, dtype), jnp.array([0.0, 0.0, 1.0], dtype))
    assert float(sliver) >= 0.0


LENGTHS = [1e3, 1e6, 1e9, 1e12, 1e15]


def wedges(length, dtype, count=16):
    """Triangles with their apex at, inside or just outside the disk and legs `length` radii long at
    openings from 1e-3 to 2.5 rad, at random turns; the same wedges at every length (the far edge out of
    reach, the area does not depend on it). (rings, disks)."""
    r = np.random.default_rng(58)
    rings, disks = [], []
    for k in range(count):
        c, rad, turn = r.uniform(-2, 2, 2), r.uniform(0.5, 2), r.uniform(0, 2 * np.pi)
        opening = [0.3, np.pi / 2, 2.5, 1e-3][k % 4]
        offset = [0.0, 0.5, -0.5, 1.5][k // 4 % 4] * rad
        apex = c + offset * np.array([np.cos(turn + opening / 2), np.sin(turn + opening / 2)])
        legs = [apex + length * rad * np.array([np.cos(t), np.sin(t)]) for t in (turn, turn + opening)]
        rings.append([apex, *legs])
        disks.append([*c, rad])
    return np.array(rings, dtype), np.array(disks, dtype)


@pytest.mark.parametrize("dtype", DTYPES)
def test_disk_overlap_wedges_many_radii_long(dtype):
    """A disk at the apex of a wedge: the error stays within a few ulps of r^2 per edge however long the
    legs (it followed the legs' length: 800 ulps at 1e4 radii, order 1 at 1e16), and the area is the same
    at every length."""
    areas = [check_disk_areas(*wedges(length, dtype), dtype, 2e-15)[0] for length in LENGTHS]
    if dtype == np.float64:  # (f32 rounds the legs' directions differently at each length)
        r2 = np.repeat(wedges(1.0, dtype)[1][:, 2], 6) ** 2
        np.testing.assert_array_less(np.ptp(areas, axis=0), 4e-15 * r2)


def far_planks(length, dtype, count=10):
    """Triangles whose first edge runs `length` radii past the disk on both sides: the disk is placed on
    the exact line through the edge's rounded ends (the foot of the origin, or a point a few hundred
    radii from it), at distances 0 to 1.5 r, so that the frame's rounding of either end would move the
    line across the disk. (rings, disks)."""
    r = np.random.default_rng(int(np.log10(length)))
    rings, disks = [], []
    for k in range(count):
        rad, t = r.uniform(0.5, 2), r.uniform(0, 2 * np.pi)
        u, n = np.array([np.cos(t), np.sin(t)]), np.array([-np.sin(t), np.cos(t)])
        ends = [(-length * rad * u).astype(dtype), (r.uniform(0.2, 1) * length * rad * u).astype(dtype)]
        a, b = ([Fraction(float(v)) for v in p] for p in ends)
        d = (b[0] - a[0], b[1] - a[1])
        s = -(a[0] * d[0] + a[1] * d[1]) / (d[0] ** 2 + d[1] ** 2)
        s += Fraction(r.uniform(-300, 300) * (k % 2)) / Fraction(length)
        on_line = np.array([float(a[0] + s * d[0]), float(a[1] + s * d[1])])
        rings.append([*ends, length * rad * (n + 0.3 * u)])
        disks.append([*(on_line + [0.0, 0.3, -0.9, 0.999999, 1.5][k % 5] * rad * n), rad])
    return np.array(rings, dtype), np.array(disks, dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("length", [1e3, 1e9, 1e15, 1e20, 1e30])
def test_disk_overlap_edges_far_past_both_sides(dtype, length):
    """An edge whose both ends lie far from the disk but whose line crosses it: h comes from the ends'
    exact moment, so the cap keeps a few ulps of r^2 (past 1e16 radii the frame's rounding of the ends
    alone would move the line by more than r)."""
    check_disk_areas(*far_planks(length, dtype), dtype, 2e-15, dps=120)


def thin_planks(length, dtype):
    """Planks 1 wide and `length` long, turned, and their halves cut along a diagonal, with a disk at the
    near end, beside it, or on the middle of the plank: each has a short edge `length` away from the disk,
    where the stretch inside it is empty. (rings, disks)."""
    rings, disks = [], []
    for k, turn in enumerate((0.0, 0.01, 0.37, 1.3, 2.9)):
        rot = np.array([[np.cos(turn), np.sin(turn)], [-np.sin(turn), np.cos(turn)]])
        plank = np.array([[-0.3, -0.4], [length, -0.4], [length, 0.6], [-0.3, 0.6]]) @ rot
        u = rot[0]
        for ring, disk in [(plank, [0.0, 0.0, 0.5]), (plank[[3, 1, 2, 2]], [0.0, 0.0, 0.5]),
                           (plank[[0, 1, 2, 2]], [*(0.1 * u), 0.3]), (plank, [*(0.5 * length * u), 0.45])]:
            rings.append(ring)
            disks.append(disk)
    return np.array(rings, dtype), np.array(disks, dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("length", [1e3, 1e9, 1e12, 1e15])
def test_disk_overlap_thin_planks(dtype, length):
    """A far short edge whose stretch inside the disk is empty adds no triangle: its rounded offsets left
    a length of rounding's size there, times its line's distance (-19 for 0.63 at 1e9, 6e5 at 1e12)."""
    check_disk_areas(*thin_planks(length, dtype), dtype, 2e-15)


REPORTED_WEDGE = [[0.5, 0.0], [1e16, 1e16], [-1e16, 1e16]]


@pytest.mark.parametrize("jit", [False, True])
def test_disk_overlap_reported_long_wedge(jit):
    """The reported wedge (1.0689 for 0.66040) and d/dr at 1e12 radii (1.570826): the arc inside a right
    angle whose vertex lies inside the circle, here a quarter circle, pi / 2."""
    area = jax.jit(halfspaces.disk_overlap) if jit else halfspaces.disk_overlap
    grad = jax.grad(halfspaces.disk_overlap, argnums=1)
    grad = jax.jit(grad) if jit else grad
    disk = jnp.array([0.0, 0.0, 1.0], jnp.float64)
    for length in (1e12, 1e16):
        ring = jnp.array(REPORTED_WEDGE, jnp.float64).at[1:].multiply(length / 1e16)
        exact = mp_disk_area(np.asarray(ring), np.asarray(disk))
        assert float(area(ring, disk)) == pytest.approx(exact, rel=0, abs=1e-15)
        assert float(grad(ring, disk)[2]) == pytest.approx(np.pi / 2, rel=2e-15)


def mp_central_differences(rings, disks, step=1e-25, dps=100):
    """d area / d (every vertex coordinate, cx, cy, r) of each item by central differences of the exact
    area, each coordinate moved by step r in mpmath: [B, 2n + 3]."""
    out = []
    with mpmath.workdps(dps):
        for ring, disk in zip(rings, disks):
            x = [mpmath.mpf(float(v)) for v in np.concatenate([ring.ravel(), disk])]
            h = mpmath.mpf(step) * x[-1]
            area = lambda v: mp_disk_area([v[i:i + 2] for i in range(0, len(v) - 3, 2)], v[-3:], dps, True)
            moved = lambda i, d: x[:i] + [x[i] + d] + x[i + 1:]
            out.append([float((area(moved(i, h)) - area(moved(i, -h))) / (2 * h)) for i in range(len(x))])
    return np.array(out)


def test_disk_overlap_vjp_of_long_wedges_and_far_edges():
    """Every partial of wedges 1e3 and 1e15 radii long and of edges crossing the disk from 1e15 radii on
    both sides, against central differences of the exact area: the far vertices' small shares too (at
    1e15 radii they were wrong by their own size)."""
    rings, disks = zip(wedges(1e3, np.float64, 8), wedges(1e15, np.float64, 8), far_planks(1e15, np.float64, 5))
    rings, disks = np.concatenate(rings), np.concatenate(disks)
    B = len(rings)
    gp, gd = run_kernel("corvane_disk_overlap_vjp", outs((rings.shape, np.float64), (disks.shape, np.float64)),
                        rings, disks, np.ones(B))
    got = np.concatenate([gp.reshape(B, -1), gd], axis=1)
    want = mp_central_differences(rings, disks)
    np.testing.assert_allclose(got, want, rtol=1e-7, atol=1e-30)


def square(cx, cy, side, start=0, clockwise=False):
    h = side / 2
    ring = np.array([[cx - h, cy - h], [cx + h, cy - h], [cx + h, cy + h], [cx - h, cy + h]])
    ring = np.roll(ring, start, axis=0)
    return ring[::-1].copy() if clockwise else ring


@pytest.mark.parametrize("p, q, area", [
    (square(0, 0, 2), square(0, 0, 2), 4.0),
    (square(0, 0, 2), square(2, 0, 2), 0.0),   # a shared edge
    (square(0, 0, 2), square(2, 2, 2), 0.0),   # a shared vertex
    (square(0, 0, 2), square(5, 0, 1), 0.0),
    (square(0.5, 0.5, 1), square(1, 1, 2), 1.0),  # inside, sharing a corner
    (square(0, 0, 2), square(1, 0, 2), 2.0),
    (square(0, 0, 2), square(1, 1, 2), 1.0),
])
def test_polygon_overlap_tie_rules(p, q, area):
    """Every orientation and starting vertex of either polygon gives the same area."""
    for sp in range(4):
        for sq in range(4):
            for cwp in (False, True):
                for cwq in (False, True):
                    P = np.roll(p, sp, axis=0)[::-1] if cwp else np.roll(p, sp, axis=0)
                    Q = np.roll(q, sq, axis=0)[::-1] if cwq else np.roll(q, sq, axis=0)
                    got = call1("corvane_polygon_overlap_fwd", (1,), np.ascontiguousarray(P), np.ascontiguousarray(Q))[0]
                    assert got == pytest.approx(area, abs=1e-15), (sp, sq, cwp, cwq)


def jnp_polygon_overlap(P, Q):
    """The two edge passes in jax.numpy; the inside flags, acceptances and signs come from the values."""
    sg = jax.lax.stop_gradient

    def sign_area(R):
        R = sg(R)
        S = jnp.sum(R[:, 0] * jnp.roll(R[:, 1], -1) - R[:, 1] * jnp.roll(R[:, 0], -1))
        return jnp.where(S < 0, -1.0, 1.0)

    def key(dx, dy, conv):
        return conv * jnp.where(dy != 0, dy, -dx)

    def edge_pass(M, O, sigma_o, conv):
        A, B = M, jnp.roll(M, -1, axis=0)
        C, D = O, jnp.roll(O, -1, axis=0)
        Av, Cv, Dv = sg(A), sg(C), sg(D)
        ya, xa = Av[:, None, 1], Av[:, None, 0]
        if conv > 0:
            st = (Cv[None, :, 1] >= ya) != (Dv[None, :, 1] >= ya)
        else:
            st = (Cv[None, :, 1] > ya) != (Dv[None, :, 1] > ya)
        xc = ((ya - Cv[None, :, 1]) / (Dv[None, :, 1] - Cv[None, :, 1])) * (Dv[None, :, 0] - Cv[None, :, 0]) + Cv[None, :, 0]
        tog = st & ((xa <= xc) if conv > 0 else (xa < xc))
        flag = (jnp.sum(tog, axis=1) % 2).astype(float)
        E, G = (B - A)[:, None, :], (D - C)[None, :, :]
        I = C[None, :, :] - A[:, None, :]
        den = E[..., 0] * G[..., 1] - E[..., 1] * G[..., 0]
        safe = jnp.where(den == 0, 1.0, den)
        t = (G[..., 1] * I[..., 0] - G[..., 0] * I[..., 1]) / safe
        u = (E[..., 1] * I[..., 0] - I[..., 1] * E[..., 0]) / safe
        tv, uv, dn, Ev, Gv = sg(t), sg(u), sg(den), sg(E), sg(G)
        sd = jnp.where(dn > 0, 1.0, -1.0)
        kg = jnp.sign(key(Gv[..., 0], Gv[..., 1], conv)) * sd
        ke = sd * jnp.sign(key(Ev[..., 0], Ev[..., 1], conv))
        t_ok = jnp.where(tv == 0, kg > 0, jnp.where(tv == 1, kg < 0, (tv > 0) & (tv < 1)))
        u_ok = jnp.where(uv == 0, ke > 0, jnp.where(uv == 1, ke < 0, (uv > 0) & (uv < 1)))
        ok = (dn != 0) & t_ok & u_ok
        S = jnp.where(-dn * sigma_o > 0, 1.0, -1.0)
        v = flag + jnp.sum(jnp.where(ok, (1.0 - t) * S, 0.0), axis=1)
        return jnp.sum(0.5 * (A[:, 0] * B[:, 1] - A[:, 1] * B[:, 0]) * v)

    sp, sq = sign_area(P), sign_area(Q)
    return sp * edge_pass(P, Q, sq, 1.0) + sq * edge_pass(Q, P, sp, -1.0)


# Compiled once for the polygons' shapes: dispatched op by op, it took most of the test's time.
jnp_polygon_overlap_grad = jax.jit(jax.grad(jnp_polygon_overlap, argnums=(0, 1)))


@pytest.mark.parametrize("dtype", DTYPES)
def test_polygon_overlap_against_shapely_and_jax(run, dtype):
    B = 5
    P = np.stack([star(7, seed=s, clockwise=s % 2 == 0) for s in range(B)]).astype(dtype)
    Q = np.stack([star(11, center=(0.4, -0.2), seed=50 + s, clockwise=s % 3 == 0) for s in range(B)]).astype(dtype)
    (area,) = run("corvane_polygon_overlap_fwd", [((B,), dtype)], P, Q)
    ref = [shapely.Polygon(p).intersection(shapely.Polygon(q)).area for p, q in zip(P.astype(float), Q.astype(float))]
    np.testing.assert_allclose(area, ref, rtol=RTOL[dtype], atol=RTOL[dtype])
    c = np.random.default_rng(8).normal(size=B)
    gp, gq = run("corvane_polygon_overlap_vjp", outs((P.shape, dtype), (Q.shape, dtype)), P, Q, c.astype(dtype))
    for b in range(B):
        wp, wq = jnp_polygon_overlap_grad(P[b].astype(float), Q[b].astype(float))
        tol = 1e-5 if dtype == np.float32 else 1e-10
        np.testing.assert_allclose(gp[b], c[b] * wp, rtol=tol, atol=tol)
        np.testing.assert_allclose(gq[b], c[b] * wq, rtol=tol, atol=tol)
    if dtype == np.float64:
        fwd = lambda p, q: call1("corvane_polygon_overlap_fwd", (B,), p, q)
        check_vjp_fd(fwd, [P, Q], 0, gp, c)
        check_vjp_fd(fwd, [P, Q], 1, gq, c)


def test_polygon_overlap_broadcast_vjp_sums_pairwise():
    B = 7
    P = star(6, seed=3)
    Q = np.stack([star(5, center=(0.3 * s - 0.9, 0.1), seed=s) for s in range(B)])
    c = np.random.default_rng(2).normal(size=B)
    gp, gq = run_kernel("corvane_polygon_overlap_vjp", outs((P.shape, np.float64), (Q.shape, np.float64)), P, Q, c)
    items = [run_kernel("corvane_polygon_overlap_vjp", outs((P.shape, np.float64), ((5, 2), np.float64)), P, Q[b],
                        c[b:b + 1]) for b in range(B)]
    want = np.array([pairwise_sum([it[0].reshape(-1)[j] for it in items]) for j in range(12)])
    assert gp.reshape(-1).tobytes() == want.tobytes()
    np.testing.assert_array_equal(gq, np.stack([it[1] for it in items]))
    # B = 0 with a shared polygon: its cotangent is all zeros
    gp, gq = run_kernel("corvane_polygon_overlap_vjp", outs((P.shape, np.float64), ((0, 5, 2), np.float64)), P,
                        np.zeros((0, 5, 2)), np.zeros(0))
    assert not gp.any()


# Exact references: the rational values of the inputs, clipped exactly.



def _rational(ring):
    exact = lambda x: x if isinstance(x, Fraction) else Fraction(float(x))  # noqa: E731
    return [(exact(x), exact(y)) for x, y in np.asarray(ring)]


def _orient(o, a, b):
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0])


def _twice_area(ring):
    return sum(_orient(ring[0], ring[k], ring[k + 1]) for k in range(1, len(ring) - 1))


def exact_convex_overlap(P, Q):
    """|P ∩ Q| of two counterclockwise convex rings of Fractions: P clipped by each edge of Q."""
    poly = P
    for k in range(len(Q)):
        c, d = Q[k], Q[(k + 1) % len(Q)]
        h = [_orient(c, d, x) for x in poly]
        out = []
        for i, p in enumerate(poly):
            j = (i + 1) % len(poly)
            if h[i] >= 0:
                out.append(p)
            if h[i] * h[j] < 0:
                t = h[i] / (h[i] - h[j])
                q = poly[j]
                out.append((p[0] + (q[0] - p[0]) * t, p[1] + (q[1] - p[1]) * t))
        poly = out
        if len(poly) < 3:
            return Fraction(0)
    return _twice_area(poly) / 2


def exact_overlap(p, q):
    """|P ∩ Q| of simple rings (either orientation), exactly: both fanned from P's first vertex, the
    signed fan triangles intersected pairwise."""
    P, Q = _rational(p), _rational(q)
    o = P[0]

    def fan(R):
        for k in range(len(R)):
            a, b = R[k], R[(k + 1) % len(R)]
            s = _orient(o, a, b)
            if s != 0:
                yield (1 if s > 0 else -1), ([o, a, b] if s > 0 else [o, b, a])

    def box(t):
        return min(x for x, _ in t), max(x for x, _ in t), min(y for _, y in t), max(y for _, y in t)

    total = Fraction(0)
    fq = [(s, t, box(t)) for s, t in fan(Q)]
    for s, t in fan(P):
        bt = box(t)
        for s2, t2, b2 in fq:
            if bt[0] < b2[1] and b2[0] < bt[1] and bt[2] < b2[3] and b2[2] < bt[3]:
                total += s * s2 * exact_convex_overlap(t, t2)
    sp, sq = (1 if _twice_area(R) >= 0 else -1 for R in (P, Q))
    return sp * sq * total


def exact_area(p):
    return abs(_twice_area(_rational(p))) / 2


def decimal_ring(r, v, scale=1.0, offset=(0.0, 0.0)):
    """A star of v vertices whose coordinates are sums of decimals k / 10 (so most sit a few ulps off the
    grid lines they are meant to lie on), as f64."""
    ang = np.sort(r.uniform(0, 2 * np.pi, v))
    rad = r.uniform(0.5, 1.5, v) * scale
    x = np.round(10 * rad * np.cos(ang)), np.round(10 * rad * np.sin(ang))
    # k / 10 formed as the sum of two decimals, as a user's arithmetic would make it
    parts = [(np.floor(k / 2) / 10 + np.ceil(k / 2) / 10) for k in x]
    return np.stack([parts[0] + offset[0], parts[1] + offset[1]], -1)


def variants(ring):
    """The ring, reversed, and cycled by one and by two vertices."""
    return [ring, ring[::-1].copy(), np.roll(ring, 1, axis=0), np.roll(ring, 2, axis=0)[::-1].copy()]


def polygon_tie_cases():
    """(name, P, Q): pairs whose edges and vertices coincide or touch."""
    r = np.random.default_rng(55)
    p = np.array([[0.3, 0.1], [2.2, 0.7], [1.1, 1.6]])
    cases = [("reported triangle", p, p), ("reported triangle reversed", p, p[::-1].copy())]
    for k in range(4):
        tri = r.uniform(-1, 1, (3, 2))
        apex = tri[0] + tri[1] - tri[2]  # the mirror of tri[2] across the edge tri[0] tri[1]
        cases.append((f"random triangle {k} against itself cycled", tri, np.roll(tri, 1, axis=0)))
        cases.append((f"random triangles {k} sharing an edge", tri, np.array([tri[1], tri[0], apex])))
    for k in range(3):
        ring = decimal_ring(r, 7)
        for j, v in enumerate(variants(ring)):
            cases.append((f"decimal star {k} against variant {j}", ring, v))
        cases.append((f"decimal star {k} against a decimal star", ring, decimal_ring(r, 6, offset=(0.3, -0.2))))
    sq = np.array([[0.1, 0.1], [0.1 + 0.2, 0.1], [0.1 + 0.2, 0.7], [0.1, 0.7]])
    cases += [
        ("decimal box inside a box, sharing a corner", sq, np.array([[0.1, 0.1], [0.9, 0.1], [0.9, 0.9], [0.1, 0.9]])),
        ("decimal boxes sharing an edge", sq, sq + np.array([0.2, 0.0])),
        ("decimal boxes sharing a vertex", sq, sq + np.array([0.2, 0.6])),
        ("vertex on an edge", np.array([[0.0, 0.0], [0.6, 0.0], [0.3, 0.3]]),
         np.array([[0.3, 0.1 + 0.2], [0.7, 0.5], [0.1, 0.6]])),
    ]
    return cases


TIE_CASES = polygon_tie_cases()


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("case", range(len(TIE_CASES)), ids=[c[0] for c in TIE_CASES])
def test_polygon_overlap_at_ties_against_exact_clipping(case, dtype):
    """Coincident, reversed, cycled, edge- and vertex-sharing rings, in both orientations, against the
    exact overlap of their rational values; always within [0, the smaller area]."""
    _, p, q = TIE_CASES[case]
    P, Q = p.astype(dtype), q.astype(dtype)
    pairs = [(P, Q), (P[::-1], Q), (Q, P), (Q[::-1], P[::-1])]
    got = np.array([call1("corvane_polygon_overlap_fwd", (1,), np.ascontiguousarray(a), np.ascontiguousarray(b),
                          dtype=dtype)[0] for a, b in pairs])
    exact = float(exact_overlap(P, Q))
    smaller = float(min(exact_area(P), exact_area(Q)))
    eps = np.finfo(dtype).eps
    scale = np.abs(np.concatenate([P, Q])).max() ** 2
    np.testing.assert_allclose(got, exact, rtol=0, atol=64 * eps * scale)
    assert (got >= -64 * eps * scale).all() and (got <= smaller + 64 * eps * scale).all(), got


def test_polygon_overlap_reported_triangle():
    from corvane import halfspaces as hs
    p = jnp.array([[0.3, 0.1], [2.2, 0.7], [1.1, 1.6]])
    assert float(hs.polygon_overlap(p, p)) == pytest.approx(1.185, rel=1e-15)
    assert float(hs.polygon_overlap(p, p[::-1])) == pytest.approx(1.185, rel=1e-15)


@pytest.mark.parametrize("dtype", DTYPES)
def test_polygon_overlap_random_triangles_on_themselves_and_their_neighbours(dtype):
    """Random triangles against themselves (true: their area) and against their mirror across an edge
    (true: 0)."""
    r = np.random.default_rng(7)
    T = r.uniform(-1, 1, (200, 3, 2)).astype(dtype)
    M = np.stack([T[:, 1], T[:, 0], T[:, 0] + T[:, 1] - T[:, 2]], 1).astype(dtype)
    eps = np.finfo(dtype).eps
    self_ = call1("corvane_polygon_overlap_fwd", (200,), T, T, dtype=dtype)
    rev = call1("corvane_polygon_overlap_fwd", (200,), T, np.ascontiguousarray(T[:, ::-1]), dtype=dtype)
    mirror = call1("corvane_polygon_overlap_fwd", (200,), T, M, dtype=dtype)
    exact = np.array([float(exact_area(t)) for t in T])
    np.testing.assert_allclose(self_, exact, rtol=16 * eps, atol=16 * eps)
    np.testing.assert_allclose(rev, exact, rtol=16 * eps, atol=16 * eps)
    np.testing.assert_allclose(mirror, 0.0, atol=16 * eps)
    assert (mirror >= -16 * eps).all()


def decimal_tiling(nx=4, ny=3):
    """A decimal rectangle cut into triangles: grid vertices at sums of decimals, each cell split along a
    diagonal (alternating)."""
    xs = [0.1 * i + 0.2 for i in range(nx + 1)]
    ys = [0.1 * j + 0.3 for j in range(ny + 1)]
    pieces = []
    for i in range(nx):
        for j in range(ny):
            a, b = (xs[i], ys[j]), (xs[i + 1], ys[j])
            c, d = (xs[i + 1], ys[j + 1]), (xs[i], ys[j + 1])
            if (i + j) % 2:
                pieces += [[a, b, c], [a, c, d]]
            else:
                pieces += [[a, b, d], [b, c, d]]
    whole = np.array([[xs[0], ys[0]], [xs[-1], ys[0]], [xs[-1], ys[-1]], [xs[0], ys[-1]]])
    return np.array(pieces), whole


@pytest.mark.parametrize("dtype", DTYPES)
def test_polygon_overlap_tiling(dtype):
    """Neighbouring tiles overlap 0; the tiles' overlaps with a test ring sum to the whole's."""
    pieces, whole = decimal_tiling()
    pieces, whole = pieces.astype(dtype), whole.astype(dtype)
    k = len(pieces)
    eps = np.finfo(dtype).eps
    I, J = np.meshgrid(np.arange(k), np.arange(k), indexing="ij")
    I, J = I[I != J], J[I != J]
    apart = call1("corvane_polygon_overlap_fwd", (len(I),), pieces[I], pieces[J], dtype=dtype)
    np.testing.assert_allclose(apart, 0.0, atol=8 * eps)
    r = np.random.default_rng(5)
    for test in [decimal_ring(r, 9, scale=0.03, offset=(0.4, 0.45)), whole, whole[::-1].copy(),
                 np.array([[0.2, 0.3], [0.4, 0.3 + 0.1], [0.3, 0.6]])]:
        test = test.astype(dtype)
        parts = call1("corvane_polygon_overlap_fwd", (k,), pieces, test, dtype=dtype)
        total = call1("corvane_polygon_overlap_fwd", (1,), whole, test, dtype=dtype)[0]
        assert np.all(parts >= -8 * eps)
        assert float(np.sum(parts, dtype=float)) == pytest.approx(float(total), abs=64 * eps)
        assert float(total) == pytest.approx(float(exact_overlap(whole, test)), abs=16 * eps)


@pytest.mark.parametrize("offset", [1e3, 1e6, 1e8])
def test_polygon_overlap_far_from_the_origin(offset):
    """Rings translated far away keep the digits of their own size."""
    r = np.random.default_rng(11)
    p = decimal_ring(r, 8, offset=(offset, -offset))
    for q in [p, p[::-1].copy(), decimal_ring(r, 5, offset=(offset + 0.3, -offset - 0.1))]:
        got = call1("corvane_polygon_overlap_fwd", (1,), p, np.ascontiguousarray(q))[0]
        assert got == pytest.approx(float(exact_overlap(p, q)), abs=1e-14)


def polygon_vjp(P, Q, dtype=np.float64):
    P, Q = np.ascontiguousarray(P, dtype), np.ascontiguousarray(Q, dtype)
    return run_kernel("corvane_polygon_overlap_vjp", outs((P.shape, dtype), (Q.shape, dtype)), P, Q,
                      np.ones(1, dtype))


def area_gradient(ring):
    """The gradient of a ring's (unsigned) area at each vertex."""
    s = 1.0 if float(_twice_area(_rational(ring))) >= 0 else -1.0
    nxt, prv = np.roll(ring, -1, axis=0), np.roll(ring, 1, axis=0)
    return s * 0.5 * np.stack([nxt[:, 1] - prv[:, 1], prv[:, 0] - nxt[:, 0]], -1)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("k", range(3))
def test_polygon_overlap_vjp_on_itself_is_one_sides_derivative(k, dtype):
    """A ring against itself (as given, reversed, cycled). Moving both together changes the overlap as
    the ring's own area, a smooth function, so the two gradients add up to the area's gradient. Apart,
    they are those of one side of the kink: near the ring, each edge of P lies just inside Q's copy or
    just outside it, and the edge's share of the area's gradient goes to the inner copy."""
    import itertools
    r = np.random.default_rng(30 + k)
    p = decimal_ring(r, 6 + k).astype(dtype)
    pf = p.astype(float)
    tol = 1e-5 if dtype == np.float32 else 1e-12
    s = 1.0 if float(_twice_area(_rational(p))) >= 0 else -1.0
    e = np.roll(pf, -1, axis=0) - pf
    share = s * 0.5 * np.stack([e[:, 1], -e[:, 0]], -1)  # edge k's share at each of its two vertices
    for shift, flip in [(0, False), (0, True), (2, False), (3, True)]:
        q = np.roll(p, shift, axis=0)
        q = q[::-1].copy() if flip else q
        order = np.roll(np.arange(len(p)), shift)
        order = order[::-1] if flip else order
        gp, gq = polygon_vjp(p, q, dtype)
        gq_p = np.zeros_like(gq)
        gq_p[order] = gq  # Q's gradient at P's vertex order
        np.testing.assert_allclose(gp + gq_p, area_gradient(pf), rtol=tol, atol=tol)
        splits = []
        for inner in itertools.product([0.0, 1.0], repeat=len(p)):
            w = np.array(inner)[:, None] * share
            splits.append(np.abs(w + np.roll(w, 1, axis=0) - gp).max())
        assert min(splits) <= tol, (gp, gq_p)


@pytest.mark.parametrize("dtype", DTYPES)
def test_polygon_overlap_vjp_of_tiles_sharing_edges(dtype):
    """Tiles that share an edge overlap 0 under every move that keeps the edge shared, and their gradient
    is that of the side where they lie apart (0) or where one reaches into the other; both ways the
    shared vertices' gradients cancel and the others are 0."""
    pieces, _ = decimal_tiling(3, 2)
    pieces = pieces.astype(dtype)
    tol = 1e-5 if dtype == np.float32 else 1e-12
    for i in range(len(pieces)):
        for j in range(len(pieces)):
            shared = [(a, b) for a in range(3) for b in range(3) if np.array_equal(pieces[i][a], pieces[j][b])]
            if i == j or not shared:
                continue
            gp, gq = polygon_vjp(pieces[i], pieces[j], dtype)
            for a, b in shared:
                np.testing.assert_allclose(gp[a] + gq[b], 0.0, atol=tol)
            lone_p = [a for a in range(3) if a not in [s[0] for s in shared]]
            lone_q = [b for b in range(3) if b not in [s[1] for s in shared]]
            np.testing.assert_allclose(gp[lone_p], 0.0, atol=tol)
            np.testing.assert_allclose(gq[lone_q], 0.0, atol=tol)


def test_polygon_overlap_vjp_tiles_sum_to_the_whole():
    """The tiles' gradients with respect to a test ring sum to the whole's."""
    pieces, whole = decimal_tiling()
    test = decimal_ring(np.random.default_rng(9), 7, scale=0.03, offset=(0.41, 0.44))
    k = len(pieces)
    gp, gq = run_kernel("corvane_polygon_overlap_vjp", outs((pieces.shape, np.float64), (test.shape, np.float64)),
                        pieces, test, np.ones(k))
    _, gw = polygon_vjp(whole, test)
    np.testing.assert_allclose(gq, gw, rtol=1e-12, atol=1e-13)


@pytest.mark.parametrize("case", ["vertex on an edge", "decimal star 0 against a decimal star",
                                  "random triangles 1 sharing an edge"])
def test_polygon_overlap_vjp_against_finite_differences_of_the_exact_area(case):
    """Generic directions at tie configurations: the kernel's directional derivative is one of the
    exact area's one-sided difference quotients (both where the area is smooth there)."""
    _, p, q = next(c for c in TIE_CASES if c[0] == case)
    gp, gq = polygon_vjp(p, q)
    r = np.random.default_rng(4)
    h = 1e-7
    f0 = exact_overlap(p, q)
    for _ in range(3):
        vp, vq = r.normal(size=p.shape), r.normal(size=q.shape)
        d = float(np.sum(gp * vp) + np.sum(gq * vq))
        plus = float((exact_overlap(p + h * vp, q + h * vq) - f0) / Fraction(h))
        minus = float((f0 - exact_overlap(p - h * vp, q - h * vq)) / Fraction(h))
        assert min(abs(d - plus), abs(d - minus)) <= 1e-6 * max(1.0, abs(d)), (d, plus, minus)


# Rings of far apart sizes: the error follows the answer, not the longer ring.


def large_triangle(ratio, offset, angle):
    """A triangle of size `ratio` whose first edge runs at the signed distance `offset` from (0.5, 0.5)
    (positive: the point inside), at `angle` to the x axis; counterclockwise."""
    u = np.array([math.cos(angle), math.sin(angle)])
    n = np.array([-u[1], u[0]])
    s = np.array([0.5, 0.5]) - offset * n
    return np.array([s - 0.7 * ratio * u, s + 1.1 * ratio * u, s + ratio * (1.3 * n + 0.2 * u)])


SMALL_RING = np.array([[0.1, 0.05], [0.95, 0.2], [0.8, 0.9], [0.15, 0.7]])
PLACES = {"inside": None, "across": 0.2, "across the other way": -0.3, "beside": -2.0}


def every_form(ring):
    """The ring from every start vertex, in both orientations."""
    forms = [np.roll(ring, k, axis=0) for k in range(len(ring))]
    return forms + [f[::-1].copy() for f in forms]


def overlaps_every_way(p, q, dtype):
    """The kernel's overlap of p and q from every start vertex and orientation of each, in both argument
    orders (two batched calls)."""
    P = np.array([a for a in every_form(p) for _ in every_form(q)], dtype)
    Q = np.array([b for _ in every_form(p) for b in every_form(q)], dtype)
    one = call1("corvane_polygon_overlap_fwd", (len(P),), P, Q, dtype=dtype)
    two = call1("corvane_polygon_overlap_fwd", (len(P),), Q, P, dtype=dtype)
    return np.concatenate([one, two]).astype(float)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("ratio", [1e3, 1e6, 1e9, 1e12, 1e15])
def test_polygon_overlap_small_ring_and_a_far_larger_one(ratio, place, dtype):
    """A unit ring inside, across and beside a triangle `ratio` times larger, at several angles: within
    a few ulps of the small ring's area of the exact overlap, whatever the ratio, argument order,
    orientation and start vertex."""
    eps = np.finfo(dtype).eps
    for angle in (0.0, 0.3, 2.0):
        offset = PLACES[place] if PLACES[place] is not None else 0.3 * ratio
        big = large_triangle(ratio, offset, angle).astype(dtype)
        small = SMALL_RING.astype(dtype)
        exact = float(exact_overlap(big, small))
        got = overlaps_every_way(big, small, dtype)
        np.testing.assert_allclose(got, exact, rtol=0, atol=16 * eps, err_msg=f"angle {angle}")


def test_polygon_overlap_reported_large_triangle():
    from corvane import halfspaces as hs
    sq = jnp.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    T = jnp.array([[-1e16, -0.7e16], [1.1e16, -0.9e16], [0.2e16, 1.5e16]])
    f = jax.jit(hs.polygon_overlap)
    for a, b in [(T, sq), (sq, T)]:
        assert float(hs.polygon_overlap(a, b)) == pytest.approx(1.0, abs=1e-15)
        assert float(f(a, b)) == pytest.approx(1.0, abs=1e-15)


@pytest.mark.parametrize("reach, tol", [(1e154, 1e-12), (1.7e308, 1e-8)])
def test_polygon_overlap_rings_reaching_the_largest_doubles(reach, tol):
    """A unit square inside a triangle whose vertices lie near the largest doubles: the frame keeps every
    product finite, so the area is the square's and the gradient the square's area gradient (the
    triangle's 0), in either argument order. (At 2^1024 times the square, the frame takes the square to
    2^-524, where its products are subnormal: the gradient keeps 8 digits.)"""
    huge = np.array([[-1.0, -0.7], [0.9, -0.9], [0.2, 1.0]]) * reach
    sq = square(0.5, 0.5, 1)
    for p, q in [(huge, sq), (sq, huge)]:
        assert call1("corvane_polygon_overlap_fwd", (1,), p, q)[0] == pytest.approx(1.0, rel=1e-13)
    gp, gq = polygon_vjp(huge, sq)
    np.testing.assert_allclose(gq, area_gradient(sq), rtol=tol, atol=tol)
    assert not gp.any()


def plank(half_length, half_width, angle, centre=(0.0, 0.0)):
    c, s = math.cos(angle), math.sin(angle)
    box = np.array([[-half_length, -half_width], [half_length, -half_width], [half_length, half_width],
                    [-half_length, half_width]])
    return box @ np.array([[c, s], [-s, c]]) + np.array(centre)


def crossing_planks(length, angle, along):
    """Two planks of half-width 1, the first turned by 0.1 about the origin, the second by 0.1 + `angle`,
    crossing the first `along` times its half-length from its centre (0: both centres) and reaching
    0.7 of its half-length beyond the crossing the other way."""
    u = np.array([math.cos(0.1), math.sin(0.1)])
    v = np.array([math.cos(0.1 + angle), math.sin(0.1 + angle)])
    return plank(length, 1.0, 0.1), plank(length, 1.0, 0.1 + angle, along * length * (u + 0.3 * v))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("length", [1e3, 1e8, 1e12, 1e13, 1e14, 1e15])
def test_polygon_overlap_crossing_planks(length, dtype):
    """Two planks of half-width 1 crossing at their centres or well off them (the overlap far from the
    common box's centre): the overlap (4 / sin of the angle, for the planks as rounded) within a few ulps
    of itself, whatever their length, start vertex, orientation and argument order."""
    eps = np.finfo(dtype).eps
    for angle in (math.pi / 2, math.asin(0.25), 0.3, 2.5):
        for along in (0.0, 0.4, -0.9):
            a, b = (r.astype(dtype) for r in crossing_planks(length, angle, along))
            exact = float(exact_overlap(a, b))
            if length * eps < 1e-6:  # still planks once rounded
                assert exact == pytest.approx(4.0 / math.sin(angle), rel=1e-3)
            got = overlaps_every_way(a, b, dtype)
            np.testing.assert_allclose(got, exact, rtol=64 * eps, atol=0, err_msg=f"angle {angle}, along {along}")


@pytest.mark.parametrize("length", [1e6, 1e15])
def test_polygon_overlap_vjp_crossing_planks(length):
    """The gradient of two planks crossing well off their centres, every coordinate against central
    differences of the exact overlap (moves of 1e-4, exact rationals), in both argument orders."""
    a, b = crossing_planks(length, 0.3, 0.4)
    h = Fraction(1, 10**4)
    for p, q in [(a, b), (b[::-1].copy(), a)]:
        gp, gq = polygon_vjp(p, q)
        P, Q = [[list(v) for v in _rational(r)] for r in (p, q)]
        for ring, grad in [(P, gp), (Q, gq)]:
            for k in range(len(ring)):
                for c in range(2):
                    x = ring[k][c]
                    ring[k][c] = x + h
                    plus = exact_overlap(P, Q)
                    ring[k][c] = x - h
                    minus = exact_overlap(P, Q)
                    ring[k][c] = x
                    want = float((plus - minus) / (2 * h))
                    assert grad[k, c] == pytest.approx(want, rel=1e-9, abs=1e-9 / length), (k, c)


@pytest.mark.parametrize("ratio", [1e4, 1e12])
@pytest.mark.parametrize("place", ["inside", "across"])
def test_polygon_overlap_vjp_small_ring_and_a_far_larger_one(ratio, place):
    """The gradient at a small ring inside or across a far larger triangle, against one-sided differences
    of the exact overlap (the moves as the rounded coordinates take them): the small ring's vertices
    moved by about 1e-7, the large one's by a few of their ulps (1e-4 at 1e12, so the line near the small
    ring moves by about that much)."""
    offset = 0.3 * ratio if place == "inside" else 0.2
    big, small = large_triangle(ratio, offset, 0.3), SMALL_RING
    as_fractions = np.vectorize(Fraction)

    def step(ring, r):
        return r.normal(size=ring.shape) * max(1e-7, 8 * float(np.spacing(np.abs(ring).max())))

    for p, q in [(big, small), (small[::-1].copy(), big)]:
        gp, gq = polygon_vjp(p, q)
        f0 = exact_overlap(p, q)
        r = np.random.default_rng(5)
        for _ in range(3):
            p1, q1 = p + step(p, r), q + step(q, r)
            dp, dq = as_fractions(p1) - as_fractions(p), as_fractions(q1) - as_fractions(q)
            want = float(exact_overlap(p1, q1) - f0)
            got = float(sum(Fraction(float(g)) * d for g, d in zip(np.ravel(np.concatenate([gp, gq])),
                                                                   np.ravel(np.concatenate([dp, dq])))))
            assert got == pytest.approx(want, rel=1e-3 if ratio > 1e6 else 1e-6), (got, want)


def convex_ring(r, v, centre=(0.0, 0.0)):
    """A random convex v-gon: sorted random angles on an ellipse, turned."""
    ang = np.sort(r.uniform(0, 2 * np.pi, v))
    ax = r.uniform(0.7, 1.3, 2)
    t = r.uniform(0, np.pi)
    x, y = ax[0] * np.cos(ang), ax[1] * np.sin(ang)
    return np.stack([math.cos(t) * x - math.sin(t) * y + centre[0], math.sin(t) * x + math.cos(t) * y + centre[1]], -1)


def comb(teeth, height=10.0, shift=(0.0, 0.0)):
    """A base [0, teeth] x [0, 1] with teeth [t + 1/2, t + 1] x [1, height]."""
    ring = [(0.0, 0.0), (float(teeth), 0.0)]
    for t in range(teeth - 1, -1, -1):
        ring += [(t + 1.0, height), (t + 0.5, height), (t + 0.5, 1.0), (float(t), 1.0)]
    return np.array(ring[:-1]) + np.array(shift)


@pytest.mark.parametrize("dtype", DTYPES)
def test_polygon_overlap_large_rings_against_shapely(dtype):
    """Convex rings of thousands of vertices (against each other, themselves, reversed, turned a little),
    combs across combs and stars about points inside and outside each other: shapely's area."""
    r = np.random.default_rng(58)
    a, b = convex_ring(r, 4096), convex_ring(r, 3000, centre=(0.3, -0.2))
    t = 1e-3
    turned = a @ np.array([[math.cos(t), math.sin(t)], [-math.sin(t), math.cos(t)]])
    cases = [(a, b), (b, a[::-1].copy()), (a, a), (a, a[::-1].copy()), (a, turned),
             (comb(300), comb(300, shift=(0.25, 0.5))), (comb(300), comb(300, shift=(3.3, -2.0))[::-1].copy()),
             (comb(40), comb(40, shift=(20.0, 5.0)) @ np.array([[0.0, 1.0], [-1.0, 0.0]]))]
    cases += [(star(60, center=r.normal(size=2), seed=s), star(45, center=r.normal(size=2), seed=100 + s,
                                                                clockwise=s % 2 == 1)) for s in range(12)]
    tol = RTOL[dtype]
    for k, (p, q) in enumerate(cases):
        p, q = p.astype(dtype), q.astype(dtype)
        ref = shapely.Polygon(p.astype(float)).intersection(shapely.Polygon(q.astype(float))).area
        for x, y in [(p, q), (q, p)]:
            got = float(call1("corvane_polygon_overlap_fwd", (1,), np.ascontiguousarray(x), np.ascontiguousarray(y),
                              dtype=dtype)[0])
            assert got == pytest.approx(ref, rel=tol, abs=tol), k


# Edges that run along one line as decimals but not as floats (rotated rectangles slid along their own
# edge or set beside each other, grid cells and parcels, triangles sharing part of an edge's line), and
# rings at the ends of the number range.


ISSUE_P = np.array([(0.0, 0.0), (3.0, 2.0), (2.8, 2.3), (-0.2, 0.3)])


def turned_square(th):
    u = np.array([math.cos(th), math.sin(th)])
    v = np.array([-u[1], u[0]])
    return np.array([0 * u, u, u + v, v]), u, v


@pytest.mark.sanitized
def test_polygon_overlap_reported_edges_along_one_line():
    """The reported rectangles slid along their edge and set beside it, and a turned square slid by half
    its side: the exact overlap, with gradients of the shapes' size."""
    q = np.array([(0.6, 0.4), (3.6, 2.4), (3.4, 2.7), (0.4, 0.7)])
    beside = np.array([(0.4, 0.7), (3.4, 2.7), (3.2, 3.0), (0.2, 1.0)])
    s, u, _ = turned_square(3.8)
    for p, q in [(ISSUE_P, q), (ISSUE_P, beside), (s, s + 0.5 * u)]:
        got = call1("corvane_polygon_overlap_fwd", (1,), p, q)[0]
        assert got == pytest.approx(float(exact_overlap(p, q)), abs=1e-15)
        gp, gq = polygon_vjp(p, q)
        assert np.abs(gp).max() < 4 and np.abs(gq).max() < 4


def rectangle(corner, u, v):
    corner = np.asarray(corner, float)
    return np.array([corner, corner + u, corner + u + v, corner + v])


def rectangles_along_one_line():
    """(name, P, Q): rectangles along integer and decimal directions, slid along their own edge by
    decimal amounts, set beside each other (touching along a long or a short edge, and slid too)."""
    cases = []
    dirs = {"integer (3, 2)": (np.array([3.0, 2.0]), 0.1), "integer (1, -4)": (np.array([1.0, -4.0]), 0.3),
            "decimal 3.8 rad": (np.array([math.cos(3.8), math.sin(3.8)]), 0.7),
            "decimal (0.3, 0.7)": (np.array([0.3, 0.7]), 1.3)}
    for name, (u, w) in dirs.items():
        v = w * np.array([-u[1], u[0]])
        p = rectangle((0.1, 0.2), u, v)
        for s in (0.2, 0.5, 0.35, 1.0):
            cases.append((f"{name} slid by {s}", p, p + s * u))
        cases.append((f"{name} beside", p, p + v))
        cases.append((f"{name} beside, slid by 0.3", p, p + v + 0.3 * u))
        cases.append((f"{name} end to end", p, p + u))
        cases.append((f"{name} half as wide, slid along its edge", p, rectangle(p[0] + 0.3 * u, 0.4 * u, 0.5 * v)))
    return cases


def triangles_along_one_line():
    """Triangles with an edge on the line of the other's edge (part of it, past its end, or all of it),
    their apexes on the same side or on opposite sides."""
    a, b = np.array([0.1, 0.3]), np.array([2.3, 1.7])
    e, n = b - a, np.array([-(b - a)[1], (b - a)[0]])
    p = np.array([a, b, a + 0.4 * e + 0.6 * n])
    cases = []
    for s, t in [(0.2, 0.7), (0.3, 1.4), (-0.5, 0.6), (0.0, 1.0), (0.1, 0.1 + 0.2)]:
        for side, apex in [("same side", 0.3 * n), ("other side", -0.5 * n)]:
            q = np.array([a + s * e, a + t * e, a + 0.5 * (s + t) * e + apex])
            cases.append((f"triangles {s} to {t} on one line, {side}", p, q))
    return cases


ALONG_ONE_LINE = rectangles_along_one_line() + triangles_along_one_line()


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("case", range(len(ALONG_ONE_LINE)), ids=[c[0] for c in ALONG_ONE_LINE])
def test_polygon_overlap_edges_along_one_line_against_exact_clipping(case, dtype):
    """Every start vertex, both orientations and both argument orders, against the exact overlap of the
    rings as rounded; always within [0, the smaller area]."""
    _, p, q = ALONG_ONE_LINE[case]
    p, q = p.astype(dtype), q.astype(dtype)
    eps = np.finfo(dtype).eps
    scale = np.abs(np.concatenate([p, q])).max() ** 2
    exact = float(exact_overlap(p, q))
    smaller = float(min(exact_area(p), exact_area(q)))
    got = overlaps_every_way(p, q, dtype)
    np.testing.assert_allclose(got, exact, rtol=0, atol=32 * eps * scale)
    assert (got >= -32 * eps * scale).all() and (got <= smaller + 32 * eps * scale).all()


def grid_and_parcels(th, size=0.7, cells=4):
    """A turned grid of cells x cells decimal cells and parcels of 2 x 2, 3 x 2 and 1 x 3 cells made of the
    same points."""
    u = size * np.array([math.cos(th), math.sin(th)])
    v = np.array([-u[1], u[0]])
    at = lambda i, j: np.array([0.3, -0.2]) + i * u + j * v  # noqa: E731
    grid = np.array([[at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)]
                     for i in range(cells) for j in range(cells)])
    parcels = np.array([[at(i, j), at(i + w, j), at(i + w, j + h), at(i, j + h)]
                        for i, j, w, h in [(0, 0, 2, 2), (2, 0, 2, 2), (1, 1, 3, 2), (0, 1, 1, 3), (1, 2, 2, 2)]])
    return grid, parcels


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("th", [0.0, 0.3, 2.2, math.atan2(3, 4)])
def test_polygon_overlap_grid_cells_against_parcels(th, dtype):
    """Every cell against every parcel, in both argument orders, against the exact overlap; each parcel's
    cells sum to the parcel's area."""
    grid, parcels = (r.astype(dtype) for r in grid_and_parcels(th))
    eps = np.finfo(dtype).eps
    G = np.repeat(grid, len(parcels), axis=0)
    R = np.tile(parcels, (len(grid), 1, 1))
    one = call1("corvane_polygon_overlap_fwd", (len(G),), G, R, dtype=dtype).astype(float)
    two = call1("corvane_polygon_overlap_fwd", (len(G),), R, np.ascontiguousarray(G[:, ::-1]), dtype=dtype)
    exact = np.array([float(exact_overlap(g, r)) for g, r in zip(G, R)])
    np.testing.assert_allclose(one, exact, rtol=0, atol=64 * eps)
    np.testing.assert_allclose(two.astype(float), exact, rtol=0, atol=64 * eps)
    sums = one.reshape(len(grid), len(parcels)).sum(axis=0)
    np.testing.assert_allclose(sums, [float(exact_area(r)) for r in parcels], rtol=0, atol=256 * eps)


def exact_directional_derivatives(p, q, vp, vq, h=Fraction(1, 2**90)):
    """The exact overlap's one-sided difference quotients in the direction (vp, vq), with a step far
    below the rings' rounding (so a near tie of the floats is still resolved as the floats have it)."""
    P, Q = _rational(p), _rational(q)
    f0 = exact_overlap(P, Q)

    def moved(R, V, s):
        return [(x + s * Fraction(float(a)), y + s * Fraction(float(b))) for (x, y), (a, b) in zip(R, V)]

    plus = (exact_overlap(moved(P, vp, h), moved(Q, vq, h)) - f0) / h
    minus = (f0 - exact_overlap(moved(P, vp, -h), moved(Q, vq, -h))) / h
    return float(plus), float(minus)


def assert_partials_are_exact_quotients(a, b):
    """Each coordinate's partial of the kernel's gradient is one of the exact overlap's one-sided
    difference quotients (both where the area is smooth there; one side's where rings tie exactly)."""
    ga, gb = polygon_vjp(a, b)
    g = np.concatenate([ga.ravel(), gb.ravel()])
    for k in range(g.size):
        v = np.zeros(g.size)
        v[k] = 1.0
        plus, minus = exact_directional_derivatives(a, b, v[:a.size].reshape(a.shape), v[a.size:].reshape(b.shape))
        assert min(abs(g[k] - plus), abs(g[k] - minus)) <= 1e-9 * max(1.0, abs(g[k])), (k, g[k], plus, minus)


@pytest.mark.parametrize("case", [c[0] for c in ALONG_ONE_LINE if "slid by 0.2" in c[0] or "beside" in c[0]
                                  or "on one line" in c[0] or "along its edge" in c[0]])
def test_polygon_overlap_vjp_edges_along_one_line_against_exact_differences(case):
    """Each coordinate's partial against the exact overlap's one-sided difference quotients (one of
    them where the rings tie exactly and the area has a kink), in both argument orders."""
    _, p, q = next(c for c in ALONG_ONE_LINE if c[0] == case)
    assert_partials_are_exact_quotients(p, q)
    assert_partials_are_exact_quotients(q[::-1].copy(), p)


@pytest.mark.parametrize("th", [0.3, 2.2])
def test_polygon_overlap_vjp_grid_cells_against_exact_differences(th):
    """A few cells against parcels they lie in, beside or across: each partial against the exact
    overlap's one-sided difference quotients."""
    grid, parcels = grid_and_parcels(th)
    for g, k in [(0, 0), (5, 2), (10, 3), (6, 4)]:
        assert_partials_are_exact_quotients(grid[g], parcels[k])



def test_polygon_overlap_vjp_random_stars_against_jax():
    """Random star-shaped rings of 12 and 9 vertices about nearby centres (either orientation): the
    gradient against jax's derivative of the edge-pass formula (exact where no tie falls), among them
    rings with an edge whose line runs near the fans' centre."""
    r = np.random.default_rng(5)
    grad = jax.jit(jax.grad(jnp_polygon_overlap, argnums=(0, 1)))
    for k in range(300):
        p = star(12, center=r.normal(scale=0.6, size=2), seed=1000 + k)
        q = star(9, center=r.normal(scale=0.6, size=2), seed=2000 + k, clockwise=k % 3 == 0)
        gp, gq = polygon_vjp(p, q)
        wp, wq = grad(p, q)
        np.testing.assert_allclose(gp, wp, rtol=1e-9, atol=1e-11, err_msg=str(k))
        np.testing.assert_allclose(gq, wq, rtol=1e-9, atol=1e-11, err_msg=str(k))


BOW_TIES = [np.array([[0.0, 0.5], [-0.2, -0.4], [-0.0, -0.6], [-0.2, -0.9]]),
            np.array([[0.1, 0.1], [0.9, 0.7], [0.9, 0.1], [0.1, 0.7]])]


@pytest.mark.parametrize("k", range(len(BOW_TIES)))
def test_polygon_overlap_ring_of_no_area(k):
    """A self-crossing ring of no area (a bow tie of decimals) takes the orientation +1 whatever the
    rounding of its doubled area, so its signed overlap (the winding numbers' integral) is the exact
    one, from every start vertex, in both orientations and argument orders."""
    tie = BOW_TIES[k]
    other = np.array([[-0.3, -0.5], [0.6, -0.5], [0.6, 0.6], [-0.3, 0.6]]) + 0.1 * k
    assert _twice_area(_rational(tie)) == 0
    P = np.array([a for a in every_form(tie) for _ in every_form(other)])
    Q = np.array([b for _ in every_form(tie) for b in every_form(other)])
    want = np.array([float(exact_overlap(a, b)) for a, b in zip(P, Q)])
    np.testing.assert_allclose(call1("corvane_polygon_overlap_fwd", (len(P),), P, Q), want, rtol=0, atol=1e-15)
    np.testing.assert_allclose(call1("corvane_polygon_overlap_fwd", (len(P),), Q, P), want, rtol=0, atol=1e-15)

def square_in_triangle():
    sq = square(0.5, 0.5, 1)
    return sq, np.array([[-1.5, -2.0], [3.5, -1.0], [0.2, 4.0]])


LADDER = [-520, -512, -460, -400, -359, -300, -100, 0, 100, 300, 460, 500]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", ["squares", "square in a triangle"])
def test_polygon_overlap_scale_ladder(shape, dtype):
    """Rings scaled by 2^k from 2^-520 to 2^500 (f32 where its range reaches): the overlap and the
    gradient are those of k = 0 times 4^k and 2^k, within rounding, in both argument orders."""
    p, q = (square(0.5, 0.5, 1), square(0.75, 0.75, 1)) if shape == "squares" else square_in_triangle()
    want = 0.5625 if shape == "squares" else 1.0
    g1, g2 = polygon_vjp(p, q)
    info = np.finfo(dtype)
    for k in LADDER:
        if 4.0 ** k * 16 > float(info.max) or (dtype == np.float32 and 4.0 ** k < float(info.tiny)):
            continue
        s = 2.0 ** k
        for a, b, ga, gb in [(p, q, g1, g2), (q[::-1].copy(), p, g2[::-1], g1)]:
            A, B = (a * s).astype(dtype), (b * s).astype(dtype)
            got = float(call1("corvane_polygon_overlap_fwd", (1,), A, B, dtype=dtype)[0])
            area = want * 4.0 ** k
            if area > np.finfo(dtype).tiny:
                assert got == pytest.approx(area, rel=4 * info.eps), k
            else:  # below the normal range: within the subnormals' spacing
                assert abs(got - area) <= 2 * np.finfo(dtype).smallest_subnormal, k
            da, db = polygon_vjp(A, B, dtype)
            assert np.isfinite(da).all() and np.isfinite(db).all(), k
            if s > info.tiny * 2**60:
                np.testing.assert_allclose(da / s, ga, rtol=4 * info.eps, atol=4 * info.eps, err_msg=str(k))
                np.testing.assert_allclose(db / s, gb, rtol=4 * info.eps, atol=4 * info.eps, err_msg=str(k))


@pytest.mark.sanitized
def test_polygon_overlap_scale_ladder_small():
    sq, tri = square_in_triangle()
    for k in (-512, -400, 0, 500):
        s = 2.0 ** k
        assert call1("corvane_polygon_overlap_fwd", (1,), sq * s, (square(0.75, 0.75, 1)) * s)[0] == 0.5625 * 4.0 ** k
        assert call1("corvane_polygon_overlap_fwd", (1,), tri * s, sq * s)[0] == pytest.approx(4.0 ** k, rel=1e-15)


@pytest.mark.sanitized
def test_overlap_messages():
    sq = square(0, 0, 1)
    err = kernel_error("corvane_disk_overlap_fwd", [((1,), np.float64)], np.zeros(2), np.zeros(3))
    assert "overlap: polygons need at least 3 vertices, got 1" in err
    err = kernel_error("corvane_disk_overlap_fwd", [((1,), np.float64)], sq, np.zeros(4))
    assert "buffer length 4 is not a multiple of inner size 3" in err
    err = kernel_error("corvane_polygon_overlap_fwd", [((1,), np.float64)], sq, np.zeros(10))
    assert "overlap: polygons need at least 3 vertices, got 1" in err
    err = kernel_error("corvane_polygon_overlap_fwd", [((1,), np.float64)], np.zeros((2, 4, 2)), np.zeros((3, 4, 2)))
    assert "incompatible batch counts: 2 vs 3" in err
    err = kernel_error("corvane_polygon_overlap_fwd", [((2,), np.float64)], sq, sq)
    assert "overlap: output length mismatch" in err
    err = kernel_error("corvane_polygon_overlap_vjp", outs((sq.shape, np.float64), (sq.shape, np.float64)), sq, sq,
                       np.zeros(2))
    assert "overlap: cotangent length mismatch" in err
    err = kernel_error("corvane_disk_overlap_vjp", outs((sq.shape, np.float64), ((4,), np.float64)), sq, np.ones(3),
                       np.zeros(1))
    assert "overlap: gradient output length mismatch" in err
    # [k, n, 4] passes as 2k polygons
    assert call1("corvane_polygon_overlap_fwd", (2,), np.concatenate([sq, sq]).reshape(1, 4, 4),
                 sq).tolist() == [1.0, 1.0]


# ---------------------------------------------------------------------------------------------------
# corvane.halfspaces


def test_python_functions_under_jit_grad_and_vmap():
    from corvane import halfspaces
    sq = jnp.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    f = jax.jit(lambda d: halfspaces.polygon_overlap(sq, sq + d))
    assert float(f(jnp.array([0.25, 0.5]))) == pytest.approx(0.375)
    np.testing.assert_allclose(jax.grad(f)(jnp.array([0.25, 0.5])), [-0.5, -0.75])
    offsets = jnp.array([[0.25, 0.5], [0.5, 0.0], [2.0, 0.0]])
    np.testing.assert_allclose(jax.vmap(f)(offsets), [0.375, 0.5, 0.0])
    # disk: gradient of the covered area with respect to the centre and the radius
    g = jax.grad(lambda d: halfspaces.disk_overlap(sq * 4, d))(jnp.array([2.0, 2.0, 0.5]))
    np.testing.assert_allclose(g, [0, 0, 2 * np.pi * 0.5], atol=1e-12)
    # ellipse, halfspace and ray functions with batch broadcasting and a scalar angle / temperature
    pts = jnp.asarray(rng.normal(size=(2, 5, 2)))
    sd = halfspaces.ellipse_sd(pts, jnp.zeros(2), jnp.array([2.0, 1.0]), 0.3)
    assert sd.shape == (2, 5)
    gx = jax.grad(lambda p: halfspaces.halfspace_sd(p, jnp.eye(2), jnp.ones(2), 0.1).sum())(pts)
    assert gx.shape == pts.shape
    assert halfspaces.ray_distances(pts, jnp.zeros((3, 2)), jnp.ones((3, 2))).shape == (2, 5, 3)
    a = jnp.concatenate([jnp.eye(3), -jnp.eye(3)])
    v, db = jax.value_and_grad(lambda b: halfspaces.polyhedron_volume(a, b))(jnp.ones(6))
    assert float(v) == pytest.approx(8.0) and np.allclose(db, 4.0)
    u = jnp.asarray(rng.uniform(-1, 1, size=(1000, 3)))
    da = jax.grad(lambda a: halfspaces.volume_mc(u, a, 1.5, jnp.ones(6)))(a)
    assert da.shape == a.shape and np.isfinite(np.asarray(da)).all()


# ---------------------------------------------------------------------------------------------------
# Polyhedron volume: long and thin sets, sets far longer than their planes' distances, parallel planes

# Mutually orthogonal integer frames, each vector of the same length: a box written in one is a box
# turned away from the axes, whose rows hold exactly.
FRAMES = {"axes": (np.eye(3), 1), "turned 3": (np.array([[1, 2, 2], [2, 1, -2], [2, -2, 1]]), 3),
          "turned 7": (np.array([[2, 3, 6], [3, -6, 2], [6, 2, -3]]), 7)}


def framed_box(frame, lo, hi, dtype):
    """The box lo <= u_k . x / |u_k| <= hi in the frame's directions as rows (a, b) of the dtype, and
    its exact volume from the offsets as rounded to the dtype."""
    u, norm = FRAMES[frame]
    a = np.concatenate([u, -u]).astype(dtype)
    b = np.concatenate([np.asarray(hi, float) * norm, -np.asarray(lo, float) * norm]).astype(dtype)
    widths = [(Fraction(float(b[k])) + Fraction(float(b[k + 3]))) / norm for k in range(3)]
    return a, b, widths[0] * widths[1] * widths[2]


@pytest.mark.parametrize("frame", list(FRAMES))
@pytest.mark.parametrize("shape", ["needle", "slab", "thin needle"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_polyhedron_long_thin_sets(frame, shape, dtype):
    # Boxes of aspect 1e3 .. 1e15 along and across the axes, in three row orders: the error follows
    # the set's own extent on each side, not its longest. [-S, S] x [0, 1] x [0, 1] gave 6.67e15 for
    # 2e16 at S = 1e16 (a cut across the short axis landed to an ulp of the long one).
    r = np.random.default_rng(len(frame) + len(shape))
    tol = 4e-7 if dtype == np.float32 else 4e-15
    for S in 10.0 ** np.arange(3, 16):
        lo, hi = {"needle": ([-S, 0, 0], [S, 1, 1]), "slab": ([-S, -S, 3], [S, S, 4]),
                  "thin needle": ([0, 5, -6], [S, 5.5, -5.75])}[shape]
        a, b, exact = framed_box(frame, lo, hi, dtype)
        for order in (np.arange(6), np.arange(6)[::-1], r.permutation(6)):
            v = polyhedron(a[order], b[order], dtype)
            assert abs(Fraction(float(v)) - exact) <= tol * exact, (S, order, v, float(exact))
        # dV/db_i is face i's area over |a_i|.
        if dtype == np.float64 and S in (1e3, 1e9, 1e15):
            _, db = polyhedron_vjp(a, b, 1.0, dtype)
            norm = FRAMES[frame][1]
            w = [(b[k] + b[k + 3]) / norm for k in range(3)]
            np.testing.assert_allclose(db, np.tile([w[1] * w[2], w[0] * w[2], w[0] * w[1]], 2) / norm, rtol=tol)


@pytest.mark.parametrize("aspect", [1e4, 1e8, 1e12, 1e15])
@pytest.mark.parametrize("shape", ["slab", "needle"])
def test_polyhedron_random_polytope_squashed_across_the_axes(aspect, shape):
    # A random polytope of 20 faces squashed by `aspect` along one or two axes and turned: its faces on
    # the long sides meet at angles of 1/aspect. The volume of the rows as given to a few ulps (the
    # offsets about a point far off such a set, as the centre of its box is, round to that distance;
    # at 1e15 the faces' normals agree to a few ulps, parallel to rounding, and must still both cut).
    r = np.random.default_rng(int(np.log10(aspect)) + len(shape))
    a0, b = unit_halfspaces(20, int(np.log10(aspect)))
    stretch = np.array([aspect, aspect, 1.0] if shape == "slab" else [aspect, 1.0, 1.0])
    a = (a0 / stretch) @ random_rotation(r).T
    order = r.permutation(20)
    exact = fraction_volume(a[order], b[order])
    assert abs(Fraction(float(polyhedron(a[order], b[order]))) - exact) <= 4e-15 * exact


def test_polyhedron_long_thin_set_gradient_matches_one_sided_differences():
    # A slab of aspect 1e9 turned away from the axes: each offset's cotangent against the difference
    # when it moves in and out.
    a, b, _ = framed_box("turned 7", [-1e9, 0, 2], [1e9, 1, 3], np.float64)
    da, db = polyhedron_vjp(a, b)
    v0 = polyhedron(a, b)
    for i in range(6):
        h = 1e-6 * (abs(b[i]) + 1.0)  # the volume is linear in each offset
        for step in (h, -h):
            e = np.zeros(6)
            e[i] = step
            assert (polyhedron(a, b + e) - v0) / step == pytest.approx(db[i], rel=1e-6)
    # Scaling row 0's normal moves its plane in: the volume's change is da_0 . a_0.
    scaled = a.copy()
    scaled[0] *= 1 + 1e-9
    assert (polyhedron(scaled, b) - v0) / 1e-9 == pytest.approx(da[0] @ a[0], rel=1e-5)


def wedge(e, d, kind):
    """Rows of a triangle in the plane z = 0 .. 1 whose sides meet at an angle of about d / e: 2^-10 / d
    times longer than its planes' distances from the origin (the reported cases at d = 2^-47, 2^-48)."""
    if kind == "from the origin":
        return [[0, -1, 0], [-e, 1, 0], [e + d, -1, 0], [0, 0, 1], [0, 0, -1]], [0, 0, 1, 1, 0]
    return [[-e, 1, 0], [e - d, -1, 0], [e + d / 2, -1, 0], [0, 0, 1], [0, 0, -1]], [0, -1, 1, 1, 0]


@pytest.mark.parametrize("kind", ["from the origin", "beside the origin"])
@pytest.mark.parametrize("e, d, dtype", [(2.0**-10, 2.0**-47, np.float64), (2.0**-10, 2.0**-50, np.float64),
                                         (2.0**-3, 2.0**-52, np.float64), (2.0**-30, 2.0**-51, np.float32)])
def test_polyhedron_bounded_wedges_longer_than_their_planes(kind, e, d, dtype):
    # Bounded, non-empty sets that reach 2^37 .. 2^50 times their farthest plane's distance: +inf and 0
    # when a cube 2^44 times that distance decided unbounded and empty. Rows permuted and scaled by
    # powers of two; the exact volume of the rows as given.
    a, b = (np.array(x, float) for x in wedge(e, d, kind))
    assert np.array_equal(a.astype(dtype), a) and np.array_equal(b.astype(dtype), b)
    exact = fraction_volume(a, b)
    r = np.random.default_rng(int(-np.log2(d)))
    for order in (np.arange(5), np.arange(5)[::-1], r.permutation(5)):
        scale = 2.0 ** r.integers(-20, 20, 5)
        for sa, sb in ((a[order], b[order]), (a[order] * scale[:, None], b[order] * scale)):
            v = polyhedron(sa, sb, dtype)
            assert abs(Fraction(float(v)) - exact) <= (4e-7 if dtype == np.float32 else 4e-15) * exact
    # The face z <= 1 is the triangle itself: its cotangent is the volume (the set is one deep).
    _, db = polyhedron_vjp(a, b, 1.0, dtype)
    assert db[3] == pytest.approx(float(exact), rel=1e-6 if dtype == np.float32 else 1e-14)
    # The same rows with the far corner's plane turned parallel to the side y <= e x are unbounded.
    open_a = a.copy()
    open_a[2, 0] = e
    assert polyhedron(open_a, b, dtype) == np.inf


@pytest.mark.parametrize("where", [0.0, 1e15])
@pytest.mark.parametrize("gap", [1, -1, 3, -3, 1e-9, -1e-9, 1e-3, -1e-3])
@pytest.mark.parametrize("factor", [1.0, 4.0, 3.0])
def test_polyhedron_parallel_planes_tighter_carries_the_face(where, gap, factor):
    # The box [-1e13, 1e13] x [where, where + 1] x [0, 1] with a second plane parallel to its face
    # y <= where + 1, `gap` ulps (integers) or `gap` (fractions) away, as a multiple of the row, put
    # last or first: the tighter plane bounds the set and carries the face, however little they differ
    # (the looser one did when they differed by less than 2^-49 times the box: 2.02e13 for 2e13).
    a, b = box_halfspaces([-1e13, where, 0.0], [1e13, where + 1.0, 1.0])
    y = b[1]
    extra = y + gap * np.spacing(y) if isinstance(gap, int) else y + gap
    row, offset = factor * a[1], factor * extra
    tighter = Fraction(float(offset)) / Fraction(factor) < Fraction(float(y))
    same = Fraction(float(offset)) / Fraction(factor) == Fraction(float(y))  # one plane: the lower index carries it
    exact = 2 * Fraction(10**13) * (min(Fraction(float(offset)) / Fraction(factor), Fraction(float(y))) - Fraction(where))
    for first in (False, True):
        a2 = np.vstack([row, a]) if first else np.vstack([a, row])
        b2 = np.r_[offset, b] if first else np.r_[b, offset]
        assert abs(Fraction(float(polyhedron(a2, b2))) - exact) <= 4e-15 * exact
        _, db = polyhedron_vjp(a2, b2)
        carrier, other = (0, 2) if first and (tighter or same) else (2, 0)
        if not first:
            carrier, other = (6, 1) if tighter else (1, 6)
        assert db[carrier] * np.linalg.norm(a2[carrier]) == pytest.approx(2e13, rel=1e-14)
        assert db[other] == 0.0


@pytest.mark.parametrize("gap", [1, -1, 1e-3, -1e-3])
def test_polyhedron_parallel_planes_tighter_carries_every_face(gap):
    # A box in the integer frame Q (rows of norm 7, components of both signs) with a copy of one face's
    # row `gap` ulps or `gap` away, after the box's rows or before them: the tighter plane carries the
    # face on every side, also where the row's first non-zero component is negative (the looser one
    # did there: -z <= -1.7 beside -z <= -1.8 gave the volume of the looser box).
    Q = np.array([[2.0, 3, 6], [3, -6, 2], [6, 2, -3]])
    a = np.concatenate([Q, -Q])
    b = np.array([1.3, 0.1, 2.9, 0.4, 1.8, 0.7])
    for face in range(6):
        extra = b[face] + gap * np.spacing(b[face]) if isinstance(gap, int) else b[face] + gap
        tight = b.copy()
        tight[face] = min(extra, b[face])
        widths = [Fraction(float(tight[k])) + Fraction(float(tight[k + 3])) for k in range(3)]
        exact = widths[0] * widths[1] * widths[2] / 343
        area = float(exact / widths[face % 3] * 7)
        for first in (False, True):
            a2 = np.vstack([a[face], a]) if first else np.vstack([a, a[face]])
            b2 = np.r_[extra, b] if first else np.r_[b, extra]
            assert abs(Fraction(float(polyhedron(a2, b2))) - exact) <= 4e-15 * exact
            _, db = polyhedron_vjp(a2, b2)
            own, copy = (face + 1, 0) if first else (face, 6)
            carrier, other = (copy, own) if extra < b[face] else (own, copy)
            assert db[carrier] * 7 == pytest.approx(area, rel=1e-14)
            assert db[other] == 0.0


@pytest.mark.parametrize("far", [1e10, 1e13])
def test_polyhedron_near_copy_far_from_the_origin(far):
    # A box [far, far + 1] x [-1, 1]^2 in the integer frame Q and a copy of its face row times 0.1 or 0.7
    # (parallel to rounding only) `delta` outside or inside, before the box's rows or after: one plane
    # or two is decided from the offsets about the set, not from the origin, where their agreement to
    # 2^-49 of 1e13 made a copy 0.01 looser one plane with the face, which it carried when first (4.035
    # for 4).
    Q = np.array([[2.0, 3, 6], [3, -6, 2], [6, 2, -3]])
    a, b = np.concatenate([Q, -Q]), np.array([far * 7 + 7, 7, 7, -far * 7, 7, 7])
    for s in (0.1, 0.7):
        for delta in (0.01, 0.001, 1e-4, -1e-4, -0.01):
            a2, b2 = np.vstack([s * Q[0], a]), np.r_[s * (b[0] + delta * 7), b]
            exact = float(fraction_volume(a2, b2))
            for order in (slice(None), slice(None, None, -1)):
                assert polyhedron(a2[order], b2[order]) == pytest.approx(exact, rel=1e-14)


@pytest.mark.parametrize("frame", [[[2.0, 3, 6], [3, -6, 2], [6, 2, -3]], [[1.0, 2, 2], [2, 1, -2], [2, -2, 1]]])
def test_polyhedron_open_prisms_are_unbounded(frame):
    # A box in an integer frame with one of its six rows left out is a prism open at one end: its only
    # direction of escape lies on the line where the two opposite pairs pin it, and the rows' cone,
    # without thickness there, read empty by rounding (volume 0 for the row order given, inf reversed).
    Q = np.array(frame)
    a, b = np.concatenate([Q, -Q]), np.array([1.0, 2, 3, 0.5, 0.25, 0.125])
    for drop in range(6):
        keep = [i for i in range(6) if i != drop]
        for order in (slice(None), slice(None, None, -1)):
            assert polyhedron(a[keep][order], b[keep][order]) == np.inf


@pytest.mark.parametrize("jit", [False, True])
def test_polyhedron_reported_long_and_wedge_sets(jit):
    # The reported rows through the module: a box 2e16 long (6.67e15), bounded wedges 2^47 long beside
    # planes at distance 1 (inf, 0), and a second plane y <= 1 beside y <= 1.01 (2.02e13).
    f = jax.jit(halfspaces.polyhedron_volume) if jit else halfspaces.polyhedron_volume
    e = 2.0**-10
    box = [[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]]
    cases = [(box, [1e16, 1e16, 0, 1, 1, 0], 2e16),
             ([[0, -1, 0], [-e, 1, 0], [e + 2**-47, -1, 0], [0, 0, 1], [0, 0, -1]], [0, 0, 1, 1, 0], None),
             ([[-e, 1, 0], [e - 2**-47, -1, 0], [e + 2**-48, -1, 0], [0, 0, 1], [0, 0, -1]], [0, -1, 1, 1, 0], None),
             (box + [[0, 1, 0]], [1e13, 1e13, 1.01, 0, 1, 0, 1], 2e13)]
    for a, b, want in cases:
        a, b = np.array(a, float), np.array(b, float)
        want = float(fraction_volume(a, b)) if want is None else want
        for order in (slice(None), slice(None, None, -1)):
            assert float(f(jnp.asarray(a[order]), jnp.asarray(b[order]))) == pytest.approx(want, rel=1e-15)


# ---------------------------------------------------------------------------------------------------
# Polyhedron volume: empty, flat and unbounded sets, decided before any volume

OCTAHEDRON = (np.array([[x, y, z] for x in (-1.0, 1.0) for y in (-1.0, 1.0) for z in (-1.0, 1.0)]), np.ones(8))


def _opposite_pair(n, beta, gap, dtype, scale=1.0):
    """Rows n . x <= beta and -s n . x <= -s (beta + gap) (rounded to the dtype, scale a power of two or
    3): empty for gap > 0, a plane for gap = 0, a slab for gap < 0. A gap given as an int counts ulps
    of beta in the dtype; a float is a distance (1.0 is one, not an ulp)."""
    n = np.asarray(n, dtype).astype(float)
    beta = float(np.asarray(beta, dtype))
    far = beta + gap * abs(float(np.spacing(np.asarray(beta, dtype)))) if isinstance(gap, int) else float(np.asarray(beta + gap, dtype))
    return np.array([n, -scale * n]), np.array([beta, -scale * far])


def decision_cases(dtype, count):
    """(name, a, b, volume) generated on each side of each decision and exactly on it; the volumes are
    known by construction (0 or inf), or exact from the rows as given (fraction_volume)."""
    r = np.random.default_rng(631 + count)
    gaps = [1, 2, 1e-9, 1e-3, 1.0, 0, 0.0]
    cases = []
    for k in range(count):
        n = r.integers(-9, 10, 3) * (1.0 if k % 2 else 0.125)
        if not n.any():
            n[0] = 1.0
        beta = float(np.round(r.uniform(-2, 2), 3))
        gap = gaps[k % len(gaps)]
        scale = [1.0, 4.0, 3.0][k % 3]
        pa, pb = _opposite_pair(n, beta, gap, dtype, scale)
        # alone, among a cube, an octahedron and a random bounded polytope (the pair's plane through it)
        cases.append((f"pair {k}", pa, pb, 0.0 if gap >= 0 else np.inf))
        cases.append((f"pair {k} gap -1 ulp alone", *_opposite_pair(n, beta, -1, dtype, scale), np.inf))
        c = (np.asarray(n, float) @ np.asarray(n, float)) ** -0.5 * abs(beta)
        for body_name, (ba, bb) in (("cube", CUBE), ("octahedron", OCTAHEDRON), ("random", unit_halfspaces(20, k))):
            grow = 2.0 + 2 * c
            ba, bb = np.asarray(ba, float), np.asarray(bb, float) * grow
            cases.append((f"pair {k} in {body_name}", np.vstack([ba, pa]), np.r_[bb, pb], 0.0 if gap >= 0 else None))
        # the same rows repeated and scaled
        cases.append((f"pair {k} repeated", np.vstack([pa, 2 * pa, CUBE[0]]), np.r_[pb, 2 * pb, 3 * CUBE[1]],
                      0.0 if gap >= 0 else None))
        # prisms along an integer direction, origin inside and moved, with integer or binary-decimal normals
        d = r.integers(-3, 4, 3)
        if not d.any():
            d[2] = 1
        rows = np.array([np.cross(d, r.integers(-4, 5, 3)) for _ in range(3 + k % 9)], float)
        rows = rows[np.abs(rows).sum(1) > 0] * (1.0 if k % 2 else 0.125)
        if len(rows):
            pb_ = np.round(r.uniform(0.1, 2.0, len(rows)), 3)
            shift = r.integers(-5, 6, 3).astype(float)
            cases.append((f"prism {k}", rows, pb_, np.inf))
            cases.append((f"prism {k} moved", rows, pb_ + rows @ shift, np.inf))
        # cones: rows through an integer apex, all below +z (so +z escapes)
        w = r.integers(-4, 5, (4 + k % 4, 3)).astype(float)
        w[:, 2] = -np.abs(w[:, 2]) - 1
        apex = r.integers(-3, 4, 3).astype(float)
        cases.append((f"cone {k}", w, w @ apex, np.inf))
        # slabs: two rows apart; and the pinned line of three rows about the origin
        cases.append((f"slab {k}", *_opposite_pair(n, beta, -0.5, dtype), np.inf))
        u = np.cross(d, [1, 0, 0]) if np.cross(d, [1, 0, 0]).any() else np.cross(d, [0, 1, 0])
        v = np.cross(d, u)
        line = np.array([u, v, -(u + v)], float)
        cases.append((f"line {k}", line, np.zeros(3), 0.0))
        cases.append((f"line {k} in cube", np.vstack([CUBE[0], line]), np.r_[CUBE[1], line @ (0.25 * np.ones(3))], 0.0))
    return cases


def _check_decision(name, a, b, want, dtype, f=None):
    a, b = np.asarray(a, dtype), np.asarray(b, dtype)
    if want is None:
        want = float(fraction_volume(a, b))
    for order in (slice(None), slice(None, None, -1)):
        v = float(polyhedron(a[order], b[order], dtype)) if f is None else float(f(a[order], b[order]))
        if want in (0.0, np.inf):
            assert v == want, (name, order, v)
        else:
            assert v == pytest.approx(want, rel=1e-6 if dtype == np.float32 else 1e-12, abs=0.0), (name, order, v, want)
    return want


@pytest.mark.parametrize("dtype", DTYPES)
def test_polyhedron_decisions_on_generated_families(dtype):
    # Each decision (empty, flat, unbounded, bounded) on each side and exactly on it: exactly opposite
    # rows with gaps of 1 and 2 ulps up to 1, equal offsets (a plane), and a slab an ulp thick, alone
    # and through a cube, an octahedron and a random polytope; rows repeated and scaled; open prisms
    # along integer directions (origin inside and moved); cones; lines
    # pinned by three rows. Both row orders. The plane through the set and the gaps read +inf, 7e65,
    # 0 or a volume before; a prism gave 0, NaN or a negative volume, and one ended the process.
    from scipy.optimize import linprog
    for name, a, b, want in decision_cases(dtype, 14):
        got = _check_decision(name, a, b, want, dtype)
        if got == 0.0 and "line" not in name:
            # the empty ones are empty for linprog too; the flat ones feasible, with no ball inside
            # (linprog's tolerance reads a set empty by less than 1e-7 of its offsets as feasible: those are
            # checked against the exact kind only)
            a_, b_ = np.asarray(a, dtype).astype(float), np.asarray(b, dtype).astype(float)
            kind = exact_kind(a_, b_)
            assert kind in ("empty", "flat"), (name, kind)
            res = linprog([0, 0, 0, -1], A_ub=np.c_[a_, np.linalg.norm(a_, axis=1)], b_ub=b_,
                          bounds=[(None, None)] * 3 + [(None, 1)], method="highs")
            if kind == "flat":
                assert res.status == 0 and abs(res.x[3]) <= 1e-9 * (1 + abs(b_).max()), (name, res.status, res.x)
            elif exact_kind(a_, b_ + 1e-7 * (1 + np.abs(b_))) == "empty":
                res = linprog(np.zeros(3), A_ub=a_, b_ub=b_, bounds=[(None, None)] * 3, method="highs")
                assert res.status == 2, (name, res.status)


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
def test_polyhedron_reported_empty_flat_and_unbounded_sets(jit, dtype):
    # The reported rows through the module, with their gradients: 0 with zero gradients, +inf with NaN.
    e = np.array([-0.7, 0.7, 0.9])
    cases = [
        (PRISM_11, np.inf),
        ((np.array([[0.36, 0.48, 0.8], [-0.36, -0.48, -0.8]]), np.array([0.1, -0.2])), 0.0),
        ((np.array([[0.36, 0.48, 0.8], [-0.36, -0.48, -0.8], [-0.3, 0.6, -0.4], [-0.1, -0.7, -0.2]]),
          np.array([0.1, -0.2, 1.0, 1.0])), 0.0),
        ((np.vstack([np.eye(3), -np.eye(3), e, -e]), np.array([1, 1, 1, 1, 1, 1, 0.4, -0.4])), 0.0),
        ((np.array([[6.0, 3, 9], [2, -6, 3], [-6, 3, -9]]), np.array([1.9, 1.6, 0.7])), np.inf),
    ]
    f = jax.value_and_grad(halfspaces.polyhedron_volume, argnums=(0, 1))
    f = jax.jit(f) if jit else f
    for (a, b), want in cases:
        for order in (slice(None), slice(None, None, -1)):
            v, (da, db) = f(jnp.asarray(a[order], dtype), jnp.asarray(b[order], dtype))
            assert float(v) == want
            if want == 0.0:
                assert not np.asarray(da).any() and not np.asarray(db).any()
            else:
                assert np.isnan(np.asarray(da)).all() and np.isnan(np.asarray(db)).all()


PRISM_11 = (np.array([[0.125, 0, 0], [-2.25, 0.75, -2.25], [-0.375, -0.125, 0.375], [6, 4, -12], [-4, 16, -48],
                      [60, 12, -36], [-2.25, -0.5, 1.5], [0, 4, -12], [2.25, -1.25, 3.75], [64, 4, -12], [26, 0, 0]]),
            np.array([0.8921168263112687, 1.8091262993586843, 1.9927415337339585, 0.44107070893065536,
                      1.3091939143495728, 1.3831606589183285, 0.5093851031294736, 1.6185943595991001,
                      1.4907682511072193, 0.520740913456769, 0.15760202023735248]))


@pytest.mark.sanitized
def test_polyhedron_decisions_sanitized():
    # A smaller run of the generated families and the reported 11-row prism (which read past the cut
    # polytope's face list and ended the process) for the sanitized pass.
    assert polyhedron(*PRISM_11) == np.inf
    for dtype in DTYPES:
        for name, a, b, want in decision_cases(dtype, 3):
            _check_decision(name, a, b, want, dtype)


def test_polyhedron_thin_slab_gradient_matches_one_sided_differences():
    # Opposite rows 1e-3 apart through the cube: the slab's volume and its offsets' cotangents (each
    # face's area) against one-sided differences; moving either row's plane out by the gap's size keeps
    # a thin set, moving it in by more empties it (0, zero gradients).
    n = np.array([0.36, 0.48, 0.8])
    a = np.vstack([CUBE[0], n, -n])
    b = np.r_[CUBE[1], 0.1, -0.1 + 1e-3]
    v0 = polyhedron(a, b)
    assert v0 == pytest.approx(float(fraction_volume(a, b)), rel=1e-12)
    da, db = polyhedron_vjp(a, b)
    for i in (6, 7):
        for step in (1e-7, -1e-7):
            e = np.zeros(8)
            e[i] = step
            assert (polyhedron(a, b + e) - v0) / step == pytest.approx(db[i], rel=1e-6)
    e = np.zeros(8)
    e[6] = -2e-3
    assert polyhedron(a, b + e) == 0.0
    da, db = polyhedron_vjp(a, b + e)
    assert not da.any() and not db.any()


def integer_frame(r):
    """A random nonzero integer direction d with two integer directions u, w orthogonal to it and to
    each other."""
    d = r.integers(-3, 4, 3)
    if not d.any():
        d[2] = 1
    u = np.cross(d, [1, 0, 0]) if np.cross(d, [1, 0, 0]).any() else np.cross(d, [0, 1, 0])
    return d, u, np.cross(d, u)


def capped_prism_cases(dtype, count, seed=0, needles=False):
    """(name, a, b, reference a, reference b): closed prisms along integer directions d, side rows
    p u + q w (u, w integer and orthogonal to d, the (p, q) spanning the plane positively, integer or
    two-decimal) capped by d (or d tilted) and -d, about the origin or an integer point. Kinds: plain;
    half the sides through a common line; sides 1e-6 from it; the first two rows written twice, once
    doubled (the reference without the copies); the first two rows' normals nudged by an ulp of the
    dtype (0 to a subnormal) with the same offsets. With `needles`, sides 1e-30 and 2^-60 from the line
    too (thinner than the working precision resolves: volume to rounding only). Rows as the dtype
    holds them; the reference volume exact from the rows as given (fraction_volume)."""
    r = np.random.default_rng(seed)
    kinds = 7 if needles else 5
    out = []
    for k in range(count):
        d, u, w = integer_frame(r)
        pq = np.array([[1, 0], [0, 1], [-1, -1]] + [list(r.integers(-3, 4, 2)) for _ in range(k % 5)])
        pq = pq[np.abs(pq).sum(1) > 0]
        if k % 2:
            pq = pq * np.round(r.uniform(0.1, 1.0, (len(pq), 1)), 2)
        n = (pq[:, :1] * u + pq[:, 1:] * w) * (0.125 if k % 3 == 2 else 1.0)
        p0 = np.zeros(3) if k % 4 < 2 else r.integers(-5, 6, 3).astype(float)
        kind = k % kinds
        gap = np.round(r.uniform(0.1, 2.0, len(n)), 3) * [1.0, 1.0, 1e-6, 1.0, 1.0, 1e-30, 2.0 ** -60][kind]
        b = n @ p0 + gap
        if kind == 1:
            b[: len(n) // 2] = n[: len(n) // 2] @ p0
        caps = np.array([d, -d], float) if k % 3 else np.array([d + [0, 0.125, 0], -d])
        a, b = np.vstack([n, caps]), np.r_[b, caps @ p0 + np.round(r.uniform(0.5, 3.0, 2), 3)]
        ra, rb = np.asarray(a, dtype), np.asarray(b, dtype)
        if kind == 3:
            a, b = np.vstack([a, 2 * a[:2]]), np.r_[b, 2 * b[:2]]
        if kind == 4:
            a, b = np.vstack([a, np.nextafter(a[:2].astype(dtype), np.inf)]), np.r_[b, b[:2]]
        a, b = np.asarray(a, dtype), np.asarray(b, dtype)
        if kind == 4:
            ra, rb = a, b
        out.append((f"capped prism {k} kind {kind}", a, b, ra, rb))
    return out


def _check_capped_prism(name, a, b, ra, rb, dtype, f=None, exact=True):
    try:
        want = float(fraction_volume(ra, rb)) if exact else None
    except StopIteration:  # no vertex: empty (the dtype's rounding can part a thin set's planes)
        want = 0.0
    if dtype == np.float32 and exact:
        want = float(np.float32(want))
    for order in (slice(None), slice(None, None, -1)):
        v = float(polyhedron(a[order], b[order], dtype)) if f is None else float(f(a[order], b[order]))
        if exact:
            # to rounding of the volume, or of a set of size 1 where the set is a sliver below it
            assert v == pytest.approx(want, rel=1e-6 if dtype == np.float32 else 1e-12,
                                      abs=1e-44 if dtype == np.float32 else 1e-30), (name, order, v, want)
        else:
            assert v >= 0.0, (name, order, v, want)


@pytest.mark.parametrize("dtype", DTYPES)
def test_polyhedron_capped_prisms_against_exact_volumes(dtype):
    # Closed prisms whose sides all contain one direction (so every side's edges are parallel, and
    # several planes meet in one line where half the sides pass through it), with rows written twice
    # and near-copies, both row orders, against exact vertex enumeration. These reach the cut polytope
    # with planes through a common line; the near-copy with a subnormal component read 0 for a set of
    # volume 72.8 (the program pivoted on the 1e-323 coefficient), and slivers 1e-35 across read 0
    # where the program's rounded optimum said no interior.
    for name, a, b, ra, rb in capped_prism_cases(dtype, 60):
        _check_capped_prism(name, a, b, ra, rb, dtype)
    # the two near-copies with a subnormal component among the first 200 (a wrong decision reads 0
    # for 1298 and 0.875)
    cases = capped_prism_cases(dtype, 194, needles=True)
    for name, a, b, ra, rb in (cases[137], cases[193]):
        _check_capped_prism(name, a, b, ra, rb, dtype)


def test_polyhedron_sliver_below_the_program_rounding():
    # Three sides through the line x = 0 along (1, 3, 3) with two-decimal normals (not quite through one
    # line once rounded): a sliver of volume 1.2e-35 between the caps. No certificate and no strictly
    # inside point settle it, so the cuts do, from a cube about the origin; the program's rounded optimum
    # (-2.8e-17) read it as without interior, 0.
    a = np.array([[0.0, -2.0100000000000002, 2.0100000000000002], [-6.66, 1.1099999999999999, 1.1099999999999999],
                  [11.88, 0.0, -3.96], [-15.12, 2.52, 2.52], [-0.0, 0.63, -0.63],
                  [-25.2, 10.499999999999998, -2.0999999999999996], [0.0, -1.8900000000000001, 1.8900000000000001],
                  [-1.0, -3.0, -3.0], [1.0, 3.0, 3.0]])
    b = np.array([0.0, 0.0, 0.0, 0.858, 1.015, 0.437, 1.658, 1.116, 2.006])
    want = float(fraction_volume(a, b))
    assert 1e-35 < want < 2e-35
    for order in (slice(None), slice(None, None, -1)):
        assert polyhedron(a[order], b[order]) == pytest.approx(want, rel=1e-12, abs=0.0)


@pytest.mark.sanitized
def test_polyhedron_capped_prisms_sanitized():
    # Smaller runs of the capped prisms (with needles of 1e-30 and 2^-60 across, where only the value's
    # sign is checked) and the reported 11-row prism capped along its direction (0, 3, 1), each in both
    # row orders and dtypes, for the sanitized pass: planes through a common line cut the polytope,
    # which is where the face list was read at -1.
    for dtype in DTYPES:
        for name, a, b, ra, rb in capped_prism_cases(dtype, 21, seed=1, needles=True):
            _check_capped_prism(name, a, b, ra, rb, dtype, exact=int(name.split()[-1]) < 5)
        a, b = PRISM_11
        a = np.vstack([a, [[0, 3, 1], [0, -3, -1]]])
        for c in (0.5, 4.0, 1e6):
            cb = np.r_[b, c, c]
            _check_capped_prism("capped 11-row prism", np.asarray(a, dtype), np.asarray(cb, dtype),
                                np.asarray(a, dtype), np.asarray(cb, dtype), dtype)


def test_polyhedron_capped_prism_gradients_match_one_sided_differences():
    # The offsets' cotangents (each face's area over its row's norm) of plain capped prisms and ones
    # with half their sides through a common line, against one-sided differences of the volume.
    for name, a, b, _, _ in capped_prism_cases(np.float64, 4):
        if int(name.split()[-1]) > 1:
            continue
        v0 = polyhedron(a, b)
        _, db = polyhedron_vjp(a, b)
        for i in range(len(b)):
            step = 1e-7 * max(1.0, abs(b[i]))
            e = np.zeros(len(b))
            e[i] = step
            assert (polyhedron(a, b + e) - v0) / step == pytest.approx(db[i], rel=1e-5, abs=1e-6), (name, i)


# ---------------------------------------------------------------------------------------------------
# Polyhedron volume: decisions on pencils, planes written twice and slabs of any scale, in any row order

def exact_kind(a, b):
    """'empty', 'flat', 'unbounded' or 'bounded' for {x : a x <= b}, the rows read as exact binary
    fractions (each row scaled to integers). No interior exactly when some l >= 0, l != 0 has
    sum l_i a_i = 0 and sum l_i b_i <= 0 (empty when < 0 is possible); the least sum l_i b_i / sum l_i over
    such l is taken on an extreme ray of {l >= 0 : sum l_i a_i = 0}, supported on two, three or four
    rows whose normals have a one-dimensional null space (opposite, coplanar, or four about the origin).
    With interior: unbounded exactly when the normals have rank below 3, or some +-(a_i x a_j) != 0 has
    a_k . y <= 0 for every row."""
    import itertools
    A, B = [], []
    for row, offset in zip(np.asarray(a, float), np.asarray(b, float)):
        if offset == np.inf:
            continue  # bounds nothing
        if offset == -np.inf:
            return "empty"
        fr = [Fraction(float(x)) for x in (*row, offset)]
        scale = max(f.denominator for f in fr)
        ints = [int(f * scale) for f in fr]
        if not any(ints[:3]):
            if ints[3] < 0:
                return "empty"
            continue
        A.append(ints[:3])
        B.append(ints[3])
    dot = lambda p, q: p[0] * q[0] + p[1] * q[1] + p[2] * q[2]
    cross = lambda p, q: (p[1] * q[2] - p[2] * q[1], p[2] * q[0] - p[0] * q[2], p[0] * q[1] - p[1] * q[0])
    det = lambda p, q, r: dot(p, cross(q, r))
    signs = set()
    m = len(B)
    for i, j in itertools.combinations(range(m), 2):
        if not any(cross(A[i], A[j])) and dot(A[i], A[j]) < 0:
            l = (-dot(A[i], A[j]), dot(A[i], A[i]))
            signs.add(np.sign(l[0] * B[i] + l[1] * B[j]))
    for S in itertools.combinations(range(m), 3):
        p, q, r = (A[s] for s in S)
        if det(p, q, r) != 0:
            continue
        cs = [cross(q, r), cross(r, p), cross(p, q)]
        n = next((c for c in cs if any(c)), None)
        if n is None:
            continue
        l = [dot(c, n) for c in cs]
        if all(x > 0 for x in l) or all(x < 0 for x in l):
            signs.add(np.sign(sum(x * B[s] for x, s in zip(l, S))) * np.sign(l[0]))
    for S in itertools.combinations(range(m), 4):
        rows = [A[s] for s in S]
        l = [(-1) ** k * det(*(rows[:k] + rows[k + 1:])) for k in range(4)]
        if all(x > 0 for x in l) or all(x < 0 for x in l):
            signs.add(np.sign(sum(x * B[s] for x, s in zip(l, S))) * np.sign(l[0]))
    if -1 in signs:
        return "empty"
    if 0 in signs:
        return "flat"
    if m == 0 or all(det(*(A[s] for s in S)) == 0 for S in itertools.combinations(range(m), 3)):
        return "unbounded"
    for i, j in itertools.combinations(range(m), 2):
        y = cross(A[i], A[j])
        for s in (1, -1):
            if any(y) and all(s * dot(row, y) <= 0 for row in A):
                return "unbounded"
    return "bounded"


def exact_value(a, b):
    keep = np.asarray(b, float) != np.inf  # a . x <= +inf bounds nothing
    a, b = np.asarray(a, float)[keep], np.asarray(b, float)[keep]
    kind = exact_kind(a, b)
    return {"empty": 0.0, "flat": 0.0, "unbounded": np.inf}.get(kind) if kind != "bounded" else float(fraction_volume(a, b))


def pencil_cases(count, seed=0):
    """(name, a, b, expected kind or None) from pencils of 4-9 integer rows through a line along an
    integer direction d (through 0 or an integer point): exactly (flat); one row tightened by an ulp or
    by 1e-6 (empty); every row loosened (an open prism: unbounded, with interior); capped at both ends
    (a flat segment); loosened and capped, one cap tilted (bounded). Kinds for float64 rows."""
    r = np.random.default_rng(69 + seed)
    out = []
    for k in range(count):
        d, u, w = integer_frame(r)
        pq = np.array([[1, 0], [0, 1], [-1, -1]] + [list(r.integers(-5, 6, 2)) for _ in range(1 + k % 6)])
        pq = pq[np.abs(pq).sum(1) > 0][: 4 + k % 6]
        a = (pq[:, :1] * u + pq[:, 1:] * w).astype(float)
        p0 = np.zeros(3) if k % 2 == 0 else r.integers(-9, 10, 3).astype(float) * [1, 10, 100][k % 3]
        b = a @ p0
        t = int(r.integers(len(b)))
        tight_ulp, tight_6 = b.copy(), b.copy()
        tight_ulp[t] = np.nextafter(b[t], -np.inf)
        tight_6[t] -= 1e-6
        loose = b + np.round(r.uniform(0.01, 2.0, len(b)), 3)
        caps = np.array([d, -d], float)
        reach = np.round(r.uniform(0.5, 3.0, 2), 2)
        tilted = np.array([d + [0.0, 0.25, 0.5], -d], float)
        out += [(f"pencil {k}", a, b, "flat"),
                (f"pencil {k} tightened by an ulp", a, tight_ulp, "empty"),
                (f"pencil {k} tightened by 1e-6", a, tight_6, "empty"),
                (f"pencil {k} loosened", a, loose, "unbounded"),
                (f"pencil {k} capped", np.vstack([a, caps]), np.r_[b, caps @ p0 + reach], "flat"),
                (f"pencil {k} loosened, tilted cap", np.vstack([a, tilted]), np.r_[loose, tilted @ p0 + reach], "bounded")]
    return out


def twice_written_plane_cases(count, seed=0):
    """(name, a, b, None): the cube |x_k| <= 3 or the octahedron |x| + |y| + |z| <= 3 cut by one plane
    written as two rows, n . x <= beta and f (-n) . x <= f (-beta) with f in {7, 3, 1/3, 0.1} (rounded):
    a thin slab, the plane itself or nothing, as the rounding falls."""
    r = np.random.default_rng(690 + seed)
    cube = (np.vstack([np.eye(3), -np.eye(3)]), np.full(6, 3.0))
    octa = (OCTAHEDRON[0], np.full(8, 3.0))
    out = []
    for k in range(count):
        n = r.integers(-9, 10, 3) * [1.0, 0.1, 0.2][k % 3]
        if not n.any():
            n[2] = 1.0
        beta = float(np.round(r.uniform(-1, 1), 2))
        f = [7.0, 3.0, 1.0 / 3.0, 0.1][k % 4]
        body_a, body_b = cube if k % 2 == 0 else octa
        a = np.vstack([body_a, n, -f * n])
        b = np.r_[body_b, beta, -f * beta]
        out.append((f"plane written twice {k} (factor {f:.3g})", a, b, None))
    return out


def slab_cases():
    """(name, a, b, None): boxes and slabs along the axes whose offsets differ by factors 1e300 to 1e600,
    and subnormal offsets."""
    I = np.vstack([np.eye(3), -np.eye(3)])[[0, 3, 1, 4, 2, 5]]
    out = []
    for thin, wide in ((1e-250, 1e100), (1e-300, 1.0), (1e-300, 1e300), (1e-150, 1e150), (3e-200, 7e100),
                       (1e-310, 1.0), (5e-324, 1.0), (1e-310, 1e-300), (1e-310, 1e-310)):
        out.append((f"box {thin:g} x {wide:g}^2", I, np.array([thin, thin, wide, wide, wide, wide]), None))
        out.append((f"box {thin:g}, {2 * thin:g} x {wide:g}^2", I, np.array([thin, 2 * thin, wide, 0.5 * wide, wide, wide]), None))
        out.append((f"open slab {thin:g}", I[:2], np.array([thin, 0.0]), None))
        out.append((f"open slab {thin:g} in {wide:g}", I[:4], np.array([thin, thin, wide, wide]), None))
    for far in (1e200, 1e302):  # a slab 1e-15 of its distance thick, far out along an axis
        out.append((f"slab at {far:g}", I, np.array([far, -far + far * 1e-15, 1, 1, 1, 1]), None))
    out.append(("box 1e305 long", I, np.array([1e305, 0.0, 1, 1, 1, 1]), None))
    out.append(("plane x = 0 at subnormal scale", I[:2], np.array([0.0, 0.0]), None))
    out.append(("empty by a subnormal", I, np.array([-5e-324, 0.0, 1, 1, 1, 1]), None))
    return out


ISSUE_SETS = [
    (np.array([[4.0, 3, -5], [-2, 1, 0], [-4, -2, 4], [2, -2, 1]]), np.zeros(4)),
    (np.array([[6.0, -8, -4], [-8, 9, 7], [8, -7, -9], [4, -5, -3], [0, -3, 3]]), np.array([-30.0, 40, -40, -20, 0])),
    (np.array([[0.0, -1, 0], [-1, 0, 0], [-0.2, -0.2, -1], [1.4000000000000001, 1.4000000000000001, 7.0], [1, 0, 0],
               [0, 0, 1], [0, 0, -1], [0, 1, 0]]), np.array([3.0, 3, -0.32, 2.24, 3, 3, 3, 3])),
    (np.array([[-5.0, 0, 10], [-14, -12, 16], [18, -6, -42], [1, 18, 16]]), np.array([-41.875, -106.750000001, 156.0, -7.375])),
    (np.array([[3.0, -2, 1], [-15, -14, 17], [-3, 2, -1], [-20, -28, 4], [-5, -2, 11], [5, 4, -7]]),
     np.array([-2876.0, -12961, 2878, -1592, -8803, 5441])),
    (np.array([[37.0, -11, -32], [-38, -8, 20], [108, 12, -64], [32, -4, -24], [15, -21, -24], [-6, -12, -4], [-148, 44, 128]]),
     np.array([113.50000002416739, -182.4999999789459, 482.0000000607855, 117.00000001937616, -10.499999983013346,
               -65.499999993252, -453.99999990333043])),
    (np.vstack([np.eye(3), -np.eye(3)])[[0, 3, 1, 4, 2, 5]], np.array([1e-250, 1e-250, 1e100, 1e100, 1e100, 1e100])),
    (np.array([[1.0, 0, 0], [-1, 0, 0]]), np.array([1e-310, 0.0])),
]


def _held(x, dtype):
    """x as the dtype holds it (1e100 is +inf in float32)."""
    with np.errstate(over="ignore"):
        return np.asarray(x, dtype)


def _check_any_order(name, a, b, dtype, f, orders, r, kind=None):
    """The volume of {x : a x <= b} (rows as the dtype holds them) in the given number of random row
    orders against the exact kind and volume; returns the expected value."""
    a, b = _held(a, dtype), _held(b, dtype)
    got_kind = exact_kind(a, b)
    if kind is not None and dtype == np.float64:
        assert got_kind == kind, (name, got_kind)
    want = exact_value(a, b)
    if dtype == np.float32 and np.isfinite(want):
        want = float(np.float32(want))
    for k in range(orders):
        p = np.arange(len(b)) if k == 0 else r.permutation(len(b))
        v = float(f(jnp.asarray(a[p]), jnp.asarray(b[p])))
        if want in (0.0, np.inf) and got_kind != "bounded":
            assert v == want, (name, p, v, want)
        else:
            assert v == pytest.approx(want, rel=1e-5 if dtype == np.float32 else 1e-11, abs=0.0), (name, p, v, want)
    return want


def _volume_function(jit):
    return jax.jit(halfspaces.polyhedron_volume) if jit else halfspaces.polyhedron_volume


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
def test_polyhedron_pencils_planes_written_twice_and_slabs_in_any_row_order(jit, dtype):
    # Pencils of integer rows through a line (flat), tightened by an ulp or 1e-6 (empty), loosened
    # (unbounded with interior), capped (a flat segment, or bounded with a tilted cap); a cube or an
    # octahedron cut by one plane written as two rows, the second scaled by -7, -3, -1/3 or -0.1 and
    # rounded; boxes and slabs whose offsets differ by 1e300 to 1e600, or are subnormal; and the reported
    # sets. Each in five row orders, against the exact kind and vertex enumeration of the rows as given.
    # Lines, pencils and the cut cube read +inf in some orders, an empty set +inf or 0 by its order,
    # an open set with interior 0, and the slabs 0: decisions were left to the program's rounding.
    f = _volume_function(jit)
    r = np.random.default_rng(7)
    for name, a, b, kind in pencil_cases(10) + twice_written_plane_cases(12) + slab_cases():
        _check_any_order(name, a, b, dtype, f, 5, r, kind)
    want = [0.0, 0.0, None, 0.0, 0.0, np.inf, 8e-50, np.inf]
    for (a, b), w in zip(ISSUE_SETS, want):
        got = _check_any_order("reported", a, b, dtype, f, 5, r)
        if dtype == np.float64 and w is not None:
            assert got == pytest.approx(w, rel=1e-12)


@pytest.mark.sanitized
def test_polyhedron_pencils_and_slabs_sanitized():
    # A smaller run of the same families for the sanitized pass, with the 4-row prism whose offsets are
    # all below 1.1e-308 (its offsets' common scale was infinite: a signed overflow in the exact sum).
    r = np.random.default_rng(8)
    for dtype in DTYPES:
        for name, a, b, kind in pencil_cases(2, seed=1) + twice_written_plane_cases(3, seed=1) + slab_cases()[::3]:
            _check_any_order(name, a, b, dtype, polyhedron_function(dtype), 2, r, kind)
    prism = np.array([[1.0, 0, 0], [0, 1, 0], [-1, -1, 0], [0.5, 0.25, 0]])
    for offsets in ([1e-309, 2e-309, 5e-310, 1e-310], [5e-324, 5e-324, 1e-323, 0.0], [1e-309, -1e-309, 0.0, 1e-310]):
        assert polyhedron(prism, np.array(offsets)) == exact_value(prism, np.array(offsets))


def polyhedron_function(dtype):
    return lambda a, b: polyhedron(np.asarray(a), np.asarray(b), dtype)


@pytest.mark.parametrize("jit", [False, True])
def test_polyhedron_decided_sets_gradients(jit):
    # Volume 0 with zero gradients, +inf with NaN gradients, on some of each generated family; a box
    # 1e-250 thick among planes 1e100 away (measured with each axis scaled to its extent) against its
    # exact gradient: dV/db_i is the face's area, dV/da_i minus that times the face's centroid.
    f = jax.value_and_grad(halfspaces.polyhedron_volume, argnums=(0, 1))
    f = jax.jit(f) if jit else f
    cases = pencil_cases(2, seed=2) + twice_written_plane_cases(4, seed=2) + slab_cases()[2:8]
    for dtype in DTYPES:
        for name, a, b, _ in cases:
            a_, b_ = _held(a, dtype), _held(b, dtype)
            want = exact_value(a_, b_)
            v, (da, db) = f(jnp.asarray(a_), jnp.asarray(b_))
            if want == 0.0:
                assert float(v) == 0.0 and not np.asarray(da).any() and not np.asarray(db).any(), name
            elif want == np.inf:
                assert float(v) == np.inf and np.isnan(np.asarray(da)).all() and np.isnan(np.asarray(db)).all(), name
    I = np.vstack([np.eye(3), -np.eye(3)])[[0, 3, 1, 4, 2, 5]]
    t, T = 1e-250, 1e100
    v, (da, db) = f(jnp.asarray(I), jnp.asarray(np.array([t, 2 * t, T, T, T, T])))
    assert float(v) == pytest.approx(3 * t * 4 * T * T, rel=1e-13)
    area = np.array([4 * T * T, 4 * T * T, 3 * t * 2 * T, 3 * t * 2 * T, 3 * t * 2 * T, 3 * t * 2 * T])
    np.testing.assert_allclose(np.asarray(db), area, rtol=1e-13)
    centroid = np.array([[t, 0, 0], [-2 * t, 0, 0], [-t / 2, T, 0], [-t / 2, -T, 0], [-t / 2, 0, T], [-t / 2, 0, -T]])
    want = -area[:, None] * centroid
    np.testing.assert_allclose(np.asarray(da), want, rtol=1e-12, atol=1e-13 * np.abs(want).max())


# ---------------------------------------------------------------------------------------------------
# Polyhedron volume: a face written as several rows, at a thin set and far from the origin

def _turned(axis, angle):
    """The rotation by `angle` about `axis`."""
    k = np.asarray(axis, float) / np.linalg.norm(axis)
    K = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + np.sin(angle) * K + (1 - np.cos(angle)) * K @ K


def thin_face_written_cases(thicknesses=(1e-2, 1e-5, 1e-8, 1e-13, 1e-16, 1e-20)):
    """(name, a, b, copies): a slab |x|, |y| <= 1, 0 <= n . x <= t across n = (0.3, 0.4, 0.5), and a
    hexagonal prism 0 <= z' <= t turned about (1, 2, 3), t = 1e-2 ... 1e-20, and the reported slab
    0.2 - t <= n . x <= 0.2 (1e-3 thick in the box |x|, |y| <= 1, 1e-6 in |x|, |y| <= 10; the top as
    1e-5 n and 0.1 n): the thin face's plane written 2-4 times as rounded multiples (decimal factors),
    `copies` its rows."""
    n = np.array([0.3, 0.4, 0.5])
    turn = _turned([1, 2, 3], 0.7)
    angles = 2 * np.pi * np.arange(6) / 6
    bodies = [("slab", np.array([[1.0, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0]]), n),
              ("prism", np.c_[np.cos(angles), np.sin(angles), np.zeros(6)] @ turn.T, turn[:, 2])]
    factor_sets = [[1e-5, 0.1], [1.0, 0.1, 3.0], [0.7, 1e-5, 7.0, 1 / 3], [3.0, 1.0], [0.1, 1 / 3, 1.0, 0.7]]
    out = []
    for k, t in enumerate(thicknesses):
        for j, (body, sides, up) in enumerate(bodies):
            f = np.array(factor_sets[(2 * k + j) % len(factor_sets)])
            a = np.vstack([sides, -up, f[:, None] * up])
            b = np.r_[np.ones(len(sides)), 0.0, f * t]
            out.append((f"{body} {t:g} thick, top x ({', '.join(f'{x:.3g}' for x in f)})", a, b,
                        list(range(len(sides) + 1, len(b)))))
    for t, half in ((1e-3, 1.0), (1e-6, 10.0)):
        a = np.vstack([bodies[0][1], -n, 1e-5 * n, 0.1 * n])
        out.append((f"reported slab {t:g} thick in a box of {2 * half:g}", a,
                    np.r_[np.full(4, half), -(0.2 - t), 1e-5 * 0.2, 0.1 * 0.2], [5, 6]))
    return out


def far_copies_cases():
    """(name, a, b): copies the rows tell apart. A box [D, D + 1] x [-1, 1]^2 in the integer frame Q
    (D = 4e2 ... 1e9) and a slab 1e-6 thick 1e3 from the origin, their far face written again as rounded
    multiples (0.1, 0.7, 3) and exactly (1, 2) nudged 3 ulps tighter or looser; the copies differ at the
    set by the rows' rounding at that distance, far more than their tilt across it."""
    Q = np.array([[2.0, 3, 6], [3, -6, 2], [6, 2, -3]])
    out = []
    for D in (4e2, 1e5, 1e9):
        a, b = np.concatenate([Q, -Q]), np.array([D * 7 + 7, 7, 7, -D * 7, 7, 7])
        for s, ulps in ((0.1, 0), (0.7, 3), (3.0, -3), (1.0, 3), (2.0, -3)):
            top = s * b[0]
            for _ in range(abs(ulps)):
                top = np.nextafter(top, np.sign(ulps) * np.inf)
            out.append((f"box {D:g} away, face x {s:g} {ulps:+d} ulps", np.vstack([a, s * Q[0], 0.3 * Q[0]]),
                        np.r_[b, top, 0.3 * b[0]]))
    n = np.array([0.3, 0.4, 0.5])
    box = np.array([[1.0, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0]])
    a = np.vstack([box, -n, n, 0.1 * n, 7.0 * n])
    b = np.r_[1001, -999, 1, 1, -1000.0, 1000.0 + 1e-6, 100.0 + 1e-7, np.nextafter(7000.0 + 7e-6, 0)]
    out.append(("slab 1e-6 thick 1e3 away, top x (1, 0.1, 7)", a, b))
    return out


def _exact_shares(a, b):
    """The exact volume of the rows (as given) and each row's face area, exactly (0 where the rows leave
    no interior), and each row's owner: the first row stating its halfspace exactly (a positive multiple
    of it), which has the face."""
    keep, seen = [], {}
    owner = list(range(len(b)))
    for i in range(len(b)):
        fr = [Fraction(float(x)) for x in (*a[i], b[i])]
        key = tuple(x / next(abs(x) for x in fr[:3] if x != 0) for x in fr)
        if key in seen:
            owner[i] = seen[key]
        else:
            seen[key] = i
            keep.append(i)
    areas = np.zeros(len(b))
    if exact_kind(a[keep], b[keep]) != "bounded":  # float32 rows that leave the set flat or empty
        return 0.0, areas, owner
    shares = []
    volume = _fraction_volume_exact([[float(x) for x in a[i]] for i in keep], [float(b[i]) for i in keep], shares)
    norms = np.linalg.norm(np.asarray(a, np.float64), axis=1)
    for t, i in enumerate(keep):
        areas[i] = float(shares[t]) * norms[i]
    return float(volume), areas, owner


def _faces_span_space(a, areas):
    """Whether the normals of the faces with area span space beyond 2^-40 (else the set is a sliver or
    a needle closed only by the rows' rounding)."""
    n = np.asarray(a, np.float64)[areas > 0]
    n = n / np.linalg.norm(n, axis=1, keepdims=True)
    return any(abs(np.linalg.det(n[list(t)])) > 2.0**-40 for t in itertools.combinations(range(len(n)), 3))


def _polyhedron_grad(jit):
    f = jax.value_and_grad(halfspaces.polyhedron_volume, argnums=(0, 1))
    return jax.jit(f) if jit else f


def _in_row_orders(f, a, b, orders, r):
    """`f`'s volume and dV/db with the rows given as they are, reversed, then shuffled (`orders` in all):
    the order p, its inverse q (row j of (a, b) is row q[j] of the call), the volume and db."""
    for k in range(orders):
        p = np.arange(len(b)) if k == 0 else (np.arange(len(b))[::-1] if k == 1 else r.permutation(len(b)))
        v, (_, db) = f(jnp.asarray(a[p]), jnp.asarray(b[p]))
        yield p, np.argsort(p), v, db


def _check_face_written(name, a, b, copies, dtype, f, orders, r):
    """Volume and each row's face area (dV/db_i |a_i|) against the exact ones in `orders` row orders.
    In float64 the rows of `copies` are one plane: its whole face on its carrier (plane_carrier), 0 on
    the others; otherwise (float32 turns the rounded copies by 1e-7, planes of their own; a set whose
    faces do not span space, its shape made by the copies' rounding; or `copies` None) each row's own
    face."""
    a, b = np.asarray(a, dtype), np.asarray(b, dtype)
    volume, exact, owner = _exact_shares(a, b)
    norms = np.linalg.norm(a.astype(np.float64), axis=1)
    tol = 1e-5 if dtype == np.float32 else 1e-9
    largest = exact.max()
    vtol = 1e-5 if dtype == np.float32 else 1e-12
    for p, q, v, db in _in_row_orders(f, a, b, orders, r):
        assert float(v) == pytest.approx(volume, rel=vtol, abs=0.0), (name, p, float(v), volume)
        got = np.asarray(db, np.float64)[q] * norms
        want = exact.copy()
        if copies is not None and dtype == np.float64 and _faces_span_space(a, exact):
            carrier = int(p[plane_carrier(a[p], b[p], [int(q[i]) for i in copies])])
            want[copies] = 0.0
            want[carrier] = exact[copies].sum()
        else:  # a row stating an earlier row's halfspace exactly: the lowest index in the call carries
            for i in range(len(b)):
                if owner[i] != i:
                    low = min((j for j in range(len(b)) if owner[j] == owner[i]), key=lambda j: q[j])
                    want[[i, owner[i]]] = 0.0
                    want[low] = exact[owner[i]]
        np.testing.assert_allclose(got, want, rtol=0, atol=tol * largest, err_msg=f"{name} {p}")
        assert not got[want == 0].any() or dtype == np.float32, (name, p, got)


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
def test_polyhedron_thin_face_written_several_times(jit, dtype):
    # Slabs and turned prisms 1e-2 to 1e-20 thick whose thin face is written 2-4 times as rounded
    # multiples, in four row orders, against exact rational volumes and face areas. In float64 the face
    # goes whole to the lowest-index copy no exactly parallel copy is tighter than: each copy kept a
    # share that moved with the row order (the reported slab 1e-3 thick: 4.2436 and 1.4132 of 5.6569,
    # 4.2428 and 1.4140 reversed), as the copies, one plane by rounding, crossed inside the set. The
    # volume is that of the rows as given: the slab 1e-6 thick in a box of 20 read that of the set
    # without its rounded copy (1.9e-9 off).
    f = _polyhedron_grad(jit)
    r = np.random.default_rng(91)
    for name, a, b, copies in thin_face_written_cases():
        _check_face_written(name, a, b, copies, dtype, f, 4, r)


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
def test_polyhedron_copies_told_apart_get_their_own_derivative(jit, dtype):
    # Copies of a face far from the origin, rounded and nudged by ulps: the rows' rounding there parts
    # the planes by far more than their tilt across the set, so the tighter plane bounds the whole set
    # and takes the face, each row its exact derivative, in every row order.
    f = _polyhedron_grad(jit)
    r = np.random.default_rng(92)
    for name, a, b in far_copies_cases():
        _check_face_written(name, a, b, None, dtype, f, 4, r)


def copy_chain(outs):
    """The cube |Q x| <= 7 (Q / 7 orthonormal: half-width 1, every face centroid 1 from the centre, so
    the one-plane tolerance at the set is 2^-47), its face 2 x + 3 y + 6 z <= 7 last but for its copies:
    rows parallel to it by rounding only (a component moved by an ulp), planes `outs` units of 2^-49
    outside it at the set. (a, b), the face's rows `copies` (the face first) and each copy's distance
    outside the face in units, exactly."""
    Q = np.array([[2.0, 3, 6], [3, -6, 2], [6, 2, -3]])
    tilts = [np.array([0.0, 0.0, 2.0**-50]), np.array([0.0, 2.0**-51, 0.0]), np.array([2.0**-51, 0.0, 0.0])]
    rows = [Q[0] + tilts[k] for k in range(len(outs))]
    assert len({tuple(row) for row in [Q[0], *rows]}) == len(rows) + 1  # no copy exactly parallel
    offsets = []
    with mpmath.workprec(200):
        for row, out in zip(rows, outs):
            offsets.append(float(mpmath.norm(mpmath.matrix(row.tolist())) * (1 + out * mpmath.mpf(2) ** -49)))
        units = [float((mpmath.mpf(c) / mpmath.norm(mpmath.matrix(row.tolist())) - 1) * mpmath.mpf(2) ** 49)
                 for row, c in zip(rows, offsets)]
    a = np.vstack([Q[1:], -Q, Q[0], *rows])
    return a, np.r_[np.full(6, 7.0), offsets], list(range(5, 6 + len(outs))), units


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("outs, chained", [pytest.param((3, 6), True, marks=pytest.mark.sanitized), ((6, 3), True),
                                           ((6,), False), ((2, 5, 8), True), ((5, 2, 8), True), ((5, 8), False)])
def test_polyhedron_copies_joined_in_a_chain_are_one_plane(outs, chained, jit):
    # One plane is a chain of copies each within 2^-47 of the set's size of the next at the set (the
    # rows parallel to rounding only), not only pairs: a copy 6 units of 2^-49 outside the cube's face,
    # alone beyond the tolerance, joins the face through a copy 3 units out, and the whole face then goes
    # to the chain's lowest-index row, here one that does not bound the set. Unjoined, each row has its
    # exact derivative: the face row its face, the copies outside 0. In the order given and reversed.
    a, b, copies, units = copy_chain(outs)
    for u, want in zip(units, outs):  # the fixture's distances, to 2^-5 of a unit
        assert abs(u - want) < 2.0**-5, (units, outs)
    f = _polyhedron_grad(jit)
    for order in (np.arange(len(b)), np.arange(len(b))[::-1]):
        v, (_, db) = f(jnp.asarray(a[order]), jnp.asarray(b[order]))
        areas = np.asarray(db)[np.argsort(order)] * np.linalg.norm(a, axis=1)
        assert float(v) == pytest.approx(8.0, rel=1e-14), (outs, order)
        carrier = min(copies, key=lambda i: np.flatnonzero(order == i)[0]) if chained else copies[0]
        want = np.zeros(len(copies))
        want[copies.index(carrier)] = 4.0
        np.testing.assert_allclose(areas[copies], want, rtol=1e-13, atol=0, err_msg=f"{outs} {order}")
        np.testing.assert_allclose(areas[:5], 4.0, rtol=1e-13)


@pytest.mark.sanitized
def test_polyhedron_face_written_several_times_sanitized():
    f = _polyhedron_grad(False)
    r = np.random.default_rng(93)
    for dtype in DTYPES:
        cases = thin_face_written_cases((1e-20,))
        for name, a, b, copies in [cases[0], *cases[-2:]]:
            _check_face_written(name, a, b, copies, dtype, f, 2, r)
        for name, a, b in far_copies_cases()[:2]:
            _check_face_written(name, a, b, None, dtype, f, 2, r)
    # a box whose volume overflows, a face written twice: its whole (finite) area on the first copy
    n = np.array([0.3, 0.4, 0.5])
    a = np.vstack([np.eye(3), -np.eye(3), n, 0.1 * n])
    b = np.r_[np.full(6, 1e120), 5e119, 5e118]
    face = _exact_shares(a, b / 1e120)[1][6:].sum() * 1e240  # the unit box's face, scaled
    for p in (np.arange(8), np.arange(8)[::-1]):
        v, (_, db) = f(jnp.asarray(a[p]), jnp.asarray(b[p]))
        db = np.asarray(db)[np.argsort(p)][6:] * np.linalg.norm(a[6:], axis=1)
        first = 0 if p[0] == 0 else 1
        assert float(v) == np.inf and db[1 - first] == 0.0, (p, db)
        assert db[first] == pytest.approx(face, rel=1e-12), (p, db, face)


def plane_written_cases(count, seed=0):
    """(name, a, b, copies): the cube |x_k| <= 1, the octahedron |x| + |y| + |z| <= 1 or the slab
    [-1, 1]^2 x [0, 1e-18] cut at a corner by one plane n . x <= beta (decimal components of both signs)
    written 2-6 times: as given and times decimal factors (rounded), some copies an ulp tighter or
    looser; the rows shuffled, `copies` the plane's rows."""
    r = np.random.default_rng(85 + seed)
    slab = (np.vstack([np.eye(3), -np.eye(3)]), np.array([1.0, 1, 1e-18, 1, 1, 0]))
    bodies = [("cube", CUBE, lambda n: np.abs(n).sum()), ("octahedron", OCTAHEDRON, lambda n: np.abs(n).max()),
              ("slab 1e-18 thick", slab, lambda n: np.abs(n[:2]).sum())]
    out = []
    for k in range(count):
        kind, (body_a, body_b), reach = bodies[k % 3]
        n = np.round(r.uniform(0.2, 1.0, 3), 1) * r.choice([-1.0, 1.0], 3)
        beta = float(np.round(r.uniform(0.4, 0.8) * reach(n), 2))
        factors = np.r_[1.0, r.choice([1.0, 2.0, 0.1, 0.3, 0.7, 3.0, 1 / 3, 1.1, 7.0], 1 + k % 5)]
        nudges = np.r_[0, r.integers(-1, 2, len(factors) - 1)]
        rows = factors[:, None] * n
        offsets = np.array([np.nextafter(f * beta, u * np.inf) if u else f * beta for f, u in zip(factors, nudges)])
        a, b = np.vstack([body_a, rows]), np.r_[body_b, offsets]
        p = r.permutation(len(b))
        copies = [int(np.flatnonzero(p == i)[0]) for i in range(len(body_b), len(b))]
        name = f"{kind} cut by a plane written {len(factors)} times {k} ({', '.join(f'{f:.3g}' for f in factors)})"
        out.append((name, a[p], b[p], [copies], True))
    return out


def slab_written_cases(count, seed=0):
    """(name, a, b, planes, False): the octahedron |x| + |y| + |z| <= 3 and a slab 1-4 ulps thick between
    n . x <= beta and -n . x <= -beta', each side written three times (as given, times a decimal factor,
    and an ulp tighter). Across so thin a slab the rounded copies are planes of their own, each with its
    share of the face."""
    r = np.random.default_rng(850 + seed)
    out = []
    for k in range(count):
        n = np.round(r.uniform(0.2, 1.0, 3), 1) * r.choice([-1.0, 1.0], 3)
        beta = float(np.round(r.uniform(-0.5, 0.5), 2))
        low = beta - int(r.integers(1, 5)) * np.spacing(beta)
        f, g = r.choice([0.1, 0.3, 0.7, 3.0, 1.1], 2)
        rows = np.array([n, f * n, n, -n, -g * n, -n])
        offsets = np.array([beta, f * beta, np.nextafter(beta, -np.inf), -low, -g * low, np.nextafter(-low, np.inf)])
        a, b = np.vstack([OCTAHEDRON[0], rows]), np.r_[np.full(8, 3.0), offsets]
        p = r.permutation(len(b))
        where = [int(np.flatnonzero(p == i)[0]) for i in range(8, 14)]
        out.append((f"octahedron with a slab written three times a side {k} ({f:.3g}, {g:.3g})", a[p], b[p],
                    [where[:3], where[3:]], False))
    return out


def plane_carrier(a, b, copies):
    """Of the rows `copies` (one plane written several times), the one the face belongs to: the lowest
    index among those no exactly parallel row makes redundant (a tighter plane, or the same plane at a
    lower index)."""
    fr = {i: [Fraction(float(x)) for x in (*a[i], b[i])] for i in copies}

    def removes(j, i):
        p, q = fr[j], fr[i]
        if any(p[s] * q[t] != p[t] * q[s] for s, t in ((0, 1), (1, 2), (0, 2))) or sum(x * y for x, y in zip(p[:3], q[:3])) <= 0:
            return False
        k = next(c for c in range(3) if p[c] != 0)
        hj, hi = p[3] / abs(p[k]), q[3] / abs(q[k])
        return hj < hi or (hj == hi and j < i)
    return min(i for i in copies if not any(removes(j, i) for j in copies if j != i))


@functools.lru_cache(maxsize=None)
def plane_written_table(count, seed, dtype):
    """plane_written_cases and slab_written_cases (the reported set first where seed is 0) with the rows
    as the dtype holds them: (name, a, b, planes, carried, volume, faces), the exact volume and the
    exact area of each plane's face (the sum of its copies' shares, each rounded to a plane of its own
    where the rounding tilts it)."""
    n = np.array([1.0, 2, 3])
    reported = ("reported", np.vstack([CUBE[0], n, 0.1 * n, n]), np.r_[CUBE[1], 1.0, 0.1, np.nextafter(1.0, 0.0)],
                [[6, 7, 8]], True)
    out = []
    cases = plane_written_cases(count, seed) + slab_written_cases(max(1, count // 4), seed)
    for name, a, b, planes, carried in ([reported] if seed == 0 else []) + cases:
        a, b = np.asarray(a, dtype), np.asarray(b, dtype)
        keep, seen = [], set()
        for i in range(len(b)):  # a row stating an earlier row's halfspace exactly leaves it the face
            fr = [Fraction(float(x)) for x in (*a[i], b[i])]
            key = tuple(x / next(abs(x) for x in fr[:3] if x != 0) for x in fr)
            if key not in seen:
                seen.add(key)
                keep.append(i)
        shares = []
        volume = 0.0  # a slab the rounding leaves flat or empty
        if exact_kind(a[keep], b[keep]) == "bounded":
            volume = float(_fraction_volume_exact([[float(x) for x in a[i]] for i in keep],
                                                  [float(b[i]) for i in keep], shares))
        norms = np.linalg.norm(a.astype(np.float64), axis=1)
        faces = [math.fsum(float(shares[t]) * norms[i] for t, i in enumerate(keep) if shares and i in copies)
                 for copies in planes]
        out.append((name, a, b, planes, carried, volume, faces))
    return out


def _check_plane_written(name, a, b, planes, carried, volume, faces, dtype, f, orders, r):
    """Volume and dV/db of `f` in the given number of row orders: the volume against the exact one; each
    plane's copies' face areas (dV/db_i |a_i|) sum to its face's, and in float64 where `carried` its
    carrier (plane_carrier) has all of it, the other copies 0."""
    norms = np.linalg.norm(a.astype(np.float64), axis=1)
    tol = 1e-5 if dtype == np.float32 else 1e-11
    for p, q, v, db in _in_row_orders(f, a, b, orders, r):
        assert float(v) == pytest.approx(volume, rel=tol, abs=0.0), (name, p, float(v), volume)
        areas = np.asarray(db, np.float64)[q] * norms
        for copies, face in zip(planes, faces):
            assert math.fsum(areas[copies]) == pytest.approx(face, rel=tol), (name, p, areas[copies], face)
            if carried and dtype == np.float64:
                carrier = int(p[plane_carrier(a[p], b[p], [int(q[i]) for i in copies])])
                others = [i for i in copies if i != carrier]
                assert areas[carrier] == pytest.approx(face, rel=1e-9) and not areas[others].any(), (
                    name, p, carrier, areas[copies])


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
def test_polyhedron_plane_written_several_times_carries_its_face_once(jit, dtype):
    # A cube, an octahedron or a slab 1e-18 thick cut by one plane written 2-6 times with decimal factors
    # and one-ulp nudges, and an octahedron with a slab a few ulps thick written three times a side, in
    # three row orders, against exact rational volumes and face areas. The face counts once and is
    # never lost: the first copy as given, times 0.1 and an ulp tighter read the cube without the plane
    # (8.0 for 5.3056) with every copy's cotangent 0, and the slab the octahedron (36 for 2.7e-16), as
    # each pair of copies decided alone which one cuts. In float64 the face's whole cotangent goes to one copy, the lowest
    # index that no exactly parallel copy makes redundant, also where the slab is measured exactly (each
    # copy rounded to a plane of its own took its own share of the face there).
    f = jax.value_and_grad(halfspaces.polyhedron_volume, argnums=(0, 1))
    f = jax.jit(f) if jit else f
    r = np.random.default_rng(3)
    for case in plane_written_table(12, 0, dtype):
        _check_plane_written(*case, dtype, f, 3, r)


@pytest.mark.sanitized
def test_polyhedron_plane_written_several_times_sanitized():
    f = jax.value_and_grad(halfspaces.polyhedron_volume, argnums=(0, 1))
    r = np.random.default_rng(4)
    for dtype in DTYPES:
        for case in plane_written_table(3, 0, dtype):
            _check_plane_written(*case, dtype, f, 2, r)


@pytest.mark.sanitized
@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
def test_polyhedron_bounded_set_whose_volume_overflows(jit, dtype):
    # A bounded box whose volume overflows reads +inf, with the gradient of its face areas: +inf where an
    # area overflows too, finite where it does not (the NaN gradients of an unbounded set before).
    f = jax.value_and_grad(halfspaces.polyhedron_volume, argnums=(0, 1))
    f = jax.jit(f) if jit else f
    a = np.vstack([np.eye(3), -np.eye(3)])
    big = 1e200 if dtype == np.float64 else 1e30
    for half in ([big] * 3, [big, 1e54, 1e54] if dtype == np.float64 else [big, 1e5, 1e5]):
        h = np.array(half * 2, dtype)
        v, (da, db) = f(jnp.asarray(a, dtype), jnp.asarray(h))
        da, db = np.asarray(da, np.float64), np.asarray(db, np.float64)
        assert float(v) == np.inf and not np.isnan(da).any() and not np.isnan(db).any(), (half, da, db)
        # the exact areas and centroids (h_i along the normal), as the dtype holds them
        area = [4 * Fraction(half[(k + 1) % 3]) * Fraction(half[(k + 2) % 3]) for k in range(3)] * 2
        held = lambda x: (np.inf if x > 0 else -np.inf) if abs(x) > Fraction(float(np.finfo(dtype).max)) else float(x)
        tol = 1e-6 if dtype == np.float32 else 1e-14
        np.testing.assert_allclose(db, [held(A) for A in area], rtol=tol)
        own = a != 0
        want = [held(-A * Fraction(half[i % 3]) * int(c)) for i, (A, c) in enumerate(zip(area, a[own]))]
        np.testing.assert_allclose(da[own], want, rtol=tol)
        assert not da[~own].any()  # (a centroid's rounding off 0 times an overflowing area read +-inf)


# ---------------------------------------------------------------------------------------------------
# Polyhedron volume: slivers thinner than rounding, rows beyond the doubles' range once scaled, and
# interiors a few ulps wide

def distinct_halfspaces(a, b):
    """The rows of (a, b) less those stating exactly the halfspace of an earlier row (a positive multiple
    of it): fraction_volume would count their common face once per row."""
    seen, keep = set(), []
    for i, (row, offset) in enumerate(zip(np.asarray(a, float), np.asarray(b, float))):
        fr = [Fraction(float(x)) for x in (*row, offset)]
        lead = next((abs(x) for x in fr[:3] if x != 0), None)
        key = tuple(x / lead for x in fr) if lead is not None else (i,)
        if key not in seen:
            seen.add(key)
            keep.append(i)
    return np.asarray(a)[keep], np.asarray(b)[keep]


def sliver_cases(count, seed=0):
    """(name, a, b): tetrahedra about 2 across whose apex lies h = 5e-16 .. 1e-17 of their size above the
    base (rows computed in floating point from decimal vertices, so the rows' rounding decides what is
    left: a sliver, a flat or empty set), and one plane written five times with decimal factors of both
    signs, rounded (the copies' normals part by rounding: a sliver, a plane or nothing), alone and in a
    cube."""
    r = np.random.default_rng(76 + seed)
    out = []
    for k in range(count):
        h = [5e-16, 2e-16, 1e-16, 5e-17, 2e-17, 1e-17][k % 6]
        base = np.round(r.uniform(-1, 1, (3, 3)), 4)
        n = np.cross(base[1] - base[0], base[2] - base[0])
        apex = base.mean(0) + 2 * h * n / np.linalg.norm(n)
        rows, offsets = [-n], [-n @ base[0]]
        for i, j in ((0, 1), (1, 2), (2, 0)):
            side = np.cross(base[j] - base[i], apex - base[i])
            side = side if side @ (base[3 - i - j] - base[i]) < 0 else -side
            rows.append(side)
            offsets.append(side @ base[i])
        out.append((f"tetrahedron {k}, apex {h:g} of its size up", np.array(rows), np.array(offsets)))
        n = np.round(r.uniform(-1, 1, 3), 3)
        beta = float(np.round(r.uniform(-1, 1), 3))
        f = np.round(r.uniform(0.1, 2.0, 5), 3) * [1, -1, 1, -1, 1 - 2 * (k % 2)]
        out.append((f"plane written five times {k}", f[:, None] * n, f * beta))
        cube = np.vstack([np.eye(3), -np.eye(3)])
        out.append((f"plane written five times in a cube {k}", np.vstack([cube, f[:, None] * n]), np.r_[np.full(6, 3.0), f * beta]))
    return out


def _simplex_reach(a, b):
    """The largest coordinate of the vertices of the bounded simplex of four rows, exactly."""
    import itertools
    A = [[Fraction(float(x)) for x in row] for row in a]
    B = [Fraction(float(x)) for x in b]
    reach = 0
    for i, j, k in itertools.combinations(range(4), 3):
        M = [A[i], A[j], A[k]]
        det = lambda m: (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
                         + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]))
        d = det(M)
        for c in range(3):
            Mc = [row[:c] + [B[t]] + row[c + 1:] for row, t in zip(M, (i, j, k))]
            reach = max(reach, abs(float(det(Mc) / d)))
    return reach


def _sliver_value(a, b):
    a, b = distinct_halfspaces(a, b)
    return exact_value(a, b)


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
def test_polyhedron_slivers_read_their_exact_volume_in_any_row_order(jit, dtype):
    # Slivers whose planes meet at angles near the working precision: the cuts cannot place their
    # vertices, so a bounded one is measured exactly. Each reads the exact volume of its rows as given
    # (or 0 and +inf where the rows as given are flat, empty or open) in every row order: never the
    # "beyond 2^1000" error (128 of 260 tetrahedra 1e-16 thin read 0 or raised) nor +inf for a bounded
    # set (a plane written five times read +inf, exact 3.5e-20), and the issue's tetrahedron.
    f = _volume_function(jit)
    r = np.random.default_rng(11)
    kinds = set()
    for name, a, b in sliver_cases(24):
        a, b = _held(a, dtype), _held(b, dtype)
        want = _sliver_value(a, b)
        kinds.add("bounded" if 0 < want < np.inf else want)
        for k in range(5):
            p = np.arange(len(b)) if k == 0 else r.permutation(len(b))
            v = float(f(jnp.asarray(a[p]), jnp.asarray(b[p])))
            if dtype == np.float32 and 0 < want < np.inf:
                want32 = float(np.float32(want))
                assert v == pytest.approx(want32, rel=1e-6, abs=0.0), (name, p, v, want)
            else:
                assert v == pytest.approx(want, rel=1e-12, abs=0.0), (name, p, v, want)
    assert "bounded" in kinds
    # The bounded tetrahedra among 2 000 planes 1e6 away (which the set does not reach): the exact
    # measure starts from the rows the cuts found faces on and adds any row its vertices break.
    far = r.normal(size=(2000, 3))
    far = _held(far / np.linalg.norm(far, axis=1, keepdims=True), dtype)
    for name, a, b in sliver_cases(24)[::6]:
        a, b = _held(a, dtype), _held(b, dtype)
        want = _sliver_value(a, b)
        if not 0 < want < np.inf or _simplex_reach(a, b) > 1e5:
            continue
        A, B = np.vstack([a, far]), np.r_[b, np.full(2000, 1e6, dtype)]
        p = r.permutation(len(B))
        v = float(f(jnp.asarray(A[p]), jnp.asarray(B[p])))
        assert v == pytest.approx(float(np.float32(want)) if dtype == np.float32 else want, rel=1e-6 if dtype == np.float32 else 1e-12), name
    a, b = ISSUE_TETRAHEDRON
    for k in range(6):
        p = np.arange(4) if k == 0 else r.permutation(4)
        assert float(f(jnp.asarray(a[p]), jnp.asarray(b[p]))) == 9.619208271200276e-18


ISSUE_TETRAHEDRON = (
    np.array([[2.7371000000000003, -0.6754, 3.7422999999999997], [-0.9123666666666667, 0.22513333333333338, -1.2474333333333332],
              [-0.9123666666666668, 0.2251333333333333, -1.2474333333333332], [-0.9123666666666667, 0.2251333333333333, -1.2474333333333332]]),
    np.array([-1.0714179, 0.35713930000000005, 0.35713929999999994, 0.3571393]))


def test_polyhedron_sliver_gradient_is_the_exact_face_areas():
    # dV/db_i = A_i / |a_i| of the exactly measured sliver, against exact one-sided differences of the
    # rational volume (a step of 2^-110 of the offset: the sliver is 1e-16 thick, so the difference
    # bends within step / thickness of the slope), and dV/da_i = -(A_i / |a_i|) c_i against the
    # exact differences along a_i's components.
    a, b = ISSUE_TETRAHEDRON
    da, db = polyhedron_vjp(a, b)
    v0 = fraction_volume(a, b)
    for i in range(4):
        h = Fraction(abs(float(b[i]))) / 2**110
        B = [Fraction(float(x)) for x in b]
        B[i] += h
        moved = _fraction_volume_exact(a, B)
        assert float(db[i]) == pytest.approx(float((moved - v0) / h), rel=1e-12), i
        for k in range(3):
            A = [[Fraction(float(x)) for x in row] for row in a]
            step = Fraction(abs(float(a[i][k]))) / 2**110
            A[i][k] += step
            moved = _fraction_volume_exact(A, [Fraction(float(x)) for x in b])
            assert float(da[i, k]) == pytest.approx(float((moved - v0) / step), rel=1e-10, abs=1e-12 * abs(float(db[i]))), (i, k)


def _fraction_volume_exact(A, B, shares=None):
    """fraction_volume of rows given as exact numbers (Fractions, or doubles read exactly); with a list
    `shares`, each row's dV/db_i appended to it (its face's area over |a_i|: the face's area projected
    along the normal's largest coordinate over that coordinate's magnitude, exactly)."""
    import functools
    import itertools
    dot = lambda p, q: p[0] * q[0] + p[1] * q[1] + p[2] * q[2]
    cross = lambda p, q: (p[1] * q[2] - p[2] * q[1], p[2] * q[0] - p[0] * q[2], p[0] * q[1] - p[1] * q[0])
    A = [[Fraction(x) for x in row] for row in A]
    B = [Fraction(x) for x in B]
    vertices = set()
    for i, j, k in itertools.combinations(range(len(B)), 3):
        jk, ki, ij = cross(A[j], A[k]), cross(A[k], A[i]), cross(A[i], A[j])
        det = dot(A[i], jk)
        if det != 0:
            v = tuple((B[i] * jk[c] + B[j] * ki[c] + B[k] * ij[c]) / det for c in range(3))
            if all(dot(A[l], v) <= B[l] for l in range(len(B))):
                vertices.add(v)
    ref = next(iter(vertices))
    volume = Fraction(0)
    for row, offset in zip(A, B):
        on = [v for v in vertices if dot(row, v) == offset]
        if shares is not None:
            shares.append(Fraction(0))
        if len(on) < 3:
            continue
        drop = max(range(3), key=lambda c: abs(row[c]))
        u, w = [c for c in range(3) if c != drop]
        cu, cw = sum(v[u] for v in on) / len(on), sum(v[w] for v in on) / len(on)
        half = lambda v: 0 if v[w] > cw or (v[w] == cw and v[u] > cu) else 1

        def before(p, q):
            if half(p) != half(q):
                return half(p) - half(q)
            turn = (p[u] - cu) * (q[w] - cw) - (p[w] - cw) * (q[u] - cu)
            return -1 if turn > 0 else (1 if turn < 0 else 0)
        on.sort(key=functools.cmp_to_key(before))
        for j in range(1, len(on) - 1):
            p, q, r = ([on[t][c] - ref[c] for c in range(3)] for t in (0, j, j + 1))
            volume += abs(dot(p, cross(q, r))) / 6
            if shares is not None:
                shares[-1] += abs((q[u] - p[u]) * (r[w] - p[w]) - (q[w] - p[w]) * (r[u] - p[u])) / (2 * abs(row[drop]))
    return volume


BEYOND = "a bounded set reaching beyond 2^1000, whose volume cannot be measured"


def far_row_cases():
    """(name, a, b, want): rows whose offset overflows once the row is scaled to a normal near 1
    (1e-300 x <= -1e300 is x <= -1e600), alone and with others; want a volume or the error text."""
    e = np.vstack([np.eye(3), -np.eye(3)])
    far, near = np.array([[1e-300, 0, 0]]), np.array([[-1e-300, 0, 0]])
    up = np.nextafter(1e300, np.inf)
    return [
        ("x <= -1e600", far, np.array([-1e300]), np.inf),
        ("x <= 1e600", far, np.array([1e300]), np.inf),
        ("x <= -1e600 in a tube", np.vstack([far, e[[1, 2, 4, 5]]]), np.r_[-1e300, 1, 1, 1, 1], np.inf),
        ("slab at -1e600", np.vstack([far, near, e[[1, 2, 4, 5]]]), np.r_[-1e300, up, 1, 1, 1, 1], BEYOND),
        ("plane x = -1e600", np.vstack([far, near, e[[1, 2, 4, 5]]]), np.r_[-1e300, 1e300, 1, 1, 1, 1], 0.0),
        ("slab at -1e600 crossed", np.vstack([far, near, e[[1, 2, 4, 5]]]), np.r_[-1e300, np.nextafter(1e300, 0), 1, 1, 1, 1], 0.0),
        ("x in [0, 1e600]", np.vstack([far, e[[1, 2, 3, 4, 5]]]), np.r_[1e300, 1, 1, 0, 1, 1], BEYOND),
        ("cube with x <= 1e600", np.vstack([far, e]), np.r_[1e300, 1, 1, 1, 1, 1, 1], 8.0),
        ("cube with x <= -1e600", np.vstack([far, e]), np.r_[-1e300, 1, 1, 1, 1, 1, 1], 0.0),
        ("huge normal, offset 1e300", np.array([[1e300, 0, 0], [-1, 0, 0]]), np.array([-1e300, 0.5]), 0.0),
    ]


@pytest.mark.sanitized
@pytest.mark.parametrize("jit", [False, True])
def test_polyhedron_rows_whose_scaled_offset_overflows_are_decided_as_given(jit):
    # A row whose offset overflows once scaled was read as without solution (0) or as bounding nothing:
    # 1e-300 x <= -1e300 read 0 for the halfspace x <= -1e600, and a bounded slab there 0 where it
    # reaches beyond 2^1000. Now every decision reads the row as given; a bounded set beyond 2^1000 fails.
    f = _volume_function(jit)
    r = np.random.default_rng(5)
    for name, a, b, want in far_row_cases():
        if want not in (BEYOND,):
            assert _held(exact_value(a, b), np.float64) == want, name
        for k in range(3):
            p = np.arange(len(b)) if k == 0 else r.permutation(len(b))
            if want == BEYOND:
                with pytest.raises((ValueError, jax.errors.JaxRuntimeError), match=r"beyond 2\^1000"):
                    f(jnp.asarray(a[p]), jnp.asarray(b[p])).block_until_ready()
            else:
                assert float(f(jnp.asarray(a[p]), jnp.asarray(b[p]))) == want, (name, p)


def thin_interior(m, seed):
    """The issue's family: m integer rows through a dyadic point p (a . p exact), each loosened by 1 to 4
    ulps of its offset: an interior a few ulps wide about p, narrower than the doubles' spacing there.
    Also returns the rows' offsets about p, exact (k ulps)."""
    rng = np.random.default_rng(seed)
    p = np.array([3.0, 0.5, -0.25]) + rng.integers(-2**10, 2**10, 3) / 2**10
    a = rng.integers(-2**20, 2**20, (m, 3)).astype(float)
    ab = a @ p
    gap = rng.integers(1, 5, m) * np.spacing(np.abs(ab))
    return a, ab + gap, gap


def _scipy_volume(a, b):
    from scipy.spatial import ConvexHull, HalfspaceIntersection
    return ConvexHull(HalfspaceIntersection(np.hstack([a, -b[:, None]]), np.zeros(3)).intersections).volume


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("m, seed", [(99, 2), (2048, 2), (2048, 5), (600, 7)])
def test_polyhedron_interior_a_few_ulps_wide(m, seed, jit):
    # Rows loosened by an ulp or four about a point: the interior is narrower than the doubles' spacing
    # about it, so no double lies inside; the program run again about its point finds two doubles a
    # coordinate that do, without the exact program over rationals, which is slow at 2048 rows. The volume
    # against scipy on the same set moved to p (exactly: a . p is exact) and scaled by 2^52, in three
    # row orders.
    a, b, gap = thin_interior(m, seed)
    want = _scipy_volume(a, gap * 2.0**52) * 2.0**-156
    f = _volume_function(jit)
    r = np.random.default_rng(seed)
    for k in range(3):
        q = np.arange(m) if k == 0 else r.permutation(m)
        assert float(f(jnp.asarray(a[q]), jnp.asarray(b[q]))) == pytest.approx(want, rel=1e-9)


@pytest.mark.sanitized
def test_polyhedron_slivers_and_thin_interiors_sanitized():
    # Smaller runs for the sanitized pass: slivers in both dtypes and two orders, a 99-row thin
    # interior, and the issue's tetrahedron.
    r = np.random.default_rng(12)
    for dtype in DTYPES:
        for name, a, b in sliver_cases(6, seed=1):
            a, b = _held(a, dtype), _held(b, dtype)
            want = _sliver_value(a, b)
            if dtype == np.float32 and 0 < want < np.inf:
                want = float(np.float32(want))
            for p in (np.arange(len(b)), r.permutation(len(b))):
                v = float(polyhedron(a[p], b[p], dtype))
                assert v == pytest.approx(want, rel=1e-6 if dtype == np.float32 else 1e-12, abs=0.0), (name, v, want)
    a, b, gap = thin_interior(99, 3)
    assert polyhedron(a, b) == pytest.approx(_scipy_volume(a, gap * 2.0**52) * 2.0**-156, rel=1e-9)
    assert polyhedron(*ISSUE_TETRAHEDRON) == 9.619208271200276e-18


@pytest.mark.parametrize("sides, thickness, rel", [(30, 1e-300, 1e-12), (62, 1e-300, 1e-12), (62, 1e-40, 1e-12),
                                                   (30, 1e-20, 2.0**-30), (62, 1e-20, 2.0**-30), (100, 1e-20, 1e-11),
                                                   (100, 1e-40, None)])
def test_polyhedron_thin_prisms_across_the_axes(sides, thickness, rel):
    # A prism over a random polygon with unit apothem, `thickness` thick, turned at random (its rows
    # rounded): by the cuts where their error is proven below 2^-30 of the volume (1e-20 thick),
    # else exactly where at most 64 rows bound it (1e-60 thick with 8 sides read 1e-32, a 38-sided one
    # 1e-40 thick 1e8 times its volume); with more, by the cuts to about 2^-100 over its relative
    # thickness, and 0 in every order below 2^-90 of its size.
    r = np.random.default_rng(sides)
    ang = np.sort(r.uniform(0, 2 * np.pi, sides))
    a = prism_normals(ang, r)
    b = np.r_[np.ones(sides), thickness, thickness]
    want = np.sum(np.tan(np.diff(np.r_[ang, ang[0] + 2 * np.pi]) / 2)) * 2 * thickness
    for k in range(3):
        p = np.arange(len(b)) if k == 0 else r.permutation(len(b))
        v = polyhedron(a[p], b[p])
        assert (v == 0.0) if rel is None else v == pytest.approx(want, rel=rel), (p, v, want)


def thin_among_far_planes(kind, far, seed, dtype):
    """(a, b, exact volume of the rows as the dtype holds them): a set 2^-110 (wedge) or 1e-40 / 1e-30
    in f32 (prism over a 4-7-gon, turned at random) thick, bounded by at most 9 rows, among `far` unit
    planes 10-11 from the origin that cut nothing (the set lies within 3 of it)."""
    r = np.random.default_rng(seed)
    if kind == "wedge":
        # 1 + e z <= x - y <= 1, |y| <= 1, -1 <= z <= 0: volume e
        e = 2.0**-110
        a = np.array([[1, -1, 0], [-1, 1, e], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]], float)
        b = np.array([1, -1, 1, 1, 0, 1], float)
    else:
        sides = 4 + seed % 4
        ang = np.sort(r.uniform(0, 2 * np.pi, sides))
        while np.max(np.diff(np.r_[ang, ang[0] + 2 * np.pi])) > 2.5:
            ang = np.sort(r.uniform(0, 2 * np.pi, sides))
        t = 1e-40 if dtype == np.float64 else 1e-30
        a = prism_normals(ang, r)
        b = np.r_[np.ones(sides), t, t]
    a, b = _held(a, dtype), _held(b, dtype)
    want = fraction_volume(a, b)
    n = r.normal(size=(far, 3))
    n = _held(n / np.linalg.norm(n, axis=1, keepdims=True), dtype)
    return np.vstack([a, n]), np.r_[b, _held(10 + r.random(far), dtype)], float(want)


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind, far", [("wedge", 59), ("wedge", 114), ("prism", 20), ("prism", 60), ("prism", 120)])
def test_polyhedron_thin_sets_among_far_planes_read_their_exact_volume_in_every_order(kind, far, dtype, jit):
    # A set the cuts lose (planes meeting at 2^-110, or 1e-40 thick) among planes far from it: the
    # exact measure starts from the rows that bound it, so the far rows never turn it to 0 nor to a
    # multiple of it (the wedge read 0 in 28 of 40 orders, prisms 1e-40 thick up to 3.7e7 times their
    # volume), and every order reads the exact volume rounded once.
    f = _volume_function(jit)
    a, b, want = thin_among_far_planes(kind, far, far, dtype)
    if dtype == np.float32:
        want = float(np.float32(want))
    r = np.random.default_rng(far + 1)
    for k in range(4):
        p = r.permutation(len(b))
        v = float(f(jnp.asarray(a[p]), jnp.asarray(b[p])))
        assert v == pytest.approx(want, rel=1e-6 if dtype == np.float32 else 1e-12, abs=0.0), (kind, p, v, want)


@pytest.mark.sanitized
def test_polyhedron_thin_sets_among_far_planes_sanitized():
    for dtype in DTYPES:
        for kind in ("wedge", "prism"):
            a, b, want = thin_among_far_planes(kind, 30, 3, dtype)
            want = float(np.float32(want)) if dtype == np.float32 else want
            p = np.random.default_rng(4).permutation(len(b))
            assert polyhedron(a[p], b[p], dtype) == pytest.approx(want, rel=1e-6 if dtype == np.float32 else 1e-12)


def test_polyhedron_issue_wedge_among_far_planes_every_order():
    # The reported wedge: 6 rows 2^-110 apart at one end, among 59 unit planes 10-11 away.
    e2 = 2.0**-110
    rng = np.random.default_rng(0)
    n = rng.normal(size=(59, 3))
    n /= np.linalg.norm(n, axis=1)[:, None]
    a = np.vstack([[[1, -1, 0], [-1, 1, e2], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]], n])
    b = np.concatenate([[1, -1, 1, 1, 0, 1], 10 + rng.random(59)])
    for s in range(40):
        p = np.random.default_rng(100 + s).permutation(65)
        assert polyhedron(a[p], b[p]) == e2, s


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("rows, thin", [(32, True), (64, True), (32, False)])
def test_polyhedron_slivers_of_32_and_64_rows_in_any_order(rows, thin, dtype, jit):
    # Prisms over random polygons with unit apothem, turned at random (rows rounded): 1e-20 thick the
    # cuts' volume is kept where its error is proven below 2^-30 of it; 1e-300 thick (1e-30 in f32)
    # the exact measure reads it (the build before the exact measure read 1e-300 thick ones as 2e-33).
    f = _volume_function(jit)
    thickness = 1e-20 if thin else (1e-300 if dtype == np.float64 else 1e-30)
    r = np.random.default_rng(rows + thin)
    sides = rows - 2
    ang = np.sort(r.uniform(0, 2 * np.pi, sides))
    a = prism_normals(ang, r)
    b = np.r_[np.ones(sides), thickness, thickness]
    a, b = _held(a, dtype), _held(b, dtype)
    want = np.sum(np.tan(np.diff(np.r_[ang, ang[0] + 2 * np.pi]) / 2)) * 2 * thickness
    for k in range(3):
        p = np.arange(rows) if k == 0 else r.permutation(rows)
        v = float(f(jnp.asarray(a[p]), jnp.asarray(b[p])))
        assert v == pytest.approx(want, rel=1e-6 if dtype == np.float32 else (2.0**-30 if thin else 1e-12)), (p, v, want)


def _box_gradient_exact(scale, b):
    """The exact (dV/da, dV/db) of the box of rows scale e_k x <= b_k, -scale e_k x <= b_{k+3} (their
    values as given): dV/db_i = A_i / |a_i|, dV/da_i = -(A_i / |a_i|) c_i, c_i the face's centre."""
    s = Fraction(float(scale))
    hi = [Fraction(float(x)) / s for x in b[:3]]
    lo = [-Fraction(float(x)) / s for x in b[3:]]
    da, db = [], []
    for sign in (1, -1):
        for k in range(3):
            i, j = (k + 1) % 3, (k + 2) % 3
            over = (hi[i] - lo[i]) * (hi[j] - lo[j]) / s
            centre = [(lo[c] + hi[c]) / 2 for c in range(3)]
            centre[k] = hi[k] if sign > 0 else lo[k]
            db.append(over)
            da.append([-over * x for x in centre])
    return da, db, [max(abs(lo[k]), abs(hi[k])) for k in range(3)]


# Boxes whose volume or gradient overflows: rows scaled by 1e-150 and 1e-20 (A_i / |a_i| overflows
# where the area does not), unit rows about the origin and off it. (scale, lo, hi) per dtype.
OVERFLOWING_BOXES = {
    np.float64: [(1e-150, [-1e102] * 3, [1e102] * 3), (1e-20, [-1e150] * 3, [1e150] * 3),
                 (1.0, [-1e150] * 3, [1e150] * 3), (1e-20, [-1e150, -1e150, -2e150], [3e150, 1e150, 0.0]),
                 (1.0, [-3e150, -1e150, -1e150], [1e150, 1e150, 1e152])],
    np.float32: [(1e-20, [-1e10] * 3, [1e10] * 3), (1e-5, [-1e15] * 3, [1e15] * 3), (1.0, [-1e15] * 3, [1e15] * 3),
                 (1e-5, [-1e15, -1e15, -2e15], [3e15, 1e15, 0.0]), (1.0, [-3e15, -1e15, -1e15], [1e15, 1e15, 1e16])],
}


def _check_overflowing_box(f, dtype, scale, lo, hi):
    a = np.asarray(np.vstack([np.eye(3), -np.eye(3)]) * scale, dtype)
    b = np.asarray(np.r_[np.multiply(hi, scale), -np.multiply(lo, scale)], dtype)
    _, (da, db) = f(jnp.asarray(a), jnp.asarray(b))
    da, db = np.asarray(da, np.float64), np.asarray(db, np.float64)
    want_da, want_db, reach = _box_gradient_exact(a[0, 0], b)
    top = Fraction(float(np.finfo(dtype).max))
    held = lambda x: float(np.sign(x)) * np.inf if abs(x) > top else float(x)
    case = (dtype.__name__, scale, lo, hi, da, db)
    assert not np.isnan(da).any() and not np.isnan(db).any(), case
    np.testing.assert_allclose(db, [held(x) for x in want_db], rtol=1e-5 if dtype == np.float32 else 1e-13, err_msg=str(case))
    for i in range(6):
        for k in range(3):
            want = want_da[i][k]
            if want == 0:
                # 0 exactly where the row's derivative times the set's reach on the axis overflows
                # (rounding of the centroid times that overflow read +-inf, or NaN at an exact 0)
                bound = abs(want_db[i] * reach[k])
                assert da[i, k] == 0 or (bound <= top and abs(da[i, k]) <= 1e-12 * float(bound)), (i, k, case)
            else:
                assert da[i, k] == pytest.approx(held(want), rel=1e-5 if dtype == np.float32 else 1e-13), (i, k, case)


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
def test_polyhedron_overflowing_gradient_has_no_nan_and_zeros_where_exact(jit, dtype):
    # A box 2e102 across of rows 1e-150 e_k: A_i / |a_i| overflows where the area does not, and the
    # centroid's zero coordinates times it read NaN ([-inf, nan, nan], exact [-inf, 0, 0]); a cube
    # 2e150 across read +-inf where the exact component is 0 (its centroids' rounding times 4e300).
    f = jax.value_and_grad(halfspaces.polyhedron_volume, argnums=(0, 1))
    f = jax.jit(f) if jit else f
    for scale, lo, hi in OVERFLOWING_BOXES[dtype]:
        _check_overflowing_box(f, dtype, scale, lo, hi)


@pytest.mark.sanitized
def test_polyhedron_overflowing_gradient_sanitized():
    f = jax.value_and_grad(halfspaces.polyhedron_volume, argnums=(0, 1))
    for dtype in DTYPES:
        for scale, lo, hi in OVERFLOWING_BOXES[dtype][:3]:
            _check_overflowing_box(f, dtype, scale, lo, hi)


@pytest.mark.parametrize("jit", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("rows, thickness", [(64, 1e-24), pytest.param(65, 1e-24, marks=pytest.mark.sanitized), (66, 1e-20),
                                             (102, 1e-24), (102, 1e-20)])
def test_polyhedron_thin_prisms_beside_64_faces_in_any_order(rows, thickness, dtype, jit):
    # Thin prisms with faces on at most and on more than the 64 rows the exact measure takes: up to 64
    # it measures them; beyond, the cuts' measure is kept (within 2^-30 where proven, 1e-20 thick;
    # within 2^-100 over the relative thickness at 1e-24) without the certificate or the extremes.
    f = _volume_function(jit)
    r = np.random.default_rng(rows + 1)
    sides = rows - 2
    ang = np.sort(r.uniform(0, 2 * np.pi, sides))
    a = prism_normals(ang, r)
    b = np.r_[np.ones(sides), thickness, thickness]
    want = np.sum(np.tan(np.diff(np.r_[ang, ang[0] + 2 * np.pi]) / 2)) * 2 * thickness
    tol = 1e-6 if dtype == np.float32 or (rows > 64 and thickness < 1e-22) else 2.0**-30
    for k in range(3):
        p = np.arange(rows) if k == 0 else r.permutation(rows)
        v = float(f(jnp.asarray(a[p], dtype), jnp.asarray(b[p], dtype)))
        assert v == pytest.approx(want, rel=tol), (p, v, want)
