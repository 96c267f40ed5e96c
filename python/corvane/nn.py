"""Network programs as differentiable JAX functions.

A network program is a flat f64 vector (an 8-entry header and records, see ``_core.nn_plan``).
``network(program)`` returns ``f(x, params, context=None)`` that evaluates it through
``corvane_nn_fwd``; ``jax.grad`` and ``jax.vjp`` of it run ``corvane_nn_vjp``, so a surrogate can be
fitted with the usual JAX tools.

>>> from corvane import nn
>>> f = nn.network(prog)
>>> loss = lambda p: jnp.mean((f(x, p) - y) ** 2)
>>> g = jax.grad(loss)(params)
"""

from __future__ import annotations

import jax
import jax.numpy as jnp
import numpy as np

from . import _core, kernels

__all__ = ["network"]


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
