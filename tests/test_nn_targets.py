"""The four network-program targets: programs without records end to end, every count message, and
references: a required weight given as absent is refused by every target, an optional one given as
absent reads as its neutral block.

A program without records is the identity on its input: the forward returns the input once per
parameter set, the VJP sums the output cotangent over the sets, the jet forward returns the direction
and a zero second derivative, and nothing depends on the parameters or the context.
"""

import random

import jax
import numpy as np
import pytest

from helpers import assert_same_bits_on_one_cpu, kernel_error, run_kernel
from nn_programs import MISSING_WEIGHTS, NAN, ONES_AT, OPTIONAL_ABSENT, ZEROS_AT, attention_refs, program

pytestmark = pytest.mark.sanitized  # run again against the sanitized extension

DTYPES = [np.float64, np.float32]


def zero_program(r0=2, w0=3, rc=0, wc=0, p=2, dtype=np.float64):
    return np.array(program([], r0=r0, w0=w0, rc=rc, wc=wc, p=p), dtype)


def vjp_outs(x, p, c):
    return [(x.shape, x.dtype), (p.shape, p.dtype), (c.shape, c.dtype)]


# (samples, (R0, W0), (Rc, Wc), context batch, parameter sets, P)
CASES = [
    pytest.param(5, (2, 3), (0, 0), 0, 1, 2, id="no context"),
    pytest.param(5, (2, 3), (2, 2), 5, 3, 2, id="per-sample context, three sets"),
    pytest.param(9, (1, 4), (3, 1), 1, 2, 0, id="shared context, P = 0"),
    pytest.param(17, (1, 1), (0, 0), 0, 2, 3, id="one entry per sample"),
    pytest.param(5, (1, 32768), (0, 0), 0, 2, 1, id="4-lane kinds"),
    pytest.param(9, (1, 32767), (0, 0), 0, 1, 1, id="wide kinds at the bound"),
    pytest.param(0, (2, 3), (2, 2), 0, 2, 1, id="empty batch"),
]


def operands(n, shape, ctx, batch, sets, p, dtype, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, *shape)).astype(dtype)
    params = rng.normal(size=(sets, max(p, 1))).astype(dtype)
    context = rng.normal(size=(batch, *ctx) if ctx[0] * ctx[1] else (3,)).astype(dtype)
    prog = zero_program(*shape, *ctx, p=p, dtype=dtype)
    return x, params, context, prog


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n, shape, ctx, batch, sets, p", CASES)
def test_forward_is_the_identity_per_set(run, dtype, n, shape, ctx, batch, sets, p):
    x, params, context, prog = operands(n, shape, ctx, batch, sets, p, dtype)
    (y,) = run("corvane_nn_fwd", [((sets, *x.shape), dtype)], x, params, context, prog)
    assert y.dtype == dtype
    np.testing.assert_array_equal(y, np.broadcast_to(x, (sets, *x.shape)))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n, shape, ctx, batch, sets, p", CASES)
def test_vjp_sums_the_cotangent_over_sets(run, dtype, n, shape, ctx, batch, sets, p):
    x, params, context, prog = operands(n, shape, ctx, batch, sets, p, dtype)
    cot = np.random.default_rng(1).normal(size=(sets, *x.shape)).astype(dtype)
    gx, gp, gc = run("corvane_nn_vjp", vjp_outs(x, params, context), x, params, context, prog, cot)
    # Sets are added in order, in f64, and rounded once.
    want = np.zeros(x.shape)
    for s in range(sets):
        want = want + cot[s].astype(np.float64)
    np.testing.assert_array_equal(gx, want.astype(dtype))
    np.testing.assert_array_equal(gp, np.zeros_like(params))
    np.testing.assert_array_equal(gc, np.zeros_like(context))


@pytest.mark.parametrize("dtype", DTYPES)
def test_vjp_matches_jax_of_the_identity(dtype):
    x, params, context, prog = operands(6, (2, 3), (0, 0), 0, 2, 2, dtype)
    cot = np.random.default_rng(2).normal(size=(2, *x.shape)).astype(dtype)
    f = lambda x, p: jax.numpy.broadcast_to(x, (2, *x.shape)) + 0 * p.sum()
    _, pullback = jax.vjp(f, x, params)
    want_x, want_p = pullback(cot)
    from helpers import run_kernel

    gx, gp, _ = run_kernel("corvane_nn_vjp", vjp_outs(x, params, context), x, params, context, prog, cot)
    np.testing.assert_allclose(gx, want_x, rtol=1e-6)
    np.testing.assert_array_equal(gp, want_p)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n, shape, ctx, batch, sets, p", CASES[:4] + CASES[-1:])
def test_jet_forward_returns_the_direction(run, dtype, n, shape, ctx, batch, sets, p):
    x, params, context, prog = operands(n, shape, ctx, batch, sets, p, dtype)
    k = 3
    dirs = np.random.default_rng(3).normal(size=(k, *shape)).astype(dtype)
    w = shape[0] * shape[1]
    (y,) = run("corvane_nn_jet_fwd", [((sets * n * k * 2 * w,), dtype)], x, params, context, prog, dirs)
    items = y.reshape(sets, n, k, 2, w)
    np.testing.assert_array_equal(items[:, :, :, 0, :], np.broadcast_to(dirs.reshape(k, w), (sets, n, k, w)))
    np.testing.assert_array_equal(items[:, :, :, 1, :], 0)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n, shape, ctx, batch, sets, p", CASES[:4] + CASES[-1:])
def test_jet_vjp_of_a_linear_program_is_zero(run, dtype, n, shape, ctx, batch, sets, p):
    x, params, context, prog = operands(n, shape, ctx, batch, sets, p, dtype)
    k = 2
    dirs = np.ones((k, *shape), dtype)
    w = shape[0] * shape[1]
    cot = np.random.default_rng(4).normal(size=(sets * n * k * 2 * w,)).astype(dtype)
    gx, gp, gc = run("corvane_nn_jet_vjp", vjp_outs(x, params, context), x, params, context, prog, dirs, cot)
    for g, like in ((gx, x), (gp, params), (gc, context)):
        assert g.dtype == dtype and g.shape == like.shape
        np.testing.assert_array_equal(g, 0)


def test_operand_shapes_do_not_matter(run):
    x, params, context, prog = operands(4, (2, 3), (0, 0), 0, 1, 2, np.float64)
    (a,) = run("corvane_nn_fwd", [((24,), np.float64)], x.reshape(-1), params.reshape(-1), context,
               prog.reshape(2, -1))
    np.testing.assert_array_equal(a, x.reshape(-1))


def pooled_cases(call):
    """Forward, VJP and jet calls long enough to be split over the pool."""
    rng = np.random.default_rng(6)
    n, sets = 2001, 3
    prog = np.array(program([], r0=2, w0=3, rc=1, wc=2, p=2))
    x, p, c = rng.normal(size=(n, 6)), rng.normal(size=6), rng.normal(size=2)
    cot = rng.normal(size=(sets, n, 6))
    out = call("corvane_nn_fwd", [((sets, n, 6), np.float64)], x, p, c, prog)
    out += call("corvane_nn_vjp", [(x.shape, np.float64), (p.shape, np.float64), (c.shape, np.float64)],
                x, p, c, prog, cot)
    d = rng.normal(size=(2, 6))
    out += call("corvane_nn_jet_fwd", [((sets * n * 2 * 12,), np.float64)], x, p, c, prog, d)
    return out


def test_results_do_not_depend_on_thread_count():
    assert_same_bits_on_one_cpu(pooled_cases)
# ---- messages ------------------------------------------------------------------------------------


def call_error(target, n=4, r0=2, w0=3, rc=0, wc=0, p=2, x=None, params=None, context=None,
               prog=None, outs=None, extra=()):
    prog = zero_program(r0, w0, rc, wc, p) if prog is None else np.asarray(prog, np.float64)
    x = np.zeros(n * r0 * w0) if x is None else x
    params = np.zeros(max(p, 1)) if params is None else params
    context = np.zeros(rc * wc) if context is None else context
    if outs is None:
        outs = [x.shape] if target == "corvane_nn_fwd" else [x.shape, params.shape, context.shape]
        if target == "corvane_nn_jet_fwd":
            outs = [(2 * n * r0 * w0,)]
    return kernel_error(target, [(o, np.float64) for o in outs], x, params, context, prog, *extra)


TARGETS = ["corvane_nn_fwd", "corvane_nn_vjp", "corvane_nn_jet_fwd", "corvane_nn_jet_vjp"]


def extra_operands(target, n):
    """Directions (K = 1) and cotangents sized for one parameter set of a 2 x 3 identity program."""
    return {
        "corvane_nn_fwd": (),
        "corvane_nn_vjp": (np.zeros(n * 6),),
        "corvane_nn_jet_fwd": (np.zeros(6),),
        "corvane_nn_jet_vjp": (np.zeros(6), np.zeros(2 * n * 6)),
    }[target]


@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(prog=[2, 0, 2, 3, 0, 0, 2, 0]), "nn program operation 0: unknown program version"),
        (dict(prog=program([(1, 3, 4, 0, -1, 0), (6, 2), (6, 2), (1, 3, 4, 0, -1)], p=2)),
         "nn program operation 0: parameter region outside the parameter vector"),
        (dict(prog=program([(6, 2), (6, 2), (6, 2), (1, 3, 4, -1, -1)], p=2)),
         "nn program operation 3: dense record too short"),
        (dict(prog=[1, 0, 2, 3, 0, 0, 2, 0, 1]), "nn program operation 0: trailing entries after the last record"),
        (dict(x=np.zeros(7), r0=1, w0=2), "nn: input length 7 is not a multiple of 2"),
        (dict(params=np.zeros(0), p=0), "nn: parameter length 0 is not a multiple of 1"),
        (dict(params=np.zeros(5), p=2), "nn: parameter length 5 is not a multiple of 2"),
        (dict(rc=2, wc=2, context=np.zeros(6)), "nn: context length 6 is not a multiple of 4"),
        (dict(n=3, rc=2, wc=2, context=np.zeros(8)), "nn: context batch 2 must be one or 3"),
    ],
)
def test_preparation_messages(target, kwargs, message):
    err = call_error(target, extra=extra_operands(target, kwargs.get("n", 4)), **kwargs)
    assert err.endswith(message), err


@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("prog, index, message", [pytest.param(*row[1:], id=row[0]) for row in MISSING_WEIGHTS])
def test_a_missing_weight_is_refused_by_every_target(target, jit, prog, index, message):
    _, _, r0, w0, rc, wc, p, _ = prog[:8]
    n = 2
    x, params, context = np.zeros(n * r0 * w0), np.zeros(max(p, 1)), np.zeros(rc * wc)
    extra = {"corvane_nn_fwd": (), "corvane_nn_vjp": (np.zeros(n),), "corvane_nn_jet_fwd": (np.zeros(r0 * w0),),
             "corvane_nn_jet_vjp": (np.zeros(r0 * w0), np.zeros(2 * n))}[target]
    outs = [(n,)] if target in ("corvane_nn_fwd", "corvane_nn_jet_fwd") else [x.shape, params.shape, context.shape]
    with pytest.raises(Exception) as e:
        run_kernel(target, [(o, np.float64) for o in outs], x, params, context, np.array(prog), *extra, jit=jit)
    assert str(e.value).endswith(f"nn program operation {index}: {message}"), str(e.value)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("build", [pytest.param(b, id=i) for i, b in OPTIONAL_ABSENT])
def test_an_absent_optional_reference_reads_as_its_neutral_block_in_every_target(core, run, dtype, build):
    absent, neutral = np.array(build(-1, -1), dtype), np.array(build(ZEROS_AT, ONES_AT), dtype)
    _, _, r0, w0, rc, wc, p, _ = build(-1, -1)[:8]
    rng = np.random.default_rng(3)
    n = 5
    x, context = rng.normal(size=n * r0 * w0).astype(dtype), rng.normal(size=rc * wc).astype(dtype)
    params = (rng.normal(size=p) * 0.3).astype(dtype)
    params[ZEROS_AT:ONES_AT], params[ONES_AT:] = 0, 1
    rf, wf = core.nn_plan(build(-1, -1))[:2]
    outs = [((1, n * rf * wf), dtype)]
    (got,) = run("corvane_nn_fwd", outs, x, params, context, absent)
    (want,) = run("corvane_nn_fwd", outs, x, params, context, neutral)
    assert np.isfinite(want).all()
    np.testing.assert_array_equal(got, want)
    # The VJP and the jets read them alike; an absent block takes no cotangent.
    cot = rng.normal(size=n * rf * wf).astype(dtype)
    got = run("corvane_nn_vjp", vjp_outs(x, params, context), x, params, context, absent, cot)
    want = run("corvane_nn_vjp", vjp_outs(x, params, context), x, params, context, neutral, cot)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1][:ZEROS_AT], want[1][:ZEROS_AT])
    np.testing.assert_array_equal(got[1][ZEROS_AT:], 0)
    np.testing.assert_array_equal(got[2], want[2])
    d = rng.normal(size=r0 * w0).astype(dtype)
    jet_outs = [((n * 2 * rf * wf,), dtype)]
    np.testing.assert_array_equal(run("corvane_nn_jet_fwd", jet_outs, x, params, context, absent, d)[0],
                                  run("corvane_nn_jet_fwd", jet_outs, x, params, context, neutral, d)[0])
    jcot = rng.normal(size=n * 2 * rf * wf).astype(dtype)
    got = run("corvane_nn_jet_vjp", vjp_outs(x, params, context), x, params, context, absent, d, jcot)
    want = run("corvane_nn_jet_vjp", vjp_outs(x, params, context), x, params, context, neutral, d, jcot)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1][:ZEROS_AT], want[1][:ZEROS_AT])
    np.testing.assert_array_equal(got[1][ZEROS_AT:], 0)
    np.testing.assert_array_equal(got[2], want[2])


@pytest.mark.parametrize("target", TARGETS)
def test_a_tiny_program_with_huge_stages_is_refused(target):
    # An input-convex layer down to width 0, a dense layer of no inputs to a stage of 4 * 10^8 elements,
    # and an input-convex layer of the program input back to width 1: 24 entries, 3 parameters.
    prog = program([(4, 0, 0, -1, 0, -1, 0), (1, 0, 200_000_000, 0, -1, 0), (4, 0, 1, -1, 0, -1, 0)], p=3)
    outs = {"corvane_nn_fwd": [(4,)], "corvane_nn_jet_fwd": [(8,)]}.get(target, [(12,), (3,), (0,)])
    extra = {"corvane_nn_fwd": (), "corvane_nn_vjp": (np.zeros(4),), "corvane_nn_jet_fwd": (np.zeros(6),),
             "corvane_nn_jet_vjp": (np.zeros(6), np.zeros(8))}[target]
    err = call_error(target, n=2, p=3, prog=prog, outs=outs, extra=extra)
    assert "nn: work buffer of " in err and err.endswith("exceeds the limit of 1073741824 bytes"), err


def test_context_batches_that_pass(run):
    prog = zero_program(1, 2, 2, 2, p=1)
    x = np.zeros(6)
    for context in (np.zeros(4), np.zeros(12)):  # shared, per sample
        (y,) = run("corvane_nn_fwd", [((6,), np.float64)], x, np.zeros(1), context, prog)
    # n = 0 with an empty context: the batch 0 equals n.
    (y,) = run("corvane_nn_fwd", [((0,), np.float64)], np.zeros(0), np.zeros(1), np.zeros(0), prog)
    assert y.size == 0


@pytest.mark.parametrize(
    "target, outs, extra, message",
    [
        ("corvane_nn_fwd", [(25,)], (), "nn: output length mismatch"),
        ("corvane_nn_fwd", [(23,)], (), "nn: output length mismatch"),
        ("corvane_nn_vjp", [(24,), (3,), (0,)], (np.zeros(24),), "nn: gradient length mismatch"),
        ("corvane_nn_vjp", [(24,), (2,), (1,)], (np.zeros(24),), "nn: gradient length mismatch"),
        ("corvane_nn_vjp", [(24,), (3,), (0,)], (np.zeros(25),), "nn: gradient length mismatch"),
        ("corvane_nn_vjp", [(24,), (2,), (0,)], (np.zeros(25),), "nn: cotangent length mismatch"),
        # no directions (K = 0) is an empty jet, not 48 values
        ("corvane_nn_jet_fwd", [(48,)], (np.zeros(0),), "nn jet: output length mismatch"),
        ("corvane_nn_jet_fwd", [(48,)], (np.zeros(7),), "nn jet: directions must be [K, 6]"),
        ("corvane_nn_jet_fwd", [(48,)], (np.zeros(12),), "nn jet: output length mismatch"),
        ("corvane_nn_jet_fwd", [(96,)], (np.zeros(6),), "nn jet: output length mismatch"),
        ("corvane_nn_jet_vjp", [(24,), (1,), (0,)], (np.zeros(6), np.zeros(48)), "nn: gradient length mismatch"),
        ("corvane_nn_jet_vjp", [(24,), (2,), (0,)], (np.zeros(7), np.zeros(48)), "nn jet: directions must be [K, 6]"),
        ("corvane_nn_jet_vjp", [(24,), (2,), (0,)], (np.zeros(12), np.zeros(48)), "nn jet: cotangent length mismatch"),
    ],
)
def test_result_and_cotangent_messages(target, outs, extra, message):
    err = call_error(target, outs=outs, extra=extra)
    assert err.endswith(message), err


def attention_chain(R=1000, E=4, k=7, rc=5, wc=3):
    """Self, prefix, cross and pooled attention in turn, and the products per evaluation they count:
    query rows x key rows x width each."""
    refs, cross = attention_refs(E, E), attention_refs(wc, E)
    recs = [(18, E, 2, *refs), (23, E, 2, k, *refs), (19, E, 2, *cross), (21, E, 2, 64, *refs)]
    return program(recs, r0=R, w0=E, rc=rc, wc=wc, p=68), R * R * E + R * k * E + R * rc * E + 1 * R * E


@pytest.mark.parametrize("target, n, K, budget", [
    ("corvane_nn_fwd", 600, 1, 2**32),
    ("corvane_nn_vjp", 150, 1, 2**30),
    ("corvane_nn_jet_fwd", 25, 3, 2**29),
    ("corvane_nn_jet_vjp", 6, 3, 2**27),
])
def test_attention_budget_messages(target, n, K, budget):
    # Two parameter sets: evaluations are samples x sets (x directions), just over each budget.
    prog, products = attention_chain()
    sets, size = 2, 4000
    assert budget < n * sets * K * products < budget * 1.2
    outs = {"corvane_nn_fwd": [(sets * n * 4,)], "corvane_nn_jet_fwd": [(sets * n * K * 2 * 4,)]}.get(
        target, [(n * size,), (sets * 68,), (15,)])
    extra = {"corvane_nn_fwd": (), "corvane_nn_vjp": (np.zeros(sets * n * 4),),
             "corvane_nn_jet_fwd": (np.zeros(K * size),),
             "corvane_nn_jet_vjp": (np.zeros(K * size), np.zeros(sets * n * K * 2 * 4))}[target]
    err = call_error(target, n=n, r0=1000, w0=4, rc=5, wc=3, p=68, params=np.zeros(sets * 68), prog=prog,
                     outs=outs, extra=extra)
    assert err.endswith(f"nn: attention of {products} products for each of {n * sets * K} evaluations exceeds the "
                        f"budget of {budget} products"), err


# ---- fuzzing the targets' validation -------------------------------------------------------------

from test_nn_plan import INVALID, MESSAGES, VALID, mutate  # noqa: E402

TARGET_MESSAGES = ("nn: input length ", "nn: parameter length ", "nn: context length ", "nn: context batch ",
                   "nn: output length mismatch", "nn: work buffer of ", "nn: attention of ")


def test_fuzzed_programs_through_the_targets(core):
    rng = random.Random(7)
    seeds = [p for _, p, _ in VALID] + [p for _, p, _, _ in INVALID]
    for trial in range(250):
        prog = mutate(rng, rng.choice(seeds))
        try:
            rf, wf, r0, w0, rc, wc, p, _, _ = core.nn_plan(prog)
            if p > 10_000_000:
                continue  # a parameter set beyond memory
            n, k = (2, 1) if r0 * w0 < 10_000 else (0, 1)
            x, params = np.zeros(n * r0 * w0), np.zeros(max(p, 1))
            context, out = np.zeros(k * rc * wc if rc * wc < 10_000 else 0), (n * rf * wf,)
        except ValueError:
            x, params, context, out = np.zeros(6), np.zeros(1), np.zeros(0), (6,)
        if out[0] > 10_000_000:
            continue
        try:
            err = kernel_error("corvane_nn_fwd", [(out, np.float64)], x, params, context, np.array(prog))
        except AssertionError:
            continue  # ran: a program without records
        text = err.split("INVALID_ARGUMENT: ", 1)[-1]
        if text.startswith("nn program operation "):
            message = text.split(": ", 1)[1]
            assert message in MESSAGES, text
        else:
            assert text.startswith(TARGET_MESSAGES), text
