"""Shared test helpers: calling kernels through the XLA runtime and checking gradients."""

import numpy as np
import jax
import jax.numpy as jnp

from corvane import kernels


def run_kernel(target, outs, *operands, jit=False):
    """Results of `target` as numpy arrays; `outs` as for kernels.call."""
    ops = [jnp.asarray(o) for o in operands]
    fn = lambda *a: kernels.call(target, outs, *a)
    if jit:
        fn = jax.jit(fn)
    return [np.asarray(r) for r in fn(*ops)]


def kernel_error(target, outs, *operands):
    """The error text a call raises (eagerly)."""
    try:
        run_kernel(target, outs, *operands)
    except Exception as e:  # XlaRuntimeError / JaxRuntimeError
        return str(e)
    raise AssertionError(f"{target} did not fail")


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
