"""Internals that Python cannot reach (raw call frames, sums, batch views) run as a native binary."""

import pathlib
import subprocess

import pytest

BINARY = pathlib.Path(__file__).resolve().parents[1] / "build" / "native_tests"


def test_native_suite():
    if not BINARY.exists():
        pytest.fail(f"{BINARY} is missing: build with ./dev build")
    r = subprocess.run([str(BINARY), "--gtest_brief=1"], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout[-5000:] + r.stderr[-5000:]
