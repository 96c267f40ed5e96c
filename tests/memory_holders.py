"""Calls one family's targets again and again with operands of ever new sizes and prints, as JSON, the
resident memory before the first large call and after each call (in MiB). Each call's memory is given
back before it is measured: jax's compiled programs (one per operand shape, jax's own) are dropped and
glibc's free lists trimmed, so what remains is what the module still references.

    python memory_holders.py HOLDER ROUNDS
"""

import ctypes
import gc
import json
import os
import sys

import jax
import numpy as np

jax.config.update("jax_enable_x64", True)

from corvane import dynamics, geometry, kernels, nn, shapley, trees  # noqa: E402

rng = np.random.default_rng(5)


def rss_mib():
    with open("/proc/self/statm") as f:
        return (int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")) / (1 << 20)


def settle():
    jax.clear_caches()
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)


def geometry_work(scale):
    """Every cached kind: point sets, segment lists and rings, forward and backward."""
    q = rng.normal(size=(16, 2))
    m = max(int(scale * 600_000), 8)
    return [geometry.closest_point(q, rng.normal(size=(m, 2))),
            kernels.call("corvane_segments_closest_fwd", [((16,), np.float64)] * 3, q,
                         rng.normal(size=(m // 2, 2, 2))),
            geometry.polygon_sd(q, rng.normal(size=(m // 2, 2))),
            jax.grad(lambda r: geometry.closest_point(q, r)[0].sum())(rng.normal(size=(m // 4, 2)))]


def nn_work(scale):
    """The network's work buffers, forward and backward, in both element types."""
    w = int(8 + scale * 504)
    records, at = [], 0
    for i, o in ((8, w), (w, w), (w, 2)):
        records += [1, 7, i, o, at, at + i * o, 3]
        at += i * o + o
    f = nn.network(np.array([1, 3, 1, 8, 0, 0, at, 0] + records, np.float64))
    n = int(64 + scale * 4000)
    out = []
    for dtype in (np.float64, np.float32):
        x, p = rng.normal(size=(n, 8)).astype(dtype), (rng.normal(size=(at,)) * 0.1).astype(dtype)
        out.append(jax.grad(lambda p: f(x, p).sum())(p))
    return out


def trees_work(scale):
    t, depth, features = int(4 + scale * 28), 6, 12
    spec = trees.make_spec(t, depth, features, 2, rng.integers(0, features, size=t * (2 ** depth - 1)))
    params = rng.normal(size=(int(trees.shape(spec)[5]),))
    x = rng.normal(size=(int(100 + scale * 1500), features))
    w = trees.cover(x, params, spec)
    return [trees.shap(x, params, spec, w), jax.grad(lambda p: trees.forward(x, p, spec, tau=0.5).sum())(params)]


def shapley_work(scale):
    d = int(6 + scale * 12)
    m = int(200 + scale * 40_000)
    masks = (rng.random((m, d)) < 0.5).astype(np.float64)
    return [shapley.exact(rng.normal(size=(2 ** d, 3))),
            shapley.kernel(masks, rng.normal(size=(m, 3)), np.zeros(3), np.ones(3)),
            shapley.permutation(np.argsort(rng.random((m // 10, d)), axis=1), rng.normal(size=(m // 10, d + 1, 3)))]


def kalman_work(scale):
    n, m, steps, batch = int(2 + scale * 14), 3, int(20 + scale * 400), int(2 + scale * 60)
    F, H, Q, R = np.eye(n) * 0.9, rng.normal(size=(m, n)), np.eye(n) * 0.1, np.eye(m)
    y = rng.normal(size=(batch, steps, m))
    return jax.grad(lambda s: dynamics.kalman_loglik(F, H, s * Q, R, np.zeros(n), np.eye(n), y).sum())(1.0)


WORK = {"geometry": geometry_work, "nn": nn_work, "trees": trees_work, "shapley": shapley_work,
        "kalman": kalman_work}

if __name__ == "__main__":
    work, rounds = WORK[sys.argv[1]], int(sys.argv[2])
    jax.block_until_ready(work(0.0))  # pools, threads and jax itself started on the smallest sizes
    settle()
    before = rss_mib()
    after = []
    for scale in [1.0] + list(rng.uniform(0.1, 1.0, rounds - 1)):
        jax.block_until_ready(work(scale))
        settle()
        after.append(rss_mib())
    print(json.dumps({"before": before, "after": after}))
