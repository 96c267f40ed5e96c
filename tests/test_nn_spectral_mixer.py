"""The spectral mixer (op_spectral_mixer) through corvane_nn_fwd and corvane_nn_vjp: the transform
pair against numpy's orthonormal rfft2/irfft2 on the kept modes, the whole layer and its VJP against
the jax.numpy reference interpreter (and jax.vjp of it) in all four lane kinds, the adjoint identity of
the transform pair, the rounding a reference cannot see, the empty grid, and the bit identities."""

import numpy as np
import pytest

from helpers import assert_same_bits_on_one_cpu, kernel_error
from nn_programs import program
from nn_reference import reference_batch
from test_nn_exec import NARROW_CONTEXT, TOL, forward
from test_nn_jet import close, jet_fwd, jet_vjp, reference_jet_and_pullback
from test_nn_vjp import check_against_reference, vjp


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


# ---- the reverse -------------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("case", CASES, ids=lambda c: "x".join(map(str, c)))
def test_the_vjp_matches_jax_vjp_of_the_reference_in_every_lane_kind(case, dtype):
    prog, x, params, context = case_operands(case, dtype)
    wide, cot = check_against_reference(prog, x, params, context, dtype)
    # The 4-lane kind of the same precision: the same bits for every sample's input cotangent
    # (parameter cotangents are lane sums, grouped by the lane count).
    prog_n, _, _, context_n = case_operands(case, dtype, narrow=True)
    narrow = vjp(prog_n, x, params, context_n, cot, jit=True)
    np.testing.assert_array_equal(narrow[0].view(np.uint8), wide[0].view(np.uint8))
    np.testing.assert_allclose(narrow[1], wide[1], **TOL[dtype])


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("gx, gy, modes", [(6, 5, 3), (4, 8, 9), (5, 6, 2), (1, 6, 4), (4, 1, 2), (3, 2, 2),
                                           (7, 4, 3)])
def test_the_reverse_is_the_adjoint_of_the_forward(gx, gy, modes, dtype):
    # With w1 = w2 = 1 and no biases or activation the layer is linear, x + P x with P the truncated
    # transform pair, so <cot, f(dx)> = <dx, vjp(cot)> for any dx and cot.
    e = 3
    rec, p = mixer(gx, gy, e, e, modes, 1, 0)
    prog = np.array(program([rec], r0=gx * gy, w0=e, p=p), dtype)
    rng = np.random.default_rng(8)
    dx = rng.normal(size=(6, gx * gy * e)).astype(dtype)
    cot = rng.normal(size=(1, 6, gx * gy * e)).astype(dtype)
    params = identity_params(e)[None].astype(dtype)
    fx = forward(prog, dx, params, np.zeros(0, dtype), gx * gy * e)[0].astype(np.float64)
    gx_, gp, _ = vjp(prog, np.zeros_like(dx), params, np.zeros(0, dtype), cot)
    lhs = np.sum(cot[0].astype(np.float64) * fx, axis=1)
    rhs = np.sum(dx.astype(np.float64) * gx_.astype(np.float64), axis=1)
    np.testing.assert_allclose(lhs, rhs, rtol={np.float64: 1e-12, np.float32: 1e-5}[dtype])


def test_the_vjp_matches_central_differences_of_the_forward():
    case = (4, 6, 4, 2, 3, 2, 5)
    prog, x, params, context = case_operands(case, np.float64, n=5, seed=3)
    rng = np.random.default_rng(5)
    size = case[0] * case[1] * case[2]
    cot = rng.normal(size=(params.shape[0], x.shape[0], size))
    gx, gp, _ = vjp(prog, x, params, context, cot)
    for _ in range(2):
        dx, dp = rng.normal(size=x.shape), rng.normal(size=params.shape)
        h = 1e-6
        up = forward(prog, x + h * dx, params + h * dp, context, size)
        down = forward(prog, x - h * dx, params - h * dp, context, size)
        numeric = np.sum(cot * (up - down)) / (2 * h)
        analytic = np.sum(gx * dx) + np.sum(gp * dp)
        assert abs(numeric - analytic) <= 1e-6 * max(1.0, abs(analytic)), (numeric, analytic)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_zero_second_layer_weights_pass_only_the_skip_connection(dtype):
    case = (4, 5, 4, 2, 3, 2, 3)
    rec, _ = mixer(*case)
    prog, x, params, context = case_operands(case, dtype)
    params[:, rec[9]:rec[10]] = 0  # w2
    cot = np.random.default_rng(2).normal(size=(2, x.shape[0], x.shape[1])).astype(dtype)
    gx, gp, _ = vjp(prog, x, params, context, cot)
    np.testing.assert_array_equal(gx, cot.sum(axis=0))
    assert np.all(gp[:, rec[9]:rec[10]] != 0) and np.all(gp[:, rec[10]:] != 0)
    np.testing.assert_array_equal(gp[:, :rec[9]], 0)


# ---- jets ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("case", [(4, 5, 4, 2, 3, 2, 3), (3, 4, 2, 1, 5, 1, 8), (2, 6, 3, 3, 2, 2, 6),
                                  (3, 2, 2, 1, 2, 1, 1)], ids=lambda c: "x".join(map(str, c)))
def test_jets_match_nested_jvp_of_the_reference(case):
    """J d and d^T H d through corvane_nn_jet_fwd, and the jet VJP, against nested jax.jvp of the
    reference and jax.vjp of it; f32 operands are exact in f64, where both parameter types compute."""
    prog, x, params, context = case_operands(case, np.float32, n=2, sets=2, seed=4)
    dirs = np.random.default_rng(12).normal(size=(2, x.shape[1])).astype(np.float32)
    want, pullback = reference_jet_and_pullback(prog, x, params, context, dirs)
    want = np.asarray(want)
    cot = np.random.default_rng(6).normal(size=want.shape)
    want_g = [np.asarray(g) for g in pullback(cot)]
    for dtype in (np.float64, np.float32):
        ops = [np.asarray(a).astype(dtype) for a in (prog, x, params, context, dirs)]
        close(jet_fwd(*ops, jit=dtype == np.float32), want, dtype)
        for g, w in zip(jet_vjp(*ops, cot.astype(dtype), jit=dtype == np.float64), want_g):
            close(g, w, dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_an_empty_grid_is_refused_before_any_pass(dtype):
    # gy = 0 needs a stage of no rows; the planner refuses an empty program input and every rule keeps
    # at least one row, so the VJP names the input instead of forming 1/sqrt(0).
    rec, p = mixer(3, 0, 2, 1, 2, 1, 4)
    prog = np.array(program([rec], r0=0, w0=2, p=p), dtype)
    outs = [((4, 0), dtype), ((2, p), dtype), ((0,), dtype)]
    msg = kernel_error("corvane_nn_vjp", outs, np.zeros((4, 0), dtype), np.ones((2, p), dtype),
                       np.zeros(0, dtype), prog, np.ones((2, 4, 0), dtype))
    assert msg.endswith("nn program operation 0: input shape must be positive"), msg
    outs = [((4, 0), dtype), ((2, p), dtype), ((0,), dtype)]
    msg = kernel_error("corvane_nn_jet_vjp", outs, np.zeros((4, 0), dtype), np.ones((2, p), dtype),
                       np.zeros(0, dtype), prog, np.zeros((1, 0), dtype), np.ones((2, 4, 1, 2, 0), dtype))
    assert msg.endswith("nn program operation 0: input shape must be positive"), msg


def pooled_cases(call):
    """Forward, VJP and jet calls long enough to be split over the pool."""
    out = []
    for case, dtype in (((6, 5, 6, 3, 4, 3, 2), np.float64), ((4, 8, 4, 1, 16, 2, 3), np.float32)):
        prog, x, params, context = case_operands(case, dtype, n=1001, seed=9)
        size = case[0] * case[1] * case[2]
        out.append(forward(prog, x, params, context, size))
        cot = np.random.default_rng(1).normal(size=(2, 1001, size)).astype(dtype)
        out += vjp(prog, x, params, context, cot)
        dirs = np.random.default_rng(2).normal(size=(2, size)).astype(dtype)
        y = jet_fwd(prog, x[:40], params, context, dirs)
        out += [y] + list(jet_vjp(prog, x[:40], params, context, dirs, y))
    return out


def test_results_do_not_depend_on_thread_count():
    assert_same_bits_on_one_cpu(pooled_cases)
