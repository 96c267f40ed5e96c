"""Shapley-value targets: exact values and interactions from a full coalition table, kernel SHAP and
permutation estimates with their standard errors."""

import itertools
import math
import warnings
from fractions import Fraction

import numpy as np
import pytest

from helpers import assert_same_bits_on_one_cpu, kernel_error, run_kernel

pytestmark = pytest.mark.sanitized  # run again against the sanitized extension

def failure(target, outs, *operands):
    """The whole error text of a call: the message stands alone, without the target name."""
    return kernel_error(target, outs, *operands).removeprefix("INVALID_ARGUMENT: ")

DTYPES = [np.float64, np.float32]


@pytest.fixture(params=DTYPES, ids=["f64", "f32"])
def dtype(request):
    return request.param


def exact(values, dtype=np.float64, run=run_kernel, d=None, K=None):
    values = np.asarray(values, dtype)
    K = values.shape[-1] if K is None else K
    d = int(round(math.log2(values.size // K))) if d is None else d
    return run("corvane_shapley_exact", [((d, K), dtype), ((d, d, K), dtype)], values)


def kernel(masks, values, ends, ctl, dtype=np.float64, run=run_kernel, out=None):
    masks, values = np.asarray(masks, dtype), np.asarray(values, dtype)
    ends, ctl = np.asarray(ends, dtype), np.asarray(ctl, dtype)
    out = (masks.shape[-1], ends.size // 2) if out is None else out
    return run("corvane_shapley_kernel", [(out, dtype)], masks, values, ends, ctl)[0]


def permutation(perms, chain, dtype=np.float64, run=run_kernel):
    perms, chain = np.asarray(perms, dtype), np.asarray(chain, dtype)
    shape = (perms.shape[-1], chain.shape[-1])
    return run("corvane_shapley_permutation", [(shape, dtype), (shape, dtype)], perms, chain)


# ------------------------------------------------------------------ references

def brute_shapley(v, d):
    """Shapley values and interaction indices of one output by enumeration, exact in fractions."""
    v = [Fraction(float(x)) for x in v]
    fact = math.factorial
    phi, inter = [Fraction(0)] * d, [[Fraction(0)] * d for _ in range(d)]
    for S in range(2 ** d):
        s = bin(S).count("1")
        for i in range(d):
            if S >> i & 1:
                continue
            phi[i] += Fraction(fact(s) * fact(d - 1 - s), fact(d)) * (v[S | 1 << i] - v[S])
            for j in range(i + 1, d):
                if S >> j & 1:
                    continue
                w = Fraction(fact(s) * fact(d - 2 - s), fact(d - 1))
                inter[i][j] += w * (v[S | 1 << i | 1 << j] - v[S | 1 << i] - v[S | 1 << j] + v[S])
                inter[j][i] = inter[i][j]
    return np.array([float(x) for x in phi]), np.array([[float(x) for x in r] for r in inter])


def ordered_exact(v, d):
    """Exact values of one output with the terms in the documented order (bit reference)."""
    w = [1.0 / d]
    for s in range(1, d):
        w.append((w[-1] * s) / (d - s))
    phi = []
    for i in range(d):
        acc = 0.0
        for S in range(2 ** d):
            if not S >> i & 1:
                acc = acc + (v[S | 1 << i] - v[S]) * w[bin(S).count("1")]
        phi.append(acc)
    inter = np.zeros((d, d))
    if d >= 2:
        u = [1.0 / (d - 1)]
        for s in range(1, d - 1):
            u.append((u[-1] * s) / (d - 1 - s))
        for i in range(d):
            for j in range(i + 1, d):
                acc = 0.0
                for S in range(2 ** d):
                    if not (S >> i & 1 or S >> j & 1):
                        t = ((v[S | 1 << i | 1 << j] - v[S | 1 << i]) - v[S | 1 << j]) + v[S]
                        acc = acc + t * u[bin(S).count("1")]
                inter[i, j] = inter[j, i] = acc
    return np.array(phi), inter


def ordered_kernel(masks, values, ends, ctl):
    """Kernel SHAP with every output fitted anew, in the documented order (bit reference)."""
    M, d = masks.shape
    K = values.shape[1]
    out = np.zeros((d, K))
    for k in range(K):
        base, full = float(ends[k]), float(ends[K + k])
        delta = full - base
        if d == 1:
            out[0, k] = delta
            continue
        n = d - 1
        A, b = [[0.0] * n for _ in range(n)], [0.0] * n
        for m in range(M):
            row = [float(x) for x in masks[m]]
            s = sum(x != 0 for x in row)
            if s in (0, d):
                continue
            if ctl != 0:
                w = 1.0
            else:
                c = 1.0
                for i in range(1, s + 1):
                    c = ((d - i + 1) * c) / i
                w = (d - 1) / ((d - s) * (s * c))
            z = row[d - 1]
            t = (float(values[m, k]) - base) - delta * z
            for j in range(n):
                e = row[j] - z
                if e == 0:
                    continue
                q = e * w
                b[j] = t * q + b[j]
                for l in range(n):
                    A[j][l] = (row[l] - z) * q + A[j][l]
        L = [[0.0] * n for _ in range(n)]
        for i in range(n):
            p = A[i][i]
            for l in range(i):
                p = p - L[i][l] * L[i][l]
            assert p > 1e-300
            L[i][i] = math.sqrt(p)
            for r in range(i + 1, n):
                x = A[r][i]
                for l in range(i):
                    x = x - L[r][l] * L[i][l]
                L[r][i] = x / L[i][i]
        y = [0.0] * n
        for i in range(n):
            x = b[i]
            for l in range(i):
                x = x - L[i][l] * y[l]
            y[i] = x / L[i][i]
        for i in reversed(range(n)):
            x = y[i]
            for l in range(i + 1, n):
                x = x - L[l][i] * y[l]
            y[i] = x / L[i][i]
        acc = 0.0
        for j in range(n):
            acc = acc + y[j]
        out[:n, k] = y
        out[n, k] = delta - acc
    return out


def all_coalitions(d):
    """Every coalition but the empty and the full one, as mask rows."""
    return np.array([[S >> j & 1 for j in range(d)] for S in range(1, 2 ** d - 1)], float)


# ------------------------------------------------------------------ exact

@pytest.mark.parametrize("d, K", [(1, 1), (2, 3), (3, 1), (5, 2), (6, 1)])
def test_exact_matches_enumeration(d, K, dtype, run):
    rng = np.random.default_rng(d * 10 + K)
    table = rng.normal(size=(2 ** d, K)).astype(dtype)
    phi, inter = exact(table, dtype, run)
    assert phi.dtype == dtype and inter.dtype == dtype
    for k in range(K):
        col = table[:, k].astype(np.float64)
        want_phi, want_inter = brute_shapley(col, d)
        tol = 1e-13 if dtype == np.float64 else 1e-6
        np.testing.assert_allclose(phi[:, k], want_phi, rtol=tol, atol=tol)
        np.testing.assert_allclose(inter[:, :, k], want_inter, rtol=tol, atol=tol)
        # the documented order of terms, to the bit (f32: the f64 result rounded once)
        ord_phi, ord_inter = ordered_exact(list(col), d)
        assert np.array_equal(phi[:, k], ord_phi.astype(dtype))
        assert np.array_equal(inter[:, :, k], ord_inter.astype(dtype))
        # efficiency; the diagonal carries no main effect
        assert phi[:, k].astype(np.float64).sum() == pytest.approx(col[-1] - col[0], abs=1e-12 if dtype == np.float64 else 1e-5)
        assert not np.diagonal(inter[:, :, k]).any()


def test_exact_small_cases():
    # d = 1: phi = v({0}) - v({}); one zero interaction per output
    phi, inter = exact([[1.0, 5.0], [4.0, -1.0]])
    assert phi.tolist() == [[3.0, -6.0]] and inter.tolist() == [[[0.0, 0.0]]]
    # d = 2, rows {}, {0}, {1}, {0,1}
    v = [1.0, 2.0, 4.0, 11.0]
    phi, inter = exact(np.array(v)[:, None])
    assert phi[:, 0].tolist() == [(2 - 1) / 2 + (11 - 4) / 2, (4 - 1) / 2 + (11 - 2) / 2]
    assert inter[:, :, 0].tolist() == [[0.0, 6.0], [6.0, 0.0]]


def test_exact_reads_shapes_by_count():
    table = np.random.default_rng(1).normal(size=(2, 4, 3))  # 8 rows of K = 3: d = 3
    phi, inter = run_kernel("corvane_shapley_exact", [((9,), np.float64), ((27,), np.float64)], table)
    ref_phi, ref_inter = exact(table.reshape(8, 3))
    assert np.array_equal(phi, ref_phi.ravel()) and np.array_equal(inter, ref_inter.ravel())


def serial_sum(terms):
    acc = 0.0
    for t in terms:
        acc = acc + t
    return acc


def test_exact_on_the_pool_keeps_each_terms_order():
    rng = np.random.default_rng(5)
    d, K = 12, 3
    table = rng.normal(size=(2 ** d, K))
    phi, inter = exact(table)
    w, u = [1.0 / d], [1.0 / (d - 1)]
    for s in range(1, d):
        w.append((w[-1] * s) / (d - s))
    for s in range(1, d - 1):
        u.append((u[-1] * s) / (d - 1 - s))
    w, u = np.array(w), np.array(u)
    pc = np.array([bin(S).count("1") for S in range(2 ** d)])
    S = np.arange(2 ** d)
    for i in (0, 11):
        Si = S[(S >> i & 1) == 0]
        for k in range(K):
            assert phi[i, k] == serial_sum((table[Si | 1 << i, k] - table[Si, k]) * w[pc[Si]])
    i, j = 3, 11
    Sij = S[((S >> i & 1) == 0) & ((S >> j & 1) == 0)]
    for k in range(K):
        t = ((table[Sij | 1 << i | 1 << j, k] - table[Sij | 1 << i, k]) - table[Sij | 1 << j, k]) + table[Sij, k]
        assert inter[i, j, k] == inter[j, i, k] == serial_sum(t * u[pc[Sij]])
    np.testing.assert_allclose(phi.sum(0), table[-1] - table[0], rtol=1e-12, atol=1e-12)


def pooled_cases(call):
    """Exact values over enough coalitions to be split over the pool."""
    table = np.random.default_rng(8).normal(size=(2 ** 15, 2))
    return call("corvane_shapley_exact", [((15, 2), np.float64), ((15, 15, 2), np.float64)], table)


def test_exact_does_not_depend_on_thread_count():
    assert_same_bits_on_one_cpu(pooled_cases)
@pytest.mark.parametrize(
    "shape, outs, message",
    [
        ((4, 0), ((1,), (1,)), "shapley: values must be [2^d, K]"),
        ((), ((1,), (1,)), "shapley: value count must be 2^d with 1 <= d <= 24"),
        ((8,), ((1,), (1,)), "shapley: value count must be 2^d with 1 <= d <= 24"),  # K = 8, one row
        ((0, 3), ((1,), (1,)), "shapley: value count must be 2^d with 1 <= d <= 24"),
        ((6, 1), ((1,), (1,)), "shapley: value count must be 2^d with 1 <= d <= 24"),
        ((3, 4, 2), ((1,), (1,)), "shapley: value count must be 2^d with 1 <= d <= 24"),
        ((2 ** 25, 1), ((25,), (625,)), "shapley: value count must be 2^d with 1 <= d <= 24"),
        ((8, 2), ((3, 1), (3, 3, 2)), "shapley: outputs must be [d, K] and [d, d, K]"),
        ((8, 2), ((3, 2), (3, 3, 1)), "shapley: outputs must be [d, K] and [d, d, K]"),
    ],
)
def test_exact_errors(shape, outs, message):
    values = np.zeros(shape, np.float32)
    assert failure("corvane_shapley_exact", [(o, np.float32) for o in outs], values) == message


# ------------------------------------------------------------------ kernel SHAP

@pytest.mark.parametrize("d, K", [(2, 1), (3, 2), (5, 1), (7, 3)])
@pytest.mark.parametrize("ctl", [0.0, 1.0])
def test_kernel_matches_documented_order(d, K, ctl, dtype, run):
    rng = np.random.default_rng(d + 7 * K)
    M = 3 * d + 4
    masks = (rng.random((M, d)) < 0.5).astype(float)
    masks[:, -1][::3] = 0.5  # entries enter the fit as the numbers they are
    masks[0] = 0.0  # skipped: empty
    masks[1] = 1.0  # skipped: full
    masks[2:2 + d] = np.eye(d)
    values = rng.normal(size=(M, K))
    ends = rng.normal(size=(2, K))
    got = kernel(masks, values, ends, [ctl], dtype, run)
    cast = [np.asarray(a, dtype).astype(np.float64) for a in (masks, values, ends)]
    want = ordered_kernel(cast[0], cast[1], cast[2].ravel(), ctl)
    assert np.array_equal(got, want.astype(dtype))
    np.testing.assert_allclose(got.astype(np.float64).sum(0), cast[2][1] - cast[2][0], rtol=1e-5, atol=1e-5)


def test_kernel_with_every_coalition_is_exact_shapley():
    rng = np.random.default_rng(3)
    d, K = 6, 2
    table = rng.normal(size=(2 ** d, K))
    masks = all_coalitions(d)
    rows = masks.astype(int) @ (1 << np.arange(d))
    got = kernel(masks, table[rows], np.stack([table[0], table[-1]]), [0.0])
    phi, _ = exact(table)
    np.testing.assert_allclose(got, phi, rtol=1e-10, atol=1e-12)


def test_kernel_matches_shap_kernel_explainer():
    with warnings.catch_warnings():  # shap's plotting colours use soon-deprecated matplotlib calls
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        import shap

    rng = np.random.default_rng(4)
    d = 5
    W = rng.normal(size=(d, d))
    model = lambda X: np.tanh(X @ W).sum(1) + X[:, 0] * X[:, 1]
    background = rng.normal(size=(1, d))
    x = rng.normal(size=(1, d))
    explainer = shap.KernelExplainer(model, background)
    ref = explainer.shap_values(x, nsamples=2 ** d - 2, silent=True)[0]
    masks = all_coalitions(d)
    values = model(np.where(masks > 0, x, background))
    ends = [model(background)[0], model(x)[0]]
    got = kernel(masks, values[:, None], ends, [0.0])[:, 0]
    np.testing.assert_allclose(got, ref, rtol=1e-8, atol=1e-10)


def test_kernel_small_cases():
    # d = 1: full - base whatever the samples hold
    assert kernel([[np.nan], [3.0]], [[np.nan], [1.0]], [1.0, 4.5], [0.0]).tolist() == [[3.5]]
    # d >= 2: a NaN mask is no coalition, so every estimate is NaN (not a fit that fails for want of samples)
    for masks in ([[np.nan, 0.0], [0.0, 1.0]], [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, np.nan]]):
        assert np.isnan(kernel(masks, [[1.0]] * len(masks), [0.0, 1.0], [1.0])).all()
    # d = 2, the two one-player coalitions, any ctl: the exact Shapley value
    for ctl in (0.0, 1.0, np.nan):
        got = kernel([[1.0, 0.0], [0.0, 1.0]], [[5.0], [2.0]], [1.0, 10.0], [ctl])
        phi0 = ((5.0 - 1.0) + (10.0 - 2.0)) / 2
        assert got[:, 0] == pytest.approx([phi0, 9.0 - phi0], rel=1e-15)


@pytest.mark.parametrize(
    "masks, values, ends, ctl, out, message",
    [
        ([[1.0, 0.0]], [[1.0]], [1.0, 2.0, 3.0], [0.0], (2, 1), "kernel shap: ends must be [2, K], values [M, K] and ctl [1]"),
        ([[1.0, 0.0]], [[1.0]], np.zeros(0), [0.0], (2, 1), "kernel shap: ends must be [2, K], values [M, K] and ctl [1]"),
        ([[1.0, 0.0]], [[1.0, 2.0, 3.0]], [[0.0, 0.0], [1.0, 1.0]], [0.0], (2, 2), "kernel shap: ends must be [2, K], values [M, K] and ctl [1]"),
        ([[1.0, 0.0]], [[1.0]], [0.0, 1.0], [0.0, 0.0], (2, 1), "kernel shap: ends must be [2, K], values [M, K] and ctl [1]"),
        ([[1.0, 0.0]], np.zeros((0, 1)), [0.0, 1.0], [0.0], (2, 1), "kernel shap: masks must be [M, d]"),
        (np.ones(3), [[1.0], [2.0]], [0.0, 1.0], [0.0], (2, 1), "kernel shap: masks must be [M, d]"),
        # no players at all: refused as a masks fault (before the output check)
        (np.zeros((2, 0)), [[1.0], [2.0]], [0.0, 1.0], [0.0], (1, 1), "kernel shap: masks must be [M, d]"),
        ([[1.0, 0.0]], [[1.0]], [0.0, 1.0], [0.0], (3, 1), "kernel shap: output must be [d, K]"),
        # the normal matrix would need (d - 1)^2 doubles: refused, not allocated
        (np.zeros((1, 8194)), [[1.0]], [0.0, 1.0], [0.0], (8194, 1), "kernel shap: 8194 players exceed the limit of 8193"),
        # only empty and full coalitions, a player never apart from the last one
        ([[0.0, 0.0], [1.0, 1.0]], [[1.0], [2.0]], [0.0, 1.0], [0.0], (2, 1),
         "kernel shap: coalitions do not identify every player, add more samples"),
        ([[1.0, 0.0, 0.0], [0.0, 1.0, 1.0]], [[1.0], [2.0]], [0.0, 1.0], [1.0], (3, 1),
         "kernel shap: coalitions do not identify every player, add more samples"),
    ],
)
def test_kernel_errors(masks, values, ends, ctl, out, message, dtype):
    ops = [np.asarray(a, dtype) for a in (masks, values, ends, ctl)]
    assert failure("corvane_shapley_kernel", [(out, dtype)], *ops) == message


def test_kernel_pivot_threshold():
    # one sample (e, 0) of d = 2: the only pivot is e * e; at or below 1e-300 it fails, even though
    # it is positive
    def solve(e):
        return kernel([[e, 0.0]], [[1.0]], [0.0, 1.0], [1.0])
    assert np.isfinite(solve(math.sqrt(1e-299))).all()
    assert failure("corvane_shapley_kernel", [((2, 1), np.float64)], np.array([[math.sqrt(1e-301), 0.0]]),
                   np.array([[1.0]]), np.array([0.0, 1.0]), np.array([1.0])) == (
        "kernel shap: coalitions do not identify every player, add more samples")


# ------------------------------------------------------------------ permutation

def test_permutation_full_enumeration_is_exact_shapley(dtype):
    rng = np.random.default_rng(6)
    d, K = 4, 2
    table = rng.normal(size=(2 ** d, K)).astype(dtype).astype(np.float64)
    perms = np.array(list(itertools.permutations(range(d))), float)
    chain = np.stack([table[[sum(1 << p for p in row[:l]) for l in range(d + 1)]] for row in perms.astype(int)])
    mean, se = permutation(perms, chain, dtype)
    phi, _ = exact(table)
    tol = 1e-13 if dtype == np.float64 else 1e-5
    np.testing.assert_allclose(mean, phi, rtol=tol, atol=tol)
    contrib = np.zeros((len(perms), d, K))
    for m, row in enumerate(perms.astype(int)):
        for l, p in enumerate(row):
            contrib[m, p] = chain[m, l + 1] - chain[m, l]
    want_se = contrib.std(0, ddof=1) / np.sqrt(len(perms))
    np.testing.assert_allclose(se, want_se, rtol=tol, atol=tol)
    np.testing.assert_allclose(mean.astype(np.float64).sum(0), table[-1] - table[0], rtol=tol, atol=tol)


def test_permutation_cases(run):
    # one chain: its contributions, standard errors 0
    mean, se = permutation([[2.0, -0.0, 1.0]], [[[0.0], [1.0], [3.0], [7.0]]], run=run)
    assert mean[:, 0].tolist() == [2.0, 4.0, 1.0] and se.tolist() == [[0.0]] * 3
    # two chains: means over both, standard errors from the deviations of each contribution
    mean, se = permutation([[0.0, 1.0, 2.0], [2.0, 0.0, 1.0]],
                           [[[0.0], [1.0], [3.0], [6.0]], [[0.0], [2.0], [2.0], [3.0]]], run=run)
    assert mean[:, 0].tolist() == [(1.0 + 0.0) / 2, (2.0 + 1.0) / 2, (3.0 + 2.0) / 2]
    assert se[:, 0].tolist() == [math.sqrt(0.5 / 2.0)] * 3


@pytest.mark.parametrize(
    "perms, chain, outs, message",
    [
        (np.zeros((2, 0)), np.zeros((2, 1, 1)), ((1, 1), (1, 1)), "permutation shapley: perms must be [M, d]"),
        (np.zeros((1, 2)), np.zeros((1, 3, 0)), ((2, 1), (2, 1)), "permutation shapley: perms must be [M, d]"),
        (np.zeros((0, 2)), np.zeros((1, 3, 1)), ((2, 1), (2, 1)),
         "permutation shapley: chain must be [M, d + 1, K] and outputs [d, K]"),
        ([[0.0, 1.0]], np.zeros((1, 2, 1)), ((2, 1), (2, 1)),
         "permutation shapley: chain must be [M, d + 1, K] and outputs [d, K]"),
        ([[0.0, 1.0]], np.zeros((1, 3, 1)), ((2, 1), (3, 1)),
         "permutation shapley: chain must be [M, d + 1, K] and outputs [d, K]"),
    ] + [
        # as the wrapper refuses them, quoting the value as given
        ([[0.0, 1.0, bad]], np.zeros((1, 4, 1)), ((3, 1), (3, 1)),
         f"permutation: perms must be whole numbers of at least 0, got {text}")
        for bad, text in ((2.5, "2.5"), (-1.0, "-1"), (np.nan, "NaN"), (np.inf, "inf"), (0.1, "0.1"))
    ] + [
        # rows that are not permutations credit a player twice and another never: refused, quoted whole
        (rows, np.zeros((len(rows), 4, 1)), ((3, 1), (3, 1)),
         f"permutation: perms rows must be permutations of 0 ... 2, got {text}")
        for rows, text in (([[0.0, 0.0, 2.0]], "[0, 0, 2] (row 0)"),
                           ([[0.0, 1.0, 2.0], [2.0, 1.0, 2.0]], "[2, 1, 2] (row 1)"),
                           ([[1.0, 2.0, -0.0], [1.0, 1.0, 1.0]], "[1, 1, 1] (row 1)"),
                           ([[0.0, 1.0, 3.0]], "[0, 1, 3] (row 0)"),
                           ([[0.0, 1.0, 1e20]], "[0, 1, 1e+20] (row 0)"))
    ],
)
def test_permutation_errors(perms, chain, outs, message, dtype):
    ops = [np.asarray(perms, dtype), np.asarray(chain, dtype)]
    assert failure("corvane_shapley_permutation", [(o, dtype) for o in outs], *ops) == message


# ------------------------------------------------------------------ Python functions

def test_python_functions_and_vmap():
    import jax
    import jax.numpy as jnp

    from corvane import shapley

    rng = np.random.default_rng(9)
    d = 4
    tables = rng.normal(size=(3, 2 ** d))
    phi, inter = shapley.exact(tables[0])
    ref_phi, ref_inter = exact(tables[0][:, None])
    assert np.array_equal(phi, ref_phi[:, 0]) and np.array_equal(inter, ref_inter[:, :, 0])
    batched = jax.vmap(lambda t: shapley.exact(t)[0])(jnp.asarray(tables))
    assert np.array_equal(batched[2], shapley.exact(tables[2])[0])
    masks = np.asarray(shapley.coalition_masks(d))
    assert masks.shape == (16, 4) and masks[5].tolist() == [1, 0, 1, 0]
    est = shapley.kernel(masks[1:-1], tables[0][1:-1], tables[0][0], tables[0][-1])
    np.testing.assert_allclose(est, phi, rtol=1e-10, atol=1e-12)
    perms = np.array(list(itertools.permutations(range(d))))
    chain = np.stack([tables[0][np.concatenate([[0], np.cumsum(1 << p)])] for p in perms])
    mean, se = shapley.permutation(perms, chain)
    np.testing.assert_allclose(mean, phi, rtol=1e-12, atol=1e-12)
    assert mean.shape == se.shape == (d,)
