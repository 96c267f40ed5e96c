"""The network executors' scalar functions, bit for bit against a step-by-step rendering.

The native binary evaluates every lane elementary function, activation (value and three derivatives)
and unary physics instruction over a grid of points (tests/native/nn_scalar_test.cpp); here the same
arithmetic is written out again, one rounded operation at a time (the elementary routines from
tests/elementary_model.py, Python floats for the rest, the module's own elementary functions through
ctypes for the others), and compared bit for bit.
The derivatives are checked against jax's derivatives of the same functions.
"""

import math
import os
import pathlib
import subprocess

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import elementary_model as model
import ours

BINARY = pathlib.Path(__file__).resolve().parents[1] / "build" / "native_tests"
C = ours

INF, NAN = math.inf, math.nan
F = np.float32

# The elementary routines as one model shared with the executor tests: Python floats in, Python floats
# (f64) or float32 scalars (f32) out, so the scalar code below keeps Python's own arithmetic.
def div(a, b):
    """IEEE division (Python raises on a zero divisor)."""
    with np.errstate(all="ignore"):
        return float(np.float64(a) / np.float64(b))


def _f64_scalar(f):
    return lambda x: float(f(x))


def _f32_scalar(f):
    return lambda x: f(x)[()]


lane_exp, lane_expm1, lane_sigmoid, lane_tanh = map(_f64_scalar, (model.exp_f64, model.expm1_f64,
                                                                  model.sigmoid_f64, model.tanh_f64))
lane_exp_f32, lane_tanh_f32, lane_erf_f32, lane_sigmoid_f32, silu_derivative_f32, gelu_derivative_f32 = map(
    _f32_scalar, (model.exp_f32, model.tanh_f32, model.erf_f32, model.sigmoid_f32, model.silu_derivative_f32,
                  model.gelu_derivative_f32))


# ---- activations and physics ---------------------------------------------------------------------


def smooth(code, x):
    if code == 3:
        t = lane_tanh(x)
        u = 1.0 - t * t
        return [t, u, u * (-2.0 * t), (-2.0 * u) * (1.0 - 3.0 * (t * t))]
    s = lane_sigmoid(x)
    g = s * (1.0 - s)
    if code == 4:
        return [s, g, g * (1.0 - 2.0 * s), g * ((1.0 - 6.0 * s) + (6.0 * s) * s)]
    return [(x if x > 0.0 else 0.0) + C.log1p(lane_exp(-abs(x))), s, g, (1.0 - 2.0 * s) * g]


def activation(code, x):
    if code == 1:
        return [x, 1.0, 0.0, 0.0] if x > 0.0 else [0.0] * 4
    if code == 2:
        s = lane_sigmoid(x)
        g = s * (1.0 - s)
        t = 1.0 - 2.0 * s
        return [x * s, s + x * g, g * (2.0 + x * t), g * (3.0 * t + x * ((1.0 - 6.0 * s) + 6.0 * (s * s)))]
    if code in (3, 4, 5):
        return smooth(code, x)
    if code == 6:
        c = 0.5 * C.erfc(-0.7071067811865476 * x)
        phi = lane_exp(-0.5 * x * x) * 0.3989422804014327
        return [x * c, x * phi + c, phi * (2.0 - x * x), phi * (x * (x * x) - 4.0 * x)]
    if code == 7:
        s, c = C.sin(x), C.cos(x)
        return [s, c, -s, -c]
    if code == 8:
        if x > 0.0:
            return [x, 1.0, 0.0, 0.0]
        e = lane_exp(x)
        return [lane_expm1(x), e, e, e]
    if code == 9:
        return [x, 1.0, 0.0, 0.0] if x > 0.0 else [0.01 * x, 0.01, 0.0, 0.0]
    return [x, 1.0, 0.0, 0.0]


def power(x, e):
    if e == math.floor(e) and abs(e) < 64.0:
        r = 1.0
        for _ in range(int(abs(e))):
            r = r * x
        return div(1.0, r) if e < 0.0 else r
    return C.pow(x, e)


def sign(x):
    return 1.0 if x > 0.0 else -1.0 if x < 0.0 else 0.0


def physics(code, x, p):
    if code == 8:
        # A vanishing coefficient gives 0 whatever the power (1/0 at x = 0 included).
        c1 = p
        c2 = p * (p - 1.0)
        c3 = c2 * (p - 2.0)
        term = lambda c, e: 0.0 if c == 0.0 else c * power(x, e)
        return [power(x, p), term(c1, p - 1.0), term(c2, p - 2.0), term(c3, p - 3.0)]
    if code == 9:
        e = C.exp(x)
        return [e] * 4
    if code == 10:
        return [C.log(x), div(1.0, x), div(-1.0, x * x), div(2.0, (x * x) * x)]
    if code == 11:
        r = C.sqrt(x)
        r3 = (r * r) * r
        return [r, div(0.5, r), div(-0.25, r3), div(0.375, (r3 * r) * r)]
    if code == 12:
        s, c = C.sin(x), C.cos(x)
        return [s, c, -s, -c]
    if code == 13:
        s, c = C.sin(x), C.cos(x)
        return [c, -s, -c, s]
    if code == 14:
        t = C.tan(x)
        u = t * t + 1.0
        return [t, u, u * (2.0 * t), (2.0 * u) * (3.0 * t * t + 1.0)]
    if code == 15:
        return [abs(x), sign(x), 0.0, 0.0]
    if code in (16, 17, 18):
        return smooth({16: 5, 17: 4, 18: 3}[code], x)
    if code in (19, 20):
        d = (1.1283791670955126 if code == 19 else -1.1283791670955126) * C.exp(-x * x)
        return [C.erf(x) if code == 19 else C.erfc(x), d, d * (-2.0 * x), d * (4.0 * x * x - 2.0)]
    if code == 21:
        return [sign(x), 0.0, 0.0, 0.0]
    return [x, 1.0, 0.0, 0.0]


def reference_row(x):
    with np.errstate(all="ignore"):
        return reference_values(x)


def reference_values(x):
    xf = F(x)
    row = [lane_exp(x), lane_expm1(x), lane_sigmoid(x), lane_tanh(x)]
    row += [float(f(xf)) for f in (lane_exp_f32, lane_tanh_f32, lane_erf_f32, lane_sigmoid_f32,
                                    silu_derivative_f32, gelu_derivative_f32)]
    for code in range(10):
        row += activation(code, x)
    c = 0.5 * C.erfc(-0.7071067811865476 * x)
    phi = lane_exp(-0.5 * x * x) * 0.3989422804014327
    row += [x * phi + c, (2.0 - x * x) * phi, (x * (x * x) - 4.0 * x) * phi]
    for code in range(8, 22):
        for p in (2.0, -1.5):
            row += physics(code, x, p)
    return row


COLUMNS = (["exp", "expm1", "sigmoid", "tanh", "exp_f32", "tanh_f32", "erf_f32", "sigmoid_f32", "silu_d_f32",
            "gelu_d_f32"] + [f"act{c}[{k}]" for c in range(10) for k in range(4)] + ["gelu_d1", "gelu_d2", "gelu_d3"]
           + [f"phys{c}(p={p})[{k}]" for c in range(8, 22) for p in (2, -1.5) for k in range(4)])


def points():
    rng = np.random.default_rng(11)
    special = [0.0, -0.0, INF, -INF, NAN, 1.0, -1.0, 0.5, -0.5, 0.49999999999999994, -0.49999999999999994,
               20.0, -20.0, 20.000000000000004, 36.0, 37.0, -40.0, 709.78, 709.8, 709.7999999999998, -745.0,
               -745.1, -745.2, -745.13321910194110, 745.2, -708.4, -730.0, 88.3, 88.29999, -87.3, -88.3,
               87.3, 7.905311, -7.905311, 7.9, 4.0, -4.0, 3.999999, 1e-300, -1e-310, 5e-324, 1e30, -1e30,
               25.0, -25.0, 1000.0, -1000.0, 0.1, -0.25, 1e-8]
    grids = [np.linspace(-800, 800, 401), np.linspace(-30, 30, 601), np.linspace(-1, 1, 201),
             rng.normal(size=300) * 5, rng.uniform(-0.6, 0.6, 200), -np.exp(rng.uniform(-20, 6.6, 100))]
    return np.concatenate([np.array(special)] + grids).astype(np.float64)


def same_bits(a, b):
    a, b = np.float64(a), np.float64(b)
    return (np.isnan(a) and np.isnan(b)) or a.tobytes() == b.tobytes()


@pytest.fixture(scope="module")
def native_rows(tmp_path_factory):
    if not BINARY.exists():
        pytest.fail(f"{BINARY} is missing: build with ./dev build")
    d = tmp_path_factory.mktemp("nn_scalar")
    xs = points()
    (d / "in.bin").write_bytes(xs.tobytes())
    env = dict(os.environ, CORVANE_NN_SCALAR_IN=str(d / "in.bin"), CORVANE_NN_SCALAR_OUT=str(d / "out.bin"))
    r = subprocess.run([str(BINARY), "--gtest_filter=ScalarDump.*"], capture_output=True, text=True,
                       env=env, timeout=120)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    rows = np.frombuffer((d / "out.bin").read_bytes(), np.float64).reshape(len(xs), len(COLUMNS))
    return xs, rows


def test_every_function_matches_its_rendering_bit_for_bit(native_rows):
    xs, rows = native_rows
    mismatches = []
    for x, row in zip(xs, rows):
        want = reference_row(float(x))
        for name, got, w in zip(COLUMNS, row, want):
            if not same_bits(got, w):
                mismatches.append(f"{name} at {x!r}: {got!r} != {w!r}")
    assert not mismatches, "\n".join(mismatches[:30]) + f"\n({len(mismatches)} mismatches)"


def derivatives(f, x):
    d1 = jax.grad(f)
    d2 = jax.grad(d1)
    d3 = jax.grad(d2)
    return [jax.vmap(g)(x) for g in (f, d1, d2, d3)]


ACTIVATIONS = {
    0: lambda x: x,
    2: lambda x: x * jax.nn.sigmoid(x),
    3: jnp.tanh,
    4: jax.nn.sigmoid,
    5: jax.nn.softplus,
    6: lambda x: jax.nn.gelu(x, approximate=False),
    7: jnp.sin,
    8: jax.nn.elu,
    9: lambda x: jax.nn.leaky_relu(x, 0.01),
}

PHYSICS = {
    (8, 2.0): lambda x: x**2,
    (8, -1.5): lambda x: x**-1.5,
    (9, 2.0): jnp.exp,
    (10, 2.0): jnp.log,
    (11, 2.0): jnp.sqrt,
    (12, 2.0): jnp.sin,
    (13, 2.0): jnp.cos,
    (14, 2.0): jnp.tan,
    (15, 2.0): jnp.abs,
    (16, 2.0): jax.nn.softplus,
    (17, 2.0): jax.nn.sigmoid,
    (18, 2.0): jnp.tanh,
    (19, 2.0): jax.scipy.special.erf,
    (20, 2.0): jax.scipy.special.erfc,
}


def column(name):
    return COLUMNS.index(name)


@pytest.mark.parametrize("code", sorted(ACTIVATIONS))
def test_activation_derivatives_match_jax(native_rows, code):
    xs, rows = native_rows
    keep = np.isfinite(xs) & (np.abs(xs) < 30) & (np.abs(xs) > 1e-6)
    x = xs[keep]
    want = derivatives(ACTIVATIONS[code], jnp.asarray(x))
    for k in range(4):
        got = rows[keep, column(f"act{code}[{k}]")]
        np.testing.assert_allclose(got, np.asarray(want[k]), rtol=1e-9, atol=1e-12, err_msg=f"order {k}")


@pytest.mark.parametrize("code, p", sorted(PHYSICS))
def test_physics_derivatives_match_jax(native_rows, code, p):
    xs, rows = native_rows
    keep = np.isfinite(xs) & (np.abs(xs) < 25) & (np.abs(xs) > 1e-3)
    if code in (8, 10, 11) and p != 2.0 or code in (10, 11):
        keep &= xs > 0.05
    if code == 14:
        with np.errstate(invalid="ignore"):
            keep &= np.abs(np.cos(xs)) > 0.1
    x = xs[keep]
    want = derivatives(PHYSICS[(code, p)], jnp.asarray(x))
    tag = "2" if p == 2.0 else "-1.5"
    for k in range(4):
        got = rows[keep, column(f"phys{code}(p={tag})[{k}]")]
        np.testing.assert_allclose(got, np.asarray(want[k]), rtol=1e-8, atol=1e-10, err_msg=f"order {k}")
