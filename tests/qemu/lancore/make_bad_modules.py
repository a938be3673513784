#!/usr/bin/env python3
"""Module files the lan test kernel must refuse, made from a good one: one
with a byte of its image changed after signing, one without its signature
trailer, and (to be signed again by the build) an image whose version magic
names another release."""
import sys

MAGIC = b"~Module signature appended~\n"


def main():
    good, tampered, unsigned, other_release = sys.argv[1:5]
    data = open(good, "rb").read()
    if not data.endswith(MAGIC):
        sys.exit("%s: no signature trailer" % good)
    n = int.from_bytes(data[-len(MAGIC) - 4:-len(MAGIC)], "big")
    image_len = len(data) - len(MAGIC) - 12 - n
    changed = bytearray(data)
    changed[image_len // 2] ^= 0x20
    open(tampered, "wb").write(changed)
    open(unsigned, "wb").write(data[:image_len])
    image = data[:image_len]
    key = b"vermagic="
    at = image.find(key)
    if at < 0:
        sys.exit("%s: no version magic" % good)
    # Same length, another release: the last character of the release.
    end = image.index(b" ", at)
    changed = bytearray(image)
    changed[end - 1] = ord("X") if changed[end - 1] != ord("X") else ord("Y")
    open(other_release, "wb").write(changed)


if __name__ == "__main__":
    main()
