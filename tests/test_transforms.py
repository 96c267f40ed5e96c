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

from corvane import geometry, kernels, univariate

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
