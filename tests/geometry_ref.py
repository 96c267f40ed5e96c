"""Reference pieces for the planar geometry tests: the deterministic pairwise sum, batch broadcasting
of planar operands, a finite-difference VJP check, and decimal shapes with queries an ulp from their
vertices."""

import numpy as np
import shapely

from conftest import GEOMETRY_RTOL as RTOL  # noqa: F401 (the geometry tests import it from here)
from helpers import central_difference

DTYPES = [np.float32, np.float64]


def pairwise_sum(values):
    """Binary-counter pairwise sum in sequence order (the kernels' reduction of shared gradients)."""
    stack = []
    for v in values:
        s, c = np.float64(v), 1
        while stack and stack[-1][0] == c:
            s = s + stack.pop()[1]
            c *= 2
        stack.append((c, s))
    if not stack:
        return np.float64(0.0)
    r = stack[-1][1]
    for _, p in reversed(stack[:-1]):
        r = r + p
    return r


def items(x, inner):
    """Operand `x` as (count, inner) blocks."""
    flat = np.asarray(x).reshape(-1)
    return flat.reshape(-1, inner)


def item(blocks, b):
    return blocks[0 if blocks.shape[0] == 1 else b]


def check_vjp_fd(forward, args, index, grad, cot, eps=1e-6, rtol=1e-6, atol=1e-8):
    """grad (the kernel's cotangent of args[index]) against central differences of <cot, forward>."""
    f = lambda *a: np.asarray(forward(*a), dtype=np.float64) * cot
    fd = central_difference(f, args, index, eps)
    np.testing.assert_allclose(grad, fd, rtol=rtol, atol=atol)


def safe_norm(v):
    """Euclidean norm over the last axis whose gradient at zero is zero (the kernels' convention)."""
    import jax.numpy as jnp

    sq = jnp.sum(v * v, axis=-1)
    nonzero = sq != 0
    return jnp.where(nonzero, jnp.sqrt(jnp.where(nonzero, sq, 1.0)), 0.0)


def decimal_stars(count, v, seed):
    """Simple rings of one-decimal vertices, ordered by angle about the origin (so star-shaped), with
    sharp, reflex and axis-parallel corners alike."""
    gen, out = np.random.default_rng(seed), []
    while len(out) < count:
        ang, rad = np.sort(gen.uniform(0, 2 * np.pi, v)), gen.uniform(0.5, 2.5, v)
        pts = np.round(np.stack([rad * np.cos(ang), rad * np.sin(ang)], axis=-1), 1)
        pts = pts[np.argsort(np.arctan2(pts[:, 1], pts[:, 0]))]
        if len(np.unique(pts, axis=0)) == v and shapely.LinearRing(pts).is_simple:
            out.append(pts)
    return out


def ulp_neighbours(ring, dtype):
    """The eight neighbours of every vertex one ulp away in x, y or both, vertex by vertex."""
    steps = [(sx, sy) for sx in (-1, 0, 1) for sy in (-1, 0, 1) if sx or sy]
    step = lambda c, s: np.nextafter(c, dtype(s * np.inf)) if s else c
    return np.array([(step(x, sx), step(y, sy)) for x, y in ring for sx, sy in steps], dtype)


def unit(vx, vy):
    """The unit vector along a nonzero rational vector, in f64 (scaled first: it may be subnormal)."""
    from fractions import Fraction

    m = max(abs(vx), abs(vy))
    s = Fraction(2) ** (m.numerator.bit_length() - m.denominator.bit_length())
    x, y = float(vx / s), float(vy / s)
    return np.array([x, y]) / np.hypot(x, y)


# Rings with a vertex at (0.3, 0) whose edges reach to -1e12 (one of them along the x axis, starting or
# ending there), for queries along a ladder of offsets from that vertex (ladder_queries).
LADDER_RINGS = [[[0.3, 0.0], [-1e12, 0.0], [-1e12, -1e12]], [[-1e12, 0.0], [0.3, 0.0], [-1e12, -1e12]],
                [[0.3, 0.0], [-1e12, 1e11], [-1e12, -7e11]]]


def ladder_queries(dtype, offsets=np.append(10.0 ** np.arange(-16, 1), [1.7e-3, 2e-3]),
                   degrees=(0, 30, 90, 150, 175, 180, 200, 270, 330)):
    """Queries (0.3, 0) + h (cos a, sin a) in the operands' dtype, for every offset h and angle a: beyond
    the vertex, beside either edge and between them (at 2e-3 beyond it the value was 1.2 % low)."""
    a = np.radians(np.array(degrees, np.float64))
    steps = np.stack([np.cos(a), np.sin(a)], axis=-1)
    return (np.array([0.3, 0.0]) + offsets[:, None, None] * steps[None]).reshape(-1, 2).astype(dtype)


def exact_distance_float(f):
    """The square root of a nonnegative rational, rounded to f64, also where f itself underflows."""
    import math
    from fractions import Fraction

    if f == 0:
        return 0.0
    j = (f.denominator.bit_length() - f.numerator.bit_length()) // 2
    return math.ldexp(math.sqrt(float(f * Fraction(4) ** j)), -j)
