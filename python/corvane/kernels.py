"""Registering the native kernels with JAX and calling them.

>>> from corvane import kernels
>>> kernels.register()
>>> y = kernels.call("corvane_logp_gaussian_fwd", [(x.shape, x.dtype)], x, mu, sigma)
"""

from __future__ import annotations

import ctypes
from typing import Sequence

import jax
import numpy as np

from . import _core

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
    register()
    result_types = [
        o if isinstance(o, jax.ShapeDtypeStruct) else jax.ShapeDtypeStruct(tuple(o[0]), np.dtype(o[1]))
        for o in outs
    ]
    results = jax.ffi.ffi_call(target, result_types, vmap_method=vmap_method)(*operands)
    return list(results)
