"""Shared test helpers: calling kernels through the XLA runtime, checking gradients and thread independence."""

import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import jax
import jax.numpy as jnp
import pytest

from corvane import kernels

# Whether this run is the suite's second pass, against the ASan+UBSan build (its runtime preloaded).
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
# That runtime's operator new ends the process on a request beyond the machine's memory instead of
# throwing std::bad_alloc (allocator_may_return_null covers malloc only): a test that provokes one runs
# in the plain pass alone.
beyond_memory = pytest.mark.skipif(SANITIZED, reason="the sanitizer's operator new aborts, never throws")


def run_kernel(target, outs, *operands, jit=False):
    """Results of `target` as numpy arrays; `outs` as for kernels.call."""
    ops = [jnp.asarray(o) for o in operands]
    fn = lambda *a: kernels.call(target, outs, *a)
    if jit:
        fn = jax.jit(fn)
    return [np.asarray(r) for r in fn(*ops)]


def vjp_in_place(f, x, params, cot):
    """The VJP of f at (x, *params) with cotangent cot, in one compiled program in which the cotangent
    handed to the VJP call is a value the program forms itself (a reversal), so that the call writes dx
    into the cotangent's own buffer. Asserts that the compiled call does alias them."""
    run = jax.jit(lambda x, ps, c: jax.vjp(f, x, *ps)[1](jnp.flip(c)))
    args = (jnp.asarray(x), [jnp.asarray(p) for p in params], jnp.asarray(np.flip(cot)))
    assert "output_to_operand_aliasing" in run.lower(*args).compile().as_text()
    return [np.asarray(g) for g in run(*args)]


def result_bits(a):
    """The bytes of a result for a recorded digest, every NaN as one quiet NaN: which NaN operand an
    operation passes on (and so a NaN's sign) follows the compiler's operand order, which differs
    between instruction-set levels and target processors; every other bit is the build's own."""
    a = np.array(a)
    if a.dtype.kind == "f":
        a[np.isnan(a)] = np.nan
    return a.tobytes()


def kernel_error(target, outs, *operands):
    """The error text a call raises (eagerly)."""
    try:
        run_kernel(target, outs, *operands)
    except Exception as e:  # XlaRuntimeError / JaxRuntimeError
        return str(e)
    raise AssertionError(f"{target} did not fail")


def check_edge_value(got, want):
    """An edge case's expected value: None (not checked), NaN, a float (bit for bit, so the sign of a zero
    counts) or anything with ==, such as pytest.approx."""
    if want is None:
        return
    if isinstance(want, float) and math.isnan(want):
        assert math.isnan(got), got
    elif isinstance(want, float):
        assert np.float64(got).tobytes() == np.float64(want).tobytes(), (got, want)
    else:
        assert got == want


def central_difference(f, args, index, eps):
    """Gradient of sum(f(*args)) w.r.t. args[index] by central differences (per element)."""
    base = [np.array(a, dtype=np.float64) for a in args]
    flat = base[index].reshape(-1)
    grad = np.zeros_like(flat)
    for k in range(flat.size):
        old = flat[k]
        flat[k] = old + eps
        up = np.sum(f(*base))
        flat[k] = old - eps
        down = np.sum(f(*base))
        flat[k] = old
        grad[k] = (up - down) / (2 * eps)
    return grad.reshape(base[index].shape)


_ONE_CPU_SCRIPT = """
import importlib, os, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
sys.path.insert(0, sys.argv[1])
import numpy as np
import conftest
from helpers import run_kernel
case = getattr(importlib.import_module(sys.argv[2]), sys.argv[3])
for r in case(run_kernel):
    sys.stdout.write(np.ascontiguousarray(r).tobytes().hex() + chr(10))
"""


def assert_same_bits_on_one_cpu(case):
    """`case(call)` makes its kernel calls through `call` (as run_kernel) and returns the results. They
    must be the same bits here, on every CPU the process may use, as in a fresh process pinned to one of
    them (the pool then runs a single thread), so that no result depends on the thread count."""
    here = pathlib.Path(__file__).parent
    mine = [np.ascontiguousarray(r).tobytes().hex() for r in case(run_kernel)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(here.parent / "python"), str(here)]))
    single = subprocess.run([sys.executable, "-c", _ONE_CPU_SCRIPT, str(here), case.__module__, case.__name__],
                            capture_output=True, text=True, check=True, env=env, cwd=here).stdout.splitlines()
    assert mine and single == mine


class IteratedWords:
    """A sequence whose items come only from iterating it (its length lies, indexing fails), endless after
    `words` when `endless` is set; counts what was taken."""

    def __init__(self, words, endless=None):
        self.words, self.endless, self.taken = list(words), endless, 0

    def __len__(self):
        return 2**62  # a lie: the reader must not trust it

    def __getitem__(self, i):
        raise AssertionError("read by index")

    def __iter__(self):
        for w in self.words:
            self.taken += 1
            yield w
        while self.endless is not None:
            self.taken += 1
            yield self.endless
