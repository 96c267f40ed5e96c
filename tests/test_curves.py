"""Response curves and tables: piecewise-linear, decay, logistic, periodic, 2-D table, polynomial table."""

import numpy as np
import pytest
import jax
import jax.numpy as jnp
from scipy.interpolate import RegularGridInterpolator
from scipy.special import expit

from conftest import TOL
from helpers import assert_same_bits_on_one_cpu, central_difference, kernel_error, run_kernel

pytestmark = pytest.mark.sanitized  # run again against the sanitized extension

DTYPES = [np.float64, np.float32]


@pytest.fixture(params=DTYPES, ids=["f64", "f32"])
def dtype(request):
    return request.param


def outs(dtype, *shapes):
    return [(s, dtype) for s in shapes]


def vjp_reference(fn, args, g, wrt):
    """Cotangents of fn(*args) for cotangent g, for the argument indices in `wrt`."""
    args = [jnp.asarray(np.asarray(a, np.float64)) for a in args]
    def partial(*diff):
        full = list(args)
        for k, v in zip(wrt, diff):
            full[k] = v
        return fn(*full)
    _, pull = jax.vjp(partial, *[args[k] for k in wrt])
    return [np.asarray(c) for c in pull(jnp.asarray(np.asarray(g, np.float64)))]


# ---------------------------------------------------------------- piecewise-linear curve

KNOTS = np.array([-1.0, 0.0, 0.5, 2.0, 3.0])
VALUES = np.array([2.0, -1.0, 0.5, 4.0, 3.5])


def jnp_pwl(x, knots, values):
    xc = jnp.clip(x, knots[0], knots[-1])
    l = jnp.clip(jnp.searchsorted(knots, xc, side="right") - 1, 0, knots.size - 2)
    t = (xc - knots[l]) / (knots[l + 1] - knots[l])
    return (values[l + 1] - values[l]) * t + values[l]


def test_pwl_matches_interp(run, dtype):
    x = np.array([-3.0, -1.0, -0.4, 0.0, 0.25, 0.5, 1.7, 2.0, 2.9, 3.0, 7.0], dtype)
    (y,) = run("corvane_pwl_fwd", outs(dtype, x.shape), x, KNOTS.astype(dtype), VALUES.astype(dtype))
    ref = np.interp(x.astype(np.float64), KNOTS.astype(dtype), VALUES.astype(dtype))
    np.testing.assert_allclose(y, ref, **TOL[dtype])
    assert y.dtype == dtype


def test_pwl_vjp_matches_jax_and_differences(run, dtype):
    rng = np.random.default_rng(1)
    x = rng.uniform(-1.5, 3.5, 40)
    x = x[np.abs(x[:, None] - KNOTS).min(axis=1) > 1e-3].astype(dtype)
    g = rng.normal(size=x.size).astype(dtype)
    k, v = KNOTS.astype(dtype), VALUES.astype(dtype)
    dx, dk, dv = run("corvane_pwl_vjp", outs(dtype, x.shape, k.shape, v.shape), x, k, v, g)
    rx, rk, rv = vjp_reference(jnp_pwl, [x, k, v], g, [0, 1, 2])
    tol = TOL[dtype]
    np.testing.assert_allclose(dx, rx, **tol)
    np.testing.assert_allclose(dk, rk, **tol)
    np.testing.assert_allclose(dv, rv, **tol)
    if dtype == np.float64:
        f = lambda xx, kk, vv: g * np.interp(xx, kk, vv)
        np.testing.assert_allclose(dk, central_difference(f, [x, k, v], 1, 1e-6), rtol=1e-6, atol=1e-6)
        np.testing.assert_allclose(dv, central_difference(f, [x, k, v], 2, 1e-6), rtol=1e-6, atol=1e-6)


def test_pwl_knot_and_clamp_edges(run):
    k = np.array([0.0, 1.0, 1.0, 2.0, 2.0])  # a repeated inner knot and a repeated last knot
    v = np.array([0.0, 1.0, 5.0, 7.0, 9.0])
    x = np.array([1.0, 2.0, 5.0, -1.0, 0.0, 0.5, np.nan])
    g = np.ones_like(x)
    (y,) = run("corvane_pwl_fwd", outs(np.float64, x.shape), x, k, v)
    # on the repeated knot: the segment starting there (to the right); at/after the repeated last
    # knot the last value, as numpy.interp
    np.testing.assert_array_equal(y[:6], [5.0, 9.0, 9.0, 0.0, 0.0, 0.5])
    np.testing.assert_array_equal(y[:6], np.interp(x[:6], k, v))
    assert np.isnan(y[6])
    dx, dk, dv = run("corvane_pwl_vjp", outs(np.float64, x.shape, k.shape, v.shape), x, k, v, g)
    # right-hand slope at an inner knot; zero at/outside the ends; NaN point uses segment 0 slope
    np.testing.assert_array_equal(dx, [2.0, 0.0, 0.0, 0.0, 0.0, 1.0, 1.0])
    assert np.isnan(dk[0]) and np.isnan(dk[1]) and np.isnan(dv[0]) and np.isnan(dv[1])
    np.testing.assert_array_equal(dk[2:], [-2.0, 0.0, 0.0])  # only the point on the inner knot
    np.testing.assert_array_equal(dv[2:], [1.0, 0.0, 2.0])  # the end points' cotangents on the last value


# End values whose segment formula (v1 - v0) * 1 + v0 does not give v1 back, an infinite neighbour
# (inf * 0 at the other end), -0 and a repeated first knot.
PWL_ENDS = [
    ([0.0, 1.0], [1.0, 0.1]),
    ([0.0, 1.0], [3.0, 1e-20]),
    ([-2.0, 0.5, 4.0], [0.1, 7.0, 0.30000000000000004]),
    ([0.0, 1.0, 2.0], [1.0, np.inf, 2.0]),
    ([0.0, 1.0, 3.0], [-0.0, 2.0, -0.0]),
    ([0.0, 0.0, 1.0], [4.0, 5.0, 6.0]),
]


@pytest.mark.parametrize("knots, values", PWL_ENDS)
def test_pwl_end_values_exact(run, dtype, knots, values):
    k, v = np.array(knots, dtype), np.array(values, dtype)
    x = np.array([-np.inf, k[0] - 3, k[0], k[-1], k[-1] + 0.25, np.inf], dtype)
    (y,) = run("corvane_pwl_fwd", outs(dtype, x.shape), x, k, v)
    want = np.where(x <= k[0], v[0], v[-1])
    np.testing.assert_array_equal(y.view(np.uint8), want.view(np.uint8))  # bit for bit, -0 too
    if k[0] < k[1]:
        np.testing.assert_array_equal(y, np.interp(x, k, v).astype(dtype))


def test_pwl_vjp_at_the_ends_matches_jax(dtype):
    # The ends' cotangent goes to the end value alone: against jax.grad of the curve written with the
    # ends as the end values, for points at, beyond and between the knots.
    def curve(x, knots, values):
        return jnp.where(x >= knots[-1], values[-1], jnp.where(x <= knots[0], values[0], jnp_pwl(x, knots, values)))

    k, v = KNOTS.astype(dtype), VALUES.astype(dtype)
    x = np.array([-5.0, -1.0, 3.0, 9.0, -0.4, 1.7, 2.9], dtype)
    g = np.random.default_rng(2).normal(size=x.size).astype(dtype)
    dx, dk, dv = run_kernel("corvane_pwl_vjp", outs(dtype, x.shape, k.shape, v.shape), x, k, v, g)
    rx, rk, rv = vjp_reference(curve, [x, k, v], g, [0, 1, 2])
    np.testing.assert_allclose(dx, rx, **TOL[dtype])
    np.testing.assert_allclose(dk, rk, **TOL[dtype])
    np.testing.assert_allclose(dv, rv, **TOL[dtype])
    np.testing.assert_array_equal(dx[:4], 0.0)
    ends = run_kernel("corvane_pwl_vjp", outs(dtype, (4,), k.shape, v.shape), x[:4], k, v, g[:4])
    np.testing.assert_array_equal(ends[2], np.array([g[0] + g[1], 0, 0, 0, g[2] + g[3]], dtype))


def test_pwl_empty_points(run):
    e = np.zeros(0)
    (y,) = run("corvane_pwl_fwd", outs(np.float64, (0,)), e, KNOTS, VALUES)
    assert y.size == 0
    _, dk, dv = run("corvane_pwl_vjp", outs(np.float64, (0,), (5,), (5,)), e, KNOTS, VALUES, e)
    np.testing.assert_array_equal(dk, 0.0)
    np.testing.assert_array_equal(dv, 0.0)


# ---------------------------------------------------------------- decay and logistic curves

def jnp_decay(kind):
    if kind == 0:
        return lambda t, p: jnp.exp(-t / p)
    return lambda t, p: jnp.power(jnp.where(t > 1e-9, t, 1e-9), -p)


@pytest.mark.parametrize("kind", [0, 1])
@pytest.mark.parametrize("shared", [True, False], ids=["shared", "per-obs"])
def test_decay_values_and_vjp(run, dtype, kind, shared):
    t = np.array([0.0, 1e-9, 0.3, 1.0, 2.5, 7.0, -1.0], dtype)
    p = np.array([1.7], dtype) if shared else np.linspace(0.5, 2.0, t.size).astype(dtype)
    g = np.linspace(-1.0, 2.0, t.size).astype(dtype)
    kcode = np.array([kind], dtype)
    (y,) = run("corvane_decay_fwd", outs(dtype, t.shape), t, p, kcode)
    t64, p64 = t.astype(np.float64), p.astype(np.float64)
    ref = np.exp(-t64 / p64) if kind == 0 else np.maximum(t64, 1e-9) ** -p64
    ref = np.where((kind == 1) & ~(t64 > 1e-9), 1e-9 ** -p64, ref)
    np.testing.assert_allclose(y, ref, **TOL[dtype])
    dt, dp = run("corvane_decay_vjp", outs(dtype, t.shape, p.shape), t, p, g, kcode)
    rt, rp = vjp_reference(jnp_decay(kind), [t, p], g, [0, 1])
    np.testing.assert_allclose(dt, rt, **TOL[dtype])
    np.testing.assert_allclose(dp, rp, rtol=TOL[dtype]["rtol"] * 10, atol=TOL[dtype]["atol"])


@pytest.mark.parametrize("code, expected", [(0.0, 0), (-0.0, 0), (1.0, 1)])
def test_decay_kind_reading(code, expected):
    # -0.0 is kind 0; a fraction, NaN or a negative kind is in the error table.
    t, p = np.array([2.0]), np.array([0.5])
    kind = np.array([code, 7.0])  # only the first element is read
    (y,) = run_kernel("corvane_decay_fwd", outs(np.float64, (1,)), t, p, kind)
    assert y[0] == (np.exp(-4.0) if expected == 0 else 2.0 ** -0.5)


def test_decay_gradient_shapes(run):
    t = np.array([1.0, 2.0, 3.0])
    g = np.array([1.0, -2.0, 0.5])
    p1, pn = np.array([2.0]), np.array([2.0, 2.0, 2.0])
    kind = np.array([0.0])
    _, dp_each = run("corvane_decay_vjp", outs(np.float64, (3,), (3,)), t, p1, g, kind)
    _, dp_sum = run("corvane_decay_vjp", outs(np.float64, (3,), (1,)), t, pn, g, kind)
    np.testing.assert_allclose(dp_sum[0], dp_each.sum(), rtol=1e-15)
    np.testing.assert_allclose(dp_each, t * np.exp(-t / 2) / 4 * g, rtol=1e-15)
    # n = 0 with an invalid kind still succeeds and writes a zero total
    e = np.zeros(0)
    _, dp = run("corvane_decay_vjp", outs(np.float64, (0,), (1,)), e, p1, e, np.array([7.0]))
    assert dp[0] == 0.0


def jnp_logistic(t, t0, k, L):
    return jax.nn.sigmoid((t - t0) * k) * L


@pytest.mark.parametrize("shared", [True, False], ids=["shared", "per-obs"])
def test_logistic_values_and_vjp(run, dtype, shared):
    t = np.array([-800.0, -2.0, 0.0, 0.3, 1.0, 4.0, 800.0], dtype)
    n = t.size
    if shared:
        t0, k, L = (np.array([v], dtype) for v in (0.5, 1.5, 3.0))
    else:
        t0 = np.linspace(-1, 1, n).astype(dtype)
        k = np.linspace(0.0, 2.0, n).astype(dtype)
        L = np.linspace(1, 4, n).astype(dtype)
    g = np.linspace(0.5, -1.5, n).astype(dtype)
    (y,) = run("corvane_logistic_fwd", outs(dtype, t.shape), t, t0, k, L)
    ref = expit((t.astype(np.float64) - t0.astype(np.float64)) * k.astype(np.float64)) * L.astype(np.float64)
    np.testing.assert_allclose(y, ref, **TOL[dtype])
    grads = run("corvane_logistic_vjp", outs(dtype, t.shape, t0.shape, k.shape, L.shape), t, t0, k, L, g)
    refs = vjp_reference(jnp_logistic, [t, t0, k, L], g, [0, 1, 2, 3])
    for got, want in zip(grads, refs):
        np.testing.assert_allclose(got, want, rtol=TOL[dtype]["rtol"] * 10, atol=TOL[dtype]["atol"] * 10)
    if not shared:
        np.testing.assert_array_equal(grads[1], -grads[0])  # dt0 is the exact negation of dt


# ---------------------------------------------------------------- periodic curve

def jnp_periodic(t, P, a, phi, offset):
    j = jnp.arange(1, a.size + 1)
    w = (j * 6.283185307179586)[None, :] / jnp.reshape(P, (-1, 1))
    arg = w * t[:, None] - phi[None, :]
    return offset + jnp.sum(jnp.cos(arg) * a[None, :], axis=1)


@pytest.mark.parametrize("per_obs_period", [False, True], ids=["shared-period", "per-obs-period"])
def test_periodic_values_and_vjp(run, dtype, per_obs_period):
    rng = np.random.default_rng(3)
    n = 9
    t = rng.uniform(-3, 3, n).astype(dtype)
    P = (rng.uniform(1, 3, n) if per_obs_period else np.array([2.5])).astype(dtype)
    a = np.array([1.0, -0.5, 0.25], dtype)
    phi = np.array([0.1, -0.7, 2.0], dtype)
    off = np.array([0.75], dtype)
    g = rng.normal(size=n).astype(dtype)
    (y,) = run("corvane_periodic_fwd", outs(dtype, t.shape), t, P, a, phi, off)
    ref = np.asarray(jnp_periodic(*[jnp.asarray(v, jnp.float64) for v in (t, P, a, phi, off)]))
    np.testing.assert_allclose(y, ref, **TOL[dtype])
    dt, da, dphi, doff = run("corvane_periodic_vjp", outs(dtype, t.shape, a.shape, phi.shape, (1,)),
                             t, P, a, phi, g)
    rt, ra, rphi, roff = vjp_reference(jnp_periodic, [t, P, a, phi, off], g, [0, 2, 3, 4])
    tol = dict(rtol=TOL[dtype]["rtol"] * 10, atol=TOL[dtype]["atol"] * 10)
    for got, want in [(dt, rt), (da, ra), (dphi, rphi), (doff, roff)]:
        np.testing.assert_allclose(got, want, **tol)
    _, _, _, doff_each = run("corvane_periodic_vjp", outs(dtype, t.shape, a.shape, phi.shape, (n,)),
                             t, P, a, phi, g)
    np.testing.assert_array_equal(doff_each, g)
    if dtype == np.float64:
        f = lambda tt, aa: g * np.asarray(jnp_periodic(jnp.asarray(tt), jnp.asarray(P), jnp.asarray(aa),
                                                       jnp.asarray(phi), jnp.asarray(off)))
        np.testing.assert_allclose(da, central_difference(f, [t, a], 1, 1e-6), rtol=1e-6, atol=1e-7)


def test_periodic_edges(run):
    t = np.array([0.0, 0.0])
    P, off = np.array([2.0]), np.array([1.5, -1.0])
    a, phi = np.array([1.0, 2.0, 4.0]), np.zeros(3)
    (y,) = run("corvane_periodic_fwd", outs(np.float64, (2,)), t, P, a, phi, off)
    np.testing.assert_array_equal(y, [8.5, 6.0])
    # K = 0: the offset alone; the VJP leaves da and dphi empty and dt = 0 * g
    e = np.zeros(0)
    (y,) = run("corvane_periodic_fwd", outs(np.float64, (2,)), t, P, e, e, off)
    np.testing.assert_array_equal(y, off)
    g = np.array([2.0, 3.0])
    dt, da, dphi, doff = run("corvane_periodic_vjp", outs(np.float64, (2,), (0,), (0,), (1,)), t, P, e, e, g)
    np.testing.assert_array_equal(dt, 0.0)
    assert doff[0] == 5.0
    # extra phases are ignored by the VJP
    dt, da, dphi, _ = run("corvane_periodic_vjp", outs(np.float64, (2,), (3,), (3,), (1,)),
                          t, P, a, np.zeros(4), g)
    np.testing.assert_array_equal(da, [5.0, 5.0, 5.0])
    # n = 0: zeros into da, dphi and a one-element doffset
    _, da, dphi, doff = run("corvane_periodic_vjp", outs(np.float64, (0,), (3,), (3,), (1,)), e, P, a, phi, e)
    assert not da.any() and not dphi.any() and doff[0] == 0.0


# ---------------------------------------------------------------- two-dimensional table

XS = np.array([0.0, 1.0, 2.5, 4.0])
YS = np.array([-1.0, 0.0, 2.0])
TABLE = np.arange(12.0).reshape(3, 4) ** 1.5 - 3.0  # [ny, nx]


def jnp_table2d(x, y, table):
    def axis(v, lines):
        vc = jnp.clip(v, lines[0], lines[-1])
        i = jnp.clip(jnp.searchsorted(lines, vc, side="right") - 1, 0, lines.size - 2)
        return i, (vc - lines[i]) / (lines[i + 1] - lines[i])
    ix, fx = axis(x, jnp.asarray(XS))
    iy, fy = axis(y, jnp.asarray(YS))
    return ((table[iy, ix] * (1 - fy)) * (1 - fx) + (table[iy, ix + 1] * (1 - fy)) * fx
            + (table[iy + 1, ix] * fy) * (1 - fx) + (table[iy + 1, ix + 1] * fy) * fx)


def test_table2d_matches_regular_grid(run, dtype):
    rng = np.random.default_rng(5)
    x = np.concatenate([rng.uniform(-1, 5, 30), [1.0, 4.0, 0.0]]).astype(dtype)
    y = np.concatenate([rng.uniform(-2, 3, 30), [0.0, 2.0, -1.0]]).astype(dtype)
    args = [a.astype(dtype) for a in (XS, YS, TABLE)]
    (z,) = run("corvane_table2d_fwd", outs(dtype, x.shape), x, y, *args)
    interp = RegularGridInterpolator((YS, XS), TABLE)
    ref = interp(np.stack([np.clip(y, YS[0], YS[-1]), np.clip(x, XS[0], XS[-1])], axis=1))
    np.testing.assert_allclose(z, ref, **TOL[dtype])
    np.testing.assert_array_equal(z[-3:].astype(np.float64), TABLE.astype(dtype)[[1, 2, 0], [1, 3, 0]])


def test_table2d_vjp(run, dtype):
    rng = np.random.default_rng(6)
    x = np.concatenate([rng.uniform(0.05, 3.95, 20), [-1.0, 5.0, 1.7, 0.0, 4.0]]).astype(dtype)
    y = np.concatenate([rng.uniform(-0.95, 1.95, 20), [0.5, 1.5, -3.0, -1.0, 2.0]]).astype(dtype)
    g = rng.normal(size=x.size).astype(dtype)
    args = [a.astype(dtype) for a in (XS, YS, TABLE)]
    dx, dy, dt = run("corvane_table2d_vjp", outs(dtype, x.shape, y.shape, TABLE.shape), x, y, *args, g)
    rx, ry, rt = vjp_reference(jnp_table2d, [x, y, args[2]], g, [0, 1, 2])
    tol = dict(rtol=TOL[dtype]["rtol"] * 10, atol=TOL[dtype]["atol"] * 10)
    # jax's clip passes no gradient at the first and last grid line; ours keeps the one-sided slope
    inner = np.ones(x.size, bool)
    inner[-2:] = False
    np.testing.assert_allclose(dx[inner], rx[inner], **tol)
    np.testing.assert_allclose(dy[:-3], ry[:-3], **tol)
    np.testing.assert_allclose(dt, rt, **tol)
    assert dx[20] == 0.0 and dx[21] == 0.0 and dy[22] == 0.0  # outside the grid: flat
    assert dx[-2] != 0.0 and dx[-1] != 0.0 and dy[-2] != 0.0 and dy[-1] != 0.0  # on the border


def test_table2d_nan_and_empty(run):
    x, y, g = np.array([np.nan]), np.array([0.5]), np.array([1.0])
    (z,) = run("corvane_table2d_fwd", outs(np.float64, (1,)), x, y, XS, YS, TABLE)
    assert np.isnan(z[0])
    dx, dy, dt = run("corvane_table2d_vjp", outs(np.float64, (1,), (1,), TABLE.shape), x, y, XS, YS, TABLE, g)
    assert np.isfinite(dx[0]) and np.isnan(dt[1, 0])
    e = np.zeros(0)
    _, _, dt = run("corvane_table2d_vjp", outs(np.float64, (0,), (0,), TABLE.shape), e, e, XS, YS, TABLE, e)
    np.testing.assert_array_equal(dt, 0.0)


# ---------------------------------------------------------------- binned polynomial table

BREAKS = np.array([0.5, 1.0, 2.0, 4.0, 8.0])
COEFFS = np.array([[0.2, 1.0, -0.3], [1.0, -0.5, 0.1], [0.3, 0.2, 0.05], [-1.0, 0.7, -0.02]])


def jnp_poly_table(config):
    tin, local, tout = config
    fin = {0: lambda v: v, 1: jnp.log, 2: jnp.log10}[tin]
    fout = {0: lambda v: v, 1: jnp.exp, 2: lambda v: jnp.power(10.0, v)}[tout]

    def f(x, breaks, coeffs):
        K = breaks.size - 1
        b = jnp.clip(jnp.searchsorted(breaks[1:K], x, side="right"), 0, K - 1)
        u = fin(x) - (fin(breaks[b]) if local else 0.0)
        p = jnp.zeros_like(x)
        for d in range(coeffs.shape[1] - 1, -1, -1):
            p = p * u + coeffs[b, d]
        return fout(p)
    return f


CONFIGS = [(0, 0, 0), (1, 0, 1), (2, 1, 0), (0, 1, 2), (1, 1, 1)]


@pytest.mark.parametrize("config", CONFIGS, ids=[str(c) for c in CONFIGS])
def test_poly_table_values_and_vjp(run, dtype, config):
    x = np.array([0.1, 0.5, 0.7, 1.0, 1.5, 2.0, 3.9, 4.0, 6.0, 8.0, 11.0], dtype)
    g = np.linspace(-1, 1, x.size).astype(dtype)
    br, co = BREAKS.astype(dtype), COEFFS.astype(dtype)
    cfg = np.array(config, dtype)
    (y,) = run("corvane_poly_table_fwd", outs(dtype, x.shape), x, br, co, cfg)
    ref = np.asarray(jnp_poly_table(config)(*[jnp.asarray(a, jnp.float64) for a in (x, br, co)]))
    np.testing.assert_allclose(y, ref, **TOL[dtype])
    dx, dbr, dco = run("corvane_poly_table_vjp", outs(dtype, x.shape, br.shape, co.shape), x, br, co, cfg, g)
    rx, rbr, rco = vjp_reference(jnp_poly_table(config), [x, br, co], g, [0, 1, 2])
    tol = dict(rtol=TOL[dtype]["rtol"] * 10, atol=TOL[dtype]["atol"] * 10)
    np.testing.assert_allclose(dx, rx, **tol)
    np.testing.assert_allclose(dco, rco, **tol)
    np.testing.assert_allclose(dbr, rbr, **tol)
    assert dbr[-1] == 0.0


def test_poly_table_bins_and_codes(run):
    # descending breaks are searched by the same bisection; codes are whole numbers (-0.0 is 0)
    x = np.array([np.nan, 3.0])
    (y,) = run("corvane_poly_table_fwd", outs(np.float64, (2,)), x, BREAKS, COEFFS, np.array([-0.0, 0.0, 0.0]))
    assert np.isnan(y[0])
    # a step function (D = 1): y is the bin's constant, dx is 0, the partial is g
    co = np.array([[1.0], [2.0], [3.0], [4.0]])
    x = np.array([0.0, 1.0, 1.99, 2.0, 100.0])
    (y,) = run("corvane_poly_table_fwd", outs(np.float64, (5,)), x, BREAKS, co, np.array([0.0, 1.0, 0.0]))
    np.testing.assert_array_equal(y, [1.0, 2.0, 2.0, 3.0, 4.0])
    dx, dbr, dco = run("corvane_poly_table_vjp", outs(np.float64, (5,), (5,), (4, 1)),
                       x, BREAKS, co, np.array([0.0, 1.0, 0.0]), np.ones(5))
    np.testing.assert_array_equal(dx, 0.0)
    np.testing.assert_array_equal(dco[:, 0], [1.0, 2.0, 1.0, 1.0])
    # n = 0: the VJP zero-fills the shared cotangents
    e = np.zeros(0)
    _, dbr, dco = run("corvane_poly_table_vjp", outs(np.float64, (0,), (5,), (4, 3)),
                      e, BREAKS, COEFFS, np.zeros(3), e)
    assert not dbr.any() and not dco.any()


def test_poly_table_large_is_deterministic(run):
    # Enough points to spread over the pool: repeated calls give identical bits.
    rng = np.random.default_rng(9)
    x = rng.uniform(0.0, 9.0, 200_000)
    g = rng.normal(size=x.size)
    cfg = np.array([0.0, 1.0, 0.0])
    first = run("corvane_poly_table_vjp", outs(np.float64, x.shape, (5,), (4, 3)), x, BREAKS, COEFFS, cfg, g)
    second = run("corvane_poly_table_vjp", outs(np.float64, x.shape, (5,), (4, 3)), x, BREAKS, COEFFS, cfg, g)
    for a, b in zip(first, second):
        np.testing.assert_array_equal(a, b)
    b = np.clip(np.searchsorted(BREAKS[1:4], x, side="right"), 0, 3)
    u = x - BREAKS[b]
    ref = np.zeros(4)
    np.add.at(ref, b, g)
    np.testing.assert_allclose(first[2][:, 0], ref, rtol=1e-9)


# ---------------------------------------------------------------- operand errors

# (target, operands, output shapes, message); every operand and output is f64.
ERRORS = [
    ("corvane_pwl_fwd", [[0.5], [0.0], [1.0]], [(1,)], "need >= 2 knots with matching values"),
    ("corvane_pwl_fwd", [[0.5], [0.0, 1.0], [1.0]], [(1,)], "need >= 2 knots with matching values"),
    ("corvane_pwl_fwd", [[0.5], [0.0, 1.0], [1.0, 2.0]], [(2,)], "output length mismatch"),
    ("corvane_pwl_vjp", [[0.5], [0.0], [1.0], [1.0]], [(1,), (1,), (1,)], "cotangent length mismatch"),
    ("corvane_pwl_vjp", [[0.5], [0.0, 1.0], [1.0, 2.0], [1.0, 1.0]], [(1,), (2,), (2,)],
     "cotangent length mismatch"),
    ("corvane_pwl_vjp", [[0.5], [0.0, 1.0], [1.0, 2.0], [1.0]], [(1,), (3,), (2,)],
     "gradient output length mismatch"),
    ("corvane_decay_fwd", [[1.0], [1.0], []], [(1,)], "missing kind argument"),
    ("corvane_decay_vjp", [[1.0], [1.0], [1.0], []], [(1,), (1,)], "missing kind argument"),
    ("corvane_decay_fwd", [[1.0, 2.0], [1.0], [0.0]], [(1,)], "output length mismatch"),
    ("corvane_decay_fwd", [[1.0, 2.0, 3.0], [1.0, 2.0], [0.0]], [(3,)],
     "parameter length 2 incompatible with 3 observations"),
    ("corvane_decay_vjp", [[1.0, 2.0], [1.0], [1.0], [0.0]], [(2,), (1,)], "cotangent length mismatch"),
    # parameter cotangents of any length but 1 and n are refused before anything is written
    ("corvane_decay_vjp", [[1.0, 2.0], [1.0], [1.0, 1.0], [0.0]], [(2,), (3,)],
     "gradient output length 3 incompatible with 2 observations"),
    ("corvane_decay_vjp", [[], [1.0], [], [0.0]], [(0,), (2,)],
     "gradient output length 2 incompatible with 0 observations"),
    ("corvane_logistic_fwd", [[1.0], [0.0], [1.0, 2.0], [1.0]], [(1,)],
     "parameter length 2 incompatible with 1 observations"),
    ("corvane_logistic_fwd", [[1.0], [0.0], [1.0], [1.0]], [(2,)], "output length mismatch"),
    ("corvane_logistic_vjp", [[1.0], [0.0], [1.0], [1.0], [1.0, 1.0]], [(1,), (1,), (1,), (1,)],
     "cotangent length mismatch"),
    ("corvane_logistic_vjp", [[1.0, 2.0], [0.0], [1.0], [1.0], [1.0, 1.0]], [(2,), (1,), (0,), (1,)],
     "gradient output length 0 incompatible with 2 observations"),
    ("corvane_decay_fwd", [[2.0], [0.5], [2.0, 7.0]], [(1,)], "unknown decay kind 2"),
    ("corvane_decay_vjp", [[2.0], [0.5], [2.0], [2.0, 7.0]], [(1,), (1,)], "unknown decay kind 2"),
    # a fraction, NaN or a negative kind is refused, never truncated to a known one, and quoted as given
    ("corvane_decay_fwd", [[2.0], [0.5], [0.5, 7.0]], [(1,)], "unknown decay kind 0.5"),
    ("corvane_decay_vjp", [[2.0], [0.5], [2.0], [1.9, 7.0]], [(1,), (1,)], "unknown decay kind 1.9"),
    ("corvane_decay_fwd", [[2.0], [0.5], [np.nan]], [(1,)], "unknown decay kind NaN"),
    ("corvane_decay_fwd", [[2.0], [0.5], [-3.0]], [(1,)], "unknown decay kind -3"),
    ("corvane_decay_fwd", [[2.0], [0.5], [1000.0, 7.0]], [(1,)], "unknown decay kind 1000"),
    ("corvane_decay_vjp", [[2.0], [0.5], [2.0], [1000.0, 7.0]], [(1,), (1,)], "unknown decay kind 1000"),
    ("corvane_decay_fwd", [[2.0], [0.5], [1e300]], [(1,)], "unknown decay kind 1e+300"),
    ("corvane_periodic_fwd", [[1.0], [2.0], [1.0], [0.0, 0.0], [0.0]], [(1,)], "periodic shape mismatch"),
    ("corvane_periodic_fwd", [[1.0], [2.0], [1.0], [0.0], [0.0]], [(2,)], "periodic shape mismatch"),
    ("corvane_periodic_fwd", [[1.0, 2.0, 3.0], [2.0, 1.0], [1.0], [0.0], [0.0]], [(3,)],
     "parameter length 2 incompatible with 3 observations"),
    ("corvane_periodic_fwd", [[1.0, 2.0, 3.0], [2.0], [1.0], [0.0], [0.0, 1.0]], [(3,)],
     "parameter length 2 incompatible with 3 observations"),
    ("corvane_periodic_vjp", [[1.0], [2.0], [1.0], [0.0], [1.0]], [(1,), (2,), (1,), (1,)],
     "cotangent length mismatch"),
    # too few phases: refused up front (the VJP would otherwise read past them)
    ("corvane_periodic_vjp", [[1.0], [2.0], [1.0, 2.0], [0.0], [1.0]], [(1,), (2,), (2,), (1,)],
     "periodic: 1 phases for 2 harmonics"),
    ("corvane_periodic_vjp", [[1.0], [2.0], [1.0], [0.0], [1.0]], [(1,), (1,), (1,), (2,)],
     "gradient output length 2 incompatible with 1 observations"),
    ("corvane_table2d_fwd", [[0.5], [0.5], [0.0], [0.0, 1.0, 2.0], np.zeros(3)], [(1,)], "table2d shape mismatch"),
    ("corvane_table2d_fwd", [[0.5], [0.5], [0.0, 1.0], [0.0, 1.0, 2.0], np.zeros(7)], [(1,)],
     "table2d shape mismatch"),
    ("corvane_table2d_fwd", [[0.5], [0.5], [0.0, 1.0], [0.0, 1.0, 2.0], np.zeros(6)], [(2,)],
     "table2d shape mismatch"),
    ("corvane_table2d_vjp", [[0.5], [0.5], [0.0, 1.0], [0.0, 1.0, 2.0], np.zeros(6), np.ones(2)],
     [(2,), (1,), (6,)], "table2d shape mismatch"),
    ("corvane_table2d_vjp", [[0.5], [0.5], [0.0, 1.0], [0.0, 1.0, 2.0], np.zeros(6), np.ones(2)],
     [(1,), (1,), (6,)], "cotangent length mismatch"),
    ("corvane_table2d_vjp", [[0.5], [0.5], [0.0, 1.0], [0.0, 1.0, 2.0], np.zeros(6), np.ones(1)],
     [(1,), (1,), (5,)], "cotangent length mismatch"),
    ("corvane_poly_table_fwd", [[1.0], np.arange(5.0), np.ones(12), [0, 0, 0, 0]], [(1,)],
     "expected a 3-element configuration buffer, got 4"),
    ("corvane_poly_table_fwd", [[1.0], np.arange(5.0), np.ones(12), [0, -0.5, 0]], [(1,)],
     "poly_table: local flag must be 0 or 1, got -0.5"),
    ("corvane_poly_table_fwd", [[1.0], np.arange(5.0), np.ones(12), [0, np.nan, 0]], [(1,)],
     "poly_table: local flag must be 0 or 1, got NaN"),
    ("corvane_poly_table_fwd", [[1.0], np.arange(5.0), np.ones(12), [0, 0.5, 0]], [(1,)],
     "poly_table: local flag must be 0 or 1, got 0.5"),
    ("corvane_poly_table_fwd", [[1.0], np.arange(5.0), np.ones(12), [0, 0, 1.5]], [(1,)],
     "poly_table: output transform must be 0, 1 or 2, got 1.5"),
    ("corvane_poly_table_fwd", [[1.0], np.arange(5.0), np.ones(12), [-1, 0, 0]], [(1,)],
     "poly_table: input transform must be 0, 1 or 2, got -1"),
    ("corvane_poly_table_fwd", [[1.0], np.arange(5.0), np.ones(12), [0, 0, 5e9]], [(1,)],
     "poly_table: output transform must be 0, 1 or 2, got 5e+09"),
    ("corvane_poly_table_fwd", [[1.0], np.arange(1.0), np.ones(12), [3, 0, 0]], [(1,)],
     "poly_table: input transform must be 0, 1 or 2, got 3"),
    ("corvane_poly_table_fwd", [[1.0], np.arange(1.0), np.ones(12), [0, 0, 0]], [(1,)],
     "poly_table: need at least 2 breaks"),
    ("corvane_poly_table_fwd", [[1.0], np.arange(3.0), np.ones(7), [0, 0, 0]], [(1,)],
     "poly_table: coeffs must be [K, D] for K = 2 bins"),
    ("corvane_poly_table_fwd", [[1.0], np.arange(3.0), np.ones(0), [0, 0, 0]], [(1,)],
     "poly_table: coeffs must be [K, D] for K = 2 bins"),
    ("corvane_poly_table_fwd", [[1.0], np.arange(3.0), np.ones(6), [0, 0, 0]], [(2,)],
     "poly_table: output length mismatch"),
    ("corvane_poly_table_vjp", [[1.0], BREAKS, COEFFS, np.zeros(3), [1.0]], [(1,), (4,), (4, 3)],
     "poly_table: cotangent or gradient length mismatch"),
    ("corvane_poly_table_vjp", [[1.0], BREAKS, COEFFS, np.zeros(3), [1.0]], [(1,), (5,), (4, 2)],
     "poly_table: cotangent or gradient length mismatch"),
]


@pytest.mark.parametrize("target, operands, out_shapes, message", ERRORS,
                         ids=[f"{row[0].removeprefix('corvane_')}-{row[3]}" for row in ERRORS])
def test_operand_errors(target, operands, out_shapes, message):
    ops = [np.asarray(o, np.float64) for o in operands]
    assert message in kernel_error(target, outs(np.float64, *out_shapes), *ops)


def pooled_cases(call):
    """A polynomial-table VJP with enough points to be split over the pool."""
    rng = np.random.default_rng(21)
    x = rng.uniform(0.0, 9.0, 100_003)
    g = rng.normal(size=x.size)
    coeffs = rng.normal(size=(4, 3))
    return call("corvane_poly_table_vjp", outs(np.float64, x.shape, (5,), (4, 3)), x, BREAKS, coeffs,
                np.array([1.0, 1.0, 1.0]), g)


def test_pool_results_match_one_thread():
    assert_same_bits_on_one_cpu(pooled_cases)
