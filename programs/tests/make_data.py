#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Creates the directory tree the end-to-end tests serve.

    DIR/root/            what quilex-server serves
        f000.txt .. f049.txt   50 small files of different sizes
        big.bin                64 MiB of pseudo-random bytes
        empty.txt              0 bytes
        text.txt, text.txt.gz  a text and its gzip form (served for --compressed)
        sub/index.html, sub/page.html
        inside-link            symlink to f000.txt (stays inside: served)
        link-out               symlink to DIR/secret (a directory outside)
        link-file-out          symlink to DIR/secret.txt (a file outside)
        "odd name%.txt"        a name that needs percent-encoding
    DIR/secret.txt, DIR/secret/inner.txt   outside the root: never served
    DIR/upload.bin         3 MiB request body for the POST tests
    DIR/manifest.json      {relative path: sha256} of every file above
"""
import gzip
import hashlib
import json
import os
import random
import sys


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    top = os.path.abspath(sys.argv[1])
    stamp = os.path.join(top, "manifest.json")
    if os.path.exists(stamp):
        return 0
    rng = random.Random(20261221)
    root = os.path.join(top, "root")
    os.makedirs(root, exist_ok=True)
    files = {}
    for i in range(50):
        size = rng.randrange(0, 200_000) if i % 7 else rng.randrange(0, 64)
        files["root/f%03d.txt" % i] = rng.randbytes(size)
    files["root/big.bin"] = rng.randbytes(64 << 20)
    files["root/empty.txt"] = b""
    text = b"".join(b"line %d of a text that compresses well\n" % i
                    for i in range(20000))
    files["root/text.txt"] = text
    files["root/text.txt.gz"] = gzip.compress(text, 6)
    files["root/sub/index.html"] = b"<html><body>index</body></html>\n"
    files["root/sub/page.html"] = b"<html><body>page</body></html>\n"
    files["root/odd name%.txt"] = b"odd\n"
    files["secret.txt"] = b"SECRET outside the root\n"
    files["secret/inner.txt"] = b"SECRET inner\n"
    files["upload.bin"] = rng.randbytes(3 << 20)
    for rel, data in files.items():
        write(os.path.join(top, rel), data)
    links = {
        "root/inside-link": "f000.txt",
        "root/link-out": os.path.join(top, "secret"),
        "root/link-file-out": "../secret.txt",
    }
    for rel, target in links.items():
        path = os.path.join(top, rel)
        if not os.path.lexists(path):
            os.symlink(target, path)
    manifest = {rel: hashlib.sha256(data).hexdigest()
                for rel, data in files.items()}
    tmp = stamp + ".tmp"
    with open(tmp, "w") as f:
        json.dump(manifest, f, indent=1)
    os.rename(tmp, stamp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
