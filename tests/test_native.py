"""Internals that Python cannot reach (raw call frames, sums, batch views) run as a native binary."""

import os
import pathlib
import subprocess

import pytest

BINARY = pathlib.Path(__file__).resolve().parents[1] / "build" / "native_tests"


def test_native_suite():
    if not BINARY.exists():
        pytest.fail(f"{BINARY} is missing: build with ./dev build")
    r = subprocess.run([str(BINARY), "--gtest_brief=1"], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout[-5000:] + r.stderr[-5000:]


FUZZ = BINARY.parent / "handler_fuzz"


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_every_handler_survives_random_frames(seed):
    """Sanitized build: random shapes and values never read out of bounds or hit undefined behaviour."""
    if not FUZZ.exists():
        if os.environ.get("CI"):
            pytest.fail(f"{FUZZ} is missing")
        pytest.skip("the sanitized fuzzer is built on CI, or with CORVANE_FUZZ=1 ./dev test")
    r = subprocess.run([str(FUZZ), "1000", str(seed)], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-8000:]
    assert "calls" in r.stdout
