"""Probabilistic, physics-based models with learned surrogates: native core."""
