"""Registering the native kernels with JAX and calling them.

>>> from corvane import kernels
>>> kernels.register()
>>> y = kernels.call("corvane_logp_gaussian_fwd", [(x.shape, x.dtype)], x, mu, sigma)
"""

from __future__ import annotations

import ctypes
import functools
from typing import Sequence

import jax
import numpy as np

from . import _core
from ._targets import TARGETS

_registered: dict[str, int] = {}


def _capsule(address: int):
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(address, None, None)


def register() -> dict[str, int]:
    """Registers every kernel of ``_core.handlers()`` as an XLA FFI target on the CPU (once)."""
    if not _registered:
        for name, address in _core.handlers():
            jax.ffi.register_ffi_target(name, _capsule(address), platform="cpu")
            _registered[name] = address
    return dict(_registered)


def call(target: str, outs: Sequence, *operands, vmap_method: str = "sequential"):
    """Calls a kernel target. ``outs`` holds one (shape, dtype) pair or ShapeDtypeStruct per result.

    ``vmap_method`` says how ``jax.vmap`` batches the call: "sequential" (one call per batch item, right
    for every target) or, where a target's layout reads a leading batch dimension itself,
    "broadcast_all" / "expand_dims" (see ``jax.ffi.ffi_call``).
    """
    built = register()
    if target not in built:
        if target in TARGETS:
            raise ValueError(f"{target}: not built in this build of corvane._core")
        raise ValueError(f"unknown kernel target {target!r}")
    result_types = [_result_type(o) for o in _sequence(outs)]
    results = jax.ffi.ffi_call(target, result_types, vmap_method=vmap_method)(*operands)
    # Inside shard_map a result varies over every mesh axis any operand varies over.
    axes = tuple(sorted(set().union(*(_varying_axes(o) for o in operands))))
    if axes:
        results = [jax.lax.pcast(r, axes, to="varying") for r in results]
    return list(results)


def float_dtype(name: str, *arrays):
    """The float type a call runs in: jax's promotion of the operands, integers to the default float."""
    dtype = jax.numpy.result_type(*arrays)
    if jax.numpy.issubdtype(dtype, jax.numpy.integer) or dtype == jax.numpy.bool_:
        dtype = jax.numpy.result_type(float)
    if dtype not in (jax.numpy.float32, jax.numpy.float64):
        raise TypeError(f"{name}: operands must be real numbers of f32 or f64 precision (or integers), got {dtype}")
    return np.dtype(dtype)


def _sequence(outs):
    if isinstance(outs, (jax.ShapeDtypeStruct, str, bytes)) or not isinstance(outs, Sequence):
        raise TypeError(f"kernels.call: outs must be a sequence of (shape, dtype) pairs or jax.ShapeDtypeStruct, "
                        f"one per result, got {type(outs).__name__}")
    return outs


def _result_type(o):
    if isinstance(o, jax.ShapeDtypeStruct):
        return o
    try:
        shape, dtype = o
        return jax.ShapeDtypeStruct(tuple(int(d) for d in shape), np.dtype(dtype))
    except (TypeError, ValueError):
        raise TypeError(f"kernels.call: each result is a (shape, dtype) pair or jax.ShapeDtypeStruct, got {o!r}") from None


def _varying_axes(x) -> frozenset:
    if not isinstance(x, jax.Array):
        return frozenset()
    manual = getattr(jax.typeof(x), "manual_axis_type", None)
    return manual.varying if manual is not None else frozenset()


def cotangent_like(g, primal):
    """A cotangent of the primal's dtype that varies over the same mesh axes as the primal: where the
    kernel's result varies over more axes (the primal was shared by every device), the cotangent is the
    sum over those axes."""
    g = g.astype(jax.numpy.result_type(primal))
    extra = tuple(sorted(_varying_axes(g) - _varying_axes(primal)))
    return jax.lax.psum(g, extra) if extra else g


def vjp_pair(name: str, fwd_target: str, vjp_target: str, n_diff: int | None = None):
    """Decorator: a differentiable function over a forward target and its VJP target.

    The decorated function names the operands, carries the docstring and returns the result's shape from the
    operands as the targets see them. The first ``n_diff`` operands (all by default) are differentiable; every
    operand runs in one float type (``float_dtype`` under ``name``). The VJP target reads the operands, then the
    cotangent, and returns one cotangent per differentiable operand; the others get none.
    """

    def wrap(result_shape):
        def wide(ops):
            k = len(ops) if n_diff is None else n_diff
            dtype = float_dtype(name, *ops[:k])
            return [jax.numpy.asarray(o, dtype) for o in ops], dtype, k

        @jax.custom_vjp
        def f(*ops):
            args, dtype, _ = wide(ops)
            (out,) = call(fwd_target, [jax.ShapeDtypeStruct(result_shape(*args), dtype)], *args)
            return out

        def fwd(*ops):
            return f(*ops), ops

        def bwd(ops, cot):
            args, dtype, k = wide(ops)
            outs = [jax.ShapeDtypeStruct(a.shape, dtype) for a in args[:k]]
            grads = call(vjp_target, outs, *args, jax.numpy.asarray(cot, dtype))
            return tuple(cotangent_like(g, o) for g, o in zip(grads, ops[:k])) + (None,) * (len(ops) - k)

        f.defvjp(fwd, bwd)
        functools.update_wrapper(f, result_shape)
        return f

    return wrap
