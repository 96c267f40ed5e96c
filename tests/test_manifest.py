"""`analyze`: the model-manifest check, its summaries and its exact rejection messages."""

import json
import os
import pathlib
import random
import subprocess

import pytest

from corvane import _core

pytestmark = pytest.mark.sanitized  # run again against the sanitized extension

R = "model manifest rejected: "
FIELDS = "expected one of `version`, `surrogates`, `structures`"

ACCEPTED = [
    pytest.param(b'{"version":1}', (True, 0, 0), id="object-version-only"),
    pytest.param(b"[1]", (True, 0, 0), id="array-version-only"),
    pytest.param(b"[1,[],[]]", (True, 0, 0), id="array-empty-lists"),
    pytest.param(b'{"version":1,"structures":[{"kind":"a","objects":5},["x","y",7]]}', (True, 12, 0),
                 id="structures-both-forms"),
    pytest.param(b'{"structures":[],"surrogates":[],"version":1}', (True, 0, 0), id="any-key-order"),
    pytest.param(b'{"version":1,"structures":[["a","b",18446744073709551615],["a","b",1]]}',
                 (True, 18446744073709551615, 0), id="total-saturates"),
    pytest.param(b'{"version":1,"structures":[["a","b",18446744073709551615],["a","b",0]]}',
                 (True, 18446744073709551615, 0), id="u64-max"),
    pytest.param(b'{"version":1,"surrogates":[{"kind":"network","desc":[]}]}', (True, 0, 1), id="network-empty-desc"),
    pytest.param(b'[1,[["trees","t",[1,-2,3.5e-3,1E2,-0,0.0]],{"desc":[],"name":"n","kind":"network"}]]',
                 (True, 0, 2), id="numbers-in-desc"),
    pytest.param(b'{"version":1,"surrogates":[{"kind":"trees","desc":[1e308,-1e308,1e-400,123456789012345678901234]}]}',
                 (True, 0, 1), id="extreme-desc"),
    pytest.param(b' \t\r\n{"version":1}\n', (True, 0, 0), id="surrounding-whitespace"),
    pytest.param(b'{"\\u0076ersion":1,"structures":[["\\ud83d\\ude00\\n\\/","\xc3\xa9",2]]}', (True, 2, 0),
                 id="escapes-and-utf8"),
]


@pytest.mark.parametrize("text, expected", ACCEPTED)
def test_accepted(text, expected):
    result = _core.analyze(text)
    assert result == expected
    assert type(result[0]) is bool and type(result[1]) is int and type(result[2]) is int


REJECTED = [
    # values and records
    pytest.param(b'{"version":2}', "model manifest version 2 is not supported (expected 1)", id="version-2"),
    pytest.param(b'[0]', "model manifest version 0 is not supported (expected 1)", id="version-0"),
    pytest.param(b'{"version":-1}', R + "invalid value: integer `-1`, expected u32 at line 1 column 13", id="version-neg"),
    pytest.param(b'{"version":1.0}', R + "invalid type: floating point `1.0`, expected u32 at line 1 column 14",
                 id="version-float"),
    pytest.param(b'{"version":-0}', R + "invalid type: floating point `-0.0`, expected u32 at line 1 column 13",
                 id="version-minus-zero"),
    pytest.param(b'{"version":4294967296}',
                 R + "invalid value: integer `4294967296`, expected u32 at line 1 column 21", id="version-too-big"),
    pytest.param(b'{"version":1e-7}', R + "invalid type: floating point `1e-7`, expected u32 at line 1 column 15",
                 id="version-small-float"),
    pytest.param(b'{"version":123456789012.5}',
                 R + "invalid type: floating point `123456789012.5`, expected u32 at line 1 column 25",
                 id="version-long-float"),
    pytest.param(b'{"version":"1"}', R + 'invalid type: string "1", expected u32 at line 1 column 14', id="version-str"),
    pytest.param(b'{"version":null}', R + "invalid type: null, expected u32 at line 1 column 15", id="version-null"),
    pytest.param(b'{"version":[1]}', R + "invalid type: sequence, expected u32 at line 1 column 11",
                 id="version-list"),
    pytest.param(b'{"version":{}}', R + "invalid type: map, expected u32 at line 1 column 11", id="version-map"),
    pytest.param(b'{"version":1,"structures":[["a","b",18446744073709551616]]}',
                 R + "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 56",
                 id="objects-too-big"),
    pytest.param(b'{"version":1,"structures":[["a","b",-5]]}',
                 R + "invalid value: integer `-5`, expected u64 at line 1 column 38", id="objects-negative"),
    pytest.param(b'{"version":1,"structures":[[5,"b",1]]}',
                 R + "invalid type: integer `5`, expected a string at line 1 column 29", id="kind-int"),
    pytest.param(b'{"version":1,"structures":{}}', R + "invalid type: map, expected a sequence at line 1 column 26",
                 id="list-as-map"),
    pytest.param(b'{"version":1,"surrogates":null}', R + "invalid type: null, expected a sequence at line 1 column 30",
                 id="list-null"),
    pytest.param(b'{"version":1,"structures":[true]}',
                 R + "invalid type: boolean `true`, expected struct StructureEntry at line 1 column 31",
                 id="entry-bool"),
    pytest.param(b'"x"', R + 'invalid type: string "x", expected struct Manifest at line 1 column 3', id="top-string"),
    pytest.param(b'{"version":1,"surrogates":[["trees","n",[1,2.5,-3,false]]]}',
                 R + "invalid type: boolean `false`, expected f64 at line 1 column 55", id="desc-bool"),
    pytest.param(b'{"version":1,"surrogates":[["trees","n",[[]]]]}',
                 R + "invalid type: sequence, expected f64 at line 1 column 41", id="desc-nested"),
    # object form
    pytest.param(b'{"version":1,"Version":1}', R + "unknown field `Version`, " + FIELDS + " at line 1 column 22",
                 id="unknown-field"),
    pytest.param(b'{"version":1,"structures":[{"kind":"a","objects":1,"count":2}]}',
                 R + "unknown field `count`, expected one of `kind`, `name`, `objects` at line 1 column 58",
                 id="unknown-entry-field"),
    pytest.param(b'{"version":1,"version":1}', R + "duplicate field `version` at line 1 column 22", id="duplicate"),
    pytest.param(b'{"version":1 ,"version" :1}', R + "duplicate field `version` at line 1 column 24",
                 id="duplicate-spaced"),
    pytest.param(b"{}", R + "missing field `version` at line 1 column 2", id="empty-object"),
    pytest.param(b'{"version":1,"structures":[{"kind":"a"}]}',
                 R + "missing field `objects` at line 1 column 39", id="missing-objects"),
    pytest.param(b'{"version":1,"surrogates":[{"name":"a"}]}',
                 R + "missing field `kind` at line 1 column 39", id="missing-kind-first"),
    # array form
    pytest.param(b"[]", R + "invalid length 0, expected struct Manifest with 3 elements at line 1 column 2",
                 id="empty-array"),
    pytest.param(b'{"version":1,"structures":[["a","b"]]}',
                 R + "invalid length 2, expected struct StructureEntry with 3 elements at line 1 column 36",
                 id="entry-two"),
    pytest.param(b'{"version":1,"structures":[["a"]]}',
                 R + "invalid length 2, expected struct StructureEntry with 3 elements at line 1 column 32",
                 id="entry-one"),
    pytest.param(b'{"version":1,"surrogates":[[]]}',
                 R + "invalid length 0, expected struct SurrogateEntry with 3 elements at line 1 column 29",
                 id="entry-none"),
    pytest.param(b'{"version":1,"structures":[["a","b",1,2]]}', R + "trailing characters at line 1 column 39",
                 id="entry-four"),
    pytest.param(b"[1,[],[],[]]", R + "trailing characters at line 1 column 10", id="manifest-four"),
    # surrogate kinds
    pytest.param(b'{"version":1,"surrogates":[{"kind":"Trees","desc":[]}]}', R + 'unknown surrogate kind "Trees"',
                 id="kind-capital"),
    pytest.param(b'{"version":1,"surrogates":[["network","",[]],["tree","",[]],["x","",[]]]}',
                 R + 'unknown surrogate kind "tree"', id="kind-first-bad"),
    pytest.param(b'[1,[["a\\"\\\\\\n\\u0001\\u007f\xc3\xa9","n",[]]]]',
                 R + 'unknown surrogate kind "a\\"\\\\\\n\\u{1}\\u{7f}é"',
                 id="kind-escaped"),
    pytest.param(b'{"version":2,"surrogates":[["tree","",[]]]}',
                 "model manifest version 2 is not supported (expected 1)", id="version-before-kind"),
    pytest.param(b'{"version":2,"surrogates":[["tree","",[]]],}', R + "trailing comma at line 1 column 44",
                 id="reading-before-version"),
    # syntax
    pytest.param(b"", R + "EOF while parsing a value at line 1 column 0", id="empty"),
    pytest.param(b"  \n ", R + "EOF while parsing a value at line 2 column 1", id="blank"),
    pytest.param(b'{"version":1}x', R + "trailing characters at line 1 column 14", id="trailing-char"),
    pytest.param(b'{"version":1}\n\n]', R + "trailing characters at line 3 column 1", id="trailing-late"),
    pytest.param(b'{"version":1,}', R + "trailing comma at line 1 column 14", id="trailing-comma-object"),
    pytest.param(b'[1,[],]', R + "trailing comma at line 1 column 7", id="trailing-comma-array"),
    pytest.param(b'{"version" 1}', R + "expected `:` at line 1 column 12", id="no-colon"),
    pytest.param(b'{"version":1 "a":2}', R + "expected `,` or `}` at line 1 column 14", id="no-comma-object"),
    pytest.param(b'[1 []]', R + "expected `,` or `]` at line 1 column 4", id="no-comma-array"),
    pytest.param(b"{1:2}", R + "key must be a string at line 1 column 2", id="key-number"),
    pytest.param(b"{,}", R + "key must be a string at line 1 column 2", id="leading-comma"),
    pytest.param(b'{"version":nul}', R + "expected ident at line 1 column 15", id="bad-literal"),
    pytest.param(b'{"version":tru', R + "EOF while parsing a value at line 1 column 14", id="cut-literal"),
    pytest.param(b'{"version":x}', R + "expected value at line 1 column 12", id="bad-value"),
    pytest.param(b'{"version":01}', R + "invalid number at line 1 column 13", id="leading-zero"),
    pytest.param(b'{"version":1.}', R + "invalid number at line 1 column 14", id="bare-point"),
    pytest.param(b'{"version":1.', R + "EOF while parsing a value at line 1 column 13", id="cut-point"),
    pytest.param(b'{"version":1e}', R + "invalid number at line 1 column 14", id="bare-exponent"),
    pytest.param(b'{"version":-}', R + "invalid number at line 1 column 13", id="bare-minus"),
    pytest.param(b'{"version":1e400}', R + "number out of range at line 1 column 16", id="out-of-range"),
    pytest.param(b'{"version":1,"surrogates":[["trees","",[1e99999999999]]]}',
                 R + "number out of range at line 1 column 52", id="exponent-overflow"),
    pytest.param(b'{"version":1,"structures":[["\\q","b",1]]}', R + "invalid escape at line 1 column 31",
                 id="bad-escape"),
    pytest.param(b'{"version":1,"structures":[["\\u12g4","b",1]]}', R + "invalid escape at line 1 column 35",
                 id="bad-hex"),
    pytest.param(b'{"version":1,"structures":[["\\ud800","b",1]]}',
                 R + "unexpected end of hex escape at line 1 column 36", id="lone-lead"),
    pytest.param(b'{"version":1,"structures":[["\\ud800\\u0041","b",1]]}',
                 R + "lone leading surrogate in hex escape at line 1 column 41", id="lead-then-bmp"),
    pytest.param(b'{"version":1,"structures":[["\\udc00","b",1]]}',
                 R + "lone leading surrogate in hex escape at line 1 column 35", id="lone-trail"),
    pytest.param(b'{"version":1,"structures":[["\\u00', R + "EOF while parsing a string at line 1 column 33",
                 id="cut-hex"),
    pytest.param(b'{"version":1,"structures":[["\x01","b",1]]}',
                 R + "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 30",
                 id="control-char"),
    pytest.param(b'{"version":1,"structures":[["\xff","b",1]]}', R + "invalid unicode code point at line 1 column 31",
                 id="bad-utf8"),
    pytest.param(b'{"version":1,"structures":[["\xed\xa0\x80","b",1]]}',
                 R + "invalid unicode code point at line 1 column 33", id="utf8-surrogate"),
    pytest.param(b'{"version":1,"structures":[["a', R + "EOF while parsing a string at line 1 column 30", id="cut-string"),
    pytest.param(b'{"version":1,"structures":[', R + "EOF while parsing a list at line 1 column 27", id="cut-list"),
    pytest.param(b'{"version":1,"structures":[[]', R + "invalid length 0, expected struct StructureEntry with 3 elements at line 1 column 29",
                 id="cut-after-entry"),
    pytest.param(b'{"version":1', R + "EOF while parsing an object at line 1 column 12", id="cut-object"),
    pytest.param(b'{"version":', R + "EOF while parsing a value at line 1 column 11", id="cut-value"),
    pytest.param(b'{"version":1,', R + "EOF while parsing a value at line 1 column 13", id="cut-key"),
    pytest.param(b'\xef\xbb\xbf{"version":1}', R + "expected value at line 1 column 1", id="bom"),
]


@pytest.mark.parametrize("text, message", REJECTED)
def test_rejected(text, message):
    with pytest.raises(RuntimeError) as info:
        _core.analyze(manifest=text)
    assert info.value.args == (message,)


def test_positions_count_lines_and_bytes():
    text = '{\n  "version": 1,\n  "structures": [\n    ["é", "b", 1],\n    ["a", "b", 1.5]\n  ]\n}'.encode()
    with pytest.raises(RuntimeError, match=r"floating point `1.5`, expected u64 at line 5 column 18$"):
        _core.analyze(text)
    # The column counts bytes: the two-byte "é" moves it by two.
    text = b'{\n  "version": 1,\n  "structures": [\n    ["\xc3\xa9", "b", -1]\n  ]\n}'
    with pytest.raises(RuntimeError, match=r"integer `-1`, expected u64 at line 4 column 18$"):
        _core.analyze(text)
    with pytest.raises(RuntimeError, match=r"unknown field `bogus`, .* at line 3 column 9$"):
        _core.analyze(b'{\n  "version": 1,\n  "bogus": 2\n}')


LIMIT = 67108864


def test_size_limit():
    head = b'{"version":1}'
    assert _core.analyze(head + b" " * (LIMIT - len(head))) == (True, 0, 0)
    with pytest.raises(RuntimeError) as info:
        _core.analyze(head + b" " * (LIMIT + 1 - len(head)))
    assert info.value.args == ("model manifest is too large",)
    # The size is judged before anything is read.
    with pytest.raises(RuntimeError, match="^model manifest is too large$"):
        _core.analyze(b"x" * (LIMIT + 1))


@pytest.mark.parametrize("unit", [b"[", b'{"version":', b'[1,[["a","b",['])
def test_deep_nesting_is_a_message(unit):
    text = unit * (LIMIT // len(unit))
    with pytest.raises(RuntimeError, match="^model manifest rejected: "):
        _core.analyze(text)


def test_large_manifest():
    entries = b",".join([b'["k","n",3]'] * 200_000)
    desc = b",".join([b"1.25"] * 200_000)
    text = b'{"version":1,"structures":[' + entries + b'],"surrogates":[["trees","t",[' + desc + b"]]]}"
    assert _core.analyze(text) == (True, 600_000, 1)


class BytesChild(bytes):
    pass


def test_arguments():
    assert _core.analyze(BytesChild(b"[1]")) == (True, 0, 0)
    for bad, name in [("[1]", "str"), (bytearray(b"[1]"), "bytearray"), (None, "NoneType"),
                      (memoryview(b"[1]"), "memoryview")]:
        with pytest.raises(TypeError) as info:
            _core.analyze(bad)
        assert info.value.args == (f"argument 'manifest': '{name}' object cannot be converted to 'PyBytes'",)
    with pytest.raises(TypeError, match=r"^analyze\(\) missing 1 required positional argument: 'manifest'$"):
        _core.analyze()
    with pytest.raises(TypeError, match=r"^analyze\(\) takes 1 positional arguments but 2 were given$"):
        _core.analyze(b"[1]", b"[1]")
    with pytest.raises(TypeError, match=r"^analyze\(\) got an unexpected keyword argument 'text'$"):
        _core.analyze(text=b"[1]")
    assert _core.analyze.__text_signature__ == "(manifest)"
    assert _core.analyze.__doc__ == "Internal: checks a model before it is compiled."


# ----------------------------------------------------------------- fuzzing --
# Python's JSON reader, held to the manifest's stricter rules, is the reference for the verdict.

class Reject(Exception):
    pass


def _no_constant(name):
    raise Reject(name)


def _int(text):
    # A negative zero is a float for the manifest reader.
    return -0.0 if text.startswith("-") and int(text) == 0 else int(text)


def _float(text):
    value = float(text)
    if value in (float("inf"), float("-inf")):
        raise Reject(text)
    return value


def _pairs(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise Reject("duplicate")
    return dict(pairs)


def _record(value, fields, required):
    if isinstance(value, dict):
        if set(value) - set(fields) or any(f not in value for f, r in zip(fields, required) if r):
            raise Reject("fields")
        return [value.get(f) for f in fields]
    if isinstance(value, list):
        n = len(value)
        if n > 3 or any(r and i >= n for i, r in enumerate(required)):
            raise Reject("length")
        return value + [None] * (3 - n)
    raise Reject("type")


def _text(value):
    if type(value) is not str:
        raise Reject("text")
    value.encode("utf-8")  # lone surrogates are refused
    return value


def _uint(value, bits):
    if type(value) is not int or not 0 <= value < 2**bits:
        raise Reject("int")
    return value


def _list(value):
    if type(value) is not list:
        raise Reject("list")
    return value


def quoted(text):
    """The message's quote: the first 200 bytes at most (whole characters), then "..." when cut."""
    raw = text.encode("utf-8")
    cut = raw[:200].decode("utf-8", "ignore") if len(raw) > 200 else text
    escapes = {'"': '\\"', "\\": "\\\\", "\0": "\\0", "\t": "\\t", "\r": "\\r", "\n": "\\n"}
    return '"' + "".join(escapes.get(c) or (f"\\u{{{ord(c):x}}}" if ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f else c)
                         for c in cut) + '"' + ("..." if cut != text else "")


def reference(text):
    """(True, total, surrogates), a message of the semantic checks, or None for a reading failure."""
    try:
        doc = json.loads(text.decode("utf-8"), parse_constant=_no_constant, parse_int=_int,
                         parse_float=_float, object_pairs_hook=_pairs)
        version, surrogates, structures = _record(doc, ["version", "surrogates", "structures"],
                                                  [True, False, False])
        version = _uint(version, 32)
        total, kinds = 0, []
        for entry in _list(structures if structures is not None else []):
            kind, name, objects = _record(entry, ["kind", "name", "objects"], [True, False, True])
            _text(kind), name is None or _text(name)
            total += _uint(objects, 64)
        for entry in _list(surrogates if surrogates is not None else []):
            kind, name, desc = _record(entry, ["kind", "name", "desc"], [True, False, True])
            kinds.append(_text(kind))
            name is None or _text(name)
            for x in _list(desc):
                if type(x) not in (int, float):
                    raise Reject("number")
                if abs(x) >= 1e308 or (type(x) is int and abs(x) > 10**300):
                    raise Reject("extreme")  # near the overflow edge the two readers round differently
    except (Reject, ValueError, UnicodeError, RecursionError):
        return None
    if version != 1:
        return f"model manifest version {version} is not supported (expected 1)"
    bad = [k for k in kinds if k not in ("trees", "network")]
    if bad:
        return R + "unknown surrogate kind " + quoted(bad[0])
    return (True, min(total, 2**64 - 1), len(kinds))


SEEDS = [b"[1]", b'{"version":1}', b'[1,[["trees","t",[1,2.5,-3e2]]],[["a","b",7]]]',
         b'{"version":1,"surrogates":[{"kind":"network","name":"n","desc":[0.5,-1,2e-3]}],'
         b'"structures":[{"kind":"wall","objects":3},["x","y",18446744073709551615]]}',
         b'{\n "structures": [ {"objects": 4, "kind": "b\\u00e9\\n"} ],\n "version": 1\n}\n']
ALPHABET = b'{}[]",:.-+eE0123456789 \n\t\\u"abtrnul' + bytes([0, 0x1f, 0x7f, 0xc3, 0xa9, 0xff])


def mutate(rng, text):
    data = bytearray(text)
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(5)
        at = rng.randrange(len(data) + 1)
        if op == 0 and data:
            del data[min(at, len(data) - 1)]
        elif op == 1:
            data.insert(at, rng.choice(ALPHABET))
        elif op == 2 and data:
            data[min(at, len(data) - 1)] = rng.choice(ALPHABET)
        elif op == 3:
            end = rng.randrange(at, len(data) + 1)
            data[at:at] = data[at:end]
        else:
            data[at:at] = rng.choice([b'"kind":"trees",', b"[", b"]", b"{", b"}", b",", b'"version":1',
                                      b'"\\ud800"', b"-0", b"1e400", b"null", b"true"])
    return bytes(data)


def test_fuzz_agrees_with_reference():
    rng = random.Random(20261212)
    cases = [mutate(rng, rng.choice(SEEDS)) for _ in range(20000)]
    cases += [bytes(rng.randrange(256) for _ in range(rng.randrange(40))) for _ in range(1000)]
    for text in cases:
        expected = reference(text)
        try:
            got = _core.analyze(text)
        except RuntimeError as e:
            (got,) = e.args
        if expected is None:
            assert isinstance(got, str) and got.startswith(R), (text, got)
            assert " at line " in got, (text, got)
        else:
            assert got == expected, (text, got)


SANITIZED = pathlib.Path(__file__).resolve().parents[1] / "build" / "manifest_fuzz"


@pytest.mark.parametrize("seed", [1, 2])
def test_sanitized_reader_survives_mutations(seed):
    """Address and undefined-behaviour sanitizers on: mutated manifests and random containers."""
    if not SANITIZED.exists():
        if os.environ.get("CI"):
            pytest.fail(f"{SANITIZED} is missing")
        pytest.skip("the sanitized fuzzers are built on CI, or with CORVANE_FUZZ=1 ./dev test")
    r = subprocess.run([str(SANITIZED), "100000", str(seed)], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-8000:]
    assert r.stdout.startswith("inputs 100000 ")
