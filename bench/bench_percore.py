"""Every univariate target and special kind per core: both sides pinned to one core, forward and gradient
of the sum, f64 and f32, 10^6 observations with shared parameters (10^5 with CORVANE_BENCH_QUICK=1).
Ratio = peer time / corvane time: above 1 means corvane is faster. At 10^6 observations a time in ms is
also the cost in ns per element.

The peer is the same maths in jax.numpy / jax.scipy under jax.jit; where jax has no such function, or
its forward is a per-element loop (exp1), it is scipy.special, which runs on one core anyway.

The measurement runs in a child process pinned to one core before jax or corvane start their thread
pools (both size them from the affinity mask), so a run inside bench/run_all.py is pinned as well. It
times the process's CPU time, which other processes sharing the core do not inflate, in rounds that
alternate between the two sides.

With --f32-vs-f64 each row is corvane's f32 against its f64 (ratio = f64 time / f32 time, in alternating
rounds): at least 1 where an f32 element costs at most an f64 one.

With --in-loop the memory-bound densities (IN_LOOP) run as 50 dependent steps of one compiled loop
(jax.lax.fori_loop), as in a model's step function, and report the time per step: there XLA keeps the
loop's buffers, so neither side is charged for first touching a fresh output buffer on every call. Each
step's first parameter depends on the loop's carry, and these are the rows where every element's work
depends on that parameter: elsewhere XLA would hoist jax's work on x alone (a quantile's ndtri(p)) out
of the loop, which it cannot do for a custom call. The gradient's step adds every cotangent into the
carry, so none is dropped as unused.

Usage: ./dev bench bench/bench_percore.py [--core N] [--f32-vs-f64 | --in-loop] [name-substring ...]
"""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

N_FULL, N_QUICK = 10**6, 10**5
IN_LOOP = ("logp_gaussian", "logp_exponential", "cdf_exponential", "logp_uniform", "cdf_uniform", "q_uniform",
           "logp_gumbel")


def cases():
    """(name, ours, x sampler, parameters, grad argnums, forward peer, gradient peer); a peer is
    ("jax.jit", f) for a jax function (its gradient: that of the sum of f) or ("scipy", f) for a host
    function (its gradient: f is the derivative itself). Imported in the child only."""
    import jax.scipy.special as jsp
    import jax.scipy.stats as jst
    import numpy as np
    import scipy.special as ss

    from bench_univariate import CASES
    from corvane import univariate

    rows = [
        ("logp", "gaussian", lambda x, m, s: jst.norm.logpdf(x, m, s), lambda g, n: g.normal(0, 1, n), (0.3, 1.4)),
        ("cdf", "gaussian", lambda x, m, s: jst.norm.cdf(x, m, s), lambda g, n: g.normal(0, 1, n), (0.3, 1.4)),
        ("q", "gaussian", lambda p, m, s: m + s * jsp.ndtri(p), lambda g, n: g.uniform(0, 1, n), (0.3, 1.4)),
    ] + list(CASES)
    for op, dist, theirs, sampler, params in rows:
        yield (f"{op}_{dist}", univariate.function(op, dist), sampler, params, tuple(range(1 + len(params))),
               ("jax.jit", theirs), ("jax.jit", theirs))

    def host(f):
        return "scipy", lambda x, a: f(np.asarray(x))

    def of_x(f):
        return "jax.jit", lambda x, a: f(x)

    # (kind, forward peer, gradient peer, sampler). jax.scipy's exp1 forward is a per-element loop
    # (seconds per 10^5 arguments), its gradient is not; jax has no k0e or k1e.
    specials = [
        ("erf", of_x(jsp.erf), of_x(jsp.erf), lambda g, n: g.uniform(-6, 6, n)),
        ("erfc", of_x(jsp.erfc), of_x(jsp.erfc), lambda g, n: g.uniform(-6, 27, n)),
        ("erfcx", of_x(jsp.erfcx), of_x(jsp.erfcx), lambda g, n: g.uniform(-5, 30, n)),
        ("normal_cdf", of_x(jsp.ndtr), of_x(jsp.ndtr), lambda g, n: g.uniform(-30, 10, n)),
        ("normal_log_cdf", of_x(jsp.log_ndtr), of_x(jsp.log_ndtr), lambda g, n: g.uniform(-30, 5, n)),
        ("expint_e1", host(ss.exp1), of_x(jsp.exp1), lambda g, n: g.uniform(0.01, 10, n)),
        ("i0e", of_x(jsp.i0e), of_x(jsp.i0e), lambda g, n: g.uniform(-20, 20, n)),
        ("i1e", of_x(jsp.i1e), of_x(jsp.i1e), lambda g, n: g.uniform(-20, 20, n)),
        ("k0e", host(ss.k0e), host(lambda x: ss.k0e(x) - ss.k1e(x)), lambda g, n: g.uniform(0.01, 20, n)),
        ("k1e", host(ss.k1e), host(lambda x: (1 - 1 / x) * ss.k1e(x) - ss.k0e(x)),
         lambda g, n: g.uniform(0.01, 20, n)),
        ("owens_t", ("jax.jit", jsp.owens_t), ("jax.jit", jsp.owens_t), lambda g, n: g.uniform(-3, 3, n)),
    ]
    for kind, fwd, grad, sampler in specials:
        argnums = (0, 1) if kind == "owens_t" else (0,)
        yield f"special_{kind}", univariate.special(kind), sampler, (0.7,), argnums, fwd, grad


def child(core, filters, n):
    os.sched_setaffinity(0, {core})  # before jax and corvane size their pools
    dtypes = "--f32-vs-f64" in filters
    in_loop = "--in-loop" in filters
    filters = [f for f in filters if f not in ("--f32-vs-f64", "--in-loop")]
    import jax

    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp
    import numpy as np

    import time

    def paired(ours, theirs, ours_args, theirs_args):
        """Best seconds per call of each side, rounds of the two alternating (a load that comes and goes
        meets both alike), by the process's CPU time: the core is pinned, and other processes that share
        it do not count. Idle threads of either side that spin would count, as they take the core."""
        repeat, number = (int(v) for v in os.environ.get("CORVANE_BENCH_ROUNDS", "9,3").split(","))
        best = [float("inf"), float("inf")]
        for fn, args in ((ours, ours_args), (theirs, theirs_args)):
            jax.block_until_ready(fn(*args))
        for _ in range(repeat):
            for k, (fn, args) in enumerate(((ours, ours_args), (theirs, theirs_args))):
                t0 = time.process_time()
                for _ in range(number):
                    out = fn(*args)
                jax.block_until_ready(out)
                best[k] = min(best[k], (time.process_time() - t0) / number)
        return best

    def emit(label, ours, theirs, peer):
        print("ROW " + json.dumps([label, ours, theirs, peer]), flush=True)

    def grad_of_sum(f, argnums):
        return jax.jit(jax.grad(lambda *a: jnp.sum(f(*a)), argnums=argnums))

    def operands(sampler, params, dtype):
        return (jnp.asarray(sampler(np.random.default_rng(0), n).astype(dtype)),
                *(jnp.asarray(dtype(p)) for p in params))

    if dtypes:
        # corvane f32 against corvane f64 on the same observations, in alternating rounds: "ratio" is the
        # f64 time over the f32 time, at least 1 where f32 costs at most what f64 costs per element.
        for name, ours, sampler, params, argnums, _, _ in cases():
            label = f"{name} n={n:.0e} f32"
            if filters and not any(f in label for f in filters):
                continue
            a64, a32 = operands(sampler, params, np.float64), operands(sampler, params, np.float32)
            emit(f"{label} fwd", *paired(jax.jit(ours), jax.jit(ours), a32, a64), "f64")
            grad = grad_of_sum(ours, argnums)
            emit(f"{label} grad", *paired(grad, grad, a32, a64), "f64")
        return

    if in_loop:
        steps = 50

        def looped(f, grad, argnums):
            # Each step's first parameter depends on the carry, so the steps run one after another.
            g = jax.grad(lambda *a: jnp.sum(f(*a)), argnums=argnums) if grad else None

            def step(x, p, y):
                q = (p[0] + y[0] * 0.0, *p[1:])
                if not grad:
                    return f(x, *q)
                gs = g(x, *q)
                return gs[0] + sum(gs[1:], jnp.zeros((), x.dtype))

            run = jax.jit(lambda x, *p: jax.lax.fori_loop(0, steps, lambda i, y: step(x, p, y), jnp.zeros_like(x)))
            return lambda *a: run(*a)

        for name, ours, sampler, params, argnums, (fwd_peer, fwd), (grad_peer, grad) in cases():
            label = f"{name} n={n:.0e} f64"
            if name not in IN_LOOP or filters and not any(f in label for f in filters):
                continue
            args = operands(sampler, params, np.float64)
            for mode, peer, theirs in (("fwd", fwd_peer, fwd), ("grad", grad_peer, grad)):
                if peer != "jax.jit":
                    continue
                t = paired(looped(ours, mode == "grad", argnums), looped(theirs, mode == "grad", argnums), args, args)
                emit(f"{label} {mode} in loop", t[0] / steps, t[1] / steps, peer)
        return

    for dtype in (np.float64, np.float32):
        tag = "f64" if dtype == np.float64 else "f32"
        for name, ours, sampler, params, argnums, (fwd_peer, fwd), (grad_peer, grad) in cases():
            label = f"{name} n={n:.0e} {tag}"
            if filters and not any(f in label for f in filters):
                continue
            args = operands(sampler, params, dtype)
            host_args = [np.asarray(a) for a in args]
            theirs = fwd if fwd_peer == "scipy" else jax.jit(fwd)
            emit(f"{label} fwd", *paired(jax.jit(ours), theirs, args, host_args if fwd_peer == "scipy" else args),
                 fwd_peer)
            theirs = grad if grad_peer == "scipy" else grad_of_sum(grad, argnums)
            emit(f"{label} grad", *paired(grad_of_sum(ours, argnums), theirs, args,
                                          host_args if grad_peer == "scipy" else args), grad_peer)


def main(argv):
    from common import quick, report

    core = int(os.environ.get("CORVANE_BENCH_CORE", max(os.sched_getaffinity(0))))
    if argv[:1] == ["--core"]:
        core, argv = int(argv[1]), argv[2:]
    n = N_QUICK if quick() else N_FULL
    print(f"pinned to core {core}; load average {os.getloadavg()[0]:.2f}", flush=True)
    cmd = [sys.executable, os.path.abspath(__file__), "--child", str(core), str(n), *argv]
    with subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True) as proc:
        for line in proc.stdout:
            if line.startswith("ROW "):
                label, ours, theirs, peer = json.loads(line[4:])
                report(label, ours, theirs, peer)
            else:
                print(line, end="", flush=True)
    if proc.returncode:
        raise RuntimeError(f"the pinned benchmark process failed ({proc.returncode})")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(int(sys.argv[2]), sys.argv[4:], int(sys.argv[3]))
    else:
        main(sys.argv[1:])
