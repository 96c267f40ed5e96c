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
COLUMNS = ["exp", "expm1", "log", "log1p", "tanh", "sigmoid", "erf", "erfc", "erfcx", "sin", "cos", "tan", "atan", "acos",
           "log2", "log10", "lgamma", "exp_f32", "tanh_f32", "erf_f32", "sigmoid_f32"]
COLUMNS2 = ["pow", "atan2", "hypot"]

DIGITS = 40  # set per test: other test files change mpmath's global precision
REFERENCE = {
    "exp": mpmath.exp, "expm1": mpmath.expm1, "log": mpmath.log, "log1p": mpmath.log1p, "tanh": mpmath.tanh,
    "sigmoid": lambda x: 1 / (1 + mpmath.exp(-x)), "erf": mpmath.erf, "erfc": mpmath.erfc,
    "erfcx": lambda x: mpmath.exp(x * x) * mpmath.erfc(x),
    "exp_f32": mpmath.exp, "tanh_f32": mpmath.tanh, "erf_f32": mpmath.erf,
    "sigmoid_f32": lambda x: 1 / (1 + mpmath.exp(-x)),
    "sin": mpmath.sin, "cos": mpmath.cos, "tan": mpmath.tan, "atan": mpmath.atan, "acos": mpmath.acos,
    "log2": lambda x: mpmath.log(x, 2), "log10": mpmath.log10,
    "lgamma": lambda x: mpmath.inf if x <= 0 and x == int(x) else mpmath.re(mpmath.loggamma(x)),
    "pow": mpmath.power, "atan2": mpmath.atan2, "hypot": mpmath.hypot,
}

# (routine, lo, hi, ulp budget): arguments drawn log-uniformly in |x| over [lo, hi] with both signs
# where lo < 0 < hi, uniformly otherwise. Rows named in ABSOLUTE measure in ulp of max(|result|, 1).
BUDGETS = [
    ("exp", -745.0, -708.0, 1.0),    # subnormal results
    ("exp", -708.0, 709.7, 1.2),     # the network's fixed steps: 1.15 ulp seen on 4 million arguments
    ("exp", -1e-3, 1e-3, 1.2),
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
    ("erfcx", 0.0, 26.0, 5.0),       # erfc(x) exp(x^2), the square split exactly
    ("erfcx", 26.0, 1e10, 2.5),      # the asymptotic series
    ("erfcx", -26.0, 0.0, 4.0),
    ("sin", -8.0, 8.0, 1.0),
    ("sin", -5e5, 5e5, 1.0),         # Cody-Waite reduction
    ("sin", 5e5, 1e308, 1.0),        # Payne-Hanek reduction
    ("sin", "near_pio2", 2e5, 1.0),  # the doubles nearest k pi/2: the reduction cancels
    ("cos", -8.0, 8.0, 1.0),
    ("cos", -5e5, 5e5, 1.0),
    ("cos", 5e5, 1e308, 1.0),
    ("cos", "near_pio2", 2e5, 1.0),
    ("tan", -5e5, 5e5, 2.0),
    ("tan", 5e5, 1e308, 2.0),
    ("atan", -1e30, 1e30, 1.0),
    ("acos", -1.0, 1.0, 2.0),
    ("log2", 5e-324, 2.2e-308, 1.0),
    ("log2", 1e-300, 1e300, 1.0),
    ("log2", 0.5, 2.0, 1.0),
    ("log10", 1e-300, 1e300, 1.0),
    ("log10", 0.5, 2.0, 1.0),
    ("lgamma", 1e-300, 0.75, 2.0),
    ("lgamma", 0.75, 2.5, 2.0),
    ("lgamma", 0.999, 1.001, 2.0),     # the zeros at 1 and 2 keep their relative accuracy
    ("lgamma", 1.999, 2.001, 2.0),
    ("lgamma", 2.5, 10.0, 2.0),
    ("lgamma", 10.0, 1e305, 2.0),
    ("lgamma", -1e15, -15.0, 2.0),     # the reflection, no zeros below -15
    ("lgamma", -15.0, 0.0, 8.0),       # the reflection cancels near the zeros: absolute
    ("exp_f32", -87.3, 88.3, 1.0),
    ("tanh_f32", -7.9, 7.9, 6.0),
    ("erf_f32", -4.0, 4.0, 4.5),
    ("sigmoid_f32", -87.0, 20.0, 2.0),
]
ABSOLUTE = {("lgamma", -15.0, 0.0)}


def sample(lo, hi, n, rng):
    if lo == "near_pio2":
        return np.array([float(mpmath.mpf(k) * mpmath.pi / 2) for k in rng.integers(1, int(hi), n).tolist()])
    if hi <= 0:
        return -sample(-hi, -lo, n, rng)
    if lo < 0 < hi:
        mag = np.exp(rng.uniform(math.log(1e-12), math.log(max(-lo, hi)), n))
        x = mag * rng.choice([-1.0, 1.0], n)
        return x[(x >= lo) & (x <= hi)]
    if lo >= 0 and hi / max(lo, 1e-12) > 1e3:
        return np.exp(rng.uniform(math.log(max(lo, 1e-12)), math.log(hi), n))
    return rng.uniform(lo, hi, n)


def ulp_error(got, want, f32, floor=0.0):
    """|got - want| in units of the last place of max(|want|, floor) in the routine's format (subnormal
    spacing kept)."""
    dtype = np.float32 if f32 else np.float64
    finfo = np.finfo(dtype)
    w = max(abs(want), floor)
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
        ("erfcx", -27.0, inf), ("erfcx", -26.65, inf), ("erfcx", 26.0, 0.021683584850562904),
        ("sin", 0.0, 0.0), ("sin", -0.0, -0.0), ("sin", inf, nan), ("sin", -inf, nan), ("sin", nan, nan),
        ("sin", 5e-324, 5e-324), ("sin", -1e-300, -1e-300), ("cos", 0.0, 1.0), ("cos", -0.0, 1.0), ("cos", inf, nan),
        ("cos", nan, nan), ("tan", -0.0, -0.0), ("tan", inf, nan), ("atan", -0.0, -0.0), ("atan", 5e-324, 5e-324),
        ("atan", inf, math.pi / 2), ("atan", -inf, -math.pi / 2), ("atan", nan, nan), ("acos", 1.0, 0.0),
        ("acos", -1.0, math.pi), ("acos", 0.0, math.pi / 2), ("acos", 1.0000000000000002, nan), ("acos", nan, nan),
        ("log2", 8.0, 3.0), ("log2", 2.0**-1074, -1074.0), ("log2", 0.0, -inf), ("log2", -1.0, nan),
        ("log2", inf, inf), ("log10", 1000.0, 3.0), ("log10", 1e-300, -300.0), ("log10", 0.0, -inf),
        ("log10", -0.0, -inf), ("log10", nan, nan),
        ("lgamma", 1.0, 0.0), ("lgamma", 2.0, 0.0), ("lgamma", 0.0, inf), ("lgamma", -0.0, inf),
        ("lgamma", -3.0, inf), ("lgamma", -2.0**52, inf), ("lgamma", inf, inf), ("lgamma", -inf, inf),
        ("lgamma", nan, nan), ("lgamma", 5e-324, 744.4400719213812), ("lgamma", 2.6e305, inf),
        ("exp_f32", nan, nan), ("tanh_f32", inf, 1.0), ("tanh_f32", -inf, -1.0), ("erf_f32", nan, nan),
    ]


def run_native(values, tmp_path, variable, columns):
    """The native dump of the routines `columns` over the f64 `values` (passed through CORVANE_<variable>_IN
    and _OUT): one row per argument (per pair for the routines of two arguments)."""
    if not BINARY.exists():
        pytest.fail(f"{BINARY} is missing: build with ./dev build")
    (tmp_path / "in.bin").write_bytes(np.asarray(values, np.float64).tobytes())
    env = dict(os.environ, **{f"CORVANE_{variable}_IN": str(tmp_path / "in.bin"),
                              f"CORVANE_{variable}_OUT": str(tmp_path / "out.bin")})
    r = subprocess.run([str(BINARY), "--gtest_filter=ElementaryDump.*"], capture_output=True, text=True,
                       env=env, timeout=120)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    return np.frombuffer((tmp_path / "out.bin").read_bytes(), np.float64).reshape(-1, len(columns))


def same_value(got, want):
    """The same number, with the same sign for zeros; any NaN for NaN."""
    return (math.isnan(got) and math.isnan(want)) or (got == want and math.copysign(1, got) == math.copysign(1, want))


@pytest.fixture(scope="module")
def measured(tmp_path_factory):
    rng = np.random.default_rng(5)
    parts = [sample(lo, hi, 1500, rng) for _, lo, hi, _ in BUDGETS]
    edges = np.array([x for _, x, _ in edge_cases()])
    xs = np.concatenate(parts + [edges])
    rows = run_native(xs, tmp_path_factory.mktemp("elementary"), "ELEMENTARY", COLUMNS)
    return parts, rows


@pytest.mark.parametrize("index", range(len(BUDGETS)), ids=[f"{b[0]}[{b[1]},{b[2]}]" for b in BUDGETS])
def test_error_within_budget(measured, index):
    parts, rows = measured
    name, lo, hi, budget = BUDGETS[index]
    start = sum(len(p) for p in parts[:index])
    col = COLUMNS.index(name)
    f32 = name.endswith("_f32")
    floor = 1.0 if (name, lo, hi) in ABSOLUTE else 0.0
    worst, where = 0.0, None
    for i, x in enumerate(parts[index]):
        arg = float(np.float32(x)) if f32 else float(x)
        with mpmath.workdps(DIGITS):
            want = REFERENCE[name](mpmath.mpf(arg))
        if mpmath.isinf(want):  # a pole
            assert rows[start + i, col] == want, (name, arg)
            continue
        err = ulp_error(rows[start + i, col], want, f32, floor)
        if err > worst:
            worst, where = err, arg
    assert worst <= budget, f"{name}: {worst:.3f} ulp at {where!r} (budget {budget})"


def test_edge_values(measured):
    parts, rows = measured
    start = sum(len(p) for p in parts)
    wrong = []
    for i, (name, x, want) in enumerate(edge_cases()):
        got = rows[start + i, COLUMNS.index(name)]
        if not same_value(got, want):
            wrong.append(f"{name}({x!r}) = {got!r}, want {want!r}")
    assert not wrong, "\n".join(wrong)


# Two arguments: (routine, how (x, y) are drawn, ulp budget).
def pairs(kind, n, rng):
    if kind == "moderate":  # |x| in [1e-3, 1e3], y in [-50, 50]
        return np.exp(rng.uniform(math.log(1e-3), math.log(1e3), n)), rng.uniform(-50, 50, n)
    if kind == "near_one":  # x near 1, large y: log x must keep its low bits
        return 1.0 + rng.uniform(-1e-6, 1e-6, n), rng.uniform(-1e8, 1e8, n)
    if kind == "wide":  # results over the whole range, subnormal ones included
        x = np.exp(rng.uniform(math.log(0.05), math.log(20.0), n))
        return x, rng.uniform(-744.0, 709.0, n) / np.log(x)
    if kind == "negative_whole":  # negative x, whole y: the sign follows the parity of y
        return -np.exp(rng.uniform(math.log(0.1), math.log(10.0), n)), rng.integers(-40, 41, n).astype(float)
    if kind == "angles":  # both signs, magnitudes over 20 decades
        mag = lambda: np.exp(rng.uniform(math.log(1e-10), math.log(1e10), n)) * rng.choice([-1.0, 1.0], n)
        return mag(), mag()
    if kind == "extreme":  # magnitudes over the whole range, ratios up to 2^40
        a = np.exp(rng.uniform(math.log(1e-300), math.log(1e300), n))
        return a * rng.choice([-1.0, 1.0], n), a * np.exp2(rng.uniform(-40, 40, n)) * rng.choice([-1.0, 1.0], n)
    if kind == "subnormal":
        return rng.uniform(0, 1e-308, n) * rng.choice([-1.0, 1.0], n), rng.uniform(0, 1e-308, n)
    raise ValueError(kind)


BUDGETS2 = [
    ("pow", "moderate", 1.0), ("pow", "near_one", 1.0), ("pow", "wide", 1.0), ("pow", "negative_whole", 1.0),
    ("atan2", "angles", 1.0), ("atan2", "extreme", 1.0), ("atan2", "subnormal", 2.0),
    ("hypot", "angles", 1.0), ("hypot", "extreme", 1.0), ("hypot", "subnormal", 1.0),
]


def edge_cases2():
    """(routine, x, y, exact result): the C99 special values."""
    inf, nan, pi = math.inf, math.nan, math.pi
    return [
        ("pow", nan, 0.0, 1.0), ("pow", 1.0, nan, 1.0), ("pow", -1.0, inf, 1.0), ("pow", -1.0, -inf, 1.0),
        ("pow", 2.0, nan, nan), ("pow", nan, 1.0, nan), ("pow", -2.0, 0.5, nan), ("pow", -8.0, 3.0, -512.0),
        ("pow", -0.0, -3.0, -inf), ("pow", -0.0, -2.0, inf), ("pow", -0.0, 3.0, -0.0), ("pow", -0.0, 2.5, 0.0),
        ("pow", 0.0, -0.5, inf), ("pow", 0.5, inf, 0.0), ("pow", 0.5, -inf, inf), ("pow", 2.0, inf, inf),
        ("pow", 2.0, -inf, 0.0), ("pow", -inf, -3.0, -0.0), ("pow", -inf, -2.0, 0.0), ("pow", -inf, 3.0, -inf),
        ("pow", -inf, 2.5, inf), ("pow", inf, -1.0, 0.0), ("pow", 10.0, 400.0, inf), ("pow", 10.0, -400.0, 0.0),
        ("pow", -10.0, 401.0, -inf), ("pow", 2.0, -1074.0, 5e-324), ("pow", 2.0, 1023.0, 2.0**1023),
        ("pow", 5e-324, 0.5, 2.0**-537), ("pow", 9.0, 0.5, 3.0), ("pow", 1.0 + 2**-52, 2.0**70, inf), ("pow", 1.0 - 2**-53, 2.0**70, 0.0),
        ("pow", -1.0, 2.0**60, 1.0), ("pow", -1.0, 2.0**53 - 1, -1.0), ("pow", 10.0, 3.0, 1000.0),
        ("atan2", 0.0, -0.0, pi), ("atan2", -0.0, -0.0, -pi), ("atan2", 0.0, 0.0, 0.0), ("atan2", -0.0, 0.0, -0.0),
        ("atan2", -0.0, -1.0, -pi), ("atan2", 1.0, 0.0, pi / 2), ("atan2", -1.0, -0.0, -pi / 2),
        ("atan2", inf, inf, pi / 4), ("atan2", inf, -inf, 3 * pi / 4), ("atan2", -inf, -inf, -3 * pi / 4),
        ("atan2", 1.0, -inf, pi), ("atan2", -1.0, inf, -0.0), ("atan2", inf, 1.0, pi / 2), ("atan2", nan, 1.0, nan),
        ("atan2", 1.0, nan, nan), ("atan2", 1e-300, 1e300, 0.0), ("atan2", 1e300, 1e-300, pi / 2),
        ("hypot", inf, nan, inf), ("hypot", nan, -inf, inf), ("hypot", nan, 1.0, nan), ("hypot", 0.0, -0.0, 0.0),
        ("hypot", -3.0, 4.0, 5.0), ("hypot", 1e308, 1e308, 1.4142135623730951e308), ("hypot", 5e-324, 0.0, 5e-324),
        ("hypot", 3e-320, 4e-320, 5e-320), ("hypot", 1.7976931348623157e308, 1.7976931348623157e308, inf),
    ]


@pytest.fixture(scope="module")
def measured2(tmp_path_factory):
    rng = np.random.default_rng(11)
    parts = [np.stack(pairs(kind, 1000, rng), axis=1) for _, kind, _ in BUDGETS2]
    edges = np.array([(x, y) for _, x, y, _ in edge_cases2()])
    xy = np.concatenate(parts + [edges])
    return parts, run_native(xy.ravel(), tmp_path_factory.mktemp("elementary2"), "ELEMENTARY2", COLUMNS2)


@pytest.mark.parametrize("index", range(len(BUDGETS2)), ids=[f"{b[0]}-{b[1]}" for b in BUDGETS2])
def test_error_within_budget_two_arguments(measured2, index):
    parts, rows = measured2
    name, _, budget = BUDGETS2[index]
    start = sum(len(p) for p in parts[:index])
    col = COLUMNS2.index(name)
    worst, where = 0.0, None
    for i, (x, y) in enumerate(parts[index]):
        with mpmath.workdps(DIGITS):
            want = REFERENCE[name](mpmath.mpf(float(x)), mpmath.mpf(float(y)))
        if abs(want) > np.finfo(np.float64).max:
            assert rows[start + i, col] == math.copysign(math.inf, want), (name, x, y)
            continue
        err = ulp_error(rows[start + i, col], want, False)
        if err > worst:
            worst, where = err, (float(x), float(y))
    assert worst <= budget, f"{name}: {worst:.3f} ulp at {where!r} (budget {budget})"


def test_edge_values_two_arguments(measured2):
    parts, rows = measured2
    start = sum(len(p) for p in parts)
    wrong = []
    for i, (name, x, y, want) in enumerate(edge_cases2()):
        got = rows[start + i, COLUMNS2.index(name)]
        if not same_value(got, want):
            wrong.append(f"{name}({x!r}, {y!r}) = {got!r}, want {want!r}")
    assert not wrong, "\n".join(wrong)
