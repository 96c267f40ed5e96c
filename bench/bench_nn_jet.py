"""Network jets: corvane_nn_jet_fwd and corvane_nn_jet_vjp against nested jax.jvp (and jax.vjp of it)
of the same network in jax.numpy under jax.jit.

The MLP surrogate of the forward benchmark (8 inputs, two tanh layers of width 16 to 64, 4 outputs),
one parameter set, K = 8 directions per sample: the forward gives J d and d^T H d for every (sample,
direction) item (Hessian-vector products along 8 directions); the VJP returns the cotangents of inputs
and parameters of those derivatives. Prints items per second for both and the ratio (> 1 means corvane
is faster). The jax side runs in the operands' dtype; corvane computes jets in f64 for f32 operands too.
"""

import sys

import jax
import jax.numpy as jnp
import numpy as np

jax.config.update("jax_enable_x64", True)
sys.path.insert(0, __file__.rsplit("/", 1)[0])
sys.path.insert(0, __file__.rsplit("/", 1)[0] + "/../tests")

from bench_nn_forward import mlp  # noqa: E402
from common import best_time, quick  # noqa: E402
from corvane import kernels  # noqa: E402

K = 8


def nested(ref):
    """(n, K, 2, out): J d and d^T H d of ref at every sample along every direction."""

    def item(x, d, p):
        f = lambda z: ref(z[None], p)[0]
        g = lambda z: jax.jvp(f, (z,), (d,))[1]
        first, second = jax.jvp(g, (x,), (d,))
        return jnp.stack([first, second])

    return lambda x, dirs, p: jax.vmap(lambda xs: jax.vmap(lambda d: item(xs, d, p))(dirs))(x)


def main():
    widths, sizes = (16, 32, 64), [2000, 20000]
    if quick():
        widths, sizes = (16, 64), [2000]
    for w in widths:
        prog, p_count, (r0, w0), out, ref = mlp(w)
        jet = nested(ref)
        for dtype in (np.float32, np.float64):
            for n in sizes:
                rng = np.random.default_rng(0)
                x = jnp.asarray(rng.normal(size=(n, r0 * w0)).astype(dtype))
                p = jnp.asarray((rng.normal(size=(1, p_count)) * 0.2).astype(dtype))
                d = jnp.asarray(rng.normal(size=(K, r0 * w0)).astype(dtype))
                ct = jnp.asarray(rng.normal(size=(1, n, K, 2, out)).astype(dtype))
                c = jnp.zeros(0, dtype)
                pr = jnp.asarray(np.asarray(prog, dtype))
                fwd_out = [((1, n, K, 2, out), dtype)]
                ours_f = jax.jit(lambda x, p, c, pr, d: kernels.call("corvane_nn_jet_fwd", fwd_out, x, p, c, pr, d)[0])
                theirs_f = jax.jit(lambda x, p, d: jet(x, d, p[0])[None])
                vjp_out = [(x.shape, dtype), (p.shape, dtype), (c.shape, dtype)]
                ours_v = jax.jit(
                    lambda x, p, c, pr, d, ct: kernels.call("corvane_nn_jet_vjp", vjp_out, x, p, c, pr, d, ct)[:2])
                theirs_v = jax.jit(lambda x, p, d, ct: jax.vjp(lambda x, p: jet(x, d, p[0])[None], x, p)[1](ct))
                a, b = ours_f(x, p, c, pr, d), theirs_f(x, p, d)
                np.testing.assert_allclose(np.asarray(a), np.asarray(b), rtol=5e-3,
                                           atol=5e-3 * float(np.max(np.abs(np.asarray(b)))))
                for a, b in zip(ours_v(x, p, c, pr, d, ct), theirs_v(x, p, d, ct)):
                    np.testing.assert_allclose(np.asarray(a), np.asarray(b), rtol=5e-3,
                                               atol=5e-3 * float(np.max(np.abs(np.asarray(b)))))
                items = n * K
                for label, ours, theirs in (
                    ("jet fwd", best_time(ours_f, x, p, c, pr, d), best_time(theirs_f, x, p, d)),
                    ("jet vjp", best_time(ours_v, x, p, c, pr, d, ct), best_time(theirs_v, x, p, d, ct)),
                ):
                    print(f"mlp 8-{w}-{w}-4 {label} K={K} n={n:<6} {np.dtype(dtype).name:<8} corvane "
                          f"{items / ours:11.4g} items/s   jax.jit {items / theirs:11.4g} items/s   "
                          f"ratio {theirs / ours:6.2f}x", flush=True)


if __name__ == "__main__":
    main()
