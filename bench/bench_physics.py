"""Physical fields: Green's-function superposition and ray integrals over a raster against the same maths
in jax.numpy under jax.jit (same process, same data, f64). Ratio > 1 means corvane is faster.

The jax plume is evaluated in receptor blocks (lax.map), so its intermediates stay within memory; the jax
ray integral clips every segment against every cell (Liang-Barsky), the form a vectorised user writes.
"""

import sys

import jax
import jax.numpy as jnp
import numpy as np

jax.config.update("jax_enable_x64", True)
sys.path.insert(0, __file__.rsplit("/", 1)[0])

from common import best_time, quick, report  # noqa: E402
from corvane import physics  # noqa: E402


def plume_jax(rec, src, q, p, images):
    """Steady plume with ground and lid images, one parameter row, receptors in blocks of 1000."""
    c, s = jnp.cos(p[0]), jnp.sin(p[0])

    def block(r):
        dx = r[:, None, 0] - src[None, :, 0]
        dy = r[:, None, 1] - src[None, :, 1]
        x, y = c * dx + s * dy, c * dy - s * dx
        safe = jnp.where(x > 0, x, 1.0)
        sy, sz = p[2] * safe ** p[3], p[4] * safe ** p[5]
        phi = lambda v, sig: jnp.exp(-v * v / (2 * sig * sig)) * 0.3989422804014327 / sig
        zr, zs = r[:, None, 2], src[None, :, 2]
        v = 0.0
        for j in range(-images, images + 1):
            o = 2.0 * j * p[9]
            v = v + phi(zr - zs + o, sz) + phi(zr + zs + o, sz)
        g = jnp.where(x > 0, phi(y, sy) * v * jnp.exp(-safe * p[8]), 0.0)
        return g @ q

    return jax.lax.map(block, rec.reshape(-1, 1000, 3)).reshape(1, -1)


def bench_green(rng):
    S, R = (200, 2 * 10**4) if quick() else (10**3, 10**5)
    rec = np.column_stack([rng.uniform(10, 2000, R), rng.uniform(-500, 500, R), rng.uniform(0, 10, R)])
    src = np.column_stack([rng.uniform(-100, 0, S), rng.uniform(-300, 300, S), rng.uniform(2, 30, S)])
    q = rng.uniform(0.5, 2.0, S)
    params = np.array([[0.1, 0.0, 0.22, 0.9, 0.12, 0.95, 0.0, 0.0, 1e-3, 400.0, 0.0]])
    args = [jnp.asarray(a) for a in (rec, src, q, params)]
    for vertical, images in ((1, 0), (2, 2)):
        ours = jax.jit(lambda r, s, q, p: physics.green(r, s, q, p, physics.PLUME, vertical, images))
        if vertical == 1:
            theirs = jax.jit(lambda r, s, q, p: plume_jax1(r, s, q, p[0]))
        else:
            theirs = jax.jit(lambda r, s, q, p: plume_jax(r, s, q, p[0], images))
        np.testing.assert_allclose(ours(*args), theirs(*args), rtol=1e-9, atol=1e-300)
        label = f"green plume {S} x {R:.0e}, vertical {vertical}" + (f" ({2 * images + 1} image pairs)"
                                                                      if vertical == 2 else "")
        report(label, best_time(ours, *args, repeat=3, number=1),
               best_time(theirs, *args, repeat=3, number=1), "jax.jit")
    # the gradient by strengths and parameters
    Sg, Rg = S // 4, R // 10
    gargs = [jnp.asarray(rec[:Rg]), jnp.asarray(src[:Sg]), jnp.asarray(q[:Sg]), jnp.asarray(params)]
    loss_ours = lambda q, p, r, s: physics.green(r, s, q, p, physics.PLUME, 2, 2).sum()
    loss_jax = lambda q, p, r, s: plume_jax(r, s, q, p[0], 2).sum()
    ours = jax.jit(jax.grad(loss_ours, argnums=(0, 1)))
    theirs = jax.jit(jax.grad(loss_jax, argnums=(0, 1)))
    order = (gargs[2], gargs[3], gargs[0], gargs[1])
    report(f"green plume VJP {Sg} x {Rg:.0e} (5 image pairs)", best_time(ours, *order, repeat=3, number=1),
           best_time(theirs, *order, repeat=3, number=1), "jax.jit grad")


def plume_jax1(rec, src, q, p):
    c, s = jnp.cos(p[0]), jnp.sin(p[0])

    def block(r):
        dx = r[:, None, 0] - src[None, :, 0]
        dy = r[:, None, 1] - src[None, :, 1]
        x, y = c * dx + s * dy, c * dy - s * dx
        safe = jnp.where(x > 0, x, 1.0)
        sy, sz = p[2] * safe ** p[3], p[4] * safe ** p[5]
        phi = lambda v, sig: jnp.exp(-v * v / (2 * sig * sig)) * 0.3989422804014327 / sig
        g = jnp.where(x > 0, phi(y, sy) * phi(r[:, None, 2] - src[None, :, 2], sz) * jnp.exp(-safe * p[8]), 0.0)
        return g @ q

    return jax.lax.map(block, rec.reshape(-1, 1000, 3)).reshape(1, -1)


def ray_jax(values, segs, mode):
    """Every segment clipped against every cell; modes 0 (cell values) and 1 (bilinear nodes, 3 Gauss points)."""
    ny, nx = values.shape
    ncx, ncy = (nx - 1, ny - 1) if mode == 1 else (nx, ny)
    x0, y0, x1, y1 = (segs[:, k][:, None, None] for k in range(4))
    i = jnp.arange(ncx)[None, None, :]
    j = jnp.arange(ncy)[None, :, None]
    dx, dy = x1 - x0, y1 - y0
    tx0, tx1 = (i - x0) / dx, (i + 1 - x0) / dx
    ty0, ty1 = (j - y0) / dy, (j + 1 - y0) / dy
    lo = jnp.maximum(jnp.maximum(jnp.minimum(tx0, tx1), jnp.minimum(ty0, ty1)), 0.0)
    hi = jnp.minimum(jnp.minimum(jnp.maximum(tx0, tx1), jnp.maximum(ty0, ty1)), 1.0)
    span = jnp.maximum(hi - lo, 0.0) * jnp.hypot(dx, dy)
    if mode == 0:
        return jnp.einsum("mji,ji->m", span, values)[None]
    total = 0.0
    gx, gw = np.polynomial.legendre.leggauss(3)
    for t_k, w_k in zip(gx, gw):
        t = lo + (hi - lo) * (t_k + 1) / 2
        fx, fy = x0 + t * dx - i, y0 + t * dy - j
        f = (values[:-1, :-1] * (1 - fx) * (1 - fy) + values[:-1, 1:] * fx * (1 - fy)
             + values[1:, :-1] * (1 - fx) * fy + values[1:, 1:] * fx * fy)
        total = total + w_k / 2 * jnp.sum(f * span, axis=(-2, -1))
    return total[None]


def bench_rays(rng):
    side, M = (64, 500) if quick() else (128, 2000)
    values = rng.normal(size=(side, side))
    segs = rng.uniform(-0.2 * side, 1.2 * side, size=(M, 4))
    args = [jnp.asarray(values), jnp.asarray(segs)]
    for mode, name in ((0, "cell"), (1, "node")):
        ours = jax.jit(lambda v, s: physics.ray_integral(v, jnp.zeros(2), jnp.ones(2), s.reshape(-1, 2, 2), mode))
        theirs = jax.jit(lambda v, s: ray_jax(v, s, mode))
        np.testing.assert_allclose(ours(*args), theirs(*args), rtol=1e-8, atol=1e-8)
        label = f"ray integrals {M} segments on {side}^2, {name} mode"
        report(label, best_time(ours, *args), best_time(theirs, *args), "jax.jit")
        g_ours = jax.jit(jax.grad(lambda v, s: ours(v, s).sum(), argnums=(0, 1)))
        g_theirs = jax.jit(jax.grad(lambda v, s: theirs(v, s).sum(), argnums=(0, 1)))
        report(label + " VJP", best_time(g_ours, *args), best_time(g_theirs, *args), "jax.jit grad")


if __name__ == "__main__":
    rng = np.random.default_rng(0)
    bench_green(rng)
    bench_rays(rng)
