"""The special-function targets: every kind against scipy (mpmath in the far tails), derivatives against
jax.vjp and central differences, kind-code decoding and the messages with their precedence."""

import math

import jax
import jax.numpy as jnp
import jax.scipy.special as jsp
import mpmath as mp
import numpy as np
import pytest
import scipy.special as sc

from corvane import univariate
from helpers import check_edge_value, kernel_error, run_kernel, vjp_in_place

pytestmark = pytest.mark.sanitized  # run again against the sanitized extension

# code: (name, scipy reference of (x, a), jax.numpy version or None, x sampler)
KINDS = {
    0: ("erf", lambda x, a: sc.erf(x), lambda x, a: jsp.erf(x), lambda g, n: g.uniform(-6, 6, n)),
    1: ("erfc", lambda x, a: sc.erfc(x), lambda x, a: jsp.erfc(x), lambda g, n: g.uniform(-6, 26, n)),
    2: ("erfcx", lambda x, a: sc.erfcx(x), lambda x, a: jsp.erfcx(x), lambda g, n: g.uniform(-20, 60, n)),
    3: ("normal_cdf", lambda x, a: sc.ndtr(x), lambda x, a: jsp.ndtr(x), lambda g, n: g.uniform(-37, 9, n)),
    4: ("normal_log_cdf", lambda x, a: sc.log_ndtr(x), lambda x, a: jsp.log_ndtr(x),
        lambda g, n: g.uniform(-200, 9, n)),
    5: ("expint_e1", lambda x, a: sc.exp1(x), lambda x, a: jsp.exp1(x), lambda g, n: g.uniform(0.01, 40, n)),
    6: ("i0e", lambda x, a: sc.i0e(x), lambda x, a: jsp.i0e(x), lambda g, n: g.uniform(-60, 60, n)),
    7: ("i1e", lambda x, a: sc.i1e(x), lambda x, a: jsp.i1e(x), lambda g, n: g.uniform(-60, 60, n)),
    8: ("k0e", lambda x, a: sc.k0e(x), None, lambda g, n: g.uniform(0.01, 60, n)),
    9: ("k1e", lambda x, a: sc.k1e(x), None, lambda g, n: g.uniform(0.01, 60, n)),
    10: ("owens_t", lambda x, a: sc.owens_t(x, a), None, lambda g, n: g.uniform(-5, 5, n)),
}
CODES = list(KINDS)
F64 = np.float64


def fwd(code, x, a, dtype=F64):
    x = np.asarray(x, dtype)
    return run_kernel("corvane_special_fwd", [(x.shape, dtype)], x, np.asarray(a, dtype),
                      np.array([code], dtype))[0]


def vjp(code, x, a, cot, dtype=F64):
    x, a = np.asarray(x, dtype), np.asarray(a, dtype)
    outs = [(x.shape, dtype), (a.shape, dtype)]
    return run_kernel("corvane_special_vjp", outs, x, a, np.array([code], dtype), np.asarray(cot, dtype))


def sample(code, n, seed=0):
    g = np.random.default_rng(seed)
    return KINDS[code][3](g, n), g.uniform(-4, 4, n)


@pytest.mark.parametrize("code", CODES, ids=[KINDS[c][0] for c in CODES])
def test_f32_edge_operands_are_widened_and_narrowed_exactly(code):
    """The f32 rows widened for sorted blocks and the results narrowed from them agree with the f64
    kernel on the widened operands, narrowed once: edge values at every lane position, a full block and
    a short tail."""
    edges = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-45, -1e-45, 3e-39, 1.1754944e-38, 3.4028235e38,
                      -3.4028235e38, 1e-30, 1.5, 9.0, -9.0, 27.0, -27.0], np.float32)
    n = 4096 + 29
    x, a = (v.astype(np.float32) for v in sample(code, n, seed=9))
    x[5:5 + edges.size] = edges
    x[-edges.size:] = edges[::-1]
    a[30:30 + edges.size] = edges
    cot = np.random.default_rng(2).normal(size=n).astype(np.float32)
    cot[60:60 + edges.size] = edges
    with np.errstate(over="ignore", invalid="ignore"):
        for shared_a in (a[:1], a):
            wide = x.astype(F64), shared_a.astype(F64)
            np.testing.assert_array_equal(fwd(code, x, shared_a, np.float32),
                                          fwd(code, *wide).astype(np.float32))
            for g, r in zip(vjp(code, x, shared_a, cot, np.float32), vjp(code, *wide, cot.astype(F64))):
                assert g.dtype == np.float32
                np.testing.assert_array_equal(g, r.astype(np.float32))

@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("code", CODES, ids=[KINDS[c][0] for c in CODES])
def test_values_match_scipy(run, code, dtype):
    x, a = sample(code, 300)
    x, a = x.astype(dtype), a.astype(dtype)
    (y,) = run("corvane_special_fwd", [(x.shape, dtype)], x, a, np.array([code], dtype))
    with np.errstate(over="ignore"):  # erfcx beyond the f32 range is inf on both sides
        ref = KINDS[code][1](x.astype(F64), a.astype(F64)).astype(dtype)
    # scipy's ndtr loses a few more bits near the bottom of the normal range.
    rtol = (1e-12 if code == 3 else 2e-13) if dtype == np.float64 else 2e-7
    if code == 10:
        # scipy's Owen's T is itself good to about 1e-14 relative, less where T is tiny.
        np.testing.assert_allclose(y, ref, rtol=max(rtol, 1e-12), atol=1e-15)
    else:
        np.testing.assert_allclose(y, ref, rtol=rtol, atol=0)


TAILS = [
    (2, [-26.0, -10.0, 1e3, 1e8, 26.0, np.nextafter(26.0, 0)], lambda x: mp.erfc(x) * mp.exp(x * x)),
    (3, [-38.0, -20.0, np.nextafter(-3.0, -4), -3.0, 8.0], mp.ncdf),
    (4, [-1e10, -1e3, -5.0, np.nextafter(-5.0, 0), 1e-3, 10.0], lambda x: mp.log(mp.ncdf(x))),
    (5, [1.0, np.nextafter(1.0, 2), 0.5, 2.0, 5.0, 700.0], mp.e1),
]


@pytest.mark.parametrize("code, xs, ref", TAILS, ids=[KINDS[t[0]][0] for t in TAILS])
def test_far_tails_against_mpmath(code, xs, ref):
    mp.mp.dps = 50
    got = fwd(code, np.array(xs), np.array([0.0]))
    want = [float(ref(mp.mpf(x))) for x in xs]
    np.testing.assert_allclose(got, want, rtol=5e-14)


def test_owens_t_against_mpmath():
    mp.mp.dps = 40

    def ref(h, a):
        h, a = mp.mpf(h), mp.mpf(a)
        return mp.quad(lambda u: mp.exp(-h * h * (1 + u * u) / 2) / (1 + u * u), [0, a]) / (2 * mp.pi)

    cases = [(0.5, 0.5), (1.0, 1.0), (2.0, 3.0), (0.1, 10.0), (3.0, 0.2), (-1.5, -2.5), (0.7, np.nextafter(1.0, 2))]
    got = fwd(10, np.array([h for h, _ in cases]), np.array([a for _, a in cases]))
    np.testing.assert_allclose(got, [float(ref(h, a)) for h, a in cases], rtol=1e-14)
    # Range cut of the quadrature beyond h*a = 10.
    t = fwd(10, np.array([12.0]), np.array([0.95]))[0]
    assert t == pytest.approx(8.8824105604e-34, rel=1e-9)


@pytest.mark.parametrize("shared", [False, True], ids=["per_obs", "shared"])
@pytest.mark.parametrize("code", CODES, ids=[KINDS[c][0] for c in CODES])
def test_vjp(code, shared):
    n = 5000 if shared else 200
    x, a = sample(code, n, seed=1)
    if shared:
        a = a[:1]
    cot = np.random.default_rng(2).normal(size=n)
    dx, da = vjp(code, x, a, cot)
    # Central difference of each element's value (the function is elementwise).
    h = 1e-6 * np.maximum(1.0, np.abs(x))
    fd = (fwd(code, x + h, a) - fwd(code, x - h, a)) / (2 * h)
    np.testing.assert_allclose(dx, cot * fd, rtol=1e-6, atol=1e-9)
    jfn = KINDS[code][2]
    if jfn is not None:
        _, pull = jax.vjp(lambda x: jfn(x, None), jnp.asarray(x))
        jdx = np.asarray(pull(jnp.asarray(cot))[0])
        # jax forms erfcx' as 2x erfcx(x) - 2/sqrt(pi), which cancels from x = 2 up.
        keep = x < 2 if code == 2 else slice(None)
        np.testing.assert_allclose(dx[keep], jdx[keep], rtol=1e-8, atol=1e-300)
    if code == 10:
        ha = 1e-6
        fda = (fwd(10, x, a + ha) - fwd(10, x, a - ha)) / (2 * ha)
        want = cot * fda
        np.testing.assert_allclose(da, [math.fsum(want)] if shared else want, rtol=1e-6, atol=1e-9)
        _, pull = jax.vjp(jsp.owens_t, jnp.asarray(x), jnp.asarray(np.broadcast_to(a, (n,))))
        jdx, jda = (np.asarray(g) for g in pull(jnp.asarray(cot)))
        np.testing.assert_allclose(dx, jdx, rtol=1e-10, atol=1e-15)
        np.testing.assert_allclose(da, [math.fsum(jda)] if shared else jda, rtol=1e-9, atol=1e-12)
    else:
        assert np.all(da == 0)


@pytest.mark.parametrize("dtype", [np.float32, F64])
@pytest.mark.parametrize("code", CODES, ids=[KINDS[c][0] for c in CODES])
def test_vjp_written_into_the_cotangents_buffer_is_the_vjp(code, dtype):
    # The wrapper's VJP writes dx over the cotangent, the sorted forms included: the same bits as the
    # target given a buffer of its own.
    n = 4097
    x, a = sample(code, n, seed=9)
    x[[5, 50, 500, 4000]] = [np.nan, np.inf, -np.inf, 0.0]
    cot = np.random.default_rng(10).normal(size=n)
    x, a, cot = x.astype(dtype), a.astype(dtype), cot.astype(dtype)
    f = univariate.special(KINDS[code][0])
    with np.errstate(all="ignore"):
        got = vjp_in_place(f, x, [a] if code == 10 else [], cot)
        want = vjp(code, x, a if code == 10 else np.zeros(1), cot, dtype)
    for g, w in zip(got, want):
        keep = ~(np.isnan(g) & np.isnan(w))
        assert g[keep].tobytes() == w[keep].tobytes()


@pytest.mark.parametrize("shared", [False, True], ids=["per_obs", "shared"])
@pytest.mark.parametrize("n", [1, 31, 33, 4097, 9001])
def test_owens_t_vjp_of_each_element_alone(n, shared):
    # The partials run several registers of observations at a time: across group, register and block
    # boundaries each observation's dx (and da per observation) is the one it gets alone.
    g = np.random.default_rng(n)
    x = np.concatenate([[np.nan, np.inf, -0.0, 40.0], g.normal(0, 3, n)])[:n]
    a = np.array([0.7]) if shared else np.concatenate([[2.5, np.nan, 0.0, -1e-300], g.normal(0, 2, n)])[:n]
    cot = g.normal(size=n)
    dx, da = vjp(10, x, a, cot)
    for i in sorted(set(range(min(n, 40))) | set(range(max(0, n - 40), n)) | set(g.choice(n, min(n, 40)))):
        one_dx, one_da = vjp(10, x[i:i + 1], a if shared else a[i:i + 1], cot[i:i + 1])
        np.testing.assert_array_equal(dx[i], one_dx[0])
        if not shared:
            np.testing.assert_array_equal(da[i], one_da[0])


# Arguments of every arm of the kinds built on erfc: erfc's near and far arms (either sign), erfcx's
# product, far product and series (and its overflow below -26.7), the normal arms below -3 and -5, the
# derivative's two forms either side of 2, and the special values.
ARM_PROBES = np.array([0.3, -0.3, 0.5, -0.5, 1.0, 2.5, -2.5, -4.0, 5.0, 25.9, 26.0, 26.5, 30.0, -26.6, -26.8,
                       -27.0, 1e5, -6.0, np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-310])
ERFC_KINDS = [0, 1, 2, 3, 4]
# Both ranges of the Bessel I kinds (|x| up to 8, above), either sign, and the special values.
BESSEL_I_PROBES = np.array([0.5, -0.5, 3.0, -7.9, 8.0, -8.0, np.nextafter(8.0, 9.0), -9.0, 20.0, -700.0, 1e30,
                            np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-310])


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("code", ERFC_KINDS + [6, 7], ids=[KINDS[c][0] for c in ERFC_KINDS + [6, 7]])
def test_value_and_derivative_do_not_depend_on_neighbours(code, dtype):
    """Several registers of arguments run side by side: each probe (ARM_PROBES, or BESSEL_I_PROBES for
    i0e and i1e) at every position of a block of 4*8+3 among arguments of the other arms gives the bits
    it gives alone, values and derivatives, and the values are scipy's."""
    probes = ARM_PROBES if code in ERFC_KINDS else BESSEL_I_PROBES
    width = 4 * 8 + 3
    others = np.resize(np.random.default_rng(3).permutation(probes), width)
    blocks = np.tile(others, (probes.size, width, 1))
    blocks[:, np.arange(width), np.arange(width)] = probes[:, None]
    x = blocks.reshape(-1).astype(dtype)
    cot = np.ones_like(x)
    a = np.array([0.7], dtype)
    with np.errstate(over="ignore", invalid="ignore"):
        y = fwd(code, x, a, dtype)
        (dx, _) = vjp(code, x, a, cot, dtype)
        alone = np.array([fwd(code, [p], a, dtype)[0] for p in others.astype(dtype)] +
                         [fwd(code, [p], a, dtype)[0] for p in probes.astype(dtype)])
        alone_dx = np.array([vjp(code, [p], a, [1.0], dtype)[0][0] for p in others.astype(dtype)] +
                            [vjp(code, [p], a, [1.0], dtype)[0][0] for p in probes.astype(dtype)])
        ref = KINDS[code][1](probes.astype(dtype).astype(F64), None).astype(dtype)
    # Where each element of x came from: an entry of `others` or a probe.
    source = np.tile(np.arange(width), (probes.size, width, 1))
    source[:, np.arange(width), np.arange(width)] = width + np.arange(probes.size)[:, None]
    source = source.reshape(-1)
    np.testing.assert_array_equal(y, alone[source])
    np.testing.assert_array_equal(dx, alone_dx[source])
    rtol = (1e-12 if code == 3 else 2e-13) if dtype == np.float64 else 2e-7
    # erfc's subnormal results (from 26.5 up) to a few units of the last place.
    np.testing.assert_allclose(alone[width:], ref, rtol=rtol, atol=1e-322 if dtype == np.float64 else 0)


def erfcx_series(x):
    """exp(x^2) erfc(x) from x = 26 up as the eight-term asymptotic series in double arithmetic, in the
    kernel's order (every step a single correctly rounded operation, so Python floats give its bits)."""
    c = 1.0 / ((x + x) * x)
    term, total = -c, 1.0 - c
    for k in range(2, 9):
        term = (-(2.0 * k - 1.0) * c) * term
        total = total + term
    return total / (x * 1.772453850905516)


def erfcx_mp(x):
    x = mp.mpf(x)
    if x > 1e6:  # mpmath's erfc gives up far out; the series' next terms are below 1e-36 there
        return (1 - 1 / (2 * x * x) + 3 / (4 * x**4)) / (x * mp.sqrt(mp.pi))
    return mp.exp(x * x) * mp.erfc(x)


# erfcx's arms: (arguments, ulp budget against mpmath). The product erfc(x) exp(x^2) inherits erfc's 4 ulp
# and exp's rounding; the series is a dozen roundings. The ends of each arm and their neighbours included.
ERFCX_ARMS = {
    "product_below_0": (np.r_[np.linspace(-26.7, -0.5, 200), np.linspace(-26.7, -26.64, 13), np.nextafter(-26.7, 0),
                              -0.5, -1.0], 5.0),
    "product_near_0": (np.r_[np.linspace(-0.5, 0.5, 101), 1e-300, -1e-300], 3.0),
    "product_above_0": (np.r_[np.linspace(0.5, 25.99, 300), np.nextafter(26.0, 0), 1.0, 5.0], 6.0),
    "series": (np.r_[26.0, np.nextafter(26.0, 27), np.geomspace(26.0, 1e300, 300)], 2.5),
}


@pytest.mark.parametrize("arm", list(ERFCX_ARMS))
def test_erfcx_arms_against_mpmath(run, arm):
    xs, budget = ERFCX_ARMS[arm]
    (block,) = run("corvane_special_fwd", [(xs.shape, F64)], xs, np.array([0.0]), np.array([2.0]))
    with mp.workdps(40):
        want = [erfcx_mp(x) for x in xs]
        # Beyond the largest double (x below about -26.64) the result is +inf.
        ulps = [0.0 if g == w == math.inf else float(abs(mp.mpf(float(g)) - w) / np.spacing(float(w)))
                for g, w in zip(block, (w if w < np.finfo(F64).max else math.inf for w in want))]
    worst = int(np.argmax(ulps))
    assert ulps[worst] <= budget, f"erfcx({xs[worst]!r}): {ulps[worst]:.2f} ulp"
    if arm == "series":
        # From 26 up the bits are the series' own, to the anchor erfcx(26) = 0.021683584850562904.
        assert block[0] == 0.021683584850562904
        np.testing.assert_array_equal(block, [erfcx_series(float(x)) for x in xs])


INF, NAN = math.inf, math.nan

# (code, x, a, value, d/dx); exact floats compare bit for bit, NaN as NaN.
EDGES = [
    (2, NAN, 0.0, NAN, NAN),
    (2, -27.0, 0.0, INF, None),
    (2, -26.7, 0.0, INF, None),
    (2, 0.0, 0.0, 1.0, -1.1283791670955126),
    (2, 26.0, 0.0, 0.021683584850562904, None),  # the series (one ulp below the correctly rounded ...907)
    (2, -26.65, 0.0, INF, None),  # exp(x^2) overflows just above -26.7 too
    (2, INF, 0.0, 0.0, 0.0),
    (2, -INF, 0.0, INF, -INF),
    (2, 2.0, 0.0, None, pytest.approx(-0.1067964618535, rel=1e-12)),
    (3, -INF, 0.0, 0.0, 0.0),
    (3, INF, 0.0, 1.0, 0.0),
    (4, 0.0, 0.0, math.log(0.5), pytest.approx(0.797884560802865, rel=1e-14)),
    (4, -INF, 0.0, -INF, None),
    (4, INF, 0.0, -0.0, 0.0),
    (4, -10.0, 0.0, pytest.approx(-53.2312851505125, rel=1e-13), pytest.approx(10.0980932339625, rel=1e-13)),
    (5, 0.0, 0.0, INF, -INF),
    (5, -0.0, 0.0, INF, INF),
    (5, -1.0, 0.0, NAN, pytest.approx(math.e, rel=2.3e-16)),  # exp(1) within one ulp
    (5, INF, 0.0, 0.0, None),
    (6, 0.0, 0.0, 1.0, -1.0),
    (6, -0.0, 0.0, 1.0, -1.0),
    (6, INF, 0.0, 0.0, None),
    (7, 0.0, 0.0, 0.0, 0.5),
    (7, -0.0, 0.0, 0.0, 0.5),
    (7, -1.0, 0.0, pytest.approx(-0.20791041534971, rel=1e-12), None),
    (8, 0.0, 0.0, INF, None),
    (8, -1.0, 0.0, NAN, None),
    (8, 2.0, 0.0, pytest.approx(float(mp.besselk(0, 2) * mp.exp(2)), rel=2e-16), None),
    (9, -0.0, 0.0, INF, None),
    (9, NAN, 0.0, NAN, None),
    (10, 0.0, 1.0, 0.12499999999999999, None),
    (10, 3.0, 0.0, 0.0, None),
    (10, 3.0, -0.0, 0.0, None),
    (10, 0.0, INF, 0.25, None),
    (10, 0.0, -INF, -0.25, None),
    (10, INF, 2.0, 0.0, None),   # the quadrature alone would give 0 * inf there
    (10, -INF, 0.5, 0.0, None),
    (10, 1e300, 2.0, 0.0, None),  # a*h overflows inside the a > 1 identity
    (10, 1e200, -1e200, -0.0, None),
    (10, NAN, 1.0, NAN, None),
]


@pytest.mark.parametrize("code, x, a, value, dx", EDGES)
def test_edge_values(code, x, a, value, dx):
    check_edge_value(float(fwd(code, [x], [a])[0]), value)
    check_edge_value(float(vjp(code, [x], [a], [1.0])[0][0]), dx)


def test_owens_t_symmetries_are_exact():
    h = np.array([0.3, 1.7, 4.0, 0.0])
    a = np.array([0.4, 2.5, 0.9, 7.0])
    t = fwd(10, h, a)
    np.testing.assert_array_equal(fwd(10, -h, a), t)
    np.testing.assert_array_equal(fwd(10, h, -a), -t)
    _, da = vjp(10, np.array([1.3]), np.array([0.0]), np.array([1.0]))
    assert da[0] == pytest.approx(math.exp(-1.3**2 / 2) / (2 * math.pi), rel=1e-15)


@pytest.mark.parametrize("code_value, selects", [(-0.0, 0), (2.0, 2), (10.0, 10)])
def test_kind_code_selects(code_value, selects):
    x = np.array([0.4, 1.3])
    a = np.array([0.5])
    for dtype in (np.float64, np.float32):
        got = run_kernel("corvane_special_fwd", [((2,), dtype)], x.astype(dtype), a.astype(dtype),
                         np.array([code_value, 99.0], dtype))[0]
        np.testing.assert_array_equal(got, fwd(selects, x, a, dtype))


@pytest.mark.parametrize("code_value, reported", [(-1.0, 4294967295), (NAN, 4294967295), (1e10, 4294967295),
                                                  (-0.5, 4294967295), (11.0, 11), (11.5, 4294967295),
                                                  (2.9, 4294967295), (10.999, 4294967295)])
def test_unknown_kind(code_value, reported):
    x = np.ones(3)
    # The kind is checked before the output length.
    msg = kernel_error("corvane_special_fwd", [((2,), F64)], x, np.ones(1), np.array([code_value]))
    assert f"unknown special function kind {reported}" in msg
    msg = kernel_error("corvane_special_vjp", [((3,), F64), ((1,), F64)], x, np.ones(1),
                       np.array([code_value]), np.ones(3))
    assert f"unknown special function kind {reported}" in msg


def test_messages_and_precedence():
    x = np.ones(3)
    empty = np.zeros(0)
    assert "missing code argument" in kernel_error(
        "corvane_special_fwd", [((2,), F64)], x, np.ones(1), empty)
    assert "output length mismatch" in kernel_error(
        "corvane_special_fwd", [((2,), F64)], x, np.ones(2), np.array([0.0]))
    assert "parameter length 2 incompatible with 3 observations" in kernel_error(
        "corvane_special_fwd", [((3,), F64)], x, np.ones(2), np.array([0.0]))
    assert "cotangent length mismatch" in kernel_error(
        "corvane_special_vjp", [((3,), F64), ((2,), F64)], x, np.ones(2), np.array([0.0]), np.ones(2))
    assert "parameter cotangent length mismatch" in kernel_error(
        "corvane_special_vjp", [((3,), F64), ((3,), F64)], x, np.ones(1), np.array([0.0]), np.ones(3))
    assert "corvane_special_vjp: expected 4 inputs / 2 outputs, got 3 / 2" in kernel_error(
        "corvane_special_vjp", [((3,), F64), ((1,), F64)], x, np.ones(1), np.array([0.0]))


def test_empty_call_with_code():
    empty = np.zeros(0)
    assert fwd(4, empty, np.ones(1)).shape == (0,)
    dx, da = vjp(10, empty, np.ones(1), empty)
    assert dx.shape == (0,) and da.tolist() == [0.0]
