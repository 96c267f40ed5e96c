"""corvane._core: the native kernel core (stable-ABI CPython extension)."""

from collections.abc import Buffer, Sequence

__all__: list[str]

def handlers() -> list[tuple[str, int]]:
    """(target name, handler address) of every built kernel, in kernel-table order."""

def analyze(manifest: bytes) -> tuple[bool, int, int]:
    """Checks a JSON model manifest: (True, structural objects, surrogates), else RuntimeError."""

def load_asset(name: str, blob: bytes) -> bytes:
    """Opens an encrypted asset container sealed for `name` with the configured key."""

def has_asset_key() -> bool:
    """Whether a well-formed asset key is configured (CORVANE_ASSET_KEY_FILE)."""

def nn_plan(program: Sequence[float] | Buffer) -> tuple[int, int, int, int, int, int, int, int, int]:
    """Validates a network program: (Rf, Wf, R0, W0, Rc, Wc, P, A, S), else ValueError."""

def trees_shape(spec: Sequence[float] | Buffer) -> tuple[int, int, int, int, bool, int]:
    """Validates a tree-ensemble spec: (T, D, F, O, soft, G), else ValueError."""
