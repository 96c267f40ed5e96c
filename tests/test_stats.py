"""Statistics targets: CRPS, WAIC, PSIS-LOO, Sobol indices, Monte Carlo errors, calibration,
covariance summaries."""

import warnings
from fractions import Fraction

import numpy as np
import pytest
import scipy.special
import scipy.stats

from helpers import assert_same_bits_on_one_cpu, kernel_error, run_kernel

DTYPES = [np.float64, np.float32]


@pytest.fixture(params=DTYPES, ids=["f64", "f32"])
def dtype(request):
    return request.param


def call(target, out_shapes, *operands, dtype=np.float64):
    ops = [np.asarray(o, dtype) for o in operands]
    return run_kernel(target, [(s, dtype) for s in out_shapes], *ops)


def error(target, out_shapes, *operands, dtype=np.float64):
    ops = [np.asarray(o, dtype) for o in operands]
    return kernel_error(target, [(s, dtype) for s in out_shapes], *ops)


# ---------------------------------------------------------------- CRPS

def test_crps_matches_properscoring(run, dtype):
    import properscoring
    rng = np.random.default_rng(0)
    ens = rng.normal(size=(20, 15))
    obs = rng.normal(size=20)
    ens[3, 4] = np.nan  # non-finite members are ignored
    ens[5, :2] = np.inf
    (score,) = run("corvane_stats_crps", [(obs.shape, dtype)], ens.astype(dtype), obs.astype(dtype),
                   np.zeros(1, dtype))
    e64, o64 = ens.astype(dtype).astype(np.float64), obs.astype(dtype).astype(np.float64)
    ref = np.array([properscoring.crps_ensemble(o64[i], e64[i][np.isfinite(e64[i])]) for i in range(20)])
    np.testing.assert_allclose(score, ref, rtol=1e-11 if dtype == np.float64 else 1e-4, atol=1e-12)
    (fair,) = run("corvane_stats_crps", [(obs.shape, dtype)], ens.astype(dtype), obs.astype(dtype),
                  np.ones(1, dtype))
    # the fair form: E|X - y| - sum|X_i - X_j| / (2 m (m - 1))
    for i in range(20):
        v = e64[i][np.isfinite(e64[i])]
        m = v.size
        want = np.mean(np.abs(v - o64[i])) - np.abs(v[:, None] - v[None, :]).sum() / (2 * m * (m - 1))
        np.testing.assert_allclose(fair[i], want, rtol=1e-10 if dtype == np.float64 else 1e-4, atol=1e-6)


@pytest.mark.parametrize(
    "members, y, flag, expected",
    [
        ([1.0, 2.0, 3.0], 2.0, [0.0], 2.0 / 9.0),
        ([1.0, 2.0, 3.0], 2.0, [1.0], 0.0),
        ([1.0, 2.0, 3.0], 2.0, [0.5], 2.0 / 9.0),  # exactly 0.5: standard
        ([1.0, 2.0, 3.0], 2.0, [0.5000001], 0.0),
        ([1.0, 2.0, 3.0], 2.0, [], 2.0 / 9.0),
        ([1.0, 2.0, 3.0], 2.0, [np.nan], 2.0 / 9.0),
        ([1.0, np.nan, 3.0, np.inf], 2.0, [0.0], 0.5),  # scored as [1, 3]
        ([4.0, np.nan], 1.5, [1.0], 2.5),  # one finite member: |x - y| in either form
    ],
)
@pytest.mark.sanitized
def test_crps_cases(members, y, flag, expected):
    (s,) = call("corvane_stats_crps", [(1,)], members, [y], flag)
    assert s[0] == pytest.approx(expected, abs=1e-15)


def crps_exact(members, y, fair):
    """The score in exact rationals on the values as the kernel sees them: E|X - y| - E|X - X'| / 2, the
    pair sum taken over the sorted members (sum (2k - n + 1) v_k is half the sum over ordered pairs)."""
    v = sorted(Fraction(float(x)) for x in members)
    y, n = Fraction(float(y)), len(v)
    pairs = sum((2 * k - n + 1) * x for k, x in enumerate(v))
    return sum(abs(x - y) for x in v) / n - pairs / ((n - 1) * n if fair else n * n)


@pytest.mark.parametrize("offset", [0.0, 280.0, 1e5, 101325.0, 1e6])
@pytest.mark.parametrize("fair", [0, 1], ids=["standard", "fair"])
def test_crps_far_from_zero(run, dtype, offset, fair):
    # 200 members spread over 0.5 about a large value (kelvin, pascal): the score is about 0.1 and must
    # keep its digits wherever the data sit.
    import properscoring
    rng = np.random.default_rng(int(offset) + fair)
    ens = (offset + rng.uniform(-0.25, 0.25, size=(30, 200))).astype(dtype)
    obs = (offset + rng.uniform(-0.4, 0.4, size=30)).astype(dtype)
    (score,) = run("corvane_stats_crps", [(obs.shape, dtype)], ens, obs, np.full(1, fair, dtype))
    want = np.array([float(crps_exact(ens[i], obs[i], fair)) for i in range(30)])
    np.testing.assert_allclose(score, want, rtol=2e-14 if dtype == np.float64 else 1e-5)
    if not fair:
        ref = properscoring.crps_ensemble(obs.astype(np.float64), ens.astype(np.float64))
        np.testing.assert_allclose(score, ref, rtol=1e-8 if dtype == np.float64 else 1e-5)


def test_crps_translation_invariant(dtype):
    # Members and observations on a grid of 1/16 (many ties), translated by amounts that keep every value
    # exact in f32: the same differences, so the same score bit for bit.
    rng = np.random.default_rng(17)
    ens = rng.integers(-4, 5, size=(25, 200)) / 16
    obs = rng.integers(-6, 7, size=25) / 16
    scores = [call("corvane_stats_crps", [(25,)], ens + t, obs + t, [fair], dtype=dtype)[0]
              for t in (0.0, 280.0, 1e5, 101325.0, 1e6) for fair in (0.0, 1.0)]
    for i, s in enumerate(scores):
        np.testing.assert_array_equal(s, scores[i % 2])
    want = [float(crps_exact(ens[i], obs[i], False)) for i in range(25)]
    np.testing.assert_allclose(scores[0], want, rtol=1e-15 if dtype == np.float64 else 1e-6)


# ---------------------------------------------------------------- WAIC and PSIS-LOO

def log_likelihood(S, N, seed=0):
    rng = np.random.default_rng(seed)
    mu = rng.normal(0.0, 0.3, size=(S, 1))
    y = rng.normal(size=N)
    return scipy.stats.norm.logpdf(y[None, :], loc=mu, scale=1.0)


def test_waic_matches_arviz(run, dtype):
    import arviz as az
    ll = log_likelihood(400, 30)
    summary, pointwise = run("corvane_stats_waic", [((5,), dtype), ((30,), dtype)], ll.astype(dtype))
    ll64 = ll.astype(dtype).astype(np.float64)
    idata = az.from_dict(log_likelihood={"y": ll64[None]})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = az.waic(idata, pointwise=True)
    # arviz takes the posterior variance with divisor S; ours uses S - 1. Both share lppd.
    lppd = ref.waic_i.values + ll64.var(axis=0)
    ours_lppd = pointwise.astype(np.float64) + ll64.var(axis=0, ddof=1)
    tol = dict(rtol=1e-10, atol=1e-10) if dtype == np.float64 else dict(rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(ours_lppd, lppd, **tol)
    np.testing.assert_allclose(summary[0], pointwise.astype(np.float64).sum(), **tol)
    np.testing.assert_allclose(summary[1], np.sqrt(30 * pointwise.astype(np.float64).var(ddof=1)), **tol)
    np.testing.assert_allclose(summary[2], ll64.var(axis=0, ddof=1).sum(), **tol)
    np.testing.assert_allclose(summary[3], -2 * summary[0], **tol)
    assert summary[4] == 30


def mixed_columns(S, N, seed):
    """S x N log-likelihoods whose columns differ in kind from their neighbours: ordinary, constant (0.1,
    whose rounded mean is off), heavy-tailed, far from 0, and columns holding -inf, +inf or NaN draws."""
    rng = np.random.default_rng(seed)
    ll = scipy.stats.norm.logpdf(rng.normal(size=(S, N)))
    kinds = rng.permutation(N) % 6
    for j, kind in enumerate(kinds):
        if kind == 1:
            ll[:, j] = 0.1
        elif kind == 2:
            ll[:, j] = -np.abs(rng.standard_cauchy(S)) * 100
        elif kind == 3:
            ll[:, j] += 1e4 * rng.normal()
        elif kind == 4:
            ll[rng.integers(S), j] = [-INF, INF, NAN][j % 3]
    return ll


@pytest.mark.parametrize("shape", [pytest.param((3, 5), marks=pytest.mark.sanitized), (37, 19), (400, 9)],
                         ids=str)
def test_waic_columns_are_independent(run, dtype, shape):
    # Each observation's values are those of its column alone, whatever its neighbours hold and wherever
    # it falls among the columns worked together; p is their sum in observation order.
    S, N = shape
    ll = mixed_columns(S, N, seed=S + N).astype(dtype)
    summary, pointwise = run("corvane_stats_waic", [((5,), dtype), ((N,), dtype)], ll)
    alone = [run("corvane_stats_waic", [((5,), dtype), ((1,), dtype)], ll[:, [j]].copy()) for j in range(N)]
    np.testing.assert_array_equal(pointwise, [pw[0] for _, pw in alone])
    ll64 = ll.astype(np.float64)
    finite = np.isfinite(ll64).all(axis=0)
    var = ll64[:, finite].var(axis=0, ddof=1)
    want = scipy.special.logsumexp(ll64[:, finite], axis=0) - np.log(S) - var
    tol = dict(rtol=1e-12, atol=1e-12) if dtype == np.float64 else dict(rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(pointwise[finite], want, **tol)
    assert np.isnan(pointwise[~finite]).all() and np.isnan(summary[2]) == (not finite.all())
    if finite.all():
        np.testing.assert_allclose(summary[2], var.sum(), **tol)
    constant = (ll64 == ll64[0]).all(axis=0)
    assert constant.any() and all(alone[j][0][2] == 0 for j in np.flatnonzero(constant))


@pytest.mark.sanitized
def test_waic_small_cases():
    a, b = 0.3, -1.2
    summary, pointwise = call("corvane_stats_waic", [(5,), (1,)], [[a], [b]])
    want = np.log((np.exp(a) + np.exp(b)) / 2) - (a - b) ** 2 / 2
    assert pointwise[0] == pytest.approx(want, abs=1e-15)
    np.testing.assert_allclose(summary, [want, 0.0, (a - b) ** 2 / 2, -2 * want, 1.0], atol=1e-15)
    # a constant column: pointwise equals the constant, adds nothing to p
    summary, pointwise = call("corvane_stats_waic", [(5,), (2,)], np.full((4, 2), -0.7))
    np.testing.assert_allclose(pointwise, -0.7, atol=1e-15)
    assert summary[2] == 0.0
    # a column without finite values: -inf lse and NaN variance
    _, pointwise = call("corvane_stats_waic", [(5,), (2,)], [[np.nan, 1.0], [np.inf, 2.0]])
    assert np.isnan(pointwise[0]) and np.isfinite(pointwise[1])


def test_psis_loo_close_to_arviz(dtype):
    import arviz as az
    ll = log_likelihood(1000, 12, seed=2)
    ll[:, 3] += np.random.default_rng(3).standard_t(2, size=1000)  # one heavy-tailed observation
    summary, elpd, k = call("corvane_stats_psis_loo", [(5,), (12,), (12,)], ll, dtype=dtype)
    idata = az.from_dict(log_likelihood={"y": ll.astype(dtype).astype(np.float64)[None]})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = az.loo(idata, pointwise=True, reff=1.0)
    # arviz's tail takes ceil(min(S / 5, 3 sqrt(S))) draws, ours the floor (94 vs 95 here), so the
    # smoothed weights, and with them elpd and k, agree only closely, not to the last digit.
    # The heavy-tailed observation (k far above 0.7) is unreliable by either estimate: looser there.
    calm = np.arange(12) != 3
    np.testing.assert_allclose(elpd[calm], ref.loo_i.values[calm], rtol=0, atol=5e-3)
    np.testing.assert_allclose(elpd[3], ref.loo_i.values[3], rtol=0.02)
    np.testing.assert_allclose(k, ref.pareto_k.values, atol=0.05)
    np.testing.assert_allclose(summary[0], ref.elpd_loo, atol=0.1)
    np.testing.assert_allclose(summary[2], ref.p_loo, atol=0.1)
    assert summary[4] == 12


def metropolis_log_likelihood(S, N, seed, outliers=()):
    """Pointwise log-likelihoods of a normal mean sampled by random-walk Metropolis: a rejected proposal
    repeats the previous draw, so about half the draws are repeats and many columns have draws tied
    at the tail's cutoff. Outlying observations give heavy-tailed importance ratios."""
    rng = np.random.default_rng(seed)
    y = rng.normal(size=N)
    y[: len(outliers)] = outliers
    logpost = lambda mu: -0.5 * N * (mu - y.mean()) ** 2
    steps, log_u = rng.normal(0.0, 0.27, size=S), np.log(rng.uniform(size=S))
    mu, cur = np.empty(S), y.mean()
    for s in range(S):
        if log_u[s] < logpost(cur + steps[s]) - logpost(cur):
            cur += steps[s]
        mu[s] = cur
    return scipy.stats.norm.logpdf(y[None, :], loc=mu[:, None], scale=1.0)


def rounded(digits, S, N, seed):
    return lambda: np.round(np.random.default_rng(seed).normal(-1.0, 0.3, (S, N)), digits)


def discrete_rate(S, N, seed):
    """Poisson log-likelihoods at a rate drawn from five values: five distinct draws per column, so ties
    fill part of most tails and all of some."""
    rng = np.random.default_rng(seed)
    rate = rng.choice([2.0, 2.5, 3.0, 3.5, 4.0], size=(S, 1))
    return scipy.stats.poisson.logpmf(rng.poisson(3.0, size=N)[None, :], rate)


def tied_at_the_cutoff(above, seed):
    """S = 100 (a tail of 20), column i with exactly above[i] draws above a cutoff the rest of the tail
    ties with, in shuffled order."""
    rng = np.random.default_rng(seed)
    r = np.sort(rng.uniform(0, 1, (100, len(above))), axis=0)
    for i, a in enumerate(above):
        r[79: 100 - a, i] = r[79, i]
        r[:, i] = rng.permutation(r[:, i])
    return -r


# Families whose log-likelihoods tie at the tail's cutoff. Each S has S / 5 or 3 sqrt(S) whole, so arviz's
# tail (the ceiling) has our length (the floor).
TIED_TAILS = {
    "example": pytest.param(rounded(1, 100, 3, seed=1), marks=pytest.mark.sanitized),
    "rounded-0.1": rounded(1, 200, 24, seed=2),
    "rounded-0.01": rounded(2, 400, 24, seed=3),
    "discrete": lambda: discrete_rate(100, 24, seed=4),
    "4-5-6-19-above": pytest.param(lambda: tied_at_the_cutoff((4, 5, 6, 19), seed=5), marks=pytest.mark.sanitized),
    "stuck-calm": lambda: metropolis_log_likelihood(2025, 40, seed=8),
    "stuck-heavy": lambda: metropolis_log_likelihood(2025, 40, seed=8, outliers=(9.0, -10.0, 12.0)),
}


@pytest.mark.parametrize("family", TIED_TAILS.values(), ids=TIED_TAILS.keys())
def test_psis_loo_tied_tails_match_arviz(run, dtype, family):
    # Draws tied with the cutoff are no part of arviz's tail: the draws above it are fitted and smoothed,
    # and a tail without 5 draws above its cutoff is not fitted (arviz's k inf, ours NaN).
    import arviz as az
    ll = family().astype(dtype)
    ll64 = ll.astype(np.float64)
    S, N = ll.shape
    summary, elpd, k = run("corvane_stats_psis_loo", [((5,), dtype), ((N,), dtype), ((N,), dtype)], ll)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        lw, az_k = az.psislw(-ll64.T)
    az_elpd = scipy.special.logsumexp(lw + ll64.T, axis=1)
    tail = int(min(S / 5, 3 * np.sqrt(S)))
    r = np.sort(-ll64, axis=0)
    tied = (r[S - tail:] == r[S - tail - 1]).any(axis=0)
    fitted = np.isfinite(az_k)
    assert fitted[tied].any()  # the fixture shows the fault: tied tails that arviz fits
    np.testing.assert_allclose(k[fitted], az_k[fitted], rtol=0, atol=1e-10 if dtype == np.float64 else 1e-6)
    assert np.isnan(k[~fitted]).all()
    tol = dict(rtol=1e-12, atol=1e-13) if dtype == np.float64 else dict(rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(elpd, az_elpd, **tol)
    np.testing.assert_allclose(summary[0], az_elpd.sum(), **tol)


def test_psis_loo_example_of_a_rounded_tail():
    ll = TIED_TAILS["example"].values[0]()
    _, elpd, k = call("corvane_stats_psis_loo", [(5,), (3,), (3,)], ll)
    np.testing.assert_allclose(k, [0.12228682, 0.09668957, -0.26184738], atol=1e-8)
    np.testing.assert_allclose(elpd, [-1.02052342, -1.05532985, -1.13187687], atol=1e-8)


def test_psis_loo_ignores_the_order_of_the_draws():
    # Which of the tied draws fall in the tail is decided by their order; being equal, it must not matter.
    ll = metropolis_log_likelihood(500, 12, seed=9, outliers=(4.0,))
    _, elpd, k = call("corvane_stats_psis_loo", [(5,), (12,), (12,)], ll)
    assert np.isfinite(k).all()
    for seed in range(3):
        perm = np.random.default_rng(seed).permutation(500)
        _, elpd_p, k_p = call("corvane_stats_psis_loo", [(5,), (12,), (12,)], ll[perm])
        np.testing.assert_array_equal(k_p, k)
        np.testing.assert_allclose(elpd_p, elpd, rtol=1e-14)


def test_psis_loo_without_a_tail_is_plain_importance_sampling():
    ll = log_likelihood(20, 5, seed=4)  # S = 20: M = 4, no tail fitted
    summary, elpd, k = call("corvane_stats_psis_loo", [(5,), (5,), (5,)], ll)
    assert np.isnan(k).all()
    want = np.log(20) - scipy.special.logsumexp(-ll, axis=0)
    np.testing.assert_allclose(elpd, want, rtol=1e-13)
    lppd = (scipy.special.logsumexp(ll, axis=0) - np.log(20)).sum()
    np.testing.assert_allclose(summary[2], lppd - elpd.sum(), rtol=1e-12)


def test_psis_loo_degenerate_columns():
    ll = log_likelihood(100, 4, seed=5)
    ll[:, 0] = -1.25  # equal draws: nothing smoothed
    ll[7, 1] = -np.inf  # a draw with zero likelihood
    ll[9, 2] = np.nan  # NaN sorts last instead of breaking the sort
    summary, elpd, k = call("corvane_stats_psis_loo", [(5,), (4,), (4,)], ll)
    assert np.isnan(k[0]) and elpd[0] == pytest.approx(-1.25, abs=1e-14)
    assert np.isnan(k[1]) and elpd[1] == -np.inf
    assert elpd[2] == -np.inf and np.isnan(summary[2])
    assert np.isfinite(k[3]) and np.isfinite(elpd[3])


def _with(ll, at, value):
    ll = ll.copy()
    ll[at, 0] = value
    return ll


def _tail_quarter_below(nats, S):
    """Log-likelihoods of S draws whose tail's ratios spread evenly, the first quarter of the tail `nats`
    below its largest ratio, the body below them all (a column [S, 1])."""
    tail = int(np.floor(min(S / 5, 3 * np.sqrt(S))))
    quarter = int(np.floor(tail / 4 + 0.5)) - 1  # the fit's first quartile
    t = np.linspace(-nats * (tail - 1) / (tail - 1 - quarter), 0.0, tail)
    r = np.concatenate([t[0] - 1.0 - np.arange(S - tail), t])
    return -np.random.default_rng(S).permutation(r)[:, None]


# Where no tail is fitted: k NaN (arviz's psislw: inf, or a k of its own where its tail differs), the rest
# of the call as without smoothing.
PSIS_UNFITTED = {
    "a NaN draw": (lambda: _with(log_likelihood(100, 1, seed=11), 17, np.nan), np.inf),
    "a -inf draw": (lambda: _with(log_likelihood(100, 1, seed=11), 17, -np.inf), np.inf),
    "S = 24 (a tail of 4, arviz's 5)": (lambda: log_likelihood(24, 1, seed=12), None),
    "-300 |Cauchy|": (lambda: -300 * np.abs(np.random.default_rng(1).standard_cauchy((1000, 1))), np.inf),
    # arviz cuts its tail 708 nats below the largest ratio and fits what is left
    "the tail's quarter 720 nats down": (lambda: _tail_quarter_below(720.0, 100), None),
}


@pytest.mark.parametrize("column, arviz_k", PSIS_UNFITTED.values(), ids=PSIS_UNFITTED.keys())
def test_psis_loo_cases_without_a_tail(column, arviz_k):
    import arviz as az
    ll = column()
    _, _, k = call("corvane_stats_psis_loo", [(5,), (1,), (1,)], ll)
    assert np.isnan(k[0])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        az_k = az.psislw(-ll.T)[1][0]
    assert az_k == arviz_k if arviz_k is not None else np.isfinite(az_k)


# The fit reads the tail's ratios as exceedances of its cutoff, its grid scaled by the one at the first
# quartile: where that lies more than about 709 nats below the largest ratio (subnormal, below 2.2e-308)
# the grid may overflow, and from about 716 nats it overflows whole.
@pytest.mark.parametrize("S", [100, 1000, 10000])
@pytest.mark.parametrize("nats, fitted", [(650.0, True), (705.0, True), (716.5, False), (730.0, False),
                                          (760.0, False)])
def test_psis_loo_tail_far_below_its_largest_ratio(S, nats, fitted):
    _, elpd, k = call("corvane_stats_psis_loo", [(5,), (1,), (1,)], _tail_quarter_below(nats, S))
    assert np.isfinite(k[0]) == fitted and np.isfinite(elpd[0])


# The tail is the floor(min(S / 5, 3 sqrt S)) largest ratios; arviz's psislw takes the ceiling. Each S
# here has the two apart: k is arviz's algorithm on the shorter tail, and not its own result.
@pytest.mark.parametrize("S", [25, 33, 224, 1000, 4100])
def test_psis_loo_tail_length(S):
    import arviz as az
    ll = log_likelihood(S, 6, seed=S)
    ll[:, 0] += np.random.default_rng(S).standard_t(2, size=S)  # a heavy tail beside calm ones
    _, _, k = call("corvane_stats_psis_loo", [(5,), (6,), (6,)], ll)
    tail = int(np.floor(min(S / 5, 3 * np.sqrt(S))))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        at_floor = [az.stats.stats._psislw(-ll[:, i], -tail - 1, np.log(np.finfo(float).tiny), True)[1]
                    for i in range(6)]
        at_ceiling = az.psislw(-ll.T)[1]
    np.testing.assert_allclose(k, at_floor, rtol=0, atol=1e-12)
    if S % 5 or S > 225:
        assert not np.allclose(k, at_ceiling, rtol=0, atol=1e-12)


def test_psis_loo_smoothing_never_exceeds_the_largest_ratio():
    # With S = 100 the 20 largest ratios are smoothed; a lone extreme draw is pulled in, so the
    # estimate moves towards the full-sample predictive density, never beyond the raw maximum.
    ll = log_likelihood(100, 1, seed=6)
    ll[0, 0] = -30.0
    _, elpd, k = call("corvane_stats_psis_loo", [(5,), (1,), (1,)], ll)
    raw = np.log(100) - scipy.special.logsumexp(-ll[:, 0])
    assert np.isfinite(k[0]) and k[0] > 0.7
    assert elpd[0] > raw


# ---------------------------------------------------------------- Sobol indices

ISHIGAMI_A, ISHIGAMI_B = 7.0, 0.1


def ishigami(x):
    return np.sin(x[:, 0]) + ISHIGAMI_A * np.sin(x[:, 1]) ** 2 + ISHIGAMI_B * x[:, 2] ** 4 * np.sin(x[:, 0])


def ishigami_design(n, seed):
    """Outputs on A, on B and on A with column k taken from B, inputs uniform on [-pi, pi]^3."""
    A, B = np.random.default_rng(seed).uniform(-np.pi, np.pi, (2, n, 3))
    return ishigami(A), ishigami(B), np.stack([ishigami(np.where(np.arange(3) == k, B, A)) for k in range(3)])


def ishigami_indices():
    """The analytic first-order and total-effect indices of the Ishigami function."""
    a, b, pi4 = ISHIGAMI_A, ISHIGAMI_B, np.pi ** 4
    v1 = b * pi4 / 5 + b ** 2 * pi4 ** 2 / 50 + 0.5
    v2 = a ** 2 / 8
    v13 = 8 * b ** 2 * pi4 ** 2 / 225
    total = a ** 2 / 8 + b * pi4 / 5 + b ** 2 * pi4 ** 2 / 18 + 0.5
    return np.array([v1, v2, 0.0]) / total, np.array([v1 + v13, v2, v13]) / total


def test_sobol_matches_salib(run, dtype):
    import SALib.analyze.sobol as salib
    n, d = 2000, 3
    ya, yb, yab = ishigami_design(n, seed=7)
    s1, st = run("corvane_stats_sobol", [((d,), dtype), ((d,), dtype)], ya.astype(dtype), yb.astype(dtype),
                 yab.astype(dtype))
    # SALib divides by the population variance of the 2n outputs, we by the sample variance; and our
    # first-order sum takes y_B about the pooled mean m, which is SALib's estimator on the outputs less m.
    scale = (2 * n - 1) / (2 * n)
    m = np.concatenate([ya, yb]).astype(dtype).astype(np.float64).mean()
    ref1 = np.array([salib.first_order(ya - m, yab[k] - m, yb - m) for k in range(d)]) * scale
    reft = np.array([salib.total_order(ya, yab[k], yb) for k in range(d)]) * scale
    tol = dict(rtol=1e-10, atol=1e-12) if dtype == np.float64 else dict(rtol=1e-3, atol=1e-4)
    np.testing.assert_allclose(s1, np.clip(ref1, 0, 1), **tol)
    np.testing.assert_allclose(st, np.clip(reft, 0, 1), **tol)


@pytest.mark.parametrize("offset", [0.0, 1e3, 1e6])
def test_sobol_ishigami_with_an_offset(run, dtype, offset):
    # An output with a mean far beside its spread (a temperature in kelvin): the first-order estimate
    # about the origin had a variance growing with the mean squared (off by 0.44 at 1000 with n = 1e5).
    n = 100_000
    ya, yb, yab = ishigami_design(n, seed=3)
    outs = [((3,), dtype), ((3,), dtype)]
    s1, st = run("corvane_stats_sobol", outs, *[(y + offset).astype(dtype) for y in (ya, yb, yab)])
    want1, want_t = ishigami_indices()
    np.testing.assert_allclose(s1, want1, rtol=0, atol=0.02)
    np.testing.assert_allclose(st, want_t, rtol=0, atol=0.02)
    # The offset changes the indices only by the rounding of the outputs it shifts.
    z1, zt = run("corvane_stats_sobol", outs, *[y.astype(dtype) for y in (ya, yb, yab)])
    tol = 1e-9 if dtype == np.float64 else 1e-3
    np.testing.assert_allclose(s1, z1, rtol=0, atol=tol)
    np.testing.assert_allclose(st, zt, rtol=0, atol=tol)


@pytest.mark.sanitized
def test_sobol_bounds_and_edges():
    # row equal to y_a: no effect; the textbook case whose raw estimates are 1.5 clamps to 1
    s1, st = call("corvane_stats_sobol", [(2,), (2,)], [0.0, 2.0], [2.0, 0.0], [0.0, 2.0, 2.0, 0.0])
    np.testing.assert_array_equal(s1, [0.0, 1.0])
    np.testing.assert_array_equal(st, [0.0, 1.0])
    # a non-finite estimate stays NaN rather than claiming the factor has no effect
    s1, st = call("corvane_stats_sobol", [(1,), (1,)], [0.0, 2.0], [2.0, 0.0], [np.inf, 1.0])
    assert np.isnan(s1[0]) and np.isnan(st[0])


# ---------------------------------------------------------------- Monte Carlo errors

def ar1(n, phi, seed):
    rng = np.random.default_rng(seed)
    x = np.empty(n)
    x[0] = rng.normal()
    for t in range(1, n):
        x[t] = phi * x[t - 1] + rng.normal()
    return x


def ref_mean_error(x, batches=None):
    n = x.size
    m = x.mean()
    if n == 1:
        return [m, 0, 1, 1, 1]
    ss = ((x - m) ** 2).sum()
    tau = 1.0
    if n >= 8 and ss > 0:
        K = ss
        c = lambda k: ((x[: n - k] - m) * (x[k:] - m)).sum()
        L = min(n // 2, 1000)
        S = 0.0
        for k in range(1, (L - 3) // 2 + 2):
            gam = c(2 * k + 1) / K + c(2 * k) / K
            if gam <= 0:
                break
            S += gam
        tau = max((S + c(1) / K) * 2 + 1, 1.0)
    if n < 4:
        se = np.sqrt(ss / (n - 1) / n)
    else:
        kb = min(n // 2, batches) if batches else int(np.floor(np.sqrt(n)))
        nb = max(kb, 2)
        ell = n // nb
        mu = x[: nb * ell].reshape(nb, ell).mean(axis=1)
        se = np.sqrt(mu.var(ddof=1) / nb)
    return [m, se, tau, n / tau, n]


@pytest.mark.parametrize("n, batches", [(1, []), (3, []), (6, []), (10, [3.0]), (500, []), (500, [2.5]),
                                        (3000, [1.0]), (300, [1e9])])
@pytest.mark.sanitized
def test_mean_error(n, batches, dtype):
    x = ar1(n, 0.6, seed=n)
    draws = np.concatenate([x, [np.nan, np.inf]])
    (s,) = call("corvane_stats_mean_error", [(5,)], draws, batches, dtype=dtype)
    b = None
    if batches:
        b = max(int(batches[0] + 0.5), 0)
    x = x.astype(dtype).astype(np.float64)
    tol = dict(rtol=1e-9, atol=1e-12) if dtype == np.float64 else dict(rtol=2e-3, atol=1e-5)
    np.testing.assert_allclose(s, ref_mean_error(x, b), **tol)


@pytest.mark.sanitized
def test_mean_error_constant_and_empty():
    (s,) = call("corvane_stats_mean_error", [(5,)], np.ones(12), [np.nan])
    np.testing.assert_array_equal(s, [1, 0, 1, 12, 12])


# Constant chains whose value is no binary fraction: a mean formed by a rounded sum misses them by a
# residue every deviation shares (0.1 x 1000 in f64 read tau 749.5 and ESS 1.33; -7.3e5 and 0.375 sum
# exactly). The reported mean is still that plain running sum over n.
CONSTANTS = [0.1, 1 / 3, -7.3e5, 1e-300, 0.375]
SMALL_AND_LARGE = [pytest.param(10, marks=pytest.mark.sanitized), pytest.param(1000, marks=pytest.mark.sanitized),
                   100_000]


@pytest.mark.parametrize("n", SMALL_AND_LARGE)
@pytest.mark.parametrize("value", CONSTANTS)
def test_mean_error_of_a_constant_chain(run, dtype, value, n):
    x = np.full(n, value, dtype)
    (s,) = run("corvane_stats_mean_error", [((5,), dtype)], x, np.zeros(0, dtype))
    mean = np.cumsum(x.astype(np.float64))[-1] / n
    np.testing.assert_array_equal(s, np.array([mean, 0, 1, n, n]).astype(dtype))


@pytest.mark.parametrize("n", SMALL_AND_LARGE)
@pytest.mark.parametrize("value", [0.1, 1 / 3, -7.3e5])
def test_mean_error_of_a_near_constant_chain(dtype, value, n):
    # An AR(1) chain spread over some 64 ulps of the value: its deviations from the value are exact, so
    # the chain less the value must give the same se, tau and ESS (a chain of 0.1 + 1e-15 N(0, 1) read
    # ESS 5.3 against arviz's 9996).
    import arviz
    c = dtype(value)
    x = (c + 64 * np.spacing(c) * ar1(n, 0.6, seed=n)).astype(dtype)
    (s,) = call("corvane_stats_mean_error", [(5,)], x, [], dtype=dtype)
    z = x.astype(np.float64) - np.float64(c)
    want = ref_mean_error(z)
    assert s[0] == dtype(np.cumsum(x.astype(np.float64))[-1] / n)
    np.testing.assert_allclose(s[1], want[1], rtol=1e-6 if dtype == np.float64 else 1e-5)
    np.testing.assert_allclose(s[2:4], want[2:4], rtol=1e-3)
    np.testing.assert_allclose(s[3], arviz.ess(x.astype(np.float64)[None]), rtol=0.1)  # its own truncation rule


# Chains near the largest finite value: the sums of the draws and of their squared deviations pass the
# range (mean inf, se NaN or inf) unless the draws are scaled first. As fractions of that value.
NEAR_THE_MAX = {
    "constant-x2": pytest.param(lambda: np.full(2, 0.95), marks=pytest.mark.sanitized),
    "constant-x1000": lambda: np.full(1000, 0.95),
    "alternating": pytest.param(lambda: np.tile([-0.95, 0.95], 5), marks=pytest.mark.sanitized),
    "two-levels": lambda: np.tile([0.95, 0.9], 5),
    "three": lambda: np.array([0.95, 0.5, -0.6]),
    "ar1": lambda: 0.5 + 0.1 * ar1(500, 0.6, seed=15),
    "uniform": lambda: np.random.default_rng(16).uniform(-1, 1, size=300),
}


def test_mean_error_scales_exactly_across_the_range():
    # Scaled by a power of two, a chain keeps its tau and ESS and scales its mean and se exactly, on
    # either side of the magnitude from which its sums are taken of the draws scaled down.
    x = np.cumsum(np.random.default_rng(17).normal(size=50)) + 5.0
    (s,) = call("corvane_stats_mean_error", [(5,)], x, [])
    for k in (400, 500, 505, 510, 515, 520, 600, 1015):
        (t,) = call("corvane_stats_mean_error", [(5,)], np.ldexp(x, k), [])
        np.testing.assert_array_equal(t, [np.ldexp(s[0], k), np.ldexp(s[1], k), *s[2:]])


@pytest.mark.parametrize("chain", NEAR_THE_MAX.values(), ids=NEAR_THE_MAX.keys())
def test_mean_error_near_the_largest_value(run, dtype, chain):
    top = float(np.finfo(dtype).max)
    x = (chain() * top).astype(dtype)
    (s,) = run("corvane_stats_mean_error", [((5,), dtype)], x, np.zeros(0, dtype))
    # The reference on the draws scaled by a power of two near the largest value, exact.
    scale = np.ldexp(1.0, np.frexp(top)[1] - 1)
    want = ref_mean_error(x.astype(np.float64) / scale)
    want[:2] = [want[0] * scale, want[1] * scale]
    if np.all(x == x[0]):  # numpy's mean keeps the residue of its rounded sum: the exact values
        want = [x[0], 0, 1, x.size, x.size]
    assert np.isfinite(s).all()
    np.testing.assert_allclose(s, want, rtol=1e-12 if dtype == np.float64 else 1e-6)


@pytest.mark.parametrize("value", [0.1, 1 / 3, -7.3e5, 0.375])
@pytest.mark.sanitized
def test_sobol_refuses_a_constant_output(dtype, value):
    y = np.full(100, value)
    message = error("corvane_stats_sobol", [(2,), (2,)], y, y, np.full(200, value), dtype=dtype)
    assert "sobol_indices: the model output has zero variance across the sample" in message


@pytest.mark.sanitized
def test_cvar_error(dtype):
    x = np.random.default_rng(11).gamma(2.0, size=400)
    for alpha in (0.0, 0.9, 0.95):
        (s,) = call("corvane_stats_cvar_error", [(5,)], np.concatenate([x, [np.nan]]), [alpha], dtype=dtype)
        xs = np.sort(x.astype(dtype).astype(np.float64))
        q = np.quantile(xs, alpha)
        e = np.maximum(xs - q, 0)
        cvar = e.mean() / (1 - alpha) + q
        phi = e / (1 - alpha) + q - cvar
        want = [q, cvar, np.sqrt(phi.var(ddof=1) / xs.size), (xs >= q).sum(), xs.size]
        tol = dict(rtol=1e-10, atol=1e-12) if dtype == np.float64 else dict(rtol=1e-4, atol=1e-5)
        np.testing.assert_allclose(s, want, **tol)
    (s,) = call("corvane_stats_cvar_error", [(5,)], x, [0.0])
    assert s[0] == x.min() and s[3] == x.size and s[1] == pytest.approx(x.mean(), rel=1e-13)


def test_cvar_accepts_negative_zero_alpha():
    (s,) = call("corvane_stats_cvar_error", [(5,)], [3.0, 1.0, 2.0], [-0.0])
    assert s[0] == 1.0 and s[3] == 3


def cvar_formula(xs, alpha):
    """The CVaR summary of sorted f64 draws by the influence-function formula, each step in the kernel's
    order with running sums, so its bits are the kernel's wherever the formula applies."""
    n = xs.size
    pos = float(n - 1) * alpha
    lo, hi = int(np.floor(pos)), int(np.ceil(pos))
    q = xs[lo] if lo == hi else xs[lo] + (xs[hi] - xs[lo]) * (pos - lo)
    e = np.maximum(xs - q, 0.0)
    tail = 1.0 - alpha
    cvar = np.cumsum(e)[-1] / n / tail + q
    phi = e / tail + q - cvar
    mean_phi = np.cumsum(phi)[-1] / n
    se = np.sqrt(np.cumsum((phi - mean_phi) * (phi - mean_phi))[-1] / (n - 1) / n)
    return np.array([q, cvar, se, (xs >= q).sum(), n])


# (n, alpha) with (1 - alpha) n below 1 in f64 (less than one draw in the tail), exactly 1, and above.
# Some of 1 - 1/n fall below (10 and 0.9: 1 - fl(0.9) is 0.0999..98), some on 1 (107), some above
# (100, 1000); the f32 alpha moves some across (fl32(0.9) is below 0.9).
CVAR_TAILS = [(1000, 0.9999), (10, 0.95), (10, 0.9), (5, 0.8), (2, 0.6), (3, 1 - 1 / 3), (50, 0.999),
              (4, 0.75), (8, 0.875), (1024, 1 - 1 / 1024), (107, 1 - 1 / 107),
              (100, 0.99), (1000, 0.999), (10, 0.85), (1000, 0.95), (2, 0.0), (100, 0.5), (7, 0.8)]


@pytest.mark.parametrize("n, alpha", CVAR_TAILS)
@pytest.mark.sanitized
def test_cvar_error_beyond_the_last_draw(run, dtype, n, alpha):
    # Where the tail holds less than one draw, q + mean((x - q)+) / (1 - alpha) about the interpolated q
    # overshot the largest draw (3.345 against 3.066 at alpha 0.9999 over 1000 draws); there the CVaR is
    # the largest draw, its standard error the formula's own value there, (n - 1) / n times the gap
    # between the two largest draws. Elsewhere, from (1 - alpha) n = 1 on, the formula stands bit for bit.
    x = np.random.default_rng(0).normal(size=n).astype(dtype)
    a = float(dtype(alpha))
    (s,) = run("corvane_stats_cvar_error", [((5,), dtype)], x, np.array([a], dtype))
    xs = np.sort(x.astype(np.float64))
    want = cvar_formula(xs, a)
    exact = [0, 1, 2, 3, 4]
    if (1.0 - a) * n < 1.0:
        want[1] = xs[-1]
        want[2] = (n - 1) / n * (xs[-1] - xs[-2])
        np.testing.assert_allclose(s[2], want[2], rtol=4e-16 if dtype == np.float64 else 6e-8)
        exact.remove(2)
    want[1] = min(want[1], xs[-1])
    np.testing.assert_array_equal(s[exact], want.astype(dtype)[exact])


@pytest.mark.parametrize("draws, alpha", [([0.0] * 8 + [1.0, 1.0], 0.85), ([0.0] * 18 + [2.0, 5.0], 0.93),
                                          ([1.0, 1.0], 0.4)])
def test_cvar_error_never_passes_the_largest_draw(run, dtype, draws, alpha):
    # One to a few draws in the tail: the formula about the interpolated q passed the largest draw
    # (1.117 for the first). The empirical tail mean of the upper 1 - alpha share never does.
    x = np.asarray(draws, dtype)
    (s,) = run("corvane_stats_cvar_error", [((5,), dtype)], x, np.array([alpha], dtype))
    xs = np.sort(x.astype(np.float64))
    assert s[1] <= xs[-1]
    want = cvar_formula(xs, float(dtype(alpha)))
    np.testing.assert_array_equal(s[[0, 2, 3, 4]], want.astype(dtype)[[0, 2, 3, 4]])
    assert s[1] == dtype(min(want[1], xs[-1]))


@pytest.mark.sanitized
def test_quantile_error_matches_maritz_jarrett(dtype):
    x = np.random.default_rng(16).lognormal(size=250)
    for q in (0.05, 0.5, 0.9, 1.0):
        (s,) = call("corvane_stats_quantile_error", [(3,)], np.concatenate([x, [np.nan, -np.inf]]), [q],
                    dtype=dtype)
        xs = np.sort(x.astype(dtype).astype(np.float64))
        n = xs.size
        cdf = scipy.special.betainc(q * n, (1 - q) * n + 1, np.arange(1, n + 1) / n)
        w = np.diff(np.concatenate([[0.0], cdf]))
        c1, c2 = (w * xs).sum(), (w * xs * xs).sum()
        tol = dict(rtol=1e-9, atol=1e-12) if dtype == np.float64 else dict(rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(s, [np.quantile(xs, q), np.sqrt(c2 - c1 * c1), n], **tol)
    (s,) = call("corvane_stats_quantile_error", [(3,)], x, [0.0])  # q = 0: the minimum, no error
    assert s[0] == x.min() and s[1] == 0.0 and s[2] == x.size
    (s,) = call("corvane_stats_quantile_error", [(3,)], x, [1.0])
    assert s[0] == x.max() and np.isfinite(s[1])
    (s,) = call("corvane_stats_quantile_error", [(3,)], [2.0, 2.0, 2.0], [0.5])
    np.testing.assert_array_equal(s, [2.0, 0.0, 3.0])


@pytest.mark.parametrize("q, dtype", [pytest.param(1e-300, np.float64, marks=pytest.mark.sanitized),
                                      (1e-30, np.float64), (1e-12, np.float64), (1e-30, np.float32),
                                      (1e-3, np.float64)])
def test_quantile_error_small_q(run, q, dtype):
    # With q n tiny, the Beta distribution functions of every draw past the first lie next to 1, and their
    # differences, the small weights, kept only the rounding: q = 1e-30 gave a standard error of 0 (true
    # 8.7e-16 here), 1e-12 one 1.3e-6 off; below q n = 1e-305 a ratio in the prefactor overflowed to NaN.
    # Reference: each weight as the Beta mass between its two points (mpmath, enough digits for q).
    import mpmath as mp

    xs = np.sort(np.random.default_rng(5).normal(size=20)).astype(dtype)
    (s,) = run("corvane_stats_quantile_error", [((3,), dtype)], xs, np.array([q], dtype))
    n, x = xs.size, xs.astype(np.float64)
    value = np.quantile(x, float(dtype(q)))
    with mp.workdps(40 + int(-np.log10(q))):
        a = mp.mpf(float(dtype(q))) * n
        b = (1 - mp.mpf(float(dtype(q)))) * n + 1
        w = [mp.betainc(a, b, mp.mpf(i) / n, mp.mpf(i + 1) / n, regularized=True) for i in range(n)]
        d = [mp.mpf(float(v)) - mp.mpf(float(value)) for v in x]
        c1 = mp.fsum(wi * di for wi, di in zip(w, d))
        se = float(mp.sqrt(mp.fsum(wi * di * di for wi, di in zip(w, d)) - c1 * c1))
    np.testing.assert_allclose(s, [value, se, n], rtol=1e-12 if dtype == np.float64 else 2e-6)


@pytest.mark.parametrize("offset", [0.0, 1e3, 1e5, 1e7])
def test_quantile_error_far_from_zero(offset):
    # The Maritz-Jarrett moments about the origin cancelled for draws far from 0: 1e4 draws at 1e5 gave
    # a standard error 8% off, at 1e7 gave 0.
    z = np.random.default_rng(18).normal(size=10_000)
    (s,) = call("corvane_stats_quantile_error", [(3,)], z + offset, [0.3])
    xs = np.sort(z)
    w = np.diff(scipy.special.betainc(0.3 * xs.size, 0.7 * xs.size + 1, np.arange(xs.size + 1) / xs.size))
    c = np.sum(w * xs)
    np.testing.assert_allclose(s[1], np.sqrt(np.sum(w * (xs - c) ** 2)), rtol=1e-8)


# ---------------------------------------------------------------- f32 operands

def chain(n, offset):
    """n draws of an AR(1) chain (phi 0.5, autocorrelation time 3) about `offset`, as f32 values."""
    import scipy.signal
    x = scipy.signal.lfilter([1.0], [1.0, -0.5], np.random.default_rng(19).normal(size=n))
    return (offset + x).astype(np.float32)


def covariance(offset, d=120):
    """An SPD matrix with a common component of size `offset` (ill-conditioned for a large one)."""
    m = np.random.default_rng(20).normal(size=(d, d))
    return offset + m @ m.T / d + np.eye(d)


# Every statistics target whose f32 instance sums f32 values: (output shapes, operands) of n draws
# about `offset`; the matrix targets take a covariance whose entries sit about it.
F32_SUMS = {
    "mean_error": lambda n, c: ([(5,)], [chain(n, c), []]),
    "cvar_error": lambda n, c: ([(5,)], [chain(n, c), [0.9]]),
    # (its sums were f64 already; a chain of 2e5 spares CI a million Beta distribution functions)
    "quantile_error": lambda n, c: ([(3,)], [chain(min(n, 200_000), c), [0.3]]),
    "crps": lambda n, c: ([(4,)], [chain(n, c).reshape(4, -1), c + np.array([-1.0, 0.0, 0.5, 2.0]), [0.0]]),
    "waic": lambda n, c: ([(5,), (10,)], [-chain(n, c).reshape(-1, 10)]),
    "psis_loo": lambda n, c: ([(5,), (10,), (10,)], [-chain(n, c).reshape(-1, 10)]),
    "sobol": lambda n, c: ([(3,), (3,)], [y + c for y in ishigami_design(n // 5, seed=1)]),
    "cov_summary": lambda n, c: ([(120,), (120, 120)], [covariance(c)]),
    "spd_inverse": lambda n, c: ([(120, 120)], [covariance(c)]),
    "delta_method": lambda n, c: ([(40, 40)], [c + np.random.default_rng(21).normal(size=(40, 120)), covariance(c)]),
}


@pytest.mark.parametrize("n", [pytest.param(20_000, marks=pytest.mark.sanitized), 1_000_000], ids=["2e4", "1e6"])
@pytest.mark.parametrize("offset", [1.0, 1e3, 1e5])
@pytest.mark.parametrize("kernel", list(F32_SUMS))
def test_f32_results_within_ulps_of_f64(kernel, offset, n):
    # The same f32 values in an f32 call and, widened, in an f64 call: the f32 results within two f32
    # ulps of the f64 ones, each at its own scale (a standard error of 1e-3 beside a mean of 1e5),
    # however many values were summed. Summed one by one in f32, 1e6 draws at 1e3 had a mean off by 9.
    # The covariance summary sums nothing: its f32 square roots, products and quotients stay within 3.
    ulps = 3 if kernel == "cov_summary" else 2
    target = f"corvane_stats_{kernel}"
    outs, operands = F32_SUMS[kernel](n, offset)
    operands = [np.asarray(o, np.float32) for o in operands]
    with np.errstate(over="ignore"):
        got = call(target, outs, *operands, dtype=np.float32)
        want = call(target, outs, *operands, dtype=np.float64)
    for g, w in zip(got, want):
        assert g.dtype == np.float32
        ulp = np.spacing(np.abs(w).astype(np.float32)).astype(np.float64)
        off = np.abs(g.astype(np.float64) - w)
        ok = (off <= ulps * ulp) | (g == w) | (np.isnan(g) & np.isnan(w))
        assert ok.all(), (kernel, g[~ok], w[~ok])


# ---------------------------------------------------------------- non-finite draws (the README's rules)

NAN, INF = np.nan, np.inf
DRAWS = [1.0, 2.0, 4.0, 3.0, NAN, INF, -INF]  # the finite draws are [1, 2, 4, 3]


def column_with(value):
    """Log-likelihoods of 100 draws at 2 observations, one draw at observation 0 replaced by `value`."""
    ll = scipy.stats.norm.logpdf(np.random.default_rng(22).normal(size=(100, 2)))
    ll[7, 0] = value
    return ll


# (target, output shapes, operands, expected outputs with None for one not checked)
NON_FINITE = [
    ("corvane_stats_mean_error", [(5,)], [DRAWS, []], [[2.5, 1.0, 1.0, 4.0, 4.0]]),
    ("corvane_stats_cvar_error", [(5,)], [DRAWS, [0.5]], [[2.5, 3.5, np.sqrt(0.5), 2.0, 4.0]]),
    ("corvane_stats_quantile_error", [(3,)], [DRAWS, [0.5]], [[2.5, None, 4.0]]),
    ("corvane_stats_crps", [(1,)], [DRAWS, [2.0], [0.0]], [[0.375]]),
    ("corvane_stats_uniformity", [(6,)], [[0.25, NAN, 0.75, INF, -INF]], [[0.25, 1 / 24, None, 0.5, 0.125, 2.0]]),
    ("corvane_stats_rank_histogram", [(2,)], [[0.1, 0.7, NAN, INF, -INF], [0.0, 0.0]], [[1.0, 1.0]]),
    # members skipped; observations NaN, +inf, -inf; tie fractions NaN, +inf and -inf (read as 1 and 0)
    ("corvane_stats_ensemble_ranks", [(6,)], [[[1.0, 2.0, NAN, INF]] * 6, [NAN, INF, -INF, 2.0, 2.0, 2.0],
                                              [0.5, 0.5, 0.5, NAN, INF, -INF]], [[0.0, 1.0, 0.0, NAN, 1.0, 0.5]]),
    *[("corvane_stats_waic", [(5,), (2,)], [column_with(v)], [[NAN, NAN, NAN, NAN, 2.0], [NAN, None]])
      for v in (NAN, INF, -INF)],
    # PSIS-LOO: elpd -inf (not NaN), p_loo NaN for a NaN draw and +inf for an infinite one, k NaN for -inf
    ("corvane_stats_psis_loo", [(5,), (2,), (2,)], [column_with(NAN)],
     [[-INF, NAN, NAN, INF, 2.0], [-INF, None], None]),
    ("corvane_stats_psis_loo", [(5,), (2,), (2,)], [column_with(INF)],
     [[-INF, NAN, INF, INF, 2.0], [-INF, None], None]),
    ("corvane_stats_psis_loo", [(5,), (2,), (2,)], [column_with(-INF)],
     [[-INF, NAN, INF, INF, 2.0], [-INF, None], [NAN, None]]),
    # Sobol: non-finite in y_ab makes that factor's indices NaN
    ("corvane_stats_sobol", [(2,), (2,)], [[1.0, 2.0, 3.0], [2.0, 0.0, 1.0], [2.0, INF, 0.0, 1.0, 2.0, 3.0]],
     [[NAN, 0.0], [NAN, 0.0]]),
    # covariance: NaN variance, +inf variance, +inf and -inf covariances
    ("corvane_stats_cov_summary", [(2,), (2, 2)], [[[NAN, 0.5], [0.5, 1.0]]], [[NAN, 1.0], [[NAN, NAN], [NAN, 1.0]]]),
    ("corvane_stats_cov_summary", [(2,), (2, 2)], [[[INF, 0.5], [0.5, 1.0]]], [[INF, 1.0], [[NAN, 0.0], [0.0, 1.0]]]),
    ("corvane_stats_cov_summary", [(2,), (2, 2)], [[[1.0, INF], [-INF, 1.0]]],
     [[1.0, 1.0], [[1.0, 1.0], [-1.0, 1.0]]]),
    ("corvane_stats_spd_inverse", [(2, 2)], [[[INF, 0.5], [0.5, 2.0]]], [[[0.0, 0.0], [0.0, 0.5]]]),
    ("corvane_stats_delta_method", [(1, 1)], [[[1.0, INF]], np.eye(2)], [[[NAN]]]),
    ("corvane_stats_delta_method", [(1, 1)], [[[1.0, INF]], [[1.0, 0.5], [0.5, 1.0]]], [[[INF]]]),
]

NON_FINITE_ERRORS = [
    ("corvane_stats_mean_error", [(5,)], [[NAN, INF], []], "mean_error: no finite draws"),
    ("corvane_stats_cvar_error", [(5,)], [[NAN, 1.0, -INF], [0.5]], "cvar_error: need at least 2 finite draws, got 1"),
    ("corvane_stats_uniformity", [(6,)], [[0.5, NAN, INF]], "uniformity: need at least 2 finite PIT values"),
    ("corvane_stats_rank_histogram", [(2,)], [[NAN, -INF], [0, 0]], "rank_histogram: no finite PIT values"),
    ("corvane_stats_crps", [(2,)], [[1.0, 2.0, 3.0, 4.0], [0.0, -INF], [0.0]],
     "crps_ensemble: observation is not finite"),
    ("corvane_stats_sobol", [(1,), (1,)], [[1.0, INF, 3.0], [2.0, 0.0, 1.0], [2.0, 1.0, 0.0]],
     "sobol_indices: the model output has zero variance across the sample"),
    ("corvane_stats_spd_inverse", [(2, 2)], [[[2.0, NAN], [NAN, 1.0]]],
     "cholesky: matrix is not positive definite (non-positive pivot at index 1)"),
    ("corvane_stats_spd_inverse", [(2, 2)], [[[2.0, INF], [INF, 1.0]]],
     "cholesky: matrix is not positive definite (non-positive pivot at index 1)"),
]


@pytest.mark.parametrize("target, out_shapes, operands, expected", NON_FINITE,
                         ids=[f"{row[0].removeprefix('corvane_stats_')}-{i}" for i, row in enumerate(NON_FINITE)])
@pytest.mark.sanitized
def test_non_finite_values(target, out_shapes, operands, expected, dtype):
    got = call(target, out_shapes, *operands, dtype=dtype)
    for g, w in zip(got, expected):
        if w is None:
            continue
        w = np.array(w, dtype=object).ravel()
        checked = np.array([v is not None for v in w])
        np.testing.assert_allclose(g.ravel()[checked], w[checked].astype(np.float64), rtol=1e-6)


@pytest.mark.parametrize("target, out_shapes, operands, message", NON_FINITE_ERRORS)
@pytest.mark.sanitized
def test_non_finite_values_refused(target, out_shapes, operands, message, dtype):
    assert message in error(target, out_shapes, *operands, dtype=dtype)


# ---------------------------------------------------------------- calibration

def test_uniformity_matches_scipy(dtype):
    pit = np.random.default_rng(12).uniform(size=300)
    (s,) = call("corvane_stats_uniformity", [(6,)], np.concatenate([pit, [np.nan, -np.inf]]), dtype=dtype)
    u = np.sort(pit.astype(dtype).astype(np.float64))
    n = u.size
    k = np.arange(n)
    a2 = -n - np.sum((2 * k + 1) * (np.log(u) + np.log(1 - u[::-1]))) / n
    want = [scipy.stats.kstest(u, "uniform").statistic, scipy.stats.cramervonmises(u, "uniform").statistic,
            a2, u.mean(), u.var(ddof=1), n]
    tol = dict(rtol=1e-10, atol=1e-12) if dtype == np.float64 else dict(rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(s, want, **tol)


def test_uniformity_clamps_for_the_tests_only():
    (s,) = call("corvane_stats_uniformity", [(6,)], [0.25, 0.75])
    np.testing.assert_allclose(s, [0.25, 1 / 24, -2 - (2 * np.log(0.25) + 6 * np.log(0.75)) / 2, 0.5, 0.125, 2],
                               rtol=1e-14)
    (s,) = call("corvane_stats_uniformity", [(6,)], [0.0, 1.5])
    assert np.isfinite(s[2]) and s[3] == 0.75 and s[4] == pytest.approx(1.125)


def exact_variance(x):
    v = [Fraction(float(e)) for e in x]
    m = sum(v) / len(v)
    return float(sum((e - m) ** 2 for e in v) / (len(v) - 1))


def sample_variance(run, target, x):
    """The sample variance a target reports: uniformity's variance, or the p_waic of one column."""
    if target == "uniformity":
        return run("corvane_stats_uniformity", [((6,), x.dtype)], x)[0][4]
    return run("corvane_stats_waic", [((5,), x.dtype), ((1,), x.dtype)], x[:, None])[0][2]


SPREADS = {
    "0.1x3": pytest.param(lambda: np.full(3, 0.1), marks=pytest.mark.sanitized),
    "third-x1000": lambda: np.full(1000, 1 / 3),
    "0.7x17": lambda: np.full(17, 0.7),
    "near-0.5": lambda: 0.5 + 1e-9 * np.random.default_rng(13).uniform(size=1000),
    "uniform": lambda: np.random.default_rng(14).uniform(size=300),
}


@pytest.mark.parametrize("target", ["uniformity", "waic"])
@pytest.mark.parametrize("values", SPREADS.values(), ids=SPREADS.keys())
def test_variance_about_a_refined_mean(run, dtype, target, values):
    # Equal values have no variance (about sum / n, 0.1 three times read -1.7e-18 and a third a thousand
    # times 3.2e-15; waic's p of such columns 1e-34 to 1e-28); others have theirs to rounding.
    x = values().astype(dtype)
    got = sample_variance(run, target, x)
    np.testing.assert_allclose(got, exact_variance(x), rtol=1e-13 if dtype == np.float64 else 1e-6, atol=0)


def test_ensemble_ranks(dtype):
    ens = np.array([[1, 2, 2, 3], [1, 2, 2, 3], [1, 2, 2, 3], [np.nan, 5, np.nan, np.nan],
                    [1, 2, 3, 4], [1, 2, 3, 4]])
    obs = np.array([2, 2, 2, 6, np.nan, np.inf])
    ties = np.array([0.5, -1, 7, 0.5, 0.5, 0.5])
    (r,) = call("corvane_stats_ensemble_ranks", [(6,)], ens, obs, ties, dtype=dtype)
    np.testing.assert_array_equal(r, [0.5, 0.25, 0.75, 1.0, 0.0, 1.0])
    (r,) = call("corvane_stats_ensemble_ranks", [(1,)], [1.0, 3.0], [0.0], [np.nan], dtype=dtype)
    assert np.isnan(r[0])


def test_rank_histogram(dtype):
    (c,) = call("corvane_stats_rank_histogram", [(4,)], [0, 0.25, 0.5, 1, 1.7, -3, np.nan], np.zeros(4),
                dtype=dtype)
    np.testing.assert_array_equal(c, [2, 1, 1, 2])
    pit = np.random.default_rng(13).uniform(size=1000)
    (c,) = call("corvane_stats_rank_histogram", [(7,)], pit, np.zeros(7), dtype=dtype)
    np.testing.assert_array_equal(c, np.histogram(pit.astype(dtype), bins=7, range=(0, 1))[0])


# ---------------------------------------------------------------- covariance summaries

def test_cov_summary(dtype):
    (sd, corr) = call("corvane_stats_cov_summary", [(2,), (2, 2)], [[4.0, 2.0], [2.0, 9.0]], dtype=dtype)
    np.testing.assert_allclose(sd, [2, 3], rtol=1e-7)
    np.testing.assert_allclose(corr, [[1, 1 / 3], [1 / 3, 1]], rtol=1e-6)
    cov = np.array([[4.0, 7.0, np.nan, 1.0], [7.0, 1.0, 0.0, 0.0], [np.nan, 0.0, 2.0, 0.0], [1.0, 0.0, 0.0, -1.0]])
    sd, corr = call("corvane_stats_cov_summary", [(4,), (4, 4)], cov, dtype=dtype)
    assert np.isnan(sd[3]) and np.isnan(corr[3]).all() and np.isnan(corr[:, 3]).all()
    assert corr[0, 1] == 1.0  # beyond the product of deviations: clamped
    assert np.isnan(corr[0, 2])  # a NaN quotient stays NaN instead of reading -1
    sd, corr = call("corvane_stats_cov_summary", [(0,), (0, 0)], np.zeros((0, 0)))
    assert sd.size == 0
    sd, _ = call("corvane_stats_cov_summary", [(2,), (2, 2)], [[0.0, 0.0], [0.0, 1.0]])
    assert sd[0] == 0.0


def test_spd_inverse(dtype):
    rng = np.random.default_rng(14)
    m = rng.normal(size=(6, 6))
    a = m @ m.T + 6 * np.eye(6)
    (inv,) = call("corvane_stats_spd_inverse", [(6, 6)], a, dtype=dtype)
    tol = dict(rtol=1e-10, atol=1e-13) if dtype == np.float64 else dict(rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(inv, np.linalg.inv(a.astype(dtype).astype(np.float64)), **tol)
    (inv,) = call("corvane_stats_spd_inverse", [(2, 2)], [[4.0, 2.0], [2.0, 3.0]])
    np.testing.assert_allclose(inv, [[0.375, -0.25], [-0.25, 0.5]], rtol=1e-15)
    (inv,) = call("corvane_stats_spd_inverse", [(2, 2)], [[2.0, 1.0], [0.0, 2.0]])  # only the symmetric part
    np.testing.assert_allclose(inv, np.linalg.inv([[2.0, 0.5], [0.5, 2.0]]), rtol=1e-14)


def test_delta_method(dtype):
    rng = np.random.default_rng(15)
    J = rng.normal(size=(3, 4))
    m = rng.normal(size=(4, 4))
    S = m @ m.T
    (out,) = call("corvane_stats_delta_method", [(3, 3)], J, S, dtype=dtype)
    tol = dict(rtol=1e-12, atol=1e-12) if dtype == np.float64 else dict(rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(out, J @ S @ J.T, **tol)
    for j in ([[1.0, 2.0]], [1.0, 2.0]):
        (out,) = call("corvane_stats_delta_method", [(1, 1)], j, np.eye(2))
        assert out[0, 0] == 5.0


# ---------------------------------------------------------------- operand errors

CRITERIA = [("corvane_stats_waic", "waic", [(5,), (4,)]), ("corvane_stats_psis_loo", "psis_loo", [(5,), (4,), (4,)])]

# (target, output shapes, operands, message); every operand and output is f64.
ERRORS = [
    ("corvane_stats_crps", [(3,)], [[1.0, 2.0], [], [0.0]], "crps_batch: no observations"),
    ("corvane_stats_crps", [(3,)], [np.ones(7), [0.0, 1.0], [0.0]],
     "crps_batch: output length 3 does not match 2 observations"),
    ("corvane_stats_crps", [(2,)], [np.ones(7), [0.0, 1.0], [0.0]],
     "crps_batch: ensemble buffer of 7 values is not a whole multiple of 2 observations"),
    ("corvane_stats_crps", [(2,)], [[], [0.0, 1.0], [0.0]], "crps_ensemble: no finite ensemble members"),
    ("corvane_stats_crps", [(1,)], [[np.nan, np.inf], [np.nan], [0.0]], "crps_ensemble: no finite ensemble members"),
    ("corvane_stats_crps", [(2,)], [[1.0, 2.0], [0.0, np.nan], [0.0]], "crps_ensemble: observation is not finite"),
    *[row for target, name, o in CRITERIA for row in [
        (target, o, [np.ones(4)], f"{name}: need at least 2 draws and 1 observation, got 1 x 4"),
        (target, o, [np.ones((1, 4))], f"{name}: need at least 2 draws and 1 observation, got 1 x 4"),
        (target, o, [np.ones((3, 0))], f"{name}: need at least 2 draws and 1 observation, got 3 x 0"),
        (target, o, [np.ones((2, 3, 4))], f"{name}: log-likelihood buffer holds 24 values, expected 3 x 4"),
    ]],
    ("corvane_stats_waic", [(5,), (3,)], [np.ones((3, 4))],
     "waic: pointwise buffer has length 3 but there are 4 observations"),
    *[("corvane_stats_waic", [(n,), (4,)], [np.ones((3, 4))],
       "information criterion: expected a 5-element summary output") for n in (4, 6, 1)],
    ("corvane_stats_psis_loo", [(5,), (2,), (2,)], [np.ones((9, 2))],
     "psis_loo: need at least 10 draws to fit an importance-weight tail, got 9"),
    ("corvane_stats_psis_loo", [(5,), (2,), (1,)], [np.ones((10, 2))],
     "psis_loo: pareto_k has length 1 but there are 2 observations"),
    ("corvane_stats_psis_loo", [(5,), (3,), (2,)], [np.ones((10, 2))],
     "psis_loo: pointwise buffer has length 3 but there are 2 observations"),
    ("corvane_stats_psis_loo", [(4,), (2,), (2,)], [np.ones((10, 2))],
     "information criterion: expected a 5-element summary output"),
    ("corvane_stats_sobol", [(1,), (1,)], [[1.0], [2.0], [1.0]], "sobol_indices: need at least 2 sample rows, got 1"),
    ("corvane_stats_sobol", [(1,), (1,)], [[1.0, 2.0], [2.0], [1.0, 2.0]],
     "sobol_indices: y_a has 2 rows but y_b has 1"),
    ("corvane_stats_sobol", [(1,), (1,)], [[1.0, 2.0], [2.0, 1.0], [1.0, 2.0, 3.0]],
     "sobol_indices: y_ab holds 3 values, expected 1 factors x 2 rows"),
    ("corvane_stats_sobol", [(1,), (1,)], [[1.0, 1.0], [1.0, 1.0], [1.0, 2.0]],
     "sobol_indices: the model output has zero variance across the sample, so no share of it can be attributed to "
     "any input"),
    ("corvane_stats_sobol", [(1,), (1,)], [[1.0, np.nan], [1.0, 2.0], [1.0, 2.0]], "zero variance across the sample"),
    ("corvane_stats_sobol", [(1,), (2,)], [[1.0, 2.0], [2.0, 1.0], [1.0, 2.0]],
     "stats_sobol: both index outputs must have the same length"),
    ("corvane_stats_mean_error", [(5,)], [[np.nan], []], "mean_error: no finite draws"),
    ("corvane_stats_mean_error", [(4,)], [[1.0, 2.0], []], "stats_mean_error: expected a 5-element summary output"),
    ("corvane_stats_cvar_error", [(5,)], [[1.0, 2.0], []], "stats_cvar_error: missing alpha"),
    ("corvane_stats_cvar_error", [(5,)], [[1.0, 2.0], [1.0]], "cvar_error: alpha must lie in [0, 1), got 1"),
    ("corvane_stats_cvar_error", [(5,)], [[1.0, 2.0], [np.nan]], "cvar_error: alpha must lie in [0, 1), got NaN"),
    ("corvane_stats_cvar_error", [(5,)], [[1.0, 2.0], [-0.25]], "cvar_error: alpha must lie in [0, 1), got -0.25"),
    ("corvane_stats_cvar_error", [(5,)], [[1.0, np.nan], [1e-7]], "cvar_error: need at least 2 finite draws, got 1"),
    ("corvane_stats_cvar_error", [(6,)], [[1.0, 2.0], [0.5]], "stats_cvar_error: expected a 5-element summary output"),
    ("corvane_stats_quantile_error", [(3,)], [[1.0, 2.0], []], "stats_quantile_error: missing q"),
    ("corvane_stats_quantile_error", [(3,)], [[1.0, 2.0], [1.5]], "quantile_error: q must lie in [0, 1], got 1.5"),
    ("corvane_stats_quantile_error", [(3,)], [[1.0, 2.0], [np.nan]], "quantile_error: q must lie in [0, 1], got NaN"),
    ("corvane_stats_quantile_error", [(3,)], [[1.0, 2.0], [-np.inf]], "quantile_error: q must lie in [0, 1], got -inf"),
    ("corvane_stats_quantile_error", [(3,)], [[np.inf, 2.0], [0.5]],
     "quantile_error: need at least 2 finite draws, got 1"),
    ("corvane_stats_quantile_error", [(5,)], [[1.0, 2.0], [0.5]],
     "stats_quantile_error: expected a 3-element summary output"),
    ("corvane_stats_uniformity", [(6,)], [[0.5, np.nan]], "uniformity: need at least 2 finite PIT values"),
    ("corvane_stats_uniformity", [(5,)], [[0.2, 0.5]], "stats_uniformity: expected a 6-element summary output"),
    ("corvane_stats_ensemble_ranks", [(3,)], [np.ones(6), [1.0, 2.0, 3.0], [0.5, 0.5]],
     "ensemble_ranks: output/tie-fraction lengths must match the 3 observations"),
    ("corvane_stats_ensemble_ranks", [(2,)], [np.ones(6), [1.0, 2.0, 3.0], [0.5] * 3],
     "ensemble_ranks: output/tie-fraction lengths must match the 3 observations"),
    ("corvane_stats_ensemble_ranks", [(3,)], [np.ones(10), [1.0, 2.0, 3.0], [0.5] * 3],
     "ensemble_ranks: ensemble buffer of 10 values is not a whole multiple of 3 observations"),
    ("corvane_stats_ensemble_ranks", [(3,)], [[], [1.0, 2.0, 3.0], [0.5] * 3], "ensemble_ranks: empty ensembles"),
    ("corvane_stats_ensemble_ranks", [(4,)], [[1.0, 1.0, 1.0, np.nan], [1.0, 2.0, 3.0, 4.0], [0.5] * 4],
     "ensemble_ranks: observation 3 has no finite ensemble members"),
    ("corvane_stats_rank_histogram", [(2,)], [[np.nan], [0, 0]], "rank_histogram: no finite PIT values"),
    ("corvane_stats_rank_histogram", [(3,)], [[0.5], [0, 0]],
     "stats_rank_histogram: output length must match the bin count"),
    ("corvane_stats_cov_summary", [(2,), (3, 3)], [np.eye(3)],
     "covariance_summary: expected a 3x3 covariance, 3 standard errors and a 3x3 correlation matrix"),
    ("corvane_stats_spd_inverse", [(2, 2)], [[[1.0, 2.0], [2.0, 1.0]]],
     "cholesky: matrix is not positive definite (non-positive pivot at index 1)"),
    ("corvane_stats_spd_inverse", [(1, 1)], [[[0.0]]],
     "cholesky: matrix is not positive definite (non-positive pivot at index 0)"),
    ("corvane_stats_spd_inverse", [(1, 1)], [[[np.nan]]],
     "cholesky: matrix is not positive definite (non-positive pivot at index 0)"),
    ("corvane_stats_spd_inverse", [(2, 2)], [np.eye(3)], "spd_inverse: expected two 3x3 matrices, got 9 and 4"),
    ("corvane_stats_spd_inverse", [(6, 6)], [np.ones(6)], "spd_inverse: expected two 6x6 matrices, got 6 and 36"),
    ("corvane_stats_delta_method", [(1, 1)], [[[1.0, 2.0]], np.eye(3)],
     "delta_method: expected a 1x2 Jacobian, a 2x2 covariance and a 1x1 output"),
    ("corvane_stats_delta_method", [(3, 3)], [np.zeros((3, 0)), np.zeros((0, 0))], "delta_method: empty Jacobian"),
]


@pytest.mark.parametrize("target, out_shapes, operands, message", ERRORS,
                         ids=[f"{row[0].removeprefix('corvane_stats_')}-{row[3]}" for row in ERRORS])
@pytest.mark.sanitized
def test_operand_errors(target, out_shapes, operands, message):
    assert message in error(target, out_shapes, *operands)


# alpha and q quoted as given, in the operands' own dtype (f64 text, f32 text): an f32 value as an f32,
# never widened to another number's digits nor written out as 301 digits
QUOTED = [
    ("corvane_stats_cvar_error", [(5,)], 1.1, ("cvar_error: alpha must lie in [0, 1), got 1.1",) * 2),
    ("corvane_stats_cvar_error", [(5,)], 1e300,
     ("cvar_error: alpha must lie in [0, 1), got 1e+300", "cvar_error: alpha must lie in [0, 1), got inf")),
    ("corvane_stats_quantile_error", [(3,)], 1e20, ("quantile_error: q must lie in [0, 1], got 1e+20",) * 2),
    ("corvane_stats_quantile_error", [(3,)], -0.1, ("quantile_error: q must lie in [0, 1], got -0.1",) * 2),
]


@pytest.mark.parametrize("target, out_shapes, value, messages", QUOTED)
def test_operand_values_quoted_as_given(target, out_shapes, value, messages, dtype):
    with np.errstate(over="ignore"):
        message = error(target, out_shapes, [1.0, 2.0], [value], dtype=dtype)
    assert message.endswith(messages[dtype == np.float32]), message


def pooled_cases(call):
    """CRPS, PSIS-LOO, the SPD inverse and the delta method on operands large enough to be split over the
    pool, in both element types for the dense ones."""
    rng = np.random.default_rng(21)
    out = call("corvane_stats_crps", [((300,), np.float64)], rng.normal(size=(300, 400)), rng.normal(size=300),
               np.ones(1))
    out += call("corvane_stats_psis_loo", [((5,), np.float64), ((40,), np.float64), ((40,), np.float64)],
                rng.normal(size=(500, 40)))
    m = rng.normal(size=(90, 90))
    a, jac = m @ m.T + 90 * np.eye(90), rng.normal(size=(70, 90))
    for dtype in (np.float64, np.float32):
        out += call("corvane_stats_spd_inverse", [((90, 90), dtype)], a.astype(dtype))
        out += call("corvane_stats_delta_method", [((70, 70), dtype)], jac.astype(dtype), a.astype(dtype))
    return out


@pytest.mark.sanitized
def test_pool_results_match_one_thread():
    assert_same_bits_on_one_cpu(pooled_cases)
