"""Timing helpers: our target and the alternative a user would pick, same process, same data."""

import time

import jax
import numpy as np


def best_time(fn, *args, repeat=None, number=None):
    """Best mean seconds per call of fn(*args) over `repeat` rounds of `number` calls (7 rounds of 3, or
    CORVANE_BENCH_ROUNDS=repeat,number for a quicker, noisier pass over many rows)."""
    import os

    default = os.environ.get("CORVANE_BENCH_ROUNDS", "7,3").split(",")
    repeat = repeat or int(default[0])
    number = number or int(default[1])
    jax.block_until_ready(fn(*args))
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            out = fn(*args)
        jax.block_until_ready(out)
        best = min(best, (time.perf_counter() - t0) / number)
    return best


# Every measurement reported in this process, in order: bench/run_all.py prints them as one table.
ROWS = []
# Called with each row as it is reported (bench/run_all.py writes it to its --out file at once).
ON_REPORT = []


def report(label, ours, theirs, their_name, samples=None):
    """Print one comparison (seconds per call); with `samples`, as samples per second."""
    ROWS.append((label, ours, their_name, theirs))
    for f in ON_REPORT:
        f(ROWS[-1])
    if samples is None:
        print(f"{label:<44} corvane {ours * 1e3:9.3f} ms   {their_name} {theirs * 1e3:9.3f} ms   "
              f"ratio {theirs / ours:6.2f}x", flush=True)
    else:
        print(f"{label:<44} corvane {samples / ours:12.4g} samples/s   {their_name} {samples / theirs:12.4g} "
              f"samples/s   ratio {theirs / ours:6.2f}x", flush=True)


def quick():
    import os

    return os.environ.get("CORVANE_BENCH_QUICK") == "1"


__all__ = ["best_time", "report", "quick", "np"]
