"""Multivariate densities and von Mises sampling as differentiable JAX functions. Gradients come from the
native vector-Jacobian-product kernels.

>>> from corvane import multivariate as mv
>>> logp = mv.mvn_logp(x, mu, L)                   # x [..., d], mu [d], L [d, d] lower triangular
>>> L = mv.corr_cholesky(theta)                    # theta [h(h-1)/2] -> correlation factor [h, h]
>>> jax.grad(lambda t: mv.copula_logp(u, t).sum())(theta)
"""

from __future__ import annotations

import math

import jax
import jax.numpy as jnp
import numpy as np

from . import kernels

__all__ = ["mvn_logp", "mixture_logp", "kde_logp", "histogram_logp", "corr_cholesky", "copula_logp",
           "vonmises_sample"]


def _last(function, operand, x, size, expected):
    if np.ndim(x) < 1 or (size is not None and np.shape(x)[-1] != size):
        raise kernels.shape_error(function, operand, expected, x)


_MVN = kernels.Kernel("mvn_logp", ("x", "mu", "L"), "corvane_mvn_logp_fwd", "corvane_mvn_logp_vjp",
                      results=lambda x, mu, L: [x.shape[:-1]], grads=(0, 1, 2))


@kernels.rectangular
def mvn_logp(x, mu, L):
    """log N(x; mu, L L^T) for points x [..., d], mu [d]; only the lower triangle of L [d, d] is read: [...].

    Infinities follow the formula's limit: a point with an infinite coordinate (or an infinite mean),
    with L finite and its diagonal nonzero, has density 0, -inf; NaN comes only from a NaN operand or
    x - mu of two equal infinities. The gradient there is the derivative's limit as the coordinate
    grows: +-inf where it grows without bound, 0 where it stays 0 (a zero entry of L or of L^-T z
    takes no part, not 0 * inf); where two infinite coordinates meet as inf - inf in the triangular
    solves (no single limit) it is NaN."""
    _last("mvn_logp", "x", x, None, "[..., d]")
    d = np.shape(x)[-1]
    if np.shape(mu) != (d,):
        raise kernels.shape_error("mvn_logp", "mu", f"({d},) (d = {d} from x)", mu)
    if np.shape(L) != (d, d):
        raise kernels.shape_error("mvn_logp", "L", f"({d}, {d}) (d = {d} from x)", L)
    return kernels.apply(_MVN, *kernels.floats("mvn_logp", x, mu, L)[0])[0]


_MIXTURE = kernels.Kernel("mixture_logp", ("loglik", "logw"), "corvane_mixture_fwd", "corvane_mixture_vjp",
                          results=lambda ll, w: [ll.shape[:-1]], grads=(0, 1))


@kernels.rectangular
def mixture_logp(loglik, logw):
    """ln sum_k softmax(logw)_k exp(loglik[..., k]) for component log-likelihoods [..., K] and
    unnormalised log-weights [K]: [...]. Infinite components give what jax.scipy.special.logsumexp
    gives: -inf for a point outside every component's support (its gradient shared evenly by the
    components), +inf where one is +inf (its gradient shared by the +inf ones); NaN only from NaN."""
    _last("mixture_logp", "loglik", loglik, None, "[..., K]")
    k = np.shape(loglik)[-1]
    if np.shape(logw) != (k,):
        raise kernels.shape_error("mixture_logp", "logw", f"({k},) (K = {k} components from loglik)", logw)
    return kernels.apply(_MIXTURE, *kernels.floats("mixture_logp", loglik, logw)[0])[0]


_KDE = kernels.Kernel("kde_logp", ("x", "samples", "h"), "corvane_kde_fwd", "corvane_kde_vjp",
                      results=lambda x, s, h: [x.shape], grads=(0, 1, 2))


@kernels.rectangular
def kde_logp(x, samples, h):
    """Log-density at x [...] (scalar points) of the one-dimensional Gaussian kernel density estimate of
    `samples` [M] (M >= 1) with bandwidth h (a scalar): [...]. Differentiable in every operand.

    Values stay finite as long as the nearest sample's (x - s)^2 / (2 h^2) is (|x - s| / h up to about
    1.9e154); beyond, and at x = +-inf, the density is below the doubles and the value -inf. NaN comes
    only from NaN, or from an infinite x at a sample of the same infinity. The gradient there is the
    derivative's limit: the nearest samples share the whole weight (the largest ones at x = +inf, the
    smallest at -inf), so dx = -(x - s) / h^2 (+-inf at an infinite x), the nearest samples get the
    opposite, the others 0, and h gets (x - s)^2 / h^3 (+inf when it overflows). The same holds far
    beyond the samples, where their distances |x - s| round alike: the weights follow the exact
    distances (the nearest samples take it all once the distances differ beyond rounding). An infinite
    sample adds nothing to a finite x's density and gets cotangent 0."""
    if np.ndim(samples) != 1 or np.shape(samples)[0] == 0:
        # no samples estimate no density
        raise kernels.shape_error("kde_logp", "samples", "[M] with M >= 1 (one-dimensional samples)", samples)
    if np.size(h) != 1:
        raise kernels.shape_error("kde_logp", "h", "() (a scalar)", h)
    (x, samples, h), _ = kernels.floats("kde_logp", x, samples, h)
    return kernels.apply(_KDE, x, samples, h.reshape(1))[0]


def _histogram_index(largest, bins):
    # Bin indices as wide as the largest value they hold needs: the midpoint is formed as lo + (hi - lo)
    # / 2, so no bound exceeds B (jax's gathers compare with the edges' length, B + 1), and the tree's
    # nodes stay below 4 B.
    if largest < 2**31:
        return jnp.int32
    if jax.config.jax_enable_x64:
        return jnp.int64
    raise ValueError(f"histogram_logp: {bins} bins need 64-bit bin indices; enable jax_enable_x64")


def _histogram_keys(xs, edges):
    """Unsigned integers that compare as the kernels compare the points with the edges: key(x) >=
    key(e) exactly where x >= e (NaN on either side false). XLA's CPU code reads subnormal numbers as 0
    (-5e-324 >= 0 holds there), where the kernels, comparing in the operands' own type, do not."""
    bits = jnp.uint32 if xs.dtype.itemsize == 4 else jnp.uint64
    top = jnp.asarray(1 << (8 * xs.dtype.itemsize - 1), bits)

    def key(v):
        # the bit patterns in the numbers' order: positive ones above the sign bit, negative ones below
        # it reversed; -0 is +0
        u = jax.lax.bitcast_convert_type(v, bits)
        u = jnp.where(u == top, jnp.zeros((), bits), u)
        return jnp.where(u >= top, ~u, u | top)

    # NaN points below every key, NaN edges above: neither side of a comparison with NaN holds
    return (jnp.where(jnp.isnan(xs), jnp.zeros((), bits), key(xs)),
            jnp.where(jnp.isnan(edges), jnp.asarray(np.iinfo(bits).max, bits), key(edges)))


def _histogram_bisect(xs, edges, bins, index):
    # The kernel's bisection probe for probe, so that edges in any order give the forward's bins: lo = 0,
    # hi = B, then ceil(log2 B) times mid = (lo + hi) // 2 and lo = mid where x >= edges[mid] (NaN
    # compares false), else hi = mid. Unrolled: XLA fuses the steps' index arithmetic into the gathers,
    # where a loop writes both bounds out every step (five times the time at a million points in 10 bins).
    xs, edges = _histogram_keys(xs, edges)
    one = jnp.ones((), index)
    lo = jnp.zeros(xs.shape, index)
    hi = jnp.full(xs.shape, bins, index)
    for _ in range((bins - 1).bit_length()):
        mid = lo + jax.lax.shift_right_logical(hi - lo, one)
        up = xs >= edges[mid]
        lo, hi = jnp.where(up, mid, lo), jnp.where(up, hi, mid)
    return lo


def _histogram_bisect_loop(xs, edges, bins, index):
    # The same probes as one loop of ceil(log2 B) steps: where the points are few beside the bins, XLA
    # runs the unrolled gathers' fusions one by one, each split over the threads, and the loop's single
    # body costs less.
    xs, edges = _histogram_keys(xs, edges)
    one = jnp.ones((), index)

    def step(_, bounds):
        lo, hi = bounds
        mid = lo + jax.lax.shift_right_logical(hi - lo, one)
        up = xs >= edges[mid]
        return jnp.where(up, mid, lo), jnp.where(up, hi, mid)

    # The bounds start as values of the operands (0 and B), so that under shard_map they vary over the
    # mesh axes the points and edges vary over, as the loop's own steps make them.
    zero = (xs >= edges[0]).astype(index)
    zero = zero - zero
    return jax.lax.fori_loop(0, (bins - 1).bit_length(), step, (zero, zero + bins))[0]


def _histogram_tree(xs, edges, bins, index):
    # The same bisection with its probes laid out as a tree (the root's probe first, node i's children at
    # 2i + 1 and 2i + 2), built once per call from the edges: each point then follows one index through
    # ceil(log2 B) gathers from that table, which XLA runs several times faster than two bounds per point
    # where the points outnumber the bins. The leaves' lower bounds are the bins.
    xs, edges = _histogram_keys(xs, edges)
    one = jnp.ones((), index)
    steps = (bins - 1).bit_length()
    lo, hi = jnp.zeros(1, index), jnp.full(1, bins, index)
    probes = []
    for _ in range(steps):
        mid = lo + jax.lax.shift_right_logical(hi - lo, one)
        probes.append(edges[mid])
        lo, hi = jnp.stack([lo, mid], 1).reshape(-1), jnp.stack([mid, hi], 1).reshape(-1)
    tree = jnp.concatenate(probes)
    node = jnp.zeros(xs.shape, index)
    for _ in range(steps):
        node = 2 * node + 1 + (xs >= tree[node]).astype(index)
    return lo[node - (2**steps - 1)]


def _histogram_bins(xs, edges, bins):
    """The bin of each point as the kernels' bisection finds it, for edges in any order (for ascending
    edges the last bin whose lower edge is at most x, clamped to the bins, NaN in bin 0)."""
    if bins == 1:
        return jnp.zeros(xs.shape, jnp.int32)
    # The tree wherever building it (a probe a bin) costs less than the points' searches save: from 16
    # points a bin below 32 bins (one index a point beside two bounds), else from a point in four bins
    # on (crossovers measured on a Zen 3 class core); below that, the unrolled probes for a few steps,
    # the loop for many.
    tree = xs.size >= 16 * bins if bins < 32 else 4 * xs.size >= bins
    if tree:
        return _histogram_tree(xs, edges, bins, _histogram_index(4 * bins, bins))
    if bins < 32:
        return _histogram_bisect(xs, edges, bins, _histogram_index(bins + 1, bins))
    return _histogram_bisect_loop(xs, edges, bins, _histogram_index(bins + 1, bins))


def _histogram_edges(ops, results, cots, grads):
    # logp = log(c_b / total / w_b + 1e-300) in the bin b of each point: its derivative with respect to
    # the bin's width w_b = e_(b+1) - e_b is -rho_b / w_b with rho_b = r / (r + 1e-300), r = c_b / total /
    # w_b, in the bin the kernels find. Per bin: D_b = rho_b g_b / w_b with g_b the bin's cotangents, and
    # the edge e_b gets D_b - D_(b-1). A bin whose cotangents are 0 (one without points among them: a
    # bin of width 0 between repeated edges holds none) moves nothing; where r is +inf (a positive count
    # in a bin of width 0) rho is its limit, 1.
    x, edges, counts = ops
    bins = counts.shape[0]
    xs = x.reshape(-1)
    b = _histogram_bins(xs, edges, bins)
    g = jnp.zeros(bins, edges.dtype).at[b].add(cots[0].reshape(-1))
    width = edges[1:] - edges[:-1]
    total = counts.sum()

    def slope(c, w, g):
        r = c / total / w
        rho = jnp.where(r == jnp.inf, 1, jnp.where(r > 0, r / (r + jnp.asarray(1e-300, r.dtype)), 0))
        return jnp.where(g == 0, 0, rho * g / w)

    if xs.size >= bins:
        d = slope(counts, width, g)
    else:
        # Fewer points than bins: D_b only where a point is, the same values at each of a bin's points
        # (there the divisions of every bin would cost more than the points' search).
        d = jnp.zeros(bins, edges.dtype).at[b].set(slope(counts[b], width[b], g[b]))
    zero = jnp.zeros(1, edges.dtype)
    return {1: jnp.concatenate([d, zero]) - jnp.concatenate([zero, d])}


_HISTOGRAM = kernels.Kernel("histogram_logp", ("x", "edges", "counts"), "corvane_histogram_fwd",
                            "corvane_histogram_vjp", results=lambda x, e, c: [x.shape], grads=(2,),
                            derived=_histogram_edges, derived_of=(1,), constant=(0,))


@kernels.rectangular
def histogram_logp(x, edges, counts):
    """Log-density at x [...] of the histogram of B bins between B + 1 ascending edges with counts [B]:
    log(count_b / total / width_b + 1e-300) in the bin b of x. An inner edge belongs to the bin above
    it; points below the first edge (and NaN) are read in the first bin and points at or beyond the
    last inner edge in the last one (the density is continued, not 0 as in a density estimate that
    stops at its edges). Differentiable in the counts and the edges (the value is constant in x
    between edges); both gradients are the derivatives of that formula, also at a count of 0, where the
    1e-300 alone keeps the logarithm finite: 1 / (1e-300 total width_b) per point of that bin (about
    1e299, +inf in float32), and such points add nothing to the other counts' gradients. Repeated edges
    (np.quantile of discrete data) give bins of width 0: one between them holds no point, and its count's
    gradient is that of any bin without points, -sum(cot) / total (over the points in bins of nonzero
    count); the first or last bin at width 0 holds the points below the first edge or at or beyond the
    last inner edge, with value +inf (NaN at a count of 0), the count gradient its limit as the width
    shrinks and +-inf for its two edges. Counts that are all 0 (no total to divide by) raise a
    ValueError, traced ones (under ``jax.jit``) the kernel's error naming the function. Descending
    edges raise a ValueError; traced edges cannot be checked: descending ones give the bin the
    bisection finds, and NaN for a point in a bin of negative width."""
    if np.ndim(counts) != 1 or np.shape(counts)[0] < 1:
        raise kernels.shape_error("histogram_logp", "counts", "[B] with B >= 1", counts)
    bins = np.shape(counts)[0]
    if np.shape(edges) != (bins + 1,):
        raise kernels.shape_error("histogram_logp", "edges", f"({bins + 1},) (B + 1 for B = {bins} counts)", edges)
    if not isinstance(counts, jax.core.Tracer) and not np.any(np.asarray(counts) != 0):
        # no total to divide by (the kernel refuses traced counts the same way)
        raise ValueError(f"histogram_logp: counts must not all be 0 (the density divides by their total), got "
                         f"{bins} counts of 0")
    if not isinstance(edges, jax.core.Tracer):
        e = np.asarray(edges)
        falls = np.flatnonzero(e[1:] < e[:-1])
        if falls.size:
            i = int(falls[0])
            raise ValueError(f"histogram_logp: edges must be ascending, got edges[{i + 1}] = "
                             f"{kernels.given(e[i + 1])} below edges[{i}] = {kernels.given(e[i])}")
    return kernels.apply(_HISTOGRAM, *kernels.floats("histogram_logp", x, edges, counts)[0])[0]


def _order(params: int) -> int:
    h = (1 + math.isqrt(1 + 8 * params)) // 2
    if h * (h - 1) // 2 != params:
        raise ValueError(f"corr_cholesky: theta must have shape [h(h-1)/2] (1, 3, 6, 10, ... values), got ({params},)")
    return h


_CORR = kernels.Kernel("corr_cholesky", ("theta",), "corvane_corr_chol_fwd", "corvane_corr_chol_vjp",
                       results=lambda t: [(_order(t.size),) * 2], grads=(0,))


@kernels.rectangular
def corr_cholesky(theta):
    """The lower Cholesky factor [h, h] of a correlation matrix from h(h-1)/2 unconstrained values: row by
    row each value's tanh scaled by the row's norm still left, the diagonal the square root of what is
    left at the end, prod_j sech^2(theta_j) over the row's values, floored at 1e-6 (so that a row tanh
    saturates stays invertible): from |theta| >= acosh(1e6) = 14.51 for a row of one value, from
    sum_j log cosh(theta_j) >= ln(1e6) = 13.82 for a row of several. There the row's norm exceeds 1 by
    at most 1e-12, and the diagonal is a constant: its derivative is 0. A NaN value makes its row NaN
    from that entry on, diagonal included."""
    if np.ndim(theta) > 1:
        raise kernels.shape_error("corr_cholesky", "theta", "[h(h-1)/2]", theta)
    _order(np.size(theta))
    (theta,), _ = kernels.floats("corr_cholesky", theta)
    return kernels.apply(_CORR, theta.ravel())[0]


_COPULA = kernels.Kernel("copula_logp", ("u", "theta"), "corvane_copula_fwd", "corvane_copula_vjp",
                         results=lambda u, t: [u.shape[:-1]], grads=(0, 1))


@kernels.rectangular
def copula_logp(u, theta):
    """Log-density of the Gaussian copula with correlation factor corr_cholesky(theta) at u [..., d],
    theta [d(d-1)/2]: [...]. Each u is clamped into [1e-300, 1 - 2^-53] before the normal quantile, so
    u at or outside 0 and 1 gives a finite density (of the clamped point) where a jax.scipy version gives
    inf or NaN; NaN stays NaN."""
    _last("copula_logp", "u", u, None, "[..., d]")
    d = np.shape(u)[-1]
    if np.shape(theta) != (d * (d - 1) // 2,):
        raise kernels.shape_error("copula_logp", "theta", f"({d * (d - 1) // 2},) (d(d-1)/2 for d = {d} from u)", theta)
    return kernels.apply(_COPULA, *kernels.floats("copula_logp", u, theta)[0])[0]


_VONMISES = kernels.Kernel(
    "vonmises_sample", ("u", "mu", "kappa"), "corvane_vonmises_sample", "corvane_vonmises_sample_bwd",
    results=lambda u, mu, kappa: [u.shape[:1]], grads=(1, 2),
    vjp_operands=lambda ops, results, cots: (ops[1], ops[2], results[0], cots[0]))


@kernels.rectangular
def vonmises_sample(u, mu, kappa):
    """n von Mises angles in [-pi, pi) from uniforms u [n, attempts, 3]; mu and kappa hold 1 or n values.
    Differentiable in mu and kappa (implicit reparameterisation); NaN where no attempt was accepted. The
    uniforms have no derivative.

    A NaN mu or kappa gives NaN samples and a NaN kappa derivative (kappa below 1e-6 is read as 1e-6). A
    NaN uniform that a draw reads (in an attempt up to the accepted one) gives a NaN sample, which, like a
    rejected one, adds nothing to the derivative of a shared kappa."""
    if np.ndim(u) != 3 or np.shape(u)[-1] != 3:
        raise kernels.shape_error("vonmises_sample", "u", "[n, attempts, 3]", u)
    n = np.shape(u)[0]
    for name, v in (("mu", mu), ("kappa", kappa)):
        if np.size(v) not in (1, n) or np.ndim(v) > 1:
            raise kernels.shape_error("vonmises_sample", name, f"() or ({n},) (1 or n = {n} values)", v)
    (u, mu, kappa), _ = kernels.floats("vonmises_sample", u, mu, kappa)
    return kernels.apply(_VONMISES, u, jnp.atleast_1d(mu), jnp.atleast_1d(kappa))[0]
