"""Reference pieces for the planar geometry tests: the deterministic pairwise sum, batch broadcasting
of planar operands, and a finite-difference VJP check."""

import numpy as np

from conftest import GEOMETRY_RTOL as RTOL  # noqa: F401 (the geometry tests import it from here)
from helpers import central_difference

DTYPES = [np.float32, np.float64]


def pairwise_sum(values):
    """Binary-counter pairwise sum in sequence order (the kernels' reduction of shared gradients)."""
    stack = []
    for v in values:
        s, c = np.float64(v), 1
        while stack and stack[-1][0] == c:
            s = s + stack.pop()[1]
            c *= 2
        stack.append((c, s))
    if not stack:
        return np.float64(0.0)
    r = stack[-1][1]
    for _, p in reversed(stack[:-1]):
        r = r + p
    return r


def items(x, inner):
    """Operand `x` as (count, inner) blocks."""
    flat = np.asarray(x).reshape(-1)
    return flat.reshape(-1, inner)


def item(blocks, b):
    return blocks[0 if blocks.shape[0] == 1 else b]


def check_vjp_fd(forward, args, index, grad, cot, eps=1e-6, rtol=1e-6, atol=1e-8):
    """grad (the kernel's cotangent of args[index]) against central differences of <cot, forward>."""
    f = lambda *a: np.asarray(forward(*a), dtype=np.float64) * cot
    fd = central_difference(f, args, index, eps)
    np.testing.assert_allclose(grad, fd, rtol=rtol, atol=atol)


def safe_norm(v):
    """Euclidean norm over the last axis whose gradient at zero is zero (the kernels' convention)."""
    import jax.numpy as jnp

    sq = jnp.sum(v * v, axis=-1)
    nonzero = sq != 0
    return jnp.where(nonzero, jnp.sqrt(jnp.where(nonzero, sq, 1.0)), 0.0)
