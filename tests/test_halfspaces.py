"""Halfspace family: signed distances to halfspace intersections, rays and ellipses, Monte Carlo and exact
polyhedron volumes, disk-polygon and polygon-polygon overlap areas, with their gradients."""

import math

import jax
import jax.numpy as jnp
import mpmath
import numpy as np
import pytest

from geometry_ref import DTYPES, check_vjp_fd, pairwise_sum
from helpers import kernel_error, run_kernel

rng = np.random.default_rng(18)
TOL = {np.float32: 2e-6, np.float64: 1e-12}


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
    np.testing.assert_allclose(sd, ref, rtol=TOL[dtype], atol=TOL[dtype])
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
                s = s + float(ai[i * d + j]) ** 2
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
                    s = s + math.exp((res(p, i) - M) / t)
            c = float(cot.reshape(-1)[beta * n + p])
            gx = [0.0] * d
            for i in range(m):
                r = res(p, i)
                w = (1.0 if i == k else 0.0) if t <= 0 else math.exp((r - M) / t) / s
                g = w * c
                for j in range(d):
                    gx[j] = (g * float(ai[i * d + j])) / norms[i] + gx[j]
                    da.push(aoff + i * d + j, ((float(xi[p * d + j]) - (float(ai[i * d + j]) * r) / norms[i])
                                               / norms[i]) * g)
                dbs.push(boff + i, ((-w) * c) / norms[i])
            for j in range(d):
                dx[xoff + p * d + j] += gx[j]
    return dx, da.finish(), dbs.finish()


@pytest.mark.parametrize("shared", ["a_b", "x", "none"])
def test_halfspace_vjp_streamed_slots_are_the_push_order_sums(shared):
    """Each gradient slot summed as it streams equals the slot lists in push order, bit for bit."""
    B, n, m, d = 4, 7, 5, 3
    x, a, b = halfspace_case(B, n, m, d)
    if shared == "a_b":
        a, b = a[:1], b[:1]
    elif shared == "x":
        x = x[:1]
    tau = np.array([0.2, 0.0, 0.5, -1.0])
    c = rng.normal(size=(B, n))
    got = run_kernel("corvane_halfspace_sd_vjp", outs((x.shape, np.float64), (a.shape, np.float64),
                                                      (b.shape, np.float64)), x, a, b, tau, c)
    for g, w in zip(got, spec_halfspace_vjp(x, a, b, tau, c)):
        assert g.reshape(-1).tobytes() == w.tobytes()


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
    # tau NaN gives NaN values; -0.0 is hard; a zero row has norm 1e-12
    nan = call1("corvane_halfspace_sd_fwd", (1,), x, a, b, np.array([np.nan]))
    assert np.isnan(nan[0])
    hard = call1("corvane_halfspace_sd_fwd", (1,), x, a, b, np.array([-0.0]))
    assert hard[0] == -1.0
    zero = call1("corvane_halfspace_sd_fwd", (1,), x, np.zeros((1, 2)), np.array([-1.0]), np.array([0.0]))
    assert zero[0] == 1e12
    # x with no dimensions is one point in one dimension; a [m, 2d] against x [n, d] is two items
    assert call1("corvane_halfspace_sd_fwd", (1,), np.float64(3.0), np.array([[2.0]]), np.array([1.0]),
                 np.array([0.0]))[0] == 2.5
    two = call1("corvane_halfspace_sd_fwd", (2,), np.array([[1.0, 1.0]]), np.array([[1.0, 0.0, 0.0, 1.0]]),
                np.array([[0.0], [0.5]]), np.array([0.0]))
    assert two.tolist() == [1.0, 0.5]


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
    assert "corvane_halfspace_sd_vjp: internal error on invalid input (" in err


# ---------------------------------------------------------------------------------------------------
# Point-to-ray distance matrix


def jnp_ray_matrix(x, o, u):
    """[B, n, d], [B, R, d], [B, R, d] -> [B, n, R], the clamped parameter held fixed in the gradient."""
    uu = jnp.sum(u * u, axis=-1)
    ln = jnp.maximum(jnp.sqrt(uu), 1e-12)
    diff = x[:, :, None, :] - o[:, None, :, :]
    t = jnp.sum(diff * u[:, None], axis=-1) / (ln * ln)[:, None]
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
    np.testing.assert_allclose(dist, ref, rtol=TOL[dtype], atol=TOL[dtype])
    c = rng.normal(size=(B, n, R)).astype(dtype)
    got = run("corvane_ray_matrix_vjp", outs((x.shape, dtype), (o.shape, dtype), (u.shape, dtype)), x, o, u, c)
    _, vjp = jax.vjp(jnp_ray_matrix, f64(x), f64(o), f64(u))
    for g, w in zip(got, vjp(f64(c))):
        np.testing.assert_allclose(g, w, rtol=1e-5 if dtype == np.float32 else 1e-11, atol=1e-5)
    if dtype == np.float64:
        fwd = lambda x, o, u: call1("corvane_ray_matrix_fwd", (B, n, R), x, o, u)
        for i, g in enumerate(got):
            check_vjp_fd(fwd, [x, o, u], i, g, c)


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

BIT_SCRIPT = """
import os, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
sys.path.insert(0, sys.argv[1])
import numpy as np
import conftest
from helpers import run_kernel
from test_halfspaces import bits_case
for r in bits_case(run_kernel):
    sys.stdout.write(np.ascontiguousarray(r).tobytes().hex() + chr(10))
"""


def bits_case(call):
    """Calls large enough to be split over the pool, with shared operands summed across items."""
    r = np.random.default_rng(3)
    f = np.float64
    B, n, m, d = 6, 300, 7, 3
    x, a, b = r.normal(size=(B, n, d)), r.normal(size=(1, m, d)), r.uniform(0.5, 1, size=(1, m))
    tau, c = np.array([0.1, 0.0, 0.3, 0.2, 0.0, 1.0]), r.normal(size=(B, n))
    res = call("corvane_halfspace_sd_fwd", [((B, n), f)], x, a, b, tau)
    res += call("corvane_halfspace_sd_vjp", [(x.shape, f), (a.shape, f), (b.shape, f)], x, a, b, tau, c)
    o, u, cr = r.normal(size=(1, 5, d)), r.normal(size=(1, 5, d)), r.normal(size=(B, n, 5))
    res += call("corvane_ray_matrix_fwd", [((B, n, 5), f)], x, o, u)
    res += call("corvane_ray_matrix_vjp", [(x.shape, f), (o.shape, f), (u.shape, f)], x, o, u, cr)
    p, cen, ax, ang = r.normal(size=(B, n, 2)), r.normal(size=2), np.array([1.5, 0.7]), np.array([0.3])
    res += call("corvane_ellipse_sd_vjp", [(p.shape, f), ((2,), f), ((2,), f), ((1,), f)], p, cen, ax, ang, c)
    return res


def test_bits_do_not_depend_on_threads():
    import os, pathlib, subprocess, sys
    here = pathlib.Path(__file__).parent
    mine = [np.ascontiguousarray(r).tobytes().hex() for r in bits_case(run_kernel)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(here.parent / "python"), str(here)]))
    single = subprocess.run([sys.executable, "-c", BIT_SCRIPT, str(here)], capture_output=True, text=True,
                            check=True, env=env, cwd=here).stdout.split()
    assert single == mine
