"""Network programs as differentiable JAX functions.

A network program is a flat f64 vector (an 8-entry header and records, see ``_core.nn_plan``).
``network(program)`` returns ``f(x, params, context=None)`` that evaluates it through
``corvane_nn_fwd``; ``jax.grad`` and ``jax.vjp`` of it run ``corvane_nn_vjp``, so a surrogate can be
fitted with the usual JAX tools.

>>> from corvane import nn
>>> f = nn.network(prog)
>>> loss = lambda p: jnp.mean((f(x, p) - y) ** 2)
>>> g = jax.grad(loss)(params)

``jet(program)`` returns ``j(x, d, params, context=None)`` with the first and second directional
derivatives of the network along directions d (``corvane_nn_jet_fwd``), differentiable in x, params and
context through ``corvane_nn_jet_vjp``: losses on second derivatives (physics-informed residuals) fit
with ``jax.grad`` as well.
"""

from __future__ import annotations

import functools

import jax
import jax.numpy as jnp
import numpy as np

from . import _core, kernels

__all__ = ["network", "jet"]


def _plan(function, program):
    prog = kernels.real_vector(function, "program", program)
    if prog.ndim != 1:
        raise kernels.shape_error(function, "program", "[L] (a flat vector)", prog)
    return prog, _core.nn_plan([float(v) for v in prog])


def _operands(function, plan, x, params, context):
    """x [n, R0 W0], params [sets, P] and the context [Rc Wc] or [n Rc Wc] of a call, with its float type,
    after checking the shapes the docstrings state."""
    rf, wf, r0, w0, rc, wc, p, _, _ = plan
    ops = (x, params) if context is None else (x, params, context)
    _, dtype = kernels.floats(function, *ops)
    if np.ndim(x) not in (2, 3) or np.shape(x)[1:] not in ((r0, w0), (r0 * w0,)):
        raise kernels.shape_error(function, "x", f"[n, {r0}, {w0}] or [n, {r0 * w0}] (R0, W0 of the program)", x)
    n = np.shape(x)[0]
    if np.ndim(params) not in (1, 2) or np.shape(params)[-1] != p:
        raise kernels.shape_error(function, "params", f"[{p}] or [sets, {p}] (P of the program)", params)
    if context is None:
        kernels.buildable(function, "program", f"a context of Rc x Wc = {rc} x {wc}", (rc * wc,), dtype)
        ctx = jnp.zeros((rc * wc,), dtype)
    else:
        if rc * wc == 0:
            raise ValueError(f"{function}: the program takes no context (Rc = {rc}, Wc = {wc}), got one of shape "
                             f"{tuple(np.shape(context))}")
        if np.shape(context) not in ((rc, wc), (n, rc, wc)):
            raise kernels.shape_error(function, "context", f"[{rc}, {wc}] or [n, {rc}, {wc}] with n = {n}", context)
        ctx = kernels.unsplit(jnp.asarray(context, dtype)).reshape(-1)
    sets = 1 if np.ndim(params) == 1 else np.shape(params)[0]
    # Every set's result, checked before any array exists (a program without parameters takes none of
    # the sets' memory).
    kernels.buildable(function, "params", f"shape {tuple(np.shape(params))}", (sets, n, rf * wf), dtype)
    flat_x = kernels.unsplit(jnp.asarray(x, dtype)).reshape(n, r0 * w0)
    if p == 0:
        # Every set of a program without parameters gives the same result: the kernels run one, with
        # one unread placeholder, and the caller spreads it over the sets (their empty gradients are
        # zeros that jax forms itself).
        flat_p = jnp.zeros((1, 1), dtype)
    else:
        flat_p = kernels.unsplit(jnp.asarray(params, dtype)).reshape(-1, p)
    return flat_x, flat_p, ctx, dtype


def _program_in(function, prog, dtype):
    """The program in the call's float type. Its counts, offsets and indices must come through unchanged,
    or the kernel would run another program: one that the type rounds to another number is refused.
    Real constants may round. An entry is read as such a number where the planner refuses the program
    with NaN in its place; only entries whose whole part or sign the rounding changes are tried. (A real
    constant the planner checks, a bound, cap or temperature, fails with NaN too: a whole one beyond
    2^24 that f32 rounds is refused as well.)"""
    rounded = prog.astype(dtype)
    if dtype == np.float64:
        return rounded
    with np.errstate(invalid="ignore"):
        # A field above 9e15 is refused by the planner, and a negative one reads as absent (a region) or
        # is refused, whatever its rounding.
        moved = ((np.floor(rounded) != np.floor(prog)) & (prog >= 0) & (prog <= 9e15)) | \
                ((prog < 0) & ~(rounded < 0))
    suspects = np.flatnonzero(moved)

    def read(entries):
        probe = prog.copy()
        probe[entries] = np.nan
        try:
            _core.nn_plan(probe.tolist())
        except ValueError:
            return True
        return False

    if suspects.size and read(suspects):
        while suspects.size > 1:
            half = suspects[:suspects.size // 2]
            suspects = half if read(half) else suspects[suspects.size // 2:]
        k = int(suspects[0])
        raise ValueError(f"{function}: program must hold counts, offsets and indices that {np.dtype(dtype).name} (the "
                         f"call's dtype) holds exactly, got {kernels.given(prog[k])} (entry {k})")
    return rounded


@functools.partial(jax.jit, static_argnums=(0, 1))
def _zeros(shape, dtype):
    """An empty result: nothing to run (formed in a compiled call, as jax's eager path takes seconds
    over an empty array with a dimension of millions)."""
    return jnp.zeros(shape, dtype)


def network(program):
    """A differentiable function ``f(x, params, context=None)`` of the network program.

    - x: [n, R0, W0] or [n, R0 W0] (n samples of the program input);
    - params: [P] (one parameter set) or [sets, P], also for a program without parameters (P = 0);
    - context: None, [Rc, Wc] shared by every sample, or [n, Rc, Wc] one per sample.

    The result is [n, Rf, Wf] for one parameter set and [sets, n, Rf, Wf] for several. All operands
    run in one dtype (f32 or f64; the program is passed in that dtype too: its real constants round in
    f32, and a program whose counts, offsets or indices f32 would round is refused). Gradients flow to
    x, params and context. The program format (header, records, weight layout [out, in] row-major,
    activation codes) is in the README's "Network programs".

    NaN and infinities give what ``jax.nn`` and ``jax.numpy`` give, except:

    - relu maps NaN to 0: ``network([1, 1, 1, 1, 0, 0, 1, 0, 1, 7, 1, 1, 0, -1, 1])``, relu(w x), gives 0
      for x or w NaN (``jax.nn.relu``: NaN). Its derivative there is 0 as in jax, so a missing feature
      gives a finite prediction and a zero gradient for that feature, but the layer's other gradients
      keep NaN x 0 = NaN (the weights' for a NaN input, the input's for a NaN weight).
    - f32 sigmoid stops at 4.485346e-39, with that derivative, for every x <= -88.3, -inf included
      (jax: 0 and 0): f32 silu(-1e38) = -0.449 with derivative -0.449 (jax: -0 and 0), f32 silu(-inf) =
      -inf with derivative -inf (jax: NaN; f64 gives NaN too).
    - f32 gelu(-inf) = -inf with derivative -inf, and its derivative at +inf is +inf (jax: NaN).
    - phys_max and phys_min keep a NaN only in their first operand: max(1, NaN) = 1, max(NaN, 1) = NaN
      (jnp.maximum: NaN for both); phys_sign(NaN) = 0 (jnp.sign: NaN); phys_abs has derivative 0 at 0
      and at NaN (jax: 1 at 0).
    """
    prog, plan = _plan("network", program)
    cast = functools.cache(lambda dtype: _program_in("network", prog, dtype))
    rf, wf = plan[0], plan[1]
    kernel = kernels.Kernel("network", ("x", "params", "context", "program"), "corvane_nn_fwd", "corvane_nn_vjp",
                            results=lambda fx, fp, fc, pr: [(fp.shape[0], fx.shape[0], rf * wf)], grads=(0, 1, 2),
                            constant=(3,))

    def network_fn(x, params, context=None):
        fx, fp, fc, dtype = _operands("network", plan, x, params, context)
        shape = (fx.shape[0], rf, wf) if np.ndim(params) == 1 else (np.shape(params)[0], fx.shape[0], rf, wf)
        if 0 in shape:
            return _zeros(shape, dtype)
        (y,) = kernels.apply(kernel, fx, fp, fc, jnp.asarray(cast(dtype)))
        y = y.reshape(fp.shape[0], fx.shape[0], rf, wf)  # an empty batch too
        return y[0] if np.ndim(params) == 1 else jnp.broadcast_to(y, (np.shape(params)[0],) + y.shape[1:])

    return kernels.rectangular(network_fn, name="network")


def jet(program):
    """First and second directional derivatives ``j(x, d, params, context=None) -> (first, second)``.

    - x: [n, R0, W0] or [n, R0 W0]; d: [K, R0, W0] or [K, R0 W0] (K directions, each used at every
      sample); params: [P] or [sets, P]; context as for ``network``.
    - first = J(x) d and second = d^T H(x) d of every network output: [n, K, Rf, Wf] each for one
      parameter set, [sets, n, K, Rf, Wf] for several.

    Gradients flow to x, params and context (``corvane_nn_jet_vjp``). The directions have no derivative
    here (differentiating them raises an error). The derivatives are computed in f64 for f32 operands
    too and rounded once at the end.

    NaN and infinities as for ``network`` (relu maps NaN to 0; phys_max, phys_min, phys_sign and
    phys_abs alike), without its f32 tails (f64 throughout). Besides: the second derivative of gelu is
    NaN for |x| > 1.34e154 (x x overflows; jax: 0), and through a physics register whose first
    derivative is infinite (phys_sqrt or phys_log at 0, phys_pow at 0 or at an infinity, phys_exp at
    +inf) it is NaN, the infinite slope times the direction's zero second coefficient (jax: ±inf or a
    number). At NaN, phys_pow's second derivative is NaN for p = 2 (jax: 2) and 0 for p = 1 and p = 0
    (jax: NaN).
    """
    prog, plan = _plan("jet", program)
    cast = functools.cache(lambda dtype: _program_in("jet", prog, dtype))
    rf, wf, r0, w0 = plan[:4]
    w = rf * wf
    kernel = kernels.Kernel(
        "jet", ("x", "params", "context", "program", "d"), "corvane_nn_jet_fwd", "corvane_nn_jet_vjp",
        results=lambda fx, fp, fc, pr, fd: [(fp.shape[0], fx.shape[0], fd.shape[0], 2, w)], grads=(0, 1, 2),
        constant=(3,))

    def jet_fn(x, d, params, context=None):
        fx, fp, fc, dtype = _operands("jet", plan, x, params, context)
        if np.ndim(d) not in (2, 3) or np.shape(d)[1:] not in ((r0, w0), (r0 * w0,)):
            raise kernels.shape_error("jet", "d", f"[K, {r0}, {w0}] or [K, {r0 * w0}] (R0, W0 of the program)", d)
        sets = 1 if np.ndim(params) == 1 else np.shape(params)[0]
        kernels.buildable("jet", "params", f"shape {tuple(np.shape(params))}",
                          (sets, fx.shape[0], np.shape(d)[0], 2, w), dtype)
        (fd,), _ = kernels.floats("jet", d)
        fd = fd.astype(dtype).reshape(-1, r0 * w0)
        shape = ((sets,) if np.ndim(params) == 2 else ()) + (fx.shape[0], fd.shape[0], rf, wf)
        if 0 in shape:
            return _zeros(shape, dtype), _zeros(shape, dtype)
        (y,) = kernels.apply(kernel, fx, fp, fc, jnp.asarray(cast(dtype)), fd)
        y = jnp.moveaxis(y, -2, 0).reshape(2, *y.shape[:3], rf, wf)
        if np.ndim(params) == 1:
            y = y[:, 0]
        else:  # one set stands for every set of a program without parameters
            y = jnp.broadcast_to(y, (2, np.shape(params)[0]) + y.shape[2:])
        return y[0], y[1]

    return kernels.rectangular(jet_fn, name="jet")
