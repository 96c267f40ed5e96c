"""A portable build holds the kernels for the baseline and for the wider x86-64 levels and hands out the
widest the processor runs. With contraction off every level computes the same bits: each level this
machine runs computes a set of lane-heavy kernels in its own process, and all agree bit for bit."""

import collections
import os
import re
import subprocess
import sys

import pytest

LEVELS = ["baseline", "x86-64-v3", "x86-64-v4"]

CASES = r"""
import sys
import numpy as np
import jax
import jax.numpy as jnp
jax.config.update("jax_enable_x64", True)
sys.path.insert(0, {tests!r})
from corvane import geometry, univariate
from test_nn_exec import operands, forward

rng = np.random.default_rng(5)
out = []
for dtype in (np.float32, np.float64):
    x = jnp.asarray(rng.gamma(2.0, 1.0, 4099).astype(dtype))
    u = jnp.asarray(rng.uniform(0.0, 1.0, 4099).astype(dtype))
    a, b = jnp.asarray(dtype(1.7)), jnp.asarray(dtype(0.8))
    for op, dist, arg in (("logp", "gamma", x), ("cdf", "gaussian", x), ("q", "lognormal", u),
                          ("logp", "beta", u), ("cdf", "weibull", x), ("logp", "vonmises", x)):
        f = univariate.function(op, dist)
        out.append(f(arg, a, b))
        out += jax.grad(lambda *v: jnp.sum(f(*v)), argnums=(0, 1, 2))(arg, a, b)
    # A parameter per observation: its lanes are loaded, not broadcast, and its cotangent is not summed.
    ea = jnp.asarray(rng.uniform(1.2, 2.2, 4099).astype(dtype))
    for op, dist, arg in (("logp", "gamma", x), ("q", "lognormal", u), ("cdf", "weibull", x)):
        f = univariate.function(op, dist)
        out.append(f(arg, ea, b))
        out += jax.grad(lambda *v: jnp.sum(f(*v)), argnums=(0, 1, 2))(arg, ea, b)
    for kind in ("erfcx", "i0e", "expint_e1", "owens_t", "normal_log_cdf"):
        f = univariate.special(kind)
        s = jnp.asarray(rng.uniform(-6.0, 25.0, 2051).astype(dtype))
        out.append(f(s, a))
        out.append(jax.grad(lambda v: jnp.sum(f(v, a)))(s))
    p = jnp.asarray(rng.normal(size=(301, 2)).astype(dtype))
    q = jnp.asarray(rng.normal(size=(37, 2)).astype(dtype))
    out.append(geometry.pairwise(q, p))
    for name in ("mlp6", "stages", "norms"):
        prog, xs, params, context = operands(name, dtype, n=203, sets=2, seed=4)
        out.append(forward(prog, xs, params, context, {{"norms": 12, "stages": 6, "mlp6": 4}}[name]))
sys.stdout.write("".join(np.asarray(a).tobytes().hex() + "\n" for a in out))
"""


def run_level(level, code=None):
    env = dict(os.environ, CORVANE_ISA=level, PYTHONPATH=os.pathsep.join(sys.path))
    code = code or CASES.format(tests=os.path.dirname(__file__))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)


# Every family's pooled cases (the thread-independence tests' calls), at every level: kernels outside
# the lane-heavy set above meet the compiler's vectorizer too.
POOLED = [("test_curves", "pooled_cases"), ("test_dynamics", "kalman_bits_case"),
          ("test_dynamics", "propagate_bits_case"), ("test_dynamics", "sweep_bits_case"),
          ("test_dynamics", "compound_bits_case"), ("test_dynamics", "fatigue_bits_case"),
          ("test_fields", "laplacian_bits_case"), ("test_halfspaces", "bits_case"),
          ("test_multivariate", "parallel_bits_case"), ("test_nn_jet", "pooled_cases"),
          ("test_physics", "bits_case"), ("test_shapley", "pooled_cases"), ("test_stats", "pooled_cases"),
          ("test_trees", "pooled_cases"), ("test_univariate", "pooled_cases")]

POOLED_CASES = r"""
import importlib, sys
import numpy as np
sys.path.insert(0, {tests!r})
import conftest
from helpers import run_kernel
for module, name in {cases!r}:
    for r in getattr(importlib.import_module(module), name)(run_kernel):
        sys.stdout.write(np.ascontiguousarray(r).tobytes().hex() + "\n")
"""


@pytest.mark.parametrize("cases", ["lane-heavy", "pooled"])
def test_every_level_gives_the_same_bits(cases):
    tests = os.path.dirname(__file__)
    code = CASES.format(tests=tests) if cases == "lane-heavy" else POOLED_CASES.format(tests=tests, cases=POOLED)
    results = {}
    for level in LEVELS:
        r = run_level(level, code)
        if r.returncode == 0:
            results[level] = r.stdout.splitlines()
        else:
            assert f"CORVANE_ISA={level}: this build runs these levels here" in r.stderr, r.stderr[-2000:]
    assert "baseline" in results
    if len(results) < 2:
        pytest.skip("this build holds one instruction-set level (./dev builds them with CORVANE_ISA_LEVELS=1)")
    base = results["baseline"]
    assert len(base) > 50
    for level, lines in results.items():
        diff = [i for i, (a, b) in enumerate(zip(base, lines)) if a != b]
        assert len(lines) == len(base) and not diff, f"{level} differs from baseline in results {diff[:10]}"


def test_unknown_level_is_refused():
    r = run_level("x86-64-v9", "from corvane import _core; _core.handlers()")
    assert r.returncode != 0
    assert "CORVANE_ISA=x86-64-v9: this build runs these levels here: baseline" in r.stderr


class Disassembly:
    """A module's machine code (objdump -d), read once as it streams: each function's instructions
    (operation names), the functions it calls, and whether it touches ymm/zmm registers. Names are
    demangled once per function: objdump -C demangles every call operand too, and the listing held as
    text took gigabytes and minutes."""

    HEADER = re.compile(r"^([0-9a-f]+) <(.*)>:$")
    CALL_TARGET = re.compile(r"([0-9a-f]+)\s*<")

    def __init__(self, path):
        names, addresses = [], []
        self.ops, self.calls, self.wide, self.fused = [], [], set(), []
        ops = calls = None
        with subprocess.Popen(["objdump", "-d", "--no-show-raw-insn", path], stdout=subprocess.PIPE, text=True,
                              bufsize=1 << 20) as p:
            for line in p.stdout:
                if line.endswith(">:\n") and (m := self.HEADER.match(line.rstrip("\n"))):
                    addresses.append(int(m.group(1), 16))
                    names.append(m.group(2))
                    ops, calls = [], []
                    self.ops.append(ops)
                    self.calls.append(calls)
                    continue
                parts = line.split(None, 2)
                if ops is None or len(parts) < 2 or not parts[0].endswith(":"):
                    continue
                op = sys.intern(parts[1])
                ops.append(op)
                operands = parts[2] if len(parts) > 2 else ""
                if op.startswith("call") and (m := self.CALL_TARGET.match(operands)):
                    calls.append(int(m.group(1), 16))
                if "ymm" in operands or "zmm" in operands:
                    self.wide.add(len(names) - 1)
                if op.startswith(("vfmaddsub", "vfmsubadd")):
                    self.fused.append(line.strip())
        assert p.returncode == 0, p.returncode
        demangled = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                                   check=True).stdout.splitlines()
        assert len(demangled) == len(names)
        self.names = demangled
        self.index = {name: k for k, name in enumerate(demangled)}
        self.by_address = dict(zip(addresses, range(len(names))))

    def body(self, name):
        """The function's operation names, in order."""
        return self.ops[self.index[name]]

    def closure(self, name):
        """The function and every function of the module it calls, directly or not."""
        seen, todo = {name}, [name]
        while todo:
            for t in self.calls[self.index[todo.pop()]]:
                k = self.by_address.get(t)
                callee = self.names[k] if k is not None else None
                if callee and "corvane" in callee and "@plt" not in callee and callee not in seen:
                    seen.add(callee)
                    todo.append(callee)
        return seen


@pytest.fixture(scope="module")
def machine_code():
    """The module's machine code, when objdump and the symbols are there."""
    import shutil

    from corvane import _core

    if not shutil.which("objdump") or not shutil.which("c++filt"):
        pytest.skip("no objdump")
    code = Disassembly(_core.__file__)
    if not any("corvane::univariate::" in name for name in code.names):
        pytest.skip("the module's symbols are stripped")
    return code


@pytest.fixture(scope="module")
def disassembly(machine_code):
    """The module's machine code, when the build holds a wider level this machine runs."""
    probe = "from corvane import _core; _core.handlers()"
    if not any("corvane_x86_64_v" in name for name in machine_code.names) or \
            not any(run_level(lv, probe).returncode == 0 for lv in LEVELS[1:]):
        pytest.skip("no wider level in this build")
    return machine_code


def test_baseline_code_uses_no_wide_registers(disassembly):
    # An inline function that the baseline and a wider level both emit must keep the baseline body (the
    # wider objects link last): no function outside a wider level's namespace may touch ymm/zmm, except
    # a level's private clones and the Cholesky update's own AVX2/AVX-512 variants.

    offenders = {disassembly.names[k] for k in disassembly.wide}
    offenders = {name for name in offenders
                 if "corvane_x86_64_v" not in name and "[clone" not in name and "update_avx" not in name}
    assert not offenders, sorted(offenders)[:10]


def test_no_fused_add_subtract_pairs(disassembly):
    # The kernels fuse only where they call std::fma (vfmadd/vfnmadd). GCC 12's vectorizer can still turn a
    # pair (a b + c, d e - f) into one fmaddsub/fmsubadd with contraction off, and the wider levels' bits
    # then leave the baseline's.

    assert not disassembly.fused, disassembly.fused[:5]


PACKED_ARITHMETIC = re.compile(r"v?(add|sub|mul|div|min|max|sqrt)pd$")


# A univariate distribution's or special kind's lane loops: out-of-line functions named after it, in the
# baseline or in a wider level's namespace. Special kinds appear as SpecialValue<K> / SpecialPartials<K>.
LANE_ENTRY = re.compile(r"univariate::detail::(forward|gradient)_(lanes|blocks|each)<(?:corvane\w*::univariate::)?"
                        r"(?:detail::)?(\w+?)(?:<(\d+)u>)?, (?:\d, )?(float|double),")
LEVEL = re.compile(r"corvane_x86_64_v\d")


@pytest.fixture(scope="module")
def lane_entries(machine_code):
    """{(level, distribution, "fwd" or "vjp", element type): [entry function names]}."""
    code = machine_code
    entries = collections.defaultdict(list)
    for name in code.names:
        if (m := LANE_ENTRY.search(name)) and name.startswith("void "):
            level = (LEVEL.search(name) or ["baseline"])[0]
            dist = f"special {m.group(4)}" if m.group(4) else m.group(3)
            entries[(level, dist, "fwd" if m.group(1) == "forward" else "vjp", m.group(5))].append(name)
    return code, entries


def test_univariate_loops_run_on_packed_doubles(lane_entries):
    # Every univariate forward map and VJP (f32 and f64, at every level the build holds) and every special
    # kind runs on lane vectors: its loops, with what they call, hold packed double arithmetic. A scalar
    # elementary call or a branch the vectorizer cannot turn into a select leaves only scalar (sd)
    # operations. A VJP must hold packed products (the cotangent times the partials): its block sums
    # alone vectorise anyway.
    code, entries = lane_entries
    found = {k[1] for k in entries}
    assert len(found) >= 33, sorted(found)  # 22 distributions and 11 kinds
    for level in {k[0] for k in entries}:
        for d in found:
            for target in ("fwd", "vjp"):
                for dtype in ("float", "double"):
                    assert (level, d, target, dtype) in entries, (level, d, target, dtype)
    missing = []
    for key, names in entries.items():
        if key[1] == "LogpWrappedGaussian":  # scalar: its winding sum's length depends on the operand
            continue
        ops = [op for name in names for f in code.closure(name) for op in code.body(f)]
        wanted = re.compile(r"v?mulpd$") if key[2] == "vjp" else PACKED_ARITHMETIC
        if not any(wanted.match(op) for op in ops):
            missing.append(key)
    assert not missing, sorted(missing)



HALFSPACE_TILE = re.compile(r"halfspaces::(soft_tile_kept|halfspace_tile)<(float|double)>\(")


def test_halfspace_tiles_compare_lanes_in_vector_registers(machine_code):
    # The halfspace distance's tile loops hold eight points as whole registers at every level. Eight
    # doubles as one compiler vector span two or four registers below AVX-512, and GCC lowers their
    # comparisons and selects lane by lane: a scalar comparison, setcc and neg for each lane's mask
    # (several times slower at x86-64-v3 for the same bits).
    code = machine_code
    entries = [name for name in code.names if HALFSPACE_TILE.search(name) and name.startswith("void ")]
    levels = {(LEVEL.search(name) or ["baseline"])[0] for name in entries}
    assert len(entries) == 4 * len(levels), entries
    lane_masks = set()
    for name in entries:
        for f in code.closure(name):
            ops = code.body(f)
            if any(op.startswith("set") and "neg" in ops[k + 1:k + 4] for k, op in enumerate(ops)):
                lane_masks.add((name, f))
    assert not lane_masks, sorted(lane_masks)[:4]


GROUP_HELPER = re.compile(r"math::(horner|each_register)<")


def test_register_group_helpers_are_inlined(machine_code):
    # A group of registers handed to an out-of-line helper goes through memory both ways. GCC's inliner
    # drops even these small helpers once a caller grows (exp's polynomial on eight AVX-512 registers, out
    # of line, took the mixture gradient 1.14x its time), so they are always inlined.
    out_of_line = [name for name in machine_code.names if GROUP_HELPER.search(name)]
    assert not out_of_line, out_of_line[:4]
