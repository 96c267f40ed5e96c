"""The spectral mixer (op_spectral_mixer) through corvane_nn_fwd: the transform pair against numpy's
orthonormal rfft2/irfft2 on the kept modes, the whole layer against the jax.numpy reference
interpreter in all four lane kinds, the rounding a reference cannot see, and the bit identities."""

import os
import subprocess
import sys

import numpy as np
import pytest

from helpers import kernel_error
from nn_programs import program
from nn_reference import reference_batch
from test_nn_exec import NARROW_CONTEXT, TOL, forward


def mixer(gx, gy, e, blocks, modes, factor, act, at=0):
    """A mixer record with its four parameter arrays laid out from `at`; returns (record, end)."""
    bs = e // blocks
    w1 = at
    b1 = w1 + 2 * e * factor * bs
    w2 = b1 + 2 * e * factor
    b2 = w2 + 2 * e * factor * bs
    return (34, gx, gy, blocks, modes, factor, act, w1, b1, w2, b2), b2 + 2 * e


# (gx, gy, E, blocks, modes, factor, act): odd and even gy, the Nyquist column kept or cut, one row or
# column, one mode, bs = 1 and bs = E, every activation code.
CASES = [
    (6, 5, 6, 3, 4, 3, 2),
    (4, 8, 4, 1, 16, 2, 3),
    (5, 2, 2, 2, 3, 1, 5),
    (1, 6, 3, 3, 2, 1, 4),
    (3, 1, 2, 1, 1, 2, 6),
    (6, 6, 4, 2, 2, 1, 9),
    (4, 4, 2, 1, 3, 2, 1),
    (3, 4, 2, 2, 5, 1, 7),
    (2, 7, 3, 1, 4, 1, 8),
    (4, 3, 4, 4, 2, 2, 0),
]


def case_operands(case, dtype, n=7, sets=2, narrow=False, seed=0):
    gx, gy, e = case[:3]
    rec, p = mixer(*case)
    rc, wc = (1, NARROW_CONTEXT) if narrow else (0, 0)
    prog = np.array(program([rec], r0=gx * gy, w0=e, rc=rc, wc=wc, p=p), dtype)
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, gx * gy * e)).astype(dtype)
    params = (rng.normal(size=(sets, p)) * 0.6).astype(dtype)
    return prog, x, params, np.zeros(rc * wc, dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("case", CASES, ids=lambda c: "x".join(map(str, c)))
def test_matches_the_reference_in_every_lane_kind(case, dtype):
    prog, x, params, context = case_operands(case, dtype)
    want = reference_batch(np.asarray(prog, np.float64), x, params, context)
    wide = forward(prog, x, params, context, want.shape[-1])
    np.testing.assert_allclose(wide, want, **TOL[dtype])
    # The 4-lane kind of the same precision gives the same bits per sample.
    prog_n, _, _, context_n = case_operands(case, dtype, narrow=True)
    narrow = forward(prog_n, x, params, context_n, want.shape[-1], jit=True)
    np.testing.assert_array_equal(narrow.view(np.uint8), wide.view(np.uint8))


def identity_params(e, factor=1):
    """blocks = E, one hidden unit per channel, w1 = w2 = 1, no biases, no activation: Y = Z."""
    rec, p = mixer(1, 1, e, e, 1, factor, 0)
    params = np.zeros(p)
    params[rec[7]:rec[7] + e] = 1.0
    params[rec[9]:rec[9] + e] = 1.0
    return params


@pytest.mark.parametrize("gx, gy, modes", [(6, 5, 3), (4, 8, 9), (5, 6, 2), (1, 6, 4), (4, 1, 2),
                                           (3, 2, 1), (7, 4, 3)])
def test_the_transform_pair_is_numpy_on_the_kept_modes(gx, gy, modes):
    e = 3
    rec, p = mixer(gx, gy, e, e, modes, 1, 0)
    prog = np.array(program([rec], r0=gx * gy, w0=e, p=p))
    x = np.random.default_rng(4).normal(size=(5, gx * gy * e))
    got = forward(prog, x, identity_params(e)[None], np.zeros(0), gx * gy * e)[0]
    m1, m2 = min(gx, modes), min(gy // 2 + 1, modes)
    g = x.reshape(5, gx, gy, e)
    spec = np.fft.rfft2(g, axes=(1, 2), norm="ortho")
    kept = np.zeros_like(spec)
    kept[:, :m1, :m2] = spec[:, :m1, :m2]
    want = g + np.fft.irfft2(kept, s=(gx, gy), axes=(1, 2), norm="ortho")
    np.testing.assert_allclose(got, want.reshape(5, -1), rtol=1e-12, atol=1e-12)
    if m1 == gx and m2 == gy // 2 + 1:  # every frequency kept: the pair gives back x
        np.testing.assert_allclose(got, 2 * x, rtol=1e-12, atol=1e-12)


def test_two_mixers_and_a_dense_layer_in_a_row():
    r1, p1 = mixer(4, 6, 4, 2, 3, 2, 3)
    dense = (1, 4, 4, p1, p1 + 16, 2)
    r2, p = mixer(4, 6, 4, 4, 2, 1, 6, at=p1 + 20)
    for dtype in (np.float64, np.float32):
        prog = np.array(program([r1, dense, r2], r0=24, w0=4, p=p), dtype)
        rng = np.random.default_rng(6)
        x = rng.normal(size=(9, 96)).astype(dtype)
        params = (rng.normal(size=(1, p)) * 0.5).astype(dtype)
        want = reference_batch(np.asarray(prog, np.float64), x, params)
        np.testing.assert_allclose(forward(prog, x, params, np.zeros(0, dtype), 96), want, **TOL[dtype])


def test_the_f32_block_network_fuses_and_the_f64_one_rounds_each_step():
    # Z = x on a 1 x 1 grid; H = b1 + w1 z is 2^-24 only when fused, and w2 = 2^20 lifts it to 1/16.
    rec, p = mixer(1, 1, 1, 1, 1, 1, 0)
    v = 1.000244140625
    params = np.zeros(p)
    params[rec[7]] = v  # w1 real
    params[rec[8]] = -1.00048828125  # b1 real
    params[rec[9]] = 2.0 ** 20  # w2 real
    for dtype in (np.float32, np.float64):
        prog = np.array(program([rec], r0=1, w0=1, p=p), dtype)
        y = forward(prog, np.array([[v]], dtype), params[None].astype(dtype), np.zeros(0, dtype), 1)
        # f64: the product is exact, so both kinds find 2^-24; an unfused f32 step would give 0.
        assert y[0, 0, 0] == dtype(v + 2.0 ** -4), (dtype, y)


def test_an_empty_grid_does_nothing():
    # gy = 0 is a stage of no rows: no scale 1/sqrt(0) is formed and nothing is written.
    rec, p = mixer(3, 0, 2, 1, 2, 1, 4)
    prog = np.array(program([rec], r0=0, w0=2, p=p))
    y = forward(prog, np.zeros((4, 0)), np.ones((2, p)), np.zeros(0), 0)
    assert y.shape == (2, 4, 0)


def test_the_reverse_pass_still_refuses_the_mixer_by_name():
    rec, p = mixer(2, 2, 2, 1, 1, 1, 0)
    prog = np.array(program([rec], r0=4, w0=2, p=p))
    outs = [((1, 8), np.float64), ((1, p), np.float64), ((0,), np.float64)]
    msg = kernel_error("corvane_nn_vjp", outs, np.zeros((1, 8)), np.zeros((1, p)), np.zeros(0), prog,
                       np.zeros((1, 1, 8)))
    assert msg.endswith("nn program operation 0: op_spectral_mixer cannot run in this build yet"), msg


THREADS_SCRIPT = """
import sys, numpy as np, jax
jax.config.update("jax_enable_x64", True)
sys.path.insert(0, {tests!r})
from test_nn_spectral_mixer import case_operands, forward
out = []
for case, dtype in (((6, 5, 6, 3, 4, 3, 2), np.float64), ((4, 8, 4, 1, 16, 2, 3), np.float32)):
    prog, x, params, context = case_operands(case, dtype, n=1001, seed=9)
    out.append(forward(prog, x, params, context, case[0] * case[1] * case[2]))
sys.stdout.write("".join(a.tobytes().hex() for a in out))
"""


def test_results_do_not_depend_on_thread_count():
    code = THREADS_SCRIPT.format(tests=os.path.dirname(__file__))
    many = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    one = subprocess.run([sys.executable, "-c", "import os; os.sched_setaffinity(0, {0}); " + code],
                         capture_output=True, text=True, check=True)
    assert many.stdout == one.stdout and many.stdout
