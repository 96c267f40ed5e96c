"""Spectral-mixer surrogate forward and VJP: corvane_nn_fwd and corvane_nn_vjp against the same layer in
jax.numpy (rfft2 based) under jax.jit, the VJP against jax.vjp of it.

One mixer record on a 64 x 64 grid of 16 channels, 12 modes per axis, 4 blocks, factor 2, GELU.
Prints samples per second for both and the ratio (> 1 means corvane is faster).
"""

import sys

import jax
import jax.numpy as jnp
import numpy as np

jax.config.update("jax_enable_x64", True)
sys.path.insert(0, __file__.rsplit("/", 1)[0])
sys.path.insert(0, __file__.rsplit("/", 1)[0] + "/../tests")

from common import best_time, quick, report  # noqa: E402
from corvane import kernels  # noqa: E402
from nn_programs import program  # noqa: E402

GX, GY, E, MODES, BLOCKS, FACTOR, ACT = 64, 64, 16, 12, 4, 2, 6


def layer():
    bs = E // BLOCKS
    fb = FACTOR * bs
    w1, b1 = 0, 2 * E * fb
    w2 = b1 + 2 * E * FACTOR
    b2 = w2 + 2 * E * fb
    p_count = b2 + 2 * E
    prog = program([(34, GX, GY, BLOCKS, MODES, FACTOR, ACT, w1, b1, w2, b2)], r0=GX * GY, w0=E, p=p_count)
    m1, m2 = min(GX, MODES), min(GY // 2 + 1, MODES)

    def cplx(p, at, shape):
        n = int(np.prod(shape))
        return p[at:at + n].reshape(shape) + 1j * p[at + n:at + 2 * n].reshape(shape)

    def ref(x, p):
        g = x.reshape(x.shape[0], GX, GY, E)
        z = jnp.fft.rfft2(g, axes=(1, 2), norm="ortho")[:, :m1, :m2].reshape(x.shape[0], m1, m2, BLOCKS, bs)
        h = cplx(p, b1, (BLOCKS, fb)) + jnp.einsum("nqkjc,jcu->nqkju", z, cplx(p, w1, (BLOCKS, bs, fb)))
        gelu = lambda v: jax.nn.gelu(v, approximate=False)
        t = gelu(h.real) + 1j * gelu(h.imag)
        y = cplx(p, b2, (BLOCKS, bs)) + jnp.einsum("nqkju,juc->nqkjc", t, cplx(p, w2, (BLOCKS, fb, bs)))
        full = jnp.zeros((x.shape[0], GX, GY // 2 + 1, E), y.dtype).at[:, :m1, :m2].set(
            y.reshape(x.shape[0], m1, m2, E))
        back = jnp.fft.irfft2(full, s=(GX, GY), axes=(1, 2), norm="ortho")
        return (g + back).reshape(x.shape[0], -1).astype(x.dtype)

    return prog, p_count, ref


def main():
    prog, p_count, ref = layer()
    sizes = [64] if quick() else [64, 512]
    out = GX * GY * E
    for dtype in (np.float32, np.float64):
        for n in sizes:
            rng = np.random.default_rng(0)
            x = jnp.asarray(rng.normal(size=(n, out)).astype(dtype))
            p = jnp.asarray((rng.normal(size=(1, p_count)) * 0.3).astype(dtype))
            c = jnp.zeros(0, dtype)
            cot = jnp.asarray(rng.normal(size=(1, n, out)).astype(dtype))
            pr = jnp.asarray(np.asarray(prog, dtype))
            ours = jax.jit(lambda x, p, c, pr: kernels.call("corvane_nn_fwd", [((1, n, out), dtype)],
                                                            x, p, c, pr)[0])
            theirs = jax.jit(lambda x, p: ref(x, p[0]))
            t_ours, t_theirs = best_time(ours, x, p, c, pr, repeat=3, number=2), best_time(
                theirs, x, p, repeat=3, number=2)
            np.testing.assert_allclose(np.asarray(ours(x, p, c, pr))[0], np.asarray(theirs(x, p)),
                                       rtol=2e-3, atol=2e-3)
            report(f"mixer 64x64 e16 m12 fwd n={n} {np.dtype(dtype).name}", t_ours, t_theirs, "jax.jit", samples=n)

            ours_vjp = jax.jit(lambda x, p, c, pr, g: kernels.call(
                "corvane_nn_vjp", [((n, out), dtype), ((1, p_count), dtype), ((0,), dtype)], x, p, c, pr, g)[:2])

            def theirs_vjp(x, p, g):
                _, pull = jax.vjp(lambda x, p: ref(x, p[0]), x, p)
                return pull(g[0])

            theirs_vjp = jax.jit(theirs_vjp)
            t_ours = best_time(ours_vjp, x, p, c, pr, cot, repeat=3, number=2)
            t_theirs = best_time(theirs_vjp, x, p, cot, repeat=3, number=2)
            for a, b in zip(ours_vjp(x, p, c, pr, cot), theirs_vjp(x, p, cot)):
                a, b = np.asarray(a), np.asarray(b)
                scale = max(1.0, float(np.max(np.abs(b))))
                np.testing.assert_allclose(a, b, rtol=5e-3, atol=5e-3 * scale)
            report(f"mixer 64x64 e16 m12 vjp n={n} {np.dtype(dtype).name}", t_ours, t_theirs, "jax.jit", samples=n)


if __name__ == "__main__":
    main()
