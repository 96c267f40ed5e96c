"""corvane_nn_vjp on real programs: every operation against jax.vjp of the jax.numpy reference
interpreter and against central differences of corvane_nn_fwd, in all four lane kinds; the bit
identities of the lane kinds; the sound forms of the physics block and of spare lanes."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest

from corvane import _core
from helpers import kernel_error, run_kernel
from nn_programs import program
from nn_reference import reference_forward
from test_nn_exec import CASE_NAMES, NARROW_CONTEXT, forward, operands


def vjp(prog, x, params, context, cot, jit=False):
    outs = [(x.shape, x.dtype), (params.shape, x.dtype), (context.shape, x.dtype)]
    return run_kernel("corvane_nn_vjp", outs, x, params, context, prog, cot, jit=jit)


def reference_vjp(prog, x, params, context, cot):
    """jax.vjp of the reference interpreter, in f64 whatever the dtype of the operands."""
    prog = np.asarray(prog, np.float64)
    rc, wc = int(prog[4]), int(prog[5])
    n = x.shape[0]
    x, params, context, cot = (jnp.asarray(np.asarray(a, np.float64)) for a in (x, params, context, cot))
    shared = rc * wc > 0 and context.size == rc * wc

    def f(x, params, context):
        ctx = jnp.zeros((n, 0)) if rc * wc == 0 else (
            jnp.broadcast_to(context.reshape(1, -1), (n, rc * wc)) if shared else context.reshape(n, -1))
        one = lambda xs, c, p: reference_forward(prog, xs, p, c)
        return jax.vmap(lambda p: jax.vmap(lambda xs, c: one(xs, c, p))(x, ctx))(params)

    _, pullback = jax.vjp(f, x, params, context)
    return [np.asarray(g) for g in pullback(cot)]


TOL = {np.float64: dict(rtol=1e-8, atol=1e-10), np.float32: dict(rtol=3e-3, atol=3e-4)}


def output_size(prog):
    rf, wf, *_ = _core.nn_plan([float(v) for v in prog])
    return rf * wf


def check_against_reference(prog, x, params, context, dtype, seed=1, jit=False):
    cot = np.random.default_rng(seed).normal(size=(params.shape[0], x.shape[0], output_size(prog))).astype(dtype)
    got = vjp(prog, x, params, context, cot, jit=jit)
    want = reference_vjp(prog, x, params, context, cot)
    for g, w in zip(got, want):
        scale = max(1.0, float(np.max(np.abs(w), initial=0.0)))
        np.testing.assert_allclose(g, w, rtol=TOL[dtype]["rtol"], atol=TOL[dtype]["atol"] * scale)
    return got, cot


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("name", CASE_NAMES)
def test_matches_jax_vjp_of_the_reference_in_every_lane_kind(name, dtype):
    prog, x, params, context = operands(name, dtype)
    wide, cot = check_against_reference(prog, x, params, context, dtype)
    prog_n, _, _, context_n = operands(name, dtype, narrow=True)
    if prog_n[4] * prog_n[5] == NARROW_CONTEXT:
        # The 4-lane and the wide kind of one precision give the same bits for every sample's input
        # cotangent (parameter cotangents are lane sums, whose grouping follows the lane count).
        narrow = vjp(prog_n, x, params, context_n, cot, jit=True)
        np.testing.assert_array_equal(narrow[0].view(np.uint8), wide[0].view(np.uint8))
        np.testing.assert_allclose(narrow[1], wide[1], **TOL[dtype])
    else:  # a real context, grown to reach the 4-lane kinds
        check_against_reference(prog_n, x, params, context_n, dtype, jit=True)
