import jax
import pytest

jax.config.update("jax_enable_x64", True)
jax.config.update("jax_platforms", "cpu")


@pytest.fixture(scope="session")
def core():
    from corvane import _core

    return _core


@pytest.fixture(params=["eager", "jit"])
def run(request):
    """Calls a kernel target eagerly or under jax.jit; returns the results as numpy arrays."""
    from helpers import run_kernel

    return lambda target, outs, *ops: run_kernel(target, outs, *ops, jit=request.param == "jit")
