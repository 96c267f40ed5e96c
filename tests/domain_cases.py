"""Parameters near the ends of their valid domain, beside the degenerate table (degenerate_cases.py):
probabilities near 0 and 1, shapes near 0 and large, scales from 1e-8 to 1e8, diffuse priors, long
grids, tails down to 1e-300.

A case names the function, builds its operands (f64) and gives an independent high-precision reference
for the values (mpmath, numpy longdouble, scipy) and, for the differentiated operands, for the gradient
of the weighted sum of the result (weights 1 .. 2, as in the degenerate table). An error is measured
against `atol` times the largest reference value plus `rtol` times the element's own: a probability
right to rounding of the largest one, or a tail right relative to itself. A precision left out of `tol`
is not run (f32 where the parameter lies outside f32's range).
"""

from __future__ import annotations

import dataclasses
from typing import Callable

import numpy as np

from degenerate_cases import weighted, weights  # noqa: F401  (one cotangent convention for both tables)


@dataclasses.dataclass(frozen=True)
class Domain:
    name: str
    f: Callable                   # f(*args) -> one array
    args: tuple                   # numpy operands, f64
    ref: Callable                 # independent values, f(*args) -> array (f64 or longdouble)
    diff: tuple = ()              # differentiated operands
    dref: Callable | None = None  # independent gradient of weighted(f) for the operands in diff
    tol: dict = dataclasses.field(default_factory=lambda: {"f64": dict(rtol=1e-12, atol=1e-13),
                                                           "f32": dict(rtol=1e-5, atol=1e-6)})
    grad_tol: dict = dataclasses.field(default_factory=lambda: {"f64": dict(rtol=1e-9, atol=1e-10),
                                                                "f32": dict(rtol=1e-3, atol=1e-4)})
    small: bool = False           # also in the sanitized pass


# ---------------------------------------------------------------- dynamics: compound distributions

def _compound():
    return []


# ---------------------------------------------------------------- dynamics: the Kalman filter

def _kalman():
    return []


# ---------------------------------------------------------------- statistics

def _statistics():
    return []


CASES = {c.name: c for c in _compound() + _kalman() + _statistics()}
