#!/usr/bin/env python3
"""Independent BLAKE3 oracle for the C++ tests: hashes a file with the PyPI
`blake3` package and prints the digest in hex.

usage: blake3_oracle.py FILE [--key HEX64] [--length N]
"""
import argparse
import sys

import blake3


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--key", help="32-byte key as 64 hex digits (keyed mode)")
    parser.add_argument("--length", type=int, default=32)
    args = parser.parse_args()
    with open(args.file, "rb") as f:
        data = f.read()
    if args.key is not None:
        key = bytes.fromhex(args.key)
        if len(key) != 32:
            print("key must be 32 bytes", file=sys.stderr)
            return 2
        hasher = blake3.blake3(data, key=key)
    else:
        hasher = blake3.blake3(data)
    print(hasher.hexdigest(length=args.length))
    return 0


if __name__ == "__main__":
    sys.exit(main())
