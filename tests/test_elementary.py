"""The module's elementary functions against mpmath: a table of error budgets in ulp per routine and range.

The native binary evaluates every routine over the arguments below (tests/native/elementary_test.cpp,
which also checks that one number and every lane width give the same bits); here each value is measured
against mpmath at 40 digits, rounded to the routine's format. A wrong coefficient that a step-by-step
model would copy faithfully shows up as an error far outside its budget.
"""

import math
import os
import pathlib
import subprocess

import mpmath
import numpy as np
import pytest

BINARY = pathlib.Path(os.environ.get("CORVANE_NATIVE_TESTS", pathlib.Path(__file__).resolve().parents[1] / "build" / "native_tests"))
COLUMNS = ["exp", "expm1", "log", "log1p", "tanh", "sigmoid", "erf", "erfc", "erfcx", "exp_f32", "tanh_f32", "erf_f32", "sigmoid_f32"]

mpmath.mp.dps = 40
REFERENCE = {
    "exp": mpmath.exp, "expm1": mpmath.expm1, "log": mpmath.log, "log1p": mpmath.log1p, "tanh": mpmath.tanh,
    "sigmoid": lambda x: 1 / (1 + mpmath.exp(-x)), "erf": mpmath.erf, "erfc": mpmath.erfc,
    "erfcx": lambda x: mpmath.exp(x * x) * mpmath.erfc(x),
    "exp_f32": mpmath.exp, "tanh_f32": mpmath.tanh, "erf_f32": mpmath.erf,
    "sigmoid_f32": lambda x: 1 / (1 + mpmath.exp(-x)),
}

# (routine, lo, hi, ulp budget): arguments drawn log-uniformly in |x| over [lo, hi] with both signs
# where lo < 0, uniformly otherwise.
BUDGETS = [
    ("exp", -745.0, -708.0, 1.0),    # subnormal results
    ("exp", -708.0, 709.7, 1.0),
    ("exp", -1e-3, 1e-3, 1.0),
    ("expm1", -0.5, 0.5, 1.5),       # the network's fixed series: q h with q rounded near 1
    ("expm1", -40.0, -1.0, 1.0),
    ("expm1", -1.0, -0.5, 2.0),     # exp(h) - 1 with cancellation
    ("expm1", 0.5, 709.0, 2.0),
    ("log", 5e-324, 2.2e-308, 1.0),  # subnormal arguments
    ("log", 1e-300, 1e300, 1.0),
    ("log", 0.5, 2.0, 1.0),
    ("log1p", -0.2929, 0.4142, 1.0),
    ("log1p", -1.0, -0.2929, 1.0),
    ("log1p", 0.4142, 1e300, 1.0),
    ("log1p", -1e-10, 1e-10, 1.0),
    ("tanh", -20.0, 20.0, 3.0),
    ("tanh", -1e-3, 1e-3, 3.0),
    ("sigmoid", -740.0, 40.0, 2.0),
    ("erf", -0.5, 0.5, 1.0),
    ("erf", -6.0, 6.0, 2.0),
    ("erfc", -0.5, 0.5, 1.0),
    ("erfc", 0.5, 26.5, 4.0),
    ("erfc", -6.0, -0.5, 1.0),
    ("erfcx", 0.0, 1e10, 5.0),
    ("erfcx", -26.0, 0.0, 4.0),
    ("exp_f32", -87.3, 88.3, 1.0),
    ("tanh_f32", -7.9, 7.9, 6.0),
    ("erf_f32", -4.0, 4.0, 4.5),
    ("sigmoid_f32", -87.0, 20.0, 2.0),
]


def sample(lo, hi, n, rng):
    if lo < 0 < hi:
        mag = np.exp(rng.uniform(math.log(1e-12), math.log(max(-lo, hi)), n))
        x = mag * rng.choice([-1.0, 1.0], n)
        return x[(x >= lo) & (x <= hi)]
    if lo >= 0 and hi / max(lo, 1e-12) > 1e3:
        return np.exp(rng.uniform(math.log(max(lo, 1e-12)), math.log(hi), n))
    return rng.uniform(lo, hi, n)


def ulp_error(got, want, f32):
    """|got - want| in units of the last place of want in the routine's format (subnormal spacing kept)."""
    dtype = np.float32 if f32 else np.float64
    finfo = np.finfo(dtype)
    w = abs(want)
    if w < finfo.tiny:
        spacing = mpmath.mpf(float(finfo.smallest_subnormal))
    else:
        spacing = mpmath.ldexp(1, int(mpmath.frexp(w)[1]) - 1 - finfo.nmant)
    return float(abs(mpmath.mpf(float(got)) - want) / spacing)


def edge_cases():
    """(routine, argument, exact result) for signed zeros, infinities, NaN and the ends of the ranges."""
    inf, nan = math.inf, math.nan
    return [
        ("exp", 0.0, 1.0), ("exp", -0.0, 1.0), ("exp", -inf, 0.0), ("exp", inf, inf), ("exp", nan, nan),
        ("exp", -745.2, 0.0), ("exp", 709.8, inf), ("exp", -745.0, 5e-324),
        ("expm1", 0.0, 0.0), ("expm1", -0.0, -0.0), ("expm1", -inf, -1.0), ("expm1", inf, inf),
        ("expm1", nan, nan), ("expm1", 5e-324, 5e-324),
        ("log", 1.0, 0.0), ("log", 0.0, -inf), ("log", -0.0, -inf), ("log", -1.0, nan), ("log", inf, inf),
        ("log", -inf, nan), ("log", nan, nan), ("log", 5e-324, -744.4400719213812),
        ("log1p", 0.0, 0.0), ("log1p", -0.0, -0.0), ("log1p", -1.0, -inf), ("log1p", -2.0, nan),
        ("log1p", inf, inf), ("log1p", nan, nan), ("log1p", -5e-324, -5e-324), ("log1p", 1e-300, 1e-300),
        ("tanh", 0.0, 0.0), ("tanh", -0.0, -0.0), ("tanh", inf, 1.0), ("tanh", -inf, -1.0), ("tanh", nan, nan),
        ("sigmoid", 0.0, 0.5), ("sigmoid", inf, 1.0), ("sigmoid", -inf, 0.0), ("sigmoid", nan, nan),
        ("erf", 0.0, 0.0), ("erf", -0.0, -0.0), ("erf", inf, 1.0), ("erf", -inf, -1.0), ("erf", nan, nan),
        ("erf", 5e-324, 5e-324), ("erfc", inf, 0.0), ("erfc", -inf, 2.0), ("erfc", nan, nan), ("erfc", 0.0, 1.0),
        ("erfc", 27.3, 0.0), ("erfcx", inf, 0.0), ("erfcx", -inf, inf), ("erfcx", nan, nan), ("erfcx", 0.0, 1.0),
        ("erfcx", -27.0, inf),
        ("exp_f32", nan, nan), ("tanh_f32", inf, 1.0), ("tanh_f32", -inf, -1.0), ("erf_f32", nan, nan),
    ]


def run_native(xs, tmp_path):
    if not BINARY.exists():
        pytest.fail(f"{BINARY} is missing: build with ./dev build")
    (tmp_path / "in.bin").write_bytes(np.asarray(xs, np.float64).tobytes())
    env = dict(os.environ, CORVANE_ELEMENTARY_IN=str(tmp_path / "in.bin"),
               CORVANE_ELEMENTARY_OUT=str(tmp_path / "out.bin"))
    r = subprocess.run([str(BINARY), "--gtest_filter=ElementaryDump.*"], capture_output=True, text=True,
                       env=env, timeout=120)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    return np.frombuffer((tmp_path / "out.bin").read_bytes(), np.float64).reshape(len(xs), len(COLUMNS))


@pytest.fixture(scope="module")
def measured(tmp_path_factory):
    rng = np.random.default_rng(5)
    parts = [sample(lo, hi, 1500, rng) for _, lo, hi, _ in BUDGETS]
    edges = np.array([x for _, x, _ in edge_cases()])
    xs = np.concatenate(parts + [edges])
    rows = run_native(xs, tmp_path_factory.mktemp("elementary"))
    return parts, rows


@pytest.mark.parametrize("index", range(len(BUDGETS)), ids=[f"{b[0]}[{b[1]},{b[2]}]" for b in BUDGETS])
def test_error_within_budget(measured, index):
    parts, rows = measured
    name, _, _, budget = BUDGETS[index]
    start = sum(len(p) for p in parts[:index])
    col = COLUMNS.index(name)
    f32 = name.endswith("_f32")
    worst, where = 0.0, None
    for i, x in enumerate(parts[index]):
        arg = float(np.float32(x)) if f32 else float(x)
        want = REFERENCE[name](mpmath.mpf(arg))
        err = ulp_error(rows[start + i, col], want, f32)
        if err > worst:
            worst, where = err, arg
    assert worst <= budget, f"{name}: {worst:.3f} ulp at {where!r} (budget {budget})"


def test_edge_values(measured):
    parts, rows = measured
    start = sum(len(p) for p in parts)
    wrong = []
    for i, (name, x, want) in enumerate(edge_cases()):
        got = rows[start + i, COLUMNS.index(name)]
        same = (math.isnan(got) and math.isnan(want)) or (got == want and math.copysign(1, got) == math.copysign(1, want))
        if not same:
            wrong.append(f"{name}({x!r}) = {got!r}, want {want!r}")
    assert not wrong, "\n".join(wrong)
