"""`load_asset` and `has_asset_key`: containers sealed here with an independent ChaCha20-Poly1305, the
key read from the file CORVANE_ASSET_KEY_FILE names, and every rejection with its message."""

import os

import pytest
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

from corvane import _core

pytestmark = pytest.mark.sanitized  # run again against the sanitized extension

AD_PREFIX = b"corvane-asset-v1:"
KEY = bytes(range(0x40, 0x60))
NONCE = bytes.fromhex("000102030405060708090a0b")
INTEGRITY = "{}: integrity check failed (damaged or modified asset)"


def seal(name, plaintext, key=KEY, nonce=NONCE, magic=b"TVAQ", version=1):
    sealed = ChaCha20Poly1305(key).encrypt(nonce, plaintext, AD_PREFIX + name.encode())
    return magic + bytes([version]) + nonce + sealed


@pytest.fixture
def key_file(tmp_path, monkeypatch):
    path = tmp_path / "asset.key"
    path.write_text(KEY.hex() + "\n")
    monkeypatch.setenv("CORVANE_ASSET_KEY_FILE", str(path))
    return path


# From 256 KiB the text is decrypted in 256 KiB chunks beside the tag check: whole chunks, a short
# last chunk, a last block that is not whole.
@pytest.mark.parametrize("size", [0, 1, 63, 64, 65, 1000, (1 << 18) - 1, 1 << 18, (1 << 20) + 13, 3 * (1 << 18) + 64])
def test_round_trip(key_file, size):
    plaintext = os.urandom(size)
    out = _core.load_asset("surrogate-v2.weights_0", seal("surrogate-v2.weights_0", plaintext))
    assert type(out) is bytes and out == plaintext


def test_empty_plaintext_is_33_bytes(key_file):
    blob = seal("a", b"")
    assert len(blob) == 33
    assert _core.load_asset("a", blob) == b""


def test_longest_name(key_file):
    name = "N" * 127 + "_"
    assert _core.load_asset(name=name, blob=seal(name, b"payload")) == b"payload"
    assert _core.load_asset(blob=seal(name, b"payload"), name=name) == b"payload"


def flip(blob, index, bit=0):
    data = bytearray(blob)
    data[index] ^= 1 << bit
    return bytes(data)


BLOB = seal("model.bin", b"sixteen byte msg" * 3)

REJECTIONS = [
    pytest.param(BLOB[:32], "model.bin: not an encrypted corvane asset", id="32-bytes"),
    pytest.param(b"", "model.bin: not an encrypted corvane asset", id="empty"),
    pytest.param(flip(BLOB, 0), "model.bin: not an encrypted corvane asset", id="magic"),
    pytest.param(b"TVAZ" + BLOB[4:], "model.bin: not an encrypted corvane asset", id="magic-last-byte"),
    pytest.param(flip(BLOB, 4, 1), "model.bin: unsupported asset format version 3", id="version-3"),
    pytest.param(BLOB[:4] + b"\x02" + BLOB[5:], "model.bin: unsupported asset format version 2", id="version-2"),
    pytest.param(BLOB[:4] + b"\xff" + BLOB[5:], "model.bin: unsupported asset format version 255", id="version-255"),
    pytest.param(BLOB[:4] + b"\x00" + BLOB[5:], "model.bin: unsupported asset format version 0", id="version-0"),
    pytest.param(flip(BLOB, 5), INTEGRITY.format("model.bin"), id="nonce-first"),
    pytest.param(flip(BLOB, 16, 7), INTEGRITY.format("model.bin"), id="nonce-last"),
    pytest.param(flip(BLOB, 17), INTEGRITY.format("model.bin"), id="ciphertext-first"),
    pytest.param(flip(BLOB, len(BLOB) - 17, 5), INTEGRITY.format("model.bin"), id="ciphertext-last"),
    pytest.param(flip(BLOB, len(BLOB) - 16), INTEGRITY.format("model.bin"), id="tag-first"),
    pytest.param(flip(BLOB, len(BLOB) - 1, 7), INTEGRITY.format("model.bin"), id="tag-last"),
    pytest.param(BLOB[:-1], INTEGRITY.format("model.bin"), id="truncated"),
    pytest.param(BLOB + b"\x00", INTEGRITY.format("model.bin"), id="extended"),
    pytest.param(seal("model.bin", b"x", key=bytes(32)), INTEGRITY.format("model.bin"), id="other-key"),
    pytest.param(seal("model.bim", b"x"), INTEGRITY.format("model.bin"), id="other-name"),
    pytest.param(seal("model.bin", b"x")[:17] + ChaCha20Poly1305(KEY).encrypt(NONCE, b"x", b"model.bin"),
                 INTEGRITY.format("model.bin"), id="no-prefix"),
]


@pytest.mark.parametrize("blob, message", REJECTIONS)
def test_rejections(key_file, blob, message):
    with pytest.raises(RuntimeError) as info:
        _core.load_asset("model.bin", blob)
    assert info.value.args == (message,)


def test_every_bit_of_nonce_ciphertext_and_tag(key_file):
    blob = seal("w", b"0123456789abcdef!")
    for index in range(5, len(blob)):
        for bit in range(8):
            with pytest.raises(RuntimeError, match=r"^w: integrity check failed \(damaged or modified asset\)$"):
                _core.load_asset("w", flip(blob, index, bit))


def test_long_text_is_refused_on_any_damaged_chunk(key_file):
    # The chunked decryption of a long text: one bit in the nonce, the first, a middle and the last
    # ciphertext byte, and the tag each fail the whole asset.
    size = (1 << 20) + 13
    blob = seal("w", os.urandom(size))
    header = 5 + 12
    for index in (5, header, header + (1 << 19) + 7, header + size - 1, len(blob) - 1):
        with pytest.raises(RuntimeError, match=r"^w: integrity check failed \(damaged or modified asset\)$"):
            _core.load_asset("w", flip(blob, index, 3))


BAD_NAMES = [
    pytest.param("", '""', id="empty"),
    pytest.param("n" * 129, '"' + "n" * 129 + '"', id="129-bytes"),
    pytest.param("dir/model", '"dir/model"', id="slash"),
    pytest.param("my model", '"my model"', id="space"),
    pytest.param("modèle", '"modèle"', id="non-ascii"),
    pytest.param('a"b\\c', '"a\\"b\\\\c"', id="quote-backslash"),
    pytest.param("a\nb\x00c\x1b\x7f", '"a\\nb\\0c\\u{1b}\\u{7f}"', id="controls"),
]


@pytest.mark.parametrize("name, shown", BAD_NAMES)
def test_invalid_names_before_the_blob(key_file, name, shown):
    for blob in (b"", seal("x", b"")):
        with pytest.raises(RuntimeError) as info:
            _core.load_asset(name, blob)
        assert info.value.args == (f"invalid asset name {shown}",)


def test_name_is_checked_before_the_key(monkeypatch):
    monkeypatch.delenv("CORVANE_ASSET_KEY_FILE", raising=False)
    with pytest.raises(RuntimeError, match="^invalid asset name "):
        _core.load_asset("a b", BLOB)
    # So is the framing: the key is read only for a container that can be opened.
    with pytest.raises(RuntimeError, match="^model.bin: not an encrypted corvane asset$"):
        _core.load_asset("model.bin", b"")


KEY_FILES = [
    pytest.param(KEY, True, id="raw"),
    pytest.param(KEY.hex().encode(), True, id="hex"),
    pytest.param(KEY.hex().upper().encode() + b"\r\n", True, id="hex-upper-crlf"),
    pytest.param(KEY.hex().encode() + b"  \n\n", True, id="hex-trailing-space"),
    pytest.param(KEY[:31], False, id="31-bytes"),
    pytest.param(KEY + b"\n", False, id="33-bytes"),
    pytest.param(KEY.hex().encode()[:63], False, id="63-hex"),
    pytest.param(KEY.hex().encode() + b"0", False, id="65-hex"),
    pytest.param(b" " + KEY.hex().encode(), False, id="leading-space"),
    pytest.param(KEY.hex().encode()[:62] + b"zz", False, id="not-hex"),
    pytest.param(b"", False, id="empty"),
    pytest.param(KEY.hex().encode() * 3, False, id="long"),
]


@pytest.mark.parametrize("content, good", KEY_FILES)
def test_key_file_forms(tmp_path, monkeypatch, content, good):
    path = tmp_path / "k"
    path.write_bytes(content)
    monkeypatch.setenv("CORVANE_ASSET_KEY_FILE", str(path))
    assert _core.has_asset_key() is good
    if good:
        assert _core.load_asset("m", seal("m", b"ok")) == b"ok"
    else:
        with pytest.raises(RuntimeError) as info:
            _core.load_asset("m", seal("m", b"ok"))
        assert info.value.args == ("m: asset key file is malformed (expected 32 raw bytes or 64 hex characters)",)


def test_key_not_configured(tmp_path, monkeypatch):
    blob = seal("m", b"ok")
    cases = [
        (None, "m: asset key not configured (CORVANE_ASSET_KEY_FILE is not set)"),
        ("", "m: asset key not configured (CORVANE_ASSET_KEY_FILE is not set)"),
        (str(tmp_path / "missing"),
         f'm: asset key not configured (cannot open "{tmp_path}/missing": No such file or directory)'),
        (str(tmp_path), f'm: asset key not configured ("{tmp_path}" is not a regular file)'),
    ]
    for setting, message in cases:
        if setting is None:
            monkeypatch.delenv("CORVANE_ASSET_KEY_FILE", raising=False)
        else:
            monkeypatch.setenv("CORVANE_ASSET_KEY_FILE", setting)
        assert _core.has_asset_key() is False
        with pytest.raises(RuntimeError) as info:
            _core.load_asset("m", blob)
        assert info.value.args == (message,)


def test_fifo_does_not_hang(tmp_path, monkeypatch):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    monkeypatch.setenv("CORVANE_ASSET_KEY_FILE", str(fifo))
    assert _core.has_asset_key() is False
    with pytest.raises(RuntimeError, match=r"is not a regular file\)$"):
        _core.load_asset("m", seal("m", b""))


def test_key_is_read_at_call_time(tmp_path, monkeypatch, key_file):
    blob = seal("m", b"v1")
    assert _core.has_asset_key() is True
    assert _core.load_asset("m", blob) == b"v1"
    key_file.write_bytes(bytes(32))
    assert _core.load_asset("m", seal("m", b"v2", key=bytes(32))) == b"v2"
    with pytest.raises(RuntimeError, match="integrity check failed"):
        _core.load_asset("m", blob)


def test_key_never_appears_in_messages(tmp_path, monkeypatch, key_file):
    for name, blob in [("m", seal("m", b"x", key=bytes(32))), ("m", b""), ("?", b"")]:
        with pytest.raises(RuntimeError) as info:
            _core.load_asset(name, blob)
        text = str(info.value)
        assert KEY.hex() not in text.lower() and KEY.decode("latin-1") not in text


class Str(str):
    pass


class Bytes(bytes):
    pass


def test_arguments(key_file):
    assert _core.load_asset(Str("m"), Bytes(seal("m", b"sub"))) == b"sub"
    cases = [
        ((b"m", BLOB), "argument 'name': 'bytes' object cannot be converted to 'PyString'"),
        ((None, None), "argument 'name': 'NoneType' object cannot be converted to 'PyString'"),
        (("m", "blob"), "argument 'blob': 'str' object cannot be converted to 'PyBytes'"),
        (("m", bytearray(BLOB)), "argument 'blob': 'bytearray' object cannot be converted to 'PyBytes'"),
    ]
    for args, message in cases:
        with pytest.raises(TypeError) as info:
            _core.load_asset(*args)
        assert info.value.args == (message,)
    with pytest.raises(UnicodeEncodeError):
        _core.load_asset("\ud800", BLOB)
    with pytest.raises(TypeError) as info:
        _core.load_asset()
    assert info.value.args == ("load_asset() missing 2 required positional arguments: 'name' and 'blob'",)
    with pytest.raises(TypeError, match=r"^load_asset\(\) got multiple values for argument 'name'$"):
        _core.load_asset("m", name="m")
    with pytest.raises(TypeError):
        _core.has_asset_key(1)
    assert _core.load_asset.__text_signature__ == "(name, blob)"
    assert _core.load_asset.__doc__ == "Internal: decrypts a shipped pretrained asset."
    assert _core.has_asset_key.__text_signature__ == "()"
    assert _core.has_asset_key.__doc__ == "Internal: whether this build can decrypt shipped pretrained assets."
