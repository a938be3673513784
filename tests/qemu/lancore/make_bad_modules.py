#!/usr/bin/env python3
"""Module files the lan test kernel must refuse, made from a good one: one
with a byte of its image changed after signing, and one without its
signature trailer."""
import sys

MAGIC = b"~Module signature appended~\n"


def main():
    good, tampered, unsigned = sys.argv[1:4]
    data = open(good, "rb").read()
    if not data.endswith(MAGIC):
        sys.exit("%s: no signature trailer" % good)
    n = int.from_bytes(data[-len(MAGIC) - 4:-len(MAGIC)], "big")
    image_len = len(data) - len(MAGIC) - 12 - n
    changed = bytearray(data)
    changed[image_len // 2] ^= 0x20
    open(tampered, "wb").write(changed)
    open(unsigned, "wb").write(data[:image_len])


if __name__ == "__main__":
    main()
