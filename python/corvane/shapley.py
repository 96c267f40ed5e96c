"""Shapley values of d players (features) for K model outputs from model evaluations the caller has
made: exact values and pairwise interactions from all 2^d coalitions, kernel-SHAP estimates from sampled
coalitions, and permutation estimates with standard errors. The kernels evaluate no model and draw
nothing; they have no gradients.

>>> from corvane import shapley
>>> phi, interactions = shapley.exact(table)            # table [2^d, K], row S = coalition bit set S
>>> phi = shapley.kernel(masks, values, base, full)      # masks [M, d], values [M, K]
>>> mean, se = shapley.permutation(perms, chain)         # perms [M, d], chain [M, d + 1, K]
"""

from __future__ import annotations

import functools

import jax.numpy as jnp
import numpy as np

from . import kernels

__all__ = ["exact", "kernel", "permutation", "coalition_masks"]


@functools.lru_cache(maxsize=256)
def _kernel(function, target, operands, outs):
    """A Shapley target (results of shapes `outs`): no derivative, so differentiating any operand raises
    an error naming it."""
    return kernels.Kernel(function, operands, target, results=lambda *ops: list(outs))


def coalition_masks(d: int):
    """The 2^d coalitions as a [2^d, d] 0/1 array in table order (row S holds the bits of S). d is a
    concrete whole number; one whose result would take more bytes than the machine's physical memory
    is refused before anything is built."""
    given, d = d, kernels.whole("coalition_masks", "d", d)
    if d is None:
        raise ValueError("coalition_masks: d must be a concrete whole number (it sets the result's shape)")
    # 2^d is formed only where it can be built: a large d would take the Python integer itself for ever.
    kernels.buildable("coalition_masks", "d", kernels.given(given), (2 ** min(d, 64), d), jnp.arange(0).dtype, at_least=d > 64)
    rows = jnp.arange(2 ** d)[:, None]
    return (rows >> jnp.arange(d)[None, :]) & 1


# The most players an exact table may have (2^24 coalitions).
_MAX_PLAYERS = 24


@kernels.rectangular
def exact(table):
    """Shapley values [d, K] and interaction indices [d, d, K] (zero diagonal, not halved) from the
    values of all 2^d coalitions: a [2^d] or [2^d, K] table, row S the coalition whose players are the
    set bits of S (d <= 24, else a ValueError). No players (d = 0, a table of one row) give empty
    results."""
    rows = np.shape(table)[0] if np.ndim(table) in (1, 2) else 0
    if rows < 1 or rows & (rows - 1) or rows > 2 ** _MAX_PLAYERS:
        raise kernels.shape_error("exact", "table", f"[2^d] or [2^d, K] with d <= {_MAX_PLAYERS} (one row per "
                                  f"coalition)", table)
    (table,), dtype = kernels.floats("exact", table)
    squeeze = table.ndim == 1
    if squeeze:
        table = table[:, None]
    K = table.shape[-1]
    d = rows.bit_length() - 1
    if d == 0:
        phi, inter = jnp.zeros((0, K), dtype), jnp.zeros((0, 0, K), dtype)
        return (phi[:, 0], inter[:, :, 0]) if squeeze else (phi, inter)
    kernel = _kernel("exact", "corvane_shapley_exact", ("table",), ((d, K), (d, d, K)))
    phi, inter = kernels.apply(kernel, table)
    return (phi[:, 0], inter[:, :, 0]) if squeeze else (phi, inter)


@kernels.rectangular
def kernel(masks, values, base, full, shapley_weights: bool = True):
    """Kernel-SHAP estimates [d, K] (or [d] for one output) from M sampled coalitions: masks [M, d]
    (non-zero = present), values [M, K] or [M] the model on them, base and full the model on the empty
    and the full coalition (scalars or [K]). With ``shapley_weights`` each sample gets the Shapley kernel
    weight (draw coalitions uniformly); otherwise every sample counts once (draw them from the Shapley
    kernel). The estimates always sum to full - base. With one player (d = 1) the estimate is full - base,
    whatever the samples hold; with more, a NaN in masks makes every estimate NaN, and samples that leave
    a player undetermined are refused: no samples at all (M = 0) with a ValueError, others with the
    kernel's error."""
    if np.ndim(masks) != 2:
        raise kernels.shape_error("kernel", "masks", "[M, d]", masks)
    m, d = np.shape(masks)
    if np.ndim(values) not in (1, 2) or np.shape(values)[0] != m:
        raise kernels.shape_error("kernel", "values", f"[{m}] or [{m}, K] (M = {m} masks)", values)
    K = np.shape(values)[1] if np.ndim(values) == 2 else 1
    for name, v in (("base", base), ("full", full)):
        if np.shape(v) not in ((), (1,), (K,)):
            raise kernels.shape_error("kernel", name, f"() or ({K},) (K = {K} outputs of values)", v)
    shapley_weights = kernels.flag("kernel", "shapley_weights", shapley_weights, "it chooses the weights")
    if m == 0 and d > 1:
        raise ValueError(f"kernel: masks must hold coalitions that identify every player, got no samples "
                         f"(shape {tuple(np.shape(masks))}) for d = {d} players")
    (masks, values, base, full), dtype = kernels.floats("kernel", masks, values, base, full)
    kernels.result_fits("kernel", (masks, values), (d, K), dtype)
    # base and full reach the target as one operand: each is refused by its own name.
    base, full = (kernels._no_derivative("kernel", name, v) for name, v in (("base", base), ("full", full)))
    squeeze = values.ndim == 1
    values = values.reshape(m, K)
    ends = jnp.stack([jnp.broadcast_to(base, (K,)).reshape(K), jnp.broadcast_to(full, (K,)).reshape(K)])
    if d == 0 or m == 0:
        # No player to estimate, or one without samples: efficiency alone fixes its estimate.
        phi = jnp.broadcast_to(ends[1] - ends[0], (d, K))
        return phi[:, 0] if squeeze else phi
    ctl = jnp.zeros((1,), dtype) if shapley_weights else jnp.ones((1,), dtype)
    kern = _kernel("kernel", "corvane_shapley_kernel", ("masks", "values", "base, full", "shapley_weights"), ((d, K),))
    (phi,) = kernels.apply(kern, masks, values, ends, ctl)
    return phi[:, 0] if squeeze else phi


@kernels.rectangular
def permutation(perms, chain):
    """Permutation estimates: perms [M, d] (the order in which the players join each chain: each row a
    permutation of 0 ... d - 1, else a ValueError, or the kernel's error under ``jax.jit``) and chain
    [M, d + 1, K] or [M, d + 1] (the model on the growing coalitions, empty first). Returns the mean
    contribution of each player and its standard error, [d, K] each ([d] for one output); one chain gives
    standard errors 0, and no players (d = 0) empty results."""
    if np.ndim(perms) != 2 or np.shape(perms)[0] == 0:
        raise kernels.shape_error("permutation", "perms", "[M, d] with M >= 1 (at least one order)", perms)
    m, d = np.shape(perms)
    if np.ndim(chain) not in (2, 3) or np.shape(chain)[:2] != (m, d + 1):
        raise kernels.shape_error("permutation", "chain", f"[{m}, {d + 1}] or [{m}, {d + 1}, K] (M, d + 1 from perms)",
                                  chain)
    rows = kernels.indices("permutation", "perms", perms)
    if rows is not None:
        bad = [i for i, r in enumerate(rows) if sorted(r.tolist()) != list(range(d))]
        if bad:
            raise ValueError(f"permutation: perms rows must be permutations of 0 ... {d - 1}, got "
                             f"{kernels.given(rows[bad[0]])} (row {bad[0]})")
    (perms, chain), dtype = kernels.floats("permutation", perms, chain, exact={0: ("perms", d)})
    squeeze = chain.ndim == 2
    if squeeze:
        chain = chain[..., None]
    K = chain.shape[-1]
    if d == 0 or K == 0:
        empty = jnp.zeros((d, K), dtype)
        return (empty[:, 0], empty[:, 0]) if squeeze else (empty, empty)
    kern = _kernel("permutation", "corvane_shapley_permutation", ("perms", "chain"), ((d, K), (d, K)))
    mean, se = kernels.apply(kern, perms, chain)
    return (mean[:, 0], se[:, 0]) if squeeze else (mean, se)
