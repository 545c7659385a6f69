#!/usr/bin/env python3
"""Packs the files of one table family into an input of table_family_fuzzer.

usage: pack_family.py OUTPUT FILE[:MAXBYTES]...

Each file becomes a part "<extension>\\n<bytes>" (cut to MAXBYTES when
given, to keep seeds small); parts are joined by the separator that
tests/fuzz/fuzz_folder.h names.
"""
import os
import sys

SEPARATOR = b"\n#TESSALINE-FILE#"


def part(spec):
    path, _, limit = spec.partition(":")
    with open(path, "rb") as f:
        data = f.read()
    if limit:
        data = data[: int(limit)]
    extension = os.path.splitext(path)[1][1:]
    return extension.encode() + b"\n" + data


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    with open(sys.argv[1], "wb") as out:
        out.write(SEPARATOR.join(part(spec) for spec in sys.argv[2:]))


if __name__ == "__main__":
    main()
