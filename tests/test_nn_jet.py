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
    # Compiled: the reference's nested jvp dispatched op by op took most of these tests' time.
    jet = jax.jit(lambda a, b, c, d: reference_jet(prog, a, b, c, d))
    return jax.vjp(lambda a, b, c: jet(a, b, c, dirs), x, params, context)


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
        if r0 * w0 * 2 > 10_000 or rc * wc > 10_000 or rf * wf > 10_000 or a + s > 1_000_000 or p > 10_000_000:
            continue  # operands beyond memory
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


def one_direction_calls(records, p, params, x, d, g1, g2):
    """n one-input samples x with direction d through `records`, cotangents g1 (first derivative) and g2
    (second): the first and second outputs and the input cotangent (entry 2 of stage 0's cotangent)."""
    prog = np.array(program(records, r0=1, w0=1, p=p))
    x, dirs, params = np.asarray(x, np.float64).reshape(-1, 1), np.array([[d]]), np.array([params], np.float64)
    out = jet_fwd(prog, x, params, np.zeros(0), dirs)
    cot = np.stack([g1, g2], -1).reshape(1, -1, 1, 2, 1)
    gx, _, _ = jet_vjp(prog, x, params, np.zeros(0), dirs, cot)
    return out[0, :, 0, 0, 0], out[0, :, 0, 1, 0], gx.reshape(-1)


# The records that take the sigmoid's third derivative from the shared routine, with d = 1 and the
# cotangent on the second output alone: the input cotangent is then f'''(x) itself (2 g2 (f'''/2) d d).
SIGMOID_THIRD = {
    "activation": [(6, 4)],
    "physics": [(24, 1, 1, 2, 1, 0, 0, 0, 0, 0, 17, 0, 0, 0, 0, 0, 1)],
    "bounds": [(12, 0.0, 1.0)],
}


@pytest.mark.parametrize("user", list(SIGMOID_THIRD))
def test_sigmoid_third_derivative_keeps_its_grouping(user):
    """f''' = g ((1 - 6s) + (6s) s), g = s (1 - s): the sum cancels where s is near (3 -+ sqrt 3)/6, so its
    grouping shows in the last bits there (6 (s s) gives other bits at some of these points). Against
    mpmath, and bit for bit against that grouping on the module's own sigmoid."""
    import mpmath as mp
    from elementary_model import sigmoid_f64

    root = float(np.log((3 + np.sqrt(3)) / (3 - np.sqrt(3))))
    x = np.r_[root + np.linspace(-1e-3, 1e-3, 41), -root + np.linspace(-1e-3, 1e-3, 41), -3.0, -0.5, 0.3, 2.5]
    n = x.size
    _, _, gx = one_direction_calls(SIGMOID_THIRD[user], 1, [0.0], x, 1.0, np.zeros(n), np.ones(n))
    s = sigmoid_f64(x)
    g = s * (1.0 - s)
    np.testing.assert_array_equal(gx, g * ((1.0 - 6.0 * s) + (6.0 * s) * s))
    assert np.any(gx != g * ((1.0 - 6.0 * s) + 6.0 * (s * s)))  # the points tell the groupings apart
    with mp.workdps(40):
        sig = [1 / (1 + mp.exp(-mp.mpf(v))) for v in x]
        want = [float(q * (1 - q) * (1 - 6 * q + 6 * q * q)) for q in sig]
    np.testing.assert_allclose(gx, want, rtol=0, atol=1e-16)


def stored_output_derivative(act, y0, y1, y2):
    """The derivative jet F of the dense layer's activation formed from its output jet y alone."""
    zero = np.zeros_like(y1)
    if act in (1, 9):
        f0 = np.where(y0 > 0, 1.0, 0.0 if act == 1 else 0.01)
        return f0, zero * y1, zero * y2 + y1 * (zero * y1)
    if act == 3:  # 1 - y y
        return 1.0 - y0 * y0, zero - (y0 * y1 + y0 * y1), zero - ((y0 * y2 + y1 * y1) + y0 * y2)
    if act == 4:  # y (1 - y)
        a = 1.0 - y0
        return y0 * a, a * y1 + y0 * (zero - y1), a * y2 + (y1 * (zero - y1) + y0 * (zero - y2))
    return np.ones_like(y0), zero, zero


# A record alone runs the jet reverse over direction lanes; after a table of zeros (x + 0, parameter 1)
# one direction at a time. Parameter 0 is 1: op_dense 1 -> 1 with that weight and no bias has z = x.
def jet_reverse_path(path, record):
    return [record] if path == "direction_lanes" else [(30, 1, 1, 1, 0), record]


@pytest.mark.parametrize("path", ["direction_lanes", "one_direction"])
@pytest.mark.parametrize("act", [3, 4, 1, 9, 0], ids=["tanh", "sigmoid", "relu", "leaky_relu", "identity"])
def test_dense_reverse_takes_the_derivative_from_the_stored_output(act, path):
    """The dense layer's derivative jet comes from its output y (tanh: 1 - y y, sigmoid: y (1 - y), in jet
    arithmetic): the input cotangent has the bits of that form on the forward's own y, which for tanh and
    sigmoid differ from those of f', f'', f''' at a recomputed z, and agrees with mpmath's derivatives."""
    import mpmath as mp
    import ours
    from elementary_model import sigmoid_f64

    rng = np.random.default_rng(act)
    n = 64
    x, g1, g2 = rng.uniform(-3, 3, n), rng.normal(size=n), rng.normal(size=n)
    d = 0.7
    records = jet_reverse_path(path, (1, 1, 1, 0, -1, act))
    first, second, gx = one_direction_calls(records, 2, [1.0, 0.0], x, d, g1, g2)
    y0 = {3: np.array([ours.tanh(v) for v in x]), 4: sigmoid_f64(x)}.get(act, np.where(x > 0, x, 0.01 * x))
    f0, f1, f2 = stored_output_derivative(act, y0, first, second / 2)
    np.testing.assert_array_equal(gx, ((2 * g2) * f2 + g1 * f1) + 0.0 * f0)
    if act in (3, 4):
        # f', f'', f''' at z = x, as the layers without a stored-output form take them.
        t = y0
        u = 1.0 - t * t if act == 3 else t * (1.0 - t)
        d2 = u * (-2.0 * t) if act == 3 else u * (1.0 - 2.0 * t)
        d3 = (-2.0 * u) * (1.0 - 3.0 * (t * t)) if act == 3 else u * ((1.0 - 6.0 * t) + (6.0 * t) * t)
        recomputed = ((2 * g2) * (d2 * 0.0 + ((0.5 * d3) * d) * d) + g1 * (d2 * d)) + 0.0 * u
        assert np.any(recomputed != gx)
        with mp.workdps(40):
            def derivs(v):
                v = mp.mpf(v)
                if act == 3:
                    t = mp.tanh(v)
                    return -2 * t * (1 - t * t), -2 * (1 - t * t) * (1 - 3 * t * t)
                s = 1 / (1 + mp.exp(-v))
                return s * (1 - s) * (1 - 2 * s), s * (1 - s) * (1 - 6 * s + 6 * s * s)
            want = [float(b * d * f2_ + c * d * d * h3) for (f2_, h3), b, c in zip(map(derivs, x), g1, g2)]
        np.testing.assert_allclose(gx, want, rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize("path", ["direction_lanes", "one_direction"])
@pytest.mark.parametrize("layer", ["activation", "dense"])
def test_identity_passes_an_infinite_direction_without_nan(layer, path):
    """The identity's derivative jet is (1, 0, 0) exactly: with an infinite direction the outputs' derivative
    d/dx (g1 d + g2 0) is 0, where 0 times the infinite first coefficient would give NaN."""
    records = jet_reverse_path(path, (6, 0) if layer == "activation" else (1, 1, 1, 0, -1, 0))
    x = np.array([0.3, -2.0, 5.0])
    first, second, gx = one_direction_calls(records, 2, [1.0, 0.0], x, np.inf, np.ones(3), np.ones(3))
    np.testing.assert_array_equal(first, np.inf)
    np.testing.assert_array_equal(gx, 0.0)
