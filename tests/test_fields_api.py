"""corvane.fields: the grid, mesh and graph kernels as JAX functions, against jax.numpy versions."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from scipy import ndimage

from corvane import fields

pytestmark = pytest.mark.sanitized  # run again against the sanitized extension

RNG = np.random.default_rng(5)


def _check_grad(f, g, args, argnums, rtol=1e-10):
    for a, b in zip(jax.grad(lambda *a: jnp.sum(jnp.sin(f(*a))), argnums)(*args),
                    jax.grad(lambda *a: jnp.sum(jnp.sin(g(*a))), argnums)(*args)):
        np.testing.assert_allclose(a, b, rtol=rtol, atol=1e-12)


@pytest.mark.parametrize("d", [2, 3])
def test_grid_interp_matches_map_coordinates_and_jax(d):
    shape = (5, 6, 7)[:d][::-1]
    values = jnp.asarray(RNG.normal(size=shape))
    origin, cell = jnp.asarray([0.5, -1.0, 2.0][:d]), jnp.asarray([0.25, 0.5, 0.3][:d])
    hi = origin + cell * (jnp.asarray(shape[::-1]) - 1)
    pts = jnp.asarray(RNG.uniform(size=(40, d))) * (hi - origin) + origin
    got = fields.grid_interp(values, pts, origin, cell)
    idx = ((pts - origin) / cell)[:, ::-1].T  # row index first
    np.testing.assert_allclose(got, ndimage.map_coordinates(np.asarray(values), np.asarray(idx), order=1),
                               rtol=1e-12)

    def ref(v, p):  # multilinear interpolation in jax.numpy
        u = jnp.clip((p - origin) / cell, 0, jnp.asarray(shape[::-1]) - 1)
        k = jnp.minimum(jnp.floor(u), jnp.asarray(shape[::-1]) - 2).astype(int)
        f = u - k
        out = 0.0
        for corner in np.ndindex(*(2,) * d):
            w = jnp.prod(jnp.stack([f[:, a] if c else 1 - f[:, a] for a, c in enumerate(corner)]), axis=0)
            out = out + w * v[tuple((k[:, a] + corner[a]) for a in reversed(range(d)))]
        return out
    _check_grad(lambda v, p: fields.grid_interp(v, p, origin, cell), ref, (values, pts), (0, 1))
    assert jax.vmap(lambda p: fields.grid_interp(values, p, origin, cell))(pts.reshape(4, 10, d)).shape == (4, 10)


def test_mesh_interp_reproduces_a_linear_field_and_its_gradient():
    vertices = jnp.asarray([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    triangles = jnp.asarray([[0, 1, 2], [0, 2, 3]])
    f = 2.0 * vertices[:, 0] - 3.0 * vertices[:, 1] + 0.5
    pts = jnp.asarray(RNG.uniform(size=(20, 2)))
    np.testing.assert_allclose(fields.mesh_interp(vertices, triangles, f, pts), 2 * pts[:, 0] - 3 * pts[:, 1] + 0.5,
                               rtol=1e-12, atol=1e-14)
    gp = jax.grad(lambda p: fields.mesh_interp(vertices, triangles, f, p).sum())(pts)
    np.testing.assert_allclose(gp, np.tile([2.0, -3.0], (20, 1)), rtol=1e-12)
    gf = jax.grad(lambda f: fields.mesh_interp(vertices, triangles, f, pts[:1]).sum())(f)
    np.testing.assert_allclose(gf.sum(), 1.0, rtol=1e-12)  # barycentric weights sum to one


def test_graph_kernels_match_jax():
    n, edges = 6, jnp.asarray([[0, 1], [1, 2], [2, 3], [3, 4], [4, 5], [5, 0], [1, 4]], jnp.float64)
    e = edges.astype(int)
    pos = jnp.asarray(RNG.normal(size=(n, 3)))
    _check_grad(lambda p: fields.edge_lengths(p, edges),
                lambda p: jnp.linalg.norm(p[e[:, 0]] - p[e[:, 1]], axis=-1), (pos,), (0,))
    x = jnp.asarray(RNG.normal(size=(2, n)))
    w = jnp.asarray(RNG.uniform(0.1, 0.5, size=7))

    def cascade_ref(x, w):
        a = jnp.zeros((n, n)).at[e[:, 1], e[:, 0]].add(w)
        out, p = x, x
        for _ in range(4):
            p = p @ a.T
            out = out + p
        return out
    _check_grad(lambda x, w: fields.cascade(x, edges, w, 4), cascade_ref, (x, w), (0, 1))
    inj = jnp.asarray(RNG.normal(size=(3, n)))

    def laplacian_ref(w, i):
        lap = jnp.zeros((n, n)).at[e[:, 0], e[:, 1]].add(-w).at[e[:, 1], e[:, 0]].add(-w)
        lap = lap - jnp.diag(lap.sum(axis=1))
        u = jnp.linalg.solve(lap[1:, 1:], i[:, 1:].T).T
        return jnp.concatenate([jnp.zeros((i.shape[0], 1)), u], axis=1)
    _check_grad(lambda w, i: fields.laplacian_solve(edges, w, i, 0), laplacian_ref, (w, inj), (0, 1), rtol=1e-9)


@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
def test_f32_whole_numbers_beyond_2_24_are_used_as_given_or_refused(jit):
    """f32 holds every whole number only up to 2^24: an index or count beyond it that f32 holds is used as
    given, one it does not hold is refused (traced, it reaches the kernel as NaN), never its neighbour."""
    n = 2**24 + 3
    pos = np.zeros((n, 1), np.float32)
    pos[-3:, 0] = [5.0, 10.0, 20.0]  # nodes 2^24, 2^24 + 1, 2^24 + 2
    lengths, cascade = (jax.jit(f) if jit else f for f in (fields.edge_lengths, fields.cascade))
    np.testing.assert_array_equal(lengths(pos, np.array([[0, n - 1], [n - 3, 0]])), [20.0, 5.0])
    # Along two edges that swap the nodes, x + A x + ... + A^s x holds s // 2 + 1 and (s + 1) // 2.
    swap = (jnp.array([1.0, 0.0], jnp.float32), np.array([[0, 1], [1, 0]]), jnp.ones(2, jnp.float32))
    s = 2**24 + 2
    np.testing.assert_array_equal(cascade(*swap, s), [s // 2 + 1, (s + 1) // 2])
    for call in (lambda: lengths(pos, np.array([[0, n - 2]])), lambda: cascade(*swap, 2**24 + 1)):
        with pytest.raises(Exception, match="holds exactly|NaN"):
            jax.block_until_ready(call())


@pytest.mark.parametrize("call, text", [
    (lambda: fields.grid_interp(jnp.ones((3, 3)), jnp.ones((4, 4)), jnp.zeros(2), jnp.ones(2)), "grid_interp: points"),
    (lambda: fields.grid_interp(jnp.ones((3, 3)), jnp.ones((4, 2)), jnp.zeros(3), jnp.ones(2)), "origin must have shape"),
    (lambda: fields.mesh_interp(jnp.ones((3, 2)), jnp.ones((1, 3)), jnp.ones(2), jnp.ones((1, 2))), "one value per vertex"),
    (lambda: fields.edge_lengths(jnp.ones((3, 2)), jnp.ones(4)), r"edges must have shape \[E, 2\]"),
    (lambda: fields.cascade(jnp.ones(3), jnp.zeros((2, 2)), jnp.ones(3), 2), "one value per edge"),
    (lambda: fields.laplacian_solve(jnp.zeros((2, 2)), jnp.ones((2, 2)), jnp.ones((3, 4))), "batch sizes 2 of weights and 3 of injections"),
])
def test_wrapper_errors(call, text):
    with pytest.raises(ValueError, match=text):
        call()
