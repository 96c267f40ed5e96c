"""Tree ensembles: spec validation (trees_shape and the kernels), forward and leaves against a numpy
walk, the VJP against jax.vjp and finite differences, cover against counted rows, TreeSHAP against
brute-force Shapley values and shap.TreeExplainer, monotone projection and violation."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest

from corvane import _core
from corvane import trees as tr
from helpers import IteratedWords, assert_same_bits_on_one_cpu, central_difference, kernel_error, run_kernel
from trees_reference import (Layout, cover_np, forward_jnp, forward_np, hard_leaf, random_ensemble,
                             shapley_brute)

pytestmark = pytest.mark.sanitized  # run again against the sanitized extension

F64, F32 = np.float64, np.float32
STUMP = np.array([1, 1, 1, 1, 1, 0, 0.0])  # one tree of depth 1 on feature 0


def stump_params(threshold=0.5, left=1.0, right=3.0, bias=0.0, logscale=0.0):
    return np.array([threshold, logscale, left, right, bias])


def fwd(x, p, spec, tau=1.0, hard=0.0, dtype=F64, sets=1):
    lay = Layout(spec)
    x = np.asarray(x, dtype).ravel()
    (y,) = run_kernel("corvane_trees_fwd", [((sets * (x.size // lay.F) * lay.O,), dtype)], x,
                      np.asarray(p, dtype), np.asarray(spec, dtype), np.array([tau, hard], dtype))
    return y


def vjp(x, p, spec, cot, tau=1.0, hard=0.0, dtype=F64):
    x = np.asarray(x, dtype).ravel()
    p = np.asarray(p, dtype)
    return run_kernel("corvane_trees_vjp", [((x.size,), dtype), ((p.size,), dtype)], x, p,
                      np.asarray(spec, dtype), np.array([tau, hard], dtype), np.asarray(cot, dtype).ravel())


def cover(x, p, spec, dtype=F64):
    lay = Layout(spec)
    (w,) = run_kernel("corvane_trees_cover", [((lay.T * (2 * lay.L - 1),), dtype)],
                      np.asarray(x, dtype).ravel(), np.asarray(p, dtype), np.asarray(spec, dtype))
    return w


def shap(x, p, spec, weights, dtype=F64):
    lay = Layout(spec)
    x = np.asarray(x, dtype).ravel()
    B = x.size // lay.F
    (phi,) = run_kernel("corvane_tree_shap", [((B * lay.O * (lay.F + 1),), dtype)], x, np.asarray(p, dtype),
                        np.asarray(spec, dtype), np.asarray(weights, dtype).ravel())
    return phi.reshape(B, lay.O, lay.F + 1)


# ---------------------------------------------------------------------------------------------------
# spec and trees_shape

SPEC_CASES = [
    ([1, 1, 1, 1, 1, 0, -1], (1, 1, 1, 1, False, 5)),
    ([1, 1, 1, 1, 1, 2, -1], (1, 1, 1, 1, True, 6)),
    ([1, 1, 1, 1, 1, 0, -0.0], (1, 1, 1, 1, False, 5)),
    ([1, 2, 2, 3, 2, 1] + [0, 1, 2, -1, 0, 2], (2, 2, 3, 2, True, (2 * 4 + 1) * 2 + 12 + 18)),
    ([1, 1, 0, 1, 1, 0], "tree ensemble needs trees, depth 1 to 12, features and outputs"),
    ([1, 1, 13, 1, 1, 0], "tree ensemble needs trees, depth 1 to 12, features and outputs"),
    ([1, 0, 1, 1, 1, 0, 0, 0, 0], "tree ensemble needs trees, depth 1 to 12, features and outputs"),
    ([1, 1, 1, 0, 1, 0, -1], "tree ensemble needs trees, depth 1 to 12, features and outputs"),
    ([1, 1, 1, 1, 0, 0, -1], "tree ensemble needs trees, depth 1 to 12, features and outputs"),
    ([1, 1, 2.5, 1, 1, 0], "tree spec entries must be non negative integers"),
    ([1, 1, 1, 1, 1, np.nan, 0], "tree spec entries must be non negative integers"),
    ([1, 1, 1, 1, 1e9, 0, 0], "tree spec entries must be non negative integers"),
    ([1, -1, 1, 1, 1, 0, 0], "tree spec entries must be non negative integers"),
    ([1, 0, 13, 1, 2.5, 0], "tree spec entries must be non negative integers"),
    ([1.0000001, 1, 1, 1, 1, 0, 0], "tree spec header missing or unknown version"),
    ([1, 1, 1, 1, 1], "tree spec header missing or unknown version"),
    ([], "tree spec header missing or unknown version"),
    ([1, 1, 1, 1, 1, 0], "tree spec length mismatch"),
    ([1, 1, 1, 1, 1, 0, 0, 0], "tree spec length mismatch"),
    ([1, 1, 1, 2, 1, 0, -0.5], "node feature outside the feature range"),
    ([1, 1, 1, 2, 1, 0, -2], "node feature outside the feature range"),
    ([1, 1, 1, 2, 1, 0, 0.5], "node feature outside the feature range"),
    ([1, 1, 1, 2, 1, 0, 2], "node feature outside the feature range"),
    ([1, 1, 1, 2, 1, 0, np.nan], "node feature outside the feature range"),
    ([1, 1, 1, 2, 1, 0, np.inf], "node feature outside the feature range"),
]


@pytest.mark.parametrize("spec, expected", SPEC_CASES)
def test_trees_shape_and_kernel_spec_messages(spec, expected):
    if isinstance(expected, tuple):
        got = _core.trees_shape(spec)
        assert got == expected and type(got[4]) is bool
        assert _core.trees_shape(spec=np.asarray(spec, F64)) == expected
        assert _core.trees_shape(tuple(spec)) == expected
        return
    with pytest.raises(ValueError) as info:
        _core.trees_shape(spec)
    assert str(info.value) == "tree spec: " + expected
    # The kernels report the same reason with their own prefix, in f64 and f32 alike.
    for dtype in (F64, F32):
        s = np.asarray(spec if spec else [0.0], dtype)
        err = kernel_error("corvane_trees_cover", [((3,), dtype)], np.zeros(1, dtype), np.zeros(5, dtype), s)
        assert err.endswith("trees: " + expected), err


@pytest.mark.parametrize(
    "args, kwargs, match",
    [
        (("1111",), {}, "argument 'spec': a str cannot be extracted to a sequence"),
        ((5,), {}, "argument 'spec': 'int' object cannot be converted to 'Sequence'"),
        ((None,), {}, "argument 'spec': 'NoneType' object cannot be converted to 'Sequence'"),
        (((x for x in [1.0]),), {}, "argument 'spec': 'generator' object cannot be converted to 'Sequence'"),
        (({1: 2},), {}, "argument 'spec': 'dict' object cannot be converted to 'Sequence'"),
        (([1, 1, "1"],), {}, "argument 'spec': must be real number, not str"),
        (([1, 2**1100],), {}, "argument 'spec': int too large to convert to float"),
        ((), {}, r"trees_shape\(\) missing 1 required positional argument: 'spec'"),
        (([1], [2]), {}, r"trees_shape\(\) takes 1 positional arguments but 2 were given"),
        (([1],), {"spec": [1]}, r"trees_shape\(\) got multiple values for argument 'spec'"),
        ((), {"program": [1]}, r"trees_shape\(\) got an unexpected keyword argument 'program'"),
    ],
)
def test_trees_shape_argument_errors(args, kwargs, match):
    with pytest.raises(TypeError, match=f"^{match}$"):
        _core.trees_shape(*args, **kwargs)


@pytest.mark.parametrize(
    "words, endless, expected, most_taken",
    [
        ([1, 1, 1, 1, 1, 0, -1], None, (1, 1, 1, 1, False, 5), 7),
        ([1, 1, 1, 1, 1, 0], -1.0, "tree spec length mismatch", 8),  # endless node words
        ([1, 1, 1, 1, 1, 0, "x"], None, None, 7),  # an item converts only when it is reached
        ([2, 1, 1, 1, 1, 0], 1.0, "tree spec header missing or unknown version", 6),
        ([1, 1, 0.5, 1, 1, 0], 1.0, "tree spec entries must be non negative integers", 6),
        ([1, 0, 1, 1, 1, 0], 1.0, "tree ensemble needs trees, depth 1 to 12, features and outputs", 6),
        # A bad node word is reported only once the length is known to be right.
        ([1, 1, 1, 1, 1, 0, 5], 0.0, "tree spec length mismatch", 8),
        ([1, 1, 1, 1, 1, 0, 5], None, "node feature outside the feature range", 7),
        ([1, 2**30], None, "tree spec header missing or unknown version", 2),
    ],
)
def test_trees_shape_reads_by_iteration_and_only_what_it_needs(words, endless, expected, most_taken):
    spec = IteratedWords(words, endless)
    if isinstance(expected, tuple):
        assert _core.trees_shape(spec) == expected
    elif expected is None:
        with pytest.raises(TypeError, match="^argument 'spec': must be real number, not str$"):
            _core.trees_shape(spec)
    else:
        with pytest.raises(ValueError, match=f"^tree spec: {expected}$"):
            _core.trees_shape(spec)
    assert spec.taken <= most_taken


@pytest.mark.parametrize(
    "raises, becomes",
    [(ZeroDivisionError, TypeError), (ValueError, TypeError), (OverflowError, TypeError),
     (MemoryError, MemoryError), (KeyboardInterrupt, KeyboardInterrupt)],
)
def test_trees_shape_wraps_an_items_conversion_error(raises, becomes):
    class Raising:
        def __float__(self):
            raise raises("boom")

    with pytest.raises(becomes) as info:
        _core.trees_shape([1.0, Raising()])
    if becomes is TypeError:
        assert str(info.value) == "argument 'spec': boom"


def test_trees_shape_cuts_a_long_conversion_message():
    class Long:
        def __float__(self):
            raise ValueError("é" * 5000)

    with pytest.raises(TypeError) as info:
        _core.trees_shape([Long()])
    assert len(str(info.value)) < 1100 and str(info.value).endswith("é...")


def test_trees_shape_surface():
    assert _core.trees_shape.__text_signature__ == "(spec)"
    assert _core.trees_shape.__doc__ == "Internal: validates a tree ensemble spec and returns its shape."
    assert _core.__all__[5] == "trees_shape"


def test_trees_shape_fuzz():
    """Random specs near the valid ones: each gives a shape or one of the messages, never a crash,
    and the shape agrees with the kernels' parameter count."""
    rng = np.random.default_rng(11)
    messages = {c[1] for c in SPEC_CASES if isinstance(c[1], str)}
    ok = 0
    for _ in range(3000):
        T, D, F, O = rng.integers(0, 4), rng.integers(0, 5), rng.integers(0, 4), rng.integers(0, 3)
        words = list(rng.integers(-1, max(F, 1), size=max(T * (2 ** D - 1), 0)).astype(float))
        spec = [1.0, T, D, F, O, rng.integers(0, 3)] + words
        if rng.random() < 0.3:
            k = rng.integers(0, len(spec))
            spec[k] = rng.choice([np.nan, -0.0, 0.5, 1e9, -1.0, np.inf, spec[k] + 1])
        if rng.random() < 0.1:
            spec = spec[: rng.integers(0, len(spec) + 1)]
        try:
            t, d, f, o, soft, g = _core.trees_shape(spec)
        except ValueError as e:
            assert str(e).removeprefix("tree spec: ") in messages, str(e)
            continue
        ok += 1
        n = t * (2 ** d - 1)
        assert g == (t * 2 ** d + 1) * o + 2 * n + (n * f if soft else 0)
    assert ok > 500


@pytest.mark.parametrize(
    "spec, x_len, p_len, message",
    [
        ([1, 1, 1, 2, 1, 0, 1], 7, 5, "trees: input length is not a multiple of 2"),
        ([1, 1, 1, 1, 1, 0, 0], 1, 0, "trees: parameter length 0 is not a multiple of 5"),
        ([1, 1, 1, 1, 1, 0, 0], 1, 9, "trees: parameter length 9 is not a multiple of 5"),
        ([1, 1, 1, 1, 2, 1, 0], 1, 10, "trees: parameter length 10 is not a multiple of 9"),
    ],
)
def test_operand_lengths_against_the_spec(spec, x_len, p_len, message):
    for target, n_in in [("corvane_trees_fwd", 4), ("corvane_trees_leaves", 3), ("corvane_trees_cover", 3)]:
        ops = [np.zeros(x_len), np.zeros(p_len), np.asarray(spec, F64), np.array([1.0, 0.0])][:n_in]
        err = kernel_error(target, [((1,), F64)], *ops)
        assert err.endswith(message), err


# ---------------------------------------------------------------------------------------------------
# forward and leaves

ENSEMBLES = [  # (T, D, F, O, soft, featureless share)
    (3, 3, 4, 2, False, 0.2),
    (2, 4, 3, 1, True, 0.2),
    (1, 1, 1, 1, False, 0.0),
    (4, 2, 5, 3, True, 0.0),
]


@pytest.mark.parametrize("T, D, F, O, soft, featureless", ENSEMBLES)
@pytest.mark.parametrize("hard", [0.0, 1.0])
def test_forward_matches_numpy_walk(run, T, D, F, O, soft, featureless, hard):
    rng = np.random.default_rng(T * 100 + D * 10 + F)
    spec, p = random_ensemble(rng, T, D, F, O, soft, featureless)
    spec2, p2 = random_ensemble(rng, T, D, F, O, soft, featureless)
    p2 = p2 if np.array_equal(spec, spec2) else p + rng.normal(size=p.size)
    x = rng.normal(size=(9, F))
    params = np.concatenate([p, p2])  # two sets: all rows of set 0, then all rows of set 1
    (y,) = run("corvane_trees_fwd", [((2 * 9 * O,), F64)], x.ravel(), params, spec, np.array([0.6, hard]))
    want = np.stack([forward_np(x, q, spec, 0.6, hard) for q in (p, p2)])
    np.testing.assert_allclose(y.reshape(2, 9, O), want, rtol=1e-13, atol=1e-13)
    # f32 buffers: the same computation in f64, rounded once at the store.
    y32 = fwd(x.astype(F32), params.astype(F32), spec, 0.6, hard, dtype=F32, sets=2)
    want32 = np.stack([forward_np(x.astype(F32), q.astype(F32), spec, np.float32(0.6), hard) for q in (p, p2)])
    np.testing.assert_allclose(y32.reshape(2, 9, O), want32.astype(F32), rtol=2e-6, atol=2e-6)


@pytest.mark.parametrize("T, D, F, O, soft, featureless", ENSEMBLES)
def test_leaves_follow_the_hard_path(run, T, D, F, O, soft, featureless):
    rng = np.random.default_rng(7 + T)
    spec, p = random_ensemble(rng, T, D, F, O, soft, featureless)
    x = rng.normal(size=(11, F))
    x[0, 0] = np.nan  # NaN goes left
    lay = Layout(spec)
    th = p[:lay.N].reshape(T, -1)
    if lay.words[0, 0] >= 0 and not soft:
        x[1, lay.words[0, 0]] = th[0, 0]  # a tie goes right
    params = np.concatenate([p, p + 1.0])  # only set 0 is read
    (leaf,) = run("corvane_trees_leaves", [((11 * T,), F64)], x.ravel(), params, spec)
    want = np.array([[hard_leaf(lay, p, t, row) for t in range(T)] for row in x])
    np.testing.assert_array_equal(leaf.reshape(11, T), want)
    # The hard forward adds exactly the leaves this target names.
    lv = lay.split(p)[2]
    y = fwd(x, p, spec, hard=1.0).reshape(11, O)
    acc = np.broadcast_to(lay.split(p)[3], (11, O))
    for t in range(T):
        acc = acc + lv[t, want[:, t]]
    np.testing.assert_array_equal(y, acc)


def test_forward_edge_cases():
    p = stump_params()
    # Hard: a tie goes right, NaN left; soft: at the threshold both children get half.
    np.testing.assert_array_equal(fwd([0.5, 0.49, np.nan], p, STUMP, hard=1.0), [3.0, 1.0, 1.0])
    assert fwd([0.5], p, STUMP)[0] == 2.0
    # Featureless root: bias + right leaf in both modes; the leaf target returns 1.
    spec = STUMP.copy()
    spec[6] = -1
    for hard in (0.0, 1.0):
        np.testing.assert_array_equal(fwd([0.1, 5.0], stump_params(bias=10), spec, hard=hard), [13.0, 13.0])
    (leaf,) = run_kernel("corvane_trees_leaves", [((2,), F64)], np.array([0.1, 5.0]), p, spec)
    np.testing.assert_array_equal(leaf, [1.0, 1.0])
    # An infinite value on a leaf no row reaches never reaches the output.
    assert fwd([0.9], stump_params(left=np.inf), STUMP, hard=1.0)[0] == 3.0
    # control [1, NaN] selects hard mode.
    assert fwd([0.7], p, STUMP, hard=np.nan)[0] == 3.0
    # B = 0: empty output, success.
    assert fwd(np.zeros(0), p, STUMP).size == 0


def test_soft_share_at_infinite_argument_is_its_limit():
    # log-scale 800 overflows exp: a = +-inf gives right share 1 or 0, not inf / inf = NaN.
    p = stump_params(logscale=800.0)
    np.testing.assert_array_equal(fwd([0.9, 0.1], p, STUMP), [3.0, 1.0])
    dx, dp = vjp([0.9, 0.1], p, STUMP, [1.0, 1.0])
    np.testing.assert_array_equal(dx, [0.0, 0.0])
    np.testing.assert_array_equal(dp, [0.0, 0.0, 1.0, 1.0, 2.0])


def test_soft_features_hard_mode_picks_first_largest_logit():
    # Depth 1, F = 3, soft features: logits (1, 3, 3) split on feature 1; (NaN, 2, 0) on feature 1;
    # all NaN on feature 0.
    spec = np.array([1, 1, 1, 3, 1, 1, 0.0])
    x = np.array([[0.0, 1.0, 0.0], [1.0, 0.0, 1.0]])
    for logits, want in [([1, 3, 3], [3, 1]), ([np.nan, 2, 0], [3, 1]), ([np.nan] * 3, [1, 3])]:
        p = np.concatenate([[0.5, 0.0, 1.0, 3.0, 0.0], logits])
        np.testing.assert_array_equal(fwd(x, p, spec, hard=1.0), want)
        (leaf,) = run_kernel("corvane_trees_leaves", [((2,), F64)], x.ravel(), p, spec)
        np.testing.assert_array_equal(leaf, np.array(want) == 3)
        # Cover and TreeSHAP split on the same feature, so the attributions explain this prediction
        # (with logits (NaN, 2, 0) a rule starting from logit 0 would pick feature 0 instead).
        w = cover(x, p, spec)
        np.testing.assert_array_equal(w, [2, 1, 1])
        np.testing.assert_array_equal(shap(x, p, spec, w).sum(-1).ravel(), want)


@pytest.mark.parametrize(
    "control, outs, message",
    [
        ([0.0, 1.0], 1, "forward: tau must be a number greater than 0, got 0"),
        ([-1.0, 0.0], 1, "forward: tau must be a number greater than 0, got -1"),
        ([np.nan, 0.0], 1, "forward: tau must be a number greater than 0, got NaN"),
        ([1.0], 1, "forward: control must hold 2 values [tau, hard], got 1"),
        ([1.0, 0.0, 0.0], 1, "forward: control must hold 2 values [tau, hard], got 3"),
        ([1.0, 0.0], 2, "trees: output length mismatch"),
    ],
)
def test_forward_messages(control, outs, message):
    err = kernel_error("corvane_trees_fwd", [((outs,), F64)], np.array([0.2]), stump_params(), STUMP,
                       np.array(control))
    assert err.endswith(message), err


def test_leaves_and_cover_messages():
    args = (np.array([0.2, 0.3]), stump_params(), STUMP)
    assert kernel_error("corvane_trees_leaves", [((3,), F64)], *args).endswith("trees leaves: output must be [B, T]")
    assert kernel_error("corvane_trees_cover", [((4,), F64)], *args).endswith("trees cover: output must be [T, nodes]")


# ---------------------------------------------------------------------------------------------------
# VJP


@pytest.mark.parametrize("T, D, F, O, soft, featureless", ENSEMBLES)
def test_vjp_matches_jax_and_finite_differences(run, T, D, F, O, soft, featureless):
    rng = np.random.default_rng(40 + T * D)
    spec, p = random_ensemble(rng, T, D, F, O, soft, featureless)
    x = rng.normal(size=(7, F))
    cot = rng.normal(size=(7, O))
    tau = 0.8
    dx, dp = run("corvane_trees_vjp", [((x.size,), F64), ((p.size,), F64)], x.ravel(), p, spec,
                 np.array([tau, 0.0]), cot.ravel())
    _, pullback = jax.vjp(lambda a, b: forward_jnp(a, b, spec, tau), jnp.asarray(x), jnp.asarray(p))
    rx, rp = pullback(jnp.asarray(cot))
    np.testing.assert_allclose(dx.reshape(x.shape), rx, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(dp, rp, rtol=1e-10, atol=1e-12)
    f = lambda a, b: fwd(a, b, spec, tau).reshape(7, O) * cot
    np.testing.assert_allclose(dx.reshape(x.shape), central_difference(f, [x, p], 0, 1e-6), rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(dp, central_difference(f, [x, p], 1, 1e-6), rtol=1e-5, atol=1e-7)
    # Featureless nodes own parameters that never receive gradient.
    lay = Layout(spec)
    dead = (lay.words.ravel() < 0)
    assert np.all(dp[:lay.N][dead] == 0) and np.all(dp[lay.N:2 * lay.N][dead] == 0)
    # f32 buffers give the f64 computation rounded once.
    dx32, dp32 = vjp(x, p, spec, cot, tau, dtype=F32)
    np.testing.assert_allclose(dp32, vjp(x.astype(F32), p.astype(F32), spec, cot.astype(F32), np.float32(tau))[1],
                               rtol=1e-6, atol=1e-6)


def test_vjp_two_sets_and_hard_mode():
    rng = np.random.default_rng(3)
    spec, p = random_ensemble(rng, 3, 3, 2, 2, soft=True, featureless=0.2)
    p2 = p + rng.normal(0, 0.3, p.size)
    x = rng.normal(size=(10, 2))
    cot = rng.normal(size=(2, 10, 2))
    params = np.concatenate([p, p2])
    dx, dp = vjp(x, params, spec, cot, 0.5)
    dx0, dp0 = vjp(x, p, spec, cot[0], 0.5)
    dx1, dp1 = vjp(x, p2, spec, cot[1], 0.5)
    np.testing.assert_allclose(dp, np.concatenate([dp0, dp1]), rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(dx, dx0 + dx1, rtol=1e-12, atol=1e-14)
    # Hard mode: only leaves and bias; a leaf gets the cotangent sum of the rows that reach it.
    dx, dp = vjp(x, p, spec, cot[0], hard=1.0)
    lay = Layout(spec)
    assert not dx.any() and not dp[:2 * lay.N].any() and not dp[lay.G - lay.N * lay.F:].any()
    want = np.zeros((lay.T, lay.L, lay.O))
    for b, row in enumerate(x):
        for t in range(lay.T):
            want[t, hard_leaf(lay, p, t, row)] += cot[0, b]
    np.testing.assert_allclose(dp[2 * lay.N:2 * lay.N + want.size], want.ravel(), rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(dp[2 * lay.N + want.size:][:lay.O], cot[0].sum(0), rtol=1e-13)


def test_vjp_hard_mode_keeps_the_full_sum_for_infinite_cotangents():
    # The one-path shortcut gives the same bits: an infinite cotangent times an unreached leaf's zero
    # mass is NaN there, as the sum over every leaf gives.
    dx, dp = vjp([0.9], stump_params(), STUMP, [np.inf], hard=1.0)
    assert np.isnan(dp[2]) and dp[3] == np.inf and dp[4] == np.inf


def test_vjp_edge_cases():
    # B = 0: empty input cotangent, all-zero parameter cotangent.
    dx, dp = vjp(np.zeros(0), stump_params(), STUMP, np.zeros(0))
    assert dx.size == 0 and np.array_equal(dp, np.zeros(5))
    # At the threshold a = 0 and dr/da = 1/2: d/dthreshold = -(3 - 1) / 2.
    dx, dp = vjp([0.5], stump_params(), STUMP, [1.0])
    np.testing.assert_array_equal(dx, [1.0])
    np.testing.assert_array_equal(dp, [-1.0, 0.0, 0.5, 0.5, 1.0])


@pytest.mark.parametrize(
    "cot, dx, dp, message",
    [
        (1, 2, 5, "trees: cotangent or gradient length mismatch"),
        (2, 1, 5, "trees: cotangent or gradient length mismatch"),
        (2, 2, 4, "trees: cotangent or gradient length mismatch"),
    ],
)
def test_vjp_messages(cot, dx, dp, message):
    err = kernel_error("corvane_trees_vjp", [((dx,), F64), ((dp,), F64)], np.array([0.2, 0.7]), stump_params(),
                       STUMP, np.array([1.0, 0.0]), np.zeros(cot))
    assert err.endswith(message), err
    # The control is checked before the lengths.
    err = kernel_error("corvane_trees_vjp", [((dx,), F64), ((dp,), F64)], np.array([0.2, 0.7]), stump_params(),
                       STUMP, np.array([0.0, 0.0]), np.zeros(cot))
    assert err.endswith("forward: tau must be a number greater than 0, got 0")


def pooled_cases(call):
    """VJP, cover, SHAP and forward calls with enough rows to be split over the pool."""
    rng = np.random.default_rng(9)
    spec, p = random_ensemble(rng, 6, 5, 6, 2, soft=True, featureless=0.1)
    x, cot = rng.normal(size=(3000, 6)), rng.normal(size=(3000, 2))
    out = call("corvane_trees_vjp", [((x.size,), np.float64), ((p.size,), np.float64)], x.ravel(), p, spec,
               np.array([0.7, 0.0]), cot.ravel())
    w = call("corvane_trees_cover", [((6 * 63,), np.float64)], x.ravel(), p, spec)[0]
    out += [w, call("corvane_tree_shap", [((3000 * 2 * 7,), np.float64)], x.ravel(), p, spec, w)[0]]
    out += call("corvane_trees_fwd", [((3000 * 2,), np.float64)], x.ravel(), p, spec, np.array([0.7, 0.0]))
    return out


def test_results_do_not_depend_on_thread_count():
    assert_same_bits_on_one_cpu(pooled_cases)
# ---------------------------------------------------------------------------------------------------
# cover


def test_cover_counts_rows(run):
    rng = np.random.default_rng(5)
    spec, p = random_ensemble(rng, 3, 3, 3, 1, soft=True, featureless=0.3)
    x = rng.normal(size=(40, 3))
    x[0, :] = np.nan
    params = np.concatenate([p, p + 5.0])  # later sets never matter
    (w,) = run("corvane_trees_cover", [((3 * 15,), F64)], x.ravel(), params, spec)
    np.testing.assert_array_equal(w.reshape(3, 15), cover_np(x, p, spec))
    np.testing.assert_array_equal(cover(x, p, spec, F32), cover_np(x.astype(F32), p.astype(F32), spec).ravel())


def test_cover_edge_cases():
    np.testing.assert_array_equal(cover([0.2, 0.5, 0.9], stump_params(), STUMP), [3, 1, 2])
    spec = STUMP.copy()
    spec[6] = -1
    np.testing.assert_array_equal(cover([0.2, 0.5, np.nan], stump_params(), spec), [3, 0, 3])
    np.testing.assert_array_equal(cover([np.nan], stump_params(), STUMP), [1, 1, 0])
    np.testing.assert_array_equal(cover(np.zeros(0), stump_params(), STUMP), [0, 0, 0])


# ---------------------------------------------------------------------------------------------------
# TreeSHAP


@pytest.mark.parametrize("T, D, F, O, soft, featureless", ENSEMBLES + [(2, 4, 2, 1, False, 0.0)])
@pytest.mark.parametrize("weights", ["counted", "default", "mixed"])
def test_tree_shap_matches_brute_force_shapley(run, T, D, F, O, soft, featureless, weights):
    rng = np.random.default_rng(60 + T + D + F)
    spec, p = random_ensemble(rng, T, D, F, O, soft, featureless)
    x = rng.normal(size=(5, F))
    background = rng.normal(size=(30, F))
    w = cover(background, p, spec)
    if weights == "default":
        w = np.zeros_like(w)
    elif weights == "mixed":  # some nodes without positive weight fall back to the default cover
        w = w.reshape(T, -1).copy()
        inner = np.zeros(w.shape, bool)
        inner[:, 1:2 ** D - 1] = rng.random((T, 2 ** D - 2)) < 0.4
        w[inner] = 0.0
        w = w.ravel()
    (phi,) = run("corvane_tree_shap", [((5 * O * (F + 1),), F64)], x.ravel(), p, spec, w)
    phi = phi.reshape(5, O, F + 1)
    want = np.array([shapley_brute(row, p, spec, w) for row in x])
    if weights == "mixed":
        # The base value reads the leaf and root weights only; the walk takes each node's own
        # fractions. With weights that do not add up the two differ, so only the attributions compare.
        lay = Layout(spec)
        ww = w.reshape(T, -1)
        base = lay.split(p)[3] + sum(np.where(ww[t, lay.I:] > 0, ww[t, lay.I:], 0) @ lay.split(p)[2][t] / ww[t, 0]
                                     for t in range(T))
        np.testing.assert_allclose(phi[..., :F], want[..., :F], rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(phi[..., F], np.broadcast_to(base, (5, O)), rtol=1e-12, atol=1e-12)
        return
    np.testing.assert_allclose(phi, want, rtol=1e-12, atol=1e-12)
    # Attributions plus base give the hard prediction of set 0.
    np.testing.assert_allclose(phi.sum(-1), fwd(x, p, spec, hard=1.0).reshape(5, O), rtol=1e-12, atol=1e-12)
    phi32 = shap(x, p, spec, w, F32)
    np.testing.assert_allclose(phi32, phi, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize(
    "x, weights, bias, word, want",
    [
        (0.9, [4, 1, 3], 0, 0, [0.5, 2.5]),
        (0.2, [4, 1, 3], 0, 0, [-1.5, 2.5]),
        (0.5, [4, 1, 3], 0, 0, [0.5, 2.5]),
        (np.nan, [4, 1, 3], 0, 0, [-1.5, 2.5]),
        (0.9, [0, 0, 0], 0, 0, [1.0, 2.0]),
        (0.9, [4, 1, 3], 10, 0, [0.5, 12.5]),
        (0.2, [4, 0, 4], 0, -1, [0.0, 3.0]),
    ],
)
def test_tree_shap_stump(x, weights, bias, word, want):
    spec = STUMP.copy()
    spec[6] = word
    np.testing.assert_array_equal(shap([x], stump_params(bias=bias), spec, weights).ravel(), want)


@pytest.mark.parametrize(
    "F, words, x, want",
    [
        (1, [0, 0, 0], [0.9], [1.5, 2.5]),  # the second split on feature 0 unwinds the first
        (2, [0, 1, 1], [0.9, 0.9], [1.0, 0.5, 2.5]),
    ],
)
def test_tree_shap_depth_two(F, words, x, want):
    spec = np.array([1, 1, 2, F, 1, 0] + words, F64)
    p = np.array([0.5, 0.25, 0.75] if F == 1 else [0.5, 0.5, 0.5])
    p = np.concatenate([p, np.zeros(3), [1, 2, 3, 4, 0.0]])
    np.testing.assert_allclose(shap(x, p, spec, [8, 4, 4, 2, 2, 2, 2]).ravel(), want, rtol=1e-15)


def test_tree_shap_matches_shap_tree_explainer():
    shap_lib = pytest.importorskip("shap")
    from sklearn.ensemble import RandomForestRegressor

    rng = np.random.default_rng(1)
    X = rng.normal(size=(300, 5))
    y = X[:, 0] * 2 + np.sin(3 * X[:, 1]) + X[:, 2] * X[:, 3] + 0.1 * rng.normal(size=300)
    model = RandomForestRegressor(n_estimators=8, max_depth=5, random_state=0).fit(X, y)
    spec, params, weights = tr.from_sklearn(model)
    Xq = rng.normal(size=(200, 5)).astype(F32).astype(F64)  # scikit-learn routes float32 inputs
    np.testing.assert_allclose(fwd(Xq, params, spec, hard=1.0), model.predict(Xq), rtol=1e-12, atol=1e-12)
    explainer = shap_lib.TreeExplainer(model, feature_perturbation="tree_path_dependent")
    want = explainer.shap_values(Xq)
    phi = shap(Xq, params, spec, weights)[:, 0]
    np.testing.assert_allclose(phi[:, :5], want, rtol=1e-9, atol=1e-10)
    np.testing.assert_allclose(phi[:, 5], np.ravel(explainer.expected_value)[0], rtol=1e-12)


def test_tree_shap_edge_cases():
    w = [4, 1, 3]
    assert shap(np.zeros(0), stump_params(), STUMP, w).size == 0
    # Only set 0 matters.
    np.testing.assert_array_equal(shap([0.9], np.concatenate([stump_params(), stump_params(0.0, 7, 8)]), STUMP, w),
                                  shap([0.9], stump_params(), STUMP, w))
    for nw, nout in [(4, 2), (3, 3)]:
        err = kernel_error("corvane_tree_shap", [((nout,), F64)], np.array([0.9]), stump_params(), STUMP,
                           np.zeros(nw))
        assert err.endswith("tree shap: cover must be [T, nodes] and output [B, K, F + 1]"), err


# ---------------------------------------------------------------------------------------------------
# monotone projection and violation


def monotone(target, params, spec, mono, outs, dtype=F64):
    (r,) = run_kernel(target, [((outs,), dtype)], np.asarray(params, dtype), np.asarray(spec, dtype),
                      np.asarray(mono, dtype))
    return r


def project(params, spec, mono, dtype=F64):
    return monotone("corvane_trees_project", params, spec, mono, np.size(params), dtype)


def violation(params, spec, mono, sets=1, dtype=F64):
    return monotone("corvane_trees_violation", params, spec, mono, sets, dtype)


@pytest.mark.parametrize("dtype", [F64, F32])
def test_projection_and_violation_on_a_stump(dtype):
    p = stump_params(0.3, 3.0, 1.0, bias=0.7, logscale=0.1)
    assert violation(p, STUMP, [1], dtype=dtype)[0] == 2.0
    q = project(p, STUMP, [1], dtype)
    np.testing.assert_array_equal(q, np.array([0.3, 0.1, 2.0, 2.0, 0.7], dtype))
    assert violation(q, STUMP, [1], dtype=dtype)[0] == 0.0
    featureless = STUMP.copy()
    featureless[6] = -1
    for mono, spec in [([-1], STUMP), ([0], STUMP), ([1], featureless)]:
        assert violation(p, spec, mono, dtype=dtype)[0] == 0.0
        np.testing.assert_array_equal(project(p, spec, mono, dtype), p.astype(dtype))


def test_projection_is_top_down_and_per_set():
    spec = np.array([1, 1, 2, 1, 1, 0, 0, 0, 0], F64)
    p = np.concatenate([np.zeros(6), [4, 1, 2, 3], [0.0]])
    assert violation(p, spec, [1])[0] == 3.0
    np.testing.assert_array_equal(project(p, spec, [1])[6:10], [2, 2, 3, 3])
    p2 = np.concatenate([np.zeros(6), [1, 2, 3, 4], [0.0]])
    both = np.concatenate([p, p2])
    np.testing.assert_array_equal(violation(both, spec, [1], sets=2), [3.0, 0.0])
    np.testing.assert_array_equal(project(both, spec, [1]), np.concatenate([project(p, spec, [1]), p2]))


def test_projection_reads_only_output_zero():
    spec = np.array([1, 1, 1, 1, 2, 0, 0], F64)
    p = np.array([0.5, 0.0, 3.0, 9.0, 1.0, 5.0, 0.0, 0.0])  # leaves (3, 9) left, (1, 5) right
    assert violation(p, spec, [1])[0] == 2.0
    np.testing.assert_array_equal(project(p, spec, [1]), [0.5, 0.0, 2.0, 9.0, 2.0, 5.0, 0.0, 0.0])


def test_random_projections_leave_no_violation():
    rng = np.random.default_rng(8)
    for _ in range(20):
        spec, p = random_ensemble(rng, 3, 4, 3, 2, featureless=0.2)
        mono = rng.choice([-1.0, 0.0, 1.0], size=3)
        q = project(p, spec, mono)
        assert violation(q, spec, mono)[0] == 0.0
        lay = Layout(spec)
        lv, lq = lay.split(p)[2], lay.split(q)[2]
        np.testing.assert_array_equal(lv[..., 1:], lq[..., 1:])
        np.testing.assert_array_equal(np.delete(q, np.arange(2 * lay.N, 2 * lay.N + lv.size, lay.O)),
                                      np.delete(p, np.arange(2 * lay.N, 2 * lay.N + lv.size, lay.O)))


@pytest.mark.parametrize("dtype", [F64, F32])
@pytest.mark.parametrize("s, quoted", [(2.0, "2"), (0.5, "0.5"), (-1e-300, "-1e-300"), (np.inf, "inf"),
                                       (np.nan, "NaN"), (0.1, "0.1")])
def test_constraints_other_than_signs_are_refused(s, quoted, dtype):
    # 2.0 would double the violation, 0.5 halve it, 1e-300 impose a decrease, NaN read as a constraint:
    # only -1, 0 and +1 say what the caller asks for. f32 quotes the f32 value (1e-300 is -0 there).
    if dtype == F32 and s == -1e-300:
        return
    p = stump_params(0.5, 3.0, 1.0)
    for target, function, outs in [("corvane_trees_project", "project", 5),
                                   ("corvane_trees_violation", "violation", 1)]:
        err = kernel_error(target, [((outs,), dtype)], p.astype(dtype), STUMP.astype(dtype), np.array([s], dtype))
        assert err.endswith(f"{function}: mono must hold -1 (decreasing), 0 (free) or +1 (increasing) for each "
                            f"feature, got {quoted} (feature 0)"), err


def test_monotone_messages():
    p = stump_params()
    soft = np.array([1, 1, 1, 1, 1, 1, 0.0])
    ps = np.concatenate([p, [0.0]])
    msg = "trees project: mono must be [F] and output match params"
    assert kernel_error("corvane_trees_project", [((6,), F64)], p, STUMP, np.ones(1)).endswith(msg)
    assert kernel_error("corvane_trees_project", [((5,), F64)], p, STUMP, np.ones(2)).endswith(msg)
    assert kernel_error("corvane_trees_project", [((6,), F64)], ps, soft, np.ones(1)).endswith(
        "trees project: monotone constraints need fixed split features")
    assert violation(np.array([0.5, 0.0, 3.0, 1.0, 0.0, 0.0]), soft, [1])[0] == 2.0
    msg = "trees violation: mono must be [F] and output [E]"
    assert kernel_error("corvane_trees_violation", [((2,), F64)], p, STUMP, np.ones(1)).endswith(msg)
    assert kernel_error("corvane_trees_violation", [((1,), F64)], p, STUMP, np.ones(2)).endswith(msg)
    assert kernel_error("corvane_trees_violation", [((1,), F64)], p, STUMP[:6], np.ones(1)).endswith(
        "trees: tree spec length mismatch")


# ---------------------------------------------------------------------------------------------------
# corvane.trees


def test_python_wrappers_value_grad_and_vmap():
    rng = np.random.default_rng(21)
    spec, p = random_ensemble(rng, 3, 3, 3, 2, soft=True, featureless=0.1)
    x = rng.normal(size=(4, 5, 3))
    assert tr.shape(spec) == _core.trees_shape(spec)
    y = tr.forward(x, p, spec, tau=0.7)
    assert y.shape == (4, 5, 2)
    np.testing.assert_allclose(y.reshape(20, 2), forward_np(x.reshape(20, 3), p, spec, 0.7, False), rtol=1e-13)
    loss = lambda xx, pp: jnp.sum(jnp.sin(tr.forward(xx, pp, spec, tau=0.7)))
    gx, gp = jax.jit(jax.grad(loss, argnums=(0, 1)))(jnp.asarray(x), jnp.asarray(p))
    rx, rp = jax.grad(lambda xx, pp: jnp.sum(jnp.sin(forward_jnp(xx.reshape(20, 3), pp, spec, 0.7))),
                      argnums=(0, 1))(jnp.asarray(x), jnp.asarray(p))
    np.testing.assert_allclose(gx, rx, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(gp, rp, rtol=1e-10, atol=1e-12)
    batched = jax.vmap(lambda pp: tr.forward(x[0], pp, spec, tau=0.7))(jnp.stack([p, p * 1.1]))
    np.testing.assert_allclose(batched[1], tr.forward(x[0], p * 1.1, spec, tau=0.7), rtol=1e-14)
    two = tr.forward(x[0], np.concatenate([p, p * 1.1]), spec, tau=0.7)
    np.testing.assert_allclose(two, batched, rtol=1e-14)
    w = tr.cover(x, p, spec)
    phi = tr.shap(x, p, spec, w)
    assert phi.shape == (4, 5, 2, 4)
    np.testing.assert_allclose(phi.sum(-1), tr.forward(x, p, spec, hard=True), rtol=1e-12, atol=1e-12)
    assert tr.leaves(x, p, spec).shape == (4, 5, 3)
    mono = [1.0, -1.0, 0.0]
    hard_spec, hp = random_ensemble(rng, 2, 3, 3, 1)
    assert float(tr.violation(tr.project(hp, hard_spec, mono), hard_spec, mono)[0]) == 0.0


def sklearn_leaves(model, X, depth):
    """The leaf (of the padded complete trees) that scikit-learn's own routing (`apply`) reaches per tree."""
    estimators = getattr(model, "estimators_", None)
    fitted = list(estimators) if estimators is not None else [model]
    n_int = 2 ** depth - 1
    out = []
    for est in fitted:
        tree, heap_of, stack = est.tree_, {}, [(0, 0)]
        while stack:
            node, heap = stack.pop()
            if tree.children_left[node] == -1:
                while heap < n_int:  # a leaf above the last level continues on the right
                    heap = 2 * heap + 2
                heap_of[node] = heap - n_int
            else:
                stack += [(tree.children_left[node], 2 * heap + 1), (tree.children_right[node], 2 * heap + 2)]
        out.append([heap_of[node] for node in est.apply(X)])
    return np.array(out).T


def rows_on_thresholds(model, X, rng):
    """Training rows with one feature moved onto, and to the f32 and f64 neighbours of, each split
    threshold: the f32 number at or below it and the one above, and in f64 the threshold itself, the
    midpoint of those two f32 numbers (a rounding tie) and the numbers next to both."""
    estimators = getattr(model, "estimators_", None)
    rows = []
    for est in list(estimators) if estimators is not None else [model]:
        tree = est.tree_
        for node in np.flatnonzero(tree.children_left != -1):
            t, f = tree.threshold[node], tree.feature[node]
            lo = np.float32(t) if np.float32(t) <= t else np.nextafter(np.float32(t), np.float32(-np.inf))
            up = np.nextafter(lo, np.float32(np.inf))
            mid = float(lo) / 2 + float(up) / 2
            for v in (float(lo), float(up), t, mid, *np.nextafter([t, t, mid, mid], [-np.inf, np.inf] * 2)):
                row = X[rng.integers(len(X))].copy()
                row[f] = v
                rows.append(row)
    return np.array(rows)


def quarter_ulp_table():
    """Feature values 2^k (1 - 2^-24) and 2^k (1 + 2^-23), neighbours across a binade: their midpoint,
    the threshold, lies a quarter of an f32 spacing above 2^k."""
    a = np.array([2.0 ** k * (1 - 2.0 ** -24) for k in (-3, 0, 5)])
    b = np.array([2.0 ** k * (1 + 2.0 ** -23) for k in (-3, 0, 5)])
    X = np.array([[a[0], a[1], a[2]], [b[0], a[1], b[2]], [a[0], b[1], a[2]], [b[0], b[1], b[2]]] * 2)
    return X, np.arange(8.0)


def integer_table():
    rng = np.random.default_rng(31)
    X = rng.integers(0, 9, size=(200, 3)).astype(np.float64)
    return X, X[:, 0] * 3 + (X[:, 1] > 4) - X[:, 2] ** 2 / 5 + rng.normal(size=200)


@pytest.mark.parametrize("model_name, table", [
    ("tree", integer_table), ("tree", quarter_ulp_table), ("forest", integer_table), ("forest", quarter_ulp_table),
    ("extra trees", integer_table),
])
def test_from_sklearn_routes_rows_on_thresholds_as_sklearn(model_name, table):
    from sklearn.ensemble import ExtraTreesRegressor, RandomForestRegressor
    from sklearn.tree import DecisionTreeRegressor

    X, y = table()
    model = {"tree": DecisionTreeRegressor(max_depth=4, random_state=0),
             "forest": RandomForestRegressor(n_estimators=4, max_depth=3, random_state=0),
             "extra trees": ExtraTreesRegressor(n_estimators=3, max_depth=3, random_state=0)}[model_name].fit(X, y)
    spec, params, _ = tr.from_sklearn(model)
    depth = tr.shape(spec)[1]
    rows = rows_on_thresholds(model, X, np.random.default_rng(32))
    leaves32 = jax.jit(lambda x, p: tr.leaves(x, p, spec))  # f32 rows and parameters: jax's default
    for x, p, name in [(rows.astype(F32), params.astype(F32), "f32 rows, f32 params"),
                       (rows.astype(F32), params, "f32 rows, f64 params"), (rows, params, "f64 rows, f64 params")]:
        got = leaves32(x, p) if p.dtype == F32 else tr.leaves(x, p, spec)
        np.testing.assert_array_equal(got, sklearn_leaves(model, x, depth), err_msg=name)
        pred = tr.forward(x, p, spec, hard=True)[:, 0]
        np.testing.assert_allclose(pred, model.predict(x), rtol=1e-6 if F32 in (x.dtype, p.dtype) else 1e-12,
                                   atol=1e-6, err_msg=name)


def test_from_sklearn_threshold_on_an_f32_number():
    from sklearn.tree import DecisionTreeRegressor

    model = DecisionTreeRegressor(max_depth=1).fit([[1.0], [3.0], [1.0], [3.0]], [0.0, 1.0, 0.0, 1.0])
    spec, params, _ = tr.from_sklearn(model)
    for x in (np.array([[2.0]], F32), np.array([[2.0]])):
        for p in (params, params.astype(F32)):
            assert float(tr.forward(x, p, spec, hard=True)[0, 0]) == model.predict(x)[0] == 0.0
    assert params[0].astype(F32) == np.nextafter(F32(2.0), F32(3.0))


def sklearn_model(kind):
    from sklearn.ensemble import GradientBoostingRegressor, RandomForestClassifier, RandomForestRegressor
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

    X = np.arange(8.0).reshape(4, 2)
    y = np.array([0.0, 0.0, 1.0, 1.0])
    return {"tree classifier": lambda: DecisionTreeClassifier().fit(X, y),
            "forest classifier": lambda: RandomForestClassifier(2, random_state=0).fit(X, y),
            "two-output tree": lambda: DecisionTreeRegressor().fit(X, np.c_[y, -y]),
            "two-output forest": lambda: RandomForestRegressor(2, random_state=0).fit(X, np.c_[y, -y]),
            "gradient boosting": lambda: GradientBoostingRegressor(n_estimators=2).fit(X, y)}[kind]()


@pytest.mark.parametrize("kind, refused", [
    # a classifier's leaves hold class fractions, another output's values are other columns: neither is
    # the one regression output the spec holds
    ("tree classifier", "got DecisionTreeClassifier"),
    ("forest classifier", "got RandomForestClassifier"),
    ("two-output tree", "got DecisionTreeRegressor of 2 outputs"),
    ("two-output forest", "got RandomForestRegressor of 2 outputs"),
    ("gradient boosting", "got GradientBoostingRegressor"),
])
def test_from_sklearn_refuses_what_it_cannot_convert(kind, refused):
    with pytest.raises(ValueError) as raised:
        tr.from_sklearn(sklearn_model(kind))
    assert str(raised.value) == ("from_sklearn: model must be a scikit-learn regression tree or forest of one "
                                 f"output, {refused}")


@pytest.mark.parametrize("depth, got", [(13, "13"), (30, "30"), (None, "13 (the model's largest depth)")])
def test_from_sklearn_refuses_depths_no_spec_holds(depth, got):
    """Depth 30 built 8 GiB of padded nodes, and any depth beyond 12 gave a spec no call could read."""
    from sklearn.tree import DecisionTreeRegressor

    x = np.arange(2.0**12 + 1)  # distinct targets: a balanced tree of depth 13
    model = DecisionTreeRegressor().fit(x[:, None], x)
    with pytest.raises(ValueError) as raised:
        tr.from_sklearn(model, depth)
    assert str(raised.value) == ("from_sklearn: depth must be a whole number from 1 to 12 (the depths a spec holds), "
                                 f"got {got}")


@pytest.mark.parametrize("dtype", [F64, F32])
@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
@pytest.mark.parametrize("fit_nan", [True, False], ids=["fit with NaN", "fit without NaN"])
def test_from_sklearn_nan_rows_go_left(fit_nan, jit, dtype):
    # One split at 1.5: rows 0, 1 left (value 0), the others right (value 1). scikit-learn sends NaN
    # right (learned from the NaN rows of value 1, or as the side of more samples); the converted tree
    # sends it left on the hard path, its soft prediction is NaN.
    from sklearn.tree import DecisionTreeRegressor

    X = np.array([[0.0], [1.0], [2.0], [3.0], [4.0]] + ([[np.nan]] * 2 if fit_nan else []))
    y = np.array([0.0, 0.0, 1.0, 1.0, 1.0] + ([1.0] * 2 if fit_nan else []))
    model = DecisionTreeRegressor(max_depth=1).fit(X, y)
    spec, params, _ = tr.from_sklearn(model)
    rows = np.array([[np.nan], [0.5], [3.5]], dtype)
    hard = (jax.jit(lambda x, p: tr.forward(x, p, spec, hard=True)) if jit else
            lambda x, p: tr.forward(x, p, spec, hard=True))(rows, params.astype(dtype))
    np.testing.assert_array_equal(hard[:, 0], [0.0, 0.0, 1.0])
    np.testing.assert_array_equal(model.predict(rows), [1.0, 0.0, 1.0])
    assert np.isnan(tr.forward(rows[:1], params.astype(dtype), spec)[0, 0])
