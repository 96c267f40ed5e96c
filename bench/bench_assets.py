"""Manifest check and asset loading against what a user would otherwise call.

analyze: a manifest of many structures and a long surrogate description, against Python's json.loads
(which only parses; the manifest rules would come on top). load_asset: decrypting a container of 1 MiB
and 64 MiB, against cryptography's ChaCha20Poly1305 (OpenSSL). Ratio > 1 means corvane is faster.
"""

import json
import os
import sys
import tempfile

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from common import best_time, quick, report  # noqa: E402
from corvane import _core  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402


def manifest(entries):
    structures = b",".join([b'{"kind":"wall","name":"w","objects":3}'] * entries)
    desc = b",".join([b"0.125", b"-3e-2", b"17"] * entries)
    return (b'{"version":1,"structures":[' + structures + b'],"surrogates":[["network","net",[' + desc
            + b"]]]}")


def main():
    for entries in [10**4] if quick() else [10**4, 10**6]:
        text = manifest(entries)
        assert _core.analyze(text) == (True, 3 * entries, 1)
        report(f"analyze {len(text) / 2**20:7.2f} MiB", best_time(_core.analyze, text),
               best_time(json.loads, text), "json.loads")

    key = os.urandom(32)
    with tempfile.NamedTemporaryFile("wb", delete=False) as f:
        f.write(key)
    os.environ["CORVANE_ASSET_KEY_FILE"] = f.name
    aead = ChaCha20Poly1305(key)
    nonce = os.urandom(12)
    try:
        for size in [2**20] if quick() else [2**20, 2**26]:
            data = os.urandom(size)
            sealed = aead.encrypt(nonce, data, b"corvane-asset-v1:weights")
            blob = b"TVAQ\x01" + nonce + sealed
            assert _core.load_asset("weights", blob) == data
            report(f"load_asset {size // 2**20:4d} MiB", best_time(_core.load_asset, "weights", blob),
                   best_time(aead.decrypt, nonce, sealed, b"corvane-asset-v1:weights"), "cryptography")
    finally:
        os.unlink(f.name)


if __name__ == "__main__":
    main()
