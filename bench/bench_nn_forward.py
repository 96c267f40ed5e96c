"""Network programs forward: corvane_nn_fwd against the same network in jax.numpy under jax.jit.

MLP surrogates (8 inputs, two tanh layers of width 32 to 256, 4 outputs) and a small attention model
(16 rows of 4 features, a dense lift to 16, self attention with 4 heads, mean pool, dense to 4).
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


def mlp(width=64):
    """8 inputs, two tanh layers of `width`, 4 outputs."""
    recs, at = [], 0
    for i, o, act in ((8, width, 3), (width, width, 3), (width, 4, 0)):
        recs.append((1, i, o, at, at + i * o, act))
        at += i * o + o
    prog = program(recs, r0=1, w0=8, p=at)

    def ref(x, p):
        h, at = x, 0
        for i, o, act in ((8, width, 3), (width, width, 3), (width, 4, 0)):
            w, b = p[at:at + i * o].reshape(o, i), p[at + i * o:at + i * o + o]
            h = h @ w.T + b
            h = jnp.tanh(h) if act else h
            at += i * o + o
        return h

    return prog, at, (1, 8), 4, ref


def attention():
    e, heads = 16, 4
    recs = [(1, 4, e, 0, 4 * e, 0)]
    at = 4 * e + e
    refs = []
    for _ in range(4):
        refs += [at, at + e * e]
        at += e * e + e
    recs.append((18, e, heads, *refs))
    recs.append((20,))
    recs.append((1, e, 4, at, at + 4 * e, 0))
    at += 4 * e + 4
    prog = program(recs, r0=16, w0=4, p=at)

    def ref(x, p):
        x = x.reshape(x.shape[0], 16, 4)
        h = x @ p[:4 * e].reshape(e, 4).T + p[4 * e:5 * e]
        o = 5 * e
        mats = []
        for _ in range(4):
            mats.append((p[o:o + e * e].reshape(e, e), p[o + e * e:o + e * e + e]))
            o += e * e + e
        q, k, v = (h @ w.T + b for w, b in mats[:3])
        d = e // heads
        sh = lambda t: t.reshape(t.shape[0], 16, heads, d)
        s = jnp.einsum("nqhd,nkhd->nhqk", sh(q), sh(k)) / np.sqrt(d)
        a = jnp.einsum("nhqk,nkhd->nqhd", jax.nn.softmax(s, axis=-1), sh(v)).reshape(h.shape)
        y = a @ mats[3][0].T + mats[3][1]
        pooled = y.mean(axis=1)
        return pooled @ p[o:o + 4 * e].reshape(4, e).T + p[o + 4 * e:o + 5 * e]

    return prog, at, (16, 4), 4, ref


def main():
    cases = [("mlp 8-32-32-4 tanh", lambda: mlp(32), [10**4, 10**5]),
             ("mlp 8-64-64-4 tanh", mlp, [10**4, 10**5, 10**6]),
             ("mlp 8-128-128-4 tanh", lambda: mlp(128), [10**4, 10**5]),
             ("mlp 8-256-256-4 tanh", lambda: mlp(256), [10**4, 10**5]),
             ("attention 16x4, e16 h4", attention, [10**4, 10**5])]
    if quick():
        cases = [(name, f, [10**4]) for name, f, _ in cases]
    for name, build, sizes in cases:
        prog, p_count, (r0, w0), out, ref = build()
        for dtype in (np.float32, np.float64):
            for n in sizes:
                rng = np.random.default_rng(0)
                x = jnp.asarray(rng.normal(size=(n, r0 * w0)).astype(dtype))
                p = jnp.asarray((rng.normal(size=(1, p_count)) * 0.2).astype(dtype))
                c = jnp.zeros(0, dtype)
                pr = jnp.asarray(np.asarray(prog, dtype))
                ours = jax.jit(lambda x, p, c, pr: kernels.call("corvane_nn_fwd", [((1, n, out), dtype)],
                                                                x, p, c, pr)[0])
                theirs = jax.jit(lambda x, p: ref(x, p[0]))
                t_ours, t_theirs = best_time(ours, x, p, c, pr), best_time(theirs, x, p)
                np.testing.assert_allclose(np.asarray(ours(x, p, c, pr))[0], np.asarray(theirs(x, p)),
                                           rtol=2e-3, atol=2e-4)
                report(f"{name} n={n:.0e} {np.dtype(dtype).name}", t_ours, t_theirs, "jax.jit", samples=n)


if __name__ == "__main__":
    main()
