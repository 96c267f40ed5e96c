"""corvane_nn_jet_fwd and corvane_nn_jet_vjp on real programs: the first and second directional
derivatives against nested jax.jvp of the reference interpreter, the jet VJP against jax.vjp of that
composition and against central differences of corvane_nn_vjp, asymmetric seeds, and bit identity
whatever the thread count."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest

from corvane import _core
from helpers import assert_same_bits_on_one_cpu, kernel_error, run_kernel
from nn_programs import program
from nn_reference import reference_forward
from test_nn_exec import CASE_NAMES, operands

JET_CASES = [name for name in CASE_NAMES if name != "spectral"]


def sizes(prog):
    rf, wf, r0, w0, rc, wc, *_ = _core.nn_plan([float(v) for v in prog])
    return rf * wf, r0 * w0, rc * wc


def jet_fwd(prog, x, params, context, dirs, jit=False):
    w, _, _ = sizes(prog)
    sets, n, k = params.shape[0], x.shape[0], dirs.shape[0]
    (y,) = run_kernel("corvane_nn_jet_fwd", [((sets, n, k, 2, w), x.dtype)], x, params, context, prog, dirs,
                      jit=jit)
    return y


def jet_vjp(prog, x, params, context, dirs, cot, jit=False):
    outs = [(x.shape, x.dtype), (params.shape, x.dtype), (context.shape, x.dtype)]
    return run_kernel("corvane_nn_jet_vjp", outs, x, params, context, prog, dirs, cot, jit=jit)


def reference_jet(prog, x, params, context, dirs):
    """(sets, n, K, 2, w): J d and d^T H d by nested jax.jvp of the reference, in f64."""
    prog = np.asarray(prog, np.float64)
    _, r, c = sizes(prog)
    n = x.shape[0]
    x, params, context, dirs = (jnp.asarray(a, jnp.float64) for a in (x, params, context, dirs))
    shared = c > 0 and context.size == c
    ctx = jnp.zeros((n, 0)) if c == 0 else (
        jnp.broadcast_to(context.reshape(1, -1), (n, c)) if shared else context.reshape(n, -1))

    def item(p, xs, cs, d):
        f = lambda z: reference_forward(prog, z, p, cs)
        g = lambda z: jax.jvp(f, (z,), (d,))[1]
        first, second = jax.jvp(g, (xs,), (d,))
        return jnp.stack([first, second])

    over_dirs = lambda p, xs, cs: jax.vmap(lambda d: item(p, xs, cs, d))(dirs.reshape(-1, r))
    return jax.vmap(lambda p: jax.vmap(lambda xs, cs: over_dirs(p, xs, cs))(x, ctx))(params)


def reference_jet_and_pullback(prog, x, params, context, dirs):
    x, params, context, dirs = (jnp.asarray(np.asarray(a, np.float64)) for a in (x, params, context, dirs))
    return jax.vjp(lambda a, b, c: reference_jet(prog, a, b, c, dirs), x, params, context)


TOL = {np.float64: dict(rtol=1e-8, atol=1e-9), np.float32: dict(rtol=2e-3, atol=2e-4)}


def close(got, want, dtype):
    scale = max(1.0, float(np.max(np.abs(want), initial=0.0)))
    np.testing.assert_allclose(got, want, rtol=TOL[dtype]["rtol"], atol=TOL[dtype]["atol"] * scale)


def jet_operands(name, dtype, k=2, **kw):
    prog, x, params, context = operands(name, dtype, n=3, **kw)
    _, r, _ = sizes(prog)
    dirs = np.random.default_rng(11).normal(size=(k, r)).astype(dtype)
    return prog, x, params, context, dirs


@pytest.mark.parametrize("name", JET_CASES)
def test_jet_forward_and_vjp_match_nested_jvp_of_the_reference(name):
    """Both parameter types against one f64 reference: the f32 operands are exact in f64, and the jet
    executors compute in f64 for both, so only the f32 rounding of the results differs."""
    prog32, x32, params32, context32, dirs32 = jet_operands(name, np.float32)
    want, pullback = reference_jet_and_pullback(prog32, x32, params32, context32, dirs32)
    want = np.asarray(want)
    cot = np.random.default_rng(5).normal(size=want.shape)
    want_g = [np.asarray(g) for g in pullback(jnp.asarray(cot))]
    for dtype in (np.float64, np.float32):
        ops = [np.asarray(a).astype(dtype) for a in (prog32, x32, params32, context32, dirs32)]
        close(jet_fwd(*ops, jit=dtype == np.float32), want, dtype)
        got_g = jet_vjp(*ops, cot.astype(dtype), jit=dtype == np.float64)
        for g, w in zip(got_g, want_g):
            close(g, w, dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("name", JET_CASES)
def test_directions_run_together_with_the_bits_of_one_at_a_time(name, dtype):
    """Several directions share one sample's value steps (a lane each, the last group padded); every
    direction keeps the bits of a call with that direction alone."""
    prog, x, params, context, dirs = jet_operands(name, dtype, k=11)
    together = jet_fwd(prog, x, params, context, dirs)
    for k in range(dirs.shape[0]):
        alone = jet_fwd(prog, x, params, context, dirs[k:k + 1])
        np.testing.assert_array_equal(together[:, :, k:k + 1], alone)


@pytest.mark.parametrize("name", ["mlp3", "stages", "grid_patch", "activations", "norms"])
def test_vjp_directions_run_together_with_the_bits_of_one_at_a_time(name):
    """K = 11 (a full group and a padded one), one parameter set: each sample's input and context
    cotangents are the directions' own cotangents summed in direction order, so a call per direction
    gives the same bits; the parameter cotangents gain the directions in another grouping, so they
    agree closely."""
    prog, x, params, context, dirs = jet_operands(name, np.float64, k=11, context_batch=3, sets=1)
    sets, n = params.shape[0], x.shape[0]
    w, _, _ = sizes(prog)
    cot = np.random.default_rng(3).normal(size=(sets, n, 11, 2, w))
    together = jet_vjp(prog, x, params, context, dirs, cot)
    alone = [jet_vjp(prog, x, params, context, dirs[k:k + 1], cot[:, :, k:k + 1]) for k in range(11)]
    for i in (0, 2):
        summed = alone[0][i].copy()
        for a in alone[1:]:
            summed += a[i]
        np.testing.assert_array_equal(together[i], summed)
    summed = sum(a[1] for a in alone)
    np.testing.assert_allclose(together[1], summed, rtol=1e-12, atol=1e-12 * np.abs(summed).max(initial=1.0))


def pooled_cases(call):
    """Jet forward and reverse calls of several programs."""
    out = []
    for name in ("slice_attention", "norms", "physics"):
        prog, x, params, context, dirs = jet_operands(name, np.float64, k=3)
        y = jet_fwd(prog, x, params, context, dirs)
        cot = np.random.default_rng(2).normal(size=y.shape)
        out += [y] + list(jet_vjp(prog, x, params, context, dirs, cot))
    return out


def test_bits_do_not_depend_on_thread_count():
    assert_same_bits_on_one_cpu(pooled_cases)


def lane_vjp(prog, x, params, context, cot):
    outs = [(x.shape, x.dtype), (params.shape, x.dtype), (context.shape, x.dtype)]
    return run_kernel("corvane_nn_vjp", outs, x, params, context, prog, cot)


@pytest.mark.parametrize("name, context_batch", [("mlp3", 1), ("norms", 1), ("cross_attention", 1),
                                                 ("cross_attention", 3), ("physics", 1)])
def test_first_order_seed_is_the_derivative_of_the_lane_vjp_along_d(name, context_batch):
    """With g2 = 0 and g1 = u the jet VJP is d/de of corvane_nn_vjp(x + e d) with cotangent u."""
    prog, x, params, context, dirs = jet_operands(name, np.float64, context_batch=context_batch)
    sets, n, k = params.shape[0], x.shape[0], dirs.shape[0]
    w, _, _ = sizes(prog)
    u = np.random.default_rng(8).normal(size=(sets, n, k, w))
    cot = np.concatenate([u[..., None, :], np.zeros_like(u)[..., None, :]], axis=-2)
    got = jet_vjp(prog, x, params, context, dirs, cot)
    eps = 1e-5
    want = [np.zeros_like(g) for g in got]
    for j in range(k):
        plus = lane_vjp(prog, x + eps * dirs[j], params, context, u[:, :, j])
        minus = lane_vjp(prog, x - eps * dirs[j], params, context, u[:, :, j])
        for acc, a, b in zip(want, plus, minus):
            acc += (a - b) / (2 * eps)
    for g, wv in zip(got, want):
        np.testing.assert_allclose(g, wv, rtol=1e-5, atol=1e-5 * max(1.0, np.abs(wv).max(initial=0.0)))


def test_asymmetric_seeds_reach_the_inputs_with_their_own_factor():
    """y = x * x elementwise through a product in the physics block: the first derivative 2 x d and
    the second 2 d^2. Seeding g1 alone gives d(2 x d . g1)/dx = 2 d g1; g2 alone 0; swapping the
    seeds or dropping the factor 2 would show."""
    flat = [1, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0]
    prog = np.array(program([(24, 1, 1, 2, *flat, 1)], r0=1, w0=1, p=1))
    x, params, context = np.array([[3.0]]), np.zeros((1, 1)), np.zeros(0)
    dirs = np.array([[0.5]])
    y = jet_fwd(prog, x, params, context, dirs)
    np.testing.assert_array_equal(y.reshape(-1), [2 * 3.0 * 0.5, 2 * 0.25])
    (gx1, _, _) = jet_vjp(prog, x, params, context, dirs, np.array([1.0, 0.0]))
    (gx2, _, _) = jet_vjp(prog, x, params, context, dirs, np.array([0.0, 1.0]))
    np.testing.assert_array_equal(gx1.reshape(-1), [2 * 0.5])
    np.testing.assert_array_equal(gx2.reshape(-1), [0.0])


def test_nn_jet_matches_nested_jvp_and_its_gradient_matches_too():
    from corvane import nn

    prog, x, params, context, dirs = jet_operands("mlp3", np.float64, k=2)
    params = params[0]
    _, r, _ = sizes(prog)
    j = nn.jet(prog)
    first, second = j(x, dirs, params)
    want = np.asarray(reference_jet(prog, x, params[None], context, dirs))[0]
    np.testing.assert_allclose(np.asarray(first).reshape(want[:, :, 0].shape), want[:, :, 0], rtol=1e-10)
    np.testing.assert_allclose(np.asarray(second).reshape(want[:, :, 1].shape), want[:, :, 1], rtol=1e-10)

    # A second-order residual: first + 0.5 second = target, in mean squares.
    target = jnp.asarray(np.random.default_rng(4).normal(size=np.shape(first)))

    def loss(p, xs):
        f1, f2 = j(xs, dirs, p)
        return jnp.mean((f1 + 0.5 * f2 - target) ** 2)

    def loss_ref(p, xs):
        ref = reference_jet(prog, xs, p[None], context, dirs)[0]
        return jnp.mean((ref[:, :, 0].reshape(target.shape) + 0.5 * ref[:, :, 1].reshape(target.shape) - target) ** 2)

    got = jax.jit(jax.grad(loss, argnums=(0, 1)))(jnp.asarray(params), jnp.asarray(x))
    want = jax.grad(loss_ref, argnums=(0, 1))(jnp.asarray(params), jnp.asarray(x))
    for g, w in zip(got, want):
        np.testing.assert_allclose(np.asarray(g), np.asarray(w), rtol=1e-8, atol=1e-11)


def test_fuzzed_programs_through_both_jet_targets():
    """Mutated programs either run (through the tape and the reverse too) or fail with a message;
    nothing crashes."""
    import random

    from test_nn_plan import INVALID, MESSAGES, VALID, mutate
    from test_nn_targets import TARGET_MESSAGES

    rng = random.Random(11)
    seeds = [p for _, p, _ in VALID] + [p for _, p, _, _ in INVALID]
    ran = 0
    for _ in range(300):
        prog = np.array(mutate(rng, rng.choice(seeds)))
        try:
            rf, wf, r0, w0, rc, wc, p, a, s = _core.nn_plan([float(v) for v in prog])
        except ValueError:
            continue
        if r0 * w0 * 2 > 10_000 or rc * wc > 10_000 or rf * wf > 10_000 or a + s > 1_000_000:
            continue
        gen = np.random.default_rng(ran)
        x, params = gen.normal(size=(2, r0 * w0)), gen.normal(size=(1, max(p, 1)))
        context, dirs = gen.normal(size=rc * wc), gen.normal(size=(2, r0 * w0))
        for target, outs, extra in (
            ("corvane_nn_jet_fwd", [((1, 2, 2, 2, rf * wf), np.float64)], ()),
            ("corvane_nn_jet_vjp", [(x.shape, np.float64), (params.shape, np.float64), (context.shape, np.float64)],
             (np.ones((1, 2, 2, 2, rf * wf)),)),
        ):
            try:
                err = kernel_error(target, outs, x, params, context, prog, dirs, *extra)
            except AssertionError:
                ran += 1
                continue
            text = err.split("INVALID_ARGUMENT: ", 1)[-1]
            if text.startswith("nn program operation "):
                message = text.split(": ", 1)[1]
                assert message in MESSAGES, text
            else:
                assert text.startswith(TARGET_MESSAGES), text
    assert ran > 8


def test_a_register_nobody_reads_passes_no_cotangent():
    """log and sqrt of a zero register that no output reads: its cotangent jet is exactly zero, so it
    adds nothing (0 times the infinite derivative jet would make the input cotangent NaN)."""
    ins = [(1, 0), (10, 0), (11, 0), (6, 0, 0), (5, 0, 0)]
    flat = []
    for code, *ops in ins:
        flat += [code, *ops, *([0] * (5 - len(ops)))]
    prog = np.array(program([(24, 1, 1, len(ins), *flat, 4)], r0=1, w0=1, p=1))
    x, params, context, dirs = np.zeros((1, 1)), np.zeros((1, 1)), np.zeros(0), np.array([[1.0]])
    gx, gp, _ = jet_vjp(prog, x, params, context, dirs, np.array([1.0, 1.0]))
    np.testing.assert_array_equal(gx.reshape(-1), [2.0])  # d/dx (2 x d) = 2 d; d/dx (2 d^2) = 0
    np.testing.assert_array_equal(gp.reshape(-1), [0.0])



def record_prefixes():
    """(id, program, x, params, context) for every record of every case: the records up to it, so the
    planner's S is the largest need of a few small records and most often the last one's own."""
    from test_nn_exec import build
    from test_nn_spectral_mixer import CASES as MIXER_CASES, case_operands

    cases = []
    for name in CASE_NAMES:
        prog, x, params, context = operands(name, np.float64, n=2, sets=1)
        recs = build(name)[0]
        for i in range(len(recs)):
            prefix = np.array(program(recs[: i + 1], *prog[2:7]), np.float64)
            cases.append((f"{name}[{i}]", prefix, x, params, context))
    for case in MIXER_CASES[:4]:
        cases.append(("spectral_mixer " + "x".join(map(str, case)), *case_operands(case, np.float64, n=2, sets=1)))
    return cases


def test_every_jet_reverse_rule_fits_the_planned_scratch():
    """The jet VJP's work buffer ends exactly at the planner's S and every scratch view is checked, so a
    rule that needs more than its record's share fails with an internal error; a rule that reads
    scratch it did not write shows as different bits on a second call (the pooled buffer then holds
    the first call's values)."""
    for label, prog, x, params, context in record_prefixes():
        dirs = np.random.default_rng(3).normal(size=(2, x.shape[1]))
        w, _, _ = sizes(prog)
        cot = np.random.default_rng(4).normal(size=(1, x.shape[0], 2, 2, w))
        try:
            first = jet_vjp(prog, x, params, context, dirs, cot)
            second = jet_vjp(prog, x, params, context, dirs, cot)
        except Exception as e:  # the guard's message names the fault
            raise AssertionError(f"{label}: {e}") from None
        for a, b in zip(first, second):
            np.testing.assert_array_equal(a, b, err_msg=label)
