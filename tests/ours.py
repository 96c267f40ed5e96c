"""The module's own elementary functions, callable from Python (through ctypes, one double at a time).

Tests that write a kernel's arithmetic out step by step call these where the kernel calls them, so the
expected bits are the module's and not the host C library's. The library is built beside the native
tests (tests/capi/elementary.cpp).
"""

import ctypes
import os
import pathlib

LIBRARY = pathlib.Path(os.environ.get("CORVANE_ELEMENTARY_LIB",
                                      pathlib.Path(__file__).resolve().parents[1] / "build" / "libcorvane_elementary.so"))
_lib = ctypes.CDLL(str(LIBRARY))

UNARY = ("exp", "expm1", "log", "log1p", "tanh", "erf", "erfc", "sin", "cos", "tan", "atan", "acos", "log2", "log10", "sqrt")
BINARY = ("pow", "atan2", "hypot")

for _name in UNARY + BINARY:
    _f = getattr(_lib, "corvane_" + _name)
    _f.restype = ctypes.c_double
    _f.argtypes = [ctypes.c_double] * (2 if _name in BINARY else 1)
    globals()[_name] = _f
