"""Tree ensembles in numpy and jax.numpy, written from the format's definition: the oracles of
test_trees.py (routing, leaves, cover, brute-force path-dependent Shapley values)."""

import itertools
import math

import jax.numpy as jnp
import numpy as np


class Layout:
    """Counts of a spec and the parameter blocks of one set."""

    def __init__(self, spec):
        spec = np.asarray(spec, np.float64)
        self.T, self.D, self.F, self.O = (int(v) for v in spec[1:5])
        self.soft = spec[5] != 0
        self.I, self.L = 2 ** self.D - 1, 2 ** self.D
        self.N = self.T * self.I
        self.words = spec[6:].astype(np.int64).reshape(self.T, self.I)
        self.G = (self.T * self.L + 1) * self.O + 2 * self.N + (self.N * self.F if self.soft else 0)

    def split(self, p):
        """thresholds [T, I], logscales [T, I], leaves [T, L, O], bias [O], logits [T, I, F] or None."""
        N, T, I, L, O, F = self.N, self.T, self.I, self.L, self.O, self.F
        th = p[:N].reshape(T, I)
        ls = p[N:2 * N].reshape(T, I)
        lv = p[2 * N:2 * N + T * L * O].reshape(T, L, O)
        bias = p[2 * N + T * L * O:2 * N + T * L * O + O]
        logits = p[2 * N + (T * L + 1) * O:].reshape(T, I, F) if self.soft else None
        return th, ls, lv, bias, logits


def random_ensemble(rng, T, D, F, O, soft=False, featureless=0.0):
    """A spec and one parameter set with random features, thresholds near the data and leaf values."""
    I = 2 ** D - 1
    words = rng.integers(0, F, size=(T, I)).astype(np.float64)
    words[rng.random((T, I)) < featureless] = -1.0
    spec = np.concatenate([[1, T, D, F, O, 1.0 if soft else 0.0], words.ravel()])
    lay = Layout(spec)
    parts = [rng.normal(0, 0.7, lay.N), rng.normal(0, 0.5, lay.N), rng.normal(size=T * 2 ** D * O),
             rng.normal(size=O)]
    if soft:
        parts.append(rng.normal(size=lay.N * F))
    return spec, np.concatenate(parts)


def hard_feature(lay, logits, t, i):
    """Split feature of node i of tree t under hard routing (-1: featureless)."""
    w = lay.words[t, i]
    if w < 0 or not lay.soft:
        return int(w)
    best, idx = -np.inf, 0
    for f, v in enumerate(logits[t, i]):
        if v > best:
            best, idx = v, f
    return idx


def hard_leaf(lay, p, t, row):
    th, _, _, _, logits = lay.split(p)
    c = 0
    while c < lay.I:
        f = hard_feature(lay, logits, t, c)
        c = 2 * c + (2 if f < 0 or row[f] >= th[t, c] else 1)
    return c - lay.I


def forward_np(x, p, spec, tau, hard):
    """[B, O] outputs of one set by the routing rules (soft masses or one hard path)."""
    lay = Layout(spec)
    th, ls, lv, bias, logits = lay.split(np.asarray(p, np.float64))
    out = np.zeros((x.shape[0], lay.O))
    for b, row in enumerate(np.asarray(x, np.float64)):
        acc = bias.copy()
        for t in range(lay.T):
            if hard:
                acc = acc + lv[t, hard_leaf(lay, p, t, row)]
                continue
            mass = np.zeros(2 * lay.L - 1)
            mass[0] = 1.0
            for i in range(lay.I):
                r = 1.0
                if lay.words[t, i] >= 0:
                    if lay.soft:
                        z = logits[t, i] / tau
                        e = np.exp(z - z.max())
                        v = np.dot(e / e.sum(), row)
                    else:
                        v = row[lay.words[t, i]]
                    a = (v - th[t, i]) * np.exp(ls[t, i]) / tau
                    r = 0.5 * (a / (abs(a) + 1) + 1)
                mass[2 * i + 1], mass[2 * i + 2] = (1 - r) * mass[i], r * mass[i]
            acc = acc + mass[lay.I:] @ lv[t]
        out[b] = acc
    return out


def forward_jnp(x, p, spec, tau):
    """Soft forward in jax.numpy, for jax.vjp: x [B, F], one parameter set p [G]."""
    lay = Layout(spec)
    N, T, I, L, O, F = lay.N, lay.T, lay.I, lay.L, lay.O, lay.F
    th = p[:N].reshape(T, I)
    ls = p[N:2 * N].reshape(T, I)
    lv = p[2 * N:2 * N + T * L * O].reshape(T, L, O)
    bias = p[2 * N + T * L * O:2 * N + T * L * O + O]
    logits = p[2 * N + (T * L + 1) * O:].reshape(T, I, F) if lay.soft else None
    out = jnp.broadcast_to(bias, (x.shape[0], O))
    for t in range(T):
        masses = [jnp.ones(x.shape[0])]
        for i in range(I):
            w = lay.words[t, i]
            if w < 0:
                r = jnp.ones(x.shape[0])
            else:
                if lay.soft:
                    prob = jax_softmax(logits[t, i] / tau)
                    v = x @ prob
                else:
                    v = x[:, w]
                a = (v - th[t, i]) * jnp.exp(ls[t, i]) / tau
                r = 0.5 * (a / (jnp.abs(a) + 1) + 1)
            masses.append((1 - r) * masses[i])
            masses.append(r * masses[i])
        leaf_mass = jnp.stack(masses[I:], axis=1)
        out = out + leaf_mass @ lv[t]
    return out


def jax_softmax(z):
    e = jnp.exp(z - jnp.max(z))
    return e / jnp.sum(e)


def cover_np(x, p, spec):
    """Rows through every node, by walking each row's hard path."""
    lay = Layout(spec)
    counts = np.zeros((lay.T, 2 * lay.L - 1))
    for row in np.asarray(x, np.float64):
        for t in range(lay.T):
            j = lay.I + hard_leaf(lay, p, t, row)
            while True:
                counts[t, j] += 1
                if j == 0:
                    break
                j = (j - 1) // 2
    return counts


def leaf_counts(lay, logits, t):
    n = 2 * lay.L - 1
    c = np.zeros(n)
    for i in reversed(range(n)):
        if i >= lay.I:
            c[i] = 1
        elif hard_feature(lay, logits, t, i) < 0:
            c[i] = c[2 * i + 2]
        else:
            c[i] = c[2 * i + 1] + c[2 * i + 2]
    return c


def shapley_brute(row, p, spec, weights):
    """Exact Shapley values [O, F + 1] of the path-dependent value function v(S): at a split on a
    feature in S follow the row, otherwise average the children by their weight fractions (the
    default cover where a weight is not positive). Column F holds v(empty set)."""
    lay = Layout(spec)
    th, _, lv, bias, logits = lay.split(np.asarray(p, np.float64))
    weights = np.asarray(weights, np.float64).reshape(lay.T, -1)

    def value(S):
        total = bias.copy()
        for t in range(lay.T):
            cnt = leaf_counts(lay, logits, t)
            w = weights[t]

            def walk(a):
                if a >= lay.I:
                    return lv[t, a - lay.I]
                f = hard_feature(lay, logits, t, a)
                if f < 0:
                    return walk(2 * a + 2)
                if f in S:
                    return walk(2 * a + 2 if row[f] >= th[t, a] else 2 * a + 1)
                if w[a] > 0:
                    fl, fr = w[2 * a + 1] / w[a], w[2 * a + 2] / w[a]
                else:
                    fl, fr = cnt[2 * a + 1] / cnt[a], cnt[2 * a + 2] / cnt[a]
                out = 0.0
                if fl > 0:
                    out = out + fl * walk(2 * a + 1)
                if fr > 0:
                    out = out + fr * walk(2 * a + 2)
                return out

            total = total + walk(0)
        return total

    F = lay.F
    phi = np.zeros((lay.O, F + 1))
    cache = {}
    for r in range(F + 1):
        for S in itertools.combinations(range(F), r):
            cache[frozenset(S)] = value(set(S))
    for i in range(F):
        others = [f for f in range(F) if f != i]
        for r in range(F):
            wgt = math.factorial(r) * math.factorial(F - r - 1) / math.factorial(F)
            for S in itertools.combinations(others, r):
                phi[:, i] += wgt * (cache[frozenset(S) | {i}] - cache[frozenset(S)])
    phi[:, F] = cache[frozenset()]
    return phi
