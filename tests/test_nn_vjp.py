"""corvane_nn_vjp on real programs: every operation against jax.vjp of the jax.numpy reference
interpreter and against central differences of corvane_nn_fwd, in all four lane kinds; the bit
identities of the lane kinds; the sound forms of the physics block and of spare lanes."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest

from corvane import _core
from helpers import assert_same_bits_on_one_cpu, run_kernel
from nn_programs import program
from nn_reference import reference_forward
from test_nn_exec import CASE_NAMES, NARROW_CONTEXT, Params, attn_refs, dense, forward, operands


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

    # Compiled: dispatched op by op, the reference took most of these tests' time.
    pullback = jax.jit(lambda x, params, context, cot: jax.vjp(f, x, params, context)[1](cot))
    return [np.asarray(g) for g in pullback(x, params, context, cot)]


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


def extra_program(name):
    """Programs whose shapes reach paths the shared cases do not: dense blocks of 64 rows and a
    remainder, statistics slots read by several records, prefix attention over every row."""
    pb = Params()
    if name == "dense_blocks":
        return [dense(pb, 3, 5, 2), dense(pb, 5, 4, 3), dense(pb, 4, 2, 0, bias=False)], (70, 3), pb.size
    if name == "slot_statistics":
        return [(7, 0), (8, 0), (26,), (7, 1), (25, 0), (27, 1, 0), (27, 1, 1), (32, 1), (8, 0)], (5, 2), pb.size
    if name == "prefix_every_row":
        return [(23, 4, 2, 5, *attn_refs(pb, 4, 4, 4))], (5, 4), pb.size
    raise KeyError(name)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("name", ["dense_blocks", "slot_statistics", "prefix_every_row"])
def test_paths_of_larger_shapes(name, dtype):
    recs, (r0, w0), p = extra_program(name)
    rng = np.random.default_rng(21)
    prog = np.array(program(recs, r0=r0, w0=w0, p=max(p, 1)), dtype)
    x = rng.normal(size=(6, r0 * w0)).astype(dtype)
    params = (rng.normal(size=(2, max(p, 1))) * 0.5).astype(dtype)
    check_against_reference(prog, x, params, np.zeros(0, dtype), dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_cross_attention_with_a_context_per_sample(dtype):
    prog, x, params, context = operands("cross_attention", dtype, n=9, context_batch=9, seed=2)
    check_against_reference(prog, x, params, context, dtype)
    prog_n, _, _, context_n = operands("cross_attention", dtype, n=9, context_batch=9, seed=2, narrow=True)
    check_against_reference(prog_n, x, params, context_n, dtype, jit=True)


@pytest.mark.parametrize("name", CASE_NAMES)
def test_matches_central_differences_of_the_forward(name):
    prog, x, params, context = operands(name, np.float64, n=5, seed=11)
    rng = np.random.default_rng(12)
    cot = rng.normal(size=(params.shape[0], x.shape[0], output_size(prog)))
    gx, gp, gc = vjp(prog, x, params, context, cot)
    for _ in range(2):
        dx, dp, dc = (rng.normal(size=a.shape) for a in (x, params, context))
        h = 1e-6
        up = forward(prog, x + h * dx, params + h * dp, context + h * dc, cot.shape[-1])
        down = forward(prog, x - h * dx, params - h * dp, context - h * dc, cot.shape[-1])
        numeric = np.sum(cot * (up - down)) / (2 * h)
        analytic = np.sum(gx * dx) + np.sum(gp * dp) + np.sum(gc * dc)
        assert abs(numeric - analytic) <= 1e-5 * max(1.0, abs(analytic)), (numeric, analytic)


# ---- sound forms -----------------------------------------------------------------------------------


def physics_program(instructions, outputs, width):
    flat = []
    for code, *ops in instructions:
        flat += [code, *ops, *([0] * (5 - len(ops)))]
    rec = (24, width, len(outputs), len(instructions), *flat, *outputs)
    return program([rec], r0=1, w0=width, p=1)


def physics_vjp(instructions, outputs, x, dtype, cot=None):
    prog = np.array(physics_program(instructions, outputs, len(x)), dtype)
    xs = np.array([x], dtype)
    cot = np.ones((1, 1, len(outputs)), dtype) if cot is None else np.array(cot, dtype).reshape(1, 1, -1)
    gx, gp, _ = vjp(prog, xs, np.zeros((1, 1), dtype), np.zeros(0, dtype), cot)
    return gx[0], forward(prog, xs, np.zeros((1, 1), dtype), np.zeros(0, dtype), len(outputs))[0, 0]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("unread", [(10, 0), (11, 0), (6, 0, 0), (8, 0, -1.0), (6, 1, 0)])
def test_an_unread_register_adds_nothing(dtype, unread):
    # x0 = 0: log, sqrt, 1/x and x^-1 have an infinite derivative there. The register is read by
    # nobody, so its cotangent is zero and must not turn the input cotangent into NaN (0 * inf).
    gx, _ = physics_vjp([(1, 0), (1, 1), unread], [1], [0.0, 2.0], dtype)
    np.testing.assert_array_equal(gx, np.array([0.0, 1.0], dtype))


def test_f32_program_rounds_its_constants_but_never_its_indices():
    """An f32 call passes the program in f32: a real constant rounds as any f32 number does (2^24 + 1 reads
    2^24), while a count, offset or index that f32 would round is refused (test_api's table)."""
    from corvane import nn
    f = nn.network(physics_program([(1, 0), (0, 2.0**24 + 1), (3, 0, 1)], [2], 1))
    for dtype, want in ((jnp.float64, 2.0**24 + 1), (jnp.float32, 2.0**24)):
        y, g = jax.value_and_grad(lambda x: f(x, jnp.zeros(1, dtype)).sum())(jnp.zeros((1, 1), dtype))
        assert y == want and y.dtype == dtype and g.tolist() == [[1.0]]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_power_zero_has_derivative_zero_at_zero(dtype):
    gx, y = physics_vjp([(1, 0), (8, 0, 0.0), (8, 0, 1.0)], [1, 2], [0.0], dtype, cot=[1.0, 1.0])
    np.testing.assert_array_equal(y, np.array([1.0, 0.0], dtype))
    np.testing.assert_array_equal(gx, np.array([1.0], dtype))  # d/dx x^0 = 0, d/dx x^1 = 1


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("a, b, code, to_first", [
    (np.nan, 1.0, 22, True), (1.0, np.nan, 22, True), (np.inf, np.inf, 22, True), (2.0, 2.0, 22, True),
    (1.0, 3.0, 22, False), (np.nan, 1.0, 23, True), (-np.inf, -np.inf, 23, True), (3.0, 1.0, 23, False),
])
def test_max_and_min_route_to_the_register_they_copied(dtype, a, b, code, to_first):
    gx, y = physics_vjp([(1, 0), (1, 1), (code, 0, 1)], [2], [a, b], dtype)
    copied = a if to_first else b
    np.testing.assert_array_equal(y, np.array([copied], dtype))
    np.testing.assert_array_equal(gx, np.array([1.0, 0.0] if to_first else [0.0, 1.0], dtype))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_select_is_a_true_select(dtype):
    # r3 = x2 is taken (x0 > x1); r5 = x3 is not. The blend of the letter gives NaN for an infinite
    # r5 and +0 for a chosen -0.
    ins = [(1, 0), (1, 1), (1, 2), (1, 3), (24, 0, 1, 2, 0, 3)]
    for chosen, other in ((-0.0, 5.0), (2.0, np.inf), (2.0, -np.inf), (-0.0, np.nan)):
        gx, y = physics_vjp(ins, [4], [1.0, 0.0, chosen, other], dtype)
        assert y[0] == chosen and np.signbit(y[0]) == np.signbit(chosen), (chosen, other, y)
        np.testing.assert_array_equal(gx, np.array([0.0, 0.0, 1.0, 0.0], dtype))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("narrow", [False, True])
def test_spare_lanes_leave_the_parameter_cotangents_alone(dtype, narrow):
    # y = w x with x = inf: the true weight cotangent is inf. Spare lanes repeat the sample with a zero
    # seed, and 0 * inf from them must not make it NaN.
    prog = np.array(program([(1, 1, 1, 0, -1, 0)], r0=1, w0=1, rc=1 if narrow else 0,
                            wc=NARROW_CONTEXT if narrow else 0, p=1), dtype)
    context = np.zeros(NARROW_CONTEXT if narrow else 0, dtype)
    for n in (1, 3, 5):
        x = np.ones((n, 1), dtype)
        x[-1] = np.inf
        gx, gp, _ = vjp(prog, x, np.full((1, 1), 2.0, dtype), context, np.ones((1, n, 1), dtype))
        assert gp[0, 0] == np.inf, (n, gp)
        np.testing.assert_array_equal(gx, np.full((n, 1), 2.0, dtype))


def dense_stack_vjps(widths, rows, n, dtype, narrow, seed=4):
    """The VJP of a dense stack (relu, tanh, then linear) and of the same stack behind an identity
    standardisation of its input (shift 0, scale 1): the stack alone reverses its groups in runs, the
    standardisation keeps the other one group at a time. Returns both (input, dense parameter)
    cotangents."""
    acts = [1, 3] + [0] * len(widths)
    rng = np.random.default_rng(seed)
    recs, at = [], 0
    for k, (i, o) in enumerate(zip(widths, widths[1:])):
        recs.append((1, i, o, at, at + i * o if k % 2 == 0 else -1, acts[k]))
        at += i * o + (o if k % 2 == 0 else 0)
    rc, wc = (1, NARROW_CONTEXT) if narrow else (0, 0)
    w0 = widths[0]
    plain = np.array(program(recs, r0=rows, w0=w0, rc=rc, wc=wc, p=at), dtype)
    behind = np.array(program([(15, w0, at, at + w0, 1)] + recs, r0=rows, w0=w0, rc=rc, wc=wc, p=at + 2 * w0), dtype)
    x = rng.normal(size=(n, rows * w0)).astype(dtype)
    params = (rng.normal(size=(2, at)) / np.sqrt(max(widths))).astype(dtype)
    extended = np.concatenate([params, np.zeros((2, w0), dtype), np.ones((2, w0), dtype)], axis=1)
    cot = rng.normal(size=(2, n, rows * widths[-1])).astype(dtype)
    context = np.zeros(rc * wc, dtype)
    gx, gp, _ = vjp(plain, x, params, context, cot)
    hx, hp, _ = vjp(behind, x, extended, context, cot)
    return (gx, gp), (hx, hp[:, :at])


# Runs of several groups per block with a short group (rows 3, wide layers), one group per block, and
# blocks of two runs (a layer of 700 units leaves room for fewer groups than a block holds), whose
# first run hands its lanes to the second.
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("narrow", [False, True])
@pytest.mark.parametrize("widths, rows, n", [((40, 200, 200, 5), 3, 1000), ((5, 17, 9, 3), 1, 203),
                                             ((5, 700, 5), 3, 1000)])
def test_dense_stacks_reverse_their_groups_in_runs_with_the_same_bits(widths, rows, n, dtype, narrow):
    runs, groups = dense_stack_vjps(widths, rows, n, dtype, narrow)
    for a, b in zip(runs, groups):
        np.testing.assert_array_equal(a.view(np.uint8), b.view(np.uint8))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("narrow", [False, True])
@pytest.mark.parametrize("width", [1, 64])
def test_spare_lanes_of_a_run_leave_the_parameter_cotangents_alone(dtype, narrow, width):
    # As above, over many groups: the short group closes a run of several (width 64: a record of
    # enough weights to be summed lane by lane).
    w = width
    prog = np.array(program([(1, w, w, 0, w * w, 0)], r0=1, w0=w, rc=1 if narrow else 0,
                            wc=NARROW_CONTEXT if narrow else 0, p=w * w + w), dtype)
    context = np.zeros(NARROW_CONTEXT if narrow else 0, dtype)
    n = 203
    x = np.ones((n, w), dtype)
    x[-1, 0] = np.inf
    gx, gp, _ = vjp(prog, x, np.full((1, w * w + w), 2.0, dtype), context, np.ones((1, n, w), dtype))
    weights = np.full((w, w), n, dtype)
    weights[:, 0] = np.inf
    np.testing.assert_array_equal(gp, np.concatenate([weights.ravel(), np.full(w, n, dtype)])[None])
    np.testing.assert_array_equal(gx, np.full((n, w), 2.0 * w, dtype))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("width", [pytest.param(8, marks=pytest.mark.sanitized), 64])
def test_parameters_no_record_reads_have_zero_cotangents_after_a_call_that_wrote_them(dtype, width):
    # The blocks' records are reused across calls and a run writes only its dense blocks: entries
    # between and after them must still come back zero when the call before had weights there.
    w, n = width, 1000
    x = np.random.default_rng(5).normal(size=(n, w)).astype(dtype)
    cot = np.random.default_rng(6).normal(size=(1, n, w)).astype(dtype)
    size = w * w + w + 9
    filled = np.array(program([(1, w, w, 0, w * w, 3)], r0=1, w0=w, p=size), dtype)
    gapped = np.array(program([(1, w, w, 3, w * w + 5, 3)], r0=1, w0=w, p=size), dtype)
    params = np.full((1, size), 0.1, dtype)
    _, before, _ = vjp(filled, x, params, np.zeros(0, dtype), cot)
    assert np.all(before[0, : w * w + w] != 0)
    _, gp, _ = vjp(gapped, x, params, np.zeros(0, dtype), cot)
    unread = np.r_[0:3, w * w + 3 : w * w + 5, w * w + w + 5 : size]
    np.testing.assert_array_equal(gp[0, unread], np.zeros(unread.size, dtype))
    _, again, _ = vjp(filled, x, params, np.zeros(0, dtype), cot)
    np.testing.assert_array_equal(again.view(np.uint8), before.view(np.uint8))


@pytest.mark.sanitized
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("widths, rows, n", [((3, 6, 2), 2, 21), ((3, 70, 64, 2), 1, 37)])
def test_dense_stack_runs_small(dtype, widths, rows, n):
    runs, groups = dense_stack_vjps(widths, rows, n, dtype, False)
    for a, b in zip(runs, groups):
        np.testing.assert_array_equal(a.view(np.uint8), b.view(np.uint8))


# ---- fuzz and threads ------------------------------------------------------------------------------


def test_fuzzed_programs_through_the_vjp():
    import random

    from test_nn_plan import INVALID, MESSAGES, VALID, mutate
    from test_nn_targets import TARGET_MESSAGES

    rng = random.Random(13)
    seeds = [p for _, p, _ in VALID] + [p for _, p, _, _ in INVALID]
    ran = 0
    for _ in range(800):
        prog = mutate(rng, rng.choice(seeds))
        try:
            rf, wf, r0, w0, rc, wc, p, _, _ = _core.nn_plan(prog)
        except ValueError:
            continue
        if r0 * w0 > 10_000 or rc * wc > 10_000 or rf * wf > 100_000 or p > 10_000_000:
            continue  # operands beyond memory
        n = 3
        nprng = np.random.default_rng(len(prog))
        x = nprng.normal(size=(n, r0 * w0))
        params = nprng.normal(size=(1, max(p, 1)))
        context = nprng.normal(size=rc * wc)
        cot = nprng.normal(size=(1, n, rf * wf))
        try:
            vjp(np.array(prog), x, params, context, cot)
            ran += 1
            continue
        except Exception as e:  # a message, never a crash
            text = str(e).split("INVALID_ARGUMENT: ", 1)[-1]
        if text.startswith("nn program operation "):
            message = text.split(": ", 1)[1]
            assert message in MESSAGES, text
        else:
            assert text.startswith(TARGET_MESSAGES), text
    assert ran > 10


def pooled_cases(call):
    """VJP calls long enough to be split over the pool."""
    out = []
    for name, dtype in (("norms", np.float64), ("stages", np.float32), ("mlp6", np.float32),
                        ("self_attention", np.float64), ("physics", np.float32)):
        prog, x, params, context = operands(name, dtype, n=3001, sets=2, seed=9)
        cot = np.random.default_rng(3).normal(size=(2, 3001, output_size(prog))).astype(dtype)
        out += vjp(prog, x, params, context, cot)
    return out


def test_results_do_not_depend_on_thread_count():
    assert_same_bits_on_one_cpu(pooled_cases)
# ---- corvane.nn.network -----------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("name", ["mlp3", "cross_attention", "norms"])
def test_network_function_differentiates_like_the_reference(name, dtype):
    from corvane import nn

    prog, x, params, context = operands(name, dtype, sets=1)
    pr = np.asarray(prog, np.float64)
    rf, wf, r0, w0, rc, wc, *_ = _core.nn_plan([float(v) for v in pr])
    f = nn.network(prog)
    xs = x.reshape(-1, r0, w0)
    ctx = context.reshape(rc, wc) if rc * wc else None
    target = np.random.default_rng(5).normal(size=(x.shape[0], rf, wf)).astype(dtype)

    def loss(f, x, p, c):
        return jnp.sum((f(x, p, c) - target) ** 2)

    ref = lambda x, p, c: jax.vmap(lambda xs: reference_forward(pr, xs, p, c))(x).reshape(-1, rf, wf)
    args = (xs, params[0], ctx)
    got = jax.jit(jax.grad(lambda *a: loss(f, *a), argnums=(0, 1, 2) if ctx is not None else (0, 1)))(*args)
    f64 = [None if a is None else jnp.asarray(a, jnp.float64) for a in args]
    want = jax.grad(lambda *a: loss(ref, *a), argnums=(0, 1, 2) if ctx is not None else (0, 1))(*f64)
    for g, w in zip(got, want):
        assert g.dtype == dtype
        scale = max(1.0, float(np.max(np.abs(w))))
        np.testing.assert_allclose(g, w, rtol=TOL[dtype]["rtol"], atol=TOL[dtype]["atol"] * scale)
    # Several parameter sets give [sets, n, Rf, Wf]; vmap over samples works.
    assert f(xs, np.stack([params[0]] * 2), ctx).shape == (2, x.shape[0], rf, wf)
    one = jax.vmap(lambda xi: f(xi[None], params[0], ctx)[0])(xs)
    np.testing.assert_allclose(one, f(xs, params[0], ctx), rtol=1e-6)
