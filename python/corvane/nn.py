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

import jax
import jax.numpy as jnp
import numpy as np

from . import _core, kernels

__all__ = ["network", "jet"]


def network(program):
    """A differentiable function ``f(x, params, context=None)`` of the network program.

    - x: [n, R0, W0] or [n, R0 W0] (n samples of the program input);
    - params: [P] (one parameter set) or [sets, P];
    - context: None, [Rc, Wc] shared by every sample, or [n, Rc, Wc] one per sample.

    The result is [n, Rf, Wf] for one parameter set and [sets, n, Rf, Wf] for several. All operands
    share one dtype (f32 or f64; the program is passed in that dtype too, so its offsets must be exact
    in it). Gradients flow to x, params and context.
    """
    prog = np.asarray(program, np.float64)
    rf, wf, r0, w0, rc, wc, p, _, _ = _core.nn_plan([float(v) for v in prog])

    def operands(x, params, context):
        dtype = jnp.result_type(x, params, *(() if context is None else (context,)))
        x = jnp.asarray(x, dtype)
        n = x.shape[0]
        flat_x = x.reshape(n, r0 * w0)
        params = jnp.asarray(params, dtype)
        flat_p = params.reshape(-1, max(p, 1))
        if context is None:
            ctx = jnp.zeros((rc * wc,), dtype)
        else:
            ctx = jnp.asarray(context, dtype).reshape(-1)
        return flat_x, flat_p, ctx, jnp.asarray(prog, dtype), dtype

    def shape_out(params, n, y):
        y = y.reshape(-1, n, rf, wf)
        return y[0] if jnp.ndim(params) == 1 else y

    @jax.custom_vjp
    def f(x, params, context):
        fx, fp, fc, pr, dtype = operands(x, params, context)
        (y,) = kernels.call("corvane_nn_fwd", [((fp.shape[0], fx.shape[0], rf * wf), dtype)], fx, fp, fc, pr)
        return shape_out(params, fx.shape[0], y)

    def fwd(x, params, context):
        return f(x, params, context), (x, params, context)

    def bwd(res, cot):
        x, params, context = res
        fx, fp, fc, pr, dtype = operands(x, params, context)
        n = fx.shape[0]
        g = jnp.asarray(cot, dtype).reshape(fp.shape[0], n, rf * wf)
        outs = [(fx.shape, dtype), (fp.shape, dtype), (fc.shape, dtype)]
        gx, gp, gc = kernels.call("corvane_nn_vjp", outs, fx, fp, fc, pr, g)
        gx = gx.reshape(jnp.shape(x)).astype(jnp.result_type(x))
        gp = gp.reshape(jnp.shape(params)).astype(jnp.result_type(params))
        gc = None if context is None else gc.reshape(jnp.shape(context)).astype(jnp.result_type(context))
        return gx, gp, gc

    f.defvjp(fwd, bwd)

    def network_fn(x, params, context=None):
        return f(x, params, context)

    return network_fn


def jet(program):
    """First and second directional derivatives ``j(x, d, params, context=None) -> (first, second)``.

    - x: [n, R0, W0] or [n, R0 W0]; d: [K, R0, W0] or [K, R0 W0] (K directions, each used at every
      sample); params: [P] or [sets, P]; context as for ``network``.
    - first = J(x) d and second = d^T H(x) d of every network output: [n, K, Rf, Wf] each for one
      parameter set, [sets, n, K, Rf, Wf] for several.

    Gradients flow to x, params and context (``corvane_nn_jet_vjp``); the directions are constants
    (their cotangent is zero). The derivatives are computed in f64 for f32 operands too and rounded
    once at the end.
    """
    prog = np.asarray(program, np.float64)
    rf, wf, r0, w0, rc, wc, p, _, _ = _core.nn_plan([float(v) for v in prog])
    w = rf * wf

    def operands(x, d, params, context):
        dtype = jnp.result_type(x, params, *(() if context is None else (context,)))
        x = jnp.asarray(x, dtype)
        flat_x = x.reshape(x.shape[0], r0 * w0)
        flat_d = jnp.asarray(d, dtype).reshape(-1, r0 * w0)
        flat_p = jnp.asarray(params, dtype).reshape(-1, max(p, 1))
        ctx = jnp.zeros((rc * wc,), dtype) if context is None else jnp.asarray(context, dtype).reshape(-1)
        return flat_x, flat_d, flat_p, ctx, jnp.asarray(prog, dtype), dtype

    def shape_out(params, y):
        y = jnp.moveaxis(y, -2, 0).reshape(2, *y.shape[:3], rf, wf)
        if jnp.ndim(params) == 1:
            y = y[:, 0]
        return y[0], y[1]

    @jax.custom_vjp
    def j(x, d, params, context):
        fx, fd, fp, fc, pr, dtype = operands(x, d, params, context)
        out = ((fp.shape[0], fx.shape[0], fd.shape[0], 2, w), dtype)
        (y,) = kernels.call("corvane_nn_jet_fwd", [out], fx, fp, fc, pr, fd)
        return shape_out(params, y)

    def fwd(x, d, params, context):
        return j(x, d, params, context), (x, d, params, context)

    def bwd(res, cot):
        x, d, params, context = res
        fx, fd, fp, fc, pr, dtype = operands(x, d, params, context)
        g1, g2 = (jnp.asarray(c, dtype).reshape(fp.shape[0], fx.shape[0], fd.shape[0], w) for c in cot)
        g = jnp.stack([g1, g2], axis=-2)
        outs = [(fx.shape, dtype), (fp.shape, dtype), (fc.shape, dtype)]
        gx, gp, gc = kernels.call("corvane_nn_jet_vjp", outs, fx, fp, fc, pr, fd, g)
        gx = gx.reshape(jnp.shape(x)).astype(jnp.result_type(x))
        gp = gp.reshape(jnp.shape(params)).astype(jnp.result_type(params))
        gc = None if context is None else gc.reshape(jnp.shape(context)).astype(jnp.result_type(context))
        return gx, jnp.zeros_like(d), gp, gc

    j.defvjp(fwd, bwd)

    def jet_fn(x, d, params, context=None):
        return j(x, d, params, context)

    return jet_fn
