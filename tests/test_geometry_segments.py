"""Segment targets: total lengths, point-to-segment matrices and the closest segment."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest

from geometry_ref import DTYPES, RTOL, check_vjp_fd
from helpers import kernel_error, run_kernel

rng = np.random.default_rng(11)


def f64(*shape):
    return np.zeros(shape, np.float64)


# ---------------------------------------------------------------------------------------------------
# Segment lengths


def jnp_lengths(s):
    s = jnp.reshape(s, (-1, s.shape[-3], 4))
    return jnp.sum(jnp.hypot(s[..., 2] - s[..., 0], s[..., 3] - s[..., 1]), axis=-1)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(5, 2, 2), (2, 3, 2, 2), (2, 2, 1, 2, 2)], ids=str)
def test_segments_length(run, dtype, shape):
    s = rng.normal(size=shape).astype(dtype)
    batch = int(np.prod(shape[:-3]))
    (length,) = run("corvane_segments_length_fwd", [((batch,), dtype)], s)
    w = s.astype(np.float64).reshape(batch, -1, 4)
    expected = np.hypot(w[..., 2] - w[..., 0], w[..., 3] - w[..., 1]).sum(axis=-1)
    np.testing.assert_allclose(length, expected.astype(dtype), rtol=RTOL[dtype])
    c = rng.normal(size=batch).astype(dtype)
    (ds,) = run("corvane_segments_length_vjp", [(shape, dtype)], s, c)
    _, vjp = jax.vjp(jnp_lengths, s.astype(np.float64))
    np.testing.assert_allclose(ds, vjp(c.astype(np.float64))[0], rtol=1e-5 if dtype == np.float32 else 1e-13)
    if dtype == np.float64:
        fwd = lambda s: run_kernel("corvane_segments_length_fwd", [((batch,), np.float64)], s)[0]
        check_vjp_fd(fwd, [s], 0, ds, c)


def test_segments_length_degenerate_and_nonfinite():
    s = np.array([[[1.0, 1.0], [1.0, 1.0]], [[0.0, 0.0], [3.0, 4.0]]])
    (length,) = run_kernel("corvane_segments_length_fwd", [((1,), np.float64)], s)
    (ds,) = run_kernel("corvane_segments_length_vjp", [((2, 2, 2), np.float64)], s, np.array([2.0]))
    assert length[0] == 5.0
    np.testing.assert_array_equal(ds.reshape(-1), [0, 0, 0, 0, -1.2, -1.6, 1.2, 1.6])
    s2 = np.array([[[[0.0, np.nan], [1.0, 1.0]]], [[[0.0, 0.0], [np.inf, np.nan]]]])
    (length,) = run_kernel("corvane_segments_length_fwd", [((2,), np.float64)], s2)
    assert np.isnan(length[0]) and np.isposinf(length[1])


ERROR_CASES = [
    pytest.param("corvane_segments_length_fwd", [((1,), np.float64)], (f64(3, 2),),
                 "segments must be [B?, m, 2, 2], got dims [3, 2]", id="length-rank"),
    pytest.param("corvane_segments_length_fwd", [((1,), np.float64)], (f64(4, 2, 3),),
                 "segments must be [B?, m, 2, 2], got dims [4, 2, 3]", id="length-last-dims"),
    pytest.param("corvane_segments_length_fwd", [((1,), np.float64)], (f64(),),
                 "segments must be [B?, m, 2, 2], got dims []", id="length-scalar"),
    pytest.param("corvane_segments_length_fwd", [((1,), np.float64)], (f64(0, 2, 2),),
                 "inner block size must be positive", id="length-empty"),
    pytest.param("corvane_segments_length_fwd", [((5,), np.float64)], (f64(5, 2, 2),),
                 "output length mismatch", id="length-output"),
    pytest.param("corvane_segments_length_vjp", [((5, 2, 2), np.float64)], (f64(5, 2, 2), f64(2)),
                 "cotangent length mismatch", id="length-cotangent"),
]


@pytest.mark.parametrize("target,outs,operands,message", ERROR_CASES)
def test_operand_errors(target, outs, operands, message):
    assert message in kernel_error(target, outs, *operands)
