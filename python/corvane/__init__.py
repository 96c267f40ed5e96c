"""Probabilistic, physics-based models with learned surrogates: native core.

Modules: ``kernels`` (registering and calling the native targets), ``univariate``, ``geometry``,
``fields``, and one module per further kernel family; ``_core`` is the extension itself.
"""

__version__ = "0.1.0"
