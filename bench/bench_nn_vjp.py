"""Network programs VJP: corvane_nn_vjp against jax.vjp of the same network in jax.numpy under jax.jit.

The MLP surrogates of the forward benchmark (8 inputs, two tanh layers of width 32 to 256, 4 outputs)
and its attention model, one parameter set; the cotangents of inputs and parameters from one output
cotangent. Prints samples per second for both and the ratio (> 1 means corvane is faster).
"""

import sys

import jax
import jax.numpy as jnp
import numpy as np

jax.config.update("jax_enable_x64", True)
sys.path.insert(0, __file__.rsplit("/", 1)[0])
sys.path.insert(0, __file__.rsplit("/", 1)[0] + "/../tests")

from bench_nn_forward import attention, mlp  # noqa: E402
from common import best_time, quick, report  # noqa: E402
from corvane import kernels  # noqa: E402


def main():
    cases = [(f"mlp 8-{w}-{w}-4 tanh", lambda w=w: mlp(w), [10**4, 10**5]) for w in (32, 64, 128, 256)]
    cases.append(("attention 16x4, e16 h4", attention, [10**4, 10**5]))
    if quick():
        cases = [(name, f, [10**4]) for name, f, _ in cases[:2]]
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
                report(f"{name} n={n:.0e} {np.dtype(dtype).name}", t_ours, t_theirs, "jax.jit", samples=n)


if __name__ == "__main__":
    main()
