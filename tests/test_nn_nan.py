"""NaN and infinities in network programs: where the activations and physics registers depart from
jax.nn and jax.numpy, the outcome the docstrings of nn.network and nn.jet and the README state, pinned
against the kernels (value and gradients through corvane_nn_fwd / _vjp, second derivatives through the
jet targets), with jax's own outcome beside it so that each row is a real departure. Every other
activation code at NaN and +-inf follows jax (a sweep at the end)."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest

from corvane import nn

pytestmark = pytest.mark.sanitized  # run again against the sanitized extension

NAN, INF = np.nan, np.inf
F32, F64 = np.float32, np.float64
SIG_FLOOR = 4.485346189534091e-39  # the f32 sigmoid's floor, 1 / (1 + exp_f32 clamp)
SILU_1E38 = -0.44853460788726807  # f32 -1e38 times that floor


def act(code):
    """op_activation alone on one number."""
    return [1, 1, 1, 1, 0, 0, 0, 0, 6, 3, code]


RELU_DENSE = [1, 1, 1, 1, 0, 0, 1, 0, 1, 7, 1, 1, 0, -1, 1]  # relu(w x), w = params[0], no bias


def phys2(code):
    """A physics block of two input columns and one instruction reading them: code(x0, x1)."""
    return [1, 1, 1, 2, 0, 0, 0, 0, 24, 24, 2, 1, 3, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, code, 0, 1, 0, 0, 0, 2]


def phys1(code, p=0.0):
    """A physics block of one input column and one unary instruction (p: phys_pow's exponent)."""
    return [1, 1, 1, 1, 0, 0, 0, 0, 24, 18, 1, 1, 2, 1, 0, 0, 0, 0, 0, code, 0, p, 0, 0, 0, 1]


gelu = lambda x: jax.nn.gelu(x, approximate=False)

# (id, program, dtypes, inputs x, parameters, (value, d/dx, d/dparams), jax's function of (x, params),
#  jax's (value, d/dx, d/dparams)); a None gradient is not asked (no parameters).
TABLE = [
    ("relu of a NaN input", RELU_DENSE, (F32, F64), [NAN], [2.0], (0.0, [0.0], [NAN]),
     lambda x, p: jax.nn.relu(p[0] * x[0]), (NAN, [0.0], [NAN])),
    ("relu of a NaN weight", RELU_DENSE, (F32, F64), [3.0], [NAN], (0.0, [NAN], [0.0]),
     lambda x, p: jax.nn.relu(p[0] * x[0]), (NAN, [NAN], [0.0])),
    *[(f"f32 sigmoid floor at {x}", act(4), (F32,), [x], [], (SIG_FLOOR, [SIG_FLOOR], None),
       lambda x, p: jax.nn.sigmoid(x[0]), (0.0, [0.0], None)) for x in (-88.3, -1e38, -INF)],
    ("f32 silu at -1e38", act(2), (F32,), [-1e38], [], (SILU_1E38, [SILU_1E38], None),
     lambda x, p: jax.nn.silu(x[0]), (-0.0, [0.0], None)),
    ("f32 silu at -inf", act(2), (F32,), [-INF], [], (-INF, [-INF], None),
     lambda x, p: jax.nn.silu(x[0]), (NAN, [NAN], None)),
    ("f32 gelu at -inf", act(6), (F32,), [-INF], [], (-INF, [-INF], None),
     lambda x, p: gelu(x[0]), (NAN, [NAN], None)),
    ("f32 gelu slope at +inf", act(6), (F32,), [INF], [], (INF, [INF], None),
     lambda x, p: gelu(x[0]), (INF, [NAN], None)),
    ("max of 1 and NaN", phys2(22), (F32, F64), [1.0, NAN], [], (1.0, [1.0, 0.0], None),
     lambda x, p: jnp.maximum(x[0], x[1]), (NAN, [0.0, 0.0], None)),
    ("max of NaN and 1", phys2(22), (F32, F64), [NAN, 1.0], [], (NAN, [1.0, 0.0], None),
     lambda x, p: jnp.maximum(x[0], x[1]), (NAN, [0.0, 0.0], None)),
    ("min of 1 and NaN", phys2(23), (F32, F64), [1.0, NAN], [], (1.0, [1.0, 0.0], None),
     lambda x, p: jnp.minimum(x[0], x[1]), (NAN, [0.0, 0.0], None)),
    ("min of NaN and 1", phys2(23), (F32, F64), [NAN, 1.0], [], (NAN, [1.0, 0.0], None),
     lambda x, p: jnp.minimum(x[0], x[1]), (NAN, [0.0, 0.0], None)),
    ("sign of NaN", phys1(21), (F32, F64), [NAN], [], (0.0, [0.0], None),
     lambda x, p: jnp.sign(x[0]), (NAN, [0.0], None)),
    ("abs slope at 0", phys1(15), (F32, F64), [0.0], [], (0.0, [0.0], None),
     lambda x, p: jnp.abs(x[0]), (0.0, [1.0], None)),
]

# Outcomes that hold in f64 and so differ between the precisions.
AGREEING_IN_F64 = [
    ("f64 silu at -inf", act(2), (F64,), [-INF], [], (NAN, [NAN], None),
     lambda x, p: jax.nn.silu(x[0]), (NAN, [NAN], None)),
    ("f64 sigmoid at -inf", act(4), (F64,), [-INF], [], (0.0, [0.0], None),
     lambda x, p: jax.nn.sigmoid(x[0]), (0.0, [0.0], None)),
    ("f64 gelu at -inf", act(6), (F64,), [-INF], [], (NAN, [NAN], None),
     lambda x, p: gelu(x[0]), (NAN, [NAN], None)),
]


def same(got, want):
    """Equal numbers with NaN equal to NaN (the sign of a zero not compared)."""
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    return got.shape == want.shape and bool(np.all((got == want) | (np.isnan(got) & np.isnan(want))))


def rows(table):
    return [pytest.param(row, dt, id=f"{row[0]}-{np.dtype(dt).name}") for row in table for dt in row[2]]


@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
@pytest.mark.parametrize("row, dtype", rows(TABLE) + rows(AGREEING_IN_F64))
def test_network_nan_and_infinity_outcomes(row, dtype, jit):
    _, prog, _, x, params, (value, dx, dp), ref, (ref_value, ref_dx, ref_dp) = row
    f = nn.network(prog)
    x, params = np.array([[x]], dtype), np.array(params, dtype)
    loss = lambda x, p: f(x, p).sum()
    argnums = (0, 1) if dp is not None else (0,)
    grads = jax.grad(loss, argnums=argnums)
    if jit:
        loss, grads = jax.jit(loss), jax.jit(grads)
    got = loss(x, params)
    assert got.dtype == dtype
    assert same(got, value), got
    g = grads(x, params)
    assert same(g[0].ravel(), dx), g[0]
    if dp is not None:
        assert same(g[1], dp), g[1]
    # jax's own outcome for the same formula in the same precision.
    rx, rp = jnp.asarray(x[0, 0]), jnp.asarray(params)
    assert same(ref(rx, rp), ref_value)
    rg = jax.grad(ref, argnums=argnums)(rx, rp)
    assert same(rg[0], ref_dx), rg[0]
    if dp is not None:
        assert same(rg[1], ref_dp), rg[1]


# (id, program, dtypes, input x, second derivative of nn.jet along d = 1, jax's second derivative)
JET = [
    ("gelu beyond 1.34e154", act(6), (F64,), 1e155, NAN, 0.0),
    ("gelu below -1.34e154", act(6), (F64,), -1e155, NAN, 0.0),
    ("gelu at 1.3e154", act(6), (F64,), 1.3e154, 0.0, 0.0),
    ("sqrt at 0", phys1(11), (F32, F64), 0.0, NAN, -INF),
    ("log at 0", phys1(10), (F32, F64), 0.0, NAN, -INF),
    ("x^-1 at 0", phys1(8, -1.0), (F32, F64), 0.0, NAN, INF),
    ("x^2 at +inf", phys1(8, 2.0), (F32, F64), INF, NAN, 2.0),
    ("exp at +inf", phys1(9), (F32, F64), INF, NAN, INF),
    ("x^2 at NaN", phys1(8, 2.0), (F32, F64), NAN, NAN, 2.0),
    ("x^1 at NaN", phys1(8, 1.0), (F32, F64), NAN, 0.0, NAN),
    ("x^0 at NaN", phys1(8, 0.0), (F32, F64), NAN, 0.0, NAN),
]
JAX_OF = {"gelu": gelu, "sqrt": jnp.sqrt, "log": jnp.log, "x^-1": lambda x: x ** -1.0, "x^2": lambda x: x ** 2.0,
          "x^1": lambda x: x ** 1.0, "x^0": lambda x: x ** 0.0, "exp": jnp.exp}


@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
@pytest.mark.parametrize("name, prog, x, second, jax_second, dtype",
                         [pytest.param(n, p, x, s, js, dt, id=f"{n}-{np.dtype(dt).name}")
                          for n, p, dts, x, s, js in JET for dt in dts])
def test_jet_nan_and_infinity_outcomes(name, prog, x, second, jax_second, dtype, jit):
    j = nn.jet(prog)
    if jit:
        j = jax.jit(j)
    _, got = j(np.array([[[x]]], dtype), np.ones((1, 1, 1), dtype), np.zeros(0, dtype))
    assert same(got.ravel(), [second]), got
    ref = JAX_OF[name.split()[0]]
    assert same(jax.grad(jax.grad(ref))(jnp.asarray(x, F64)), jax_second)


# Every activation code at NaN and +-inf, value and derivative, f32 and f64: jax.nn's outcome wherever
# the rows above state no departure.
JAX_ACT = [lambda x: x, jax.nn.relu, jax.nn.silu, jnp.tanh, jax.nn.sigmoid, jax.nn.softplus, gelu, jnp.sin,
           jax.nn.elu, lambda x: jax.nn.leaky_relu(x, 0.01)]
DEPARTING = {(1, NAN, F32), (1, NAN, F64), (2, -INF, F32), (4, -INF, F32), (6, -INF, F32), (6, INF, F32)}


@pytest.mark.parametrize("dtype", [F32, F64])
@pytest.mark.parametrize("code", range(10))
def test_other_activations_follow_jax_at_nan_and_infinities(code, dtype):
    f = nn.network(act(code))
    x = np.array([[[NAN]], [[INF]], [[-INF]]], dtype)
    got = np.asarray(f(x, np.zeros(0, dtype))).ravel()
    dx = np.asarray(jax.grad(lambda x: f(x, np.zeros(0, dtype)).sum())(x)).ravel()
    for k, v in enumerate((NAN, INF, -INF)):
        if (code, v, dtype) in DEPARTING:
            continue
        ref = JAX_ACT[code]
        want, want_dx = ref(jnp.asarray(v, dtype)), jax.grad(ref)(jnp.asarray(v, dtype))
        assert same(got[k], want) and same(dx[k], want_dx), (code, v, got[k], dx[k], want, want_dx)


def test_f32_gelu_tail_slope_as_the_readme_gives_it():
    """Below -4 sqrt(2) the f32 gelu's Phi is clamped at 2^-24 but its density term is not: the slope is
    2^-24 + x phi(x) (-1.41e-7 at -5.7, 2.3e-8 at -6), 2^-24 itself only from about -8.39 on."""
    x = np.array([-5.7, -5.92, -6.0, -6.67, -7.0, -8.0, -8.4, -9.0, -100.0])
    f = nn.network(act(6))
    dx = np.asarray(jax.grad(lambda x: f(x, np.zeros(0, F32)).sum())(x.astype(F32).reshape(-1, 1, 1))).ravel()
    x32 = x.astype(F32).astype(F64)
    want = 2.0**-24 + x32 * np.exp(-x32 * x32 / 2) / np.sqrt(2 * np.pi)
    np.testing.assert_allclose(dx, want, rtol=1e-5, atol=3e-13)
    np.testing.assert_allclose(dx[[0, 2]], [-1.41e-7, 2.3e-8], rtol=1e-2)  # as the README rounds them
    assert abs(dx[1]) < 2e-9 and abs(dx[3] / 2.0**-24 - 1) < 0.01  # near 0 at -5.92 (against 6e-8)
    assert np.all(dx[6:] == F32(2.0**-24))
