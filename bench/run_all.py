"""Every family's benchmark in one process, then one table of all of them.

Usage: ./dev bench all [--out FILE] [name-substring ...]
       (or python bench/run_all.py ...; CORVANE_BENCH_QUICK=1 for the small sizes)

Each bench/bench_*.py runs as a script in this process (their own output streams as they go); a
benchmark that fails is named in the table and the others still run. Ratio = peer time / our time:
above 1 means corvane is faster.
"""

import argparse
import glob
import os
import re
import runpy
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import common  # noqa: E402

DTYPES = {"float32": "f32", "f32": "f32", "float64": "f64", "f64": "f64"}
NUMBER = re.compile(r"^\(?(\d+(?:\.\d+)?(?:e[+-]?\d+)?)\)?,?$")


def split_label(label):
    """(target, size, dtype) from a report label such as 'logp_gamma n=1e+06 float32 fwd'."""
    tokens = label.split()
    dtype = "-"
    kept = []
    for t in tokens:
        if t in DTYPES and dtype == "-":
            dtype = DTYPES[t]
        else:
            kept.append(t)
    size = None
    for i, t in enumerate(kept):
        if t.startswith("n="):
            size = t[2:].rstrip(",")
            del kept[i]
            break
    if size is None:
        # An explicit shape ('4000x1000'), else a byte count, else the largest count in the label.
        shapes = [t for t in kept if re.fullmatch(r"\d+(x\d+)+", t)]
        mib = [kept[i - 1] for i, t in enumerate(kept) if t == "MiB" and i > 0]
        counts = [float(m.group(1)) for t in kept if (m := NUMBER.match(t))]
        if shapes:
            size = shapes[0]
        elif mib:
            size = f"{mib[0]} MiB"
        elif counts:
            size = f"{max(counts):.0e}" if max(counts) >= 10**4 else f"{max(counts):g}"
        else:
            size = "-"
    return " ".join(kept), size, dtype


HEADER = f"{'target':<58} {'size':>12} {'dtype':>5} {'ours ms':>11}  {'peer':<22} {'peer ms':>11} {'ratio':>7}"


def table_row(label, ours, peer, theirs):
    target, size, dtype = split_label(label)
    return (f"{target[:58]:<58} {size:>12} {dtype:>5} {ours * 1e3:11.3f}  {peer[:22]:<22} "
            f"{theirs * 1e3:11.3f} {theirs / ours:6.2f}x")


def table(rows, failures):
    lines = [HEADER] + [table_row(*r[1:]) for r in rows]
    lines += [f"FAILED {bench}: {err}" for bench, err in failures]
    return "\n".join(lines)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", help="also write the table to this file, each row as it is measured")
    ap.add_argument("names", nargs="*", help="run only the bench files whose name holds one of these")
    args = ap.parse_args(argv)

    files = sorted(glob.glob(os.path.join(HERE, "bench_*.py")))
    if args.names:
        files = [f for f in files if any(n in os.path.basename(f) for n in args.names)]
    rows, failures = [], []
    start = time.perf_counter()
    # The --out file gets each row as it comes, so a run stopped early keeps what it measured.
    out = open(args.out, "w", buffering=1) if args.out else None
    if out:
        out.write(HEADER + "\n")
        common.ON_REPORT.append(lambda row: out.write(table_row(*row) + "\n"))
    for path in files:
        name = os.path.basename(path)[:-3]
        print(f"== {name}", flush=True)
        before = len(common.ROWS)
        saved_argv = sys.argv
        sys.argv = [path]  # a bench's own filters stay empty
        try:
            runpy.run_path(path, run_name="__main__")
        except BaseException as e:  # noqa: BLE001 - one failing benchmark must not hide the others
            if isinstance(e, KeyboardInterrupt):
                raise
            traceback.print_exc()
            failures.append((name, f"{type(e).__name__}: {e}".splitlines()[0][:160]))
            if out:
                out.write(f"FAILED {name}: {failures[-1][1]}\n")
        finally:
            sys.argv = saved_argv
        rows += [(name, *r) for r in common.ROWS[before:]]

    summary = f"{len(rows)} comparisons, {len(failures)} failed benchmarks, {time.perf_counter() - start:.0f} s"
    print("\n" + table(rows, failures) + "\n" + summary)
    if out:
        out.write(summary + "\n")
        out.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
