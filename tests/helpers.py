"""Shared test helpers: calling kernels through the XLA runtime, checking gradients and thread independence."""

import base64
import json
import math
import os
import pathlib
import subprocess
import sys
import zlib

import numpy as np
import jax
import jax.numpy as jnp
import pytest

from corvane import kernels
from ulps import canonical, ulps_apart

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
    """The bytes of a result for a recorded digest, every NaN as one quiet NaN (ulps.canonical)."""
    return canonical(a).tobytes()


def bits_table(results):
    """{case: array} as a table {case: [dtype, shape, bits]} for `assert_bits_as_recorded`, the bits (every
    NaN one quiet NaN) compressed and in base64; `write_bits_table` records it."""
    return {case: [np.dtype(a.dtype).name, list(a.shape), base64.b64encode(zlib.compress(result_bits(a), 9)).decode()]
            for case, a in ((case, np.asarray(a)) for case, a in results.items())}


def write_bits_table(results, path):
    """The table of `results` as JSON at `path`, a case a line."""
    lines = [f"{json.dumps(case)}: {json.dumps(row)}" for case, row in bits_table(results).items()]
    pathlib.Path(path).write_text("{\n" + ",\n".join(lines) + "\n}\n")


def assert_bits_as_recorded(results, path):
    """The results {case: array} hold the bits of the table at `path` case by case (a zero's sign counts,
    every NaN is one value). A failure names each case that moved, with its count of changed elements and
    the largest move in ulps, and each case on one side only."""
    recorded = json.loads(pathlib.Path(path).read_text())
    table = bits_table(results)
    faults = [f"{case}: not computed" for case in recorded if case not in table]
    faults += [f"{case}: not recorded" for case in table if case not in recorded]
    for case in (c for c in recorded if c in table):
        (dtype, shape, want), got = recorded[case], table[case]
        if [dtype, shape, want] == got:
            continue
        if [dtype, shape] != got[:2]:
            faults.append(f"{case}: {got[0]}{got[1]}, recorded {dtype}{shape}")
            continue
        a, b = (np.frombuffer(zlib.decompress(base64.b64decode(bits)), dtype) for bits in (got[2], want))
        moved = (a.view(np.uint8).reshape(a.size, -1) != b.view(np.uint8).reshape(b.size, -1)).any(-1)
        ulps = ulps_apart(a, b) if a.dtype.kind == "f" else np.where(moved, np.inf, 0.0)
        at = int(np.argmax(np.where(moved, ulps, -1)))
        size = ("the sign of a zero" if ulps[at] == 0 else f"{ulps[at]:.0f} ulps" if np.isfinite(ulps[at])
                else "a NaN on one side")
        faults.append(f"{case}: {int(moved.sum())} of {a.size} elements moved, at most {size} "
                      f"(element {at}: {a[at]!r}, recorded {b[at]!r})")
    assert not faults, f"{len(faults)} differences from the {len(recorded)} recorded cases:\n  " + "\n  ".join(faults)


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
