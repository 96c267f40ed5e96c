"""The wrappers as a JAX user meets them: vmap, jacrev, broadcasting, dtypes, shard_map and their errors."""

import os
import subprocess
import sys
import textwrap

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from jax.scipy import stats

from corvane import dynamics, fields, geometry, kernels, physics, trees, univariate

RNG = np.random.default_rng(11)


def test_raw_call_under_vmap():
    x = jnp.asarray(RNG.normal(size=(4, 7)))
    f = lambda row: kernels.call("corvane_logp_gaussian_fwd", [(row.shape, row.dtype)], row, 0.5, 2.0)[0]
    np.testing.assert_allclose(jax.vmap(f)(x), stats.norm.logpdf(x, 0.5, 2.0), rtol=1e-14)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("axes", [(0, 0), (0, None), (None, 0)])
def test_univariate_vmap_jacrev_and_vmap_of_grad(dtype, axes):
    logp = univariate.function("logp", "gaussian")
    x = jnp.asarray(RNG.normal(size=(3, 5)), dtype)
    mu = jnp.asarray(RNG.normal(size=3), dtype)
    xs = x if axes[0] == 0 else x[0]
    ms = mu if axes[1] == 0 else mu[0]
    ref = lambda r, m: stats.norm.logpdf(r, m, 1.5)
    tol = 1e-5 if dtype == np.float32 else 1e-13
    ours = jax.vmap(lambda r, m: logp(r, m, 1.5), in_axes=axes)
    theirs = jax.vmap(ref, in_axes=axes)
    np.testing.assert_allclose(ours(xs, ms), theirs(xs, ms), rtol=tol)
    # One kernel call for the whole batch, not a loop over its items.
    assert "while" not in str(jax.make_jaxpr(ours)(xs, ms))
    grads = lambda f: jax.vmap(jax.grad(lambda r, m: f(r, m).sum(), argnums=(0, 1)), in_axes=axes)(xs, ms)
    for g, h in zip(grads(lambda r, m: logp(r, m, 1.5)), grads(ref)):
        np.testing.assert_allclose(g, h, rtol=tol, atol=tol)
    jac = jax.jacrev(lambda r: logp(r, 0.3, 1.5))(x[0])
    np.testing.assert_allclose(jac, jax.jacrev(lambda r: ref(r, 0.3))(x[0]), rtol=tol, atol=tol)


def test_univariate_broadcasts_like_jax_scipy():
    logp = univariate.function("logp", "gaussian")
    x = jnp.asarray(RNG.normal(size=(5, 10)))
    mu = jnp.asarray(RNG.normal(size=(5, 1)))
    np.testing.assert_allclose(logp(x, mu, 1.0), stats.norm.logpdf(x, mu, 1.0), rtol=1e-14)
    np.testing.assert_allclose(logp(x[0], mu, 2.0), stats.norm.logpdf(x[0], mu, 2.0), rtol=1e-14)
    g = jax.grad(lambda m: logp(x, m, 1.0).sum())(mu)
    np.testing.assert_allclose(g, jax.grad(lambda m: stats.norm.logpdf(x, m, 1.0).sum())(mu), rtol=1e-13)
    owens_t = univariate.special("owens_t")
    h = jnp.linspace(0.0, 2.0, 4)
    assert owens_t(h, jnp.array([[0.5], [1.5]])).shape == (2, 4)
    assert jax.grad(lambda a: owens_t(h, a).sum())(0.5).shape == ()


@pytest.mark.parametrize("a_shape", [(), (1,), (1, 1)])
def test_special_shared_second_argument(a_shape):
    # One a for every x is handed to the kernel as one shared value; values, gradients and shapes are
    # those of the broadcast form, also under jit and vmap.
    owens_t = univariate.special("owens_t")
    h = jnp.asarray(RNG.normal(size=7))
    a = jnp.full(a_shape, 0.6)
    shape = jnp.broadcast_shapes(h.shape, a_shape)

    def ref(h, a):
        return jax.scipy.special.owens_t(jnp.broadcast_to(h, shape), jnp.broadcast_to(a, shape)).sum()

    assert owens_t(h, a).shape == shape
    got = jax.jit(jax.grad(lambda h, a: owens_t(h, a).sum(), argnums=(0, 1)))(h, a)
    want = jax.grad(ref, argnums=(0, 1))(h, a)
    for g, w in zip(got, want):
        assert g.shape == w.shape
        np.testing.assert_allclose(g, w, rtol=1e-12)
    hs = jnp.asarray(RNG.normal(size=(3, 7)))
    per_row = jax.vmap(lambda h: jax.grad(lambda a: owens_t(h, a).sum())(a))(hs)
    np.testing.assert_allclose(per_row, [jax.grad(ref, argnums=1)(r, a) for r in hs], rtol=1e-12)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_vjp_leaves_the_cotangent_it_is_given_as_it_was(dtype):
    # dx is written into the cotangent's buffer where XLA can give it; a cotangent the caller still holds,
    # or that a program reads again or hands to two VJPs, keeps its values.
    logp = univariate.function("logp", "gaussian")
    erfcx = univariate.special("erfcx")
    x = jnp.asarray(RNG.normal(size=4099), dtype)
    ct = jnp.asarray(RNG.normal(size=4099), dtype)
    kept = np.array(ct)
    ref_logp = lambda x, m: stats.norm.logpdf(x, m, 1.5)
    tol = 2e-6 if dtype == np.float32 else 1e-13
    for f, ref in ((lambda x, m: logp(x, m, 1.5), ref_logp),
                   (lambda x, m: erfcx(x) * m, lambda x, m: jax.scipy.special.erfcx(x) * m)):
        got = jax.vjp(f, x, dtype(0.3))[1](ct)
        np.testing.assert_array_equal(np.array(ct), kept)
        for g, w in zip(got, jax.vjp(ref, x, dtype(0.3))[1](ct)):
            np.testing.assert_allclose(g, w, rtol=tol, atol=tol * float(jnp.max(jnp.abs(w))))

    def both(x, ct):
        a = jax.vjp(lambda x: logp(x, 0.3, 1.5), x)[1](ct)[0]
        b = jax.vjp(erfcx, x)[1](ct)[0]
        return a, b, ct * 2

    def both_ref(x, ct):
        a = jax.vjp(lambda x: ref_logp(x, 0.3), x)[1](ct)[0]
        b = jax.vjp(jax.scipy.special.erfcx, x)[1](ct)[0]
        return a, b, ct * 2

    for g, w in zip(jax.jit(both)(x, ct), both_ref(x, ct)):
        np.testing.assert_allclose(g, w, rtol=tol, atol=tol * float(jnp.max(jnp.abs(w))))
    np.testing.assert_array_equal(np.array(ct), kept)


def test_dtypes():
    logp = univariate.function("logp", "gaussian")
    y = logp(jnp.arange(4), 1, 2)
    assert y.dtype == jnp.float64
    np.testing.assert_allclose(y, stats.norm.logpdf(np.arange(4), 1, 2), rtol=1e-14)
    assert logp(jnp.ones(3, jnp.float32), 0, 1).dtype == jnp.float32
    with pytest.raises(TypeError, match="logp_gaussian: operands must be real numbers"):
        logp(jnp.ones(3, jnp.bfloat16), 0.0, 1.0)
    with pytest.raises(TypeError, match="erfcx: operands must be real numbers"):
        univariate.special("erfcx")(jnp.ones(3, jnp.complex64), 0.0)


@pytest.mark.parametrize("make, error, text", [
    (lambda: univariate.special("gamma"), ValueError, "unknown special function 'gamma'"),
    (lambda: univariate.function("logp", "cauchy"), ValueError, "no logp for distribution 'cauchy'"),
    (lambda: univariate.function("cdf", "beta"), ValueError, "no cdf for distribution 'beta'"),
    (lambda: univariate.function("pdf", "gaussian"), ValueError, "unknown operation 'pdf'"),
    (lambda: univariate.function("logp", "gaussian")(jnp.ones(3), 0.0), TypeError,
     r"logp_gaussian takes x and 2 parameters \(mu, sigma\), got 1"),
    (lambda: univariate.function("logp", "gaussian")(jnp.ones(3), jnp.ones(2), 1.0), ValueError,
     "logp_gaussian: shapes .* do not broadcast"),
])
@pytest.mark.sanitized
def test_wrapper_errors(make, error, text):
    with pytest.raises(error, match=text):
        make()


def test_geometry_vmap():
    a = jnp.asarray(RNG.normal(size=(3, 4, 2)))
    p = jnp.asarray(RNG.normal(size=(3, 5, 2)))
    ref = jnp.linalg.norm(a[:, :, None, :] - p[:, None, :, :], axis=-1)
    np.testing.assert_allclose(jax.vmap(geometry.pairwise)(a, p), ref, rtol=1e-14)
    g = jax.vmap(jax.grad(lambda a, p: geometry.pairwise(a, p).sum()))(a, p)
    g_ref = jax.vmap(jax.grad(lambda a, p: jnp.linalg.norm(a[:, None] - p[None], axis=-1).sum()))(a, p)
    np.testing.assert_allclose(g, g_ref, rtol=1e-12)


SHARD_MAP = textwrap.dedent("""
    import os
    os.environ["XLA_FLAGS"] = "--xla_force_host_platform_device_count=4"
    import jax, jax.numpy as jnp, numpy as np
    jax.config.update("jax_enable_x64", True)
    from jax.sharding import PartitionSpec as P
    from corvane import geometry, univariate
    logp = univariate.function("logp", "gaussian")
    mesh = jax.make_mesh((4,), ("d",), axis_types=(jax.sharding.AxisType.Auto,))
    x = jnp.asarray(np.random.default_rng(0).normal(size=64))
    def loss(mu, sigma, x):
        local = lambda mu, sigma, x: jax.lax.psum(logp(x, mu, sigma).sum(), "d")
        return jax.shard_map(local, mesh=mesh, in_specs=(P(), P(), P("d")), out_specs=P())(mu, sigma, x)
    sharded = jax.jit(jax.grad(loss, argnums=(0, 1, 2)))(0.3, 1.5, x)
    single = jax.grad(lambda mu, sigma, x: logp(x, mu, sigma).sum(), argnums=(0, 1, 2))(0.3, 1.5, x)
    np.testing.assert_array_equal(sharded[2], single[2])  # per-element cotangents: same bits
    np.testing.assert_allclose(sharded[:2], single[:2], rtol=1e-14)  # sums over devices: to rounding
    a = jnp.asarray(np.random.default_rng(1).normal(size=(4, 3, 2)))
    ring = jnp.asarray([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]])
    f = lambda a, r: jax.lax.psum(geometry.pairwise(a, r[None]).sum(), "d")
    g = jax.grad(lambda a, r: jax.shard_map(f, mesh=mesh, in_specs=(P("d"), P()), out_specs=P())(a, r),
                 argnums=(0, 1))(a, ring)
    h = jax.grad(lambda a, r: geometry.pairwise(a, r[None]).sum(), argnums=(0, 1))(a, ring)
    np.testing.assert_array_equal(g[0], h[0])
    np.testing.assert_allclose(g[1], h[1], rtol=1e-13)
    print("ok")
""")


def test_grad_through_shard_map_with_default_checks():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", SHARD_MAP], capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0 and out.stdout.strip().endswith("ok"), out.stderr[-3000:]


@pytest.mark.parametrize("call, text", [
    (lambda: geometry.pairwise(jnp.ones(4), jnp.ones((3, 2))), r"pairwise: a must have shape \[\.\.\., n, 2\] \(planar points\), got \(4,\)"),
    (lambda: geometry.closest_point(jnp.ones((4, 2)), jnp.ones((3, 3))), "closest_point: r must have shape"),
    (lambda: geometry.polygon_sd(jnp.ones((4, 2)), jnp.ones(3)), "polygon_sd: ring must have shape"),
    (lambda: geometry.polygon_area(jnp.ones((5, 3))), "polygon_area: ring must have shape"),
])
@pytest.mark.sanitized
def test_geometry_shape_errors(call, text):
    with pytest.raises(ValueError, match=text):
        call()


def test_target_list_matches_the_native_table():
    import pathlib
    import re

    from corvane._targets import TARGETS
    text = (pathlib.Path(__file__).parents[1] / "src/ffi/targets.hpp").read_text()
    assert TARGETS == tuple(re.findall(r'\{"(corvane_\w+)", \d+, \d+[,}]', text))
    assert [name for name, _ in kernels._core.handlers()] == [t for t in TARGETS if t in kernels.register()]


@pytest.mark.parametrize("target, outs, error, text", [
    ("corvane_logp_gausian_fwd", [((3,), np.float64)], ValueError, "unknown kernel target 'corvane_logp_gausian_fwd'"),
    ("corvane_logp_gaussian_fwd", 3, TypeError, "outs must be a sequence of .* got int"),
    ("corvane_logp_gaussian_fwd", [(3, np.float64)], TypeError, r"each result is a \(shape, dtype\) pair"),
    ("corvane_logp_gaussian_fwd", [((3,), "float6")], TypeError, r"each result is a \(shape, dtype\) pair"),
])
@pytest.mark.sanitized
def test_call_errors(target, outs, error, text):
    with pytest.raises(error, match=text):
        kernels.call(target, outs, jnp.ones(3), 0.0, 1.0)


def test_call_tells_unbuilt_targets(monkeypatch):
    """A build without some targets (this one has them all, so one is taken out of what it registered):
    calling a listed target it lacks says so, not that the name is unknown."""
    from corvane._targets import TARGETS
    built = kernels.register()
    missing = TARGETS[0]
    monkeypatch.setattr(kernels, "register", lambda: {k: v for k, v in built.items() if k != missing})
    with pytest.raises(ValueError, match=f"^{missing}: not built in this build of corvane._core$"):
        kernels.call(missing, [((1,), np.float64)], jnp.ones(1))


# ---- whole numbers in f32 in an f64 call: programs like any other -------------------------------------

# One small fixture per kind of code, count or index operand: (name, f(operand, data), the operand (f32 whole
# numbers), the data f is differentiated in (f64 in an f64 call), a refused value of the operand and the
# kernel's text refusing it). Every value is one whose f32 and f64 texts agree, so the text is the same
# whichever dtype the kernel reads.
_SQUARE = np.array([[0, 1], [1, 2], [2, 3], [3, 0]], np.float32)
_FAN = np.array([[0, 1, 4], [1, 2, 4], [2, 3, 4], [3, 0, 4]], np.float32)  # four triangles about the centre
_CORNERS = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0], [0.5, 0.5]])
_SEGMENTS = np.array([[[0.1, 0.2], [1.7, 0.9]], [[1.2, 0.1], [0.3, 1.4]]])
_RECEPTORS, _SOURCES = np.array([[100.0, 5.0, 3.0], [50.0, -4.0, 1.0]]), np.array([[0.0, 0.0, 10.0]])
_PLUME = np.array([0.1, 80.0, 0.22, 0.9, 0.12, 0.95, 0.1, 0.9, 1e-3, 40.0, 0])
_SWEPT = np.array([[0.0, 0.0], [1.0, 0.2], [2.0, -0.1]])
_EDGE_TEXT = "edges must be node indices (whole numbers from 0 to N - 1, N = 4), got 1.5 (edge 3)"
_BAD_EDGES = np.array([[0, 1], [1, 2], [2, 3], [3, 1.5]], np.float32)
_TREE = trees.make_spec(1, 1, 2, 1, [0])


def _f32_operands():
    """The fixtures, built where jax's precision mode is already set (data in the mode's default float)."""
    ray = lambda m, c, v: physics.ray_integral(v, jnp.zeros(2), c, _SEGMENTS, m)
    return [
        ("cascade steps", lambda s, w: fields.cascade(jnp.ones((1, 4)), _SQUARE.astype(int), w, s[0]),
         np.array([2], np.float32), np.full(4, 0.3), np.array([1.5], np.float32),
         "cascade: steps must be a whole number of at least 0, got 1.5"),
        ("cascade edges", lambda e, w: fields.cascade(jnp.ones((1, 4)), e, w, 2), _SQUARE, np.full(4, 0.3),
         _BAD_EDGES, f"cascade: {_EDGE_TEXT}"),
        ("laplacian edges", lambda e, w: fields.laplacian_solve(e, w, jnp.array([1.0, -0.5, 0.25, -0.75])), _SQUARE,
         np.array([1.0, 2.0, 0.5, 1.5]), _BAD_EDGES, f"laplacian_solve: {_EDGE_TEXT}"),
        ("laplacian ground", lambda g, w: fields.laplacian_solve(_SQUARE.astype(int), w,
                                                                 jnp.array([1.0, -0.5, 0.25, -0.75]), g[0]),
         np.array([2], np.float32), np.array([1.0, 2.0, 0.5, 1.5]), np.array([1.5], np.float32),
         "laplacian_solve: ground must be a node from 0 to 3 (one of the 4 nodes), got 1.5"),
        ("mesh triangles", lambda t, f: fields.mesh_interp(_CORNERS, t, f, jnp.array([[0.2, 0.3], [0.9, 0.6]])), _FAN,
         np.array([0.0, 1.0, 2.0, 0.5, 1.5]), np.where(_FAN == 4, 1.5, _FAN).astype(np.float32),
         "mesh_interp: triangles must be vertex indices (whole numbers from 0 to V - 1, V = 5), got 1.5 (triangle 0)"),
        ("edge_lengths edges", lambda e, p: fields.edge_lengths(p, e), _SQUARE, _CORNERS[:4] * 1.5, _BAD_EDGES,
         f"edge_lengths: {_EDGE_TEXT}"),
        ("green kind", lambda k, s: physics.green(_RECEPTORS, _SOURCES, s, _PLUME, k[0], 2, 3),
         np.array([physics.PUFF], np.float32), np.array([2.0]), np.array([4], np.float32),
         "green: kind must be PLUME, PUFF, FRONT or WELL (0 to 3), got 4"),
        ("green images", lambda i, s: physics.green(_RECEPTORS, _SOURCES, s, _PLUME, physics.PLUME, 2, i[0]),
         np.array([5], np.float32), np.array([2.0]), np.array([2.5], np.float32),
         "green: image count must be a whole number from 0 to 4294967295, got 2.5"),
        ("ray mode", lambda m, v: ray(m[0], jnp.array([0.5, 0.25]), v), np.array([physics.NODE], np.float32),
         np.arange(12.0).reshape(3, 4) / 7, np.array([1.5], np.float32),
         "ray_integral: mode must be CELL, NODE, MAX or ABOVE (0 to 3), got 1.5"),
        ("ray cell", lambda c, v: ray(physics.CELL, c, v), np.array([0.5, 0.25], np.float32),
         np.arange(12.0).reshape(3, 4) / 7, np.array([-0.5, 0.25], np.float32),
         "ray_integral: cell sizes must be greater than 0, got (-0.5, 0.25)"),
        ("sweep mode", lambda m, v: dynamics.sweep(_SWEPT, v, jnp.array([0.0, 0.3, 1.0, 0.1]), m[0]),
         np.array([1], np.float32), np.array([1.0, 0.5, 2.0]), np.array([0.5], np.float32),
         "sweep: mode must be 0 (added) or 1 (root-sum-square), got 0.5"),
        ("compound family", lambda c, p: dynamics.compound(p, jnp.array([0.1, 0.5, 0.4]), c[0], 5),
         np.array([1], np.float32), np.array([4.3, 0.3]), np.array([3], np.float32),
         "compound: family must be 0 (Poisson), 1 (negative binomial) or 2 (binomial), got 3"),
        ("trees tau", lambda t, p: trees.forward(jnp.array([[0.3, -0.2], [1.0, 0.5]]), p, _TREE, t[0]),
         np.array([0.5], np.float32), np.array([0.1, 0.2, -0.4, 1.5, 0.25]), np.array([-2], np.float32),
         "forward: tau must be a number greater than 0, got -2"),
    ]


def f32_operand_check():
    """Every fixture as its twin (the operand in the call's own dtype, eager) gives it, under jit, vmap,
    jax.export, shard_map (forward and gradient, the operand split over the mesh) and jit with the operand
    sharded on jax.make_mesh's default mesh; the refused value inside each with the kernel's text. Returns
    the failures. Runs in a process with four CPU devices, in either of jax's precision modes."""
    import functools
    import tempfile

    from jax.sharding import NamedSharding
    from jax.sharding import PartitionSpec as P

    mesh = jax.make_mesh((4,), ("d",), axis_types=(jax.sharding.AxisType.Auto,))
    default = jax.make_mesh((4,), ("d",))
    sharded, everywhere = NamedSharding(default, P("d")), NamedSharding(default, P())
    checks = [jax.export.DisabledSafetyCheck.custom_call(t) for t in kernels.register()]
    wide = jnp.asarray(0.0).dtype  # the call's dtype: f64 with x64, else f32
    failures = []
    for name, f, op, data, bad, text in _f32_operands():
        data = jnp.asarray(data, wide)
        loss = lambda o, d: jnp.sum(jnp.sin(f(o, d)))
        want = np.asarray(f(op.astype(wide), data))
        want_grad = np.asarray(jax.grad(loss, argnums=1)(op.astype(wide), data))

        def split(o, d):
            return f(o[0], d)[None]

        def split_grad(o, d):
            return jax.grad(lambda d: jax.lax.psum(loss(o[0], d), "d"))(d)

        def exported(fn):
            """fn exported (once, at its first call) for the operand's type and the data's, serialized and
            read back."""
            @functools.cache
            def export():
                specs = [jax.ShapeDtypeStruct(np.shape(a), jnp.asarray(a).dtype) for a in (op, data)]
                exp = jax.export.export(jax.jit(fn), disabled_checks=checks)(*specs)
                return jax.export.deserialize(exp.serialize())
            return lambda o: export().call(o, data)

        # Each program built once, then run with the operand and with the refused value.
        jitted, mapped = jax.jit(f), jax.jit(jax.vmap(f, in_axes=(0, None)))
        split_map = jax.jit(jax.shard_map(split, mesh=mesh, in_specs=(P("d"), P()), out_specs=P("d")))
        split_grad_map = jax.jit(jax.shard_map(split_grad, mesh=mesh, in_specs=(P("d"), P()), out_specs=P()))
        runs = {
            "jit": (lambda o: jitted(o, data), want),
            "vmap": (lambda o: mapped(np.stack([o] * 3), data), np.stack([want] * 3)),
            "export": (exported(f), want),
            "export of grad": (exported(jax.grad(loss, argnums=1)), want_grad),
            "shard_map": (lambda o: split_map(np.stack([o] * 4), data), np.stack([want] * 4)),
            "shard_map grad": (lambda o: split_grad_map(np.stack([o] * 4), data), 4 * want_grad),
            # the operand split over the devices where it has a row for each (else held by each), the data
            # split where they can be
            "sharded jit": (lambda o: jitted(jax.device_put(o, sharded if len(o) == 4 else everywhere),
                                             jax.device_put(data, sharded if len(data) == 4 else everywhere)), want),
        }
        for how, (run, expected) in runs.items():
            try:
                got = np.asarray(run(op))
                same = np.allclose(got, expected, rtol=1e-13, atol=0) if "grad" in how else \
                    np.array_equal(got, expected, equal_nan=True)
                if not same:
                    failures.append(f"{name}, {how}: {got} vs {expected}")
            except Exception as e:  # noqa: BLE001 - reported with the fixture's name
                failures.append(f"{name}, {how}: {type(e).__name__}: {str(e)[:400]}")
                continue
            try:
                jax.block_until_ready(run(bad))
                failures.append(f"{name}, {how}: the refused value ran")
            except Exception as e:  # noqa: BLE001 - its text is checked
                if text not in str(e):
                    failures.append(f"{name}, {how}, refused value: {type(e).__name__}: {str(e)[:400]}")
        if np.all(op == np.round(op)):  # a code, count or index as a traced integer too
            got = np.asarray(jitted(op.astype(np.int32), data))
            if not np.array_equal(got, want, equal_nan=True):
                failures.append(f"{name}, jit of int32: {got} vs {want}")
    # A program holding a call is kept by jax's persistent compilation cache (one with a host callback is not).
    name, f, op, data, *_ = _f32_operands()[1]
    with tempfile.TemporaryDirectory() as cache:
        jax.config.update("jax_compilation_cache_dir", cache)
        jax.config.update("jax_persistent_cache_min_compile_time_secs", 0.0)
        jax.config.update("jax_persistent_cache_min_entry_size_bytes", 0)
        jax.block_until_ready(jax.jit(lambda o, d: f(o, d) * 2)(op, jnp.asarray(data, wide)))
        if not os.listdir(cache):
            failures.append(f"{name}: the compiled program is not in the persistent cache")
    return failures


F32_CHECK = """
import os, sys
os.environ["XLA_FLAGS"] = "--xla_force_host_platform_device_count=4"
import jax
jax.config.update("jax_enable_x64", sys.argv[1] == "x64")
import test_transforms
for line in test_transforms.f32_operand_check():
    print(line)
print("done")
"""


@pytest.mark.parametrize("mode", ["x64", "32-bit"])
def test_f32_whole_numbers_under_every_transformation(mode):
    """f32 codes, counts and indices in an f64 call (in jax's 32-bit mode: traced f32 ones in an f32 call)
    run as their twins under every transformation: no host callback nor conditional in the program."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("JAX_COMPILATION_CACHE_DIR", None)
    out = subprocess.run([sys.executable, "-c", F32_CHECK, mode], capture_output=True, text=True, env=env, timeout=600,
                         cwd=os.path.dirname(__file__))
    assert out.returncode == 0 and out.stdout.strip().endswith("done"), out.stdout[-6000:] + out.stderr[-3000:]
    assert out.stdout.strip() == "done", out.stdout[-6000:]


def _primitives(jaxpr):
    """The names of every primitive in a traced program, its inner programs (custom rules, loops) included."""
    jaxpr = getattr(jaxpr, "jaxpr", jaxpr)
    for eqn in jaxpr.eqns:
        yield eqn.primitive.name
        for param in eqn.params.values():
            for inner in param if isinstance(param, (tuple, list)) else (param,):
                if hasattr(getattr(inner, "jaxpr", inner), "eqns"):  # a program or a closed one
                    yield from _primitives(inner)


def _held(jaxpr):
    return {p for p in _primitives(jaxpr) if "callback" in p or p in ("cond", "switch")}


def test_no_program_holds_a_host_callback_or_conditional():
    """Every public function's traced program, forward and gradient, and those of the code, count and index
    operands in f32 in an f64 call, as bools and as integers: the kernel calls and jax's own operations,
    no host callback, no conditional."""
    from api_cases import CASES, grad

    found = {}
    for name, case in CASES.items():
        found[name] = _held(jax.make_jaxpr(case.f)(*case.args))
        if case.diff:
            found[name + ", gradient"] = _held(jax.make_jaxpr(grad(case))(*case.args))
    for name, f, op, data, *_ in _f32_operands():
        loss = lambda o, d: jnp.sum(f(o, d))
        for kind in (op, op.astype(bool) if name != "ray cell" else op, op.astype(np.int32)):
            label = f"{name}, {kind.dtype}"
            found[label] = _held(jax.make_jaxpr(f)(kind, data)) | _held(jax.make_jaxpr(jax.grad(loss, 1))(kind, data))
            found[label + ", vmap"] = _held(jax.make_jaxpr(jax.vmap(f, (0, None)))(np.stack([kind] * 2), data))
    assert not any(found.values()), {k: v for k, v in found.items() if v}
    # and none in any path of the package's source
    import pathlib

    import corvane
    sources = {p.name: p.read_text() for p in pathlib.Path(corvane.__file__).parent.glob("*.py")}
    assert not [n for n, text in sources.items() if "callback" in text or "lax.cond" in text or "lax.switch" in text]
