"""Network programs VJP: corvane_nn_vjp against jax.vjp of the same network in jax.numpy under jax.jit.

The MLP surrogates of the forward benchmark (8 inputs, two tanh layers of width 32 to 256, 4 outputs)
and its attention model, one parameter set; the cotangents of inputs and parameters from one output
cotangent, from single samples up; and the gradient of a small network taken per batch of 16 samples
under jax.vmap (256 calls). Prints samples per second for both and the ratio (> 1 means corvane is
faster), and the instruction-set level the kernels ran at.
"""

import os
import sys

import jax
import jax.numpy as jnp
import numpy as np

jax.config.update("jax_enable_x64", True)
sys.path.insert(0, __file__.rsplit("/", 1)[0])
sys.path.insert(0, __file__.rsplit("/", 1)[0] + "/../tests")

from bench_nn_forward import attention, mlp  # noqa: E402
from common import best_time, quick, report  # noqa: E402
from corvane import kernels, nn  # noqa: E402

SMALL = [1, 16, 256]
LARGE = [10**4, 10**5]


def small_batches():
    """256 gradients of a 3-4-1 tanh network (21 parameters), each over a batch of 16 samples, under
    jax.vmap: one VJP call per batch."""
    net = nn.network([1, 2, 1, 3, 0, 0, 21, 0, 1, 7, 3, 4, 0, 12, 3, 1, 7, 4, 1, 16, 20, 0])
    for dtype in (np.float32, np.float64):
        rng = np.random.default_rng(0)
        p = jnp.asarray(rng.normal(size=21).astype(dtype))
        x = jnp.asarray(rng.uniform(-1, 1, (256, 16, 3)).astype(dtype))

        def ref(x, p):
            h = jnp.tanh(x @ p[:12].reshape(4, 3).T + p[12:16])
            return (h @ p[16:20].reshape(1, 4).T + p[20:])[:, :, None]

        np.testing.assert_allclose(np.asarray(net(x[0], p)), np.asarray(ref(x[0], p)), rtol=1e-4, atol=1e-4)
        grads = [jax.jit(jax.vmap(jax.grad(lambda x, p, f=f: jnp.sum(jnp.sin(f(x, p))), argnums=(0, 1)), (0, None)))
                 for f in (net, ref)]
        for a, b in zip(grads[0](x, p), grads[1](x, p)):
            np.testing.assert_allclose(np.asarray(a), np.asarray(b), rtol=5e-3, atol=5e-3)
        t_ours, t_theirs = best_time(grads[0], x, p), best_time(grads[1], x, p)
        report(f"mlp 3-4-1 tanh, 256 vmapped batches of 16 {np.dtype(dtype).name}", t_ours, t_theirs, "jax.jit",
               samples=256 * 16)


def main():
    print(f"instruction-set level: {os.environ.get('CORVANE_ISA') or 'the widest this build runs here'}", flush=True)
    cases = [(f"mlp 8-{w}-{w}-4 tanh", lambda w=w: mlp(w), SMALL + LARGE) for w in (32, 64, 128, 256)]
    cases.append(("attention 16x4, e16 h4", attention, SMALL + LARGE))
    if quick():
        cases = [(name, f, [16, 10**4]) for name, f, _ in cases[:2]]
    for name, build, sizes in cases:
        prog, p_count, (r0, w0), out, ref = build()
        for dtype in (np.float32, np.float64):
            for n in sizes:
                rng = np.random.default_rng(0)
                x = jnp.asarray(rng.normal(size=(n, r0 * w0)).astype(dtype))
                p = jnp.asarray((rng.normal(size=(1, p_count)) * 0.2).astype(dtype))
                ct = jnp.asarray(rng.normal(size=(1, n, out)).astype(dtype))
                c = jnp.zeros(0, dtype)
                pr = jnp.asarray(np.asarray(prog, dtype))
                outs = [(x.shape, dtype), (p.shape, dtype), (c.shape, dtype)]
                ours = jax.jit(lambda x, p, c, pr, ct: kernels.call("corvane_nn_vjp", outs, x, p, c, pr, ct)[:2])
                theirs = jax.jit(lambda x, p, ct: jax.vjp(lambda x, p: ref(x, p[0]).astype(x.dtype)[None], x, p)[1](ct))
                t_ours, t_theirs = best_time(ours, x, p, c, pr, ct), best_time(theirs, x, p, ct)
                for a, b in zip(ours(x, p, c, pr, ct), theirs(x, p, ct)):
                    scale = float(np.max(np.abs(np.asarray(b))))
                    np.testing.assert_allclose(np.asarray(a), np.asarray(b), rtol=5e-3, atol=5e-3 * scale)
                size = f"{n}" if n < 1000 else f"{n:.0e}"
                report(f"{name} n={size} {np.dtype(dtype).name}", t_ours, t_theirs, "jax.jit", samples=n)
    small_batches()


if __name__ == "__main__":
    main()
