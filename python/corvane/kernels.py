"""Registering the native kernels with JAX and calling them.

>>> from corvane import kernels
>>> kernels.register()
>>> y = kernels.call("corvane_logp_gaussian_fwd", [(x.shape, x.dtype)], x, mu, sigma)
"""

from __future__ import annotations

import contextlib
import ctypes
import dataclasses
import decimal
import functools
import inspect
import math
import os
from typing import Callable, Sequence

import jax
import numpy as np
from jax.custom_batching import custom_vmap
from jax.sharding import NamedSharding, PartitionSpec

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


def call(target: str, outs: Sequence, *operands, vmap_method: str | None = "sequential",
         input_output_aliases: dict[int, int] | None = None):
    """Calls a kernel target. ``outs`` holds one (shape, dtype) pair or ShapeDtypeStruct per result.

    ``input_output_aliases`` ({operand: result}) lets a result take an operand's buffer, for a target
    that reads each element of the operand before it writes that element of the result. XLA copies
    the operand first where its buffer is still needed (a program's argument, a value used again).

    ``vmap_method`` says how ``jax.vmap`` batches the call: "sequential" (one call per batch item, right
    for every target) or, where a target's layout reads a leading batch dimension itself,
    "broadcast_all" / "expand_dims" (see ``jax.ffi.ffi_call``); None inside a function whose own
    batching rule (``jax.custom_batching.custom_vmap``) batches the call.
    """
    built = register()
    if target not in built:
        if target in TARGETS:
            raise ValueError(f"{target}: not built in this build of corvane._core")
        raise ValueError(f"unknown kernel target {target!r}")
    result_types = tuple(_result_type(o) for o in _sequence(outs))
    operands = [canonical(o) for o in operands]
    run = functools.partial(_run, target, result_types, vmap_method,
                            tuple(sorted((input_output_aliases or {}).items())))
    if vmap_method == "sequential" and any(isinstance(o, jax.core.Tracer) for o in operands):
        # A traced call may be batched: one batch item after another, over a batch held whole.
        return list(_sequential(run)(*operands))
    return list(run(*operands))


def canonical(x):
    """x as jax.numpy holds it: a numpy or Python value (a batching rule hands on the one it was given)
    in jax's precision mode, float64 data as float32 where 64-bit mode is off."""
    return x if isinstance(x, jax.Array) else jax.numpy.asarray(x)


def _run(target, result_types, vmap_method, aliases, *operands):
    results = jax.ffi.ffi_call(target, result_types, vmap_method=vmap_method,
                               input_output_aliases=dict(aliases) or None)(*operands)
    # Inside shard_map a result varies over every mesh axis any operand varies over.
    axes = tuple(sorted(set().union(*(_varying_axes(o) for o in operands))))
    if axes:
        results = [jax.lax.pcast(r, axes, to="varying") for r in results]
    return tuple(results)


def _sequential(run):
    """run batched by jax.vmap one item after another, as jax batches a kernel call, with each batched
    operand whole on every device first: jax's sequential loop refuses a batch dimension sharded over
    an Explicit mesh axis (jax.make_mesh's default). The results take the batch's sharding back, so
    the loop gives the bits of an unsharded batch and the caller the sharding it gave."""
    batchable = custom_vmap(run)

    @batchable.def_vmap
    def rule(axis_size, in_batched, *operands):
        operands = [canonical(o) for o in operands]
        whole = [_whole_batch(o) if b else o for o, b in zip(operands, in_batched)]

        def item(batched_item):
            it = iter(batched_item)
            return _sequential(run)(*(next(it) if b else o for o, b in zip(whole, in_batched)))

        results = jax.lax.map(item, [o for o, b in zip(whole, in_batched) if b])
        return batch_sharded(results, operands, in_batched), (True,) * len(results)

    return batchable


def batch_sharded(results, operands, in_batched) -> tuple:
    """Results of a batching rule (batch first) with the batch's sharding over an Explicit mesh axis,
    that of the first batched operand split over one: a kernel's result holds no mesh of its own, and
    vmap's result must carry the batch's."""
    sharded = next((o for o, b in zip(operands, in_batched) if b and _batch_spec(o) is not None), None)
    if sharded is None:
        return tuple(results)
    mesh, axes = jax.typeof(sharded).sharding.mesh, _batch_spec(sharded)
    return tuple(jax.sharding.reshard(r, NamedSharding(mesh, PartitionSpec(axes, *(None,) * (r.ndim - 1))))
                 for r in results)


def unsplit(x):
    """x whole on every device where it is split over Explicit mesh axes: a kernel reads every operand
    whole anyway, and the wrappers' reshapes and gathers of a split operand would need an output
    sharding jax cannot choose. Anything else as it is."""
    sharding = getattr(jax.typeof(x), "sharding", None) if isinstance(x, jax.Array) else None
    if sharding is None or all(a is None for a in getattr(sharding, "spec", ())):
        return x
    return jax.sharding.reshard(x, NamedSharding(sharding.mesh, PartitionSpec()))


def placed(function: str, fn, *operands):
    """fn(*operands), index operations a wrapper forms (gathers and scatters by indices, a derivative),
    placed where jax can place them. Over a batch split over Explicit mesh axes (jax.vmap of jax.grad,
    jax.grad of jax.vmap) jax cannot infer where a gather by batched indices puts its result; fn then
    runs with those axes Auto and gives each batch item's results whole (P()), to which jax.vmap adds
    the batch's sharding, as a gather with ``out_sharding`` does. Without such axes fn runs as it is."""
    mesh = next((m for m in map(_mesh, jax.tree.leaves(operands)) if m is not None and m.explicit_axes), None)
    if mesh is None:
        return fn(*operands)
    whole = NamedSharding(mesh, PartitionSpec())
    with _placing(function):
        return jax.sharding.auto_axes(fn, axes=mesh.explicit_axes, out_sharding=whole)(*operands)


def _mesh(x):
    sharding = getattr(jax.typeof(x), "sharding", None) if isinstance(x, jax.Array) else None
    return getattr(sharding, "mesh", None)


@contextlib.contextmanager
def _placing(function: str):
    """Names the function where jax still cannot place a wrapper's index operations over a batch split
    over Explicit mesh axes: jax's ShardingTypeError, whose class jax does not export, becomes a
    ValueError that says what to do."""
    try:
        yield
    except Exception as e:
        if type(e).__name__ != "ShardingTypeError":
            raise
        raise ValueError(f"{function}: the gradient gathers by batched indices, which jax cannot place over a "
                         f"batch split over Explicit mesh axes (jax.vmap of jax.grad or jax.grad of jax.vmap); "
                         f"split the batch over Auto axes or give it whole") from e


def _batch_spec(x):
    """The mesh axes x's leading (batch) dimension is sharded over explicitly, or None."""
    sharding = getattr(jax.typeof(x), "sharding", None)
    spec = getattr(sharding, "spec", ())
    return spec[0] if len(spec) else None


def _whole_batch(x):
    spec = _batch_spec(x)
    if spec is None:
        return x
    sharding = jax.typeof(x).sharding
    return jax.sharding.reshard(x, NamedSharding(sharding.mesh, PartitionSpec(None, *sharding.spec[1:])))


def float_dtype(name: str, *arrays):
    """The float type a call runs in: jax's promotion of the operands, integers and booleans to the default
    float. Other types (f16, bf16, complex, ...) are refused with a TypeError naming the function."""
    # Nested lists and tuples are read as numpy reads them; what holds no number (a str, None, another
    # object) is refused here in the function's words, not left to numpy's or jax's.
    for a in arrays:
        if not hasattr(a, "dtype") or np.dtype(a.dtype).kind in "OUSMm":
            try:
                kind = np.asarray(a).dtype.kind
            except (TypeError, ValueError, OverflowError):
                kind = "O"
            if kind not in "biufc" and not _real(a):
                raise TypeError(f"{name}: operands must be real numbers of f32 or f64 precision (or integers), "
                                f"got {_kind(a)}")
    arrays = [numeric(a) if hasattr(a, "dtype") or np.isscalar(a) else np.asarray(a) for a in arrays]
    # Whole numbers beyond 64 bits (indices numpy holds only as objects) are integers too: ``exactly``
    # then refuses those the call's type cannot hold, and the kernel those beyond the nodes.
    arrays = [np.zeros(a.shape, np.int64) if getattr(a, "dtype", None) == object
              and all(type(e) is int for e in a.flat) else a for a in arrays]
    # Each operand on its own: promotion would turn a bf16 or f16 operand beside an f64 one into f64.
    for a in arrays:
        _supported(name, jax.numpy.result_type(a))
    dtype = jax.numpy.result_type(*arrays)
    if jax.numpy.issubdtype(dtype, jax.numpy.integer) or dtype == jax.numpy.bool_:
        dtype = jax.numpy.result_type(float)
    return np.dtype(dtype)


def _supported(name: str, dtype) -> None:
    """The one dtype rule: f32, f64, integers and booleans; any other (f16, bf16, complex, ...) is refused
    with a TypeError naming the function, whether the value is concrete or traced."""
    if not (dtype in (jax.numpy.float32, jax.numpy.float64) or jax.numpy.issubdtype(dtype, jax.numpy.integer)
            or dtype == jax.numpy.bool_):
        raise TypeError(f"{name}: operands must be real numbers of f32 or f64 precision (or integers), "
                        f"got {np.dtype(dtype).name}")


def _typed(name: str, value) -> None:
    """A code, count or index that carries a dtype (a numpy or jax value, a traced one) meets the dtype
    rule before its value is read, so that it gets one answer eagerly and under jit."""
    dtype = getattr(value, "dtype", None)
    if dtype is not None and np.dtype(dtype).kind not in "OUSMm":  # objects and texts: refused by their kind
        _supported(name, dtype)


def floats(name: str, *arrays, exact: dict | None = None):
    """The operands as arrays of the call's float type (``float_dtype``), and that type. The operands
    ``exact`` maps to their names hold whole numbers (indices, counts) and go through ``exactly``; a
    name may come with the bound the values must stay below, as (name, bound)."""
    dtype = float_dtype(name, *arrays)
    arrays = [unsplit(numeric(a)) for a in arrays]
    exact = {i: e if isinstance(e, tuple) else (e, None) for i, e in (exact or {}).items()}
    return [exactly(name, exact[i][0], a, dtype, below=exact[i][1]) if i in exact else jax.numpy.asarray(a, dtype)
            for i, a in enumerate(arrays)], dtype


def numeric(value):
    """An object array of real numbers as the array numpy makes of them (as jax.numpy reads one): float64
    where one is a float, int64 for integers (whole numbers beyond 64 bits stay objects, for ``exactly``
    to quote). Any other value as it is."""
    if isinstance(value, np.ndarray) and value.dtype == object and _real(value):
        return np.array(value.tolist())
    return value


def real_vector(function: str, operand: str, value) -> np.ndarray:
    """A concrete operand of real numbers (a program, a spec) as f64, checked before it is read: a value
    f64 cannot hold (a whole number beyond 2^1024) or one that is not a real number is refused naming
    the function and the operand, never left to numpy's or Python's own error. It is read on the host: a
    traced value (under jax.jit, jax.grad, jax.vmap) is refused."""
    concrete(function, operand, value)
    if not _real(value):
        first = next((e for e in np.asarray(value, object).flat if not _real(e)), value)
        raise TypeError(f"{function}: {operand} must hold real numbers, got {given(first)}")
    try:
        return np.asarray(value, np.float64)
    except OverflowError:
        first = next(e for e in np.asarray(value, object).flat if isinstance(e, int) and abs(e) >= 2 ** 1024)
        raise ValueError(f"{function}: {operand} must hold numbers that float64 holds, got {given(first)}") from None


def concrete(function: str, operand: str, value) -> None:
    """Refuses a traced value (or a list or tuple holding one) where the host must read the numbers."""
    if isinstance(value, jax.core.Tracer) or _holds_tracer(value):
        raise TypeError(f"{function}: {operand} must be concrete (numpy or Python numbers, read before the call "
                        f"is traced), got a traced value")


def rectangular(fn=None, *, name: str | None = None):
    """fn (a public function, named ``name`` in its messages, else by its own name) reading each operand
    by ``operand``'s rule before anything else: nested lists or tuples of unequal lengths, which no array
    shape holds, are refused naming the function and the operand, never with numpy's own text; those
    holding traced values are read as one array."""
    if fn is None:
        return functools.partial(rectangular, name=name)
    signature = inspect.signature(fn)
    variadic = (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)

    @functools.wraps(fn)
    def checked(*args, **kwargs):
        try:
            bound = signature.bind(*args, **kwargs)
        except TypeError:
            return fn(*args, **kwargs)  # the call's own arity error
        changed = False
        for key, value in bound.arguments.items():
            if signature.parameters[key].kind in variadic:
                ragged(name or fn.__name__, key, value)
            else:
                bound.arguments[key] = read = operand(name or fn.__name__, key, value)
                changed = changed or read is not value
        return fn(*bound.args, **bound.kwargs) if changed else fn(*args, **kwargs)

    return checked


def operand(function: str, name: str, value):
    """An operand as a public function reads it: nested lists or tuples that hold traced values (jax.jit,
    jax.grad, jax.vmap, shard_map) become one array, typed as numpy types the same lists of concrete
    values (a Python float beside an f32 value is f64 there), so the traced call gives the eager call's
    bits; any other value as it is. Ragged nests are refused first (``ragged``)."""
    if not isinstance(value, (list, tuple)) or _numpy_reads(value):
        return value  # numpy reads every item of a nest it can shape: none is traced
    _refuse_ragged(function, name, value)
    if not _holds_tracer(value):
        return value
    leaves = list(_leaves(value))
    strange = [v for v in leaves if not isinstance(v, jax.core.Tracer) and not _number(v)]
    if strange:
        raise TypeError(f"{function}: operands must be real numbers of f32 or f64 precision (or integers), "
                        f"got {_kind(strange[0])}")
    dtype = jax.dtypes.canonicalize_dtype(functools.reduce(np.promote_types, map(_leaf_dtype, leaves)))
    if dtype.kind in "iu" and any(type(v) is int and not np.iinfo(dtype).min <= v <= np.iinfo(dtype).max
                                  for v in leaves):
        # whole numbers beyond the mode's integers (int32 in 32-bit mode): the call reads them as floats
        dtype = jax.dtypes.canonicalize_dtype(np.float64)
    return jax.numpy.asarray(value, dtype)


def listed(value):
    """A concrete list or tuple (a code or count of one element) as the array numpy makes of it, for jax
    functions that take no list (jnp.reshape); any other value as it is."""
    return np.asarray(value) if isinstance(value, (list, tuple)) else value


def _holds_tracer(value) -> bool:
    return isinstance(value, (list, tuple)) and any(
        isinstance(v, jax.core.Tracer) or _holds_tracer(v) for v in value)


def _leaves(value):
    for v in value:
        if isinstance(v, (list, tuple)):
            yield from _leaves(v)
        else:
            yield v


def _number(v) -> bool:
    """A number numpy reads as one of its numeric types, or an array of them (complex ones too: the dtype
    rule refuses them later in its own words)."""
    if isinstance(v, (bool, int, float, complex)):
        return True
    dtype = getattr(v, "dtype", None)
    return dtype is not None and (jax.numpy.issubdtype(dtype, jax.numpy.number) or dtype == np.bool_)


def _leaf_dtype(v):
    """The dtype numpy gives an item of a list: an array's own, a Python number's as numpy reads it alone,
    whole numbers beyond int64 as int64 (``float_dtype`` reads them as integers too)."""
    if hasattr(v, "dtype"):
        return np.dtype(v.dtype)
    if type(v) is int and not -2 ** 63 <= v < 2 ** 63:
        return np.dtype(np.int64)
    return np.asarray(v).dtype


def ragged(function: str, operand: str, value) -> None:
    """Refuses nested lists or tuples of unequal lengths: ``<function>: <operand> must have a shape (nested
    sequences of equal lengths), got length 2 beside length 1 at depth 1`` (an item that is no sequence
    reads as "a number"). Arrays among the items count by their shapes, traced ones too."""
    if isinstance(value, (list, tuple)) and not _numpy_reads(value):
        _refuse_ragged(function, operand, value)


def _numpy_reads(value) -> bool:
    """Whether numpy gives the nest a shape: not where it is ragged (numpy's inhomogeneous shape) or holds
    items numpy cannot read (traced arrays)."""
    try:
        np.shape(value)
        return True
    except Exception:  # noqa: BLE001 - read by their shapes in ``_refuse_ragged``
        return False


def _refuse_ragged(function: str, operand: str, value) -> None:
    level, depth = list(value), 1
    while level:
        lengths = [len(v) if isinstance(v, (list, tuple)) else _length(v) for v in level]
        other = next((n for n in lengths if n != lengths[0]), lengths[0])
        if other != lengths[0]:
            told = ["a number" if n is None else f"length {n}" for n in (lengths[0], other)]
            raise ValueError(f"{function}: {operand} must have a shape (nested sequences of equal lengths), got "
                             f"{told[0]} beside {told[1]} at depth {depth}")
        # an array's rows all have one shape: one stands for them all
        level = [item for v in level for item in (
            v if isinstance(v, (list, tuple)) else [jax.ShapeDtypeStruct(_shape(v)[1:], np.float64)][:_length(v) or 0])]
        depth += 1


def _shape(v) -> tuple:
    """The shape of an item that is no list or tuple: an array's (traced ones too), () for a number or any
    other object."""
    shape = getattr(v, "shape", None)
    return tuple(shape) if isinstance(shape, tuple) else ()


def _length(v):
    shape = _shape(v)
    return shape[0] if shape else None


def shape_error(function: str, operand: str, expected: str, got) -> ValueError:
    """The one form of a wrong-shape error: function, operand, the shape it must have, the shape given."""
    return ValueError(f"{function}: {operand} must have shape {expected}, got {tuple(np.shape(got))}")


def given(value) -> str:
    """A value as the caller gave it, for an error text, by the kernels' one rule: a number as the
    shortest text that reads back to the same value of its own type, laid out without an exponent
    unless one is shorter (``2.5``, ``-1``, ``1e+300``; an f32 value as an f32: ``0.1``, ``123456792``,
    ``1e+20``), an integer in decimal, NaN as ``NaN``; an array of them as a list; anything else as its
    ``repr``."""
    if type(value) is bool:
        return repr(value)
    if type(value) is int:
        return str(value)
    if type(value) is float:
        return _shortest(np.float64(value))
    try:
        v = np.asarray(value)
    except Exception:
        return repr(value)
    if v.dtype.kind not in "biuf":
        return repr(value)
    if v.ndim == 0:
        x = v[()]
        return _shortest(x) if v.dtype.kind == "f" else str(x)
    return "[" + ", ".join(given(x) for x in v) + "]"


def _shortest(x: np.floating) -> str:
    """The shortest text that reads back to x in its own float type, as the kernels write it (C++'s
    ``std::to_chars``): without an exponent where that is no longer (a whole number then in its exact
    digits), else the shortest digits with a signed exponent of at least two digits."""
    if np.isnan(x):
        return "NaN"
    if np.isinf(x):
        return "-inf" if x < 0 else "inf"
    sign = "-" if np.signbit(x) else ""
    mantissa, exponent = np.format_float_scientific(abs(x), unique=True, trim="-", exp_digits=2).split("e")
    digits, e = mantissa.replace(".", ""), int(exponent)
    scientific = f"{sign}{digits[0]}{'.' + digits[1:] if len(digits) > 1 else ''}e{'-' if e < 0 else '+'}{abs(e):02d}"
    if e < 0:
        fixed = f"{sign}0.{'0' * (-e - 1)}{digits}"
    elif len(digits) <= e + 1:
        fixed = f"{sign}{int(abs(x))}"  # a whole number: its exact digits are as short as any
    else:
        fixed = f"{sign}{digits[:e + 1]}.{digits[e + 1:]}"
    return fixed if len(fixed) <= len(scientific) else scientific


def _real(value) -> bool:
    """Whether `value` (a number or a nest of them) holds real numbers only: no string, None, complex
    number or other object."""
    try:
        v = np.asarray(value)
    except (TypeError, ValueError, OverflowError):
        return False
    return v.dtype.kind in "biuf" or v.dtype == object and all(
        isinstance(e, (int, float, np.integer, np.floating)) for e in v.flat)


def _kind(value) -> str:
    """The kind of the first item of `value` that is no real number, for an error text: its type's name
    (str, NoneType, complex, ...)."""
    try:
        items = np.asarray(value, object).flat
    except Exception:
        return type(value).__name__
    first = next((e for e in items if not _real(e)), value)
    return "str" if isinstance(first, str) else "bytes" if isinstance(first, bytes) else type(first).__name__


def whole(function: str, operand: str, value, low: int = 0) -> int | None:
    """A count or code given as a Python or concrete number: the int it is. A fraction, a value below `low`
    or a non-finite one is refused; a traced value (a list of one item holding one too) gives None (the
    kernel reads it). More than one number is refused whether or not one is traced (a list holding a
    traced value reaches here as the traced array it makes, ``rectangular``)."""
    _typed(function, value)
    if isinstance(value, jax.core.Tracer) or _holds_tracer(value):
        ragged(function, operand, value)
        shape = _nest_shape(value)
        if math.prod(shape) != 1:
            raise ValueError(f"{function}: {operand} must be a whole number of at least {low}, got a traced value "
                             f"of shape {shape}")
        return None
    if isinstance(value, int) and value >= low:
        return int(value)  # of any size (numpy holds one beyond 64 bits only as an object)
    if not _real(value):
        raise TypeError(f"{function}: {operand} must be a whole number of at least {low}, got {given(value)}")
    v = np.asarray(value)
    if (v.dtype == object or v.size != 1 or not np.isfinite(v).all() or v.reshape(()) != np.floor(v.reshape(()))
            or v.reshape(()) < low):
        raise ValueError(f"{function}: {operand} must be a whole number of at least {low}, got {given(value)}")
    return int(v.reshape(()))


def _nest_shape(value) -> tuple:
    """The shape of the array a list or tuple of equal lengths makes (traced items by their shapes), or an
    array's own."""
    if isinstance(value, (list, tuple)):
        return (len(value),) + (_nest_shape(value[0]) if value else ())
    return _shape(value)


def flag(function: str, operand: str, value, chooses: str) -> bool:
    """A flag as a concrete bool or the whole number 0 or 1 (numpy's and 0-d arrays too), never read by
    its truthiness: a list, tuple or array of one item ([False] is truthy), a string or any other object is
    refused naming the function and the operand, as are other numbers and traced values. `chooses` says
    what it decides, for the error text."""
    what = f"{function}: {operand} must be a concrete bool ({chooses})"
    if isinstance(value, jax.core.Tracer) or _holds_tracer(value):
        raise TypeError(f"{what}, got a traced value")
    if isinstance(value, (list, tuple)) or np.ndim(value) != 0:
        try:
            shape = tuple(np.shape(value))
        except ValueError:  # ragged: no shape
            raise TypeError(f"{what}, got a {type(value).__name__}") from None
        raise TypeError(f"{what}, got shape {shape}")
    if not _real(value):
        raise TypeError(f"{what}, got {given(value)}")
    x = np.asarray(value).reshape(())
    if not (x == 0 or x == 1):
        raise ValueError(f"{what}, got {given(value)}")
    return bool(x)


def indices(function: str, operand: str, value):
    """Indices (edges, triangles, player orders) held as numbers: a concrete array must hold whole numbers
    of at least 0 (NaN and fractions are refused, not truncated); a traced one is left to the kernel,
    which refuses them too. Returns the concrete values as a numpy array, or None when traced."""
    _typed(function, value)
    if isinstance(value, jax.core.Tracer):
        return None
    if not _real(value):
        items = np.asarray(value, object)
        first = next((e for e in items.flat if not _real(e)), value)
        raise TypeError(f"{function}: {operand} must be whole numbers of at least 0, got {given(first)}")
    v = np.asarray(value)
    bad = ~(np.isfinite(v) & (v >= 0) & (v == np.floor(v))) if v.dtype.kind == "f" else v < 0
    if np.any(bad):
        first = v[tuple(np.argwhere(bad)[0])]
        raise ValueError(f"{function}: {operand} must be whole numbers of at least 0, got {given(first)}")
    return v


def _held_bits(dtype) -> int:
    """Significand bits of a float type: every whole number below 2^bits is exact in it."""
    return np.finfo(dtype).nmant + 1


def exactly(function: str, operand: str, value, dtype, below: int | None = None):
    """Whole numbers (indices, a count) as an array of the call's float type, never rounded to another
    number: the kernels read them from float operands, and f32 holds every whole number only up to 2^24
    (f64 up to 2^53). A concrete value the type cannot hold is refused with a ValueError quoting it; a
    traced integer one becomes NaN, which every kernel refuses; a bool is the code 0 or 1. A concrete f32
    value in an f64 call reaches the kernel so that its refusal quotes it as the f32 value it is
    (``quotable``; `below`, where given, bounds the values a kernel accepts); a traced one reaches it as
    its exact f64 value (``widened``), which the kernel quotes."""
    dtype = np.dtype(dtype)
    _typed(function, value)
    if isinstance(value, jax.core.Tracer):
        x = jax.numpy.asarray(value)
        if x.dtype == jax.numpy.bool_:
            return x.astype(dtype)
        if jax.numpy.issubdtype(x.dtype, jax.numpy.floating):
            if np.dtype(x.dtype).itemsize <= dtype.itemsize:
                return widened(x, dtype)
            # An f64 code in an f32 call (the code alone f64): one that f32 does not hold becomes NaN, never
            # its rounding. Compared by bits, which no flushing of subnormals reads as another number.
            narrow = x.astype(dtype)
            bits = jax.numpy.dtype(f"int{8 * np.dtype(x.dtype).itemsize}")
            same = jax.lax.bitcast_convert_type(x, bits) == jax.lax.bitcast_convert_type(narrow.astype(x.dtype), bits)
            return jax.numpy.where(same, narrow, jax.numpy.asarray(np.nan, dtype))
        if np.iinfo(x.dtype).bits <= _held_bits(dtype):
            return x.astype(dtype)
        # Exact iff the bits below the type's significand, counted from the highest set bit, are all zero
        # (the magnitude of the most negative value wraps to itself, which the unsigned view reads right).
        unsigned = jax.numpy.dtype(f"uint{np.iinfo(x.dtype).bits}")
        magnitude = jax.numpy.where(x < 0, -x, x).astype(unsigned)
        length = np.iinfo(x.dtype).bits - jax.lax.clz(magnitude).astype(unsigned)
        shift = jax.numpy.maximum(length, _held_bits(dtype)) - _held_bits(dtype)
        exact = (magnitude & ((jax.numpy.ones_like(magnitude) << shift) - 1)) == 0
        return jax.numpy.where(exact, x.astype(dtype), jax.numpy.asarray(np.nan, dtype))
    v = np.asarray(value)
    bad = np.zeros(v.shape, bool)
    if v.dtype.kind == "f":
        with np.errstate(over="ignore"):
            bad = (v.astype(dtype) != v) & ~np.isnan(v)
    elif v.dtype.kind in "iuO":
        # Whole numbers up to 2^bits are exact; the few beyond are compared as Python integers (converting
        # them may round twice, but never onto themselves when the type cannot hold them).
        limit = 2 ** _held_bits(dtype)
        for k in np.flatnonzero([abs(int(e)) > limit for e in v.flat] if v.dtype.kind == "O" else abs(v) > limit):
            with np.errstate(over="ignore"):
                rounded = dtype.type(float(v.flat[k])) if abs(int(v.flat[k])) < 2 ** 1024 else np.inf
            bad.flat[k] = not np.isfinite(rounded) or int(rounded) != int(v.flat[k])
        if v.dtype.kind == "O" and not bad.any():
            v = np.asarray([float(e) for e in v.flat], np.float64).reshape(v.shape)
    if np.any(bad):
        first = v[tuple(np.argwhere(bad)[0])]
        what = "a whole number" if v.ndim == 0 or v.size == 1 else "whole numbers"
        raise ValueError(f"{function}: {operand} must be {what} that {dtype.name} (the call's dtype) holds exactly, "
                         f"got {given(first)}")
    if v.dtype.kind == "f":
        return quotable(v, dtype, _accepted(v, below))
    return jax.numpy.asarray(v, dtype)


def _accepted(x: np.ndarray, below):
    """Where concrete whole numbers x may be accepted by a kernel: whole, at least 0 and below the bound
    (compared exactly: x widened to f64, the bound a count of at most 2^53 or a power of two)."""
    with np.errstate(invalid="ignore"):
        wide = np.asarray(x, np.float64)
        ok = np.isfinite(wide) & (wide >= 0) & (wide == np.floor(wide))
        return ok if below is None else ok & (wide < float(below))


def quotable(x: np.ndarray, dtype, accepted):
    """Concrete float values x in the call's float type. An f32 value widened to f64 would be quoted by a
    kernel as the f64 number it is (0.10000000149011612 for the f32 0.1): where a kernel refuses it
    whatever the rest of the call (outside `accepted`), it is replaced by the f64 number nearest its own
    text, which the kernel quotes as the caller gave it. Values a kernel may accept are never changed.
    Only concrete values are read so: a traced one reaches the kernel as its exact f64 value
    (``widened``), as a program holds nothing but the kernel call beside jax's own operations."""
    dtype = np.dtype(dtype)
    v, ok = np.asarray(x), np.asarray(accepted)
    out = v.astype(dtype)
    if v.dtype.itemsize < dtype.itemsize:
        for k in np.flatnonzero(~ok):
            out.flat[k] = float(_shortest(v.flat[k]))
    return jax.numpy.asarray(out)


def widened(x, dtype):
    """Float values x in the call's float type, each exactly the number it is. XLA's CPU code flushes
    subnormal operands of arithmetic to zero, an f32 -> f64 conversion among them, so an f32 subnormal
    (a code or index the kernel must refuse, a tiny positive tau or cell size it must accept) is widened
    on the host where x is concrete, and from its bits where it is traced: the exponent field read from
    the integer view, before any float operation. The derivative is the conversion's."""
    dtype = np.dtype(dtype)
    if not isinstance(x, jax.core.Tracer):
        with np.errstate(over="ignore"):  # beyond the type's range: inf, as the conversion jax makes
            return jax.numpy.asarray(np.asarray(x).astype(dtype))
    x = jax.numpy.asarray(x)
    wide = x.astype(dtype)
    if np.dtype(x.dtype) != np.float32 or dtype != np.float64:
        return wide
    bits = jax.lax.bitcast_convert_type(x, jax.numpy.int32)
    magnitude = bits & np.int32(0x7FFFFFFF)
    subnormal = (magnitude != 0) & (magnitude < np.int32(0x00800000))
    # the significand times 2^-149, formed in f64 from a whole number, so never a subnormal
    exact = magnitude.astype(dtype) * dtype.type(2.0 ** -149)
    exact = jax.lax.stop_gradient(jax.numpy.where(bits < 0, -exact, exact))
    return jax.numpy.where(subnormal, exact + (wide - jax.lax.stop_gradient(wide)), wide)


@functools.cache
def memory_bytes() -> int:
    """The bytes one result may take: the machine's physical memory, which no larger array fits in (2^40
    where the system does not say)."""
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        return 1 << 40


def buildable(function: str, operand: str, value: str, shape, dtype, at_least: bool = False) -> None:
    """Refuses a result of `shape` (set by `operand`, whose value `value` quotes) that cannot be built: more
    bytes than ``memory_bytes()``, counting an empty dimension as one (a dimension beyond int64 cannot be
    built either). Checked before any array exists, so such a call fails at once, never deep in XLA.
    ``at_least``: `shape` is a lower bound of the result's (one too large to form)."""
    nbytes = _bytes(shape, dtype)
    if nbytes > memory_bytes():
        size = f"{nbytes}" if nbytes < 10**15 else f"{decimal.Decimal(nbytes):.3g}"
        raise ValueError(f"{function}: {operand} must give a result of at most {memory_bytes()} bytes (the machine's "
                         f"physical memory), got {value} ({'more than ' if at_least else ''}{size} bytes of "
                         f"{np.dtype(dtype).name})")


def result_fits(function: str, operands, shape, dtype) -> None:
    """``buildable`` for a result whose shape the operands' shapes set (a broadcast, a product of sizes)."""
    if _bytes(shape, dtype) > memory_bytes():
        shapes = ", ".join(str(tuple(np.shape(o))) for o in operands)
        buildable(function, "the operands", f"shapes {shapes} (a result of shape {tuple(shape)})", shape, dtype)


def _bytes(shape, dtype) -> int:
    return math.prod(max(int(s), 1) for s in shape) * np.dtype(dtype).itemsize


def batch_count(function: str, names, counts) -> int:
    """The batch count of operands given once (count 1) or once per batch item: one common count."""
    others = {c for c in counts if c != 1}
    if len(others) > 1:
        given = ", ".join(f"{n} {c}" for n, c in zip(names, counts))
        raise ValueError(f"{function}: batch counts differ ({given}): equal, or 1 for an operand that serves "
                         f"every item")
    return others.pop() if others else 1


def batch_dims(function: str, *leading) -> tuple:
    """The result's leading (batch) dimensions: equal leading shapes, or operands of a single item."""
    shapes = [tuple(s) for s in leading if math.prod(s) != 1]
    if any(s != shapes[0] for s in shapes[1:]):
        raise ValueError(f"{function}: batch dimensions {' and '.join(str(tuple(s)) for s in leading)} differ "
                         f"(equal, or one of them a single item)")
    return shapes[0] if shapes else max(leading, key=len)


def _sequence(outs):
    if isinstance(outs, (jax.ShapeDtypeStruct, str, bytes)) or not isinstance(outs, Sequence):
        raise TypeError(f"kernels.call: outs must be a sequence of (shape, dtype) pairs or jax.ShapeDtypeStruct, "
                        f"one per result, got {type(outs).__name__}")
    return outs


def _size(d) -> bool:
    """Whether d is a dimension size: a whole number of at least 0 (an int, or a whole float)."""
    if isinstance(d, bool) or not isinstance(d, (int, float, np.integer, np.floating)):
        return False
    return d >= 0 and (isinstance(d, (int, np.integer)) or math.isfinite(d) and d == math.floor(d))


def _result_type(o):
    if isinstance(o, jax.ShapeDtypeStruct):
        shape, dtype = o.shape, o.dtype
    else:
        try:
            shape, dtype = o
            shape, dtype = tuple(shape), np.dtype(dtype)
        except (TypeError, ValueError):
            raise TypeError(f"kernels.call: each result is a (shape, dtype) pair or jax.ShapeDtypeStruct, "
                            f"got {o!r}") from None
    # A size is read as given, never truncated (2.9 as 2) nor passed on negative; the result as the
    # caller sized it must be one that can be built.
    if not all(map(_size, shape)):
        raise ValueError(f"kernels.call: result shapes must hold whole numbers of at least 0, got {_quoted(shape)}")
    buildable("kernels.call", "outs", f"shape {_quoted(shape)}", [int(d) for d in shape], dtype)
    return o if isinstance(o, jax.ShapeDtypeStruct) else jax.ShapeDtypeStruct(tuple(int(d) for d in shape), dtype)


def _quoted(shape) -> str:
    """A shape as given, each size quoted by ``given``'s rule: ``(1, 2.9)``, ``(NaN,)``."""
    sizes = [given(d) for d in shape]
    return f"({sizes[0]},)" if len(sizes) == 1 else f"({', '.join(sizes)})"


def _varying_axes(x) -> frozenset:
    if not isinstance(x, jax.Array):
        return frozenset()
    manual = getattr(jax.typeof(x), "manual_axis_type", None)
    return manual.varying if manual is not None else frozenset()


def cotangent_like(g, primal):
    """A cotangent of the primal's shape and dtype that varies over the same mesh axes as the primal:
    where the kernel's result varies over more axes (the primal was shared by every device), the
    cotangent is the sum over those axes."""
    g = jax.numpy.reshape(g, jax.numpy.shape(primal)).astype(jax.numpy.result_type(primal))
    extra = tuple(sorted(_varying_axes(g) - _varying_axes(primal)))
    return jax.lax.psum(g, extra) if extra else g


@dataclasses.dataclass(frozen=True, eq=False)
class Kernel:
    """A differentiable function over a forward target and its VJP target: the one way the package
    wraps a target (``apply``).

    - ``function`` names the function in messages, ``operands`` its operands in target order.
    - ``results(*ops)`` gives the shapes of the forward target's results; the first ``outputs`` of them
      are values with cotangents, the rest are residuals (indices, weights) the VJP target reads.
    - ``grads``: the operands the VJP target returns cotangents of, in its result order.
    - ``derived(ops, results, cotangents, grads)`` forms cotangents of further operands in Python from
      those (``{index: cotangent}``), where an exact identity gives them cheaply.
    - ``constant``: operands on which the value depends piecewise constantly or not at all (indices,
      codes, counts): their cotangent is zero.
    - Every other operand has no derivative: differentiating it raises an error naming the function
      and the operand, never a silent zero.
    - ``vjp_operands(ops, results, cotangents)`` lists the VJP target's operands (default: the
      operands, the residual results, then the cotangent of the one value).
    - ``run_forward(ops)`` / ``run_vjp(ops, results, cotangents)`` replace the plain target calls (the
      univariate functions batch them natively under vmap).
    - ``vjp_aliases``: the VJP target's ``input_output_aliases`` (see ``call``).
    """

    function: str
    operands: tuple
    forward: str
    vjp: str | None = None
    results: Callable | None = None
    outputs: int = 1
    grads: tuple = ()
    derived: Callable | None = None
    derived_of: tuple = ()
    constant: tuple = ()
    vjp_operands: Callable | None = None
    run_forward: Callable | None = None
    run_vjp: Callable | None = None
    vjp_aliases: dict | None = None

    def __post_init__(self):
        covered = set(self.grads) | set(self.derived_of) | set(self.constant)
        if not covered <= set(range(len(self.operands))):
            raise ValueError(f"{self.function}: operand index out of range")

    def call_forward(self, ops):
        if self.run_forward is not None:
            return tuple(self.run_forward(*ops))
        dtype = ops[0].dtype
        outs = [jax.ShapeDtypeStruct(tuple(s), dtype) for s in self.results(*ops)]
        for o in outs:
            result_fits(self.function, ops, o.shape, dtype)
        return tuple(call(self.forward, outs, *ops))

    def call_vjp(self, ops, results, cots):
        if self.run_vjp is not None:
            return tuple(self.run_vjp(ops, results, cots))
        if not self.grads:
            return ()
        dtype = ops[0].dtype
        extra = self.vjp_operands(ops, results, cots) if self.vjp_operands is not None else \
            (*ops, *results[self.outputs:], cots[0])
        outs = [jax.ShapeDtypeStruct(ops[i].shape, dtype) for i in self.grads]
        return tuple(call(self.vjp, outs, *extra, input_output_aliases=self.vjp_aliases))


@functools.partial(jax.custom_jvp, nondiff_argnums=(0, 1))
def _no_derivative(function, operand, x):
    return x


@_no_derivative.defjvp
def _no_derivative_jvp(function, operand, primals, tangents):
    raise ValueError(f"{function}: no derivative with respect to {operand}; pass it as a constant "
                     f"(jax.lax.stop_gradient) or leave it out of the differentiated arguments")


def apply(kernel: Kernel, *ops):
    """The kernel's results (a tuple) for operands already in the call's float type. Operands without a
    derivative are marked so that differentiating them fails with a message (a custom JVP rule runs
    only for a perturbed input, under every transformation)."""
    free = set(kernel.grads) | set(kernel.derived_of) | set(kernel.constant)
    ops = [o if i in free else _no_derivative(kernel.function, kernel.operands[i], o) for i, o in enumerate(ops)]
    return _apply(kernel, *ops)


@functools.partial(jax.custom_vjp, nondiff_argnums=(0,))
def _apply(kernel, *ops):
    return kernel.call_forward(ops)


def _apply_fwd(kernel, *ops):
    results = kernel.call_forward(ops)
    return results, (ops, results)


def _apply_bwd(kernel, residuals, cotangents):
    ops, results = residuals
    dtype = ops[0].dtype
    out = [None] * len(ops)
    if all(math.prod(r.shape) == 0 for r in results[:kernel.outputs]):
        # An empty output moves with nothing: every gradient is zero (the VJP kernels, like their
        # forwards, need not accept every empty operand, a block of no rows among them).
        for i in (*kernel.grads, *kernel.derived_of):
            out[i] = jax.numpy.zeros_like(ops[i])
        return tuple(None if g is None else cotangent_like(g, o) for g, o in zip(out, ops))
    cots = tuple(jax.numpy.asarray(c, dtype) for c in cotangents[:kernel.outputs])
    grads = kernel.call_vjp(ops, results, cots)
    for i, g in zip(kernel.grads, grads):
        out[i] = g
    if kernel.derived is not None:
        derived = placed(kernel.function, kernel.derived, ops, results, cots, grads)
        for i, g in derived.items():
            out[i] = g
    return tuple(None if g is None else cotangent_like(g, o) for g, o in zip(out, ops))


_apply.defvjp(_apply_fwd, _apply_bwd)
