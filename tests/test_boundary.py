"""What every built kernel target shares: arity and element-type checks through the XLA runtime."""

import numpy as np
import pytest

from corvane import _core
from ffi_targets import ARITY
from helpers import kernel_error

pytestmark = pytest.mark.sanitized  # run again against the sanitized extension

BUILT = [name for name, _ in _core.handlers()]


@pytest.mark.parametrize("target", BUILT)
def test_arity_is_checked_first(target):
    n_in, n_out = ARITY[target]
    ops = [np.zeros(1, np.int32)] * (n_in + 1)  # unsupported dtype too: the count is reported
    err = kernel_error(target, [((1,), np.float64)] * n_out, *ops)
    assert err.endswith(f"{target}: expected {n_in} inputs / {n_out} outputs, got {n_in + 1} / {n_out}")


@pytest.mark.parametrize("target", BUILT)
def test_element_types(target):
    n_in, n_out = ARITY[target]
    outs64 = [((1,), np.float64)] * n_out
    err = kernel_error(target, outs64, *([np.zeros(1, np.int32)] + [np.zeros(1)] * (n_in - 1)))
    assert err.endswith("unsupported buffer dtype 4")
    ops = [np.zeros(1, np.float32)] + [np.zeros(1)] * (n_in - 1)
    err = kernel_error(target, outs64, *ops)
    assert err.endswith("mixed buffer dtypes (11 vs 12); all corvane kernel operands must match")
