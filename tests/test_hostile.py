"""Hostile callers: operands and Python objects built to break the module, and long-running processes."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from helpers import SANITIZED, kernel_error, run_kernel

pytestmark = pytest.mark.sanitized  # run again against the sanitized extension

HERE = pathlib.Path(__file__).resolve().parent
f64 = np.float64


def python_env(**extra):
    """The environment of a child interpreter that imports this run's corvane (plain or sanitized)."""
    import corvane

    env = dict(os.environ)
    package_root = str(pathlib.Path(corvane.__file__).parent.parent)
    env["PYTHONPATH"] = os.pathsep.join([package_root, str(HERE), env.get("PYTHONPATH", "")])
    env.update(extra)
    return env


# ---- module functions against crafted Python objects ----------------------------------------------


def test_module_functions_survive_crafted_objects():
    """Lying lengths, conversions that empty the list being read, non-sequences and buffers of every
    format, with the debug allocator (a freed object read back crashes): only documented exceptions."""
    extra = {"PYTHONMALLOC": "debug"}
    if not SANITIZED:
        extra["MODULE_FUZZ_MEMORY_LIMIT"] = str(3 << 30)
    r = subprocess.run([sys.executable, str(HERE / "module_fuzz.py"), "7"], capture_output=True, text=True,
                       timeout=600, env=python_env(**extra))
    assert r.returncode == 0, r.stdout[-5000:] + r.stderr[-5000:]
    assert r.stdout.strip().endswith("0 findings")


@pytest.mark.parametrize("fn, settled", [("nn_plan", "network program operation 0: program shorter than its header"),
                                         ("trees_shape", "tree spec: tree spec header missing or unknown version")])
def test_sequence_reads_hold_their_items(core, fn, settled):
    items = []

    class Evil:
        def __float__(self):
            items.clear()
            return 1.0

    # The list empties while it is read: the items taken so far are what the check sees.
    items.extend([Evil(), 2.0, 3.0])
    with pytest.raises(ValueError, match=f"^{settled}$"):
        getattr(core, fn)(items)

    class Huge:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            return 1.0

    # A lying length costs nothing: the reading stops once the outcome is settled.
    with pytest.raises(ValueError):
        getattr(core, fn)(Huge())


def test_quoted_operand_text_is_bounded(core):
    kind = "k" * 100_000
    with pytest.raises(RuntimeError) as e:
        core.analyze(('{"version":1,"surrogates":[{"kind":"%s","desc":[]}]}' % kind).encode())
    message = str(e.value)
    assert message.endswith('"' + "k" * 200 + '"...'), message[-300:]
    with pytest.raises(RuntimeError) as e:
        core.load_asset("é" * 150 + "/", b"")
    assert len(str(e.value)) < 400 and str(e.value).endswith('"...')
    assert "é" * 100 + '"...' in str(e.value)  # cut between characters, never inside one


@pytest.mark.parametrize(
    "key, shown",
    [("Version", "`Version`"),
     ("k" * 10_000_000, "`" + "k" * 200 + "`..."),
     ("a\u0000b\u001b[31m`c\\", "`a\\0b\\u{1b}[31m\\`c\\\\`"),
     ("é" * 150, "`" + "é" * 100 + "`...")],
)
def test_unknown_field_quotes_the_key_cut_and_escaped(core, key, shown):
    import json

    with pytest.raises(RuntimeError) as e:
        core.analyze(('{"version":1,%s:1}' % json.dumps(key)).encode())
    expected = "model manifest rejected: unknown field " + shown + ", expected one of `version`, `surrogates`, `structures` at line 1 column "
    assert str(e.value).startswith(expected), str(e.value)[:400]
    assert len(str(e.value)) < 600


# ---- an empty sweep returns at once; budgets count every step -------------------------------------


def test_cascade_empty_batch_is_not_a_long_loop():
    empty = np.zeros((0, 3))
    # 2^53 steps over nothing: refused by the budget (each step counts, even over no items).
    message = kernel_error("corvane_cascade_vjp", [((0, 3), f64), ((1,), f64)], empty, [[0.0, 1.0]], [0.5],
                           [2.0**53], empty)
    assert "exceed the budget" in message and "over 0 items" in message
    (y,) = run_kernel("corvane_cascade_fwd", [((0, 3), f64)], empty, [[0.0, 1.0]], [0.5], [2.0**53])
    assert y.shape == (0, 3)
    # Within the budget, an empty batch returns at once with a zero weight cotangent.
    dx, dw = run_kernel("corvane_cascade_vjp", [((0, 3), f64), ((1,), f64)], empty, [[0.0, 1.0]], [0.5],
                        [2.0**33], empty)
    assert dx.shape == (0, 3) and dw.tolist() == [0.0]


# ---- counts that cannot be built: refused at once by the wrapper, each call in a process of its own ----

# (call, "function: operand", the value quoted): each once aborted the interpreter, grew for a minute to
# tens of GB, or failed deep inside jax naming neither function nor operand.
UNBUILDABLE = [
    ("compound K 2^60", "dynamics.compound([4.3, 0.3], [0.1, 0.5, 0.4], 0, 2**60)", "compound: K",
     "1152921504606846976"),
    ("compound K 1e300", "dynamics.compound([4.3, 0.3], [0.1, 0.5, 0.4], 0, 1e300)", "compound: K", "1e+300"),
    ("compound K 2^53 + 2, f32 jit", "jax.jit(lambda p: dynamics.compound(p, jnp.array([0.1, 0.5, 0.4], f32), 0, "
     "2**53 + 2))(jnp.array([4.3, 0.3], f32))", "compound: K", "9007199254740994"),
    ("coalition_masks 64", "shapley.coalition_masks(64)", "coalition_masks: d", "64"),
    ("coalition_masks 2e15", "shapley.coalition_masks(2e15)", "coalition_masks: d", "2e+15"),
    ("coalition_masks 40, jit", "jax.jit(shapley.coalition_masks, static_argnums=0)(40)", "coalition_masks: d", "40"),
    ("network context 2^20 x 2^20, f32", "nn.network([1, 1, 1, 1, 2**20, 2**20, 0, 0, 6, 3, 1])(jnp.ones((1, 1), f32), "
     "jnp.zeros(0, f32))", "network: program", "a context of Rc x Wc = 1048576 x 1048576"),
    ("pairwise 10^6 x 10^6, f32", "geometry.pairwise(jnp.zeros((10**6, 2), f32), jnp.zeros((10**6, 2), f32))",
     "pairwise: the operands", "shapes (1000000, 2), (1000000, 2) (a result of shape (1000000, 1000000))"),
    ("from_sklearn depth 60", "trees.from_sklearn(MODEL, depth=60)", "from_sklearn: depth", "60"),
    # a program without parameters: params [sets, 0] hold nothing, the result every set
    ("network P = 0, 2^40 sets", "nn.network([1, 1, 1, 1, 0, 0, 0, 0, 6, 3, 1])(jnp.ones((1, 1)), "
     "jax.jit(lambda: jnp.zeros((2**40, 0)))())", "network: params", "shape (1099511627776, 0)"),
    ("jet P = 0, 2^28 sets, f32", "nn.jet([1, 1, 1, 1, 0, 0, 0, 0, 6, 3, 1])(jnp.ones((100, 1), f32), "
     "jnp.ones((1, 1), f32), jax.jit(lambda: jnp.zeros((2**28, 0), f32))())", "jet: params", "shape (268435456, 0)"),
]

UNBUILDABLE_SCRIPT = """
import sys, time, jax, jax.numpy as jnp
jax.config.update("jax_enable_x64", True)
from corvane import dynamics, geometry, kernels, nn, shapley, trees
f32 = jnp.float32
if "MODEL" in sys.argv[1]:
    from sklearn.tree import DecisionTreeRegressor
    MODEL = DecisionTreeRegressor(max_depth=1).fit([[0.0], [1.0]], [0.0, 1.0])
jax.block_until_ready(jnp.zeros(1))  # the backend's start-up is not the refusal's time
start = time.perf_counter()
try:
    jax.block_until_ready(eval(sys.argv[1]))
    print("no error")
except ValueError as e:
    print(time.perf_counter() - start)
    print(kernels.memory_bytes())
    print(e)
"""


@pytest.mark.parametrize("call, operand, value", [pytest.param(*row[1:], id=row[0]) for row in UNBUILDABLE])
def test_counts_that_cannot_be_built_are_refused_at_once(call, operand, value):
    r = subprocess.run([sys.executable, "-c", UNBUILDABLE_SCRIPT, call], capture_output=True, text=True, timeout=300,
                       env=python_env())
    assert r.returncode == 0 and r.stdout.count("\n") == 3, r.stdout[-3000:] + r.stderr[-3000:]
    seconds, memory, message = r.stdout.splitlines()
    assert float(seconds) < 1.0
    assert message.startswith(f"{operand} must give a result of at most {memory} bytes (the machine's physical "
                              f"memory), got {value} ("), message


# ---- internal faults stay inside the error --------------------------------------------------------


def test_kernel_errors_write_nothing_to_stderr():
    """A kernel's refusal is the call's error: no report on stderr, no source path in the text. (Faults inside
    a kernel become errors the same way; no program reaches one from here since the planner refuses absent
    weights, so tests/native/boundary_test.cpp raises them.)"""
    script = textwrap.dedent("""
        import numpy as np, jax
        jax.config.update("jax_enable_x64", True)
        from corvane import kernels
        from test_nn_exec import program
        # A negative weight reference, which the kernel once read from offset 0 past the parameters.
        prog = np.array(program([(1, 3, 4, -1, -1, 0)], r0=2, w0=3, p=2))
        try:
            kernels.call("corvane_nn_fwd", [((1, 5, 8), np.float64)], np.zeros((5, 6)), np.zeros((1, 2)),
                         np.zeros(0), prog)
        except Exception as e:
            print("error:", e)
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=python_env())
    assert r.returncode == 0, r.stderr[-3000:]
    assert "nn program operation 0: dense weight W missing" in r.stdout, r.stdout
    assert "corvane" not in r.stderr and "src/" not in r.stderr, r.stderr[-3000:]
    assert "src/" not in r.stdout and ".hpp" not in r.stdout and ".cpp" not in r.stdout, r.stdout


# ---- caches and pools give memory back -------------------------------------------------------------

MEMORY_SCRIPT = """
import ctypes, os, sys, numpy as np, jax
jax.config.update("jax_enable_x64", True)
from corvane import kernels

def rss():
    ctypes.CDLL("libc.so.6").malloc_trim(0)  # count what is referenced, not glibc's free lists
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

rng = np.random.default_rng(0)
q = rng.normal(size=(1, 4, 2))
kernels.call("corvane_points_closest_hard_fwd", [((1, 4), np.float64), ((1, 4), np.float64)], q, rng.normal(size=(1, 8, 2)))
base = rss()
for k in range(5):
    ref = rng.normal(size=(1, 800_000, 2))
    out = kernels.call("corvane_points_closest_hard_fwd", [((1, 4), np.float64), ((1, 4), np.float64)], q, ref)
    jax.block_until_ready(out)
    del ref, out
print((rss() - base) >> 20)
"""


def test_geometry_caches_bound_their_bytes():
    """Reference sets above the byte bound are used and dropped, not kept for the life of the process."""
    if SANITIZED:
        pytest.skip("the sanitizer's allocator holds freed memory in quarantine: RSS shows its cache, not ours")
    grown = {}
    for limit in (8 << 20, 1 << 30):
        r = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT], capture_output=True, text=True, timeout=600,
                           env=python_env(CORVANE_GEOMETRY_CACHE_BYTES=str(limit)))
        assert r.returncode == 0, r.stderr[-3000:]
        grown[limit] = int(r.stdout.split()[-1])
    # Five sets of 800 000 points, some 45 MiB each, are all kept under 1 GiB; under 8 MiB none is.
    assert grown[1 << 30] >= 150, grown
    assert grown[8 << 20] < grown[1 << 30] / 2, grown


@pytest.mark.parametrize("holder", ["geometry", "nn", "trees", "shapley", "kalman"])
def test_memory_stays_bounded_over_calls_of_new_sizes(holder):
    """A long-running process calling one family with ever new operand sizes keeps no more than the
    documented bounds (the geometry caches' bytes, the network scratch pools' bytes) once each call is
    over: built reference sets, work buffers and per-thread scratch are released or stay within them."""
    if SANITIZED:
        pytest.skip("the sanitizer's allocator holds freed memory in quarantine: RSS shows its cache, not ours")
    bounds = {"CORVANE_GEOMETRY_CACHE_BYTES": 48 << 20, "CORVANE_SCRATCH_POOL_BYTES": 32 << 20}
    r = subprocess.run([sys.executable, str(HERE / "memory_holders.py"), holder, "6"], capture_output=True,
                       text=True, timeout=600, env=python_env(**{k: str(v) for k, v in bounds.items()}))
    assert r.returncode == 0, r.stderr[-3000:]
    seen = json.loads(r.stdout.splitlines()[-1])
    # The first call is the largest: sets of 600 000 points, several hundred MiB in flight. What glibc
    # keeps in its per-thread arenas after a trim stays well under the slack; a holder that kept one call's
    # sets or buffers would pass it at once.
    allowed = (sum(bounds.values()) >> 20) + 160
    grown = max(seen["after"]) - seen["before"]
    assert grown < allowed, (holder, round(grown), seen)


def test_single_value_results_are_measured():
    """A volume result of three elements once came back with two of them never written."""
    a, b = np.vstack([np.eye(3), -np.eye(3)]), np.ones(6)
    message = kernel_error("corvane_polyhedron_volume_fwd", [((3,), f64)], a, b)
    assert "the volume output has 3 elements, expected 1" in message
    message = kernel_error("corvane_polyhedron_volume_vjp", [((6, 3), f64), ((6,), f64)], a, b, np.ones(0))
    assert "the volume cotangent has 0 elements, expected 1" in message
    (v,) = run_kernel("corvane_polyhedron_volume_fwd", [((1,), f64)], a, b)
    np.testing.assert_allclose(v, [8.0], rtol=1e-12)
