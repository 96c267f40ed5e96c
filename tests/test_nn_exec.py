"""corvane_nn_fwd on real programs: every operation against the jax.numpy reference interpreter in
all four lane kinds, and the bit-identities the lane executors promise."""

import math
import os
import pathlib

import numpy as np
import pytest

import elementary_model as model
from helpers import assert_bits_as_recorded, assert_same_bits_on_one_cpu, kernel_error, run_kernel
from nn_programs import program
from nn_reference import reference_batch
import ours

# A shared context this large sends a program to the 4-lane kinds; none keeps it on the wide kinds.
NARROW_CONTEXT = 33000


class Params:
    """Hands out consecutive parameter blocks."""

    def __init__(self):
        self.size = 0
        self.fixed = {}

    def __call__(self, n, value=None):
        at = self.size
        self.size += n
        if value is not None:
            self.fixed[at] = value
        return at


def dense(pb, i, o, act=0, bias=True):
    return (1, i, o, pb(i * o), pb(o) if bias else -1, act)


def mlp_case(act):
    pb = Params()
    return [dense(pb, 3, 5, act), dense(pb, 5, 6, act, bias=False), dense(pb, 6, 2)], (2, 3), pb.size


def variants_case(code, act, extra):
    pb = Params()
    recs = [dense(pb, 3, 4, 3)]
    w, b = pb(7 * 4), pb(7)
    if code == 2:
        rank = extra
        tail = (rank, pb(rank * 4), pb(rank * 7), 0.7)
    elif code == 3:
        tail = (1, -1, 0, -0.0)
    else:
        tail = (extra,)
    recs.append((code, 4, 7, w, b, act, *tail))
    return recs, (3, 3), pb.size


def icnn_case(zw):
    pb = Params()
    recs = [dense(pb, 3, 4, 2)] if zw else []
    recs.append((4, zw, 5, pb(5 * zw) if zw else -1, pb(5 * 3), pb(5), 5))
    return recs, (2, 3), pb.size


def stage_case():
    pb = Params()
    recs = [
        (7, 0),
        dense(pb, 3, 3, 3),
        (8, 0),
        (22, 3, 4),
        (22, 4, 3),
        (9,),
        (7, 2),
        (26,),
        (7, 1),
        (25, 2),
        (27, 1, 0),
        (27, 1, 1),
        (32, 1),
        (20,),
    ]
    return recs, (4, 3), pb.size


def grid_patch_case():
    return [(28, 2, 2, 2), (29, 2, 4, 1, 2), (35, 1, 2, 2), (28, 1, 8, 1)], (8, 2), 0


def norm_case():
    pb = Params()
    recs = [
        dense(pb, 3, 4, 7),
        (11, 4, pb(4), pb(4)),
        (11, 4, -1, -1),
        (12, -1.5, 2.0),
        (13, 0.5),
        (15, 4, pb(4), pb(4), 0),
        (15, 4, pb(4), pb(4), 1),
        (16, 4),
        (33, 2, pb(4), -1),
        (33, 4, -1, pb(4)),
    ]
    return recs, (3, 3), pb.size


def activations_case():
    return [(6, a) for a in (3, 4, 2, 6, 5, 8, 7, 9, 1, 0)], (2, 3), 0


def attn_refs(pb, qin, kvin, e, biases=True):
    b = lambda: pb(e) if biases else -1
    return (pb(e * qin), b(), pb(e * kvin), b(), pb(e * kvin), b(), pb(e * e), b())


ATTENTION_CASES = {
    "self_attention": lambda pb: ([(18, 4, 2, *attn_refs(pb, 4, 4, 4))], (5, 4), (0, 0)),
    "self_attention_one_head": lambda pb: ([(18, 4, 1, *attn_refs(pb, 4, 4, 4, False))], (3, 4), (0, 0)),
    "cross_attention": lambda pb: ([(19, 4, 2, *attn_refs(pb, 4, 5, 4))], (5, 4), (3, 5)),
    "attention_pool": lambda pb: ([(21, 4, 4, pb(4), *attn_refs(pb, 4, 4, 4)), dense(pb, 4, 2, 3)], (5, 4), (0, 0)),
    "prefix_attention": lambda pb: ([(23, 4, 2, 2, *attn_refs(pb, 4, 4, 4))], (5, 4), (0, 0)),
    "slice_attention": lambda pb: ([(17, 4, 2, 3, 3, pb(24), pb(6), pb(24), -1, pb(9), pb(3), pb(2, 0.7),
                                     pb(9), pb(9), pb(9), pb(24), pb(4))], (6, 4), (0, 0)),
    "slice_attention_one_slice": lambda pb: ([(17, 4, 1, 2, 1, pb(8), -1, pb(8), pb(2), pb(2), -1, pb(1, -1.3),
                                               pb(4), pb(4), pb(4), pb(8), -1)], (3, 4), (0, 0)),
}


def physics_case(pb):
    ins = [(1, 0), (1, 1), (2, pb(1)), (0, 1.5), (3, 0, 1), (5, 4, 2), (6, 5, 3), (7, 6), (8, 0, 2),
           (8, 1, -3), (9, 0), (15, 1), (10, 11), (11, 11), (12, 0), (13, 1), (14, 0), (16, 1), (17, 5),
           (18, 6), (19, 0), (20, 1), (21, 4), (22, 0, 1), (23, 0, 1), (24, 0, 1, 4, 0, 5), (24, 0, 1, 4, 1, 5),
           (8, 11, 0.5), (4, 0, 1), (8, 0, 0)]
    flat = []
    for code, *ops in ins:
        flat += [code, *ops, *([0] * (5 - len(ops)))]
    outs = list(range(len(ins))) + [3, 0]
    return [(24, 2, len(outs), len(ins), *flat, *outs)], (3, 2), (0, 0)


OTHER_CASES = {
    "physics": physics_case,
    "table": lambda pb: ([(30, 3, 2, pb(9), 0), (30, 1, 6, pb(3), 1)], (6, 3), (0, 0)),
    "table_channel_major": lambda pb: ([(30, 3, 2, pb(9), 1), (30, 6, 1, pb(18), 1)], (6, 3), (0, 0)),
    "time_aggregation": lambda pb: ([(31, 3, pb(27), pb(3)), dense(pb, 3, 2)], (6, 3), (0, 0)),
    "time_aggregation_plain": lambda pb: ([(31, 2, pb(18), -1)], (6, 3), (0, 0)),
    "time_aggregation_four": lambda pb: ([(31, 4, pb(4 * 4), pb(2))], (8, 2), (0, 0)),
}


def build(name):
    if name in ATTENTION_CASES or name in OTHER_CASES:
        pb = Params()
        recs, shape, ctx = {**ATTENTION_CASES, **OTHER_CASES}[name](pb)
        return recs, shape, pb, ctx
    if name.startswith("mlp"):
        return mlp_case(int(name[3:]))
    if name == "features":
        pb = Params()
        recs = [(10, 3, 2, pb(6), 1)]
        om, ph, th = pb(5 * 7), pb(5), pb(1)
        recs.append((14, 7, 5, om, ph, th))
        recs.append((10, 5, 1, pb(5), 0))
        return recs, (2, 3), pb.size
    return {
        "lowrank": lambda: variants_case(2, 4, 2),
        "lowrank0": lambda: variants_case(2, 0, 0),
        "monotone": lambda: variants_case(3, 5, None),
        "monotone_tanh": lambda: variants_case(3, 3, None),
        "monotone_linear": lambda: variants_case(3, 0, None),
        "lipschitz": lambda: variants_case(5, 1, 0.5),
        "lipschitz_loose": lambda: variants_case(5, 6, 1e9),
        "icnn": lambda: icnn_case(4),
        "icnn_x0": lambda: icnn_case(0),
        "stages": stage_case,
        "grid_patch": grid_patch_case,
        "norms": norm_case,
        "activations": activations_case,
    }[name]()


CASE_NAMES = [f"mlp{a}" for a in range(10)] + [
    "lowrank", "lowrank0", "monotone", "monotone_tanh", "monotone_linear", "lipschitz",
    "lipschitz_loose", "icnn", "icnn_x0", "stages", "grid_patch", "norms", "activations", "features",
    *ATTENTION_CASES, *OTHER_CASES,
]

TOL = {np.float64: dict(rtol=1e-9, atol=1e-11), np.float32: dict(rtol=2e-4, atol=2e-5)}


def operands(name, dtype, n=7, sets=2, narrow=False, seed=0, context_batch=1):
    recs, (r0, w0), p, *ctx = build(name)
    fixed = {}
    if isinstance(p, Params):
        fixed, p = p.fixed, p.size
    rng = np.random.default_rng(seed)
    rc, wc = ctx[0] if ctx else (0, 0)
    if rc * wc == 0:
        rc, wc = (1, NARROW_CONTEXT) if narrow else (0, 0)
        context = np.zeros(rc * wc, dtype)
    else:
        if narrow:  # more context rows than the wide kinds hold
            rc = NARROW_CONTEXT // wc + 1
        context = rng.normal(size=(context_batch, rc, wc)).astype(dtype)
    prog = np.array(program(recs, r0=r0, w0=w0, rc=rc, wc=wc, p=max(p, 1)), dtype)
    x = rng.normal(size=(n, r0 * w0)).astype(dtype)
    params = (rng.normal(size=(sets, max(p, 1))) * 0.6).astype(dtype)
    if name == "norms":  # positive scales for the standardisation
        params = np.abs(params) + 0.5
    for at, value in fixed.items():
        params[:, at] = value
    return prog, x, params, context


def forward(prog, x, params, context, out_size, jit=False):
    sets, n = params.shape[0], x.shape[0]
    (y,) = run_kernel("corvane_nn_fwd", [((sets, n, out_size), x.dtype)], x, params, context, prog, jit=jit)
    return y


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("name", CASE_NAMES)
def test_matches_the_reference_in_every_lane_kind(name, dtype):
    prog, x, params, context = operands(name, dtype)
    want = reference_batch(np.asarray(prog, np.float64), x, params, context)
    wide = forward(prog, x, params, context, want.shape[-1])
    np.testing.assert_allclose(wide, want, **TOL[dtype])
    prog_n, _, _, context_n = operands(name, dtype, narrow=True)
    narrow = forward(prog_n, x, params, context_n, want.shape[-1], jit=True)
    if prog_n[4] * prog_n[5] == NARROW_CONTEXT:
        # The 4-lane and the wide kind of one precision give the same bits per sample.
        np.testing.assert_array_equal(narrow.view(np.uint8), wide.view(np.uint8))
    else:  # a real context, grown to reach the 4-lane kinds
        want_n = reference_batch(np.asarray(prog_n, np.float64), x, params, context_n)
        np.testing.assert_allclose(narrow, want_n, **TOL[dtype])


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_cross_attention_with_a_context_per_sample(dtype):
    prog, x, params, context = operands("cross_attention", dtype, n=9, context_batch=9, seed=2)
    want = reference_batch(np.asarray(prog, np.float64), x, params, context)
    np.testing.assert_allclose(forward(prog, x, params, context, want.shape[-1]), want, **TOL[dtype])


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_a_sample_does_not_depend_on_its_group(dtype):
    prog, x, params, context = operands("norms", dtype, n=37, sets=1, seed=3)
    size = 12  # 3 rows of 4
    together = forward(prog, x, params, context, size)
    for k in (0, 5, 16, 36):
        alone = forward(prog, x[k:k + 1], params, context, size)
        np.testing.assert_array_equal(alone[:, 0], together[:, k])
    # A group whose other lanes hold NaN leaves the sample unchanged.
    poisoned = x[:3].copy()
    poisoned[1:] = np.nan
    np.testing.assert_array_equal(forward(prog, poisoned, params, context, size)[:, 0], together[:, 0])


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_large_batches_take_wider_groups_with_the_same_bits(dtype):
    # A batch of several groups per worker runs the forward's widest kind (elements of two registers
    # where the target has 512-bit ones), a small one the wide kind: the same bits per sample. 13 and
    # 9 units run in blocks of eight, four and one; the last group is partial.
    pb = Params()
    recs = [dense(pb, 3, 13, 3), dense(pb, 13, 9, 4), dense(pb, 9, 4, bias=False)]
    rng = np.random.default_rng(6)
    prog = np.array(program(recs, r0=1, w0=3, p=pb.size), dtype)
    x = rng.normal(size=(4 * 32 * len(os.sched_getaffinity(0)) + 13, 3)).astype(dtype)
    params = (rng.normal(size=(1, pb.size)) * 0.6).astype(dtype)
    context = np.zeros(0, dtype)
    large = forward(prog, x, params, context, 4)
    np.testing.assert_allclose(large, reference_batch(np.asarray(prog, np.float64), x, params, context),
                               **TOL[dtype])
    for lo, hi in ((0, 45), (x.shape[0] - 40, x.shape[0])):
        np.testing.assert_array_equal(forward(prog, x[lo:hi], params, context, 4), large[:, lo:hi])


def attention_results():
    """{case: bits} of the forward, VJP and jet of every attention case and the softmax rows of the
    norms case, f64 and f32, wide and 4-lane kinds, with a NaN sample and a large one."""
    out = {}
    for name in [*ATTENTION_CASES, "norms"]:
        for dtype in (np.float64, np.float32):
            for n, narrow in ((3, False), (17, True)):
                prog, x, params, context = operands(name, dtype, n=n, narrow=narrow, seed=8)
                x[1, 0], x[-1] = np.nan, x[-1] * 30
                sets, size = params.shape[0], int(core_plan(prog)[0] * core_plan(prog)[1])
                case = f"{name} {np.dtype(dtype).name} n={n}"
                out[f"{case} forward"] = y = forward(prog, x, params, context, size)
                cot = np.random.default_rng(n).normal(size=y.shape).astype(dtype)
                grads = run_kernel("corvane_nn_vjp", [(a.shape, dtype) for a in (x, params, context)],
                                   x, params, context, prog, cot)
                out.update({f"{case} vjp {w}": g for w, g in zip(("dx", "dparams", "dcontext"), grads)})
                if n == 3:
                    dirs = np.random.default_rng(1).normal(size=(2, x.shape[1])).astype(dtype)
                    out[f"{case} jet"] = jet = run_kernel("corvane_nn_jet_fwd", [((sets, n, 2, 2, size), dtype)],
                                                          x, params, context, prog, dirs)[0]
                    grads = run_kernel("corvane_nn_jet_vjp", [(a.shape, dtype) for a in (x, params, context)],
                                       x, params, context, prog, dirs, np.ones_like(jet))
                    out.update({f"{case} jet vjp {w}": g for w, g in zip(("dx", "dparams", "dcontext"), grads)})
    return out


def core_plan(prog):
    from corvane import _core
    return _core.nn_plan([float(v) for v in prog])


# Written once by helpers.write_bits_table(attention_results(), ATTENTION_BITS).
ATTENTION_BITS = pathlib.Path(__file__).parent / "recorded" / "attention.json"


def test_attention_bits_as_recorded():
    # Recorded from the build whose softmax took one lane at a time and whose attention summed each
    # column over the keys in its own pass (with the jet reverse of dense layers already forming its
    # derivative jet from the stored output): the vector softmax and the key-major sums keep every bit.
    assert_bits_as_recorded(attention_results(), ATTENTION_BITS)


def test_attention_within_its_budget_runs_in_seconds():
    # Self attention over 2048 rows of width 16 in four heads: 2^26 products per sample, so 64 samples
    # are the forward's whole budget of 2^32 (65 are refused). Two samples against jax.numpy.
    import time
    E, R, n = 16, 2048, 64
    pb = Params()
    recs = [(18, E, 4, *attn_refs(pb, E, E, E))]
    rng = np.random.default_rng(12)
    prog = np.array(program(recs, r0=R, w0=E, p=pb.size), np.float32)
    x = rng.normal(size=(n, R * E)).astype(np.float32)
    params = (rng.normal(size=(1, pb.size)) * 0.3).astype(np.float32)
    t0 = time.perf_counter()
    y = forward(prog, x, params, np.zeros(0, np.float32), R * E)
    elapsed = time.perf_counter() - t0
    want = reference_batch(np.asarray(prog, np.float64), x[[0, n - 1]], params, np.zeros(0))
    np.testing.assert_allclose(y[:, [0, n - 1]], want, rtol=2e-3, atol=2e-4)
    assert elapsed < 60.0, elapsed
    x = np.concatenate([x, x[:1]])
    err = kernel_error("corvane_nn_fwd", [((1, n + 1, R * E), np.float32)], x, params, np.zeros(0, np.float32), prog)
    assert "nn: attention of 67108864 products for each of 65 evaluations exceeds the budget of 4294967296" in err


def test_dirty_work_buffers_change_nothing():
    prog, x, params, context = operands("stages", np.float64, n=40, seed=4)
    size = 6
    clean = forward(prog, x, params, context, size)
    # A larger program full of NaN and infinities leaves its values in the pooled buffers.
    junk_prog, jx, jp, jc = operands("norms", np.float64, n=40, seed=5)
    forward(junk_prog, np.full_like(jx, np.nan), jp, jc, 12)
    forward(junk_prog, np.full_like(jx, np.inf), jp, jc, 12)
    np.testing.assert_array_equal(forward(prog, x, params, context, size), clean)


# ---- rounding that a reference cannot see --------------------------------------------------------


def test_dense_fuses_in_f32_and_never_in_f64():
    e32, e64 = 2.0 ** -12, 2.0 ** -27
    prog32 = np.array(program([(1, 1, 1, 0, 1, 0)], r0=1, w0=1, p=2), np.float32)
    y32 = forward(prog32, np.array([[1 + e32]], np.float32),
                  np.array([[1 + e32, -(1 + 2 * e32)]], np.float32), np.zeros(0, np.float32), 1)
    assert y32[0, 0, 0] == np.float32(2.0 ** -24)
    prog64 = np.array(program([(1, 1, 1, 0, 1, 0)], r0=1, w0=1, p=2))
    y64 = forward(prog64, np.array([[1 + e64]]), np.array([[1 + e64, -(1 + 2 * e64)]]), np.zeros(0), 1)
    assert y64[0, 0, 0] == 0.0


def test_grid_coordinates_are_f32_values_in_every_kind():
    for dtype in (np.float64, np.float32):
        prog = np.array(program([(28, 1, 1, 4)], r0=4, w0=1, p=1), dtype)
        y = forward(prog, np.zeros((1, 4), dtype), np.zeros((1, 1), dtype), np.zeros(0, dtype), 16)
        np.testing.assert_array_equal(y.reshape(4, 4)[:, 3].astype(np.float64),
                                      [0, 0.3333333432674408, 0.6666666865348816, 1])


# ---- the executors' own elementary routines, against their step-by-step model ------------------


def _activation(code, values, dtype):
    x = np.asarray(values, dtype)[None, :]
    prog = np.array(program([(6, code)], r0=1, w0=x.shape[1], p=1), dtype)
    return forward(prog, x, np.zeros((1, 1), dtype), np.zeros(0, dtype), x.shape[1])[0, 0]


SAMPLES = np.concatenate([np.linspace(-120, 120, 2401), np.geomspace(1e-8, 50, 300),
                          -np.geomspace(1e-8, 50, 300), [0.0, -0.0, np.inf, -np.inf, np.nan,
                                                         -745.2, -745.1, 709.78, 709.8, 88.3, -87.3]])


@pytest.mark.parametrize("code, dtype, rendering", [
    (4, np.float64, model.sigmoid_f64),
    (2, np.float64, lambda x: x * model.sigmoid_f64(x)),
    (4, np.float32, model.sigmoid_f32),
    (3, np.float32, model.tanh_f32),
    (6, np.float32, model.gelu_f32),
])
def test_elementary_routines_are_bit_exact(code, dtype, rendering):
    x = SAMPLES.astype(dtype)
    with np.errstate(all="ignore"):
        want = rendering(x).astype(dtype)
    got = _activation(code, x, dtype)
    # Bits must agree; a NaN is a NaN whatever its sign.
    nan = np.isnan(want)
    np.testing.assert_array_equal(np.isnan(got), nan)
    np.testing.assert_array_equal(got[~nan].view(np.uint8), want[~nan].view(np.uint8))


@pytest.mark.sanitized
@pytest.mark.parametrize("n", [1, 13])
def test_tanh_f64_rows_are_bit_exact(n):
    # A row's numbers are sorted by the arm of expm1 they take (the series below |x| = 0.25, the
    # exponential above, +-1 beyond 20) and put back: each sample in its own order, so registers mix
    # arms, and a NaN sends only its own block through the unsorted path.
    rng = np.random.default_rng(n)
    x = np.stack([rng.permutation(SAMPLES) for _ in range(n)])
    prog = np.array(program([(6, 3)], r0=1, w0=x.shape[1], p=1))
    got = forward(prog, x, np.zeros((1, 1)), np.zeros(0), x.shape[1])[0]
    want = model.tanh_f64(x)
    nan = np.isnan(want)
    np.testing.assert_array_equal(np.isnan(got), nan)
    np.testing.assert_array_equal(got[~nan].view(np.uint64), want[~nan].view(np.uint64))


def test_exp_f64_through_softplus_and_documented_values():
    # softplus at x <= 0 is log1p(exp_f64(x)), log1p being the module's own.
    x = -np.abs(SAMPLES[np.isfinite(SAMPLES)])
    want = np.array([ours.log1p(v) for v in model.exp_f64(x)])
    np.testing.assert_array_equal(_activation(5, x, np.float64), want)
    assert model.exp_f64(np.array([1.0]))[0] == 2.7182818284590455
    assert model.exp_f64(np.array([-745.1]))[0] == 5e-324
    got = _activation(3, [-0.0, 21.0, -21.0, np.nan], np.float64)
    assert np.signbit(got[0]) and got[0] == 0 and got[1] == 1 and got[2] == -1 and np.isnan(got[3])
    f32 = _activation(9, [-1.0, np.nan, -0.0], np.float32)
    assert f32.view(np.uint32)[0] == 0xbc23d70a and np.isnan(f32[1]) and np.signbit(f32[2])


# ---- internal faults and threads -----------------------------------------------------------------


@pytest.mark.parametrize("record, size, message", [
    ((1, 3, 4, -1, -1, 0), 8, "dense weight W missing"),  # would read from 0, past the two parameters
    ((10, 3, 4, -1, 1), 22, "fourier weight B missing"),  # Fourier frequencies likewise
])
def test_a_negative_weight_reference_is_refused_before_anything_runs(record, size, message):
    prog = np.array(program([record], r0=2, w0=3, p=2))
    msg = kernel_error("corvane_nn_fwd", [((1, 5, size), np.float64)], np.zeros((5, 6)), np.zeros((1, 2)),
                       np.zeros(0), prog)
    assert msg.endswith(f"nn program operation 0: {message}"), msg
    # The process keeps working.
    ok, x, params, context = operands("mlp3", np.float64)
    np.testing.assert_allclose(forward(ok, x, params, context, 4),
                               reference_batch(np.asarray(ok), x, params), rtol=1e-9)


def pooled_cases(call):
    """Forward calls long enough to be split over the pool."""
    out = []
    for name, dtype in (("norms", np.float64), ("stages", np.float32), ("mlp6", np.float32)):
        prog, x, params, context = operands(name, dtype, n=3001, sets=2, seed=9)
        out.append(forward(prog, x, params, context, {"norms": 12, "stages": 6, "mlp6": 4}[name]))
    return out


def test_results_do_not_depend_on_thread_count():
    assert_same_bits_on_one_cpu(pooled_cases)
def test_physics_rounding_and_signed_zeros():
    ins = [(1, 0), (1, 1), (6, 0, 0), (7, 1), (22, 1, 3), (22, 3, 1), (21, 3), (8, 0, 0), (0, 7.0),
           (0, 9.0), (24, 0, 0, 8, 0, 9), (24, 0, 0, 8, 1, 9), (2, 0), (8, 0, -2)]
    flat = []
    for code, *ops in ins:
        flat += [code, *ops, *([0] * (5 - len(ops)))]
    outs = list(range(2, len(ins)))
    prog = program([(24, 2, len(outs), len(ins), *flat, *outs)], r0=1, w0=2, p=1)
    for dtype in (np.float64, np.float32):
        y = forward(np.array(prog, dtype), np.array([[49.0, 0.0]], dtype), np.array([[0.1]], dtype),
                    np.zeros(0, dtype), len(outs))[0, 0]
        f = dtype
        want = [f(49) * (f(1) / f(49)), -0.0, 0.0, -0.0, 0.0, 1.0, 7.0, 9.0, 9.0, 7.0, f(0.1),
                f(1) / (f(49) * f(49))]
        np.testing.assert_array_equal(y, np.array(want, dtype))
        np.testing.assert_array_equal(np.signbit(y), np.signbit(np.array(want, dtype)))
        if dtype == np.float64:  # a product with the reciprocal, not a division
            assert y[0] == 0.9999999999999999
