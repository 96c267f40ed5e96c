"""Crafted Python objects against the module functions, run as its own process (under PYTHONMALLOC=debug
from test_hostile.py, so that a read of a freed object crashes instead of passing).

Every call must return or raise one of the exceptions the functions document; the process must end
normally. Prints one line per finding and exits 1 if there is any.
"""

import array
import gc
import os
import random
import sys
import warnings

import numpy as np

from corvane import _core

ALLOWED = (TypeError, ValueError, MemoryError, OverflowError, RuntimeError, UnicodeError)
findings = []


def attempt(label, fn, *args, expect=None):
    try:
        fn(*args)
    except ALLOWED as e:
        if expect is not None and not isinstance(e, expect):
            findings.append(f"{label}: raised {type(e).__name__}: {str(e)[:200]} (expected {expect.__name__})")
        if len(str(e)) > 4096:
            findings.append(f"{label}: message of {len(str(e))} characters")
        return e
    except BaseException as e:  # noqa: BLE001 - anything else is a finding
        findings.append(f"{label}: unexpected {type(e).__name__}: {str(e)[:200]}")
        return e
    if expect is not None:
        findings.append(f"{label}: returned, expected {expect.__name__}")
    return None


# ---- sequences that lie about their length or change while read ---------------------------------


class Sized:
    """A sequence claiming `n` items; item i is `item(i)` (which may raise IndexError)."""

    def __init__(self, n, item=lambda i: 1.0):
        self.n, self.item = n, item

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i < 0 or i >= self.n:
            raise IndexError(i)
        return self.item(i)


def short_after(k):
    def item(i):
        if i >= k:
            raise IndexError(i)
        return 1.0

    return item


def mutating_items(kind, action):
    """A list whose first item's conversion runs `action` on the list."""
    items = []

    class Evil:
        pass

    def convert(self):
        action(items)
        return 2.0 if kind == "__float__" else 2

    setattr(Evil, kind, convert)
    items.extend([Evil(), Evil(), 3.0])
    return items


def run_sequences(fn, name):
    # Lengths are never trusted: the reading stops once the check's outcome is settled.
    attempt(f"{name} huge len", fn, Sized(2**62), expect=ValueError)
    attempt(f"{name} len beyond ssize_t", fn, Sized(2**70), expect=ValueError)
    attempt(f"{name} lying len", fn, Sized(10**6, short_after(3)), expect=ValueError)
    attempt(f"{name} negative len", fn, Sized(-1))
    for kind in ("__float__", "__index__"):
        for label, action in [("clear", lambda xs: xs.clear()), ("grow", lambda xs: xs.extend([1.0] * 1000)),
                              ("replace", lambda xs: xs.__setitem__(slice(None), [object()] * 3)),
                              ("gc", lambda xs: (xs.clear(), gc.collect()))]:
            items = mutating_items(kind, action)
            attempt(f"{name} {kind} {label}", fn, items)
            attempt(f"{name} {kind} {label} tuple", fn, tuple(mutating_items(kind, action)))
    for bad in [None, 1, 1.5, {1: 2}, {1.0}, (x for x in [1.0]), "abc", object(), type, [object()],
                [None], ["1"], [1j], [2**80], [[1.0]], iter([1.0])]:
        attempt(f"{name} {type(bad).__name__} {str(bad)[:30]}", fn, bad)
    # An item's own conversion error passes through unchanged (trees_shape reports an error of the item
    # as a TypeError of its argument).
    for raises in (ZeroDivisionError, KeyboardInterrupt, MemoryError):
        if name == "trees_shape" and raises is ZeroDivisionError:
            continue
        class Raising:
            def __float__(self, exc=raises):
                raise exc("boom")

        try:
            fn([Raising()])
            findings.append(f"{name}: a raising __float__ was accepted")
        except BaseException as e:  # noqa: BLE001
            if type(e) is not raises:
                findings.append(f"{name}: {raises.__name__} from __float__ became {type(e).__name__}")


def run_buffers(fn, name):
    rng = np.random.default_rng(0)
    values = [0.0, 1.0, 2.0, 7.0, -1.0, float("nan"), float("inf")]
    for code in array.typecodes:
        try:
            a = array.array(code, [1, 2, 3] if code not in "uw" else "abc")
        except (TypeError, ValueError):
            continue
        attempt(f"{name} array {code}", fn, a)
        attempt(f"{name} memoryview {code}", fn, memoryview(a))
    for dtype in ["f2", "f4", "f8", ">f8", "<f4", ">f4", "i1", "i2", "i4", "i8", "u1", "u8", "c8", "c16", "?",
                  "O", "U3", "S3", "V8", "M8[s]", "m8[s]", "g"]:
        try:
            a = np.array(rng.choice(values, 12), dtype=np.float64).astype(dtype)
        except (TypeError, ValueError):
            continue
        for view in (a, a[::2], a.reshape(3, 4), a.reshape(3, 4).T, a[:0], a[0], np.asfortranarray(a.reshape(3, 4))):
            attempt(f"{name} numpy {dtype} {np.shape(view)}", fn, view)
    raw = memoryview(bytearray(24))
    for fmt in ["d", "f", "b", "B", "q", "Q", "e", "?", "c", "P"]:
        try:
            m = raw.cast(fmt)
        except (TypeError, ValueError):
            continue
        attempt(f"{name} cast {fmt}", fn, m)
        try:
            attempt(f"{name} cast {fmt} 2-D", fn, raw.cast(fmt, [2, len(m) // 2]))
        except (TypeError, ValueError):
            pass
    attempt(f"{name} bytes", fn, b"\x01\x02")
    attempt(f"{name} bytearray", fn, bytearray(b"\x01\x02"))


def run_random(fn, name, seed):
    rng = random.Random(seed)
    pool = [0.0, 1.0, 2.0, 3.0, 7.0, 9.0, 16.0, 36.0, -1.0, 0.5, float("nan"), float("inf"), 2**53, 1e300]
    for _ in range(300):
        prog = [rng.choice(pool) for _ in range(rng.randint(0, 40))]
        attempt(f"{name} random", fn, prog)
        attempt(f"{name} random array", fn, np.array(prog, dtype=rng.choice(["f4", "f8"])))


def run_analyze():
    for bad in [None, "x", bytearray(b"{}"), memoryview(b"{}"), 1]:
        attempt(f"analyze {type(bad).__name__}", _core.analyze, bad, expect=TypeError)
    kind = "k" * 1_000_000
    doc = ('{"version":1,"surrogates":[{"kind":"%s","desc":[]}]}' % kind).encode()
    e = attempt("analyze long kind", _core.analyze, doc, expect=RuntimeError)
    if e is not None and len(str(e)) > 400:
        findings.append(f"analyze long kind: message of {len(str(e))} characters")
    for doc in [b"", b"\xff" * 100, b"[" * 100000, b'{"version":' + b"9" * 100000 + b"}", b"\x00"]:
        attempt("analyze odd", _core.analyze, doc)
    attempt("analyze keyword", lambda: _core.analyze(manifest=b"{}"))
    attempt("analyze unknown keyword", lambda: _core.analyze(b"{}", other=1), expect=TypeError)


def run_assets():
    for name, blob in [("x" * 1_000_000, b""), ("\ud800", b""), ("a\0b", b"\x00" * 64), ("", b""),
                       ("model", b"\x00" * 100000), (None, b""), ("m", "not bytes"), ("m", bytearray(3))]:
        e = attempt("load_asset", _core.load_asset, name, blob)
        if e is not None and len(str(e)) > 600:
            findings.append(f"load_asset: message of {len(str(e))} characters")
    _core.has_asset_key()
    handlers = _core.handlers()
    if not handlers or len(set(n for n, _ in handlers)) != len(handlers):
        findings.append("handlers(): empty or repeated names")


def main():
    warnings.simplefilter("ignore")
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    for name, fn in [("nn_plan", _core.nn_plan), ("trees_shape", _core.trees_shape)]:
        run_sequences(fn, name)
        run_buffers(fn, name)
        run_random(fn, name, seed)
        attempt(f"{name} no argument", fn, expect=TypeError)
        attempt(f"{name} two arguments", fn, [1.0], [2.0], expect=TypeError)
    run_analyze()
    run_assets()
    if os.environ.get("MODULE_FUZZ_MEMORY_LIMIT"):
        # A stated length that does fit a vector but not the memory: nothing is reserved from it.
        import resource

        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (int(os.environ["MODULE_FUZZ_MEMORY_LIMIT"]), hard))
        attempt("nn_plan 1e9 under a memory limit", _core.nn_plan, Sized(10**9), expect=ValueError)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    gc.collect()
    for f in findings:
        print(f)
    print(f"{len(findings)} findings")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
