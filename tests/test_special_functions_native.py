"""Runs the GoogleTest suites of the scalar special functions (built by ./dev build)."""

import pathlib
import subprocess

BINARY = pathlib.Path(__file__).resolve().parent.parent / "build" / "native_tests"


def test_scalar_special_functions():
    suites = "Digamma.*:IncompleteBeta.*:VonMisesCdfDkappa.*:GaussLegendre48.*"
    r = subprocess.run([str(BINARY), f"--gtest_filter={suites}"], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-2000:]
