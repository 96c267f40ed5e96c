import subprocess
import sys

import pytest

from corvane import _core
from ffi_targets import TARGETS

pytestmark = pytest.mark.sanitized  # run again against the sanitized extension

FUNCTION_ORDER = ["handlers", "analyze", "load_asset", "has_asset_key", "nn_plan", "trees_shape"]


def test_module_surface():
    assert _core.__doc__ == ""
    assert _core.__all__ == [f for f in FUNCTION_ORDER if hasattr(_core, f)]
    public = {n for n in dir(_core) if not n.startswith("__")}
    assert public == set(_core.__all__)
    assert _core.handlers.__text_signature__ == "()"
    assert _core.handlers.__doc__ == "Internal: the table of native kernels registered at import."


def test_handlers_follow_the_target_list():
    table = _core.handlers()
    names = [n for n, _ in table]
    order = [TARGETS.index(n) for n in names]
    assert order == sorted(order) and len(set(order)) == len(order)
    addresses = [a for _, a in table]
    assert all(isinstance(a, int) and a > 0 for a in addresses)
    assert len(set(addresses)) == len(addresses)
    assert _core.handlers() == table


def test_handlers_takes_no_arguments():
    with pytest.raises(TypeError):
        _core.handlers(1)


def test_reimport_returns_same_module():
    import importlib

    assert importlib.import_module("corvane._core") is _core


def test_only_init_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", _core.__file__], capture_output=True, text=True,
                         check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit__core"]


# The host C library's elementary functions, whose results differ between C libraries and versions: the
# kernels use their own (src/math). Exact operations (floor, ldexp, fmod, nextafter, ...) may be imported.
HOST_ELEMENTARY = {
    base + suffix
    for base in ("exp", "exp2", "exp10", "expm1", "log", "log2", "log10", "log1p", "pow", "sin", "cos", "tan",
                 "sincos", "asin", "acos", "atan", "atan2", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh",
                 "erf", "erfc", "lgamma", "lgamma_r", "tgamma", "cbrt", "hypot", "j0", "j1", "jn", "y0", "y1", "yn")
    for suffix in ("", "f", "l")
} | {f"__{base}_finite" for base in ("exp", "log", "pow", "atan2", "hypot", "sinh", "cosh", "acosh", "lgamma")}


def test_no_host_elementary_function_is_imported():
    out = subprocess.run(["nm", "-D", "--undefined-only", _core.__file__], capture_output=True, text=True,
                         check=True).stdout
    imported = {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}
    assert "PyFloat_AsDouble" in imported  # the listing was read
    assert sorted(imported & HOST_ELEMENTARY) == []


def test_subinterpreter_import_is_refused():
    code = (
        "import _xxsubinterpreters as i\n"
        "s = i.create()\n"
        "import corvane._core\n"
        "try:\n"
        "    i.run_string(s, 'import corvane._core')\n"
        "except Exception as e:\n"
        "    print(e)\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "ImportError" in r.stdout and "subinterpreters" in r.stdout
