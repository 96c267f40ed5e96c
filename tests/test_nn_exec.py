"""corvane_nn_fwd on real programs: every operation against the jax.numpy reference interpreter in
all four lane kinds, and the bit-identities the lane executors promise."""

import numpy as np
import pytest

from helpers import kernel_error, run_kernel
from nn_programs import program
from nn_reference import reference_batch

# A shared context this large sends a program to the 4-lane kinds; none keeps it on the wide kinds.
NARROW_CONTEXT = 33000


class Params:
    """Hands out consecutive parameter blocks."""

    def __init__(self):
        self.size = 0

    def __call__(self, n):
        at = self.size
        self.size += n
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


def build(name):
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
]

TOL = {np.float64: dict(rtol=1e-9, atol=1e-11), np.float32: dict(rtol=2e-4, atol=2e-5)}


def operands(name, dtype, n=7, sets=2, narrow=False, seed=0):
    recs, (r0, w0), p = build(name)
    rng = np.random.default_rng(seed)
    rc, wc = (1, NARROW_CONTEXT) if narrow else (0, 0)
    prog = np.array(program(recs, r0=r0, w0=w0, rc=rc, wc=wc, p=max(p, 1)), dtype)
    x = rng.normal(size=(n, r0 * w0)).astype(dtype)
    params = (rng.normal(size=(sets, max(p, 1))) * 0.6).astype(dtype)
    if name == "norms":  # positive scales for the standardisation
        params = np.abs(params) + 0.5
    context = np.zeros(rc * wc, dtype)
    return prog, x, params, context


def forward(prog, x, params, context, out_size, jit=False):
    sets, n = params.shape[0], x.shape[0]
    (y,) = run_kernel("corvane_nn_fwd", [((sets, n, out_size), x.dtype)], x, params, context, prog, jit=jit)
    return y


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("name", CASE_NAMES)
def test_matches_the_reference_in_every_lane_kind(name, dtype):
    prog, x, params, context = operands(name, dtype)
    want = reference_batch(np.asarray(prog, np.float64), x, params)
    wide = forward(prog, x, params, context, want.shape[-1])
    np.testing.assert_allclose(wide, want, **TOL[dtype])
    prog_n, _, _, context_n = operands(name, dtype, narrow=True)
    narrow = forward(prog_n, x, params, context_n, want.shape[-1], jit=True)
    # The 4-lane and the wide kind of one precision give the same bits per sample.
    np.testing.assert_array_equal(narrow.view(np.uint8), wide.view(np.uint8))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_a_sample_does_not_depend_on_its_group(dtype):
    prog, x, params, context = operands("norms", dtype, n=37, sets=1, seed=3)
    size = reference_batch(np.asarray(prog, np.float64), x[:1], params).shape[-1]
    together = forward(prog, x, params, context, size)
    for k in (0, 5, 16, 36):
        alone = forward(prog, x[k:k + 1], params, context, size)
        np.testing.assert_array_equal(alone[:, 0], together[:, k])
    # A group whose other lanes hold NaN leaves the sample unchanged.
    poisoned = x[:3].copy()
    poisoned[1:] = np.nan
    np.testing.assert_array_equal(forward(prog, poisoned, params, context, size)[:, 0], together[:, 0])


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


# ---- refusals ------------------------------------------------------------------------------------


def test_operations_not_built_yet_are_refused_by_name():
    attention = (18, 2, 1) + tuple([0, -1, 4, -1, 8, -1, 12, -1])
    msg = kernel_error("corvane_nn_fwd", [((1, 4), np.float64)], np.zeros((1, 4)), np.zeros(16),
                       np.zeros(0), np.array(program([attention], r0=2, w0=2, p=16)))
    assert "op_self_attention cannot run in this build yet" in msg
