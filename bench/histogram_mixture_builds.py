"""histogram_logp and mixture_logp timed in several builds side by side, row by row, at one ISA level.

One worker process per build (PYTHONPATH=<build>/python, CORVANE_ISA=<level>), all pinned to one core;
for each row every worker compiles the same function on the same data, then the builds take turns,
one round each (A B C A B C ...), and each build's best round is kept. The workers also report a digest
of the row's results, so that the table says whether the builds' bits agree.

    taskset -c 5 python bench/histogram_mixture_builds.py --level x86-64-v3 \
        --build old=/work/old --build main=/work/main --build new=$PWD --kinds hfwd,hgc,hgec,mfwd,mgrad

Prints one line per row (the time of each build and each one's ratio to the first build) and, with
--out, appends the rows as JSON lines. Rows whose ratio to the first build is above 1 - --noise are
timed again with --again rounds (a ratio within the noise is not a regression until it holds there).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import math
import os
import subprocess
import sys
import time
import zlib

HIST_BINS = (10, 31, 100, 1000, 4096, 65536)
HIST_POINTS = (10**3, 10**4, 10**5, 10**6)
MIX_K = (*range(1, 18), 31, 32, 33, 64)
MIX_N = (10**3, 10**4, 10**5)
DTYPES = ("float32", "float64")


def rows(kinds):
    out = []
    for kind in kinds:
        if kind.startswith("h"):
            out += [dict(kind=kind, dtype=d, bins=b, n=n) for d in DTYPES for b in HIST_BINS for n in HIST_POINTS]
        else:
            out += [dict(kind=kind, dtype=d, K=k, n=n) for d in DTYPES for k in MIX_K for n in MIX_N]
    return out


def label(row):
    size = f"B={row['bins']}" if "bins" in row else f"K={row['K']}"
    return f"{row['kind']:<5} {row['dtype']:<7} {size:<8} n={row['n']:<8}"


# ---------------------------------------------------------------------------------------------- worker

def worker():
    import jax

    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp
    import numpy as np
    from corvane import multivariate as mv

    proto = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)  # anything else the libraries print goes to stderr
    fn = args = None
    for line in sys.stdin:
        cmd, _, rest = line.strip().partition(" ")
        if cmd == "setup":
            row = json.loads(rest)
            dtype = np.dtype(row["dtype"])
            seed = zlib.crc32(label(row).encode())  # the same data in every build
            rng = np.random.default_rng(seed)
            if row["kind"].startswith("h"):
                bins, n = row["bins"], row["n"]
                e = jnp.asarray(np.sort(rng.uniform(-3, 3, bins + 1)).astype(dtype))
                c = jnp.asarray(rng.integers(1, 50, bins).astype(dtype))
                x = jnp.asarray(rng.normal(size=n).astype(dtype))
                f = mv.histogram_logp
                if row["kind"] == "hfwd":
                    fn, args = jax.jit(f), (x, e, c)
                elif row["kind"] == "hgc":  # by counts: the kernel's VJP
                    fn, args = jax.jit(jax.grad(lambda c, x, e: f(x, e, c).sum())), (c, x, e)
                elif row["kind"] == "hge":  # by edges alone
                    fn, args = jax.jit(jax.grad(lambda e, c, x: f(x, e, c).sum())), (e, c, x)
                elif row["kind"] == "hgec":  # by edges and counts (the bench's row)
                    fn, args = jax.jit(jax.grad(lambda e, c, x: f(x, e, c).sum(), argnums=(0, 1))), (e, c, x)
            else:
                k, n = row["K"], row["n"]
                ll = jnp.asarray((rng.normal(size=(n, k)) * 3).astype(dtype))
                w = jnp.asarray(rng.normal(size=k).astype(dtype))
                f = mv.mixture_logp
                if row["kind"] == "mfwd":
                    fn, args = jax.jit(f), (ll, w)
                else:
                    fn, args = jax.jit(jax.grad(lambda ll, w: f(ll, w).sum(), argnums=(0, 1))), (ll, w)
            out = jax.block_until_ready(fn(*args))
            digest = hashlib.sha1(b"".join(np.asarray(o).tobytes() for o in jax.tree_util.tree_leaves(out)))
            t0 = time.perf_counter()
            jax.block_until_ready(fn(*args))
            proto.write(json.dumps(dict(one=time.perf_counter() - t0, digest=digest.hexdigest()[:12])) + "\n")
        elif cmd == "run":
            number = int(rest)
            t0 = time.perf_counter()
            for _ in range(number):
                out = fn(*args)
            jax.block_until_ready(out)
            proto.write(json.dumps(dict(t=(time.perf_counter() - t0) / number)) + "\n")
        elif cmd == "quit":
            return


# ------------------------------------------------------------------------------------------ controller

class Build:
    def __init__(self, name, path, level, core):
        env = dict(os.environ, PYTHONPATH=os.path.join(path, "python"), CORVANE_ISA=level)
        cmd = [sys.executable, os.path.abspath(__file__), "--worker"]
        if core is not None:
            cmd = ["taskset", "-c", str(core)] + cmd
        self.name = name
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline()
        if not reply:
            raise RuntimeError(f"worker {self.name} died")
        return json.loads(reply)

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        self.proc.wait()


def time_row(builds, row, rounds, target):
    setups = [b.ask("setup " + json.dumps(row)) for b in builds]
    number = max(1, math.ceil(target / max(1e-7, min(s["one"] for s in setups))))
    best = [math.inf] * len(builds)
    for _ in range(rounds):
        for i, b in enumerate(builds):
            best[i] = min(best[i], b.ask(f"run {number}")["t"])
    return best, [s["digest"] for s in setups]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--worker", action="store_true")
    p.add_argument("--level", default="x86-64-v3")
    p.add_argument("--build", action="append", default=[], help="name=path; the first is the reference")
    p.add_argument("--kinds", default="hfwd,hgc,hge,hgec,mfwd,mgrad")
    p.add_argument("--core", default=None, help="pin the workers to this core (taskset -c)")
    p.add_argument("--rounds", type=int, default=9)
    p.add_argument("--again", type=int, default=25, help="rounds for the rows re-timed")
    p.add_argument("--noise", type=float, default=0.03)
    p.add_argument("--target", type=float, default=0.01, help="seconds a round takes at least")
    p.add_argument("--filter", default="", help="only rows whose label holds all these words (comma-separated)")
    p.add_argument("--out", default=None)
    a = p.parse_args()
    if a.worker:
        return worker()
    builds = [Build(*spec.split("=", 1), a.level, a.core) for spec in a.build]
    names = [b.name for b in builds]
    words = [w for w in a.filter.split(",") if w]
    todo = [r for r in rows(a.kinds.split(",")) if all(w in label(r) + " " for w in words)]
    print(f"level {a.level}, builds {', '.join(a.build)}, "
          f"{len(todo)} rows, best of {a.rounds} rounds (again {a.again} above {1 - a.noise:.2f}x)", flush=True)
    out = open(a.out, "a") if a.out else None
    try:
        for row in todo:
            best, digests = time_row(builds, row, a.rounds, a.target)
            rounds = a.rounds
            if any(t / best[0] > 1 - a.noise for t in best[1:]):
                again, _ = time_row(builds, row, a.again, a.target)
                best = [min(x, y) for x, y in zip(best, again)]
                rounds += a.again
            ratios = [t / best[0] for t in best]
            bits = "".join("=" if d == digests[1 if len(digests) > 1 else 0] else "x" for d in digests)
            print(f"{a.level:<9} {label(row)} " + "  ".join(f"{n} {t * 1e3:9.4f} ms" for n, t in zip(names, best))
                  + "  " + "  ".join(f"{n}/{names[0]} {r:5.3f}" for n, r in zip(names[1:], ratios[1:]))
                  + f"  bits {bits} rounds {rounds}", flush=True)
            if out:
                out.write(json.dumps(dict(row, level=a.level, times=dict(zip(names, best)),
                                          digests=dict(zip(names, digests)), rounds=rounds)) + "\n")
                out.flush()
    finally:
        for b in builds:
            b.close()


if __name__ == "__main__":
    main()
