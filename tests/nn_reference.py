"""A reference interpreter of network programs in jax.numpy, written from the program format alone.

`reference_forward(prog, x, params, context)` evaluates a flat program (header + records) for one
sample: x is (R0, W0), params the set's P entries. It is vmapped over samples by `reference_batch`.
It computes in the dtype of x with the usual jax.numpy functions, so it agrees with the native
executors up to rounding, not bit for bit.
"""

import math

import jax
import jax.numpy as jnp
import numpy as np

SQRT1_2 = 0.7071067811865476


def _act(code, v):
    code = int(code) & 0xFFFFFFFF
    if code == 1:
        return jnp.where(v > 0, v, 0)
    if code == 2:
        return v * jax.nn.sigmoid(v)
    if code == 3:
        return jnp.tanh(v)
    if code == 4:
        return jax.nn.sigmoid(v)
    if code == 5:
        return jnp.where(v > 0, v, 0) + jnp.log1p(jnp.exp(-jnp.abs(v)))
    if code == 6:
        return v * 0.5 * (1 + jax.scipy.special.erf(v * SQRT1_2))
    if code == 7:
        return jnp.sin(v)
    if code == 8:
        return jnp.where(v > 0, v, jnp.expm1(jnp.minimum(v, 0)))
    if code == 9:
        return jnp.where(v > 0, v, 0.01 * v)
    return v


def _records(prog):
    n = int(prog[1])
    at = 8
    for _ in range(n):
        length = int(prog[at + 1])
        yield [float(v) for v in prog[at:at + length]]
        at += length


def _block(p, ref, shape):
    size = int(np.prod(shape))
    return p[int(ref):int(ref) + size].reshape(shape)


def _dense_w(p, f):
    i, o = int(f[2]), int(f[3])
    w = _block(p, f[4], (o, i))
    b = _block(p, f[5], (o,)) if f[5] >= 0 else jnp.zeros(o, p.dtype)
    return w, b


def _attention(p, refs, width, heads, xq, kv):
    wq, bq, wk, bk, wv, bv, wo, bo = refs

    def proj(rows, w, b):
        y = rows @ _block(p, w, (width, rows.shape[1])).T
        return y + _block(p, b, (width,)) if b >= 0 else y

    q, k, v = proj(xq, wq, bq), proj(kv, wk, bk), proj(kv, wv, bv)
    d = width // heads
    heads_out = []
    for h in range(heads):
        cols = slice(h * d, (h + 1) * d)
        a = jax.nn.softmax(q[:, cols] @ k[:, cols].T / np.sqrt(d), axis=1)
        heads_out.append(a @ v[:, cols])
    return proj(jnp.concatenate(heads_out, axis=1), wo, bo)


def _slice_attention(p, rec, z):
    e, nh, d, m = (int(v) for v in rec[2:6])
    f = rec[6:18]

    def lin(rows, w, b, o):
        y = rows @ _block(p, w, (o, rows.shape[-1])).T
        return y + _block(p, b, (o,)) if b >= 0 else y

    n = z.shape[0]
    assign = lin(z, f[0], f[1], nh * d).reshape(n, nh, d)
    values = lin(z, f[2], f[3], nh * d).reshape(n, nh, d)
    temps = _block(p, f[6], (nh,))
    w = jax.nn.softmax(lin(assign, f[4], f[5], m) / temps[None, :, None], axis=2)  # n, h, m
    mass = w.sum(axis=0) + 1e-5  # h, m
    tokens = jnp.einsum("nhm,nhd->hmd", w, values) / mass[:, :, None]
    q = tokens @ _block(p, f[7], (d, d)).T
    k = tokens @ _block(p, f[8], (d, d)).T
    v = tokens @ _block(p, f[9], (d, d)).T
    att = jax.nn.softmax(jnp.einsum("hid,hkd->hik", q, k) / np.sqrt(d), axis=2)
    out = jnp.einsum("hik,hkd->hid", att, v)
    rows = jnp.einsum("nhm,hmd->nhd", w, out).reshape(n, nh * d)
    return lin(rows, f[10], f[11], e)


def _physics(p, rec, z):
    n, m = int(rec[4]), int(rec[3])
    regs = []
    for k in range(n):
        code, a1, a2, a3, a4, a5 = rec[5 + 6 * k:11 + 6 * k]
        code = int(code)
        r = lambda a: regs[int(a)]
        if code == 0:
            v = jnp.full(z.shape[0], a1, z.dtype)
        elif code == 1:
            v = z[:, int(a1)]
        elif code == 2:
            v = jnp.full(z.shape[0], p[int(a1)], z.dtype)
        elif code in (3, 4, 5, 6, 22, 23):
            x, y = r(a1), r(a2)
            v = {3: lambda: x + y, 4: lambda: x - y, 5: lambda: x * y, 6: lambda: x / y,
                 22: lambda: jnp.where(x < y, y, x), 23: lambda: jnp.where(y < x, y, x)}[code]()
        elif code == 7:
            v = -r(a1)
        elif code == 24:
            d = r(a1) - r(a2)
            s = (d > 0) if a4 == 0 else (d >= 0)
            v = jnp.where(s, r(a3), r(a5))
        else:
            x = r(a1)
            v = {8: lambda: x ** a2, 9: lambda: jnp.exp(x), 10: lambda: jnp.log(x), 11: lambda: jnp.sqrt(x),
                 12: lambda: jnp.sin(x), 13: lambda: jnp.cos(x), 14: lambda: jnp.tan(x), 15: lambda: jnp.abs(x),
                 16: lambda: _act(5, x), 17: lambda: jax.nn.sigmoid(x), 18: lambda: jnp.tanh(x),
                 19: lambda: jax.scipy.special.erf(x), 20: lambda: jax.scipy.special.erfc(x),
                 21: lambda: jnp.sign(x)}[code]()
        regs.append(v.astype(z.dtype))
    return jnp.stack([regs[int(t)] for t in rec[5 + 6 * n:5 + 6 * n + m]], axis=1)


def _spectral_mixer(p, rec, z):
    """x + irfft2(block network(rfft2(x) on the kept modes)), both transforms orthonormal."""
    gx, gy, blocks, modes, factor, act = (int(v) for v in rec[2:8])
    w1, b1, w2, b2 = rec[8:12]
    e = z.shape[1]
    if z.shape[0] == 0:
        return z
    bs = e // blocks
    fb = factor * bs
    m1, m2 = min(gx, modes), min(gy // 2 + 1, modes)
    cdt = jnp.complex128 if z.dtype == jnp.float64 else jnp.complex64

    def cplx(ref, shape):
        n = int(np.prod(shape))
        return (_block(p, ref, shape) + 1j * _block(p, ref + n, shape)).astype(cdt)

    spec = jnp.fft.rfft2(z.reshape(gx, gy, e), axes=(0, 1), norm="ortho")[:m1, :m2]
    zb = spec.reshape(m1 * m2, blocks, bs)
    h = cplx(b1, (blocks, fb))[None] + jnp.einsum("pjc,jcu->pju", zb, cplx(w1, (blocks, bs, fb)))
    t = (_act(act, h.real) + 1j * _act(act, h.imag)).astype(cdt)
    y = cplx(b2, (blocks, bs))[None] + jnp.einsum("pju,juc->pjc", t, cplx(w2, (blocks, fb, bs)))
    full = jnp.zeros((gx, gy // 2 + 1, e), cdt).at[:m1, :m2].set(y.reshape(m1, m2, e))
    back = jnp.fft.irfft2(full, s=(gx, gy), axes=(0, 1), norm="ortho")
    return z + back.reshape(gx * gy, e).astype(z.dtype)


def reference_forward(prog, x, p, context=None):
    dt = x.dtype
    p = p.astype(dt)
    r0, w0 = int(prog[2]), int(prog[3])
    rc, wc = int(prog[4]), int(prog[5])
    ctx = context.reshape(rc, wc).astype(dt) if rc * wc else None
    x0 = x.reshape(r0, w0)
    stages = [x0]
    slots = {}
    for rec in _records(prog):
        code = int(rec[0])
        z = stages[-1]
        if code == 1:
            w, b = _dense_w(p, rec)
            y = _act(rec[6], z @ w.T + b)
        elif code in (2, 3, 5):
            w, b = _dense_w(p, rec)
            act = int(rec[6]) & 0xFFFFFFFF
            if code == 3:
                m = jnp.asarray(rec[7:], dt)
                w = jnp.where(m == 0, w, m * jnp.abs(w))
            if code == 5:
                n = jnp.max(jnp.sum(jnp.abs(_block(p.astype(jnp.float64), rec[4], w.shape)), axis=1))
                w = w * jnp.where(n > rec[7], rec[7] / n, 1.0).astype(dt)
            pre = z @ w.T + b
            if code == 2:
                rank, i, o = int(rec[7]), int(rec[2]), int(rec[3])
                if rank:
                    a = _block(p, rec[8], (rank, i))
                    bb = _block(p, rec[9], (o, rank)) * rec[10]
                    pre = pre + (z @ a.T) @ bb.T
            if code == 3 and act:
                o = pre.shape[1]
                g = -(-o // 3)
                f = lambda v: _act(act, v)
                j = jnp.arange(o)
                y = jnp.where(j < g, f(pre), jnp.where(
                    j < 2 * g, -f(-pre),
                    jnp.where(pre < 0, f(pre + 1) - f(1.0), f(1.0) - f(1 - pre))))
            else:
                y = _act(act, pre)
        elif code == 4:
            zw, o = int(rec[2]), int(rec[3])
            pre = x0 @ _block(p, rec[5], (o, w0)).T
            if zw:
                pre = pre + z @ jnp.abs(_block(p, rec[4], (o, zw))).T
            if rec[6] >= 0:
                pre = pre + _block(p, rec[6], (o,))
            y = _act(rec[7], pre)
        elif code == 6:
            y = _act(rec[2], z)
        elif code in (7, 22):
            if code == 7:
                slots[int(rec[2])] = len(stages) - 1
                y = z
            else:
                y = z.reshape(int(rec[2]), int(rec[3]))
        elif code == 8:
            y = z + stages[slots[int(rec[2])]]
        elif code == 9:
            y = jnp.concatenate([z, x0], axis=1)
        elif code == 10:
            i, k = int(rec[2]), int(rec[3])
            t = z @ (_block(p, rec[4], (k, i)) * 2 * math.pi).T
            parts = [jnp.sin(t), jnp.cos(t)] + ([z] if rec[5] and i else [])
            y = jnp.concatenate(parts, axis=1)
        elif code == 11:
            w = int(rec[2])
            mu = z.mean(axis=1, keepdims=True)
            var = ((z - mu) ** 2).mean(axis=1, keepdims=True)
            y = (z - mu) / jnp.sqrt(var + 1e-5)
            if rec[3] >= 0:
                y = y * _block(p, rec[3], (w,))
            if rec[4] >= 0:
                y = y + _block(p, rec[4], (w,))
        elif code == 12:
            y = jax.nn.sigmoid(z) * (rec[3] - rec[2]) + rec[2]
        elif code == 13:
            y = jax.nn.softmax(z / rec[2], axis=1)
        elif code == 14:
            i, m = int(rec[2]), int(rec[3])
            s = jnp.exp(-p[int(rec[6])])
            t = z @ (s * _block(p, rec[4], (m, i))).T + _block(p, rec[5], (m,))
            y = jnp.sqrt(2.0 / m) * jnp.cos(t)
        elif code == 15:
            w = int(rec[2])
            sh, sc = _block(p, rec[3], (w,)), _block(p, rec[4], (w,))
            y = z * sc + sh if int(max(rec[5], 0)) else (z - sh) / sc
        elif code == 16:
            sp = jnp.where(z > 0, z, 0) + jnp.log1p(jnp.exp(-jnp.abs(z)))
            y = jnp.concatenate([z[:, :1], z[:, :1] + jnp.cumsum(sp[:, 1:], axis=1)], axis=1)
        elif code == 20:
            y = z.mean(axis=0, keepdims=True)
        elif code == 25:
            y = stages[slots[int(rec[2])]]
        elif code == 26:
            mu = z.mean(axis=0)
            dev = jnp.sqrt(((z - mu) ** 2).sum(axis=0) / (z.shape[0] - 1)) + 1e-6
            y = jnp.concatenate([mu, dev])[None, :]
        elif code == 27:
            s = stages[slots[int(rec[2])]].reshape(-1)
            c = s.shape[0] // 2
            e = z.shape[1]
            mean, dev = jnp.tile(s[:c], e // c), jnp.tile(s[c:], e // c)
            y = (z - mean) / dev if int(rec[3]) == 0 else z * dev + mean
        elif code == 28:
            gx, gy, gz = (int(v) for v in rec[2:5])
            r = np.arange(z.shape[0])
            coords = []
            for idx, n in ((r // (gy * gz), gx), ((r // gz) % gy, gy), (r % gz, gz)):
                c = np.zeros(len(r)) if n < 2 else np.float32(idx / (n - 1)).astype(np.float64)
                coords.append(np.where(idx == n - 1, 1.0, c) if n >= 2 else c)
            y = jnp.concatenate([z, jnp.asarray(np.stack(coords, axis=1), dt)], axis=1)
        elif code == 29:
            h, w, d, pp = (int(v) for v in rec[2:6])
            e = z.shape[1]
            g = z.reshape(h // pp, pp, w // pp, pp, d, e)
            y = g.transpose(0, 2, 4, 5, 1, 3).reshape((h // pp) * (w // pp) * d, e * pp * pp)
        elif code == 32:
            s = stages[slots[int(rec[2])]].reshape(-1)
            e = z.shape[1]
            y = z * s[:e] + s[e:]
        elif code == 33:
            g = int(rec[2])
            r, e = z.shape
            zz = z.reshape(r, g, e // g)
            mu = zz.mean(axis=(0, 2), keepdims=True)
            var = ((zz - mu) ** 2).mean(axis=(0, 2), keepdims=True)
            y = ((zz - mu) / jnp.sqrt(var + 1e-5)).reshape(r, e)
            if rec[3] >= 0:
                y = y * _block(p, rec[3], (e,))
            if rec[4] >= 0:
                y = y + _block(p, rec[4], (e,))
        elif code == 34:
            y = _spectral_mixer(p, rec, z)
        elif code == 35:
            a, b, pp = (int(v) for v in rec[2:5])
            e = z.shape[1] // (pp * pp)
            g = z.reshape(a, b, pp, pp, e)
            y = g.transpose(0, 2, 1, 3, 4).reshape(a * pp * b * pp, e)
        elif code == 17:
            y = _slice_attention(p, rec, z)
        elif code in (18, 19, 21, 23):
            width, heads = int(rec[2]), int(rec[3])
            refs = rec[4:12] if code in (18, 19) else rec[5:13]
            if code == 18:
                y = _attention(p, refs, width, heads, z, z)
            elif code == 19:
                y = _attention(p, refs, width, heads, z, ctx)
            elif code == 21:
                y = _attention(p, refs, width, heads, _block(p, rec[4], (1, width)), z)
            else:
                y = _attention(p, refs, width, heads, z, z[:int(rec[4])])
        elif code == 24:
            y = _physics(p, rec, z)
        elif code == 30:
            g, n, w, layout = (int(v) for v in rec[2:6])
            e = z.shape[1]
            tab = _block(p, w, (e, g)).T if layout == 1 else _block(p, w, (g, e))
            y = z + jnp.repeat(tab, n, axis=0)
        elif code == 31:
            t, w = int(rec[2]), int(rec[3])
            e = z.shape[1]
            wt = _block(p, w, (t, e, e))
            zz = z.reshape(-1, t, e)
            if rec[4] >= 0:
                tau = np.array([0.0]) if t == 1 else np.arange(t) / (t - 1)
                zz = zz * jnp.cos(_block(p, rec[4], (e,))[None, None, :] * tau[None, :, None])
            y = jnp.einsum("gtc,tcd->gd", zz, wt)
        else:
            raise NotImplementedError(code)
        stages.append(y.astype(dt))
    return stages[-1].reshape(-1)


def reference_batch(prog, x, params, context=None):
    """(sets, n, output size) for x of (n, R0 W0) and params of (sets, P)."""
    n = x.shape[0]
    rc, wc = int(prog[4]), int(prog[5])
    if rc * wc == 0:
        ctx = jnp.zeros((n, 0), x.dtype)
    else:
        ctx = jnp.broadcast_to(jnp.asarray(context).reshape(-1, rc * wc), (n, rc * wc))
    f = lambda xs, c, p: reference_forward(prog, xs, p, c)
    per_set = jax.vmap(lambda p: jax.vmap(lambda xs, c: f(xs, c, p))(x, ctx))
    return np.asarray(per_set(jnp.asarray(params)))
