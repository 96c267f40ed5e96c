"""The package as a JAX user meets it: every public function of every module through every transformation
(one row per function and transformation), every operand's derivative (one row per function and operand),
and one table of misuse with the exact message."""

import functools
import itertools
import os
import subprocess
import sys

import jax
import jax.numpy as jnp
import numpy as np
import pytest

from api_cases import (ARRAY_LIKES, CASES, TRACED_LISTS, array_like_check, grad, loss, traced_list_applies,
                       traced_list_check, variant)
from corvane import (_core, dynamics, fields, geometry, halfspaces, kernels, multivariate, nn, physics, shapley, trees,
                     univariate)

TRANSFORMS = ["eager", "jit", "grad", "grad in scan", "grad in checkpoint", "vmap", "vmap of grad", "jacrev",
              *TRACED_LISTS]
DIFFERENTIAL = {"grad", "grad in scan", "grad in checkpoint", "vmap of grad", "jacrev"}


def _rows():
    for name, case in CASES.items():
        for t in TRANSFORMS:
            if t in DIFFERENTIAL and not case.diff or t == "eager" and case.ref is None:
                continue
            if t in TRACED_LISTS and not traced_list_applies(case, t):
                continue
            yield pytest.param(name, t, id=f"{name}-{t}")


def _close(got, want, rtol, atol=1e-12):
    for g, w in zip(jax.tree.leaves(got), jax.tree.leaves(want)):
        np.testing.assert_allclose(np.asarray(g), np.asarray(w), rtol=rtol, atol=atol)


def _directional(case, args, direction):
    """Central difference of the loss along `direction` (one array per differentiated operand)."""
    def at(step):
        moved = list(args)
        for i, d in zip(case.diff, direction):
            moved[i] = np.asarray(args[i]) + step * d
        return float(loss(case, *moved))
    h = 1e-6
    return (at(h) - at(-h)) / (2 * h)


@pytest.mark.parametrize("name, transform", list(_rows()))
def test_transformation(name, transform):
    case = CASES[name]
    f, args = case.f, case.args
    if transform == "eager":
        _close(f(*args), case.ref(*args), case.rtol)
    elif transform == "jit":
        _close(jax.jit(f)(*args), f(*args), 1e-14, 0)
    elif transform == "grad":
        g = grad(case)(*args)
        rng = np.random.default_rng(0)
        direction = [rng.normal(size=np.shape(args[i])) for i in case.diff]
        slope = sum(float(jnp.vdot(gi, d)) for gi, d in zip(g, direction))
        np.testing.assert_allclose(slope, _directional(case, args, direction), rtol=max(case.rtol, 1e-6) * 10,
                                   atol=1e-7)
    elif transform == "grad in scan":
        # The gradient taken inside a scan body (and a fori_loop around it): a time-stepped model.
        i = case.diff[0]

        def body(carry, _):
            ops = list(args)
            ops[i] = carry
            return carry, grad(case)(*ops)
        _, gs = jax.lax.scan(body, jnp.asarray(args[i]), None, length=2)
        _close(jax.tree.map(lambda g: g[1], gs), grad(case)(*args), 1e-13)
        looped = jax.lax.fori_loop(0, 2, lambda k, c: c + 0 * grad(case)(*args)[0], jnp.asarray(args[case.diff[0]]))
        _close(looped, args[case.diff[0]], 0)
    elif transform == "grad in checkpoint":
        g = jax.grad(jax.checkpoint(lambda *a: loss(case, *a)), argnums=case.diff)(*args)
        _close(g, grad(case)(*args), 1e-13)
    elif transform in ("vmap", "vmap of grad"):
        i = case.batched
        items = [variant(case, k) for k in range(3)]
        stacked = [np.stack([it[i] for it in items]) if j == i else a for j, a in enumerate(args)]
        axes = tuple(0 if j == i else None for j in range(len(args)))
        fn = f if transform == "vmap" else grad(case)
        got = jax.vmap(fn, in_axes=axes)(*stacked)
        want = jax.tree.map(lambda *r: np.stack(r), *[fn(*it) for it in items])
        _close(got, want, 1e-13)
    elif transform in TRACED_LISTS:
        # lists holding traced values (jit, grad and vmap), read as the array they hold
        assert traced_list_check(case, transform) == []
    elif transform == "jacrev":
        i = case.diff[0]
        jac = jax.jacrev(lambda a: f(*[a if j == i else o for j, o in enumerate(args)]))(jnp.asarray(args[i]))
        _, vjp = jax.vjp(lambda a: f(*[a if j == i else o for j, o in enumerate(args)]), jnp.asarray(args[i]))
        out = f(*args)
        cot = np.random.default_rng(1).normal(size=np.shape(out))
        contracted = np.tensordot(cot, np.asarray(jac), axes=np.ndim(out))
        _close(contracted, vjp(cot)[0], 1e-12, 1e-12)


@pytest.mark.parametrize("order", ["vmap of grad", "grad of vmap"])
@pytest.mark.parametrize("name", [name for name, case in CASES.items() if case.diff])
@pytest.mark.sanitized
def test_empty_batch(name, order):
    """A batch of no items, eager and under jit: zero gradients of the operands' shapes. The case's
    batched operand and its last differentiated one are mapped, any other shared by every item."""
    case = CASES[name]
    mapped = {case.batched, case.diff[-1]}
    args = [np.zeros((0, *np.shape(a))) if j in mapped else a for j, a in enumerate(case.args)]
    axes = tuple(0 if j in mapped else None for j in range(len(args)))
    if order == "vmap of grad":
        fn = jax.vmap(grad(case), axes)
    else:
        fn = jax.grad(lambda *a: jnp.sum(jax.vmap(lambda *b: loss(case, *b), axes)(*a)), argnums=case.diff)
    for run in (fn, jax.jit(fn)):
        got = run(*args)
        for g, j in zip(got, case.diff):
            assert np.shape(g) == ((0, *np.shape(case.args[j])) if order == "vmap of grad" else np.shape(args[j]))
            assert not np.any(g)


def _operand_rows():
    for name, case in CASES.items():
        for i in range(len(case.args)):
            if i not in case.elsewhere:
                yield pytest.param(name, i, id=f"{name}-{i}")


@pytest.mark.parametrize("name, i", list(_operand_rows()))
def test_operand_derivative(name, i):
    """No silent zero: each element of the operand's gradient against a central difference (f64), a zero
    cotangent where the value is piecewise constant in the operand, or the error naming it."""
    case = CASES[name]
    args = [np.asarray(a, np.float64) for a in case.args]
    at = lambda x: loss(case, *args[:i], x, *args[i + 1:])
    if i in case.refused:
        with pytest.raises(ValueError) as raised:
            jax.grad(at)(args[i])
        assert str(raised.value) == f"{case.function}: " + NO_DERIVATIVE.format(case.refused[i])
        return
    g = np.asarray(jax.grad(at)(args[i]))
    if i in case.constant:
        np.testing.assert_array_equal(g, 0)
        return
    assert i in case.diff, f"operand {i} of {name} is neither differentiated nor excluded with a reason"
    f = jax.jit(at)
    fd = np.zeros_like(g)
    for k in np.ndindex(g.shape):
        step = np.zeros_like(g)
        step[k] = 1e-6 * max(1.0, abs(args[i][k]))
        fd[k] = (float(f(args[i] + step)) - float(f(args[i] - step))) / (2 * step[k])
    np.testing.assert_allclose(g, fd, rtol=1e-5, atol=1e-5 * np.abs(fd).max() + 1e-9)


# Cases in table order, a few processes' worth (each process starts jax once).
_NAMES = list(CASES)
MESH_GROUPS = [_NAMES[i:i + 16] for i in range(0, len(_NAMES), 16)]


def _subprocess(mode, call, module="api_cases"):
    """Runs `module`.`call` in a process of four CPU devices in jax's precision `mode`; asserts no line
    of failures."""
    code = ("import os\nos.environ['XLA_FLAGS'] = '--xla_force_host_platform_device_count=4'\n"
            f"import jax\njax.config.update('jax_enable_x64', {mode == 'x64'})\n"
            f"import {module}\nfor line in {module}.{call}:\n    print(line)\nprint('done')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=900,
                         cwd=os.path.dirname(__file__))
    assert out.returncode == 0 and out.stdout.strip() == "done", out.stdout[-3000:] + out.stderr[-3000:]


@pytest.mark.parametrize("names", MESH_GROUPS, ids=[g[0] for g in MESH_GROUPS])
def test_on_meshes(names):
    """shard_map, plain jit of split operands and vmap over a split batch on a mesh of Explicit axes
    (jax.make_mesh's default) and one of Auto axes."""
    _subprocess("x64", f"shard_check({names!r})")


# jax's default: 32-bit mode, where numpy float64 data is float32 (one process per group of transformations).
NUMPY_GROUPS = [["eager", "jit", "grad in checkpoint"], ["vmap", "vmap of grad"],
                ["grad in scan", "traced beside numbers"]]


@pytest.mark.parametrize("transforms", NUMPY_GROUPS, ids=[g[0] for g in NUMPY_GROUPS])
def test_numpy_data_in_32_bit_mode(transforms):
    _subprocess("32-bit", f"numpy_data_check({transforms!r})")


def test_shard_map_in_32_bit_mode():
    _subprocess("32-bit", f"shard_check({_NAMES!r}, meshes=('Explicit',), split=False)")


@pytest.mark.parametrize("kind", ARRAY_LIKES)
@pytest.mark.sanitized
def test_array_likes(kind):
    """Each operand of each case as nested lists, tuples or an object array of numbers: the numpy call's bits."""
    assert array_like_check(kind) == []


LOGP = univariate.function("logp", "gaussian")
f64 = jnp.float64
# A list holding a traced value t beside other items, the same operands formed by jax.numpy in the type numpy
# gives the list with t concrete (a Python float beside an f32 value is f64 there), and a value of t.
MIXED_LISTS = {
    "issue example": (lambda t: LOGP(jnp.ones(2), [t, 0.5], 1.0),
                      lambda t: LOGP(jnp.ones(2), jnp.stack([t, 0.5]), 1.0), 0.3),
    "f32 beside Python floats": (lambda t: LOGP(jnp.ones(2, f32), (t, 0.1), 1.0),
                                 lambda t: LOGP(jnp.ones(2, f32), jnp.stack([t.astype(f64), 0.1]), 1.0),
                                 np.float32(0.3)),
    "f32 beside f32 arrays": (lambda t: LOGP(jnp.ones(2, f32), [t, jnp.asarray(0.1, f32)], f32(1.0)),
                              lambda t: LOGP(jnp.ones(2, f32), jnp.stack([t, jnp.asarray(0.1, f32)]), f32(1.0)),
                              np.float32(0.3)),
    "int beside ints": (lambda t: LOGP(jnp.ones(2), [t, 2], [1, t + 1]),
                        lambda t: LOGP(jnp.ones(2), jnp.stack([t, 2]).astype(f64), jnp.stack([1, t + 1]).astype(f64)),
                        np.int32(1)),
    "nested tuples, numpy scalars and an array": (
        lambda t: multivariate.mvn_logp(jnp.ones((2, 3)), (np.float32(0.1), t, 0.0),
                                        ((t + 1.0, 0.0, 0.0), (np.float64(0.2), 1.2, 0), jnp.array([-0.1, 0.3, 0.8]))),
        lambda t: multivariate.mvn_logp(jnp.ones((2, 3)), jnp.stack([jnp.float32(0.1).astype(f64), t, 0.0]),
                                        jnp.stack([jnp.stack([t + 1.0, 0.0, 0.0]), jnp.array([0.2, 1.2, 0.0]),
                                                   jnp.array([-0.1, 0.3, 0.8])])), 0.4),
}


@pytest.mark.parametrize("mode", ["eager", "jit"])
@pytest.mark.parametrize("name", list(MIXED_LISTS))
@pytest.mark.sanitized
def test_lists_holding_traced_values(name, mode):
    """A traced value in a list beside Python numbers, numpy scalars and arrays, under jax.jit, jax.grad and
    jax.vmap (each eager and compiled): the bits and the gradient of the operand formed by jax.numpy, which
    are the bits of the call with the value concrete."""
    f, formed, t = MIXED_LISTS[name]
    run = jax.jit if mode == "jit" else (lambda fn: fn)
    want = formed(jnp.asarray(t))
    assert np.array_equal(f(t), want) and f(t).dtype == want.dtype
    got = run(f)(t)
    assert got.dtype == want.dtype and np.array_equal(got, want)
    if np.issubdtype(np.asarray(t).dtype, np.floating):
        loss_of = lambda fn: lambda t: jnp.sum(jnp.sin(fn(t)))
        np.testing.assert_array_equal(run(jax.grad(loss_of(f)))(t), jax.grad(loss_of(formed))(jnp.asarray(t)))
    ts = np.stack([t, t + 1])
    np.testing.assert_array_equal(run(jax.vmap(f))(ts), jax.vmap(formed)(ts))


# Codes and counts given as one-element lists: read as the number they hold, eager and traced.
CODE_LISTS = {
    "cascade steps": (lambda s: fields.cascade(ones((2, 3)), EDGES, ones(2) * 0.3, s), 2),
    "laplacian_solve ground": (lambda g: fields.laplacian_solve(EDGES, ones(2), jnp.array([1.0, 0.0, -1.0]), g), 1),
    "compound family": (lambda f: dynamics.compound(jnp.array([2.0, 0.5]), jnp.array([0.2, 0.8]), f, 4), 1),
    "sweep mode": (lambda m: dynamics.sweep(jnp.eye(2), ones(2), ones(4), m), 1),
}


@pytest.mark.parametrize("name", list(CODE_LISTS))
def test_codes_in_one_element_lists(name):
    f, code = CODE_LISTS[name]
    want = f(code)
    for got in (f([code]), f((np.int32(code),)), jax.jit(lambda c: f([c]))(code)):
        np.testing.assert_array_equal(got, want)


# Codes given as more than one number: refused in the function's words whether or not one is traced (under
# jax.jit a list holding a traced item was read as an array of the wrong shape). A list holding a traced
# item is read as the array it makes, and quoted by its shape.
CODE_LIST_CALLS = {
    **{name: f for name, (f, _) in CODE_LISTS.items()},
    "green kind": lambda k: physics.green(*GREEN, kind=k),
    "green vertical": lambda v: physics.green(*GREEN, vertical=v),
    "green images": lambda n: physics.green(*GREEN, vertical=2, images=n),
    "ray_integral mode": lambda m: physics.ray_integral(RASTER, zeros(2), ones(2), SEGMENT, m),
}
# the codes, given the traced item t, and the shape quoted
TRACED_LISTS_OF_CODES = [(lambda t: [t, 1], (2,)), (lambda t: (1, t, t), (3,)), (lambda t: [[t], [0]], (2, 1)),
                         (lambda t: [jnp.stack([t, t])], (1, 2)), (lambda t: jnp.stack([t, t]), (2,))]


def code_list_check():
    """Every code of CODE_LIST_CALLS as a concrete list and as lists holding a traced item (under jax.jit and
    jax.vmap): a line for each call not refused with the function's named text."""
    failures = []
    for name, f in CODE_LIST_CALLS.items():
        function, operand = name.split()
        runs = [("concrete", lambda: f([1, 1]), "[1, 1]")]
        for form, shape in TRACED_LISTS_OF_CODES:
            quoted = f"a traced value of shape {shape}"
            runs.append((f"jit {shape}", lambda form=form: jax.jit(lambda t: f(form(t)))(1), quoted))
            runs.append((f"vmap {shape}", lambda form=form: jax.vmap(lambda t: f(form(t)))(jnp.ones(2, int)), quoted))
        for how, call, quoted in runs:
            want = f"{function}: {operand} must be a whole number of at least 0, got {quoted}"
            try:
                call()
                failures.append(f"{name}, {how}: no error")
            except ValueError as e:
                if str(e) != want:
                    failures.append(f"{name}, {how}: {e}")
            except Exception as e:  # noqa: BLE001 - reported: any other error is a fault
                failures.append(f"{name}, {how}: {type(e).__name__}: {str(e)[:200]}")
    return failures


@pytest.mark.sanitized
def test_lists_of_codes_holding_a_traced_item():
    assert code_list_check() == []


def test_lists_of_codes_holding_a_traced_item_in_32_bit_mode():
    _subprocess("32-bit", "code_list_check()", module="test_api")


def test_issue_example_values():
    """logp_gaussian(1, [m, 0.5], 1) and its m-derivative 1 - m against scipy, jit and grad."""
    import scipy.stats as st
    f = lambda m: LOGP(jnp.ones(2), [m, 0.5], 1.0)
    np.testing.assert_allclose(jax.jit(f)(0.3), st.norm([0.3, 0.5], 1.0).logpdf(1.0), rtol=1e-14)
    np.testing.assert_allclose(jax.grad(lambda m: f(m).sum())(0.3), 0.7, rtol=1e-14)


def test_lists_holding_traced_values_in_shard_map():
    """Inside shard_map (a mesh of one device): a list holding a value that varies over the mesh axis
    beside Python numbers, and its gradient, as outside."""
    from jax.sharding import NamedSharding
    from jax.sharding import PartitionSpec as P

    mesh = jax.make_mesh((1,), ("d",))
    x = np.linspace(-1.0, 1.0, 3)
    f = lambda m: multivariate.kde_logp(x, [m[0], 0.1, -0.5], 0.7)
    m = np.array([0.3])
    split = jax.device_put(m, NamedSharding(mesh, P("d")))
    inside = jax.shard_map(f, mesh=mesh, in_specs=P("d"), out_specs=P("d"))
    np.testing.assert_array_equal(jax.jit(inside)(split), f(m))
    total = jax.shard_map(lambda m: jax.lax.psum(jnp.sum(f(m)), "d"), mesh=mesh, in_specs=P("d"), out_specs=P())
    np.testing.assert_allclose(jax.jit(jax.grad(total))(split), jax.grad(lambda m: jnp.sum(f(m)))(m), rtol=1e-14)


PROGRAM = [1, 2, 1, 3, 0, 0, 21, 0, 1, 7, 3, 4, 0, 12, 3, 1, 7, 4, 1, 16, 20, 0]
SPEC = trees.make_spec(1, 1, 2, 1, [0])
NO_DERIVATIVE = ("no derivative with respect to {}; pass it as a constant (jax.lax.stop_gradient) or leave it out "
                 "of the differentiated arguments")
DTYPE = "operands must be real numbers of f32 or f64 precision (or integers), got {}"
ones, zeros, f32 = jnp.ones, jnp.zeros, jnp.float32
RELU, X = [1, 1, 1, 1, 0, 0, 0, 0, 6, 3, 1], jnp.array([[[-1.0]], [[2.0]]])


class _Endless(list):
    """A sequence that never ends and runs no Python code per item (itertools yields them)."""

    def __init__(self, head, fill):
        super().__init__()
        self.head, self.fill = head, fill

    def __iter__(self):
        return itertools.chain(self.head, itertools.repeat(self.fill))


def _grad(f, *args, argnums=0):
    return lambda: jax.grad(lambda *a: jnp.sum(f(*a)), argnums=argnums)(*args)


# The text refusing an edge index of a 3-node graph, before the value quoted.
EDGE_TEXT = "edges must be node indices (whole numbers from 0 to N - 1, N = 3), got "
NO_TRIANGLE = "triangles must hold a non-degenerate triangle (three vertices not on one line) for the queries, got " \
              "none among "
MONO = "mono must hold -1 (decreasing), 0 (free) or +1 (increasing) for each feature, got "
LINE = jnp.array([[0.0, 0.0], [1.0, 1.0], [2.0, 2.0]])  # three vertices on one line
MISUSE = [
    # wrong shapes: the wrapper checks what the docstring states before a kernel reads a flat buffer
    ("green receptors", lambda: physics.green(ones((3, 2)), ones((2, 3)), ones(2), ones((1, 11))), ValueError,
     "green: receptors must have shape [R, 3], got (3, 2)"),
    ("green params", lambda: physics.green(ones((3, 3)), ones((2, 3)), ones(2), ones((1, 10))), ValueError,
     "green: params must have shape [B, 11] or [11], got (1, 10)"),
    ("fatigue S-N row", lambda: dynamics.fatigue_damage(ones(8), ones(4)), ValueError,
     "fatigue_damage: sn must have shape [B?, 3] (m, C, S_u), got (4,)"),
    ("kde samples", lambda: multivariate.kde_logp(ones((4, 2)), ones((5, 2)), 0.5), ValueError,
     "kde_logp: samples must have shape [M] with M >= 1 (one-dimensional samples), got (5, 2)"),
    ("mvn mu", lambda: multivariate.mvn_logp(ones((4, 3)), ones(2), jnp.eye(3)), ValueError,
     "mvn_logp: mu must have shape (3,) (d = 3 from x), got (2,)"),
    ("copula theta", lambda: multivariate.copula_logp(ones((4, 3)) * 0.5, ones(2)), ValueError,
     "copula_logp: theta must have shape (3,) (d(d-1)/2 for d = 3 from u), got (2,)"),
    ("corr_cholesky", lambda: multivariate.corr_cholesky(ones(4)), ValueError,
     "corr_cholesky: theta must have shape [h(h-1)/2] (1, 3, 6, 10, ... values), got (4,)"),
    ("pairwise", lambda: geometry.pairwise(ones(4), ones((3, 2))), ValueError,
     "pairwise: a must have shape [..., n, 2] (planar points), got (4,)"),
    ("grid origin", lambda: fields.grid_interp(ones((3, 3)), ones((4, 2)), zeros(3), ones(2)), ValueError,
     "grid_interp: origin must have shape (2,) for 2-D points, got (3,)"),
    ("ray segments", lambda: physics.ray_integral(ones((4, 5)), zeros(2), ones(2), ones((2, 4))), ValueError,
     "ray_integral: segments must have shape [M, 2, 2], got (2, 4)"),
    ("halfspace b", lambda: halfspaces.halfspace_sd(ones((5, 3)), ones((6, 3)), ones(5)), ValueError,
     "halfspace_sd: b must have shape [..., 6] (m = 6 rows of a), got (5,)"),
    ("network x", lambda: nn.network(PROGRAM)(ones((4, 2)), ones(21)), ValueError,
     "network: x must have shape [n, 1, 3] or [n, 3] (R0, W0 of the program), got (4, 2)"),
    ("network params", lambda: nn.network(PROGRAM)(ones((4, 3)), ones(20)), ValueError,
     "network: params must have shape [21] or [sets, 21] (P of the program), got (20,)"),
    ("network context", lambda: nn.network(PROGRAM)(ones((4, 3)), ones(21), ones((1, 2))), ValueError,
     "network: the program takes no context (Rc = 0, Wc = 0), got one of shape (1, 2)"),
    ("trees params", lambda: trees.forward(ones((3, 2)), ones(6), SPEC), ValueError,
     "forward: params must have shape [5] or [E, 5] (G = 5 words per set, E sets back to back), got (6,)"),
    ("trees rows", lambda: trees.forward(ones((3, 3)), ones(5), SPEC), ValueError,
     "forward: x must have shape [..., 2] (F = 2 features of the spec), got (3, 3)"),
    ("shapley table", lambda: shapley.exact(ones(6)), ValueError,
     "exact: table must have shape [2^d] or [2^d, K] with d <= 24 (one row per coalition), got (6,)"),
    # [G, E] parameters of [E, G]'s element count: each set's words are a row, never a column
    ("trees params transposed", lambda: trees.forward(ones((3, 2)), ones((5, 2)), SPEC), ValueError,
     "forward: params must have shape [5] or [E, 5] (G = 5 words per set, E sets back to back), got (5, 2)"),
    ("trees leaves transposed", lambda: trees.leaves(ones((3, 2)), ones((5, 2)), SPEC), ValueError,
     "leaves: params must have shape [5] or [E, 5] (G = 5 words per set, E sets back to back), got (5, 2)"),
    ("trees project transposed", lambda: trees.project(ones((5, 3)), SPEC, ones(2)), ValueError,
     "project: params must have shape [5] or [E, 5] (G = 5 words per set, E sets back to back), got (5, 3)"),
    ("laplacian no nodes", lambda: fields.laplacian_solve(jnp.array([[0.0, 1.0]]), ones(1), zeros(0)), ValueError,
     "laplacian_solve: injections must have shape [F] or [B, F] (one per node, F >= 2), got (0,)"),
    ("laplacian one node", lambda: fields.laplacian_solve(jnp.array([[0.0, 1.0]]), ones(1), zeros((2, 1))), ValueError,
     "laplacian_solve: injections must have shape [F] or [B, F] (one per node, F >= 2), got (2, 1)"),
    # indices held as numbers: whole and at least 0, never truncated
    ("NaN edge", lambda: fields.edge_lengths(jnp.eye(3), jnp.array([[np.nan, 1.0]])), ValueError,
     "edge_lengths: edges must be whole numbers of at least 0, got NaN"),
    ("fractional edge", lambda: fields.cascade(ones(3), jnp.array([[0.0, 1.5]]), ones(1), 2), ValueError,
     "cascade: edges must be whole numbers of at least 0, got 1.5"),
    ("negative edge", lambda: fields.laplacian_solve(jnp.array([[0.0, -1.0]]), ones(1), ones(3)), ValueError,
     "laplacian_solve: edges must be whole numbers of at least 0, got -1"),
    ("fractional vertex", lambda: fields.mesh_interp(jnp.eye(3)[:, :2], jnp.array([[0.0, 1.0, 1.5]]), ones(3),
                                                     zeros((1, 2))), ValueError,
     "mesh_interp: triangles must be whole numbers of at least 0, got 1.5"),
    ("repeated player", lambda: shapley.permutation(np.array([[0, 0, 2]]), np.array([[0.0, 1.0, 3.0, 6.0]])),
     ValueError, "permutation: perms rows must be permutations of 0 ... 2, got [0, 0, 2] (row 0)"),
    ("fractional player", lambda: shapley.permutation(np.array([[0, 1.5]]), np.array([[0.0, 1.0, 3.0]])),
     ValueError, "permutation: perms must be whole numbers of at least 0, got 1.5"),
    # values quoted as given: the shortest text of their own dtype, never another number
    ("f32 mode", lambda: dynamics.sweep(jnp.eye(2), ones(2), ones(4), np.float32(123456792)), ValueError,
     "sweep: mode must be 0 (added) or 1 (root-sum-square), got 123456792"),
    ("f32 fractional edge", lambda: fields.edge_lengths(jnp.eye(3), np.array([[0.1, 1.0]], np.float32)), ValueError,
     "edge_lengths: edges must be whole numbers of at least 0, got 0.1"),
    # indices and codes beyond their range: refused at once in the kernels' words, as given (a Python
    # integer in its own digits, an f32 value as an f32 in an f64 call)
    ("edge 2^70", lambda: fields.cascade(ones(3), [[0, 1], [2**70, 0]], ones(2), 2), ValueError,
     f"cascade: {EDGE_TEXT}{2**70} (edge 1)"),
    ("f32 edge 2^70", lambda: fields.cascade(ones(3, f32), [[0, 1], [2**70, 0]], ones(2, f32), 2), ValueError,
     f"cascade: {EDGE_TEXT}{2**70} (edge 1)"),
    ("f32 edge 1e20, f64 call", lambda: fields.cascade(ones(3), np.array([[0, 1e20]], np.float32), ones(1), 2),
     ValueError, f"cascade: {EDGE_TEXT}1e+20 (edge 0)"),
    ("edge beyond the nodes", lambda: fields.cascade(ones(3), jnp.array([[0.0, 1.0], [1.0, 3.0]]), ones(2), 2),
     ValueError, f"cascade: {EDGE_TEXT}3 (edge 1)"),
    ("vertex beyond the mesh", lambda: fields.mesh_interp(jnp.eye(3)[:, :2], jnp.array([[0.0, 1.0, 3.0]]), ones(3),
                                                          zeros((1, 2))), ValueError,
     "mesh_interp: triangles must be vertex indices (whole numbers from 0 to V - 1, V = 3), got 3 (triangle 0)"),
    ("green images 1e300", lambda: physics.green(*GREEN, vertical=2, images=1e300), ValueError,
     "green: image count must be a whole number from 0 to 4294967295, got 1e+300"),
    ("f32 green kind 2^63", lambda: physics.green(*(g.astype(f32) for g in GREEN), kind=2**63), ValueError,
     "green: kind must be PLUME, PUFF, FRONT or WELL (0 to 3), got 9223372036854775808"),
    ("f32 sweep mode 2^63", lambda: dynamics.sweep(jnp.eye(2, dtype=f32), ones(2, f32), ones(4, f32), 2**63),
     ValueError, "sweep: mode must be 0 (added) or 1 (root-sum-square), got 9223372036854775808"),
    ("f32 green vertical 1e20, f64 call", lambda: physics.green(*GREEN, vertical=np.float32(1e20)), ValueError,
     "green: vertical must be 0, 1 or 2, got 1e+20"),
    ("f32 player order", lambda: shapley.permutation(np.array([[0, 1e20]], np.float32), np.zeros((1, 3))), ValueError,
     "permutation: perms rows must be permutations of 0 ... 1, got [0, 1e+20] (row 0)"),
    ("descending edges", lambda: multivariate.histogram_logp(ones(2), jnp.array([0.0, 2.0, 1.0]), ones(2)),
     ValueError, "histogram_logp: edges must be ascending, got edges[2] = 1 below edges[1] = 2"),
    # indices and counts the call's float type cannot hold: refused as given, never rounded to a neighbour
    ("f32 steps 2^24 + 1", lambda: fields.cascade(ones(3, f32), EDGES, ones(2, f32), 2**24 + 1), ValueError,
     "cascade: steps must be a whole number that float32 (the call's dtype) holds exactly, got 16777217"),
    ("f32 steps 1e300", lambda: fields.cascade(ones(3, f32), EDGES, ones(2, f32), 1e300), ValueError,
     "cascade: steps must be a whole number that float32 (the call's dtype) holds exactly, got 1e+300"),
    ("edge 2^1100", lambda: fields.edge_lengths(ones((3, 1)), [[0, 2**1100]]), ValueError,
     f"edge_lengths: edges must be whole numbers that float64 (the call's dtype) holds exactly, got {2**1100}"),
    ("steps 2^1100", lambda: fields.cascade(ones(3), EDGES, ones(2), 2**1100), ValueError,
     f"cascade: steps must be a whole number that float64 (the call's dtype) holds exactly, got {2**1100}"),
    ("f32 edge 2^24 + 1", lambda: fields.edge_lengths(ones((3, 1), f32), [[0, 2**24 + 1]]), ValueError,
     "edge_lengths: edges must be whole numbers that float32 (the call's dtype) holds exactly, got 16777217"),
    ("f64 edge 2^53 + 1", lambda: fields.cascade(ones(3), np.array([[0, 1], [2**53 + 1, 0]]), ones(2), 2),
     ValueError, "cascade: edges must be whole numbers that float64 (the call's dtype) holds exactly, got "
                 "9007199254740993"),
    ("f32 vertex 2^24 + 1", lambda: fields.mesh_interp(ones((3, 2), f32), np.array([[0, 1, 2**24 + 1]]), ones(3, f32),
                                                       zeros((1, 2), f32)), ValueError,
     "mesh_interp: triangles must be whole numbers that float32 (the call's dtype) holds exactly, got 16777217"),
    ("f32 ground 2^24 + 1", lambda: jax.eval_shape(lambda i: fields.laplacian_solve(EDGES, ones(2, f32), i, 2**24 + 1),
                                                   jax.ShapeDtypeStruct((2**24 + 2,), f32)), ValueError,
     "laplacian_solve: ground must be a whole number that float32 (the call's dtype) holds exactly, got 16777217"),
    ("f32 images 2^24 + 1", lambda: physics.green(*(a.astype(f32) for a in GREEN), vertical=2, images=2**24 + 1),
     ValueError, "green: images must be a whole number that float32 (the call's dtype) holds exactly, got 16777217"),
    ("f32 tree feature 2^24 + 1", lambda: jax.eval_shape(
        lambda x: trees.forward(x, ones(5, f32), trees.make_spec(1, 1, 2**24 + 2, 1, [2**24 + 1])),
        jax.ShapeDtypeStruct((1, 2**24 + 2), f32)), ValueError,
     "forward: spec must be whole numbers that float32 (the call's dtype) holds exactly, got 16777217"),
    # a parameter offset f32 rounds (2^24 + 1 read 2^24); the program's real constants may round
    ("f32 program offset 2^24 + 1", lambda: jax.eval_shape(
        nn.network([1, 1, 1, 1, 0, 0, 2**24 + 2, 0, 1, 7, 1, 1, 2**24 + 1, -1, 0]),
        jax.ShapeDtypeStruct((1, 1), f32), jax.ShapeDtypeStruct((2**24 + 2,), f32)), ValueError,
     "network: program must hold counts, offsets and indices that float32 (the call's dtype) holds exactly, "
     "got 16777217 (entry 12)"),
    # mismatched lengths and batch counts
    ("green strengths", lambda: physics.green(ones((3, 3)), ones((2, 3)), ones(3), ones(11)), ValueError,
     "green: strengths must have shape [S] = (2,) (one per source), got (3,)"),
    ("mesh values", lambda: fields.mesh_interp(ones((3, 2)), ones((1, 3)), ones(2), ones((1, 2))), ValueError,
     "mesh_interp: f must have shape [V] = (3,), one value per vertex, got (2,)"),
    ("cascade weights", lambda: fields.cascade(ones(3), zeros((2, 2)), ones(3), 2), ValueError,
     "cascade: weights must have shape [E] = (2,), one value per edge, got (3,)"),
    ("laplacian batches", lambda: fields.laplacian_solve(zeros((2, 2)), ones((2, 2)), ones((3, 4))), ValueError,
     "laplacian_solve: batch sizes 2 of weights and 3 of injections differ (equal, or one of them 1)"),
    ("polygon mass batches", lambda: physics.gaussian_polygon_mass(ones((2, 2)), ones((3, 3)), ones((4, 2))),
     ValueError, "gaussian_polygon_mass: batch counts differ (mean 2, factor 3): equal, or 1 for an operand that "
                 "serves every item"),
    ("kalman y", lambda: dynamics.kalman_loglik(jnp.eye(2), ones((1, 2)), jnp.eye(2), ones((1, 1)), zeros(2),
                                                jnp.eye(2), ones((2, 4, 1)) + zeros((3, 1, 1, 1))), ValueError,
     "kalman_loglik: y must have shape [B?, T, m] with m >= 1 (at least one observed component), "
     "got (3, 2, 4, 1)"),
    ("geometry batches", lambda: geometry.pairwise(zeros((3, 4, 2)), zeros((2, 5, 2))), ValueError,
     "pairwise: batch dimensions (3,) and (2,) differ (equal, or one of them a single item)"),
    ("univariate arity", lambda: univariate.function("logp", "gaussian")(ones(3), 0.0), TypeError,
     "logp_gaussian takes x and 2 parameters (mu, sigma), got 1"),
    ("owens_t alone", lambda: univariate.special("owens_t")(ones(3)), TypeError, "owens_t takes h and a, got h alone"),
    # counts and codes: whole numbers, finite
    ("fractional steps", lambda: fields.cascade(ones(3), zeros((2, 2)), ones(2), 2.5), ValueError,
     "cascade: steps must be a whole number of at least 0, got 2.5"),
    ("infinite steps", lambda: fields.cascade(ones(3), zeros((2, 2)), ones(2), float("inf")), ValueError,
     "cascade: steps must be a whole number of at least 0, got inf"),
    # empty operands without a natural value
    ("kernel shap no samples", lambda: shapley.kernel(zeros((0, 3)), zeros(0), 0.0, 1.0), ValueError,
     "kernel: masks must hold coalitions that identify every player, got no samples (shape (0, 3)) for d = 3 "
     "players"),
    ("permutation no orders", lambda: shapley.permutation(zeros((0, 3)), zeros((0, 4))), ValueError,
     "permutation: perms must have shape [M, d] with M >= 1 (at least one order), got (0, 3)"),
    ("volume_mc no samples", lambda: halfspaces.volume_mc(zeros((0, 2)), jnp.eye(2), 1.0, ones(2)), ValueError,
     "volume_mc: samples must have shape [N, d] with N >= 1, got (0, 2)"),
    ("kde no samples", lambda: jax.jit(multivariate.kde_logp)(ones(3, jnp.float32), zeros(0, jnp.float32), 1.0),
     ValueError, "kde_logp: samples must have shape [M] with M >= 1 (one-dimensional samples), got (0,)"),
    ("kalman no observed component", lambda: dynamics.kalman_loglik(jnp.eye(2), zeros((0, 2)), jnp.eye(2),
                                                                     zeros((0, 0)), zeros(2), jnp.eye(2),
                                                                     zeros((3, 0))), ValueError,
     "kalman_loglik: y must have shape [B?, T, m] with m >= 1 (at least one observed component), got (3, 0)"),
    ("kalman no state", lambda: jax.jit(dynamics.kalman_loglik)(jnp.eye(0), zeros((1, 0)), jnp.eye(0), ones((1, 1)),
                                                               zeros(0), jnp.eye(0), zeros((3, 1))), ValueError,
     "kalman_loglik: x0 must have shape [B?, n] with n >= 1 (at least one state), got (0,)"),
    ("disk overlap no vertices", lambda: halfspaces.disk_overlap(zeros((0, 2)), ones(3)), ValueError,
     "disk_overlap: polygons must have shape [..., n, 2] with n >= 3, got (0, 2)"),
    ("polygon overlap two vertices", lambda: jax.jit(halfspaces.polygon_overlap)(jnp.eye(3)[:, :2], zeros((4, 2, 2))),
     ValueError, "polygon_overlap: q must have shape [..., m, 2] with m >= 3, got (4, 2, 2)"),
    ("spectral no modes", lambda: physics.spectral_field(ones((4, 2)), zeros((0, 2)), zeros(0), 1.0, 1.0), ValueError,
     "spectral_field: modes must have shape [N, 2] with N >= 1 (d = 2 from points), got (0, 2)"),
    ("NaN ground", lambda: fields.laplacian_solve(zeros((2, 2)), ones(2), ones(3), float("nan")), ValueError,
     "laplacian_solve: ground must be a whole number of at least 0, got NaN"),
    ("ground 2^53 + 2", lambda: fields.laplacian_solve(zeros((2, 2)), ones(2), ones(3), 2.0**53 + 2), ValueError,
     "laplacian_solve: ground must be a node from 0 to 2 (one of the 3 nodes), got 9007199254740994"),
    ("ground 1e300", lambda: fields.laplacian_solve(zeros((2, 2)), ones(2), ones(3), 1e300), ValueError,
     "laplacian_solve: ground must be a node from 0 to 2 (one of the 3 nodes), got 1e+300"),
    ("green kind 5", lambda: physics.green(*GREEN, kind=5), ValueError,
     "green: kind must be PLUME, PUFF, FRONT or WELL (0 to 3), got 5"),
    ("ray mode", lambda: physics.ray_integral(ones((4, 5)), zeros(2), ones(2), ones((1, 2, 2)), 7), ValueError,
     "ray_integral: mode must be CELL, NODE, MAX or ABOVE (0 to 3), got 7"),
    ("compound K", lambda: dynamics.compound(ones(2), ones(3), 0, -1), ValueError,
     "compound: K must be a whole number of at least 0, got -1"),
    # a fault a kernel would find, named in the caller's terms (a traced operand reaches the kernel's text)
    ("trees tau 0", lambda: trees.forward(ones((3, 2)), ones(5), SPEC, tau=0.0), ValueError,
     "forward: tau must be a number greater than 0, got 0"),
    ("trees tau NaN", lambda: trees.forward(ones((3, 2)), ones(5), SPEC, tau=float("nan")), ValueError,
     "forward: tau must be a number greater than 0, got NaN"),
    ("trees tau complex", lambda: trees.forward(ones((3, 2)), ones(5), SPEC, tau=np.complex64(1)), TypeError,
     "forward: " + DTYPE.format("complex64")),
    ("trees tau f16", lambda: trees.forward(ones((3, 2)), ones(5), SPEC, tau=jnp.float16(1)), TypeError,
     "forward: " + DTYPE.format("float16")),
    ("ray cell 0", lambda: physics.ray_integral(ones((4, 5)), zeros(2), jnp.array([0.0, 1.0]), ones((1, 2, 2))),
     ValueError, "ray_integral: cell sizes must be greater than 0, got (0, 1)"),
    ("ray traced cell 0", lambda: jax.jit(lambda c: physics.ray_integral(ones((4, 5)), zeros(2), c, ones((1, 2, 2))))(
        jnp.array([0.0, 1.0])), jax.errors.JaxRuntimeError,
     "INVALID_ARGUMENT: ray_integral: cell sizes must be greater than 0, got (0, 1)"),
    ("ray NODE raster", lambda: physics.ray_integral(ones((1, 5)), zeros(2), ones(2), ones((1, 2, 2)), physics.NODE),
     ValueError, "ray_integral: values must have shape [ny, nx] or [B, ny, nx] with ny, nx >= 2 nodes in mode NODE, "
                 "got (1, 5)"),
    ("ray traced NODE mode", lambda: jax.jit(lambda m: physics.ray_integral(ones((1, 5)), zeros(2), ones(2),
                                                                             ones((1, 2, 2)), m))(1),
     jax.errors.JaxRuntimeError,
     "INVALID_ARGUMENT: ray_integral: values of 1x5 nodes hold no cell; mode NODE needs at least 2x2"),
    ("closest_point empty reference", lambda: geometry.closest_point(ones((3, 2)), zeros((0, 2))), ValueError,
     "closest_point: r must have shape [..., m, 2] with m >= 1, got (0, 2)"),
    ("polygon_sd two vertices", lambda: geometry.polygon_sd(ones((3, 2)), ones((2, 2))), ValueError,
     "polygon_sd: ring must have shape [..., v, 2] with v >= 3, got (2, 2)"),
    ("polygon_area empty ring", lambda: geometry.polygon_area(zeros((0, 2))), ValueError,
     "polygon_area: ring must have shape [..., v, 2] with v >= 1, got (0, 2)"),
    ("grid values", lambda: fields.grid_interp(ones((3, 4, 1)), ones((5, 2)), zeros(2), ones(2)), ValueError,
     "grid_interp: values must have shape [..., ny, nx] with each of them at least 2 for 2-D points, got (3, 4, 1)"),
    ("grid values 3-D", lambda: fields.grid_interp(ones((1, 4, 4)), ones((5, 3)), zeros(3), ones(3)), ValueError,
     "grid_interp: values must have shape [..., nz, ny, nx] with each of them at least 2 for 3-D points, "
     "got (1, 4, 4)"),
    # 2^19 images under a lid of 1e-300 keep all 2^20 + 1 pairs alive
    ("green image pairs", lambda: physics.green(jnp.array([[100.0, 5.0, 3.0]]), jnp.array([[0.0, 0.0, 10.0]]), ones(1),
                                                jnp.array([0.1, 0, 0.22, 0.9, 0.12, 0.95, 0, 0, 1e-3, 1e-300, 0]),
                                                physics.PLUME, 2, 2**19),
     jax.errors.JaxRuntimeError, "INVALID_ARGUMENT: green: image count 524288 leaves 1048577 image pairs of one "
                                 "evaluation that can be non-zero, more than the budget of 1048576 (the lid height is "
                                 "small against the vertical spread)"),
    ("nn_plan endless program", lambda: _core.nn_plan(_Endless([1.0, 1e15], 1e15)), ValueError,
     "network program operation 0: program longer than the limit of 16777216 entries"),
    # one dtype rule in every module: a TypeError naming the function, never a cast
    ("network bf16", lambda: nn.network(PROGRAM)(ones((4, 3), jnp.bfloat16), ones(21)), TypeError,
     "network: " + DTYPE.format("bfloat16")),
    ("halfspace f16", lambda: halfspaces.halfspace_sd(ones((5, 3), jnp.float16), ones((6, 3)), ones(6)), TypeError,
     "halfspace_sd: " + DTYPE.format("float16")),
    ("trees complex", lambda: trees.forward(ones((3, 2), jnp.complex64), ones(5), SPEC), TypeError,
     "forward: " + DTYPE.format("complex64")),
    ("shapley complex", lambda: shapley.exact(ones(8, jnp.complex64)), TypeError,
     "exact: " + DTYPE.format("complex64")),
    ("special complex", lambda: univariate.special("erfcx")(ones(3, jnp.complex64)), TypeError,
     "erfcx: " + DTYPE.format("complex64")),
    # what a docstring needs, refused by the wrapper (or, where only values show it, the kernel) naming
    # the function and the operand
    ("mesh no triangle", lambda: fields.mesh_interp(jnp.eye(3)[:, :2], zeros((0, 3)), ones(3), zeros((1, 2))),
     ValueError, f"mesh_interp: {NO_TRIANGLE}0 triangles"),
    ("mesh degenerate triangles", lambda: fields.mesh_interp(LINE, jnp.array([[0.0, 1.0, 2.0], [0.0, 0.0, 1.0]]),
                                                             ones(3), zeros((1, 2))),
     jax.errors.JaxRuntimeError, f"INVALID_ARGUMENT: mesh_interp: {NO_TRIANGLE}2 triangles"),
    ("histogram zero counts", lambda: multivariate.histogram_logp(ones(2), jnp.array([0.0, 1.0, 2.0]), zeros(2)),
     ValueError, "histogram_logp: counts must not all be 0 (the density divides by their total), got 2 counts of 0"),
    ("f32 histogram zero counts, jit", lambda: jax.jit(multivariate.histogram_logp)(
        ones(2, f32), jnp.array([0.0, 1.0, 2.0], f32), zeros(2, f32)), jax.errors.JaxRuntimeError,
     "INVALID_ARGUMENT: histogram_logp: counts must not all be 0 (the density divides by their total), got 2 counts "
     "of 0"),
    ("project mono 2", lambda: trees.project(ones(5), SPEC, jnp.array([2.0, 0.0])), ValueError,
     f"project: {MONO}2 (feature 0)"),
    ("violation mono 0.5", lambda: trees.violation(ones(5), SPEC, jnp.array([1.0, 0.5])), ValueError,
     f"violation: {MONO}0.5 (feature 1)"),
    ("violation mono 1e-300", lambda: trees.violation(ones(5), SPEC, jnp.array([1e-300, 0.0])), ValueError,
     f"violation: {MONO}1e-300 (feature 0)"),
    ("project mono inf", lambda: trees.project(ones(5), SPEC, jnp.array([0.0, np.inf])), ValueError,
     f"project: {MONO}inf (feature 1)"),
    ("f32 project mono NaN", lambda: trees.project(ones(5, f32), SPEC, jnp.array([np.nan, 1.0], f32)), ValueError,
     f"project: {MONO}NaN (feature 0)"),
    ("f32 violation mono 0.1 in f64, jit", lambda: jax.jit(lambda m: trees.violation(ones(5), SPEC, m))(
        jnp.array([1.0, 0.1], f32)), jax.errors.JaxRuntimeError,
     f"INVALID_ARGUMENT: violation: {MONO}0.10000000149011612 (feature 1)"),
    ("from_sklearn depth below the model's", lambda: trees.from_sklearn(_fitted(4), depth=3), ValueError,
     "from_sklearn: depth must be at least the model's largest depth 4 (the padded trees hold the model's), got 3"),
    ("from_sklearn depth True", lambda: trees.from_sklearn(_fitted(2), depth=True), ValueError,
     "from_sklearn: depth must be at least the model's largest depth 2 (the padded trees hold the model's), got True"),
    ("from_sklearn unfitted", lambda: trees.from_sklearn(_fitted(None)), ValueError,
     "from_sklearn: model must be fitted, got a DecisionTreeRegressor that is not (call its fit first)"),
    ("kernels.call fractional size", lambda: kernels.call("corvane_pairwise_fwd", [((1, 2.9), np.float64)],
                                                           ones((1, 2)), ones((3, 2))), ValueError,
     "kernels.call: result shapes must hold whole numbers of at least 0, got (1, 2.9)"),
    ("kernels.call negative size", lambda: kernels.call("corvane_pairwise_fwd", [jax.ShapeDtypeStruct((-1,), f32)],
                                                         ones((1, 2), f32), ones((1, 2), f32)), ValueError,
     "kernels.call: result shapes must hold whole numbers of at least 0, got (-1,)"),
    ("exact 25 players", lambda: jax.eval_shape(shapley.exact, jax.ShapeDtypeStruct((2**25,), f32)), ValueError,
     "exact: table must have shape [2^d] or [2^d, K] with d <= 24 (one row per coalition), got (33554432,)"),
    ("polygon mass two vertices", lambda: physics.gaussian_polygon_mass(zeros(2), ones(3), ones((2, 2))), ValueError,
     "gaussian_polygon_mass: vertices must have shape [V, 2] with V >= 3, got (2, 2)"),
    ("laplacian no edges", lambda: jax.jit(fields.laplacian_solve)(zeros((0, 2)), ones(0), ones(3)), ValueError,
     "laplacian_solve: edges must have shape [m, 2] with m >= 1 (node indices), got (0, 2)"),
    # a kernel's refusal reaches an eager caller when the result is read, wrapped once by every step
    # since: what the shapes show is refused before any kernel runs
    ("f32 polygon_sd gradient 2^24 + 1 vertices", lambda: jax.eval_shape(
        jax.grad(lambda r: geometry.polygon_sd(zeros((2, 2), f32), r)[0].sum()),
        jax.ShapeDtypeStruct((2**24 + 1, 2), f32)),
     ValueError, "polygon_sd: ring must have shape [..., v, 2] with v <= 2^24 = 16777216 in float32, whose returned "
                 "indices are whole only that far (use float64), got (16777217, 2)"),
    ("f32 closest_point 2^24 + 1 points", lambda: jax.eval_shape(
        lambda r: geometry.closest_point(zeros((2, 2), f32), r), jax.ShapeDtypeStruct((2**24 + 1, 2), f32)),
     ValueError, "closest_point: r must have shape [..., m, 2] with m <= 2^24 = 16777216 in float32, whose returned "
                 "indices are whole only that far (use float64), got (16777217, 2)"),
    # operands of the wrong kind: a TypeError or ValueError naming the function and the operand
    ("str steps", lambda: fields.cascade(ones(3), PATH, ones(2), "2"), TypeError,
     "cascade: steps must be a whole number of at least 0, got '2'"),
    ("complex images", lambda: physics.green(*GREEN, vertical=2, images=2j), TypeError,
     "green: images must be a whole number of at least 0, got 2j"),
    ("complex K", lambda: dynamics.compound(ones(2), ones(3), 0, 3 + 0j), TypeError,
     "compound: K must be a whole number of at least 0, got (3+0j)"),
    ("None edge", lambda: fields.edge_lengths(ones((3, 1)), [[0, None]]), TypeError,
     "edge_lengths: edges must be whole numbers of at least 0, got None"),
    ("str vertex", lambda: fields.mesh_interp(jnp.eye(3)[:, :2], [[0, 1, "2"]], ones(3), zeros((1, 2))), TypeError,
     "mesh_interp: triangles must be whole numbers of at least 0, got '2'"),
    ("program 10^400", lambda: nn.network([1, 1, 1, 1, 0, 0, 0, 0, 6, 3, 10**400]), ValueError,
     f"network: program must hold numbers that float64 holds, got {10**400}"),
    ("spec 10^400", lambda: trees.forward(ones((1, 1)), ones(5), [1, 1, 1, 1, 1, 0, 10**400]), ValueError,
     f"forward: spec must hold numbers that float64 holds, got {10**400}"),
    ("str spec", lambda: trees.leaves(ones((1, 1)), ones(5), [1, 1, 1, 1, 1, 0, "0"]), TypeError,
     "leaves: spec must hold real numbers, got '0'"),
    ("tau 10^400", lambda: trees.forward(ones((3, 2)), ones(5), SPEC, tau=10**400), ValueError,
     f"forward: tau must be a number greater than 0 that float64 holds, got {10**400}"),
    ("shape 10^400", lambda: trees.shape([1, 1, 1, 1, 1, 0, 10**400]), ValueError,
     f"shape: spec must hold numbers that float64 holds, got {10**400}"),
    ("str data", lambda: geometry.pairwise(ones((2, 2)), [["0", "1"]]), TypeError, "pairwise: " + DTYPE.format("str")),
    ("None data", lambda: univariate.function("logp", "gaussian")(ones(3), None, 1.0), TypeError,
     "logp_gaussian: " + DTYPE.format("NoneType")),
    ("object data", lambda: physics.green(ones((3, 3)), ones((2, 3)), np.array([1.0, object()]), ones(11)),
     TypeError, "green: " + DTYPE.format("object")),
    ("str weights", lambda: fields.cascade(ones(3), EDGES, np.array(["a", "b"]), 2), TypeError,
     "cascade: " + DTYPE.format("str")),
    ("kernels.call NaN size", lambda: kernels.call("corvane_pairwise_fwd", [((np.nan,), np.float64)], ones((1, 2)),
                                                    ones((3, 2))), ValueError,
     "kernels.call: result shapes must hold whole numbers of at least 0, got (NaN,)"),
    ("kernels.call f32 size 0.1", lambda: kernels.call("corvane_pairwise_fwd", [((1, np.float32(0.1)), np.float64)],
                                                        ones((1, 2)), ones((3, 2))), ValueError,
     "kernels.call: result shapes must hold whole numbers of at least 0, got (1, 0.1)"),
    ("kernels.call size 1e300", lambda: kernels.call("corvane_pairwise_fwd", [((1, 1e300), np.float64)], ones((1, 2)),
                                                      ones((3, 2))), ValueError,
     f"kernels.call: outs must give a result of at most {kernels.memory_bytes()} bytes (the machine's physical "
     f"memory), got shape (1, 1e+300) (8.00e+300 bytes of float64)"),
    ("traced hard", lambda: jax.jit(lambda h: trees.forward(ones((3, 2)), ones(5), SPEC, hard=h))(True), TypeError,
     "forward: hard must be a concrete bool (it chooses the routing), got a traced value"),
    # nested lists or tuples of unequal lengths (no array shape): the function and the operand, eager and traced
    ("ragged x", lambda: univariate.function("logp", "gaussian")([[0.0, 1.0], [2.0]], 0.0, 1.0), ValueError,
     "logp_gaussian: x must have a shape (nested sequences of equal lengths), got length 2 beside length 1 at "
     "depth 1"),
    ("ragged parameter", lambda: univariate.function("cdf", "gumbel")(ones(2), [[0.0], [1.0, 2.0]], 1.0), ValueError,
     "cdf_gumbel: mu must have a shape (nested sequences of equal lengths), got length 1 beside length 2 at depth 1"),
    ("ragged special a", lambda: univariate.special("owens_t")(ones(2), (1.0, [2.0])), ValueError,
     "owens_t: a must have a shape (nested sequences of equal lengths), got a number beside length 1 at depth 1"),
    ("ragged points, depth 2", lambda: geometry.pairwise([[[0.0, 1.0], [1.0, 2.0]], [[0.0, 1.0], [2.0]]], ones((3, 2))),
     ValueError, "pairwise: a must have a shape (nested sequences of equal lengths), got length 2 beside length 1 at "
                 "depth 2"),
    ("ragged arrays, jit", lambda: jax.jit(lambda p: geometry.pairwise([np.ones(2), np.ones(3)], p))(ones((3, 2))),
     ValueError, "pairwise: a must have a shape (nested sequences of equal lengths), got length 2 beside length 3 at "
                 "depth 1"),
    ("ragged triangles", lambda: fields.mesh_interp(jnp.eye(3)[:, :2], [[0, 1, 2], [0, 1]], ones(3), zeros((1, 2))),
     ValueError, "mesh_interp: triangles must have a shape (nested sequences of equal lengths), got length 3 beside "
                 "length 2 at depth 1"),
    ("ragged counts", lambda: multivariate.histogram_logp(ones(2), jnp.array([0.0, 1.0, 2.0]), [[1.0], [1.0, 2.0]]),
     ValueError, "histogram_logp: counts must have a shape (nested sequences of equal lengths), got length 1 beside "
                 "length 2 at depth 1"),
    ("ragged network x", lambda: nn.network(PROGRAM)([[1.0, 2.0, 3.0], [1.0]], ones(21)), ValueError,
     "network: x must have a shape (nested sequences of equal lengths), got length 3 beside length 1 at depth 1"),
    ("ragged perms", lambda: shapley.permutation([[0, 1], [1]], np.zeros((2, 3))), ValueError,
     "permutation: perms must have a shape (nested sequences of equal lengths), got length 2 beside length 1 at "
     "depth 1"),
    ("ragged kalman F", lambda: dynamics.kalman_loglik([[1.0, 0.0], [1.0]], *KALMAN[1:], ones((4, 1))), ValueError,
     "kalman_loglik: F must have a shape (nested sequences of equal lengths), got length 2 beside length 1 at "
     "depth 1"),
    ("ragged trees x", lambda: trees.forward([[0.1, 0.2], [0.3]], ones(5), SPEC), ValueError,
     "forward: x must have a shape (nested sequences of equal lengths), got length 2 beside length 1 at depth 1"),
    # lists holding traced values: the refusals of the eager call, where a concrete value is needed the
    # function's own, never an internal exception
    ("ragged beside a traced number", lambda: jax.jit(lambda m: univariate.function("logp", "gaussian")(
        ones(2), [[m, 0.5], [m]], 1.0))(0.3), ValueError,
     "logp_gaussian: mu must have a shape (nested sequences of equal lengths), got length 2 beside length 1 at "
     "depth 1"),
    ("ragged traced rows", lambda: jax.jit(lambda p: geometry.pairwise([p[0], 0.5], p))(ones((3, 2))), ValueError,
     "pairwise: a must have a shape (nested sequences of equal lengths), got length 2 beside a number at depth 1"),
    ("str beside a traced number", lambda: jax.grad(lambda m: multivariate.kde_logp(ones(2), [m, "a"], 0.5).sum())(
        0.3), TypeError, "kde_logp: " + DTYPE.format("str")),
    ("traced spec in a list", lambda: jax.jit(lambda w: trees.forward(ones((3, 2)), ones(5), [*SPEC[:6], w]))(0.0),
     TypeError, "forward: spec must be concrete (numpy or Python numbers, read before the call is traced), got a "
                "traced value"),
    ("traced program in a list", lambda: jax.jit(lambda a: nn.network([*RELU[:-1], a]))(1.0), TypeError,
     "network: program must be concrete (numpy or Python numbers, read before the call is traced), got a traced "
     "value"),
    ("traced node words", lambda: jax.vmap(lambda w: trees.make_spec(1, 1, 2, 1, [w]))(zeros(2)), TypeError,
     "make_spec: node_words must be concrete (numpy or Python numbers, read before the call is traced), got a "
     "traced value"),
    ("traced d in a list", lambda: jax.jit(lambda d: shapley.coalition_masks([d]))(3), ValueError,
     "coalition_masks: d must be a concrete whole number (it sets the result's shape)"),
    ("traced K in a list", lambda: jax.jit(lambda k: dynamics.compound(ones(2), ones(3) / 3, 0, [k]))(4), ValueError,
     "compound: K must be a concrete whole number (it sets the result's shape)"),
    ("traced shapley_weights", lambda: jax.jit(lambda w: shapley.kernel(jnp.eye(2), ones(2), 0.0, 1.0, [w]))(True),
     TypeError, "kernel: shapley_weights must be a concrete bool (it chooses the weights), got a traced value"),
    ("shapley_weights in a list", lambda: shapley.kernel(jnp.eye(2), ones(2), 0.0, 1.0, [False]), TypeError,
     "kernel: shapley_weights must be a concrete bool (it chooses the weights), got shape (1,)"),
    ("traced code in a list", lambda: jax.jit(lambda k: physics.green(*GREEN, [k]))(7.0), jax.errors.JaxRuntimeError,
     "INVALID_ARGUMENT: green: kind must be PLUME, PUFF, FRONT or WELL (0 to 3), got 7"),
    # differentiating an operand without a derivative: an error naming it, never a silent zero (the
    # operand table above holds the rest)
    ("batched tau", _grad(lambda t: halfspaces.halfspace_sd(ones((2, 5, 3)), ones((6, 3)), ones(6), t), ones(2)),
     ValueError, "halfspace_sd: " + NO_DERIVATIVE.format("tau")),
]

# Flags are read as a bool or the whole number 0 or 1, never by truthiness: a list or tuple holding False,
# a string or another number is refused in the function's words.
HARD = "forward: hard must be a concrete bool (it chooses the routing), got "
MISUSE += [(f"hard {given!r}", lambda given=given: trees.forward(ones((3, 2)), ones(5), SPEC, hard=given), error,
            HARD + said)
           for given, error, said in (([False], TypeError, "shape (1,)"), ((False,), TypeError, "shape (1,)"),
                                      ([0], TypeError, "shape (1,)"), (np.array([True]), TypeError, "shape (1,)"),
                                      ("no", TypeError, "'no'"),
                                      (None, TypeError, "None"), (2, ValueError, "2"), (0.5, ValueError, "0.5"))]
MISUSE += [
    ("shapley_weights 'no'", lambda: shapley.kernel(jnp.eye(2), ones(2), 0.0, 1.0, "no"), TypeError,
     "kernel: shapley_weights must be a concrete bool (it chooses the weights), got 'no'"),
    ("make_spec soft [False]", lambda: trees.make_spec(1, 1, 2, 1, [0], soft=[False]), TypeError,
     "make_spec: soft must be a concrete bool (it chooses feature logits at the nodes), got shape (1,)"),
    ("make_spec soft ragged", lambda: trees.make_spec(1, 1, 2, 1, [0], soft=[[0], [0, 1]]), TypeError,
     "make_spec: soft must be a concrete bool (it chooses feature logits at the nodes), got a list"),
    # a spec's counts are whole numbers, read or refused by name
    ("make_spec depth [1, 2]", lambda: trees.make_spec(1, [1, 2], 2, 1, [0]), ValueError,
     "make_spec: depth must be a whole number of at least 0, got [1, 2]"),
    ("make_spec features 1.5", lambda: trees.make_spec(1, 1, 1.5, 1, [0]), ValueError,
     "make_spec: features must be a whole number of at least 0, got 1.5"),
    ("make_spec trees 'a'", lambda: trees.make_spec("a", 1, 2, 1, [0]), TypeError,
     "make_spec: trees must be a whole number of at least 0, got 'a'"),
    ("make_spec outputs 2^1024", lambda: trees.make_spec(1, 1, 2, 2**1024, [0]), ValueError,
     f"make_spec: outputs must be a whole number that float64 holds, got {2**1024}"),
    ("make_spec ragged node words", lambda: trees.make_spec(2, 1, 2, 1, [[0], [0, 1]]), ValueError,
     "make_spec: node_words must have a shape (nested sequences of equal lengths), got length 1 beside length 2 "
     "at depth 1"),
]


@pytest.mark.parametrize("hard, means", [(True, True), (False, False), (1, True), (0, False), (np.bool_(True), True),
                                         (np.bool_(False), False), (np.int64(1), True), (np.int64(0), False),
                                         (jnp.asarray(True), True), (1.0, True)])
def test_hard_spellings(hard, means):
    spec = trees.make_spec(1, 1, 2, 1, [0], soft=True)
    x, p = np.array([[0.1, -0.3], [0.7, 0.2]]), np.linspace(-0.6, 0.8, trees.shape(spec)[5])
    routed = {h: trees.forward(x, p, spec, 0.5, hard=h) for h in (False, True)}
    assert not np.allclose(routed[False], routed[True])  # the fixture tells the two routings apart
    np.testing.assert_array_equal(trees.forward(x, p, spec, 0.5, hard=hard), routed[means])
    np.testing.assert_array_equal(jax.jit(lambda x: trees.forward(x, p, spec, 0.5, hard=hard))(x), routed[means])


def test_make_spec_reads_counts_as_whole_numbers():
    want = trees.make_spec(1, 1, 2, 1, [0])
    for counts in ((1, [1], 2, 1), (np.int64(1), 1.0, (2,), np.array(1)), (True, 1, 2, 1)):
        np.testing.assert_array_equal(trees.make_spec(*counts, [0]), want)
    np.testing.assert_array_equal(trees.make_spec(1, 1, 2, 1, [0], soft=np.bool_(True))[5], 1.0)


def _tiny_tau(x):
    return trees.forward(x, ones(5, f32), SPEC, tau=1e-50)


# A code, count or index of a dtype the one rule refuses: the function's text eagerly and traced alike.
_CODES = [
    ("green kind", lambda k: physics.green(*GREEN, kind=k)),
    ("ray_integral mode", lambda m: physics.ray_integral(RASTER, zeros(2), ones(2), SEGMENT, m)),
    ("cascade steps", lambda n: fields.cascade(ones(3), EDGES, ones(2), n)),
    ("edge_lengths edges", lambda e: fields.edge_lengths(ones((3, 1)), jnp.stack([e, e + 1])[None])),
    ("forward tau", lambda t: trees.forward(ones((3, 2)), ones(5), SPEC, tau=t)),
    ("project mono", lambda m: trees.project(ones(5), SPEC, jnp.stack([m, m]))),
]
MISUSE += [(f"{dtype.__name__} {name}{', jit' if jit else ''}",
            lambda f=f, dtype=dtype, jit=jit: (jax.jit(f) if jit else f)(jnp.asarray(1, dtype)), TypeError,
            f"{name.split()[0]}: " + DTYPE.format(jnp.dtype(dtype).name))
           for name, f in _CODES for dtype in (jnp.complex64, jnp.bfloat16, jnp.float16) for jit in (False, True)]
# a concrete value quoted as given where the call's dtype rounds it to 0, eager and under jit
MISUSE += [(f"f32 tau 1e-50{', jit' if jit else ''}", lambda jit=jit: (jax.jit(_tiny_tau) if jit else _tiny_tau)(
    ones((3, 2), f32)), ValueError,
            "forward: tau must be a number greater than 0 that float32 (the call's dtype) holds, got 1e-50")
           for jit in (False, True)]


def test_tau_beyond_int64():
    """tau = 2^63, a Python int beyond int64, is the number it is (as its float); 1e300 in f32 is inf."""
    x = jnp.array([[0.3, -0.2], [1.0, 0.5]])
    for dtype in (jnp.float64, f32):
        np.testing.assert_array_equal(trees.forward(x.astype(dtype), ones(5, dtype), SPEC, 2**63),
                                      trees.forward(x.astype(dtype), ones(5, dtype), SPEC, float(2**63)))
    # beyond f32's range in an f32 call: inf, as jax converts it (no overflow warning)
    np.testing.assert_array_equal(trees.forward(x.astype(f32), ones(5, f32), SPEC, 1e300),
                                  trees.forward(x.astype(f32), ones(5, f32), SPEC, np.inf))


def test_f32_subnormal_sizes_are_their_numbers():
    """An f32 subnormal tau or cell size in an f64 call is the number it is, eager and traced (handed over
    by its bits: a conversion under jit flushes it to 0, which the kernel would refuse)."""
    x, p = jnp.array([[0.3, -0.2], [1.0, 0.5]]), jnp.array([0.1, 0.2, -0.4, 1.5, 0.25])
    tau = np.float32(3e-45)
    traced = jax.jit(lambda b: trees.forward(x, p, SPEC, _float(b)))(_bits(tau, f32))
    np.testing.assert_array_equal(traced, trees.forward(x, p, SPEC, float(tau)))
    np.testing.assert_array_equal(trees.forward(x, p, SPEC, tau), traced)
    cell, values = np.array([3e-45, 0.5], np.float32), jnp.arange(12.0).reshape(3, 4)
    segments = jnp.array([[[0.0, 0.1], [5e-45, 1.2]], [[1e-45, 0.3], [1e-45, 1.4]]])
    ray = lambda c: physics.ray_integral(values, zeros(2), c, segments)
    traced = jax.jit(lambda b: ray(_float(b)))(_bits(cell, f32))
    np.testing.assert_array_equal(traced, ray(cell.astype(np.float64)))
    np.testing.assert_array_equal(ray(cell), traced)
    assert np.all(np.asarray(traced) > 0)


@functools.cache
def _fitted(depth):
    """A scikit-learn regression tree of the given depth (None: unfitted)."""
    from sklearn.tree import DecisionTreeRegressor

    model = DecisionTreeRegressor(max_depth=depth)
    return model if depth is None else model.fit(np.arange(32.0)[:, None], np.arange(32.0) ** 2)


@pytest.mark.parametrize("call, error, message", [pytest.param(*row[1:], id=row[0]) for row in MISUSE])
@pytest.mark.sanitized
def test_misuse(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message


RASTER, SEGMENT, PATH = jnp.ones((4, 5)), jnp.ones((1, 2, 2)), jnp.array([[0.0, 1.0], [1.0, 2.0]])
EDGES = np.array([[0, 1], [1, 2]])  # integers: the other operands set the call's type
GREEN = (jnp.ones((3, 3)), jnp.ones((2, 3)), jnp.ones(2), jnp.ones(11))
def _bits(value, dtype):
    """A float value as its bits (an integer array), so that it reaches a traced program unconverted."""
    return np.asarray(value, dtype).view(np.int32 if dtype == f32 else np.int64)


def _float(bits):
    """The float whose bits `_bits` gave, inside the traced program."""
    return jax.lax.bitcast_convert_type(bits, f32 if bits.dtype == jnp.int32 else jnp.float64)


# Under jax.jit a code, count or index is a traced value the wrapper cannot read: the kernel refuses a
# fraction, NaN or a negative value as the eager call does, never truncating it to another one.
TRACED = [
    ("ray mode", lambda m: physics.ray_integral(RASTER, zeros(2), ones(2), SEGMENT, m), 1.5,
     "ray_integral: mode must be CELL, NODE, MAX or ABOVE (0 to 3), got 1.5"),
    ("laplacian ground", lambda g: fields.laplacian_solve(PATH, ones(2), ones(3), g), 1.5,
     "laplacian_solve: ground must be a node from 0 to 2 (one of the 3 nodes), got 1.5"),
    ("laplacian ground NaN", lambda g: fields.laplacian_solve(PATH, ones(2), ones(3), g), np.nan,
     "laplacian_solve: ground must be a node from 0 to 2 (one of the 3 nodes), got NaN"),
    ("laplacian ground 3", lambda g: fields.laplacian_solve(PATH, ones(2), ones(3), g), 3.0,
     "laplacian_solve: ground must be a node from 0 to 2 (one of the 3 nodes), got 3"),
    ("compound family", lambda f: dynamics.compound(jnp.array([4.3, 0.3]), jnp.array([0.1, 0.5, 0.4]), f, 5), 1.5,
     "compound: family must be 0 (Poisson), 1 (negative binomial) or 2 (binomial), got 1.5"),
    ("compound family NaN", lambda f: dynamics.compound(jnp.array([4.3, 0.3]), jnp.array([0.1, 0.5, 0.4]), f, 5),
     np.nan, "compound: family must be 0 (Poisson), 1 (negative binomial) or 2 (binomial), got NaN"),
    ("sweep mode", lambda m: dynamics.sweep(jnp.eye(2), ones(2), ones(4), m), 0.5,
     "sweep: mode must be 0 (added) or 1 (root-sum-square), got 0.5"),
    ("sweep mode -1", lambda m: dynamics.sweep(jnp.eye(2), ones(2), ones(4), m), -1.0,
     "sweep: mode must be 0 (added) or 1 (root-sum-square), got -1"),
    ("green kind", lambda k: physics.green(*GREEN, kind=k), 1.5,
     "green: kind must be PLUME, PUFF, FRONT or WELL (0 to 3), got 1.5"),
    ("green kind NaN", lambda k: physics.green(*GREEN, kind=k), np.nan,
     "green: kind must be PLUME, PUFF, FRONT or WELL (0 to 3), got NaN"),
    ("green vertical", lambda v: physics.green(*GREEN, vertical=v), -1.0, "green: vertical must be 0, 1 or 2, got -1"),
    ("trees tau NaN", lambda t: trees.forward(ones((3, 2)), ones(5), SPEC, tau=t), np.nan,
     "forward: tau must be a number greater than 0, got NaN"),
    ("trees tau 0", lambda t: trees.forward(ones((3, 2)), ones(5), SPEC, tau=t), -0.0,
     "forward: tau must be a number greater than 0, got -0"),
    ("green images", lambda i: physics.green(*GREEN, vertical=2, images=i), 2.5,
     "green: image count must be a whole number from 0 to 4294967295, got 2.5"),
    ("green negative images", lambda i: physics.green(*GREEN, vertical=2, images=i), -1.0,
     "green: image count must be a whole number from 0 to 4294967295, got -1"),
    ("cascade steps", lambda s: fields.cascade(ones(3), PATH, ones(2), s), 1.5,
     "cascade: steps must be a whole number of at least 0, got 1.5"),
    ("cascade negative steps", lambda s: fields.cascade(ones(3), PATH, ones(2), s), -1.0,
     "cascade: steps must be a whole number of at least 0, got -1"),
    ("cascade infinite steps", lambda s: fields.cascade(ones(3), PATH, ones(2), s), np.inf,
     "cascade: steps must be a whole number of at least 0, got inf"),
    # a count beyond 64 bits is quoted as given (1e300 is inf in f32), not as the largest integer
    ("cascade steps 1e300", lambda s: fields.cascade(ones(3), PATH, ones(2), s), 1e300,
     ("cascade: 1e+300 steps over 1 items of 3 nodes and 2 edges exceed the budget",
      "cascade: steps must be a whole number of at least 0, got inf")),
    # every operand in the value's dtype: an f32 value quoted as an f32, not widened nor padded with zeros
    ("sweep mode 123456792", lambda m: dynamics.sweep(jnp.eye(2, dtype=m.dtype), ones(2, m.dtype), ones(4, m.dtype), m),
     123456792.0,
     "sweep: mode must be 0 (added) or 1 (root-sum-square), got 123456792"),
    ("green images 1e300", lambda i: physics.green(*GREEN, vertical=2, images=i), 1e300,
     ("green: image count must be a whole number from 0 to 4294967295, got 1e+300",
      "green: image count must be a whole number from 0 to 4294967295, got inf")),
    ("green kind 1e20", lambda k: physics.green(*(g.astype(k.dtype) for g in GREEN), kind=k), 1e20,
     "green: kind must be PLUME, PUFF, FRONT or WELL (0 to 3), got 1e+20"),
    # edges and triangles: the function, the operand, the first index outside the nodes as given, its row
    ("NaN edge", lambda e: fields.edge_lengths(jnp.eye(3), e), jnp.array([[np.nan, 1.0]]),
     f"edge_lengths: {EDGE_TEXT}NaN (edge 0)"),
    ("fractional edge", lambda e: fields.cascade(ones(3), e, ones(2), 2), jnp.array([[0.0, 1.0], [1.0, 1.5]]),
     f"cascade: {EDGE_TEXT}1.5 (edge 1)"),
    ("laplacian edge", lambda e: fields.laplacian_solve(e, ones(2), ones(3)), jnp.array([[0.0, 1.0], [0.5, 2.0]]),
     f"laplacian_solve: {EDGE_TEXT}0.5 (edge 1)"),
    ("edge 1e300", lambda e: fields.edge_lengths(jnp.eye(3), e), jnp.array([[1e300, 0.0]]),
     (f"edge_lengths: {EDGE_TEXT}1e+300 (edge 0)", f"edge_lengths: {EDGE_TEXT}inf (edge 0)")),
    ("edge -inf", lambda e: fields.edge_lengths(jnp.eye(3), e), jnp.array([[0.0, -np.inf]]),
     f"edge_lengths: {EDGE_TEXT}-inf (edge 0)"),
    ("edge 1e20", lambda e: fields.cascade(ones(3, e.dtype), e, ones(1, e.dtype), 2), jnp.array([[1e20, 0.0]]),
     f"cascade: {EDGE_TEXT}1e+20 (edge 0)"),
    ("edge 3", lambda e: fields.laplacian_solve(e, ones(2), ones(3)), jnp.array([[0.0, 1.0], [2.0, 3.0]]),
     f"laplacian_solve: {EDGE_TEXT}3 (edge 1)"),
    ("fractional vertex", lambda t: fields.mesh_interp(jnp.eye(3)[:, :2], t, ones(3), zeros((1, 2))),
     jnp.array([[0.0, 1.0, 1.5]]),
     "mesh_interp: triangles must be vertex indices (whole numbers from 0 to V - 1, V = 3), got 1.5 (triangle 0)"),
    ("vertex 1e300", lambda t: fields.mesh_interp(jnp.eye(3)[:, :2], t, ones(3), zeros((1, 2))),
     jnp.array([[0.0, 1e300, 2.0]]),
     ("mesh_interp: triangles must be vertex indices (whole numbers from 0 to V - 1, V = 3), got 1e+300 (triangle 0)",
      "mesh_interp: triangles must be vertex indices (whole numbers from 0 to V - 1, V = 3), got inf (triangle 0)")),
    # player orders: as the eager call refuses them, the row quoted whole
    ("repeated player", lambda p: shapley.permutation(p, jnp.array([[0.0, 1.0, 3.0, 6.0]])), jnp.array([[0, 0, 2]]),
     "permutation: perms rows must be permutations of 0 ... 2, got [0, 0, 2] (row 0)"),
    ("player beyond d", lambda p: shapley.permutation(p, jnp.array([[0.0, 1.0, 3.0, 6.0]] * 2)),
     jnp.array([[0.0, 1.0, 2.0], [0.0, 1.0, 3.0]]), "permutation: perms rows must be permutations of 0 ... 2, got "
                                                    "[0, 1, 3] (row 1)"),
    ("fractional player", lambda p: shapley.permutation(p, jnp.array([[0.0, 1.0, 3.0, 6.0]])),
     jnp.array([[0.0, 0.5, 2.0]]), "permutation: perms must be whole numbers of at least 0, got 0.5"),
    # a traced integer the call's float type cannot hold reaches the kernel as NaN, never as a neighbour
    ("f32 steps 2^24 + 1", lambda s: fields.cascade(ones(3, f32), EDGES, ones(2, f32), s), np.int64(2**24 + 1),
     "cascade: steps must be a whole number of at least 0, got NaN"),
    ("f32 edge 2^24 + 1", lambda e: fields.edge_lengths(ones((3, 1), f32), e), np.array([[0, 2**24 + 1]]),
     "NaN"),
    ("f64 edge 2^53 + 1", lambda e: fields.edge_lengths(ones((3, 1)), e), np.array([[2**53 + 1, 0]]), "NaN"),
    ("f32 ground 2^24 + 1", lambda g: fields.laplacian_solve(EDGES, ones(2, f32), ones(3, f32), g),
     np.int64(2**24 + 1), "laplacian_solve: ground must be a node from 0 to 2 (one of the 3 nodes), got NaN"),
    ("f32 family 2^24 + 1", lambda c: dynamics.compound(ones(2, f32), ones(3, f32), c, 3), np.int64(2**24 + 1),
     "compound: family must be 0 (Poisson), 1 (negative binomial) or 2 (binomial), got NaN"),
    ("f32 sweep mode 2^24 + 1", lambda m: dynamics.sweep(jnp.eye(2, dtype=f32), ones(2, f32), ones(4, f32), m),
     np.int64(2**24 + 1), "sweep: mode must be 0 (added) or 1 (root-sum-square), got NaN"),
    ("f32 ray mode 2^24 + 1", lambda m: physics.ray_integral(RASTER.astype(f32), zeros(2, f32), ones(2, f32),
                                                              SEGMENT.astype(f32), m), np.int64(2**24 + 1), "got NaN"),
    # an f32 value in an f64 call (the other operands f64): traced, it reaches the kernel as the f64 number it
    # is (a subnormal too, never flushed to 0), which the kernel quotes
    ("f32 green kind 0.1", lambda k: physics.green(*GREEN, kind=k.astype(f32)), 0.1,
     "green: kind must be PLUME, PUFF, FRONT or WELL (0 to 3), got 0.10000000149011612"),
    ("f32 green vertical 1e20", lambda v: physics.green(*GREEN, vertical=v.astype(f32)), 1e20,
     "green: vertical must be 0, 1 or 2, got 100000002004087734272"),
    ("f32 green images -0.1", lambda i: physics.green(*GREEN, vertical=2, images=i.astype(f32)), -0.1,
     "green: image count must be a whole number from 0 to 4294967295, got -0.10000000149011612"),
    ("f32 sweep mode 0.1", lambda m: dynamics.sweep(jnp.eye(2), ones(2), ones(4), m.astype(f32)), 0.1,
     "sweep: mode must be 0 (added) or 1 (root-sum-square), got 0.10000000149011612"),
    ("f32 compound family 2.2", lambda f: dynamics.compound(jnp.array([4.3, 0.3]), jnp.array([0.1, 0.5, 0.4]),
                                                            f.astype(f32), 5), 2.2,
     "compound: family must be 0 (Poisson), 1 (negative binomial) or 2 (binomial), got 2.200000047683716"),
    ("f32 cascade edge 1e20", lambda e: fields.cascade(ones(3), e.astype(f32), ones(1), 2), jnp.array([[0.0, 1e20]]),
     f"cascade: {EDGE_TEXT}100000002004087734272 (edge 0)"),
    ("f32 tau -0.1", lambda t: trees.forward(ones((3, 2)), ones(5), SPEC, tau=t.astype(f32)), -0.1,
     "forward: tau must be a number greater than 0, got -0.10000000149011612"),
    ("f32 ray cell -0.1", lambda c: physics.ray_integral(RASTER, zeros(2), c.astype(f32), SEGMENT),
     jnp.array([-0.1, 1.0]), "ray_integral: cell sizes must be greater than 0, got (-0.10000000149011612, 1)"),
    # (subnormals handed over by their bits: a conversion under jit would flush them first)
    ("f32 subnormal edge", lambda b: fields.cascade(ones(3), jnp.stack([0.0, _float(b)]).reshape(1, 2), ones(1), 2),
     _bits(1e-45, f32), f"cascade: {EDGE_TEXT}1.401298464324817e-45 (edge 0)"),
    ("f32 subnormal mode", lambda b: dynamics.sweep(jnp.eye(2), ones(2), ones(4), _float(b)), _bits(-1e-45, f32),
     "sweep: mode must be 0 (added) or 1 (root-sum-square), got -1.401298464324817e-45"),
    ("f32 subnormal ground", lambda b: fields.laplacian_solve(PATH, ones(2), ones(3), _float(b)), _bits(3e-45, f32),
     "laplacian_solve: ground must be a node from 0 to 2 (one of the 3 nodes), got 2.802596928649634e-45"),
    # an f64 code in an f32 call (the data f32): one f32 does not hold reaches the kernel as NaN, never rounded
    ("f64 green kind 1 + 2^-30, f32 call", lambda b: physics.green(*(g.astype(f32) for g in GREEN), kind=_float(b)),
     _bits(1 + 2**-30, jnp.float64), "green: kind must be PLUME, PUFF, FRONT or WELL (0 to 3), got NaN"),
    ("f64 green vertical 5e-324, f32 call", lambda b: physics.green(*(g.astype(f32) for g in GREEN),
                                                                    vertical=_float(b)), _bits(5e-324, jnp.float64),
     "green: vertical must be 0, 1 or 2, got NaN"),
    # values only the kernel sees under jit: refused in the words of the eager call
    ("histogram zero counts", lambda c: multivariate.histogram_logp(ones(2), jnp.array([0.0, 1.0, 2.0]), c),
     jnp.zeros(2), "histogram_logp: counts must not all be 0 (the density divides by their total), got 2 counts of 0"),
    ("project mono 2", lambda m: trees.project(ones(5), SPEC, m), jnp.array([0.0, 2.0]),
     f"project: {MONO}2 (feature 1)"),
    ("violation mono 0.5", lambda m: trees.violation(ones(5), SPEC, m), jnp.array([0.5, 0.0]),
     f"violation: {MONO}0.5 (feature 0)"),
    ("violation mono NaN", lambda m: trees.violation(ones(5), SPEC, m), jnp.array([1.0, np.nan]),
     f"violation: {MONO}NaN (feature 1)"),
    ("project mono -inf", lambda m: trees.project(ones(5, m.dtype), SPEC, m), jnp.array([-np.inf, 0.0]),
     f"project: {MONO}-inf (feature 0)"),
    ("mesh degenerate triangle", lambda v: fields.mesh_interp(v, jnp.array([[0.0, 1.0, 2.0]]), ones(3), zeros((1, 2))),
     LINE, f"mesh_interp: {NO_TRIANGLE}1 triangles"),
]


@pytest.mark.parametrize("dtype", [jnp.float64, jnp.float32])
@pytest.mark.parametrize("call, value, message", [pytest.param(*row[1:], id=row[0]) for row in TRACED])
def test_traced_codes_refused_by_the_kernel(call, value, message, dtype):
    if isinstance(message, tuple):  # (f64 text, f32 text) of a value f32 cannot hold
        message = message[dtype == jnp.float32]
    with np.errstate(over="ignore"):
        value = jnp.asarray(value, dtype if jnp.issubdtype(jnp.result_type(value), jnp.floating) else None)
    with pytest.raises(Exception) as raised:
        jax.block_until_ready(jax.jit(call)(value))
    assert message in str(raised.value)


# A bool code, count or index is the number 0 or 1, traced as given at once: each call of a code operand
# (data in the dtype given) under jit with a traced bool, as with the int eagerly.
TRACED_BOOLS = [
    ("cascade steps", lambda s, t: fields.cascade(ones(3, t), EDGES, ones(2, t), s)),
    ("laplacian ground", lambda g, t: fields.laplacian_solve(EDGES, ones(2, t), jnp.array([1.0, -0.5, -0.5], t), g)),
    ("green kind", lambda k, t: physics.green(*(g.astype(t) for g in GREEN), kind=k)),
    ("green vertical", lambda v, t: physics.green(*(g.astype(t) for g in GREEN), vertical=v)),
    ("green images", lambda i, t: physics.green(*(g.astype(t) for g in GREEN), vertical=2, images=i)),
    ("ray mode", lambda m, t: physics.ray_integral(RASTER.astype(t), zeros(2, t), ones(2, t), SEGMENT.astype(t), m)),
    ("sweep mode", lambda m, t: dynamics.sweep(jnp.array([[0.0, 0.0], [1.0, 0.2]], t), ones(2, t),
                                               jnp.array([0.0, 0.3, 1.0, 0.1], t), m)),
    ("compound family", lambda f, t: dynamics.compound(jnp.array([4.3, 0.3], t), jnp.array([0.1, 0.5, 0.4], t), f, 5)),
    ("project mono", lambda m, t: trees.project(jnp.arange(5.0, dtype=t), SPEC, jnp.stack([m, m]))),
    ("cascade edges", lambda e, t: fields.cascade(jnp.arange(3.0, dtype=t), jnp.stack([e, e + 1]).reshape(1, 2),
                                                  ones(1, t), 2)),
]


@pytest.mark.parametrize("dtype", [jnp.float64, jnp.float32])
@pytest.mark.parametrize("call", [pytest.param(row[1], id=row[0]) for row in TRACED_BOOLS])
def test_traced_bool_codes(call, dtype):
    for code in (False, True):
        got = jax.jit(lambda c: call(c, dtype))(jnp.asarray(code))
        np.testing.assert_array_equal(got, call(int(code), dtype))
        np.testing.assert_array_equal(call(code, dtype), got)
        assert got.dtype == dtype


# Values of every kind of text: fractions, whole numbers beyond every code, tiny and huge ones.
QUOTED = [0.1, -2.5, 1e-7, 1e20, 123456792.0, 2.0**63, 1e300, -np.inf, np.nan, 0.30000000000000004, 5e-324, 1e-45]
# A code and an index, refused by the wrapper when concrete and by the kernel when traced.
QUOTING = {"sweep mode": lambda call: lambda m: dynamics.sweep(jnp.eye(2, dtype=call), ones(2, call), ones(4, call), m),
           "cascade edge": lambda call: lambda e: fields.cascade(ones(3, call), jnp.stack([jnp.zeros_like(e), e])[None],
                                                                  ones(1, call), 2)}


@pytest.mark.parametrize("own, call", [(f32, f32), (f32, jnp.float64), (jnp.float64, jnp.float64)],
                         ids=["f32", "f32 in f64", "f64"])
@pytest.mark.parametrize("caller", list(QUOTING))
def test_refusals_quote_values_alike_eager_and_traced(caller, own, call):
    """One rule for a quoted value, whoever refuses it: the wrapper (eager) and the kernel (under jit), the
    shortest text of the number. Eager, in the value's own dtype, also where the call's is wider; traced,
    the number the kernel reads (an f32 value in an f64 call widened exactly, as no host callback reads
    it)."""
    run = QUOTING[caller](call)
    for v in QUOTED:
        with np.errstate(over="ignore", under="ignore"):
            value = np.asarray(v, own)
        if value == 0:
            continue  # a valid code and index
        texts = []
        for f in (run, jax.jit(run)):
            with pytest.raises((ValueError, jax.errors.JaxRuntimeError)) as raised:
                jax.block_until_ready(f(value))
            texts.append(str(raised.value).split(", got ")[-1].split(" (")[0])
        eager, traced = texts
        back = np.asarray(float(eager), own)
        assert back == value or np.isnan(value) and np.isnan(back), (v, eager)
        # traced, the kernel quotes the number it reads: the value itself, or an f32 value in an f64 call
        # widened exactly (a subnormal too)
        assert traced == kernels._shortest(np.asarray(value, call)[()]), (v, texts)
        assert traced == eager or own != call, (v, texts)


@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
def test_network_empty_batch(jit):
    # no samples: an empty result of the documented shape, as the jet gives one
    f, j = nn.network(PROGRAM), nn.jet(PROGRAM)
    if jit:
        f, j = jax.jit(f), jax.jit(j)
    assert f(zeros((0, 3)), ones(21)).shape == (0, 1, 1)
    assert f(zeros((0, 3)), ones((2, 21))).shape == (2, 0, 1, 1)
    assert j(zeros((0, 3)), jnp.eye(3), ones(21))[0].shape == (0, 3, 1, 1)


KALMAN = (jnp.eye(2), ones((1, 2)), jnp.eye(2), ones((1, 1)), zeros(2), jnp.eye(2))
# Empty operands: the natural value where one exists (the empty sum, the empty product of densities,
# efficiency alone), the gradient of an empty output (zeros).
EMPTY = [
    ("kalman T = 0", lambda: dynamics.kalman_loglik(*KALMAN, zeros((0, 1))), np.zeros(1)),
    ("kalman batched T = 0", lambda: dynamics.kalman_loglik(*KALMAN, zeros((3, 0, 1))), np.zeros(3)),
    ("kalman T = 0 gradient", lambda: jax.grad(lambda q: dynamics.kalman_loglik(KALMAN[0], KALMAN[1], q, *KALMAN[3:],
                                                                                zeros((0, 1))).sum())(KALMAN[2]),
     np.zeros((2, 2))),
    ("kernel shap one player, no samples", lambda: shapley.kernel(zeros((0, 1)), zeros(0), 1.0, 3.5), np.array([2.5])),
    ("kernel shap no players", lambda: shapley.kernel(zeros((4, 0)), zeros((4, 2)), zeros(2), ones(2)), np.zeros((0, 2))),
    ("kernel shap NaN mask", lambda: shapley.kernel(jnp.array([[1.0, 0.0, 0.0], [0.0, np.nan, 1.0], [0.0, 1.0, 0.0]]),
                                                    ones(3), 0.0, 3.0), np.full(3, np.nan)),
    ("permutation no players", lambda: shapley.permutation(zeros((2, 0)), zeros((2, 1))), (np.zeros(0), np.zeros(0))),
    ("mixture no components gradient", lambda: jax.grad(lambda w: multivariate.mixture_logp(zeros((3, 0)), w).sum())(
        zeros(0)), np.zeros(0)),
    ("jet K = 0 gradient", lambda: jax.grad(lambda p: nn.jet(PROGRAM)(ones((2, 3)), zeros((0, 3)), p)[1].sum())(
        ones(21)), np.zeros(21)),
    # a program without parameters (P = 0, here relu alone): params [0] is one set, [sets, 0] several
    ("network P = 0", lambda: nn.network(RELU)(X, zeros(0)), np.array([[[0.0]], [[2.0]]])),
    ("network P = 0, three f32 sets", lambda: nn.network(RELU)(X.astype(f32), zeros((3, 0), f32)),
     np.broadcast_to(np.array([[[0.0]], [[2.0]]], np.float32), (3, 2, 1, 1))),
    ("network P = 0 gradients", lambda: jax.grad(lambda x, p: nn.network(RELU)(x, p).sum(), argnums=(0, 1))(
        X, zeros((3, 0))), (np.array([[[0.0]], [[3.0]]]), np.zeros((3, 0)))),
    ("jet P = 0", lambda: nn.jet(RELU)(X, jnp.full((1, 1, 1), 0.5), zeros(0)),
     (np.array([[[[0.0]]], [[[0.5]]]]), np.zeros((2, 1, 1, 1)))),
    ("jet P = 0 gradients", lambda: jax.grad(lambda x, p: nn.jet(RELU)(x, jnp.full((1, 1, 1), 0.5), p)[0].sum(),
                                             argnums=(0, 1))(X.astype(f32), zeros((2, 0), f32)),
     (np.zeros((2, 1, 1), np.float32), np.zeros((2, 0), np.float32))),
    # every set of a program without parameters at once, none of them built: 2^26 sets of no samples
    ("network P = 0, 2^26 sets, no samples", lambda: nn.network(RELU)(zeros((0, 1)), jax.jit(
        lambda: zeros((2**26, 0)))()).shape, (2**26, 0, 1, 1)),
    # an empty output through an operand that is not the one differentiated: the gradient is zeros
    ("pairwise no p, gradient", lambda: jax.grad(lambda a: geometry.pairwise(a, zeros((0, 2))).sum())(ones((3, 2))),
     np.zeros((3, 2))),
    ("f32 pairwise no a, gradient", lambda: jax.grad(lambda p: geometry.pairwise(zeros((4, 0, 2), f32), p).sum())(
        ones((4, 3, 2), f32)), np.zeros((4, 3, 2), np.float32)),
    ("ray_distances no rays, gradient", lambda: jax.grad(lambda x: halfspaces.ray_distances(
        x, zeros((0, 3)), zeros((0, 3))).sum())(ones((3, 3))), np.zeros((3, 3))),
    ("kalman no series, gradient", lambda: jax.grad(lambda q: dynamics.kalman_loglik(
        KALMAN[0], KALMAN[1], q, *KALMAN[3:], zeros((0, 4, 1))).sum())(KALMAN[2].astype(f32)), np.zeros((2, 2))),
    # R^0 is one point: every distance is 0
    ("ray_distances d = 0", lambda: halfspaces.ray_distances(zeros((3, 0)), zeros((2, 0)), zeros((2, 0))),
     np.zeros((3, 2))),
    ("f32 ray_distances d = 0, gradient", lambda: jax.grad(lambda x: halfspaces.ray_distances(
        x, zeros((5, 2, 0), f32), zeros((5, 2, 0), f32)).sum())(zeros((5, 3, 0), f32)),
     np.zeros((5, 3, 0), np.float32)),
    ("exact no players", lambda: shapley.exact(ones((1, 2))), (np.zeros((0, 2)), np.zeros((0, 0, 2)))),
]


@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
@pytest.mark.parametrize("call, want", [pytest.param(*row[1:], id=row[0]) for row in EMPTY])
def test_empty_operands_give_the_natural_value(call, want, jit):
    got = (jax.jit(call) if jit else call)()
    for g, w in zip(*((got, want) if isinstance(want, tuple) else ((got,), (want,)))):
        assert np.shape(g) == np.shape(w)
        np.testing.assert_array_equal(g, w)
