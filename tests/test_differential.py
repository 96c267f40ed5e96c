"""tools/differential.py: two records of the same build compare equal; a moved value is counted and named."""

import importlib.util
import pathlib
import types

import numpy as np
import pytest


@pytest.fixture(scope="module")
def differential():
    path = pathlib.Path(__file__).parents[1] / "tools" / "differential.py"
    spec = importlib.util.spec_from_file_location("differential", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def record(differential, path):
    """A handful of cases of two families, recorded in this process."""
    entries = {}
    for family, only, cases in (("multivariate", "K=3 N=5 random float32 order 0", 1), ("api", "polygon_area", 2)):
        part, count = differential.record_family(family, only=only)
        assert count == cases
        entries.update(differential.under_family(family, part))
    differential.save(entries, {"build": differential.build_meta(), "families": {}, "levels": ["default"]}, path)
    return entries


def compare(differential, a, b, capsys):
    status = differential.compare(types.SimpleNamespace(a=str(a), b=str(b), show=12))
    return status, capsys.readouterr().out


def test_same_build_compares_equal_and_a_moved_value_is_named(differential, tmp_path, capsys):
    a, b, moved = tmp_path / "a.npz", tmp_path / "b.npz", tmp_path / "moved.npz"
    entries = record(differential, a)
    record(differential, b)
    status, out = compare(differential, a, b, capsys)
    assert status == 0, out
    assert "multivariate: 1 inputs, 6 outputs compared, 0 differ" in out
    assert "api: 2 inputs, 8 outputs compared, 0 differ" in out

    key = "api|polygon_area|polygon_area float32|jit dop0"
    value = entries[key].copy()
    value[1, 0] = np.nextafter(value[1, 0], np.float32(np.inf))
    differential.save({**entries, key: value}, differential.load(a)[1], moved)
    status, out = compare(differential, a, moved, capsys)
    assert status == 1
    assert "api: 2 inputs, 8 outputs compared, 1 differ in 1 cases (polygon_area 1)" in out
    assert "multivariate: 1 inputs, 6 outputs compared, 0 differ" in out
    assert "polygon_area | polygon_area float32 | jit dop0: 1 of 8 elements, at most 1 ulps" in out


def test_a_level_the_build_does_not_run_is_refused(differential, tmp_path):
    """Every call under an unknown level fails with one refusal: recorded, two such records compared equal."""
    out = tmp_path / "never.npz"
    args = types.SimpleNamespace(family="api", isa="x86-64", out=str(out), jobs=1, cache="", only="")
    with pytest.raises(SystemExit, match=r"--isa x86-64: this build runs these levels here: baseline"):
        differential.record(args)
    assert not out.exists()
