import jax
import numpy as np
import pytest

jax.config.update("jax_enable_x64", True)
jax.config.update("jax_platforms", "cpu")

# Tolerances by element type against an f64 reference, shared by the test files. The kernels compute
# in f64 and narrow once: an f64 result is off by a few ulps of its terms, an f32 result by a few f32 ulps.
TOL = {np.float64: dict(rtol=1e-12, atol=1e-12), np.float32: dict(rtol=2e-5, atol=2e-5)}  # values near 0 too
RTOL = {np.float64: 1e-12, np.float32: 2e-6}
# Planar geometry: a few operations per result, so a tighter f64 bound.
GEOMETRY_RTOL = {np.float64: 1e-13, np.float32: 2e-6}
# Physical fields: results summed over many sources or samples, so a wider f32 bound.
PHYSICS_RTOL = {np.float64: 1e-12, np.float32: 2e-5}


@pytest.fixture(scope="session")
def core():
    from corvane import _core

    return _core


@pytest.fixture(params=["eager", "jit"])
def run(request):
    """Calls a kernel target eagerly or under jax.jit; returns the results as numpy arrays."""
    from helpers import run_kernel

    return lambda target, outs, *ops: run_kernel(target, outs, *ops, jit=request.param == "jit")


@pytest.fixture(autouse=True, scope="module")
def _release_compiled_programs():
    """Each xdist worker runs many files in one process: drop jax's compiled programs and traces after
    every file, and hand the freed heap back to the system (glibc keeps it in per-thread arenas
    otherwise: a worker grew to 3.6 GB over the suite), so a worker's memory stays that of one file."""
    yield
    import ctypes
    import gc

    jax.clear_caches()
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass
