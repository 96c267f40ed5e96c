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

import jax
import jax.numpy as jnp

from . import kernels

__all__ = ["exact", "kernel", "permutation", "coalition_masks"]


def _common(*arrays):
    dtype = jnp.result_type(*arrays)
    if not jnp.issubdtype(dtype, jnp.floating):
        dtype = jnp.result_type(float)
    return [jnp.asarray(a, dtype) for a in arrays], dtype


def _out(shape, dtype):
    return jax.ShapeDtypeStruct(tuple(shape), dtype)


def coalition_masks(d: int):
    """The 2^d coalitions as a [2^d, d] 0/1 array in table order (row S holds the bits of S)."""
    rows = jnp.arange(2 ** d)[:, None]
    return (rows >> jnp.arange(d)[None, :]) & 1


def exact(table):
    """Shapley values [d, K] and interaction indices [d, d, K] (zero diagonal, not halved) from the
    values of all 2^d coalitions: a [2^d] or [2^d, K] table, row S the coalition whose players are the
    set bits of S."""
    (table,), dtype = _common(table)
    squeeze = table.ndim == 1
    if squeeze:
        table = table[:, None]
    K = table.shape[-1]
    d = (table.size // K).bit_length() - 1
    phi, inter = kernels.call("corvane_shapley_exact", [_out((d, K), dtype), _out((d, d, K), dtype)], table,
                              vmap_method="sequential")
    return (phi[:, 0], inter[:, :, 0]) if squeeze else (phi, inter)


def kernel(masks, values, base, full, shapley_weights: bool = True):
    """Kernel-SHAP estimates [d, K] (or [d] for one output) from M sampled coalitions: masks [M, d]
    (non-zero = present), values [M, K] or [M] the model on them, base and full the model on the empty
    and the full coalition. With ``shapley_weights`` each sample gets the Shapley kernel weight (draw
    coalitions uniformly); otherwise every sample counts once (draw them from the Shapley kernel). The
    estimates always sum to full - base."""
    (masks, values, base, full), dtype = _common(masks, values, base, full)
    squeeze = values.ndim == 1
    values = values.reshape(values.shape[0], -1)
    K = values.shape[-1]
    ends = jnp.stack([jnp.broadcast_to(base, (K,)).reshape(K), jnp.broadcast_to(full, (K,)).reshape(K)])
    ctl = jnp.zeros((1,), dtype) if shapley_weights else jnp.ones((1,), dtype)
    d = masks.shape[-1]
    (phi,) = kernels.call("corvane_shapley_kernel", [_out((d, K), dtype)], masks, values, ends, ctl,
                          vmap_method="sequential")
    return phi[:, 0] if squeeze else phi


def permutation(perms, chain):
    """Permutation estimates: perms [M, d] (the order in which the players join each chain) and chain
    [M, d + 1, K] or [M, d + 1] (the model on the growing coalitions, empty first). Returns the mean
    contribution of each player and its standard error, [d, K] each ([d] for one output)."""
    (perms, chain), dtype = _common(perms, chain)
    squeeze = chain.ndim == 2
    if squeeze:
        chain = chain[..., None]
    d, K = perms.shape[-1], chain.shape[-1]
    mean, se = kernels.call("corvane_shapley_permutation", [_out((d, K), dtype), _out((d, K), dtype)],
                            perms, chain, vmap_method="sequential")
    return (mean[:, 0], se[:, 0]) if squeeze else (mean, se)
