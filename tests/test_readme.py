"""The README's Python snippets run as a user pastes them: each one alone, in a fresh interpreter
(jax's default 32-bit mode), with nothing defined beforehand."""

import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
SNIPPETS = re.findall(r"^```python\n(.*?)^```", README.read_text(), flags=re.M | re.S)


def test_readme_has_snippets():
    assert len(SNIPPETS) >= 8


@pytest.mark.parametrize("index", range(len(SNIPPETS)))
def test_snippet_runs_as_pasted(index, tmp_path):
    result = subprocess.run([sys.executable, "-c", SNIPPETS[index]], capture_output=True, text=True,
                            cwd=tmp_path, timeout=300, env=_environment())
    assert result.returncode == 0, f"snippet {index}:\n{SNIPPETS[index]}\n{result.stderr[-3000:]}"


def _environment():
    import os

    env = dict(os.environ)
    env.pop("JAX_ENABLE_X64", None)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    return env
