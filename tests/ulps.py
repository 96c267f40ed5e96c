"""Distances between floats in units in the last place, numpy only (shared by the tests' recorded bit
tables and tools/differential.py)."""

import numpy as np


def canonical(a):
    """A copy of `a` with every NaN the one quiet NaN: which NaN operand an operation passes on (and so a
    NaN's sign) follows the compiler's operand order, which differs between instruction-set levels and
    target processors; every other bit is the build's own."""
    a = np.array(a)
    if a.dtype.kind == "f":
        a[np.isnan(a)] = np.nan
    return a


def ordered(a):
    """Floats as integers in their order: adjacent floats one apart, -0 and +0 both 0."""
    kind = {2: np.int16, 4: np.int32, 8: np.int64}[a.itemsize]
    ints = a.view(kind).astype(np.int64)
    return np.where(ints < 0, -(ints & np.int64(np.iinfo(kind).max)), ints)


def ulps_apart(a, b):
    """The distance of a and b in ulps, as float64 (exact up to 2^53); NaN against a number is inf."""
    oa, ob = ordered(a), ordered(b)
    same = (oa >= 0) == (ob >= 0)
    d = np.where(same, np.abs(np.where(same, oa - ob, 0)).astype(np.float64),
                 np.abs(oa).astype(np.float64) + np.abs(ob).astype(np.float64))
    nan_a, nan_b = np.isnan(a), np.isnan(b)
    return np.where(nan_a | nan_b, np.where(nan_a & nan_b, 0.0, np.inf), d)
